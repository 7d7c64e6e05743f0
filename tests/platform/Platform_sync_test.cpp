// Mutexes, semaphores and events of the platform layer, within one process
// (threads) and across processes (the nxplatpeer program).
#include "PeerRun.h"
#include "TestEnv.h"
#include "Win32.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace Win;

namespace {

// Drives mutexes, semaphores and events from threads of this process and from peer programs that
// open the same objects by name, and compares what both sides see. SetUp attaches to a namespace;
// TearDown detaches and expects no files left, so handles a test leaves open end with the detach.
// A mutex belongs to a thread, which is why waitFromOtherThread exists. Peers report by exit code:
// 0 for success, 10 for a mutex that is held, 20 plus the error for a failed open. The sleeps only
// make it likely that a thread is already waiting.
class PlatformSync : public ::testing::Test {
protected:
    nxtest::ScopedNxEnv env {"ps"};
    void SetUp() override { ASSERT_EQ(nsAttach(), 0u); }
    void TearDown() override {
        nsDetach();
        EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
    }
};

// The owner itself would simply nest deeper, so only another thread can tell whether a mutex is
// held. The thread releases what it gets, an abandoned mutex included, and so leaves it free; the
// join makes r readable here. Fit for mutexes only, as it ends with releaseMutex.
u32 waitFromOtherThread(Handle h, u32 timeoutMs) {
    u32 r = kWaitFailed;
    std::thread t([&] {
        r = waitOne(h, timeoutMs);
        if (r == kWaitObject0 || r == kWaitAbandoned) releaseMutex(h);
    });
    t.join();
    return r;
}

// ---- mutexes -------------------------------------------------------------------

TEST_F(PlatformSync, MutexNestsInOneThreadAndIsHeldForOthers) {
    Handle m = createMutex("InterprocSyncro", false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lastError(), kErrorSuccess);
    // Three waits by the owner take the mutex to level 3, so after two releases it is still held
    // at 3 - 2 = 1, and a fourth release has no ownership left to give up.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(waitOne(m, kInfinite), kWaitObject0);

    EXPECT_EQ(waitFromOtherThread(m, 0), kWaitTimeout);
    EXPECT_EQ(peer::run({"try-mutex", "InterprocSyncro"}), 10);   // held, seen from a second process

    EXPECT_TRUE(releaseMutex(m));
    EXPECT_TRUE(releaseMutex(m));
    EXPECT_EQ(peer::run({"try-mutex", "InterprocSyncro"}), 10);   // still held at level 1
    EXPECT_TRUE(releaseMutex(m));
    EXPECT_FALSE(releaseMutex(m));
    EXPECT_EQ(lastError(), kErrorNotOwner);

    EXPECT_EQ(peer::run({"try-mutex", "InterprocSyncro"}), 0);
    EXPECT_EQ(waitFromOtherThread(m, 0), kWaitObject0);
    EXPECT_TRUE(closeHandle(m));
}

TEST_F(PlatformSync, MutexOfAKilledOwnerIsAbandonedToTheNextWaiter) {
    peer::Peer holder({"hold-mutex", "Chan7", "held"});
    ASSERT_EQ(holder.startError(), 0u);
    // Without the mark the peer might not own the mutex yet, and the zero wait below would
    // succeed.
    ASSERT_TRUE(peer::waitReady(env.root(), "held"));
    Handle m = openMutex("Chan7");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(waitOne(m, 0), kWaitTimeout);

    // A waiter already asleep when the owner dies gets the mutex too.
    u32 sleeper = kWaitFailed;
    std::thread t([&] { sleeper = waitOne(m, 20000); });
    sleepMs(50);
    holder.kill();
    t.join();
    EXPECT_EQ(sleeper, kWaitAbandoned);
    // The sleeper's thread ended owning it: abandoned once more, now by a thread.
    EXPECT_EQ(waitOne(m, 5000), kWaitAbandoned);
    EXPECT_TRUE(releaseMutex(m));   // owned all the same
    // The proper release cleared the abandoned state, so this wait reports plain success.
    EXPECT_EQ(waitOne(m, 0), kWaitObject0);
    EXPECT_TRUE(releaseMutex(m));
    EXPECT_EQ(peer::run({"try-mutex", "Chan7"}), 0);
    closeHandle(m);
}

TEST_F(PlatformSync, MutexTimeoutComesAfterAboutTheTimeAsked) {
    peer::Peer holder({"hold-mutex", "Timed", "held"});
    ASSERT_TRUE(peer::waitReady(env.root(), "held"));
    Handle m = openMutex("Timed");
    ASSERT_NE(m, nullptr);
    const u32 start = tickCount();
    EXPECT_EQ(waitOne(m, 200), kWaitTimeout);
    const u32 spent = tickCount() - start;
    // The wait may measure up to 10 ms short of the 200 asked for. The subtraction is unsigned and
    // stays right when the tick count wraps between the two readings.
    EXPECT_GE(spent, 190u);
    EXPECT_LT(spent, 5000u);
    holder.kill();
    EXPECT_EQ(waitOne(m, 5000), kWaitAbandoned);
    releaseMutex(m);
    closeHandle(m);
}

TEST_F(PlatformSync, InitialOwnerOnlyForTheCreator) {
    Handle a = createMutex("Owned", true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(waitFromOtherThread(a, 0), kWaitTimeout);
    Handle b = createMutex("Owned", true);   // exists: no ownership, lastError tells
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(lastError(), kErrorAlreadyExists);
    // One release frees it: the second createMutex added no level, as the failing release after
    // this one shows.
    EXPECT_TRUE(releaseMutex(a));
    EXPECT_FALSE(releaseMutex(a));
    EXPECT_EQ(waitFromOtherThread(b, 0), kWaitObject0);
    closeHandle(a);
    closeHandle(b);
}

TEST_F(PlatformSync, ThreadsContendOnAMutex) {
    Handle m = createMutex(nullptr, false);   // private to the process
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(waitOne(m, kInfinite), kWaitObject0);
                // counter is not atomic, so only the mutex keeps increments from being lost; 4
                // threads of 2000 rounds must give 8000.
                ++counter;
                releaseMutex(m);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 8000);
    closeHandle(m);
}

// ---- semaphores ----------------------------------------------------------------

TEST_F(PlatformSync, SemaphorePostedByAnotherProcess) {
    Handle s = createSemaphore("S_GEN4", 0, 10);
    ASSERT_NE(s, nullptr);
    // peer::run gives the exit code, so the peer has ended, all three posts are in place and waits
    // of 0 ms suffice.
    ASSERT_EQ(peer::run({"post-sem", "S_GEN4", "3"}), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waitOne(s, 0), kWaitObject0);
    EXPECT_EQ(waitOne(s, 0), kWaitTimeout);

    // And the other way: a process asleep on it is woken by our post.
    peer::Peer waiter({"wait-sem", "S_GEN4", "20000"});
    ASSERT_TRUE(peer::waitReady(env.root(), "waiting"));
    // The mark can only come before the wait itself, so a short pause gives the peer time to fall
    // asleep first.
    sleepMs(20);
    ASSERT_TRUE(releaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(waiter.exitCode(), 0);
    EXPECT_EQ(waitOne(s, 0), kWaitTimeout);   // the peer took it
    closeHandle(s);
}

// A poster killed between its change of the word and its wake leaves a
// sleeper asleep with something to take: the next post (or set) wakes it
// all the same, and what both left is there to take.
TEST_F(PlatformSync, SleeperOfAPosterKilledBeforeItsWakeIsWokenByTheNextPost) {
    Handle s = createSemaphore("S_GEN5", 0, 10);
    Handle e = createEvent("DeadSetter", true, false);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(e, nullptr);
    for (Handle h : {s, e}) {
        std::atomic<u32> result {kWaitFailed};
        std::atomic<u32> wokenAt {0};
        std::thread sleeper([&] {
            result = waitOne(h, 30000);
            wokenAt = tickCount();
        });
        sleepMs(200);   // asleep on the word by now
        // A shell-style code: SIGKILL is 9, so 137 stands for death by that signal.
        EXPECT_EQ(peer::run({"post-die", h == s ? "S_GEN5" : "DeadSetter"}), 128 + SIGKILL)
            << "the peer died in its post";
        sleepMs(100);
        const u32 postedAt = tickCount();
        ASSERT_TRUE(h == s ? releaseSemaphore(s, 1, nullptr) : setEvent(e));
        sleeper.join();
        EXPECT_EQ(result.load(), kWaitObject0);
        EXPECT_LT(tickDiff(wokenAt.load(), postedAt), 5000) << "woken by the post, not by its time-out";
    }
    EXPECT_EQ(waitOne(s, 0), kWaitObject0);   // one of the two posts is left
    EXPECT_EQ(waitOne(s, 0), kWaitTimeout);
    EXPECT_EQ(waitOne(e, 0), kWaitObject0);   // the event stays set
    closeHandle(s);
    closeHandle(e);
}

TEST_F(PlatformSync, SemaphoreMaximumCount) {
    Handle s = createSemaphore("Max", 1, 3);
    ASSERT_NE(s, nullptr);
    i32 previous = -1;
    ASSERT_TRUE(releaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 1);
    // Count 1 plus 2 has reached the maximum of 3, so one more is refused as a whole and the count
    // stays at 3.
    EXPECT_FALSE(releaseSemaphore(s, 1, &previous));
    EXPECT_EQ(lastError(), kErrorTooManyPosts);
    EXPECT_FALSE(releaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(lastError(), kErrorInvalidParameter);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waitOne(s, 0), kWaitObject0);   // nothing was added
    EXPECT_EQ(waitOne(s, 0), kWaitTimeout);

    EXPECT_EQ(createSemaphore("Bad", 4, 3), nullptr);
    EXPECT_EQ(createSemaphore("Bad", -1, 3), nullptr);
    EXPECT_EQ(createSemaphore("Bad", 0, 0), nullptr);
    EXPECT_EQ(lastError(), kErrorInvalidParameter);
    closeHandle(s);
}

TEST_F(PlatformSync, SemaphoreTimeout) {
    Handle s = createSemaphore(nullptr, 0, 1);
    const u32 start = tickCount();
    EXPECT_EQ(waitOne(s, 150), kWaitTimeout);
    EXPECT_GE(tickCount() - start, 140u);
    EXPECT_LT(tickCount() - start, 5000u);
    closeHandle(s);
}

TEST_F(PlatformSync, EveryPostIsTakenExactlyOnce) {
    // Many sleepers, posts in bursts: the number of successful waits equals
    // the number of posts, whatever the wake-ups (spurious ones included).
    Handle s = createSemaphore("Burst", 0, 100000);
    std::atomic<int> taken {0};
    std::atomic<bool> posted {false};
    std::vector<std::thread> ts;
    // A sleeper stops at its first time-out once every post is made (a
    // poster stalled longer than a time-out must not end the takes early).
    for (int t = 0; t < 6; ++t)
        ts.emplace_back([&] {
            for (;;) {
                // posted has to be read before the wait. Read after a time-out, it could have
                // turned true in between with posts still to take, and the thread would leave too
                // early.
                const bool last = posted.load();
                if (waitOne(s, 300) == kWaitObject0) ++taken;
                else if (last) break;
            }
        });
    for (int i = 0; i < 200; ++i) {
        // The posts run 1, 2, 3, 4, 5 and over again: 40 rounds of 15 make 600, far below the
        // maximum of 100000, so none is refused.
        releaseSemaphore(s, 1 + i % 5, nullptr);
        if (i % 20 == 0) sleepMs(1);
    }
    posted = true;
    for (auto& t : ts) t.join();
    int expected = 0;
    for (int i = 0; i < 200; ++i) expected += 1 + i % 5;
    EXPECT_EQ(taken.load(), expected);
    EXPECT_EQ(waitOne(s, 0), kWaitTimeout);
    closeHandle(s);
}

TEST_F(PlatformSync, WaitAnyTakesOnlyTheSignalledOne) {
    std::vector<Handle> sems;
    for (int i = 0; i < 5; ++i)
        sems.push_back(createSemaphore(("S_GEN" + std::to_string(10 + i)).c_str(), 0, 10));
    ASSERT_EQ(peer::run({"post-sem", "S_GEN13", "2"}), 0);
    // S_GEN10 to S_GEN14 lie at indexes 0 to 4, so S_GEN13 answers with 3. The wait takes one unit
    // of the two and touches no other semaphore.
    EXPECT_EQ(waitAny(5, sems.data(), 1000), kWaitObject0 + 3);
    EXPECT_EQ(waitOne(sems[3], 0), kWaitObject0);   // one left of the two
    EXPECT_EQ(waitOne(sems[3], 0), kWaitTimeout);
    for (int i : {0, 1, 2, 4}) EXPECT_EQ(waitOne(sems[i], 0), kWaitTimeout);

    // Several ready: the lowest index.
    releaseSemaphore(sems[4], 1, nullptr);
    // Posted after index 4, yet taken before it: the place in the array decides, not the order of
    // the posts.
    releaseSemaphore(sems[1], 1, nullptr);
    EXPECT_EQ(waitAny(5, sems.data(), 0), kWaitObject0 + 1);
    EXPECT_EQ(waitAny(5, sems.data(), 0), kWaitObject0 + 4);

    // Asleep, woken by another process.
    u32 r = kWaitFailed;
    std::thread t([&] { r = waitAny(5, sems.data(), 20000); });
    sleepMs(30);
    ASSERT_EQ(peer::run({"post-sem", "S_GEN12", "1"}), 0);
    t.join();
    EXPECT_EQ(r, kWaitObject0 + 2);

    const u32 start = tickCount();
    EXPECT_EQ(waitAny(5, sems.data(), 120), kWaitTimeout);
    EXPECT_GE(tickCount() - start, 110u);
    for (Handle h : sems) closeHandle(h);
}

TEST_F(PlatformSync, WaitAnyOverTheMostObjects) {
    std::vector<Handle> hs;
    for (u32 i = 0; i < kMaxWaitObjects; ++i) hs.push_back(createSemaphore(nullptr, 0, 1));
    // Index 119 must exist, so kMaxWaitObjects has to be at least 120.
    releaseSemaphore(hs[119], 1, nullptr);
    EXPECT_EQ(waitAny(kMaxWaitObjects, hs.data(), 1000), kWaitObject0 + 119);
    // hs has no entry for the extra place, so the count has to be refused before the handles are
    // read.
    EXPECT_EQ(waitAny(kMaxWaitObjects + 1, hs.data(), 0), kWaitFailed);
    EXPECT_EQ(lastError(), kErrorInvalidParameter);
    EXPECT_EQ(waitAny(0, hs.data(), 0), kWaitFailed);
    Handle m = createMutex(nullptr, false);
    Handle mixed[2] = {hs[0], m};
    EXPECT_EQ(waitAny(2, mixed, 0), kWaitFailed);   // mutexes are not waited on many
    closeHandle(m);
    for (Handle h : hs) closeHandle(h);
}

TEST_F(PlatformSync, WaitAnyUnderContentionCountsEveryPost) {
    Handle pair[2] = {createSemaphore("A", 0, 100000), createSemaphore("B", 0, 100000)};
    std::atomic<int> taken[2] = {0, 0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (;;) {
                const u32 r = waitAny(2, pair, 300);
                if (r == kWaitTimeout) return;
                // r serves directly as an index, which relies on kWaitObject0 being 0; the check
                // keeps a failed wait from writing outside taken.
                ASSERT_LT(r, 2u);
                ++taken[r];
            }
        });
    // Six posts give A 1 + 3 + 2 and B 2 + 1 + 3, so after 50 such rounds each semaphore has had
    // 300 units.
    for (int i = 0; i < 300; ++i) releaseSemaphore(pair[i % 2], 1 + i % 3, nullptr);
    for (auto& t : ts) t.join();
    int want[2] = {0, 0};
    for (int i = 0; i < 300; ++i) want[i % 2] += 1 + i % 3;
    EXPECT_EQ(taken[0].load(), want[0]);
    EXPECT_EQ(taken[1].load(), want[1]);
    closeHandle(pair[0]);
    closeHandle(pair[1]);
}

// ---- events --------------------------------------------------------------------

TEST_F(PlatformSync, ManualResetEventReleasesEveryWaiterUntilReset) {
    Handle e = createEvent("WaitingServerEvent", true, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(waitOne(e, 0), kWaitTimeout);
    std::atomic<int> woken {0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            if (waitOne(e, 20000) == kWaitObject0) ++woken;
        });
    sleepMs(30);
    ASSERT_EQ(peer::run({"set-event", "WaitingServerEvent"}), 0);
    for (auto& t : ts) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(waitOne(e, 0), kWaitObject0);   // stays set
    EXPECT_EQ(waitOne(e, 0), kWaitObject0);
    EXPECT_TRUE(resetEvent(e));
    EXPECT_EQ(waitOne(e, 50), kWaitTimeout);
    closeHandle(e);
}

TEST_F(PlatformSync, AutoResetEventReleasesOneWaiterPerSet) {
    Handle e = createEvent("InitBoardEvent", false, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(waitOne(e, 0), kWaitObject0);   // initially set, taken by this wait
    EXPECT_EQ(waitOne(e, 0), kWaitTimeout);

    std::atomic<int> woken {0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] {
            // One set frees one of the two threads; the other runs into its 400 ms limit, so woken
            // ends at 1 and the joins still return.
            if (waitOne(e, 400) == kWaitObject0) ++woken;
        });
    sleepMs(30);
    setEvent(e);
    for (auto& t : ts) t.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(waitOne(e, 0), kWaitTimeout);

    Handle both[2] = {createEvent(nullptr, false, false), e};
    setEvent(e);
    EXPECT_EQ(waitAny(2, both, 0), kWaitObject0 + 1);
    // The first waitAny consumed the set, just as waitOne does with an auto-reset event.
    EXPECT_EQ(waitAny(2, both, 0), kWaitTimeout);
    closeHandle(both[0]);
    closeHandle(e);
}

// ---- names and handles -----------------------------------------------------------

TEST_F(PlatformSync, NamesOpenTheSameObjectAndLiveWhileHeld) {
    Handle a = createSemaphore("S_GEN1", 0, 5);
    Handle b = createSemaphore("S_GEN1", 3, 9);   // exists: arguments ignored
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(lastError(), kErrorAlreadyExists);
    Handle c = openSemaphore("S_GEN1");
    ASSERT_NE(c, nullptr);
    releaseSemaphore(a, 1, nullptr);
    EXPECT_EQ(waitOne(c, 0), kWaitObject0);
    // b would find 3 units here had its own start count been used; the one post made through a was
    // already taken through c.
    EXPECT_EQ(waitOne(b, 0), kWaitTimeout);

    EXPECT_EQ(createMutex("S_GEN1", false), nullptr);   // a name is one object
    EXPECT_EQ(lastError(), kErrorInvalidHandle);
    EXPECT_EQ(openEvent("S_GEN1"), nullptr);

    closeHandle(a);
    closeHandle(b);
    EXPECT_NE(openSemaphore("S_GEN1"), nullptr);   // c still holds it (handle leaks to detach)
    closeHandle(c);
    EXPECT_EQ(openSemaphore("Nothing"), nullptr);
    EXPECT_EQ(lastError(), kErrorFileNotFound);
}

TEST_F(PlatformSync, ClosedObjectIsGone) {
    Handle m = createMutex("Gone", false);
    // A peer opens it first, which shows that the name existed; as the peer has ended, closing m
    // drops the last handle.
    ASSERT_EQ(peer::run({"open-mutex", "Gone"}), 0);
    closeHandle(m);
    EXPECT_EQ(openMutex("Gone"), nullptr);
    EXPECT_EQ(lastError(), kErrorFileNotFound);
    EXPECT_EQ(peer::run({"open-mutex", "Gone"}), 20 + static_cast<int>(kErrorFileNotFound));
}

TEST_F(PlatformSync, BadNamesAndHandlesAreRefused) {
    const std::string longName(64, 'x');
    EXPECT_EQ(createMutex(longName.c_str(), false), nullptr);
    EXPECT_EQ(lastError(), kErrorInvalidParameter);
    EXPECT_EQ(createEvent("", false, false), nullptr);
    EXPECT_NE(createEvent(std::string(63, 'y').c_str(), false, false), nullptr);
    EXPECT_EQ(waitOne(nullptr, 0), kWaitFailed);
    EXPECT_EQ(lastError(), kErrorInvalidHandle);
    EXPECT_FALSE(releaseMutex(nullptr));
    EXPECT_FALSE(setEvent(nullptr));
    EXPECT_FALSE(closeHandle(nullptr));
    Handle s = createSemaphore(nullptr, 0, 1);
    // A handle carries its kind, so calls for mutexes and events refuse a valid semaphore.
    EXPECT_FALSE(releaseMutex(s));
    EXPECT_FALSE(setEvent(s));
    closeHandle(s);
}

TEST_F(PlatformSync, MutexClosedWhileOwnedIsReleasedFirst) {
    Handle m = createMutex("Closing", false);
    // Two levels are held at the close, so giving up just one of them would leave the mutex owned.
    ASSERT_EQ(waitOne(m, kInfinite), kWaitObject0);
    ASSERT_EQ(waitOne(m, kInfinite), kWaitObject0);
    closeHandle(m);
    // The record can be used again at once without harm to this thread.
    Handle n = createMutex("Closing", false);
    ASSERT_NE(n, nullptr);
    // Success instead of kErrorAlreadyExists shows a new mutex and not the old one found again.
    EXPECT_EQ(lastError(), kErrorSuccess);
    // Another thread must get it, since this one would also succeed if it still owned the mutex
    // from before.
    EXPECT_EQ(waitFromOtherThread(n, 0), kWaitObject0);
    closeHandle(n);
}

}  // namespace
