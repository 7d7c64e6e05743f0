// End to end: boardsim plays an FPGA or dual-port board with known key rows
// and analog inputs; nxkeys, started in a folder holding NxKbd.sys, attaches
// to the library, which installs and starts the keyboard driver (nxdrvhost)
// and prints what it reads; --remove takes the service away again. Every
// program runs as its own process in the case's namespace.
#include "BoardsimHarness.h"
#include "DriversSvcFixture.h"
#include "Procs.h"

#include <filesystem>

namespace {

// nxkeys run to its end in the folder dir.
nxtest::ToolRun nxkeys(const std::string& dir, const std::vector<std::string>& args) {
    return nxtest::runTool(nxtest::binDir() + "/nxkeys", args, dir + "/keys", 30000, dir);
}

class KeysTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = env_.root() + "/panel";
        std::filesystem::create_directories(dir_);
        std::filesystem::copy_file(nxtest::binDir() + "/NxKbd.sys", dir_ + "/NxKbd.sys");
    }
    void TearDown() override {
        board_.stop();
        EXPECT_TRUE(svct::stopAllServices(env_.root())) << "a driver host was left running";
    }
    nxtest::ScopedNxEnv env_{"keystool"};
    std::string dir_;
    iotest::Boardsim board_{env_.root()};
};

TEST_F(KeysTool, PrintsTheRowsKeysAndSamplesOfAnFpgaBoardAndRemovesTheService) {
    ASSERT_TRUE(board_.ok());
    board_.must("boardkind fpga");
    board_.must("typebyte 1 11");
    board_.must("keyrows 0011223344556677ffeeddccbbaa9988");
    board_.must("lrbanalog 0 90");
    board_.must("lrbanalog 1 165");
    const nxtest::ToolRun r = nxkeys(dir_, {"--wait", "200", "--remove"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("rows 00112233445566770000000000000000\n"
              "key1 0x0011 key2 0x3322 key4 0x0044 ppg 0x40\n"
              "boardtype 11\n"
              "samples 90 165\n",
              r.out);
    EXPECT_TRUE(Win::serviceNames().empty()) << "--remove took the service away";
    // Five refreshes (matrix, three key values, the PPG keys), eight row selects each.
    const std::string stats = board_.cmd("keystats");
    EXPECT_NE(std::string::npos, stats.find("selects=40 ")) << stats;
}

TEST_F(KeysTool, DualPortBoardGivesAllSixteenRowsAndNoSamples) {
    ASSERT_TRUE(board_.ok());
    board_.must("boardkind dualport");
    board_.must("keyrows 0102030405060708090a0b0c0d0e0f10");
    const nxtest::ToolRun r = nxkeys(dir_, {"--wait", "0", "--remove"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("rows 0102030405060708090a0b0c0d0e0f10\n"
              "key1 0x0102 key2 0x0403 key4 0x0005 ppg 0x00\n"
              "boardtype 15\n"
              "samples 0 0\n",
              r.out);
}

TEST_F(KeysTool, WithoutTheDriverFileThereIsNoKeyboard) {
    ASSERT_TRUE(board_.ok());
    std::filesystem::remove(dir_ + "/NxKbd.sys");
    const nxtest::ToolRun r = nxkeys(dir_, {});
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("no keyboard device (4142)")) << r.err;
    EXPECT_TRUE(Win::serviceNames().empty());
}

}  // namespace
