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
// type defaults to 7 (network). Exit code 0 on success, 1 on a failed copy
// (the line "error ..." says which side failed and why), 2 when the link to
// the CN cannot be started, 64 on a usage error.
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

void usage() {
    std::fputs("usage: nxfile [--type T] put PCFILE CNFILE [--delete] | get CNFILE PCFILE [--delete]\n"
               "       | list CNPATTERN | sendtree PCDIR CNDIR [--delete] | recvtree CNDIR PCDIR [--delete]\n",
               stderr);
}

void report(const char* what) {
    const u32 pc = Win::lastError(), cn = HostGetLastError();
    std::printf("error %s: cn %u pc %u\n", what, cn, pc);
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

std::string asDirectory(std::string s, char sep) {
    if (!s.empty() && s.back() != '\\' && s.back() != '/' && !hasWildcard(s)) s += sep;
    return s;
}

int list(const std::string& pattern) {
    WIN32_FIND_DATAA d{};
    const u32 h = HostFindFirstFile(pattern.c_str(), &d);
    if (h == 0xFFFFFFFFu) {
        report("list");
        return 1;
    }
    int rc = 0;
    do {
        const u64 size = (static_cast<u64>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
        std::printf("%s %08x %12llu %s\n", (d.dwFileAttributes & 0x10) ? "d" : "-", d.dwFileAttributes,
                    static_cast<unsigned long long>(size), d.cFileName);
    } while (HostFindNextFile(h, &d) == 1);
    if (HostGetLastError() != 18) {
        report("list");
        rc = 1;
    }
    HostFindClose(h);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    u32 type = 7;
    bool del = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--type" && i + 1 < argc) type = static_cast<u32>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--delete") del = true;
        else args.push_back(a);
    }
    if (args.empty()) return usage(), 64;
    const std::string cmd = args[0];
    const size_t need = cmd == "list" ? 2 : 3;
    if (args.size() != need ||
        (cmd != "put" && cmd != "get" && cmd != "list" && cmd != "sendtree" && cmd != "recvtree"))
        return usage(), 64;
    return nxtool::runOnBoard("nxfile", type, [&] {
        if (cmd == "list") return list(args[1]);
        int32_t ok = 0;
        if (cmd == "put") ok = HostFileSend(args[1].c_str(), args[2].c_str(), del);
        else if (cmd == "get") ok = HostFileReceive(args[1].c_str(), args[2].c_str(), del);
        else if (cmd == "sendtree")
            ok = HostDirectorySend(asDirectory(args[1], '/').c_str(), args[2].c_str(), del);
        else ok = HostDirectoryReceive(asDirectory(args[1], '\\').c_str(), args[2].c_str(), del);
        if (!ok) return report(cmd.c_str()), 1;
        std::printf("ok %s\n", cmd.c_str());
        return 0;
    });
}
