// The service control manager of the Win32 stand-in: kernel-driver services
// installed, started, stopped and removed as the library's driver code and
// the nxsc tool ask, with the Win32 error numbers those callers test.
//
// Callers: the driver installation of the board link and of the panel keys
// (a few calls when a device is missing), nxsc, the tests. Rare: never on a
// cyclic path.
//
// Records: rootDir()/Services/<lower-cased name>.svc, one "key=value" text
// per service (parseServiceRecord / formatServiceRecord). Every change runs
// under the service's lock file (<name>.lock, flock: released by the kernel
// when a process dies) and writes the whole record to a temporary file that
// is renamed over the old one, so a reader sees the old or the new record,
// never a mix.
//
// States (the host process decides, the record remembers):
//
//   (none) --createService--> stopped --startService: host says 0--> running
//   running --controlService(stop): SIGTERM, host ends--> stopped
//   running --host died--> stopped (seen at the next look; the pid and its
//                           start time no longer match a live process)
//   stopped --deleteService--> (none)
//   running --deleteService--> marked --stop or host death--> (none)
//
// Starting: the host is spawned (posix_spawn, no fork) with the write end of
// a pipe as its fd 3, stdin /dev/null, stdout and stderr appended to
// <name>.log beside the record; the caller waits up to
// kServiceStartTimeoutMs for its status line. A failing DriverEntry makes the
// host exit at once; the start fails with the status as a Win32 error and the
// host is reaped. A started host is reaped by a background thread of the
// process that started it, so it never lingers as a zombie.
//
// Never: leave a half-written record; hold a record lock while nobody can
// bound the wait; trust a pid in a record without its start time; let the
// status pipe leak into another child (it is close-on-exec but in the host).
#include "Files.h"
#include "PlatformInternal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Win {

namespace {

constexpr u32 kScMagic = 0x53434E58u;   // "XNCS"
constexpr u32 kMaxServiceName = 80;
constexpr u32 kMaxRecordText = 4096;    // one text field (paths, names)
constexpr int kHostStatusFd = 3;

enum class ScKind : u32 { kManager = 1, kService = 2 };

std::atomic<u32> gCalls{0};

}  // namespace

struct ScObject {
    u32 magic = kScMagic;
    ScKind kind = ScKind::kManager;
    std::string name;   // service: the name as opened
    u32 access = 0;
};

namespace {

// Live handles of this process, so a stale or foreign pointer is refused
// without being dereferenced.
std::mutex gHandlesMutex;
std::set<ScObject*>& liveHandles() {
    static std::set<ScObject*> s;
    return s;
}

ScHandle newHandle(ScKind kind, std::string name, u32 access) {
    auto* h = new ScObject;
    h->kind = kind;
    h->name = std::move(name);
    h->access = access;
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    liveHandles().insert(h);
    return h;
}

bool isLive(ScHandle h, ScKind kind) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    return h != nullptr && liveHandles().count(h) != 0 && h->magic == kScMagic && h->kind == kind;
}

bool fail(u32 error) {
    setLastError(error);
    return false;
}

u32 errorOfErrno(int e) {
    switch (e) {
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    default: return kErrorGenFailure;
    }
}

// ---- names, folders, locks ----------------------------------------------------

bool validName(const char* name) {
    if (name == nullptr) return false;
    const size_t n = std::strlen(name);
    if (n == 0 || n > kMaxServiceName || name[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool plainText(const char* s) {
    if (s == nullptr) return true;
    const size_t n = std::strlen(s);
    if (n > kMaxRecordText) return false;
    return std::strpbrk(s, "\r\n") == nullptr;
}

std::string servicesDir() { return rootDir() + "/Services"; }
std::string recordPath(const std::string& name) { return servicesDir() + "/" + lower(name) + ".svc"; }
std::string lockPath(const std::string& name) { return servicesDir() + "/" + lower(name) + ".lock"; }
std::string logPath(const std::string& name) { return servicesDir() + "/" + lower(name) + ".log"; }

// 0 or the error of making rootDir() and its Services folder.
u32 ensureServicesDir() {
    const std::string root = rootDir();
    for (const std::string& d : {root, servicesDir()}) {
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return errorOfErrno(errno);
    }
    if (::access(servicesDir().c_str(), W_OK | X_OK) != 0) return kErrorAccessDenied;
    return 0;
}

// Holds the lock file of one service for its lifetime.
class RecordLock {
public:
    explicit RecordLock(const std::string& name) {
        if (ensureServicesDir() != 0) return;
        fd_ = ::open(lockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~RecordLock() {
        if (fd_ >= 0) ::close(fd_);   // closing the file releases the lock
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// ---- records ----------------------------------------------------------------------

enum class Load { kOk, kMissing, kBad };

Load loadRecord(const std::string& name, ServiceRecord* r) {
    const int fd = ::open(recordPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Load::kMissing : Load::kBad;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kServiceRecordMaxBytes) break;
    }
    ::close(fd);
    return parseServiceRecord(text, r) ? Load::kOk : Load::kBad;
}

// Writes the record whole and renames it into place (under its lock).
u32 storeRecord(const ServiceRecord& r) {
    const std::string path = recordPath(r.name);
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errorOfErrno(errno);
    const std::string text = formatServiceRecord(r);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return errorOfErrno(e);
        }
        done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return errorOfErrno(e);
    }
    return 0;
}

void removeRecord(const std::string& name) { ::unlink(recordPath(name).c_str()); }

// ---- host processes ----------------------------------------------------------------

// The start time (clock ticks after boot) of a live, not yet ended process;
// false when there is none of that pid (or only its zombie).
bool processStart(i32 pid, u64* ticks) {
    if (pid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // "pid (comm) S ppid ...": comm may hold anything, so scan from the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ') return false;
    p += 2;
    const char state = *p;
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    // Field 3 is the state; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return false;
        ++p;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return false;
    if (ticks) *ticks = v;
    return true;
}

bool hostAlive(const ServiceRecord& r) {
    u64 ticks = 0;
    return r.hostPid > 0 && processStart(r.hostPid, &ticks) && ticks == r.hostStartTicks;
}

// The state a record stands for now.
u32 effectiveState(const ServiceRecord& r) { return hostAlive(r) ? kServiceRunning : kServiceStopped; }

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string ownFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = 0;
    std::string s(buf);
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? std::string() : s.substr(0, slash);
}

// $NX_DRVHOST, else next to the running program, else in $NX_BIN.
std::string hostProgram() {
    const std::string prog = "nxdrvhost";
    if (const char* h = std::getenv("NX_DRVHOST"); h && executable(h)) return h;
    if (const std::string own = ownFolder(); !own.empty() && executable(own + "/" + prog)) return own + "/" + prog;
    if (const char* b = std::getenv("NX_BIN"); b && executable(std::string(b) + "/" + prog))
        return std::string(b) + "/" + prog;
    return std::string();
}

void reapInBackground(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
    }
}

// Waits until the pid is gone (or only a zombie), up to timeoutMs.
bool waitGone(i32 pid, u64 startTicks, u32 timeoutMs) {
    const u32 t0 = tickCount();
    for (;;) {
        u64 t = 0;
        if (!processStart(pid, &t) || t != startTicks) return true;
        if (tickCount() - t0 >= timeoutMs) return false;
        sleepMs(5);
    }
}

// Reaps a host child of this process that has ended or is about to (bounded).
void reapChild(pid_t pid, u32 timeoutMs) {
    const u32 t0 = tickCount();
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (tickCount() - t0 >= timeoutMs) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        sleepMs(2);
    }
}

struct Spawned {
    pid_t pid = -1;
    int statusFd = -1;   // read end of the status pipe
};

// Spawns the host with the status pipe as its fd 3; 0 or an error number.
u32 spawnHost(const std::string& program, const ServiceRecord& r, Spawned* out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kErrorNoSystemResources;
    // The write end must not already be fd 3: dup2 onto itself would keep
    // close-on-exec set.
    if (fds[1] == kHostStatusFd) {
        const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        ::close(fds[1]);
        if (moved < 0) {
            ::close(fds[0]);
            return kErrorNoSystemResources;
        }
        fds[1] = moved;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = logPath(r.name);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, fds[1], kHostStatusFd);
    // The host runs on after the program that started it: it keeps none of
    // that program's other files (a pipe its caller waits to see closed).
    posix_spawn_file_actions_addclosefrom_np(&fa, kHostStatusFd + 1);
    const std::string fdText = std::to_string(kHostStatusFd);
    std::vector<std::string> argv{"nxdrvhost", "--service", r.name, "--image", r.imagePath, "--status-fd", fdText};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return rc == ENOENT ? kErrorFileNotFound : errorOfErrno(rc);
    }
    out->pid = pid;
    out->statusFd = fds[0];
    return 0;
}

enum class HostReport { kStatus, kEnded, kTimeout };

// Reads the host's status line: "<ntstatus in decimal>\n".
HostReport readStatus(int fd, u32 timeoutMs, u32* status) {
    std::string line;
    const u32 t0 = tickCount();
    for (;;) {
        const u32 spent = tickCount() - t0;
        if (spent >= timeoutMs) return HostReport::kTimeout;
        pollfd p{fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(timeoutMs - spent));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return HostReport::kEnded;
        if (c == '\n') break;
        if (line.size() > 24) return HostReport::kEnded;   // not a status line
        line += c;
    }
    if (line.empty()) return HostReport::kEnded;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(line.c_str(), &end, 10);
    if (errno != 0 || end == line.c_str() || *end != 0 || v < INT32_MIN || v > UINT32_MAX) return HostReport::kEnded;
    *status = static_cast<u32>(v);
    return HostReport::kStatus;
}

void fillStatus(const ServiceRecord& r, u32 state, ServiceStatus* s) {
    if (s == nullptr) return;
    *s = ServiceStatus{};
    s->dwServiceType = r.serviceType;
    s->dwCurrentState = state;
    s->dwControlsAccepted = state == kServiceRunning ? 1u : 0u;   // SERVICE_ACCEPT_STOP
}

}  // namespace

// ---- the record text ------------------------------------------------------------------

namespace {

bool scanU32(std::string_view v, u32 maxValue, u32* out) {
    if (v.empty() || v.size() > 10) return false;
    u64 x = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + static_cast<u64>(c - '0');
    }
    if (x > maxValue) return false;
    *out = static_cast<u32>(x);
    return true;
}

bool scanU64(std::string_view v, u64* out) {
    if (v.empty() || v.size() > 19) return false;
    u64 x = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + static_cast<u64>(c - '0');
    }
    *out = x;
    return true;
}

}  // namespace

bool parseServiceRecord(std::string_view text, ServiceRecord* out) {
    if (out == nullptr || text.size() > kServiceRecordMaxBytes) return false;
    ServiceRecord r;
    u32 seen = 0;
    enum : u32 {
        kName = 1, kDisplay = 2, kImage = 4, kType = 8, kStart = 16, kError = 32,
        kState = 64, kPid = 128, kSince = 256, kDeleted = 512
    };
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) return false;
        const std::string_view key = line.substr(0, eq), v = line.substr(eq + 1);
        if (v.size() > kMaxRecordText || v.find('\0') != std::string_view::npos || v.find('\r') != std::string_view::npos)
            return false;
        u32 bit = 0;
        u32 n = 0;
        if (key == "name") {
            bit = kName;
            r.name.assign(v);
            if (!validName(r.name.c_str())) return false;
        } else if (key == "display") {
            bit = kDisplay;
            r.displayName.assign(v);
        } else if (key == "image") {
            bit = kImage;
            if (v.empty()) return false;
            r.imagePath.assign(v);
        } else if (key == "type") {
            bit = kType;
            if (!scanU32(v, 0xFFFFFFFFu, &r.serviceType)) return false;
        } else if (key == "start") {
            bit = kStart;
            if (!scanU32(v, kServiceDisabled, &r.startType)) return false;
        } else if (key == "error") {
            bit = kError;
            if (!scanU32(v, 3, &r.errorControl)) return false;
        } else if (key == "state") {
            bit = kState;
            if (!scanU32(v, 7, &r.state) || r.state == 0) return false;
        } else if (key == "pid") {
            bit = kPid;
            if (!scanU32(v, 0x7FFFFFFFu, &n)) return false;
            r.hostPid = static_cast<i32>(n);
        } else if (key == "since") {
            bit = kSince;
            if (!scanU64(v, &r.hostStartTicks)) return false;
        } else if (key == "deleted") {
            bit = kDeleted;
            if (!scanU32(v, 1, &n)) return false;
            r.markedForDelete = n == 1;
        } else {
            continue;   // a field of a later version
        }
        if (seen & bit) return false;
        seen |= bit;
    }
    const u32 required = kName | kImage | kType | kStart;
    if ((seen & required) != required) return false;
    if (!(seen & kDisplay)) r.displayName = r.name;
    *out = std::move(r);
    return true;
}

std::string formatServiceRecord(const ServiceRecord& r) {
    std::string s = "# service record\n";
    s += "name=" + r.name + "\n";
    s += "display=" + r.displayName + "\n";
    s += "image=" + r.imagePath + "\n";
    s += "type=" + std::to_string(r.serviceType) + "\n";
    s += "start=" + std::to_string(r.startType) + "\n";
    s += "error=" + std::to_string(r.errorControl) + "\n";
    s += "state=" + std::to_string(r.state) + "\n";
    s += "pid=" + std::to_string(r.hostPid < 0 ? 0 : r.hostPid) + "\n";
    s += "since=" + std::to_string(r.hostStartTicks) + "\n";
    s += "deleted=" + std::string(r.markedForDelete ? "1" : "0") + "\n";
    return s;
}

// ---- the calls ----------------------------------------------------------------------------

u32 serviceControlCalls() { return gCalls.load(); }

ScHandle openSCManager(const char* machineName, const char* databaseName, u32 desiredAccess) {
    gCalls.fetch_add(1);
    if (machineName != nullptr && machineName[0] != 0) {
        setLastError(kErrorInvalidName);
        return nullptr;
    }
    if (databaseName != nullptr && databaseName[0] != 0 && std::strcmp(databaseName, "ServicesActive") != 0) {
        setLastError(kErrorDatabaseDoesNotExist);
        return nullptr;
    }
    if (const u32 e = ensureServicesDir(); e != 0) {
        setLastError(e);
        return nullptr;
    }
    setLastError(0);
    return newHandle(ScKind::kManager, std::string(), desiredAccess);
}

ScHandle createService(ScHandle manager, const char* serviceName, const char* displayName,
                       u32 desiredAccess, u32 serviceType, u32 startType, u32 errorControl,
                       const char* binaryPathName, const char* loadOrderGroup, u32* tagId,
                       const char* dependencies, const char* serviceStartName, const char* password) {
    gCalls.fetch_add(1);
    if (!isLive(manager, ScKind::kManager)) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    if (!validName(serviceName)) {
        setLastError(kErrorInvalidName);
        return nullptr;
    }
    const auto empty = [](const char* s) { return s == nullptr || s[0] == 0; };
    if ((serviceType != kServiceKernelDriver && serviceType != kServiceFileSystemDriver) ||
        startType > kServiceDisabled || errorControl > 3 || empty(binaryPathName) || !plainText(binaryPathName) ||
        !plainText(displayName) || !empty(loadOrderGroup) || !empty(dependencies) || !empty(serviceStartName) ||
        !empty(password)) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    const std::string image = hostPath(binaryPathName);
    if (image.empty()) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    RecordLock lock(serviceName);
    if (!lock.ok()) {
        setLastError(kErrorAccessDenied);
        return nullptr;
    }
    ServiceRecord old;
    switch (loadRecord(serviceName, &old)) {
    case Load::kOk:
        setLastError(old.markedForDelete ? kErrorServiceMarkedForDelete : kErrorServiceExists);
        return nullptr;
    case Load::kBad:   // an unreadable record: the name is taken all the same
        setLastError(kErrorServiceExists);
        return nullptr;
    case Load::kMissing: break;
    }
    ServiceRecord r;
    r.name = serviceName;
    r.displayName = empty(displayName) ? r.name : std::string(displayName);
    r.imagePath = image;
    r.serviceType = serviceType;
    r.startType = startType;
    r.errorControl = errorControl;
    if (const u32 e = storeRecord(r); e != 0) {
        setLastError(e);
        return nullptr;
    }
    if (tagId) *tagId = 0;
    setLastError(0);
    return newHandle(ScKind::kService, r.name, desiredAccess);
}

ScHandle openService(ScHandle manager, const char* serviceName, u32 desiredAccess) {
    gCalls.fetch_add(1);
    if (!isLive(manager, ScKind::kManager)) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    if (!validName(serviceName)) {
        setLastError(kErrorInvalidName);
        return nullptr;
    }
    ServiceRecord r;
    if (loadRecord(serviceName, &r) != Load::kOk) {
        setLastError(kErrorServiceDoesNotExist);
        return nullptr;
    }
    setLastError(0);
    return newHandle(ScKind::kService, r.name, desiredAccess);
}

bool startService(ScHandle service, u32, const char**) {
    gCalls.fetch_add(1);
    if (!isLive(service, ScKind::kService)) return fail(kErrorInvalidHandle);
    RecordLock lock(service->name);
    if (!lock.ok()) return fail(kErrorAccessDenied);
    ServiceRecord r;
    if (loadRecord(service->name, &r) != Load::kOk) return fail(kErrorServiceDoesNotExist);
    if (r.markedForDelete) return fail(kErrorServiceMarkedForDelete);
    if (hostAlive(r)) return fail(kErrorServiceAlreadyRunning);
    if (!fileExists(r.imagePath)) return fail(kErrorFileNotFound);
    const std::string program = hostProgram();
    if (program.empty()) return fail(kErrorFileNotFound);

    Spawned h;
    if (const u32 e = spawnHost(program, r, &h); e != 0) return fail(e);
    u32 status = 0;
    const HostReport report = readStatus(h.statusFd, kServiceStartTimeoutMs, &status);
    ::close(h.statusFd);
    if (report == HostReport::kStatus && status == 0) {
        u64 ticks = 0;
        if (!processStart(h.pid, &ticks)) {   // said 0, then died at once
            reapChild(h.pid, 1000);
            r.state = kServiceStopped;
            r.hostPid = 0;
            r.hostStartTicks = 0;
            storeRecord(r);
            return fail(kErrorProcessAborted);
        }
        r.state = kServiceRunning;
        r.hostPid = h.pid;
        r.hostStartTicks = ticks;
        if (const u32 e = storeRecord(r); e != 0) {
            ::kill(h.pid, SIGTERM);
            reapChild(h.pid, kServiceStopTimeoutMs);
            return fail(e);
        }
        reapInBackground(h.pid);
        setLastError(0);
        return true;
    }
    // The host failed or said nothing: it must not stay.
    if (report == HostReport::kTimeout) ::kill(h.pid, SIGKILL);
    reapChild(h.pid, 5000);
    r.state = kServiceStopped;
    r.hostPid = 0;
    r.hostStartTicks = 0;
    storeRecord(r);
    if (report == HostReport::kTimeout) return fail(kErrorServiceRequestTimeout);
    if (report == HostReport::kEnded) return fail(kErrorProcessAborted);
    const u32 e = win32FromNtStatus(status);
    return fail(e == 0 ? kErrorGenFailure : e);
}

bool controlService(ScHandle service, u32 control, ServiceStatus* status) {
    gCalls.fetch_add(1);
    if (!isLive(service, ScKind::kService)) return fail(kErrorInvalidHandle);
    if (control != kServiceControlStop && control != kServiceControlInterrogate)
        return fail(kErrorInvalidServiceControl);
    RecordLock lock(service->name);
    if (!lock.ok()) return fail(kErrorAccessDenied);
    ServiceRecord r;
    if (loadRecord(service->name, &r) != Load::kOk) return fail(kErrorServiceDoesNotExist);
    const u32 state = effectiveState(r);
    if (state != kServiceRunning) {
        fillStatus(r, kServiceStopped, status);
        // A host that died: the record says so from now on (and a marked
        // service goes).
        if (r.markedForDelete) removeRecord(r.name);
        else if (r.state != kServiceStopped || r.hostPid != 0) {
            r.state = kServiceStopped;
            r.hostPid = 0;
            r.hostStartTicks = 0;
            storeRecord(r);
        }
        return fail(kErrorServiceNotActive);
    }
    if (control == kServiceControlInterrogate) {
        fillStatus(r, state, status);
        setLastError(0);
        return true;
    }
    ::kill(r.hostPid, SIGTERM);
    bool clean = waitGone(r.hostPid, r.hostStartTicks, kServiceStopTimeoutMs);
    if (!clean) {
        ::kill(r.hostPid, SIGKILL);
        waitGone(r.hostPid, r.hostStartTicks, 2000);
    }
    r.state = kServiceStopped;
    r.hostPid = 0;
    r.hostStartTicks = 0;
    if (r.markedForDelete) removeRecord(r.name);
    else storeRecord(r);
    fillStatus(r, kServiceStopped, status);
    if (!clean) return fail(kErrorServiceRequestTimeout);
    setLastError(0);
    return true;
}

bool queryServiceStatus(ScHandle service, ServiceStatus* status) {
    gCalls.fetch_add(1);
    if (!isLive(service, ScKind::kService)) return fail(kErrorInvalidHandle);
    if (status == nullptr) return fail(kErrorInvalidParameter);
    ServiceRecord r;
    if (loadRecord(service->name, &r) != Load::kOk) return fail(kErrorServiceDoesNotExist);
    fillStatus(r, effectiveState(r), status);
    setLastError(0);
    return true;
}

bool queryServiceInfo(ScHandle service, ServiceInfo* info) {
    gCalls.fetch_add(1);
    if (!isLive(service, ScKind::kService)) return fail(kErrorInvalidHandle);
    if (info == nullptr) return fail(kErrorInvalidParameter);
    ServiceRecord r;
    if (loadRecord(service->name, &r) != Load::kOk) return fail(kErrorServiceDoesNotExist);
    info->name = r.name;
    info->displayName = r.displayName;
    info->imagePath = r.imagePath;
    info->serviceType = r.serviceType;
    info->startType = r.startType;
    info->errorControl = r.errorControl;
    info->state = effectiveState(r);
    info->hostPid = info->state == kServiceRunning ? r.hostPid : 0;
    info->markedForDelete = r.markedForDelete;
    setLastError(0);
    return true;
}

bool deleteService(ScHandle service) {
    gCalls.fetch_add(1);
    if (!isLive(service, ScKind::kService)) return fail(kErrorInvalidHandle);
    RecordLock lock(service->name);
    if (!lock.ok()) return fail(kErrorAccessDenied);
    ServiceRecord r;
    if (loadRecord(service->name, &r) != Load::kOk) return fail(kErrorServiceDoesNotExist);
    if (r.markedForDelete) {
        if (!hostAlive(r)) removeRecord(r.name);
        return fail(kErrorServiceMarkedForDelete);
    }
    if (hostAlive(r)) {
        r.markedForDelete = true;
        if (const u32 e = storeRecord(r); e != 0) return fail(e);
    } else {
        removeRecord(r.name);
    }
    setLastError(0);
    return true;
}

bool closeServiceHandle(ScHandle handle) {
    gCalls.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(gHandlesMutex);
        if (handle == nullptr || liveHandles().erase(handle) == 0) return fail(kErrorInvalidHandle);
    }
    handle->magic = 0;
    delete handle;
    setLastError(0);
    return true;
}

std::vector<std::string> serviceNames() {
    std::vector<std::string> out;
    DIR* d = ::opendir(servicesDir().c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string f = e->d_name;
        if (f.size() <= 4 || f.compare(f.size() - 4, 4, ".svc") != 0) continue;
        ServiceRecord r;
        if (loadRecord(f.substr(0, f.size() - 4), &r) == Load::kOk) out.push_back(r.name);
    }
    ::closedir(d);
    return out;
}

u32 getCurrentDirectory(u32 bufferLength, char* buffer) {
    char tmp[4096];
    if (::getcwd(tmp, sizeof tmp) == nullptr) {
        setLastError(errno == ERANGE ? 206u : errorOfErrno(errno));
        return 0;
    }
    const u32 n = static_cast<u32>(std::strlen(tmp));
    if (buffer == nullptr || bufferLength < n + 1) return n + 1;
    std::memcpy(buffer, tmp, n + 1);
    setLastError(0);
    return n;
}

}  // namespace Win
