// Named shared mappings ("N.map.<encoded name>" in /dev/shm) and private
// anonymous ones, and their views.
//
// Callers: the library's shared areas ("HeadRam", "SharedName%d", "RamData")
// at process attach and board start-up; the board window. Rare.
//
// Open-or-create runs under the table mutex, so two processes creating the
// same name at once give one creator and one opener that sees the full size.
// A created mapping is zero-filled and its pages are reserved up front, so a
// full /dev/shm refuses the creation instead of killing a later writer.
//
// Never: map past the end of the file; accept an existing mapping smaller than
// the caller asked for.
#include "PlatformInternal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace Win::detail {
namespace {

struct Views {
    std::mutex m;
    std::unordered_map<void*, size_t> sizes;
};
Views& views() {
    static Views* v = new Views;
    return *v;
}

Object* mappingObject(Handle h) {
    if (!h || h->magic != kObjectMagic || h->orphan || h->kind != kKindMapping || h->fd < 0) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return h;
}

// Opens or creates the named mapping. sizeBytes 0 with mayCreate false: open only.
Handle openOrCreateMapping(const char* name, u32 sizeBytes, bool mayCreate, bool* created) {
    if (const u32 e = checkName(name)) {
        setLastError(e);
        return nullptr;
    }
    if (const u32 e = ensureAttached()) {
        setLastError(e);
        return nullptr;
    }
    const std::string path = shmPath("map." + encodeName(name));
    int fd = -1;
    u32 index = kNoIndex;
    u32 actualBytes = 0;
    bool made = false;
    u32 error = 0;
    {
        TableLock table;
        const u32 found = table.ok() ? findRecord(name) : kNoIndex;
        if (!table.ok()) {
            error = kErrorInvalidHandle;
        } else if (found != kNoIndex) {
            Record* r = recordAt(found);
            struct stat st {};
            if (r->kind != kKindMapping) {
                error = kErrorInvalidHandle;
            } else if ((fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)) < 0) {
                error = kErrorFileNotFound;
            } else if (::fstat(fd, &st) != 0 || st.st_size > 0xFFFFFFFFll ||
                       static_cast<u64>(st.st_size) < sizeBytes || st.st_size == 0) {
                error = kErrorInvalidParameter;   // smaller than asked: never mapped past its end
            } else {
                ++r->refs;
                index = found;
                actualBytes = static_cast<u32>(st.st_size);
            }
        } else if (!mayCreate) {
            error = kErrorFileNotFound;
        } else if (const u32 j = allocRecord(); j == kNoIndex) {
            error = kErrorNotEnoughMemory;
        } else if ((fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                                0600)) < 0) {
            error = kErrorAccessDenied;
        } else if (::ftruncate(fd, sizeBytes) != 0) {
            error = kErrorNotEnoughMemory;
            ::unlink(path.c_str());
        } else {
            const int fa = ::posix_fallocate(fd, 0, sizeBytes);
            if (fa != 0 && fa != EOPNOTSUPP && fa != EINVAL) {
                error = kErrorNotEnoughMemory;
                ::unlink(path.c_str());
            } else {
                Record* r = recordAt(j);
                std::memset(r->name, 0, sizeof r->name);
                std::memcpy(r->name, name, std::strlen(name));
                std::memset(&r->state, 0, sizeof r->state);
                r->state.mapping.sizeBytes = sizeBytes;
                r->refs = 1;
                std::atomic_ref<u32>(r->kind).store(kKindMapping);   // I2: last
                index = j;
                actualBytes = sizeBytes;
                made = true;
            }
        }
    }
    if (error) {
        if (fd >= 0) ::close(fd);
        setLastError(error);
        return nullptr;
    }
    auto* o = new Object;
    o->kind = kKindMapping;
    o->index = index;
    o->rec = recordAt(index);
    o->fd = fd;
    o->sizeBytes = actualBytes;
    registerHandle(o);
    if (created) *created = made;
    setLastError(mayCreate && !made ? kErrorAlreadyExists : kErrorSuccess);
    return o;
}

}  // namespace
}  // namespace Win::detail

namespace Win {

using namespace detail;

Handle createMapping(const char* name, u32 sizeBytes, bool* created) {
    if (created) *created = false;
    if (sizeBytes == 0) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    if (name) return openOrCreateMapping(name, sizeBytes, true, created);

    const int fd = ::memfd_create("nx-private", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, sizeBytes) != 0) {
        if (fd >= 0) ::close(fd);
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    auto* o = new Object;
    o->kind = kKindMapping;
    o->fd = fd;
    o->sizeBytes = sizeBytes;
    registerHandle(o);
    if (created) *created = true;
    setLastError(kErrorSuccess);
    return o;
}

Handle openMapping(const char* name) { return openOrCreateMapping(name, 0, false, nullptr); }

void* mapView(Handle mapping) {
    Object* o = mappingObject(mapping);
    if (!o) return nullptr;
    void* p = ::mmap(nullptr, o->sizeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, o->fd, 0);
    if (p == MAP_FAILED) {
        setLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    Views& v = views();
    std::lock_guard<std::mutex> lock(v.m);
    v.sizes[p] = o->sizeBytes;
    return p;
}

u32 mappingSize(Handle mapping) {
    Object* o = mappingObject(mapping);
    return o ? o->sizeBytes : 0;
}

void prefaultView(void* view) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif
    size_t bytes = 0;
    {
        Views& v = views();
        std::lock_guard<std::mutex> lock(v.m);
        auto it = v.sizes.find(view);
        if (it == v.sizes.end()) return;
        bytes = it->second;
    }
    ::madvise(view, bytes, MADV_POPULATE_WRITE);
}

bool unmapView(void* view) {
    Views& v = views();
    size_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(v.m);
        auto it = v.sizes.find(view);
        if (it == v.sizes.end()) {
            setLastError(kErrorInvalidParameter);
            return false;
        }
        bytes = it->second;
        v.sizes.erase(it);
    }
    ::munmap(view, bytes);
    return true;
}

}  // namespace Win
