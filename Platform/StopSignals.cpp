// The detach of a program ended by SIGTERM or SIGINT (detachOnStopSignals,
// Win32.h): the handler only writes the signal's number to a pipe; the
// watcher thread, which blocks every signal, reads it, asks the process to
// stop (requestStop: every wait of its other threads ends, so none keeps a
// lock or a channel the detach needs), runs the detach it was given in a
// thread of its own for at most its bound, puts the signal's
// default action back and re-raises the signal in itself, so the program ends
// as the signal would have ended it (its parent sees the signal). In the
// address-sanitizer build the leak check of a normal exit runs before that.
//
// Callers: the library's process attach, once per process (later calls only
// look again at the dispositions). Never: do more in the handler than one
// write; take over a signal whose disposition is not the default, or one the
// attaching thread blocks.
#include "PlatformInternal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#if !defined(__has_feature)
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define NX_LEAK_CHECK_AT_STOP 1
#endif

namespace Win {

namespace {

int gPipe[2] = {-1, -1};
// Interrupted system calls are restarted, except in the thread-sanitizer
// build: that sanitizer runs the handler only inside a call it intercepts,
// so a wait of the library's (a raw system call) must come back to its
// caller for the handler to run, instead of sleeping on to its end.
#if defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
constexpr int kStopSignalFlags = 0;
#else
constexpr int kStopSignalFlags = SA_RESTART;
#endif
std::atomic<void (*)()> gDetach{nullptr};
std::atomic<u32> gBoundMs{0};
std::mutex gInstallMutex;
bool gWatching = false;

void onStopSignal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &b, 1);
    errno = saved;
}

// Runs the detach, waiting for it at most boundMs: a detach stuck behind a
// lock of a thread the signal interrupted must not keep the program alive.
void detachBounded() {
    void (*detach)() = gDetach.load();
    if (detach == nullptr) return;
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto d = std::make_shared<Done>();  // shared with a detach that may outlive the wait
    try {
        std::thread([d, detach] {
            exemptThreadFromStop();
            detach();
            std::lock_guard<std::mutex> g(d->m);
            d->done = true;
            d->cv.notify_all();
        }).detach();
    } catch (...) {
        detach();
        return;
    }
    std::unique_lock<std::mutex> g(d->m);
    d->cv.wait_for(g, std::chrono::milliseconds(gBoundMs.load()), [d] { return d->done; });
}

void watch() {
    unsigned char b = 0;
    for (;;) {
        const ssize_t n = ::read(gPipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
    const int sig = b;
    exemptThreadFromStop();
    requestStop();
    detachBounded();
#if defined(NX_LEAK_CHECK_AT_STOP)
    // The default action ends the program past the leak check of its exit:
    // in the address-sanitizer build the check runs here, after the detach.
    __lsan_do_recoverable_leak_check();
#endif
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action of both ends the process
}

bool startWatcher() {
    if (::pipe2(gPipe, O_CLOEXEC) != 0) return false;
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);  // the watcher inherits a full mask
    bool ok = true;
    try {
        std::thread(watch).detach();
    } catch (...) {
        ok = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!ok) {
        ::close(gPipe[0]);
        ::close(gPipe[1]);
        gPipe[0] = gPipe[1] = -1;
    }
    return ok;
}

}  // namespace

void detachOnStopSignals(void (*detach)(), u32 boundMs) {
    std::lock_guard<std::mutex> g(gInstallMutex);
    gDetach.store(detach);
    gBoundMs.store(boundMs);
    // A signal the attaching thread blocks is the program's own to take
    // (the server programs wait for theirs with sigwait): no handler of
    // ours would ever run for it, and no watcher is started for it.
    sigset_t blocked;
    sigemptyset(&blocked);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int sig : {SIGTERM, SIGINT}) {
        if (sigismember(&blocked, sig) == 1) continue;
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
        if (!gWatching && !(gWatching = startWatcher())) return;
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = kStopSignalFlags;
        ::sigaction(sig, &sa, nullptr);
    }
}

}  // namespace Win
