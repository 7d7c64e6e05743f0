// Sockets over BSD sockets (see Socket.h).
//
// Callers: the network transport, the device handles, the driver host, the
// control-line server, the stand-ins.
// Never: set SO_REUSEADDR or SO_REUSEPORT; send without MSG_NOSIGNAL.
#include "Socket.h"

#include "Win32.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Win {

namespace {

// The address of a local socket name ('@' = abstract); false when too long.
bool localAddress(const std::string& name, sockaddr_un* a, socklen_t* len) {
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    // The length check comes before anything is copied. With Linux's 108-byte sun_path, a path may
    // have 107 bytes and an abstract name 108, counting its '@'. An empty name is refused too, so
    // localListen can read name[0] after this has succeeded.
    const bool abstract = !name.empty() && name[0] == '@';
    const size_t n = name.size();
    // An abstract name needs no terminating 0 byte; its '@' stands for the leading one.
    if (n == 0 || (abstract ? n : n + 1) > sizeof a->sun_path) return false;
    if (abstract) {
        // For "@dev" n is 4: byte 0 keeps the 0 from the clearing above, "dev" fills bytes 1 to 3,
        // and the length covers exactly those 4 bytes. The length is part of an abstract name, so
        // passing the whole structure's size would name another socket.
        std::memcpy(a->sun_path + 1, name.data() + 1, n - 1);  // a leading 0 byte, no file
        *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    } else {
        // The cleared structure supplies the terminating 0 byte, for which the check above left
        // room.
        std::memcpy(a->sun_path, name.data(), n);
        *len = static_cast<socklen_t>(sizeof *a);
    }
    return true;
}

// Waits until fd is ready for `events`, up to the deadline; false on time-out.
bool waitReady(int fd, short events, u32 startTick, u32 timeoutMs) {
    // The remaining time is worked out anew on each pass, so interrupting signals cannot stretch
    // the deadline.
    for (;;) {
        int wait = -1;
        if (timeoutMs != kInfinite) {
            // Unsigned subtraction survives a wrap of the tick counter: a start of 0xFFFFFFF0 and
            // a present tick of 0x10 give 32 ms spent.
            const u32 spent = tickCount() - startTick;
            if (spent >= timeoutMs) return false;
            wait = static_cast<int>(timeoutMs - spent);
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, wait);
        // An error or a hang-up also counts as ready; the caller's next send or recv then gets the
        // real result.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // let the transfer report it
    }
}

}  // namespace

bool resolveHost(const std::string& host, u32* addrN) {
    in_addr a{};
    // A dotted address needs no resolver, and inet_pton already stores it in network byte order.
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        *addrN = a.s_addr;
        return true;
    }
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast of the first result to sockaddr_in valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *addrN = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    // The address was copied out above, because the list owns the memory it came from.
    freeaddrinfo(res);
    return true;
}

u16 portToNet(u16 port) { return htons(port); }
u16 portFromNet(u16 portN) { return ntohs(portN); }

// ---- UDP ------------------------------------------------------------------------------

int udpOpen(const UdpOptions& o, u16* boundPort) {
    if (boundPort) *boundPort = 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return kNoSocket;
    // The results of both buffer requests are ignored: the socket still works with whatever size
    // the system grants.
    if (o.receiveBufferBytes > 0) {
        const int rcv = o.receiveBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    }
    if (o.sendBufferBytes > 0) {
        const int snd = o.sendBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(o.localPort);
    local.sin_addr.s_addr = htonl(o.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return kNoSocket;
    }
    // With localPort 0 the system picks the port during bind, so the real number has to be read
    // back before it can be reported.
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    // The time is split because the microsecond part must stay below one million: 2500 ms becomes
    // 2 s and 500000 us.
    if (o.receiveCheckMs != 0) {
        timeval check{static_cast<time_t>(o.receiveCheckMs / 1000),
                      static_cast<suseconds_t>((o.receiveCheckMs % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &check, sizeof check);
    }
    if (boundPort) *boundPort = ntohs(local.sin_port);
    return fd;
}

namespace {

// A failed receive: nothing to take now (kAgain; ECONNREFUSED is the ICMP
// port-unreachable of an earlier send), or a socket that failed.
UdpReceive failedReceive() {
    // EAGAIN is also how the receive time-out set in udpOpen ends a blocked call, so the caller
    // gets control back at that interval. This must run straight after the failed call, while
    // errno is still its own.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) return UdpReceive::kAgain;
    return UdpReceive::kBroken;
}

// The sender of a received datagram (0 and 0 when it is no IPv4 address).
NetAddress senderOf(const sockaddr_in& src, socklen_t len) {
    // Callers clear src first, so when the system writes no address the family does not match and
    // both fields become 0.
    const bool in = src.sin_family == AF_INET && len >= sizeof(sockaddr_in);
    NetAddress a;
    a.addrN = in ? src.sin_addr.s_addr : 0;
    a.portN = in ? src.sin_port : 0;
    return a;
}

}  // namespace

UdpReceive udpReceive(int fd, void* buf, u32 cap, u32* bytes, NetAddress* from, bool wait) {
    sockaddr_in src{};
    socklen_t srcLen = sizeof src;
    // MSG_TRUNC reports the datagram's real length, so an oversized one is
    // recognised instead of being taken cut short.
    const int flags = MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT);
    // The result may exceed cap: a 2000-byte datagram with a cap of 1500 gives *bytes = 2000 while
    // buf holds only 1500. Callers must compare the two before reading buf.
    const ssize_t r = ::recvfrom(fd, buf, cap, flags, reinterpret_cast<sockaddr*>(&src), &srcLen);
    if (r < 0) return failedReceive();
    *bytes = static_cast<u32>(r);
    if (from) *from = senderOf(src, srcLen);
    return UdpReceive::kDatagram;
}

UdpReceive udpReceiveMany(int fd, UdpSlot* slots, u32 n, u32* got, bool wait) {
    *got = 0;
    // The arrays below have a fixed size, so a larger request is cut to it and the surplus slots
    // stay untouched.
    if (n > kUdpBatchMax) n = kUdpBatchMax;
    if (n == 0) return UdpReceive::kAgain;
    mmsghdr m[kUdpBatchMax];
    iovec v[kUdpBatchMax];
    sockaddr_in src[kUdpBatchMax];
    // Clearing the headers also leaves them without a control buffer; only the n entries in use
    // are prepared.
    std::memset(m, 0, sizeof(mmsghdr) * n);
    for (u32 i = 0; i < n; ++i) {
        v[i] = iovec{slots[i].buf, slots[i].cap};
        src[i] = sockaddr_in{};
        m[i].msg_hdr.msg_name = &src[i];
        m[i].msg_hdr.msg_namelen = sizeof src[i];
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: each length is the datagram's own (see udpReceive);
    // MSG_WAITFORONE: only the first is waited for.
    const int flags = MSG_TRUNC | (wait ? MSG_WAITFORONE : MSG_DONTWAIT);
    const int r = ::recvmmsg(fd, m, n, flags, nullptr);
    if (r == 0) return UdpReceive::kAgain;
    if (r < 0) return failedReceive();
    // Only the first r slots are filled; the others keep what they held before, so callers go by
    // *got.
    for (int i = 0; i < r; ++i) {
        slots[i].bytes = m[i].msg_len;
        slots[i].from = senderOf(src[i], m[i].msg_hdr.msg_namelen);
    }
    *got = static_cast<u32>(r);
    return UdpReceive::kDatagram;
}

bool udpSend(int fd, const NetAddress& to, const void* data, u32 bytes, u32 waitMs) {
    if (fd < 0) return false;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = to.portN;
    dst.sin_addr.s_addr = to.addrN;
    // A socket with room takes the datagram at once; only a full one is
    // waited for and tried once more.
    auto sendOnce = [&] {
        // The send itself never blocks, which leaves the poll below as the only wait and waitMs as
        // its bound.
        return ::sendto(fd, data, bytes, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    };
    ssize_t s = sendOnce();
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        // Poll can also wake for an error without room to write; that counts as a failure, as does
        // a second attempt that finds the socket full again.
        s = (::poll(&p, 1, static_cast<int>(waitMs)) > 0 && (p.revents & POLLOUT)) ? sendOnce() : -1;
    }
    return s == static_cast<ssize_t>(bytes);
}

u32 udpSendMany(int fd, const NetAddress& to, const UdpOut* out, u32 n) {
    if (fd < 0 || out == nullptr) return 0;
    // Of 40 datagrams at most 32 go out in one call; the caller carries on from the returned
    // count.
    if (n > kUdpBatchMax) n = kUdpBatchMax;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = to.portN;
    dst.sin_addr.s_addr = to.addrN;
    mmsghdr m[kUdpBatchMax];
    iovec v[kUdpBatchMax];
    std::memset(m, 0, sizeof(mmsghdr) * n);
    for (u32 i = 0; i < n; ++i) {
        // The iovec has no const form, but sending only reads the data.
        v[i] = iovec{const_cast<u8*>(out[i].data), out[i].bytes};
        m[i].msg_hdr.msg_name = &dst;
        m[i].msg_hdr.msg_namelen = sizeof dst;
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(fd, m, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    // An error is returned only when the first datagram failed; after a later failure the call
    // gives the count sent before it.
    if (r <= 0) return 0;
    // A datagram cut short ends the run of whole ones.
    u32 whole = 0;
    while (whole < static_cast<u32>(r) && m[whole].msg_len == out[whole].bytes) ++whole;
    return whole;
}

// ---- local stream sockets --------------------------------------------------------------

int localListen(const std::string& name, int backlog) {
    sockaddr_un a;
    socklen_t len;
    if (!localAddress(name, &a, &len)) {
        // No system call has failed here, so errno is set by hand to give the caller a reason; an
        // empty name gets the same one.
        errno = ENAMETOOLONG;
        return kNoSocket;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoSocket;
    // Bind refuses a path that already exists, even when no process listens on it any more. An
    // abstract name leaves no file to remove.
    if (name[0] != '@') ::unlink(name.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0) {
        // Close may overwrite errno, so the cause of the failure is kept across it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return kNoSocket;
    }
    return fd;
}

int localConnect(const std::string& name) {
    sockaddr_un a;
    socklen_t len;
    if (!localAddress(name, &a, &len)) {
        errno = ENAMETOOLONG;
        return kNoSocket;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoSocket;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return kNoSocket;
    }
    return fd;
}

bool localSendFd(int conn, int fd) {
    // On a stream the descriptor must travel with at least one byte of ordinary data; the receiver
    // does not check its value.
    char byte = 'F';
    iovec iov{&byte, 1};
    // The buffer is read through cmsghdr pointers, hence the alignment.
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // This length leaves out the padding that CMSG_SPACE includes, because the receiver works out
    // the number of descriptors from it.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t s;
    do {
        s = ::sendmsg(conn, &m, MSG_NOSIGNAL);
    } while (s < 0 && errno == EINTR);
    // The peer gets a duplicate, so the caller still owns fd and closes it itself.
    return s == 1;
}

int localReceiveDatagramFd(int conn, u32 ms) {
    // A closed connection counts as readable too; recvmsg then returns 0 and the loop below is
    // skipped.
    if (waitReadable(conn, ms) != 1) return kNoSocket;
    char byte = 0;
    iovec iov{&byte, 1};
    // Room for more than the one descriptor wanted lets extra ones be seen and closed below.
    constexpr u32 kMaxFds = 4;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(kMaxFds * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    ssize_t r;
    do {
        // The close-on-exec flag is set as the descriptor arrives, so a program started by another
        // thread at that moment cannot inherit it.
        r = ::recvmsg(conn, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    int got = kNoSocket;
    for (cmsghdr* c = r == 1 ? CMSG_FIRSTHDR(&m) : nullptr; c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        // On 64-bit Linux the header takes 16 bytes, so a message of length 24 carries (24 - 16) /
        // 4 = 2 descriptors.
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (got == kNoSocket) got = fd;
            else ::close(fd);
        }
    }
    if (got == kNoSocket) return kNoSocket;
    int type = 0;
    socklen_t len = sizeof type;
    // The query fails for a file or pipe, and a stream socket gives another type; both are closed
    // here. What passes belongs to the caller.
    if (::getsockopt(got, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) {
        ::close(got);
        return kNoSocket;
    }
    return got;
}

bool localPeerIsOwnUser(int conn) {
    ucred cr{};
    socklen_t len = sizeof cr;
    // The system recorded these credentials when the connection was made. A failed query counts as
    // another user.
    return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && cr.uid == ::getuid();
}

int localAccept(int listenFd) {
    for (;;) {
        const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0 || errno != EINTR) return c < 0 ? kNoSocket : c;
    }
}

int waitReadable(int fd, u32 ms, int wakeFd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A signal that interrupts the wait also yields 0, so 0 can come back before ms has passed.
    const int r = ::poll(p, wakeFd >= 0 ? 2 : 1, ms == kInfinite ? -1 : static_cast<int>(ms));
    if (r <= 0) return 0;
    // The wake-up wins when both are ready. Its counter is not read here, so wakeFd stays readable
    // until something reads it.
    if (wakeFd >= 0 && p[1].revents) return 2;
    return p[0].revents ? 1 : 0;
}

u32 waitReadableAny(const int* fds, u32 n, u32 ms) {
    pollfd p[32];
    if (n > 32) n = 32;
    // Poll skips a negative descriptor, so an entry of -1 keeps its place and its bit stays 0.
    for (u32 i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    if (::poll(p, n, ms == kInfinite ? -1 : static_cast<int>(ms)) <= 0) return 0;
    // Entries 0 and 3 ready give 1 + 8 = 9.
    u32 ready = 0;
    for (u32 i = 0; i < n; ++i)
        if (p[i].revents) ready |= 1u << i;
    return ready;
}

void socketShutdown(int fd) {
    // The descriptor number stays taken until socketClose, so a thread still blocked on it cannot
    // end up on an unrelated, newly opened one.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void socketClose(int fd) {
    if (fd >= 0) ::close(fd);
}

// ---- whole buffers over a stream -------------------------------------------------------

StreamIo sendAll(int fd, const void* data, size_t bytes, u32 startTick, u32 timeoutMs) {
    const u8* p = static_cast<const u8*>(data);
    // A bounded transfer must not block inside send, so it waits in waitReady instead, where the
    // deadline is kept.
    const int flags = MSG_NOSIGNAL | (timeoutMs == kInfinite ? 0 : MSG_DONTWAIT);
    while (bytes > 0) {
        const ssize_t n = ::send(fd, p, bytes, flags);
        if (n > 0) {
            p += n;
            bytes -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Part of the buffer may already have gone out, and the result does not say how much,
            // so the stream can be left in the middle of a message.
            if (!waitReady(fd, POLLOUT, startTick, timeoutMs)) return StreamIo::kTimeout;
            continue;
        }
        if (n == 0) return StreamIo::kClosed;
        return (errno == EPIPE || errno == ECONNRESET) ? StreamIo::kClosed : StreamIo::kError;
    }
    return StreamIo::kOk;
}

StreamIo recvAll(int fd, void* data, size_t bytes, u32 startTick, u32 timeoutMs) {
    u8* p = static_cast<u8*>(data);
    const int flags = timeoutMs == kInfinite ? 0 : MSG_DONTWAIT;
    while (bytes > 0) {
        const ssize_t n = ::recv(fd, p, bytes, flags);
        if (n > 0) {
            p += n;
            bytes -= static_cast<size_t>(n);
            continue;
        }
        // The end of the stream before the last byte is kClosed even when some bytes have arrived;
        // data is then only partly filled.
        if (n == 0) return StreamIo::kClosed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitReady(fd, POLLIN, startTick, timeoutMs)) return StreamIo::kTimeout;
            continue;
        }
        return errno == ECONNRESET ? StreamIo::kClosed : StreamIo::kError;
    }
    return StreamIo::kOk;
}

int wakeCreate() {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    return fd < 0 ? kNoSocket : fd;
}

void wakeSignal(int fd) {
    if (fd < 0) return;
    // An eventfd takes exactly 8 bytes and adds them to its counter, so several signals before a
    // read merge into one wake-up.
    const u64 one = 1;
    for (;;) {
        const ssize_t w = ::write(fd, &one, sizeof one);
        if (w >= 0 || errno != EINTR) return;
    }
}

}  // namespace Win
