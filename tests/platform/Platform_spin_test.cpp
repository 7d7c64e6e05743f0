// The spin allowance of the short waits (Win32.h, SpinBudget and SpinRun):
// it follows the waits a site sees and a run ends with its allowance; a
// mutex under contention stays exclusive and a bounded wait on one times out.
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(SpinBudget, FollowsTheWaitsItSeesAndARunEndsWithItsAllowance) {
    Win::SpinBudget b(150);
    EXPECT_EQ(b.spinUs(), 150u);
    b.noteWaitUs(30);
    EXPECT_EQ(b.spinUs(), 60u);  // twice the last short wait
    b.noteWaitUs(400);
    EXPECT_LE(b.spinUs(), 2u);   // a long wait: a token spin
    b.noteWaitUs(100);
    EXPECT_EQ(b.spinUs(), 150u);  // at most the cap

    // A run with time left goes on (one the machine itself held up past its
    // allowance is tried again); one whose allowance is spent ends.
    bool wentOn = false;
    for (int i = 0; i < 100 && !wentOn; ++i) {
        Win::SpinRun going(b);
        wentOn = going.more();
    }
    EXPECT_TRUE(wentOn);
    Win::SpinBudget tiny(150);
    tiny.noteWaitUs(1);  // 2 us
    Win::SpinRun spent(tiny);
    const u64 t0 = Win::monotonicUs();
    while (Win::monotonicUs() - t0 < 10) {
    }
    EXPECT_FALSE(spent.more());
    EXPECT_EQ(tiny.spinUs(), 2u);  // a spin that ran out leaves the budget to the wait's end
}

TEST(SpinBudget, AMutexUnderContentionStaysExclusiveAndABoundedWaitTimesOut) {
    nxtest::ScopedNxEnv env("pspin");
    ASSERT_EQ(Win::nsAttach(), 0u);
    {
        Win::Handle m = Win::createMutex(nullptr, false);
        ASSERT_NE(m, nullptr);
        std::atomic<u32> inside{0};
        std::atomic<bool> bad{false};
        auto worker = [&] {
            for (int i = 0; i < 20000; ++i) {
                if (Win::waitOne(m, Win::kInfinite) != Win::kWaitObject0) bad.store(true);
                if (inside.fetch_add(1) != 0) bad.store(true);
                inside.fetch_sub(1);
                Win::releaseMutex(m);
            }
        };
        std::thread a(worker), b(worker);
        a.join();
        b.join();
        EXPECT_FALSE(bad.load());
        // A bounded wait on a mutex another thread holds times out.
        std::atomic<bool> held{false}, release{false};
        std::thread owner([&] {
            Win::waitOne(m, Win::kInfinite);
            held.store(true);
            while (!release.load()) std::this_thread::yield();
            Win::releaseMutex(m);
        });
        while (!held.load()) std::this_thread::yield();
        EXPECT_EQ(Win::waitOne(m, 0), Win::kWaitTimeout);
        EXPECT_EQ(Win::waitOne(m, 20), Win::kWaitTimeout);
        release.store(true);
        owner.join();
        EXPECT_EQ(Win::waitOne(m, 20), Win::kWaitObject0);
        Win::releaseMutex(m);
        Win::closeHandle(m);
    }
    Win::nsDetach();
}

}  // namespace
