// nxerr: the text of result codes and whether each is fatal.
//
//   nxerr CODE...     CODE decimal, or hexadecimal with 0x
//
// Prints one line per code, "CODE exit=FLAG TEXT": FLAG 1 for a code after
// which an application should end, else 0. The library's codes (0 and 4097
// to 4227) have the library's texts; the system's error numbers that the
// tools report beside them (the PC's, and the CN's file system and flash,
// which answer in the same numbering) have their name and text. Exit status
// 0; 1 when a code has no text of its own (its line is printed all the same);
// 2 (nothing printed) when an argument is missing or is not a code.
//
// Callers: operators and tests, from a shell. Never: attach to the library's
// shared area (the texts are constant tables).
#include "NxCli.h"
#include "NxCom3x.h"
#include "NxErrors.h"
#include "Win32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const nxcli::Program kProgram{
    "nxerr", "usage: nxerr CODE...  (CODE decimal or 0x hexadecimal)\n",
    "Prints one line per code: \"CODE exit=FLAG TEXT\". FLAG is 1 for a code after\n"
    "which a program of the control should end. The library's codes (0, 4097 to\n"
    "4227) print the library's text; the system's error numbers the tools report\n"
    "beside them (\"cn 3\", \"pc 183\") print their name and text.\n"
    "Exit status: 0; 1 when a code has no text of its own (its line is printed\n"
    "all the same); 2 for a missing argument or one that is not a code.\n",
    nxcli::Library::kNxCom, com_vers};

// The line's text: the library's for its own codes, else the system's.
std::string textOf(uint32_t c) {
    if (c == 0 || (c >= 4097 && c <= 4227)) return GetNxComErrorMsg(c);
    Win::SystemErrorText t{};
    if (Win::systemErrorText(c, &t)) return std::string(t.name) + " " + t.text;
    return GetNxComErrorMsg(c);
}

// A code with a text of its own: 0, one of the library's, or a system error number.
bool knownCode(uint32_t c) {
    if (c == 0) return true;
    for (uint32_t k : kErrCodesWithText)
        if (k == c) return true;
    Win::SystemErrorText t{};
    return !(c >= 4097 && c <= 4227) && Win::systemErrorText(c, &t);
}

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
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    if (argc < 2) return nxcli::usageError(kProgram, "a code is needed");
    std::vector<uint32_t> codes;
    for (int i = 1; i < argc; ++i) {
        uint32_t c = 0;
        if (!parseCode(argv[i], &c)) {
            return nxcli::usageError(kProgram, "'%s' is not a code (0 to 4294967295, or 0x0 to 0xFFFFFFFF)",
                                     argv[i]);
        }
        codes.push_back(c);
    }
    int rc = nxcli::kExitOk;
    for (uint32_t c : codes) {
        std::printf("%u exit=%u %s\n", c, GetNxComExitError(c), textOf(c).c_str());
        if (!knownCode(c)) rc = nxcli::kExitFailure;
    }
    std::fflush(stdout);
    if (rc != nxcli::kExitOk) std::fprintf(stderr, "nxerr: a code has no text of its own\n");
    return rc;
}
