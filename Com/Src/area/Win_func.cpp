// Process and thread attach and detach, the global lock, the named shared areas
// (the variable areas "SharedName%d" too), the NT-family test and the board
// memory base of pre-NT systems.
//
// Callers: the library's entry (attach/detach, once per process), every module
// (the global lock, many times per request), the definition start-up (shared
// areas, once). The global lock is taken on every queue and channel change, so
// it must stay a few instructions when uncontended.
//
// Invariants:
//  1. Only the outermost iodintr and the last iorintr of a thread touch the
//     mutex; the thread's level counts the takes in between.
//  2. The level never goes below 0: a leave at level 0 is ignored.
//  3. A thread never waits on a semaphore holding the mutex (GlobalLockSuspend).
//  4. Nothing here sleeps with the global lock held.
//  5. A take that finds the mutex abandoned mends the queues before the lock
//     is left (repairPacketQueues): at once, or, in the attach, as soon as
//     the area is mapped.
#include "ComInternal.h"
#include "CreditWake.h"

#include "Edge.h"
#include "ProcessStop.h"
#include "Hardware.h"
#include "PacketHolder.h"
#include "ServerMark.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <chrono>

ProcState gProc;

// ---- threads ------------------------------------------------------------------

ThreadState::ThreadState() {
    const u32 own = gProc.hPrivateComSyncChannel.load();
    hTlsComSync = own != kNoChannel ? own : kDefaultSyncChannel;
}

ThreadState::~ThreadState() {
    // Thread detach: a sync channel of this thread's own is closed.
    if (gProc.attached && hTlsComSync != gProc.hPrivateComSyncChannel &&
        hTlsComSync != kDefaultSyncChannel)
        FreeComSyncChannel();
}


// ---- global lock ----------------------------------------------------------------

namespace {
// The mutex reports its dead holder to one take only. A process's attach
// takes it before "HeadRam" is mapped there: a take that finds it abandoned
// then has no queues to mend, and the mending it owes is made as soon as
// the view is there, in the same hold (NxProcessAttach), before the lock is
// left to anyone. Read and written by the mutex's holder only.
bool gMendOwed = false;

void mendOwedQueues() noexcept {
    if (!gMendOwed || gProc.PRam == nullptr) return;
    gMendOwed = false;
    repairPacketQueues();
}

// A take that finds the lock abandoned mends what its dead holder may have
// left half done, before anything else reads the queues.
void tookGlobalMutex(u32 r) noexcept {
    if (r == Win::kWaitAbandoned) gMendOwed = true;
    mendOwedQueues();
}
}  // namespace

i32 takeGlobalMutex(LockState& t) noexcept {
    const u32 r = Win::takeMutex(gProc.ProcSyncroHandle);
    if (r != Win::kWaitObject0 && r != Win::kWaitAbandoned) return -1;  // no mutex: attach failed
    ++t.lockTakes;
    t.hTlsINTLev = 1;
    tookGlobalMutex(r);
    return r == Win::kWaitAbandoned ? -1 : 1;
}

NXAPI int32_t iodintr(void) {
    LockState& t = lockState();
    if (t.hTlsINTLev == 0) return takeGlobalMutex(t);
    return static_cast<i32>(++t.hTlsINTLev);
}

NXAPI uint32_t iodintrv(void) {
    return edgeValue(0xFFFFFFFFu, [&]() -> uint32_t {
        return static_cast<u32>(iodintr());
    });
}

namespace {

void flushDeferredPosts(LockState& t) {
    while (t.nDeferredPosts > 0) Win::releaseSemaphore(t.deferredPosts[--t.nDeferredPosts], 1, nullptr);
    if (void (*work)(void*) = t.workAfter) {
        t.workAfter = nullptr;
        work(t.workAfterCtx);
    }
}

}  // namespace

bool workAfterGlobalLock(void (*work)(void*), void* ctx) {
    LockState& t = lockState();
    if (work == nullptr || t.hTlsINTLev == 0) return false;
    if (t.workAfter != nullptr) return t.workAfter == work && t.workAfterCtx == ctx;
    t.workAfter = work;
    t.workAfterCtx = ctx;
    return true;
}

void postAfterGlobalLock(Win::Handle semaphore) {
    if (semaphore == nullptr) return;
    LockState& t = lockState();
    if (t.hTlsINTLev == 0 || t.nDeferredPosts == LockState::kMaxDeferredPosts) {
        Win::releaseSemaphore(semaphore, 1, nullptr);
        return;
    }
    t.deferredPosts[t.nDeferredPosts++] = semaphore;
}

void leaveGlobalMutex(LockState& t) noexcept {
    t.hTlsINTLev = 0;
    Win::releaseMutex(gProc.ProcSyncroHandle);
    if (t.nDeferredPosts != 0 || t.workAfter != nullptr) edgeVoid([&] { flushDeferredPosts(t); });
}

NXAPI void iorintr(uint32_t) {
    LockState& t = lockState();
    if (t.hTlsINTLev > 1) --t.hTlsINTLev;
    else if (t.hTlsINTLev == 1) leaveGlobalMutex(t);
    // A leave without a take (level 0): nothing to release.
}

NXAPI uint32_t lock(uint32_t) {
    return edgeCode([&]() -> uint32_t {
        tookGlobalMutex(Win::waitOne(gProc.ProcSyncroHandle, Win::kInfinite));
        return 0;
    });
}

NXAPI void unlock(uint32_t, uint32_t) { edgeVoid([&] { Win::releaseMutex(gProc.ProcSyncroHandle); }); }

GlobalLockSuspend::GlobalLockSuspend() {
    LockState& t = lockState();
    level_ = t.hTlsINTLev;
    if (level_ != 0) {
        t.hTlsINTLev = 0;
        Win::releaseMutex(gProc.ProcSyncroHandle);
        flushDeferredPosts(t);
    }
}

GlobalLockSuspend::~GlobalLockSuspend() {
    if (level_ == 0) return;
    tookGlobalMutex(Win::waitOne(gProc.ProcSyncroHandle, Win::kInfinite));  // abandoned: owned all the same
    lockState().hTlsINTLev = level_;
}

bool probeGlobalLock(u32 timeoutMs) {
    u32 r = Win::waitOne(gProc.ProcSyncroHandle, timeoutMs);
    if (r != Win::kWaitObject0 && r != Win::kWaitAbandoned) return false;
    tookGlobalMutex(r);
    Win::releaseMutex(gProc.ProcSyncroHandle);
    return true;
}

// ---- shared areas --------------------------------------------------------------

NXAPI void* CreateSharedArea(const char* name, uint32_t sizeBytes, void** handle,
                             uint32_t* created) {
    return edgeValue(nullptr, [&]() -> void* {
        if (handle) *handle = nullptr;
        if (created) *created = 0;
        if (name == nullptr || sizeBytes == 0) return nullptr;
        GlobalLock g;
        bool isNew = false;
        Win::Handle h = Win::createMapping(name, sizeBytes, &isNew);
        if (h == nullptr) return nullptr;
        // An existing mapping smaller than asked is never used: the caller would
        // write past its end.
        if (Win::mappingSize(h) < sizeBytes) {
            Win::closeHandle(h);
            return nullptr;
        }
        void* view = Win::mapView(h);
        if (view == nullptr) {
            Win::closeHandle(h);
            return nullptr;
        }
        // A mapping the platform creates is zero-filled already: zeroing it
        // again would only touch every page of it in this process.
        if (isNew && created) *created = 1;
        if (handle) *handle = h;
        return view;
    });
}

NXAPI void FreeSharedArea(void* handle, void* view) {
    edgeVoid([&] {
        if (view) Win::unmapView(view);
        if (handle) Win::closeHandle(static_cast<Win::Handle>(handle));
    });
}

NXAPI void InitVirtualShared(void) {
    edgeVoid([&] {
        for (int i = 0; i < kNumSharedAreas; ++i) {
            gProc.VirtualSharedHandle[i] = nullptr;
            gProc.VirtualSharedAddress[i] = nullptr;
            gProc.prfsh_cram[i] = nullptr;
            gProc.prfsh_bytes[i] = 0;
        }
    });
}

NXAPI int32_t CreateVirtualShared(int32_t id) {
    return edgeValue(-1, [&]() -> int32_t {
        if (gProc.PrivateCOM_init_board_ERROR != 0 || gProc.PRam == nullptr) return -1;
        GlobalLock g;
        if (id == -1) {
            for (int i = 1; i < kNumSharedAreas && id == -1; ++i)
                if (gProc.VirtualSharedAddress[i] == nullptr) id = i;
            if (id == -1) return -1;
        } else if (id < 0 || id >= kNumSharedAreas) {
            return -1;
        }
        if (gProc.VirtualSharedAddress[id] == nullptr) {
            char name[32];
            std::snprintf(name, sizeof name, "SharedName%d", id);
            u64 size = static_cast<u64>(gProc.PRam->MaxRamSharedOffSet) + 8;
            if (size > 0xFFFFFFFFu) return -1;
            void* h = nullptr;
            u32 created = 0;
            void* view = CreateSharedArea(name, static_cast<u32>(size), &h, &created);
            if (view == nullptr) return -1;
            gProc.VirtualSharedHandle[id] = static_cast<Win::Handle>(h);
            gProc.VirtualSharedAddress[id] = view;
            auto base = reinterpret_cast<uintptr_t>(view);
            gProc.prfsh_cram[id] = reinterpret_cast<u8*>((base + 7) & ~static_cast<uintptr_t>(7));
            const u32 mapped = Win::mappingSize(gProc.VirtualSharedHandle[id]);
            const u32 slack = static_cast<u32>(gProc.prfsh_cram[id] - static_cast<u8*>(view));
            gProc.prfsh_bytes[id] = mapped > slack ? mapped - slack : 0;
        }
        return id;
    });
}

NXAPI int32_t ValidateSharedId(int32_t id) {
    return edgeValue(0, [&]() -> int32_t {
        if (id < 0 || id >= kNumSharedAreas) return 0;
        if (id == 0 && gProc.PrivateCOM_ComunicationChannel != 0) return 1;
        return gProc.VirtualSharedHandle[id] != nullptr && gProc.VirtualSharedAddress[id] != nullptr;
    });
}

NXAPI void FreeVirtualShared(int32_t unmap) {
    edgeVoid([&] {
        for (int i = 0; i < kNumSharedAreas; ++i) {
            if (unmap && gProc.VirtualSharedAddress[i]) Win::unmapView(gProc.VirtualSharedAddress[i]);
            if (gProc.VirtualSharedHandle[i]) Win::closeHandle(gProc.VirtualSharedHandle[i]);
            gProc.VirtualSharedHandle[i] = nullptr;
            gProc.VirtualSharedAddress[i] = nullptr;
            gProc.prfsh_cram[i] = nullptr;
            gProc.prfsh_bytes[i] = 0;
        }
    });
}

// ---- system and board ------------------------------------------------------------

NXAPI int32_t CheckWinXP(void) {
    return edgeValue(1, [&]() -> int32_t {
        const char* v = std::getenv("NX_PRE_NT");
        return (v != nullptr && std::strcmp(v, "1") == 0) ? 0 : 1;
    });
}

NXAPI uint32_t GetBaseMemAddress(uint32_t* base) {
    return edgeCode([&]() -> uint32_t {
        if (base) *base = 0;
        if (CheckWinXP()) return kErrInitLrbError;
        // The pre-NT memory-key device, played by the board simulator: function 0
        // answers the board memory base; every request fails without a window.
        u32 value = 0;
        if (!Hw::memKeyCall(0, 0, &value, nullptr) || value == 0xFFFFFFFFu) return kErrInitLrbError;
        if (base) *base = value;
        return 0;
    });
}

NXAPI uint32_t GetDpBaseAddress(void) {
    return edgeValue(0, [&]() -> uint32_t {
        u32 base = 0;
        if (GetBaseMemAddress(&base) != 0) return 0;
        return base + 0x1F000;
    });
}

// ---- process attach and detach -------------------------------------------------------

namespace {

// The bound on the detach of a program ended by a stop signal: the program
// ends within a second whatever its threads were waiting for (the stop ends
// their waits, and the shut-down's own waits are shortened, exit_board).
constexpr u32 kSignalDetachBoundMs = 900;
// Of it, the wait for the program's other threads to leave the library,
// and the closes of the channels they held.
constexpr u32 kCallersLeaveMs = 300;
constexpr u32 kOwnChannelsCloseMs = 250;

void processDetach(bool ending);

// A program ended by SIGTERM or SIGINT: its detach, once its other threads
// have left the library (the stop ended their waits, and a call they begin
// now is refused: Edge.h), so that nothing is released under them. The
// sync channels they held are closed first, as their own frees would have
// (those are refused now too). A thread that stays inside leaves everything
// to the process's end, as a kill would: the other programs repair what a
// killed one leaves.
void detachForStopSignal() {
    if (!edgeCallersLeft(kCallersLeaveMs)) return;
    closeOwnChannels(kOwnChannelsCloseMs);
    processDetach(true);
}

}  // namespace

bool NxProcessAttach() {
    if (gProc.attached) return true;
    if (Win::nsAttach() != 0) return false;
    lockState().hTlsINTLev = 0;
    ThreadState& t = threadState();
    t.hTlsLastError = 0;
    t.hTlsComSync = kDefaultSyncChannel;

    gProc.ProcSyncroHandle = Win::createMutex("InterprocSyncro", false);
    if (gProc.ProcSyncroHandle == nullptr) {
        Win::nsDetach();
        return false;
    }
    InstallSoftKey();
    void* h = nullptr;
    u32 created = 0;
    {
        GlobalLock g;
        void* view = CreateSharedArea("HeadRam", kHeadRamBytes, &h, &created);
        if (view != nullptr) {
            gProc.PProc = static_cast<HeadRamArea*>(view);
            gProc.PRam = &gProc.PProc->ram;
            gProc.hHeadRam = static_cast<Win::Handle>(h);
            ++gProc.PProc->attachCount;
            mendOwedQueues();  // this hold's take found the lock abandoned
            // A fresh area holds no I/O table yet: every status byte says "no entry".
            if (created) std::memset(gProc.PRam->io_phis_status, 0xFF, sizeof gProc.PRam->io_phis_status);
        }
    }
    if (gProc.PRam == nullptr) {
        ReleaseSoftKey();
        Win::closeHandle(gProc.ProcSyncroHandle);
        gProc.ProcSyncroHandle = nullptr;
        Win::nsDetach();
        return false;
    }
    InitVirtualShared();
    dropPortReplies();  // none from an earlier attach of this process
    gProc.attached = true;
    Win::detachOnStopSignals(detachForStopSignal, kSignalDetachBoundMs);
    return true;
}

void dropDeadProcessAttach() {
    GlobalLock g;
    // Never below this process's own attach.
    if (gProc.PProc != nullptr && gProc.PProc->attachCount > 1) --gProc.PProc->attachCount;
}

void waitForStopDetach() {
    constexpr u32 kParkMs = 2000, kStepMs = 10;
    if (!Win::stopRequested()) return;
    for (u32 waited = 0; waited < kParkMs; waited += kStepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
}

void NxProcessDetach() {
    waitForStopDetach();
    processDetach(false);
}

// The process's end unmaps what is left mapped in one go; an unmap here
// would only do the same work earlier, with the other processor's address
// translations to flush.
void NxProcessDetachForExit() {
    waitForStopDetach();
    processDetach(true);
}

namespace {

// The detach; `ending`: the process ends right after (its other threads may
// still run inside the library when a stop signal ended it), so every view
// stays mapped and the namespace is left for good.
void processDetach(bool ending) {
    // A stop signal's detach and the one of a program that ends meanwhile
    // (its wait ended by the stop) run one after the other.
    static std::mutex detachMutex;
    std::lock_guard<std::mutex> one(detachMutex);
    if (!gProc.attached) return;
    const bool stopping = ending && Win::processStopping();
    exit_board();
    TerminateChannels();

    u32 remaining = 0;
    {
        // One hold of the lock: a start-up in another process sees this
        // process either still attached with its queue semaphores open, or
        // gone with the area marked not ready if they were the last ones.
        GlobalLock g;
        if (gProc.PProc->attachCount > 0) --gProc.PProc->attachCount;
        remaining = gProc.PProc->attachCount;
        nxReleaseQueues();
    }
    if (remaining > 0) {
        // Pauses with the global lock released (nothing of this thread holds it).
        if (remaining < 3) SetLRBServerExitRequest();
        // The channel server's own detach asks nobody to exit: a program
        // still attached starts a successor, which must not find the
        // request of its predecessor's end.
        if (remaining < 2 && !isChannelServerProcess()) {
            GlobalLock g;
            gProc.PRam->bApplicationServerExitRequest = 1;
            setServerExitEvent(ServerExit::kApplication, true);
        }
        if (!ending) FreeVirtualShared(0);
    } else if (!ending) {
        FreeVirtualShared(1);
    }

    FreeSharedArea(gProc.hRamData, ending ? nullptr : gProc.PRamData);
    gProc.hRamData = nullptr;
    gProc.PRamData = nullptr;
    {
        GlobalLock g;
        gProc.attached = false;
        gProc.queuesReady = false;
        HeadRamArea* view = gProc.PProc;
        // A stopped program's register reads that run uncounted (Edge.h)
        // may still look at the area: its pointer stays.
        if (!stopping) {
            gProc.PProc = nullptr;
            gProc.PRam = nullptr;
        }
        FreeSharedArea(gProc.hHeadRam, ending ? nullptr : view);
        gProc.hHeadRam = nullptr;
    }

    // Ending, another thread may still be inside a channel lock or the
    // global lock (a stop signal ended it there): their handles stay valid
    // until the process's end.
    if (ending) LeaveChannelsCriticalSectionToExit();
    else CloseChannelsCriticalSection();
    ReleaseSoftKey();
    lockState().hTlsINTLev = 0;
    ThreadState& t = threadState();
    t.hTlsLastError = 0;
    t.hTlsComSync = kDefaultSyncChannel;
    if (ending) {
        Win::leaveHandleToExit(gProc.ProcSyncroHandle);
    } else {
        Win::closeHandle(gProc.ProcSyncroHandle);
        gProc.ProcSyncroHandle = nullptr;
    }
    if (!stopping) __atomic_store_n(&gProc.PrivateCOM_ComunicationChannel, 0u, __ATOMIC_RELAXED);  // their route, likewise
    gProc.PrivateCOM_init_board_ERROR = 0;
    gProc.hPrivateComSyncChannel = kNoChannel;
    closeCreditWakes();
    // Last: a start-up waiting for this channel server to end goes on now.
    releaseApplicationServerMarks();
    if (ending) Win::nsDetachForExit();
    else Win::nsDetach();
}

}  // namespace
