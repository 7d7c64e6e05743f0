// Fuzz target of what the programs read from their command line: the option
// numbers of every program (nxcli::wholeNumber, decimal and hexadecimal,
// under bounds taken from the first bytes) and the variable names of nxreg's
// messages (nxtool::lastIndex). Checks: a number taken lies within its bounds
// and its text is digits only (and "0x" for a hexadecimal one); a name's
// base is a proper prefix of it, the index's digits follow the base.
#include "NxCli.h"
#include "RegName.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool hex = data[0] & 1;
    const unsigned long long min = data[1], max = min + (static_cast<unsigned long long>(data[2]) << (data[0] >> 2));
    // An argument of a command line ends at its first NUL.
    std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
    text.resize(std::strlen(text.c_str()));
    unsigned long long v = 0;
    if (nxcli::wholeNumber(text.c_str(), min, max, &v, hex)) {
        if (v < min || v > max) std::abort();
        const size_t from = hex && text.size() > 1 && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
        const char* digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
        if (text.find_first_not_of(digits, from) != std::string::npos) std::abort();
    }
    std::string base;
    unsigned long index = 0;
    if (nxtool::lastIndex(text, &base, &index)) {
        if (base.size() >= text.size() || text.compare(0, base.size(), base) != 0) std::abort();
        const char next = text[base.size()];
        if (next != '[' && (next < '0' || next > '9')) std::abort();
    }
    return 0;
}
