// The 1,000,000-byte block under competing load (one busy thread per
// processor, started by each case): what a change of the link's
// acknowledgement timing or of its window refill can break.
//
// End to end: this test process is a program of the control over UDP (the
// channel server program runs the link), cnsim echoes every fragment on
// channel 7 in a process of its own. One thread sends the block with
// SendData while another puts the echo together with ReceiveData, on a
// channel opened with 1, 4 or 30 requests (its window of fragments), on a
// clean link and with the CN losing a share of the frames it receives
// (droprate). Each case: the block comes back whole and byte-exact within
// its bound, the link is not reset on the way (neither side counts a
// synchronisation, no channel sees 4208), and on a clean link neither side
// retransmits a frame or lets a retransmission timer run out: the frames
// are acknowledged in time, by a frame going the other way or by the
// delayed acknowledgement, never by a resend. Then three blocks at once on
// three channels, clean and through the lossy relay: each comes back whole,
// exact and once, on its own channel.
#include "BusyLoad.h"
#include "EchoBlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr u32 kBlockBytes = 1000000;
constexpr u32 kTransferMs = 60000;  // the bound of each transfer (a clean one takes well under a second)

struct PaceCase {
    const char* name;
    u32 requests;  // the channel's request count: its window of fragments
    u32 dropPct;   // frames the CN loses on arrival
};

TS_DATALINK_STATS pcStats() {
    GlobalLock g;
    return gProc.PRam->sDataLinkInfo.Stats;
}

class BlockPace : public nxtest::EchoBlockTest, public ::testing::WithParamInterface<PaceCase> {
protected:
    void SetUp() override {
        newLink("blkpace");
        // With loss, short retransmission time-outs keep the case short; on
        // a clean link the transports' own, so that a resend would be a fault.
        if (GetParam().dropPct != 0) {
            ASSERT_NO_FATAL_FAILURE(startCn({"--data-timeout", "30"}, "DATATIMEOUT=30\nOPENCHTIMEOUT=20000\n"));
        } else {
            ASSERT_NO_FATAL_FAILURE(startCn({}, "OPENCHTIMEOUT=20000\n"));
        }
        ASSERT_NO_FATAL_FAILURE(openEcho(GetParam().requests));
    }
};

TEST_P(BlockPace, TheEchoedBlockIsWholeWithoutResetOrNeedlessResend) {
    const PaceCase& c = GetParam();
    const std::vector<u8> block = nxtest::blockPattern(kBlockBytes, c.requests);
    const std::string resetsBefore = cnStat("resets");
    ASSERT_NE("missing", resetsBefore);
    if (c.dropPct != 0) {
        ASSERT_EQ("ok", cn("droprate " + std::to_string(c.dropPct)));
    }
    const TS_DATALINK_STATS before = pcStats();
    const std::string cnTimeoutsBefore = cnStat("timeouts"), cnRetxBefore = cnStat("retransmitted");

    nxload::BusyLoad load;
    ASSERT_TRUE(load.running());
    // Two blocks back to back: the second starts on whatever the first left
    // unacknowledged.
    for (int round = 0; round < 2; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        const Echoed e = echoBlock(block, kTransferMs);
        const u32 sent = e.sent, received = e.received, len = e.length;
        const std::vector<u8>& got = e.got;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(0u, sent) << "round " << round;
        EXPECT_EQ(0u, received) << "round " << round << ", received " << len << " bytes";
        EXPECT_EQ(kBlockBytes, len) << "round " << round;
        EXPECT_TRUE(got == block) << "round " << round << ": the block came back changed";
        EXPECT_LT(s, kTransferMs / 1000.0) << "round " << round;
    }
    if (c.dropPct != 0) {
        ASSERT_EQ("ok", cn("droprate 0"));
    }

    EXPECT_EQ(resetsBefore, cnStat("resets")) << "the link was reset during the transfer";
    const TS_DATALINK_STATS after = pcStats();
    // A reset clears the counters: they only grow on a link that kept its session.
    EXPECT_GE(after.DataSent, before.DataSent + 2 * 1012) << "the counters were cleared: the link was reset";
    if (c.dropPct == 0) {
        EXPECT_EQ(before.Timeouts, after.Timeouts) << "a retransmission timer ran out on a clean link";
        EXPECT_EQ(before.DataRetransmitted, after.DataRetransmitted) << "the PC side resent a frame";
        EXPECT_EQ(cnTimeoutsBefore, cnStat("timeouts")) << "a retransmission timer of the CN ran out";
        EXPECT_EQ(cnRetxBefore, cnStat("retransmitted")) << "the CN resent a frame";
    } else {
        // The lost frames were recovered by resends, and counted.
        EXPECT_GT(after.DataRetransmitted, before.DataRetransmitted);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, BlockPace,
                         ::testing::Values(PaceCase{"window1", 1, 0}, PaceCase{"window4", 4, 0},
                                           PaceCase{"window30", 30, 0}, PaceCase{"window1_loss", 1, 3},
                                           PaceCase{"window4_loss", 4, 5}, PaceCase{"window30_loss", 30, 5}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- blocks on several channels at once -----------------------------------------------------
//
// A sender without credit reads the link for every channel while it waits
// (the receive claim), and hands the claim on when its block is queued: to
// the reader of its own channel first, else to another waiting reader or the
// channel server. Here three blocks go at once on three echo channels, each
// with a sender and a reader of its own, so that the claim passes between
// senders and readers of different channels and the frames one of them reads
// belong to the others too; through the lossy relay as well (lost,
// duplicated and reordered datagrams both ways). On the clean link each
// block comes back whole, byte-exact and only once, on its own channel;
// through the relay a block reported received is exact, and one that is not
// ends in a code of the link (a reset, a broken block), never in wrong data.

struct SharedCase {
    const char* name;
    u32 requests;
    std::vector<std::string> relay;  // udprelay's faults; empty: no relay
    // Every block must arrive; else a block may end in an error the link
    // reports (reset 4208, broken block 4179), never as received but changed.
    bool mustArrive;
};

class BlockPaceShared : public nxtest::EchoBlockTest, public ::testing::WithParamInterface<SharedCase> {
protected:
    static constexpr u32 kExtra[] = {cnsim::kEchoFirstMany, cnsim::kEchoFirstMany + 1};
    void SetUp() override {
        newLink("blkshare");
        if (GetParam().relay.empty()) {
            ASSERT_NO_FATAL_FAILURE(startCn({}, "OPENCHTIMEOUT=20000\n"));
        } else {
            ASSERT_NO_FATAL_FAILURE(startCn({"--data-timeout", "30"}, "DATATIMEOUT=30\nOPENCHTIMEOUT=20000\n",
                                            GetParam().relay));
        }
        ASSERT_NO_FATAL_FAILURE(openEcho(GetParam().requests));
        for (u32 i = 0; i < 2; ++i)
            ASSERT_EQ(0u, OpenClientChannel(kExtra[i], 0, GetParam().requests, 20000, &extra_[i]));
    }
    void TearDown() override {
        for (u32& h : extra_)
            if (h != kNoChannel) CloseClientChannel(h, 20000);
        EchoBlockTest::TearDown();
    }
    u32 extra_[2] = {kNoChannel, kNoChannel};
};

TEST_P(BlockPaceShared, EveryChannelGetsItsOwnBlockBackWhole) {
    const u32 handles[3] = {h_, extra_[0], extra_[1]};
    std::vector<std::vector<u8>> blocks, got(3, std::vector<u8>(kBlockBytes, 0));
    for (u32 i = 0; i < 3; ++i) blocks.push_back(nxtest::blockPattern(kBlockBytes, 40 + i));
    u32 sent[3] = {1, 1, 1}, received[3] = {1, 1, 1}, len[3] = {0, 0, 0};

    nxload::BusyLoad load;
    ASSERT_TRUE(load.running());
    std::vector<std::thread> threads;
    for (u32 i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] { sent[i] = SendData(handles[i], blocks[i].data(), kBlockBytes, kTransferMs); });
        threads.emplace_back([&, i] {
            received[i] = ReceiveData(handles[i], got[i].data(), &len[i], kBlockBytes, kTransferMs);
        });
    }
    for (std::thread& t : threads) t.join();
    for (u32 i = 0; i < 3; ++i) {
        if (received[i] == 0) {
            EXPECT_EQ(kBlockBytes, len[i]) << "channel " << i;
            EXPECT_TRUE(got[i] == blocks[i]) << "channel " << i << ": a block reported received differs";
        }
        if (GetParam().mustArrive) {
            EXPECT_EQ(0u, sent[i]) << "channel " << i;
            EXPECT_EQ(0u, received[i]) << "channel " << i << ", received " << len[i] << " bytes";
        } else {
            EXPECT_TRUE(sent[i] == 0 || sent[i] == kErrDatalinkChannelResyncronized) << "channel " << i << ": " << sent[i];
            EXPECT_TRUE(received[i] == 0 || received[i] == kErrDatalinkChannelResyncronized || received[i] == kErrInvalidDataLength)
                << "channel " << i << ": " << received[i];
        }
    }
    // Nothing more came on any channel: no fragment twice, none of another block.
    for (u32 i = 0; i < 3; ++i) {
        u8* p = nullptr;
        u32 n = 0;
        EXPECT_EQ(kErrTimeoutExpired, PendFromChannel(handles[i], &p, &n, 200)) << "channel " << i;
        if (p != nullptr) release_packet(p);
    }
    EXPECT_EQ("0", cnStat("reply_failures")) << "the CN dropped answers to requests it had acknowledged";
}

INSTANTIATE_TEST_SUITE_P(
    Channels, BlockPaceShared,
    ::testing::Values(SharedCase{"window4", 4, {}, true}, SharedCase{"window30", 30, {}, true},
                      SharedCase{"window4_lossy", 4, {"--loss", "5", "--dup", "2", "--reorder", "2", "--seed", "19"}, false},
                      SharedCase{"window30_lossy", 30, {"--loss", "5", "--dup", "2", "--reorder", "2", "--seed", "31"}, false}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
