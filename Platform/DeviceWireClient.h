// A bare client of the device wire (DeviceWire.h) for the driver host's
// tests and benchmarks: connect to a device socket of a namespace, read the
// CREATE reply, send requests, read replies, and send malformed bytes on
// purpose. The library's own device handles are the Win32 stand-in's
// (Platform); this one exists so the host can be driven byte by byte.
//
// Callers: tests/Drivers*_test.cpp, bench/Drivers_bench.cpp.
// Never: accept a reply whose header is malformed or whose data is longer
// than the request asked for.
#pragma once

#include "DeviceWire.h"
#include "Socket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace DevWireClient {

struct Reply {
    bool ok = false;  // a well-formed reply arrived
    u32 status = 0;
    u32 information = 0;
    std::vector<u8> data;
};

class Connection {
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects and reads the CREATE reply; false when nothing listens or the
    // reply is missing. createStatus() then tells the driver's answer.
    bool open(const std::string& ns, const std::string& link) {
        close();
        fd_ = Win::localConnect("@" + DevWire::socketName(ns, link));
        if (fd_ < 0) return false;
        Reply r = readReply(0);
        if (!r.ok) {
            close();
            return false;
        }
        createStatus_ = r.status;
        return true;
    }
    u32 createStatus() const { return createStatus_; }
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    Reply read(u32 length) {
        DevWire::DevRequest q{DevWire::kRequestMagic, DevWire::kMjRead, length, 0};
        if (!sendAll(&q, sizeof q)) return {};
        return readReply(length);
    }
    Reply write(const void* data, u32 length) {
        DevWire::DevRequest q{DevWire::kRequestMagic, DevWire::kMjWrite, length, 0};
        std::vector<u8> out(sizeof q + length);
        std::memcpy(out.data(), &q, sizeof q);
        if (length) std::memcpy(out.data() + sizeof q, data, length);
        if (!sendAll(out.data(), out.size())) return {};
        return readReply(0);
    }
    // Raw bytes (malformed requests on purpose).
    bool sendRaw(const void* p, size_t n) { return sendAll(p, n); }
    // True when the host has closed the connection (a read sees its end).
    bool closedByPeer() {
        u8 b;
        for (;;) {
            const ssize_t r = ::recv(fd_, &b, 1, 0);
            if (r < 0 && errno == EINTR) continue;
            return r == 0 || (r < 0 && errno == ECONNRESET);
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool sendAll(const void* p, size_t n) { return Win::sendAll(fd_, p, n) == Win::StreamIo::kOk; }
    bool recvAll(void* p, size_t n) { return Win::recvAll(fd_, p, n) == Win::StreamIo::kOk; }
    Reply readReply(u32 maxData) {
        Reply r;
        DevWire::DevReply h{};
        if (fd_ < 0 || !recvAll(&h, sizeof h) || h.magic != DevWire::kReplyMagic || h.dataBytes > maxData) return r;
        r.data.resize(h.dataBytes);
        if (h.dataBytes && !recvAll(r.data.data(), h.dataBytes)) return r;
        r.ok = true;
        r.status = h.status;
        r.information = h.information;
        return r;
    }

    int fd_ = -1;
    u32 createStatus_ = 0xFFFFFFFFu;
};

// nxdrvhost started as the service control starts it (the status pipe as
// its fd 3, DeviceWire.h's handshake), with --parent so it ends with the
// starting process; its output goes to `logFile`.
class HostProcess {
public:
    HostProcess() = default;
    ~HostProcess() { kill(); }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Starts the host and waits (up to timeoutMs) for its status line; false
    // when it could not be started or wrote none. status() is then the line.
    bool start(const std::string& program, const std::string& image, const std::string& logFile,
               const std::string& service = "NxCom", u32 timeoutMs = 10000) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        if (fds[1] == 3) {
            const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
            ::close(fds[1]);
            fds[1] = moved;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addclosefrom_np(&fa, 4);
        std::vector<std::string> argv{"nxdrvhost", "--service", service, "--image", image, "--status-fd", "3",
                                      "--parent", std::to_string(::getpid())};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return false;
        }
        std::string line;
        const auto t0 = std::chrono::steady_clock::now();
        while (line.find('\n') == std::string::npos) {
            const auto left = timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                              .count();
            if (left <= 0) break;
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (line.find('\n') == std::string::npos) return false;
        status_ = static_cast<u32>(std::strtoull(line.c_str(), nullptr, 10));
        return true;
    }
    u32 status() const { return status_; }
    pid_t pid() const { return pid_; }

    // Waits up to timeoutMs for the host to end: its exit code, -1 when it
    // did not end (it is then killed), -2 when it died of a signal.
    int wait(u32 timeoutMs) {
        if (pid_ <= 0) return code_;
        const auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
            }
            if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(timeoutMs)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kill();
        return code_ = -1;
    }
    // SIGTERM, then the exit code as wait() gives it.
    int stop(u32 timeoutMs = 10000) {
        if (pid_ <= 0) return code_;
        ::kill(pid_, SIGTERM);
        return wait(timeoutMs);
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    u32 status_ = 0xFFFFFFFFu;
    int code_ = -1;
};

}  // namespace DevWireClient
