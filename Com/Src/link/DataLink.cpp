// The data-link engine: start, reset, one step (pick the most urgent event and
// handle it), transmit and receive queues, timers and the server thread.
//
// Callers: the channel layer through the seam (queueTx, allocTxQueue, step in
// polled mode, many times per request), DLServer (every 20 ms polled, back to
// back on a threaded transport), the transports' receiver threads
// (QueueRxFrames with the frame, once per frame; the network transport's
// also StepHere), start-up and shut-down once.
// Concurrency: every step runs under the lock, in whatever thread and process
// runs it. On a polled transport any waiting thread steps; on a threaded one
// the channel server's DLServer and a receiver that handles its frames
// itself step, one thread of the process at a time (the step state of
// runSteps, then the step lock: a thread that finds the other stepping
// leaves its work to it and never waits), and so do the other processes'
// threads right after they queued a packet, when their transport can send
// (SendHere). The sections shared with threads that do not step (transmit
// rings, receive queue, credits, reset) take the lock themselves (Section).
// Never: sleep while a frame is queued or an instance may send; count a
// stopped timer (0) as expired; compare deadlines other than wrap-safe.
#include "DataLink.h"

#include "NxErrors.h"

#include <chrono>
#include <cstring>
#include <optional>

namespace {

constexpr u32 kInstBase = offsetof(s_ram, sDataLinkInfo) + offsetof(TS_DATALINK_INFO, DataLinkInstance);
constexpr u32 kCapV12 = 962;
constexpr u32 kCapV3 = 995;
constexpr u8 kNoOldest = 128;
constexpr u32 kNoLimitMs = 0xFFFFFFFFu;
constexpr u32 kPacketBufOffsetInRam = offsetof(s_ram, packet_buf);
// Peer reset detection (see DataLink.h). A time-out of the oldest frame that
// finds nothing in step from the peer: at 10 % loss each way a round trip
// fails about one time in five, so eight in a row without a single in-step
// frame is a peer that does not answer, not loss.
constexpr u8 kNoAnswerTimeouts = 8;
constexpr u8 kOutOfStepFrames = 2;
// A silence is also at least this long, however short the time-out: eight
// time-outs of a few ms are a pause of the peer's (or of this side) under
// load, not a peer gone.
constexpr u32 kNoAnswerMinMs = 2000;
// The same for a peer out of step: old frames repeated or reordered on a
// lossy link look out of step too, and two time-outs of a few ms are no
// proof under load.
constexpr u32 kOutOfStepMinMs = 600;

}  // namespace

class DataLinkEngine::Section {
public:
    explicit Section(DataLinkEngine& e) : l_(e.ctx_.lock) { l_->lock(); }
    ~Section() { l_->unlock(); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    DlLock* l_;
};

DataLinkEngine::DataLinkEngine(const DlContext& ctx, const DlConfig& cfg)
    : ctx_(ctx), cfg_(cfg),
      info_(reinterpret_cast<TS_DATALINK_INFO*>(ctx.base + offsetof(s_ram, sDataLinkInfo))) {}

DataLinkEngine::~DataLinkEngine() {
    if (started_) TerminateDataLink();
}

// ---- addressing -------------------------------------------------------------------------

s_packet* DataLinkEngine::packet(u32 offset) {
    if (offset < kPacketBufOffsetInRam) return nullptr;
    const u32 rel = offset - kPacketBufOffsetInRam;
    if (rel % sizeof(s_packet) != 0 || rel / sizeof(s_packet) >= kNumPackets) return nullptr;
    return reinterpret_cast<s_packet*>(ctx_.base + offset);
}

u32 DataLinkEngine::offsetOfHandle(const u8* handle) {
    const auto b = reinterpret_cast<uintptr_t>(ctx_.base) + kPacketBufOffsetInRam + kPacketHeaderRoom;
    const auto h = reinterpret_cast<uintptr_t>(handle);
    if (handle == nullptr || h < b) return 0;
    const uintptr_t rel = h - b;
    if (rel % sizeof(s_packet) != 0 || rel / sizeof(s_packet) >= kNumPackets) return 0;
    return static_cast<u32>(kPacketBufOffsetInRam + rel);
}

s_datalink_instance* DataLinkEngine::instAt(u32 offset) {
    if (offset < kInstBase) return nullptr;
    const u32 rel = offset - kInstBase;
    if (rel % sizeof(s_datalink_instance) != 0 || rel / sizeof(s_datalink_instance) >= kNumChannels)
        return nullptr;
    return &info_->DataLinkInstance[rel / sizeof(s_datalink_instance)];
}

u32 DataLinkEngine::offsetOfInst(const s_datalink_instance* i) const {
    return kInstBase + static_cast<u32>(i - info_->DataLinkInstance) * sizeof(s_datalink_instance);
}

// The list grows under the lock (AllocTxQueue) while a threaded server's step
// walks it without: the links are published with release stores (the new
// instance's Next, then its predecessor's Next, then the tail, and the head
// last for the first one) and read with acquire loads, so a walk sees either
// the old tail or the new one fully linked.
s_datalink_instance* DataLinkEngine::head() {
    return instAt(__atomic_load_n(&info_->DataLinkInstanceHead, __ATOMIC_ACQUIRE));
}

s_datalink_instance* DataLinkEngine::nextListed(s_datalink_instance* i) {
    // Ends the walk at the tail even when a link is damaged.
    if (i == nullptr || offsetOfInst(i) == __atomic_load_n(&info_->DataLinkInstanceTail, __ATOMIC_ACQUIRE))
        return nullptr;
    return instAt(__atomic_load_n(&i->Next, __ATOMIC_ACQUIRE));
}

// ---- transport wrappers -------------------------------------------------------------------

u32 DataLinkEngine::HwInit() { return ctx_.driver->DevInit ? ctx_.driver->DevInit(ctx_.driver) : 0; }
u32 DataLinkEngine::HwOpen() { return ctx_.driver->DevOpen ? ctx_.driver->DevOpen(ctx_.driver) : 0; }
u32 DataLinkEngine::HwClose() { return ctx_.driver->DevClose ? ctx_.driver->DevClose(ctx_.driver) : 0; }
u32 DataLinkEngine::HwResume() {
    return ctx_.driver->DevResume ? ctx_.driver->DevResume(ctx_.driver) : 1;
}
u32 DataLinkEngine::HwExcpt() { return ctx_.driver->DevExcpt ? ctx_.driver->DevExcpt(ctx_.driver) : 0; }
u32 DataLinkEngine::HwRead(TS_FRAME* f, u32* n) {
    return ctx_.driver->DevRead ? ctx_.driver->DevRead(ctx_.driver, f, n) : 0;
}
u32 DataLinkEngine::HwWrite(const TS_FRAME* f, u32* n) {
    return ctx_.driver->DevWrite ? ctx_.driver->DevWrite(ctx_.driver, f, n) : 0;
}
u32 DataLinkEngine::HwIsArrivedBytes(i32* pbCheckTimeout) {
    return ctx_.driver->DevCtrl ? ctx_.driver->DevCtrl(ctx_.driver, pbCheckTimeout) : 0;
}

// The payload cap of the version, and the transport's own limit: taken anew at
// every reset, so a later synchronisation at a higher version raises it again.
u32 DataLinkEngine::HwReset() {
    const u8 v = info_->DataLinkVersion;
    const u32 cap = (v == 1 || v == 2) ? kCapV12 : kCapV3;
    const u32 limits = ctx_.driver->DevLimits;
    std::atomic_ref<u32>(info_->MaxDataSize).store(limits < cap ? limits : cap, std::memory_order_relaxed);
    return ctx_.driver->DevReset ? ctx_.driver->DevReset(ctx_.driver) : 0;
}

// ---- start and reset ----------------------------------------------------------------------

u32 DataLinkEngine::start() {
    MakeCRCTable();
    u32 e = HwInit();
    if (e != 0) return e;
    started_ = true;
    if (!cfg_.creation) return 0;
    {
        const u32 limits = ctx_.driver->DevLimits;
        std::atomic_ref<u32>(info_->MaxDataSize).store(limits < kCapV3 ? limits : kCapV3, std::memory_order_relaxed);
    }
    e = HwOpen();
    clearStats();
    info_->PrintDebugInfo = 0;
    if (e != 0) return e;
    info_->PrintDebugInfo = cfg_.debugMask;
    if (cfg_.openLogs) log_.open(cfg_, cfg_.debugMask);
    for (auto& i : info_->DataLinkInstance) i.NetworkLayerStatus = 1;
    info_->TimeoutInterval = cfg_.dataTimeoutMs ? cfg_.dataTimeoutMs : ctx_.driver->DevTimeout;
    if (info_->TimeoutInterval == 0) info_->TimeoutInterval = 300;
    info_->AuxTimeoutInterval = cfg_.ackTimeoutMs ? cfg_.ackTimeoutMs : (cfg_.polled ? 50u : 25u);
    info_->SyncTimeoutInterval = cfg_.syncTimeoutMs ? cfg_.syncTimeoutMs : 300u;
    stopAllTimers();
    InitEvent(true);
    return 0;
}

void DataLinkEngine::stopAllTimers() {
    info_->Tick = 0;
    info_->SyncTimer = 0;
    info_->LowestTimer = 0;
    info_->AuxTimer = 0;
    info_->pDataLinkInstanceTimerToUpDate = 0;
    for (auto& i : info_->DataLinkInstance) {
        i.OldestFrame = kNoOldest;
        i.AuxTimer = 0;
        i.LowestTimer = 0;
        std::memset(i.AckTimer, 0, sizeof i.AckTimer);
    }
}

void DataLinkEngine::clearStats() { std::memset(&info_->Stats, 0, sizeof info_->Stats); }

void DataLinkEngine::InitEvent(bool bCreationFlag) {
    Section s(*this);
    if (!bCreationFlag) {
        u32 off = info_->RxOutp;
        for (u32 n = 0; off != 0 && n < kNumPackets; ++n) {
            s_packet* p = packet(off);
            if (p == nullptr) break;
            const u32 next = p->next;
            p->next = 0;
            ctx_.pool->release(off);
            off = next;
        }
    }
    info_->RxQueueSize = static_cast<i32>(kDlRxQueueSize);
    info_->nRxFrames = 0;
    info_->RxInp = info_->RxOutp = info_->LastRxFrame = 0;
    __atomic_store_n(&info_->Synconized, 1, __ATOMIC_RELEASE);
    info_->bCheckTimeout = 1;
    info_->DataLinkInstanceHead = info_->DataLinkInstanceTail = info_->DataLinkInstanceCurr = 0;
    for (u32 k = 0; k < kNumChannels; ++k) {
        s_datalink_instance& i = info_->DataLinkInstance[k];
        i.Inst = static_cast<i32>(k);
        if (!bCreationFlag) {
            // Every slot that holds a packet is released once: taken packets
            // leave a 0 behind, so nothing is counted twice.
            for (u32 s = 0; s < kDlWindow; ++s) {
                if (i.OutBuf[s] != 0 && packet(i.OutBuf[s])) ctx_.pool->release(i.OutBuf[s]);
                if (i.Arrived[s] && i.InBuf[s] != 0 && packet(i.InBuf[s])) ctx_.pool->release(i.InBuf[s]);
            }
            for (u32 s = 0; s < kDlMaxTxQueue; ++s)
                if (i.TxQueue[s] != 0 && packet(i.TxQueue[s])) ctx_.pool->release(i.TxQueue[s]);
        } else {
            i.MaxTxPackets = 0;
        }
        if (i.MaxTxPackets < 0 || i.MaxTxPackets > static_cast<i32>(kDlMaxTxQueue)) i.MaxTxPackets = 0;
        i.nTxPackets = i.TxInp = i.TxOutp = 0;
        std::memset(i.TxQueue, 0, sizeof i.TxQueue);
        std::memset(i.OutBuf, 0, sizeof i.OutBuf);
        std::memset(i.InBuf, 0, sizeof i.InBuf);
        std::memset(i.Arrived, 0, sizeof i.Arrived);
        std::memset(i.Seqs, 0, sizeof i.Seqs);
        i.Next = 0;
        i.LastTxPacket = 0;
        i.AckExpected = i.NextFrameToSend = i.FrameExpected = i.nBuffered = 0;
        i.TooFar = kDlWindow;
        i.NoNak = 1;
        i.Unanswered = 0;
        i.OutOfStep = 0;
    }
    AllocTxQueue(0, kDlMaxTxQueue, nullptr);
    if (!bCreationFlag) {
        __atomic_store_n(&info_->SyncRequest, 0, __ATOMIC_RELEASE);
    } else {
        info_->DataLinkVersion = cfg_.version;
        __atomic_store_n(&info_->SyncRequest, cfg_.initSync ? 1 : 0, __ATOMIC_RELEASE);
        if (cfg_.initSync) HwResume();
    }
}

// The whole reset runs under the lock: other processes fill the transmit
// rings meanwhile.
void DataLinkEngine::ResetDataLink() {
    Section s(*this);
    ctx_.sink->setChannelsError(-1, 3);
    clearStats();
    HwReset();
    for (auto& i : info_->DataLinkInstance) i.NetworkLayerStatus = 1;
    stopAllTimers();
    InitEvent(false);
    info_->Tick = ctx_.clock->now();
}

void DataLinkEngine::ForceSync(bool bSync, bool bSetVer, u8 version) {
    if (bSetVer) info_->DataLinkVersion = version;
    __atomic_store_n(&info_->SyncRequest, bSync ? 1 : 0, __ATOMIC_RELEASE);
    if (bSync) HwResume();
}

// ---- transmit queues ----------------------------------------------------------------------

u32 DataLinkEngine::AllocTxQueue(u32 Inst, u32 nTxPackets, u32* pNackPackets) {
    if (Inst >= kNumChannels) return kErrInvalidPortNumber;
    if (nTxPackets > kDlMaxTxQueue) return kErrOutOfQueueSpace;
    Section s(*this);
    s_datalink_instance& i = info_->DataLinkInstance[Inst];
    if (pNackPackets) *pNackPackets = static_cast<u8>(i.NextFrameToSend - i.AckExpected) & 127u;
    for (u32 k = 0; k < kDlMaxTxQueue; ++k) {
        if (i.TxQueue[k] != 0 && packet(i.TxQueue[k])) ctx_.pool->release(i.TxQueue[k]);
        i.TxQueue[k] = 0;
    }
    i.MaxTxPackets = static_cast<i32>(nTxPackets);
    i.nTxPackets = i.TxInp = i.TxOutp = 0;
    const u32 me = offsetOfInst(&i);
    for (s_datalink_instance* w = head(); w != nullptr; w = nextListed(w))
        if (w == &i) return 0;
    __atomic_store_n(&i.Next, 0u, __ATOMIC_RELEASE);
    if (head() == nullptr) {
        __atomic_store_n(&info_->DataLinkInstanceTail, me, __ATOMIC_RELEASE);
        __atomic_store_n(&info_->DataLinkInstanceCurr, me, __ATOMIC_RELEASE);
        __atomic_store_n(&info_->DataLinkInstanceHead, me, __ATOMIC_RELEASE);
    } else {
        s_datalink_instance* tail = instAt(info_->DataLinkInstanceTail);
        if (tail) __atomic_store_n(&tail->Next, me, __ATOMIC_RELEASE);
        __atomic_store_n(&info_->DataLinkInstanceTail, me, __ATOMIC_RELEASE);
    }
    return 0;
}

u32 DataLinkEngine::TxRoom(u32 Inst, bool* sized) {
    if (sized) *sized = false;
    if (Inst >= kNumChannels) return 0;
    Section s(*this);
    const s_datalink_instance& i = info_->DataLinkInstance[Inst];
    const i32 max = i.MaxTxPackets;
    if (max <= 0 || max > static_cast<i32>(kDlMaxTxQueue)) return 0;
    if (sized) *sized = true;
    return i.nTxPackets >= 0 && i.nTxPackets < max ? static_cast<u32>(max - i.nTxPackets) : 0;
}

u32 DataLinkEngine::queueTx(u32 channel, u8* handle) {
    const u32 off = offsetOfHandle(handle);
    if (off == 0) return kErrNullPacket;
    return QueueTxPacket(channel, off);
}

u32 DataLinkEngine::QueueTxPacket(u32 Channel, u32 packetOffset) {
    if (packet(packetOffset) == nullptr) return kErrNullPacket;
    if (Channel >= kNumChannels) {
        ctx_.pool->release(packetOffset);
        return kErrInvalidPortNumber;
    }
    {
        Section s(*this);
        s_datalink_instance& i = info_->DataLinkInstance[Channel];
        if (!ctx_.sink->takeTxCredit(Channel)) {
            ctx_.pool->release(packetOffset);
            return kErrTooManyPortRequest;
        }
        const i32 max = i.MaxTxPackets;
        if (max <= 0 || max > static_cast<i32>(kDlMaxTxQueue) || i.nTxPackets + 1 > max ||
            i.TxInp < 0 || i.TxInp >= max) {
            ctx_.sink->giveTxCredit(Channel);
            ctx_.pool->release(packetOffset);
            return kErrOutOfQueueSpace;
        }
        i.TxQueue[i.TxInp] = packetOffset;
        i.TxInp = (i.TxInp + 1) % max;
        ++i.nTxPackets;
    }
    for (int k = 0; k < 5; ++k)
        if (HwResume() != 0) return 0;
    DataLinkFatalError("HwResume failed.");
    return 0;
}

// Moves the oldest packet of from's ring to to's LastTxPacket (GetTxPacket).
bool DataLinkEngine::mayTakeTx(s_datalink_instance* from) {
    Section s(*this);
    if (from->nTxPackets <= 0) return false;
    const i32 max = from->MaxTxPackets;
    if (max <= 0 || max > static_cast<i32>(kDlMaxTxQueue) || from->TxOutp < 0 || from->TxOutp >= max) {
        from->nTxPackets = 0;
        return false;
    }
    const u32 off = from->TxQueue[from->TxOutp];
    from->TxQueue[from->TxOutp] = 0;
    from->TxOutp = (from->TxOutp + 1) % max;
    --from->nTxPackets;
    if (packet(off) == nullptr) return false;
    s_datalink_instance* to = v1() ? head() : from;
    to->LastTxPacket = off;
    return true;
}

// Round robin over the listed instances from the cursor (EnquiryTxEvent).
bool DataLinkEngine::EnquiryTxEvent(s_datalink_instance** who) {
    Section s(*this);  // other threads and processes fill the rings meanwhile
    s_datalink_instance* h = head();
    if (h == nullptr) return false;
    s_datalink_instance* start = instAt(info_->DataLinkInstanceCurr);
    if (start == nullptr) start = h;
    s_datalink_instance* cur = start;
    for (u32 n = 0; n <= kNumChannels; ++n) {
        s_datalink_instance* cand = cur;
        cur = nextListed(cur);
        if (cur == nullptr) cur = h;
        info_->DataLinkInstanceCurr = offsetOfInst(cur);
        s_datalink_instance* window = v1() ? h : cand;
        if (window->NetworkLayerStatus == 1 && cand->nTxPackets > 0 && mayTakeTx(cand)) {
            *who = window;
            return true;
        }
        if (cur == start) break;
    }
    return false;
}

// ---- receive queue -------------------------------------------------------------------------

// Both ways in hold the lock and find room in the queue first; the frame then
// lands in its packet once: the pull reads it there through DevRead, the push
// copies it there from the transport's own buffer.
bool DataLinkEngine::rxQueueHasRoom() {
    if (info_->nRxFrames + 1 < static_cast<i32>(kDlRxQueueSize)) return true;
    DataLinkFatalError("Out of RxQueue space. Increase RxQueue and re-make.");
    return false;
}

void DataLinkEngine::rxFrameLost() {
    HwExcpt();
    DataLinkFatalError("Error reading frames from peer");
}

void DataLinkEngine::QueueRxFrames() {
    Section s(*this);
    if (!rxQueueHasRoom()) return;
    const u32 off = ctx_.pool->take();
    // Without a packet the frame is still read, into a scratch frame, and lost.
    TS_FRAME scratch;
    TS_FRAME* into = off != 0 ? reinterpret_cast<TS_FRAME*>(packet(off)->data) : &scratch;
    static_assert(sizeof(TS_FRAME) == kPacketDataBytes);
    u32 n = 0;
    const u32 e = HwRead(into, &n);
    if (off == 0 || e != 0 || n == 0 || n > kFrameMaxBytes) {
        if (off != 0) ctx_.pool->release(off);
        rxFrameLost();
        return;
    }
    appendRx(off, n);
}

void DataLinkEngine::QueueRxFrames(const u8* frame, u32 n) {
    Section s(*this);
    if (!rxQueueHasRoom()) return;
    const u32 off = (n != 0 && n <= kFrameMaxBytes) ? ctx_.pool->take() : 0;
    if (off == 0) {
        rxFrameLost();
        return;
    }
    std::memcpy(packet(off)->data, frame, n);
    appendRx(off, n);
}

void DataLinkEngine::appendRx(u32 off, u32 n) {
    s_packet* p = packet(off);
    if (n >= 4) {
        // Bytes the size word claims but the transport did not deliver read as 0.
        u32 claimed = frameSize(p->data);
        if (claimed > kFrameMaxBytes) claimed = kFrameMaxBytes;
        if (claimed > n) std::memset(p->data + n, 0, claimed - n);
    }
    p->next = 0;
    if (s_packet* last = packet(info_->RxInp); last != nullptr && info_->RxOutp != 0)
        last->next = off;
    else
        info_->RxOutp = off;
    info_->RxInp = off;
    ++info_->nRxFrames;
}

RxEvent DataLinkEngine::RxFrameType(u8** pReceivedFrame) {
    s_packet* p;
    {
        Section s(*this);
        if (info_->RxOutp == 0) return kRxNone;
        const u32 off = info_->RxOutp;
        p = packet(off);
        if (p == nullptr) {
            info_->RxOutp = info_->RxInp = 0;
            info_->nRxFrames = 0;
            return kRxNone;
        }
        info_->LastRxFrame = off;
        info_->RxOutp = packet(p->next) ? p->next : 0;
        if (info_->RxOutp == 0) info_->RxInp = 0;
        if (info_->nRxFrames > 0) --info_->nRxFrames;
        p->next = 0;
    }
    auto* f = reinterpret_cast<TS_FRAME*>(p->data);
    RxCheck c = checkReceivedFrame(f, info_->DataLinkVersion);
    if (c.event == kRxFrameArr && !versionAccepted(p->data, c.kind)) c.event = kRxCksumErr;
    *pReceivedFrame = p->data;
    TS_DATALINK_STATS& st = info_->Stats;
    if (c.event == kRxFrameArr || c.event == kRxHigherVer) st.TotalBytesReceived += c.goodBytes;
    if (c.event == kRxHigherVer) return kRxHigherVer;
    if (c.event == kRxFrameArr) {
        if (__atomic_load_n(&info_->PrintDebugInfo, __ATOMIC_RELAXED) & 8) DumpFrame(0, f);
        if (c.kind == fk_data) ++st.GoodDataRecd;
        if (c.kind == fk_ack) ++st.GoodAcksRecd;
        return kRxFrameArr;
    }
    if (c.kind == fk_data) ++st.CksumDataRecd;
    if (c.kind == fk_ack) ++st.CksumAcksRecd;
    return kRxCksumErr;
}

// A good frame of a version lower than ours changes the session's version
// only by a synchronisation: while ours is outstanding (the peer answers it
// in its own version) or as the peer's own sync. Any other is a bad frame.
bool DataLinkEngine::versionAccepted(const u8* frame, u8 kind) {
    if (frameVer(frame) == info_->DataLinkVersion) return true;
    return kind == fk_sync || __atomic_load_n(&info_->Synconized, __ATOMIC_ACQUIRE) == 0;
}

void DataLinkEngine::peerOutOfStep(const char* why) {
    DumpPrint(why);
    ForceSync(true, false);
}

// A frame of the peer on instance i with acknowledgement fAck, while
// synchronised: false when it shows the peer out of step for good (a
// synchronisation is then asked for).
bool DataLinkEngine::peerInStep(s_datalink_instance* i, u8 fAck) {
    const u8 lastAcked = static_cast<u8>((i->AckExpected + 127) & 127);
    if (between(lastAcked, fAck, i->NextFrameToSend)) {
        i->Unanswered = 0;
        i->OutOfStep = 0;
        return true;
    }
    if (!cfg_.recoverPeerReset) return true;  // only a silence is judged
    if (i->OutOfStep < 255) ++i->OutOfStep;
    // Before a resend has gone unanswered it may be a straggler of a healthy link.
    if (i->Unanswered == 0 || i->OutOfStep < kOutOfStepFrames) return true;
    peerOutOfStep("Peer out of step: link resynchronised");
    return false;
}

// A time-out of instance i's frame OldestFrame: false when it is the oldest
// frame and the peer has not answered in step for kNoAnswerTimeouts of them,
// or answered out of step and then not at all for two (a restarted peer
// answers a frame it cannot place once, with a nak, and keeps silent on a
// channel it has not opened): a synchronisation is then asked for instead
// of the resend.
bool DataLinkEngine::oldestUnanswered(s_datalink_instance* i) {
    if (i->OldestFrame != i->AckExpected || __atomic_load_n(&info_->Synconized, __ATOMIC_ACQUIRE) == 0)
        return true;
    if (i->Unanswered < 255) ++i->Unanswered;
    if (i->Unanswered < timeoutsFor(kNoAnswerTimeouts, kNoAnswerMinMs) &&
        !(i->OutOfStep != 0 && i->Unanswered >= timeoutsFor(kOutOfStepFrames, kOutOfStepMinMs)))
        return true;
    if (cfg_.recoverPeerReset) {
        peerOutOfStep("Peer not answering: link resynchronised");
        return false;
    }
    // The side that waits for the peer's sync: its peer is gone.
    DumpPrint("Peer not answering: link down");
    ResetDataLink();
    return false;
}

// After the peer's sync, acknowledged: our own sync opens the session both
// sides then share. A sync the peer never sent (or sent with its own windows
// kept) resets this side alone, and an acknowledgement of the peer's old
// session may then name a frame of the new one, which the peer took for a
// repeat and dropped: that frame would count as delivered, and the wait for
// its answer would never end. Both windows start again from our sync (the
// link was reset just now, so this one reset is all the channels see): the
// peer resets on it and acknowledges it, as at any synchronisation of ours.
void DataLinkEngine::confirmSession() {
    s_datalink_instance* h = head();
    if (h == nullptr) return;
    h->FrameExpected = 0;
    h->TooFar = kDlWindow;
    ++h->nBuffered;
    SendFrame(h, fk_sync, h->NextFrameToSend, h->FrameExpected);
    h->NextFrameToSend = seqInc(h->NextFrameToSend);
}

// The time-outs of an instance's oldest frame (one per TimeoutInterval) that
// count: atLeast, and as many as minMs takes.
u8 DataLinkEngine::timeoutsFor(u8 atLeast, u32 minMs) const {
    const u32 t = info_->TimeoutInterval ? info_->TimeoutInterval : 1;
    const u32 n = (minMs + t - 1) / t;
    return static_cast<u8>(n < atLeast ? atLeast : n > 255 ? 255 : n);
}

void DataLinkEngine::releaseFrame(u8* frame) {
    const u32 off = offsetOfHandle(frame + kPacketHeaderRoom);
    if (off != 0) ctx_.pool->release(off);
}

// ---- timers ------------------------------------------------------------------------------

u32 DataLinkEngine::deadlineIn(u32 ms) const {
    const u32 d = info_->Tick + ms;
    return d == 0 ? 1 : d;
}

bool DataLinkEngine::passed(u32 deadline) const {
    return deadline != 0 && static_cast<i32>(info_->Tick - deadline) >= 0;
}

bool DataLinkEngine::earlier(u32 a, u32 b) const {
    if (a == 0) return false;
    if (b == 0) return true;
    return static_cast<i32>(a - info_->Tick) < static_cast<i32>(b - info_->Tick);
}

void DataLinkEngine::recomputeLowest(s_datalink_instance* i) {
    u32 low = 0;
    u8 s = i->AckExpected;
    for (u32 n = 0; n < i->nBuffered && n < kDlWindow; ++n, s = seqInc(s)) {
        const u32 t = i->AckTimer[s % kDlWindow];
        if (earlier(t, low)) low = t;
    }
    i->LowestTimer = low;
}

void DataLinkEngine::StartAckTimer(s_datalink_instance* i, u8 slot) {
    i->AckTimer[slot % kDlWindow] = deadlineIn(info_->TimeoutInterval);
    if (earlier(i->AckTimer[slot % kDlWindow], i->LowestTimer)) i->LowestTimer = i->AckTimer[slot % kDlWindow];
    s_datalink_instance* marked = instAt(info_->pDataLinkInstanceTimerToUpDate);
    if (marked != nullptr && marked != i) recomputeLowest(marked);
    info_->pDataLinkInstanceTimerToUpDate = offsetOfInst(i);
}

void DataLinkEngine::StopAckTimer(s_datalink_instance* i, u8 slot) {
    i->AckTimer[slot % kDlWindow] = 0;
    s_datalink_instance* marked = instAt(info_->pDataLinkInstanceTimerToUpDate);
    if (marked != nullptr && marked != i) recomputeLowest(marked);
    info_->pDataLinkInstanceTimerToUpDate = offsetOfInst(i);
}

void DataLinkEngine::StartAuxTimer(s_datalink_instance* i) {
    if (i->AuxTimer == 0) i->AuxTimer = deadlineIn(info_->AuxTimeoutInterval);
}

void DataLinkEngine::CheckAllTimers(s_datalink_instance** auxCand, s_datalink_instance** retxCand) {
    if (s_datalink_instance* m = instAt(info_->pDataLinkInstanceTimerToUpDate)) recomputeLowest(m);
    info_->pDataLinkInstanceTimerToUpDate = 0;
    s_datalink_instance* a = nullptr;
    s_datalink_instance* r = nullptr;
    u32 n = 0;
    for (s_datalink_instance* i = head(); i != nullptr && n < kNumChannels; i = nextListed(i), ++n) {
        if (i->AuxTimer != 0 && (a == nullptr || earlier(i->AuxTimer, a->AuxTimer))) a = i;
        if (i->LowestTimer != 0 && (r == nullptr || earlier(i->LowestTimer, r->LowestTimer))) r = i;
        if (v1()) break;
    }
    info_->AuxTimer = a ? a->AuxTimer : 0;
    info_->LowestTimer = r ? r->LowestTimer : 0;
    *auxCand = a;
    *retxCand = r;
}

// The wait of a threaded transport: none while a frame waits in the receive
// queue or an instance may send (a wake-up may have been missed), else until
// the earliest deadline. The deadlines are taken from the listed instances
// themselves, not from the minima the last timer scan stored (called in a
// step right after that scan, both give the same): a timer started after the
// scan (a delayed ack started by the frame just handled) must bound the wait,
// and one stopped since (the ack went out piggybacked) must not cut it short.
// On a threaded engine, while another thread steps (or reads the deadlines),
// that thread serves them: it runs every step that is due and looks at the
// deadlines again before its own wait, so the caller only has to wait for a
// wake-up (or a frame), within kBusyWaitMs, and never waits for the step
// lock. Work queued meanwhile is never left to this wait: whoever queues it
// claims the steps (runSteps) or wakes the server thread.
u32 DataLinkEngine::LowestTimeout() {
    if (cfg_.polled) return lowestTimeoutLocked();
    constexpr u32 kBusyWaitMs = 500;
    std::unique_lock<std::recursive_mutex> g(step_, std::try_to_lock);
    if (!g.owns_lock()) return kBusyWaitMs;
    return lowestTimeoutLocked();
}

// The earliest running deadline of the listed instances and the sync timer
// (0: none), whatever work waits. Under the lock.
u32 DataLinkEngine::earliestDeadlineLocked() {
    u32 low = 0;
    s_datalink_instance* h = head();
    u32 n = 0;
    for (s_datalink_instance* i = h; i != nullptr && n < kNumChannels; i = nextListed(i), ++n) {
        if (v1() && i != h) break;
        if (earlier(i->AuxTimer, low)) low = i->AuxTimer;
        if (earlier(i->LowestTimer, low)) low = i->LowestTimer;
    }
    if (earlier(info_->SyncTimer, low)) low = info_->SyncTimer;
    return low;
}

u32 DataLinkEngine::lowestTimeoutLocked() {
    // Under the lock: where other threads step too (the CN stand-in), they
    // change the timers meanwhile.
    Section s(*this);
    if (info_->nRxFrames > 0 || info_->RxOutp != 0) return 0;
    u32 low = 0;
    s_datalink_instance* h = head();
    u32 n = 0;
    for (s_datalink_instance* i = h; i != nullptr && n < kNumChannels; i = nextListed(i), ++n) {
        const s_datalink_instance* window = v1() ? h : i;
        if (window->NetworkLayerStatus == 1 && i->nTxPackets > 0) return 0;
        if (v1() && i != h) continue;  // version 1: only the head's timers run
        if (earlier(i->AuxTimer, low)) low = i->AuxTimer;
        if (earlier(i->LowestTimer, low)) low = i->LowestTimer;
    }
    if (__atomic_load_n(&info_->SyncRequest, __ATOMIC_ACQUIRE)) return info_->SyncTimeoutInterval;
    if (earlier(info_->SyncTimer, low)) low = info_->SyncTimer;
    if (low == 0) return kNoLimitMs;
    const i32 left = static_cast<i32>(low - ctx_.clock->now());
    return left > 0 ? static_cast<u32>(left) : 0;
}

// ---- frames ------------------------------------------------------------------------------

void DataLinkEngine::SendFrame(s_datalink_instance* i, u8 fk, u8 FrameNr, u8 FrameExpected) {
    TS_FRAME frame;
    u8* f = frame.Bytes;
    const u8 ver = info_->DataLinkVersion & 7u;
    u32 size = frameHeaderBytes(ver);
    frameSetSeq(f, FrameNr);
    frameSetAck(f, static_cast<u8>((FrameExpected + 127) & 127));
    frameSetInst(f, static_cast<u8>(i->Inst));
    if (fk == fk_data) {
        s_packet* p = packet(i->OutBuf[FrameNr % kDlWindow]);
        if (p == nullptr) return;
        // The packet holds the frame image from its length word on.
        u32 len = frameDataLength(p->data);
        if (len < 4) len = 4;
        if (len > kFrameMaxPayload + 4) len = kFrameMaxPayload + 4;
        if (ver == 1) {
            std::memcpy(f + kFramePortOffsetV1, p->data + kFramePortOffset, len - 2);
            size += len - 2;
        } else {
            std::memcpy(f + kFrameDataOffset, p->data + kFrameDataOffset, len);
            size += len;
        }
    }
    if (fk == fk_sync) __atomic_store_n(&info_->Synconized, 0, __ATOMIC_RELEASE);
    if (fk == fk_nak) i->NoNak = 0;
    frameSetWord(f, size, ver, fk);
    sealFrame(&frame);
    ToPhysicalLayer(i, &frame);
    if (__atomic_load_n(&info_->PrintDebugInfo, __ATOMIC_RELAXED) & 8) DumpFrame(1, &frame);
    if (fk == fk_data) StartAckTimer(i, FrameNr % kDlWindow);
    if (fk == fk_sync) info_->SyncTimer = deadlineIn(info_->SyncTimeoutInterval);
    i->AuxTimer = 0;
}

void DataLinkEngine::ToPhysicalLayer(s_datalink_instance* i, TS_FRAME* f) {
    TS_DATALINK_STATS& st = info_->Stats;
    const u8 kind = frameKind(f->Bytes);
    if (kind == fk_data) ++st.DataSent;
    if (kind == fk_ack) ++st.AcksSent;
    if (kind == fk_data || kind == fk_sync) i->Seqs[frameSeq(f->Bytes) % kDlWindow] = frameSeq(f->Bytes);
    if (st.Retransmitting) {
        st.Retransmitting = 0;
        ++st.DataRetransmitted;
    }
    if (deferWrite(f)) return;
    writeInPlace(f);
}

// ---- writes after the lock -------------------------------------------------------------------
//
// The steps SendHere runs in a program's own thread build their frames under
// the lock, and the transport's write (a system call that on a local peer
// also delivers the datagram) comes after the lock is released: the channel
// server's receiver and this program's other threads take the lock meanwhile
// instead of sleeping on it for the length of a write. The frames go out in
// the order they were built; a frame counts as sent (TotalBytesSent) when it
// is built, and a failed write takes its bytes back.
//
// The order holds across threads and processes too. A frame let out late
// could be taken for a new one: a data frame whose sequence number the
// peer's window has come round to again (128 numbers, a window of 64) would
// be delivered in place of the frame that now has that number, and a stale
// acknowledgement would free frames the peer never received. So frames are
// written only by the holder of the write turn (DlLock's lockWrites), one
// thread of one process at a time, and a thread that has built frames under
// the lock, before it leaves the lock:
//   - tries the turn (never waiting). Got it: it is the writer. Frames in
//     the shared outbox (DlWriteRing) were built before its own (they were
//     appended under the lock it holds), so it writes those first (up to the
//     mark it takes now), then its own, then whatever was appended after.
//   - did not get it: appends its frames to the outbox (in build order: the
//     lock serialises the appends) and leaves them to the holder, without
//     waiting. It then tries the turn once more: a holder that gave the turn
//     back in between may have looked at the outbox before the append.
//   - the outbox is full: waits for the turn (the holder is writing; it
//     never waits for the lock, so the wait ends).
// The holder, once it has written the outbox empty, gives the turn back and
// looks at the outbox once more; frames there -> it tries the turn again and
// writes them. The append's publication and the holder's second look are
// both read-modify-writes of the appended count, so one comes first: the
// look after the append sees the frames; the append after the look reads
// from it, so the give-back before the look happens before the second try
// after the append, which then finds the turn free (or taken by a newer
// holder, who looks again after its own give-back). No frame is left in
// the outbox with nobody to write it.
// Only the turn's holder takes frames out, and only a thread holding the
// lock appends, so the outbox has one producer and one consumer at any
// moment. A holder that dies leaves the turn abandoned; the next thread to
// try it owns it and writes what the outbox holds, in order (a frame the
// dead holder was writing may go out twice; a copy is a duplicate the peer's
// window drops, never a frame taken for another).
// Every process writes through a descriptor that reaches the same peer the
// same way: over UDP the other programs send on their copy of the channel
// server's socket; on the serial links only the channel server writes.
struct DataLinkEngine::Outbox {
    static constexpr u32 kFrames = 16;  // a full box is written in place, under the lock
    const DataLinkEngine* owner = nullptr;
    u32 n = 0;
    bool turn = false;  // the write turn is this thread's for these frames
    u32 mark = 0;       // outbox frames appended before the turn was taken: written ahead of these
    TS_FRAME frames[kFrames];
};

thread_local DataLinkEngine::Outbox* DataLinkEngine::tOutbox_ = nullptr;

// The box of SendHere's frames: kept by the thread until it has left every
// lock its callers hold (the write then comes from afterUnlock).
DataLinkEngine::Outbox& DataLinkEngine::threadOutbox() {
    static thread_local std::unique_ptr<Outbox> box;
    if (!box) box = std::make_unique<Outbox>();
    return *box;
}

void DataLinkEngine::BatchWrites(void (*fn)(void*), void* arg) {
    if (tOutbox_ != nullptr) {
        fn(arg);
        return;
    }
    Outbox box;
    box.owner = this;
    tOutbox_ = &box;
    fn(arg);
    tOutbox_ = nullptr;
    writeOutbox(box, false);
}

void DataLinkEngine::writeThreadOutbox(void* engine) {
    Outbox& box = threadOutbox();
    if (box.owner == engine && (box.n != 0 || box.turn))
        static_cast<DataLinkEngine*>(engine)->writeOutbox(box, false);
    box.n = 0;
}

bool DlWriteRing::append(const TS_FRAME* f, u32 n) {
    const u32 head = std::atomic_ref<u32>(appended).load(std::memory_order_relaxed);  // ours, under the lock
    if (head - writtenCount() + n > kFrames) return false;
    for (u32 k = 0; k < n; ++k)
        std::memcpy(frames[(head + k) % kFrames].Bytes, f[k].Bytes, frameWriteSize(f[k].Bytes));
    std::atomic_ref<u32>(appended).fetch_add(n, std::memory_order_acq_rel);  // a read-modify-write: see above
    return true;
}

// Under the lock, n frames built and not yet written: the turn taken (true;
// *left tells whether the frames went into the outbox meanwhile, behind every
// frame built before them), or the frames left in the outbox to the turn's
// holder (false), or, the outbox full, the turn waited for (see above).
bool DataLinkEngine::takeTurnOrLeave(const TS_FRAME* frames, u32 n, bool* left) {
    DlLock& l = *ctx_.lock;
    *left = false;
    if (l.tryLockWrites()) return true;
    DlWriteRing* ring = l.writeRing();
    if (ring == nullptr || !ring->append(frames, n)) {
        l.lockWrites();  // behind the holder, who empties the outbox
        return true;
    }
    *left = true;
    return l.tryLockWrites();  // false: the holder writes them
}

// Under the lock, before it is left with the box's frames unwritten: the
// turn, or the frames handed to its holder through the outbox (see above).
void DataLinkEngine::takeWriteTurn(Outbox& box) {
    if (box.n == 0 || box.turn) return;
    bool left = false;
    const bool mine = takeTurnOrLeave(box.frames, box.n, &left);
    if (left) box.n = 0;
    if (!mine) return;
    DlWriteRing* ring = ctx_.lock->writeRing();
    box.turn = true;
    box.mark = ring != nullptr ? ring->appendedCount() : 0;
}

// A frame built without a box (the server thread's steps, a polled step),
// under the lock: written here (counted with the bytes the transport says it
// wrote), or counted as sent and left in the outbox to the turn's holder.
void DataLinkEngine::writeInPlace(const TS_FRAME* f) {
    bool left = false;
    const bool mine = takeTurnOrLeave(f, 1, &left);
    if (left) info_->Stats.TotalBytesSent += frameWriteSize(f->Bytes);
    if (!mine) return;
    if (left) f = nullptr;  // the outbox holds it, after every frame built before it
    u32 failedBytes = 0, failures = 0;
    if (DlWriteRing* ring = ctx_.lock->writeRing())
        writeRingFrames(ring, nullptr, &failedBytes, &failures);  // all built before this one
    if (f != nullptr) {
        u32 n = 0;
        if (HwWrite(f, &n) == 0) {
            info_->Stats.TotalBytesSent += n;
        } else {
            HwExcpt();
            ++failures;
        }
    }
    giveWriteTurnBack(&failedBytes, &failures);
    takeBackFailedWrites(failedBytes, failures);
}

// The turn's holder: writes the outbox's frames in order, up to *upTo
// (a count of appended frames; one already passed writes nothing), or until
// it is empty. Counts that do not fit the ring (a section written over) drop
// what they cannot account for.
void DataLinkEngine::writeRingFrames(DlWriteRing* ring, const u32* upTo, u32* failedBytes, u32* failures) {
    for (;;) {
        const u32 from = ring->writtenCount();
        const u32 end = upTo != nullptr ? *upTo : ring->appendedCount();
        const u32 count = end - from;
        if (count == 0 || (upTo != nullptr && count > DlWriteRing::kFrames)) return;
        if (count > DlWriteRing::kFrames) {
            ring->setWritten(end);
            return;
        }
        const u32 at = from % DlWriteRing::kFrames;
        const u32 span = count < DlWriteRing::kFrames - at ? count : DlWriteRing::kFrames - at;
        writeFrames(&ring->frames[at], span, failedBytes, failures);
        ring->setWritten(from + span);
    }
}

// The holder, its own frames written: empties the outbox, gives the turn
// back and looks again (see above).
void DataLinkEngine::giveWriteTurnBack(u32* failedBytes, u32* failures) {
    DlLock& l = *ctx_.lock;
    DlWriteRing* ring = l.writeRing();
    for (;;) {
        if (ring != nullptr) writeRingFrames(ring, nullptr, failedBytes, failures);
        l.unlockWrites();
        if (ring == nullptr || ring->emptyAfterGiveBack() || !l.tryLockWrites()) return;
    }
}

// Under the lock or not (it is taken here when not held): failed writes
// take their bytes back and are recorded.
void DataLinkEngine::takeBackFailedWrites(u32 failedBytes, u32 failures) {
    if (failures == 0) return;
    Section s(*this);
    info_->Stats.TotalBytesSent -= failedBytes;
    for (u32 k = 0; k < failures; ++k) DataLinkFatalError("Error writing frames from peer");
}

bool DataLinkEngine::deferWrite(const TS_FRAME* f) {
    Outbox* box = tOutbox_;
    if (box == nullptr || box->owner != this) return false;
    if (box->n == Outbox::kFrames) writeOutbox(*box, true);
    const u32 size = frameWriteSize(f->Bytes);
    std::memcpy(box->frames[box->n].Bytes, f->Bytes, size);
    ++box->n;
    info_->Stats.TotalBytesSent += size;
    return true;
}

// Several frames go out in one batch write when the transport has one; a
// frame the batch did not take is written alone (that write may wait for
// room), and the batch goes on after it, so the order stays the built one.
// The turn goes back before the lock is asked for (failed writes): a thread
// holding the lock may be waiting for it.
void DataLinkEngine::writeOutbox(Outbox& box, bool locked) {
    if (locked) takeWriteTurn(box);
    u32 failedBytes = 0, failures = 0;
    DlWriteRing* ring = ctx_.lock->writeRing();
    if (box.turn && ring != nullptr) writeRingFrames(ring, &box.mark, &failedBytes, &failures);
    writeFrames(box.frames, box.n, &failedBytes, &failures);
    box.n = 0;
    if (box.turn) {
        box.turn = false;
        giveWriteTurnBack(&failedBytes, &failures);
    }
    takeBackFailedWrites(failedBytes, failures);
}

void DataLinkEngine::writeFrames(const TS_FRAME* frames, u32 count, u32* failedBytes, u32* failures) {
    u32 k = 0;
    while (k < count) {
        if (ctx_.driver->DevWriteMany != nullptr && count - k > 1) {
            const TS_FRAME* list[Outbox::kFrames];
            const u32 batch = count - k > Outbox::kFrames ? Outbox::kFrames : count - k;
            for (u32 j = 0; j < batch; ++j) list[j] = &frames[k + j];
            u32 written = 0;
            ctx_.driver->DevWriteMany(ctx_.driver, list, batch, &written);
            k += written > batch ? batch : written;
            if (written >= batch) continue;
        }
        const TS_FRAME* f = &frames[k++];
        u32 n = 0;
        if (HwWrite(f, &n) == 0) continue;
        HwExcpt();
        *failedBytes += frameWriteSize(f->Bytes);
        ++*failures;
    }
}

// ---- one step ------------------------------------------------------------------------------

DataLinkEngine::Picked DataLinkEngine::PickEvent(bool askTransport) {
    Picked r;
    r.inst = head();
    s_datalink_instance* auxC = nullptr;
    s_datalink_instance* retxC = nullptr;
    CheckAllTimers(&auxC, &retxC);
    info_->Tick = ctx_.clock->now();
    if (__atomic_load_n(&info_->SyncRequest, __ATOMIC_ACQUIRE)) {
        r.event = ev_sync_request;
        return r;
    }
    if (info_->bCheckTimeout) {
        i32 check = info_->bCheckTimeout;
        if (askTransport && HwIsArrivedBytes(&check) != 0) QueueRxFrames();
        info_->Tick = ctx_.clock->now();
        if (auxC != nullptr && passed(auxC->AuxTimer)) {
            auxC->AuxTimer = 0;
            info_->bCheckTimeout = 1;
            s_datalink_instance* who = nullptr;
            bool send;
            if (v1()) {
                send = EnquiryTxEvent(&who);
            } else {
                send = auxC->NetworkLayerStatus == 1 && mayTakeTx(auxC);
                who = auxC;
            }
            if (send) {
                r.event = ev_nwk_layer_rdy;
                r.inst = who;
            } else {
                ++info_->Stats.AckTimeouts;
                r.event = ev_ack_timeout;
                r.inst = auxC;
            }
            return r;
        }
    }
    info_->bCheckTimeout = 1;
    u8* frame = nullptr;
    const RxEvent e = RxFrameType(&frame);
    if (e != kRxNone) {
        r.event = static_cast<DlEvent>(e);
        r.frame = frame;
        if (e == kRxFrameArr) r.inst = &info_->DataLinkInstance[frameInst(frame)];
        return r;
    }
    if (passed(info_->SyncTimer)) {
        info_->SyncTimer = 0;
        r.event = ev_sync_timeout;
        return r;
    }
    s_datalink_instance* who = nullptr;
    if (EnquiryTxEvent(&who)) {
        r.event = ev_nwk_layer_rdy;
        r.inst = who;
        return r;
    }
    if (retxC != nullptr && passed(retxC->LowestTimer)) {
        u8 s = retxC->AckExpected;
        bool found = false;
        for (u32 n = 0; n < retxC->nBuffered && n < kDlWindow; ++n, s = seqInc(s)) {
            if (retxC->AckTimer[s % kDlWindow] == retxC->LowestTimer) {
                found = true;
                break;
            }
        }
        if (!found) {
            DataLinkFatalError("Impossible. CheckAckTimers failed at LowestTimer");
            recomputeLowest(retxC);
            return r;
        }
        StopAckTimer(retxC, s % kDlWindow);
        retxC->OldestFrame = retxC->Seqs[s % kDlWindow];
        ++info_->Stats.Timeouts;
        info_->Stats.Retransmitting = 1;
        r.event = ev_timeout;
        r.inst = retxC;
        return r;
    }
    return r;
}

void DataLinkEngine::nakListed() {
    u32 n = 0;
    for (s_datalink_instance* i = head(); i != nullptr && n < kNumChannels; i = nextListed(i), ++n) {
        if (i->NoNak == 1) SendFrame(i, fk_nak, 0, i->FrameExpected);
        if (v1()) break;
    }
}

void DataLinkEngine::frameArrival(s_datalink_instance* I, u8* F) {
    const u8 kind = frameKind(F);
    const u32 mask = __atomic_load_n(&info_->PrintDebugInfo, __ATOMIC_RELAXED);
    const bool events = (mask & 3u) == 2u;
    // 1. A lower version (RxFrameType let it through only during our own
    //    sync or as the peer's sync): adopt it and synchronise again. When
    //    the frame is the peer's own sync, that sync is the synchronisation
    //    in the lower version: it is answered below instead of being met with
    //    a sync of ours, which the peer (its own sync outstanding) would
    //    drop, and so on for ever.
    if (frameVer(F) != info_->DataLinkVersion) {
        info_->DataLinkVersion = frameVer(F);
        if (kind != fk_sync || info_->Synconized == 0) {
            releaseFrame(F);
            ForceSync(true, false);
            return;
        }
    }
    if (kind == fk_conn_nak) {
        ctx_.sink->setComErrorCode(kErrConnectionDenied);
        releaseFrame(F);
        return;
    }
    if (kind == fk_sync) {
        releaseFrame(F);
        if (info_->Synconized == 0) return;  // our own sync is outstanding
        ResetDataLink();
        I->FrameExpected = seqInc(I->FrameExpected);
        I->TooFar = seqInc(I->TooFar);
        SendFrame(I, fk_ack, 0, I->FrameExpected);
        if (events) DumpEvent(ev_ack_timeout, I, nullptr);
        if (cfg_.recoverPeerReset) confirmSession();
        else StartAuxTimer(I);
        return;
    }
    const u8 fAck = frameAck(F);
    if (judgesPeer() && info_->Synconized == 1 && !peerInStep(I, fAck)) {
        releaseFrame(F);
        return;
    }
    const u8 A = seqInc(fAck);
    if (kind == fk_nak && info_->Synconized == 1 && between(I->AckExpected, A, I->NextFrameToSend)) {
        ++info_->Stats.DataLost;
        info_->Stats.Retransmitting = 1;
        SendFrame(I, fk_data, A, I->FrameExpected);
        if (events) DumpEvent(ev_dump_nack, I, F);
    }
    while (between(I->AckExpected, fAck, I->NextFrameToSend)) {
        const u32 slot = I->AckExpected % kDlWindow;
        if (info_->Synconized == 1) {
            Section s(*this);
            const u32 off = I->OutBuf[slot];
            I->OutBuf[slot] = 0;
            if (s_packet* p = packet(off)) {
                const u8 port = framePort(p->data);
                ctx_.pool->release(off);
                if (port < kNumChannels) ctx_.sink->setLiveTimeout(port, info_->Tick);
                const u32 ch = v1() ? port : static_cast<u32>(I->Inst);
                if (ch < kNumChannels) ctx_.sink->giveTxCredit(ch);
            }
        } else {
            if (!(frameInst(F) == 0 && kind == fk_ack && fAck == I->AckExpected)) break;
            __atomic_store_n(&info_->Synconized, 1, __ATOMIC_RELEASE);
            info_->SyncTimer = 0;
        }
        StopAckTimer(I, static_cast<u8>(slot));
        ++info_->Stats.DataNotLost;
        if (I->nBuffered > 0) --I->nBuffered;
        I->AckExpected = seqInc(I->AckExpected);
    }
    if (kind != fk_data || info_->Synconized == 0) {
        releaseFrame(F);
        return;
    }
    bool startAux = false;
    const u8 seq = frameSeq(F);
    // No nak while the expected frame is here and held: sending it again
    // would not let it in sooner.
    if (seq != I->FrameExpected && I->NoNak == 1 && !I->Arrived[I->FrameExpected % kDlWindow]) {
        ++info_->Stats.AcksLost;
        SendFrame(I, fk_nak, 0, I->FrameExpected);
        if (events) DumpEvent(ev_nwk_layer_rdy, I, nullptr);
    } else {
        startAux = true;
    }
    const u32 slot = seq % kDlWindow;
    if (between(I->FrameExpected, seq, I->TooFar) && !I->Arrived[slot]) {
        I->InBuf[slot] = offsetOfHandle(F + kPacketHeaderRoom);
        I->Arrived[slot] = 1;
        if (deliverInOrder(I)) startAux = true;
    } else {
        releaseFrame(F);
    }
    if (startAux) StartAuxTimer(I);
}

bool DataLinkEngine::deliverInOrder(s_datalink_instance* I) {
    bool taken = false;
    while (I->Arrived[I->FrameExpected % kDlWindow]) {
        const u32 s = I->FrameExpected % kDlWindow;
        I->NoNak = 1;
        const u32 off = I->InBuf[s];
        if (packet(off) == nullptr) {
            I->Arrived[s] = 0;
            I->InBuf[s] = 0;
            break;
        }
        const u32 r = ctx_.sink->deliver(handleAt(off), info_->Tick);
        if (r == kDlDeliverHeld) break;  // stays in its slot, unacknowledged
        I->Arrived[s] = 0;
        I->InBuf[s] = 0;
        if (r != 0) break;
        ++info_->Stats.AcksNotLost;
        I->FrameExpected = seqInc(I->FrameExpected);
        I->TooFar = seqInc(I->TooFar);
        taken = true;
    }
    return taken;
}

// A frame held for want of room sits in its slot at FrameExpected: offered
// again at every step (a few loads per listed instance). Once it goes in, its
// sender has been kept waiting: the acknowledgement goes out at once when
// nothing more of the peer waits here (the peer may be waiting for it to
// send on) or a quarter of the window has gone in since the last one; while
// later frames still wait their turn, the delayed acknowledgement (or the
// next frame this side sends) carries it with theirs.
void DataLinkEngine::retryHeld() {
    constexpr u8 kRetriedAckEvery = kDlWindow / 4;
    if (__atomic_load_n(&info_->Synconized, __ATOMIC_ACQUIRE) != 1) return;
    for (s_datalink_instance* i = head(); i != nullptr; i = nextListed(i)) {
        if (i->Arrived[i->FrameExpected % kDlWindow]) {
            const u8 before = i->FrameExpected;
            if (deliverInOrder(i)) {
                u8& owed = retriedUnacked_[static_cast<u32>(i->Inst) % kNumChannels];
                const u32 n = owed + static_cast<u8>((i->FrameExpected - before) & 127u);
                owed = static_cast<u8>(n > 255 ? 255 : n);
                if (!i->Arrived[i->FrameExpected % kDlWindow] || owed >= kRetriedAckEvery) {
                    SendFrame(i, fk_ack, 0, i->FrameExpected);
                    owed = 0;
                } else {
                    StartAuxTimer(i);
                }
            }
        }
        if (v1()) break;
    }
}

void DataLinkEngine::handle(const Picked& p) {
    s_datalink_instance* i = p.inst;
    if (i == nullptr) {
        if (p.frame) releaseFrame(p.frame);
        return;
    }
    switch (p.event) {
    case ev_frame_arr:
        frameArrival(i, p.frame);
        break;
    case ev_higher_ver:
    case ev_cksum_err:
        releaseFrame(p.frame);
        nakListed();
        break;
    case ev_timeout:
        if (i->OldestFrame == kNoOldest) break;
        if (judgesPeer() && !oldestUnanswered(i)) break;
        SendFrame(i, fk_data, i->OldestFrame, i->FrameExpected);
        break;
    case ev_sync_timeout:
        SendFrame(i, fk_sync, 0, i->FrameExpected);
        break;
    case ev_sync_request: {
        ResetDataLink();
        s_datalink_instance* h = head();
        ++h->nBuffered;
        SendFrame(h, fk_sync, h->NextFrameToSend, h->FrameExpected);
        h->NextFrameToSend = seqInc(h->NextFrameToSend);
        break;
    }
    case ev_nwk_layer_rdy: {
        ++i->nBuffered;
        i->OutBuf[i->NextFrameToSend % kDlWindow] = i->LastTxPacket;
        i->LastTxPacket = 0;
        SendFrame(i, fk_data, i->NextFrameToSend, i->FrameExpected);
        i->NextFrameToSend = seqInc(i->NextFrameToSend);
        break;
    }
    case ev_ack_timeout:
        SendFrame(i, fk_ack, 0, i->FrameExpected);
        break;
    default:
        break;
    }
}

u32 DataLinkEngine::DataLink() {
    if (cfg_.polled) {
        ctx_.lock->lock();
        stepLocked(true);
        ctx_.lock->unlock();
        return Exit_DLServer_.load();
    }
    // The transport is asked (and waited for, until the earliest deadline or a
    // wake-up) as the step's first action, with no step lock held. While a
    // synchronisation is asked for the step performs it without a wait.
    if (!__atomic_load_n(&info_->SyncRequest, __ATOMIC_ACQUIRE)) {
        i32 check = 1;
        if (HwIsArrivedBytes(&check) != 0) QueueRxFrames();
    }
    std::lock_guard<std::recursive_mutex> g(step_);
    Section s(*this);
    stepLocked(false);
    return Exit_DLServer_.load();
}

namespace {
thread_local bool tSendingHere = false;  // this thread runs SendHere's steps
}  // namespace

// A packet just queued in a process other than the channel server's, whose
// transport sends from there: its steps run here, under the lock, instead
// of a wake-up of DLServer. The server's waits are bounded by the earliest
// deadline they saw; when these steps leave an earlier one (the first frame
// sent after a quiet spell starts its retransmission timer) it is woken all
// the same. Not while the debug logs are written (the channel server's
// files show every frame) or a synchronisation is due (the server's).
bool DataLinkEngine::SendHere() {
    if (cfg_.polled || cfg_.creation) return false;
    if (tSendingHere) return true;  // a packet queued by these very steps: the loop below sends it
    if (__atomic_load_n(&info_->PrintDebugInfo, __ATOMIC_RELAXED) != 0 ||
        __atomic_load_n(&info_->SyncRequest, __ATOMIC_ACQUIRE) != 0 || Exit_DLServer_.load() != 0)
        return false;
    bool done = false, kept = false;
    return stepsHere(&done, &kept) && done && kept;
}

// This thread's steps (SendHere, ReceiveHere), their frames written and
// their credit wake-ups given once the global lock is left. False with no
// step made: a mark left by a program that died in its steps is the
// server's to act on (its next step resynchronises). done: the steps left
// nothing due; kept: they left no deadline earlier than the one before.
bool DataLinkEngine::stepsHere(bool* done, bool* kept) {
    Outbox& box = threadOutbox();
    if (box.owner != this) {
        if ((box.n != 0 || box.turn) && box.owner != nullptr) writeThreadOutbox(const_cast<DataLinkEngine*>(box.owner));
        box.n = 0;
        box.owner = this;
    }
    {
        Section s(*this);
        if (std::atomic_ref<u8>(info_->bStepUnderWay).load(std::memory_order_relaxed) != 0) return false;
        const u32 before = earliestDeadlineLocked();
        ctx_.sink->holdWakes();
        tOutbox_ = &box;
        *done = stepsHereLocked();
        tOutbox_ = nullptr;
        *kept = !earlier(earliestDeadlineLocked(), before);
        takeWriteTurn(box);
    }
    ctx_.sink->releaseWakes();
    // Callers that hold the lock (send_to_port) have the frames written once
    // they leave it; frames built meanwhile join the same box, in order.
    if ((box.n != 0 || box.turn) && !ctx_.lock->afterUnlock(&DataLinkEngine::writeThreadOutbox, this))
        writeOutbox(box, false);
    return true;
}

bool DataLinkEngine::stepsHereLocked() {
    constexpr u32 kMaxSteps = 64;
    tSendingHere = true;
    bool done = false;
    // Marked for the whole of the steps: a program killed in them leaves
    // the mark, and whoever steps next resynchronises the link.
    std::atomic_ref<u8>(info_->bStepUnderWay).store(1, std::memory_order_relaxed);
    for (u32 k = 0; k < kMaxSteps && !done; ++k) {
        stepLocked(false);
        done = lowestTimeoutLocked() != 0;
    }
    std::atomic_ref<u8>(info_->bStepUnderWay).store(0, std::memory_order_relaxed);
    tSendingHere = false;
    return done;
}

// ---- frames read where they are awaited --------------------------------------------------

bool DataLinkEngine::MayReceiveHere() {
    return !cfg_.polled && !cfg_.creation && Exit_DLServer_.load() == 0 &&
           __atomic_load_n(&info_->PrintDebugInfo, __ATOMIC_RELAXED) == 0 && GetDataLinkReady();
}

// The frames are in the receive queue already (the transport's deliver);
// whatever of them is not handled here is DLServer's, which is woken.
bool DataLinkEngine::ReceiveHere() {
    bool done = false, kept = false;
    if (MayReceiveHere() && !tSendingHere) stepsHere(&done, &kept);  // no step made: done stays false
    if (!done) HwResume();
    return done;
}

u32 DataLinkEngine::EarliestDeadline() {
    Section s(*this);
    return earliestDeadlineLocked();
}

void DataLinkEngine::StepHere() {
    if (cfg_.polled) return;
    runSteps();
}

// Steps until nothing is left to do now, in whichever thread comes first.
// The step state (stepping_) says who steps:
//
//   idle (0) --claimSteps--> stepping (1) --claimSteps by another--> again (2)
//   stepping --releaseSteps--> idle        again --releaseSteps--> stepping
//
// A thread that finds another one stepping only asks it to look again, and
// goes back to its own wait: the stepping thread runs every step that has
// work before it gives the state up, and looks again when asked, so no work
// queued before a claim is left behind. Only the stepping thread takes the
// step lock for steps; the others never wait for it.
// Bounded: the work a frame brings (its delivery, the packets it frees to
// send) is a few steps; past the bound what is left is the server thread's.
void DataLinkEngine::runSteps() {
    constexpr u32 kMaxSteps = 256;
    if (!claimSteps()) return;
    do {
        if (Exit_DLServer_.load() != 0) {
            stepping_.store(0);
            return;
        }
        bool idle = false;
        {
            std::lock_guard<std::recursive_mutex> g(step_);
            // Each step's frames are written after its lock (writeOutbox),
            // in the order built; the step lock keeps the next step behind.
            Outbox box;
            box.owner = this;
            for (u32 k = 0; k < kMaxSteps && !idle; ++k) {
                ctx_.sink->holdWakes();
                {
                    Section s(*this);
                    tOutbox_ = &box;
                    stepLocked(false);
                    tOutbox_ = nullptr;
                    idle = lowestTimeoutLocked() != 0 || Exit_DLServer_.load() != 0;
                    takeWriteTurn(box);
                }
                ctx_.sink->releaseWakes();
                writeOutbox(box, false);
            }
        }
        if (!idle) HwResume();
    } while (releaseSteps());
}

// True: this thread is now the stepping one; false: the stepping thread
// has been asked to look again (or was asked already).
bool DataLinkEngine::claimSteps() {
    u32 s = stepping_.load();
    for (;;) {
        if (s == 2) return false;
        if (stepping_.compare_exchange_weak(s, s == 0 ? 1u : 2u)) return s == 0;
    }
}

// Gives the stepping up; true when asked to look again meanwhile (the
// thread then steps on).
bool DataLinkEngine::releaseSteps() {
    u32 s = 1;
    if (stepping_.compare_exchange_strong(s, 0)) return false;
    stepping_.store(1);
    return true;
}

void DataLinkEngine::stepLocked(bool askTransport) {
    bDLServerCheck_.store(true, std::memory_order_relaxed);
    // Steps of another program that died in the middle of them (the mark is
    // cleared before the lock is left): the windows may be half changed, so
    // the link starts afresh, as after a reset of the CN.
    if (!tSendingHere && std::atomic_ref<u8>(info_->bStepUnderWay).exchange(0, std::memory_order_relaxed) != 0) {
        DumpPrint("A program ended in the middle of a data-link step: link resynchronised");
        ForceSync(true, false);
    }
    const Picked p = PickEvent(askTransport);
    const u32 mask = __atomic_load_n(&info_->PrintDebugInfo, __ATOMIC_RELAXED);
    if (mask & 1u)
        PrintStatistics();
    else if ((mask & 2u) && p.event != ev_none)
        DumpEvent(p.event, p.inst, p.frame);
    handle(p);
    if (p.inst != nullptr) p.inst->NetworkLayerStatus = p.inst->nBuffered < kDlWindow ? 1 : 0;
    retryHeld();
    info_->LastRxFrame = 0;
    noteReadiness();
}

void DataLinkEngine::signalState() {
    { std::lock_guard<std::mutex> g(stateM_); }
    stateCv_.notify_all();
}

// One load and compare per step; the signal only when readiness changed.
void DataLinkEngine::noteReadiness() {
    const bool ready = GetDataLinkReady();
    if (readyNoted_.load(std::memory_order_relaxed) == ready) return;
    readyNoted_.store(ready, std::memory_order_relaxed);
    signalState();
}

// Readiness as a whole step left it: inside the step that starts a
// synchronisation the link looks ready for a moment (reset, sync not yet
// sent), which must not end the wait.
bool DataLinkEngine::awaitReady(u32 timeoutMs) {
    if (cfg_.polled) return true;
    const auto ready = [&] { return readyNoted_.load(std::memory_order_relaxed) && GetDataLinkReady(); };
    std::unique_lock<std::mutex> g(stateM_);
    stateCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return ready() || serverDone_.load(); });
    return ready();
}

bool DataLinkEngine::GetDataLinkReady() {
    if (cfg_.polled) return true;
    return __atomic_load_n(&info_->Synconized, __ATOMIC_ACQUIRE) == 1 &&
           __atomic_load_n(&info_->SyncRequest, __ATOMIC_ACQUIRE) == 0;
}

void DataLinkEngine::EnablePrintDebugInfo(u32 dMask) {
    __atomic_store_n(&info_->PrintDebugInfo, dMask, __ATOMIC_RELAXED);
}

// ---- server thread and stop ------------------------------------------------------------------

void DataLinkEngine::serverLoop() {
    if (cfg_.polled) {
        while (Exit_DLServer_.load() == 0) {
            bDLServerCheck_.store(false, std::memory_order_relaxed);
            {
                // The 20 ms pause, cut short only by the stop.
                std::unique_lock<std::mutex> g(stateM_);
                stateCv_.wait_for(g, std::chrono::milliseconds(20), [&] { return Exit_DLServer_.load() != 0; });
            }
            if (Exit_DLServer_.load() != 0) break;
            if (bDLServerCheck_.load(std::memory_order_relaxed)) continue;
            if (DataLink() != 0) break;
        }
    } else {
        // The wait in DevCtrl (until the earliest deadline or a wake-up),
        // then every step that has work, unless the receiver is stepping
        // already (it then does this work too).
        while (Exit_DLServer_.load() == 0) {
            if (!__atomic_load_n(&info_->SyncRequest, __ATOMIC_ACQUIRE)) {
                i32 check = 1;
                if (HwIsArrivedBytes(&check) != 0) QueueRxFrames();
            }
            runSteps();
        }
    }
    serverDone_.store(true);
    signalState();
}

u32 DataLinkEngine::startServer() {
    if (cfg_.waitInitSyncMs) std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.waitInitSyncMs));
    Exit_DLServer_.store(0);
    serverDone_.store(false);
    {
        // A link started without a synchronisation is ready before any step.
        std::lock_guard<std::recursive_mutex> g(step_);
        noteReadiness();
    }
    // On a threaded transport the first step (the synchronisation's frame)
    // is made here: the CN's answer is on its way while the server thread
    // starts, which then finds it and goes on.
    if (!cfg_.polled) runSteps();
    try {
        server_ = std::thread([this] { serverLoop(); });
    } catch (...) {
        serverDone_.store(true);
        return kErrInstallLptserverError;
    }
    // The pause after the start gives the engine its first synchronisation;
    // it ends as soon as the link is ready (at once without INITSYNC).
    if (cfg_.waitEndSyncMs) awaitReady(cfg_.waitEndSyncMs);
    return 0;
}

// The server thread is stopped and joined first: it must not step on a closed
// transport or write to a closed log.
void DataLinkEngine::TerminateDataLink() {
    if (terminated_) return;
    terminated_ = true;
    Exit_DLServer_.store(1);
    bool closed = false;
    if (server_.joinable()) {
        // One wake-up reaches a threaded server in its wait (the semaphore
        // counts it), the signal a polled one in its pause; the server's end
        // is signalled.
        HwResume();
        signalState();
        bool done;
        {
            std::unique_lock<std::mutex> g(stateM_);
            done = stateCv_.wait_for(g, std::chrono::milliseconds(2000), [&] { return serverDone_.load(); });
        }
        if (!done) {
            // A transport that ignores the wake-up is woken by its close.
            HwClose();
            closed = true;
        }
        server_.join();
    }
    log_.close();
    if (!closed && started_) HwClose();
}

u32 DataLinkEngine::packetsHeld() {
    Section s(*this);
    u32 n = 0;
    for (u32 off = info_->RxOutp, k = 0; off != 0 && k < kNumPackets; ++k) {
        s_packet* p = packet(off);
        if (p == nullptr) break;
        ++n;
        off = p->next;
    }
    for (auto& i : info_->DataLinkInstance) {
        for (u32 s = 0; s < kDlWindow; ++s) {
            if (i.OutBuf[s]) ++n;
            if (i.Arrived[s] && i.InBuf[s]) ++n;
        }
        for (u32 s = 0; s < kDlMaxTxQueue; ++s)
            if (i.TxQueue[s]) ++n;
    }
    return n;
}

std::string DataLinkEngine::checkInvariants() {
    Section s(*this);
    for (auto& i : info_->DataLinkInstance) {
        const u8 out = static_cast<u8>(i.NextFrameToSend - i.AckExpected) & 127u;
        if (out != i.nBuffered || i.nBuffered > kDlWindow)
            return "window of instance " + std::to_string(i.Inst);
        if (i.TooFar != ((i.FrameExpected + kDlWindow) & 127u))
            return "receive window of instance " + std::to_string(i.Inst);
    }
    return {};
}
