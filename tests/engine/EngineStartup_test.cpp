// Kit start-up and shut-down as the engine runs them: module order, a module
// failure at several positions, the environment controls, the messages file,
// terminate after a failed start.
#include "Kit.h"
#include "LiInitialise.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace ZemoKit;
namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh folder (the messages file is looked up in the
// working directory), with LI_DEBUG and LI_FREE_LIST unset and the kit's
// failure injection cleared; records the start-up notices.
class StartupTest : public ::testing::Test {
protected:
    // The old working directory is remembered before the move, and the folder has to exist before
    // the process can enter it. A failure can be injected by a call or through
    // ZEMOKIT_FAIL_MODULE, so both are cleared.
    void SetUp() override {
        oldCwd_ = fs::current_path();
        fs::create_directories(env_.root());
        fs::current_path(env_.root());
        unsetenv("LI_DEBUG");
        unsetenv("LI_FREE_LIST");
        unsetenv("ZEMOKIT_FAIL_MODULE");
        kitFailModuleStart("");
        // The callback captures this, so TearDown has to unset it before the fixture is destroyed.
        // Each notice is kept as "caption|text", which lets a test cut out the caption at the
        // first bar.
        ZemoGph::setStartupNotifier([this](std::string_view caption, std::string_view text) {
            notices_.push_back(std::string(caption) + "|" + std::string(text));
        });
    }
    // Environment variables and the working directory belong to the whole process, so they are put
    // back here. This runs before the members are destroyed, so the process has left the folder by
    // the time env_ goes.
    void TearDown() override {
        ZemoGph::setStartupNotifier(nullptr);
        kitFailModuleStart("");
        unsetenv("LI_DEBUG");
        unsetenv("LI_FREE_LIST");
        fs::current_path(oldCwd_);
    }
    // Call this before start-up, which looks the file up. The stream is a temporary, so the text
    // is flushed and the file closed when the statement ends.
    void writeMessages(const std::string& text) {
        std::ofstream(env_.root() + "/Zemo.diagmsgs", std::ios::binary) << text;
    }
    // Answers nullopt both when the control cannot be read and when it holds another type than
    // kLtNat32, so a control set to 0 stays distinct from one that was never set.
    std::optional<u32> natControl(u32 code) {
        LtData v;
        if (MwControlGet(code, &v) != kLtStatusSuccess || v.type != kLtNat32) return std::nullopt;
        return v.value.nat;
    }

    nxtest::ScopedNxEnv env_{"kitstart"};
    fs::path oldCwd_;
    std::vector<std::string> notices_;
};

// The first n module names in table order. With n = 0 the list is empty, which the failure at
// position 1 relies on; an n beyond the table gives the whole table.
std::vector<std::string> tableNames(std::size_t n) {
    std::vector<std::string> out;
    for (const auto& m : ZemoGph::kitModuleTable())
        if (out.size() < n) out.emplace_back(m.name);
    return out;
}

}  // namespace

TEST_F(StartupTest, StartsEveryModuleInOrderAndTerminatesClean) {
    ASSERT_EQ(ZemoGph::LiInitialiseOptioned(ZemoGph::DiagnosticHandler, 1), 0u);
    EXPECT_TRUE(notices_.empty());
    // The 27 is fixed on purpose of the comparison: if a 28th module were added and installed, the
    // expected list would still stop at 27 and this check would fail.
    EXPECT_EQ(kitInstalledModules(), tableNames(27));
    EXPECT_EQ(kitStartedModules(), tableNames(27));
    EXPECT_EQ(kitStartedModules().front(), "MwEntryMemory");
    EXPECT_EQ(kitStartedModules().back(), "LiEntryMWUtilities");
    EXPECT_EQ(kitDiagnosticCallback(), &ZemoGph::DiagnosticHandler);
    LtData mode;
    ASSERT_EQ(MwControlGet(LI_CONTROL_DRIVER_MODE, &mode), kLtStatusSuccess);
    EXPECT_EQ(mode.type, kLtBitfield);
    EXPECT_EQ(mode.value.nat, 1u);
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
    EXPECT_FALSE(kitIsStarted());
    EXPECT_EQ(kitLiveObjectsTotal(), 0u);
}

TEST_F(StartupTest, DriverModeIsSetAfterDriverStartsAndBeforeViewIsInstalled) {
    ASSERT_EQ(ZemoGph::LiInitialiseOptioned(nullptr, 5), 0u);
    std::vector<std::string> trace = kitSystemTrace();
    // Index of the first trace line equal to the text; a line that is absent gives trace.size().
    auto at = [&](const std::string& line) {
        return std::find(trace.begin(), trace.end(), line) - trace.begin();
    };
    auto driverStarted = at("start MwEntryDriver");
    auto modeSet = at("control 0x1A0011");
    auto viewInstalled = at("install MwEntryView");
    // Without this check an absent install line would sit at trace.size() and let the last
    // comparison pass. With it, the two comparisons below also prove that the other two lines are
    // present, since an absent one would be the largest index.
    ASSERT_LT(viewInstalled, static_cast<long>(trace.size()));
    EXPECT_LT(driverStarted, modeSet);
    EXPECT_LT(modeSet, viewInstalled);
    // No handler given: no callback set.
    EXPECT_EQ(kitDiagnosticCallback(), nullptr);
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
}

// A module failing to start: one notice naming it and its status, the status
// answered, the modules before it installed and started, none after it
// installed; terminate then succeeds and leaves nothing behind.
class ModuleFailureTest : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(ModuleFailureTest, OneNoticeNamesTheModuleAndLaterModulesAreNotInstalled) {
    const int position = GetParam();  // 1-based
    const std::string name = ZemoGph::kitModuleTable()[position - 1].name;
    // Gives start-up a file to open, so that the count of live File objects further down can be 1.
    writeMessages("1 first\n");
    kitFailModuleStart(name, 77);
    EXPECT_EQ(ZemoGph::LiInitialiseOptioned(ZemoGph::DiagnosticHandler, 1), 77u);
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].substr(0, notices_[0].find('|')), "LiInitialise error");
    EXPECT_NE(notices_[0].find(name), std::string::npos) << notices_[0];
    EXPECT_NE(notices_[0].find("77"), std::string::npos) << notices_[0];
    // The failing module counts as installed but not as started: at position 6, six names are
    // installed and five started.
    EXPECT_EQ(kitInstalledModules(), tableNames(position));
    EXPECT_EQ(kitStartedModules(), tableNames(position - 1));
    // The handler is set once (step 3) but not again (step 8 is not reached).
    std::vector<std::string> trace = kitSystemTrace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "callback 0x10001"), 1);
    // The messages file stays open under its control until terminate.
    EXPECT_EQ(kitLiveObjects(KitKind::File), 1u);
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
    EXPECT_EQ(kitLiveObjectsTotal(), 0u);
    EXPECT_FALSE(kitIsStarted());
}

// Covers both ends of the table, where either no module has started or all but the last have, and
// some places between.
INSTANTIATE_TEST_SUITE_P(Positions, ModuleFailureTest, ::testing::Values(1, 2, 3, 6, 13, 14, 26, 27));

TEST_F(StartupTest, FailureOfTheFourteenthNamesLiEntryRender) {
    // No status is given here, so the test only asks for a result other than 0.
    kitFailModuleStart("LiEntryRender");
    EXPECT_NE(ZemoGph::LiInitialiseOptioned(nullptr, 1), 0u);
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_NE(notices_[0].find("LiEntryRender"), std::string::npos);
    EXPECT_EQ(kitInstalledModules().size(), 14u);
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
}

TEST_F(StartupTest, CoreFailuresAreAnsweredWithoutNotice) {
    for (const char* step : {"MwSystemInitialise", "MwSystemStart"}) {
        SCOPED_TRACE(step);
        // The notices pile up across passes of the loop, so each pass starts from an empty list.
        notices_.clear();
        kitFailModuleStart(step, 42);
        EXPECT_EQ(ZemoGph::LiInitialiseOptioned(nullptr, 1), 42u);
        EXPECT_TRUE(notices_.empty());
        EXPECT_TRUE(kitInstalledModules().empty());
        ZemoGph::LiTerminate();  // after a failed start: must not crash
        kitFailModuleStart("");
        EXPECT_EQ(kitLiveObjectsTotal(), 0u);
        EXPECT_FALSE(kitIsStarted());
    }
}

TEST_F(StartupTest, FailureFromTheEnvironmentVariable) {
    // The value is the module name, a colon and the status to answer, here 9. It takes effect
    // although SetUp has already cleared the injection made by call.
    setenv("ZEMOKIT_FAIL_MODULE", "MwEntryShader:9", 1);
    EXPECT_EQ(ZemoGph::LiInitialiseOptioned(nullptr, 1), 9u);
    unsetenv("ZEMOKIT_FAIL_MODULE");
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_NE(notices_[0].find("MwEntryShader"), std::string::npos);
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
}

struct EnvCase {
    const char* value;  // null = unset
    std::optional<u32> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of EnvCase.
// The null case needs its own text because a null char pointer must not be streamed.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << (c.value ? c.value : "(unset)"); }

class EnvironmentTest : public StartupTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvironmentTest, DebugAndFreeListControls) {
    const EnvCase& c = GetParam();
    // With a null value both variables stay unset, as SetUp left them. Otherwise both get the same
    // text, so one table checks both controls.
    if (c.value) {
        setenv("LI_DEBUG", c.value, 1);
        setenv("LI_FREE_LIST", c.value, 1);
    }
    ASSERT_EQ(ZemoGph::LiInitialiseOptioned(nullptr, 1), 0u);
    EXPECT_EQ(natControl(LI_CONTROL_DEBUG), c.expected);
    EXPECT_EQ(natControl(LI_CONTROL_FREE_LIST_PAGE_SIZE), c.expected);
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
}

// An empty value still sets the control, to 0, while an unset variable sets none. "  42x" skips
// the blanks and stops at the x, "-1" wraps to 0xFFFFFFFF as an unsigned value, and "99999999999"
// is held at the largest signed 32-bit number.
INSTANTIATE_TEST_SUITE_P(Values, EnvironmentTest,
                         ::testing::Values(EnvCase{nullptr, std::nullopt}, EnvCase{"3", 3u}, EnvCase{"abc", 0u},
                                           EnvCase{"", 0u}, EnvCase{"  42x", 42u}, EnvCase{"+7", 7u},
                                           EnvCase{"-1", 0xFFFFFFFFu}, EnvCase{"0009", 9u},
                                           EnvCase{"99999999999", 2147483647u}));

// Out-of-range text is clamped: 2147483648, one above the maximum, gives 2147483647. The C
// standard leaves atoi undefined there, so atoi itself could not replace envDecimal.
TEST(EnvDecimal, AtoiRules) {
    struct {
        const char* text;
        i32 value;
    } cases[] = {{"12", 12}, {" \t12", 12}, {"-12abc", -12}, {"x12", 0}, {"", 0}, {"-", 0},
                 {"2147483647", 2147483647}, {"2147483648", 2147483647}, {"-2147483648", INT32_MIN},
                 {"-99999999999", INT32_MIN}};
    for (const auto& c : cases) EXPECT_EQ(ZemoGph::envDecimal(c.text), c.value) << c.text;
    EXPECT_EQ(ZemoGph::envDecimal(nullptr), 0);
}

TEST_F(StartupTest, MissingMessagesFileSetsNoControlAndStartUpGoesOn) {
    ASSERT_EQ(ZemoGph::LiInitialiseOptioned(nullptr, 1), 0u);
    LtData v;
    EXPECT_EQ(MwControlGet(LI_CONTROL_MESSAGES_FILE, &v), kLtStatusNotFound);
    EXPECT_FALSE(MwTranslateDiagnosticText(1, nullptr));
    std::vector<std::string> trace = kitSystemTrace();
    // rfind with position 0 tests for a prefix. The trace is taken before LiTerminate, so only
    // close calls made during start-up would count.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const std::string& l) { return l.rfind("close", 0) == 0; }),
              0);
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
}

TEST_F(StartupTest, MessagesFileIsHeldByItsControlAndClosedAtTerminate) {
    writeMessages("1 one\n2 two\n3 three\n4 four\n5 five\n");
    ASSERT_EQ(ZemoGph::LiInitialiseOptioned(nullptr, 1), 0u);
    LtData v;
    ASSERT_EQ(MwControlGet(LI_CONTROL_MESSAGES_FILE, &v), kLtStatusSuccess);
    EXPECT_FALSE(v.asObject<LtFile>().isNull());
    std::string text;
    for (u32 n : {1u, 2u, 3u, 5u}) EXPECT_TRUE(MwTranslateDiagnosticText(n, &text)) << n;
    EXPECT_FALSE(MwTranslateDiagnosticText(4, &text));  // not kept
    ASSERT_TRUE(MwTranslateDiagnosticText(5, &text));
    // The number and the blank after it are dropped, but the line's newline is kept: "5 five\n"
    // gives "five\n".
    EXPECT_EQ(text, "five\n");
    EXPECT_EQ(kitLiveObjects(KitKind::File), 1u);
    // Shut down without ending the kit's last reference first: the file closes.
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
    // The count must reach 0 even though v, read from the control, is still in scope.
    EXPECT_EQ(kitLiveObjects(KitKind::File), 0u);
}

// Starts are counted: after two starts the first LiTerminate leaves the kit running, and creating
// a session proves that it still works. The session is destroyed before the last LiTerminate.
TEST_F(StartupTest, TwoEnginesShareOneKitUntilTheLastEnds) {
    ASSERT_EQ(ZemoGph::LiInitialiseOptioned(nullptr, 1), 0u);
    ASSERT_EQ(ZemoGph::LiInitialiseOptioned(nullptr, 1), 0u);
    EXPECT_EQ(kitInstalledModules().size(), 27u);  // installed once
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
    EXPECT_TRUE(kitIsStarted());
    LtSession s = LiSessionCreate(1);
    EXPECT_TRUE(s);
    LiSessionDestroy(s);
    EXPECT_EQ(ZemoGph::LiTerminate(), 0u);
    EXPECT_FALSE(kitIsStarted());
}

TEST(ZgProbe, PrintsModulesAndDebugValueAndNamesAFailedModule) {
    std::string probe = nxtest::binDir() + "/zgprobe";
    ASSERT_TRUE(fs::exists(probe)) << probe;
    std::string out = testing::TempDir() + "/zgprobe_out.txt";
    // LI_DEBUG is set for the probe alone, not for this process. The order of the redirections
    // matters: stderr joins stdout only once stdout points to the file.
    std::string cmd = "LI_DEBUG=3 " + probe + " > " + out + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("modules started: 27 of 27"), std::string::npos) << all;
    EXPECT_NE(all.find("LiEntryMWUtilities"), std::string::npos);
    EXPECT_NE(all.find("LI_DEBUG: 3"), std::string::npos) << all;

    cmd = probe + " --fail-module MwEntryShader > " + out + " 2>&1";
    // std::system answers a wait status rather than an exit code, so WIFEXITED has to hold before
    // WEXITSTATUS means anything.
    const int failed = std::system(cmd.c_str());
    // The failure is the probe's own exit, not a crash or a sanitizer's abort.
    ASSERT_TRUE(WIFEXITED(failed)) << failed;
    EXPECT_NE(WEXITSTATUS(failed), 0);
    std::ifstream g(out);
    // The second run truncated the same output file, so text from the first run cannot satisfy
    // these checks.
    all.assign((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("LiInitialise error"), std::string::npos) << all;
    EXPECT_NE(all.find("MwEntryShader"), std::string::npos) << all;
    // Five started modules make MwEntryShader the sixth, as a failing module is not counted as
    // started.
    EXPECT_NE(all.find("modules started: 5 of 27"), std::string::npos) << all;
    // A sanitizer can also end the process with a non-zero exit code, so the output is searched
    // for its reports as well.
    EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
    EXPECT_EQ(all.find("runtime error:"), std::string::npos) << all;
}
