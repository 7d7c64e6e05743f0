// The parts of a variable's name as a user writes it on a command line, for
// the messages that name what was found.
//
// Callers: nxreg, when a name does not resolve (once per error); the fuzz
// target of the tools' arguments. Never: read past the name.
#pragma once

#include <cstdlib>
#include <string>

namespace nxtool {

// The index written last in a name ("axis[5].st": 5 of "axis"; "D12": 12 of
// "D"): false when no part of it has one.
inline bool lastIndex(const std::string& name, std::string* base, unsigned long* index) {
    bool found = false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const std::string part = name.substr(start, dot - start);
        size_t at = part.find('[');
        if (at == std::string::npos) {
            at = part.find_first_of("0123456789");
            if (at == 0 || part.find_first_not_of("0123456789", at) != std::string::npos) at = std::string::npos;
        }
        if (at != std::string::npos) {
            const std::string number = part.substr(at + (part[at] == '[' ? 1 : 0));
            char* end = nullptr;
            const bool digit = !number.empty() && number[0] >= '0' && number[0] <= '9';
            const unsigned long v = digit ? std::strtoul(number.c_str(), &end, 10) : 0;
            if (digit) {
                *index = v;
                *base = name.substr(0, start + at);
                found = true;
            }
        }
        start = dot + 1;
    }
    return found;
}

}  // namespace nxtool
