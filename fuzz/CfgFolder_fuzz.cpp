// Fuzz target: the files of a machine folder as the folder check reads them,
// from one input split at its first two NUL bytes: the text of machine.cfg
// (its bytes checked for control characters and UTF-8), the colour lines, and
// a model file (ASCII or binary STL, with the place of a point beyond the
// reach). None of the checks may throw or crash; every issue must format.
#include "CfgText.h"
#include "MachineCheck.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t a = all.find('\0');
    const std::size_t b = a == std::string::npos ? std::string::npos : all.find('\0', a + 1);
    const std::string text = all.substr(0, a);
    const std::string colours = a == std::string::npos ? all : all.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    const std::string model = b == std::string::npos ? all : all.substr(b + 1);
    ZemoGph::MachineCheckResult result;
    ZemoGph::checkMachineText(all, result);
    ZemoGph::checkMachineText(text, result);
    ZemoGph::checkColourLines(ZemoGph::CfgText::decodeLines(colours), "colors.cfg", result);
    for (const bool stock : {false, true}) ZemoGph::checkModelData("NODE", "NODE.stl", model, stock, result);
    if (result.errors() + result.warnings() != static_cast<int>(result.issues.size())) std::abort();
    for (const ZemoGph::CfgIssue& issue : result.issues)
        if (ZemoGph::formatIssue("machine.cfg", issue).empty()) std::abort();
    return 0;
}
