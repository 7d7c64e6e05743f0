// The operating-system layer's sockets: UDP ports are exclusive, datagrams
// keep their bounds and report their real length, a shut-down socket ends a
// blocked receive, and whole buffers cross a local stream in either mode.
#include "Socket.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the socket calls against real sockets on this machine. The UDP tests mostly open sockets on
// ports the system picks, read the port back through the second argument of udpOpen and pass it to
// loopback(), which puts it in network order for use both as a destination and as the expected
// source. The stream tests use a connected pair or a listener with its client. Results come back
// as return codes plus out parameters, and some tests preset an out parameter to see that a call
// changes it.
Win::NetAddress loopback(u16 port) {
    Win::NetAddress a;
    EXPECT_TRUE(Win::resolveHost("127.0.0.1", &a.addrN));
    a.portN = Win::portToNet(port);
    return a;
}

TEST(PlatformUdp, APortInUseIsRefused) {
    u16 port = 0;
    const int a = Win::udpOpen({}, &port);
    ASSERT_GE(a, 0);
    ASSERT_NE(port, 0);
    Win::UdpOptions same;
    same.localPort = port;
    u16 again = 1;
    EXPECT_EQ(Win::udpOpen(same, &again), Win::kNoSocket);
    EXPECT_EQ(again, 0);
    Win::socketClose(a);
    const int b = Win::udpOpen(same, &again);
    EXPECT_GE(b, 0);
    EXPECT_EQ(again, port);
    Win::socketClose(b);
}

TEST(PlatformUdp, DatagramsKeepTheirBoundsAndTheirSource) {
    u16 pa = 0, pb = 0;
    const int a = Win::udpOpen({}, &pa);
    const int b = Win::udpOpen({}, &pb);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    struct Case {
        u32 bytes;
        u32 cap;
    };
    for (const Case c : {Case{1, 64}, Case{7, 7}, Case{1006, 1006}, Case{1100, 1006}}) {
        // Eight spare bytes stay 0 behind the buffer while the data is 0x5A, so a write past c.cap
        // shows up in in[c.cap]. In the last case 1006 of 1100 bytes fit, yet n must be 1100.
        std::vector<u8> out(c.bytes, 0x5A), in(c.cap + 8, 0);
        ASSERT_TRUE(Win::udpSend(a, loopback(pb), out.data(), c.bytes, 5)) << c.bytes;
        u32 n = 0;
        Win::NetAddress from;
        ASSERT_EQ(Win::udpReceive(b, in.data(), c.cap, &n, &from), Win::UdpReceive::kDatagram);
        EXPECT_EQ(n, c.bytes) << "the datagram's whole length, even when cut";
        EXPECT_EQ(from, loopback(pa));
        EXPECT_EQ(in[c.cap], 0) << "nothing written past the buffer";
    }
    Win::socketClose(a);
    Win::socketClose(b);
}

TEST(PlatformUdp, ANonBlockingReceiveAndAWaitOnManySockets) {
    u16 pa = 0, pb = 0;
    Win::UdpOptions o;
    o.loopbackOnly = true;
    o.sendBufferBytes = 1 << 20;
    const int a = Win::udpOpen(o, &pa);
    const int b = Win::udpOpen(o, &pb);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    u8 buf[16];
    u32 n = 0;
    EXPECT_EQ(Win::udpReceive(b, buf, sizeof buf, &n, nullptr, false), Win::UdpReceive::kAgain);
    const int fds[2] = {a, b};
    // The result has one bit for each socket, by its place in fds: 0 is a time-out, and b at index
    // 1 gives 1 << 1 = 2. Waiting takes nothing, so the receive that follows still finds the
    // datagram.
    EXPECT_EQ(Win::waitReadableAny(fds, 2, 20), 0u);
    ASSERT_TRUE(Win::udpSend(a, loopback(pb), "x", 1, 5));
    EXPECT_EQ(Win::waitReadableAny(fds, 2, 5000), 2u) << "only the second is readable";
    EXPECT_EQ(Win::udpReceive(b, buf, sizeof buf, &n, nullptr, false), Win::UdpReceive::kDatagram);
    EXPECT_EQ(n, 1u);
    Win::socketClose(a);
    Win::socketClose(b);
}

// One receive takes the datagrams already waiting, in order and each in its
// own slot with its own length and source, and never more than asked.
TEST(PlatformUdp, OneReceiveTakesEveryDatagramWaitingUpToTheBatch) {
    u16 pa = 0, pb = 0;
    Win::UdpOptions o;
    o.loopbackOnly = true;
    o.receiveBufferBytes = 1 << 20;
    const int a = Win::udpOpen(o, &pa);
    const int b = Win::udpOpen(o, &pb);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    constexpr u32 kCap = 1006;
    std::vector<std::vector<u8>> bufs(Win::kUdpBatchMax + 1, std::vector<u8>(kCap + 8, 0));
    Win::UdpSlot slots[Win::kUdpBatchMax + 1];
    for (u32 i = 0; i <= Win::kUdpBatchMax; ++i) slots[i] = Win::UdpSlot{bufs[i].data(), kCap, 0, {}};
    u32 got = 9;
    EXPECT_EQ(Win::udpReceiveMany(b, slots, 4, &got, false), Win::UdpReceive::kAgain);
    EXPECT_EQ(got, 0u);
    struct Case {
        u32 sent;   // datagrams waiting
        u32 asked;  // slots offered
        u32 taken;  // datagrams one receive takes
    };
    // With 6 sent and 4 slots the first receive takes 4 and leaves 2 for another round. The 40
    // datagrams of the last case must be no fewer than kUdpBatchMax, or they could not fill a
    // batch.
    for (const Case c : {Case{1, 16, 1}, Case{5, 16, 5}, Case{6, 4, 4}, Case{40, 40, Win::kUdpBatchMax}}) {
        for (u32 i = 0; i < c.sent; ++i) {
            // Sizes 1, 2, ... and one too long for its slot.
            const u32 bytes = i == 2 ? 1100 : i + 1;
            std::vector<u8> out(bytes, static_cast<u8>(i + 1));
            ASSERT_TRUE(Win::udpSend(a, loopback(pb), out.data(), bytes, 5));
        }
        Win::sleepMs(20);  // all of them wait on the socket
        u32 seen = 0;
        while (seen < c.sent) {
            // Only the first receive may block; in later rounds the rest is waiting already, so a
            // kAgain there would mean a lost datagram.
            ASSERT_EQ(Win::udpReceiveMany(b, slots, c.asked, &got, seen == 0),
                      Win::UdpReceive::kDatagram) << c.sent;
            if (seen == 0) {
                EXPECT_EQ(got, c.taken) << c.sent;
            }
            ASSERT_LE(got, c.asked < Win::kUdpBatchMax ? c.asked : Win::kUdpBatchMax);
            // k restarts with each receive while seen counts over the whole case: after a first
            // receive of 4 in the case of 6, slot 0 holds the datagram with index 4, which has 5
            // bytes, each of value 5.
            for (u32 k = 0; k < got; ++k, ++seen) {
                EXPECT_EQ(slots[k].bytes, seen == 2 ? 1100u : seen + 1) << "its own length, even when cut";
                EXPECT_EQ(slots[k].buf[0], static_cast<u8>(seen + 1)) << "in the order sent";
                EXPECT_EQ(slots[k].buf[kCap], 0) << "nothing written past the slot";
                EXPECT_EQ(slots[k].from, loopback(pa));
            }
        }
        EXPECT_EQ(seen, c.sent);
        EXPECT_EQ(Win::udpReceiveMany(b, slots, c.asked, &got, false), Win::UdpReceive::kAgain);
    }
    Win::socketClose(a);
    Win::socketClose(b);
}

TEST(PlatformUdp, ShutdownEndsABlockedReceive) {
    u16 p = 0;
    Win::UdpOptions o;
    // Longer than the 2000 ms allowed below, so a receive that merely came round to a check of its
    // own would be too late; the shutdown itself has to end it.
    o.receiveCheckMs = 5000;
    const int fd = Win::udpOpen(o, &p);
    ASSERT_GE(fd, 0);
    std::atomic<bool> back{false};
    std::thread r([&] {
        u8 buf[16];
        u32 n = 0;
        Win::udpReceive(fd, buf, sizeof buf, &n, nullptr);
        back.store(true);
    });
    Win::sleepMs(50);
    const u32 t0 = Win::tickCount();
    Win::socketShutdown(fd);
    r.join();
    EXPECT_TRUE(back.load());
    EXPECT_LT(Win::tickCount() - t0, 2000u);
    Win::socketClose(fd);
}

TEST(PlatformUdp, HostNamesResolveAndNonsenseDoesNot) {
    u32 a = 0;
    EXPECT_TRUE(Win::resolveHost("localhost", &a));
    // 272 is 0x0110, whose two bytes differ, so on a little-endian machine a swap missing on one
    // side would give 4097.
    EXPECT_EQ(Win::portFromNet(Win::portToNet(272)), 272);
    EXPECT_FALSE(Win::resolveHost("no-such-host.invalid", &a));
}

TEST(PlatformStream, WholeBuffersCrossInBothModes) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // More than the socket holds at once, so both loops go round.
    std::vector<u8> out(1 << 20), in(out.size());
    // The pattern repeats only every 256 bytes, since 7 is odd (index 37 gives 259, stored as 3),
    // so data moved by a smaller step shows in the comparison.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<u8>(i * 7);
    for (const u32 timeout : {Win::kInfinite, 5000u}) {
        std::fill(in.begin(), in.end(), 0);
        Win::StreamIo sent = Win::StreamIo::kError;
        // Sending needs its own thread: once the socket is full, sendAll cannot finish until
        // recvAll reads. sent is a plain variable, so it may be read only after the join.
        std::thread w([&] { sent = Win::sendAll(sv[0], out.data(), out.size(), Win::tickCount(), timeout); });
        EXPECT_EQ(Win::recvAll(sv[1], in.data(), in.size(), Win::tickCount(), timeout), Win::StreamIo::kOk);
        w.join();
        EXPECT_EQ(sent, Win::StreamIo::kOk);
        EXPECT_EQ(in, out);
    }
    // A bounded receive that gets nothing times out; a peer that left is closed.
    u8 b[4];
    EXPECT_EQ(Win::recvAll(sv[1], b, sizeof b, Win::tickCount(), 30), Win::StreamIo::kTimeout);
    ::close(sv[0]);
    EXPECT_EQ(Win::recvAll(sv[1], b, sizeof b), Win::StreamIo::kClosed);
    EXPECT_EQ(Win::sendAll(sv[1], b, sizeof b), Win::StreamIo::kClosed) << "and no SIGPIPE";
    ::close(sv[1]);
}

TEST(PlatformStream, LocalSocketsByPathAndAbstractName) {
    char tmpl[] = "/tmp/nxsockXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/s.ctl";
    const std::string abstractName = "@nxsock" + std::to_string(::getpid());
    for (const std::string& name : {path, abstractName}) {
        const int l = Win::localListen(name, 4);
        ASSERT_GE(l, 0) << name;
        // The listen queue takes the connection before localAccept runs, so one thread can play
        // both sides.
        const int c = Win::localConnect(name);
        ASSERT_GE(c, 0) << name;
        EXPECT_EQ(Win::waitReadable(l, 1000), 1);
        const int s = Win::localAccept(l);
        ASSERT_GE(s, 0);
        EXPECT_EQ(Win::sendAll(c, "ok\n", 3), Win::StreamIo::kOk);
        char got[3];
        EXPECT_EQ(Win::recvAll(s, got, 3), Win::StreamIo::kOk);
        EXPECT_EQ(std::memcmp(got, "ok\n", 3), 0);
        Win::socketClose(c);
        Win::socketClose(s);
        Win::socketClose(l);
        EXPECT_EQ(Win::localConnect(name), Win::kNoSocket) << "nothing listens any more";
    }
    ::unlink(path.c_str());
    ::rmdir(tmpl);
}

TEST(PlatformStream, AWakeEndsAWait) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int wake = Win::wakeCreate();
    ASSERT_GE(wake, 0);
    EXPECT_EQ(Win::waitReadable(sv[0], 20, wake), 0);
    Win::wakeSignal(wake);
    // The signal came before this wait began and must still count. Here 2 means the wake, 1 would
    // be a readable socket and 0 a time-out.
    EXPECT_EQ(Win::waitReadable(sv[0], 5000, wake), 2);
    Win::socketClose(wake);
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
