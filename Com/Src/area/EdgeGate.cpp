// Who is inside the library (Edge.h): one record per thread that called it,
// on a list that only grows, and the look of a stop signal's shut-down at
// them.
//
// Callers: the guards of every NXAPI function (a thread's first call makes
// its record; the rest only store into it), the detach of a program a stop
// signal ends (edgeCallersLeft).
// Never: free a record (a look may be reading the list); let a call that
// begins once a stop is on run, unless it is the stop's own thread's.
#include "Edge.h"

#include <chrono>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace edge {

constinit thread_local ThreadEdge tEdge{nullptr, 0};

namespace {

std::atomic<Presence*> gList{nullptr};
// For a thread whose record could not be made: its calls are counted here.
Presence gShared{{0}, {1}, true, nullptr};

pthread_key_t gKey;
bool gKeyMade = false;

// A thread that ends gives its record back (and its count, had it ended
// inside a call); a call it makes after this makes or takes one again.
void giveBack(void* value) {
    auto* p = static_cast<Presence*>(value);
    tEdge.presence = nullptr;
    tEdge.depth = 0;
    if (p == nullptr || p->shared) return;
    p->inside.store(0, std::memory_order_release);
    p->taken.store(0, std::memory_order_release);
}

void makeKey() { gKeyMade = ::pthread_key_create(&gKey, giveBack) == 0; }

Presence* takeOrMake() {
    for (Presence* p = gList.load(std::memory_order_acquire); p != nullptr; p = p->next) {
        u32 free = 0;
        if (p->taken.load(std::memory_order_relaxed) == 0 &&
            p->taken.compare_exchange_strong(free, 1, std::memory_order_acq_rel))
            return p;
    }
    auto* p = new (std::nothrow) Presence;
    if (p == nullptr) return nullptr;
    p->taken.store(1, std::memory_order_relaxed);
    Presence* head = gList.load(std::memory_order_relaxed);
    do p->next = head;
    while (!gList.compare_exchange_weak(head, p, std::memory_order_release, std::memory_order_relaxed));
    return p;
}

}  // namespace

Presence* enlistThread() noexcept {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    ::pthread_once(&once, makeKey);
    Presence* p = gKeyMade ? takeOrMake() : nullptr;
    if (p != nullptr && ::pthread_setspecific(gKey, p) != 0) {
        p->taken.store(0, std::memory_order_release);
        p = nullptr;
    }
    if (p == nullptr) p = &gShared;
    tEdge.presence = p;
    return p;
}

bool refuseCall() noexcept {
    if (!Win::stopRequested()) return false;  // the stop's own thread
    // The program ends within the stop's bound: a loop of refused calls
    // must not take the processor from the shut-down meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

}  // namespace edge

namespace {

// Every thread of the process past a full barrier: after it, a thread that
// stored its presence before its look at the stop word is seen here, and
// one that had not yet stored it sees the stop.
bool processWideBarrier() {
    if (::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
        ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0)
        return true;
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) == 0;
}

bool anyInside() {
    for (const edge::Presence* p = edge::gList.load(std::memory_order_acquire); p != nullptr; p = p->next)
        if (p->inside.load(std::memory_order_acquire) != 0) return true;
    return edge::gShared.inside.load(std::memory_order_acquire) != 0;
}

}  // namespace

bool edgeCallersLeft(u32 boundMs) {
    if (!Win::processStopping() || !processWideBarrier()) return false;
    const u32 t0 = Win::tickCount();
    while (anyInside()) {
        if (Win::tickCount() - t0 >= boundMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
