// nxiotab: checks an I/O redirection table file as the library reads it and
// reports every bad line, not only the last.
//
//   nxiotab [--max-ios N] [--board T] [--channel] [--list] FILE
//     --max-ios N   word numbers must be below N (default 2048, at most 2048)
//     --board T     the LRB board type the entries are judged for (default 3,
//                   a board on the ring; 15 makes every entry simulated, 11
//                   the FPGA board)
//     --channel     judge as a process that reaches the CN through a channel
//     --list        print every accepted entry
//
// Output: the results on stdout ("N entries, M bad lines", and the entries
// with --list); one line per bad line on stderr, "FILE:LINE: error CODE "TEXT"
// in "LINE TEXT"", with the line's own number and what it holds. Exit code 0
// for a good table, 1 when a line is bad or the file cannot be read as a whole
// (missing, a line over 80 characters), 2 for a bad command line.
// Never: change the library's state; print a name it did not read.
#include "NxCli.h"
#include "NxTool.h"
#include "NxTypes.h"
#include "Win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* codeText(u32 code) { return GetNxComErrorMsg(code); }

const nxcli::Program kProgram{
    "nxiotab", "usage: nxiotab [--max-ios N] [--board T] [--channel] [--list] FILE\n",
    "Checks an I/O redirection table file as the library reads it and reports\n"
    "every bad line, not only the last: \"FILE:LINE: error CODE \"TEXT\"\" on\n"
    "stderr, then \"N entries, M bad lines\" on stdout.\n"
    "  --max-ios N   word numbers must be below N (default 2048, at most 2048)\n"
    "  --board T     the LRB board type the entries are judged for (default 3, a\n"
    "                board on the ring; 15 makes every entry simulated, 11 the\n"
    "                FPGA board)\n"
    "  --channel     judge as a program that reaches the CN through a channel\n"
    "  --list        print every accepted entry\n"
    "Exit status: 0 for a good table, 1 when a line is bad or the file cannot be\n"
    "read as a whole (missing, a line over 80 characters), 2 for a usage error.\n",
    nxcli::Library::kNxCom, com_vers};

int usage(const char* why) { return nxcli::usageMessage(kProgram, why); }

// The file's lines as written (a line ending's CR and trailing blanks
// dropped), for the messages; at most the first `count` lines.
std::vector<std::string> linesOf(const char* file, u32 count) {
    std::vector<std::string> lines;
    std::ifstream in(Win::hostPath(file), std::ios::binary);
    for (std::string l; lines.size() < count && std::getline(in, l);) {
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
        lines.push_back(l.size() > 80 ? l.substr(0, 80) + "..." : l);
    }
    return lines;
}

bool number(const char* text, u32 limit, u32* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != 0 || v > limit) return false;
    *out = static_cast<u32>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    nxtool::IoJudge o;
    o.lrbId = 3;
    bool list = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        u32 v = 0;
        if (a == "--max-ios" && i + 1 < argc) {
            if (!number(argv[++i], nxtool::kMaxIoWords, &v)) return usage("--max-ios takes 0 to 2048");
            o.maxIos = static_cast<u16>(v);
        } else if (a == "--board" && i + 1 < argc) {
            if (!number(argv[++i], 255, &v)) return usage("--board takes 0 to 255");
            o.lrbId = static_cast<u8>(v);
        } else if (a == "--channel") {
            o.hasChannel = true;
        } else if (a == "--list") {
            list = true;
        } else if (a.empty() || a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else if (file != nullptr) {
            return usage("one table file only");
        } else {
            file = argv[i];
        }
    }
    if (file == nullptr) return usage("a table file is needed");

    nxtool::consoleLinesToStderr();
    const nxtool::IoTableRead r = nxtool::readIoTable(file, o);
    u32 last = 0;
    for (const nxtool::IoBadLine& e : r.errors) last = e.line > last ? e.line : last;
    const std::vector<std::string> lines = r.errors.empty() ? std::vector<std::string>() : linesOf(file, last);
    for (const nxtool::IoBadLine& e : r.errors) {
        const bool known = e.line >= 1 && e.line <= lines.size();
        std::fprintf(stderr, "%s:%u: error %u \"%s\"%s%s%s\n", file, e.line, e.code, codeText(e.code), known ? " in \"" : "",
                    known ? lines[e.line - 1].c_str() : "", known ? "\"" : "");
    }
    if (r.aborted) {
        if (r.errors.empty())
            std::fprintf(stderr, "%s: error %u \"%s\"\n", file, r.code, codeText(r.code));
        return nxcli::kExitFailure;
    }
    if (list) {
        for (const s_io_user_tab& e : r.entries) {
            std::printf("%-5s %-8s node %3u board %3u offset %3u%s%s\n", nxtool::ioTypeMnemonic(e.type), e.user_name,
                        e.node, e.board, e.offset, e.HwPresent ? "" : " simulated",
                        e.bNoPlcRefresh ? " no-refresh" : "");
        }
    }
    std::printf("%zu entries, %zu bad lines\n", r.entries.size(), r.errors.size());
    return r.errors.empty() ? 0 : 1;
}
