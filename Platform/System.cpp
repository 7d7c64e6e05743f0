// The thread's last error, ticks and sleeps, thread priorities and ids,
// programs started with posix_spawn, and shared libraries.
//
// Callers: every module (lastError, tickCount: hot paths, one syscall-free
// read of the vDSO clock); the start-up code (processes, libraries: rare).
//
// Never: fork (a forked child would inherit the namespace's locks and the
// robust mutex lists); leave a started program unreaped by killProcess.
#include "PlatformInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Win {

namespace {
thread_local u32 tLastError = 0;
}

u32 lastError() { return tLastError; }
void setLastError(u32 error) { tLastError = error; }

u32 tickCount() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const u64 ms = static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
    return static_cast<u32>(ms);
}

void sleepMs(u32 ms) {
    timespec left {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Levels: 15 time-critical, 2 highest, 1 above normal, 0 normal, -1 below
// normal, -2 lowest, -15 idle. Raising a priority needs privileges this
// process usually lacks; a refusal leaves the thread as it was.
void setCurrentThreadPriority(int level) {
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (level >= 15) {
        sched_param sp {};
        sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return;
    } else {
        sched_param sp {};   // leave a real-time class set by an earlier call
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    }
    int nice = 0;
    if (level >= 15) nice = -15;
    else if (level <= -15) nice = 19;
    else nice = -5 * level;   // 2 -> -10, 1 -> -5, -1 -> 5, -2 -> 10
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

u32 currentProcessId() { return static_cast<u32>(::getpid()); }
u32 parentProcessId() { return static_cast<u32>(::getppid()); }
u32 currentThreadId() { return static_cast<u32>(::syscall(SYS_gettid)); }

bool threadAlive(u32 processId, u32 threadId) {
    if (threadId == 0) return false;
    if (processId != 0 &&
        (::syscall(SYS_tgkill, static_cast<pid_t>(processId), static_cast<pid_t>(threadId), 0) == 0 || errno == EPERM))
        return true;
    // Whatever process it is in: every thread has its entry, listed or not.
    const std::string entry = "/proc/" + std::to_string(threadId);
    return ::access(entry.c_str(), F_OK) == 0;
}

u32 spawnProcess(const std::string& programPath, const std::vector<std::string>& argv,
                 Process* out, SpawnStreams streams, const std::vector<std::string>& extraEnv) {
    if (!out || programPath.empty()) return kErrorInvalidParameter;
    // The environment: this process's, each extra entry in place of one of
    // the same name.
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        for (const std::string& x : extraEnv) {
            const size_t eq = x.find('=');
            if (eq != std::string::npos && std::strncmp(*e, x.c_str(), eq + 1) == 0) replaced = true;
        }
        if (!replaced) env.push_back(*e);
    }
    for (const std::string& x : extraEnv) env.push_back(const_cast<char*>(x.c_str()));
    env.push_back(nullptr);
    std::vector<char*> args;
    std::string arg0 = programPath;
    if (argv.empty()) args.push_back(arg0.data());
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    const bool apart = streams == SpawnStreams::kApart;
    if (apart) {
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
        // A server outlives its starter: it keeps none of the starter's
        // other files (a pipe its caller waits to see closed).
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, programPath.c_str(), apart ? &fa : nullptr, nullptr, args.data(), env.data());
    if (apart) posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        out->pid = -1;
        switch (rc) {
        case ENOENT:
        case ENOTDIR: return kErrorFileNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ENOMEM:
        case EAGAIN: return kErrorNotEnoughMemory;
        default: return kErrorInvalidParameter;
        }
    }
    out->pid = pid;
    return 0;
}

namespace {
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
}  // namespace

// The exit code is the program's status, or 128 + the signal that ended it.
u32 waitProcess(Process& process, u32 timeoutMs, int* exitCode) {
    if (process.pid <= 0) {
        setLastError(kErrorInvalidHandle);
        return kWaitFailed;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    const u32 start = tickCount();
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(process.pid, &status, WNOHANG);
        if (r == process.pid) {
            if (exitCode) *exitCode = exitCodeOf(status);
            process.pid = -1;
            if (pidfd >= 0) ::close(pidfd);
            return kWaitObject0;
        }
        if (r < 0 && errno != EINTR) {
            if (pidfd >= 0) ::close(pidfd);
            setLastError(kErrorInvalidHandle);
            return kWaitFailed;
        }
        const u32 spent = tickCount() - start;
        if (timeoutMs != kInfinite && spent >= timeoutMs) {
            if (pidfd >= 0) ::close(pidfd);
            return kWaitTimeout;
        }
        const u32 left = timeoutMs == kInfinite ? 1000u : timeoutMs - spent;
        if (pidfd >= 0) {
            pollfd p {pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left > 1000u ? 1000u : left));
        } else {
            sleepMs(left > 5u ? 5u : left);
        }
    }
}

namespace {

// Reads a small file of /proc whole; -1 with errno when it cannot be opened.
long readProcFile(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    long n = 0;
    while (n + 1 < static_cast<long>(size)) {
        const ssize_t r = ::read(fd, buf + n, size - 1 - static_cast<size_t>(n));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += r;
    }
    ::close(fd);
    buf[n] = 0;
    return n;
}

// A zombie whose threads have all ended: its memory is gone. A process whose
// first thread ended while others run shows as a zombie too, with threads.
bool allThreadsEnded(u32 pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    char buf[4096];
    if (readProcFile(path, buf, sizeof buf) < 0) return errno == ENOENT || errno == ESRCH;
    const char* t = std::strstr(buf, "\nThreads:");
    if (t == nullptr) return false;
    return std::strtoul(t + 9, nullptr, 10) <= 1;
}

}  // namespace

ProcessLook lookAtProcess(u32 pid, u64* startTicks) {
    if (pid == 0 || pid > static_cast<u32>(INT_MAX)) return ProcessLook::kNone;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    char buf[1024];
    if (readProcFile(path, buf, sizeof buf) < 0)
        return errno == ENOENT || errno == ESRCH ? ProcessLook::kNone : ProcessLook::kUnknown;
    // "pid (comm) S ppid ...": comm may hold anything, so scan from the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ') return ProcessLook::kUnknown;
    p += 2;
    const char state = *p;
    // Field 3 is the state; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return ProcessLook::kUnknown;
        ++p;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return ProcessLook::kUnknown;
    if ((state == 'Z' || state == 'X' || state == 'x') && allThreadsEnded(pid)) return ProcessLook::kNone;
    if (startTicks) *startTicks = v;
    return ProcessLook::kRunning;
}

bool processAlive(const Process& process) {
    if (process.pid <= 0) return false;
    siginfo_t info {};
    // WNOWAIT: look without reaping, so waitProcess still gets the exit code.
    if (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return ::kill(process.pid, 0) == 0;
    return info.si_pid == 0;
}

void killProcess(Process& process) {
    if (process.pid <= 0) return;
    ::kill(process.pid, SIGKILL);
    int status = 0;
    while (::waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
    }
    process.pid = -1;
}

void* loadLibrary(const std::string& hostPathName) {
    if (hostPathName.empty()) {
        setLastError(kErrorModNotFound);
        return nullptr;
    }
    void* lib = ::dlopen(hostPathName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) setLastError(kErrorModNotFound);
    return lib;
}

void* libraryFunction(void* library, const char* name) {
    if (!library || !name) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    void* f = ::dlsym(library, name);
    if (!f) setLastError(kErrorProcNotFound);
    return f;
}

void freeLibrary(void* library) {
    if (library) ::dlclose(library);
}

namespace {

struct ModuleSearch {
    uintptr_t address = 0;
    bool found = false;
    std::string name;  // empty: the main program
};

int findModule(dl_phdr_info* info, size_t, void* data) {
    auto* m = static_cast<ModuleSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (m->address >= lo && m->address < lo + ph.p_memsz) {
            m->found = true;
            m->name = info->dlpi_name ? info->dlpi_name : "";
            return 1;
        }
    }
    return 0;
}

}  // namespace

std::string moduleFolder(const void* address) {
    ModuleSearch m;
    m.address = reinterpret_cast<uintptr_t>(address);
    ::dl_iterate_phdr(findModule, &m);
    if (!m.found) return {};
    std::string path = m.name;
    if (path.empty()) {
        // The main program: its name as the system knows it, not as its
        // command line gave it.
        char exe[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return {};
        path.assign(exe, static_cast<size_t>(n));
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace Win
