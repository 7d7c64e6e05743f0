// The channel server's mark and the exit-request events of the two server
// programs (ServerMark.h).
//
// Callers: see ServerMark.h. applicationServerLost() runs once per packet a
// client process sends over a threaded link: one relaxed load when disarmed,
// one failed try-lock of the mark when the server is alive.
// Never: hold the mark in any process but the channel server's; keep a handle
// past the namespace detach; wait for the mark holding the global lock (only
// tries are made under it).
#include "ServerMark.h"

#include "ComInternal.h"

#include <atomic>
#include <mutex>

namespace {

const char kMarkName[] = "ApplicationServerMark";
constexpr u32 kTakeMarkMs = 1000;
const char* const kExitEventNames[] = {"ApplicationServerExitEvent", "LRBServerExitEvent", "LRBServerExitSeen"};

struct Marks {
    std::mutex m;                           // guards opening and closing the handles
    std::atomic<Win::Handle> mark{nullptr}; // the named mutex, opened on first use
    Win::Handle events[3] = {};             // manual-reset, opened on first use
    std::atomic<bool> owner{false};         // this process is the channel server
    std::atomic<bool> watch{false};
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

void releaseApplicationServerMarks() {
    Marks& s = marks();
    std::lock_guard<std::mutex> g(s.m);
    s.watch.store(false);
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

bool applicationServerAlive() {
    Marks& s = marks();
    return s.owner.load() || !markFree(s, 0);
}

bool waitApplicationServerGone(u32 timeoutMs) {
    Marks& s = marks();
    return !s.owner.load() && markFree(s, timeoutMs);
}

void armApplicationServerWatch(bool armed) { marks().watch.store(armed, std::memory_order_relaxed); }

bool applicationServerLost() {
    Marks& s = marks();
    if (!s.watch.load(std::memory_order_relaxed) || s.owner.load(std::memory_order_relaxed)) return false;
    return markFree(s, 0);
}

void setServerExitEvent(ServerExit which, bool set) {
    if (Win::Handle h = eventHandle(marks(), which)) set ? Win::setEvent(h) : Win::resetEvent(h);
}

bool waitServerExitEvent(ServerExit which, u32 timeoutMs) {
    Win::Handle h = eventHandle(marks(), which);
    return h != nullptr && Win::waitOne(h, timeoutMs) == Win::kWaitObject0;
}
