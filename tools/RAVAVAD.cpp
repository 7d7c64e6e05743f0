// "RAVAVAD.EXE": the LRB refresh server stand-in. Started once by the library
// ("RAVAVAD.EXE /noshow") after a successful board step on a remote channel
// type with an LRB board. It attaches to the shared area and polls its exit
// request; the refresh work itself belongs to the I/O modules.
//
// Polls every 50 ms. A SIGTERM or SIGINT ends it the same clean way.
// Never: exit without the detach.
#include "ComInternal.h"

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop.store(true); }

}  // namespace

int main() {
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    if (!NxProcessAttach()) {
        std::fprintf(stderr, "RAVAVAD: cannot attach to the shared area\n");
        return 2;
    }
    while (!gStop.load() && LRBServerExitRequest() == 0) Win::sleepMs(50);
    NxProcessDetach();
    return 0;
}
