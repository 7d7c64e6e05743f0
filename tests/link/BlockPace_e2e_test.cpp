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
// delayed acknowledgement, never by a resend.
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

}  // namespace
