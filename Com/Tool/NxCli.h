// The command-line convention every program of bin/ keeps, in one place:
//
//   -h, --help     the usage and what the program does, on stdout; exit 0
//   --version      the program's version and the library's (NxCom3x and its
//                  com_vers, or the engine ZemoGph for the zg* tools); exit 0
//   a usage error  "NAME: WHY", the short usage and a pointer to --help, on
//                  stderr; exit 2
//   a failure      "NAME: WHAT: error CODE "TEXT"" on stderr; exit 1
//
// -h, --help and --version are taken as the first argument (a later one is an
// operand or an option value of the program's own).
//
// Callers: the main of every tool (tools/), stand-in (standins/), server
// program (Com/servers/) and the driver host (Kernel/), once per run, before
// anything else. Never: attach to a namespace, open a file or start anything
// (help and version run anywhere, with nothing set up).
#pragma once

#include "NxProgramVersion.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nxcli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// What com_vers answers: the library's own version number.
constexpr uint32_t kComVers = 1798;

// Which library's version --version prints beside the program's.
enum class Library { kNxCom, kEngine };

struct Program {
    const char* name;      // as in bin/: "nxreg", "ZoVarozu.exe"
    const char* synopsis;  // "usage: ..." lines, each ending in '\n' (the short usage)
    const char* details;   // what it does, its options, exit codes ('\n'-ended lines); may be ""
    Library library = Library::kNxCom;
    // The library's own answer (com_vers of a program linked to it); null:
    // the number this build of the library answers (kComVers).
    uint32_t (*comVers)() = nullptr;
    // The engine's version text (ZemoGph's export); null for the kNxCom ones.
    const char* (*engineVersion)() = nullptr;
};

inline void printHelp(const Program& p) {
    std::fputs(p.synopsis, stdout);
    if (p.details && *p.details) {
        std::fputc('\n', stdout);
        std::fputs(p.details, stdout);
    }
    std::fflush(stdout);
}

inline void printVersion(const Program& p) {
    std::printf("%s %s\n", p.name, NX_PROGRAM_VERSION);
    if (p.library == Library::kEngine)
        std::printf("engine %s\n", p.engineVersion ? p.engineVersion() : "ZemoGph");
    else
        std::printf("library NxCom3x %s, com_vers %u\n", NX_PROGRAM_VERSION,
                    static_cast<unsigned>(p.comVers ? p.comVers() : kComVers));
    std::fflush(stdout);
}

// Handles -h/--help and --version as the first argument: true when the
// program is done, with its exit code in *code.
inline bool standardOption(const Program& p, int argc, char** argv, int* code) {
    if (argc < 2 || argv[1] == nullptr) return false;
    const char* a = argv[1];
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
        printHelp(p);
        *code = kExitOk;
        return true;
    }
    if (std::strcmp(a, "--version") == 0) {
        printVersion(p);
        *code = kExitOk;
        return true;
    }
    return false;
}

// "NAME: " and the formatted line on stderr.
__attribute__((format(printf, 2, 0))) inline void vsayLine(const Program& p, const char* format, va_list ap) {
    std::fprintf(stderr, "%s: ", p.name);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
}

// A usage error: why (printf-style; null or "" for none), the short usage
// and the pointer to --help on stderr. Returns kExitUsage.
inline int usageError(const Program& p, const char* why = nullptr, ...) __attribute__((format(printf, 2, 3)));
inline int usageError(const Program& p, const char* why, ...) {
    std::fflush(stdout);
    if (why && *why) {
        va_list ap;
        va_start(ap, why);
        vsayLine(p, why, ap);
        va_end(ap);
    }
    std::fputs(p.synopsis, stderr);
    std::fprintf(stderr, "Try '%s --help' for more.\n", p.name);
    return kExitUsage;
}

// The same with a text taken as it is (it may hold what the user typed):
// null for none.
inline int usageMessage(const Program& p, const char* why) {
    return why && *why ? usageError(p, "%s", why) : usageError(p);
}

// A failure: "NAME: WHAT: error CODE "TEXT"" and what follows (a place, the
// token found; may be "") on stderr. Returns kExitFailure.
inline int failure(const Program& p, const std::string& what, uint32_t code, const char* text,
                   const std::string& found = "") {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: error %u \"%s\"%s\n", p.name, what.c_str(), static_cast<unsigned>(code),
                 text ? text : "", found.c_str());
    return kExitFailure;
}

// An option's number: the whole text, digits only (with hex, "0x" and
// hexadecimal digits too), no sign or blank, min to max. False otherwise.
inline bool wholeNumber(const char* text, unsigned long long min, unsigned long long max, unsigned long long* out,
                        bool hex = false) {
    if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
    // Never octal: a leading 0 is a decimal digit.
    const bool base16 = hex && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = base16 ? text + 2 : text;
    if (digits[0] == 0) return false;
    for (const char* c = digits; *c; ++c)  // digits only: no second "0x", sign or blank
        if (!(base16 ? std::isxdigit(static_cast<unsigned char>(*c)) : (*c >= '0' && *c <= '9'))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(digits, &end, base16 ? 16 : 10);
    if (errno != 0 || end == digits || *end != 0 || v < min || v > max) return false;
    *out = v;
    return true;
}

// A failure without a code of the system: "NAME: MESSAGE" on stderr.
// Returns kExitFailure.
inline int failureText(const Program& p, const char* message, ...) __attribute__((format(printf, 2, 3)));
inline int failureText(const Program& p, const char* message, ...) {
    std::fflush(stdout);
    va_list ap;
    va_start(ap, message);
    vsayLine(p, message, ap);
    va_end(ap);
    return kExitFailure;
}

}  // namespace nxcli
