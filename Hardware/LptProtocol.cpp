// The parallel-port byte protocol (see LptProtocol.h): the PC's byte
// handshake, framing, transmit request and resynchronisation, the CN's edge
// machine, and the accessors over the simulated and the real ports.
//
// Called for every byte of every frame on the parallel link; each byte is a
// handful of port accesses plus bounded waits. Never blocks without a bound;
// never stores past kFrameRoom bytes.
#include "LptProtocol.h"

#include "Hardware.h"
#include "Win32.h"

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define NX_LPT_PORT_IO 1
#endif

namespace Lpt {
namespace {

thread_local Stats tStats{};

bool stopped(const PortAccess& io) { return io.stop != nullptr && io.stop(io.ctx); }
u8 status(const PortAccess& io) { return io.read8(io.ctx, kStatusPort); }
void data(const PortAccess& io, u8 v) { io.write8(io.ctx, kDataPort, v); }
bool lineHigh(u8 s) { return (s & kHandshake) != 0; }

// A count of polls that runs out after kWaitPolls polls and at least
// minWaitMs(kWaitPolls) ms since it was made (invariant 1).
class PollBudget {
public:
    explicit PollBudget(const PortAccess& io) : io_(io), startMs_(io.tickMs(io.ctx)) {}
    // Uses up one poll: true when the budget is spent.
    bool spend() {
        if (polls_ < kWaitPolls) ++polls_;
        if (polls_ < kWaitPolls) return false;
        return io_.tickMs(io_.ctx) - startMs_ >= minWaitMs(kWaitPolls);
    }

private:
    const PortAccess& io_;
    u32 startMs_;
    u32 polls_ = 0;
};

// Waits for the handshake line to show `high`: the status byte that showed
// it, or kByteFailed when the wait ran out or a stop came.
u16 waitLine(const PortAccess& io, bool high) {
    PollBudget budget(io);
    for (;;) {
        if (stopped(io)) return kByteFailed;
        const u8 s = status(io);
        if (lineHigh(s) == high) return s;
        if (budget.spend()) return kByteFailed;
        relaxPoll();
    }
}

u16 failByte() {
    ++tStats.byteFailures;
    return kByteFailed;
}

// True when the wrapping clock `now` has reached `deadline`.
bool reached(u32 now, u32 deadline) { return static_cast<i32>(now - deadline) >= 0; }

u8 unescape(u8 b) { return static_cast<u8>(b + kEscape); }
bool escapedValue(u8 b) { return b == 0x00 || b == 0x01 || b == 0x02 || b == 0x05; }

}  // namespace

Stats& statsThisThread() { return tStats; }

void relaxPoll() {
    for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
    }
}

// ---- the PC's side ---------------------------------------------------------------

u16 PhysRxByte(const PortAccess& io) {
    // 1. The line high, confirmed by a second read. A read showing it low
    // uses up a poll; a failed confirmation only restarts the wait, but
    // failed confirmations have a budget of their own so a flickering line
    // cannot hold the receive for ever.
    {
        PollBudget lows(io), confirms(io);
        for (;;) {
            if (stopped(io)) return failByte();
            if (lineHigh(status(io))) {
                if (lineHigh(status(io))) break;
                ++tStats.confirmFailures;
                if (confirms.spend()) return failByte();
                continue;
            }
            if (lows.spend()) return failByte();
            relaxPoll();
        }
    }
    data(io, kStrobe);                       // 2. the CN presents the high nibble
    const u16 hi = waitLine(io, false);      // 3.
    if (hi == kByteFailed) return failByte();
    data(io, 0x00);                          // 4. the CN presents the low nibble
    const u16 lo = waitLine(io, true);       // 5.
    if (lo == kByteFailed) return failByte();
    return static_cast<u16>(((hi << 1) & 0xF0) | ((lo >> kNibbleInShift) & 0x0F));  // 6.
}

u16 PhysTxByte(const PortAccess& io, u8 b) {
    const u8 h = static_cast<u8>(b >> 4), l = static_cast<u8>(b & kNibbleOut);
    if (waitLine(io, true) == kByteFailed) return failByte();
    data(io, h);
    data(io, static_cast<u8>(h | kStrobe));  // the CN takes the high nibble
    if (waitLine(io, false) == kByteFailed) return failByte();
    data(io, static_cast<u8>(l | kStrobe));
    data(io, l);                             // the CN takes the low nibble
    return 0;
}

bool sResyncLPT(const PortAccess& io) {
    ++tStats.resyncs;
    const u32 deadline = io.tickMs(io.ctx) + kResyncMs;
    // One phase: toggle the strobe (first value, then second) until the line
    // shows `wantHigh`; false when the deadline or a stop ended it.
    const auto phase = [&](u8 first, u8 second, bool wantHigh) {
        for (;;) {
            data(io, first);
            data(io, second);
            if (reached(io.tickMs(io.ctx), deadline) || stopped(io)) return false;
            if (lineHigh(status(io)) == wantHigh) return true;
        }
    };
    bool toLow = lineHigh(status(io));  // 1. line high: start by bringing it low
    bool firstDone = false;
    for (u32 round = 0; round < kResyncRounds; ++round) {
        if (toLow) {
            if (!phase(0x0F, 0x1F, false)) return false;  // 2. rising edges until the line drops
            firstDone = true;
        }
        if (!phase(0x11, 0x01, true)) return false;       // 3. falling edges until it rises
        if (firstDone) return true;                       // 4. at rest
        toLow = true;
    }
    return false;
}

bool SendTXRequest(const PortAccess& io) {
    for (u32 attempt = 0; attempt < kTxRequestAttempts; ++attempt) {
        if (stopped(io)) return false;
        ++tStats.txRequests;
        if (PhysTxByte(io, kStart) == 0 && PhysTxByte(io, kTxRequest) == 0 && PhysTxByte(io, kEnd) == 0) return true;
        sResyncLPT(io);
    }
    return false;
}

RxStatus receiveFrame(const PortAccess& io, u8* buf, u32* frameSize) {
    *frameSize = 0;
    u32 zeros = 0, pos = 0;
    bool escape = false;
    for (;;) {
        if (stopped(io)) return RxStatus::kStopped;
        const u16 r = PhysRxByte(io);
        if (r == kByteFailed) {
            if (stopped(io)) return RxStatus::kStopped;
            sResyncLPT(io);
            return RxStatus::kByteFailed;
        }
        const u8 b = static_cast<u8>(r);
        if (b == 0) {
            if (++zeros > kZeroLimit) {
                sResyncLPT(io);
                return RxStatus::kZeroLimit;
            }
        } else {
            zeros = 0;
        }
        u8 d = b;
        if (b == kEscape) {
            escape = true;
            continue;
        }
        if (b == kStart) {
            escape = false;
            pos = 0;
            continue;
        }
        if (b == kEnd) {
            if (pos < kFrameMin) return RxStatus::kBadFrame;
            const u32 size = static_cast<u32>(buf[2] | (buf[3] << 8)) & 0x3FFu;
            // A size field beyond the bytes received would hand over bytes
            // that did not come with this frame.
            if (size < kFrameMin || size > kFrameRoom || size > pos) return RxStatus::kBadFrame;
            *frameSize = size;
            return RxStatus::kFrame;
        }
        if (escape && escapedValue(b)) d = unescape(b);
        escape = false;
        if (pos < kFrameRoom) buf[pos++] = d;  // further bytes are dropped
    }
}

RxStatus requestFrame(const PortAccess& io, u8* buf, u32* frameSize) {
    *frameSize = 0;
    SendTXRequest(io);
    if (stopped(io)) return RxStatus::kStopped;
    return receiveFrame(io, buf, frameSize);
}

bool sendFrameOnce(const PortAccess& io, const u8* frame, u32 size) {
    ++tStats.writeAttempts;
    if (PhysTxByte(io, kStart) != 0) return false;
    for (u32 i = 0; i < size; ++i) {
        const u8 b = frame[i];
        if (needsEscape(b)) {
            if (PhysTxByte(io, kEscape) != 0 || PhysTxByte(io, static_cast<u8>(b - kEscape)) != 0) return false;
        } else if (PhysTxByte(io, b) != 0) {
            return false;
        }
    }
    return PhysTxByte(io, kEnd) == 0;
}

bool sendFrame(const PortAccess& io, const u8* frame, u32 size) {
    for (u32 attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (stopped(io)) return false;
        if (sendFrameOnce(io, frame, size)) return true;
        sResyncLPT(io);
    }
    return false;
}

u32 encodeFrame(const u8* frame, u32 n, u8* out) {
    u32 k = 0;
    out[k++] = kStart;
    for (u32 i = 0; i < n; ++i) {
        const u8 b = frame[i];
        if (needsEscape(b)) {
            out[k++] = kEscape;
            out[k++] = static_cast<u8>(b - kEscape);
        } else {
            out[k++] = b;
        }
    }
    out[k++] = kEnd;
    return k;
}

// ---- the CN's side ---------------------------------------------------------------

void CnPeer::reset() {
    strobe_ = (io_.read8(io_.ctx, kDataPort) & kStrobe) != 0;
    rxPos_ = 0;
    rxEscape_ = false;
    rxBare_ = false;
    txLen_ = txPos_ = 0;
    lastEdgeMs_ = io_.tickMs(io_.ctx);
    writeStatus(strobe_ ? 0x00 : kHandshake);
}

bool CnPeer::poll() {
    const u8 d = io_.read8(io_.ctx, kDataPort);
    const bool s = (d & kStrobe) != 0;
    if (s == strobe_) {
        if (txLen_ != 0 && io_.tickMs(io_.ctx) - lastEdgeMs_ >= kCnStallMs) {
            // The PC stopped reading: drop the rest and listen again. The line
            // already shows the strobe's level, as in receive mode.
            txLen_ = txPos_ = 0;
            rxPos_ = 0;
            rxEscape_ = rxBare_ = false;
            ++counters.abandoned;
        }
        return false;
    }
    strobe_ = s;
    lastEdgeMs_ = io_.tickMs(io_.ctx);
    if (s) onRising(d);
    else onFalling(d);
    return true;
}

void CnPeer::onRising(u8 d) {
    if (txLen_ != 0) {
        writeStatus(static_cast<u8>((tx_[txPos_] >> 4) << kNibbleInShift));  // line low
        return;
    }
    hi_ = static_cast<u8>(d & kNibbleOut);
    writeStatus(0x00);
}

void CnPeer::onFalling(u8 d) {
    if (txLen_ != 0) {
        const u8 b = tx_[txPos_++];
        if (txPos_ == txLen_) txLen_ = txPos_ = 0;  // the end byte: receive mode again
        writeStatus(static_cast<u8>(((b & kNibbleOut) << kNibbleInShift) | kHandshake));
        return;
    }
    rxByte(static_cast<u8>((hi_ << 4) | (d & kNibbleOut)));
    writeStatus(kHandshake);
}

void CnPeer::startTransmit() {
    u32 n = link_.nextFrame ? link_.nextFrame(link_.ctx, frame_) : 0;
    if (n > kFrameRoom) n = kFrameRoom;
    txLen_ = encodeFrame(frame_, n, tx_);  // n = 0: the empty frame F1 F2
    txPos_ = 0;
    ++counters.requests;
    if (n == 0) ++counters.idle;
}

void CnPeer::rxByte(u8 b) {
    if (b == kStart) {
        rxPos_ = 0;
        rxEscape_ = rxBare_ = false;
        return;
    }
    if (b == kEscape) {
        rxEscape_ = true;
        return;
    }
    if (b == kEnd) {
        const bool request = rxBare_ && rxPos_ == 0;
        const u32 pos = rxPos_;
        rxPos_ = 0;
        rxEscape_ = rxBare_ = false;
        if (request) {
            startTransmit();
            return;
        }
        const u32 size = pos >= kFrameMin ? (static_cast<u32>(rx_[2] | (rx_[3] << 8)) & 0x3FFu) : 0;
        if (size < kFrameMin || size > kFrameRoom || size > pos) {
            ++counters.rejected;
            return;
        }
        ++counters.frames;
        if (link_.received) link_.received(link_.ctx, rx_, size);
        return;
    }
    if (b == kTxRequest && !rxEscape_ && rxPos_ == 0 && !rxBare_) {
        rxBare_ = true;  // a transmit request when the end byte follows
        return;
    }
    const auto store = [this](u8 v) {
        if (rxPos_ < kFrameRoom) rx_[rxPos_++] = v;
    };
    if (rxBare_) {  // a bare 0xF5 that opened a frame: keep it as a data byte
        rxBare_ = false;
        store(kTxRequest);
    }
    const u8 v = rxEscape_ && escapedValue(b) ? unescape(b) : b;
    rxEscape_ = false;
    store(v);
}

// ---- accessors -------------------------------------------------------------------

namespace {

bool stopFlag(void* ctx) {
    const auto* s = static_cast<const std::atomic<u32>*>(ctx);
    return s != nullptr && s->load(std::memory_order_relaxed) != 0;
}
u32 tick(void*) { return Win::tickCount(); }

// Wake-ups between the two sides of the simulated port: a write of the data
// port signals kDataEvent, a write of the status port kStatusEvent (named
// events of the namespace, auto-reset). A side that sees no change for a
// while blocks on its event instead of spinning, so a handshake on a busy
// machine costs a wake-up per nibble, not a time slice.
constexpr char kDataEvent[] = "LptDataPort";
constexpr char kStatusEvent[] = "LptStatusPort";
constexpr u32 kSpinReads = 256;      // unchanged status reads before the PC blocks
constexpr u32 kQuietMs = 100;        // after a block that timed out: spin only, this long

// One named event, opened on first use and opened again when the namespace
// it belonged to was left (its handle orphaned: a call on it fails).
class EventSlot {
public:
    explicit EventSlot(const char* name) : name_(name) {}
    Win::Handle get() {
        Win::Handle h = h_.load(std::memory_order_acquire);
        if (h) return h;
        std::lock_guard<std::mutex> g(m_);
        if (!h_.load()) h_.store(Win::createEvent(name_, false, false));
        return h_.load();
    }
    void reopen(Win::Handle failed) {
        std::lock_guard<std::mutex> g(m_);
        if (h_.load() != failed) return;
        h_.store(nullptr);
        if (failed) Win::closeHandle(failed);
    }
    void set() {
        Win::Handle h = get();
        if (h && !Win::setEvent(h)) {
            reopen(h);
            if ((h = get()) != nullptr) Win::setEvent(h);
        }
    }
    // True when signalled within maxMs; false on a time-out or without an event.
    bool wait(u32 maxMs) {
        Win::Handle h = get();
        u32 r = h ? Win::waitOne(h, maxMs) : Win::kWaitFailed;
        if (r == Win::kWaitFailed) {
            reopen(h);
            h = get();
            r = h ? Win::waitOne(h, maxMs) : Win::kWaitFailed;
        }
        if (r == Win::kWaitFailed) Win::sleepMs(maxMs);
        return r == Win::kWaitObject0;
    }

private:
    const char* name_;
    std::mutex m_;
    std::atomic<Win::Handle> h_{nullptr};
};
EventSlot& dataEvent() {
    static EventSlot e(kDataEvent);
    return e;
}
EventSlot& statusEvent() {
    static EventSlot e(kStatusEvent);
    return e;
}

struct StatusWatch {
    u8 last = 0;
    u32 same = 0;
    u32 quietUntil = 0;
};
thread_local StatusWatch tWatch;

u8 hwRead(void*, u16 port) {
    u8 v = 0;
    Hw::portRead(port, &v, 1);
    if (port != kStatusPort) return v;
    StatusWatch& w = tWatch;
    if (v != w.last) {
        w.last = v;
        w.same = 0;
        return v;
    }
    if (++w.same < kSpinReads) return v;
    w.same = 0;
    const u32 now = Win::tickCount();
    if (static_cast<i32>(now - w.quietUntil) < 0) return v;
    // Nothing moved for a while: wait for the peer's next write (at most 1 ms;
    // a peer that never writes makes the following waits spin, so a wait for
    // an absent CN still ends after its polls and their time).
    if (!statusEvent().wait(1)) w.quietUntil = now + kQuietMs;
    Hw::portRead(port, &v, 1);
    w.last = v;
    return v;
}
void hwWrite(void*, u16 port, u8 v) {
    Hw::portWrite(port, &v, 1);
    if (port == kDataPort) dataEvent().set();
    else if (port == kStatusPort) statusEvent().set();
}

// Port I/O permission is granted per thread: the first access of each
// thread asks for it (once), and a thread that is refused reads 0 and drops
// its writes instead of faulting.
std::atomic<bool> gRealPorts{false};
thread_local int tPortIo = 0;  // 0 not asked yet, 1 granted, -1 refused

bool portIoHere() {
#ifdef NX_LPT_PORT_IO
    if (!gRealPorts.load(std::memory_order_relaxed)) return false;
    if (tPortIo == 0) tPortIo = ioperm(kDataPort, 2, 1) == 0 ? 1 : -1;
    return tPortIo > 0;
#else
    return false;
#endif
}

u8 realRead(void*, u16 port) {
#ifdef NX_LPT_PORT_IO
    if (portIoHere()) return inb(port);
#else
    (void)port;
#endif
    return 0;
}
void realWrite(void*, u16 port, u8 v) {
#ifdef NX_LPT_PORT_IO
    if (portIoHere()) outb(v, port);
#else
    (void)port;
    (void)v;
#endif
}

}  // namespace

bool hwAwaitData(u32 maxMs) { return dataEvent().wait(maxMs); }

PortAccess hwPorts(const std::atomic<u32>* stop) {
    return PortAccess{const_cast<std::atomic<u32>*>(stop), hwRead, hwWrite, tick, stopFlag};
}

bool enableRealPorts() {
#ifdef NX_LPT_PORT_IO
    if (ioperm(kDataPort, 2, 1) != 0) return false;
    tPortIo = 1;
    gRealPorts.store(true);
    return true;
#else
    return false;
#endif
}

PortAccess realPorts(const std::atomic<u32>* stop) {
    return PortAccess{const_cast<std::atomic<u32>*>(stop), realRead, realWrite, tick, stopFlag};
}

}  // namespace Lpt
