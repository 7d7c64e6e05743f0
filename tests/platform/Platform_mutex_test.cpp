// A mutex under contention stays exclusive and a bounded wait on one times
// out.
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(PlatformMutex, UnderContentionStaysExclusiveAndABoundedWaitTimesOut) {
    nxtest::ScopedNxEnv env("pspin");
    ASSERT_EQ(Win::nsAttach(), 0u);
    {
        // The mutex has no name, so the threads share it through this one handle.
        Win::Handle m = Win::createMutex(nullptr, false);
        ASSERT_NE(m, nullptr);
        std::atomic<u32> inside{0};
        std::atomic<bool> bad{false};
        auto worker = [&] {
            for (int i = 0; i < 20000; ++i) {
                if (Win::waitOne(m, Win::kInfinite) != Win::kWaitObject0) bad.store(true);
                // fetch_add returns the count before the add, so anything but 0 means the other
                // worker was inside too. The flag is only ever set, so one overlap in the 20000
                // rounds is enough to fail.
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
        // The owner keeps the mutex from held until release, so both waits below surely meet a
        // taken mutex: 0 tries once, 20 waits a bounded time.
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
        // After the join the mutex is free, and the earlier time-outs must not have spoiled it.
        EXPECT_EQ(Win::waitOne(m, 20), Win::kWaitObject0);
        Win::releaseMutex(m);
        Win::closeHandle(m);
    }
    Win::nsDetach();
}

}  // namespace
