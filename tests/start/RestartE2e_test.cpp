// Restarts end to end, each peer a process of its own: programs started back
// to back with no pause over UDP; start, stop and start again in one process
// over UDP, a serial line (pseudo-terminal) and the simulated board; a killed
// lock holder; a killed channel server replaced while a program stays
// attached; a successor started while the server closes; the server
// programs found beside the library without PATH or NX_BIN (also from a
// program linked to the shared library); and nothing left in /dev/shm by the
// tools' lock and pool exercises.
#include "CnLinkRig.h"
#include "SerialLinkHarness.h"
#include "UdpHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// The environment of a program that must find its server programs by itself.
std::map<std::string, std::string> noBinOnPath() { return {{"PATH", "/usr/bin:/bin"}, {"NX_BIN", ""}}; }

// A UDP link to cnsim with a definition file of one dword array, for nxreg.
class RestartUdp : public ::testing::Test {
protected:
    void start(const char* tag) {
        env_ = std::make_unique<nxtest::ScopedNxEnv>(tag);
        link_ = std::make_unique<udpt::CnLink>(*env_);
        def_ = udpt::oneArrayDefcn(env_->root());
        ASSERT_FALSE(def_.empty());
        ASSERT_TRUE(link_->start({"--defcn", def_}));
    }
    void TearDown() override {
        if (!link_) return;
        udpt::endLink(link_, *env_);
        env_.reset();
    }
    // One `nxreg --channel NETWORK get D3` to its end; its exit code.
    int readOnce(const std::string& tag, std::string* out = nullptr) {
        nxtest::Proc p("nxreg", {"-d", def_, "--channel", "NETWORK", "get", "D3"}, env_->root() + "/" + tag + ".out",
                       noBinOnPath());
        const int code = p.wait(60000);
        if (out) *out = p.output();
        return code;
    }
    std::string serverPid() const { return nxtest::slurp(env_->root() + "/ZoVarozu.pid"); }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<udpt::CnLink> link_;
    std::string def_;
};

TEST_F(RestartUdp, TwoHundredProgramsBackToBackWithNoPause) {
    start("rsb2b");
    int failed = 0;
    std::string firstFailure;
    for (int i = 0; i < 200; ++i) {
        std::string out;
        if (readOnce("read", &out) != 0) {
            if (failed++ == 0) firstFailure = "round " + std::to_string(i) + ": " + out;
        }
    }
    EXPECT_EQ(failed, 0) << firstFailure;
}

TEST_F(RestartUdp, ServerFoundBesideTheProgramWithoutPathOrNxBin) {
    start("rsnopath");
    std::string out;
    EXPECT_EQ(readOnce("read", &out), 0) << out;
    EXPECT_EQ(out.find("4224"), std::string::npos) << out;
}

TEST_F(RestartUdp, ServerFoundBesideTheSharedLibrary) {
    start("rsshared");
    nxtest::Proc p("RestartSharedClient", {}, env_->root() + "/client.out", noBinOnPath());
    EXPECT_EQ(p.wait(60000), 0) << p.output();
    EXPECT_NE(p.output().find("init_board 0"), std::string::npos) << p.output();
}

// A program stays attached and busy while its channel server is killed: the
// next program starts a new server and reads; the running one sees the loss
// as a link reset, reopens its channel on the new server and goes on.
TEST_F(RestartUdp, KilledChannelServerIsReplacedWhileAProgramStaysAttached) {
    start("rskill");
    auto busy = link_->probe({"echo", "--count", "40000", "--timeout", "3000"}, "busy");
    // Killed once the program's start-up is done and its echoes are under way.
    const u32 t0 = Win::tickCount();
    while (busy->output().find("open 0") == std::string::npos && Win::tickCount() - t0 < 60000) Win::sleepMs(10);
    ASSERT_NE(busy->output().find("open 0"), std::string::npos) << busy->output();
    Win::sleepMs(100);
    const std::string oldPid = serverPid();
    const int pid = std::atoi(oldPid.c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    Win::sleepMs(100);
    std::string out;
    const u32 t1 = Win::tickCount();
    EXPECT_EQ(readOnce("after", &out), 0) << out;
    EXPECT_LT(Win::tickCount() - t1, 10000u);
    EXPECT_NE(serverPid(), oldPid) << "a new channel server runs";
    ASSERT_EQ(busy->wait(120000), 0) << busy->output();
    EXPECT_EQ(busy->value("echoes"), 40000);
    EXPECT_EQ(busy->value("errors"), 0);
    EXPECT_GE(busy->value("resyncs"), 1) << busy->output();
    EXPECT_EQ(busy->output().find("4186"), std::string::npos) << busy->output();
}

// This test process is the program: it attaches, starts over UDP, echoes once
// on a channel of its own, stops and detaches (its channel server is asked to
// exit).
void attachEchoDetach(int round) {
    ASSERT_TRUE(NxProcessAttach());
    EXPECT_EQ(init_board(nullptr, 7), 0u) << round;
    u32 h = kNoChannel;
    ASSERT_EQ(OpenClientChannel(7, 0, 4, 5000, &h), 0u) << round;
    u8* p = nullptr;
    ASSERT_EQ(pend_free_packet(&p, 5000, 0), 0u);
    std::memset(p, 0x5A, 32);
    ASSERT_EQ(SendToChannel(h, p, 32), 0u) << round;
    u8* reply = nullptr;
    u32 len = 0;
    EXPECT_EQ(PendFromChannel(h, &reply, &len, 5000), 0u) << round;
    EXPECT_EQ(len, 32u);
    if (reply) release_packet(reply);
    EXPECT_EQ(CloseClientChannel(h, 5000), 0u);
    exit_board();
    NxProcessDetach();
}

// Started again at once, while the channel server is still closing.
TEST_F(RestartUdp, DetachedAndStartedAgainInOneProcess) {
    start("rsattach");
    for (int round = 0; round < 3; ++round) attachEchoDetach(round);
}

// Started again while the channel server still closes: its successor is on
// its way at once and serves the new start-up. Once the old server has ended,
// the pid file names the new one, which runs.
TEST_F(RestartUdp, SuccessorStartedWhileTheServerClosesKeepsItsPidFile) {
    start("rssucc");
    int previous = 0;
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(init_board(nullptr, 7), 0u) << round;
        const u32 t0 = Win::tickCount();
        while (previous > 0 && ::kill(previous, 0) == 0 && Win::tickCount() - t0 < 10000) Win::sleepMs(5);
        EXPECT_FALSE(previous > 0 && ::kill(previous, 0) == 0) << "round " << round << ": the old server ends";
        const int pid = std::atoi(serverPid().c_str());
        EXPECT_GT(pid, 0) << round;
        EXPECT_NE(pid, previous) << round;
        EXPECT_EQ(::kill(pid, 0), 0) << round;
        previous = pid;
        exit_board();
        NxProcessDetach();
    }
}

// Started again once the channel server has ended and the namespace is gone:
// the attach makes a fresh area, which this process builds again.
TEST_F(RestartUdp, DetachedAndStartedAgainAfterItsServerEnded) {
    start("rsended");
    for (int round = 0; round < 3; ++round) {
        attachEchoDetach(round);
        link_->waitServersGone();
        ASSERT_TRUE(udpt::namespaceGone(env_->ns())) << round;
    }
}

// ---- start, stop, start in one process, per transport family -------------------------------

const char* const kRounds = "3";

TEST(RestartInOneProcess, Udp) {
    nxtest::ScopedNxEnv env("rs1udp");
    {
        udpt::CnLink link(env);
        ASSERT_TRUE(link.start({}));
        auto p = link.probe({"echo", "--count", "50", "--rounds", kRounds}, "echo");
        EXPECT_EQ(p->wait(90000), 0) << p->output();
        EXPECT_EQ(p->value("rounds_ok"), 3) << p->output();
        link.waitServersGone();
    }
    EXPECT_FALSE(udpt::killLeftServers(env.root()));
    EXPECT_TRUE(udpt::namespaceGone(env.ns()));
    EXPECT_TRUE(udpt::namespaceGone(env.ns() + "cn"));
}

TEST(RestartInOneProcess, SerialLine) {
    nxtest::ScopedNxEnv env("rs1ser");
    sert::ChainGuard guard{env};
    {
        sert::SerialLink link(env);
        ASSERT_TRUE(link.start(1, "BAUD=115200\n"));
        auto p = link.probe({"echo", "--type", "4", "--count", "30", "--bytes", "64", "--rounds", kRounds}, "echo");
        EXPECT_EQ(p->wait(120000), 0) << p->output();
        EXPECT_EQ(p->value("rounds_ok"), 3) << p->output();
        link.waitServersGone();
        EXPECT_EQ(link.cn->stop(), 0);
    }
}

class RestartOnTheBoard : public ::testing::Test, protected cnrig::LinkRig {
protected:
    void SetUp() override {
        setenv("NX_PRE_NT", "1", 1);
        startBoard("rs1brd");
        if (HasFatalFailure()) return;
        board_->must("boardkind dualport");
    }
    void TearDown() override {
        waitServersGone();
        stopAll();
        unsetenv("NX_PRE_NT");
        env_.reset();
    }
};

TEST_F(RestartOnTheBoard, DualPort) {
    startCn("--board-link");
    nxtest::Proc p("nxprobe", {"echo", "--type", "3", "--count", "30", "--bytes", "64", "--rounds", kRounds},
                   env_->root() + "/echo.out", libEnv());
    EXPECT_EQ(p.wait(120000), 0) << p.output();
    EXPECT_EQ(p.value("rounds_ok"), 3) << p.output();
}

// ---- the global lock and the tools' exercises ------------------------------------------------

// A waiter blocked on the lock gets it as soon as the holder is killed.
TEST(RestartLock, KilledHolderReleasesAWaitingProcessAtOnce) {
    nxtest::ScopedNxEnv env("rslock");
    ASSERT_EQ(Win::nsAttach(), 0u);
    Win::Handle locked = Win::createEvent("locked", true, false);
    ASSERT_NE(locked, nullptr);
    {
        nxtest::Proc holder("nxprobe", {"abandon", "--signal", "locked", "--hold", "60000"}, env.root() + "/h.out");
        ASSERT_EQ(Win::waitOne(locked, 10000), Win::kWaitObject0) << holder.output();
        nxtest::Proc waiter("nxprobe", {"try-lock", "--timeout", "20000"}, env.root() + "/w.out");
        Win::sleepMs(200);  // the waiter is blocked on the lock
        const u32 t0 = Win::tickCount();
        holder.stop(0);     // SIGTERM not waited for: killed
        EXPECT_EQ(waiter.wait(30000), 0) << waiter.output();
        EXPECT_LT(Win::tickCount() - t0, 5000u);
        EXPECT_NE(waiter.output().find("taken"), std::string::npos) << waiter.output();
    }
    Win::closeHandle(locked);
    Win::nsDetach();
}

TEST(RestartLock, ToolExercisesEndByThemselvesAndLeaveNothing) {
    const std::vector<std::vector<std::string>> commands = {
        {"layout"}, {"pool"}, {"transfer", "--bytes", "100000"}, {"abandon"}, {"hold-lock", "--levels", "3"},
        {"try-lock", "--timeout", "200"}, {"local-echo", "--chan", "7", "--count", "20"},
        {"block", "--chan", "7", "--bytes", "5000"}, {"mem-read", "--chan", "42", "--count", "5", "--bytes", "8"}};
    for (const auto& c : commands) {
        nxtest::ScopedNxEnv env("rstool");
        nxtest::Proc p("nxprobe", c, env.root() + "/out");
        EXPECT_EQ(p.wait(20000), 0) << c[0] << ": " << p.output();
        EXPECT_TRUE(udpt::namespaceGone(env.ns(), 5000)) << c[0] << " left files in /dev/shm";
    }
}

}  // namespace
