// Test-side helpers for the start-up and UDP tests: free loopback ports, the
// CN stand-in, the relay and nxprobe as separate processes (Procs.h: each
// killed and reaped when a test ends early), the CN's control socket and the
// clean-up of server programs a broken chain left.
#pragma once

#include "Procs.h"
#include "TestEnv.h"
#include "Win32.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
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

// A UDP socket bound to a free port on 127.0.0.1; *port is that port.
inline int loopbackSocket(u16* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// One datagram from fd to that port on 127.0.0.1.
inline void sendToLoopback(int fd, u16 port, const u8* d, size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A UDP port on 127.0.0.1 that no other test takes while this process
// lives, and that the kernel never hands out on its own: tests run in
// parallel, and a port that was merely free a moment ago may be bound by
// another test's program (or given to an unbound socket as its source port)
// before this test's programs bind it. So the port comes from below the
// system's ephemeral range, and is reserved by a write lock on its byte of
// one lock file shared by every test process (released when the process
// ends, however it ends); it is also bindable now.
struct PortReservations {
    std::mutex m;
    int fd = -1;
    std::vector<u16> mine;
    u16 low = 0, high = 0;
    u32 next = 0;
    PortReservations() {
        int lo = 32768, hi = 60999;
        if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
            if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
            std::fclose(f);
        }
        // Below the ephemeral range when it leaves room, else above it.
        if (lo > 12000) {
            low = 10000;
            high = static_cast<u16>(lo - 1);
        } else {
            low = static_cast<u16>(std::min(hi + 1, 65000));
            high = 65535;
        }
        const std::string path = "/tmp/nxtest-udp-ports." + std::to_string(::getuid()) + ".lock";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        next = static_cast<u32>(::getpid()) * 7919u;
    }
    static bool bindable(u16 port) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (s >= 0) ::close(s);
        return ok;
    }
    // Without the lock file (no writable /tmp) a port is only checked.
    bool lock(u16 port) const {
        if (fd < 0) return true;
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = port;
        l.l_len = 1;
        return ::fcntl(fd, F_SETLK, &l) == 0;
    }
    u16 take() {
        std::lock_guard<std::mutex> g(m);
        const u32 span = static_cast<u32>(high - low) + 1;
        for (u32 i = 0; i < span; ++i) {
            const u16 port = static_cast<u16>(low + next++ % span);
            if (std::find(mine.begin(), mine.end(), port) != mine.end()) continue;
            if (!lock(port)) continue;  // another test's
            mine.push_back(port);       // held for good: released at the process's end
            if (bindable(port)) return port;
        }
        ADD_FAILURE() << "no UDP port left to reserve in " << low << "-" << high;
        return 0;
    }
    static PortReservations& instance() {
        static PortReservations r;
        return r;
    }
};

// Each call gives another port.
inline u16 freeUdpPort() { return PortReservations::instance().take(); }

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
        const int pid = std::atoi(nxtest::slurp(path).c_str());
        if (pid > 0 && ::kill(pid, 0) == 0) {
            found = true;
            ::kill(pid, SIGKILL);
        }
        std::remove(path.c_str());
    }
    return found;
}

// Waits (30 s at most) until the server programs of the root folder ended
// (their pid files are gone).
inline void waitServersGone(const std::string& root) {
    const u32 t0 = Win::tickCount();
    while ((Win::fileExists(root + "/ZoVarozu.pid") || Win::fileExists(root + "/RAVAVAD.pid")) &&
           Win::tickCount() - t0 < 30000)
        Win::sleepMs(20);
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

// A definition file of one dword array D[10] in the folder, for the
// programs and the CN stand-in of a test; its path (empty when it cannot be
// written).
inline std::string oneArrayDefcn(const std::string& folder) {
    const std::string path = folder + "/defcn.def";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return {};
    std::fputs("dword D[10];\n", f);
    std::fclose(f);
    return path;
}

// A link to the CN stand-in for one test: the library side's settings (ports,
// time-outs) in the test's settings file, cnsim in a namespace and root of its
// own, optionally a relay between them.
struct CnLink {
    nxtest::ScopedNxEnv& env;
    u16 libPort = 0, cnPort = 0;
    std::string cnRoot, cnNs, control;
    std::unique_ptr<nxtest::Proc> cn;
    std::unique_ptr<nxtest::Proc> relay;

    std::vector<std::string> cnArgs_;  // cnsim's command line, kept for a restart
    bool startCnProc() {
        const std::string ready = cnRoot + "/ready";
        std::remove(ready.c_str());
        cn = std::make_unique<nxtest::Proc>("cnsim", cnArgs_, cnRoot + "/out",
                                            std::map<std::string, std::string>{{"NX_NS", cnNs}, {"NX_ROOT", cnRoot},
                                                                               {"NX_INI", cnRoot + "/none.ini"}});
        return cn->error() == 0 && nxtest::waitFile(ready);
    }

    explicit CnLink(nxtest::ScopedNxEnv& e) : env(e) {
        cnRoot = env.root() + "/cn";
        cnNs = env.ns() + "cn";
        control = cnRoot + "/ctl";
        ::mkdir(cnRoot.c_str(), 0700);
    }
    // The server programs close their channels with the CN before they end:
    // the CN stays up until they are gone.
    ~CnLink() {
        waitServersGone();
        relay.reset();
        cn.reset();
    }
    void waitServersGone() { udpt::waitServersGone(env.root()); }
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
        cnArgs_ = a;
        if (!startCnProc()) return false;
        if (!relayArgs.empty()) {
            const std::string rready = cnRoot + "/relay.ready";
            std::vector<std::string> r = {"--a-port", std::to_string(relayA), "--a-peer", std::to_string(libPort),
                                          "--b-port", std::to_string(relayB), "--b-peer", std::to_string(cnPort),
                                          "--ready", rready};
            r.insert(r.end(), relayArgs.begin(), relayArgs.end());
            relay = std::make_unique<nxtest::Proc>("udprelay", r, cnRoot + "/relay.out");
            if (relay->error() != 0 || !nxtest::waitFile(rready)) return false;
        }
        return true;
    }
    // The CN crashes (SIGKILL) and comes back on the same ports: a fresh
    // cnsim that knows nothing of the link before.
    bool restartCn() {
        cn->kill();
        return startCnProc();
    }
    // nxprobe with the library's environment (the bin folder on PATH, so the
    // library finds "ZoVarozu.exe" by name).
    std::unique_ptr<nxtest::Proc> probe(std::vector<std::string> args, const std::string& tag) {
        return std::make_unique<nxtest::Proc>("nxprobe", std::move(args), env.root() + "/" + tag + ".out",
                                              nxtest::binOnPath());
    }
};

// Ends a test's link: waits for its server programs, ends any left (a
// failure of the test), ends cnsim, and checks that nothing of either
// namespace is left.
inline void endLink(std::unique_ptr<CnLink>& link, nxtest::ScopedNxEnv& env) {
    link->waitServersGone();
    EXPECT_FALSE(killLeftServers(env.root())) << "a server program was left running";
    link.reset();
    EXPECT_TRUE(namespaceGone(env.ns()));
    EXPECT_TRUE(namespaceGone(env.ns() + "cn"));
}

}  // namespace udpt
