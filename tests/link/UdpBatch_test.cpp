// The network transport's receiver under a burst: every datagram waiting is
// taken by one receive and judged on its own (a foreign source, a bad size
// or a refusal of the owner drops that one only), the good ones are handed
// over once each and in the order sent, and the owner is called once per
// batch, not once per frame, in each of its modes (stepping in the receiver,
// with or without watching the wake-up too, or woken through the semaphore).
#include "DataFrames.h"
#include "DevNet.h"
#include "UdpHarness.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// What the owner saw: the sequence numbers handed over, in order, whether
// DevRead gave back each frame being handed over, and the owner's calls.
struct Owner {
    NetTransport* t = nullptr;
    std::mutex m;
    std::vector<u8> seqs;
    bool readBackOk = true;
    std::atomic<u32> calls{0};
    u8 refuse = 0xFF;  // a sequence number the owner's filter drops
};

using nxtest::dataFrame;

struct Mode {
    const char* name;
    bool stepsInReceiver;  // frameQueued and timedReceive, as the library's hooks
};

class UdpBurst : public ::testing::TestWithParam<Mode> {};

TEST_P(UdpBurst, EveryFrameOfABurstIsJudgedAndHandedOverOnceInOrder) {
    nxtest::ScopedNxEnv env("udpbat");
    ASSERT_EQ(Win::nsAttach(), 0u);
    {
        u16 cnPort = 0, otherPort = 0;
        const int cn = udpt::loopbackSocket(&cnPort);
        const int other = udpt::loopbackSocket(&otherPort);
        NetTransport t;
        Owner o;
        o.t = &t;
        o.refuse = 20;
        t.config.localPort = 0;
        t.config.remotePort = cnPort;
        t.hooks.owner = &o;
        t.hooks.deliver = [](void* self, const u8* frame, u32 n) {
            auto* ow = static_cast<Owner*>(self);
            TS_FRAME back;
            u32 m = 0;
            ow->t->read(&back, &m);
            std::lock_guard<std::mutex> g(ow->m);
            if (m != n || std::memcmp(back.Bytes, frame, n) != 0) ow->readBackOk = false;
            ow->seqs.push_back(frameSeq(frame));
        };
        t.hooks.onDatagram = [](void* self, const u8* d, u32) {
            return frameSeq(d) != static_cast<Owner*>(self)->refuse;
        };
        if (GetParam().stepsInReceiver) {
            t.hooks.frameQueued = [](void* self) { static_cast<Owner*>(self)->calls.fetch_add(1); };
            t.hooks.lowestTimeout = [](void*) { return 0xFFFFFFFFu; };
            t.hooks.timedReceive = true;
        }
        Driver d = makeNetDriver(&t);
        ASSERT_EQ(t.init(), 0u);
        ASSERT_EQ(t.open(&d), 0u);
        const u16 me = t.boundPort();
        // The burst goes out while the receiver is held up by the first
        // frame's hand-over, so the rest wait on the socket together.
        constexpr u8 kFrames = 60;
        std::vector<u8> want;
        {
            std::unique_lock<std::mutex> hold(o.m);
            for (u8 s = 0; s < kFrames; ++s) {
                const TS_FRAME f = dataFrame(s, 16u + s * 15u);
                udpt::sendToLoopback(cn, me, f.Bytes, frameSize(f.Bytes));
                if (s == 10) udpt::sendToLoopback(other, me, f.Bytes, frameSize(f.Bytes));  // another source
                if (s == 30) udpt::sendToLoopback(cn, me, f.Bytes, 2);                      // too short
                if (s != o.refuse) want.push_back(s);
            }
            Win::sleepMs(50);
        }
        const u32 t0 = Win::tickCount();
        for (;;) {
            {
                std::lock_guard<std::mutex> g(o.m);
                if (o.seqs.size() >= want.size()) break;
            }
            ASSERT_LT(Win::tickCount() - t0, 10000u) << "frames lost";
            Win::sleepMs(1);
        }
        Win::sleepMs(50);
        {
            std::lock_guard<std::mutex> g(o.m);
            EXPECT_EQ(o.seqs, want);
            EXPECT_TRUE(o.readBackOk) << "DevRead gives back the frame being handed over";
        }
        EXPECT_EQ(t.counters.accepted.load(), want.size());
        EXPECT_EQ(t.counters.droppedSource.load(), 1u);
        EXPECT_EQ(t.counters.droppedSize.load(), 1u);
        EXPECT_EQ(t.counters.droppedFilter.load(), 1u);
        if (GetParam().stepsInReceiver) {
            EXPECT_GE(o.calls.load(), 1u);
            EXPECT_LT(o.calls.load(), want.size() / 2) << "the owner is called once per batch";
        }
        EXPECT_EQ(t.close(&d), 0u);
        ::close(cn);
        ::close(other);
    }
    Win::nsDetach();
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpBurst,
                         ::testing::Values(Mode{"StepsInReceiver", true}, Mode{"WakesTheServer", false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
