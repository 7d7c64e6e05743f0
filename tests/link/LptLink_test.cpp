// The link over the parallel port, end to end before NT (NX_PRE_NT=1):
// boardsim creates the namespace's port cells, cnsim --lpt-link plays the CN
// behind them, both in the test's namespace (the port space belongs to the
// namespace), and the library runs in nxprobe / nxreg with the channel
// server it starts: channel type 1 ("PARALLELA") through DriverLPT.
#include "CnLinkRig.h"

#include <cstdio>

namespace {

class LptLink : public ::testing::Test, protected cnrig::LinkRig {
protected:
    void SetUp() override {
        setenv("NX_PRE_NT", "1", 1);
        startBoard("lptlink");
    }
    void TearDown() override {
        waitServersGone();
        stopAll();
        unsetenv("NX_PRE_NT");
        env_.reset();
    }
    void startCn(std::vector<std::string> extra = {}) { LinkRig::startCn("--lpt-link", std::move(extra)); }
};

TEST_F(LptLink, EchoesOverTheParallelPort) {
    startCn();
    nxtest::Proc p("nxprobe", {"echo", "--type", "1", "--count", "40", "--bytes", "300"}, env_->root() + "/echo.out",
                 libEnv());
    ASSERT_EQ(0, p.wait(150000)) << p.output();
    EXPECT_EQ(0, p.value("init_board"));
    EXPECT_EQ(40, p.value("echoes"));
    EXPECT_EQ(0, p.value("errors"));
    EXPECT_GE(cnStat("requests"), 40u);
}

TEST_F(LptLink, EchoesSurviveLostFrames) {
    startCn();
    nxtest::Proc p("nxprobe", {"echo", "--type", "1", "--count", "80", "--bytes", "64", "--timeout", "30000"},
                 env_->root() + "/echo.out", libEnv());
    const u32 t0 = Win::tickCount();
    while (cnStat("requests") < 20 && Win::tickCount() - t0 < 60000) Win::sleepMs(10);
    // Frames the CN loses: the data link sends them again.
    EXPECT_EQ("ok", udpt::cnCommand(control(), "drop 3"));
    ASSERT_EQ(0, p.wait(120000)) << p.output();
    EXPECT_EQ(80, p.value("echoes"));
    EXPECT_EQ(0, p.value("errors"));
    EXPECT_GE(cnStat("dropped"), 3u);
}

TEST_F(LptLink, CnMemoryWrittenAndReadByName) {
    const std::string file = env_->root() + "/defcn.def";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("dword D[300];\nword W[4];\nstring txt[12];\n", f);
    std::fclose(f);
    startCn({"--defcn", file});
    {
        nxtest::Proc w("nxreg",
                     {"-d", file, "--channel", "PARALLELA", "set", "D299", "4000000001", "set", "W3", "65535", "set",
                      "txt", "parallel"},
                     env_->root() + "/w.out", libEnv());
        ASSERT_EQ(0, w.wait(150000)) << w.output();
    }
    waitServersGone();
    nxtest::Proc r("nxreg", {"-d", file, "--channel", "PARALLELA", "get", "D299", "get", "W3", "get", "txt", "get", "D0"},
                 env_->root() + "/r.out", libEnv());
    ASSERT_EQ(0, r.wait(150000)) << r.output();
    EXPECT_NE(r.output().find("4000000001\n65535\nparallel\n0\n"), std::string::npos) << r.output();
}

}  // namespace
