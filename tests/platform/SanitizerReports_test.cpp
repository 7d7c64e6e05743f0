// The test rig's collection of sanitizer reports: a program a test starts
// writes its report into the test's root folder, and the end of the test's
// environment turns every report there into a failure of the test; a clean
// program leaves nothing. Meaningful in the sanitizer builds (the leak in the
// ASan build, the race in the TSan build); skipped where the mode has no
// sanitizer to report it.
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

#if !defined(__has_feature)
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
constexpr const char* kReported = "leak";
#elif defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
constexpr const char* kReported = "race";
#else
constexpr const char* kReported = nullptr;
#endif

// Runs nxsanprobe in `mode` inside an environment of its own, which then ends
// (the program's exit code is the sanitizer's business here).
void probeAndEnd(const char* mode) {
    auto env = std::make_unique<nxtest::ScopedNxEnv>("sanrep");
    nxtest::runTool(nxtest::binDir() + "/nxsanprobe", {mode}, env->root() + "/probe", 20000);
    env.reset();
}

TEST(SanitizerReports, AStartedProgramsReportFailsTheTest) {
    if (kReported == nullptr) GTEST_SKIP() << "no sanitizer in this build";
    EXPECT_NONFATAL_FAILURE(probeAndEnd(kReported), "sanitizer report of a program the test started");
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
