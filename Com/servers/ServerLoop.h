// The wait of the two server programs for their exit request: woken at once
// when the request is set (its event), and by SIGTERM or SIGINT, which end
// the program the same clean way. The signals stay blocked in every thread
// but the main thread's wait for the request: only there a handler may run,
// which notes the signal and sets the event the wait sleeps on (a store and a
// wake, no lock), so no thread is kept for the signals.
//
// Callers: ZoVarozu.exe and RAVAVAD.EXE, once, after their start-up.
// Never: return before the request is set or a signal came.
#pragma once

#include "InitCom.h"
#include "NxCli.h"
#include "PacketHolder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <malloc.h>
#include <pthread.h>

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

namespace detail {
inline std::atomic<bool> gStopSignalSeen{false};
inline std::atomic<Win::Handle> gStopWake{nullptr};
inline void onStopSignal(int) {
    const int savedErrno = errno;  // the interrupted call's, kept for it
    gStopSignalSeen.store(true);
    if (Win::Handle h = gStopWake.load()) Win::setEvent(h);
    errno = savedErrno;
}
}  // namespace detail

// Waits until the exit request (lrb: the LRB refresh server's) is set, a
// stop signal came, or no program it serves is alive any more; true for a
// signal.
inline bool waitForExit(const sigset_t& stopSignals, bool lrb) {
    // The handle exists before a handler may use it.
    detail::gStopWake.store(serverExitWakeEvent(lrb));
    struct sigaction sa {};
    sa.sa_handler = detail::onStopSignal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = Win::stopSignalHandlerFlags();  // the wait must come back for the handler to run
    struct sigaction oldTerm {}, oldInt {};
    sigaction(SIGTERM, &sa, &oldTerm);
    sigaction(SIGINT, &sa, &oldInt);
    // The event wakes the wait; between, the server looks whether the
    // programs it serves are still alive (killed ones never ask it to end)
    // and the channel server gives back what killed ones still held. A
    // signal that came while they were blocked is taken at the next unblock.
    constexpr u32 kCheckMs = 1000;
    for (;;) {
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        const bool requested = detail::gStopSignalSeen.load() || waitServerExitRequest(lrb, kCheckMs);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        if (requested || detail::gStopSignalSeen.load()) break;
        if (serverOutlivedItsPrograms(lrb)) break;
        if (!lrb) reclaimDeadHolders(kDeadChannelCloseMs);
    }
    // Later signals stay pending, blocked, to the end.
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    detail::gStopWake.store(nullptr);
    return detail::gStopSignalSeen.load();
}

}  // namespace server
