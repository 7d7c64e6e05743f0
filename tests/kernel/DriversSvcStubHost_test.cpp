// A stand-in driver host for the service-control tests (program
// nxstubhost, chosen with NX_DRVHOST): it speaks the host's start handshake
// and, once started, serves one device link with a loopback driver, so the
// service layer and the device handles can be tested apart from the real
// host and driver.
//
//   nxstubhost --service NAME --image FILE --status-fd FD
// Environment:
//   NX_STUBHOST_STATUS  the status line to report (default 0)
//   NX_STUBHOST_MODE    "serve" (default), "silent" (exit without a line),
//                       "hang" (never report), "stubborn" (serve, ignore SIGTERM)
//   NX_STUBHOST_LINK    the link to serve (default the service name)
// The loopback driver: CREATE answers 0; a WRITE keeps the bytes and answers
// their count; a READ answers the bytes of the last write once (0 bytes when
// none is kept). Writes shorter than 7 bytes are kept as well. Every request
// is appended to $NX_ROOT/<link>.requests ("W <len>" or "R <len>").
// It also writes its pid to $NX_ROOT/<service>.stubpid so a test can find it.
//
// Never: outlive SIGTERM (but in "stubborn" mode); leave its socket bound.
#include "DeviceWire.h"
#include "Socket.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> gStop{false};
void onTerm(int) { gStop.store(true); }

std::string envOr(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v ? v : def;
}

bool readAll(int fd, void* p, size_t n) { return Win::recvAll(fd, p, n) == Win::StreamIo::kOk; }
bool writeAll(int fd, const void* p, size_t n) { return Win::sendAll(fd, p, n) == Win::StreamIo::kOk; }

void logRequest(const std::string& path, char kind, u32 len) {
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%c %u\n", kind, len);
        std::fclose(f);
    }
}

void serveClient(int fd, std::string logPath) {
    DevWire::DevReply create{DevWire::kReplyMagic, 0, 0, 0};
    if (!writeAll(fd, &create, sizeof create)) {
        ::close(fd);
        return;
    }
    std::vector<u8> kept;
    bool have = false;
    for (;;) {
        DevWire::DevRequest req{};
        if (!readAll(fd, &req, sizeof req)) break;
        if (req.magic != DevWire::kRequestMagic || req.length > DevWire::kMaxRequestBytes) break;
        if (req.major == DevWire::kMjWrite) {
            std::vector<u8> data(req.length);
            if (req.length > 0 && !readAll(fd, data.data(), data.size())) break;
            kept = std::move(data);
            have = true;
            logRequest(logPath, 'W', req.length);
            DevWire::DevReply r{DevWire::kReplyMagic, 0, req.length, 0};
            if (!writeAll(fd, &r, sizeof r)) break;
        } else if (req.major == DevWire::kMjRead) {
            logRequest(logPath, 'R', req.length);
            u32 n = have ? static_cast<u32>(kept.size()) : 0;
            if (n > req.length) n = req.length;
            DevWire::DevReply r{DevWire::kReplyMagic, 0, n, n};
            if (!writeAll(fd, &r, sizeof r) || (n > 0 && !writeAll(fd, kept.data(), n))) break;
            have = false;
        } else {
            break;
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string service, image;
    int statusFd = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--service") service = argv[i + 1];
        else if (k == "--image") image = argv[i + 1];
        else if (k == "--status-fd") statusFd = std::atoi(argv[i + 1]);
    }
    if (service.empty() || image.empty() || statusFd < 0) return 2;
    const std::string mode = envOr("NX_STUBHOST_MODE", "serve");
    const std::string root = envOr("NX_ROOT", "/tmp");
    const std::string link = envOr("NX_STUBHOST_LINK", service.c_str());
    if (std::FILE* f = std::fopen((root + "/" + service + ".stubpid").c_str(), "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
    }
    struct sigaction sa {};
    sa.sa_handler = mode == "stubborn" ? SIG_IGN : onTerm;
    ::sigaction(SIGTERM, &sa, nullptr);

    if (mode == "silent") return 0;
    if (mode == "hang") {
        for (;;) ::pause();
    }
    const std::string status = envOr("NX_STUBHOST_STATUS", "0");
    const std::string line = status + "\n";
    if (status != "0") {
        [[maybe_unused]] ssize_t w = ::write(statusFd, line.data(), line.size());
        return 1;
    }

    const std::string name = DevWire::socketName(envOr("NX_NS", "nx"), link);
    const int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(ls, 16) != 0) {
        const std::string bad = "3221225473\n";   // STATUS_UNSUCCESSFUL
        [[maybe_unused]] ssize_t w = ::write(statusFd, bad.data(), bad.size());
        return 1;
    }
    [[maybe_unused]] ssize_t w = ::write(statusFd, line.data(), line.size());
    ::close(statusFd);
    const std::string logPath = root + "/" + link + ".requests";
    while (!gStop.load()) {
        pollfd p{ls, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread(serveClient, c, logPath).detach();
    }
    ::close(ls);
    std::remove((root + "/" + service + ".stubpid").c_str());
    return 0;
}
