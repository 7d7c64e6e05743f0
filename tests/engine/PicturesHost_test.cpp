// The host programs as a user meets them, each run as a process of its own:
// zgcfg and zgsim judge a machine configuration alike (one warning or error
// with its line, node and key), an empty script or configuration is refused
// naming the file, a script address nothing reads is warned, a long run shows
// its progress on stderr unless -q, the collision report names the two nodes,
// and zgview keeps to its usage and writes only into the folder it is given.
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kDemo = ZGSIM_DEMO_MACHINE;

class HostRun : public ::testing::Test {
protected:
    nxtest::ToolRun run(const std::string& tool, const std::vector<std::string>& args, const std::string& dir = {}) {
        nxtest::ToolRun r =
            nxtest::runTool(nxtest::binDir() + "/" + tool, args, env.root() + "/" + tool + std::to_string(++runs_),
                            900000, dir);
        if (r.timedOut) ADD_FAILURE() << tool << " did not end";
        return r;
    }
    nxtest::ToolRun zgsim(const std::string& machine, const std::string& script, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--machine", machine, "--script", script, "--out",
                                      env.root() + "/out" + std::to_string(runs_ + 1), "--size", "64x48"};
        args.insert(args.end(), more.begin(), more.end());
        return run("zgsim", args);
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = env.root() + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    nxtest::ScopedNxEnv env{"pichost"};
    int runs_ = 0;
};

// Every case is judged the same by zgcfg (exit 1 on an error, 0 on a warning)
// and by zgsim (exit 4 on an error, the machine unbuilt; a warning and the run
// goes on), with the same text.
TEST_F(HostRun, ZgcfgAndZgsimJudgeAConfigurationAlike) {
    // The model of the stock "S": a closed tetrahedron, faces turned outward.
    static const char kTetrahedron[] =
        "solid s\n"
        "facet normal 0 0 -1\nouter loop\nvertex 0 0 0\nvertex 0 10 0\nvertex 10 0 0\nendloop\nendfacet\n"
        "facet normal 0 -1 0\nouter loop\nvertex 0 0 0\nvertex 10 0 0\nvertex 0 0 10\nendloop\nendfacet\n"
        "facet normal -1 0 0\nouter loop\nvertex 0 0 0\nvertex 0 0 10\nvertex 0 10 0\nendloop\nendfacet\n"
        "facet normal 1 1 1\nouter loop\nvertex 10 0 0\nvertex 0 10 0\nvertex 0 0 10\nendloop\nendfacet\n"
        "endsolid s\n";
    struct Case {
        const char* line;  // line 2 of the machine, under BED
        bool error;
        const char* says;
    };
    const Case cases[] = {
        {"  TABLE,COLLISON=1", false,
         R"(machine.cfg:2: warning: node "BED_TABLE", key "COLLISON": unknown key: no part of the engine reads it (did you mean "COLLISION"?))"},
        {"  T1,TOOL,CYL=abc/60", true, R"(machine.cfg:2: error: node "BED_T1", key "CYL": "abc" is not a number)"},
        {"  X,PLC_R=MQ12/PX/1000", true,
         R"(machine.cfg:2: error: node "BED_X", key "PLC_R": "MQ12" is not an address: the type letter is not X, B, W or D)"},
        {"  X,PLC_R=MD0/PX/abc", true, R"(machine.cfg:2: error: node "BED_X", key "PLC_R": divider "abc" is not a number)"},
        {"  X,PLC_R=MD0/PX/0", true, R"(machine.cfg:2: error: node "BED_X", key "PLC_R": "MD0/PX/0": a divider of 0)"},
        {"  X,PLC_R=MD0/QX/1000", true, R"(key "PLC_R": the axis kind is PX, PY, PZ, RX, RY or RZ, not "QX")"},
        {"  S,STOCK,BOX=10/10/10", false, R"(key "BOX": only a runtime object)"},
        {"  S2,STOCK", true, R"(node "BED_S2", stock has no model file)"},
        {"  L,PLC_V=MB1.0", true, R"(key "PLC_V": "MB1.0" is not an address)"},
        {"  R,CYL=20/-5,PLC_R=MW4/X/1,PLC_R=MW6/Q", true, R"(key "PLC_R": bad memory position text "MW6/Q")"},
        {"  T1,TOOL,CYL=10/60,COL=Tabel,CUT_COL=STEEL", false,
         R"(node "BED_T1", key "COL": "Tabel" is neither a colour of the colour file nor RRGGBB: it is drawn grey (did you mean "Table"?))"},
    };
    const std::string script = write("ok.zgs", "wait 1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string dir = env.root() + "/m" + std::to_string(runs_);
        const std::string cfg = write(fs::path(dir).filename().string() + "/machine.cfg",
                                      std::string("BED,COL=FF8000\n") + c.line + "\n");
        write(fs::path(dir).filename().string() + "/colors.cfg", "Table=8890A0\n");
        write(fs::path(dir).filename().string() + "/models/BED_S.stl", kTetrahedron);
        const nxtest::ToolRun check = run("zgcfg", {cfg});
        EXPECT_EQ(check.code, c.error ? 1 : 0) << check.err;
        EXPECT_NE(check.err.find(c.says), std::string::npos) << check.err;
        const nxtest::ToolRun sim = zgsim(dir, script);
        EXPECT_EQ(sim.code, c.error ? 4 : 0) << sim.err;
        EXPECT_NE(sim.err.find(c.says), std::string::npos) << sim.err;
        if (c.error) {
            EXPECT_NE(sim.err.find("the machine is not built"), std::string::npos) << sim.err;
        }
    }
    // The demo machine has nothing to say.
    const nxtest::ToolRun demo = run("zgcfg", {kDemo + "/machine.cfg"});
    EXPECT_EQ(demo.code, 0);
    EXPECT_EQ(demo.err, "");
}

TEST_F(HostRun, EmptyFilesAreRefusedByName) {
    const std::string ok = write("ok.zgs", "wait 1\n");
    const std::string empty = write("empty.zgs", "# nothing to do\n\n");
    const std::string blank = write("blank/machine.cfg", "\n  \n");
    const nxtest::ToolRun script = zgsim(kDemo, empty);
    EXPECT_EQ(script.code, 3);
    EXPECT_NE(script.err.find(empty + ": the script is empty"), std::string::npos) << script.err;
    const nxtest::ToolRun machine = zgsim(env.root() + "/blank", ok);
    EXPECT_EQ(machine.code, 4);
    EXPECT_NE(machine.err.find(blank + ": error: the machine configuration is empty"), std::string::npos)
        << machine.err;
    const nxtest::ToolRun check = run("zgcfg", {blank});
    EXPECT_EQ(check.code, 1);
    EXPECT_NE(check.err.find("the machine configuration is empty"), std::string::npos) << check.err;
}

TEST_F(HostRun, AScriptAddressNothingReadsIsWarnedOnce) {
    // MD0 drives the X axis, MB20 shows tool 1, MB40 is the tool place's
    // number; MD12 and MX21.3 are read by nothing.
    const std::string script =
        write("unread.zgs", "move MD0=1000 MD12=5 MB20=1 in 2 cycles\nmove MD12=0 MX21.3=1 MB40=0\n");
    const nxtest::ToolRun r = zgsim(kDemo, script);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(script + ":1: warning: nothing in the machine reads MD12\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(script + ":2: warning: nothing in the machine reads MX21.3\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("reads MD12", r.err.find("reads MD12") + 1), std::string::npos) << "once: " << r.err;
    for (const char* read : {"MD0", "MB20", "MB40"})
        EXPECT_EQ(r.err.find(std::string("reads ") + read + "\n"), std::string::npos) << read << ": " << r.err;
}

TEST_F(HostRun, ALongRunShowsItsProgressUnlessQuiet) {
    // Idle cycles render: 6,000 of them take several seconds; on a faster
    // machine the run doubles until it lasts long enough to show progress.
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q" : "no -q");
        unsigned waits = 5990;
        nxtest::ToolRun r;
        double seconds = 0;
        for (;; waits *= 2) {
            const std::string script = write("long.zgs", "move MD0=5000 in 10 cycles\nwait " + std::to_string(waits) + "\n");
            const auto start = std::chrono::steady_clock::now();
            r = zgsim(kDemo, script, quiet ? std::vector<std::string>{"-q"} : std::vector<std::string>{});
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ASSERT_EQ(r.code, 0) << r.err;
            if (seconds > 3.0 || waits >= 96000) break;
        }
        ASSERT_GT(seconds, 3.0) << "the run must be long enough to show progress";
        const std::string total = std::to_string(waits + 11);
        EXPECT_NE(r.out.find("cycles: " + total), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("cycles/s"), std::string::npos) << "progress is not in the report";
        if (quiet) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        // Plain lines (stderr is a file here): cycles done of the total, the
        // rate, and a closing line for the whole run.
        EXPECT_NE(r.err.find(" of " + total + " ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cycles/s\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("zgsim: " + total + " cycles in "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no in-place line outside a terminal";
    }
}

// zgsim with its stderr on a pseudo-terminal: what the terminal showed, and
// the exit code (-1 when it did not end within the bound).
int zgsimOnTerminal(const std::vector<std::string>& args, const std::string& outFile, std::string& shown) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    const std::string program = nxtest::binDir() + "/zgsim";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    if (spawned != 0) {
        close(master);
        return -1;
    }
    // Read until the terminal closes (the program ended), 10 minutes at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(HostRun, OnATerminalTheProgressIsOneLineRewritten) {
    // Progress shows once a run has lasted two seconds: the run doubles
    // until it lasts that long on this machine.
    std::string shown;
    unsigned cycles = 2500;
    for (;; cycles *= 2) {
        const std::string script = write("long.zgs", "wait " + std::to_string(cycles) + "\n");
        shown.clear();
        const int code = zgsimOnTerminal({"--machine", kDemo, "--script", script, "--out", env.root() + "/tty",
                                          "--size", "64x48"},
                                         env.root() + "/tty.out", shown);
        ASSERT_EQ(code, 0) << shown;
        if (shown.find("\rzgsim: cycle ") != std::string::npos || cycles >= 80000) break;
    }
    const std::string total = std::to_string(cycles + 1);
    // Each update returns to the line's start and clears what is left of it;
    // only the closing line ends with a line end.
    EXPECT_NE(shown.find("\rzgsim: cycle "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of " + total + " ("), std::string::npos) << shown;
    EXPECT_NE(shown.find("cycles/s\033[K"), std::string::npos) << shown;
    const size_t closing = shown.find("\rzgsim: " + total + " cycles in ");
    ASSERT_NE(closing, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(0, closing).find('\n'), std::string::npos) << "no line end before the closing line";
    std::ifstream out(env.root() + "/tty.out");
    const std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_NE(report.find("cycles: " + total), std::string::npos) << report;
    EXPECT_EQ(report.find("cycles/s"), std::string::npos) << report;
}

TEST_F(HostRun, TheCollisionReportNamesTheTwoNodes) {
    const nxtest::ToolRun r = zgsim(kDemo, kDemo + "/crash.zgs", {"--index", "MW30", "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("collisions: 2,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  cycle 6: clash between \"BED_TABLE_CLAMP\" and \"BED_BRIDGE_CARRIAGE_HEAD_T1\", image 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  cycle 7: clash between \"BED_TABLE_CLAMP\" and \"BED_BRIDGE_CARRIAGE_HEAD\", image 2\n"),
              std::string::npos)
        << r.out;
}

TEST_F(HostRun, TheReportNamesWhatDrivesEachAxis) {
    write("vm/machine.cfg", "BED\n  X,PLC_R=MD4/PX/1000\n    Z,VAR_R=\"ZPOS\"/PZ\n");
    const nxtest::ToolRun r = zgsim(env.root() + "/vm", write("one.zgs", "move MD4=2000\n"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  linear X at byte 4, position 2.000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  linear Z by variable \"ZPOS\", position 0.000\n"), std::string::npos) << r.out;
}

TEST_F(HostRun, EveryHostPrintsItsUsageOnRequest) {
    for (const char* tool : {"zgcfg", "zgsim", "zgview"})
        for (const char* option : {"-h", "--help"}) {
            SCOPED_TRACE(std::string(tool) + " " + option);
            const nxtest::ToolRun r = run(tool, {option});
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out.rfind(std::string("usage: ") + tool + " ", 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
}

TEST_F(HostRun, ZgviewKeepsToItsUsageAndItsFolder) {
    const std::string work = env.root() + "/work";
    fs::create_directories(work);
    struct Case {
        std::vector<std::string> args;
        int code;
        bool onStdout;
    };
    const Case usage[] = {{{}, 2, false}, {{"-h"}, 0, true}, {{"--help"}, 0, true},
                          {{"--size"}, 2, false}, {{"a", "b"}, 2, false}};
    for (const Case& c : usage) {
        const nxtest::ToolRun r = run("zgview", c.args, work);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE((c.onStdout ? r.out : r.err).find("usage: zgview FOLDER"), std::string::npos) << r.out << r.err;
        EXPECT_EQ((c.onStdout ? r.err : r.out), "");
    }
    EXPECT_TRUE(fs::is_empty(work)) << "nothing written in the working folder";

    const std::string folder = env.root() + "/views/new";
    const nxtest::ToolRun r = run("zgview", {folder}, work);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_empty(work));
    // Every path printed is a file written, and every file written is printed.
    size_t printed = 0;
    for (size_t at = r.out.find(": /"); at != std::string::npos; at = r.out.find(": /", at + 1)) {
        const std::string path = r.out.substr(at + 2, r.out.find('\n', at) - at - 2);
        EXPECT_TRUE(fs::is_regular_file(path) && fs::file_size(path) > 0) << path;
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(folder)) << path;
        ++printed;
    }
    EXPECT_EQ(printed, 2u) << r.out;
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())), 2u);
}

}  // namespace
