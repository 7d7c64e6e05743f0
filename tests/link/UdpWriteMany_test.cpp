// The network transport's batch write (the frames a set of steps built,
// written in one system call): every frame of the batch reaches the peer
// once, whole and in the order given, also past the size of one system
// call's batch and at the largest frame size; the count written says so;
// and a transport with no socket reports the failure (4215, none written),
// never a success.
#include "DataFrames.h"
#include "DevNet.h"
#include "NxErrors.h"
#include "UdpHarness.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using nxtest::dataFrame;

struct WriteCase {
    const char* name;
    u32 frames;
    u32 payload;  // 0: each frame a size of its own, up to the largest
};

class UdpWriteMany : public ::testing::TestWithParam<WriteCase> {};

TEST_P(UdpWriteMany, EveryFrameArrivesOnceWholeAndInOrder) {
    const WriteCase& c = GetParam();
    nxtest::ScopedNxEnv env("udpwm");
    ASSERT_EQ(Win::nsAttach(), 0u);
    {
        u16 peerPort = 0;
        const int peer = udpt::loopbackSocket(&peerPort);
        NetTransport t;
        t.config.localPort = 0;
        t.config.remotePort = peerPort;
        Driver d = makeNetDriver(&t);
        ASSERT_NE(d.DevWriteMany, nullptr);
        ASSERT_EQ(t.init(), 0u);
        ASSERT_EQ(t.open(&d), 0u);
        std::vector<TS_FRAME> frames;
        std::vector<const TS_FRAME*> list;
        for (u32 i = 0; i < c.frames; ++i) {
            const u32 payload = c.payload ? c.payload : (i * 97u) % (kFrameMaxBytes - kFrameDataOffset - 4 + 1);
            frames.push_back(dataFrame(static_cast<u8>(i), payload));
        }
        for (const TS_FRAME& f : frames) list.push_back(&f);
        u32 written = 99;
        EXPECT_EQ(d.DevWriteMany(&d, list.data(), c.frames, &written), 0u);
        EXPECT_EQ(written, c.frames);
        EXPECT_EQ(t.counters.sent.load(), c.frames);
        for (u32 i = 0; i < c.frames; ++i) {
            pollfd p{peer, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 2000), 1) << "frame " << i << " lost";
            u8 buf[2048];
            const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            ASSERT_EQ(n, static_cast<ssize_t>(frameSize(frames[i].Bytes))) << "frame " << i;
            EXPECT_EQ(0, std::memcmp(buf, frames[i].Bytes, static_cast<size_t>(n))) << "frame " << i << " out of order or changed";
        }
        pollfd p{peer, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 50), 0) << "a frame arrived twice";
        EXPECT_EQ(t.close(&d), 0u);
        // Closed: nothing goes out, and the write says so.
        written = 99;
        EXPECT_EQ(d.DevWriteMany(&d, list.data(), c.frames, &written), kErrWriteDatalinkChannelError);
        EXPECT_EQ(written, 0u);
        ::close(peer);
    }
    Win::nsDetach();
}

INSTANTIATE_TEST_SUITE_P(Batches, UdpWriteMany,
                         ::testing::Values(WriteCase{"one", 1, 100}, WriteCase{"box", 16, 0},
                                           WriteCase{"pastOneCall", 40, 0},
                                           WriteCase{"largest", 20, kFrameMaxBytes - kFrameDataOffset - 4}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
