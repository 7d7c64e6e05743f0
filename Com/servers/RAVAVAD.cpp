// "RAVAVAD.EXE": the LRB refresh server stand-in. Started once by the library
// ("RAVAVAD.EXE /noshow") after a successful board step on a remote channel
// type with an LRB board. It attaches to the shared area and polls its exit
// request; the refresh work itself belongs to the I/O modules.
//
// Waits for its exit request (ServerLoop.h); a SIGTERM or SIGINT ends it the
// same clean way.
// Never: exit without the detach.
#include "ComInternal.h"
#include "ServerLoop.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// "RAVAVAD.pid" in the root folder while the program runs, so whoever started the
// chain can find it (tests end it when a chain breaks).
std::string pidFile() { return Win::rootDir() + "/RAVAVAD.pid"; }

void writePid() {
    if (std::FILE* f = std::fopen(pidFile().c_str(), "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
    }
}

}  // namespace

int main() {
    const sigset_t stopSignals = server::blockStopSignals();
    writePid();
    if (!NxProcessAttach()) {
        std::remove(pidFile().c_str());
        std::fprintf(stderr, "RAVAVAD: cannot attach to the shared area\n");
        return 2;
    }
    server::waitForExit(stopSignals, true);
    NxProcessDetach();
    std::remove(pidFile().c_str());
    return 0;
}
