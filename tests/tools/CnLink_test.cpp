// scripts/cnlink as a user runs it, each step a shell of its own in the
// test's namespace and root: the environment it prints reaches the CN
// stand-in it started (nxreg writes and reads a CN variable, nxprobe echoes),
// cnsim said on its start what it serves, a second start on the same folder
// is refused while the first serves, and --stop leaves no process and no
// namespace behind.
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

const std::string kScript = std::string(NX_SOURCE_DIR) + "/scripts/cnlink";

nxtest::ToolRun shell(const nxtest::ScopedNxEnv& env, const std::string& script, const std::string& tag) {
    return nxtest::runTool("/bin/sh", {"-c", script}, env.root() + "/" + tag, 120000, env.root());
}

TEST(CnLink, OneCommandGivesALinkToTheCn) {
    nxtest::ScopedNxEnv env("cnlink");
    const std::string dir = env.root() + "/pc", def = env.root() + "/defcn.def";
    std::ofstream(def) << "dword D[10];\nstring txt[16];\n";
    const std::string link = nxtest::shellQuoted(kScript) + " " + nxtest::shellQuoted(dir);

    const nxtest::ToolRun up = shell(env,
                                     "eval \"$(" + link + " --defcn " + nxtest::shellQuoted(def) + ")\" && " +
                                         "nxreg -d " + nxtest::shellQuoted(def) +
                                         " --channel NETWORK set D3 4242 set txt linked get D3 get txt && " +
                                         "nxprobe echo --count 20 --bytes 64",
                                     "up");
    EXPECT_EQ(0, up.code) << up.out << up.err;
    EXPECT_EQ(0u, up.out.rfind("4242\nlinked\n", 0)) << up.out;
    EXPECT_NE(std::string::npos, up.out.find("echoes 20\n")) << up.out;

    const std::string log = nxtest::slurp(dir + "/cn/cnsim.log");
    EXPECT_NE(std::string::npos, log.find("cnsim: listening on udp ")) << log;
    EXPECT_NE(std::string::npos, log.find("namespace " + env.ns() + "cn, root " + dir + "/cn")) << log;

    const nxtest::ToolRun again = shell(env, link, "again");
    EXPECT_EQ(1, again.code) << again.out;
    EXPECT_EQ("", again.out);
    EXPECT_NE(std::string::npos, again.err.find("already serves")) << again.err;

    const std::string pid = nxtest::slurp(dir + "/cn/cnsim.pid");
    const nxtest::ToolRun down = shell(env, nxtest::shellQuoted(kScript) + " --stop " + nxtest::shellQuoted(dir), "down");
    EXPECT_EQ(0, down.code) << down.err;
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(Win::processAlive(Win::Process{std::stoi(pid)})) << "cnsim still runs";
    EXPECT_FALSE(Win::fileExists(dir + "/cn/cnsim.pid"));
    for (int i = 0; i < 100 && !nxtest::shmFilesOf(env.ns()).empty(); ++i) Win::sleepMs(50);
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns() + "cn").empty());
}

TEST(CnLink, CommandLine) {
    nxtest::ScopedNxEnv env("cnlinkcl");
    const nxtest::ToolRun help = shell(env, nxtest::shellQuoted(kScript) + " --help", "help");
    EXPECT_EQ(0, help.code);
    EXPECT_NE(std::string::npos, help.out.find("scripts/cnlink DIR [CNSIM-OPTION...]")) << help.out;
    EXPECT_EQ("", help.err);
    for (const char* bad : {"", " --bogus", " --stop"}) {
        const nxtest::ToolRun r = shell(env, nxtest::shellQuoted(kScript) + bad, "bad");
        EXPECT_EQ(2, r.code) << bad;
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos, r.err.find("usage: scripts/cnlink")) << r.err;
    }
    // A cnsim that cannot start: its reason, and nothing left running.
    const nxtest::ToolRun r = shell(env, nxtest::shellQuoted(kScript) + " pc --defcn /no/such/file", "nostart");
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("cnsim did not start")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("/no/such/file")) << r.err;
    EXPECT_FALSE(Win::fileExists(env.root() + "/pc/cn/cnsim.pid"));
}

}  // namespace
