// The board link through the NxCom driver, end to end on the NT road (no
// NX_PRE_NT): boardsim plays the board, cnsim --board-link the CN at the
// mailbox's far end, and the library in nxprobe / nxreg (with the channel
// server it starts) runs channel type 3 (or 2) as type 6: each process opens
// "\\.\NxCom", finds it missing, installs NxCom.sys from its working
// directory as a service and starts it, so nxdrvhost loads the real driver
// over the simulated board. Also: a version-1 link, whose 6-byte frames must
// reach the CN; a device already started by nxsc; a driver whose
// DriverEntry fails, with the installation's texts and the service removed.
#include "CnLinkRig.h"
#include "DriversSvcFixture.h"

#include <filesystem>

namespace {

struct Road {
    const char* name;
    const char* channel;  // the channel's name for nxreg
    u32 type;
    const char* kind;
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }
const Road kRoads[] = {{"DualPort", "DUALPORT", 3, "dualport"}, {"OpticalFibre", "FIBRA", 2, "fpga"}};

class DriverLink : public ::testing::TestWithParam<Road>, protected cnrig::LinkRig {
protected:
    void SetUp() override {
        ::unsetenv("NX_PRE_NT");
        ::unsetenv("NX_DRVHOST");
        old_ = std::filesystem::current_path();
        startBoard("drvlink");
        std::filesystem::current_path(env_->root());
        std::filesystem::copy_file(nxtest::binDir() + "/NxCom.sys", env_->root() + "/NxCom.sys");
        if (HasFatalFailure()) return;
        board_->must(std::string("boardkind ") + GetParam().kind);
        // The driver picks its mode by the board-type nibble at 0x1FE24.
        if (GetParam().type == 2) board_->must("typebyte 1 11");
        board_->must("fpganode 2 on");
        board_->must("fpgalatency 2");
    }
    void TearDown() override {
        waitServersGone();
        // Services first: the driver host holds the board window.
        EXPECT_TRUE(svct::stopAllServices(env_->root())) << "a driver host had to be killed";
        stopAll();
        std::filesystem::current_path(old_);
        env_.reset();
    }
    void startCn(std::vector<std::string> extra = {}) { LinkRig::startCn("--board-link", std::move(extra)); }
    std::string record() const { return nxtest::slurp(env_->root() + "/Services/nxcom.svc"); }
    std::unique_ptr<nxtest::Proc> echo(u32 count, u32 bytes, const std::string& out) {
        return std::make_unique<nxtest::Proc>(
            "nxprobe",
            std::vector<std::string>{"echo", "--type", std::to_string(GetParam().type), "--count",
                                     std::to_string(count), "--bytes", std::to_string(bytes)},
            env_->root() + "/" + out, libEnv());
    }

    std::filesystem::path old_;
};

TEST_P(DriverLink, EchoesThroughTheInstalledDriver) {
    startCn();
    EXPECT_TRUE(record().empty()) << "no service before the first start";
    const u32 tracedBefore = board_->num("trace");
    auto p = echo(300, 200, "echo.out");
    ASSERT_EQ(0, p->wait(90000)) << p->output();
    EXPECT_EQ(0, p->value("init_board")) << p->output();
    EXPECT_EQ(300, p->value("echoes"));
    EXPECT_EQ(0, p->value("errors"));
    EXPECT_GE(cnStat("requests"), 300u);
    EXPECT_GT(board_->num("trace"), tracedBefore) << "the driver reached the mailbox through the window";
    // Installed from the working directory as a demand-start kernel driver,
    // and left running for later runs.
    const std::string rec = record();
    EXPECT_NE(std::string::npos, rec.find("image=" + env_->root() + "/NxCom.sys\n")) << rec;
    EXPECT_NE(std::string::npos, rec.find("type=1\n")) << rec;
    EXPECT_NE(std::string::npos, rec.find("start=3\n")) << rec;
    EXPECT_TRUE(svct::pidAlive(svct::recordPid(env_->root(), "nxcom")));
    if (GetParam().type == 2) {
        const std::string s = board_->cmd("fpgastats");
        EXPECT_EQ(std::string::npos, s.find("reads2=0 ")) << s;
    }
}

TEST_P(DriverLink, CnVariableByName) {
    const std::string file = env_->root() + "/defcn.def";
    std::ofstream(file) << "dword D[300];\nstring txt[12];\n";
    startCn({"--defcn", file});
    {
        nxtest::Proc w("nxreg", {"-d", file, "--channel", GetParam().channel, "set", "D299", "4000000001", "set", "txt", "board"},
                     env_->root() + "/w.out", libEnv());
        ASSERT_EQ(0, w.wait(90000)) << w.output();
    }
    waitServersGone();
    // The second run finds the service installed and running.
    const std::string before = record();
    nxtest::Proc r("nxreg", {"-d", file, "--channel", GetParam().channel, "get", "D299", "get", "txt"},
                 env_->root() + "/r.out", libEnv());
    ASSERT_EQ(0, r.wait(90000)) << r.output();
    EXPECT_NE(r.output().find("4000000001\nboard\n"), std::string::npos) << r.output();
    EXPECT_EQ(before, record()) << "a present device is opened without touching its service";
}

// Version 1: acks and syncs are 6-byte frames, which NxCom would take for its
// board-type probe; they must reach the CN all the same.
TEST_P(DriverLink, VersionOneLinkSynchronisesOverTheBoard) {
    env_->writeIni("[COM]\nDATALINK_VERSION=1\n");
    startCn({"--version", "1"});
    auto p = echo(100, 64, "echo1.out");
    ASSERT_EQ(0, p->wait(90000)) << p->output();
    EXPECT_EQ(0, p->value("init_board")) << p->output();
    EXPECT_EQ(100, p->value("echoes"));
    EXPECT_EQ(0, p->value("errors"));
    EXPECT_EQ(1, p->value("link_version"));
}

// A device started beforehand (nxsc) is used as it is: no driver file is
// needed in the working directory.
TEST_P(DriverLink, AStartedDeviceNeedsNoDriverFile) {
    startCn();
    nxtest::Proc c("nxsc", {"create", "NxCom", env_->root() + "/NxCom.sys"}, env_->root() + "/c.out");
    ASSERT_EQ(0, c.wait(10000)) << c.output();
    nxtest::Proc s("nxsc", {"start", "NxCom"}, env_->root() + "/s.out");
    ASSERT_EQ(0, s.wait(20000)) << s.output();
    std::filesystem::create_directory(env_->root() + "/elsewhere");
    std::filesystem::current_path(env_->root() + "/elsewhere");
    auto p = echo(50, 100, "echo.out");
    ASSERT_EQ(0, p->wait(90000)) << p->output();
    EXPECT_EQ(50, p->value("echoes"));
    EXPECT_EQ(std::string::npos, p->output().find("Error = ")) << p->output();
    std::filesystem::current_path(env_->root());
}

INSTANTIATE_TEST_SUITE_P(Roads, DriverLink, ::testing::ValuesIn(kRoads),
                         [](const auto& i) { return std::string(i.param.name); });

// A driver whose DriverEntry fails: the start is reported with the
// installation's text, the service is stopped and removed again, and the
// library's start-up fails with 4142; no host stays.
TEST(DriverLinkStart, AFailingDriverEntryIsReportedAndRemoved) {
    nxtest::ScopedNxEnv env("drvfail");
    ::unsetenv("NX_PRE_NT");
    ::unsetenv("NX_DRVHOST");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(env.root());
    std::filesystem::copy_file(nxtest::binDir() + "/DriversSvcFail.sys", env.root() + "/NxCom.sys");
    iotest::Boardsim board(env.root());
    ASSERT_TRUE(board.ok());
    board.must("boardkind dualport");
    {
        nxtest::Proc p("nxprobe", {"echo", "--type", "3", "--count", "1", "--timeout", "5000"}, env.root() + "/p.out",
                     nxtest::binOnPath());
        p.wait(90000);
        const std::string out = p.output();
        EXPECT_NE(std::string::npos, out.find("StartService failure! Error = 31 \n")) << out;
        EXPECT_NE(std::string::npos, out.find("ControlService failed!  Error = 1062 \n")) << out;
        EXPECT_NE(std::string::npos, out.find("init_board 4142")) << out;
    }
    const u32 t0 = Win::tickCount();
    while ((Win::fileExists(env.root() + "/ZoVarozu.pid") || Win::fileExists(env.root() + "/RAVAVAD.pid")) &&
           Win::tickCount() - t0 < 30000)
        Win::sleepMs(20);
    EXPECT_FALSE(Win::fileExists(env.root() + "/Services/nxcom.svc")) << "the service was removed";
    EXPECT_TRUE(svct::stopAllServices(env.root()));
    EXPECT_EQ(0, board.stop());
    EXPECT_FALSE(udpt::killLeftServers(env.root()));
    EXPECT_TRUE(udpt::namespaceGone(env.ns()));
    std::filesystem::current_path(old);
}

}  // namespace
