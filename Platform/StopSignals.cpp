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
// The same thread reaps the programs the process started (reapWhenEnded):
// it waits for their pidfds beside the pipe, woken by a 0 byte (never a
// signal's number) when one is added, so a starter pays no thread per start.
//
// Callers: the library's process attach, once per process (later calls only
// look again at the dispositions). Never: do more in the handler than one
// write; take over a signal whose disposition is not the default, or one the
// attaching thread blocks; block the watcher in a reap (waitpid WNOHANG only).
#include "PlatformInternal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A started program the watcher reaps: its pid and pidfd.
struct Reaped {
    pid_t pid;
    int pidfd;
};
std::mutex gReapMutex;
std::vector<Reaped> gReapAdded;  // handed over, not yet in the watcher's poll
constexpr unsigned char kReapAddedByte = 0;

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

// A program that ended is reaped; true when it is gone (reaped, or not a
// child any more).
bool reaped(const Reaped& r) {
    int status = 0;
    const pid_t w = ::waitpid(r.pid, &status, WNOHANG);
    if (w == 0 || (w < 0 && errno == EINTR)) return false;
    ::close(r.pidfd);
    return true;
}

// Until a stop signal's number comes through the pipe: the programs handed
// over are reaped as they end. The signal's number, or 0 when the pipe failed.
int awaitStopSignal() {
    std::vector<Reaped> reaps;
    std::vector<pollfd> p;
    for (;;) {
        p.assign(1, pollfd{gPipe[0], POLLIN, 0});
        for (const Reaped& r : reaps) p.push_back({r.pidfd, POLLIN, 0});
        if (::poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        for (size_t i = p.size(); i-- > 1;) {
            if (p[i].revents != 0 && reaped(reaps[i - 1])) reaps.erase(reaps.begin() + static_cast<long>(i - 1));
        }
        if (p[0].revents == 0) continue;
        unsigned char b = 0;
        const ssize_t n = ::read(gPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return 0;
        if (b != kReapAddedByte) return b;
        std::lock_guard<std::mutex> g(gReapMutex);
        reaps.insert(reaps.end(), gReapAdded.begin(), gReapAdded.end());
        gReapAdded.clear();
    }
}

void watch() {
    const int sig = awaitStopSignal();
    if (sig == 0) return;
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

void reapWhenEnded(Process process) {
    if (process.pid <= 0) return;
    {
        std::lock_guard<std::mutex> g(gInstallMutex);
        const int pidfd = gWatching ? static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)) : -1;
        if (pidfd >= 0) {
            {
                std::lock_guard<std::mutex> r(gReapMutex);
                gReapAdded.push_back({process.pid, pidfd});
            }
            const unsigned char b = kReapAddedByte;
            if (::write(gPipe[1], &b, 1) == 1) return;
            // Not woken: a thread reaps it too (the watcher, should it look
            // later, finds it gone).
        }
    }
    try {
        std::thread([process]() mutable {
            int code = 0;
            waitProcess(process, kInfinite, &code);
        }).detach();
    } catch (...) {
    }
}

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
