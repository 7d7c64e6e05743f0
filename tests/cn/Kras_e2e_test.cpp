// The services end to end: this test process is a program of the control
// (init_board over UDP starts the channel server program, which runs the data
// link), cnsim is the CN in a process, namespace and root of its own, and its
// service transcript tells what arrived. Chunked transfers, a simulated CN
// reset (silence, then the library's resynchronisation), and a format whose
// CN stays silent afterwards. ctest runs each case in a process of its own.
#include "Kras.h"

#include "ChanInternal.h"
#include "UdpLinkTest.h"
#include "cnsim_mem.h"

#include <gtest/gtest.h>
#include <sstream>

// A reset freezes the channels: one thread holds all 120 channel locks, more
// than the thread sanitizer's deadlock detector can track (64). Its race
// detection stays on.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }

namespace {

using Bytes = std::vector<u8>;

// The transcript lines of one opcode name, in order.
std::vector<std::string> linesOf(const std::string& transcript, const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(transcript);
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + name + " ") != std::string::npos) out.push_back(line);
    return out;
}

// One library process of the test joined to the CN through the channel server.
class KrasE2E : public nxtest::UdpLinkTest {
protected:
    void SetUp() override {
        newLink("krase2e");
        ASSERT_NO_FATAL_FAILURE(startCn({}, "OPENCHTIMEOUT=3000\nWAITRESETINIT=200\n"));
        ASSERT_EQ(0u, init_board(nullptr, 7));
    }
    void TearDown() override {
        setFormatSharedBudgetMs(0);
        UdpLinkTest::TearDown();
    }
};

TEST_F(KrasE2E, CallsAndChunkedTransfersReachTheCn) {
    u8 code = 0;
    ASSERT_EQ(0u, KRasReadPermission(&code));
    EXPECT_EQ(2, code);
    ASSERT_EQ(0u, KRasWritePermission(6));
    EXPECT_EQ("ok 6", cn("krasget permission"));
    s_cn_info info{};
    ASSERT_EQ(0u, ReadRemoteCNInfo(&info));
    EXPECT_EQ(586u, info.CpuType);
    EXPECT_EQ(1, HostCheckConnection(0));

    EXPECT_EQ(984u, GetMaxRemoteMemServiceDataSize());
    Bytes data(2000);
    for (u32 i = 0; i < 2000; ++i) data[i] = static_cast<u8>(i * 31 + 7);
    ASSERT_EQ(0u, KRasWriteMemory(cnsim::kMemDefaultBase, data.data(), 2000));
    Bytes back(2000);
    ASSERT_EQ(0u, KRasReadMemory(cnsim::kMemDefaultBase, back.data(), 2000));
    EXPECT_EQ(data, back);
    const auto writes = linesOf(transcript(), "MEM_LN_BUFWRITE");
    ASSERT_EQ(3u, writes.size());
    // Request data: address and size (8 bytes) and the chunk.
    const char* lens[] = {"len=992 ", "len=992 ", "len=40 "};
    for (int i = 0; i < 3; ++i) EXPECT_NE(std::string::npos, writes[i].find(lens[i])) << writes[i];
    EXPECT_EQ(3u, linesOf(transcript(), "MEM_LN_BUFREAD").size());
    // An error answered by the CN comes back as its code.
    ASSERT_EQ("ok", cn("krasfault error 25 4118"));
    code = 77;
    EXPECT_EQ(4118u, KRasReadPermission(&code));
    EXPECT_EQ(77, code);
}

TEST_F(KrasE2E, AResetThroughASimulatedCnResetComesBack) {
    // 0xFF: the request only; the CN goes silent a while and answers again.
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(0u, KRasResetCPU(0xFF));
    EXPECT_LT(Win::tickCount() - t0, 5000u);
    // No reply is awaited: the request may still be on its way.
    for (u32 w = Win::tickCount(); cn("krasget resets") != "ok 1" && Win::tickCount() - w < 10000;) Win::sleepMs(20);
    EXPECT_EQ("ok 1", cn("krasget resets"));
    EXPECT_EQ("ok 255", cn("krasget lastreset"));
    u8 code = 0;
    EXPECT_EQ(0u, KRasReadPermission(&code));
    // 1 and 2: the link is resynchronised after the CN's silence and the CN is
    // asked until it answers (code 2: twice more, then the definitions).
    for (u32 resetCode : {1u, 2u}) {
        SCOPED_TRACE(resetCode);
        const size_t checksBefore = linesOf(transcript(), "CHECK_HOST_CONNECTION").size();
        const u32 r = KRasResetCPU(resetCode);
        if (resetCode == 2) EXPECT_EQ(gProc.PrivateCOM_init_board_ERROR, r);
        else EXPECT_EQ(0u, r);
        const size_t checks = linesOf(transcript(), "CHECK_HOST_CONNECTION").size() - checksBefore;
        EXPECT_GE(checks, resetCode == 2 ? 3u : 1u);
        EXPECT_NE(std::string::npos, cn("stats").find("resets ")) << "the CN saw the synchronisation";
        // Channel 0, the flash and file-system channels and the shared sync
        // channel work again.
        EXPECT_EQ(0u, KRasReadPermission(&code));
        for (u32 ch : {0u, 1u, 5u}) {
            EXPECT_EQ(kStatusOpen, chanRec(ch).ChannelStatus) << ch;
            EXPECT_EQ(kErrNone, chanRec(ch).ChannelError) << ch;
        }
        EXPECT_NE(0u, HostGetLogicalDrives());
    }
    const std::string stats = cn("stats");
    const size_t at = stats.find("resets ");
    ASSERT_NE(std::string::npos, at);
    EXPECT_GE(std::atoi(stats.c_str() + at + 7), 2) << stats;
}

TEST_F(KrasE2E, FormatAgainstACnThatStaysSilentEndsWithinItsBudget) {
    EXPECT_EQ(0u, FormatShared());
    setFormatSharedBudgetMs(2000);
    ASSERT_EQ("ok", cn("krasfault silent 24 0"));
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(kErrTimeoutExpired, FormatShared());
    const u32 took = Win::tickCount() - t0;
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 2000u + 5000u) << "each check waited longer than the budget left";
    ASSERT_EQ("ok", cn("krasfault clear"));
    EXPECT_EQ(1, HostCheckConnection(0));
}

}  // namespace
