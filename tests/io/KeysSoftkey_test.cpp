// The operator-panel keys: the source table of the refresh by channel and
// board type, the forms of GetKeyVal, ReadPPGKey and GetMatrix, the
// memory-key device before NT (rows, filter mask, a missing device), and on
// the NT road the keyboard device: present (no service calls), missing
// without NxKbd.sys (4142, no service calls), missing with it (installed and
// started through the service control manager, the driver host serving the
// board window), a device that goes away under the handle leaving the last
// rows, and the analog samples read through the shared handle.
#include "BoardTestRig.h"
#include "ComInternal.h"
#include "DriversSvcFixture.h"
#include "NxCom3x.h"
#include "NxErrors.h"
#include "Softkey.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using boardtest::WindowRig;
using Src = SoftkeySource;

// Types 0, 2, 3 and 6 read locally with or without a board, and types 10, 11 and 200 have no
// source at all. Only for 1, 4, 5, 7, 8 and 9 does the board type decide, so a change to one list
// of types has to keep both columns true.
TEST(SoftkeySource, ByChannelTypeAndBoardType) {
    struct Row {
        u32 type;
        Src withoutBoard;  // board type 15 (also 0 and any other)
        Src withBoard;     // board types 2, 3, 10, 11
    };
    const Row rows[] = {
        {0, Src::kLocal, Src::kLocal},   {1, Src::kRemote, Src::kLocal}, {2, Src::kLocal, Src::kLocal},
        {3, Src::kLocal, Src::kLocal},   {4, Src::kRemote, Src::kLocal}, {5, Src::kRemote, Src::kLocal},
        {6, Src::kLocal, Src::kLocal},   {7, Src::kRemote, Src::kLocal}, {8, Src::kRemote, Src::kLocal},
        {9, Src::kRemote, Src::kLocal},  {10, Src::kNone, Src::kNone},   {11, Src::kNone, Src::kNone},
        {200, Src::kNone, Src::kNone},
    };
    for (const Row& r : rows) {
        for (u8 b : {u8{15}, u8{0}, u8{1}, u8{12}}) EXPECT_EQ(r.withoutBoard, softkeySourceFor(r.type, b)) << r.type << "/" << int(b);
        for (u8 b : {u8{2}, u8{3}, u8{10}, u8{11}}) EXPECT_EQ(r.withBoard, softkeySourceFor(r.type, b)) << r.type << "/" << int(b);
    }
}

// A library process with nothing to refresh from (channel type 0, no device).
class KeyForms : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed attach ends SetUp here, so the test body does not run. ReleaseSoftKey comes
        // after the attach so that the queries start without a key device and see just what rows()
        // puts into SoftkeyArray.
        ASSERT_TRUE(NxProcessAttach());
        ReleaseSoftKey();
    }
    void TearDown() override { NxProcessDetach(); }
    // Clears the whole array before it sets the given rows, so a row left out is 0 and nothing
    // carries over from an earlier call. The row numbers index SoftkeyArray unchecked and must lie
    // inside it.
    void rows(std::initializer_list<std::pair<u32, u8>> set) {
        std::memset(SoftkeyArray, 0, sizeof SoftkeyArray);
        for (auto [r, v] : set) SoftkeyArray[r] = v;
    }
    nxtest::ScopedNxEnv env_{"keyforms"};
};

TEST_F(KeyForms, GetKeyValPairsRowsByItsArgument) {
    struct Case {
        u8 nKey;
        u16 want;
    };
    // Argument 1 joins row 0 (high byte) and row 1 (low byte) to 0x1234. Argument 2 joins them the
    // other way round, row 3 high and row 2 low, to 0x5678. Argument 4 gives row 4 alone, and the
    // 0xFF in row 5 shows that its neighbour does not leak in. Other values give 0, also 3, which
    // is not taken as 1 and 2 together.
    rows({{0, 0x12}, {1, 0x34}, {2, 0x78}, {3, 0x56}, {4, 0x9A}, {5, 0xFF}});
    for (const Case& c : {Case{1, 0x1234}, Case{2, 0x5678}, Case{4, 0x009A}, Case{3, 0}, Case{0, 0}, Case{8, 0},
                          Case{16, 0}, Case{255, 0}})
        EXPECT_EQ(c.want, GetKeyVal(c.nKey)) << int(c.nKey);
    rows({{2, 0x34}, {3, 0x12}});
    EXPECT_EQ(0x1234, GetKeyVal(2));
}

TEST_F(KeyForms, PpgKeysAreTheUpperFourKeysOfRowFour) {
    // 0xA5 is 1010 0101 in binary. The upper half stays in its place, so the result is 0xA0 and
    // not 0x0A.
    rows({{4, 0xA5}});
    EXPECT_EQ(0xA0, ReadPPGKey());
}

TEST_F(KeyForms, MatrixHasOneByteAKeyBitZeroFirst) {
    rows({{0, 0x81}, {15, 0x02}});
    u8 m[128];
    // The filler is neither 0 nor 1, so a byte that GetMatrix skips fails the checks below. Bit b
    // of row r lands in m[8 * r + b]: 0x81 in row 0 sets m[0] and m[7], and 0x02 in row 15 sets
    // m[121].
    std::memset(m, 0xEE, sizeof m);
    GetMatrix(m);
    const u8 row0[8] = {1, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(row0, m, 8));
    for (u32 i = 8; i < 120; ++i) EXPECT_EQ(0, m[i]) << i;
    EXPECT_EQ(0, m[120]);
    EXPECT_EQ(1, m[121]);
    GetMatrix(nullptr);  // no buffer: nothing written, no crash
}

TEST_F(KeyForms, FiltersNeedTheMemoryKeyDevice) {
    // The 77 is a marker: a refused query must return 0 and leave the caller's variable alone.
    u32 mask = 77;
    EXPECT_EQ(0, GetWinFilters(&mask));
    EXPECT_EQ(77u, mask);
    EXPECT_EQ(0, SetWinFilters(3));
}

// ---- before NT: the memory-key device -------------------------------------------

class PreNtKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NX_PRE_NT", "1", 1);
        // The rig is a member, so it is built before SetUp runs and outlives TearDown. The
        // variable is set before the attach, so the library is in its pre-NT mode from the start.
        ASSERT_TRUE(rig_.ok());
        ASSERT_TRUE(NxProcessAttach());
    }
    void TearDown() override {
        NxProcessDetach();
        ::unsetenv("NX_PRE_NT");
    }
    WindowRig rig_{Hw::kBoardDualPort};
};

TEST_F(PreNtKeys, RowsComeRowByRowFromTheDevice) {
    ASSERT_EQ(0u, InstallSoftKey());
    // The rows are set after the device was opened, so the queries have to fetch them from it.
    // Rows 0 and 1 hold 0x10 and 0x11, which argument 1 joins to 0x1011.
    for (u32 r = 0; r < 16; ++r) Hw::setKeyRow(r, static_cast<u8>(0x10 + r));
    EXPECT_EQ(0x1011, GetKeyVal(1));
    u8 m[128];
    GetMatrix(m);
    EXPECT_EQ(1, m[8 * 15 + 0]);  // row 15 = 0x1F
    EXPECT_EQ(1, m[8 * 15 + 4]);
    EXPECT_EQ(0, m[8 * 15 + 5]);
}

TEST_F(PreNtKeys, FilterMaskTravelsAsFourBits) {
    ASSERT_EQ(0u, InstallSoftKey());
    EXPECT_EQ(1, SetWinFilters(0x1F));
    u32 held = 0;
    Hw::withKeyModel([&](Hw::KeyModel& k) { held = k.filterMask; });
    EXPECT_EQ(0x0Fu, held) << "only the low four bits are sent";
    u32 mask = 0;
    EXPECT_EQ(1, GetWinFilters(&mask));
    EXPECT_EQ(0x0Fu, mask);
    // A null pointer is accepted while the device answers; the call still reports success.
    EXPECT_EQ(1, GetWinFilters(nullptr));
    // From here on the device refuses requests. Both calls must return 0, and the 9 stored in mask
    // must survive the failed read.
    Hw::withKeyModel([](Hw::KeyModel& k) { k.memKeyRefuse = 1; });
    EXPECT_EQ(0, SetWinFilters(1));
    mask = 9;
    EXPECT_EQ(0, GetWinFilters(&mask));
    EXPECT_EQ(9u, mask);
}

TEST_F(PreNtKeys, MissingDeviceIs4142AndKeysStayZero) {
    Hw::withKeyModel([](Hw::KeyModel& k) { k.memKeyAbsent = 1; });
    // A nonzero row in the model makes the 0 from GetKeyVal meaningful: with the device reachable,
    // argument 1 would give 0xFF00.
    Hw::setKeyRow(0, 0xFF);
    EXPECT_EQ(kErrInitLrbError, InstallSoftKey());
    EXPECT_FALSE(kbdDeviceOpen());
    EXPECT_EQ(0, GetKeyVal(1));
    EXPECT_EQ(0, SetWinFilters(1));
}

// ---- NT: the keyboard driver through the service control manager ------------------

class NtKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig_.ok());
        Hw::write8(Hw::kLrbPhys + 0x24, 0xFB);  // the byte the driver reads: FPGA board
        for (u32 r = 0; r < 16; ++r) Hw::setKeyRow(r, static_cast<u8>(r == 0 ? 0x12 : r == 1 ? 0x34 : r == 4 ? 0xC3 : r));
        Hw::withModel([](Hw::RingModel& m) {
            m.analogIn[0] = 0x5A;
            m.analogIn[1] = 0xA5;
        });
        old_ = std::filesystem::current_path();
        // The driver file is looked for in the working directory, so the tests move into the rig's
        // own root before the attach. The old directory is kept for TearDown.
        std::filesystem::current_path(rig_.env().root());
        ASSERT_TRUE(NxProcessAttach());
        // Each test calls InstallSoftKey itself and checks its result and its service calls, so it
        // must not start with the device already open.
        ReleaseSoftKey();
    }
    void TearDown() override {
        // The handle goes first, then the library, then the driver host that served them. The
        // working directory is put back while rig_ still exists, since members are destroyed after
        // TearDown.
        ReleaseSoftKey();
        NxProcessDetach();
        EXPECT_TRUE(svct::stopAllServices(rig_.env().root())) << "a driver host was left running";
        std::filesystem::current_path(old_);
    }
    void copyDriverHere() {
        // copy_file throws if the target exists, so a test calls this once, either directly or
        // through startService.
        std::filesystem::copy_file(nxtest::binDir() + "/NxKbd.sys", rig_.env().root() + "/NxKbd.sys");
    }
    // Installs and starts the service the way an installer would.
    void startService() {
        copyDriverHere();
        ASSERT_EQ(1, ManageDriver("NxKbd", (rig_.env().root() + "/NxKbd.sys").c_str(), DRIVER_FUNC_INSTALL));
    }
    // Returns 0 if the manager, the service or its status cannot be had, which differs from
    // kServiceRunning. Each handle that was opened is closed again on every path.
    u32 serviceState() {
        u32 state = 0;
        if (Win::ScHandle sc = Win::openSCManager(nullptr, nullptr, Win::kScManagerAllAccess)) {
            if (Win::ScHandle s = Win::openService(sc, "NxKbd", Win::kServiceAllAccess)) {
                Win::ServiceStatus st{};
                if (Win::queryServiceStatus(s, &st)) state = st.dwCurrentState;
                Win::closeServiceHandle(s);
            }
            Win::closeServiceHandle(sc);
        }
        return state;
    }
    WindowRig rig_{Hw::kBoardFpga};
    std::filesystem::path old_;
};

TEST_F(NtKeys, MissingDeviceWithoutTheDriverFileIs4142WithoutServiceCalls) {
    const u32 calls = Win::serviceControlCalls();
    EXPECT_EQ(kErrInitLrbError, InstallSoftKey());
    EXPECT_EQ(calls, Win::serviceControlCalls());
    EXPECT_FALSE(kbdDeviceOpen());
    u16 s[2];
    EXPECT_FALSE(kbdReadAnalogSamples(s));
}

TEST_F(NtKeys, PresentDeviceOpensWithoutServiceCallsAndServesKeysAndSamples) {
    startService();
    // The counter is taken after startService, because the installation itself makes service
    // calls. An unchanged value then shows that InstallSoftKey found the device without the
    // service manager.
    const u32 calls = Win::serviceControlCalls();
    ASSERT_EQ(0u, InstallSoftKey());
    EXPECT_EQ(calls, Win::serviceControlCalls());
    EXPECT_EQ(0x1234, GetKeyVal(1));
    EXPECT_EQ(0xC3, GetKeyVal(4));
    EXPECT_EQ(0xC0, ReadPPGKey());
    u8 m[128];
    GetMatrix(m);
    EXPECT_EQ(0, m[8 * 8 + 0]) << "row 8 (value 8) is out of the select byte's reach";
    u8 type = 0;
    ASSERT_TRUE(kbdReadBoardType(&type));
    // SetUp wrote 0xFB and the driver reports its low four bits: 0xFB & 0x0F = 0x0B, which is
    // board type 11.
    EXPECT_EQ(0x0B, type);
    u16 s[2] = {};
    bool got = false;
    // The samples may need time to arrive, so this polls up to 500 times with 10 ms between, about
    // 5 s. A successful call with other values does not end the loop.
    for (int i = 0; i < 500 && !got; ++i) {
        got = kbdReadAnalogSamples(s) && s[0] == 0x5A && s[1] == 0xA5;
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(got) << s[0] << " " << s[1];
}

TEST_F(NtKeys, MissingDeviceWithTheDriverFileIsInstalledAndStarted) {
    // Just the file is put in place here, nothing is installed, so the service calls counted below
    // come from InstallSoftKey.
    copyDriverHere();
    const u32 calls = Win::serviceControlCalls();
    ASSERT_EQ(0u, InstallSoftKey());
    EXPECT_GT(Win::serviceControlCalls(), calls);
    EXPECT_EQ(Win::kServiceRunning, serviceState());
    // The driver path is built with a backslash before the file name, even though the directory
    // part has the host's own separators.
    EXPECT_EQ(std::filesystem::current_path().string() + "\\NxKbd.sys", std::string(KbdDriverLocation));
    EXPECT_EQ(0x1234, GetKeyVal(1));
}

TEST_F(NtKeys, ADeviceGoneUnderTheHandleLeavesTheLastRows) {
    startService();
    ASSERT_EQ(0u, InstallSoftKey());
    EXPECT_EQ(0x1234, GetKeyVal(1));
    // The new value is set before the driver host stops. A read that still got through would give
    // 0x9934, so 0x1234 shows that the old rows were kept.
    Hw::setKeyRow(0, 0x99);
    ASSERT_TRUE(svct::stopAllServices(rig_.env().root()));
    EXPECT_EQ(0x1234, GetKeyVal(1)) << "a failed read keeps the rows";
    u16 s[2];
    EXPECT_FALSE(kbdReadAnalogSamples(s));
}

TEST_F(NtKeys, KeyQueriesAndSampleReadsShareTheHandleFromManyThreads) {
    startService();
    ASSERT_EQ(0u, InstallSoftKey());
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t == 0) {
                    u16 s[2];
                    if (!kbdReadAnalogSamples(s)) ++bad;
                } else if (GetKeyVal(1) != 0x1234) {
                    ++bad;
                }
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
