// Test-side helpers for the nxplatpeer program: start it with arguments,
// wait for its exit code, wait for its readiness files, and kill it when a
// test ends early (so no process is left behind).
#pragma once

#include "TestEnv.h"
#include "Win32.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace peer {

// A started peer; killed and reaped on destruction when still running.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        args.insert(args.begin(), "nxplatpeer");
        startError_ = Win::spawnProcess(nxtest::binDir() + "/nxplatpeer", args, &proc_);
    }
    ~Peer() {
        if (proc_.pid > 0) Win::killProcess(proc_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    u32 startError() const { return startError_; }
    // The exit code, or -1 when it did not end within timeoutMs (then killed).
    int exitCode(u32 timeoutMs = 20000) {
        int code = -1;
        if (Win::waitProcess(proc_, timeoutMs, &code) != Win::kWaitObject0) {
            Win::killProcess(proc_);
            return -1;
        }
        return code;
    }
    void kill() { Win::killProcess(proc_); }
    Win::Process& process() { return proc_; }

private:
    Win::Process proc_;
    u32 startError_ = 0;
};

// Runs a peer to its end; its exit code (-1 when it hung).
inline int run(std::vector<std::string> args, u32 timeoutMs = 20000) {
    Peer p(std::move(args));
    if (p.startError() != 0) return -2;
    return p.exitCode(timeoutMs);
}

// Waits until the peer wrote its readiness file root/tag.
inline bool waitReady(const std::string& root, const std::string& tag, u32 timeoutMs = 20000) {
    const std::string path = root + "/" + tag;
    const u32 start = Win::tickCount();
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
        if (Win::tickCount() - start > timeoutMs) return false;
        Win::sleepMs(2);
    }
    return true;
}

}  // namespace peer
