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
// The same thread waits, beside the pipe, for the descriptors the process
// hands it (whenReadable: the pidfds of the programs it started, to reap
// them; the network link's connection to the socket's owner), woken by a 0
// byte (never a signal's number) when the set changes, so none of them costs
// a thread of its own.
//
// Callers: the library's process attach, once per process (later calls only
// look again at the dispositions). Never: do more in the handler than one
// write; take over a signal whose disposition is not the default, or one the
// attaching thread blocks; run an action in the watcher that waits long.
#include "PlatformInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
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
// build (stopSignalHandlerFlags).
#if defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
constexpr int kStopSignalFlags = 0;
#else
constexpr int kStopSignalFlags = SA_RESTART;
#endif
std::atomic<void (*)()> gDetach{nullptr};
std::atomic<u32> gBoundMs{0};
std::mutex gInstallMutex;
bool gWatching = false;

// What the watcher waits for beside the signals (whenReadable): one action
// per descriptor, run once, in the watcher, when it becomes readable.
// Never destroyed: the watcher may look at it while the process exits.
struct Watch {
    u64 token;
    int fd;
    std::function<void()> fn;
};
// Made, with room for a few watches, by the thread that starts the watcher:
// the watcher's loop allocates nothing while there are no more (a program's
// packet paths allocate nothing, whatever the watcher wakes for meanwhile).
constexpr size_t kWatchRoom = 16;
struct Watches {
    std::mutex m;
    std::condition_variable ran;
    std::vector<Watch> list;
    u64 next = 1;
    u64 running = 0;  // the watch whose action runs now
    // The watcher's own: its poll set and the watch of each entry after the pipe.
    std::vector<pollfd> polled;
    std::vector<u64> tokens;
    Watches() {
        list.reserve(kWatchRoom);
        polled.reserve(kWatchRoom + 1);
        tokens.reserve(kWatchRoom);
    }
};
Watches& watches() {
    static Watches* w = new Watches;
    return *w;
}
// Under w.m: the watch of a token, or w.list.end() once it has gone.
std::vector<Watch>::iterator findWatch(Watches& w, u64 token) {
    return std::find_if(w.list.begin(), w.list.end(), [&](const Watch& x) { return x.token == token; });
}
std::atomic<pthread_t> gWatcherThread{};
constexpr unsigned char kWatchesChangedByte = 0;  // never a signal's number

void wakeWatcher() {
    const unsigned char b = kWatchesChangedByte;
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &b, 1);
}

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

// Runs the action of a watch whose descriptor became readable, unless it was
// taken back meanwhile.
void fire(u64 token) {
    Watches& w = watches();
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> g(w.m);
        auto it = findWatch(w, token);
        if (it == w.list.end()) return;
        fn = std::move(it->fn);
        w.list.erase(it);
        w.running = token;
    }
    fn();
    std::lock_guard<std::mutex> g(w.m);
    w.running = 0;
    w.ran.notify_all();
}

// Until a stop signal's number comes through the pipe, the watches' actions
// run as their descriptors become readable. The signal's number, or 0 when
// the pipe failed.
int awaitStopSignal() {
    Watches& w = watches();
    std::vector<pollfd>& p = w.polled;
    std::vector<u64>& tokens = w.tokens;
    for (;;) {
        p.assign(1, pollfd{gPipe[0], POLLIN, 0});
        tokens.clear();
        {
            std::lock_guard<std::mutex> g(w.m);
            for (const Watch& x : w.list) {
                p.push_back({x.fd, POLLIN, 0});
                tokens.push_back(x.token);
            }
        }
        if (::poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        for (size_t i = 1; i < p.size(); ++i)
            if (p[i].revents != 0) fire(tokens[i - 1]);
        if (p[0].revents == 0) continue;
        unsigned char b = 0;
        const ssize_t n = ::read(gPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return 0;
        if (b != kWatchesChangedByte) return b;
    }
}

void watch() {
    gWatcherThread.store(::pthread_self());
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
    watches();  // made here, before the watcher runs
    // A write never blocks (neither the handler's nor a wake-up): with the
    // pipe full the watcher has bytes to read anyway.
    ::fcntl(gPipe[1], F_SETFL, O_NONBLOCK);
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

u64 whenReadable(int fd, std::function<void()> fn) {
    if (fd < 0) return 0;
    std::lock_guard<std::mutex> install(gInstallMutex);
    if (!gWatching) return 0;
    Watches& w = watches();
    u64 token;
    {
        std::lock_guard<std::mutex> g(w.m);
        token = w.next++;
        w.list.push_back({token, fd, std::move(fn)});
    }
    wakeWatcher();
    return token;
}

bool takeBackWatch(u64 token) {
    if (token == 0) return true;
    Watches& w = watches();
    std::unique_lock<std::mutex> g(w.m);
    auto it = findWatch(w, token);
    if (it != w.list.end()) {
        w.list.erase(it);
        g.unlock();
        wakeWatcher();  // it polls the descriptor no more, which its owner may close now
        return false;
    }
    if (!::pthread_equal(gWatcherThread.load(), ::pthread_self()))
        w.ran.wait(g, [&] { return w.running != token; });
    return true;
}

void reapWhenEnded(Process process) {
    if (process.pid <= 0) return;
    const pid_t pid = process.pid;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The watcher reaps only: waitpid without waiting, the pidfd closed.
    if (pidfd >= 0 && whenReadable(pidfd, [pid, pidfd] {
            int status = 0;
            while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
            }
            ::close(pidfd);
        }) != 0)
        return;
    if (pidfd >= 0) ::close(pidfd);
    try {
        std::thread([process]() mutable {
            int code = 0;
            waitProcess(process, kInfinite, &code);
        }).detach();
    } catch (...) {
    }
}

int stopSignalHandlerFlags() { return kStopSignalFlags; }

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
