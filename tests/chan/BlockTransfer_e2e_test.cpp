// Block transfer that never reports a damaged block as received.
//
// End to end: this test process is a program of the control over UDP (the
// channel server program runs the link), udprelay loses, corrupts, truncates,
// duplicates and reorders the datagrams by a seed, and cnsim echoes every
// fragment on channel 7 in a process of its own. One thread sends a
// 1,000,000-byte block with SendData while another puts the echo together
// with ReceiveData: the block comes back whole and byte-exact, or the
// transfer reports an error; never 0 with wrong content. The CN stand-in never
// acknowledges a request it then fails to answer (reply_failures stays 0).
//
// In process, local mode: fragments written by hand with a gap, an overlap, a
// fragment past the caller's buffer or a short end are reported as 4179 at
// the last fragment; a whole block gives 0.
#include "ComFixture.h"
#include "EchoBlock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr u32 kBlockBytes = 1000000;

using nxtest::blockPattern;

// ---- under loss, against the CN stand-in ------------------------------------------------

struct LossCase {
    const char* seed;
    u32 requests;  // the channel's request count (window of fragments)
};

class BlockUnderLoss : public nxtest::EchoBlockTest, public ::testing::WithParamInterface<LossCase> {
protected:
    void SetUp() override {
        newLink("blkloss");
        ASSERT_NO_FATAL_FAILURE(startCn({"--data-timeout", "20"}, "DATATIMEOUT=20\nOPENCHTIMEOUT=20000\n",
                                        {"--loss", "10", "--corrupt", "3", "--dup", "3", "--reorder", "2",
                                         "--truncate", "1", "--seed", GetParam().seed}));
        ASSERT_NO_FATAL_FAILURE(openEcho(GetParam().requests));
    }
};

TEST_P(BlockUnderLoss, TheEchoedBlockIsWholeAndExactOrReportedFailed) {
    const std::vector<u8> block = blockPattern(kBlockBytes, 7);
    const Echoed e = echoBlock(block, 30000);
    const u32 sent = e.sent, received = e.received, len = e.length;
    const std::vector<u8>& got = e.got;
    const std::string failures = cnStat("reply_failures");
    if (received == 0 || received == kErrRequestChannelClosure) {
        EXPECT_EQ(kBlockBytes, len);
        EXPECT_TRUE(got == block) << "a block reported received differs from the one sent";
        EXPECT_EQ("0", failures) << "the CN dropped answers to requests it had acknowledged";
    }
    // On this road the link recovers every loss: the block does arrive.
    EXPECT_EQ(0u, sent);
    EXPECT_EQ(0u, received) << "received " << len << " bytes";
    EXPECT_EQ("0", failures);
    EXPECT_NE("missing", cnStat("held"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, BlockUnderLoss,
                         ::testing::Values(LossCase{"11", 4}, LossCase{"23", 30}, LossCase{"57", 60}),
                         [](const auto& i) { return std::string("seed") + i.param.seed; });

// ---- fragments that do not make a block, local mode -------------------------------------

struct Fragment {
    u32 offset, bytes;
    bool last;
};

struct ShapeCase {
    const char* name;
    std::vector<Fragment> fragments;
    u32 maximum;
    u32 code;
    u32 length;  // bytes reported received
};

class BlockShape : public nxtest::ComFixture, public ::testing::WithParamInterface<ShapeCase> {
protected:
    void SetUp() override {
        startEnv("blkshape");
        env_->writeIni("[COM]\nOPENCHTIMEOUT=2000\n");
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxChannelsStartUp(65536));
        ASSERT_EQ(0u, OpenServerChannel(11, 0, &server_));
        ASSERT_EQ(0u, OpenClientChannel(11, 0, 30, 1000, &client_));
    }
    void TearDown() override {
        CloseClientChannel(client_, 1000);
        CloseServerChannel(server_);
        NxProcessDetach();
        expectNamespaceGone();
    }
    void send(const Fragment& f, const std::vector<u8>& data) {
        u8* p = nullptr;
        ASSERT_EQ(0u, pend_free_packet(&p, 1000, 0));
        putU16(p, static_cast<u16>((f.bytes << 4) | (f.last ? 1u : 0u)));
        putU32(p + 2, f.offset);
        std::memcpy(p + 6, data.data() + f.offset, f.bytes);
        ASSERT_EQ(0u, SendToChannel(client_, p, f.bytes + 6));
    }
    u32 server_ = kNoChannel, client_ = kNoChannel;
};

TEST_P(BlockShape, OnlyAWholeBlockIsReportedReceived) {
    const ShapeCase& c = GetParam();
    const std::vector<u8> data = blockPattern(2000, 3);
    for (const Fragment& f : c.fragments) ASSERT_NO_FATAL_FAILURE(send(f, data));
    std::vector<u8> got(2000, 0);
    u32 len = 0;
    EXPECT_EQ(c.code, ReceiveData(server_, got.data(), &len, c.maximum, 1000));
    EXPECT_EQ(c.length, len);
    u8* p = nullptr;
    u32 n = 0;
    EXPECT_EQ(kErrEmptyQueue, AcceptFromChannel(server_, &p, &n)) << "the transfer took every fragment";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockShape,
    ::testing::Values(ShapeCase{"whole", {{0, 900, false}, {900, 100, true}}, 1000, 0, 1000},
                      ShapeCase{"empty", {{0, 0, true}}, 1000, 0, 0},
                      ShapeCase{"gap", {{0, 500, false}, {600, 400, true}}, 1000, kErrInvalidDataLength, 900},
                      ShapeCase{"overlap", {{0, 500, false}, {400, 600, true}}, 2000, kErrInvalidDataLength, 1100},
                      ShapeCase{"past_maximum", {{0, 500, false}, {500, 500, true}}, 800, kErrInvalidDataLength, 500},
                      ShapeCase{"starts_late", {{100, 900, true}}, 1000, kErrInvalidDataLength, 900}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
