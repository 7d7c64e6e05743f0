// The channel server's mark and the exit-request events of the two server
// programs (ServerMark.h).
//
// Callers: see ServerMark.h. applicationServerLost() runs once per packet a
// client process sends over a threaded link and in the channel waits: one
// relaxed load when disarmed, else a tick read and, every 50 ms, one failed
// try-lock of the mark while the server is alive.
// Never: hold the mark in any process but the channel server's; keep a handle
// past the namespace detach; wait for the mark holding the global lock (only
// tries are made under it).
#include "ServerMark.h"

#include "ComInternal.h"

#include <atomic>
#include <mutex>

namespace {

const char kMarkName[] = "ApplicationServerMark";
const char kLrbMarkName[] = "LRBServerMark";
constexpr u32 kTakeMarkMs = 1000;
constexpr u32 kAliveTries = 3;
constexpr u32 kLostProbeMs = 50;
const char* const kExitEventNames[] = {"ApplicationServerExitEvent", "LRBServerExitEvent", "LRBServerExitSeen"};

struct Marks {
    std::mutex m;                           // guards opening and closing the handles
    std::atomic<Win::Handle> mark{nullptr}; // the named mutex, opened on first use
    Win::Handle events[3] = {};             // manual-reset, opened on first use
    std::atomic<bool> owner{false};         // this process is the channel server
    Win::Handle lrbMark = nullptr;          // owned by the LRB refresh server, guarded by m
    std::atomic<bool> watch{false};
    std::atomic<bool> probed{false};        // lost and lastProbe hold a probe's answer
    std::atomic<bool> lost{false};
    std::atomic<u32> lastProbe{0};
};

Marks& marks() {
    static Marks* m = new Marks;  // never destroyed: used from the exit-time detach
    return *m;
}

Win::Handle markHandle(Marks& s) {
    if (Win::Handle h = s.mark.load(std::memory_order_acquire)) return h;
    std::lock_guard<std::mutex> g(s.m);
    if (s.mark.load() == nullptr) s.mark.store(Win::createMutex(kMarkName, false));
    return s.mark.load();
}

Win::Handle eventHandle(Marks& s, ServerExit which) {
    std::lock_guard<std::mutex> g(s.m);
    Win::Handle& h = s.events[static_cast<int>(which)];
    if (h == nullptr) h = Win::createEvent(kExitEventNames[static_cast<int>(which)], true, false);
    return h;
}

// One take of the mark: true when it was free (or left by a dead owner); it
// is given back at once. Whoever finds it abandoned gives back the attach of
// the server that died (it never detached), so the exit requests of the
// processes that remain count right.
bool markFree(Marks& s, u32 timeoutMs) {
    Win::Handle h = markHandle(s);
    if (h == nullptr) return true;
    const u32 r = Win::waitOne(h, timeoutMs);
    if (r != Win::kWaitObject0 && r != Win::kWaitAbandoned) return false;
    if (r == Win::kWaitAbandoned) dropDeadProcessAttach();
    Win::releaseMutex(h);
    return true;
}

}  // namespace

void takeApplicationServerMark() {
    Marks& s = marks();
    if (s.owner.load()) return;
    Win::Handle h = markHandle(s);
    if (h == nullptr) return;
    // A server that died left it abandoned: owned all the same. A live one
    // still closing was waited for by the start-up that started this one; a
    // client testing the mark holds it only for an instant.
    const u32 r = Win::waitOne(h, kTakeMarkMs);
    s.owner.store(r == Win::kWaitObject0 || r == Win::kWaitAbandoned);
}

void takeLrbServerMark() {
    Marks& s = marks();
    std::lock_guard<std::mutex> g(s.m);
    if (s.lrbMark != nullptr) return;
    s.lrbMark = Win::createMutex(kLrbMarkName, false);
    if (s.lrbMark == nullptr) return;
    const u32 r = Win::waitOne(s.lrbMark, kTakeMarkMs);
    if (r != Win::kWaitObject0 && r != Win::kWaitAbandoned) {
        Win::closeHandle(s.lrbMark);
        s.lrbMark = nullptr;
    }
}

bool waitLrbServerGone(u32 timeoutMs) {
    Win::Handle h = Win::createMutex(kLrbMarkName, false);
    if (h == nullptr) return true;
    const u32 r = Win::waitOne(h, timeoutMs);
    const bool gone = r == Win::kWaitObject0 || r == Win::kWaitAbandoned;
    if (gone) Win::releaseMutex(h);
    Win::closeHandle(h);
    return gone;
}

void releaseApplicationServerMarks() {
    Marks& s = marks();
    std::lock_guard<std::mutex> g(s.m);
    s.watch.store(false);
    if (s.lrbMark != nullptr) {
        Win::releaseMutex(s.lrbMark);
        Win::closeHandle(s.lrbMark);
        s.lrbMark = nullptr;
    }
    if (Win::Handle h = s.mark.exchange(nullptr)) {
        if (s.owner.load()) Win::releaseMutex(h);
        Win::closeHandle(h);
    }
    s.owner.store(false);
    for (Win::Handle& e : s.events) {
        if (e != nullptr) Win::closeHandle(e);
        e = nullptr;
    }
}

// A client's probe holds the mark for an instant: a mark found busy is tried
// again after a moment before it counts as a live server's.
bool applicationServerAlive() {
    Marks& s = marks();
    if (s.owner.load()) return true;
    for (u32 attempt = 0; attempt < kAliveTries; ++attempt) {
        if (markFree(s, 0)) return false;
        Win::sleepMs(1);
    }
    return true;
}

bool isChannelServerProcess() { return marks().owner.load(); }

bool waitApplicationServerGone(u32 timeoutMs) {
    Marks& s = marks();
    return !s.owner.load() && markFree(s, timeoutMs);
}

void armApplicationServerWatch(bool armed) {
    Marks& s = marks();
    s.probed.store(false);
    s.watch.store(armed, std::memory_order_relaxed);
}

// Probed at most once per kLostProbeMs (the answer is kept in between), so
// that the mark is almost never held by a probe.
bool applicationServerLost() {
    Marks& s = marks();
    if (!s.watch.load(std::memory_order_relaxed) || s.owner.load(std::memory_order_relaxed)) return false;
    const u32 now = Win::tickCount();
    const u32 last = s.lastProbe.load(std::memory_order_relaxed);
    if (s.probed.load(std::memory_order_acquire) && static_cast<u32>(now - last) < kLostProbeMs)
        return s.lost.load(std::memory_order_relaxed);
    s.lastProbe.store(now, std::memory_order_relaxed);
    const bool lost = markFree(s, 0);
    s.lost.store(lost, std::memory_order_relaxed);
    s.probed.store(true, std::memory_order_release);
    return lost;
}

namespace {
std::atomic<u32 (*)()> gReplaceServer{nullptr};
std::mutex gReplaceMutex;
}  // namespace

void setApplicationServerReplacement(u32 (*replace)()) { gReplaceServer.store(replace); }

u32 replaceLostApplicationServer() {
    u32 (*replace)() = gReplaceServer.load();
    if (replace == nullptr) return 0;
    // One replacement at a time in this process; a thread that waited for
    // another's finds the new server there.
    std::lock_guard<std::mutex> one(gReplaceMutex);
    Marks& s = marks();
    s.probed.store(false);
    if (!applicationServerLost()) return 0;
    return replace();
}

Win::Handle serverExitEvent(ServerExit which) { return eventHandle(marks(), which); }

void setServerExitEvent(ServerExit which, bool set) {
    if (Win::Handle h = eventHandle(marks(), which)) set ? Win::setEvent(h) : Win::resetEvent(h);
}

bool waitServerExitEvent(ServerExit which, u32 timeoutMs) {
    Win::Handle h = eventHandle(marks(), which);
    return h != nullptr && Win::waitOne(h, timeoutMs) == Win::kWaitObject0;
}
