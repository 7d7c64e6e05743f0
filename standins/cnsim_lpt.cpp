// The CN stand-in's parallel link: the CN's side of the parallel-port byte
// protocol over the port cells of the simulated board, so that cnsim runs its
// data link behind the library's parallel transport (channel type 1 before
// NT, 9 through the NxCom driver).
//
// The port space belongs to a namespace, so with --lpt-link cnsim runs in the
// SAME NX_NS as the library; boardsim must have created it first. A poller
// thread watches the data port's strobe and runs the CN's edge machine
// (Lpt::CnPeer): frames from the PC pass the owner's filter (fault
// injection), are handed to the engine (the deliver hook) and stepped
// (frameQueued); a transmit request is answered with the oldest frame the
// engine wrote (DevWrite queues them), or, when the queue is empty, with the
// empty frame F1 F2. The PC reads one frame per data-link step and handles
// a received frame before it sends one of its own, so an idle answer that
// is a frame (an ack, say) would keep the PC from ever sending; the empty
// frame is rejected by the PC's receiver without a resynchronisation and the
// step goes on to send.
//
// Callers: cnsim_link.cpp with --lpt-link (once at start); the engine's steps
// (DevWrite, DevCtrl in the timer thread), the poller thread. Never: hold the
// queue lock while stepping the engine; leave the handshake line high when
// closed.
#include "cnsim_lpt.h"

#include "Hardware.h"
#include "NxErrors.h"

#include <chrono>
#include <cstring>

namespace cnsim {

namespace {
constexpr u32 kMaxQueued = 256;          // frames waiting for transmit requests
constexpr auto kSpin = std::chrono::microseconds(200);  // then the poller blocks
}  // namespace

std::unique_ptr<LptLink> LptLink::create(const TransportHooks& hooks, u32* error) {
    *error = 0;
    if (!Hw::present()) {
        *error = kErrInitLrbError;
        return nullptr;
    }
    std::unique_ptr<LptLink> l(new LptLink);
    l->hooks_ = hooks;
    Lpt::CnPeer::Link pl{l.get(),
                         [](void* c, const u8* f, u32 n) { static_cast<LptLink*>(c)->received(f, n); },
                         [](void* c, u8* buf) { return static_cast<LptLink*>(c)->nextFrame(buf); }};
    l->peer_ = std::make_unique<Lpt::CnPeer>(Lpt::hwPorts(&l->stop_), pl);
    l->wire("CNParallel", 512);
    return l;
}

LptLink::~LptLink() { close(); }

u32 LptLink::open() {
    if (poller_.joinable()) return 0;
    peer_->reset();  // receive mode, the line high: the CN is there
    return startPoller();
}

u32 LptLink::close() {
    const bool running = poller_.joinable();
    stopPoller();
    if (running) {
        const u8 gone = 0;  // the line low: nobody answers
        Hw::portWrite(Lpt::kStatusPort, &gone, 1);
    }
    return 0;
}

u32 LptLink::write(const TS_FRAME* f, u32* n) {
    *n = 0;
    const u32 size = frameSize(f->Bytes);
    if (size < Lpt::kFrameMin || size > Lpt::kFrameRoom) return kErrWriteDatalinkChannelError;
    {
        std::lock_guard<std::mutex> g(m_);
        if (txQueue_.size() >= kMaxQueued) {
            counters.queueFull.fetch_add(1);
            return kErrWriteDatalinkChannelError;
        }
        txQueue_.emplace_back(f->Bytes, f->Bytes + size);
    }
    counters.sent.fetch_add(1);
    *n = size;
    return 0;
}

// In the poller thread, from the edge machine: a frame from the PC.
void LptLink::received(const u8* frame, u32 size) {
    if (deliver(frame, size)) counters.accepted.fetch_add(1);
    else counters.dropped.fetch_add(1);
}

// In the poller thread, from the edge machine: the answer to a transmit request.
u32 LptLink::nextFrame(u8* buf) {
    counters.requests.fetch_add(1);
    std::lock_guard<std::mutex> g(m_);
    if (!txQueue_.empty()) {
        const std::vector<u8>& f = txQueue_.front();
        const u32 n = static_cast<u32>(f.size());
        std::memcpy(buf, f.data(), n);
        txQueue_.pop_front();
        return n;
    }
    counters.idleAnswers.fetch_add(1);
    return 0;  // the empty frame
}

// Looks at the strobe once per turn with a short pause between looks (the
// port cells sit behind the board lock, which the PC polls too, so a poller
// that took it back at once would starve the PC). After kSpin without an
// edge it blocks until a PC writes the data port (or 1 ms: a PC that does
// not signal its writes is still seen), so an idle or descheduled link costs
// a wake-up rather than a spinning processor.
void LptLink::pollLoop() {
    using Clock = std::chrono::steady_clock;
    auto lastEdge = Clock::now();
    while (!stop_.load()) {
        if (peer_->poll()) {
            lastEdge = Clock::now();
            continue;
        }
        counters.rejected.store(peer_->counters.rejected, std::memory_order_relaxed);
        counters.abandoned.store(peer_->counters.abandoned, std::memory_order_relaxed);
        if (Clock::now() - lastEdge < kSpin) {
            Lpt::relaxPoll();
        } else if (Lpt::hwAwaitData(1)) {
            lastEdge = Clock::now();
        }
    }
}

}  // namespace cnsim
