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

int main(int argc, char** argv) {
    std::string controlPath, readyPath, commandsPath;
    long boardType = -1, latency = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            std::fprintf(stderr, "boardsim: %s needs a value\n", k.c_str());
            return 2;
        }
        if (k == "--board-type") boardType = std::strtol(v, nullptr, 0);
        else if (k == "--latency") latency = std::strtol(v, nullptr, 0);
        else if (k == "--commands") commandsPath = v;
        else if (k == "--control") controlPath = v;
        else if (k == "--ready") readyPath = v;
        else if (k == "--parent") gParent = std::strtol(v, nullptr, 10);
        else {
            std::fprintf(stderr, "boardsim: unknown option %s\n", k.c_str());
            return 2;
        }
        ++i;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    if (Win::nsAttach() != 0 || !Hw::create()) {
        std::fprintf(stderr, "boardsim: cannot create the board window\n");
        return 1;
    }
    int rc = 0;
    if (boardType >= 0) boardsim::setBoardType(static_cast<u8>(boardType));
    if (latency >= 0) Hw::withModel([&](Hw::RingModel& m) { m.latencyPolls = static_cast<u32>(latency); });
    if (!commandsPath.empty() && !runCommandFile(commandsPath)) rc = 2;
    if (controlPath.empty()) controlPath = Win::rootDir() + "/boardsim.ctl";
    Win::ControlServer control;
    if (rc == 0 && !control.listen(controlPath)) {
        std::fprintf(stderr, "boardsim: no control socket at %s\n", controlPath.c_str());
        rc = 1;
    }
    if (rc == 0 && !readyPath.empty() && !writeFileAtomic(readyPath, "ready\n")) rc = 1;
    // One client at a time, one line per command; the stop and the parent
    // are looked at every 100 ms.
    if (rc == 0) control.serve(answer, [] { return gStop.load() || parentGone(); }, 100);
    control.close();
    Hw::close();
    Win::nsDetach();
    return rc;
}
