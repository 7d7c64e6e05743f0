// Channels, client side: the channel locks, the record maintenance (limits,
// credits, live deadlines), the open and close handshakes, sends, waits,
// synchronous requests, the sync and asynchronous channel reservations, the
// channel status and the freeze used around a reset of the CN.
//
// Callers: every service of the library (a request and its reply per call),
// programs that use channels directly; any thread of any process.
//
// Client record states (status / error), with the function that moves them:
//
//   closed --OpenClientChannel--> opening --ch_ack|ch_op_ack--> open
//   opening --ch_nack|ch_wt_rst--> opening (1,000 ms pause, ch_open again)
//   opening --deadline or failure--> closed (one ch_close when ch_open went out)
//   open --CloseClientChannel--> closing --ch_ack|ch_cl_ack|error 3|deadline--> closed
//   not closed --ch_nack--> error 2 (calls give 4183)
//   not closed --link reset or live time-out--> error 3 (calls give 4208)
//
// Invariants:
//  1. Record fields change only under the global lock; the channel lock is
//     taken before the global lock, never after it.
//  2. Every packet handed to a function here is queued, sent or released.
//  3. A synchronous request never takes a reply that was queued before it was
//     sent (stale replies are dropped first).
//  4. No wait holds the global lock: polled waits step the link under it and
//     sleep without it.
// The channel lock is the record's named mutex in every mode: in polled mode a
// request then holds its channel and never the global lock across a sleep, so
// other processes and threads keep stepping the link and using other channels.
#include "AreaAddress.h"
#include "ChanInternal.h"

#include "Edge.h"
#include "PacketHolder.h"
#include "QrEnv.h"
#include "ServerMark.h"
#include "Win32.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

Win::Handle gChanMutex[kNumChanRecords] = {};
// One byte per record, 1 while a time-out setting waits for its ch_ack: the
// named mapping "hChanSetTimeout", shared because the answer is handed over
// in whichever process steps the link.
Win::Handle gSetTimeoutMap = nullptr;
u8* gSetTimeout = nullptr;

void markTimeoutSetting(u32 record, bool pending) {
    if (gSetTimeout != nullptr && validRecord(record))
        std::atomic_ref<u8>(gSetTimeout[record]).store(pending ? 1 : 0, std::memory_order_relaxed);
}

u32 mapCloseResult(u32 e) { return (e == 0 || e == kErrTimeoutExpired) ? e : kErrPortNotReady; }

// Takes a free packet waiting at most until the deadline.
u32 freePacketUntil(u8** h, const Deadline& d) {
    if (d.infinite) return pend_free_packet(h, 0, 0);
    u32 left = d.leftMs();
    if (left == 0) return accept_free_packet(h, 0) == 0 ? 0 : kErrTimeoutExpired;
    return pend_free_packet(h, left, 0);
}

// Drops everything queued on a record's port, giving the credit back.
void dropQueued(u32 record) {
    u8* h = nullptr;
    {
        GlobalLock g;
        dropPortReply(record);
        if (gProc.PRam->port_array[record].packet_queue.head == 0) return;  // the usual case
    }
    while (accept_from_port(record, &h) == 0) release_packet(h);
}

u32 checkReadable(u32 handle) {
    if (!validRecord(handle) || gProc.PRam == nullptr) return kErrInvalidPortNumber;
    GlobalLock g;
    const s_chan& c = chanRec(handle);
    if (c.ChannelError == kErrLinkReset) return kErrDatalinkChannelResyncronized;
    if (c.ChannelError == kErrNacked) return kErrPortNotReady;
    if (c.ChannelStatus != kStatusOpen && c.ChannelStatus != kStatusOpening) return kErrPortNotReady;
    return 0;
}

// A packet taken from a channel's port: data is delivered (4187 when the peer
// asked to close), anything else is released.
u32 deliver(u32 handle, u8* h, uint8_t** packet, uint32_t* length) {
    if (packetCommand(h) != ch_data) {
        release_packet(h);
        GlobalLock g;
        return chanRec(handle).ChannelError == kErrLinkReset ? kErrDatalinkChannelResyncronized
                                                              : kErrPortNotReady;
    }
    *packet = h;
    if (length) *length = payloadLength(h);
    GlobalLock g;
    return chanRec(handle).ChannelError == kErrPeerClose ? kErrRequestChannelClosure : 0;
}

void stepLink() {
    GlobalLock g;
    dlStep();
}

}  // namespace

// ---- waits -------------------------------------------------------------------------

void pauseUntil(u32 ms, const Deadline& d) {
    u32 left = d.leftMs();
    GlobalLockSuspend unlocked;
    Win::pauseMs(left < ms ? left : ms);
}

namespace {

// Another thread of the namespace sleeps on a port (under the global lock).
bool othersWaitOnPorts(u32 record) {
    const s_port* ports = gProc.PRam->port_array;
    for (u32 p = 0; p < kNumPorts; ++p)
        if (p != record && (ports[p].packet_queue.suspended != 0 || ports[p].packet_queue.h_suspended != 0))
            return true;
    return false;
}

// The claim passed on by a thread that waits no more (under the global
// lock): straight to a thread offered as its candidate that still waits on
// its port, which the post wakes (the first one after record, so that every
// reader gets its turn); with none, back to the channel server's receiver,
// which reads on when another thread waits for a frame. ownPort: the
// record's own port is a candidate too (the claim of a thread that did not
// wait on that port: a sender waiting for credit, whose reader may wait there).
void passOnClaim(u32 record, DataLinkSeam& link, bool ownPort = false) {
    s_port* ports = gProc.PRam->port_array;
    for (u32 k = ownPort ? 0 : 1; k < kNumPorts; ++k) {
        const u32 p = (record + k) % kNumPorts;
        s_packet_queue& q = ports[p].packet_queue;
        // One waiter, on the normal semaphore, with nothing queued: the
        // post reaches the candidate itself.
        if (q.suspended != 1 || q.h_suspended != 0 || q.head != 0) continue;
        if (!link.handReceive(p)) continue;
        wakeQueue(q, false);
        return;
    }
    link.releaseReceive(othersWaitOnPorts(ownPort ? kNumPorts : record));
}

enum class PortWait { kPacket, kTimeout, kClaim, kNoOffer };

// The wait of a thread refused the claim: on its port, offered as the next
// claimant, and looking at the claim each time it wakes (at least every
// kLookMs): a frame comes to its port, or the claim is handed to it (the
// post of passOnClaim), or it finds the claim free and takes it. All under
// the global lock, given up only by the wait itself, so a claim given back
// before the offer is seen at the first look and one passed on after it
// finds the offer.
PortWait awaitPortOrClaim(u32 record, u8** handle, const Deadline& d, DataLinkSeam& link) {
    constexpr u32 kLookMs = 100;
    GlobalLock g;
    if (!link.offerReceive(record)) return PortWait::kNoOffer;
    PortWait r;
    for (;;) {
        if (accept_from_port(record, handle) == 0) {
            r = PortWait::kPacket;
            break;
        }
        if (link.receiveHandedHere() || link.claimReceive()) {
            r = PortWait::kClaim;
            break;
        }
        if (d.passed()) {
            r = PortWait::kTimeout;
            break;
        }
        const u32 left = d.leftMs();
        const u32 ms = left < kLookMs ? (left == 0 ? 1 : left) : kLookMs;
        waitOnQueue(gProc.PRam->port_array[record].packet_queue, false, ms);
    }
    // A claim handed over as the wait ended is passed on at once.
    if (link.withdrawReceive(record) && r != PortWait::kClaim) passOnClaim(record, link);
    return r;
}

// The wait of a thread that reads the link's frames itself (the seam's
// receive claim): the port and the frames read but not yet handled are
// looked at under one take of the global lock, so a frame is either there
// or still to be read by this thread; then the transport is waited for, at
// most kLookMs at a time (a link reset made elsewhere is seen then). A
// thread that finds the claim taken waits on its port for the frame the
// claimant reads for it, or for the claim. False: the claim was not to be
// had, or the transport went; the port is waited on.
bool awaitOwnFrame(u32 record, u8** handle, const Deadline& d, u32* result) {
    constexpr u32 kLookMs = 50;
    if (lockState().hTlsINTLev != 0) return false;  // the caller's lock is given up only by the port's wait
    DataLinkSeam& link = dataLinkSeam();
    if (!link.claimReceive()) {
        switch (awaitPortOrClaim(record, handle, d, link)) {
        case PortWait::kPacket:
            *result = 0;
            return true;
        case PortWait::kTimeout:
            *result = kErrTimeoutExpired;
            return true;
        case PortWait::kNoOffer:
            return false;
        case PortWait::kClaim:
            break;
        }
    }
    bool done = false;
    for (;;) {
        bool queued;
        {
            GlobalLock g;
            if (accept_from_port(record, handle) == 0) {
                *result = 0;
                done = true;
                break;
            }
            queued = link.framesQueued();
        }
        if (d.passed()) {
            *result = kErrTimeoutExpired;
            done = true;
            break;
        }
        if (queued) {
            if (link.stepReceived()) continue;
            break;  // the server thread steps them: the port is waited on
        }
        const u32 left = d.leftMs();
        if (link.receiveHere(left < kLookMs ? (left == 0 ? 1 : left) : kLookMs) < 0) break;
    }
    {
        GlobalLock g;
        passOnClaim(record, link);
    }
    return done;
}

}  // namespace

bool claimLinkReceive() {
    if (lockState().hTlsINTLev != 0) return false;  // a caller's lock would be held over the reads
    return dataLinkSeam().claimReceive();
}

u32 readLinkHere(u32 ms) {
    DataLinkSeam& link = dataLinkSeam();
    bool queued;
    {
        GlobalLock g;
        queued = link.framesQueued();
    }
    if (queued) return link.stepReceived() ? 1 : 2;
    return link.receiveHere(ms) < 0 ? 2 : 0;
}

void giveLinkReceiveBack(u32 record) {
    GlobalLock g;
    passOnClaim(record, dataLinkSeam(), true);
}

u32 receiveFromPort(u32 record, u8** handle, const Deadline& d) {
    *handle = nullptr;
    if (dlPolled()) {
        for (;;) {
            stepLink();
            if (accept_from_port(record, handle) == 0) return 0;
            if (d.passed()) return kErrTimeoutExpired;
            GlobalLockSuspend unlocked;
            Win::pauseMs(kIdlePollMs);
        }
    }
    if (u32 e = 0; awaitOwnFrame(record, handle, d, &e)) return e;
    if (d.infinite) return pend_from_port(record, handle, 0);
    u32 left = d.leftMs();
    if (left == 0) return accept_from_port(record, handle) == 0 ? 0 : kErrTimeoutExpired;
    return pend_from_port(record, handle, left);
}

u32 openChanTimeoutMs() {
    i32 v = ENVGetProfileInt("COM", "OPENCHTIMEOUT", 5000);
    return v < 0 ? 5000u : static_cast<u32>(v);
}

// ---- locks ---------------------------------------------------------------------------

void InitSyncChannelsCriticalSection() {
    for (u32 r = 0; r < kNumChanRecords; ++r) {
        if (gChanMutex[r] != nullptr) continue;
        char name[40];
        std::snprintf(name, sizeof name, "hChanCriticalSection%u", r);
        gChanMutex[r] = Win::createMutex(name, false);
    }
    if (gSetTimeoutMap == nullptr) {
        bool created = false;
        gSetTimeoutMap = Win::createMapping("hChanSetTimeout", kNumChanRecords, &created);
        void* v = gSetTimeoutMap ? Win::mapView(gSetTimeoutMap) : nullptr;
        if (v == nullptr && gSetTimeoutMap != nullptr) {
            Win::closeHandle(gSetTimeoutMap);
            gSetTimeoutMap = nullptr;
        }
        gSetTimeout = static_cast<u8*>(v);
    }
}

void CloseChannelsCriticalSection() {
    for (auto& m : gChanMutex) {
        if (m) Win::closeHandle(m);
        m = nullptr;
    }
    if (gSetTimeout != nullptr) Win::unmapView(gSetTimeout);
    if (gSetTimeoutMap != nullptr) Win::closeHandle(gSetTimeoutMap);
    gSetTimeout = nullptr;
    gSetTimeoutMap = nullptr;
}

void LeaveChannelsCriticalSectionToExit() {
    for (Win::Handle m : gChanMutex)
        if (m) Win::leaveHandleToExit(m);
    if (gSetTimeoutMap != nullptr) Win::leaveHandleToExit(gSetTimeoutMap);
}

// Unknown (the mapping not had) counts as pending: the answer is kept.
bool timeoutSettingPending(u32 record) {
    if (gSetTimeout == nullptr || !validRecord(record)) return true;
    return std::atomic_ref<u8>(gSetTimeout[record]).load(std::memory_order_relaxed) != 0;
}

u32 EnterChannelCriticalSection(u32 record) {
    if (!validRecord(record) || gChanMutex[record] == nullptr) return 0;
    u32 r = Win::waitOne(gChanMutex[record], Win::kInfinite);
    if (r == Win::kWaitAbandoned) FreeChannel(record);  // its owner died mid-request
    else if (r != Win::kWaitObject0) return 0;
    return 1;
}

void LeaveChannelCriticalSection(u32 record, u32 level) {
    if (level != 0 && validRecord(record) && gChanMutex[record]) Win::releaseMutex(gChanMutex[record]);
}

NXAPI uint32_t FreezeChannels(void) {
    return edgeCode([&]() -> uint32_t {
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        const u32 limitMs = openChanTimeoutMs();
        for (u32 r = 0; r < kNumChanRecords; ++r) {
            bool async;
            {
                GlobalLock g;
                s_chan& c = chanRec(r);
                async = c.ChannelMode == 1 && c.ChannelStatus != kStatusClosed;
                if (async && c.ChannelError != kErrLinkReset) c.ChannelError = kErrPeerClose;
            }
            // The owner sees 4187 and closes; the wait holds no lock and is bounded.
            Deadline d(limitMs);
            while (async && !d.passed()) {
                {
                    GlobalLock g;
                    const s_chan& c = chanRec(r);
                    if (c.ChannelStatus == kStatusClosed || c.ChannelError == kErrLinkReset) break;
                }
                Win::sleepMs(10);
            }
            EnterChannelCriticalSection(r);
        }
        return 0;
    });
}

NXAPI uint32_t UnFreezeChannels(void) {
    return edgeCode([&]() -> uint32_t {
        for (u32 r = 0; r < kNumChanRecords; ++r) LeaveChannelCriticalSection(r, 1);
        return 0;
    });
}

// ---- record maintenance -----------------------------------------------------------------

void FreeChannel(u32 record) {
    if (!validRecord(record) || gProc.PRam == nullptr) return;
    GlobalLock g;
    free_port(record);
    s_chan& c = chanRec(record);
    c.nAvailableRxPacket = c.MaxAvailableRequest;
}

namespace {

// A client channel given up (closed, or its open failed): its port emptied
// and its record free and closed.
void closeRecord(u32 record) {
    FreeChannel(record);
    {
        GlobalLock g;
        s_chan& c = chanRec(record);
        c.ChannelType = kTypeFree;
        c.ChannelStatus = kStatusClosed;
        c.ChannelError = kErrNone;
    }
    chanLogRecord(record);
}

}  // namespace

void SetChannelLiveTimeout(u32 record, u32 tick) {
    if (!validRecord(record)) return;
    GlobalLock g;
    s_chan& c = chanRec(record);
    c.ChannelLiveTimeOut = tick + c.ChannelLiveTime;
}

u32 _SetChannelTimeout(u32 record, u32 periodMs) {
    if (!validRecord(record)) return kErrInvalidPortNumber;
    GlobalLock g;
    s_chan& c = chanRec(record);
    c.ChannelLiveTime = periodMs == 0xFFFFFFFFu ? 0 : periodMs;
    c.ChannelLiveTimeOut = Win::tickCount() + c.ChannelLiveTime;
    return 0;
}

u32 ConvServerChannel(u32 record) {
    return localMode() && record >= kNumChannels ? record - kNumChannels : record;
}
u32 ConvClientChannel(u32 record) {
    return localMode() && record < kNumChannels ? record + kNumChannels : record;
}

u32 setChannelLimits(u32 record, u32 requests, bool withTxQueue) {
    if (!validRecord(record)) return kErrInvalidPortNumber;
    if (requests == 0 || requests > kMaxRequests) return kErrOutOfQueueSpace;
    GlobalLock g;
    settlePortReply(record);  // a kept reply counts as queued
    s_chan& c = chanRec(record);
    u32 waiting = 0;
    if (!localMode() && withTxQueue) {
        u32 e = dataLinkSeam().allocTxQueue(record, requests, &waiting);
        if (e != 0) return e;
    }
    const i32 n = static_cast<i32>(requests);
    c.nAvailableRxPacket = n - (c.MaxAvailableRequest - c.nAvailableRxPacket);
    c.nAvailableTxPacket = n - static_cast<i32>(waiting);
    c.MaxAvailableRequest = n;
    creditReturned(record);
    return 0;
}

NXAPI uint32_t SetChannelLimits(uint32_t record, uint32_t requests, uint32_t withTxQueue) {
    return edgeCode([&]() -> uint32_t {
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        return setChannelLimits(record, requests, withTxQueue != 0);
    });
}

// ---- client side -----------------------------------------------------------------------

namespace {

// One client open: the record claimed (under its channel lock, held to the
// end), the ch_open sent once the link is ready, the answer awaited, with a
// refusal answered by a pause and a new ch_open, until the deadline. The
// first ch_open may be sent apart from the wait for its answer (sendFirst),
// so that several opens are in flight at once (openClientChannels).
class ClientOpen {
public:
    ClientOpen(u32 id, u32 mode, u32 requests, u32 timeoutMs)
        : id_(id), mode_(mode), requests_(requests), timeoutMs_(timeoutMs) {}
    ClientOpen(const ClientOpen&) = delete;
    ClientOpen& operator=(const ClientOpen&) = delete;

    // The record closed and free becomes an opening client. 0, 4176 or 4182
    // (then nothing was sent and the record is untouched).
    u32 claim();
    // Sends the first ch_open now when the link is ready; false when that
    // failed (run then ends with the failure).
    bool sendFirst();
    // The open to its end: 0 with *handle set, or the failure with the
    // record free again.
    u32 run(u32* handle);

    u32 record() const { return r_; }

private:
    bool sendOpen();

    u32 id_, mode_, requests_, timeoutMs_;
    u32 r_ = 0;
    std::optional<ChannelLock> lock_;
    std::optional<Deadline> d_;
    bool openDue_ = true, sentOpen_ = false, failed_ = false;
    u32 result_ = 0;
};

u32 ClientOpen::claim() {
    if (id_ >= kNumChannels) return kErrInvalidPortNumber;
    if (gProc.PRam == nullptr) return kErrNotInizializedResource;
    r_ = localMode() ? id_ + kNumChannels : id_;
    s_chan& c = chanRec(r_);
    // In use: not closed, and not broken by a link reset (which an open resets).
    auto inUse = [&c] { return c.ChannelStatus != kStatusClosed && c.ChannelError != kErrLinkReset; };
    // A record in use is refused before its channel lock is waited for: its
    // owner may hold that lock for a whole request, which an open that
    // cannot have the record must not wait out.
    {
        GlobalLock g;
        if (inUse()) return kErrPortAlreadyUsed;
    }
    lock_.emplace(r_);
    {
        GlobalLock g;
        if (inUse()) {
            lock_.reset();
            return kErrPortAlreadyUsed;
        }
        if (c.ChannelError == kErrLinkReset) {
            FreeChannel(r_);
            c.ChannelStatus = kStatusClosed;
        }
        markTimeoutSetting(r_, false);
        dropPortReply(r_);  // one left by an earlier opening of the record is not this one's
        c.ChannelPendingOperation = 0;
        c.ChannelLiveTime = 0;
        c.ChannelLiveTimeOut = 0;
        c.ChannelMode = static_cast<i32>(mode_);
        c.ChannelType = kTypeClient;
        c.ChannelStatus = kStatusOpening;
        c.ChannelError = kErrNone;
        markChannelOwner(r_);
    }
    chanLogRecord(r_);
    d_.emplace(timeoutMs_);
    return 0;
}

bool ClientOpen::sendOpen() {
    u32 e = setChannelLimits(r_, requests_, true);
    u8* h = nullptr;
    if (e == 0) e = freePacketUntil(&h, *d_);
    if (e == 0) {
        packetCommand(h) = ch_open;
        h[0] = static_cast<u8>(mode_);
        putU32(h + 1, dlVersion() == 1 && requests_ > 30 ? 30 : requests_);
        e = sendToPeer(r_, h, 5);
    }
    if (e != 0) {
        result_ = e;
        failed_ = true;
        return false;
    }
    sentOpen_ = true;
    openDue_ = false;
    return true;
}

bool ClientOpen::sendFirst() {
    if (failed_ || !openDue_ || !dlReady()) return !failed_;
    return sendOpen();
}

u32 ClientOpen::run(u32* handle) {
    s_chan& c = chanRec(r_);
    const Deadline& d = *d_;
    bool opened = false;
    while (!failed_) {
        {
            GlobalLock g;
            if (c.ChannelError == kErrLinkReset) {
                c.ChannelError = kErrNone;
                openDue_ = true;
            }
        }
        if (!dlReady()) {
            if (d.passed()) break;
            pauseUntil(kRetryPauseMs, d);
            continue;
        }
        if (openDue_ && !sendOpen()) break;
        u8* in = nullptr;
        u32 e = receiveFromPort(r_, &in, d);
        if (e == kErrTimeoutExpired) break;
        if (e != 0) {
            result_ = e;
            break;
        }
        const u8 cmd = packetCommand(in);
        release_packet(in);
        if (cmd == ch_ack || cmd == ch_op_ack) {
            // An answer the CN gave before a link reset that came since
            // is void: the reset closed the channel on its side. The
            // check and the open state are one step, so that a reset
            // between them is not lost.
            GlobalLock g;
            if (c.ChannelError != kErrLinkReset) {
                c.ChannelStatus = kStatusOpen;
                c.ChannelError = kErrNone;
                opened = true;
                break;
            }
            continue;
        }
        if (cmd == ch_nack || cmd == ch_wt_rst) {
            // A refusal is retried after a pause. A nack on the port with
            // no refusal recorded is the wake-up of a link reset: the
            // open is sent again at once, at the top of the loop.
            bool refused;
            {
                GlobalLock g;
                refused = cmd == ch_wt_rst || c.ChannelError == kErrNacked;
            }
            if (refused) {
                pauseUntil(kRetryPauseMs, d);
                openDue_ = true;
            }
        }
        if (d.passed()) break;
    }

    if (opened) {
        if (handle) *handle = r_;
        chanLogRecord(r_);
        lock_.reset();
        return 0;
    }
    u32 result = result_;
    if (result == 0 || result == kErrEmptyQueue) result = kErrTimeoutExpired;
    // A peer that accepted after we gave up would stay open: tell it once.
    u8* h = nullptr;
    if (sentOpen_ && dlReady() && accept_free_packet(&h, 0) == 0) {
        packetCommand(h) = ch_close;
        sendToPeer(r_, h, 0);
    }
    closeRecord(r_);
    lock_.reset();
    return result;
}

}  // namespace

NXAPI uint32_t OpenClientChannel(uint32_t id, uint32_t mode, uint32_t requests,
                                 uint32_t timeoutMs, uint32_t* handle) {
    return edgeCode([&]() -> uint32_t {
        if (handle) *handle = kNoChannel;
        ClientOpen open(id, mode, requests, timeoutMs);
        if (const u32 e = open.claim(); e != 0) return e;
        return open.run(handle);
    });
}

void openClientChannels(const ClientOpenRequest* requests, u32 n, u32 timeoutMs, u32* results, u32* handles) {
    std::vector<std::unique_ptr<ClientOpen>> opens;
    opens.reserve(n);
    for (u32 i = 0; i < n; ++i) {
        handles[i] = kNoChannel;
        results[i] = 0;
        opens.push_back(std::make_unique<ClientOpen>(requests[i].id, requests[i].mode, requests[i].requests,
                                                     timeoutMs));
    }
    // The records are claimed in record order, the order every taker of
    // several channel locks keeps (FreezeChannels).
    std::vector<u32> order(n);
    for (u32 i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](u32 a, u32 b) { return requests[a].id < requests[b].id; });
    std::vector<bool> claimed(n, false);
    for (u32 i : order) {
        results[i] = opens[i]->claim();
        claimed[i] = results[i] == 0;
    }
    for (u32 i = 0; i < n; ++i)
        if (claimed[i]) opens[i]->sendFirst();
    // The channel server's opens go out from this thread, not after a
    // wake-up of its server thread.
    dataLinkSeam().stepQueued();
    for (u32 i = 0; i < n; ++i)
        if (claimed[i]) results[i] = opens[i]->run(&handles[i]);
}

NXAPI uint32_t CloseClientChannel(uint32_t handle, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (!validRecord(handle) || gProc.PRam == nullptr) return kErrInvalidPortNumber;
        ChannelLock cl(handle);
        s_chan& c = chanRec(handle);
        {
            GlobalLock g;
            if (c.ChannelType != kTypeClient) return kErrInvalidPortNumber;
            if (c.ChannelStatus != kStatusOpen) return kErrPortNotReady;
            c.ChannelStatus = kStatusClosing;
            dropPortReply(handle);  // a reply still to come is dropped while closing
        }
        chanLogRecord(handle);
        const Deadline d(timeoutMs);
        u32 result = 0;
        bool sendDue = true;
        for (;;) {
            {
                GlobalLock g;
                if (c.ChannelError == kErrLinkReset) break;
            }
            if (!dlReady()) {
                if (d.passed()) {
                    result = kErrTimeoutExpired;
                    break;
                }
                pauseUntil(kRetryPauseMs, d);
                continue;
            }
            if (sendDue) {
                u8* h = nullptr;
                u32 e = freePacketUntil(&h, d);
                if (e != 0) {
                    result = e;
                    break;
                }
                packetCommand(h) = ch_close;
                e = sendToPeer(handle, h, 0);
                if (e == kErrTooManyPortRequest) {
                    chanLogText(handle, "chan_close send_to_port error");
                    if (d.passed()) {
                        result = kErrTimeoutExpired;
                        break;
                    }
                    pauseUntil(kCloseBusyPauseMs, d);
                    continue;
                }
                if (e != 0) {
                    result = e;
                    break;
                }
                sendDue = false;
            }
            u8* in = nullptr;
            u32 e = receiveFromPort(handle, &in, d);
            if (e != 0) {
                result = e;
                break;
            }
            const u8 cmd = packetCommand(in);
            release_packet(in);
            if (cmd == ch_ack || cmd == ch_cl_ack) break;
            if (cmd != ch_data && cmd != ch_nack) sendDue = true;
        }
        closeRecord(handle);
        return mapCloseResult(result);
    });
}

NXAPI uint32_t SetChannelTimeout(uint32_t handle, uint32_t livePeriodMs, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (!validRecord(handle) || gProc.PRam == nullptr) return kErrInvalidPortNumber;
        ChannelLock cl(handle);
        s_chan& c = chanRec(handle);
        {
            GlobalLock g;
            settlePortReply(handle);  // a kept reply is outstanding
            if (c.ChannelStatus != kStatusOpen || c.ChannelError != kErrNone ||
                c.nAvailableRxPacket != c.MaxAvailableRequest ||
                c.nAvailableTxPacket != c.MaxAvailableRequest)
                return kErrPortNotReady;
            if (c.ChannelType == kTypeServer) return _SetChannelTimeout(handle, livePeriodMs);
            if (c.ChannelType != kTypeClient) return kErrPortNotReady;
        }
        const Deadline d(timeoutMs);
        u8* h = nullptr;
        if (freePacketUntil(&h, d) != 0) return kErrTimeoutExpired;
        packetCommand(h) = ch_settmo;
        putU32(h, livePeriodMs);
        // Marked before it goes: its ch_ack is kept on arrival (Chan_server.cpp).
        markTimeoutSetting(handle, true);
        u32 e = sendToPeer(handle, h, 4);
        u8* in = nullptr;
        if (e == 0) e = receiveFromPort(handle, &in, d);
        markTimeoutSetting(handle, false);
        if (e != 0) return mapCloseResult(e);
        const u8 cmd = packetCommand(in);
        release_packet(in);
        if (cmd == ch_ack) return _SetChannelTimeout(handle, livePeriodMs);
        GlobalLock g;
        return c.ChannelError == kErrLinkReset ? kErrDatalinkChannelResyncronized : kErrPortNotReady;
    });
}

NXAPI uint32_t SendToChannel(uint32_t handle, uint8_t* packet, uint32_t length) {
    return edgeCode([&]() -> uint32_t {
        if (!validRecord(handle) || gProc.PRam == nullptr) {
            release_packet(packet);
            return kErrInvalidPortNumber;
        }
        if (packetFromHandle(packet) == nullptr) return kErrNullPacket;
        i32 err, status;
        {
            GlobalLock g;
            err = chanRec(handle).ChannelError;
            status = chanRec(handle).ChannelStatus;
        }
        if (err == kErrLinkReset || !dlReady()) {
            release_packet(packet);
            return kErrDatalinkChannelResyncronized;
        }
        if (err == kErrNacked || status != kStatusOpen) {
            release_packet(packet);
            return kErrPortNotReady;
        }
        // The link's largest payload for its version: a larger one would be
        // refused by the CN and break the channel.
        if (length > dlMaxDataSize()) {
            release_packet(packet);
            return kErrInvalidPacketLength;
        }
        packetCommand(packet) = ch_data;
        u32 e = sendToPeer(handle, packet, length);
        if (e != 0) return e;
        GlobalLock g;
        return chanRec(handle).ChannelError == kErrPeerClose ? kErrRequestChannelClosure : 0;
    });
}

NXAPI uint32_t PendFromChannel(uint32_t handle, uint8_t** packet, uint32_t* length,
                               uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (packet) *packet = nullptr;
        if (length) *length = 0;
        if (u32 e = checkReadable(handle)) return e;
        if (packet == nullptr) return kErrNullPacket;
        u8* h = nullptr;
        u32 e = receiveFromPort(handle, &h, Deadline(timeoutMs == 0 ? kNoLimit : timeoutMs));
        if (e != 0) return e;
        return deliver(handle, h, packet, length);
    });
}

NXAPI uint32_t PendFromMultiChannel(uint32_t count, const uint32_t* handles, uint32_t* index,
                                    uint8_t** packet, uint32_t* length, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (packet) *packet = nullptr;
        if (length) *length = 0;
        if (count == 0 || count > kNumPorts || handles == nullptr) return kErrInvalidPortNumber;
        for (u32 i = 0; i < count; ++i)
            if (u32 e = checkReadable(handles[i])) return e;
        if (packet == nullptr || index == nullptr) return kErrNullPacket;
        const Deadline d(timeoutMs == 0 ? kNoLimit : timeoutMs);
        u8* h = nullptr;
        if (dlPolled()) {
            for (;;) {
                stepLink();
                bool got = false;
                for (u32 i = 0; i < count && !got; ++i)
                    if (accept_from_port(handles[i], &h) == 0) {
                        *index = i;
                        got = true;
                    }
                if (got) break;
                if (d.passed()) return kErrTimeoutExpired;
                Win::sleepMs(kIdlePollMs);
            }
        } else {
            u8 ports[kNumPorts];
            for (u32 i = 0; i < count; ++i) ports[i] = static_cast<u8>(handles[i]);
            u32 left = d.infinite ? 0 : d.leftMs();
            if (!d.infinite && left == 0) left = 1;
            u32 e = pend_from_multiport(count, ports, index, &h, left);
            if (e != 0) return e;
        }
        return deliver(handles[*index], h, packet, length);
    });
}

// What a read of a channel does before it looks at the port: clears the
// caller's outputs, checks the channel, answers an empty queue while it
// opens, and runs a data-link step on a polled transport.
static u32 prepareRead(u32 handle, uint8_t** packet, uint32_t* length) {
    if (packet) *packet = nullptr;
    if (length) *length = 0;
    if (u32 e = checkReadable(handle)) return e;
    if (packet == nullptr) return kErrNullPacket;
    i32 status;
    {
        GlobalLock g;
        status = chanRec(handle).ChannelStatus;
    }
    if (status == kStatusOpening) return kErrEmptyQueue;
    if (dlPolled()) stepLink();
    return 0;
}

NXAPI uint32_t AcceptFromChannel(uint32_t handle, uint8_t** packet, uint32_t* length) {
    return edgeCode([&]() -> uint32_t {
        if (u32 e = prepareRead(handle, packet, length)) return e;
        u8* h = nullptr;
        if (accept_from_port(handle, &h) != 0) return kErrEmptyQueue;
        if (packetCommand(h) != ch_data) {
            release_packet(h);
            return kErrPortNotReady;
        }
        return deliver(handle, h, packet, length);
    });
}

NXAPI uint32_t EnquiryChannel(uint32_t handle, uint8_t** packet, uint32_t* length) {
    return edgeCode([&]() -> uint32_t {
        if (u32 e = prepareRead(handle, packet, length)) return e;
        GlobalLock g;
        u8* h = nullptr;
        if (enquiry_port(handle, &h) != 0) return kErrEmptyQueue;
        if (packetCommand(h) != ch_data) return kErrPortNotReady;
        *packet = h;
        if (length) *length = payloadLength(h);
        return chanRec(handle).ChannelError == kErrPeerClose ? kErrRequestChannelClosure : 0;
    });
}

NXAPI uint32_t EnquiryAsyncChannel(uint32_t handle) {
    return edgeCode([&]() -> uint32_t {
        u8* h = nullptr;
        u32 len = 0;
        u32 e = EnquiryChannel(handle, &h, &len);
        if (e == kErrEmptyQueue && isComChannel(chanIdOf(handle))) {
            GlobalLock g;
            const s_chan& c = chanRec(handle);
            if (c.nAvailableTxPacket < c.MaxAvailableRequest) return kErrRequestPending;
        }
        return e;
    });
}

// The reply of a synchronous request taken from the port: data goes to the
// caller (0); anything else is released and gives 4208 after a link reset,
// else 4183.
static u32 takeReply(const s_chan& c, u8* in, uint8_t** reply, uint32_t* replyLength) {
    if (packetCommand(in) == ch_data) {
        if (reply) *reply = in;
        else release_packet(in);
        if (replyLength) *replyLength = payloadLength(in);
        return 0;
    }
    release_packet(in);
    GlobalLock g;
    return c.ChannelError == kErrLinkReset ? kErrDatalinkChannelResyncronized : kErrPortNotReady;
}

namespace {

// The bound on the transparent re-open of a sync channel after a link reset
// (COM/REOPENCHTIMEOUT, ms): 0 or missing, none (the re-open waits for the CN
// as long as it takes).
u32 reopenBoundMs() {
    const i32 v = ENVGetProfileInt("COM", "REOPENCHTIMEOUT", 0);
    return v <= 0 ? kNoLimit : static_cast<u32>(v);
}

// Sync channels of this process whose bounded re-open gave up: the next
// request on one opens it again (within the same bound) before it is sent.
std::atomic<bool> gReopenOwed[kNumChanRecords];

// Opens the sync channel of the handle again, synchronous with 4 requests,
// within the re-open bound; a failure within a bound is owed to the next
// request.
u32 reopenSyncChannel(u32 handle) {
    const u32 bound = reopenBoundMs();
    u32 h = 0;
    const u32 e = OpenClientChannel(chanIdOf(handle), 0, 4, bound, &h);
    gReopenOwed[handle].store(e != 0 && (bound != kNoLimit || Win::processStopping()));
    return e;
}

}  // namespace

bool channelLockUnheld(u32 record) {
    return validRecord(record) && gChanMutex[record] != nullptr && Win::mutexUnowned(gChanMutex[record]);
}

bool sendReceiveInPlace(u32 handle, u8* request, u32 length, u8** reply, u32* replyLength) {
    *reply = nullptr;
    *replyLength = 0;
    if (!localMode() || !validRecord(handle) || gProc.PRam == nullptr) return false;
    GlobalLock g;
    s_chan& c = chanRec(handle);
    if (c.ChannelStatus != kStatusOpen || c.ChannelMode != 0) return false;
    dropQueued(handle);
    if (!serveLocalSyncRequest(handle, request, length)) return false;
    return takeReply(c, request, reply, replyLength) == 0;
}

bool sendLocalRequest(u32 handle, u8* request, u32 length) {
    if (!localMode() || !validRecord(handle) || gProc.PRam == nullptr || lockState().hTlsINTLev == 0) return false;
    const s_chan& c = chanRec(handle);
    if (c.ChannelStatus != kStatusOpen || c.ChannelError != kErrNone) return false;
    if (length > dlMaxDataSize() || !dlReady()) return false;
    // Checks the record's credit, the server record and the packet itself.
    if (!serveLocalSyncRequest(handle, request, length)) return false;
    --chanRec(handle).nAvailableRxPacket;
    return postToPortHeld(handle, request) == 0;
}

bool keepLocalRead(u32 handle, u32 address, u32 size) {
    if (!localMode() || handle < kNumChannels || !validRecord(handle) || gProc.PRam == nullptr) return false;
    const u32 server = handle - kNumChannels;
    s_chan& c = chanRec(handle);
    const s_chan& s = chanRec(server);
    // sendLocalRequest's checks, and the ones that keep the reply exact: an
    // asynchronous record without live times (no deadline to renew), its port
    // empty (the kept reply comes first), nothing kept already.
    if (!isComChannel(server) || c.ChannelType != kTypeClient || c.ChannelStatus != kStatusOpen ||
        c.ChannelError != kErrNone || c.ChannelMode != 1 || c.nAvailableRxPacket <= 0 || c.ChannelLiveTime != 0 ||
        s.ChannelLiveTime != 0)
        return false;
    if (s.ChannelType != kTypeServer || s.ChannelStatus != kStatusOpen || s.ChannelError != kErrNone) return false;
    if (gProc.PRam->port_array[handle].packet_queue.head != 0 || !dlReady()) return false;
    // What the local memory server would refuse or answer with an error
    // reply takes the packet road.
    if (gProc.prfsh_cram[0] == nullptr || gProc.PrivateCOM_init_board_ERROR != 0) return false;
    const u8* at = resolveAreaAddress(address, size);
    if (at == nullptr) return false;
    // Read under the global lock, as the server reads.
    u64 value = 0;
    switch (size) {
        case 1: value = *at; break;
        case 2: value = *reinterpret_cast<const u16*>(at); break;
        case 4: value = *reinterpret_cast<const u32*>(at); break;
        case 8: std::memcpy(&value, at, 8); break;
        default: return false;
    }
    if (!parkPortReply(handle, address, &value, size)) return false;  // one kept already
    c.ChannelLiveTimeOut = 0;  // as serving the request leaves it without live times
    return true;
}

u8* localDataHead(u32 handle) {
    if (!localMode() || !validRecord(handle) || gProc.PRam == nullptr || lockState().hTlsINTLev == 0)
        return nullptr;
    const s_chan& c = chanRec(handle);
    if (c.ChannelStatus != kStatusOpen || c.ChannelError != kErrNone) return nullptr;
    settlePortReply(handle);
    s_packet* p = queueFirst(gProc.PRam->port_array[handle].packet_queue);
    if (p == nullptr) return nullptr;
    u8* h = handleOf(p);
    return packetCommand(h) == ch_data ? h : nullptr;
}

NXAPI uint32_t Send_Receive_FromSyncChannel(uint32_t handle, uint8_t* request, uint32_t length,
                                            uint8_t** reply, uint32_t* replyLength,
                                            uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (reply) *reply = nullptr;
        if (replyLength) *replyLength = 0;
        if (!validRecord(handle) || gProc.PRam == nullptr) {
            release_packet(request);
            return kErrInvalidPortNumber;
        }
        s_chan& c = chanRec(handle);
        if (gReopenOwed[handle].load(std::memory_order_relaxed)) {
            bool closed;
            {
                GlobalLock g;
                closed = c.ChannelStatus == kStatusClosed;
            }
            if (!closed) {
                gReopenOwed[handle].store(false);
            } else if (const u32 e0 = reopenSyncChannel(handle); e0 != 0) {
                release_packet(request);
                return e0;
            }
        }
        u32 e;
        {
            // Local mode: one take of the global lock for the whole request,
            // whose reply (the local memory server answers in this thread) is
            // there at once; a wait gives it up.
            LocalRequestLock whole;
            bool synchronous;
            {
                GlobalLock g;
                if (c.ChannelStatus != kStatusOpen) {
                    release_packet(request);
                    return kErrPortNotReady;
                }
                synchronous = c.ChannelMode == 0;
            }
            // A reply that came after an earlier request timed out is not this one's.
            if (synchronous) dropQueued(handle);
            if (whole.held() && serveLocalSyncRequest(handle, request, length))
                return takeReply(c, request, reply, replyLength);
            e = SendToChannel(handle, request, length);
            if (e == kErrRequestChannelClosure) e = 0;
            u8* in = nullptr;
            if (e == 0 && whole.held() && c.ChannelError == kErrNone && accept_from_port(handle, &in) == 0) {
                e = takeReply(c, in, reply, replyLength);
                if (e != kErrDatalinkChannelResyncronized) return e;
            }
            // The deadline is armed only when the reply must be waited for.
            const Deadline d(timeoutMs);
            while (e == 0) {
                {
                    GlobalLock g;
                    if (c.ChannelError == kErrLinkReset) {
                        e = kErrDatalinkChannelResyncronized;
                        break;
                    }
                    if (c.ChannelError == kErrNacked) return kErrPortNotReady;
                }
                // The reply is slept for: the post that brings it wakes this
                // thread, which then preempts whatever else runs.
                e = receiveFromPort(handle, &in, d);
                if (e != 0) return e;
                e = takeReply(c, in, reply, replyLength);
                if (e != kErrDatalinkChannelResyncronized) return e;
            }
        }
        if (e != kErrDatalinkChannelResyncronized) return e;
        // The link was reset: open the channel again; the caller repeats its
        // request. Channel lock before global lock: a caller's hold is given up.
        // Without a bound (the default) the re-open waits for the CN as long
        // as it takes; with one, it gives up with the open's 4102.
        GlobalLockSuspend unlocked;
        const u32 bound = reopenBoundMs();
        std::optional<WaitBound> within;
        if (bound != kNoLimit) within.emplace(bound);
        // A channel server that died under this idle program is replaced
        // first: the close and the open go over the new one.
        if (const u32 e3 = replaceLostApplicationServer(); e3 != 0) return e3;
        CloseClientChannel(handle, kNoLimit);
        const u32 e2 = reopenSyncChannel(handle);
        return e2 != 0 ? e2 : kErrDatalinkChannelResyncronized;
    });
}

NXAPI uint32_t GetAsyncChannel(uint32_t* handle, uint32_t requests) {
    return edgeCode([&]() -> uint32_t {
        if (handle) *handle = kNoChannel;
        u32 last = kErrPortAlreadyUsed;
        for (u32 id = kFirstComChannel; id <= kLastComChannel; ++id) {
            u32 h = kNoChannel;
            last = OpenClientChannel(id, 1, requests, kNoLimit, &h);
            if (last == 0) {
                if (handle) *handle = h;
                return 0;
            }
        }
        return last;
    });
}

NXAPI uint32_t FreeAsyncChannel(uint32_t handle) {
    return edgeCode([&]() -> uint32_t {
        return CloseClientChannel(handle, kNoLimit);
    });
}

static u32 reserveComSync(u32 timeoutMs) {
    ThreadState& t = threadState();
    if (t.hTlsComSync != gProc.hPrivateComSyncChannel && chanIdOf(t.hTlsComSync) > kFirstComChannel)
        FreeComSyncChannel();
    u32 last = kErrPortAlreadyUsed;
    for (u32 id = kFirstComChannel; id <= kLastComChannel; ++id) {
        u32 h = kNoChannel;
        last = OpenClientChannel(id, 0, 4, timeoutMs, &h);
        if (last == 0) {
            t.hTlsComSync = h;
            return 0;
        }
        if (timeoutMs != kNoLimit && last != kErrPortAlreadyUsed) break;
    }
    t.hTlsComSync = kDefaultSyncChannel;
    return last;
}

u32 reserveComSyncChannelWithin(u32 timeoutMs) {
    return edgeCode([&]() -> uint32_t { return reserveComSync(timeoutMs); });
}

NXAPI uint32_t ReserveComSyncChannel(void) {
    return edgeCode([&]() -> uint32_t { return reserveComSync(kNoLimit); });
}

NXAPI uint32_t FreeComSyncChannel(void) {
    return edgeCode([&]() -> uint32_t {
        ThreadState& t = threadState();
        const u32 h = t.hTlsComSync;
        if (h == kNoChannel || chanIdOf(h) <= kFirstComChannel) return 0;
        u32 e = CloseClientChannel(h, kNoLimit);
        t.hTlsComSync = kDefaultSyncChannel;
        return e;
    });
}

NXAPI uint32_t OpenComunicationChannels(void) {
    return edgeCode([&]() -> uint32_t {
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        if (localMode()) {
            for (u32 id = kFirstComChannel; id <= kLastComChannel; ++id) {
                u32 h = 0;
                OpenServerChannel(id, 0, &h);  // a record already listening stays so
            }
        }
        u32 sync;
        {
            GlobalLock g;
            sync = gProc.PRam->hPortComSync;
        }
        if (sync != kNoChannel) return 0;
        u32 h = kNoChannel;
        u32 e = OpenClientChannel(kFirstComChannel, 0, 4, openChanTimeoutMs(), &h);
        if (e == 0) {
            GlobalLock g;
            gProc.PRam->hPortComSync = h;
        }
        return e;
    });
}

NXAPI uint32_t GetChannelStatus(uint32_t record, uint32_t* status, uint32_t* error,
                                uint32_t* txQueue, uint32_t* rxQueue, uint32_t* pending,
                                uint32_t* operationTime) {
    return edgeCode([&]() -> uint32_t {
        u32 vals[6] = {};
        u32 result = 0;
        if (!validRecord(record) || gProc.PRam == nullptr) {
            result = kErrInvalidPortNumber;
        } else {
            GlobalLock g;
            const s_chan& c = chanRec(record);
            if (c.ChannelStatus == kStatusClosed) {
                result = kErrPortNotReady;
            } else {
                vals[0] = static_cast<u32>(c.ChannelStatus);
                vals[1] = static_cast<u32>(c.ChannelError);
                vals[2] = static_cast<u32>(c.MaxAvailableRequest - c.nAvailableTxPacket);
                // A kept reply is one on the port.
                vals[3] = static_cast<u32>(c.MaxAvailableRequest - c.nAvailableRxPacket) +
                          (portReplyKept(record) ? 1u : 0u);
                vals[4] = static_cast<u32>(c.ChannelPendingOperation);
                vals[5] = c.ChannelLiveTime;
            }
        }
        u32* outs[6] = {status, error, txQueue, rxQueue, pending, operationTime};
        for (int i = 0; i < 6; ++i)
            if (outs[i]) *outs[i] = vals[i];
        return result;
    });
}

NXAPI uint32_t PrintChannelStatus(uint32_t handle) {
    return edgeCode([&]() -> uint32_t {
        if (!validRecord(handle) || gProc.PRam == nullptr) return kErrInvalidPortNumber;
        i32 tx, max;
        {
            GlobalLock g;
            const s_chan& c = chanRec(handle);
            if (c.ChannelType != kTypeClient) return 0;
            tx = c.nAvailableTxPacket;
            max = c.MaxAvailableRequest;
        }
        Win::consolePrintf("Channel %2.2d : %3.3d - %3.3d", static_cast<int>(handle), tx, max);
        return 0;
    });
}
