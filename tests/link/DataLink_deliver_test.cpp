// The two ways a received frame enters the engine's receive queue: handed
// over by a threaded transport's receiver (copied once, into its packet, with
// no read back through DevRead) and pulled by a polled step (DevRead writes
// straight into the packet). Both keep the queue's limits and lose nothing
// of the pool on a refusal.
#include "DataLinkHarness.h"

#include <gtest/gtest.h>

namespace {

using namespace dltest;

// One data frame of B's on channel 2, as it travels.
std::vector<u8> frameFromB(Link& l, const std::vector<u8>& payload) {
    EXPECT_EQ(0u, l.b.send(2, payload));
    for (int k = 0; k < 4 && l.ba.empty(); ++k) l.b.eng->DataLink();
    TS_FRAME f{};
    u32 n = 0;
    EXPECT_TRUE(l.ba.pop(f.Bytes, &n));
    return std::vector<u8>(f.Bytes, f.Bytes + n);
}

TEST(DataLinkDeliver, AHandedOverFrameLandsInItsPacketAndReachesTheChannel) {
    Link l(cfgB(), cfgB());
    l.start();
    l.listInstances(2, 1);
    const std::vector<u8> payload = payloadOf(300, 5);
    const std::vector<u8> wire = frameFromB(l, payload);
    ASSERT_EQ(wire.size(), kFrameHeaderBytes + 4 + payload.size());
    // No read back: a call of DevRead would find no slot and lose the frame.
    l.a.end.drv.DevRead = nullptr;
    const u32 freeBefore = l.a.pool.freeCount();
    l.a.eng->QueueRxFrames(wire.data(), static_cast<u32>(wire.size()));
    ASSERT_EQ(1, l.a.info().nRxFrames);
    EXPECT_EQ(freeBefore - 1, l.a.pool.freeCount());
    const s_packet* p = l.a.eng->packet(l.a.info().RxOutp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(0, std::memcmp(p->data, wire.data(), wire.size()));
    for (int k = 0; k < 4; ++k) l.a.eng->DataLink();
    EXPECT_STREQ("", l.a.info().LastFatalErrorMsg);
    ASSERT_EQ(1u, l.a.sink.got[2].size());
    EXPECT_EQ(payload, l.a.sink.got[2][0]);
}

TEST(DataLinkDeliver, RefusedHandOversLoseTheFrameAndNoPacket) {
    struct Case {
        const char* name;
        u32 bytes;
        bool drainPool;
        const char* fatal;
    };
    const Case cases[] = {
        {"empty", 0, false, "Error reading frames from peer"},
        {"longer than a frame", kFrameMaxBytes + 1, false, "Error reading frames from peer"},
        {"no free packet", 7, true, "Error reading frames from peer"},
    };
    for (const Case& c : cases) {
        Link l(cfgB(), cfgB());
        l.start();
        std::vector<u8> bytes(kFrameMaxBytes + 1, 0);
        frameSetWord(bytes.data(), 7, 3, fk_ack);
        std::vector<u32> taken;
        if (c.drainPool)
            for (u32 off; (off = l.a.pool.take()) != 0;) taken.push_back(off);
        const u32 freeBefore = l.a.pool.freeCount();
        l.a.eng->QueueRxFrames(bytes.data(), c.bytes);
        EXPECT_STREQ(c.fatal, l.a.info().LastFatalErrorMsg) << c.name;
        EXPECT_EQ(0, l.a.info().nRxFrames) << c.name;
        EXPECT_EQ(freeBefore, l.a.pool.freeCount()) << c.name;
        for (u32 off : taken) l.a.pool.release(off);
        EXPECT_EQ(kNumPackets, l.a.pool.freeCount()) << c.name;
    }
}

TEST(DataLinkDeliver, AFullQueueRefusesAHandOverAsItRefusesAPull) {
    Link l(cfgB(), cfgB());
    l.start();
    TS_FRAME f{};
    frameSetWord(f.Bytes, 7, 3, fk_ack);
    sealFrame(&f);
    for (int k = 0; k < 299; ++k) l.a.eng->QueueRxFrames(f.Bytes, 7);
    EXPECT_EQ(299, l.a.info().nRxFrames);
    EXPECT_STREQ("", l.a.info().LastFatalErrorMsg);
    l.a.eng->QueueRxFrames(f.Bytes, 7);
    EXPECT_STREQ("Out of RxQueue space. Increase RxQueue and re-make.", l.a.info().LastFatalErrorMsg);
    EXPECT_EQ(299, l.a.info().nRxFrames);
    for (int k = 0; k < 400; ++k) l.a.eng->DataLink();
    EXPECT_EQ(0, l.a.info().nRxFrames);
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
}

// A polled transport's DevRead that notes where it was asked to write.
const u8* gReadInto = nullptr;
u32 gReads = 0;
u32 readNoting(Driver*, TS_FRAME* f, u32* n) {
    gReadInto = f->Bytes;
    ++gReads;
    TS_FRAME ack{};
    frameSetWord(ack.Bytes, 7, 3, fk_ack);
    sealFrame(&ack);
    std::memcpy(f->Bytes, ack.Bytes, 7);
    *n = 7;
    return 0;
}

TEST(DataLinkDeliver, APulledFrameIsReadStraightIntoItsPacket) {
    Link l(cfgB(), cfgB());
    l.start();
    l.a.end.drv.DevRead = readNoting;
    gReads = 0;
    l.a.eng->QueueRxFrames();
    ASSERT_EQ(1, l.a.info().nRxFrames);
    EXPECT_EQ(gReadInto, l.a.eng->packet(l.a.info().RxInp)->data);
    // Without a free packet the frame is still read (the device is emptied)
    // and lost; the pool keeps every packet it had.
    std::vector<u32> taken;
    for (u32 off; (off = l.a.pool.take()) != 0;) taken.push_back(off);
    l.a.eng->QueueRxFrames();
    EXPECT_EQ(2u, gReads);
    EXPECT_STREQ("Error reading frames from peer", l.a.info().LastFatalErrorMsg);
    EXPECT_EQ(1, l.a.info().nRxFrames);
    for (u32 off : taken) l.a.pool.release(off);
    for (int k = 0; k < 4; ++k) l.a.eng->DataLink();
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
}

}  // namespace
