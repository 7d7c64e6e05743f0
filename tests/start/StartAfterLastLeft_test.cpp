// A start-up in a process that attached while another process built the
// area, and that calls init_board only after that process has ended: the
// builder held the last handles of the pool's and ports' semaphores, so the
// area is built afresh rather than its vanished semaphores opened (error 2).
// Then the fresh build serves the next process as any other would, and the
// last detach leaves nothing of the namespace. nxreg plays the other process.
#include "VarsFixture.h"

using varstest::fixture;
using varstest::lastLine;
using varstest::runNxreg;
using varstest::VarsTest;

namespace {

class StartAfterLastLeft : public VarsTest {};

TEST_F(StartAfterLastLeft, TheAreaOfAnEndedBuilderIsBuiltAgain) {
    const std::string file = fixture("vars.def");
    attach();
    // The builder: starts, writes and ends while this process is attached only.
    nxtest::ToolRun builder = runNxreg(env_->root(), {"-d", file, "set", "CNSTATUS", "65"});
    ASSERT_EQ(0, builder.code) << builder.err;

    ASSERT_EQ(0u, init_board(file.c_str(), 0));
    s_reg status = reg("CNSTATUS");
    i32 err = 0;
    auto* p = static_cast<u32*>(GetRegAddr(&status, 0, &err));
    ASSERT_NE(nullptr, p);
    *p = 7;
    // A later process opens this build and shares its variables.
    nxtest::ToolRun later = runNxreg(env_->root(), {"-d", file, "get", "CNSTATUS"});
    EXPECT_EQ(0, later.code) << later.err;
    EXPECT_EQ("7", lastLine(later.out));
}

// Starts and ends of two programs in one namespace, overlapping in every
// order the timing gives: each start-up succeeds.
TEST_F(StartAfterLastLeft, OverlappingStartsAndEndsAllSucceed) {
    const std::string file = fixture("vars.def");
    for (int round = 0; round < 6; ++round) {
        Win::Process first;
        const std::string cmd = nxtest::shellQuoted(nxtest::binDir() + "/nxreg") + " -d " +
                                nxtest::shellQuoted(file) + " get CNSTATUS >/dev/null 2>&1";
        ASSERT_EQ(0u, Win::spawnProcess("/bin/sh", {"sh", "-c", cmd}, &first));
        Win::sleepMs(static_cast<u32>(round * 40));
        nxtest::ToolRun second = runNxreg(env_->root(), {"-d", file, "get", "CNSTATUS"});
        int code = -1;
        ASSERT_EQ(Win::kWaitObject0, Win::waitProcess(first, 60000, &code));
        EXPECT_EQ(0, code) << "round " << round;
        EXPECT_EQ(0, second.code) << "round " << round << ": " << second.err;
    }
}

}  // namespace
