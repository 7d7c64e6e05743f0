// nxerr: the text of result codes and whether each is fatal.
//
//   nxerr CODE...     CODE decimal, or hexadecimal with 0x
//
// Prints one line per code, "CODE exit=FLAG TEXT": FLAG 1 for a code after
// which an application should end, else 0. Exit status 0, or 2 (nothing
// printed) when an argument is missing or is not a code.
//
// Callers: operators and tests, from a shell. Never: attach to the library's
// shared area (the texts are constant tables).
#include "NxCom3x.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A u32 in decimal or 0x hexadecimal, the whole argument; false otherwise.
bool parseCode(const char* text, uint32_t* code) {
    int base = 10;
    const char* digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    }
    if (digits[0] == 0 || digits[0] == '+' || digits[0] == '-' || digits[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(digits, &end, base);
    if (errno != 0 || end == digits || *end != 0 || v > 0xFFFFFFFFull) return false;
    *code = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: nxerr CODE...  (CODE decimal or 0x hexadecimal)\n");
        return 2;
    }
    std::vector<uint32_t> codes;
    for (int i = 1; i < argc; ++i) {
        uint32_t c = 0;
        if (!parseCode(argv[i], &c)) {
            std::fprintf(stderr, "nxerr: '%s' is not a code (0 to 4294967295, or 0x0 to 0xFFFFFFFF)\n",
                         argv[i]);
            return 2;
        }
        codes.push_back(c);
    }
    for (uint32_t c : codes)
        std::printf("%u exit=%u %s\n", c, GetNxComExitError(c), GetNxComErrorMsg(c));
    return 0;
}
