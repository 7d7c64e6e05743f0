// One-shot programs back to back under competing load (label com-pace): a
// program that starts the library over UDP, reads or writes one CN variable
// and ends, again and again with no pause, while one busy thread per
// processor competes for the machine. Each program finds the channel server
// of the one before still closing, or gone, or (when it overlaps the next)
// still serving, and must in every case start, get the right value and end
// with 0; and while another program stays attached they share its channel
// server, which stays.
#include "BusyLoad.h"
#include "Procs.h"
#include "UdpHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class OneShotPace : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("osp");
        link_ = std::make_unique<udpt::CnLink>(*env_);
        def_ = udpt::oneArrayDefcn(env_->root());
        ASSERT_FALSE(def_.empty());
        ASSERT_TRUE(link_->start({"--defcn", def_}));
    }
    void TearDown() override {
        load_.reset();
        udpt::endLink(link_, *env_);
        env_.reset();
    }
    // One nxreg over UDP to its end: its exit code and its stdout (with its
    // stderr after a failure).
    int nxreg(std::vector<std::string> cmd, std::string* out, const std::string& tag) {
        std::vector<std::string> a{"-d", def_, "--channel", "NETWORK"};
        a.insert(a.end(), cmd.begin(), cmd.end());
        const nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/nxreg", a, env_->root() + "/" + tag, 120000);
        *out = r.out;
        if (r.code != 0) *out += " / " + r.err;
        return r.code;
    }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<udpt::CnLink> link_;
    std::unique_ptr<nxload::BusyLoad> load_;
    std::string def_;
};

// Twenty reads right after one another, each by a fresh program, under load:
// every one ends with 0 and prints the value the write before them left.
TEST_F(OneShotPace, TwentyReadsInARowUnderLoadEachGetTheValueWritten) {
    load_ = std::make_unique<nxload::BusyLoad>();
    ASSERT_TRUE(load_->running());
    const struct {
        const char* value;
        int reads;
    } rounds[] = {{"4242", 10}, {"0x7FFFFFFF", 5}, {"7", 5}};
    int n = 0;
    for (const auto& r : rounds) {
        std::string out;
        ASSERT_EQ(0, nxreg({"set", "D3", r.value}, &out, "set")) << out;
        const std::string want = std::to_string(std::stoul(r.value, nullptr, 0)) + "\n";
        for (int i = 0; i < r.reads; ++i, ++n) {
            ASSERT_EQ(0, nxreg({"get", "D3"}, &out, "get")) << "read " << n << ": " << out;
            EXPECT_EQ(want, out) << "read " << n;
        }
    }
    EXPECT_EQ(20, n);
}

// Lines of the CN's transcript with the text.
long transcriptLines(const std::string& transcript, const std::string& text) {
    long n = 0;
    for (size_t at = transcript.find(text); at != std::string::npos; at = transcript.find(text, at + 1)) ++n;
    return n;
}

// The end of a one-shot program and of the channel server it started, one
// after the other: the program's own sync channel (42) and the server's four
// default channels are closed on the CN, each close answered; the server
// ends by itself once its last program has gone, and nothing of the
// namespace is left in /dev/shm or as a process, round after round.
TEST_F(OneShotPace, EachEndClosesItsChannelsOnTheCnAndLeavesNothing) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string out;
        ASSERT_EQ(0, nxreg({"get", "D3"}, &out, "get")) << out;
        EXPECT_EQ("0\n", out);
        link_->waitServersGone();
        EXPECT_FALSE(udpt::killLeftServers(env_->root())) << "the channel server did not end by itself";
        EXPECT_TRUE(udpt::namespaceGone(env_->ns())) << "the namespace was left behind";
        const std::string t = nxtest::slurp(link_->cnRoot + "/transcript");
        for (u32 ch : {42u, 0u, 5u, 1u, 41u}) {
            const std::string c = "ch=" + std::to_string(ch) + " ";
            EXPECT_EQ(round + 1, transcriptLines(t, " rx " + c + "ch_close ")) << "channel " << ch << "\n" << t;
            EXPECT_EQ(round + 1, transcriptLines(t, " tx " + c + "ch_cl_ack ")) << "channel " << ch << "\n" << t;
        }
    }
}

// A program stays attached (it set the variable and holds the area) while
// one-shot programs come and go under load: each reads the value it left,
// one writes another that the next reads, and the channel server they all
// used is the one that still serves the holder afterwards.
TEST_F(OneShotPace, OneShotReadsWhileAnotherProgramStaysAttached) {
    const std::string holdOut = env_->root() + "/holder.out";
    nxtest::Proc holder("nxreg", {"-d", def_, "--channel", "NETWORK", "set", "D3", "31337", "get", "D3", "hold", "60"},
                        holdOut);
    ASSERT_EQ(0u, holder.error());
    const std::string pidFile = env_->root() + "/ZoVarozu.pid";
    bool ready = false;
    for (int i = 0; i < 2000 && !ready && holder.running(); ++i) {
        ready = holder.output().find("\n31337\n") != std::string::npos ||
                holder.output().rfind("31337\n", 0) == 0;
        if (!ready) Win::sleepMs(10);
    }
    ASSERT_TRUE(ready) << holder.output();
    const std::string server = nxtest::slurp(pidFile);
    ASSERT_FALSE(server.empty());
    load_ = std::make_unique<nxload::BusyLoad>();
    ASSERT_TRUE(load_->running());
    std::string out;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, nxreg({"get", "D3"}, &out, "get")) << "read " << i << ": " << out;
        EXPECT_EQ("31337\n", out) << "read " << i;
    }
    ASSERT_EQ(0, nxreg({"set", "D4", "0xCAFE"}, &out, "set")) << out;
    ASSERT_EQ(0, nxreg({"get", "D4"}, &out, "get")) << out;
    EXPECT_EQ(std::to_string(0xCAFE) + "\n", out);
    EXPECT_TRUE(holder.running()) << holder.output();
    EXPECT_EQ(server, nxtest::slurp(pidFile)) << "the channel server was replaced while a program stayed attached";
    EXPECT_EQ(143, holder.stop());
}

}  // namespace
