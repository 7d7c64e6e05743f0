// "RAVAVAD.EXE": the LRB refresh server stand-in. Started once by the library
// ("RAVAVAD.EXE /noshow") after a successful board step on a remote channel
// type with an LRB board. It attaches to the shared area and polls its exit
// request; the refresh work itself belongs to the I/O modules.
//
// Waits for its exit request (ServerLoop.h); a SIGTERM or SIGINT ends it the
// same clean way. Started by hand (without the library's start mark) it says
// what it is and ends.
// Never: exit without the detach.
#include "ComInternal.h"
#include "ServerLoop.h"
#include "ServerMark.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

constexpr char kWhat[] = "the LRB refresh server of the control (the board's I/O refresh)";

const nxcli::Program kProgram{
    "RAVAVAD.EXE", "usage: RAVAVAD.EXE /noshow   (started by the NxCom3x library, not by hand)\n",
    "The LRB refresh server of the control: the library starts it once a link to\n"
    "the CN runs with an LRB board, and it runs until the library asks it to end.\n"
    "Started by hand it says what it is and ends (exit 2).\n",
    nxcli::Library::kNxCom, com_vers};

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

int main(int argc, char** argv) {
    if (int rc = 0; server::refusedCommandLine(kProgram, kWhat, argc, argv, &rc)) return rc;
    const sigset_t stopSignals = server::blockStopSignals();
    server::oneMallocArena();
    writePid();
    if (!NxProcessAttach()) {
        std::remove(pidFile().c_str());
        std::fprintf(stderr, "RAVAVAD: cannot attach to the shared area\n");
        return 2;
    }
    takeLrbServerMark();
    server::waitForExit(stopSignals, true);
    NxProcessDetachForExit();
    std::remove(pidFile().c_str());
    return 0;
}
