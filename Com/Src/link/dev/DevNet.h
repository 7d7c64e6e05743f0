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
// Never: call the hooks after DevClose returned; queue a datagram that failed
// rules 1 and 2.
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
};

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
};

class NetTransport {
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
    void dropCopy();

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
    std::thread watcher_;
    u32 nextFetchTick_ = 0;
    bool fetchBackoff_ = false;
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
