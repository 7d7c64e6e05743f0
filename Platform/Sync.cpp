// Mutexes, semaphores and events, named (records of the named-object area)
// or private to the process (a record on the heap), the waits on them and
// closeHandle for every kind of handle.
//
// Callers: the library's global lock (every locked section: hot), the packet
// and port semaphores (every packet), the start-up events (rare).
//
// Mutexes are process-shared robust recursive pthread mutexes: a thread that
// dies owning one hands the next waiter kWaitAbandoned (after
// pthread_mutex_consistent) and the ownership.
// Semaphores and events are 32-bit futex words (shared futex operations):
//   semaphore: count; a wait takes one by compare-and-swap when count > 0
//   event:     1 set, 0 reset; a wait on an auto-reset event swaps 1 -> 0
// Word value 0 always means "not available", so every sleep is a futex wait
// for the value 0. A waiter re-checks after every wake: a spurious wake, or
// a count taken by someone faster, only puts it back to sleep.
// A post changes the word, then wakes every sleeper when the waiter count is
// not 0 (waiters count themselves before their last check), whatever the
// word held before: a poster killed between its change and its wake leaves
// sleepers asleep on a word that is not 0, and the next post wakes them.
//
// Never: report success for a wait that took nothing; destroy a mutex that
// some thread still owns; sleep with the table mutex held.
#include "PlatformInternal.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

#if defined(__SANITIZE_THREAD__)
#define NX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NX_TSAN 1
#endif
#endif

namespace Win::detail {

timespec monotonicDeadline(u32 timeoutMs) {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// The thread sanitizer runs a signal's handler only inside a call it
// intercepts, never in the middle of a raw system call: a wait interrupted by
// a signal makes one such call, so the handler (the stop signals') runs now,
// not when the wait next ends.
void deliverDeferredSignals() {
#ifdef NX_TSAN
    ::usleep(0);
#endif
}

int futexWait(u32* word, u32 expected, const timespec* absDeadline) {
    const int rc = static_cast<int>(::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, absDeadline,
                                              nullptr, FUTEX_BITSET_MATCH_ANY));
    if (rc != 0 && errno == EINTR) {
        deliverDeferredSignals();
        errno = EINTR;
    }
    return rc;
}

void futexWake(u32* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// The process's stop word: 0, then 1 for good once a stop was asked for
// (requestStop). Every sleep of a semaphore or event wait, and every pause,
// of a thread that is not the stop's own also sleeps on it, so a stop wakes
// them all at once; a sleep that starts later finds it set and does not sleep.
u32 gStopWord = 0;
thread_local bool tStopExempt = false;

bool stopSeen() { return !tStopExempt && std::atomic_ref<u32>(gStopWord).load(std::memory_order_acquire) != 0; }

namespace {

// ---- handle checks ---------------------------------------------------------

Object* liveObject(Handle h) {
    if (!h || h->magic != kObjectMagic || h->orphan || !h->rec) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return h;
}

u32* wordOf(Object* o) {
    return o->kind == kKindSemaphore ? &o->rec->state.semaphore.count : &o->rec->state.event.signaled;
}
u32* waitersOf(Object* o) {
    return o->kind == kKindSemaphore ? &o->rec->state.semaphore.waiters : &o->rec->state.event.waiters;
}

// Takes the object when it is available: one count of a semaphore, the set
// state of an auto-reset event (a manual-reset event stays set).
bool tryTake(Object* o) {
    std::atomic_ref<u32> word(*wordOf(o));
    if (o->kind == kKindEvent) {
        if (o->rec->state.event.manualReset) return word.load() != 0;
        u32 one = 1;
        return word.compare_exchange_strong(one, 0);
    }
    u32 v = word.load();
    while (v > 0)
        if (word.compare_exchange_weak(v, v - 1)) return true;
    return false;
}

// ---- creation ----------------------------------------------------------------

using InitFn = void (*)(Record&, const void* arg);

// Opens the named object of that kind, or (init not null) creates it. Null
// with lastError on failure; lastError kErrorAlreadyExists when create found it.
Handle openOrCreate(const char* name, u32 kind, InitFn init, const void* arg) {
    if (const u32 e = checkName(name)) {
        setLastError(e);
        return nullptr;
    }
    if (const u32 e = ensureAttached()) {
        setLastError(e);
        return nullptr;
    }
    auto* o = new Object;
    o->kind = kind;
    bool created = false;
    {
        TableLock table;
        u32 error = 0;
        if (!table.ok()) {
            error = kErrorInvalidHandle;
        } else if (const u32 i = findRecord(name); i != kNoIndex) {
            Record* r = recordAt(i);
            if (r->kind != kind) {
                error = kErrorInvalidHandle;   // the name belongs to another kind of object
            } else {
                ++r->refs;
                o->index = i;
                o->rec = r;
            }
        } else if (!init) {
            error = kErrorFileNotFound;
        } else if (const u32 j = allocRecord(); j == kNoIndex) {
            error = kErrorNotEnoughMemory;
        } else {
            Record* r = recordAt(j);
            std::memset(r->name, 0, sizeof r->name);
            std::memcpy(r->name, name, std::strlen(name));
            std::memset(&r->state, 0, sizeof r->state);
            init(*r, arg);
            r->refs = 1;
            std::atomic_ref<u32>(r->kind).store(kind);   // I2: last
            o->index = j;
            o->rec = r;
            created = true;
        }
        if (error) {
            delete o;
            setLastError(error);
            return nullptr;
        }
    }
    registerHandle(o);
    setLastError(init && !created ? kErrorAlreadyExists : kErrorSuccess);
    return o;
}

Handle createPrivate(u32 kind, InitFn init, const void* arg) {
    auto* r = new Record{};
    init(*r, arg);
    r->refs = 1;
    r->kind = kind;
    auto* o = new Object;
    o->kind = kind;
    o->rec = r;
    registerHandle(o);
    setLastError(kErrorSuccess);
    return o;
}

struct MutexArgs {
    bool initialOwner;
};
void initMutexRecord(Record& r, const void* arg) {
    initMutex(r.state.mutex);
    if (static_cast<const MutexArgs*>(arg)->initialOwner &&
        pthread_mutex_trylock(&r.state.mutex.mutex) == 0)
        noteLocked(r.state.mutex, false);
}

struct SemaphoreArgs {
    i32 initial, maximum;
};
void initSemaphoreRecord(Record& r, const void* arg) {
    const auto* a = static_cast<const SemaphoreArgs*>(arg);
    r.state.semaphore.count = static_cast<u32>(a->initial);
    r.state.semaphore.maximum = a->maximum;
}

struct EventArgs {
    bool manualReset, initialState;
};
void initEventRecord(Record& r, const void* arg) {
    const auto* a = static_cast<const EventArgs*>(arg);
    r.state.event.manualReset = a->manualReset ? 1 : 0;
    r.state.event.signaled = a->initialState ? 1 : 0;
}

// ---- waits -------------------------------------------------------------------

// Sections under a mutex are a few hundred instructions (queue and channel
// changes): a taker that finds it owned tries again for a few microseconds
// before it sleeps, so a busy lock costs neither side a futex call nor a
// context switch. An owner that was preempted costs the spin, then the sleep.
constexpr u32 kMutexSpins = 128;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The owner's thread id in the lock word of a robust mutex (glibc keeps it
// in the first int of the mutex, with the kernel's waiters and owner-died
// bits above FUTEX_TID_MASK); 0 while nobody owns it.
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0);
inline bool lockWordFree(pthread_mutex_t* m) {
    return (std::atomic_ref<int>(m->__data.__lock).load(std::memory_order_relaxed) & FUTEX_TID_MASK) == 0;
}

// Between tries the spinner only reads the lock word: a failed try is an
// exchange that takes the word's cache line from the owner, who then waits
// for it again to release the lock, once for each spinner.
int lockSpinning(pthread_mutex_t* m) {
    int rc = pthread_mutex_trylock(m);  // also the recursive take of its owner
    for (u32 k = 0; rc == EBUSY && k < kMutexSpins; ++k) {
        cpuRelax();
        if (lockWordFree(m)) rc = pthread_mutex_trylock(m);
    }
    return rc == EBUSY ? pthread_mutex_lock(m) : rc;
}

// The result of a take of the mutex that gave rc, with the owner's
// bookkeeping of a take that succeeded.
u32 tookMutex(MutexState& state, int rc) {
    switch (rc) {
    case 0:
        noteLocked(state, false);
        return kWaitObject0;
    case EOWNERDEAD:
        pthread_mutex_consistent(&state.mutex);
        noteLocked(state, true);
        return kWaitAbandoned;
    case EBUSY:
    case ETIMEDOUT:
        return kWaitTimeout;
    default:
        setLastError(kErrorInvalidHandle);
        return kWaitFailed;
    }
}

u32 waitMutex(Object* o, u32 timeoutMs) {
    MutexState& state = o->rec->state.mutex;
    pthread_mutex_t* m = &state.mutex;
    int rc;
    if (timeoutMs == kInfinite) {
        rc = lockSpinning(m);
    } else if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(m);
    } else {
#ifdef NX_TSAN
        // The thread sanitizer knows neither pthread_mutex_clocklock nor an
        // abandoned mutex out of pthread_mutex_timedlock: poll with trylock.
        const u32 start = tickCount();
        while ((rc = pthread_mutex_trylock(m)) == EBUSY && tickCount() - start < timeoutMs)
            sleepMs(1);
#else
        const timespec ts = monotonicDeadline(timeoutMs);
        rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts);
#endif
    }
    return tookMutex(state, rc);
}

int sleepOnAny(Object* const* objs, u32 count, const timespec* deadline);

u32 waitCounted(Object* o, u32 timeoutMs) {
    if (tryTake(o)) return kWaitObject0;
    if (timeoutMs == 0 || stopSeen()) return kWaitTimeout;
    const timespec deadline = timeoutMs == kInfinite ? timespec {} : monotonicDeadline(timeoutMs);
    const timespec* dl = timeoutMs == kInfinite ? nullptr : &deadline;
    std::atomic_ref<u32> waiters(*waitersOf(o));
    for (;;) {
        waiters.fetch_add(1);
        if (tryTake(o)) {
            waiters.fetch_sub(1);
            return kWaitObject0;
        }
        Object* one[1] = {o};
        const int err = sleepOnAny(one, 1, dl);
        waiters.fetch_sub(1);
        if (tryTake(o)) return kWaitObject0;
        if (err == ETIMEDOUT || stopSeen()) return kWaitTimeout;
        if (err != 0 && err != EAGAIN && err != EINTR) {
            setLastError(kErrorInvalidHandle);
            return kWaitFailed;
        }
    }
}

struct FutexWaitv {
    u64 val;
    u64 uaddr;
    u32 flags;
    u32 reserved;
};
static_assert(sizeof(FutexWaitv) == 24);

// 0 woken (or values changed), ETIMEDOUT, or another errno. The process's
// stop word is one more of the words slept on (the stop's own thread
// excepted).
int sleepOnAny(Object* const* objs, u32 count, const timespec* deadline) {
    FutexWaitv w[kMaxWaitObjects + 1];
    for (u32 i = 0; i < count; ++i) {
        w[i].val = 0;
        w[i].uaddr = reinterpret_cast<u64>(wordOf(objs[i]));
        w[i].flags = FUTEX_32;   // shared: no private flag
        w[i].reserved = 0;
    }
    u32 n = count;
    if (!tStopExempt) {
        w[n].val = 0;
        w[n].uaddr = reinterpret_cast<u64>(&gStopWord);
        w[n].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
        w[n].reserved = 0;
        ++n;
    }
    const long rc = ::syscall(SYS_futex_waitv, w, n, 0, deadline, CLOCK_MONOTONIC);
    if (rc >= 0) return 0;
    const int err = errno;
    if (err == EINTR) deliverDeferredSignals();
    if (err == EAGAIN || err == EINTR) return 0;
    if (err == ENOSYS) {
        // A kernel without waits on many words: poll in short steps.
        timespec step {0, 1000000};
        nanosleep(&step, nullptr);
        if (deadline) {
            timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline->tv_sec ||
                (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
                return ETIMEDOUT;
        }
        return 0;
    }
    return err;
}

// A mutex handle closed while a thread owns it cannot be destroyed; see
// releaseRecord(). The same holds for a private one.
void closePrivateMutex(Object* o) {
    if (retireMutex(o->rec->state.mutex)) delete o->rec;   // else left in place for good
}

}  // namespace
}  // namespace Win::detail

namespace Win {

using namespace detail;

Handle createMutex(const char* name, bool initialOwner) {
    const MutexArgs args {initialOwner};
    if (!name) return createPrivate(kKindMutex, initMutexRecord, &args);
    return openOrCreate(name, kKindMutex, initMutexRecord, &args);
}

Handle openMutex(const char* name) { return openOrCreate(name, kKindMutex, nullptr, nullptr); }

bool releaseMutex(Handle mutex) {
    Object* o = liveObject(mutex);
    if (!o) return false;
    if (o->kind != kKindMutex) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    if (!ownedByMe(o->rec->state.mutex)) {
        setLastError(kErrorNotOwner);
        return false;
    }
    unlockOnce(o->rec->state.mutex);
    return true;
}

bool mutexUnowned(Handle mutex) {
    Object* o = liveObject(mutex);
    if (!o || o->kind != kKindMutex) return false;
    const MutexState& m = o->rec->state.mutex;
    return std::atomic_ref<u32>(const_cast<u32&>(m.ownerTid)).load(std::memory_order_acquire) == 0;
}

Handle createSemaphore(const char* name, i32 initialCount, i32 maximumCount) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    const SemaphoreArgs args {initialCount, maximumCount};
    if (!name) return createPrivate(kKindSemaphore, initSemaphoreRecord, &args);
    return openOrCreate(name, kKindSemaphore, initSemaphoreRecord, &args);
}

Handle openSemaphore(const char* name) { return openOrCreate(name, kKindSemaphore, nullptr, nullptr); }

bool releaseSemaphore(Handle semaphore, i32 count, i32* previousCount) {
    Object* o = liveObject(semaphore);
    if (!o) return false;
    if (o->kind != kKindSemaphore) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    if (count <= 0) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    SemaphoreState& st = o->rec->state.semaphore;
    std::atomic_ref<u32> word(st.count);
    u32 v = word.load();
    do {
        if (static_cast<i64>(v) + count > st.maximum) {
            setLastError(kErrorTooManyPosts);
            return false;
        }
    } while (!word.compare_exchange_weak(v, v + static_cast<u32>(count)));
    if (previousCount) *previousCount = static_cast<i32>(v);
    // Also when the count was not 0 already: the post that raised it from 0
    // may have been cut short by its process's death before its wake.
    if (std::atomic_ref<u32>(st.waiters).load() != 0) futexWake(&st.count);
    return true;
}

Handle createEvent(const char* name, bool manualReset, bool initialState) {
    const EventArgs args {manualReset, initialState};
    if (!name) return createPrivate(kKindEvent, initEventRecord, &args);
    return openOrCreate(name, kKindEvent, initEventRecord, &args);
}

Handle openEvent(const char* name) { return openOrCreate(name, kKindEvent, nullptr, nullptr); }

bool setEvent(Handle event) {
    Object* o = liveObject(event);
    if (!o) return false;
    if (o->kind != kKindEvent) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    EventState& st = o->rec->state.event;
    // Also when it was set already (as for a semaphore's count above).
    std::atomic_ref<u32>(st.signaled).store(1);
    if (std::atomic_ref<u32>(st.waiters).load() != 0) futexWake(&st.signaled);
    return true;
}

bool resetEvent(Handle event) {
    Object* o = liveObject(event);
    if (!o) return false;
    if (o->kind != kKindEvent) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    std::atomic_ref<u32>(o->rec->state.event.signaled).store(0);
    return true;
}

bool eventSet(Handle event) {
    Object* o = liveObject(event);
    if (!o || o->kind != kKindEvent) return false;
    return std::atomic_ref<u32>(o->rec->state.event.signaled).load(std::memory_order_relaxed) != 0;
}

u32 takeMutex(Handle mutex) {
    Object* o = mutex;
    if (o == nullptr || o->magic != kObjectMagic || o->orphan || o->rec == nullptr || o->kind != kKindMutex)
        return waitOne(mutex, kInfinite);  // its failure, with its last error
    MutexState& state = o->rec->state.mutex;
    const int rc = pthread_mutex_trylock(&state.mutex);
    if (rc == EBUSY) return waitMutex(o, kInfinite);
    return tookMutex(state, rc);
}

u32 waitOne(Handle object, u32 timeoutMs) {
    Object* o = liveObject(object);
    if (!o) return kWaitFailed;
    switch (o->kind) {
    case kKindMutex: return waitMutex(o, timeoutMs);
    case kKindSemaphore:
    case kKindEvent: return waitCounted(o, timeoutMs);
    default: setLastError(kErrorInvalidHandle); return kWaitFailed;
    }
}

u32 waitAny(u32 count, const Handle* objects, u32 timeoutMs) {
    if (count == 0 || count > kMaxWaitObjects || !objects) {
        setLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    Object* objs[kMaxWaitObjects];
    for (u32 i = 0; i < count; ++i) {
        objs[i] = liveObject(objects[i]);
        if (!objs[i]) return kWaitFailed;
        if (objs[i]->kind != kKindSemaphore && objs[i]->kind != kKindEvent) {
            setLastError(kErrorInvalidParameter);   // only semaphores and events
            return kWaitFailed;
        }
    }
    auto takeFirst = [&]() -> u32 {
        for (u32 i = 0; i < count; ++i)
            if (tryTake(objs[i])) return i;
        return kNoIndex;
    };
    if (const u32 i = takeFirst(); i != kNoIndex) return kWaitObject0 + i;
    if (timeoutMs == 0 || stopSeen()) return kWaitTimeout;
    const timespec deadline = timeoutMs == kInfinite ? timespec {} : monotonicDeadline(timeoutMs);
    const timespec* dl = timeoutMs == kInfinite ? nullptr : &deadline;
    for (;;) {
        for (u32 i = 0; i < count; ++i) std::atomic_ref<u32>(*waitersOf(objs[i])).fetch_add(1);
        u32 taken = takeFirst();
        int err = 0;
        if (taken == kNoIndex) err = sleepOnAny(objs, count, dl);
        for (u32 i = 0; i < count; ++i) std::atomic_ref<u32>(*waitersOf(objs[i])).fetch_sub(1);
        if (taken == kNoIndex) taken = takeFirst();
        if (taken != kNoIndex) return kWaitObject0 + taken;
        if (err == ETIMEDOUT || stopSeen()) return kWaitTimeout;
        if (err != 0) {
            setLastError(kErrorInvalidHandle);
            return kWaitFailed;
        }
    }
}

bool sleepOnWord(u32* word, u32 expected, u32 timeoutMs) {
    const timespec deadline = timeoutMs == kInfinite ? timespec {} : monotonicDeadline(timeoutMs);
    const int rc = futexWait(word, expected, timeoutMs == kInfinite ? nullptr : &deadline);
    return rc == 0 || errno != ETIMEDOUT;
}

void wakeWord(u32* word) { futexWake(word); }

void requestStop() {
    if (std::atomic_ref<u32>(gStopWord).exchange(1, std::memory_order_acq_rel) == 0)
        ::syscall(SYS_futex, &gStopWord, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool stopRequested() { return stopSeen(); }

void exemptThreadFromStop() { tStopExempt = true; }

bool pauseMs(u32 ms) {
    if (stopSeen()) return false;
    if (tStopExempt) {
        sleepMs(ms);
        return true;
    }
    const timespec deadline = monotonicDeadline(ms);
    for (;;) {
        const long rc = ::syscall(SYS_futex, &gStopWord, FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr,
                                  FUTEX_BITSET_MATCH_ANY);
        if (rc != 0 && errno == EINTR) deliverDeferredSignals();
        if (stopSeen()) return false;
        if (rc != 0 && errno == ETIMEDOUT) return true;
    }
}

void leaveHandleToExit(Handle object) {
    if (object && object->magic == kObjectMagic) unregisterHandle(object);
}

bool closeHandle(Handle object) {
    if (!object || object->magic != kObjectMagic) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    Object* o = object;
    unregisterHandle(o);
    if (!o->orphan) {
        if (o->index != kNoIndex) {
            TableLock table;
            if (table.ok()) releaseRecord(o->index);
        } else if (o->kind == kKindMutex) {
            closePrivateMutex(o);
        } else {
            delete o->rec;
        }
        if (o->fd >= 0) ::close(o->fd);
    }
    o->magic = kObjectDead;
    delete o;
    return true;
}

}  // namespace Win
