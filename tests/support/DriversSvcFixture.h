// Test-side helpers of the device-handle and service-control tests: a device
// served from a thread of the test (the host's side of the wire, with replies
// the test chooses, also wrong ones), the clean-up of services and driver
// hosts a test started, and output capture of a spawned tool.
#pragma once

#include "DeviceWire.h"
#include "Socket.h"
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace svct {

inline bool readAll(int fd, void* p, size_t n) { return Win::recvAll(fd, p, n) == Win::StreamIo::kOk; }
inline bool writeAll(int fd, const void* p, size_t n) { return Win::sendAll(fd, p, n) == Win::StreamIo::kOk; }
inline bool reply(int fd, u32 status, u32 information, const void* data = nullptr, u32 dataBytes = 0,
                  u32 magic = DevWire::kReplyMagic) {
    DevWire::DevReply r{magic, status, information, dataBytes};
    return writeAll(fd, &r, sizeof r) && (dataBytes == 0 || writeAll(fd, data, dataBytes));
}

// One device link served by a thread of the test. The handler answers one
// request (its data read already for a write) and says whether to go on.
class FakeDevice {
public:
    using Handler = std::function<bool(int fd, const DevWire::DevRequest& req, const std::vector<u8>& data)>;

    FakeDevice(const std::string& link, Handler handler, u32 createStatus = 0)
        : handler_(std::move(handler)), createStatus_(createStatus) {
        const std::string name = DevWire::socketName(Win::nsName(), link);
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listen_, 8) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~FakeDevice() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        for (auto& t : clients_) t.join();
        if (listen_ >= 0) ::close(listen_);
    }
    bool ok() const { return ok_; }
    u32 opens() const { return opens_.load(); }
    u32 closes() const { return closes_.load(); }
    // Waits until `n` connections have ended.
    bool waitCloses(u32 n) {
        for (int i = 0; i < 500 && closes_.load() < n; ++i) ::usleep(10000);
        return closes_.load() >= n;
    }

private:
    void run() {
        while (!stop_.load()) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            opens_.fetch_add(1);
            clients_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int fd) {
        if (reply(fd, createStatus_, 0) && createStatus_ == 0) {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (stop_.load()) break;
                if (::poll(&p, 1, 20) <= 0) continue;
                DevWire::DevRequest req{};
                if (!readAll(fd, &req, sizeof req)) break;
                std::vector<u8> data;
                if (req.major == DevWire::kMjWrite && req.length <= DevWire::kMaxRequestBytes) {
                    data.resize(req.length);
                    if (req.length > 0 && !readAll(fd, data.data(), data.size())) break;
                }
                if (!handler_(fd, req, data)) break;
            }
        }
        ::close(fd);
        closes_.fetch_add(1);
    }

    Handler handler_;
    u32 createStatus_;
    int listen_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<u32> opens_{0}, closes_{0};
    std::thread thread_;
    std::vector<std::thread> clients_;
};

inline int pidIn(const std::string& path) {
    const std::string s = nxtest::slurp(path);
    return s.empty() ? 0 : std::atoi(s.c_str());
}

// The host pid a service record holds (0 when none).
inline int recordPid(const std::string& root, const std::string& lowerName) {
    std::istringstream s(nxtest::slurp(root + "/Services/" + lowerName + ".svc"));
    std::string line;
    while (std::getline(s, line))
        if (line.rfind("pid=", 0) == 0) return std::atoi(line.c_str() + 4);
    return 0;
}

inline bool pidAlive(int pid) {
    if (pid <= 0) return false;
    const std::string stat = nxtest::slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z' && stat[p + 2] != 'X';
}

// Stops every service of the root through the service layer, then kills any
// host whose pid a record or a stub pid file still names. True when nothing
// had to be killed.
inline bool stopAllServices(const std::string& root) {
    bool clean = true;
    if (Win::ScHandle sc = Win::openSCManager(nullptr, nullptr, Win::kScManagerAllAccess)) {
        for (const std::string& name : Win::serviceNames()) {
            if (Win::ScHandle s = Win::openService(sc, name.c_str(), Win::kServiceAllAccess)) {
                Win::ServiceStatus st{};
                Win::controlService(s, Win::kServiceControlStop, &st);
                Win::deleteService(s);
                Win::closeServiceHandle(s);
            }
        }
        Win::closeServiceHandle(sc);
    }
    std::vector<int> pids;
    if (DIR* d = ::opendir((root + "/Services").c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string f = e->d_name;
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".svc") == 0) pids.push_back(recordPid(root, f.substr(0, f.size() - 4)));
        }
        ::closedir(d);
    }
    if (DIR* d = ::opendir(root.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string f = e->d_name;
            if (f.size() > 8 && f.compare(f.size() - 8, 8, ".stubpid") == 0) pids.push_back(pidIn(root + "/" + f));
        }
        ::closedir(d);
    }
    for (int pid : pids) {
        // Only a host program of ours: a pid may have been reused since.
        const std::string cmd = nxtest::slurp("/proc/" + std::to_string(pid) + "/cmdline");
        const bool host = cmd.find("drvhost") != std::string::npos || cmd.find("stubhost") != std::string::npos;
        if (host && pidAlive(pid)) {
            clean = false;
            ::kill(pid, SIGKILL);
        }
    }
    return clean;
}

}  // namespace svct
