// Namespace attach and detach, the liveness lock, the clean-up of dead or
// finished namespaces, and the environment (NX_NS, NX_ROOT, NX_INI) with the
// mapping of Windows paths onto the root folder.
//
// Callers: nsAttach/nsDetach from the library's process attach and detach and
// from tests; ensureAttached() from every create or open of a named object.
// Attach and detach are rare; ensureAttached() is one atomic load when attached.
//
// Files of namespace N, all in /dev/shm:
//   N.guard    exclusive flock held while a process attaches or detaches
//   N.live     shared flock held by every attached process
//   N.objects  the named-object area
//   N.map.*    the named mappings
//
//   attach:  lock guard (checking the locked inode is still N.guard)
//            -> live lock free?  yes: remove every N.* but guard and live,
//                                     build N.objects, take live shared
//                                no:  open N.objects, check its version,
//                                     take live shared
//            -> unlock guard
//   detach:  release this process's handles -> lock guard -> drop live
//            -> live lock free now?  yes (last): remove every N.*, guard last
//            -> unlock guard
//
// A process killed anywhere in these steps leaves its flocks to the kernel;
// the next attach finds the live lock free and starts afresh.
//
// Never: build a path from a namespace name that failed validation; fork.
#include "PlatformInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace Win::detail {


namespace {

const char kShmDir[] = "/dev/shm/";
constexpr size_t kMaxNsBytes = 40;

struct Snapshot {
    std::string ns, root, ini;
};

// Process state. Heap-allocated and never freed, so no static destructor can
// run before the exit-time detach below.
struct ProcState {
    std::mutex m;
    std::atomic<bool> attached{false};
    bool exiting = false;
    int explicitCount = 0;
    const Snapshot* snap = nullptr;   // valid while attached
    std::vector<const Snapshot*> oldSnaps;   // kept: callers may hold their strings
    int liveFd = -1;
    AreaHeader* area = nullptr;

    std::mutex handlesMutex;
    std::unordered_set<Object*> handles;
};

ProcState& ps() {
    static ProcState* s = new ProcState;
    return *s;
}

bool validNs(const std::string& ns) {
    if (ns.empty() || ns.size() > kMaxNsBytes) return false;
    for (unsigned char c : ns) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Snapshot readEnv() {
    Snapshot s;
    const char* ns = std::getenv("NX_NS");
    s.ns = ns ? ns : "nx";
    if (const char* r = std::getenv("NX_ROOT"); r && *r) {
        s.root = r;
    } else {
        const char* home = std::getenv("HOME");
        s.root = std::string(home && *home ? home : "/tmp") + "/.nxcom";
    }
    while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
    if (const char* i = std::getenv("NX_INI"); i && *i) s.ini = i;
    else s.ini = s.root + "/nxcom.ini";
    return s;
}

std::string pathOf(const std::string& ns, const std::string& suffix) {
    return std::string(kShmDir) + ns + "." + suffix;
}

// Opens N.guard and locks it exclusively, retrying while the locked file is
// no longer the one at the path (a last detach unlinked it meanwhile).
int lockGuard(const std::string& ns) {
    const std::string path = pathOf(ns, "guard");
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return -1;
        int rc;
        do rc = ::flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        struct stat locked {}, now {};
        if (rc == 0 && ::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &now) == 0 &&
            locked.st_ino == now.st_ino && locked.st_dev == now.st_dev)
            return fd;
        ::close(fd);
    }
    return -1;
}

void unlockGuard(int fd) {
    if (fd >= 0) ::close(fd);   // closing drops the flock
}

// Removes every file of the namespace except those named in keep.
void removeFiles(const std::string& ns, const std::vector<std::string>& keep) {
    const std::string prefix = ns + ".";
    std::vector<std::string> names;
    if (DIR* d = ::opendir(kShmDir)) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.compare(0, prefix.size(), prefix) != 0) continue;
            bool kept = false;
            for (const auto& k : keep) kept = kept || n == prefix + k;
            if (!kept) names.push_back(n);
        }
        ::closedir(d);
    }
    for (const auto& n : names) ::unlink((std::string(kShmDir) + n).c_str());
}

AreaHeader* mapArea(int fd) {
    void* p = ::mmap(nullptr, kAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<AreaHeader*>(p);
}

// Builds a fresh N.objects (the namespace was just cleaned).
u32 createArea(const std::string& ns, AreaHeader** out) {
    const std::string path = pathOf(ns, "objects");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return kErrorAccessDenied;
    if (::ftruncate(fd, kAreaBytes) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return kErrorNotEnoughMemory;
    }
    AreaHeader* a = mapArea(fd);
    ::close(fd);
    if (!a) {
        ::unlink(path.c_str());
        return kErrorNotEnoughMemory;
    }
    initArea(a);
    *out = a;
    return 0;
}

// Opens the N.objects of a live namespace and checks its layout before use.
u32 openArea(const std::string& ns, AreaHeader** out) {
    const std::string path = pathOf(ns, "objects");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return kErrorFileNotFound;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<u64>(st.st_size) < sizeof(AreaHeader)) {
        ::close(fd);
        return kErrorBadVersion;
    }
    void* head = ::mmap(nullptr, sizeof(AreaHeader), PROT_READ, MAP_SHARED, fd, 0);
    if (head == MAP_FAILED) {
        ::close(fd);
        return kErrorNotEnoughMemory;
    }
    const u32 check = checkArea(head, static_cast<u64>(st.st_size));
    ::munmap(head, sizeof(AreaHeader));
    if (check != 0) {
        ::close(fd);
        return check;
    }
    AreaHeader* a = mapArea(fd);
    ::close(fd);
    if (!a) return kErrorNotEnoughMemory;
    *out = a;
    return 0;
}

u32 doAttach(ProcState& s) {
    auto* snap = new Snapshot(readEnv());
    if (!validNs(snap->ns)) {
        delete snap;
        return kErrorInvalidParameter;
    }
    const int guard = lockGuard(snap->ns);
    if (guard < 0) {
        delete snap;
        return kErrorAccessDenied;
    }

    u32 err = 0;
    const std::string livePath = pathOf(snap->ns, "live");
    const int live = ::open(livePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    AreaHeader* a = nullptr;
    if (live < 0) {
        err = kErrorAccessDenied;
    } else if (::flock(live, LOCK_EX | LOCK_NB) == 0) {
        // Nobody is attached: whatever is here was left by processes that died.
        removeFiles(snap->ns, {"guard", "live"});
        err = createArea(snap->ns, &a);
        if (err == 0) ::flock(live, LOCK_SH);   // under the guard: no one can slip in
    } else {
        err = openArea(snap->ns, &a);
        if (err == 0 && ::flock(live, LOCK_SH) != 0) err = kErrorAccessDenied;
    }
    if (err != 0) {
        if (a) ::munmap(a, kAreaBytes);
        if (live >= 0) ::close(live);
        unlockGuard(guard);
        delete snap;
        return err;
    }
    if (s.snap) s.oldSnaps.push_back(s.snap);
    s.snap = snap;
    s.liveFd = live;
    s.area = a;
    unlockGuard(guard);
    s.attached.store(true, std::memory_order_release);
    return 0;
}

void doDetach(ProcState& s, bool unmapArea) {
    const bool mutexHeld = unmapArea && mutexHeldInThisProcess();
    orphanAllHandles();
    const int guard = lockGuard(s.snap->ns);
    ::flock(s.liveFd, LOCK_UN);
    const bool last = ::flock(s.liveFd, LOCK_EX | LOCK_NB) == 0;
    if (last) {
        removeFiles(s.snap->ns, {"guard"});
        ::unlink(pathOf(s.snap->ns, "guard").c_str());
    }
    ::close(s.liveFd);
    s.liveFd = -1;
    s.attached.store(false, std::memory_order_release);
    if (unmapArea && !mutexHeld) ::munmap(s.area, kAreaBytes);
    s.area = nullptr;
    s.explicitCount = 0;
    unlockGuard(guard);
}

// Runs after the library's own finalisers (lower priority runs later at
// exit): a process that never detached still gives its references back and,
// when it is the last one, removes the namespace's files.
void exitDetach() {
    ProcState& s = ps();
    std::lock_guard<std::mutex> lock(s.m);
    s.exiting = true;
    if (s.attached.load()) doDetach(s, false);   // threads may still run: keep the area mapped
}

__attribute__((destructor(101))) void detachAtExit() { exitDetach(); }

}  // namespace

u32 ensureAttached() {
    ProcState& s = ps();
    if (s.attached.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.attached.load()) return 0;
    if (s.exiting) return kErrorInvalidHandle;
    return doAttach(s);
}

AreaHeader* area() { return ps().area; }

std::string shmPath(const std::string& suffix) {
    const Snapshot* snap = ps().snap;
    return snap ? pathOf(snap->ns, suffix) : std::string();
}

void registerHandle(Object* object) {
    ProcState& s = ps();
    std::lock_guard<std::mutex> lock(s.handlesMutex);
    s.handles.insert(object);
}

void unregisterHandle(Object* object) {
    ProcState& s = ps();
    std::lock_guard<std::mutex> lock(s.handlesMutex);
    s.handles.erase(object);
}

void orphanAllHandles() {
    ProcState& s = ps();
    std::lock_guard<std::mutex> lock(s.handlesMutex);
    TableLock table;
    for (Object* o : s.handles) {
        if (o->index == kNoIndex || o->orphan) continue;
        if (table.ok()) releaseRecord(o->index);
        if (o->fd >= 0) ::close(o->fd);
        o->fd = -1;
        o->rec = nullptr;
        o->orphan = true;
    }
}

}  // namespace Win::detail

namespace Win {

using namespace detail;

u32 nsAttach() {
    ProcState& s = ps();
    std::lock_guard<std::mutex> lock(s.m);
    if (s.exiting) return kErrorInvalidHandle;
    if (!s.attached.load()) {
        if (const u32 err = doAttach(s)) return err;
    }
    ++s.explicitCount;
    return 0;
}

void nsDetachForExit() { detail::exitDetach(); }

// The attached processes hold their shared lock on N.live: the kernel's
// table of locks (/proc/locks) names each holder's pid by the file's device
// and inode.
u32 nsOtherLiveProcesses() {
    const detail::Snapshot* snap = detail::ps().snap;
    if (snap == nullptr) return 0;
    struct stat st {};
    if (::stat(detail::pathOf(snap->ns, "live").c_str(), &st) != 0) return 0;
    char dev[64];
    std::snprintf(dev, sizeof dev, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::FILE* f = std::fopen("/proc/locks", "r");
    if (f == nullptr) return 0;
    std::unordered_set<long> pids;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // "N: FLOCK  ADVISORY  READ  PID MAJ:MIN:INODE 0 EOF"; waiters carry "->".
        if (std::strstr(line, "->") != nullptr || std::strstr(line, "FLOCK") == nullptr) continue;
        char kind[16], adv[16], mode[16], where[64];
        long pid = 0;
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %63s", kind, adv, mode, &pid, where) != 5) continue;
        if (std::strcmp(where, dev) == 0 && pid > 0 && pid != static_cast<long>(::getpid())) pids.insert(pid);
    }
    std::fclose(f);
    return static_cast<u32>(pids.size());
}

void nsDetach() {
    ProcState& s = ps();
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.attached.load()) return;
    // A process attached only lazily (no nsAttach) is detached by its first
    // nsDetach; otherwise the count decides.
    if (s.explicitCount > 1) {
        --s.explicitCount;
        return;
    }
    doDetach(s, true);
}

namespace {
thread_local std::string tNs, tRoot, tIni;
}

const std::string& nsName() {
    ProcState& s = ps();
    if (s.attached.load(std::memory_order_acquire)) return s.snap->ns;
    tNs = readEnv().ns;
    return tNs;
}

const std::string& rootDir() {
    ProcState& s = ps();
    if (s.attached.load(std::memory_order_acquire)) return s.snap->root;
    tRoot = readEnv().root;
    return tRoot;
}

const std::string& iniPath() {
    ProcState& s = ps();
    if (s.attached.load(std::memory_order_acquire)) return s.snap->ini;
    tIni = readEnv().ini;
    return tIni;
}

// Windows paths onto this system:
//   "X:\a\b", "X:/a/b", "X:a"  -> rootDir()/a/b  (any drive letter)
//   "\a\b"                     -> rootDir()/a/b  (root of the current drive)
//   "/a/b"                     -> unchanged (already a path of this system)
//   "a\b"                      -> "a/b" (relative to the working directory)
// In the rooted forms "." is dropped and ".." never climbs above the root: it
// stops at rootDir() (so "C:\..\etc" is rootDir()/etc). A path holding a zero
// byte gives the empty path.
std::string hostPath(std::string_view winPath) {
    if (winPath.find('\0') != std::string_view::npos) return std::string();
    std::string p(winPath);
    for (char& c : p)
        if (c == '\\') c = '/';
    const bool drive = p.size() >= 2 && p[1] == ':' &&
                       ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    const bool currentDriveRoot = !drive && !winPath.empty() && winPath[0] == '\\';
    if (!drive && !currentDriveRoot) return p;

    const std::string rest = drive ? p.substr(2) : p;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos) j = rest.size();
        const std::string part = rest.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rootDir();
    if (out == "/") out.clear();   // NX_ROOT=/ gives "/a", not "//a"
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? std::string("/") : out;
}

bool fileExists(const std::string& hostPathName) {
    struct stat st {};
    return !hostPathName.empty() && ::stat(hostPathName.c_str(), &st) == 0;
}

}  // namespace Win
