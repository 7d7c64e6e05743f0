// The global lock's nesting level per thread (label com-pace): each thread
// counts its own takes from 0, a thread of the same process waits for the
// holder's last leave whatever the holder's depth, takes from several
// threads and processes at once lose no update, and a holder killed in
// another process leaves the lock abandoned for the one waiter that gets it
// (or the first taker after its death) and ordinary for the next.
#include "ComFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class LockLevel : public nxtest::ComFixture {
protected:
    LockLevel() { exitWaitMs_ = 60000; }
    void SetUp() override {
        startEnv("locklevel");
        ASSERT_TRUE(NxProcessAttach());
    }
    void TearDown() override {
        reapProbes();
        detachAndExpectNamespaceGone();
    }
};

// Waits up to 5 s for the flag to leave -2 (not yet taken).
int awaitTaken(const std::atomic<int>& got) {
    for (int i = 0; i < 500 && got.load() == -2; ++i) std::this_thread::sleep_for(10ms);
    return got.load();
}

TEST_F(LockLevel, EachThreadCountsItsOwnLevelAndWaitsForTheHoldersLastLeave) {
    for (int depth : {1, 2, 3, 5}) {
        SCOPED_TRACE(depth);
        for (int i = 1; i <= depth; ++i) ASSERT_EQ(i, iodintr());
        std::atomic<u32> levelAtStart{99}, levelAfter{99};
        std::atomic<int> got{-2}, nested{-2};
        std::atomic<bool> leave{false};
        std::thread t([&] {
            levelAtStart = lockState().hTlsINTLev;
            got = iodintr();
            nested = iodintr();
            while (!leave.load()) std::this_thread::sleep_for(1ms);
            iorintr(0);
            iorintr(0);
            levelAfter = lockState().hTlsINTLev;
        });
        for (int i = depth; i > 1; --i) {
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(-2, got.load()) << "taken while the holder is still at level " << i;
            iorintr(0);
        }
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(-2, got.load()) << "taken before the holder's last leave";
        EXPECT_EQ(1u, lockState().hTlsINTLev);
        iorintr(0);
        EXPECT_EQ(1, awaitTaken(got));
        EXPECT_EQ(2, awaitTaken(nested));
        EXPECT_EQ(0u, lockState().hTlsINTLev) << "another thread's takes changed this thread's level";
        leave = true;
        t.join();
        EXPECT_EQ(0u, levelAtStart.load());
        EXPECT_EQ(0u, levelAfter.load());
        EXPECT_EQ(1, iodintr()) << "the other thread's last leave released the mutex";
        iorintr(0);
    }
}

TEST_F(LockLevel, TakesFromSeveralThreadsAndProcessesLoseNoUpdate) {
    // Other processes take the same lock meanwhile (each pool and port change
    // of the stress workers is made under it).
    Win::Process& stress = spawn({"stress", "--procs", "3", "--iters", "100", "--seed", "7"});
    constexpr int kThreads = 4;
    u64 counter = 0;  // changed only under the lock, by nested takes
    std::atomic<bool> stop{false};
    std::atomic<u64> rounds{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < kThreads; ++k)
        ts.emplace_back([&] {
            u64 mine = 0;
            // At least as long as the other processes run, so their takes and ours meet.
            while (!stop.load() || mine < 20000) {
                iodintr();
                const int inner = iodintr();
                const u64 v = counter;
                counter = v + (inner == 2 ? 1 : 1000000);
                iorintr(0);
                iorintr(0);
                ++mine;
            }
            rounds += mine;
        });
    const int stressExit = exitOf(stress, 110000);
    stop = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(0, stressExit);
    EXPECT_EQ(rounds.load(), counter);
    EXPECT_EQ(0u, lockState().hTlsINTLev);
}

TEST_F(LockLevel, HolderKilledInAnotherProcessLeavesItAbandonedForOneWaiterOnly) {
    Win::Handle locked = Win::createEvent("ll_locked", true, false);
    Win::Process& p = spawn({"abandon", "--signal", "ll_locked"});
    ASSERT_EQ(Win::kWaitObject0, Win::waitOne(locked, 10000));
    std::atomic<int> first{-2}, second{-2};
    std::atomic<bool> release{false};
    std::thread a([&] {
        first = iodintr();
        while (!release.load()) std::this_thread::sleep_for(1ms);
        iorintr(0);
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(-2, first.load()) << "taken while the other process holds it";
    Win::killProcess(p);
    EXPECT_EQ(-1, awaitTaken(first)) << "the take after the holder died reports abandonment";
    std::thread b([&] {
        second = iodintr();
        iorintr(0);
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(-2, second.load()) << "abandoned, but owned by the thread that took it";
    release = true;
    a.join();
    EXPECT_EQ(1, awaitTaken(second)) << "a later take is ordinary";
    b.join();
    Win::closeHandle(locked);
}

// The holder dies before anyone waits: the next take finds the mutex
// abandoned at once (no wait), reports it, and holds the lock at level 1 with
// nesting and leaves as usual; the take after is ordinary.
TEST_F(LockLevel, HolderDeadBeforeTheTakeLeavesItAbandonedForTheFirstTakeOnly) {
    Win::Handle locked = Win::createEvent("ll_locked", true, false);
    Win::Process& p = spawn({"abandon", "--signal", "ll_locked"});
    ASSERT_EQ(Win::kWaitObject0, Win::waitOne(locked, 10000));
    Win::killProcess(p);
    Win::waitProcess(p, 10000, nullptr);  // gone (a take before its end waits for it)
    EXPECT_EQ(-1, iodintr()) << "the first take after the holder died reports abandonment";
    EXPECT_EQ(1u, lockState().hTlsINTLev);
    EXPECT_EQ(2, iodintr());
    iorintr(0);
    EXPECT_EQ(1u, lockState().hTlsINTLev);
    iorintr(0);
    EXPECT_EQ(0u, lockState().hTlsINTLev);
    std::atomic<int> other{-2};
    std::thread t([&] {
        other = iodintr();
        iorintr(0);
    });
    t.join();
    EXPECT_EQ(1, other.load()) << "released at the last leave, and ordinary for the next taker";
    EXPECT_EQ(1, iodintr());
    iorintr(0);
    Win::closeHandle(locked);
}

}  // namespace
