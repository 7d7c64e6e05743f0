// Fuzz target: a machine configuration file as bytes, checked as the hosts
// check it before they build a machine. The check must neither throw nor
// crash; every issue must format, and the addresses it gathers must answer
// the read test.
#include "MachineCheck.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    MachineTree::MCHTree tree(nullptr);
    tree.LoadFromLines(ZemoGph::CfgText::decodeLines(bytes));
    tree.ReplaceCopyFromCommand();
    for (const bool hex : {false, true}) {
        const ZemoGph::MachineCheckResult result = ZemoGph::checkMachineTree(tree, {hex ? 1 : 0, hex});
        if (result.errors() + result.warnings() != static_cast<int>(result.issues.size())) std::abort();
        for (const ZemoGph::CfgIssue& issue : result.issues)
            if (ZemoGph::formatIssue("machine.cfg", issue).empty()) std::abort();
        for (const ZemoMem::MemoryAddress& a : result.reads)
            if (!result.readsAddress(a)) std::abort();
    }
    return 0;
}
