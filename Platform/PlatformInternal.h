// Internals shared by the files of the platform layer: the process's
// attachment to its namespace, the named-object area and its records, the
// handle objects and the futex and clock helpers.
//
// Callers: only Platform/*.cpp. Nothing outside Platform/ includes this file.
// Never: hand a Record pointer or an area offset to code above the layer.
#pragma once

#include "Win32.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <pthread.h>
#include <string>

namespace Win::detail {

// ---- named-object area layout ------------------------------------------------
//
// The area "N.objects" is one shared file of the namespace:
//
//   offset  size      what
//   0       128       AreaHeader: magic, layout version, size, table geometry,
//                     the table mutex
//   128     128 x n   Record, n = kRecordCount
//
// Invariants:
//  I1. A record is free when kind == kKindFree; its name is then meaningless.
//  I2. kind is written last when a record is made and first when it is freed,
//      always under the table mutex, so a process that dies inside either step
//      leaves a record that repairTable() can recognise (refs == 0).
//  I3. refs counts the handles of all processes; at 0 the record is freed (a
//      mapping's file is unlinked with it).
//  I4. Futex words (semaphore count, event state) are only changed with atomic
//      operations; every other field only under the table mutex.

constexpr u32 kAreaMagic = 0x424F584Eu;   // "NXOB"
constexpr u32 kAreaVersion = 2;
constexpr u32 kRecordCount = 4096;
constexpr u32 kMaxNameBytes = 63;           // without the terminating zero

enum RecordKind : u32 {
    kKindFree = 0,
    kKindMutex = 1,
    kKindSemaphore = 2,
    kKindEvent = 3,
    kKindMapping = 4,
    kKindZombie = 5,   // a mutex freed while some thread still owned it: never reused
};

// offset size field
//  0     40   mutex        process-shared, robust, recursive pthread mutex
//  40    4    ownerTid     thread id of the owner, 0 when free
//  44    4    levels       the owner's nesting count
//  48    8    reserved
// ownerTid and levels are written only by the owner while it holds the mutex
// (and reset by the next owner after an abandonment).
struct MutexState {
    pthread_mutex_t mutex;
    u32 ownerTid;
    u32 levels;
    u32 reserved[2];
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(sizeof(MutexState) == 56);

// offset size field
//  0     4    count        futex word: the semaphore's count
//  4     4    maximum      highest count
//  8     4    waiters      threads inside a wait (a post skips the wake at 0)
//  12    4    reserved
struct SemaphoreState {
    u32 count;
    i32 maximum;
    u32 waiters;
    u32 reserved;
};
static_assert(sizeof(SemaphoreState) == 16);

// offset size field
//  0     4    signaled     futex word: 1 set, 0 reset
//  4     4    manualReset  1 manual, 0 auto-reset
//  8     4    waiters      threads inside a wait
//  12    4    reserved
struct EventState {
    u32 signaled;
    u32 manualReset;
    u32 waiters;
    u32 reserved;
};
static_assert(sizeof(EventState) == 16);

// offset size field
//  0     4    sizeBytes    size the mapping was created with
//  4     4    reserved
struct MappingState {
    u32 sizeBytes;
    u32 reserved;
};

union RecordState {
    MutexState mutex;
    SemaphoreState semaphore;
    EventState event;
    MappingState mapping;
    u8 raw[56];
};
static_assert(sizeof(RecordState) == 56);

// offset size field
//  0     4    kind     RecordKind
//  4     4    refs     handles open on the object, all processes together
//  8     64   name     zero-terminated, at most kMaxNameBytes bytes
//  72    56   state    by kind
struct Record {
    u32 kind;
    u32 refs;
    char name[kMaxNameBytes + 1];
    RecordState state;
};
static_assert(sizeof(Record) == 128);
static_assert(offsetof(Record, name) == 8);
static_assert(offsetof(Record, state) == 72);

// offset size field
//  0     4    magic        kAreaMagic, written last when the area is built
//  4     4    version      kAreaVersion
//  8     4    sizeBytes    size of the whole area
//  12    4    recordCount  kRecordCount
//  16    4    recordSize   sizeof(Record)
//  20    4    usedRecords  records at or past this index were never used (all
//                          free): raised by allocRecord, never lowered, so a
//                          scan of the table stops there
//  24    8    reserved
//  32    40   tableMutex   process-shared robust mutex guarding the records
//  72    56   reserved
struct AreaHeader {
    u32 magic;
    u32 version;
    u32 sizeBytes;
    u32 recordCount;
    u32 recordSize;
    u32 usedRecords;
    u32 reserved0[2];
    pthread_mutex_t tableMutex;
    u8 reserved1[56];
};
static_assert(sizeof(AreaHeader) == 128);
static_assert(offsetof(AreaHeader, usedRecords) == 20);
static_assert(offsetof(AreaHeader, tableMutex) == 32);

constexpr u32 kAreaBytes = sizeof(AreaHeader) + kRecordCount * sizeof(Record);

// ---- handles -----------------------------------------------------------------

constexpr u32 kObjectMagic = 0x4E58484Eu;   // live handle
constexpr u32 kObjectDead = 0xDEADDEADu;    // closed handle
constexpr u32 kNoIndex = 0xFFFFFFFFu;

struct ObjectArea;

}  // namespace Win::detail

namespace Win {

// One handle of this process. Named objects point at their record in the area;
// unnamed ones own a private record on the heap.
struct Object {
    u32 magic = detail::kObjectMagic;
    u32 kind = detail::kKindFree;
    detail::Record* rec = nullptr;   // null once orphaned by a detach
    u32 index = detail::kNoIndex;    // record index in the area, kNoIndex when private
    int fd = -1;                     // mapping: the open file
    u32 sizeBytes = 0;               // mapping: its size
    bool orphan = false;             // the process detached while this handle was open
};

}  // namespace Win

namespace Win::detail {

// ---- namespace state (Namespace.cpp) -----------------------------------------

// Attaches lazily when the process is not attached; 0 or an error number.
u32 ensureAttached();
// The area of the attached namespace (valid while attached).
AreaHeader* area();
Record* recordAt(u32 index);
// /dev/shm path of "N.<suffix>" of the attached namespace.
std::string shmPath(const std::string& suffix);

// Handles of this process, so a detach can release what is still open.
void registerHandle(Object* object);
void unregisterHandle(Object* object);
// Releases the record references of every open named handle and marks the
// handles orphaned (Sync.cpp walks them at detach).
void orphanAllHandles();

// True when a thread of this process owns a mutex of the area (the area is not
// unmapped at detach then: the robust list links through the area). Scans the
// table; detach is rare, so the lock and unlock paths keep no counter for it.
bool mutexHeldInThisProcess();

// ---- table (ObjectTable.cpp) -------------------------------------------------

// Builds a fresh area in freshly created (all zero) mapped memory of
// kAreaBytes.
void initArea(void* memory);
// 0 when the mapped header describes an area this build can use.
u32 checkArea(const void* memory, u64 fileBytes);

// Holds the table mutex for its lifetime (repairs the table after a dead owner).
class TableLock {
public:
    TableLock();
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Under TableLock: the index of the live record of that name, or kNoIndex.
u32 findRecord(const char* name);
// Under TableLock: a free record (kind still kKindFree), or kNoIndex when full.
u32 allocRecord();
// Under TableLock: drops one reference; frees the record at 0.
void releaseRecord(u32 index);

// 0 when the name is usable for a named object, else kErrorInvalidParameter.
u32 checkName(const char* name);
// "%XX" encoding of every byte outside [A-Za-z0-9_-].
std::string encodeName(const char* name);

void initMutex(MutexState& mutex);

// The calling thread's id: plain thread-local data filled at the first use,
// one thread-local access per call, no first-use guard (every take and
// release of a mutex asks for it).
inline u32 myTid() {
    thread_local constinit u32 tid = 0;
    if (tid == 0) tid = currentThreadId();
    return tid;
}

// Bookkeeping after the calling thread took the mutex (abandoned: from a
// dead owner). Inline: the global lock's every outermost take makes it.
inline void noteLocked(MutexState& m, bool abandoned) {
    const u32 tid = myTid();
    std::atomic_ref<u32> owner(m.ownerTid);
    if (abandoned || owner.load(std::memory_order_relaxed) != tid || m.levels == 0) {
        owner.store(tid, std::memory_order_relaxed);
        m.levels = 1;
    } else {
        ++m.levels;
    }
}

inline bool ownedByMe(const MutexState& m) {
    return std::atomic_ref<u32>(const_cast<u32&>(m.ownerTid)).load(std::memory_order_relaxed) == myTid() &&
           m.levels > 0;
}

// Leaves one level (the caller owns the mutex).
inline void unlockOnce(MutexState& m) {
    if (--m.levels == 0) std::atomic_ref<u32>(m.ownerTid).store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&m.mutex);
}
// Before the last handle of a mutex goes: releases every level this thread
// holds and destroys it (true), or leaves it alone when another thread owns
// it (false: the memory must never be reused).
bool retireMutex(MutexState& mutex);

// ---- clock and futex (Sync.cpp) ----------------------------------------------

timespec monotonicDeadline(u32 timeoutMs);
int futexWait(u32* word, u32 expected, const timespec* absDeadline);
void deliverDeferredSignals();
void futexWake(u32* word);

}  // namespace Win::detail
