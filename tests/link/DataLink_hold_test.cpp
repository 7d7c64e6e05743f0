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

TEST(DataLinkHold, HeldFramesGoInOnceInOrderWhenRoomComesBackWithoutBeingSentAgain) {
    Link l(patientA(), cfgB());
    l.start();
    l.run(5);
    ASSERT_TRUE(l.synced());
    l.listInstances(6, 1);
    u32 room = 0;
    l.b.sink.hold = [&](u32 port) {
        if (port != 6) return false;
        if (room == 0) return true;
        --room;
        return false;
    };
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
