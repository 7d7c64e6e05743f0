// A control-line server on a local stream socket: the stand-ins' control
// sockets. One client at a time; every line the client sends (LF-terminated,
// a CR before the LF dropped) is answered by one line, the answer's text and
// LF, written whole.
//
// Callers: cnsim and boardsim (their control sockets, one command per line
// from tests and tools). How often: a few lines per test step.
// States: closed --listen--> listening --serve--> serving --stop/close--> closed.
//
// Never: keep a line longer than kControlLineMax (the client is dropped);
// leave the socket file behind after close; block past the poll period
// without looking at the stop condition.
#pragma once

#include "NxTypes.h"

#include <atomic>
#include <functional>
#include <string>

namespace Win {

constexpr size_t kControlLineMax = 4096;

// Cuts the bytes of a client into lines: each complete line (its LF and a CR
// before it removed) goes to onLine, until onLine answers false (the rest is
// kept). feed answers false once the unfinished rest is longer than
// kControlLineMax (the client is then dropped).
class ControlLines {
public:
    bool feed(const char* data, size_t n, const std::function<bool(const std::string& line)>& onLine);

private:
    std::string buf_;
};

class ControlServer {
public:
    ControlServer() = default;
    ~ControlServer() { close(); }
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens at path (a stale socket file there is replaced). False when it
    // cannot.
    bool listen(const std::string& path);
    bool listening() const { return fd_ >= 0; }

    // Answers lines until stopRequested() or `stop` (asked every pollMs, and
    // may be null) says so.
    void serve(const std::function<std::string(const std::string& line)>& answer,
               const std::function<bool()>& stop, u32 pollMs);
    // Ends serve at once, from any thread.
    void requestStop();
    bool stopRequested() const { return stop_.load(); }

    // Closes the socket and removes its file.
    void close();

private:
    void serveClient(int c, const std::function<std::string(const std::string&)>& answer,
                     const std::function<bool()>& stop, u32 pollMs);
    bool stopping(const std::function<bool()>& stop);

    int fd_ = -1;
    int wake_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
};

}  // namespace Win
