// Fuzz target of the settings file parser: any bytes are parsed without
// reading outside them; the table written back as INI text parses to the same
// table; integer values read back as they print; the console setting of every
// value is one of its three words or none; the console's lines of the same
// bytes are whole lines; and a drive path made of the same bytes never leaves
// the root folder.
#include "Ini.h"
#include "Win32.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>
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
        Win::ConsoleTarget t = Win::ConsoleTarget::kStderr;
        const bool word = strcasecmp(value.c_str(), "stderr") == 0 || strcasecmp(value.c_str(), "stdout") == 0 ||
                          strcasecmp(value.c_str(), "none") == 0;
        if (Win::parseConsoleTarget(value.c_str(), &t) != word) std::abort();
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

    // The text as console texts, cut at each NUL: whatever is written ends its line.
    std::string held;
    bool open = false;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find('\0', at), text.size());
        const std::string lines = Win::consoleLines(text.substr(at, end - at), &held, &open);
        if (!lines.empty() && lines.back() != '\n') std::abort();
        if (open && held.find('\n') != std::string::npos) std::abort();
        at = end + 1;
    }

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
