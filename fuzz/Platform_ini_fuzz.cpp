// Fuzz target of the settings file parser: any bytes are parsed without
// reading outside them; the table written back as INI text parses to the same
// table; integer values read back as they print; and a drive path made of the
// same bytes never leaves the root folder.
#include "Ini.h"
#include "Win32.h"

#include <cstdlib>
#include <string>
#include <string_view>

using Win::detail::IniData;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    IniData ini;
    ini.parse(text);

    std::string again;
    ini.forEach([&](std::string_view section, std::string_view key, const std::string& value) {
        again += "[" + std::string(section) + "]\n" + std::string(key) + "=\"" + value + "\"\n";
        if (const auto v = Win::detail::parseIniInt(value)) {
            const auto back = Win::detail::parseIniInt(std::to_string(*v));
            if (!back || *back != *v) std::abort();
        }
    });
    IniData second;
    second.parse(again);
    if (second.size() != ini.size()) std::abort();
    ini.forEach([&](std::string_view section, std::string_view key, const std::string& value) {
        const std::string* v = second.find(section, key);
        if (!v || *v != value) std::abort();
    });

    static const bool rootSet = (setenv("NX_ROOT", "/fuzzroot", 1), true);
    (void)rootSet;
    const std::string host = Win::hostPath("C:\\" + std::string(text.substr(0, 256)));
    if (!host.empty()) {
        if (host.compare(0, 9, "/fuzzroot") != 0) std::abort();
        if (host.find("/../") != std::string::npos || host.size() >= 3 &&
            host.compare(host.size() - 3, 3, "/..") == 0)
            std::abort();
    }
    return 0;
}
