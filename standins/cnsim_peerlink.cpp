// What the CN stand-in's polled peer links share (the board mailbox and the
// parallel port): the transport record whose slots call the link, the poller
// thread's start and stop, the hand-over of the frame the poller took to the
// engine (through the owner's filter for fault injection, then the deliver
// hook, which copies it once into its packet), and the wake-up
// of the engine's timer thread, which waits in DevCtrl until the engine's
// nearest time-out or a frame.
//
// Callers: BoardLink and LptLink (cnsim_board.cpp, cnsim_lpt.cpp); the
// engine's steps through the record. Never: wait in DevCtrl past the
// engine's time-out (at most 1 s).
#include "cnsim.h"

#include "NxErrors.h"

#include <chrono>
#include <cstring>

namespace cnsim {

void PeerLink::wire(const char* name, u32 limits) {
    driver_ = makeDriver(
        name, 0, 300, limits,
        {.DevInit = [](Driver*) { return 0u; },
         .DevOpen = [](Driver* self) { return static_cast<PeerLink*>(self->Ctx)->open(); },
         .DevClose = [](Driver* self) { return static_cast<PeerLink*>(self->Ctx)->close(); },
         .DevCtrl = [](Driver* self, i32* check) { return static_cast<PeerLink*>(self->Ctx)->ctrl(check); },
         .DevResume = [](Driver* self) { return static_cast<PeerLink*>(self->Ctx)->resume(); },
         .DevWrite = [](Driver* self, const TS_FRAME* f, u32* n) {
             return static_cast<PeerLink*>(self->Ctx)->write(f, n);
         }},
        this);
}

u32 PeerLink::startPoller() {
    if (poller_.joinable()) return 0;
    stop_.store(0);
    try {
        poller_ = std::thread([this] { pollLoop(); });
    } catch (...) {
        return kErrOpenDatalinkChannelError;
    }
    driver_.DevInfo = 1;
    return 0;
}

void PeerLink::stopPoller() {
    stop_.store(1);
    resume();
    if (poller_.joinable()) poller_.join();
    driver_.DevInfo = 0;
}

bool PeerLink::deliver(const u8* frame, u32 size) {
    if (hooks_.onDatagram && !hooks_.onDatagram(hooks_.owner, frame, size)) return false;
    if (hooks_.deliver) hooks_.deliver(hooks_.owner, frame, size);
    if (hooks_.frameQueued) hooks_.frameQueued(hooks_.owner);
    else resume();
    return true;
}

u32 PeerLink::ctrl(i32* pbCheckTimeout) {
    u32 waitMs = hooks_.lowestTimeout ? hooks_.lowestTimeout(hooks_.owner) : 20;
    if (waitMs > 1000) waitMs = 1000;
    std::unique_lock<std::mutex> g(m_);
    const bool woken = cv_.wait_for(g, std::chrono::milliseconds(waitMs), [this] { return wake_; });
    wake_ = false;
    if (pbCheckTimeout) *pbCheckTimeout = woken ? 0 : 1;
    return 0;
}

u32 PeerLink::resume() {
    {
        std::lock_guard<std::mutex> g(m_);
        wake_ = true;
    }
    cv_.notify_all();
    return 1;
}

}  // namespace cnsim
