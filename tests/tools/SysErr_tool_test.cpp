// nxerr as a process: its lines for good codes, and exit 2 with a message
// and no output for a bad argument.
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The counter gives each run a path of its own under the case's root, so several runs in one test
// stay apart.
nxtest::ToolRun nxerr(const nxtest::ScopedNxEnv& env, const std::vector<std::string>& args) {
    static int n = 0;
    return nxtest::runTool(nxtest::binDir() + "/nxerr", args, env.root() + "/nxerr" + std::to_string(++n),
                           30000);
}

TEST(NxerrTool, TextsAndExitFlags) {
    nxtest::ScopedNxEnv env("nxerr");
    // 0x1001 is 4096 + 1, and its expected line starts with 4097 because nxerr prints the parsed
    // number in decimal, not the argument as typed.
    const nxtest::ToolRun r = nxerr(env, {"0", "4102", "4208", "0x1001", "4227"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("0 exit=0 Task accomplished successfully\n"
              "4102 exit=1 timeout expired\n"
              "4208 exit=0 datalink channel resyncronized\n"
              "4097 exit=0 invalid num int\n"
              "4227 exit=0 ZoVarozu timeout\n",
              r.out);
    EXPECT_EQ("", r.err);
    // A code without a text of its own: its line all the same, and exit 1.
    for (const char* unknown : {"4190", "99999"}) {
        // 4190 lies within 4097 to 4227, so only the library's table decides it; 99999 lies
        // outside and is also looked up among the system's numbers.
        const nxtest::ToolRun u = nxerr(env, {"4102", unknown});
        EXPECT_EQ(1, u.code) << unknown;
        EXPECT_EQ("4102 exit=1 timeout expired\n" + std::string(unknown) +
                      " exit=0 <Unknown> - Please report to technical assistance\n",
                  u.out);
        EXPECT_NE(std::string::npos, u.err.find("no text")) << u.err;
    }
}

TEST(NxerrTool, BadArgumentsExitTwoWithoutOutput) {
    nxtest::ScopedNxEnv env("nxerr");
    // 4294967296 is one past the u32 range, and "0x" has no digits left. In the "4102", "oops"
    // case stdout stays empty because nxerr parses every argument before it prints.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"abc"}, {"-1"}, {"+5"}, {"4294967296"}, {""}, {"12x"}, {"0x"}, {"4102", "oops"}, {" 7"},
    };
    for (const auto& args : cases) {
        const nxtest::ToolRun r = nxerr(env, args);
        EXPECT_EQ(2, r.code) << (args.empty() ? "(none)" : args.back());
        EXPECT_EQ("", r.out) << "nothing printed before the bad argument is found";
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_NE(std::string::npos, nxerr(env, {"abc"}).err.find("'abc' is not a code"));
    // The largest u32 still parses, hence exit 1 and not 2.
    EXPECT_EQ(1, nxerr(env, {"4294967295"}).code) << "a code, though one without a text of its own";
}

}  // namespace
