// The wait of the two server programs for their exit request: woken at once
// when the request is set (its event), and by SIGTERM or SIGINT, which end
// the program the same clean way. The signals are taken by a thread of their
// own (sigwait), so no handler runs inside the library.
//
// Callers: ZoVarozu.exe and RAVAVAD.EXE, once, after their start-up.
// Never: return before the request is set or a signal came.
#pragma once

#include "InitCom.h"
#include "NxCli.h"
#include "PacketHolder.h"

#include <atomic>
#include <csignal>
#include <malloc.h>
#include <pthread.h>
#include <thread>

namespace server {

// A server program's command line: -h/--help and --version as every program
// answers them; otherwise, started by hand (no start mark of the library),
// the one line that says what it is, and exit 2. True when the program is
// to end with *code.
inline bool refusedCommandLine(const nxcli::Program& p, const char* what, int argc, char** argv, int* code) {
    if (nxcli::standardOption(p, argc, argv, code)) return true;
    if (startedByLibrary()) return false;
    std::fprintf(stderr, "%s: %s; the NxCom3x library starts it when a program needs it, not by hand\n", p.name,
                 what);
    *code = nxcli::kExitUsage;
    return true;
}

// Blocks SIGTERM and SIGINT in this thread and every thread started after;
// call first in main.
inline sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// One malloc arena for all threads: the server's few threads allocate
// little (at start-up), and a thread's first allocation would otherwise map
// and set up an arena of its own, a start-up cost paid on every start.
// Call first in main, before any thread.
inline void oneMallocArena() { mallopt(M_ARENA_MAX, 1); }

// Waits until the exit request (lrb: the LRB refresh server's) is set, a
// stop signal came, or no program it serves is alive any more; true for a
// signal.
inline bool waitForExit(const sigset_t& stopSignals, bool lrb) {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread signals([&] {
        // Ends on a stop signal, or on the one the main thread sends it after
        // the request came.
        int sig = 0;
        sigwait(&stopSignals, &sig);
        if (!done.load()) {
            stop.store(true);
            wakeServerExitWait(lrb);
        }
    });
    // The event wakes the wait; between, the server looks whether the
    // programs it serves are still alive (killed ones never ask it to end)
    // and the channel server gives back what killed ones still held.
    constexpr u32 kCheckMs = 1000;
    while (!stop.load() && !waitServerExitRequest(lrb, kCheckMs)) {
        if (serverOutlivedItsPrograms(lrb)) break;
        if (!lrb) reclaimDeadHolders(kDeadChannelCloseMs);
    }
    done.store(true);
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    return stop.load();
}

}  // namespace server
