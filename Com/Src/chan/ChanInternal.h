// What the channel modules (Chan.cpp, Chan_server.cpp, Chan_log.cpp,
// Com_1_chan.cpp) share: the channel commands and states, the record helpers,
// the channel lock, deadlines and the one wait for a packet on a record's port
// that every client call uses.
//
// Callers: the channel modules only (and their tests). Nothing here is exported.
// Never: change a record field without the global lock; take the channel lock
// while holding the global lock (lock order: channel lock, then global lock).
#pragma once

#include "ComInternal.h"
#include "CreditWake.h"
#include "DataLinkSeam.h"

#include <optional>

// Channel commands: the command byte of every channel packet.
enum ChanCommand : u8 {
    ch_null = 0,
    ch_data = 1,
    ch_open = 2,   // u8 mode, u32 request count
    ch_close = 3,
    ch_ack = 4,
    ch_nack = 5,
    ch_wt_rst = 6,
    ch_op_ack = 7,
    ch_cl_ack = 8,
    ch_settmo = 9,  // u32 live period ms
};

enum ChanType : i32 { kTypeFree = 0, kTypeClient = 1, kTypeServer = 2 };
enum ChanStatus : i32 {
    kStatusClosed = 0,
    kStatusClosing = 1,
    kStatusClosedByPeer = 2,
    kStatusOpen = 3,
    kStatusOpening = 4,  // client opening, server listening
};
enum ChanError : i32 { kErrNone = 0, kErrPeerClose = 1, kErrNacked = 2, kErrLinkReset = 3 };

constexpr u32 kNoLimit = 0xFFFFFFFFu;
constexpr u32 kMaxRequests = 60;
constexpr u32 kFirstComChannel = 41;
constexpr u32 kLastComChannel = 59;
constexpr u32 kRetryPauseMs = 1000;
constexpr u32 kCloseBusyPauseMs = 200;
constexpr u32 kIdlePollMs = 1;  // sleep between idle polled steps

inline bool localMode() { return gProc.PrivateCOM_ComunicationChannel == 0; }
inline s_chan& chanRec(u32 record) { return gProc.PRam->chan_array[record]; }
inline bool validRecord(u32 record) { return record < kNumChanRecords; }
// The channel id of a handle (a local-mode client record is id + 60).
inline u32 chanIdOf(u32 handle) { return handle >= kNumChannels ? handle - kNumChannels : handle; }
inline bool isComChannel(u32 id) { return id >= kFirstComChannel && id <= kLastComChannel; }
inline u32 payloadLength(const u8* h) {
    u32 len = packetLenField(h);
    len = len >= 4 ? len - 4 : 0;
    return len > kMaxPacketPayload ? kMaxPacketPayload : len;
}

// The bound a thread has put on all of its channel waits (WaitBound), also
// on those asked for without a limit: the tick it ends at, if any.
inline std::optional<u32>& waitCeilingOfThread() {
    thread_local std::optional<u32> at;
    return at;
}

// A deadline from a time-out in ms (kNoLimit = none), on the wrapping tick,
// never past the thread's WaitBound. The clock is read only for a time-out
// that is armed (not kNoLimit) or bounded.
struct Deadline {
    bool infinite;
    u32 at;
    explicit Deadline(u32 timeoutMs)
        : infinite(timeoutMs == kNoLimit), at(infinite ? 0 : Win::tickCount() + timeoutMs) {
        if (const std::optional<u32>& c = waitCeilingOfThread(); c && (infinite || Win::tickDiff(*c, at) < 0)) {
            infinite = false;
            at = *c;
        }
    }
    // A stop of the program (Win::requestStop) ends every deadline at once.
    bool passed() const { return Win::stopRequested() || (!infinite && Win::tickDiff(Win::tickCount(), at) >= 0); }
    // Remaining ms (at least 1 while not passed); kNoLimit when infinite.
    u32 leftMs() const {
        if (Win::stopRequested()) return 0;
        if (infinite) return kNoLimit;
        i32 d = Win::tickDiff(at, Win::tickCount());
        return d > 0 ? static_cast<u32>(d) : 0;
    }
};

// Bounds every channel wait of this thread (opens, closes, requests, free
// packets), those without a limit included, to ms from now while it lives
// (nested bounds: the earliest holds). Shut-down runs under one, so that no
// wait of it outlasts the time-outs of its steps.
class WaitBound {
public:
    explicit WaitBound(u32 ms) : saved_(waitCeilingOfThread()) {
        const u32 at = Win::tickCount() + ms;
        if (!saved_ || Win::tickDiff(at, *saved_) < 0) waitCeilingOfThread() = at;
    }
    ~WaitBound() { waitCeilingOfThread() = saved_; }
    WaitBound(const WaitBound&) = delete;
    WaitBound& operator=(const WaitBound&) = delete;

private:
    std::optional<u32> saved_;
};

// Sleeps ms, or until the deadline when that comes first, with the global
// lock given up for the sleep.
void pauseUntil(u32 ms, const Deadline& d);

// Takes one packet from the record's port: in polled mode one data-link step
// under the global lock and a take without waiting, repeated (with a short
// sleep when idle) until the deadline; else a wait on the port. 0 or 4102.
// A caller may hold the global lock: every sleep and wait gives it up.
u32 receiveFromPort(u32 record, u8** handle, const Deadline& d);

// The receive claim (DataLinkSeam.h) taken by a thread that waits for
// something other than a frame on its port (a sender waiting for credit):
// claimLinkReceive takes it (false: another thread reads the link, or the
// caller holds the global lock); readLinkHere reads and handles what the link
// brings in this thread, waiting up to ms for it: 0 or 1 (read on), 2 the
// frames are left to the server thread or the transport went (give the
// claim back and wait the usual way); giveLinkReceiveBack passes it on, to a
// reader waiting on the record's own port first.
bool claimLinkReceive();
u32 readLinkHere(u32 ms);
void giveLinkReceiveBack(u32 record);

// Sends a packet to the record's peer: the partner record in local mode, the
// data link otherwise. Takes the packet over.
inline u32 sendToPeer(u32 record, u8* handle, u32 length) {
    return send_to_port(0, 1, record, handle, length, 0);
}

// The global lock across a whole synchronous request in local mode, where
// the local memory server answers in the caller's thread: one take for the
// request instead of one per step. With a link nothing is taken: the request
// waits for the link's threads, which need the lock to answer it.
class LocalRequestLock {
public:
    LocalRequestLock() {
        if (localMode()) lock_.emplace();
    }
    bool held() const { return lock_.has_value(); }

private:
    std::optional<GlobalLock> lock_;
};

// The channel lock of a record, held for a whole request and its reply.
u32 EnterChannelCriticalSection(u32 record);
void LeaveChannelCriticalSection(u32 record, u32 level);
class ChannelLock {
public:
    explicit ChannelLock(u32 record) : record_(record), level_(EnterChannelCriticalSection(record)) {}
    ~ChannelLock() { LeaveChannelCriticalSection(record_, level_); }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

private:
    u32 record_;
    u32 level_;
};

// Record maintenance (each takes the global lock itself).
void FreeChannel(u32 record);
void SetChannelLiveTimeout(u32 record, u32 tick);
u32 _SetChannelTimeout(u32 record, u32 periodMs);
u32 ConvServerChannel(u32 record);
u32 ConvClientChannel(u32 record);
u32 setChannelLimits(u32 record, u32 requests, bool withTxQueue);

// Whether a packet from the link would find its record's port without room
// (no receive credit) where it must be queued; the data link then keeps it,
// unacknowledged, until the owner has taken a packet off the port.
bool mustWaitForRoom(u8* handle);

// The local memory server: answers the request in place, returns the reply's
// payload length.
u32 Direct(u8* handle);

// A request on a com channel in local mode answered in place, under the
// caller's global lock: what send_to_port, SendToServerChannel, its answer
// and SendToClientChannel do with it when every check passes, without
// queueing the answer on the client's port only to take it off again. The
// packet stays the caller's and holds the reply. False, with nothing
// touched, whenever one of their other branches would apply.
bool serveLocalSyncRequest(u32 client, u8* handle, u32 length);
// In local mode, under the global lock: the synchronous request answered in
// place on the client record's channel (Send_Receive_FromSyncChannel's first
// road), true with the reply in *reply; false, the request still the
// caller's, when that road is closed (the caller then takes the full road).
bool sendReceiveInPlace(u32 handle, u8* request, u32 length, u8** reply, u32* replyLength);
// In local mode, under the caller's global lock: SendToChannel's road for a
// request on the client record of a com channel when every check on it
// passes: answered in place by the local memory server and the reply queued
// on the record's port, taking one receive credit, as that road leaves it.
// False, the request still the caller's and nothing touched, whenever another
// branch of that road would apply (the caller then sends it by SendToChannel).
bool sendLocalRequest(u32 handle, u8* request, u32 length);
// In local mode, under the global lock the caller holds: a read of one element of
// size bytes at the tagged address on the client record of an asynchronous
// com channel, answered at once and its reply kept for the record's reader
// (parkPortReply) instead of queued in a packet, when every check of
// sendLocalRequest passes, the port is empty, no reply is kept already and
// neither record has a live time. False, nothing touched, otherwise.
bool keepLocalRead(u32 handle, u32 address, u32 size);
// In local mode, under the caller's global lock: the first packet on the
// record's port when AcceptFromChannel would deliver it as data with 0 (the
// record open and without error, the packet ch_data); null otherwise. The
// packet stays queued.
u8* localDataHead(u32 handle);
// True when no thread holds the record's channel lock (a hint, exact under
// the global lock: every holder of a channel lock takes the global lock
// before it touches the channel and holds it meanwhile, or gives it up only
// to wait, still holding the channel lock).
bool channelLockUnheld(u32 record);
// A time-out setting of the record waits for its ch_ack (in any process).
bool timeoutSettingPending(u32 record);

// The COM/OPENCHTIMEOUT setting (default 5,000 ms).
u32 openChanTimeoutMs();

// ReserveComSyncChannel with each open bounded by timeoutMs: the first of 42
// to 59 that opens; an open that fails other than with 4182 (the channel is
// in use) ends the search with its code (4102 at the bound).
u32 reserveComSyncChannelWithin(u32 timeoutMs);

// Several OpenClientChannel at once, in this thread: every record claimed
// (in record order), every ch_open sent, then each answer awaited in the
// order given, each open bounded by timeoutMs as OpenClientChannel bounds
// it. results[i] and handles[i] are what OpenClientChannel would give for
// requests[i]; n opens cost one exchange with the peer instead of n.
struct ClientOpenRequest {
    u32 id;
    u32 mode;
    u32 requests;
};
void openClientChannels(const ClientOpenRequest* requests, u32 n, u32 timeoutMs, u32* results, u32* handles);

// Channel log (Chan_log.cpp): opened by the first process when COM/DBG_INFO
// has bit 4; every record change appends a line.
void chanLogOpen();
void chanLogClose();
void chanLogRecord(u32 record);
void chanLogText(u32 record, const char* text);
// The log's heading and one record line, as written (tests check them).
extern const char kChanLogHeading[];

// Live time-out thread (Chan_log.cpp). Tests may shorten its check period.
void setLiveCheckPeriodMs(u32 periodMs);
void checkChannelsLiveTimeout();
