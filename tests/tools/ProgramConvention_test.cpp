// Every program of bin/ keeps one command-line convention, each run as a
// process of its own in a namespace and root of the test's: -h and --help
// print the usage on stdout (exit 0, nothing on stderr); a wrong option
// prints a short usage on stderr and nothing on stdout (exit 2); --version
// prints the program's version and the library's (NxCom3x and its com_vers,
// or the engine). The library's server programs started by hand, or with a
// start mark that is not the library's, say in one line what they are and
// end (exit 2). None of it leaves anything of the namespace behind. The
// table names every program the build puts in bin/ from the tools, stand-in,
// server and driver host folders.
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProgramRow {
    const char* name;
    const char* library;  // what the second --version line starts with
    int usageExit;        // the exit code of a wrong option
};

constexpr const char* kNxCom = "library NxCom3x " NX_VERSION_TEXT ", com_vers 1798";
constexpr const char* kEngine = "engine ZemoGph 1.0";

// zgsim's code table gives 1 to a usage error (2 means "no machine").
const ProgramRow kPrograms[] = {
    {"nxdefcn", kNxCom, 2},   {"nxreg", kNxCom, 2},     {"nxiotab", kNxCom, 2},   {"nxerr", kNxCom, 2},
    {"nxfile", kNxCom, 2},    {"nxflash", kNxCom, 2},   {"nxprobe", kNxCom, 2},   {"nxkeys", kNxCom, 2},
    {"nxsc", kNxCom, 2},      {"zgprobe", kEngine, 2},  {"zgcfg", kEngine, 2},    {"zgview", kEngine, 2},
    {"zgsim", kEngine, 1},    {"cnsim", kNxCom, 2},     {"boardsim", kNxCom, 2},  {"modemsim", kNxCom, 2},
    {"udprelay", kNxCom, 2},  {"plcsim", kNxCom, 2},    {"nxdrvhost", kNxCom, 2}, {"ZoVarozu.exe", kNxCom, 2},
    {"RAVAVAD.EXE", kNxCom, 2},
};

bool isServer(const std::string& name) { return name == "ZoVarozu.exe" || name == "RAVAVAD.EXE"; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class ProgramConvention : public ::testing::TestWithParam<ProgramRow> {
protected:
    nxtest::ToolRun run(const std::vector<std::string>& args, const std::string& tag) {
        return nxtest::runTool(nxtest::binDir() + "/" + GetParam().name, args, env_.root() + "/" + tag, 30000,
                               env_.root());
    }
    void TearDown() override {
        EXPECT_TRUE(nxtest::shmFilesOf(env_.ns()).empty()) << GetParam().name << " left its namespace behind";
    }
    nxtest::ScopedNxEnv env_{"convention"};
};

TEST_P(ProgramConvention, HelpOnStdoutExitZero) {
    const std::string name = GetParam().name;
    const nxtest::ToolRun help = run({"--help"}, "help");
    EXPECT_EQ(0, help.code) << help.err;
    EXPECT_EQ(0u, help.out.rfind("usage: " + name + " ", 0)) << help.out;
    EXPECT_GT(lines(help.out).size(), 2u) << "more than the synopsis: " << help.out;
    EXPECT_EQ("", help.err);
    const nxtest::ToolRun shortHelp = run({"-h"}, "h");
    EXPECT_EQ(0, shortHelp.code);
    EXPECT_EQ(help.out, shortHelp.out);
}

TEST_P(ProgramConvention, WrongOptionShortUsageOnStderr) {
    const std::string name = GetParam().name;
    const nxtest::ToolRun r = run({"--no-such-option"}, "wrong");
    EXPECT_EQ(GetParam().usageExit, r.code) << r.err;
    EXPECT_EQ("", r.out) << "nothing on stdout";
    ASSERT_FALSE(r.err.empty());
    if (isServer(name)) {
        EXPECT_EQ(1u, lines(r.err).size()) << r.err;
    } else {
        EXPECT_NE(std::string::npos, r.err.find("usage: " + name + " ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Try '" + name + " --help'")) << r.err;
        const nxtest::ToolRun help = run({"--help"}, "help");
        EXPECT_LT(lines(r.err).size(), lines(help.out).size()) << "a short usage: " << r.err;
        // What the user typed comes back as text, never as a format.
        const nxtest::ToolRun typed = run({"--%n%s%x"}, "typed");
        EXPECT_EQ(GetParam().usageExit, typed.code) << typed.err;
        EXPECT_NE(std::string::npos, typed.err.find("--%n%s%x")) << typed.err;
    }
}

TEST_P(ProgramConvention, VersionOfTheProgramAndTheLibrary) {
    const std::string name = GetParam().name;
    const nxtest::ToolRun r = run({"--version"}, "version");
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ(name + " " + NX_VERSION_TEXT + "\n" + GetParam().library + "\n", r.out);
    EXPECT_EQ("", r.err);
}

INSTANTIATE_TEST_SUITE_P(Bin, ProgramConvention, ::testing::ValuesIn(kPrograms), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (c == '.') c = '_';
    return n;
});

// The table holds every program of bin/ the build makes in those folders.
TEST(ProgramConventionTable, NamesEveryProgram) {
    std::set<std::string> built, listed;
    std::istringstream in(NX_PROGRAMS);
    for (std::string p; std::getline(in, p, ',');) built.insert(p);
    for (const ProgramRow& r : kPrograms) listed.insert(r.name);
    EXPECT_EQ(built, listed);
}

// A server program started by hand, or with a start mark naming another
// namespace or a process that is not its parent, refuses in one line that
// says what it is.
TEST(ServerPrograms, RefuseToStartByHand) {
    nxtest::ScopedNxEnv env("byhand");
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string mark;  // NX_SERVER_START, "" unset
        const char* says;
    };
    const std::string self = std::to_string(Win::currentProcessId());
    const Case cases[] = {
        {"ZoVarozu.exe", {}, "", "the channel server of the control"},
        {"ZoVarozu.exe", {"/7"}, "", "the channel server of the control"},
        {"ZoVarozu.exe", {"/0"}, env.ns() + "x:" + self, "the channel server of the control"},
        {"ZoVarozu.exe", {"/0"}, env.ns() + ":1", "the channel server of the control"},
        {"ZoVarozu.exe", {"/0"}, env.ns() + ":" + self + "x", "the channel server of the control"},
        {"RAVAVAD.EXE", {"/noshow"}, "", "the LRB refresh server of the control"},
        {"RAVAVAD.EXE", {"/noshow"}, env.ns() + ":" + self + "0", "the LRB refresh server of the control"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::unique_ptr<nxtest::EnvFor> mark;
        if (!c.mark.empty()) mark = std::make_unique<nxtest::EnvFor>(std::map<std::string, std::string>{{"NX_SERVER_START", c.mark}});
        const nxtest::ToolRun r =
            nxtest::runTool(nxtest::binDir() + "/" + c.program, c.args, env.root() + "/s" + std::to_string(++n), 20000);
        EXPECT_EQ(2, r.code) << c.program << " " << c.mark;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(1u, lines(r.err).size()) << r.err;
        EXPECT_EQ(0u, r.err.rfind(std::string(c.program) + ": " + c.says, 0)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("not by hand")) << r.err;
        EXPECT_FALSE(Win::fileExists(env.root() + "/ZoVarozu.pid")) << "it did not start";
    }
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
}

}  // namespace

namespace {

// The stand-ins say on stderr, once they serve, what they serve: the board of
// the namespace, the relayed ports, the modem's line (cnsim: CnLink_test).
TEST(StandIns, SayWhatTheyServe) {
    nxtest::ScopedNxEnv env("serve");
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string ready;
        std::string says;
    };
    const std::string r = env.root();
    ::mkdir((r + "/dev").c_str(), 0755);
    const Case cases[] = {
        {"boardsim", {"--ready", r + "/board.ready"}, r + "/board.ready",
         "boardsim: serving the board window and ports of namespace " + env.ns() + ", root " + r},
        {"udprelay", {"--echo", "0", "--ready", r + "/echo.ready"}, r + "/echo.ready", "udprelay: echoing udp "},
        {"modemsim", {"--pty-link", r + "/dev/COM1", "--ready", r + "/modem.ready"}, r + "/modem.ready",
         "modemsim: a modem on " + r + "/dev/COM1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        nxtest::Proc p(c.program, c.args, r + "/serve" + std::to_string(++n) + ".out");
        ASSERT_EQ(0u, p.error()) << c.program;
        EXPECT_TRUE(nxtest::waitFile(c.ready)) << c.program;
        for (int i = 0; i < 100 && p.output().find(c.says) == std::string::npos; ++i) Win::sleepMs(20);
        EXPECT_NE(std::string::npos, p.output().find(c.says)) << c.program << ": " << p.output();
        EXPECT_EQ(0, p.stop()) << c.program;
    }
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
}

}  // namespace
