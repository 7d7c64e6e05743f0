// Fast inputs and the user ISR library: edges (rising, falling, mode 4),
// once per arming, handler order, the start-up clear, and the user ISR
// library (good, wrong version, no start-up entry point, failing start-up,
// no setting, a relative path) with the texts it writes and the handlers it
// leaves to the inputs.
#include "ComInternal.h"
#include "Fastinp.h"
#include "Iotab.h"
#include "NxCom3x.h"
#include "TestEnv.h"
#include "keys_isr/IsrProbe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Handlers are plain function pointers without access to the fixture, so they record in a global.
// The order of the vector is the order in which they ran.
std::vector<int> gCalls;
void recordIsr(int32_t input) { gCalls.push_back(input); }
// Adds 100 so that a test can tell which of the two handlers ran: input 1 is recorded as 101 here
// and as 1 by recordIsr.
void otherIsr(int32_t input) { gCalls.push_back(100 + input); }

class FastInputs : public ::testing::Test {
protected:
    // The input word is connected before the first poll. InitFastInputs keeps the last seen
    // levels, so poll(0) is needed to bring them to zero; otherwise a level left by an earlier
    // test could hide or fake an edge.
    void SetUp() override {
        ASSERT_TRUE(NxProcessAttach());
        word_ = 0;
        pwSimFastInputs[0] = &word_;
        InitFastInputs();
        poll(0);
        gCalls.clear();
        for (u8 i = 0; i < 4; ++i) SetIsrTaratura(recordIsr, nullptr, i);
    }
    // The library is detached first, while the process is still attached. The pointer to word_ is
    // cleared because word_ dies with the fixture.
    void TearDown() override {
        UsrIsrDLLDetach();
        for (u8 i = 0; i < 4; ++i) SetIsrTaratura(nullptr, nullptr, i);
        pwSimFastInputs[0] = nullptr;
        NxProcessDetach();
    }
    // Bit n of levels is input n. An edge is the difference from the previous poll, so a test
    // needs two polls with different levels to make one.
    void poll(u16 levels) {
        word_ = levels;
        UpdateUsrIsrControl();
    }
    nxtest::ScopedNxEnv env_{"fastinp"};
    u16 word_ = 0;
};

TEST_F(FastInputs, RisingEdgeFiresOncePerArming) {
    IsrSetupMode(2, 2);
    poll(0x0);
    EXPECT_TRUE(gCalls.empty());
    poll(0x4);
    EXPECT_EQ(std::vector<int>{2}, gCalls);
    EXPECT_EQ(0, IntRPT[2].bIEnable) << "disarmed by its interrupt";
    poll(0x0);
    poll(0x4);
    EXPECT_EQ(std::vector<int>{2}, gCalls) << "no further run until armed again";
    // Mode 1 arms again with the edge kept from the earlier mode 2 call.
    IsrSetupMode(2, 1);  // its stored edge: rising
    poll(0x0);
    poll(0x4);
    EXPECT_EQ((std::vector<int>{2, 2}), gCalls);
    // Counts runs and not edges: the input rose three times, but the second rise came while it was
    // disarmed.
    EXPECT_EQ(2, xNUM[2]);
}

TEST_F(FastInputs, FallingEdgeFiresOnOneToZeroOnly) {
    IsrSetupMode(1, 3);
    EXPECT_EQ(0, IsrGetEdge(1));
    poll(0x2);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(1, IsrReadInput(1));
    poll(0x0);
    EXPECT_EQ(std::vector<int>{1}, gCalls);
    EXPECT_EQ(0, IsrReadInput(1));
}

TEST_F(FastInputs, ModeFourArmsTheOppositeEdgeAndTheRegisterImageFollows) {
    // For input 3 the enable bit is 0x80 and the falling bit 0x08. Mode 2 gives 0x80, mode 4 turns
    // the edge to give 0x88, and the interrupt leaves 0x08, so the next mode 4 goes back to
    // rising.
    IsrSetupMode(3, 2);
    EXPECT_EQ(1, IsrGetEdge(3));
    EXPECT_EQ(0x80, xIEMR);
    IsrSetupMode(3, 4);
    EXPECT_EQ(0, IsrGetEdge(3));
    EXPECT_EQ(0x88, xIEMR) << "enabled, falling";
    poll(0x8);
    EXPECT_TRUE(gCalls.empty());
    poll(0x0);
    EXPECT_EQ(std::vector<int>{3}, gCalls);
    EXPECT_EQ(0x08, xIEMR) << "the enable bit goes with the interrupt";
    IsrSetupMode(3, 4);
    EXPECT_EQ(1, IsrGetEdge(3));
}

// Input 3 is armed first on purpose: the result must follow the input number and not the order of
// arming.
TEST_F(FastInputs, TwoInputsOfOnePollRunInInputOrder) {
    IsrSetupMode(3, 2);
    IsrSetupMode(0, 2);
    poll(0x9);
    EXPECT_EQ((std::vector<int>{0, 3}), gCalls);
}

TEST_F(FastInputs, MaskedInputsAndBadModesOrInputsDoNothing) {
    IsrSetupMode(0, 2);
    IsrSetupMode(0, 0);
    IsrSetupMode(1, 5);
    IsrSetupMode(7, 2);
    IsrSetupMode(-1, 2);
    poll(0xF);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(0, IsrReadInput(4));
    EXPECT_EQ(0, IsrGetEdge(9));
    EXPECT_EQ(nullptr, IsrGetUserP(-3));
    // The return value is the input number passed in, even when it is out of range, so it can't be
    // used as a sign of success.
    EXPECT_EQ(9, SetIsrTaratura(otherIsr, &word_, 9));
}

TEST_F(FastInputs, SetIsrTaraturaStoresTheUserValueAndDisarms) {
    int user = 0;
    IsrSetupMode(1, 2);
    EXPECT_EQ(1, SetIsrTaratura(otherIsr, &user, 1));
    EXPECT_EQ(&user, IsrGetUserP(1));
    EXPECT_EQ(0, IntRPT[1].bIEnable);
    EXPECT_EQ(0, IsrGetEdge(1));
    // Setting a handler disarms the input and resets its edge, so arming has to come after
    // SetIsrTaratura.
    IsrSetupMode(1, 2);
    poll(0x2);
    EXPECT_EQ(std::vector<int>{101}, gCalls);
}

TEST_F(FastInputs, StartUpClearDisarmsAndKeepsTheLevels) {
    poll(0x5);
    IsrSetupMode(2, 3);
    InitFastInputs();
    EXPECT_EQ(0, xIEMR);
    // The levels sit in the upper four bits: 0x5 becomes 0x50. The next poll drops input 2, which
    // would have fired its falling edge had the clear not disarmed it.
    EXPECT_EQ(0x50, xIRSR);
    poll(0x1);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(1, IsrReadInput(0));
}

TEST_F(FastInputs, NoFastInputWordNoPoll) {
    IsrSetupMode(0, 2);
    pwSimFastInputs[0] = nullptr;
    word_ = 1;
    UpdateUsrIsrControl();
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(0, IsrReadInput(0));
}

TEST_F(FastInputs, InterruptHandlerHooksTakeAndLeaveTheGlobalLock) {
    InstallFastInputsIntHandler();
    RemoveFastInputsIntHandler();
    // The call takes the lock itself, and 1 means a first, unnested hold. iorintr below gives it
    // back.
    EXPECT_EQ(1, iodintr()) << "the lock is free and not nested after both";
    iorintr(0);
}

// ---- the user ISR library --------------------------------------------------

struct LibCase {
    const char* name;
    // Null means that no ISRDLL setting is written at all.
    const char* path;
    int result;
    const char* message;  // the console line; null: nothing
    int versionCalls, initCalls;
};

// FastInputs is already a gtest Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class IsrLibrary : public FastInputs, public ::testing::WithParamInterface<LibCase> {};

TEST_P(IsrLibrary, LoadResultMessageAndHandlers) {
    const LibCase& c = GetParam();
    if (c.path) env_.writeIni(std::string("[CHA.PATH]\nISRDLL=") + c.path + "\n");
    IsrProbe probe{};
    ::testing::internal::CaptureStderr();
    const int r = InitUsrIsrDll(&probe);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.result, r);
    // The console line "\n%s": the message as a line of its own.
    EXPECT_EQ(c.message ? std::string(c.message) + "\n" : std::string(), out);
    EXPECT_EQ(c.versionCalls, probe.versionCalls);
    EXPECT_EQ(c.initCalls, probe.initCalls);
    EXPECT_EQ(0, probe.shutdownCalls) << "no shutdown for a library that did not start";
    EXPECT_EQ(c.result == 1, usrIsrLibraryLoaded());
    // The handlers: the library's own after a good load, else those set before.
    IsrSetupMode(0, 2);
    // The same edge shows who owns input 0: a good library counts it in the probe, and after a
    // failed load it reaches gCalls.
    poll(0x1);
    if (c.result == 1) {
        EXPECT_TRUE(gCalls.empty());
        EXPECT_EQ(1, probe.isrCalls[0]);
        EXPECT_EQ(1, probe.enableCalls);
        // TearDown detaches again, so a detach with nothing loaded has to be harmless.
        UsrIsrDLLDetach();
        EXPECT_EQ(1, probe.shutdownCalls);
        EXPECT_FALSE(usrIsrLibraryLoaded());
    } else {
        EXPECT_EQ(std::vector<int>{0}, gCalls) << "SetIsrTaratura's handler survives";
    }
}

// The call counts show how far each load got. The version is asked before the start-up entry point
// is looked up, so noInit has one version call and no start-up call. A relative path is refused
// with 87, unlike the 126 of a missing file.
const LibCase kLibCases[] = {
    {"good", ISR_GOOD, 1, nullptr, 1, 1},
    {"wrongVersion", ISR_VERSION, 0, "USRISR DLL Incorrect version", 1, 0},
    {"noInit", ISR_NOINIT, 0, "USRISR DLL InitSubsystem() GetProc error", 1, 0},
    {"initFails", ISR_INITFAIL, 0, "USRISR DLL InitSubsystem Error 7", 1, 1},
    {"noSetting", nullptr, 0, nullptr, 0, 0},
    {"missingFile", "/nonexistent/usrisr.so", 0, "USRISR DLL LoadLibrary() Error 126", 0, 0},
    {"relativePath", "usrisr.so", 0, "USRISR DLL LoadLibrary() Error 87", 0, 0},
    {"noVersionEntry", ISR_NOVERSION, 0, "USRISR DLL GetSystemVersion() GetProc error", 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Keys, IsrLibrary, ::testing::ValuesIn(kLibCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The old library is gone before the new one is tried, so a failed reload leaves none loaded.
// Input 0 then has no handler, while input 2 keeps the one set outside the library.
TEST_F(FastInputs, ReloadUnloadsTheFirstLibraryAndAFailedReloadKeepsOwnHandlers) {
    env_.writeIni(std::string("[CHA.PATH]\nISRDLL=") + ISR_GOOD + "\n");
    IsrProbe first{};
    ASSERT_EQ(1, InitUsrIsrDll(&first));
    SetIsrTaratura(otherIsr, nullptr, 2);  // input 2 leaves the library
    env_.writeIni(std::string("[CHA.PATH]\nISRDLL=") + ISR_VERSION + "\n");
    IsrProbe second{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, InitUsrIsrDll(&second));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, first.shutdownCalls) << "the first library was shut down before the new load";
    EXPECT_EQ(nullptr, pfUSRISRFun[0]) << "the library's handlers went with it";
    IsrSetupMode(2, 2);
    poll(0x4);
    EXPECT_EQ(std::vector<int>{102}, gCalls);
}

TEST(FastinpExports, DecoratedNamesCarryTheArgumentBytes) {
    for (u32 i = 0; i < kNumFastinpExports; ++i) {
        const std::string n = kFastinpExports[i].name, d = kFastinpExports[i].decorated;
        // rfind with start position 0 can only match at the beginning, so this is a prefix test.
        // The number after the @ is the size of the arguments: three of 4 bytes make the 12 below.
        EXPECT_EQ(0u, d.rfind("_" + n + "@", 0)) << d;
    }
    EXPECT_STREQ("_SetIsrTaratura@12", kFastinpExports[2].decorated);
}

}  // namespace
