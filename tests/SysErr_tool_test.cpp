// nxerr as a process: its lines for good codes, and exit 2 with a message
// and no output for a bad argument.
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A code of -1 means the tool did not start or had to be killed, which no normal exit status can
// be mistaken for.
struct ToolRun {
    int code = -1;
    std::string out, err;
};

// A missing file reads as an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Closes the quotes around each embedded quote, so it's becomes 'it'\''s'. Empty arguments and
// leading blanks thus reach the tool unchanged.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

ToolRun nxerr(const nxtest::ScopedNxEnv& env, const std::vector<std::string>& args) {
    // Numbers the output files so that several runs in one environment don't overwrite each other.
    static int n = 0;
    const std::string base = env.root() + "/nxerr" + std::to_string(++n);
    std::string cmd = quoted(nxtest::binDir() + "/nxerr");
    for (const auto& a : args) cmd += " " + quoted(a);
    cmd += " >" + quoted(base + ".out") + " 2>" + quoted(base + ".err");
    ToolRun r;
    Win::Process p;
    if (Win::spawnProcess("/bin/sh", {"sh", "-c", cmd}, &p) != 0) return r;
    if (Win::waitProcess(p, 30000, &r.code) != Win::kWaitObject0) {
        Win::killProcess(p);
        Win::waitProcess(p, 5000, &r.code);
        // The second wait reaps the killed process and may store its status, so the code is set
        // back to -1.
        r.code = -1;
    }
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    return r;
}

// Hexadecimal input is printed in decimal, 0x1001 as 4097. A code without a text still gets a
// line, and the exit flag is only printed: the 1 for 4102 leaves the tool's own exit code at 0.
TEST(NxerrTool, TextsAndExitFlags) {
    nxtest::ScopedNxEnv env("nxerr");
    const ToolRun r = nxerr(env, {"0", "4190", "4102", "4208", "0x1001", "4227"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("0 exit=0 Task accomplished successfully\n"
              "4190 exit=0 <Unknown> - Please report to technical assistance\n"
              "4102 exit=1 timeout expired\n"
              "4208 exit=0 datalink channel resyncronized\n"
              "4097 exit=0 invalid num int\n"
              "4227 exit=0 ZoVarozu timeout\n",
              r.out);
    EXPECT_EQ("", r.err);
}

// The pair 4102 and oops shows that all arguments are checked before the first line is printed.
// 4294967296 is one more than 32 bits hold, while 4294967295 is accepted below.
TEST(NxerrTool, BadArgumentsExitTwoWithoutOutput) {
    nxtest::ScopedNxEnv env("nxerr");
    const std::vector<std::vector<std::string>> cases = {
        {}, {"abc"}, {"-1"}, {"+5"}, {"4294967296"}, {""}, {"12x"}, {"0x"}, {"4102", "oops"}, {" 7"},
    };
    for (const auto& args : cases) {
        const ToolRun r = nxerr(env, args);
        EXPECT_EQ(2, r.code) << (args.empty() ? "(none)" : args.back());
        EXPECT_EQ("", r.out) << "nothing printed before the bad argument is found";
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_NE(std::string::npos, nxerr(env, {"abc"}).err.find("'abc' is not a code"));
    EXPECT_EQ(0, nxerr(env, {"4294967295"}).code);
}

}  // namespace
