// The credit wake-ups of the channels (see CreditWake.h): the events are
// opened by a process the first time it sets or waits on one, and kept until
// its detach.
//
// Callers: CreditWake.h's callers. Hot: creditReturned runs for every frame
// the link acknowledges; once its event is open it takes no lock.
// Never: wait with the global lock held (the waiter's callers release it).
#include "CreditWake.h"

#include "ComInternal.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

struct CreditEvents {
    std::mutex m;  // opening and closing only
    std::atomic<Win::Handle> ev[kNumChannels] = {};
};

CreditEvents& events() {
    static CreditEvents* e = new CreditEvents;  // never destroyed: used from the exit-time detach
    return *e;
}

Win::Handle eventOf(u32 record) {
    const u32 ch = record >= kNumChannels ? record - kNumChannels : record;
    if (ch >= kNumChannels) return nullptr;
    CreditEvents& e = events();
    if (Win::Handle h = e.ev[ch].load(std::memory_order_acquire)) return h;
    std::lock_guard<std::mutex> g(e.m);
    if (Win::Handle h = e.ev[ch].load()) return h;
    char name[32];
    std::snprintf(name, sizeof name, "TxCredit%u", ch);
    Win::Handle h = Win::createEvent(name, false, false);
    e.ev[ch].store(h, std::memory_order_release);
    return h;
}

}  // namespace

void creditReturned(u32 record) {
    if (Win::Handle h = eventOf(record)) Win::setEvent(h);
}

void creditReturnedHeld(u32 record) {
    Win::Handle h = eventOf(record);
    if (h != nullptr && !Win::eventSet(h)) Win::setEvent(h);
}

bool waitCredit(u32 record, u32 timeoutMs) {
    Win::Handle h = eventOf(record);
    if (h == nullptr) {  // no room for the event in the namespace: look again shortly
        Win::sleepMs(timeoutMs == 0 ? 0 : 1);
        return false;
    }
    return Win::waitOne(h, timeoutMs) == Win::kWaitObject0;
}

void closeCreditWakes() {
    CreditEvents& e = events();
    std::lock_guard<std::mutex> g(e.m);
    for (auto& slot : e.ev)
        if (Win::Handle h = slot.exchange(nullptr)) Win::closeHandle(h);
}
