// The test rig's collection of sanitizer reports: a program a test starts
// writes its report into the test's root folder, and the end of the test's
// environment turns every report there into a failure of the test; a clean
// program leaves nothing. Meaningful in the sanitizer builds (a leak, an
// overflow, undefined behaviour and a program ended by SIGTERM in the ASan
// build, a race in the TSan build); in the other builds every mode is clean
// and fails nothing.
#include "Procs.h"
#include "TestEnv.h"
#include "SanitizerBuild.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using sanbuild::kAsan;
using sanbuild::kTsan;

struct ProbeCase {
    const char* mode;
    bool reported;  // in this build
    int exitCode;   // as the rig sees it
};

// What nxsanprobe does in each mode, and whether this build's sanitizers
// report it: the leak, the overflow, the undefined behaviour and the leak of
// a program ended by SIGTERM at its default action in the address-sanitizer
// build (with the undefined-behaviour sanitizer beside it), the race in the
// thread-sanitizer build, the clean run nowhere.
const ProbeCase kProbeCases[] = {
    {"clean", false, 0},
    {"leak", kAsan, kAsan ? 1 : 0},
    {"overflow", kAsan, kAsan ? 1 : 0},
    {"undefined", kAsan, kAsan ? 1 : 0},
    {"race", kTsan, kTsan ? 66 : 0},
    {"stopped", kAsan, 128 + SIGTERM},
};

// Runs nxsanprobe in the case's mode inside an environment of its own, with
// the program's output outside the test's root (only what the sanitizers
// write where the rig points them counts), then ends the environment.
void probeAndEnd(const ProbeCase& c) {
    char tmpl[] = "/tmp/nxsanout_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string out = std::string(tmpl) + "/probe";
    auto env = std::make_unique<nxtest::ScopedNxEnv>("sanrep");
    int code = -1;
    if (std::strcmp(c.mode, "stopped") == 0) {
        nxtest::Proc p("nxsanprobe", {c.mode}, out);
        const u32 t0 = Win::tickCount();
        while (p.output().find("waiting") == std::string::npos && Win::tickCount() - t0 < 30000) Win::sleepMs(10);
        p.signal(SIGTERM);
        code = p.wait(30000);
    } else {
        code = nxtest::runTool(nxtest::binDir() + "/nxsanprobe", {c.mode}, out, 30000).code;
    }
    std::filesystem::remove_all(tmpl);
    EXPECT_EQ(c.exitCode, code) << c.mode;
    env.reset();
}

// The rig's case table: each program's report fails its test, and a mode
// this build does not report fails nothing.
TEST(SanitizerReports, AStartedProgramsReportFailsItsTestAndNothingElseDoes) {
    for (const ProbeCase& c : kProbeCases) {
        SCOPED_TRACE(c.mode);
        if (c.reported) {
            EXPECT_NONFATAL_FAILURE(probeAndEnd(c), "sanitizer report of a program the test started");
        } else {
            probeAndEnd(c);
        }
    }
}

TEST(SanitizerReports, ACleanProgramLeavesNoReport) {
    auto env = std::make_unique<nxtest::ScopedNxEnv>("sanclean");
    const nxtest::ToolRun r =
        nxtest::runTool(nxtest::binDir() + "/nxsanprobe", {"clean"}, env->root() + "/probe", 20000);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(nxtest::sanitizerReports(env->sanitizerDir()).empty());
}

// LeakSanitizer's table of the leaks it suppressed is no report of its own;
// a report beside it still is one.
TEST(SanitizerReports, ATableOfSuppressedLeaksAloneIsNoReport) {
    char tmpl[] = "/tmp/nxsanrep_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string table =
        "-----------------------------------------------------\n"
        "Suppressions used:\n"
        "  count      bytes template\n"
        "      2         48 libOSMesa\n"
        "-----------------------------------------------------\n\n";
    std::ofstream(dir + "/lsan.101") << table;
    EXPECT_TRUE(nxtest::sanitizerReports(dir).empty());
    std::ofstream(dir + "/lsan.102") << "==102==ERROR: LeakSanitizer: detected memory leaks\n\n"
                                        "Direct leak of 8 byte(s) in 1 object(s) allocated from:\n"
                                     << table << "SUMMARY: AddressSanitizer: 8 byte(s) leaked in 1 allocation(s).\n";
    const auto reports = nxtest::sanitizerReports(dir);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "lsan.102");
    std::filesystem::remove_all(dir);
}

}  // namespace
