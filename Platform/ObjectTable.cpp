// The named-object table: building and checking the area "N.objects", the
// table mutex, finding, allocating and freeing records, name checks and the
// encoding of names into file names.
//
// Callers: Namespace.cpp at attach, Sync.cpp and Mapping.cpp on every create,
// open and close (never on a wait).
// Never: touch an area whose header names another layout; leave a record
// half made (see I2 in PlatformInternal.h); build a file name from raw bytes.
#include "PlatformInternal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

namespace Win::detail {

void initMutex(MutexState& m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    m.ownerTid = 0;
    m.levels = 0;
}

bool retireMutex(MutexState& m) {
    if (!ownedByMe(m)) {
        const int rc = pthread_mutex_trylock(&m.mutex);
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&m.mutex);
            noteLocked(m, true);
        } else if (rc == 0) {
            noteLocked(m, false);
        } else {
            return false;
        }
    }
    while (m.levels > 0) unlockOnce(m);
    pthread_mutex_destroy(&m.mutex);
    return true;
}

namespace {

void initTableMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

Record* records() {
    return reinterpret_cast<Record*>(reinterpret_cast<u8*>(area()) + sizeof(AreaHeader));
}

// The end of the records ever used; a damaged value counts as the whole table.
u32 usedRecordBound() {
    const u32 n = std::atomic_ref<u32>(area()->usedRecords).load(std::memory_order_acquire);
    return n <= kRecordCount ? n : kRecordCount;
}

void freeRecord(Record& r) {
    const u32 kind = r.kind;
    r.kind = kKindFree;   // I2: first when freeing
    if (kind == kKindMapping) {
        const std::string path = shmPath("map." + encodeName(r.name));
        ::unlink(path.c_str());
    }
    r.refs = 0;
    std::memset(r.name, 0, sizeof r.name);
    std::memset(&r.state, 0, sizeof r.state);
}

// A process died holding the table mutex: records it was making or freeing
// have refs 0 (I2); free them so they can be used again.
void repairTable() {
    Record* rs = records();
    for (u32 i = 0, n = usedRecordBound(); i < n; ++i) {
        Record& r = rs[i];
        if (r.kind != kKindFree && r.kind != kKindZombie && r.refs == 0) freeRecord(r);
        if (r.kind > kKindZombie) freeRecord(r);
    }
}

}  // namespace

// The memory is a fresh file (all zero): only the header is written, so the
// records' pages are touched when they are first used.
void initArea(void* memory) {
    auto* h = new (memory) AreaHeader{};
    h->version = kAreaVersion;
    h->sizeBytes = kAreaBytes;
    h->recordCount = kRecordCount;
    h->recordSize = sizeof(Record);
    initTableMutex(&h->tableMutex);
    std::atomic_ref<u32>(h->magic).store(kAreaMagic, std::memory_order_release);
}

u32 checkArea(const void* memory, u64 fileBytes) {
    if (fileBytes < sizeof(AreaHeader)) return kErrorBadVersion;
    AreaHeader h;
    std::memcpy(&h, memory, sizeof h);
    if (h.magic != kAreaMagic || h.version != kAreaVersion || h.sizeBytes != kAreaBytes ||
        h.recordCount != kRecordCount || h.recordSize != sizeof(Record) || fileBytes < kAreaBytes)
        return kErrorBadVersion;
    return 0;
}

TableLock::TableLock() {
    AreaHeader* h = area();
    if (!h) return;
    const int rc = pthread_mutex_lock(&h->tableMutex);
    if (rc == 0) {
        ok_ = true;
    } else if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&h->tableMutex);
        ok_ = true;
        repairTable();
    }
}

TableLock::~TableLock() {
    if (ok_) pthread_mutex_unlock(&area()->tableMutex);
}

Record* recordAt(u32 index) { return index < kRecordCount ? &records()[index] : nullptr; }

bool mutexHeldInThisProcess() {
    Record* rs = records();
    for (u32 i = 0, n = usedRecordBound(); i < n; ++i) {
        const u32 kind = rs[i].kind;
        if (kind != kKindMutex && kind != kKindZombie) continue;
        const MutexState& m = rs[i].state.mutex;
        const u32 owner = std::atomic_ref<u32>(const_cast<u32&>(m.ownerTid)).load(std::memory_order_relaxed);
        if (owner == 0 || m.levels == 0) continue;
        // A thread id is a thread of this process when it is listed under /proc/self/task.
        const std::string task = "/proc/self/task/" + std::to_string(owner);
        if (::access(task.c_str(), F_OK) == 0) return true;
    }
    return false;
}

// Names of one family differ mostly at their end ("S_GEN17", "S_GEN18"): a
// record is passed over by its terminator's place and the name's last
// character before its bytes are compared, so a start-up that makes and opens
// some hundreds of objects does not compare their common prefixes again and
// again. The same match as strncmp over the name field.
//
// A process opens the objects another one made mostly in the order they
// were made (the semaphores of the ports, the channels' mutexes): the record
// after the one found last is looked at first. Live records have distinct
// names (a creation looks for the name first, under the table's lock), so
// the record found there is the one a scan finds.
namespace {
// A hint only (checked before use), shared by the threads of every namespace.
std::atomic<u32> gLastFound{0};
}  // namespace

u32 findRecord(const char* name) {
    Record* rs = records();
    const size_t len = ::strnlen(name, sizeof rs[0].name);
    if (len == sizeof rs[0].name) return kNoIndex;  // longer than any stored name
    const u32 n = usedRecordBound();
    auto matches = [&](u32 i) {
        const u32 kind = rs[i].kind;
        if (kind == kKindFree || kind == kKindZombie) return false;
        const char* stored = rs[i].name;
        if (stored[len] != 0 || (len > 0 && stored[len - 1] != name[len - 1])) return false;
        return std::memcmp(stored, name, len) == 0;
    };
    const u32 next = gLastFound.load(std::memory_order_relaxed) + 1;
    if (next < n && matches(next)) {
        gLastFound.store(next, std::memory_order_relaxed);
        return next;
    }
    for (u32 i = 0; i < n; ++i)
        if (matches(i)) {
            gLastFound.store(i, std::memory_order_relaxed);
            return i;
        }
    return kNoIndex;
}

// The search starts at the lowest record this process may find free (past
// the one it took last, back at one it freed), so records made one after
// another are found in one step each instead of after every record in use,
// and the records in use stay packed at the front (the table's lock is held;
// a record freed below by another process is found again after the wrap).
namespace {
// A hint only, as gLastFound.
std::atomic<u32> gFirstMaybeFree{0};
}  // namespace

u32 allocRecord() {
    Record* rs = records();
    // A table made afresh (or another namespace's) starts at its front.
    u32 from = gFirstMaybeFree.load(std::memory_order_relaxed);
    if (from > usedRecordBound()) from = 0;
    for (u32 k = 0; k < kRecordCount; ++k) {
        const u32 i = (from + k) % kRecordCount;
        if (rs[i].kind != kKindFree) continue;
        if (i >= usedRecordBound())
            std::atomic_ref<u32>(area()->usedRecords).store(i + 1, std::memory_order_release);
        gFirstMaybeFree.store(i + 1, std::memory_order_relaxed);
        return i;
    }
    return kNoIndex;
}

void releaseRecord(u32 index) {
    Record* r = recordAt(index);
    if (!r || r->kind == kKindFree || r->kind == kKindZombie) return;
    if (index < gFirstMaybeFree.load(std::memory_order_relaxed))
        gFirstMaybeFree.store(index, std::memory_order_relaxed);
    if (r->refs > 1) {
        --r->refs;
        return;
    }
    if (r->kind == kKindMutex) {
        // The last handle goes. A mutex still owned by some thread cannot be
        // destroyed (the owner's robust list links through it): when this
        // thread owns it, release every level first; when another thread
        // does, keep the record out of use for the life of the namespace.
        if (!retireMutex(r->state.mutex)) {
            r->kind = kKindZombie;
            r->refs = 0;
            std::memset(r->name, 0, sizeof r->name);
            return;
        }
    }
    freeRecord(*r);
}

u32 checkName(const char* name) {
    if (!name) return kErrorInvalidParameter;
    const size_t n = ::strnlen(name, kMaxNameBytes + 1);
    if (n == 0 || n > kMaxNameBytes) return kErrorInvalidParameter;
    return 0;
}

std::string encodeName(const char* name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace Win::detail
