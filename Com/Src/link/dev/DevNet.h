// The network transport: data-link frames to the CN over UDP, one datagram per
// frame. A NetTransport is one end of such a link: a socket bound to a local
// port, the peer's address and port, a receiver thread that hands every
// accepted datagram to the engine (the deliver hook) and wakes it, and the
// wake-up semaphore the engine's server thread sleeps on.
//
// Callers: the library's record DriverNET (channel type 7, settings from the
// section COM), and the CN stand-in, which runs its own engine over a
// NetTransport of its own with hooks bound to that engine. The engine calls
// the slots (DevInit .. DevWrite) through the Driver record whose Ctx points
// at the transport.
//
// Receiver rules (every datagram, in the receiver thread):
//  1. Only datagrams from the peer's address and port are taken; any other
//     source is dropped silently.
//  2. A datagram of 0 bytes, or of more than 1,006 bytes, or whose size word
//     claims more than 1,006 bytes, is dropped; it never ends the receiver.
//  3. A receive error other than a would-block ends the receiver: the link is
//     marked broken and the next DevCtrl reopens the socket.
//  4. The close wakes the receiver (the socket is shut down under its blocked
//     receive), so a close never waits on a datagram that does not come.
//  5. With hooks that step in the receiver (timedReceive), a receive waits at
//     most until the engine's earliest deadline, and a deadline that passes
//     is handed to the owner's steps as a frame is.
//  6. One receive takes every datagram already waiting, up to a batch of 16;
//     each is judged and delivered in turn, and the owner's frameQueued (or
//     the wake-up) comes once, after the batch.
//
// The socket shared (config.shareSocket): the process that opened it (the
// owner) hands it, over a local socket of the namespace, to every process
// of the same user that asks, so a process that queues a frame sends it
// itself (hooks.sendHere) instead of waking the owner's server thread. Only
// the owner receives. Copy holders keep the connection: before the owner
// closes the socket it ends every connection and waits (bounded) until each
// holder has closed its copy, and a holder closes it at once when the owner
// ends (its process too), so the port is free once the owner's socket is.
//
// The reply read where it is awaited (config.receiveClaim, with the socket
// shared): a thread of a holder that waits for a reply takes the receive
// claim, a word of the namespace's named mapping "NETReceiveClaim", and
// reads the socket itself (receive): each accepted datagram goes to the
// engine (deliver) and the engine's steps run right there (receivedHere), so
// the reply reaches its reader with no other process woken. Exactly one
// party reads the socket at a time:
//   - the owner's receiver takes the claim for each receive of its own, and
//     while another holds it reads nothing: it sleeps on the claim word, at
//     most kUnwatchedMs and never past the engine's earliest deadline (the
//     timers it serves then as before), publishing when it looks again;
//   - a thread that finds the claim taken waits on its port, offered as a
//     candidate (its thread and process in the candidate slot of its port),
//     and takes the claim itself when it finds it free; every frame the
//     claimant reads for it reaches its port in the claimant's steps;
//   - the claimant, done, hands the claim straight to a candidate that still
//     waits (handTo; the caller wakes it on its port), so the socket goes
//     from reader to reader and the receiver stays asleep; with no candidate
//     it gives the claim back and wakes the receiver only when its last
//     receive took a whole batch (more may wait), another program waits for
//     a frame, or its steps left a deadline earlier than the receiver looks
//     again;
//   - a claim whose holder died is taken back by the receiver: a claimant
//     holds the named mutex "NETReceiveClaimLock" from before it takes the
//     word until after it gives it back, so a word set while that lock is
//     free or abandoned names nobody alive (thread ids, which the system
//     reuses, only say who it was).
// A datagram that comes in between a claimant's last look and its release,
// with nobody waiting, is read within kUnwatchedMs.
//
// Never: call the hooks after DevClose returned; queue a datagram that failed
// rules 1 and 2; read the socket in two parties at once.
#pragma once

#include "DataLink.h"
#include "Socket.h"
#include "Win32.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

struct NetConfig {
    u16 localPort = 272;
    u16 remotePort = 272;
    std::string remoteHost = "127.0.0.1";  // dotted address or host name
    std::string semaphoreName;             // empty: an unnamed semaphore of this process
    bool readSettings = false;             // read COM/IPAddr, NETLOCALPORT, NETREMOTEPORT at open
    bool shareSocket = false;              // the owner hands its socket to the namespace's processes
    bool receiveClaim = false;             // with shareSocket: a waiting holder reads its reply itself
    int receiverPriority = 2;              // the receiver thread's level (Win::setCurrentThreadPriority): highest
};

// Candidate slots of the receive claim, one per port record.
constexpr u32 kNetClaimCandidates = 128;

// The receive claim of the shared socket (the named mapping "NETReceiveClaim").
struct NetReceiveClaim {
    u32 Holder;          // futex word: 0 nobody, else the thread id of the party reading the socket
    u32 HolderProcess;   // that thread's process id; 0 while it is written or given back
    u32 ReceiverDue;     // tick at which the owner's receiver looks again (while it sleeps on Holder)
    u32 ReceiverAsleep;  // what the owner's receiver does: 0 busy, 1 asleep on Holder, 2 waiting on the socket
    u32 Recovered;       // claims taken back from holders that died
    u32 HandedAt;        // tick (never 0) at which Holder was handed to a candidate that has not yet taken the lock; 0 none
    // A thread waiting for a frame on port n that takes the claim when it is
    // handed over: its thread and process ids (0: none), written and
    // cleared by that thread under the global lock.
    struct Candidate {
        u32 Thread;
        u32 Process;
    } Candidates[kNetClaimCandidates];
};
static_assert(sizeof(NetReceiveClaim) == 24 + 8 * kNetClaimCandidates);

// Counters of one transport (read by tests and tools; relaxed).
struct NetCounters {
    std::atomic<u32> accepted{0};
    std::atomic<u32> droppedSource{0};   // another address or port
    std::atomic<u32> droppedSize{0};     // 0 bytes, too long, or a size word too big
    std::atomic<u32> droppedFilter{0};   // refused by onDatagram
    std::atomic<u32> reopens{0};         // receiver ended, socket opened again
    std::atomic<u32> sent{0};
    std::atomic<u32> sendFailures{0};
    std::atomic<u32> sharedCopies{0};    // owner: copies handed out
    std::atomic<u32> receivedHere{0};    // holder: datagrams its waiting threads read themselves
    std::atomic<u32> claimsRefused{0};   // holder: claims found taken
    std::atomic<u32> receiverDeferred{0};  // owner: sleeps of the receiver on a claim
    std::atomic<u32> claimsHanded{0};    // holder: claims handed straight to a waiting candidate
};

class NetTransport final : public DlOwnReceive {
public:
    NetTransport() = default;
    ~NetTransport();
    NetTransport(const NetTransport&) = delete;
    NetTransport& operator=(const NetTransport&) = delete;

    NetConfig config;
    TransportHooks hooks;  // what the receiver calls back in the owner
    NetCounters counters;

    // The slots' bodies (codes as the Driver record promises).
    u32 init();                                   // the semaphore: 0 or 4209
    u32 open(Driver* d);                          // 0 or 4211
    u32 close(Driver* d);                         // 0
    u32 ctrl(Driver* d, i32* pbCheckTimeout);     // always 0
    u32 resume();                                 // nonzero on success
    u32 read(TS_FRAME* f, u32* n);                // 0: the last datagram accepted
    u32 write(const TS_FRAME* f, u32* n);         // 0 or 4215
    // Frames in order, one datagram each, in one system call, without
    // waiting for room: *written = how many went out. 0 when all did, else 4215.
    u32 writeMany(const TS_FRAME* const* frames, u32 n, u32* written);
    // Sends raw bytes to the peer in one datagram (the CN stand-in's refusal
    // frames). 0 or 4215.
    u32 sendRaw(const u8* data, u32 n);
    // The bound local port (after open), 0 when closed.
    u16 boundPort() const { return boundPort_.load(); }
    bool isOpen() const { return fd_.load() >= 0; }
    // A process other than the owner holds a copy of its socket (fetched
    // now when it has none and may try: a connection and a wait of at most
    // 50 ms, so never under a lock the owner's threads take).
    bool holdsCopy();

    // The reply read where it is awaited (see above): a holder's thread.
    bool claim() override;
    i32 receive(u32 ms) override;
    void release(bool othersWait) override;
    bool offer(u32 slot) override;
    bool withdraw(u32 slot) override;
    bool handedHere() override;
    bool handTo(u32 slot) override;

private:
    void loadSettings();  // config from COM/IPAddr, NETLOCALPORT, NETREMOTEPORT when asked
    u32 openSocket(Driver* d);
    void closeSocket();
    void receiverLoop(int fd);
    bool acceptDatagram(const u8* buf, u32 n, const Win::NetAddress& from);
    // The owner's side of the sharing.
    void startSharing();
    void stopSharing();
    void shareLoop(int listenFd, int wakeFd);
    // A holder's side: fetch, watch, drop.
    bool fetchCopy();
    void watchCopy(int conn);
    void copyEnded();
    void endCopyWatch();
    void dropCopy();
    // The claim's mapping (owner: from startSharing to closeSocket; holder:
    // with its copy) and the receiver's side of it.
    bool openClaim(bool create);
    void closeClaim();
    bool claimedByOther();
    bool receiverTakesClaim();
    void receiverDropsClaim();
    void deferToClaim(u32 ms);
    void watchUntil(u32 due);
    void watchEnded();
    void wakeServerThread();
    // Reads what waits on the socket (at most a batch); the number read.
    u32 receiveBatch(int fd, TS_FRAME* frames, Win::UdpSlot* slots);

    std::shared_mutex m_;           // the semaphore handle: shared to use it, unique to change it
    Win::Handle sem_ = nullptr;
    std::atomic<int> fd_{-1};
    std::thread receiver_;
    std::atomic<bool> stopReceiver_{false};  // set by closeSocket before it wakes the receiver
    std::atomic<bool> closeRequest_{false};
    std::atomic<bool> broken_{false};
    std::atomic<u16> boundPort_{0};
    Win::NetAddress remote_;        // the peer
    std::atomic<bool> owner_{false};  // this process opened the socket (open .. close)
    // Owner: the local listener, its stop, the thread that serves it and the
    // holders' connections.
    int shareListen_ = -1;
    int shareWake_ = -1;
    std::thread sharer_;
    std::mutex shareM_;
    std::vector<int> shareConns_;
    // Holder: the copy is fd_; its connection to the owner, the thread that
    // watches it, the lock that keeps a send and the drop apart (shared to
    // send), and when a failed fetch may be tried again.
    std::mutex fetchM_;
    std::shared_mutex copyM_;
    int copyConn_ = -1;
    std::thread watcher_;  // the connection's watch without the stop-signal watcher
    u64 copyWatch_ = 0;    // the stop-signal watcher's watch of the connection
    u32 nextFetchTick_ = 0;
    bool fetchBackoff_ = false;
    Win::Handle claimMap_ = nullptr;
    std::atomic<NetReceiveClaim*> claim_{nullptr};
    // The claim's lock (the named mutex "NETReceiveClaimLock", opened with the
    // mapping), the claimants of this process that hold it, and a handle
    // closeClaim left to the last of them to close.
    Win::Handle claimLock_ = nullptr;
    void leaveClaimLock();
    std::atomic<u32> claimLockHeld_{0};
    Win::Handle claimLockLeft_ = nullptr;
    std::atomic<bool> lastBatchFull_{false};  // the claimant's last receive took a whole batch
    // The receive buffers, one frame each, filled by one receive (receiver
    // only); hwFrame_ is the last datagram accepted (what read gives back).
    static constexpr u32 kReceiveBatch = 16;
    TS_FRAME batch_[kReceiveBatch]{};
    const u8* hwFrame_ = batch_[0].Bytes;
    u32 hwFrameLen_ = 0;
};

// A Driver record whose slots call the transport in its Ctx.
Driver makeNetDriver(NetTransport* t);

// The library's transport of channel type 7.
extern Driver DriverNET;
NetTransport& libraryNetTransport();
