// The control-line server (see ControlServer.h).
//
// Callers: cnsim's control thread, boardsim's main loop.
#include "ControlServer.h"

#include "Socket.h"

#include <unistd.h>

namespace Win {

// Answers newline-ended commands from one local client at a time. serve accepts a client and hands
// it to serveClient, whose reads go through feed, and feed calls back once per complete line to
// send the reply. The stop flag is shared by both loops and the reply callback. listen has to
// succeed before serve, which otherwise returns at once.
bool ControlLines::feed(const char* data, size_t n, const std::function<bool(const std::string&)>& onLine) {
    buf_.append(data, n);
    size_t from = 0, nl;
    bool more = true;
    while (more && (nl = buf_.find('\n', from)) != std::string::npos) {
        std::string line = buf_.substr(from, nl - from);
        from = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        more = onLine(line);
    }
    // Handled lines go in one erase, including the one onLine refused: "a\r\nbc" yields "a", from
    // becomes 3 and "bc" waits for the next read.
    buf_.erase(0, from);
    return buf_.size() <= kControlLineMax;
}

bool ControlServer::listen(const std::string& path) {
    close();
    fd_ = localListen(path, 4);
    if (fd_ < 0) return false;
    wake_ = wakeCreate();
    if (wake_ < 0) {
        close();
        return false;
    }
    path_ = path;
    // Lets a stopped server serve again; a stop requested before listen is forgotten.
    stop_.store(false);
    return true;
}

void ControlServer::requestStop() {
    // Set before the wake, so that the loop it rouses finds the flag.
    stop_.store(true);
    wakeSignal(wake_);
}

bool ControlServer::stopping(const std::function<bool()>& stop) {
    if (stop_.load()) return true;
    // A yes from the callback is latched, so serveClient's stop also ends serve.
    if (stop && stop()) stop_.store(true);
    return stop_.load();
}

void ControlServer::serve(const std::function<std::string(const std::string&)>& answer,
                          const std::function<bool()>& stop, u32 pollMs) {
    while (fd_ >= 0 && !stopping(stop)) {
        if (waitReadable(fd_, pollMs, wake_) != 1) continue;
        const int c = localAccept(fd_);
        if (c < 0) continue;
        serveClient(c, answer, stop, pollMs);
        socketClose(c);
    }
}

void ControlServer::serveClient(int c, const std::function<std::string(const std::string&)>& answer,
                                const std::function<bool()>& stop, u32 pollMs) {
    ControlLines lines;
    char chunk[256];
    bool gone = false;
    const auto onLine = [&](const std::string& line) {
        const std::string reply = answer(line) + "\n";
        // A stop during answer still lets this reply out, but later lines of the chunk go
        // unanswered.
        gone = sendAll(c, reply.data(), reply.size()) != StreamIo::kOk || stop_.load();
        return !gone;
    };
    while (!gone && !stopping(stop)) {
        const int ready = waitReadable(c, pollMs, wake_);
        // The wake descriptor fired; serve closes the client and tests the flag.
        if (ready == 2) return;
        if (ready == 0) continue;
        const ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) return;
        if (!lines.feed(chunk, static_cast<size_t>(n), onLine)) return;  // no line that long is a command
    }
}

void ControlServer::close() {
    if (fd_ >= 0) {
        socketClose(fd_);
        if (!path_.empty() && path_[0] != '@') ::unlink(path_.c_str());
    }
    fd_ = -1;
    path_.clear();
    if (wake_ >= 0) socketClose(wake_);
    wake_ = -1;
}

}  // namespace Win
