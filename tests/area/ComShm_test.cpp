// The shared area, the global lock and the semaphore table, seen from several
// processes: lock nesting, abandonment by a killed holder, semaphores across
// processes, shared-area size checks, and the namespace left empty after the
// last detach (also after a crash).
#include "ComFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Attaches this test process to an environment of its own for each case and drives the lock,
// semaphore and shared-area calls directly, while helper processes started with spawn play the
// other side. Named events carry the handshakes between the two. The checker methods share the
// fixture's handles and must run in order: startChecker, then otherCanLock as often as needed,
// then stopChecker. TearDown reaps the helpers before it detaches, so the check for an empty
// namespace is not upset by a helper that is still attached.
class ComShm : public nxtest::ComFixture {
protected:
    ComShm() { exitWaitMs_ = 20000; }
    void SetUp() override {
        startEnv("comshm");
        ASSERT_TRUE(NxProcessAttach());
    }
    void TearDown() override {
        reapProbes();
        detachAndExpectNamespaceGone();
    }

    // A second process, attached before this one takes the lock, that tries
    // the lock for 150 ms on request.
    void startChecker() {
        // The events exist before the checker is spawned, so it can report as soon as it is up.
        // lc_go, lc_taken and lc_busy are used once per question; lc_ready and lc_quit are set
        // once in the checker's life.
        Win::Handle ready = Win::createEvent("lc_ready", true, false);
        go_ = Win::createEvent("lc_go", false, false);
        quit_ = Win::createEvent("lc_quit", true, false);
        taken_ = Win::createEvent("lc_taken", false, false);
        busy_ = Win::createEvent("lc_busy", false, false);
        checker_ = &spawn({"lock-checker", "--ready", "lc_ready"});
        ASSERT_EQ(Win::kWaitObject0, Win::waitOne(ready, 10000));
        Win::closeHandle(ready);
    }
    // Asks the checker for one attempt and reads the answer from the position in the array: taken_
    // is entry 0, so only that one gives kWaitObject0. No answer within 10 s also reads as false.
    // Two threads must not ask at the same time, since they would share the same events.
    bool otherCanLock() {
        Win::setEvent(go_);
        const Win::Handle answers[2] = {taken_, busy_};
        return Win::waitAny(2, answers, 10000) == Win::kWaitObject0;
    }
    // The handles are closed only after the checker has exited, so it cannot be waiting on one of
    // these events by then.
    void stopChecker() {
        Win::setEvent(quit_);
        EXPECT_EQ(0, exitOf(*checker_));
        for (Win::Handle h : {go_, quit_, taken_, busy_}) Win::closeHandle(h);
    }
    Win::Handle go_ = nullptr, quit_ = nullptr, taken_ = nullptr, busy_ = nullptr;
    Win::Process* checker_ = nullptr;
};

// The first question, asked with the lock free, proves that the checker can take it, which gives
// the later refusals their meaning. Three takes return 1, 2 and 3, and only the third leave lets
// the checker in.
TEST_F(ComShm, NestedLockIsReleasedOnlyAtTheLastLeave) {
    startChecker();
    EXPECT_TRUE(otherCanLock());
    EXPECT_EQ(1, iodintr());
    EXPECT_EQ(2, iodintr());
    EXPECT_EQ(3, iodintr());
    iorintr(0);
    EXPECT_FALSE(otherCanLock());
    iorintr(0);
    EXPECT_FALSE(otherCanLock());
    iorintr(0);
    EXPECT_TRUE(otherCanLock());
    stopChecker();
}

TEST_F(ComShm, LeaveAtLevelZeroDoesNotUnbalanceTheLock) {
    startChecker();
    iorintr(0);  // nothing held: ignored
    iorintr(0);
    // Had the two stray leaves been counted, the next take would not return 1.
    EXPECT_EQ(0u, lockState().hTlsINTLev);
    EXPECT_EQ(1, iodintr());
    EXPECT_FALSE(otherCanLock()) << "the take after a stray leave must hold the mutex";
    iorintr(0);
    EXPECT_TRUE(otherCanLock());
    stopChecker();
}

TEST_F(ComShm, LockHeldNestedByAnotherProcessBlocksUntilItsLastLeave) {
    Win::Handle held = Win::createEvent("held", true, false);
    Win::Handle until = Win::createEvent("until", true, false);
    Win::Process& holder = spawn({"hold-lock", "--levels", "3", "--signal", "held", "--until", "until"});
    ASSERT_EQ(Win::kWaitObject0, Win::waitOne(held, 10000));
    EXPECT_FALSE(probeGlobalLock(150));
    Win::setEvent(until);
    EXPECT_EQ(0, exitOf(holder));
    // Probed after the holder's exit, so its last leave is already done; the limit is long because
    // this take is expected to succeed.
    EXPECT_TRUE(probeGlobalLock(5000));
    Win::closeHandle(held);
    Win::closeHandle(until);
}

struct AbandonCase {
    const char* name;
    // True: the helper ends itself and the test only waits for it. False: the test kills it.
    bool selfKill;
};

class ComShmAbandon : public ComShm, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(ComShmAbandon, KilledHolderLeavesTheLockAbandonedAndOwned) {
    startChecker();
    Win::Handle locked = Win::createEvent("locked", true, false);
    std::vector<std::string> args = {"abandon", "--signal", "locked"};
    if (GetParam().selfKill) args.push_back("--self-kill");
    Win::Process& p = spawn(args);
    ASSERT_EQ(Win::kWaitObject0, Win::waitOne(locked, 10000));
    // On both routes the holder must be gone before the take below, which would otherwise wait for
    // it instead of reporting abandonment.
    if (GetParam().selfKill) {
        int code = 0;
        ASSERT_EQ(Win::kWaitObject0, Win::waitProcess(p, 10000, &code));
    } else {
        Win::killProcess(p);  // reaps it too
    }

    // The -1 still counts as a take: the level is 1 and one leave is owed for it.
    EXPECT_EQ(-1, iodintr()) << "the take after the holder died reports abandonment";
    EXPECT_EQ(1u, lockState().hTlsINTLev);
    EXPECT_FALSE(otherCanLock()) << "abandoned, but owned by this thread";
    iorintr(0);
    EXPECT_EQ(1, iodintr()) << "a later take is ordinary";
    iorintr(0);
    EXPECT_TRUE(otherCanLock());
    stopChecker();
    Win::closeHandle(locked);
}

INSTANTIATE_TEST_SUITE_P(Holder, ComShmAbandon,
                         ::testing::Values(AbandonCase{"killed", false}, AbandonCase{"selfkill", true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ComShm, SemaphorePostedInAnotherProcessWakesThisOne) {
    // A writable buffer, because the create replaces its content with the name of the slot it
    // chose.
    char name[10] = "x";
    i32 slot = WinCreateSemaphore(name);
    ASSERT_EQ(0, slot);
    EXPECT_STREQ("S_GEN0", name);
    // The delay lets this process reach its wait first. A post that came earlier would be kept in
    // the semaphore's count, so the case does not depend on the order.
    Win::Process& poster = spawn({"sem-post", "--name", name, "--slot", "0", "--delay", "100"});
    u32 err = 99;
    PendSemaphore(slot, 10000, &err);
    EXPECT_EQ(0u, err);
    EXPECT_EQ(0, exitOf(poster));
}

TEST_F(ComShm, SemaphoreWaitTimesOutWith258) {
    char name[10] = "";
    i32 slot = WinCreateSemaphore(name);
    ASSERT_GE(slot, 0);
    u32 err = 0;
    u32 t0 = Win::tickCount();
    PendSemaphore(slot, 50, &err);
    EXPECT_EQ(258u, err);
    // Ten milliseconds of slack between the clock of the wait and the tick count.
    EXPECT_GE(Win::tickDiff(Win::tickCount(), t0), 40);
}

TEST_F(ComShm, MultiWaitReportsTheIndexOfThePostedSemaphore) {
    i32 slots[3];
    char names[3][10] = {"", "", ""};
    for (int i = 0; i < 3; ++i) slots[i] = WinCreateSemaphore(names[i]);
    Win::Process& poster = spawn({"sem-post", "--name", names[2], "--slot", std::to_string(slots[2]),
                                  "--delay", "100"});
    u32 err = 99;
    // The result is a position in slots, not a slot number. This wait uses up the single post, so
    // the one after it times out with -1 and 258.
    EXPECT_EQ(2, PendMultiSemaphore(3, slots, 10000, &err));
    EXPECT_EQ(0u, err);
    EXPECT_EQ(0, exitOf(poster));
    EXPECT_EQ(-1, PendMultiSemaphore(3, slots, 30, &err));
    EXPECT_EQ(258u, err);
}

TEST_F(ComShm, SemaphoreTableIsBoundedAndOpenSetsTheHighestSlot) {
    for (i32 i = 0; i < kNumSemaphores; ++i) {
        char name[10] = "";
        ASSERT_EQ(i, WinCreateSemaphore(name));
    }
    char extra[10] = "";
    EXPECT_EQ(-1, WinCreateSemaphore(extra));
    EXPECT_EQ(kNumSemaphores - 1, gProc.NumSemaphore);
    EXPECT_EQ('\0', extra[0]) << "a refused create leaves the name alone";

    // Extra handles keep two of the semaphores in existence across the close.
    Win::Handle keep7 = Win::openSemaphore("S_GEN7"), keep3 = Win::openSemaphore("S_GEN3");
    ASSERT_NE(nullptr, keep7);
    ASSERT_NE(nullptr, keep3);
    // After the close no slot is open here, which NumSemaphore shows as -1. Otherwise it holds the
    // highest open slot, not a count: opening 7 and then 3 leaves it at 7.
    CloseComHandle();
    EXPECT_EQ(-1, gProc.NumSemaphore);
    EXPECT_EQ(0u, WinOpenSemaphore("S_GEN7", 7));
    EXPECT_EQ(7, gProc.NumSemaphore);
    EXPECT_EQ(0u, WinOpenSemaphore("S_GEN3", 3));
    EXPECT_EQ(7, gProc.NumSemaphore) << "opening a lower slot keeps the highest";
    // One past the last slot, then a name that no create has given out; both are refused with a
    // nonzero code.
    EXPECT_NE(0u, WinOpenSemaphore("S_GEN3", kNumSemaphores));
    EXPECT_NE(0u, WinOpenSemaphore("S_NONE", 4));
    Win::closeHandle(keep7);
    Win::closeHandle(keep3);
}

TEST_F(ComShm, ExistingSmallerMappingIsRefused) {
    void* h1 = nullptr;
    u32 created = 0;
    u8* v1 = static_cast<u8*>(CreateSharedArea("SharedName5", 4096, &h1, &created));
    ASSERT_NE(nullptr, v1);
    EXPECT_EQ(1u, created);
    // Marks the last byte, so that the view opened later proves both that it is the same memory
    // and that it reaches the full 4096 bytes.
    v1[4095] = 0x5A;
    void* h2 = nullptr;
    EXPECT_EQ(nullptr, CreateSharedArea("SharedName5", 8192, &h2, &created));
    EXPECT_EQ(nullptr, h2);
    u8* v3 = static_cast<u8*>(CreateSharedArea("SharedName5", 4096, &h2, &created));
    ASSERT_NE(nullptr, v3);
    EXPECT_EQ(0u, created);
    EXPECT_EQ(0x5A, v3[4095]);
    FreeSharedArea(h2, v3);
    FreeSharedArea(h1, v1);
}

TEST_F(ComShm, VirtualSharedSlots) {
    gProc.PRam->MaxRamSharedOffSet = 1000;
    // With -1 the call picks a free slot from 1 to 9. Slot 0 is still free when the search gives
    // up, so it has to be asked for by number.
    for (i32 want = 1; want <= 9; ++want) EXPECT_EQ(want, CreateVirtualShared(-1));
    EXPECT_EQ(-1, CreateVirtualShared(-1)) << "all of 1 to 9 in use";
    EXPECT_EQ(0, CreateVirtualShared(0));
    EXPECT_EQ(-1, CreateVirtualShared(10));
    EXPECT_EQ(1, ValidateSharedId(0));
    EXPECT_EQ(0, ValidateSharedId(10));
    EXPECT_EQ(0, reinterpret_cast<uintptr_t>(gProc.prfsh_cram[3]) % 8);
    FreeVirtualShared(1);
    EXPECT_EQ(0, ValidateSharedId(0));
    gProc.PrivateCOM_ComunicationChannel = 7;
    EXPECT_EQ(1, ValidateSharedId(0)) << "area 0 lives on the CN while a link is in use";
    gProc.PrivateCOM_ComunicationChannel = 0;
    gProc.PrivateCOM_init_board_ERROR = 4115;
    EXPECT_EQ(-1, CreateVirtualShared(1));
    gProc.PrivateCOM_init_board_ERROR = 0;
}

TEST_F(ComShm, NtFamilyAndBoardBase) {
    // Cleared first so that an inherited value does not decide the result, and again at the end
    // for whatever runs next in this process.
    unsetenv("NX_PRE_NT");
    EXPECT_EQ(1, CheckWinXP());
    u32 base = 1;
    EXPECT_EQ(kErrInitLrbError, GetBaseMemAddress(&base));
    EXPECT_EQ(0u, GetDpBaseAddress());
    setenv("NX_PRE_NT", "1", 1);
    EXPECT_EQ(0, CheckWinXP());
    EXPECT_EQ(kErrInitLrbError, GetBaseMemAddress(&base)) << "no memory-key device here";
    unsetenv("NX_PRE_NT");
}

TEST_F(ComShm, SecondToLastDetachAsksTheServersToExit) {
    Win::Handle locked = Win::createEvent("locked", true, false);
    Win::Process& p = spawn({"abandon", "--signal", "locked", "--hold", "0"});
    ASSERT_EQ(Win::kWaitObject0, Win::waitOne(locked, 10000));
    EXPECT_EQ(0, exitOf(p));
    // The helper's detach took the count from 2 to 1 and raised both requests; this process has
    // not detached yet.
    EXPECT_EQ(1u, gProc.PProc->attachCount);
    EXPECT_EQ(1, gProc.PRam->bLRBServerExitRequest);
    EXPECT_EQ(1, gProc.PRam->bApplicationServerExitRequest);
    Win::closeHandle(locked);
}

TEST_F(ComShm, ServerExitRequestPausesWithTheLockReleased) {
    startChecker();
    EXPECT_EQ(1, iodintr());
    gProc.PRam->bLRBServerPresent = 1;  // started, and never sees the request
    std::atomic<int> duringPause{-1};
    std::thread probe([&] {
        // The question falls inside the pause: asked after 300 ms and tried for 150 ms, it is
        // answered at about 450 ms of at most 1,000.
        Win::sleepMs(300);
        duringPause = otherCanLock() ? 1 : 0;
    });
    SetLRBServerExitRequest();  // 1,000 ms at most: nobody acknowledges
    probe.join();
    EXPECT_EQ(1, duringPause.load()) << "another process takes the lock during the pause";
    EXPECT_EQ(1u, lockState().hTlsINTLev);
    EXPECT_FALSE(otherCanLock()) << "held again afterwards";
    EXPECT_EQ(1, gProc.PRam->bLRBServerExitRequest);
    iorintr(0);
    stopChecker();
}

// A crashed run leaves nothing the next process could trip on: it finds a
// fresh area, and the last detach empties the namespace.
TEST(ComShmNamespace, CrashedProcessLeavesAFreshAreaForTheNext) {
    // Set up by hand instead of through the fixture, because the crash has to happen before this
    // process attaches.
    nxtest::ScopedNxEnv env("comcrash");
    Win::Process p;
    ASSERT_EQ(0u, Win::spawnProcess(nxtest::binDir() + "/nxprobe",
                                    {"nxprobe", "abandon", "--self-kill"}, &p));
    int code = 0;
    ASSERT_EQ(Win::kWaitObject0, Win::waitProcess(p, 10000, &code));
    // Attaching before the crash would keep the area alive across it, and the take below would
    // report -1 as in the abandonment cases.
    ASSERT_TRUE(NxProcessAttach());
    EXPECT_EQ(1u, gProc.PProc->attachCount);
    EXPECT_EQ(1, iodintr()) << "a fresh namespace: the dead holder's lock is gone";
    iorintr(0);
    NxProcessDetach();
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
}

}  // namespace
