// The road over a serial line: the library's start-up with the channel
// server program, the data link over COM1, COM2 and the configured port (a
// pseudo-terminal linked at $NX_ROOT/dev/COMn) to the CN stand-in and back.
// Each peer is a separate process; each case leaves no process and nothing of
// its namespaces in /dev/shm.
#include "SerialLinkHarness.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <gtest/gtest.h>

namespace {

struct Road {
    const char* name;
    u32 type;
    u32 port;
    const char* ini;
};

class SerialRoad : public ::testing::TestWithParam<Road> {};

TEST_P(SerialRoad, EchoesArriveInOrderOverTheLine) {
    const Road& r = GetParam();
    nxtest::ScopedNxEnv env(std::string("ser") + r.name);
    sert::ChainGuard guard{env};
    {
        sert::SerialLink link(env);
        ASSERT_TRUE(link.start(r.port, r.ini));
        auto p = link.probe({"echo", "--type", std::to_string(r.type), "--count", "300", "--bytes", "240"}, "echo");
        ASSERT_EQ(p->wait(90000), 0) << p->output();
        EXPECT_EQ(p->value("echoes"), 300);
        EXPECT_EQ(p->value("errors"), 0);
        EXPECT_EQ(p->value("out_of_order"), 0);
        EXPECT_EQ(p->value("link_max_data"), 256);  // the serial payload limit
        EXPECT_EQ(p->value("link_bad_data_received"), 0);
        link.waitServersGone();
        EXPECT_EQ(link.cn->stop(), 0);
        // Every request the CN got was answered (the echoes, and whatever the
        // library's own clients asked at start-up and shut-down).
        const std::string out = link.cn->output();
        unsigned req = 0, rep = 0;
        const size_t at = out.find("requests ");
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "requests %u replies %u", &req, &rep), 2) << out;
        EXPECT_GE(req, 300u);
        EXPECT_EQ(rep, req);
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, SerialRoad,
                         ::testing::Values(Road{"com1", 4, 1, "BAUD=115200\n"}, Road{"com2", 5, 2, "BAUD=9600\n"},
                                           Road{"port3", 8, 3, "PORT=3\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialRoad, NoLineAtTheConfiguredPortGives4211) {
    nxtest::ScopedNxEnv env("sernone");
    sert::ChainGuard guard{env};
    {
        sert::SerialLink link(env);
        env.writeIni("[COM]\nPORT=7\nOPENCHTIMEOUT=1000\n");
        ::symlink("/nonexistent/tty", (env.root() + "/dev/COM7").c_str());
        auto p = link.probe({"init", "--type", "8"}, "init");
        EXPECT_EQ(p->wait(60000), 1);
        EXPECT_EQ(p->value("init_board"), 4211) << p->output();
        EXPECT_EQ(p->value("channel_type"), 0);
    }
}

TEST(SerialRoad, ResyncFromTheCnGives4208AndTheLinkRecovers) {
    nxtest::ScopedNxEnv env("serrs");
    sert::ChainGuard guard{env};
    {
        sert::SerialLink link(env);
        ASSERT_TRUE(link.start(1, ""));
        auto p = link.probe({"echo", "--type", "4", "--count", "3000", "--bytes", "32"}, "echo");
        const std::string transcript = link.cnRoot + "/transcript";
        const u32 t0 = Win::tickCount();
        while (nxtest::slurp(transcript).find("ch=7 ch_data") == std::string::npos && Win::tickCount() - t0 < 30000)
            Win::sleepMs(5);
        EXPECT_EQ(udpt::cnCommand(link.control, "resync"), "ok");
        ASSERT_EQ(p->wait(120000), 0) << p->output();
        EXPECT_EQ(p->value("echoes"), 3000);
        EXPECT_GE(p->value("resyncs"), 1);
        EXPECT_EQ(p->value("errors"), 0);
    }
}

// A CN variable by name over the serial line: the definitions come from the
// CN (its text read with remote memory), one nxreg writes, another reads back.
TEST(SerialRoad, CnVariableByNameOverTheLine) {
    nxtest::ScopedNxEnv env("servar");
    sert::ChainGuard guard{env};
    {
        sert::SerialLink link(env);
        const std::string defs = "dword D[300];\nstring txt[12];\n";
        const std::string file = env.root() + "/defcn.def";
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(defs.c_str(), f);
        std::fclose(f);
        ASSERT_TRUE(link.start(1, "BAUD=115200\n", {"--defcn", file}));
        const std::map<std::string, std::string> penv = nxtest::binOnPath();
        {
            nxtest::Proc w("nxreg", {"-d", file, "--channel", "COM1", "set", "D299", "4000000001", "set", "txt", "serial"},
                         env.root() + "/w.out", penv);
            ASSERT_EQ(w.wait(90000), 0) << w.output();
        }
        link.waitServersGone();
        udpt::namespaceGone(env.ns());
        nxtest::Proc r("nxreg", {"-d", file, "--channel", "COM1", "get", "D299", "get", "txt"}, env.root() + "/r.out",
                     penv);
        ASSERT_EQ(r.wait(90000), 0) << r.output();
        EXPECT_NE(r.output().find("4000000001\nserial\n"), std::string::npos) << r.output();
    }
}

}  // namespace
