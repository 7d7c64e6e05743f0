// The link under one-sided resets and shut-downs, end to end over UDP with
// the CN stand-in, the channel server and the clients as processes of their
// own: a CN killed and started again on the same port, and a single stray
// sync that resets the library's side alone, are followed by working
// requests within a few seconds; a stray ack of a version outside the table,
// or of a lower version outside a synchronisation, changes nothing; a stray
// conn_nak mid-session fails no later start-up; the channel server asked to
// stop by SIGTERM closes its channels with the CN and ends within a few
// seconds, also after the CN vanished, and its clients learn it at once; the shut-down of a session whose CN vanished
// ends within its bound; SIGTERM or SIGINT to a client holding the library
// leaves no channel server (which closed its channels with the CN) and
// nothing of its namespace in /dev/shm.
#include "EchoOnChannel.h"
#include "UdpLinkTest.h"
#include "cnsim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace {

constexpr u32 kRecoverMs = 10000;

// The count of one word of the CN's stats line ("closes 4 ..."), or -1.
long statOf(const std::string& stats, const std::string& name) {
    const size_t at = stats.find(" " + name + " ");
    return at == std::string::npos ? -1 : std::strtol(stats.c_str() + at + name.size() + 2, nullptr, 10);
}

class LinkReset : public nxtest::UdpLinkTest {
protected:
    void SetUp() override {
        newLink("lreset");
        ASSERT_NO_FATAL_FAILURE(startCn({}, "OPENCHTIMEOUT=3000\n"));
        ASSERT_EQ(0u, init_board(nullptr, 7));
        ASSERT_EQ(0u, OpenClientChannel(cnsim::kEchoChannel, 0, 4, 5000, &h_));
        ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, 300, 1));
    }
    void TearDown() override {
        if (h_ != kNoChannel) CloseClientChannel(h_, 2000);
        UdpLinkTest::TearDown();
    }
    // Echoes until one comes back whole, opening the channel again after a
    // link reset or a failure, as a program of the control does; the ms that
    // took, or ~0u when none did within limitMs.
    u32 msUntilEchoWorks(u32 limitMs) {
        const u32 t0 = Win::tickCount();
        for (u8 seed = 0; Win::tickCount() - t0 < limitMs; ++seed) {
            if (h_ != kNoChannel && nxtest::tryEchoOnChannel(h_, 200, seed, 1500) == 0) return Win::tickCount() - t0;
            if (h_ != kNoChannel) CloseClientChannel(h_, 1000);
            h_ = kNoChannel;
            u32 h = kNoChannel;
            if (OpenClientChannel(cnsim::kEchoChannel, 0, 4, 3000, &h) == 0) h_ = h;
            else Win::sleepMs(100);
        }
        return ~0u;
    }
    std::string serverPidText() const { return nxtest::slurp(env_->root() + "/ZoVarozu.pid"); }
    // SIGTERM to the channel server; the ms until it ended, or ~0u.
    u32 msUntilServerStops(u32 limitMs) {
        const int pid = std::atoi(serverPidText().c_str());
        EXPECT_GT(pid, 0);
        if (pid <= 0) return ~0u;
        const u32 t0 = Win::tickCount();
        ::kill(pid, SIGTERM);
        while (::kill(pid, 0) == 0 && Win::fileExists(env_->root() + "/ZoVarozu.pid")) {
            if (Win::tickCount() - t0 > limitMs) return ~0u;
            Win::sleepMs(20);
        }
        return Win::tickCount() - t0;
    }

    u32 h_ = kNoChannel;
};

enum class Reset { kCnRestart, kStraySync };

class OneSidedResetE2e : public LinkReset, public ::testing::WithParamInterface<Reset> {};

TEST_P(OneSidedResetE2e, IsFollowedByWorkingRequestsWithinAFewSeconds) {
    if (GetParam() == Reset::kCnRestart) {
        ASSERT_TRUE(link_->restartCn());
    } else {
        ASSERT_EQ("ok", cn("stray sync"));
    }
    const u32 took = msUntilEchoWorks(kRecoverMs);
    ASSERT_NE(~0u, took) << "no request worked after the reset";
    EXPECT_LT(took, 6000u);
    for (u8 i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, 100 + 40 * i, i));
    EXPECT_EQ(1u, GetDataLinkReady());
    // The restarted CN was synchronised by the library (it never starts one).
    EXPECT_GE(statOf(cn("stats"), "resets"), 1) << cn("stats");
}

INSTANTIATE_TEST_SUITE_P(Cases, OneSidedResetE2e, ::testing::Values(Reset::kCnRestart, Reset::kStraySync));

// Frames that must not change the session: each is a bad frame to the library.
class StrayFrameE2e : public LinkReset, public ::testing::WithParamInterface<const char*> {};

TEST_P(StrayFrameE2e, LeavesTheSessionAsItWas) {
    ASSERT_EQ("ok", cn(GetParam()));
    for (u8 i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, 50 + 90 * i, i));
    ASSERT_NE(nullptr, GetDataLinkInfo());
    EXPECT_EQ(3, GetDataLinkInfo()->DataLinkVersion);
    EXPECT_EQ(995u, GetMaxChannelDataSize());
    EXPECT_EQ(3, statOf(cn("stats"), "version"));
    ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, 995, 9));
}

INSTANTIATE_TEST_SUITE_P(Cases, StrayFrameE2e, ::testing::Values("stray ack 0", "stray ack 1", "stray nak 2"));

TEST_F(LinkReset, AConnNakMidSessionFailsNoLaterStartUp) {
    ASSERT_EQ("ok", cn("stray connnak"));
    ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, 120, 3));
    // A second program of the control starts up over the same session.
    auto probe = link_->probe({"init", "--type", "7"}, "second");
    ASSERT_EQ(0u, probe->error());
    EXPECT_EQ(0, probe->wait(60000)) << probe->output();
    EXPECT_EQ(0, probe->value("init_board")) << probe->output();
    ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, 120, 4));
}

TEST_F(LinkReset, TheChannelServerStoppedBySigtermClosesItsChannelsAndEnds) {
    const long closesBefore = statOf(cn("stats"), "closes");
    const u32 took = msUntilServerStops(10000);
    ASSERT_NE(~0u, took) << "the channel server ignored SIGTERM";
    EXPECT_LT(took, 4000u);
    // Channels 0, 5, 1 and 41 were closed with the CN.
    EXPECT_GE(statOf(cn("stats"), "closes") - closesBefore, 4) << cn("stats");
    // This program finds its link gone at its next request (the server's end
    // is looked for at most every 50 ms), and leaves at once.
    Win::sleepMs(100);
    EXPECT_EQ(kErrDatalinkChannelResyncronized, nxtest::tryEchoOnChannel(h_, 100, 1, 3000));
    h_ = kNoChannel;
    const u32 t0 = Win::tickCount();
    exit_board();
    NxProcessDetach();
    attached_ = false;
    EXPECT_LT(Win::tickCount() - t0, 3000u);
}

TEST_F(LinkReset, TheChannelServerStoppedBySigtermAfterTheCnVanishedEnds) {
    link_->cn->kill();
    const u32 took = msUntilServerStops(20000);
    ASSERT_NE(~0u, took) << "the channel server never ended";
    EXPECT_LT(took, 8000u);
    ASSERT_TRUE(link_->restartCn());  // a CN again, which clears what the killed one left
}

TEST_F(LinkReset, ShutDownAfterTheCnVanishedEndsWithinItsBound) {
    ASSERT_EQ(0u, CloseClientChannel(h_, 5000));
    h_ = kNoChannel;
    link_->cn->kill();
    // The last program leaves: its exit_board and detach, then the channel
    // server's own shut-down with the CN gone.
    const u32 t0 = Win::tickCount();
    exit_board();
    NxProcessDetach();
    attached_ = false;
    const u32 mine = Win::tickCount() - t0;
    EXPECT_LT(mine, 3000u);
    while (Win::fileExists(env_->root() + "/ZoVarozu.pid") && Win::tickCount() - t0 < 40000) Win::sleepMs(20);
    const u32 all = Win::tickCount() - t0;
    EXPECT_FALSE(Win::fileExists(env_->root() + "/ZoVarozu.pid")) << "the channel server is still closing";
    EXPECT_LT(all, 12000u);
    ASSERT_TRUE(link_->restartCn());  // a CN again, which clears what the killed one left
}

// A client killed by a signal: this test process stays out of the namespace,
// so the client is its last process.
class SignalledClient : public ::testing::TestWithParam<int> {};

TEST_P(SignalledClient, DetachesAndLeavesNothingBehind) {
    nxtest::ScopedNxEnv env("lsig");
    udpt::CnLink link(env);
    ASSERT_TRUE(link.start({}, "OPENCHTIMEOUT=3000\n"));
    auto client = link.probe({"init", "--type", "7", "--hold", "60000"}, "client");
    ASSERT_EQ(0u, client->error());
    const u32 t0 = Win::tickCount();
    while (client->value("init_board") < 0 && Win::tickCount() - t0 < 30000) Win::sleepMs(20);
    ASSERT_EQ(0, client->value("init_board")) << client->output();
    ASSERT_TRUE(Win::fileExists(env.root() + "/ZoVarozu.pid"));
    ASSERT_FALSE(nxtest::shmFilesOf(env.ns()).empty());
    const long closesBefore = statOf(udpt::cnCommand(link.control, "stats"), "closes");
    client->signal(GetParam());
    EXPECT_EQ(128 + GetParam(), client->wait(15000)) << "ended by its signal: " << client->output();
    link.waitServersGone();
    EXPECT_FALSE(Win::fileExists(env.root() + "/ZoVarozu.pid")) << "the channel server was left running";
    EXPECT_FALSE(udpt::killLeftServers(env.root()));
    EXPECT_TRUE(udpt::namespaceGone(env.ns(), 5000)) << "files of the namespace left in /dev/shm";
    // The channel server, left alone, closed the remote file system and its
    // default channels 0, 5, 1 and 41 with the CN.
    const std::string stats = udpt::cnCommand(link.control, "stats");
    EXPECT_GE(statOf(stats, "closes") - closesBefore, 4) << stats;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledClient, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
