// Test-side helpers for the start-up and UDP tests: free loopback ports, the
// CN stand-in, the relay and nxprobe as separate processes (each killed and
// reaped when a test ends early), the CN's control socket, "name value"
// output parsing and the clean-up of server programs a broken chain left.
#pragma once

#include "TestEnv.h"
#include "Win32.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace udpt {

// A UDP port that was free a moment ago on 127.0.0.1.
inline u16 freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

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

private:
    struct Saved {
        std::string key, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

// A started program; its stdout goes to a file; killed and reaped at the end.
class Proc {
public:
    Proc(const std::string& program, std::vector<std::string> args, const std::string& outFile,
         std::map<std::string, std::string> env = {})
        : out_(outFile) {
        EnvFor e(std::move(env));
        // The program's stdout and stderr go to the file through a shell-free
        // redirect: the child gets the file as its fds 1 and 2.
        std::fflush(stdout);
        std::fflush(stderr);
        const int saved1 = ::dup(1), saved2 = ::dup(2);
        std::FILE* f = std::fopen(outFile.c_str(), "w");
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
        args.insert(args.begin(), program);
        error_ = Win::spawnProcess(nxtest::binDir() + "/" + program, args, &p_);
        std::fflush(stdout);
        ::dup2(saved1, 1);
        ::dup2(saved2, 2);
        ::close(saved1);
        ::close(saved2);
        std::fclose(f);
    }
    ~Proc() { stop(); }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    u32 error() const { return error_; }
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
    // SIGTERM (a clean end), then a kill when it does not end in time.
    int stop(u32 timeoutMs = 5000) {
        if (p_.pid <= 0) return code_;
        ::kill(p_.pid, SIGTERM);
        return wait(timeoutMs);
    }
    std::string output() const {
        std::ifstream f(out_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The value of the "name value" line, or -1.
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

inline bool waitFile(const std::string& path, u32 timeoutMs = 10000) {
    const u32 t0 = Win::tickCount();
    while (!Win::fileExists(path)) {
        if (Win::tickCount() - t0 > timeoutMs) return false;
        Win::sleepMs(5);
    }
    return true;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One command to the CN stand-in's control socket; its answer line.
inline std::string cnCommand(const std::string& socketPath, const std::string& cmd) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "error connect";
    }
    const std::string line = cmd + "\n";
    [[maybe_unused]] ssize_t w = ::write(fd, line.data(), line.size());
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
}

// Ends server programs a broken chain left (they write their pid files into
// the root folder) and says whether any was found.
inline bool killLeftServers(const std::string& root) {
    bool found = false;
    for (const char* name : {"ZoVarozu.pid", "RAVAVAD.pid"}) {
        const std::string path = root + "/" + name;
        if (!Win::fileExists(path)) continue;
        const int pid = std::atoi(readFile(path).c_str());
        if (pid > 0 && ::kill(pid, 0) == 0) {
            found = true;
            ::kill(pid, SIGKILL);
        }
        std::remove(path.c_str());
    }
    return found;
}

// Waits until nothing of the namespace is left in /dev/shm.
inline bool namespaceGone(const std::string& ns, u32 timeoutMs = 15000) {
    const u32 t0 = Win::tickCount();
    while (!nxtest::shmFilesOf(ns).empty()) {
        if (Win::tickCount() - t0 > timeoutMs) return false;
        Win::sleepMs(20);
    }
    return true;
}

// A link to the CN stand-in for one test: the library side's settings (ports,
// time-outs) in the test's settings file, cnsim in a namespace and root of its
// own, optionally a relay between them.
struct CnLink {
    nxtest::ScopedNxEnv& env;
    u16 libPort = 0, cnPort = 0;
    std::string cnRoot, cnNs, control;
    std::unique_ptr<Proc> cn;
    std::unique_ptr<Proc> relay;

    explicit CnLink(nxtest::ScopedNxEnv& e) : env(e) {
        cnRoot = env.root() + "/cn";
        cnNs = env.ns() + "cn";
        control = cnRoot + "/ctl";
        ::mkdir(cnRoot.c_str(), 0700);
    }
    // The server programs close their channels with the CN before they end:
    // the CN stays up until they are gone.
    ~CnLink() {
        const u32 t0 = Win::tickCount();
        while ((Win::fileExists(env.root() + "/ZoVarozu.pid") || Win::fileExists(env.root() + "/RAVAVAD.pid")) &&
               Win::tickCount() - t0 < 30000)
            Win::sleepMs(20);
        relay.reset();
        cn.reset();
    }
    void waitServersGone() {
        const u32 t0 = Win::tickCount();
        while ((Win::fileExists(env.root() + "/ZoVarozu.pid") || Win::fileExists(env.root() + "/RAVAVAD.pid")) &&
               Win::tickCount() - t0 < 30000)
            Win::sleepMs(20);
    }
    // Writes the settings and starts cnsim (and the relay when relayArgs is
    // not empty). extraIni goes into section COM.
    bool start(std::vector<std::string> cnArgs, const std::string& extraIni = "",
               std::vector<std::string> relayArgs = {}) {
        libPort = freeUdpPort();
        cnPort = freeUdpPort();
        u16 relayA = 0, relayB = 0;
        if (!relayArgs.empty()) {
            relayA = freeUdpPort();
            relayB = freeUdpPort();
        }
        const u16 libPeer = relayArgs.empty() ? cnPort : relayA;
        const u16 cnPeer = relayArgs.empty() ? libPort : relayB;
        env.writeIni("[COM]\nIPAddr=127.0.0.1\nNETLOCALPORT=" + std::to_string(libPort) +
                     "\nNETREMOTEPORT=" + std::to_string(libPeer) + "\n" + extraIni);
        const std::string ready = cnRoot + "/ready";
        std::vector<std::string> a = {"--local-port", std::to_string(cnPort), "--peer-port",
                                      std::to_string(cnPeer), "--control", control, "--ready", ready,
                                      "--transcript", cnRoot + "/transcript"};
        a.insert(a.end(), cnArgs.begin(), cnArgs.end());
        cn = std::make_unique<Proc>("cnsim", a, cnRoot + "/out",
                                    std::map<std::string, std::string>{{"NX_NS", cnNs}, {"NX_ROOT", cnRoot},
                                                                       {"NX_INI", cnRoot + "/none.ini"}});
        if (cn->error() != 0 || !waitFile(ready)) return false;
        if (!relayArgs.empty()) {
            const std::string rready = cnRoot + "/relay.ready";
            std::vector<std::string> r = {"--a-port", std::to_string(relayA), "--a-peer", std::to_string(libPort),
                                          "--b-port", std::to_string(relayB), "--b-peer", std::to_string(cnPort),
                                          "--ready", rready};
            r.insert(r.end(), relayArgs.begin(), relayArgs.end());
            relay = std::make_unique<Proc>("udprelay", r, cnRoot + "/relay.out");
            if (relay->error() != 0 || !waitFile(rready)) return false;
        }
        return true;
    }
    // nxprobe with the library's environment (the bin folder on PATH, so the
    // library finds "ZoVarozu.exe" by name).
    std::unique_ptr<Proc> probe(std::vector<std::string> args, const std::string& tag) {
        const char* path = std::getenv("PATH");
        return std::make_unique<Proc>(
            "nxprobe", std::move(args), env.root() + "/" + tag + ".out",
            std::map<std::string, std::string>{{"PATH", nxtest::binDir() + ":" + (path ? path : "")}});
    }
};

}  // namespace udpt
