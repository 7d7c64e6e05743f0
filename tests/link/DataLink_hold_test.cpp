// Frames the receiving side cannot take yet are held by its data link, not
// acknowledged, and offered again at its next steps: they go in, in order and
// once each, as soon as room comes back, without the sender having to send
// them again; a link reset gives every held packet back to the pool.
#include "DataLinkHarness.h"

#include <gtest/gtest.h>

namespace {

using namespace dltest;

DlConfig patientA() {
    DlConfig c = cfgA();
    c.dataTimeoutMs = 5000;  // no retransmission timer runs out during the test
    return c;
}

// A synchronised link whose B side holds what comes for port 6 until the
// test gives it room (room frames let in, then held again).
void linkHoldingPort6(Link& l, u32& room) {
    l.start();
    l.run(5);
    ASSERT_TRUE(l.synced());
    l.listInstances(6, 1);
    l.b.sink.hold = [&room](u32 port) {
        if (port != 6) return false;
        if (room == 0) return true;
        --room;
        return false;
    };
}

TEST(DataLinkHold, HeldFramesGoInOnceInOrderWhenRoomComesBackWithoutBeingSentAgain) {
    Link l(patientA(), cfgB());
    u32 room = 0;
    linkHoldingPort6(l, room);
    if (::testing::Test::HasFatalFailure()) return;
    constexpr u32 kFrames = 60;
    for (u32 k = 0; k < kFrames; ++k) ASSERT_EQ(0u, l.a.send(6, payloadOf(40, k)));
    l.run(100);
    EXPECT_TRUE(l.b.sink.got[6].empty()) << "nothing goes in without room";
    EXPECT_GT(l.b.sink.held, 0u);
    EXPECT_EQ(0, l.a.sink.credit[6]) << "nothing held is acknowledged";
    for (u32 step = 0; step < 12; ++step) {
        room += 5;
        l.run(10);
    }
    ASSERT_EQ(kFrames, l.b.sink.got[6].size());
    for (u32 k = 0; k < kFrames; ++k) EXPECT_EQ(payloadOf(40, k), l.b.sink.got[6][k]) << "frame " << k;
    EXPECT_EQ(60, l.a.sink.credit[6]) << "every frame acknowledged once it went in";
    EXPECT_EQ(0, l.a.info().Stats.Timeouts);
    EXPECT_EQ(0, l.a.info().Stats.DataLost) << "no nak for a frame that is only held";
    EXPECT_EQ(0, l.a.info().Stats.DataRetransmitted);
    EXPECT_EQ(kNumPackets, l.b.pool.freeCount());
    EXPECT_EQ(0u, l.b.pool.badReleases());
}

// Held frames let in one at a time as the reader makes room: each is
// acknowledged, but not each by an acknowledgement of its own while later
// ones still wait (their acknowledgement carries it), and the last at once,
// before its delayed acknowledgement would have run out.
TEST(DataLinkHold, HeldFramesLetInOneByOneShareTheirAcknowledgements) {
    Link l(patientA(), cfgB());
    u32 room = 0;
    linkHoldingPort6(l, room);
    if (::testing::Test::HasFatalFailure()) return;
    constexpr u32 kFrames = 40;
    for (u32 k = 0; k < kFrames; ++k) ASSERT_EQ(0u, l.a.send(6, payloadOf(30, k)));
    l.run(120);  // every frame here, and the delayed acknowledgements of their arrival run out
    ASSERT_EQ(0u, l.b.sink.got[6].size());
    const i32 acksBefore = l.b.info().Stats.AcksSent, ackTimeoutsBefore = l.b.info().Stats.AckTimeouts;
    const i32 creditBefore = l.a.sink.credit[6];
    // One place a round of 1 ms: a quarter of the window goes in well within
    // the delayed acknowledgement's 25 ms, so only the retry's rule sends one.
    for (u32 k = 0; k < kFrames; ++k) {
        room = 1;
        l.run(1);
    }
    l.run(3);
    ASSERT_EQ(kFrames, l.b.sink.got[6].size());
    for (u32 k = 0; k < kFrames; ++k) EXPECT_EQ(payloadOf(30, k), l.b.sink.got[6][k]) << "frame " << k;
    const i32 acks = l.b.info().Stats.AcksSent - acksBefore;
    EXPECT_GE(acks, 1);
    EXPECT_LE(acks, static_cast<i32>(kFrames / 16 + 2)) << "an acknowledgement of its own for every frame let in";
    EXPECT_EQ(creditBefore + static_cast<i32>(kFrames), l.a.sink.credit[6]) << "every frame acknowledged once it went in";
    EXPECT_EQ(ackTimeoutsBefore, l.b.info().Stats.AckTimeouts) << "an acknowledgement waited for its delay";
    EXPECT_EQ(0, l.a.info().Stats.Timeouts);
    EXPECT_EQ(0, l.a.info().Stats.DataRetransmitted);
}

TEST(DataLinkHold, ALinkResetGivesHeldPacketsBackToThePool) {
    Link l(patientA(), cfgB());
    l.start();
    l.run(5);
    l.listInstances(6, 1);
    l.b.sink.hold = [](u32 port) { return port == 6; };
    for (u32 k = 0; k < 10; ++k) ASSERT_EQ(0u, l.a.send(6, payloadOf(20, k)));
    l.run(20);
    EXPECT_LT(l.b.pool.freeCount(), kNumPackets);
    l.a.eng->ForceSync(true, false);
    l.run(50);
    ASSERT_TRUE(l.synced());
    EXPECT_TRUE(l.b.sink.got[6].empty());
    EXPECT_EQ(kNumPackets, l.b.pool.freeCount());
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
    EXPECT_EQ(0u, l.b.pool.badReleases());
}

}  // namespace
