// The data link: a selective-repeat sliding-window protocol (7-bit sequence
// numbers, windows of 64 frames per instance, piggybacked and delayed acks,
// per-frame retransmission timers, naks, send credits, version negotiation)
// that carries the channels' packets to the CN over one transport.
//
// Callers: the channel layer through the data-link seam (every send, every
// wait in polled mode), start-up (InitDataLink, TerminateDataLink), the
// transports' receiver threads (the deliver hook), the CN-reset path
// (ForceSync). The CN stand-in runs a second engine of the same class.
// Never: take a channel lock (callers may hold one); sleep while a frame is
// queued or an instance may send; hand a frame that failed its checks to the
// channel layer.
//
// Why the engine is an object over injected parts. The library runs exactly
// one engine per process, over the shared state in s_ram, the shared packet
// pool, the channel records and the global lock. A test (and the CN stand-in)
// must run a second engine in the same process, playing the CN, without a
// second "HeadRam": two engines over one pool and one channel table would mix
// their packets and credits. So every engine works over a DlContext:
//   - base: the start of the s_ram its offsets refer to. TS_DATALINK_INFO and
//     every packet it links live inside that s_ram, so all links stay u32
//     offsets from one base, exactly as in the shared area;
//   - a pool, a channel sink, a lock, a clock and a transport (Driver record).
// The library binds them to gProc.PRam, the shared pool, the channel layer,
// the global lock and the tick count (DataLink_lib.cpp). A peer engine uses a
// DlLocalPool: a private s_ram on the heap with its own free list, its own
// sink, a plain recursive mutex and, in tests, a manual clock. Nothing in the
// engine reaches gProc directly.
//
// Link states (see InitEvent, ResetDataLink, frame arrival):
//
//   not started --InitDataLink--> synchronised/SyncRequest
//   SyncRequest=1 --step: ResetDataLink + send sync--> Synconized=0 (sync timer)
//   Synconized=0 --ack of the sync (Inst 0, Ack=AckExpected)--> synchronised
//   Synconized=0 --sync timer--> resend sync (no limit)
//   synchronised --peer's sync--> ResetDataLink, ack it; stays synchronised
//     (recoverPeerReset: then our own sync, Synconized=0, without a second reset)
//   Synconized=0 --good frame of a lower version--> adopt it, SyncRequest=1
//   synchronised --peer's sync of a lower version--> adopt it, answer that sync
//   synchronised --other frame of another version--> a bad frame (naks)
//   synchronised --peer out of step or silent (recoverPeerReset)--> SyncRequest=1
//   synchronised --peer silent (linkDownOnSilence)--> ResetDataLink, nothing sent
//
// A session's version changes only by a synchronisation: while ours is
// outstanding (the peer answers it in its own version) or by the peer's own
// sync. DLVer 0 is no version of the table: such a frame is bad, always.
//
// Recovery from a one-sided reset (recoverPeerReset, the library's engine):
// a peer that restarted, or whose side alone was reset (a stray sync), answers
// with acknowledgements that lie outside our send window: they name frames we
// never sent, or frames long acknowledged. One such frame may be a straggler
// of a healthy link (reordered behind a newer one), so the out-of-step
// frames (OutOfStep) are judged together with the time-outs of the
// instance's oldest frame that found nothing in step from the peer since
// (Unanswered): kOutOfStepFrames of each (the time-outs at least
// kOutOfStepMinMs long), or kNoAnswerTimeouts time-outs (and at least
// kNoAnswerMinMs of them) with nothing in step at all (a silent peer), start
// a synchronisation. Any
// frame whose Ack lies in the window clears both counts.
//
// Two sides that start a synchronisation at the same moment each drop the
// other's sync (their own is outstanding) and resend theirs on every sync
// time-out, for as long as both keep doing so: the link only synchronises
// when one side's sync meets the other synchronised. The CN never starts one
// at boot, and a peer's sync in a lower version is answered rather than met
// with a sync of ours, so the version negotiation never starts two at once.
//
// Invariants (checked by checkInvariants in tests):
//  1. For every instance, nBuffered == (NextFrameToSend - AckExpected) mod 128
//     and nBuffered <= 64.
//  2. TooFar == (FrameExpected + 64) mod 128.
//  3. Every packet is in exactly one place: the pool, a transmit ring, an
//     OutBuf slot of the send window, an InBuf slot with Arrived set, the
//     receive queue, or handed to the channel layer.
//  4. A timer value 0 means stopped; a running deadline is never 0.
#pragma once

#include "DataLinkFrame.h"
#include "DataLinkSeam.h"
#include "ShareMem.h"
#include "Win32.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- the transport record ------------------------------------------------------------

// One transport, as the engine sees it. Every slot receives the record itself
// first (so two ends of a test pipe, or two engines in one process, can each
// have their own record); an empty slot is a no-op whose wrapper answers 0
// (HwResume answers 1).
//
// Slot contracts:
//   DevInit   per-process set-up in every process that uses the link. 0 or a code.
//   DevReset  purge the device at every link reset. 0 or a code.
//   DevOpen   open the device, in the channel server process only. 0 or a code.
//   DevClose  close it; wakes a server thread blocked in DevCtrl. 0 or a code.
//   DevCtrl   polled: sets *pbCheckTimeout = 1 and answers nonzero when a frame
//             waits for DevRead. Threaded: waits for the device's wake-up up
//             to LowestTimeout() ms (0 = do not wait), sets *pbCheckTimeout to
//             1 when the wait ran out, 0 when woken, and answers 0 (its
//             receiver thread hands each frame over itself: the deliver hook).
//   DevExcpt  hook after a failed read or write.
//   DevResume wake the engine (threaded transports): nonzero on success.
//   DevRead   copies one received frame into *frame (the buffer is the
//             caller's, 1,006 bytes: the packet the frame is queued in) and
//             its byte count into *pByteRead. The engine reads only polled
//             transports so; a threaded one's gives its last frame again.
//   DevWrite  sends the frame (the buffer stays the caller's; FrameSize bytes)
//             and reports the bytes written. 0 or a code.
struct Driver {
    char Name[32];
    u32 DevInfo;
    u32 DevTimeout;  // default retransmission time-out, ms
    u32 DevLimits;   // largest payload the transport carries
    u32 (*DevInit)(Driver* self);
    u32 (*DevReset)(Driver* self);
    u32 (*DevOpen)(Driver* self);
    u32 (*DevClose)(Driver* self);
    u32 (*DevCtrl)(Driver* self, i32* pbCheckTimeout);
    u32 (*DevExcpt)(Driver* self);
    u32 (*DevResume)(Driver* self);
    u32 (*DevRead)(Driver* self, TS_FRAME* pReceivedFrame, u32* pByteRead);
    u32 (*DevWrite)(Driver* self, const TS_FRAME* pSentFrame, u32* pByteWrite);
    void* Ctx;  // the transport's own per-process context (ours, after the slots)
    // Ours too, optional: writes n frames in order, without waiting for room;
    // *pWritten = how many went out, from the first on. 0 when all did.
    u32 (*DevWriteMany)(Driver* self, const TS_FRAME* const* frames, u32 n, u32* pWritten);
};

// What a threaded transport's receiver calls back in its owner (the library's
// engine or the CN stand-in's), per received frame: onDatagram (may drop it),
// then deliver, then frameQueued or, without it, the transport's own wake-up.
struct TransportHooks {
    void* owner = nullptr;
    // Hands one received frame to the engine's receive queue, which copies it
    // once, into its packet (QueueRxFrames with the frame).
    void (*deliver)(void* owner, const u8* frame, u32 bytes) = nullptr;
    u32 (*lowestTimeout)(void* owner) = nullptr;  // ms, 0xFFFFFFFF = no limit
    // Inspects a frame before it is delivered and answers false to drop it
    // (fault injection); null takes every one.
    bool (*onDatagram)(void* owner, const u8* data, u32 n) = nullptr;
    // Called after each batch of delivered frames (those one receive took)
    // in place of the wake-up of the server thread: an owner that runs its
    // engine's steps there itself. Null: the transport wakes the server thread.
    void (*frameQueued)(void* owner) = nullptr;
    // With frameQueued: the receiver waits for a datagram at most until the
    // engine's earliest deadline (lowestTimeout) and calls frameQueued when
    // that passes, so the timers the owner's steps start there are served
    // there too and the server thread is not woken for them.
    bool timedReceive = false;
    // In a process that holds a copy of the owner's socket (not the one that
    // opened it): runs there the steps that send what was just queued, in
    // place of the wake-up of the server thread. True when done and the
    // server thread need not be woken; false to wake it.
    bool (*sendHere)(void* owner) = nullptr;
    // In a holder of the owner's socket whose waiting thread read frames
    // itself (after their deliver): runs the steps they need there.
    void (*receivedHere)(void* owner) = nullptr;
    // The engine's earliest running deadline (a tick, 0 none).
    u32 (*earliestDeadline)(void* owner) = nullptr;
};

// A transport that a thread waiting for a frame may read itself, in place of
// the channel server's receiver (the network transport's copy of its socket).
class DlOwnReceive {
public:
    virtual ~DlOwnReceive() = default;
    // True: this thread reads the transport (receive) until it calls release.
    virtual bool claim() = 0;
    // Waits up to ms for frames and hands them to the engine, whose steps run
    // here: 1 frames came, 0 none within ms, -1 the transport is gone.
    virtual i32 receive(u32 ms) = 0;
    // Gives the claim back; othersWait: another thread waits for a frame.
    virtual void release(bool othersWait) = 0;
    // The hand-over between waiting threads, every call under the lock that
    // guards the ports (the global lock). offer: the calling thread, about
    // to wait on the port of slot, takes the claim when it is handed to it
    // (false: it cannot read the transport). withdraw: it waits no more;
    // true when the claim is its own (handed meanwhile). handedHere: the
    // claim is the calling thread's. handTo: the caller's claim goes to the
    // candidate of slot, who the caller then wakes; false when there is
    // none alive (the caller keeps its claim).
    virtual bool offer(u32) { return false; }
    virtual bool withdraw(u32) { return false; }
    virtual bool handedHere() { return false; }
    virtual bool handTo(u32) { return false; }
};

// The slots a transport fills, by name (an empty one is a no-op).
struct DriverSlots {
    u32 (*DevInit)(Driver* self) = nullptr;
    u32 (*DevReset)(Driver* self) = nullptr;
    u32 (*DevOpen)(Driver* self) = nullptr;
    u32 (*DevClose)(Driver* self) = nullptr;
    u32 (*DevCtrl)(Driver* self, i32* pbCheckTimeout) = nullptr;
    u32 (*DevExcpt)(Driver* self) = nullptr;
    u32 (*DevResume)(Driver* self) = nullptr;
    u32 (*DevRead)(Driver* self, TS_FRAME* pReceivedFrame, u32* pByteRead) = nullptr;
    u32 (*DevWrite)(Driver* self, const TS_FRAME* pSentFrame, u32* pByteWrite) = nullptr;
    u32 (*DevWriteMany)(Driver* self, const TS_FRAME* const* frames, u32 n, u32* pWritten) = nullptr;
};

// Builds a transport record (the only way one is made): its name (cut to 31
// characters), DevInfo, default retransmission time-out, largest payload,
// slots and the transport's own context.
Driver makeDriver(const char* name, u32 info, u32 timeoutMs, u32 limits, const DriverSlots& slots,
                  void* ctx = nullptr);

// The records of the transports, each defined by its module (DevLPT.cpp,
// DevFbr.cpp, DevDp.cpp, DevCom1.cpp, DevCom2.cpp, DevDpXp.cpp, DevNet.cpp,
// DevSer.cpp).
extern Driver DriverLPT, DriverFBR, DriverDP, DriverCOM1, DriverCOM2, DriverDPXP, DriverNET, DriverSER;

// The transport table by channel type (0: none, local mode). Entry 9 is the
// record of entry 6.
constexpr u32 kNumDrivers = 10;
extern Driver* const pDriversCList[kNumDrivers];
// Polled transports: channel types 1, 2, 3, 6 and 9.
bool driverIsPolled(u32 iDriver);

// ---- what the engine runs over ------------------------------------------------------

// The packet pool the engine's offsets refer to. Packets are named by their
// offset from the base (the start of their s_packet), 0 = none.
class DlPool {
public:
    virtual ~DlPool() = default;
    // A free packet without waiting (high priority), 0 when none is free.
    virtual u32 take() = 0;
    virtual void release(u32 packetOffset) = 0;
    virtual u32 freeCount() = 0;
};

// The channel layer the engine hands packets to.
class DlChannelSink {
public:
    virtual ~DlChannelSink() = default;
    // A received data packet (handle = payload address), by the ChannelType of
    // the channel named by its port byte. 0 taken; kDlDeliverHeld: the sink
    // cannot take it yet and leaves it to the engine, which keeps it in its
    // window slot unacknowledged and offers it again once the instance has
    // framed a packet of its transmit ring (room for the answer); any other
    // nonzero refused, the packet disposed of by the sink. Refused and held
    // frames are not acknowledged, so the peer sends them again.
    virtual u32 deliver(u8* handle, u32 tick) = 0;
    // Takes one send credit of the channel: false when none is left.
    virtual bool takeTxCredit(u32 channel) = 0;
    virtual void giveTxCredit(u32 channel) = 0;
    virtual void setLiveTimeout(u32 channel, u32 tick) = 0;
    // Channel -1: every channel. Error 3 = link reset.
    virtual void setChannelsError(i32 channel, u32 error) = 0;
    // ComErrorCode (4104 on conn_nak).
    virtual void setComErrorCode(u32 code) = 0;
    // Between the two (nested, per thread), the wake-ups of senders that
    // giveTxCredit owes are held back and given at the outermost release:
    // the engine holds them over a step under the lock, so a sender it wakes
    // does not run straight into the lock the step still holds.
    virtual void holdWakes() {}
    virtual void releaseWakes() {}
};

// deliver's answer for a packet the sink cannot take yet and leaves with the engine.
constexpr u32 kDlDeliverHeld = 0xFFFFFFFFu;

// The shared outbox of the write turn: a ring of whole frames in a section
// every process that writes maps (fixed layout, free-running u32 counts).
// Frames are appended only under the engine lock, so by one thread at a time
// and in the order they were built; they are taken only by the holder of the
// write turn, one thread at a time. Each count is written by its own side
// and read by the other with acquire; the appended count is changed only by
// read-modify-writes (the hand-over of the turn, DataLink.cpp, relies on it).
struct DlWriteRing {
    static constexpr u32 kFrames = 128;
    u32 appended;  // frames appended since the section was made (under the engine lock)
    u32 pad0[15];
    u32 written;   // frames taken out and written (by the turn's holder)
    u32 pad1[15];
    TS_FRAME frames[kFrames];

    // Under the engine lock: all n frames, or none when there is no room.
    bool append(const TS_FRAME* f, u32 n);
    u32 appendedCount() { return std::atomic_ref<u32>(appended).load(std::memory_order_acquire); }
    u32 writtenCount() { return std::atomic_ref<u32>(written).load(std::memory_order_acquire); }
    void setWritten(u32 v) { std::atomic_ref<u32>(written).store(v, std::memory_order_release); }
    bool empty() { return appendedCount() == writtenCount(); }
    // The holder's look after it gave the turn back: a read-modify-write of
    // the appended count, ordered with every append's (DataLink.cpp).
    bool emptyAfterGiveBack() {
        return std::atomic_ref<u32>(appended).fetch_add(0, std::memory_order_acq_rel) == writtenCount();
    }
};
static_assert(offsetof(DlWriteRing, written) == 64 && offsetof(DlWriteRing, frames) == 128);
static_assert(sizeof(DlWriteRing) == 128 + DlWriteRing::kFrames * sizeof(TS_FRAME));

// The lock that serialises the engine's shared sections (the global lock in
// the library). Re-entrant per thread.
class DlLock {
public:
    virtual ~DlLock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Has work(ctx) done by this thread once it no longer holds the lock
    // (callers up the stack may still hold it); false when it holds none,
    // and the caller does the work at once.
    virtual bool afterUnlock(void (*work)(void*), void* ctx) { return false; }
    // The turn to write frames to the transport, taken while the lock is
    // held (so turns follow the order in which frames were built) and given
    // back once they are written, with or without the lock. Recursive per
    // thread; never held by a thread that waits for the lock.
    virtual void lockWrites() {}
    virtual void unlockWrites() {}
    // Takes the turn when it is free (or was left by a holder that died),
    // never waiting: true when this thread holds it now.
    virtual bool tryLockWrites() {
        lockWrites();
        return true;
    }
    // The turn's shared outbox: frames of threads that found the turn held,
    // which its holder writes after its own (DataLink.cpp, "writes after the
    // lock"). Null: none, every such thread waits for the turn.
    virtual DlWriteRing* writeRing() { return nullptr; }
};

class DlClock {
public:
    virtual ~DlClock() = default;
    virtual u32 now() = 0;  // ms, wrapping at 2^32
};

struct DlContext {
    u8* base = nullptr;  // start of the s_ram every offset refers to
    Driver* driver = nullptr;
    DlPool* pool = nullptr;
    DlChannelSink* sink = nullptr;
    DlLock* lock = nullptr;
    DlClock* clock = nullptr;
    DlOwnReceive* ownReceive = nullptr;  // null: only the channel server's receiver reads the transport
};

// Settings of one engine (the library reads them from COM/...).
struct DlConfig {
    bool polled = true;         // steps run by waiting threads, under the lock
    bool creation = true;       // the channel server: owns the state and the logs
    u8 version = 3;             // DATALINK_VERSION
    bool initSync = true;       // INITSYNC
    u32 dataTimeoutMs = 0;      // DATATIMEOUT, 0 = the transport's own
    u32 syncTimeoutMs = 0;      // SYNCTIMEOUT, 0 = 300
    u32 ackTimeoutMs = 0;       // ACKTIMEOUT, 0 = 50 polled / 25 threaded
    u32 debugMask = 0;          // DBG_INFO
    u32 waitInitSyncMs = 0;     // WAITINITSYNC
    u32 waitEndSyncMs = 0;      // WAITENDSYNC
    // The library's side: a peer found out of step (it restarted, or reset
    // its side alone) or silent past the time-outs gets a synchronisation.
    // The CN stand-in keeps to answering the library's.
    bool recoverPeerReset = false;
    // The side that never starts a synchronisation (the CN stand-in): a peer
    // silent past the same time-outs is gone; this side's link is reset (its
    // frames dropped, its channels listening again) and it waits, silent,
    // for the peer's sync instead of resending for ever.
    bool linkDownOnSilence = false;
    bool openLogs = true;       // this engine writes the log files
    std::string logPath = "C:\\DataLink.log";
    std::string rawLogPath = "C:\\DL.log";
    FILE* console = nullptr;    // the statistics page; null = the process's console
};

// Events of one step.
enum DlEvent : u32 {
    ev_none = 0,
    ev_frame_arr = 1,
    ev_higher_ver = 2,
    ev_cksum_err = 3,
    ev_timeout = 4,
    ev_sync_timeout = 5,
    ev_sync_request = 6,
    ev_nwk_layer_rdy = 7,
    ev_ack_timeout = 8,
    ev_dump_nack = 9,  // log line only
};

// Sequence arithmetic on 0..127.
inline u8 seqInc(u8 s) { return static_cast<u8>((s + 1) & 127); }
inline bool between(u8 a, u8 b, u8 c) {
    return (a <= b && b < c) || (c < a && a <= b) || (b < c && c < a);
}

// The log files and the console page of one engine (DataLink_diag.cpp).
class DlLog {
public:
    ~DlLog() { close(); }
    void open(const DlConfig& cfg, u32 mask);
    void close();
    bool dataLinkOpen() const { return dl_ != nullptr; }
    bool rawOpen() const { return raw_ != nullptr; }
    void writeText(const char* text);
    void writeRaw(bool sent, const TS_FRAME* frame);

private:
    std::mutex m_;
    FILE* dl_ = nullptr;
    FILE* raw_ = nullptr;
};

class DataLinkEngine final : public DataLinkSeam {
public:
    DataLinkEngine(const DlContext& ctx, const DlConfig& cfg);
    ~DataLinkEngine() override;
    DataLinkEngine(const DataLinkEngine&) = delete;
    DataLinkEngine& operator=(const DataLinkEngine&) = delete;

    // Start: InitPhysicalLayer, then in the channel server the logs, the
    // time-outs, the timers and InitEvent(1). Does not start the server
    // thread (startServer). 0, the transport's DevInit or DevOpen code.
    u32 start();
    // The server thread (DLServer): 0, or 4119 when it cannot be started.
    u32 startServer();
    // Stops and joins the server thread, then closes the logs and the transport.
    // The stop is awaited on the engine's state signal, at most 2,000 ms.
    void TerminateDataLink();
    // Waits on the state signal until the link is ready (GetDataLinkReady),
    // the server thread has ended or timeoutMs has passed; whether it is
    // ready. The steps of this process signal each change of readiness.
    bool awaitReady(u32 timeoutMs);

    // One step; answers Exit_DLServer. On a threaded transport the wait in
    // DevCtrl comes first, outside the step, so that the transport's receiver
    // may step meanwhile (StepHere).
    u32 DataLink();
    // Runs in the calling thread the steps that have work at once: a
    // threaded transport's receiver, right after it queued a frame or when a
    // deadline it waited for passed, so the frame is handled without waking
    // DLServer.
    // Steps of all threads are serialised, and never waited for: a thread
    // that finds another one stepping leaves the work to it (runSteps).
    // None once the server is stopping.
    void StepHere();
    // In a process other than the channel server's, right after a packet was
    // queued (the transport's DevResume, when it can send from here): the
    // steps that send it, run in the calling thread under the lock. True
    // when they left nothing that needs DLServer woken; false to wake it
    // (a polled or the server's own engine, debug logs being written, a
    // synchronisation due, an earlier deadline than before).
    bool SendHere();
    // In such a process, after a waiting thread of it read frames from the
    // transport itself (DlOwnReceive): their steps, run here under the lock.
    // What they cannot finish here (debug logs, a synchronisation due, the
    // mark of a program that died in its steps) is left to DLServer, woken;
    // false then.
    bool ReceiveHere();
    // Whether a waiting thread of this process may read the transport
    // itself now (a threaded engine not the channel server's, ready, no
    // debug logs, no synchronisation due).
    bool MayReceiveHere();
    // The earliest running deadline (a tick, 0 none), under the lock.
    u32 EarliestDeadline();
    u32 QueueTxPacket(u32 Channel, u32 packetOffset);
    // Runs fn (steps of this thread) with the frames its steps build kept,
    // and written together after it in the order built; the caller keeps
    // the steps of other threads out meanwhile. Nested: the outer one writes.
    void BatchWrites(void (*fn)(void*), void* arg);
    u32 AllocTxQueue(u32 Inst, u32 nTxPackets, u32* pNackPackets);
    // Places left in the transmit ring of an instance (0 when it is full or
    // has none); *sized says whether it has one. Under the engine lock.
    u32 TxRoom(u32 Inst, bool* sized);
    void ForceSync(bool bSync, bool bSetVer, u8 version = 3);
    // Reads one frame from the transport (DevRead) into the receive queue
    // (the polled step).
    void QueueRxFrames();
    // Queues one received frame of n bytes that a transport hands over (the
    // receiver threads): copied once, into its packet.
    void QueueRxFrames(const u8* frame, u32 n);
    u32 LowestTimeout();
    bool GetDataLinkReady();
    void EnablePrintDebugInfo(u32 dMask);

    // DataLinkSeam.
    bool ready() override { return GetDataLinkReady(); }
    bool polled() override { return cfg_.polled; }
    u32 step() override { return DataLink(); }
    u32 queueTx(u32 channel, u8* handle) override;
    u32 allocTxQueue(u32 channel, u32 n, u32* unacked) override {
        return AllocTxQueue(channel, n, unacked);
    }
    void wake() override { HwResume(); }
    bool claimReceive() override { return ctx_.ownReceive != nullptr && MayReceiveHere() && ctx_.ownReceive->claim(); }
    i32 receiveHere(u32 ms) override { return ctx_.ownReceive != nullptr ? ctx_.ownReceive->receive(ms) : -1; }
    void releaseReceive(bool othersWait) override {
        if (ctx_.ownReceive != nullptr) ctx_.ownReceive->release(othersWait);
    }
    bool offerReceive(u32 slot) override {
        return ctx_.ownReceive != nullptr && MayReceiveHere() && ctx_.ownReceive->offer(slot);
    }
    bool withdrawReceive(u32 slot) override { return ctx_.ownReceive != nullptr && ctx_.ownReceive->withdraw(slot); }
    bool receiveHandedHere() override { return ctx_.ownReceive != nullptr && ctx_.ownReceive->handedHere(); }
    bool handReceive(u32 slot) override { return ctx_.ownReceive != nullptr && ctx_.ownReceive->handTo(slot); }
    bool framesQueued() override { return info_->nRxFrames > 0 || info_->RxOutp != 0; }
    bool stepReceived() override { return ReceiveHere(); }
    void stepQueued() override {
        if (cfg_.creation) StepHere();
    }
    u32 version() override { return info_->DataLinkVersion; }
    // Read by any thread; rewritten at every reset under the engine lock.
    u32 maxDataSize() override {
        return std::atomic_ref<u32>(info_->MaxDataSize).load(std::memory_order_relaxed);
    }

    TS_DATALINK_INFO& info() { return *info_; }
    const DlContext& context() const { return ctx_; }
    const DlConfig& config() const { return cfg_; }
    // Packets the link holds (transmit rings, windows, receive queue).
    u32 packetsHeld();
    // Invariants 1, 2 and 4; an empty string when they hold.
    std::string checkInvariants();
    // The packet's frame image (data[0..1006)), null for a bad offset.
    s_packet* packet(u32 offset);
    u32 offsetOfHandle(const u8* handle);
    u8* handleAt(u32 offset) { return packet(offset)->data + kPacketHeaderRoom; }
    bool stepRan() const { return bDLServerCheck_.load(std::memory_order_relaxed); }

private:
    struct Picked {
        DlEvent event = ev_none;
        s_datalink_instance* inst = nullptr;
        u8* frame = nullptr;  // the received frame (events 1..3)
    };
    class Section;

    s_datalink_instance* instAt(u32 offset);
    u32 offsetOfInst(const s_datalink_instance* i) const;
    s_datalink_instance* head();
    s_datalink_instance* nextListed(s_datalink_instance* i);
    bool v1() const { return info_->DataLinkVersion == 1; }

    // Hardware wrappers.
    u32 HwInit();
    u32 HwOpen();
    u32 HwClose();
    u32 HwReset();
    u32 HwResume();
    u32 HwRead(TS_FRAME* f, u32* n);
    u32 HwWrite(const TS_FRAME* f, u32* n);
    u32 HwExcpt();
    u32 HwIsArrivedBytes(i32* pbCheckTimeout);

    // Timers.
    u32 deadlineIn(u32 ms) const;
    bool passed(u32 deadline) const;
    bool earlier(u32 a, u32 b) const;  // a running deadline a before b (0 = never)
    void StartAckTimer(s_datalink_instance* i, u8 slot);
    void StopAckTimer(s_datalink_instance* i, u8 slot);
    void StartAuxTimer(s_datalink_instance* i);
    void stopAllTimers();
    void recomputeLowest(s_datalink_instance* i);
    void CheckAllTimers(s_datalink_instance** auxCand, s_datalink_instance** retxCand);

    // Frames.
    void SendFrame(s_datalink_instance* i, u8 fk, u8 FrameNr, u8 FrameExpected);
    void ToPhysicalLayer(s_datalink_instance* i, TS_FRAME* f);
    // Frames the steps of SendHere build, written once the lock is released
    // (Outbox, in DataLink.cpp).
    struct Outbox;
    static thread_local Outbox* tOutbox_;
    static Outbox& threadOutbox();
    static void writeThreadOutbox(void* engine);
    bool deferWrite(const TS_FRAME* f);
    void writeOutbox(Outbox& box, bool locked);
    bool takeTurnOrLeave(const TS_FRAME* frames, u32 n, bool* left);
    void takeWriteTurn(Outbox& box);
    void writeInPlace(const TS_FRAME* f);
    void writeRingFrames(DlWriteRing* ring, const u32* upTo, u32* failedBytes, u32* failures);
    void giveWriteTurnBack(u32* failedBytes, u32* failures);
    void takeBackFailedWrites(u32 failedBytes, u32 failures);
    void writeFrames(const TS_FRAME* frames, u32 n, u32* failedBytes, u32* failures);
    RxEvent RxFrameType(u8** pReceivedFrame);
    bool rxQueueHasRoom();
    void rxFrameLost();
    void appendRx(u32 packetOffset, u32 n);
    void DumpFrame(u32 Type, const TS_FRAME* f);

    // Events. askTransport: the step calls DevCtrl itself (polled engines;
    // a threaded one has waited in it before the step).
    Picked PickEvent(bool askTransport);
    void stepLocked(bool askTransport);
    void runSteps();
    bool claimSteps();
    // The steps of a program other than the channel server's, marked (see
    // SendHere): stepsHere takes the lock and writes the frames after it;
    // stepsHereLocked, under it, is true when nothing was left to do now.
    bool stepsHere(bool* done, bool* kept);
    bool stepsHereLocked();
    bool releaseSteps();
    u32 lowestTimeoutLocked();
    u32 earliestDeadlineLocked();
    bool mayTakeTx(s_datalink_instance* i);
    bool EnquiryTxEvent(s_datalink_instance** who);
    void handle(const Picked& p);
    void frameArrival(s_datalink_instance* i, u8* frame);
    // Hands the instance's frames that have arrived in order to the sink,
    // until one is missing, refused or held; true when any was taken.
    bool deliverInOrder(s_datalink_instance* i);
    void retryHeld();
    void releaseFrame(u8* frame);
    void nakListed();
    bool versionAccepted(const u8* frame, u8 kind);
    bool peerInStep(s_datalink_instance* i, u8 fAck);
    bool oldestUnanswered(s_datalink_instance* i);
    void peerOutOfStep(const char* why);
    void confirmSession();
    u8 timeoutsFor(u8 atLeast, u32 minMs) const;
    bool judgesPeer() const { return cfg_.recoverPeerReset || cfg_.linkDownOnSilence; }

    // Reset.
    void InitEvent(bool bCreationFlag);
    void ResetDataLink();
    void clearStats();

    // Diagnostics.
    void DataLinkFatalError(const char* sError);
    void DumpPrint(const char* text);
    void DumpEvent(u32 event, s_datalink_instance* i, const u8* frame);
    void PrintStatistics();
    void serverLoop();
    // Wakes the waits on the state signal (awaitReady, the stop, the polled
    // server's pause); noteReadiness does so when readiness changed.
    void signalState();
    void noteReadiness();

    DlContext ctx_;
    DlConfig cfg_;
    TS_DATALINK_INFO* info_;
    DlLog log_;
    std::atomic<bool> bDLServerCheck_{false};
    std::atomic<u32> Exit_DLServer_{0};
    std::atomic<bool> serverDone_{true};
    std::thread server_;
    // Serialises the steps of a threaded engine's threads (DLServer and the
    // transport's receiver; held by the stepping thread of runSteps) and
    // their reading of the timers (LowestTimeout, which only tries it).
    // Taken before the engine lock, never after it.
    std::recursive_mutex step_;
    // Who runs the steps of a threaded engine (runSteps): 0 nobody, 1 one
    // thread, 2 that thread and it has been asked to look again.
    std::atomic<u32> stepping_{0};
    // Per instance, frames retryHeld delivered since this process last sent
    // that instance's acknowledgement on its own (steps run under the lock).
    u8 retriedUnacked_[kNumChannels] = {};
    // The state signal: readiness as last noted, the server's end, a stop.
    std::mutex stateM_;
    std::condition_variable stateCv_;
    std::atomic<bool> readyNoted_{false};
    bool started_ = false;
    bool terminated_ = false;
};

// ---- a private pool for a peer engine ------------------------------------------------

// An s_ram of its own on the heap whose 800 packets form a free list, and a
// recursive mutex. Used by a second engine in a process (the CN's side in
// tests and in the CN stand-in). Packet states are kept as in the shared pool
// so a double release is refused.
class DlLocalPool final : public DlPool, public DlLock {
public:
    DlLocalPool();
    ~DlLocalPool() override;
    // Every packet free again and the data-link state cleared (no engine may
    // be running over it).
    void reset();
    s_ram* ram() { return ram_.get(); }
    u8* base() { return reinterpret_cast<u8*>(ram_.get()); }
    TS_DATALINK_INFO* info() { return &ram_->sDataLinkInfo; }
    u32 take() override;
    void release(u32 packetOffset) override;
    u32 freeCount() override;
    void lock() override { m_.lock(); }
    void unlock() override { m_.unlock(); }
    void lockWrites() override { writes_.lock(); }
    void unlockWrites() override { writes_.unlock(); }
    bool tryLockWrites() override { return writes_.try_lock(); }
    DlWriteRing* writeRing() override { return ring_.get(); }
    // Double releases refused (a test checks none happens).
    u32 badReleases() const { return badReleases_; }

private:
    std::unique_ptr<s_ram> ram_;
    std::recursive_mutex m_;
    std::recursive_mutex writes_;
    std::unique_ptr<DlWriteRing> ring_ = std::make_unique<DlWriteRing>();
    u32 freeHead_ = 0;
    u32 nFree_ = 0;
    u32 badReleases_ = 0;
};

// ---- the process's engine (DataLink_lib.cpp) ------------------------------------------

// The write turn of every process of the namespace over a threaded
// transport: the named mutex "DataLinkWriteTurn" and its shared outbox, the
// named section "DataLinkWriteRing". A holder that dies leaves the mutex
// abandoned, and the next one that takes it owns it all the same (and writes
// what the ring holds). Without the section the turn works alone: every
// thread that finds it held waits for it.
class DlSharedWriteTurn {
public:
    ~DlSharedWriteTurn() { close(); }
    // Creates or opens both; false when the mutex cannot be had.
    bool open();
    void close();
    bool isOpen() const { return mutex_.load(std::memory_order_acquire) != nullptr; }
    void lock();
    void unlock();
    bool tryLock();
    DlWriteRing* ring() { return ring_.load(std::memory_order_acquire); }

private:
    std::atomic<Win::Handle> mutex_{nullptr};
    std::atomic<DlWriteRing*> ring_{nullptr};
    Win::Handle ringMap_ = nullptr;
};

// Chooses the transport by channel type (1..9, else 4150), builds the engine
// over the shared state and installs it as the data-link seam; the channel
// server (bCreationFlag 1) also opens the device, resets the state and starts
// DLServer. 0 or a code.
u32 InitDataLink(u32 iDriver, u32 bCreationFlag);
// The same over a transport record of the caller's (tests, tools).
u32 InitDataLinkWith(Driver* driver, bool polled, u32 bCreationFlag);
void TerminateDataLink();
// Waits until this process's link is ready, at most timeoutMs (awaitReady);
// at once true on a polled link, false without one.
bool AwaitDataLinkReady(u32 timeoutMs);
u32 ReleaseDataLink();
u32 DataLink();
bool CanCallDataLink();
void ForceSync(u32 bSync, u32 bSetVer);
void QueueRxFrames();
void QueueRxFrames(const u8* frame, u32 n);
u32 LowestTimeout();
// The hooks of the library's threaded transports: deliver to and time-outs of
// this process's engine.
TransportHooks processDataLinkHooks();
// The same, for a transport whose receiver runs the steps of the frames it
// queues (and of the timers they start) itself: the network transport.
TransportHooks processDataLinkStepHooks();
// In a program other than the channel server, over the network transport:
// takes a copy of the channel server's socket when it has none (DevNet.h),
// so its requests go out from here. Without the global lock, once the
// channel server is ready (start-up, a replaced server).
void ShareDataLinkTransport();
// The process's engine, null before InitDataLink.
DataLinkEngine* processDataLink();
