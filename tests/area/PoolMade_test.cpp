// The pool makes its packets as it hands them out: a fresh pool has written
// none of them (so a start-up touches the pages of the packets it uses, not
// of all 800), packets come from the free queue first and the never-used ones
// in index order only when it is empty, and a handle of a packet not made yet
// is refused.
#include "ComFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class PoolMade : public nxtest::ComFixture {
protected:
    void SetUp() override {
        startEnv("poolmade");
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxOpenOrBuildQueues());
    }
    void TearDown() override { detachAndExpectNamespaceGone(); }
    u32 made() {
        GlobalLock g;
        return gProc.PRam->made_packets;
    }
    static u8* handleAt(u32 index) { return handleOf(&gProc.PRam->packet_buf[index]); }
};

TEST_F(PoolMade, FreshPoolMakesNoPacketUntilOneIsTaken) {
    EXPECT_EQ(made(), 0u);
    EXPECT_EQ(gProc.PRam->n_packets, 800u);
    u8* a = nullptr;
    ASSERT_EQ(accept_free_packet(&a, 0), 0u);
    EXPECT_EQ(a, handleAt(0));
    EXPECT_EQ(made(), 1u);
    EXPECT_EQ(gProc.PRam->n_packets, 799u);
    EXPECT_EQ(release_packet(a), 0u);
    EXPECT_EQ(gProc.PRam->n_packets, 800u);
}

TEST_F(PoolMade, FreeQueueFirstThenTheNextNeverUsedPacket) {
    u8* a = nullptr;
    u8* b = nullptr;
    ASSERT_EQ(accept_free_packet(&a, 0), 0u);
    ASSERT_EQ(accept_free_packet(&b, 0), 0u);
    EXPECT_EQ(b, handleAt(1));
    ASSERT_EQ(release_packet(a), 0u);
    u8* c = nullptr;
    ASSERT_EQ(pend_free_packet(&c, 1000, 0), 0u);
    EXPECT_EQ(c, a) << "the released packet is handed out again before a new one is made";
    EXPECT_EQ(made(), 2u);
    u8* d = nullptr;
    ASSERT_EQ(accept_free_packet(&d, 0), 0u);
    EXPECT_EQ(d, handleAt(2));
    for (u8* h : {b, c, d}) EXPECT_EQ(release_packet(h), 0u);
}

TEST_F(PoolMade, HandleOfAPacketNotMadeYetIsRefused) {
    EXPECT_EQ(release_packet(handleAt(5)), kErrNullPacket);
    u16 len = 0;
    EXPECT_EQ(get_packet_len(handleAt(5), &len), kErrNullPacket);
    PoolReport r = poolReport();
    EXPECT_EQ(r.freeWalk, 800u);
    EXPECT_EQ(r.distinct, 800u);
    EXPECT_TRUE(r.statesOk);
}

TEST_F(PoolMade, AllEightHundredAreMadeAndComeBack) {
    std::vector<u8*> all;
    u8* h = nullptr;
    while (accept_free_packet(&h, 0) == 0) all.push_back(h);
    EXPECT_EQ(all.size(), 800u);
    EXPECT_EQ(made(), 800u);
    for (u8* p : all) EXPECT_EQ(release_packet(p), 0u);
    PoolReport r = poolReport();
    EXPECT_EQ(r.nPackets, 800u);
    EXPECT_EQ(r.freeWalk, 800u);
    EXPECT_EQ(r.distinct, 800u);
    EXPECT_TRUE(r.statesOk);
}

}  // namespace
