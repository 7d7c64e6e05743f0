// The kernel stand-in's synchronisation and threads: spin locks, semaphores,
// events and the waits on them (futex words in the objects themselves),
// system threads with their thread objects and handles, object references,
// thread priorities, the interrupt and system time.
//
// Callers: drivers (a spin lock per queue operation, a semaphore wait every
// sampling period of a driver thread, thread start and end at load and
// unload). Never: free a thread object that a handle or a reference still
// names; return from a wait before its time-out without the object signalled
// (apart from the time-out itself).
#include "KernelHost.h"
#include "KernelInternal.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

struct _KTHREAD {
    DISPATCHER_HEADER Header;  // SignalState 1 once the thread has ended
    std::atomic<i32> refs{1};
    std::atomic<KPRIORITY> priority{8};
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    bool system = false;
};

struct _OBJECT_TYPE {
    const char* name;
};

namespace {

_OBJECT_TYPE gThreadType{"Thread"};
POBJECT_TYPE gThreadTypePtr = &gThreadType;

LONG atomicLoad(volatile LONG* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

// Thread objects known to the object manager (ObDereferenceObject of any
// other pointer is refused, not followed).
struct Objects {
    std::mutex m;
    std::set<KTHREAD*> threads;
    std::map<uintptr_t, KTHREAD*> handles;
    uintptr_t nextHandle = 0x104;
};
Objects& objects() {
    static Objects* o = new Objects;  // never destroyed: threads may end at exit
    return *o;
}
std::atomic<u32> gLiveSystemThreads{0};

KTHREAD* newThreadObject(bool system) {
    auto* t = new KTHREAD;
    t->Header.Type = Kern::kKindThread;
    t->Header.SignalState = 0;
    t->system = system;
    std::lock_guard<std::mutex> g(objects().m);
    objects().threads.insert(t);
    return t;
}

void derefThread(KTHREAD* t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        std::lock_guard<std::mutex> g(objects().m);
        objects().threads.erase(t);
    }
    delete t;
}

bool knownThread(KTHREAD* t) {
    std::lock_guard<std::mutex> g(objects().m);
    return objects().threads.count(t) != 0;
}

thread_local KTHREAD* tCurrent = nullptr;

// The thread object of a thread the kernel did not start (a host connection
// thread, a test's thread), made on first use and released at its exit.
struct ForeignThread {
    KTHREAD* t = nullptr;
    ~ForeignThread() {
        if (t == nullptr) return;
        __atomic_store_n(&t->Header.SignalState, 1, __ATOMIC_RELEASE);
        Kern::futexWakeAll(&t->Header.SignalState);
        derefThread(t);
    }
};
thread_local ForeignThread tForeign;

// Marks a system thread ended when its routine returns or it calls
// PsTerminateSystemThread (the unwind of pthread_exit runs this too).
struct ThreadEnd {
    KTHREAD* t;
    ~ThreadEnd() {
        gLiveSystemThreads.fetch_sub(1);
        __atomic_store_n(&t->Header.SignalState, 1, __ATOMIC_RELEASE);
        Kern::futexWakeAll(&t->Header.SignalState);
        tCurrent = nullptr;
        derefThread(t);
    }
};

void* threadMain(void* p) {
    auto* t = static_cast<KTHREAD*>(p);
    tCurrent = t;
    ThreadEnd end{t};
    t->routine(t->context);
    return nullptr;
}

// One attempt to take a dispatcher object; *observed is the state seen.
bool tryTake(DISPATCHER_HEADER* h, LONG* observed) {
    LONG c = atomicLoad(&h->SignalState);
    switch (h->Type) {
        case Kern::kKindSemaphore:
            while (c > 0) {
                if (__atomic_compare_exchange_n(&h->SignalState, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                    return true;
            }
            break;
        case Kern::kKindSynchronizationEvent:
            while (c != 0) {
                if (__atomic_compare_exchange_n(&h->SignalState, &c, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                    return true;
            }
            break;
        default:  // notification events and threads: signalled stays signalled
            if (c != 0) return true;
            break;
    }
    *observed = c;
    return false;
}

}  // namespace

namespace Kern {

void futexWait(volatile LONG* word, LONG expected, const u64* deadline100ns) {
    timespec rel{};
    timespec* relp = nullptr;
    if (deadline100ns != nullptr) {
        const u64 now = interruptTime100ns();
        if (now >= *deadline100ns) return;
        u64 left = *deadline100ns - now;
        if (left > 10ull * 1000 * 1000 * 10) left = 10ull * 1000 * 1000 * 10;  // re-check every 10 s
        rel.tv_sec = static_cast<time_t>(left / 10000000ull);
        rel.tv_nsec = static_cast<long>((left % 10000000ull) * 100);
        relp = &rel;
    }
    syscall(SYS_futex, const_cast<LONG*>(word), FUTEX_WAIT_PRIVATE, expected, relp, nullptr, 0);
}

void futexWakeAll(volatile LONG* word) { futexWake(word, INT_MAX); }

void futexWake(volatile LONG* word, int count) {
    syscall(SYS_futex, const_cast<LONG*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

u32 liveSystemThreads() { return gLiveSystemThreads.load(); }

}  // namespace Kern

extern "C" {

POBJECT_TYPE* PsThreadType = &gThreadTypePtr;

// ---- spin locks ----------------------------------------------------------------------

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    if (OldIrql) *OldIrql = PASSIVE_LEVEL;
    for (u32 spins = 0;; ++spins) {
        if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0 &&
            __atomic_exchange_n(SpinLock, 1, __ATOMIC_ACQUIRE) == 0)
            return;
        if (spins > 64) sched_yield();
    }
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

KIRQL KeGetCurrentIrql(VOID) { return PASSIVE_LEVEL; }

// ---- semaphores and events -------------------------------------------------------------

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    Semaphore->Header.Type = Kern::kKindSemaphore;
    Semaphore->Limit = Limit > 0 ? Limit : 1;
    __atomic_store_n(&Semaphore->Header.SignalState, Count < 0 ? 0 : Count, __ATOMIC_RELEASE);
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
    LONG c = atomicLoad(&Semaphore->Header.SignalState);
    for (;;) {
        if (Adjustment <= 0 || c > Semaphore->Limit - Adjustment) {
            Kern::trace("semaphore %p: release by %d over its limit %d refused", static_cast<void*>(Semaphore),
                        Adjustment, Semaphore->Limit);
            return c;
        }
        if (__atomic_compare_exchange_n(&Semaphore->Header.SignalState, &c, c + Adjustment, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    Kern::futexWake(&Semaphore->Header.SignalState, Adjustment);
    return c;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) { return atomicLoad(&Semaphore->Header.SignalState); }

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header.Type = Type == SynchronizationEvent ? Kern::kKindSynchronizationEvent : Kern::kKindNotificationEvent;
    __atomic_store_n(&Event->Header.SignalState, State ? 1 : 0, __ATOMIC_RELEASE);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    const LONG prev = __atomic_exchange_n(&Event->Header.SignalState, 1, __ATOMIC_ACQ_REL);
    Kern::futexWakeAll(&Event->Header.SignalState);
    return prev;
}

VOID KeClearEvent(PRKEVENT Event) { __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_RELEASE); }

LONG KeResetEvent(PRKEVENT Event) { return __atomic_exchange_n(&Event->Header.SignalState, 0, __ATOMIC_ACQ_REL); }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    if (Object == nullptr) return STATUS_INVALID_PARAMETER;
    auto* h = static_cast<DISPATCHER_HEADER*>(Object);
    u64 deadline = 0;
    const bool timed = Kern::deadlineOf(Timeout, &deadline);
    for (;;) {
        LONG seen = 0;
        if (tryTake(h, &seen)) return STATUS_SUCCESS;
        if (timed && Kern::interruptTime100ns() >= deadline) return STATUS_TIMEOUT;
        Kern::futexWait(&h->SignalState, seen, timed ? &deadline : nullptr);
    }
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    u64 deadline = 0;
    if (!Kern::deadlineOf(Interval, &deadline)) return STATUS_INVALID_PARAMETER;
    volatile LONG never = 0;
    while (Kern::interruptTime100ns() < deadline) Kern::futexWait(&never, 0, &deadline);
    return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    const u64 end = Kern::interruptTime100ns() + static_cast<u64>(MicroSeconds) * 10u;
    while (Kern::interruptTime100ns() < end) {
    }
}

// ---- threads and objects -------------------------------------------------------------------

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    KTHREAD* t = newThreadObject(true);
    t->routine = StartRoutine;
    t->context = StartContext;
    t->refs.store(3);  // the handle, the running thread, this call until the start is settled
    uintptr_t handle = 0;
    {
        std::lock_guard<std::mutex> g(objects().m);
        handle = objects().nextHandle;
        objects().nextHandle += 4;
        objects().handles[handle] = t;
    }
    gLiveSystemThreads.fetch_add(1);
    pthread_t th{};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&th, &attr, threadMain, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        gLiveSystemThreads.fetch_sub(1);
        {
            std::lock_guard<std::mutex> g(objects().m);
            objects().handles.erase(handle);
        }
        t->refs.store(1);
        derefThread(t);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = reinterpret_cast<HANDLE>(handle);
    if (ClientId) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(getpid()));
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(handle);
    }
    derefThread(t);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    if (tCurrent == nullptr) {
        Kern::trace("PsTerminateSystemThread outside a system thread: ignored");
        // Not a system thread: nothing to end (the real kernel refuses too).
        pthread_exit(nullptr);
    }
    pthread_exit(nullptr);
}

PKTHREAD KeGetCurrentThread(VOID) {
    if (tCurrent != nullptr) return tCurrent;
    if (tForeign.t == nullptr) tForeign.t = newThreadObject(false);
    return tForeign.t;
}

PETHREAD PsGetCurrentThread(VOID) { return KeGetCurrentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    if (Thread == nullptr) return 0;
    // Priorities are best effort here: recorded, not applied (a user process
    // cannot raise its threads to real-time priorities).
    return Thread->priority.exchange(Priority);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    if (Object == nullptr) return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    if (ObjectType != nullptr && ObjectType != gThreadTypePtr) return STATUS_OBJECT_TYPE_MISMATCH;
    std::lock_guard<std::mutex> g(objects().m);
    auto it = objects().handles.find(reinterpret_cast<uintptr_t>(Handle));
    if (it == objects().handles.end()) return STATUS_INVALID_HANDLE;
    it->second->refs.fetch_add(1);
    *Object = it->second;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = THREAD_ALL_ACCESS;
    }
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
    auto* t = static_cast<KTHREAD*>(Object);
    if (Object == nullptr || !knownThread(t)) return 0;
    return t->refs.fetch_add(1) + 1;
}

LONG_PTR ObDereferenceObject(PVOID Object) {
    auto* t = static_cast<KTHREAD*>(Object);
    if (Object == nullptr || !knownThread(t)) {
        Kern::trace("ObDereferenceObject of an unknown object %p ignored", Object);
        return 0;
    }
    const i32 left = t->refs.load() - 1;
    derefThread(t);
    return left;
}

NTSTATUS ZwClose(HANDLE Handle) {
    KTHREAD* t = nullptr;
    {
        std::lock_guard<std::mutex> g(objects().m);
        auto it = objects().handles.find(reinterpret_cast<uintptr_t>(Handle));
        if (it == objects().handles.end()) return STATUS_INVALID_HANDLE;
        t = it->second;
        objects().handles.erase(it);
    }
    derefThread(t);
    return STATUS_SUCCESS;
}

// ---- time ------------------------------------------------------------------------------------

ULONGLONG KeQueryInterruptTime(VOID) { return Kern::interruptTime100ns(); }

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    if (CurrentTime == nullptr) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    CurrentTime->QuadPart = 116444736000000000ll + static_cast<i64>(ts.tv_sec) * 10000000ll + ts.tv_nsec / 100;
}

}  // extern "C"
