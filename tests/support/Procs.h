// The process runner of the tests: programs of the build started as
// processes of their own, in the background (Proc: output to a file, killed
// and reaped when the test ends early) or run to their end (runTool: exit
// code, output and error text captured), with environment changes for one
// start (EnvFor).
//
// Callers: every test that starts a program of bin/ (tools, stand-ins, the
// library's server programs) and the UDP, link and variable rigs. Never:
// leave a started program running or unreaped behind a finished test.
#pragma once

#include "TestEnv.h"
#include "Win32.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace nxtest {

// Environment changes for one spawn, restored afterwards.
class EnvFor {
public:
    explicit EnvFor(std::map<std::string, std::string> vars) {
        for (auto& [k, v] : vars) {
            const char* old = std::getenv(k.c_str());
            saved_.push_back({k, old ? std::string(old) : std::string(), old != nullptr});
            ::setenv(k.c_str(), v.c_str(), 1);
        }
    }
    ~EnvFor() {
        for (auto& s : saved_) {
            if (s.had) ::setenv(s.key.c_str(), s.value.c_str(), 1);
            else ::unsetenv(s.key.c_str());
        }
    }
    EnvFor(const EnvFor&) = delete;
    EnvFor& operator=(const EnvFor&) = delete;

private:
    struct Saved {
        std::string key, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

// PATH with the bin folder first, so the library finds "ZoVarozu.exe" and
// "RAVAVAD.EXE" by name.
inline std::map<std::string, std::string> binOnPath() {
    const char* path = std::getenv("PATH");
    return {{"PATH", binDir() + ":" + (path ? path : "")}};
}

// A program of the bin folder started in the background; its stdout and
// stderr go to a file; killed and reaped at the end.
class Proc {
public:
    Proc(const std::string& program, std::vector<std::string> args, const std::string& outFile,
         std::map<std::string, std::string> env = {})
        : out_(outFile) {
        EnvFor e(std::move(env));
        // The child gets the file as its fds 1 and 2 (no shell in between).
        std::fflush(stdout);
        std::fflush(stderr);
        const int saved1 = ::dup(1), saved2 = ::dup(2);
        std::FILE* f = std::fopen(outFile.c_str(), "w");
        if (f) {
            ::dup2(fileno(f), 1);
            ::dup2(fileno(f), 2);
        }
        args.insert(args.begin(), program);
        error_ = Win::spawnProcess(binDir() + "/" + program, args, &p_);
        if (error_ == 0) noteStartedProcess(p_.pid);
        std::fflush(stdout);
        ::dup2(saved1, 1);
        ::dup2(saved2, 2);
        ::close(saved1);
        ::close(saved2);
        if (f) std::fclose(f);
    }
    ~Proc() { stop(); }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    u32 error() const { return error_; }
    int pid() const { return p_.pid; }
    // Exit code, or -1 when it did not end in time (then killed).
    int wait(u32 timeoutMs) {
        if (p_.pid <= 0) return code_;
        int code = -1;
        if (Win::waitProcess(p_, timeoutMs, &code) != Win::kWaitObject0) {
            Win::killProcess(p_);
            Win::waitProcess(p_, 5000, &code);
            p_.pid = -1;
            return code_ = -1;
        }
        p_.pid = -1;
        return code_ = code;
    }
    // True while it runs (never killed by asking; an end is reaped and its
    // exit code kept for wait()).
    bool running() {
        if (p_.pid <= 0) return false;
        int code = -1;
        if (Win::waitProcess(p_, 0, &code) != Win::kWaitObject0) return true;
        p_.pid = -1;
        code_ = code;
        return false;
    }
    // SIGTERM (a clean end), then a kill when it does not end in time. The
    // default bound leaves room for a sanitizer build's end on a loaded
    // machine, which can take seconds: a kill leaves the program's
    // namespace behind, which the tests check.
    int stop(u32 timeoutMs = 20000) {
        if (p_.pid <= 0) return code_;
        ::kill(p_.pid, SIGTERM);
        return wait(timeoutMs);
    }
    // SIGKILL (a crash: nothing of its own clean-up runs), reaped.
    int kill() {
        if (p_.pid <= 0) return code_;
        ::kill(p_.pid, SIGKILL);
        return wait(5000);
    }
    // The signal to it, left running.
    void signal(int sig) const {
        if (p_.pid > 0) ::kill(p_.pid, sig);
    }
    std::string output() const { return slurp(out_); }
    // The value of the last "name value" line, or -1.
    long value(const std::string& name) const {
        std::istringstream s(output());
        std::string line;
        long v = -1;
        while (std::getline(s, line)) {
            if (line.rfind(name + " ", 0) == 0) v = std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
        return v;
    }

private:
    Win::Process p_;
    std::string out_;
    u32 error_ = 0;
    int code_ = -1;
};

// Quotes a word for /bin/sh.
inline std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct ToolRun {
    int code = -1;         // exit code; -1 when it could not start or did not end in time
    bool timedOut = false;  // killed at the time-out
    std::string out, err;
};

// Where a tool's error text goes.
enum class ErrText { kOwnFile, kWithOutput };

// Runs `program` (a path) with `args` to its end as a process of its own in
// the folder `dir` (empty: the test's own), its stdout in base + ".out" and
// its stderr in base + ".err" (or with the output); killed and reaped when
// it outlives the time-out.
inline ToolRun runTool(const std::string& program, const std::vector<std::string>& args, const std::string& base,
                       u32 timeoutMs, const std::string& dir = {}, ErrText errText = ErrText::kOwnFile) {
    const bool merged = errText == ErrText::kWithOutput;
    std::string cmd = dir.empty() ? std::string() : "cd " + shellQuoted(dir) + " && ";
    cmd += shellQuoted(program);
    for (const auto& a : args) cmd += " " + shellQuoted(a);
    cmd += " >" + shellQuoted(base + ".out") + (merged ? std::string(" 2>&1") : " 2>" + shellQuoted(base + ".err"));
    ToolRun r;
    Win::Process p;
    if (Win::spawnProcess("/bin/sh", {"sh", "-c", cmd}, &p) != 0) return r;
    int code = -1;
    if (Win::waitProcess(p, timeoutMs, &code) != Win::kWaitObject0) {
        Win::killProcess(p);
        Win::waitProcess(p, 5000, &code);
        r.timedOut = true;
    } else {
        r.code = code;
    }
    r.out = slurp(base + ".out");
    if (!merged) r.err = slurp(base + ".err");
    return r;
}

// Waits until a file exists.
inline bool waitFile(const std::string& path, u32 timeoutMs = 10000) {
    const u32 t0 = Win::tickCount();
    while (!Win::fileExists(path)) {
        if (Win::tickCount() - t0 > timeoutMs) return false;
        Win::sleepMs(5);
    }
    return true;
}

}  // namespace nxtest
