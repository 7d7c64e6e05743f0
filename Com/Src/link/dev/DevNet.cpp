// The network transport (channel type 7, "NWK"): one UDP datagram per frame,
// a receiver thread per open socket, the named semaphore "NETSemaphore" that
// wakes the data-link server thread. See DevNet.h for the receiver rules.
//
// Callers: the data-link engine through the Driver slots (DevCtrl and
// DevWrite from DLServer, DevWrite also from the receiver's own steps and,
// in the other processes, from the steps DevResume runs there; DevResume
// from any thread that queues a packet), the receiver thread (the deliver
// hook, then the wake-up or the owner's frameQueued hook, per batch of
// datagrams), the sharer and watcher threads, start-up and shut-down.
// Cost per frame: one send to send it, or a share of one send of the frames
// a step built together (a wait only when the socket is full),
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
// A request from another process costs no wake-up of the channel server on
// its way out: that process holds a copy of the socket (DevNet.h) and sends
// its frame itself, in the steps DevResume runs; the channel server is
// woken only when those steps leave it a deadline earlier than it waits for.
//
// States:  closed --open--> open --receiver ends--> broken --ctrl--> open
//          open/broken --close--> closed
//   holder: no copy --resume: fetch--> copy --owner ends the connection--> no copy
// A reply awaited in another process is read there (DevNet.h, the receive
// claim): send, sleep in the receive, wake, done; the channel server's
// receiver sleeps on the claim meanwhile and is woken only when it has
// work.
//
// Never: block in DevWrite longer than 5 ms; let a datagram from another
// source reach the engine; leave the receiver running after close; shut a
// copy down (that would end the owner's socket); hand the socket to a
// process of another user; close the socket while a holder may still send
// on it unasked.
#include "DevNet.h"

#include "NxErrors.h"
#include "QrEnv.h"

#include <cstring>
#include <memory>
#include <new>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr u32 kClosedInfo = 0xFFFFFFFFu;
constexpr i32 kSemMax = 0x0FFFFFFF;
// Room for several full windows of full frames, so a burst of 64 frames on
// many instances is not dropped by the socket layer.
constexpr int kRecvBufferBytes = 4 * 1024 * 1024;
constexpr u32 kSendWaitMs = 5;
// The longest a blocked receive goes without looking at the stop flag.
constexpr u32 kReceiveCheckMs = 500;
// The owner's wait, before it closes the socket, for every holder to close
// its copy; a holder's wait for the copy it asked for; the pause after a
// fetch that failed.
constexpr u32 kRevokeMs = 500;
constexpr u32 kFetchWaitMs = 50;
constexpr u32 kFetchBackoffMs = 1000;
// The longest the socket goes unread while a claimant that found nobody else
// waiting has given its claim back (the owner's receiver looks again then).
constexpr u32 kUnwatchedMs = 5;

const char* const kClaimName = "NETReceiveClaim";
// Held by the claimant from before it takes the claim word until after it
// gives it back: a claimant that dies at any point leaves it abandoned, and
// the word is judged by it, never by thread ids (which the system reuses).
const char* const kClaimLockName = "NETReceiveClaimLock";
// A claim handed to a candidate counts as its own, with the lock free, for at
// most this long: the candidate takes the lock when its port's post wakes it.
constexpr u32 kHandOverGraceMs = 200;
// NetReceiveClaim::ReceiverAsleep.
constexpr u32 kReceiverBusy = 0;      // it reads, steps, or works out its next wait
constexpr u32 kReceiverOnClaim = 1;   // asleep on the claim word until ReceiverDue
constexpr u32 kReceiverOnSocket = 2;  // waiting for a datagram until ReceiverDue

std::atomic_ref<u32> word(u32& w) { return std::atomic_ref<u32>(w); }

// The claim's lock this thread holds (between claim and release), if any.
thread_local Win::Handle tClaimLock = nullptr;

// This thread's and this process's ids, asked once per thread (a claim is
// taken and given back at every request).
u32 myThread() {
    static thread_local const u32 id = Win::currentThreadId();
    return id;
}
u32 myProcess() {
    static thread_local const u32 id = Win::currentProcessId();
    return id;
}

// The local socket of the namespace that serves the socket.
std::string shareName() { return "@nx." + Win::nsName() + ".NETSocket"; }

NetTransport* transportOf(Driver* d) { return static_cast<NetTransport*>(d->Ctx); }

u32 slotInit(Driver* d) { return transportOf(d)->init(); }
u32 slotOpen(Driver* d) { return transportOf(d)->open(d); }
u32 slotClose(Driver* d) { return transportOf(d)->close(d); }
u32 slotCtrl(Driver* d, i32* p) { return transportOf(d)->ctrl(d, p); }
u32 slotResume(Driver* d) { return transportOf(d)->resume(); }
u32 slotRead(Driver* d, TS_FRAME* f, u32* n) { return transportOf(d)->read(f, n); }
u32 slotWrite(Driver* d, const TS_FRAME* f, u32* n) { return transportOf(d)->write(f, n); }
u32 slotWriteMany(Driver* d, const TS_FRAME* const* f, u32 n, u32* written) {
    return transportOf(d)->writeMany(f, n, written);
}

u16 portSetting(const char* key) {
    const i32 v = ENVGetProfileInt("COM", key, 272);
    return (v <= 0 || v > 65535) ? 272 : static_cast<u16>(v);
}

}  // namespace

Driver makeNetDriver(NetTransport* t) {
    return makeDriver("NWK", kClosedInfo, 600, 995,
                      {.DevInit = slotInit, .DevOpen = slotOpen, .DevClose = slotClose, .DevCtrl = slotCtrl,
                       .DevResume = slotResume, .DevRead = slotRead, .DevWrite = slotWrite,
                       .DevWriteMany = slotWriteMany},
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

void NetTransport::loadSettings() {
    if (!config.readSettings) return;
    char host[129] = {};
    if (envGetStringSized("COM", "IPAddr", host, sizeof host) != 0 || host[0] == 0) std::strcpy(host, "127.0.0.1");
    config.remoteHost = host;
    config.localPort = portSetting("NETLOCALPORT");
    config.remotePort = portSetting("NETREMOTEPORT");
}

u32 NetTransport::open(Driver* d) {
    loadSettings();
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
    owner_.store(true);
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
    if (config.shareSocket) startSharing();
    return 0;
}

// Stops the receiver and closes the socket. The shutdown ends a receive that
// blocks on the socket at once (the kernel wakes it even on an unconnected
// datagram socket); the receive time-out bounds the wait should it not.
void NetTransport::closeSocket() {
    if (!owner_.load()) {
        dropCopy();
        return;
    }
    stopSharing();
    stopReceiver_.store(true);
    Win::socketShutdown(fd_.load());
    if (NetReceiveClaim* c = claim_.load()) Win::wakeWord(&c->Holder);  // a receiver asleep on a claim
    if (receiver_.joinable()) receiver_.join();
    closeClaim();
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
    owner_.store(false);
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
    if (hooks.sendHere && !owner_.load() && fd_.load() >= 0 && hooks.sendHere(hooks.owner))
        return 1;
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
    std::shared_lock<std::shared_mutex> g(copyM_, std::defer_lock);
    if (!owner_.load()) g.lock();  // a holder's copy is not dropped under a send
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

u32 NetTransport::writeMany(const TS_FRAME* const* frames, u32 n, u32* written) {
    *written = 0;
    Win::UdpOut out[Win::kUdpBatchMax];
    std::shared_lock<std::shared_mutex> g(copyM_, std::defer_lock);
    if (!owner_.load()) g.lock();  // a holder's copy is not dropped under a send
    while (*written < n) {
        const u32 k = n - *written < Win::kUdpBatchMax ? n - *written : Win::kUdpBatchMax;
        for (u32 i = 0; i < k; ++i) {
            const TS_FRAME* f = frames[*written + i];
            const u32 size = frameSize(f->Bytes);
            out[i] = Win::UdpOut{f->Bytes, size > kFrameMaxBytes ? kFrameMaxBytes : size};
        }
        const u32 went = Win::udpSendMany(fd_.load(), remote_, out, k);
        counters.sent.fetch_add(went, std::memory_order_relaxed);
        *written += went;
        if (went < k) return kErrWriteDatalinkChannelError;  // the caller writes the next one alone
    }
    return 0;
}

void NetTransport::receiverLoop(int fd) {
    Win::setCurrentThreadPriority(config.receiverPriority);
    Win::UdpSlot slots[kReceiveBatch];
    for (u32 i = 0; i < kReceiveBatch; ++i) {
        slots[i].buf = batch_[i].Bytes;
        slots[i].cap = kFrameMaxBytes;
    }
    const bool steps = hooks.timedReceive && hooks.frameQueued;
    bool stepped = false;  // the owner just stepped for a deadline
    for (;;) {
        if (steps && claimedByOther()) {
            // Another party reads the socket: its deadlines are served from
            // here, and it is looked at again within kUnwatchedMs.
            const u32 due = hooks.lowestTimeout ? hooks.lowestTimeout(hooks.owner) : Win::kInfinite;
            if (due == 0 && !stepped) {
                hooks.frameQueued(hooks.owner);
                stepped = true;
                continue;
            }
            stepped = false;
            deferToClaim(due == 0 ? 1 : (due < kUnwatchedMs ? due : kUnwatchedMs));
            if (stopReceiver_.load() || closeRequest_.load()) break;
            continue;
        }
        if (steps) {
            // Waits for a datagram at most until the earliest deadline, and
            // lets the owner's steps serve a deadline that passed.
            watchUntil(0);
            const u32 due = hooks.lowestTimeout ? hooks.lowestTimeout(hooks.owner) : Win::kInfinite;
            u32 waitMs = due < kReceiveCheckMs ? due : kReceiveCheckMs;
            if (waitMs == 0 && stepped) waitMs = 1;  // work the steps left to the server thread
            stepped = false;
            watchUntil(Win::tickCount() + waitMs);
            const bool readable = waitMs != 0 && Win::waitReadable(fd, waitMs) == 1;
            watchEnded();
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
        // With the claim only: a claimant reading now has the datagrams.
        if (steps && !receiverTakesClaim()) continue;
        u32 got = 0;
        const Win::UdpReceive r = Win::udpReceiveMany(fd, slots, kReceiveBatch, &got, !steps);
        if (stopReceiver_.load() || closeRequest_.load()) {
            if (steps) receiverDropsClaim();
            break;
        }
        if (r != Win::UdpReceive::kDatagram) {
            if (steps) receiverDropsClaim();
            if (r == Win::UdpReceive::kAgain) continue;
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
        // Queued in the engine in the order read: a claimant may read on.
        if (steps) receiverDropsClaim();
        if (accepted == 0) continue;
        if (hooks.frameQueued) hooks.frameQueued(hooks.owner);
        else resume();
    }
    // Ended on an error: the next ctrl reopens the socket.
    if (broken_.load()) resume();
}

// ---- the socket shared ---------------------------------------------------------------

void NetTransport::startSharing() {
    if (config.receiveClaim) openClaim(true);
    const int l = Win::localListen(shareName(), 16);
    if (l < 0) return;  // shared with nobody: the others wake the server thread
    const int w = Win::wakeCreate();
    if (w < 0) {
        Win::socketClose(l);
        return;
    }
    shareListen_ = l;
    shareWake_ = w;
    try {
        sharer_ = std::thread([this, l, w] { shareLoop(l, w); });
    } catch (...) {
        Win::socketClose(l);
        ::close(w);
        shareListen_ = shareWake_ = -1;
    }
}

// Each connection of a process of this user gets the socket and is kept
// until its holder ends it (its process ended, or it dropped the copy); any
// other is closed unanswered. At most kMaxHolders at once: a process beyond
// them gets no copy and wakes the server thread.
void NetTransport::shareLoop(int listenFd, int wakeFd) {
    constexpr size_t kMaxHolders = 120;
    std::vector<pollfd> p;
    for (;;) {
        p.assign({{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}});
        {
            std::lock_guard<std::mutex> g(shareM_);
            for (int c : shareConns_) p.push_back({c, POLLIN, 0});
        }
        if (::poll(p.data(), p.size(), -1) < 0) continue;
        if (p[0].revents) break;
        for (size_t i = 2; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            std::lock_guard<std::mutex> g(shareM_);
            std::erase(shareConns_, p[i].fd);
            Win::socketClose(p[i].fd);
        }
        if (!p[1].revents) continue;
        const int c = Win::localAccept(listenFd);
        if (c < 0) continue;
        const int fd = fd_.load();
        std::lock_guard<std::mutex> g(shareM_);
        if (fd < 0 || shareConns_.size() >= kMaxHolders || !Win::localPeerIsOwnUser(c) || !Win::localSendFd(c, fd)) {
            Win::socketClose(c);
            continue;
        }
        counters.sharedCopies.fetch_add(1, std::memory_order_relaxed);
        shareConns_.push_back(c);
    }
}

// No copy is handed out any more; every holder is told (its connection
// ends) and has closed its copy when it closes its end, waited for at most
// kRevokeMs in all.
void NetTransport::stopSharing() {
    if (shareListen_ < 0) return;
    Win::wakeSignal(shareWake_);
    if (sharer_.joinable()) sharer_.join();
    Win::socketClose(shareListen_);
    ::close(shareWake_);
    shareListen_ = shareWake_ = -1;
    std::vector<int> conns;
    {
        std::lock_guard<std::mutex> g(shareM_);
        conns.swap(shareConns_);
    }
    for (int c : conns) ::shutdown(c, SHUT_WR);
    const u32 t0 = Win::tickCount();
    for (int c : conns) {
        for (;;) {
            const u32 spent = Win::tickCount() - t0;
            if (spent >= kRevokeMs || Win::waitReadable(c, kRevokeMs - spent) != 1) break;
            char b;
            const ssize_t n = ::recv(c, &b, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the holder closed its end
        }
        Win::socketClose(c);
    }
}

bool NetTransport::holdsCopy() {
    if (owner_.load() || !config.shareSocket) return false;
    if (fd_.load() >= 0) return true;
    std::unique_lock<std::mutex> g(fetchM_, std::try_to_lock);
    if (!g.owns_lock()) return false;  // another thread fetches: this one wakes the server
    if (fd_.load() >= 0) return true;
    if (fetchBackoff_ && static_cast<i32>(Win::tickCount() - nextFetchTick_) < 0) return false;
    // COM/NETSHARESOCKET 0: this program sends and receives through the
    // channel server only.
    const bool refused = config.readSettings && ENVGetProfileInt("COM", "NETSHARESOCKET", 1) == 0;
    fetchBackoff_ = refused || !fetchCopy();
    if (fetchBackoff_) nextFetchTick_ = Win::tickCount() + kFetchBackoffMs;
    return !fetchBackoff_;
}

// Under fetchM_. The peer is the one the settings name, as open reads them.
bool NetTransport::fetchCopy() {
    endCopyWatch();  // the last copy's
    const int c = Win::localConnect(shareName());
    if (c < 0) return false;
    const int fd = Win::localReceiveDatagramFd(c, kFetchWaitMs);
    Win::NetAddress peer;
    bool ok = fd >= 0;
    if (ok) {
        // The socket must be the one the settings bind: the local port of the
        // link, the CN's address and port as the peer.
        loadSettings();
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
             local.sin_port == Win::portToNet(config.localPort) && Win::resolveHost(config.remoteHost, &peer.addrN);
        peer.portN = Win::portToNet(config.remotePort);
    }
    if (!ok) {
        if (fd >= 0) Win::socketClose(fd);
        Win::socketClose(c);
        return false;
    }
    if (config.receiveClaim && claim_.load() == nullptr) openClaim(false);  // none: replies come through the owner
    {
        std::unique_lock<std::shared_mutex> g(copyM_);
        remote_ = peer;
        copyConn_ = c;
        fd_.store(fd);
    }
    // The process's stop-signal watcher waits for the connection when it
    // runs; else a thread of its own does.
    copyWatch_ = Win::whenReadable(c, [this] { copyEnded(); });
    if (copyWatch_ != 0) return true;
    try {
        watcher_ = std::thread([this, c] { watchCopy(c); });
    } catch (...) {
        copyEnded();
        return false;
    }
    return true;
}

// The owner ends the connection (or its process ended, or dropCopy shut it
// down): the copy is closed at once.
void NetTransport::watchCopy(int conn) {
    pollfd p{conn, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    copyEnded();
}

// The holders' waits on the copy end at the connection's end too, so the
// lock is had at once.
void NetTransport::copyEnded() {
    std::unique_lock<std::shared_mutex> g(copyM_);
    Win::socketClose(fd_.exchange(-1));
    Win::socketClose(copyConn_);
    copyConn_ = -1;
}

// The copy's watch ended, by its thread or by the stop-signal watcher: a
// watch taken back before its action ran does the action here.
void NetTransport::endCopyWatch() {
    if (watcher_.joinable()) watcher_.join();
    if (const u64 w = std::exchange(copyWatch_, 0); w != 0 && !Win::takeBackWatch(w)) copyEnded();
}

void NetTransport::dropCopy() {
    std::lock_guard<std::mutex> f(fetchM_);
    {
        std::shared_lock<std::shared_mutex> g(copyM_);
        if (copyConn_ >= 0) ::shutdown(copyConn_, SHUT_RDWR);  // wakes the watcher
    }
    endCopyWatch();
    fetchBackoff_ = false;
    std::unique_lock<std::shared_mutex> g(copyM_);
    closeClaim();
}

// ---- the receive claim ------------------------------------------------------------------

bool NetTransport::openClaim(bool create) {
    if (claim_.load() != nullptr) return true;
    bool created = false;
    Win::Handle h = create ? Win::createMapping(kClaimName, sizeof(NetReceiveClaim), &created)
                           : Win::openMapping(kClaimName);
    if (h == nullptr) return false;
    void* v = Win::mappingSize(h) >= sizeof(NetReceiveClaim) ? Win::mapView(h) : nullptr;
    if (v == nullptr) {
        Win::closeHandle(h);
        return false;
    }
    claimMap_ = h;
    if (claimLock_ == nullptr) claimLock_ = Win::createMutex(kClaimLockName, false);
    claim_.store(static_cast<NetReceiveClaim*>(v));
    return true;
}

// No thread uses the claim any more (the owner's receiver has ended; a
// holder's threads use it under copyM_, held unique here); the lock a
// claimant of this process may still hold is closed by its release.
void NetTransport::closeClaim() {
    NetReceiveClaim* c = claim_.exchange(nullptr);
    if (c != nullptr) Win::unmapView(c);
    if (claimMap_ != nullptr) Win::closeHandle(claimMap_);
    claimMap_ = nullptr;
    if (claimLock_ != nullptr) {
        if (claimLockHeld_ == 0) Win::closeHandle(claimLock_);
        else claimLockLeft_ = claimLock_;
    }
    claimLock_ = nullptr;
}

// The receiver's look: a holder that died gives its claim back here. A
// claimant holds the claim's lock over the whole claim, so with the lock had
// here (free, or left by a thread that died) the word names nobody alive:
// no claimant can be between its take of the lock and its take of the word,
// nor between giving the word back and leaving the lock.
bool NetTransport::claimedByOther() {
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr) return false;
    u32 h = word(c->Holder).load();
    if (h == 0 || h == myThread()) return false;
    if (claimLock_ != nullptr) {
        const u32 r = Win::waitOne(claimLock_, 0);
        if (r == Win::kWaitTimeout) return true;
        if (r == Win::kWaitObject0 || r == Win::kWaitAbandoned) {
            // A claim just handed to a candidate is between the giver's
            // leave of the lock and the candidate's take: it is the
            // candidate's while it lives, for kHandOverGraceMs at most.
            const u32 handedAt = word(c->HandedAt).load();
            if (handedAt != 0 && Win::tickDiff(Win::tickCount(), handedAt) < static_cast<i32>(kHandOverGraceMs) &&
                Win::threadAlive(word(c->HolderProcess).load(), h)) {
                Win::releaseMutex(claimLock_);
                return true;
            }
            if (word(c->Holder).compare_exchange_strong(h, 0)) {
                word(c->HolderProcess).store(0);
                word(c->HandedAt).store(0);
                word(c->Recovered).fetch_add(1);
            }
            Win::releaseMutex(claimLock_);
            return false;
        }
    }
    // No lock to judge by: the holder's ids.
    // The process id may be missing (the holder died between its two
    // stores) or another's (a claimant that followed writes its own after
    // its claim): the thread id decides then.
    if (Win::threadAlive(word(c->HolderProcess).load(), h)) return true;
    if (word(c->Holder).compare_exchange_strong(h, 0)) {
        word(c->Recovered).fetch_add(1);
        return false;
    }
    return true;
}

bool NetTransport::receiverTakesClaim() {
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr) return true;
    u32 free = 0;
    if (!word(c->Holder).compare_exchange_strong(free, myThread())) return false;
    word(c->HolderProcess).store(myProcess());
    return true;
}

void NetTransport::receiverDropsClaim() {
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr) return;
    word(c->HolderProcess).store(0);
    word(c->Holder).store(0);
}

// Asleep is published before the holder is looked at, and the claimant gives
// the claim back before it looks at Asleep: one of the two sees the other
// (and a claim given back in between ends the sleep at once, the word
// having changed).
void NetTransport::deferToClaim(u32 ms) {
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr) return;
    word(c->ReceiverDue).store(Win::tickCount() + ms);
    word(c->ReceiverAsleep).store(kReceiverOnClaim);
    const u32 h = word(c->Holder).load();
    if (h != 0) {
        counters.receiverDeferred.fetch_add(1, std::memory_order_relaxed);
        Win::sleepOnWord(&c->Holder, h, ms);
    }
    word(c->ReceiverAsleep).store(kReceiverBusy);
}

// The receiver's wait on the socket, until the tick due (0 while it is
// being worked out: a claimant that leaves a deadline then wakes the server
// thread to be sure).
void NetTransport::watchUntil(u32 due) {
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr) return;
    word(c->ReceiverDue).store(due);
    word(c->ReceiverAsleep).store(kReceiverOnSocket);
}

void NetTransport::watchEnded() {
    if (NetReceiveClaim* c = claim_.load()) word(c->ReceiverAsleep).store(kReceiverBusy);
}

// The lock first, then the word; given back in the other order (release).
bool NetTransport::claim() {
    if (owner_.load() || !config.receiveClaim) return false;
    std::shared_lock<std::shared_mutex> g(copyM_);
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr || fd_.load() < 0 || claimLock_ == nullptr || tClaimLock != nullptr) return false;
    // Abandoned: the last claimant died; a word it left fails the take below
    // and is the receiver's to clear.
    const u32 r = Win::waitOne(claimLock_, 0);
    if (r != Win::kWaitObject0 && r != Win::kWaitAbandoned) {
        counters.claimsRefused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    u32 free = 0;
    if (!word(c->Holder).compare_exchange_strong(free, myThread())) {
        Win::releaseMutex(claimLock_);
        counters.claimsRefused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    word(c->HolderProcess).store(myProcess());
    tClaimLock = claimLock_;
    ++claimLockHeld_;
    lastBatchFull_.store(false, std::memory_order_relaxed);
    return true;
}

// Reads what waits (at most a batch) into frames; their slots say what came.
u32 NetTransport::receiveBatch(int fd, TS_FRAME* frames, Win::UdpSlot* slots) {
    for (u32 i = 0; i < kReceiveBatch; ++i) {
        slots[i].buf = frames[i].Bytes;
        slots[i].cap = kFrameMaxBytes;
    }
    u32 got = 0;
    if (Win::udpReceiveMany(fd, slots, kReceiveBatch, &got, false) != Win::UdpReceive::kDatagram) return 0;
    lastBatchFull_.store(got == kReceiveBatch, std::memory_order_relaxed);
    return got;
}

// The claimant's wait: on the socket and on the connection to the owner
// (its end means the copy goes), the copy kept over the wait and the
// receive only: what came is handed over with no lock of the transport
// held (the engine takes the global lock, under which frames are sent).
i32 NetTransport::receive(u32 ms) {
    // Per thread and made at a thread's first receive: as a thread_local
    // array it would sit in the static TLS block that every thread of the
    // process (most never receive here) gets zeroed at its start.
    static thread_local std::unique_ptr<TS_FRAME[]> batch;
    if (batch == nullptr) batch.reset(new (std::nothrow) TS_FRAME[kReceiveBatch]);
    if (batch == nullptr) return 0;
    TS_FRAME* const frames = batch.get();
    Win::UdpSlot slots[kReceiveBatch];
    u32 got = 0;
    {
        std::shared_lock<std::shared_mutex> g(copyM_);
        const int fd = fd_.load();
        if (claim_.load() == nullptr || fd < 0 || copyConn_ < 0) return -1;
        const int w = Win::waitReadable(fd, ms, copyConn_);
        if (w == 2) return -1;
        if (w != 1) return 0;
        got = receiveBatch(fd, frames, slots);
    }
    u32 accepted = 0;
    for (u32 i = 0; i < got; ++i) {
        if (!acceptDatagram(slots[i].buf, slots[i].bytes, slots[i].from)) continue;
        ++accepted;
        if (hooks.deliver) hooks.deliver(hooks.owner, slots[i].buf, slots[i].bytes);
    }
    if (accepted == 0) return 0;
    counters.receivedHere.fetch_add(accepted, std::memory_order_relaxed);
    if (hooks.receivedHere) hooks.receivedHere(hooks.owner);
    return 1;
}

// The claim's lock given back by the thread that holds it. Under copyM_
// (shared; unique in closeClaim), where the holders are counted.
void NetTransport::leaveClaimLock() {
    Win::Handle lock = tClaimLock;
    if (lock == nullptr) return;
    tClaimLock = nullptr;
    Win::releaseMutex(lock);
    if (--claimLockHeld_ == 0 && claimLockLeft_ == lock) {
        claimLockLeft_ = nullptr;
        Win::closeHandle(lock);
    }
}

// The owner's receiver is woken only when it has work: datagrams queued, a
// program waiting for a frame, or a deadline earlier than it looks again.
void NetTransport::release(bool othersWait) {
    // Read first: the engine takes the global lock, never under copyM_.
    const u32 deadline = hooks.earliestDeadline ? hooks.earliestDeadline(hooks.owner) : 0;
    std::shared_lock<std::shared_mutex> g(copyM_);
    NetReceiveClaim* c = claim_.load();
    const bool mine = c != nullptr && word(c->Holder).load() == myThread();
    const bool full = lastBatchFull_.load(std::memory_order_relaxed);  // the next claimant's once given back
    if (mine) {
        word(c->HolderProcess).store(0);
        word(c->HandedAt).store(0);
        word(c->Holder).store(0);
    }
    leaveClaimLock();
    if (!mine) return;
    const u32 state = word(c->ReceiverAsleep).load();
    if (state == kReceiverBusy) return;  // it looks at the socket and the deadlines next
    const auto earlierThanDue = [&] {
        const u32 due = word(c->ReceiverDue).load();
        return deadline != 0 && (due == 0 || Win::tickDiff(due, deadline) > 0);
    };
    if (state == kReceiverOnSocket) {
        // It sees every datagram; a deadline before its wait ends is the
        // server thread's.
        if (earlierThanDue()) wakeServerThread();
        return;
    }
    // A datagram that came after the last receive, with nobody waiting for
    // it, is read when the receiver looks again (kUnwatchedMs at most).
    if (othersWait || full || earlierThanDue()) Win::wakeWord(&c->Holder);
}

// ---- the claim handed from reader to reader ------------------------------------------
//
// A candidate slot is written and cleared by its own thread, and read by a
// claimant, all under the global lock: a candidate seen there still waits
// on its port (the caller sees its count), so the wake-up the caller gives
// it reaches it, and it finds the claim its own when it looks.

bool NetTransport::offer(u32 slot) {
    if (owner_.load() || !config.receiveClaim || slot >= kNetClaimCandidates) return false;
    std::shared_lock<std::shared_mutex> g(copyM_);
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr || fd_.load() < 0 || copyConn_ < 0) return false;
    NetReceiveClaim::Candidate& k = c->Candidates[slot];
    word(k.Process).store(myProcess());
    word(k.Thread).store(myThread());
    return true;
}

bool NetTransport::withdraw(u32 slot) {
    if (slot >= kNetClaimCandidates) return false;
    std::shared_lock<std::shared_mutex> g(copyM_);
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr) return false;
    NetReceiveClaim::Candidate& k = c->Candidates[slot];
    u32 me = myThread();
    if (word(k.Thread).compare_exchange_strong(me, 0)) word(k.Process).store(0);
    return word(c->Holder).load() == myThread();
}

// A claim handed here is taken up with the claim's lock, as a claim taken
// is: the lock first (its giver has left it; others hold it only for a
// look), then the word looked at again, since the receiver may have taken
// the claim back meanwhile.
bool NetTransport::handedHere() {
    constexpr u32 kLockWaitMs = 2;
    std::shared_lock<std::shared_mutex> g(copyM_);
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr || word(c->Holder).load() != myThread()) return false;
    if (tClaimLock != nullptr) return true;
    if (claimLock_ == nullptr) return true;  // no lock to judge by: the ids alone
    const u32 r = Win::waitOne(claimLock_, kLockWaitMs);
    if (r != Win::kWaitObject0 && r != Win::kWaitAbandoned) return false;  // looked at again at the next wake-up
    if (word(c->Holder).load() != myThread()) {
        Win::releaseMutex(claimLock_);
        return false;
    }
    word(c->HandedAt).store(0);
    tClaimLock = claimLock_;
    ++claimLockHeld_;
    lastBatchFull_.store(false, std::memory_order_relaxed);
    return true;
}

bool NetTransport::handTo(u32 slot) {
    if (slot >= kNetClaimCandidates) return false;
    const u32 deadline = hooks.earliestDeadline ? hooks.earliestDeadline(hooks.owner) : 0;
    std::shared_lock<std::shared_mutex> g(copyM_);
    NetReceiveClaim* c = claim_.load();
    if (c == nullptr) return false;
    NetReceiveClaim::Candidate& k = c->Candidates[slot];
    const u32 thread = word(k.Thread).load();
    const u32 process = word(k.Process).load();
    if (thread == 0 || thread == myThread()) return false;
    // A candidate of this process lives while it does: it offered itself in
    // its wait on its port, which it leaves only by withdrawing the offer.
    // One of another process is asked for (the process may have died there).
    if (process != myProcess() && !Win::threadAlive(process, thread)) return false;
    // Only its holder gives a live claim away: the check stays true. The
    // process id follows the thread id (the thread id decides while they
    // disagree).
    if (word(c->Holder).load() != myThread()) return false;
    // Marked before the word changes hands, and the lock left after: the
    // receiver never finds the candidate's word with the lock free unmarked.
    u32 now = Win::tickCount();
    word(c->HandedAt).store(now != 0 ? now : 1);
    word(c->HolderProcess).store(process);
    word(c->Holder).store(thread);
    leaveClaimLock();
    counters.claimsHanded.fetch_add(1, std::memory_order_relaxed);
    // The receiver asleep on the claim looks again only at its due tick: a
    // deadline the steps here left before it is served at once.
    if (word(c->ReceiverAsleep).load() == kReceiverOnClaim && deadline != 0) {
        const u32 due = word(c->ReceiverDue).load();
        if (due == 0 || Win::tickDiff(due, deadline) > 0) Win::wakeWord(&c->Holder);
    }
    return true;
}

void NetTransport::wakeServerThread() {
    std::shared_lock<std::shared_mutex> g(m_);
    if (sem_ != nullptr) Win::releaseSemaphore(sem_, 1, nullptr);
}

// ---- the library's record ---------------------------------------------------------------

namespace {

// Never destroyed: process detach may close it after static destructors ran.
NetTransport& makeLibraryTransport() {
    auto* t = new NetTransport;
    t->config.semaphoreName = "NETSemaphore";
    t->config.readSettings = true;
    t->config.shareSocket = true;
    t->config.receiveClaim = true;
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
