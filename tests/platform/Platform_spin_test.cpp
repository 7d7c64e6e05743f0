// The spin allowance of the short waits (Win32.h, SpinBudget and SpinRun):
// it follows the waits a site sees, and a spin that lost its processor ends
// at once and leaves the site's next waits to sleep first; the global-lock
// mutex is taken after a short hold without a sleep in the kernel.
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(SpinBudget, FollowsTheWaitsItSeesAndSleepsFirstAfterAPreemptedSpin) {
    Win::SpinBudget b(150);
    EXPECT_EQ(b.spinUs(), 150u);
    b.noteWaitUs(30);
    EXPECT_EQ(b.spinUs(), 60u);  // twice the last short wait
    b.noteWaitUs(400);
    EXPECT_LE(b.spinUs(), 2u);   // a long wait: a token spin
    b.noteWaitUs(100);
    EXPECT_EQ(b.spinUs(), 150u);  // at most the cap

    // A run that was off its processor between two looks ends at once.
    Win::SpinRun r(b);
    Win::sleepMs(2);
    EXPECT_FALSE(r.more());
    EXPECT_LE(b.spinUs(), 2u);
    for (u32 k = 0; k < Win::SpinBudget::kQuietWaits; ++k) {
        b.noteWaitUs(10);
        EXPECT_LE(b.spinUs(), 2u) << "quiet wait " << k;
    }
    b.noteWaitUs(10);
    EXPECT_EQ(b.spinUs(), 20u);  // spinning again

    // A run with time left and no gap goes on (a run the machine itself
    // interrupted is tried again); one whose allowance is spent ends.
    bool wentOn = false;
    for (int i = 0; i < 100 && !wentOn; ++i) {
        Win::SpinBudget fresh(150);
        Win::SpinRun going(fresh);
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
    EXPECT_EQ(tiny.spinUs(), 2u);  // spent, not preempted: the budget is unchanged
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
