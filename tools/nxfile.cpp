// nxfile: files and directory trees between this PC and the CN's file system.
//
//   nxfile [--type T] put PCFILE CNFILE [--delete]
//   nxfile [--type T] get CNFILE PCFILE [--delete]
//   nxfile [--type T] list CNPATTERN
//   nxfile [--type T] sendtree PCDIR CNDIR [--delete]
//   nxfile [--type T] recvtree CNDIR PCDIR [--delete]
//
// PC paths are paths of this machine ("C:\..." stands for $NX_ROOT); CN paths
// are the CN's ("C:\data\x.txt"). A directory copies everything below it; a
// directory with a pattern ("C:\data\*.txt") applies the pattern at every
// level. --delete removes each source after it was copied in full. The channel
// type defaults to 7 (network). Exit code 0 on success, 1 on a failed copy or
// when the link to the CN cannot be started (a line on stderr names the
// command, its paths, and each failing side's code and text), 2 on a usage
// error.
//
// Never: leave the library attached (exit_board and detach on every path).
#include "NxTypes.h"
#include "Win32.h"
#include "ToolCommon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const nxcli::Program kProgram{
    "nxfile",
    "usage: nxfile [--type T] put PCFILE CNFILE [--delete] | get CNFILE PCFILE [--delete]\n"
    "       | list CNPATTERN | sendtree PCDIR CNDIR [--delete] | recvtree CNDIR PCDIR [--delete]\n",
    "Copies files and directory trees between this PC and the CN's file system.\n"
    "  put PCFILE CNFILE      a file to the CN (the CN's folder must exist)\n"
    "  get CNFILE PCFILE      a file from the CN\n"
    "  list CNPATTERN         the CN's entries matching a pattern (\"C:\\data\\*\")\n"
    "  sendtree PCDIR CNDIR   a folder and everything below it to the CN\n"
    "  recvtree CNDIR PCDIR   the same from the CN\n"
    "  --delete               remove each source once it was copied in full\n"
    "  --type T               the channel type to the CN (default 7, network)\n"
    "PC paths are this machine's (\"C:\\...\" stands for $NX_ROOT); CN paths are the\n"
    "CN's. A failure names the side that failed, its code and text on stderr.\n"
    "Exit status: 0, 1 on a failure, 2 for a usage error.\n",
    nxcli::Library::kNxCom, com_vers};

// A failed command: the CN's last error with its text, or when the CN
// reported none, the PC's (a file of this machine that could not be read or
// written).
int report(const std::string& what) {
    const u32 pc = Win::lastError(), cn = HostGetLastError();
    std::string sides;
    if (cn != 0) sides = "CN error " + std::to_string(cn) + " " + nxtool::systemCodeText(cn);
    else if (pc != 0) sides = "PC error " + std::to_string(pc) + " " + nxtool::systemCodeText(pc);
    else sides = "failed with no error number";
    return nxcli::failureText(kProgram, "%s: %s", what.c_str(), sides.c_str());
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

std::string asDirectory(std::string s, char sep) {
    if (!s.empty() && s.back() != '\\' && s.back() != '/' && !hasWildcard(s)) s += sep;
    return s;
}

int list(const std::string& pattern) {
    WIN32_FIND_DATAA d{};
    const u32 h = HostFindFirstFile(pattern.c_str(), &d);
    if (h == 0xFFFFFFFFu) return report("list " + pattern);
    int rc = 0;
    do {
        const u64 size = (static_cast<u64>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
        std::printf("%s %08x %12llu %s\n", (d.dwFileAttributes & 0x10) ? "d" : "-", d.dwFileAttributes,
                    static_cast<unsigned long long>(size), d.cFileName);
    } while (HostFindNextFile(h, &d) == 1);
    if (HostGetLastError() != 18) rc = report("list " + pattern);
    HostFindClose(h);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    u32 type = 7;
    bool del = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--type") {
            if (i + 1 >= argc || !nxtool::channelType(argv[i + 1], &type))
                return nxcli::usageError(kProgram, "--type takes a channel type, 0 to 9");
            ++i;
        } else if (a == "--delete") {
            del = true;
        } else if (a.size() > 1 && a[0] == '-' && args.size() < 1) {
            return nxcli::usageError(kProgram, "unknown option %s", a.c_str());
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) return nxcli::usageError(kProgram, "a command is needed");
    const std::string cmd = args[0];
    if (cmd != "put" && cmd != "get" && cmd != "list" && cmd != "sendtree" && cmd != "recvtree")
        return nxcli::usageError(kProgram, "unknown command %s", cmd.c_str());
    const size_t need = cmd == "list" ? 2 : 3;
    if (args.size() != need)
        return nxcli::usageError(kProgram, "%s takes %s", cmd.c_str(), need == 2 ? "one path" : "two paths");
    return nxtool::runOnBoard(kProgram, type, [&] {
        if (cmd == "list") return list(args[1]);
        int32_t ok = 0;
        if (cmd == "put") ok = HostFileSend(args[1].c_str(), args[2].c_str(), del);
        else if (cmd == "get") ok = HostFileReceive(args[1].c_str(), args[2].c_str(), del);
        else if (cmd == "sendtree")
            ok = HostDirectorySend(asDirectory(args[1], '/').c_str(), args[2].c_str(), del);
        else ok = HostDirectoryReceive(asDirectory(args[1], '\\').c_str(), args[2].c_str(), del);
        if (!ok) return report(cmd + " " + args[1] + " " + args[2]);
        std::printf("ok %s\n", cmd.c_str());
        return 0;
    });
}
