// The link over the simulated board, end to end before NT (NX_PRE_NT=1):
// boardsim plays the board, cnsim --board-link the CN at the mailbox's far
// end, both in the test's namespace (the board window belongs to the
// namespace), and the library runs in nxprobe / nxreg with the channel
// server it starts: channel type 3 through DriverDP, type 2 through
// DriverFBR and the FPGA of an FPGA board.
#include "CnLinkRig.h"

#include <cstdio>

namespace {

struct Road {
    const char* name;
    const char* channel;  // the channel's name for nxreg
    u32 type;
    const char* kind;
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }
const Road kRoads[] = {{"DualPort", "DUALPORT", 3, "dualport"}, {"OpticalFibre", "FIBRA", 2, "fpga"}};

class BoardLink : public ::testing::TestWithParam<Road>, protected cnrig::LinkRig {
protected:
    void SetUp() override {
        setenv("NX_PRE_NT", "1", 1);
        startBoard("brdlink");
        if (HasFatalFailure()) return;
        board_->must(std::string("boardkind ") + GetParam().kind);
        board_->must("fpganode 2 on");
        board_->must("fpgalatency 2");
    }
    void TearDown() override {
        waitServersGone();
        stopAll();
        unsetenv("NX_PRE_NT");
        env_.reset();
    }
    void startCn(std::vector<std::string> extra = {}) { LinkRig::startCn("--board-link", std::move(extra)); }
};

TEST_P(BoardLink, EchoesThroughTheUserModeTransport) {
    startCn();
    const u32 tracedBefore = board_->num("trace");
    nxtest::Proc p("nxprobe", {"echo", "--type", std::to_string(GetParam().type), "--count", "300", "--bytes", "200"},
                 env_->root() + "/echo.out", libEnv());
    ASSERT_EQ(0, p.wait(90000)) << p.output();
    EXPECT_EQ(0, p.value("init_board"));
    EXPECT_EQ(300, p.value("echoes"));
    EXPECT_EQ(0, p.value("errors"));
    EXPECT_GE(cnStat("requests"), 300u);
    EXPECT_GT(board_->num("trace"), tracedBefore) << "the mailbox was reached through the window";
    if (GetParam().type == 2) {
        const std::string s = board_->cmd("fpgastats");
        EXPECT_EQ(std::string::npos, s.find("reads2=0 ")) << s;
    }
}

TEST_P(BoardLink, EchoesSurviveInjectedBoardErrors) {
    startCn();
    nxtest::Proc p("nxprobe", {"echo", "--type", std::to_string(GetParam().type), "--count", "600", "--bytes", "64",
                             "--timeout", "30000"},
                 env_->root() + "/echo.out", libEnv());
    const u32 t0 = Win::tickCount();
    while (cnStat("requests") < 50 && Win::tickCount() - t0 < 60000) Win::sleepMs(10);
    if (GetParam().type == 2) {
        // FPGA errors on the PC's commands: words lost, repeated, refused.
        board_->must("fpgaerr crc 3");
        board_->must("fpgaerr again 40");
        board_->must("fpgaerr nak 2");
    }
    // Frames the CN loses: the data link sends them again.
    EXPECT_EQ("ok", udpt::cnCommand(control(), "drop 3"));
    ASSERT_EQ(0, p.wait(120000)) << p.output();
    EXPECT_EQ(600, p.value("echoes"));
    EXPECT_EQ(0, p.value("errors"));
    EXPECT_GE(cnStat("dropped"), 3u);
}

TEST_P(BoardLink, CnVariableByName) {
    const std::string file = env_->root() + "/defcn.def";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("dword D[300];\nstring txt[12];\n", f);
    std::fclose(f);
    startCn({"--defcn", file});
    {
        nxtest::Proc w("nxreg", {"-d", file, "--channel", GetParam().channel, "set", "D299", "4000000001", "set", "txt", "board"},
                     env_->root() + "/w.out", libEnv());
        ASSERT_EQ(0, w.wait(90000)) << w.output();
    }
    waitServersGone();
    nxtest::Proc r("nxreg", {"-d", file, "--channel", GetParam().channel, "get", "D299", "get", "txt"},
                 env_->root() + "/r.out", libEnv());
    ASSERT_EQ(0, r.wait(90000)) << r.output();
    EXPECT_NE(r.output().find("4000000001\nboard\n"), std::string::npos) << r.output();
}

INSTANTIATE_TEST_SUITE_P(Roads, BoardLink, ::testing::ValuesIn(kRoads),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
