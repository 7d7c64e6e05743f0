// Sockets of the operating-system layer: UDP datagram sockets (the network
// transport, the lossy relay), local stream sockets (device connections,
// control sockets) and the loops that move a whole buffer over a stream.
//
// Callers: the network transport (one receive per datagram, one send per
// frame), the device handles and the driver host (every request and reply),
// the control-line server (ControlServer.h), the stand-ins.
// Descriptors are plain ints (-1 = none) so a transport can keep one in an
// atomic and shut it down from another thread under a blocked receive.
//
// Never: bind with address reuse (a port in use is an error); raise SIGPIPE
// when the peer has gone; report a short transfer as a whole one.
#pragma once

#include "NxTypes.h"
#include "Win32.h"

#include <cstddef>
#include <string>

namespace Win {

constexpr int kNoSocket = -1;

// An IPv4 address and port, both in network byte order (as they travel).
struct NetAddress {
    u32 addrN = 0;
    u16 portN = 0;
    bool operator==(const NetAddress& o) const { return addrN == o.addrN && portN == o.portN; }
};

// A dotted address, else a host name resolved to its first IPv4 address.
bool resolveHost(const std::string& host, u32* addrN);
// A port number in network byte order, and back.
u16 portToNet(u16 port);
u16 portFromNet(u16 portN);

// ---- UDP ------------------------------------------------------------------------------

struct UdpOptions {
    u16 localPort = 0;             // 0: any free port
    bool loopbackOnly = false;     // bound to 127.0.0.1 instead of any local address
    int receiveBufferBytes = 0;    // 0: the system's default
    int sendBufferBytes = 0;       // 0: the system's default
    u32 receiveCheckMs = 0;        // longest a blocked receive goes unwoken, 0 = no limit
};

// A datagram socket bound to the local port on any local address; the bound
// port in *boundPort. kNoSocket when it cannot be had (a port in use too).
int udpOpen(const UdpOptions& o, u16* boundPort);

enum class UdpReceive {
    kDatagram,  // *bytes = the datagram's whole length, even when above cap (then cut)
    kAgain,     // interrupted, timed out or an earlier send's ICMP error: try again
    kBroken,    // the socket failed (or was shut down)
};
// One receive of at most cap bytes into buf; blocking unless wait is false
// (then kAgain when nothing waits).
UdpReceive udpReceive(int fd, void* buf, u32 cap, u32* bytes, NetAddress* from, bool wait = true);
// One datagram of a batch: the caller's buffer of cap bytes, and what came.
struct UdpSlot {
    u8* buf = nullptr;
    u32 cap = 0;
    u32 bytes = 0;    // the datagram's whole length, even when above cap (then cut)
    NetAddress from;
};
constexpr u32 kUdpBatchMax = 32;
// Up to n (at most kUdpBatchMax) datagrams in one call: the first is waited
// for unless wait is false (then kAgain when nothing waits), the others are
// taken only when they are there already. *got = how many (kDatagram).
UdpReceive udpReceiveMany(int fd, UdpSlot* slots, u32 n, u32* got, bool wait = true);
// One datagram to `to`; a full socket is waited for at most waitMs, once.
// True when the whole datagram went out.
bool udpSend(int fd, const NetAddress& to, const void* data, u32 bytes, u32 waitMs);
// One outgoing datagram of a batch.
struct UdpOut {
    const u8* data = nullptr;
    u32 bytes = 0;
};
// Up to n (at most kUdpBatchMax) datagrams to `to` in one call, in order,
// without waiting: the number that went out whole, from the first on (a
// full socket or a failure stops the batch there).
u32 udpSendMany(int fd, const NetAddress& to, const UdpOut* out, u32 n);

// ---- local stream sockets --------------------------------------------------------------

// A listening local stream socket. A name starting with '@' is abstract (no
// file); any other is a path, whose stale file is removed first.
int localListen(const std::string& name, int backlog);
// Connects to a listening local socket; kNoSocket when nothing listens.
int localConnect(const std::string& name);
// A connection of the listener, kNoSocket when none waits.
int localAccept(int listenFd);
// Hands a descriptor to the peer of a local stream connection (one byte
// carrying it). True when it went out.
bool localSendFd(int conn, int fd);
// A datagram socket the peer of a local connection hands over, waited for at
// most ms; kNoSocket when none came (the peer closed, sent no descriptor or
// one of another kind, or the time ran out). Any other descriptor that came
// with it is closed.
int localReceiveDatagramFd(int conn, u32 ms);
// True when the peer of a local connection runs as this process's user.
bool localPeerIsOwnUser(int conn);
// Waits up to ms for fd to become readable (or for wakeFd, when not -1);
// 1 fd readable, 2 wakeFd readable, 0 time-out.
int waitReadable(int fd, u32 ms, int wakeFd = kNoSocket);
// Waits up to ms for any of n descriptors (at most 32) to become readable;
// bit i set = fds[i] readable, 0 = time-out.
u32 waitReadableAny(const int* fds, u32 n, u32 ms);

// Ends every transfer of the socket (a blocked receive returns), closes it.
void socketShutdown(int fd);
void socketClose(int fd);

// ---- whole buffers over a stream -------------------------------------------------------

enum class StreamIo { kOk, kClosed, kTimeout, kError };
// Moves all bytes or reports why not. timeoutMs kInfinite (the default)
// blocks; a bounded transfer ends within timeoutMs of startTick.
StreamIo sendAll(int fd, const void* data, size_t bytes, u32 startTick = 0, u32 timeoutMs = 0xFFFFFFFFu);
StreamIo recvAll(int fd, void* data, size_t bytes, u32 startTick = 0, u32 timeoutMs = 0xFFFFFFFFu);

// A counter of 64 bits that another thread bumps to wake waitReadable.
int wakeCreate();
void wakeSignal(int fd);

}  // namespace Win
