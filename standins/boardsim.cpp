// boardsim: the board simulator. It creates the board window of its namespace
// (NX_NS: the board sits in the same PC as the library) and plays the board:
// the board-type nibble and, through boardsim_ring.cpp, the I/O ring and the
// LRB registers, with fault injection.
//
//   boardsim [--board-type T] [--latency POLLS] [--commands FILE]
//            [--control SOCKET] [--ready FILE] [--parent PID]
//
// --commands runs a file of control lines at start (blank lines and lines
// starting with '#' are skipped; a bad line ends boardsim with exit code 2).
// --ready is written ("ready\n") once the window exists and the control
// socket listens. Control lines, one per line on the local stream socket
// --control (default $NX_ROOT/boardsim.ctl), each answered by one line
// ("ok ..." or "error ..."): the ring's commands (boardsim_ring.cpp) and quit.
// SIGTERM, SIGINT or "quit" end it cleanly; with --parent it also ends
// within about 100 ms of that process's end (a test that died leaves no
// board behind).
//
// Never: fork; leave its control socket file behind.
#include "boardsim.h"

#include "ControlServer.h"
#include "NxCli.h"
#include "Win32.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace {

const nxcli::Program kProgram{
    "boardsim",
    "usage: boardsim [--board-type T] [--latency POLLS] [--commands FILE]\n"
    "                [--control SOCKET] [--ready FILE] [--parent PID]\n",
    "The board simulator: creates the board window and I/O ports of its namespace\n"
    "(NX_NS: the board sits in the same PC as the library) and plays the board:\n"
    "the board-type nibble, the I/O ring and its nodes, the mailbox and FPGA\n"
    "nodes, the key matrix, the analog converter and the memory-key device.\n"
    "  --board-type T     the board type it reports (3 dual-port, 11 FPGA, 15 none)\n"
    "  --latency POLLS    polls before the ring answers\n"
    "  --commands FILE    control lines run at start (# comments, blank lines)\n"
    "  --control SOCKET   its control socket (default $NX_ROOT/boardsim.ctl)\n"
    "  --ready FILE       written once the window exists and the socket listens\n"
    "  --parent PID       ends within about 100 ms of that process's end\n"
    "It prints what it serves on stderr when it starts. SIGTERM, SIGINT or the\n"
    "quit command end it.\n"
    "Exit status: 0, 1 on a failure (window, control socket, ready file, a bad\n"
    "line of the commands file), 2 for a usage error.\n"};

std::atomic<bool> gStop{false};
long gParent = 0;  // 0: not watched

bool parentGone() { return gParent > 0 && ::kill(static_cast<pid_t>(gParent), 0) != 0 && errno == ESRCH; }

void onSignal(int) { gStop.store(true); }

bool writeFileAtomic(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string answer(const std::string& line) {
    std::string reply;
    if (line == "quit") {
        gStop.store(true);
        return "ok";
    }
    if (boardsim::ringCommand(line, &reply)) return reply;
    if (boardsim::mailboxCommand(line, &reply)) return reply;
    if (boardsim::keysCommand(line, &reply)) return reply;
    return "error unknown command";
}

bool runCommandFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "boardsim: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    for (u32 n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
        const std::string reply = answer(line);
        if (reply.rfind("ok", 0) != 0) {
            std::fprintf(stderr, "boardsim: %s:%u: %s\n", path.c_str(), n, reply.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// A whole number (decimal or 0x hexadecimal) of min to max.
bool number(const char* v, long min, long max, long* out) {
    unsigned long long n = 0;
    if (!nxcli::wholeNumber(v, static_cast<unsigned long long>(min), static_cast<unsigned long long>(max), &n, true))
        return false;
    *out = static_cast<long>(n);
    return true;
}

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    std::string controlPath, readyPath, commandsPath;
    long boardType = -1, latency = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        const bool known = k == "--board-type" || k == "--latency" || k == "--commands" || k == "--control" ||
                           k == "--ready" || k == "--parent";
        if (!known) return nxcli::usageError(kProgram, "unknown option %s", k.c_str());
        if (!v) return nxcli::usageError(kProgram, "%s needs a value", k.c_str());
        bool good = true;
        if (k == "--board-type") good = number(v, 0, 255, &boardType);
        else if (k == "--latency") good = number(v, 0, 1000000, &latency);
        else if (k == "--commands") commandsPath = v;
        else if (k == "--control") controlPath = v;
        else if (k == "--ready") readyPath = v;
        else good = number(v, 1, 0x7FFFFFFF, &gParent);
        if (!good) return nxcli::usageError(kProgram, "%s needs a number in its range, not %s", k.c_str(), v);
        ++i;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    if (Win::nsAttach() != 0 || !Hw::create()) {
        return nxcli::failureText(kProgram, "cannot create the board window of namespace %s",
                                  Win::nsName().c_str());
    }
    int rc = 0;
    if (boardType >= 0) boardsim::setBoardType(static_cast<u8>(boardType));
    if (latency >= 0) Hw::withModel([&](Hw::RingModel& m) { m.latencyPolls = static_cast<u32>(latency); });
    if (!commandsPath.empty() && !runCommandFile(commandsPath)) rc = nxcli::kExitFailure;
    if (controlPath.empty()) controlPath = Win::rootDir() + "/boardsim.ctl";
    Win::ControlServer control;
    if (rc == 0 && !control.listen(controlPath)) {
        std::fprintf(stderr, "boardsim: no control socket at %s\n", controlPath.c_str());
        rc = 1;
    }
    if (rc == 0)
        std::fprintf(stderr, "boardsim: serving the board window and ports of namespace %s, root %s, control %s\n",
                     Win::nsName().c_str(), Win::rootDir().c_str(), controlPath.c_str());
    if (rc == 0 && !readyPath.empty() && !writeFileAtomic(readyPath, "ready\n"))
        rc = nxcli::failureText(kProgram, "cannot write the ready file %s", readyPath.c_str());
    // One client at a time, one line per command; the stop and the parent
    // are looked at every 100 ms.
    if (rc == 0) control.serve(answer, [] { return gStop.load() || parentGone(); }, 100);
    control.close();
    Hw::close();
    Win::nsDetach();
    return rc;
}
