// "ZoVarozu.exe": the channel server stand-in. Started by the library with the
// command line "ZoVarozu.exe /<channel type>" when the first process of a
// shared area needs a link to the CN. It registers as the channel server,
// starts the library (which opens the transport, runs the data link and opens
// the default channels), then polls its exit request and shuts down.
//
// Runs once per shared area; waits for its exit request (ServerLoop.h). A
// SIGTERM or SIGINT ends it the same clean way as the exit request, its
// channels with the CN closed even while programs are still attached (their
// link ends with the server; they learn it at their next request). Started
// by hand (without the library's start mark) it says what it is and ends.
// Never: exit without exit_board and the detach (the namespace must be left
// clean).
#include "ComInternal.h"
#include "ServerLoop.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kWhat[] = "the channel server of the control (the data link and the channels to the CN)";

const nxcli::Program kProgram{
    "ZoVarozu.exe", "usage: ZoVarozu.exe /TYPE   (started by the NxCom3x library, not by hand)\n",
    "The channel server of the control: the library starts it with the channel\n"
    "type TYPE when the first program of a namespace needs the link to the CN. It\n"
    "registers as the channel server, starts the link (transport, data link, the\n"
    "default channels) and runs until the library asks it to end. Started by hand\n"
    "it says what it is and ends (exit 2).\n",
    nxcli::Library::kNxCom, com_vers};

// "ZoVarozu.pid" in the root folder while the program runs, so whoever started the
// chain can find it (tests end it when a chain breaks).
std::string pidFile() { return Win::rootDir() + "/ZoVarozu.pid"; }

void writePid() {
    if (std::FILE* f = std::fopen(pidFile().c_str(), "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
    }
}

// The file is removed only while it names this program: a successor started
// while this one closes writes its own.
void removePid() {
    int pid = 0;
    if (std::FILE* f = std::fopen(pidFile().c_str(), "r")) {
        if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
        std::fclose(f);
    }
    if (pid == static_cast<int>(::getpid())) std::remove(pidFile().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; server::refusedCommandLine(kProgram, kWhat, argc, argv, &rc)) return rc;
    u32 type = 0;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '/' && argv[i][1] >= '0' && argv[i][1] <= '9')
            type = static_cast<u32>(std::strtoul(argv[i] + 1, nullptr, 10));
    const sigset_t stopSignals = server::blockStopSignals();
    server::oneMallocArena();
    // Started while its predecessor still closes, it waits here until the
    // area is built afresh for it.
    if (!awaitServerStartGate()) {
        std::fprintf(stderr, "ZoVarozu: the program that started it gave up before the link was ready\n");
        return 1;
    }
    writePid();
    if (!NxProcessAttach()) {
        removePid();
        std::fprintf(stderr, "ZoVarozu: cannot attach to the shared area\n");
        return 2;
    }
    RegisterApplicationServer();
    const u32 e = init_board(nullptr, type);
    std::printf("ZoVarozu: channel type %u, init_board %u\n", type, e);
    std::fflush(stdout);
    // A failed start-up stays reported in the shared area for the waiting
    // processes; the server still waits for its exit request.
    // Stopped by a signal with programs still attached, it closes its
    // channels with the CN all the same: the link ends with it.
    if (server::waitForExit(stopSignals, false)) closeDefaultChannels();
    exit_board();
    // Before the detach: a successor is let in only once this program has
    // left the area, so the file it then writes is never the one removed here.
    removePid();
    NxProcessDetachForExit();
    return e == 0 ? 0 : 1;
}
