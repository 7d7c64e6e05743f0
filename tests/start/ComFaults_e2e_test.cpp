// Waits that end and parties that recover, end to end with the real
// processes (cnsim, the channel server, nxreg, UDP on 127.0.0.1): a request
// while the CN is gone (the transparent re-open waits by default, a bound set
// ends it), a stop signal ending a program blocked in a request within a
// second with nothing left, a start-up and an exit while the CN is gone, a
// killed program's channel server ending, and a killed channel server
// replaced under an idle program.
#include "UdpHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class ComFaults : public ::testing::Test {
protected:
    // cnsim over UDP with a definition file of one dword array; extraIni
    // goes into section COM.
    // defText: the definition file's text (default: one dword array D).
    void start(const char* tag, const std::string& extraIni = "", const char* defText = nullptr) {
        env_ = std::make_unique<nxtest::ScopedNxEnv>(tag);
        link_ = std::make_unique<udpt::CnLink>(*env_);
        def_ = udpt::oneArrayDefcn(env_->root());
        ASSERT_FALSE(def_.empty());
        if (defText) std::ofstream(def_) << defText;
        ASSERT_TRUE(link_->start({"--defcn", def_}, extraIni));
    }
    void TearDown() override {
        if (!link_) return;
        EXPECT_TRUE(serverGone()) << "the channel server outlived its programs";
        EXPECT_FALSE(udpt::killLeftServers(env_->root())) << "a server program was left running";
        link_.reset();
        EXPECT_TRUE(udpt::namespaceGone(env_->ns()));
        EXPECT_TRUE(udpt::namespaceGone(env_->ns() + "cn"));
        env_.reset();
    }
    // nxreg over the network with these commands, in the background.
    std::unique_ptr<nxtest::Proc> nxreg(std::vector<std::string> cmds, const std::string& tag) {
        std::vector<std::string> a = {"-d", def_, "--channel", "NETWORK"};
        a.insert(a.end(), cmds.begin(), cmds.end());
        return std::make_unique<nxtest::Proc>("nxreg", a, env_->root() + "/" + tag + ".out", nxtest::binOnPath());
    }
    // Waits until the program's start-up is over (its first result printed).
    static bool started(const nxtest::Proc& p) {
        const u32 t0 = Win::tickCount();
        while (p.output().find("\n0\n") == std::string::npos && p.output().rfind("0\n", 0) == std::string::npos) {
            if (Win::tickCount() - t0 > 60000) return false;
            Win::sleepMs(10);
        }
        return true;
    }
    std::string serverPid() const { return nxtest::slurp(env_->root() + "/ZoVarozu.pid"); }
    // The channel server ended by itself (its pid file gone), 30 s at most.
    bool serverGone() const {
        udpt::waitServersGone(env_->root());
        return !Win::fileExists(env_->root() + "/ZoVarozu.pid");
    }
    // The CN goes away (its stand-in ended; its own namespace left clean).
    void killCn() { link_->cn->stop(); }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<udpt::CnLink> link_;
    std::string def_;
};

// A request issued while the CN is gone: by default the re-open after the
// link reset waits for the CN (the program is still waiting long after);
// with COM/REOPENCHTIMEOUT the request ends with 4102 or 4208.
TEST_F(ComFaults, RequestWhileTheCnIsGoneWaitsByDefaultAndEndsAtTheReopenBound) {
    struct Case {
        const char* tag;
        const char* ini;
        bool ends;
    };
    for (const Case& c : {Case{"cfgone", "", false}, Case{"cfbound", "REOPENCHTIMEOUT=1000\n", true}}) {
        SCOPED_TRACE(c.tag);
        start(c.tag, c.ini);
        auto p = nxreg({"get", "D3", "hold", "2", "get", "D3"}, "req");
        ASSERT_TRUE(started(*p)) << p->output();
        killCn();
        if (c.ends) {
            EXPECT_EQ(p->wait(60000), 1) << p->output();
            const std::string out = p->output();
            EXPECT_TRUE(out.find("4102") != std::string::npos || out.find("4208") != std::string::npos) << out;
        } else {
            Win::sleepMs(12000);
            EXPECT_TRUE(p->running()) << "the default re-open gave up: " << p->output();
        }
        p.reset();
        TearDown();
    }
}

// SIGTERM and SIGINT end a program blocked in a request (the CN gone, the
// re-open without a bound) within a second, detached: its channel server
// then ends and nothing of the namespace is left.
TEST_F(ComFaults, StopSignalEndsAProgramBlockedInARequestWithinASecond) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        start(sig == SIGTERM ? "cfterm" : "cfint");
        auto p = nxreg({"get", "D3", "hold", "1", "get", "D3"}, "req");
        ASSERT_TRUE(started(*p)) << p->output();
        killCn();
        Win::sleepMs(3000);  // the second request is sent and waits
        ASSERT_TRUE(p->running()) << p->output();
        const u32 t0 = Win::tickCount();
        p->signal(sig);
        p->wait(10000);
        const u32 took = Win::tickCount() - t0;
        std::printf("signal %d: the program ended %u ms after it\n", sig, took);
        EXPECT_LE(took, 1000u) << p->output();
        p.reset();
        TearDown();
    }
}

// A program started while the CN is gone ends with 4102 at its start-up's
// bound, whether an old channel server is still up or none is.
TEST_F(ComFaults, StartWhileTheCnIsGoneEndsAtTheStartUpBound) {
    for (bool oldServer : {true, false}) {
        SCOPED_TRACE(oldServer ? "old server up" : "no server");
        start(oldServer ? "cfstold" : "cfstnone", "OPENCHTIMEOUT=1500\n");
        std::unique_ptr<nxtest::Proc> holder;
        if (oldServer) {
            holder = nxreg({"get", "D3", "hold", "60"}, "holder");
            ASSERT_TRUE(started(*holder)) << holder->output();
        }
        killCn();
        auto p = nxreg({"get", "D3"}, "late");
        EXPECT_EQ(p->wait(60000), 1) << p->output();
        EXPECT_NE(p->output().find("4102"), std::string::npos) << p->output();
        if (holder) holder->stop();
        p.reset();
        holder.reset();
        TearDown();
    }
}

// An idle program's exit while the CN is gone: the close of its sync channel
// gives up at the start-up's bound; the exit succeeds.
TEST_F(ComFaults, ExitWhileTheCnIsGoneEndsAtItsBound) {
    start("cfexit", "OPENCHTIMEOUT=1000\n");
    auto holder = nxreg({"get", "D3", "hold", "30"}, "holder");
    ASSERT_TRUE(started(*holder)) << holder->output();
    auto p = nxreg({"get", "D3", "hold", "1"}, "idle");
    ASSERT_TRUE(started(*p)) << p->output();
    killCn();
    EXPECT_EQ(p->wait(30000), 0) << p->output();
    holder->stop();
}

// A program killed (SIGKILL: no detach) leaves its channel server alone: the
// server sees that no program is alive and ends as at a last detach.
TEST_F(ComFaults, ServerOfAKilledProgramEnds) {
    start("cfkilled");
    auto p = nxreg({"get", "D3", "hold", "60"}, "victim");
    ASSERT_TRUE(started(*p)) << p->output();
    p->kill();
    EXPECT_TRUE(serverGone());
}

// The channel server killed under an idle program: its next request sees
// the link reset, a new server is started and the requests succeed, with or
// without another program having started and ended a replacement meanwhile.
TEST_F(ComFaults, KilledServerUnderAnIdleProgramIsReplaced) {
    for (bool replacement : {false, true}) {
        SCOPED_TRACE(replacement ? "replacement in between" : "no replacement");
        start(replacement ? "cfidlerep" : "cfidle");
        auto p = nxreg({"get", "D3", "hold", "3", "get", "D3", "get", "D3"}, "idle");
        ASSERT_TRUE(started(*p)) << p->output();
        const std::string oldPid = serverPid();
        ASSERT_EQ(::kill(std::atoi(oldPid.c_str()), SIGKILL), 0);
        if (replacement) {
            auto other = nxreg({"get", "D3"}, "other");
            EXPECT_EQ(other->wait(60000), 0) << other->output();
        }
        EXPECT_EQ(p->wait(60000), 0) << p->output();
        p.reset();
        TearDown();
    }
}

// The CN stand-in's control line that names a definition file reads it only
// from inside the stand-in's own root folder.
TEST_F(ComFaults, CnDefinitionTextIsReadOnlyFromItsRoot) {
    start("cfdefroot");
    std::FILE* f = std::fopen((link_->cnRoot + "/inside.def").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("dword D[10];\n", f);
    std::fclose(f);
    struct Case {
        std::string file;
        const char* answer;
    };
    const Case cases[] = {
        {"inside.def", "ok"},
        {link_->cnRoot + "/inside.def", "ok"},
        {"../defcn.def", "error 4115"},
        {def_, "error 4115"},
        {"/etc/passwd", "error 4115"},
        {"sub/../../defcn.def", "error 4115"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.answer, udpt::cnCommand(link_->control, "defcn text " + c.file)) << c.file;
}

// The count of frames the CN stand-in has sent ("frames_out" of its stats).
long cnFramesOut(const std::string& control) {
    const std::string s = udpt::cnCommand(control, "stats");
    const std::size_t at = s.find("frames_out ");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 11);
}

// The PC side gone (its programs ended, the last frames the CN sent never
// acknowledged, or its server killed under a run of requests): the CN
// resends its frames only while the library itself would go on resending
// to a silent peer, then takes the link as down and keeps silent; a program
// started later synchronises the link again and is served.
TEST_F(ComFaults, CnStopsSendingOnceThePcSideHasGone) {
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "server killed under requests" : "programs ended");
        start(killed ? "cfgonekill" : "cfgone");
        std::vector<std::string> cmds = {"get", "D3"};
        for (int i = 0; i < 200; ++i) cmds.insert(cmds.end(), {"hold", "0.01", "get", "D3"});
        auto p = nxreg(cmds, "busy");
        ASSERT_TRUE(started(*p)) << p->output();
        if (killed) {
            Win::sleepMs(300);
            const int server = std::atoi(serverPid().c_str());
            p->kill();
            ASSERT_EQ(::kill(server, SIGKILL), 0);
            for (int k = 0; k < 500 && ::kill(server, 0) == 0; ++k) Win::sleepMs(10);
            std::remove((env_->root() + "/ZoVarozu.pid").c_str());  // what a killed server leaves
        } else {
            EXPECT_EQ(p->wait(120000), 0) << p->output();
        }
        ASSERT_TRUE(serverGone());
        const long atGone = cnFramesOut(link_->control);
        Win::sleepMs(7000);  // the library's silence bound: 8 time-outs of 600 ms
        const long later = cnFramesOut(link_->control);
        Win::sleepMs(5000);
        const long last = cnFramesOut(link_->control);
        std::printf("CN frames sent after the PC side went: %ld at once, %ld at +7 s, %ld at +12 s\n", atGone,
                    later, last);
        EXPECT_GE(atGone, 0);
        EXPECT_EQ(later, last) << "the CN still sends to a PC side that has gone";
        auto again = nxreg({"get", "D3"}, "again");
        EXPECT_EQ(again->wait(60000), 0) << again->output();
        p.reset();
        again.reset();
        TearDown();
    }
}

// A sync frame from the CN's address at any moment (here 200 of them, at
// moments a seeded generator spreads over a program's run of requests):
// every one leads to a completed resynchronisation; the program's requests
// all succeed and a program started afterwards works.
TEST_F(ComFaults, StraySyncsAtSweptMomentsEachEndInAResynchronisation) {
    start("cfstray");
    std::vector<std::string> cmds = {"get", "D3"};
    for (int i = 0; i < 400; ++i) cmds.insert(cmds.end(), {"hold", "0.01", "get", "D3"});
    auto p = nxreg(cmds, "busy");
    ASSERT_TRUE(started(*p)) << p->output();
    u32 seed = 46;
    int sent = 0;
    for (int i = 0; i < 200 && p->running(); ++i) {
        seed = seed * 1103515245u + 12345u;
        Win::sleepMs((seed >> 16) % 40);
        if (udpt::cnCommand(link_->control, "stray sync") == "ok") ++sent;
    }
    EXPECT_GT(sent, 20);
    EXPECT_EQ(p->wait(120000), 0) << p->output();
    std::string out = p->output();
    size_t zeros = 0;
    for (size_t at = out.find("\n0\n"); at != std::string::npos; at = out.find("\n0\n", at + 2)) ++zeros;
    EXPECT_GE(zeros + 1, 401u) << out;
    auto later = nxreg({"get", "D3"}, "later");
    EXPECT_EQ(later->wait(60000), 0) << later->output();
}

// Stray syncs at moments the sweep above does not reach: during block
// transfers (a structure of 6,000 bytes read in several frames), with two
// programs attached and requesting, during the open of the sync channel of
// programs starting one after another, and in pairs just after a reset. Each
// sync leads to a completed resynchronisation: every program ends with all
// its results, and a program started afterwards works.
TEST_F(ComFaults, StraySyncsDuringTransfersStartsAndResetsEachEndInAResynchronisation) {
    enum class Load { kBlocks, kTwoPrograms, kStarts, kPairs };
    struct Case {
        const char* tag;
        Load load;
    };
    const Case cases[] = {{"cfsblock", Load::kBlocks},
                          {"cfstwo", Load::kTwoPrograms},
                          {"cfsstart", Load::kStarts},
                          {"cfspair", Load::kPairs}};
    const std::string blk(12000, '0');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        start(c.tag, "", "dword D[10];\ntypedef struct { dword v[1500]; } BLK;\nBLK blk;\n");
        const char* name = c.load == Load::kBlocks ? "blk" : "D[3]";
        const int n = c.load == Load::kBlocks ? 60 : 150;
        std::vector<std::string> cmds = {"get", name};
        for (int i = 1; i < n; ++i) cmds.insert(cmds.end(), {"hold", "0.01", "get", name});
        std::vector<std::unique_ptr<nxtest::Proc>> progs;
        std::atomic<bool> stop{false};
        std::atomic<int> starts{0}, startFailures{0};
        std::thread starter;
        if (c.load == Load::kStarts) {
            starter = std::thread([&] {
                for (int k = 0; k < 40 && !stop.load(); ++k) {
                    auto q = nxreg({"get", "D[3]"}, "start" + std::to_string(k));
                    if (q->wait(60000) != 0) {
                        ++startFailures;
                        ADD_FAILURE() << q->output();
                    }
                    ++starts;
                }
            });
        } else {
            progs.push_back(nxreg(cmds, "busy"));
            if (c.load == Load::kTwoPrograms) progs.push_back(nxreg(cmds, "busy2"));
            for (auto& p : progs) {
                if (c.load != Load::kBlocks) {
                    ASSERT_TRUE(started(*p)) << p->output();
                    continue;
                }
                for (u32 t0 = Win::tickCount(); p->output().find(blk + "\n") == std::string::npos;) {
                    ASSERT_LT(Win::tickCount() - t0, 60000u) << p->output();
                    Win::sleepMs(10);
                }
            }
        }
        auto running = [&] {
            if (c.load == Load::kStarts) return starts.load() < 40;
            for (auto& p : progs)
                if (p->running()) return true;
            return false;
        };
        u32 seed = 4600 + static_cast<u32>(c.load);
        int sent = 0;
        for (int i = 0; i < 120 && running(); ++i) {
            seed = seed * 1103515245u + 12345u;
            Win::sleepMs((seed >> 16) % 40);
            if (udpt::cnCommand(link_->control, "stray sync") == "ok") ++sent;
            if (c.load == Load::kPairs) {
                Win::sleepMs((seed >> 8) % 4);
                if (udpt::cnCommand(link_->control, "stray sync") == "ok") ++sent;
            }
        }
        stop.store(true);
        if (starter.joinable()) starter.join();
        EXPECT_GT(sent, 10);
        EXPECT_EQ(0, startFailures.load());
        for (auto& p : progs) {
            EXPECT_EQ(p->wait(120000), 0) << p->output();
            std::istringstream out(p->output());
            int results = 0;
            for (std::string line; std::getline(out, line);)
                if (line == (c.load == Load::kBlocks ? blk : std::string("0"))) ++results;
            EXPECT_EQ(n, results);
        }
        auto later = nxreg({"get", "D[3]"}, "later");
        EXPECT_EQ(later->wait(60000), 0) << later->output();
        progs.clear();
        later.reset();
        TearDown();
    }
}

}  // namespace
