// The driver host's device sockets: one abstract local stream socket per
// symbolic link (DevWire::socketName), one thread per connection, the
// conversation of DeviceWire.h on each (CREATE at connect, one request at a
// time, CLEANUP + CLOSE at disconnect), and the orderly stop.
//
// Callers: DriverHost.cpp. How often: one request per ReadFile/WriteFile of
// a device handle (a data-link step polls the board link every few ms).
// Never: trust a header field before checking it; leave a connection thread
// running at exit; let a client that went away stop the host (SIGPIPE).
#include "DriverHost.h"

#include "DeviceWire.h"
#include "Socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace DrvHost {

namespace {

bool recvAll(int fd, void* p, size_t n) { return Win::recvAll(fd, p, n) == Win::StreamIo::kOk; }
// A reply waits at most this long for room in the client's socket: a client
// that sends requests and reads no reply is dropped (its connection ends as
// at a close), so no connection thread blocks for ever.
constexpr u32 kReplySendMs = 2000;
// At a stop, the time a connection has to send its last reply.
constexpr int kStopSendMs = 300;

bool sendAll(int fd, const void* p, size_t n) {
    return Win::sendAll(fd, p, n, Win::tickCount(), kReplySendMs) == Win::StreamIo::kOk;
}

bool sendReply(int fd, NTSTATUS status, u32 information, const void* data, u32 dataBytes) {
    DevWire::DevReply rep{DevWire::kReplyMagic, static_cast<u32>(status), information, dataBytes};
    if (dataBytes == 0) return sendAll(fd, &rep, sizeof rep);
    // Header and data in one send when they fit, so a small read is one segment.
    u8 small[sizeof rep + 1024];
    if (dataBytes <= 1024) {
        std::memcpy(small, &rep, sizeof rep);
        std::memcpy(small + sizeof rep, data, dataBytes);
        return sendAll(fd, small, sizeof rep + dataBytes);
    }
    return sendAll(fd, &rep, sizeof rep) && sendAll(fd, data, dataBytes);
}

}  // namespace

void serveConnection(int fd, const std::string& link, std::atomic<bool>* busy) {
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    busy->store(true);
    std::unique_ptr<Kern::DeviceFile> file = Kern::DeviceFile::open(link, &st);
    busy->store(false);
    if (!sendReply(fd, file ? STATUS_SUCCESS : st, 0, nullptr, 0) || !file) return;
    std::vector<u8> buf;
    for (;;) {
        DevWire::DevRequest req{};
        if (!recvAll(fd, &req, sizeof req)) break;
        if (req.magic != DevWire::kRequestMagic || (req.major != DevWire::kMjRead && req.major != DevWire::kMjWrite) ||
            req.length > DevWire::kMaxRequestBytes)
            break;  // malformed: the connection ends as at a close
        buf.resize(req.length);
        if (req.major == DevWire::kMjWrite && req.length > 0 && !recvAll(fd, buf.data(), req.length)) break;
        busy->store(true);
        const Kern::IoResult r = req.major == DevWire::kMjRead ? file->read(buf.data(), req.length)
                                                               : file->write(buf.data(), req.length);
        busy->store(false);
        const u32 info = static_cast<u32>(r.information > 0xFFFFFFFFu ? 0xFFFFFFFFu : r.information);
        u32 data = 0;
        if (req.major == DevWire::kMjRead) data = info < req.length ? info : req.length;
        if (!sendReply(fd, r.status, info, buf.data(), data)) break;
    }
    busy->store(true);
    file.reset();  // CLEANUP + CLOSE (or only the release, after the unload)
    busy->store(false);
}

struct Server::Connection {
    int fd = -1;
    std::string link;
    std::atomic<bool> busy{false};
    std::atomic<bool> done{false};
    std::thread thread;
};

bool Server::bind(const std::string& ns, const std::vector<std::string>& links, std::string* error) {
    for (const std::string& link : links) {
        const std::string name = DevWire::socketName(ns, link);
        const int fd = Win::localListen("@" + name, 16);
        if (fd < 0) {
            *error = errno == ENAMETOOLONG ? "device socket name too long: " + name
                                           : "device " + link + ": " + std::strerror(errno);
            return false;
        }
        listeners_.push_back({fd, link});
    }
    return true;
}

void Server::accept(Listener& l) {
    const int fd = Win::localAccept(l.fd);
    if (fd < 0) return;
    auto* c = new Connection;
    c->fd = fd;
    c->link = l.link;
    c->thread = std::thread([c] {
        serveConnection(c->fd, c->link, &c->busy);
        c->done.store(true);
    });
    connections_.push_back(c);
}

void Server::reap(bool all) {
    for (size_t i = 0; i < connections_.size();) {
        Connection* c = connections_[i];
        if (!all && !c->done.load()) {
            ++i;
            continue;
        }
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
        delete c;
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void Server::run(const std::atomic<bool>& stop, bool (*keepGoing)(void* ctx), void* ctx, u32 pollMs) {
    std::vector<pollfd> fds;
    while (!stop.load() && (keepGoing == nullptr || keepGoing(ctx))) {
        fds.clear();
        for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(pollMs));
        if (n > 0) {
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN) accept(listeners_[i]);
        }
        reap(false);
    }
}

void Server::shutdown(Kern::LoadedDriver& driver) {
    for (Listener& l : listeners_) {
        ::close(l.fd);
        l.fd = -1;
    }
    listeners_.clear();
    // No more requests are read: idle connections see their end at once and
    // close their files through the driver while it is still loaded. A
    // connection still sending a reply after a moment sends to a client that
    // does not read: its sending side is shut too, so it ends at once.
    for (Connection* c : connections_) ::shutdown(c->fd, SHUT_RD);
    const auto t0 = std::chrono::steady_clock::now();
    bool sendsCut = false;
    for (;;) {
        bool waiting = false;
        for (Connection* c : connections_)
            if (!c->done.load() && !c->busy.load()) waiting = true;
        const auto spent = std::chrono::steady_clock::now() - t0;
        if (!waiting || spent > std::chrono::seconds(5)) break;
        if (!sendsCut && spent > std::chrono::milliseconds(kStopSendMs)) {
            for (Connection* c : connections_)
                if (!c->done.load() && !c->busy.load()) ::shutdown(c->fd, SHUT_RDWR);
            sendsCut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Requests still inside the driver end through its stop flag.
    driver.unload();
    reap(true);
}

Server::~Server() {
    for (Listener& l : listeners_)
        if (l.fd >= 0) ::close(l.fd);
    for (Connection* c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    reap(true);
}

}  // namespace DrvHost
