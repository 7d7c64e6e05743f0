// The serial transport shared by COM1, COM2 and the configured port (see
// DevSerial_common.h for the states and rules).
//
// Callers: the three records' slots, the receiver thread (per comm event),
// the CN stand-in. Never: touch HwFrame outside the receiver thread; hold a
// lock of ours while waiting on the port.
#include "DevSerial_common.h"

#include "ComInternal.h"
#include "Modem.h"
#include "NxErrors.h"

#include <cstdio>
#include <cstring>

namespace {

// The DevInfo value of a closed port; open replaces it with the running count of opens, so the
// first open gives 1.
constexpr u32 kClosedInfo = 0xFFFFFFFFu;
constexpr i32 kSemMax = 0x0FFFFFFF;
constexpr u32 kQueueBytes = 10240;
constexpr u32 kReadChunk = 2014;
// Longest time the receiver holds back for a write in progress; the write normally ends the hold
// earlier by setting evWakeUpRx_.
constexpr u32 kWriteHoldMs = 5000;
constexpr u32 kNoEventPauseMs = 100;
constexpr u32 kStallMinMs = 4000;
constexpr u32 kNumLockToggles = 4;
constexpr u32 kReceiverPriority = 15;

// The cast is unchecked, so the slots may only be reached through a record whose Ctx is a
// SerialTransport, as makeSerialDriver builds it.
SerialTransport* transportOf(Driver* d) { return static_cast<SerialTransport*>(d->Ctx); }

u32 slotInit(Driver* d) { return transportOf(d)->init(); }
u32 slotReset(Driver* d) { return transportOf(d)->reset(); }
u32 slotOpen(Driver* d) { return transportOf(d)->open(d); }
u32 slotClose(Driver* d) { return transportOf(d)->close(d); }
u32 slotCtrl(Driver* d, i32* p) { return transportOf(d)->ctrl(p); }
u32 slotResume(Driver* d) { return transportOf(d)->resume(); }
u32 slotRead(Driver* d, TS_FRAME* f, u32* n) { return transportOf(d)->read(f, n); }
u32 slotWrite(Driver* d, const TS_FRAME* f, u32* n) { return transportOf(d)->write(d, f, n); }

}  // namespace

void ToggleNumLock() {}

// Counts 10 line bits per byte (start, 8 data, stop), rounds the time up to whole ms and adds half
// as much again, but never returns less than 4000. For 1000 bytes at 1200 baud, the line time is
// 8334 ms and the limit 12501; at 115200 baud it is 87 ms, so the limit is 4000. A baud of 0
// counts as 115200.
u32 serialStallLimitMs(u32 baud, u32 lineBytes) {
    if (baud == 0) baud = 115200;
    const u64 lineMs = (static_cast<u64>(lineBytes) * 10u * 1000u + baud - 1) / baud;
    const u64 limit = lineMs * 3 / 2;
    return limit > kStallMinMs ? static_cast<u32>(limit) : kStallMinMs;
}

Driver makeSerialDriver(SerialTransport* t, const char* name) {
    return makeDriver(name, kClosedInfo, 780, 256,
                      {.DevInit = slotInit, .DevReset = slotReset, .DevOpen = slotOpen, .DevClose = slotClose,
                       .DevCtrl = slotCtrl, .DevResume = slotResume, .DevRead = slotRead, .DevWrite = slotWrite},
                      t);
}

// Ends the receiver as close does, but has no Driver record to update. The handles go last because
// the receiver may still wait on evWakeUpRx_ until it is joined.
SerialTransport::~SerialTransport() {
    if (port_ || receiver_.joinable()) {
        bReceiverExit_.store(true);
        if (port_) port_->setEventMask(0);
        if (receiver_.joinable()) receiver_.join();
        port_.reset();
    }
    if (sem_) Win::closeHandle(sem_);
    if (evWakeUpRx_) Win::closeHandle(evWakeUpRx_);
}

// May be called repeatedly: handles that exist are kept, so open and the stall recovery in write
// both call it freely. If the semaphore cannot be created, the event is closed too and the next
// call starts afresh.
u32 SerialTransport::init() {
    std::lock_guard<std::mutex> g(m_);
    if (evWakeUpRx_ == nullptr) evWakeUpRx_ = Win::createEvent(nullptr, false, false);
    if (evWakeUpRx_ == nullptr) return kErrInitDatalinkChannelError;
    if (sem_ == nullptr) {
        sem_ = Win::createSemaphore(config.semaphoreName.empty() ? nullptr : config.semaphoreName.c_str(), 0,
                                    kSemMax);
        if (sem_ == nullptr) {
            Win::closeHandle(evWakeUpRx_);
            evWakeUpRx_ = nullptr;
            return kErrInitDatalinkChannelError;
        }
    }
    return 0;
}

u32 SerialTransport::reset() {
    if (!port_) return kErrResetDatalinkChannelError;
    return port_->purge(true, true) ? 0 : kErrResetDatalinkChannelError;
}

// hComDevice: one serial transport of the system holds a port.
bool SerialTransport::claimDevice() {
    if (!config.claimShared) return true;
    GlobalLock g;
    // Without the shared memory there is nothing to claim; claimed_ stays false, so releaseDevice
    // will not touch the flag later.
    if (gProc.PRam == nullptr) return true;
    if (gProc.PRam->hComDevice != 0) return false;
    gProc.PRam->hComDevice = 1;
    claimed_ = true;
    return true;
}

// Only the transport that set hComDevice clears it, so one that was refused cannot free another's
// claim.
void SerialTransport::releaseDevice() {
    if (!claimed_) return;
    claimed_ = false;
    GlobalLock g;
    if (gProc.PRam) gProc.PRam->hComDevice = 0;
}

// Returns 0 also when another transport holds the device; port_ then stays empty and each write
// fails until a later open succeeds.
u32 SerialTransport::open(Driver* d) {
    if (port_) return 0;
    if (!claimDevice()) {
        counters.openSkipped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (config.fixedPort == 0) std::snprintf(d->Name, sizeof d->Name, "COM%u", GetSerPort());
    std::unique_ptr<Win::SerialPort> port =
        config.openPort ? config.openPort(d->Name) : Win::openSerialPort(d->Name);
    if (!port) {
        releaseDevice();
        return kErrOpenDatalinkChannelError;
    }
    // The event must exist before the receiver starts, since its loop waits on it.
    if (init() != 0) {
        releaseDevice();
        return kErrOpenDatalinkChannelError;
    }
    port->setEventMask(Win::kEvRxFlag);
    port->setQueues(kQueueBytes, kQueueBytes);
    Win::SerialSettings s;
    // Starts from the device's current settings, so fields not assigned below keep their values.
    port->getSettings(&s);
    s.baudRate = config.readSettings ? GetDCBBaudRate() : config.baudRate;
    s.dataBits = 8;
    s.stopBits = 0;
    s.parity = 0;
    s.parityCheck = false;
    s.ctsFlow = s.dsrFlow = s.xonXoff = false;
    s.dtr = s.rts = false;
    // With the mask set to kEvRxFlag, the receiver wakes when this end-of-frame byte arrives, not
    // on every byte.
    s.eventChar = serialframe::kEnd;
    port->setSettings(s);
    // The rate the line really runs at, read back once: the stall limit of
    // every write follows from it without asking the device each time.
    Win::SerialSettings applied;
    lineBaud_ = (port->getSettings(&applied) && applied.baudRate != 0) ? applied.baudRate : s.baudRate;
    counters.opens.fetch_add(1, std::memory_order_relaxed);
    d->DevInfo = counters.opens.load();
    port_ = std::move(port);
    if (config.useModem) ModemConnect(port_.get());
    // The previous close left this true; the new receiver would leave its loop at once.
    bReceiverExit_.store(false);
    Win::SerialPort* p = port_.get();
    // Starting a thread can throw; the port, DevInfo and the device claim are then put back to
    // closed.
    try {
        receiver_ = std::thread([this, p] { receiverLoop(p); });
    } catch (...) {
        port_.reset();
        d->DevInfo = kClosedInfo;
        releaseDevice();
        return kErrOpenDatalinkChannelError;
    }
    return 0;
}

// The order matters: the exit flag first, then the empty event mask that ends the receiver's wait,
// then the join, and only then the port's destruction, because the receiver uses a raw pointer to
// it. Must not run on the receiver thread, which it joins.
u32 SerialTransport::close(Driver* d) {
    if (port_) {
        bReceiverExit_.store(true);
        port_->setEventMask(0);
        if (receiver_.joinable()) receiver_.join();
        if (config.useModem) ModemSconnect();
        port_.reset();
        d->DevInfo = kClosedInfo;
        releaseDevice();
    }
    // Wakes the server thread even if no port was open.
    resume();
    return 0;
}

u32 SerialTransport::ctrl(i32* pbCheckTimeout) {
    const u32 waitMs = hooks.lowestTimeout ? hooks.lowestTimeout(hooks.owner) : 0;
    Win::Handle sem;
    {
        // Only the handle is copied under the lock; waiting with it held would block resume, which
        // needs the same lock to wake this wait.
        std::lock_guard<std::mutex> g(m_);
        sem = sem_;
    }
    // Without a semaphore the result stays a timeout, after a sleep of at most 20 ms: a wait of 5
    // sleeps 5, while 500 or infinite sleeps 20.
    u32 r = Win::kWaitTimeout;
    if (sem != nullptr) r = Win::waitOne(sem, waitMs);
    else if (waitMs != 0) Win::sleepMs(waitMs == Win::kInfinite ? 20 : (waitMs < 20 ? waitMs : 20));
    if (pbCheckTimeout) *pbCheckTimeout = (r == Win::kWaitObject0) ? 0 : 1;
    return 0;
}

u32 SerialTransport::resume() {
    std::lock_guard<std::mutex> g(m_);
    if (sem_ == nullptr) return 0;
    return Win::releaseSemaphore(sem_, 1, nullptr) ? 1 : 0;
}

u32 SerialTransport::read(TS_FRAME* f, u32* n) {
    u32 len = HwFrameLen_ <= kFrameMaxBytes ? HwFrameLen_ : kFrameMaxBytes;
    std::memcpy(f->Bytes, unframer_.frame().Bytes, len);
    *n = len;
    return 0;
}

// On success *n is the number of encoded line bytes, not the frame's size; on failure it is 0.
u32 SerialTransport::write(Driver* d, const TS_FRAME* f, u32* n) {
    *n = 0;
    u32 size = frameSize(f->Bytes);  // the line bytes written are reported
    if (size > kFrameMaxBytes) size = kFrameMaxBytes;
    const u32 len = serialframe::encode(f->Bytes, size, encoded_);
    if (!port_) {
        counters.writeFailures.fetch_add(1, std::memory_order_relaxed);
        return kErrWriteDatalinkChannelError;
    }
    const u32 baud = lineBaud_ != 0 ? lineBaud_ : config.baudRate;
    const u32 limit = config.stallLimitMs ? config.stallLimitMs : serialStallLimitMs(baud, len);
    bDoingWriteFile_.store(true);
    u32 count = 0;
    const Win::SerialWrite r = port_->write(encoded_, len, limit, &count);
    bDoingWriteFile_.store(false);
    // Set after the flag is cleared, so a held receiver goes on at once instead of sitting out
    // kWriteHoldMs.
    if (evWakeUpRx_) Win::setEvent(evWakeUpRx_);
    // A partly written frame counts as not sent.
    if (r != Win::SerialWrite::kDone) count = 0;
    // A stalled line is closed and opened again, with four toggles and pauses between. The frame
    // is not repeated here: count is 0, so the caller still gets the write error.
    if (r == Win::SerialWrite::kTimedOut) {
        counters.stalls.fetch_add(1, std::memory_order_relaxed);
        close(d);
        void (*toggle)() = config.toggleNumLock ? config.toggleNumLock : ToggleNumLock;
        for (u32 i = 0; i < kNumLockToggles; ++i) {
            toggle();
            Win::sleepMs(config.numLockPauseMs);
        }
        init();
        open(d);
    }
    if (count == 0) {
        counters.writeFailures.fetch_add(1, std::memory_order_relaxed);
        return kErrWriteDatalinkChannelError;
    }
    counters.framesSent.fetch_add(1, std::memory_order_relaxed);
    counters.bytesSent.fetch_add(count, std::memory_order_relaxed);
    *n = count;
    return 0;
}

// The frame is handed over where the unframer built it: its one copy is the
// one into the packet.
void SerialTransport::onFrame(void* self, const u8* frame, u32 size) {
    auto* t = static_cast<SerialTransport*>(self);
    // Stored before the hooks run, so a read made from them sees this frame's length.
    t->HwFrameLen_ = size;
    t->counters.framesQueued.fetch_add(1, std::memory_order_relaxed);
    if (t->hooks.deliver) t->hooks.deliver(t->hooks.owner, frame, size);
    // Comes after deliver, so whoever is woken finds the frame already handed over.
    if (t->hooks.frameQueued) t->hooks.frameQueued(t->hooks.owner);
    else t->resume();
}

void SerialTransport::receiverLoop(Win::SerialPort* port) {
    Win::setCurrentThreadPriority(kReceiverPriority);
    HwFrameLen_ = 0;
    // Old bytes in the queues and a half-built frame in the unframer must not run into the first
    // frame of this open.
    port->purge(true, true);
    unframer_.reset();
    const u32 droppedBefore = unframer_.dropped();
    u8 buf[kReadChunk];
    while (!bReceiverExit_.load()) {
        if (bDoingWriteFile_.load() && evWakeUpRx_) Win::waitOne(evWakeUpRx_, kWriteHoldMs);
        const u32 ev = port->waitEvent(Win::kInfinite);
        // Checked again after the wait, because close ends the wait by clearing the event mask.
        if (bReceiverExit_.load()) break;
        if (!(ev & Win::kEvRxFlag)) {
            Win::sleepMs(kNoEventPauseMs);
            continue;
        }
        const i32 q = port->queuedBytes();
        // Nothing queued: the event was for bytes an earlier read already
        // took. Reading 0 bytes here and purging would throw away whatever
        // arrives meanwhile, whole frames the peer only resends by timer.
        if (q <= 0) continue;
        const u32 want = static_cast<u32>(q) < kReadChunk ? static_cast<u32>(q) : kReadChunk;
        const i32 got = port->read(buf, want);
        if (got == 0) port->purge(true, false);  // bytes reported but none came
        if (got <= 0) continue;
        counters.bytesReceived.fetch_add(static_cast<u32>(got), std::memory_order_relaxed);
        // The unframer keeps its state between calls, so a frame split over two reads is still
        // completed; onFrame gets this transport as self.
        unframer_.feed(buf, static_cast<u32>(got), onFrame, this, &bReceiverExit_);
    }
    // Drops are added once, when the loop ends, as the difference from the count at its start.
    counters.framesDropped.fetch_add(unframer_.dropped() - droppedBefore, std::memory_order_relaxed);
}
