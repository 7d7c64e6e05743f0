// The largest payload of a channel send, end to end: this test process is a
// program of the control over UDP, cnsim the CN in its own process at a given
// link version. A payload above the link's largest for that version is
// refused with "invalid packet length" before anything is sent, and the
// channel goes on echoing afterwards. ctest runs each case in a process of
// its own.
#include "ChanInternal.h"
#include "EchoOnChannel.h"
#include "UdpLinkTest.h"
#include "cnsim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LimitCase {
    u32 version;
    u32 maxData;   // the link's largest payload at that version
    u32 refused;   // a payload refused there
};

class ChanPayloadLimit : public nxtest::UdpLinkTest, public ::testing::WithParamInterface<LimitCase> {
protected:
    void SetUp() override {
        newLink("chanlimit");
        ASSERT_NO_FATAL_FAILURE(
            startCn({"--version", std::to_string(GetParam().version)}, "OPENCHTIMEOUT=3000\n"));
        ASSERT_EQ(0u, init_board(nullptr, 7));
        ASSERT_EQ(0u, OpenClientChannel(cnsim::kEchoChannel, 0, 4, 5000, &h_));
    }
    void TearDown() override {
        if (h_ != kNoChannel) {
            EXPECT_EQ(0u, CloseClientChannel(h_, 5000));
        }
        UdpLinkTest::TearDown();
    }
    u32 h_ = kNoChannel;
};

TEST_P(ChanPayloadLimit, APayloadAboveTheLinksLargestIsRefusedAndTheChannelGoesOn) {
    const LimitCase& c = GetParam();
    ASSERT_EQ(c.version, GetDataLinkInfo()->DataLinkVersion);
    EXPECT_EQ(c.maxData, GetMaxChannelDataSize());
    const std::string requests = cnStat("requests"), naks = cnStat("naks");

    u8* p = nullptr;
    ASSERT_EQ(0u, pend_free_packet(&p, 5000, 0));
    EXPECT_EQ(kErrInvalidPacketLength, SendToChannel(h_, p, c.refused));
    EXPECT_STREQ("invalid packet length", GetNxComErrorMsg(kErrInvalidPacketLength));
    EXPECT_EQ(requests, cnStat("requests")) << "nothing reached the CN";
    EXPECT_EQ(naks, cnStat("naks"));

    ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, c.maxData, 3));
    ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, 64, 9));
}

INSTANTIATE_TEST_SUITE_P(Versions, ChanPayloadLimit,
                         ::testing::Values(LimitCase{1, 962, 995}, LimitCase{1, 962, 963},
                                           LimitCase{2, 962, 963}, LimitCase{3, 995, 996}),
                         [](const auto& info) {
                             return "V" + std::to_string(info.param.version) + "_" +
                                    std::to_string(info.param.refused);
                         });

}  // namespace
