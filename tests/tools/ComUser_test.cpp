// The library as a guest in a user's program, and the tools as a user meets
// them, each run as a process of its own: a C program linked against the
// shared library keeps its stdout for itself (the library's console lines go
// to stderr, or where the setting says, each line closed); nxreg's stdout
// holds only the values asked for; a start-up without a CN says which step
// failed on which link (type, host, ports); SIGINT detaches nxreg and ends it
// with 130; and one exit-code convention over the programs (results on
// stdout, errors on stderr, a failure 1, a usage error 2).
#include "Procs.h"
#include "VarsRemoteRig.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every line ended, none of them empty, and no carriage return left.
void expectWholeLines(const std::string& text, const std::string& what) {
    if (text.empty()) return;
    EXPECT_EQ('\n', text.back()) << what << ": the last line is not ended:\n" << text;
    EXPECT_FALSE(has(text, "\n\n")) << what << ": an empty line:\n" << text;
    EXPECT_NE('\n', text.front()) << what << ": starts with an empty line";
    EXPECT_FALSE(has(text, "\r")) << what;
}

class ComUser : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = env_.root() + "/" + name;
        vrt::writeText(path, text);
        return path;
    }
    nxtest::ToolRun run(const std::string& program, const std::vector<std::string>& args) {
        return nxtest::runTool(nxtest::binDir() + "/" + program, args, env_.root() + "/run" + std::to_string(++runs_),
                               120000, env_.root());
    }
    void TearDown() override {
        EXPECT_FALSE(udpt::killLeftServers(env_.root())) << "a server program was left running";
        EXPECT_TRUE(udpt::namespaceGone(env_.ns())) << "the namespace was left behind";
    }
    nxtest::ScopedNxEnv env_{"comuser"};
    int runs_ = 0;
};

// The library's start-up lines of a local start with definitions.
const char* const kStartUpLines[] = {"Count1 RET=0, CHK=0", "Count2 RET=0, CHK=0", "SharedLen = ",
                                     "LoadRetainData OK", "InitSharedCheckPtr OK", "ReleaseDatalink"};

TEST_F(ComUser, AUsersProgramKeepsItsStdoutTheConsoleGoesWhereTheSettingSays) {
    const std::string defs = write("user.def", "dword D[4];\n");
    struct Case {
        const char* what;
        const char* env;  // NX_CONSOLE; null: unset
        const char* ini;  // COM/CONSOLE; null: no key
        bool onStdout, onStderr;
    } cases[] = {
        {"default: stderr", nullptr, nullptr, false, true},
        {"NX_CONSOLE=stdout", "stdout", nullptr, true, false},
        {"NX_CONSOLE=none", "none", nullptr, false, false},
        {"NX_CONSOLE=STDERR", "STDERR", "stdout", false, true},
        {"COM/CONSOLE=stdout", nullptr, "stdout", true, false},
        {"COM/CONSOLE=none", nullptr, "none", false, false},
        {"the environment before the file", "stdout", "none", true, false},
        {"an unknown value: stderr", "elsewhere", nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_.writeIni(c.ini ? "[COM]\nCONSOLE=" + std::string(c.ini) + "\n" : std::string());
        std::map<std::string, std::string> vars;
        if (c.env) vars["NX_CONSOLE"] = c.env;
        nxtest::EnvFor e(vars);
        if (!c.env) ::unsetenv("NX_CONSOLE");
        const nxtest::ToolRun r = run("user_prog", {defs, "LOCAL", "D3"});
        ASSERT_EQ(0, r.code) << r.err;
        const std::string own = "D3 0\ndone";  // the program's own, its last line open
        const std::string& console = c.onStdout ? r.out : r.err;
        if (c.onStdout) {
            ASSERT_GE(r.out.size(), own.size());
            EXPECT_EQ(own, r.out.substr(r.out.size() - own.size())) << r.out;
            expectWholeLines(r.out.substr(0, r.out.size() - own.size()), "console on stdout");
        } else {
            EXPECT_EQ(own, r.out);
        }
        for (const char* line : kStartUpLines)
            EXPECT_EQ(c.onStdout || c.onStderr, has(console, line)) << line << " in\n" << console;
        if (!c.onStdout && !c.onStderr) { EXPECT_EQ("", r.err); }
        if (c.onStderr) expectWholeLines(r.err, "console on stderr");
        if (!c.onStderr) { EXPECT_FALSE(has(r.err, "ReleaseDatalink")) << r.err; }
    }
    ::unsetenv("NX_CONSOLE");
}

TEST(ComUserRemote, AUsersProgramOverUdpKeepsItsStdout) {
    vrt::Rig rig("comuserudp");
    ASSERT_TRUE(rig.start());
    vrt::writeText(rig.localFile, vrt::kDefs);
    nxtest::EnvFor path(nxtest::binOnPath());
    ASSERT_EQ(0, rig.nxreg({"set", "D3", "4242"}).code);
    const nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/user_prog", {rig.localFile, "NETWORK", "D3"},
                                              rig.env.root() + "/user", 120000);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("D3 4242\ndone", r.out) << r.err;
    EXPECT_TRUE(has(r.err, "ReleaseDatalink\n")) << r.err;
    expectWholeLines(r.err, "console over UDP");
    rig.link->waitServersGone();
}

TEST_F(ComUser, NxregStdoutHoldsOnlyTheValuesAskedFor) {
    const std::string keep = write("keep.def", "dword SHCHK; dword PLCFLAGS; dword ShFault; CHKSUM dword k[4];\n");
    const nxtest::ToolRun r = run("nxreg", {"-d", keep, "set", "k1", "5", "get", "k1", "get", "ShFault"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("5\n0\n", r.out);
    EXPECT_TRUE(has(r.err, "PLCFLAGS 0x0000 ShFault 0\n")) << r.err;
    expectWholeLines(r.err, "nxreg's stderr");
}

// A start-up with no CN at the other end: what was tried, where, and which
// step failed.
TEST_F(ComUser, AStartUpWithoutACnNamesTheLinkAndTheStep) {
    const std::string defs = write("net.def", "dword D[4];\n");
    const u16 local = udpt::freeUdpPort(), remote = udpt::freeUdpPort();
    const std::string ports = "[COM]\nNETLOCALPORT=" + std::to_string(local) + "\nNETREMOTEPORT=" +
                              std::to_string(remote) + "\nOPENCHTIMEOUT=1500\n";
    const std::string link = "channel NETWORK (type 7) to the CN at 127.0.0.1 UDP port " + std::to_string(remote) +
                             " from local port " + std::to_string(local);
    struct Case {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        std::string ini;
        std::vector<std::string> holds;
    } cases[] = {
        {"nxreg", "nxreg", {"-d", defs, "--channel", "NETWORK", "get", "D3"}, ports,
         {"nxreg: init_board: error ", "link synchronisation: no answer from the CN", link}},
        {"nxfile", "nxfile", {"--type", "7", "list", "C:\\*"}, ports,
         {"nxfile: init_board: error ", "link synchronisation: no answer from the CN", link}},
        {"nxflash", "nxflash", {"--type", "7", "info"}, ports,
         {"nxflash: init_board: error ", "link synchronisation: no answer from the CN", link}},
        {"an unresolved host", "nxreg", {"-d", defs, "--channel", "NETWORK", "get", "D3"}, ports + "IPAddr=cn.invalid\n",
         {"nxreg: init_board: error ", "the CN's host \"cn.invalid\" (COM/IPAddr) does not resolve",
          "to the CN at cn.invalid UDP port " + std::to_string(remote)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_.writeIni(c.ini);
        nxtest::EnvFor path(nxtest::binOnPath());
        const nxtest::ToolRun r = run(c.program, c.args);
        EXPECT_EQ(1, r.code) << r.err;
        EXPECT_EQ("", r.out);
        for (const std::string& h : c.holds) EXPECT_TRUE(has(r.err, h)) << h << " in\n" << r.err;
        expectWholeLines(r.err, c.what);
        udpt::waitServersGone(env_.root());
        EXPECT_TRUE(udpt::namespaceGone(env_.ns())) << c.what;
    }
}

// SIGINT takes the path SIGTERM takes: the program detaches and ends, with
// 130 (128 + SIGINT), leaving nothing of the namespace; also when it was
// started with SIGINT ignored, as a shell starts a background job.
TEST_F(ComUser, SigintDetachesNxregAndEndsItWith130) {
    const std::string defs = write("hold.def", "dword D[4];\n");
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "started with SIGINT ignored" : "SIGINT at its default");
        const std::string out = env_.root() + "/hold" + std::to_string(ignored) + ".out";
        const std::string script = std::string(ignored ? "trap '' INT; " : "") + "exec " +
                                   nxtest::shellQuoted(nxtest::binDir() + "/nxreg") + " -d " +
                                   nxtest::shellQuoted(defs) + " hold 60 >" + nxtest::shellQuoted(out) + " 2>&1";
        Win::Process p;
        ASSERT_EQ(0u, Win::spawnProcess("/bin/sh", {"sh", "-c", script}, &p));
        // Attached and started once the library's last start-up line is out.
        const u32 t0 = Win::tickCount();
        while (!has(nxtest::slurp(out), "ReleaseDatalink\n") && Win::tickCount() - t0 < 30000) Win::sleepMs(20);
        ASSERT_TRUE(has(nxtest::slurp(out), "ReleaseDatalink\n")) << nxtest::slurp(out);
        ::kill(p.pid, SIGINT);
        int code = -1;
        ASSERT_EQ(Win::kWaitObject0, Win::waitProcess(p, 10000, &code)) << "it did not end";
        EXPECT_EQ(130, code) << nxtest::slurp(out);
        EXPECT_TRUE(udpt::namespaceGone(env_.ns(), 5000)) << "it left the namespace attached";
    }
}

// One convention over the programs: results on stdout, errors on stderr, a
// failure exits 1 and only a usage error 2.
TEST_F(ComUser, ExitCodesOverThePrograms) {
    const std::string badTable = write("bad.tab", "DI IW0 0 0 0\nXX IW1 0 0 1\n");
    const std::string missing = env_.root() + "/missing";
    const std::string aFile = write("a-file", "x\n");
    struct Case {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        int code;
        const char* out;  // stdout exactly; null: not checked
        const char* err;  // stderr holds this
    } cases[] = {
        {"nxiotab: a bad line", "nxiotab", {"--board", "15", badTable}, 1, "1 entries, 1 bad lines\n",
         ":2: error "},
        {"nxiotab: a missing file", "nxiotab", {missing}, 1, "", "missing: error "},
        {"nxiotab: a wrong option", "nxiotab", {"--bogus", badTable}, 2, "", "unknown option --bogus"},
        {"zgcfg: a missing file", "zgcfg", {missing}, 1, "", "no such file"},
        {"zgview: a folder that cannot be made", "zgview", {aFile + "/sub"}, 1, "", "cannot create the folder"},
        {"boardsim: a missing commands file", "boardsim", {"--commands", missing, "--control", env_.root() + "/b.ctl"},
         1, "", "cannot read"},
        {"nxerr: an unknown code", "nxerr", {"99999"}, 1, nullptr, "no text"},
        {"nxerr: a known code", "nxerr", {"4102"}, 0, "4102 exit=1 timeout expired\n", ""},
        {"udprelay: an unknown option", "udprelay", {"--bogus"}, 2, "", "udprelay: unknown option --bogus"},
        {"udprelay: an option without its value", "udprelay", {"--loss"}, 2, "", "option --loss needs a value"},
        {"zgprobe: an unknown module", "zgprobe", {"--fail-module", "nosuch"}, 2, "", "unknown module nosuch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const nxtest::ToolRun r = run(c.program, c.args);
        EXPECT_EQ(c.code, r.code) << r.out << r.err;
        if (c.out) { EXPECT_EQ(c.out, r.out); }
        EXPECT_TRUE(has(r.err, c.err)) << c.err << " in\n" << r.err;
    }
}

// How the library's texts become lines: a leading "\n" starts the line and
// the line is ended at once; a progress text ("\r ...") is held until the
// next text replaces it (another progress text), continues it or ends it.
TEST(ComUserConsole, TextsBecomeWholeLines) {
    struct Step {
        const char* text;
        const char* written;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        const char* heldAtEnd;  // null: none
    } cases[] = {
        {"start-up lines", {{"\nCount1 RET=0, CHK=0", "Count1 RET=0, CHK=0\n"}, {"\nReleaseDatalink", "ReleaseDatalink\n"}},
         nullptr},
        {"a text with its own ends", {{"Unknown ManageDriver() function. \n", "Unknown ManageDriver() function. \n"},
                                      {"Channel 41 : 004 - 004", "Channel 41 : 004 - 004\n"}}, nullptr},
        {"several lines in one text", {{"\x1b[2J\nStatistics \n\tA:  1\n\n\tB:  2\n", "\x1b[2J\nStatistics \n\tA:  1\n\n\tB:  2\n"}},
         nullptr},
        {"CR LF ends a line", {{"\r\nline one\r\nline two", "line one\nline two\n"}}, nullptr},
        {"progress replaced, the last one held", {{"\r a0   ", ""}, {"\r a1   ", ""}}, " a1   "},
        {"progress kept by a line end (the matching element)", {{"\r 4 a0   ", ""}, {"\n", " 4 a0   \n"}, {"\r 4 a1   ", ""}},
         " 4 a1   "},
        {"progress continued", {{"\r 4 - k0   ", ""}, {" OK\n", " 4 - k0    OK\n"}}, nullptr},
        {"progress ended by an error line", {{"\r x3   ", ""}, {"\n** Address ERROR: x, 4, 0x2 **", " x3   \n** Address ERROR: x, 4, 0x2 **\n"}},
         nullptr},
        {"empty texts", {{"", ""}, {"\n", ""}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string held;
        bool open = false;
        for (const Step& st : c.steps) EXPECT_EQ(st.written, Win::consoleLines(st.text, &held, &open)) << st.text;
        EXPECT_EQ(c.heldAtEnd != nullptr, open);
        if (c.heldAtEnd) { EXPECT_EQ(c.heldAtEnd, held); }
    }
}

// A progress line still held when the program ends is written then.
TEST(ComUserConsoleDeathTest, AHeldLineIsEndedAtExit) {
    EXPECT_EXIT(
        {
            Win::setConsoleTarget(Win::ConsoleTarget::kStderr);
            Win::consoleWrite("\nReleaseDatalink");
            Win::consoleWrite("\r 4 - k0");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^ReleaseDatalink\n 4 - k0\n$");
}

// plcsim, a program of the control: the library's lines on its stderr.
TEST_F(ComUser, PlcsimConsoleLinesGoToStderr) {
    const nxtest::ToolRun r =
        run("plcsim", {std::string(NX_SOURCE_DIR) + "/tests/data/plc/plc.def", "--seed", "3"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_FALSE(has(r.out, "ReleaseDatalink")) << r.out;
    EXPECT_TRUE(has(r.err, "ReleaseDatalink\n")) << r.err;
    EXPECT_TRUE(has(r.out, "bound 67 of 67\n")) << r.out;
    for (const std::string& l : linesOf(r.out)) EXPECT_FALSE(l.empty()) << r.out;
}

}  // namespace
