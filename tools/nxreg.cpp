// nxreg: reads and writes the control's shared variables by name, as any
// program of the control does: it starts the library with a definition file
// (init_board), then runs its commands in order and shuts down.
//
//   nxreg -d FILE [--type N | --channel NAME] CMD...
//     --channel takes a channel name ("NETWORK", "COM1", "SERIALE", ...);
//     with a channel type the variables of area 0 live on the CN and are
//     read and written there through the remote route
//     get NAME          prints the value (a number, a text, or the bytes of
//                       a structure in hex)
//     set NAME VALUE    writes it (integer, decimal or 0x hex; real; text)
//     reg NAME          prints the register descriptor
//     hold SECONDS      stays attached, so other processes share the area
//     save              saves the checksummed variables (KRasSaveChecksumData)
//
// After a start-up whose definitions have "PLCFLAGS" or "ShFault", one line
// "PLCFLAGS 0xHHHH ShFault N" on stderr tells how the retained data came back.
//
// Output: one line per get and reg on stdout, nothing else; the start-up line
// and the library's console lines go to stderr. An error prints "nxreg: WHAT: error CODE "TEXT""
// on stderr with what it found (a definition error its file, line and token;
// a name the part that is not defined, an index the elements there are) and
// ends with exit code 1 (usage: 2). SIGINT and SIGTERM detach it and end it
// by the signal (exit status 130 and 143). Run by hand and by the tests.
// Never: write a value that does not fit the variable; write without the
// global lock; leave the namespace attached on any exit path.
#include "NxCli.h"
#include "NxTool.h"
#include "RegName.h"
#include "NxTypes.h"
#include "Win32.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const nxcli::Program kProgram{
    "nxreg",
    "usage: nxreg -d FILE [--type N | --channel NAME] CMD...\n"
    "  CMD: get NAME | set NAME VALUE | reg NAME | hold SECONDS | save\n",
    "Starts the library on the definition file FILE as a program of the control\n"
    "does, runs the commands in order and shuts down.\n"
    "  -d FILE          the definition file\n"
    "  --type N         the channel type to the CN (0 local, 7 network, ...)\n"
    "  --channel NAME   the same by name: NETWORK, COM1, COM2, SERIALE, DUALPORT,\n"
    "                   FIBRA, PARALLELA; with a channel the variables of area 0\n"
    "                   live on the CN\n"
    "  get NAME         prints the value (a number, a text, a structure's bytes in hex)\n"
    "  set NAME VALUE   writes it (integer, decimal or 0x hex; real; text)\n"
    "  reg NAME         prints the register descriptor\n"
    "  hold SECONDS     stays attached, so other programs share the area\n"
    "  save             saves the checksummed variables into the checksum files\n"
    "Results go to stdout, one line per get and reg, nothing else; errors to\n"
    "stderr as \"nxreg: WHAT: error CODE \"TEXT\"\" with what was found. When the\n"
    "definitions have PLCFLAGS or ShFault, the line \"PLCFLAGS 0xHHHH ShFault N\"\n"
    "on stderr tells how the retained data came back at start-up.\n"
    "Exit status: 0, 1 on an error, 2 for a usage error; interrupted (SIGINT) or\n"
    "stopped (SIGTERM), it detaches first and ends by the signal (130, 143).\n",
    nxcli::Library::kNxCom, com_vers};

const char* textOf(u32 code) { return GetNxComErrorMsg(code); }

int fail(const std::string& what, u32 code, const std::string& where = "") {
    return nxcli::failure(kProgram, what, code, textOf(code), where);
}

int usage(const char* why = nullptr) { return nxcli::usageMessage(kProgram, why); }

// The channel type of the run, for the messages of a request on the CN.
u32 gType = 0;
std::string requestPlace() { return ": request over " + nxtool::linkDescription(gType); }


// What a name that does not resolve holds: the name itself, and for an
// index out of its range the elements there are.
std::string nameFound(const std::string& name, u32 code) {
    std::string note = " for \"" + name + "\"";
    std::string base;
    unsigned long index = 0;
    s_reg r;
    ClearReg(&r);
    if (nxtool::lastIndex(name, &base, &index) && get_reg_by_name(base.c_str(), &r) == 0 && index > r.iMax) {
        note += ": index " + std::to_string(index) + " of \"" + base + "\", which has " +
                std::to_string(static_cast<u64>(r.iMax) + 1) + " element" + (r.iMax == 0 ? "" : "s");
    } else if (code == kErrExpectedDefinitionSymbol) {
        note += ": no such variable in the definitions";
    }
    return note;
}

bool isString(const s_reg& r) { return (r.type & nxtool::kRegString) != 0; }

// The descriptor and the address of its element in this process.
u32 locate(const std::string& name, s_reg* r, u8** at) {
    ClearReg(r);
    if (u32 e = get_reg_by_name(name.c_str(), r)) return e;
    i32 err = 0;
    *at = static_cast<u8*>(GetRegAddr(r, 0, &err));
    if (*at == nullptr) return err ? static_cast<u32>(err) : kErrInvalidSharedRead;
    return 0;
}

// Bytes from the named element to the end of the variable.
u64 spanOf(const s_reg& r) { return (static_cast<u64>(r.iMax) + 1) * r.iSiz; }

// A variable on the CN: read through the register calls (the remote route).
int cmdGetRemote(const std::string& name, const s_reg& reg) {
    s_reg r = reg;
    std::string out;
    char buf[64];
    u32 e = 0;
    if (isString(r)) {
        std::vector<char> text(static_cast<size_t>(r.iMax) + 2, 0);
        u16 got = 0;
        e = read_regstring(&r, 0, static_cast<u16>(r.iMax > 0xFFFE ? 0xFFFE : r.iMax), &got, text.data());
        out.assign(text.data(), got);
    } else if (r.iSiz == 1 || r.iSiz == 2 || r.iSiz == 4) {
        u32 v = 0;
        u8 b = 0;
        u16 w = 0;
        if (r.iSiz == 1) e = read_regbyte(&r, 0, &b), v = b;
        else if (r.iSiz == 2) e = read_regword(&r, 0, &w), v = w;
        else e = read_regdword(&r, 0, &v);
        std::snprintf(buf, sizeof buf, "%u", v);
        out = buf;
    } else if (r.iSiz == 8 && !(r.type & nxtool::kRegStructure)) {
        double v = 0;
        e = read_regdouble(&r, 0, &v);
        std::snprintf(buf, sizeof buf, "%.17g", v);
        out = buf;
    } else {
        std::vector<u8> bytes;  // a structure: its bytes, as a local get shows them
        e = nxtool::readElementBytes(r, &bytes);
        for (u8 c : bytes) {
            std::snprintf(buf, sizeof buf, "%02X", c);
            out += buf;
        }
    }
    if (e) return fail(name, e, requestPlace());
    std::printf("%s\n", out.c_str());
    return 0;
}

int cmdGet(const std::string& name) {
    s_reg r;
    u8* p = nullptr;
    ClearReg(&r);
    if (get_reg_by_name(name.c_str(), &r) == 0 && nxtool::areaIsRemote(r.iSharedId)) return cmdGetRemote(name, r);
    if (u32 e = locate(name, &r, &p)) return fail("get", e, nameFound(name, e));
    std::string out;
    char buf[64];
    if (isString(r)) {
        const u64 n = spanOf(r);
        for (u64 i = 0; i < n && p[i]; ++i) out += static_cast<char>(p[i]);
    } else if (r.iSiz == 1 || r.iSiz == 2 || r.iSiz == 4) {
        u32 v = 0;
        if (r.iSiz == 1) v = nxtool::readByte(p);
        else if (r.iSiz == 2) v = nxtool::readWord(p);
        else v = nxtool::readDword(p);
        std::snprintf(buf, sizeof buf, "%u", v);
        out = buf;
    } else if (r.iSiz == 8 && !(r.type & nxtool::kRegStructure)) {
        std::snprintf(buf, sizeof buf, "%.17g", nxtool::readDouble(p));
        out = buf;
    } else {
        for (u32 i = 0; i < r.iSiz; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", p[i]);
            out += buf;
        }
    }
    std::printf("%s\n", out.c_str());
    return 0;
}

bool parseInteger(const std::string& text, u32 size, u64* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const bool negative = text[0] == '-';
    const u64 max = size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
    if (negative) {
        const long long v = std::strtoll(text.c_str(), &end, 0);
        if (errno || *end || -static_cast<long double>(v) > static_cast<long double>(max / 2 + 1)) return false;
        *out = static_cast<u64>(v) & max;
        return true;
    }
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

int cmdSet(const std::string& name, const std::string& value) {
    s_reg r;
    u8* p = nullptr;
    ClearReg(&r);
    if (u32 e = get_reg_by_name(name.c_str(), &r)) return fail("set", e, nameFound(name, e));
    const bool remote = nxtool::areaIsRemote(r.iSharedId);
    const std::string place = remote ? requestPlace() : std::string();
    if (!remote)
        if (u32 e = locate(name, &r, &p)) return fail(name, e);
    if (r.type & nxtool::kRegReadOnly) return fail(name, kErrInvalidSharedWrite);
    if (isString(r)) {
        const u64 room = spanOf(r);
        if (value.size() + 1 > room) return fail(name, kErrInvalidDataLength);
        std::vector<char> text(value.begin(), value.end());
        text.push_back(0);
        u16 written = 0;
        if (u32 e = write_regstring(&r, 0, static_cast<u16>(value.size()), &written, text.data()))
            return fail(name, e, place);
        return 0;
    }
    if (r.iSiz == 8 && !(r.type & nxtool::kRegStructure)) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(value.c_str(), &end);
        if (value.empty() || errno || *end || !std::isfinite(v)) return fail(name, kErrInvalidData);
        if (u32 e = write_regdouble(&r, 0, v)) return fail(name, e, place);
        return 0;
    }
    if (r.iSiz != 1 && r.iSiz != 2 && r.iSiz != 4) return fail(name, kErrInvalidResourceType);
    u64 v = 0;
    if (!parseInteger(value, r.iSiz, &v)) return fail(name, kErrInvalidData);
    // Through the register calls, so the retained and checksum policies apply.
    u32 e = 0;
    if (r.iSiz == 1) e = write_regbyte(&r, 0, static_cast<u8>(v));
    else if (r.iSiz == 2) e = write_regword(&r, 0, static_cast<u16>(v));
    else e = write_regdword(&r, 0, static_cast<u32>(v));
    return e ? fail(name, e, place) : 0;
}

int cmdReg(const std::string& name) {
    s_reg r;
    ClearReg(&r);
    if (u32 e = get_reg_by_name(name.c_str(), &r)) return fail("reg", e, nameFound(name, e));
    std::printf("board %u base-register %u type 0x%04X area %u index %u max %u size %u offset %u check 0x%08X valid %d\n",
                r.board, r.iBaseReg, r.type, r.iSharedId, r.iNum, r.iMax, r.iSiz, r.iOff, r.ChkSum, ValidateReg(&r));
    return 0;
}

// How the retained data came back at start-up, when the definitions say.
void printStartUpFlags() {
    s_reg flags, fault;
    ClearReg(&flags);
    ClearReg(&fault);
    const bool hasFlags = get_reg_by_name("PLCFLAGS", &flags) == 0;
    const bool hasFault = get_reg_by_name("ShFault", &fault) == 0;
    if (!hasFlags && !hasFault) return;
    u32 f = 0, n = 0;
    u8 b = 0;
    u16 w = 0;
    if (hasFlags) {
        if (flags.iSiz == 1 && read_regbyte(&flags, 0, &b) == 0) f = b;
        else if (flags.iSiz == 2 && read_regword(&flags, 0, &w) == 0) f = w;
        else if (flags.iSiz == 4) read_regdword(&flags, 0, &f);
    }
    if (hasFault) read_regdword(&fault, 0, &n);
    std::fprintf(stderr, "PLCFLAGS 0x%04X ShFault %u\n", f, n);
}

struct Command {
    std::string verb, a, b;
};

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    const char* file = nullptr;
    u32 type = 0;
    std::vector<Command> cmds;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto next = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (k == "-d") {
            if (!next(&v)) return usage("-d needs a definition file");
            file = argv[i];
        } else if (k == "--channel") {
            if (!next(&v)) return usage("--channel needs a channel name");
            type = ConvComunicationChannel(v.c_str());
            if (type == 0) return usage(("unknown channel name " + v).c_str());
        } else if (k == "--type") {
            if (!next(&v)) return usage("--type needs a channel type");
            char* end = nullptr;
            const unsigned long t = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end || t > 0xFFFFFFFFul) return usage(("--type takes a number, not " + v).c_str());
            type = static_cast<u32>(t);
        } else if (k == "get" || k == "reg" || k == "hold") {
            Command c{k, "", ""};
            if (!next(&c.a)) return usage((k + " needs a value").c_str());
            cmds.push_back(c);
        } else if (k == "save") {
            cmds.push_back(Command{k, "", ""});
        } else if (k == "set") {
            Command c{k, "", ""};
            if (!next(&c.a) || !next(&c.b)) return usage("set needs a name and a value");
            cmds.push_back(c);
        } else {
            return usage(("unknown command or option " + k).c_str());
        }
    }
    if (file == nullptr) return usage("-d FILE is needed");
    if (cmds.empty()) return usage("a command is needed");

    // An interrupt is a stop request whatever the program was started with
    // (a shell starts a background job with SIGINT ignored): it detaches as
    // SIGTERM does and ends the program by the signal, exit status 130.
    std::signal(SIGINT, SIG_DFL);
    if (!nxtool::attach()) {
        return nxcli::failureText(kProgram, "the shared area cannot be mapped");
    }
    nxtool::quietDefinitionCounts();
    nxtool::consoleLinesToStderr();
    int rc = 0;
    gType = type;
    const u32 e = init_board(file, type);
    nxtool::endConsoleLine();
    if (e != 0) {
        std::string where = nxtool::definitionErrorPlace(e);
        if (where.empty()) where = nxtool::startUpFailure(type, e);
        rc = fail("init_board", e, where);
    }
    else printStartUpFlags();
    for (size_t i = 0; rc == 0 && i < cmds.size(); ++i) {
        const Command& c = cmds[i];
        if (c.verb == "get") {
            rc = cmdGet(c.a);
        } else if (c.verb == "set") {
            rc = cmdSet(c.a, c.b);
        } else if (c.verb == "reg") {
            rc = cmdReg(c.a);
        } else if (c.verb == "save") {
            if (u32 se = KRasSaveChecksumData()) rc = fail("save", se);
        } else {
            char* end = nullptr;
            const double s = std::strtod(c.a.c_str(), &end);
            if (c.a.empty() || *end || !(s >= 0) || s > 86400) {
                rc = usage("hold takes 0 to 86400 seconds");
                break;
            }
            std::fflush(stdout);
            Win::sleepMs(static_cast<u32>(s * 1000));
        }
        nxtool::endConsoleLine();
        std::fflush(stdout);
    }
    std::fflush(stdout);
    exit_board();
    nxtool::detachForExit();
    return rc;
}
