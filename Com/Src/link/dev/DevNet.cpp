// The network transport (channel type 7, "NWK"): one UDP datagram per frame,
// a receiver thread per open socket, the named semaphore "NETSemaphore" that
// wakes the data-link server thread. See DevNet.h for the receiver rules.
//
// Callers: the data-link engine through the Driver slots (DevCtrl and
// DevWrite from DLServer, DevWrite also from the receiver's own steps,
// DevResume from any thread that queues a packet), the receiver thread (the
// deliver hook, then the wake-up or the owner's frameQueued hook, per
// batch of datagrams), start-up and shut-down.
// Cost per frame: one send to send it (a wait only when the socket is full),
// a share of one receive that takes every datagram waiting into the
// transport's buffers (after a poll bounded by the engine's earliest deadline
// when the owner steps in the receiver), one copy into the packet (the
// deliver hook), and, once per batch, either the owner's steps right there
// (the library: the reply reaches its reader with no other thread woken) or
// one semaphore release to wake the engine. The server thread's wait for a
// wake-up and the receiver's for a datagram sleep at once: a sleeper that
// its wake-up makes runnable is given a processor ahead of busy work, a
// spinner competes with it.
//
// States:  closed --open--> open --receiver ends--> broken --ctrl--> open
//          open/broken --close--> closed
// Never: block in DevWrite longer than 5 ms; let a datagram from another
// source reach the engine; leave the receiver running after close.
#include "DevNet.h"

#include "NxErrors.h"
#include "QrEnv.h"

#include <cstring>

namespace {

constexpr u32 kClosedInfo = 0xFFFFFFFFu;
constexpr i32 kSemMax = 0x0FFFFFFF;
// Room for several full windows of full frames, so a burst of 64 frames on
// many instances is not dropped by the socket layer.
constexpr int kRecvBufferBytes = 4 * 1024 * 1024;
constexpr u32 kSendWaitMs = 5;
// The longest a blocked receive goes without looking at the stop flag.
constexpr u32 kReceiveCheckMs = 500;

NetTransport* transportOf(Driver* d) { return static_cast<NetTransport*>(d->Ctx); }

u32 slotInit(Driver* d) { return transportOf(d)->init(); }
u32 slotOpen(Driver* d) { return transportOf(d)->open(d); }
u32 slotClose(Driver* d) { return transportOf(d)->close(d); }
u32 slotCtrl(Driver* d, i32* p) { return transportOf(d)->ctrl(d, p); }
u32 slotResume(Driver* d) { return transportOf(d)->resume(); }
u32 slotRead(Driver* d, TS_FRAME* f, u32* n) { return transportOf(d)->read(f, n); }
u32 slotWrite(Driver* d, const TS_FRAME* f, u32* n) { return transportOf(d)->write(f, n); }

u16 portSetting(const char* key) {
    const i32 v = ENVGetProfileInt("COM", key, 272);
    return (v <= 0 || v > 65535) ? 272 : static_cast<u16>(v);
}

}  // namespace

Driver makeNetDriver(NetTransport* t) {
    return makeDriver("NWK", kClosedInfo, 600, 995,
                      {.DevInit = slotInit, .DevOpen = slotOpen, .DevClose = slotClose, .DevCtrl = slotCtrl,
                       .DevResume = slotResume, .DevRead = slotRead, .DevWrite = slotWrite},
                      t);
}

NetTransport::~NetTransport() {
    if (fd_.load() >= 0 || receiver_.joinable()) closeSocket();
    std::unique_lock<std::shared_mutex> g(m_);
    if (sem_) Win::closeHandle(sem_);
    sem_ = nullptr;
}

// Every start of the link opens the semaphore anew: a handle kept from an
// earlier start may belong to a namespace this process has left since.
u32 NetTransport::init() {
    std::unique_lock<std::shared_mutex> g(m_);
    if (sem_ != nullptr) Win::closeHandle(sem_);
    sem_ = Win::createSemaphore(config.semaphoreName.empty() ? nullptr : config.semaphoreName.c_str(),
                                0, kSemMax);
    return sem_ ? 0 : kErrInitDatalinkChannelError;
}

u32 NetTransport::open(Driver* d) {
    if (config.readSettings) {
        char host[129] = {};
        if (envGetStringSized("COM", "IPAddr", host, sizeof host) != 0 || host[0] == 0)
            std::strcpy(host, "127.0.0.1");
        config.remoteHost = host;
        config.localPort = portSetting("NETLOCALPORT");
        config.remotePort = portSetting("NETREMOTEPORT");
    }
    if (init() != 0) return kErrOpenDatalinkChannelError;
    return openSocket(d);
}

u32 NetTransport::openSocket(Driver* d) {
    Win::NetAddress peer;
    // The host is resolved at every open, so a changed name is followed.
    if (!Win::resolveHost(config.remoteHost, &peer.addrN)) return kErrOpenDatalinkChannelError;
    peer.portN = Win::portToNet(config.remotePort);
    Win::UdpOptions o;
    o.localPort = config.localPort;
    o.receiveBufferBytes = kRecvBufferBytes;
    o.receiveCheckMs = kReceiveCheckMs;
    u16 bound = 0;
    const int fd = Win::udpOpen(o, &bound);
    if (fd < 0) return kErrOpenDatalinkChannelError;
    remote_ = peer;
    closeRequest_.store(false);
    broken_.store(false);
    stopReceiver_.store(false);
    fd_.store(fd);
    boundPort_.store(bound);
    d->DevInfo = remote_.portN;
    try {
        receiver_ = std::thread([this, fd] { receiverLoop(fd); });
    } catch (...) {
        fd_.store(-1);
        Win::socketClose(fd);
        d->DevInfo = kClosedInfo;
        return kErrOpenDatalinkChannelError;
    }
    return 0;
}

// Stops the receiver and closes the socket. The shutdown ends a receive that
// blocks on the socket at once (the kernel wakes it even on an unconnected
// datagram socket); the receive time-out bounds the wait should it not.
void NetTransport::closeSocket() {
    stopReceiver_.store(true);
    Win::socketShutdown(fd_.load());
    if (receiver_.joinable()) receiver_.join();
    Win::socketClose(fd_.exchange(-1));
    boundPort_.store(0);
}

// A server thread still waiting in ctrl (a stop that did not reach it) is
// woken first; the semaphore is closed only once that wait has returned, so
// no wait ever runs on a closed handle.
u32 NetTransport::close(Driver* d) {
    closeRequest_.store(true);
    closeSocket();
    {
        std::shared_lock<std::shared_mutex> g(m_);
        if (sem_) Win::releaseSemaphore(sem_, 1, nullptr);
    }
    std::unique_lock<std::shared_mutex> g(m_);
    if (sem_) Win::closeHandle(sem_);
    sem_ = nullptr;
    d->DevInfo = kClosedInfo;
    return 0;
}

u32 NetTransport::ctrl(Driver* d, i32* pbCheckTimeout) {
    const u32 waitMs = hooks.lowestTimeout ? hooks.lowestTimeout(hooks.owner) : 0;
    u32 r = Win::kWaitTimeout;
    {
        // Held over the wait: the close waits for it to return (see close).
        std::shared_lock<std::shared_mutex> g(m_);
        if (sem_ != nullptr && !closeRequest_.load())
            r = Win::waitOne(sem_, waitMs);
    }
    if (pbCheckTimeout) *pbCheckTimeout = (r == Win::kWaitObject0) ? 0 : 1;
    if (broken_.load() && !closeRequest_.load()) {
        closeSocket();
        if (openSocket(d) == 0) counters.reopens.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

// Rules 1 and 2 and the owner's filter, counted: true when the datagram goes
// to the engine.
bool NetTransport::acceptDatagram(const u8* buf, u32 n, const Win::NetAddress& from) {
    if (!(from == remote_)) {
        counters.droppedSource.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (n == 0 || n > kFrameMaxBytes || n < 4 || frameSize(buf) > kFrameMaxBytes) {
        counters.droppedSize.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (hooks.onDatagram && !hooks.onDatagram(hooks.owner, buf, n)) {
        counters.droppedFilter.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    counters.accepted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Readers share the lock: wake-ups from the receiver and from queued packets
// never wait for one another, only for an init or a close.
u32 NetTransport::resume() {
    std::shared_lock<std::shared_mutex> g(m_);
    if (sem_ == nullptr) return 0;
    return Win::releaseSemaphore(sem_, 1, nullptr) ? 1 : 0;
}

u32 NetTransport::read(TS_FRAME* f, u32* n) {
    std::memcpy(f->Bytes, hwFrame_, hwFrameLen_);
    *n = hwFrameLen_;
    return 0;
}

u32 NetTransport::sendRaw(const u8* data, u32 n) {
    if (!Win::udpSend(fd_.load(), remote_, data, n, kSendWaitMs)) {
        counters.sendFailures.fetch_add(1, std::memory_order_relaxed);
        return kErrWriteDatalinkChannelError;
    }
    counters.sent.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

u32 NetTransport::write(const TS_FRAME* f, u32* n) {
    u32 size = frameSize(f->Bytes);
    if (size > kFrameMaxBytes) size = kFrameMaxBytes;
    *n = 0;
    const u32 e = sendRaw(f->Bytes, size);
    if (e == 0) *n = size;
    return e;
}

void NetTransport::receiverLoop(int fd) {
    Win::setCurrentThreadPriority(2);
    Win::UdpSlot slots[kReceiveBatch];
    for (u32 i = 0; i < kReceiveBatch; ++i) {
        slots[i].buf = batch_[i].Bytes;
        slots[i].cap = kFrameMaxBytes;
    }
    const bool steps = hooks.timedReceive && hooks.frameQueued;
    bool stepped = false;  // the owner just stepped for a deadline
    for (;;) {
        if (steps) {
            // Waits for a datagram at most until the earliest deadline, and
            // lets the owner's steps serve a deadline that passed.
            const u32 due = hooks.lowestTimeout ? hooks.lowestTimeout(hooks.owner) : Win::kInfinite;
            u32 waitMs = due < kReceiveCheckMs ? due : kReceiveCheckMs;
            if (waitMs == 0 && stepped) waitMs = 1;  // work the steps left to the server thread
            stepped = false;
            const bool readable = waitMs != 0 && Win::waitReadable(fd, waitMs) == 1;
            if (stopReceiver_.load() || closeRequest_.load()) break;
            if (!readable) {
                if (due <= waitMs) {
                    hooks.frameQueued(hooks.owner);
                    stepped = true;
                }
                continue;
            }
        }
        // One receive takes every datagram waiting (up to a batch), straight
        // into the frame buffers; blocking unless the wait came first; the
        // close ends it (shutdown, or at the latest the receive time-out) and
        // is seen by the stop flag. Each length is the datagram's own, so an
        // oversized one is recognised (and dropped), never taken cut short.
        u32 got = 0;
        const Win::UdpReceive r = Win::udpReceiveMany(fd, slots, kReceiveBatch, &got, !steps);
        if (stopReceiver_.load() || closeRequest_.load()) break;
        if (r == Win::UdpReceive::kAgain) continue;
        if (r == Win::UdpReceive::kBroken) {
            broken_.store(true);
            break;
        }
        // Each is judged and handed over in turn; the owner is called (or
        // the engine woken) once for the whole batch.
        u32 accepted = 0;
        for (u32 i = 0; i < got; ++i) {
            if (!acceptDatagram(slots[i].buf, slots[i].bytes, slots[i].from)) continue;
            hwFrame_ = slots[i].buf;
            hwFrameLen_ = slots[i].bytes;
            ++accepted;
            if (hooks.deliver) hooks.deliver(hooks.owner, slots[i].buf, slots[i].bytes);
        }
        if (accepted == 0) continue;
        if (hooks.frameQueued) hooks.frameQueued(hooks.owner);
        else resume();
    }
    // Ended on an error: the next ctrl reopens the socket.
    if (broken_.load()) resume();
}

// ---- the library's record ---------------------------------------------------------------

namespace {

// Never destroyed: process detach may close it after static destructors ran.
NetTransport& makeLibraryTransport() {
    auto* t = new NetTransport;
    t->config.semaphoreName = "NETSemaphore";
    t->config.readSettings = true;
    // The receiver handles each frame itself: the reply wakes its reader
    // directly, not through the server thread.
    t->hooks = processDataLinkStepHooks();
    return *t;
}

}  // namespace

NetTransport& libraryNetTransport() {
    static NetTransport& t = makeLibraryTransport();
    return t;
}

Driver DriverNET = makeNetDriver(&libraryNetTransport());
