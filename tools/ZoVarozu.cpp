// "ZoVarozu.exe": the channel server stand-in. Started by the library with the
// command line "ZoVarozu.exe /<channel type>" when the first process of a
// shared area needs a link to the CN. It registers as the channel server,
// starts the library (which opens the transport, runs the data link and opens
// the default channels), then polls its exit request and shuts down.
//
// Runs once per shared area; polls every 50 ms. A SIGTERM or SIGINT ends it
// the same clean way as the exit request.
// Never: exit without exit_board and the detach (the namespace must be left
// clean).
#include "ComInternal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop.store(true); }

}  // namespace

int main(int argc, char** argv) {
    u32 type = 0;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '/' && argv[i][1] >= '0' && argv[i][1] <= '9')
            type = static_cast<u32>(std::strtoul(argv[i] + 1, nullptr, 10));
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    if (!NxProcessAttach()) {
        std::fprintf(stderr, "ZoVarozu: cannot attach to the shared area\n");
        return 2;
    }
    RegisterApplicationServer();
    const u32 e = init_board(nullptr, type);
    std::printf("\nZoVarozu: channel type %u, init_board %u\n", type, e);
    std::fflush(stdout);
    // A failed start-up stays reported in the shared area for the waiting
    // processes; the server still waits for its exit request.
    while (!gStop.load() && ApplicationServerExitRequest() == 0) Win::sleepMs(50);
    exit_board();
    NxProcessDetach();
    return e == 0 ? 0 : 1;
}
