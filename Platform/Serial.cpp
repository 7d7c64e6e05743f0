// termios ports behind SerialPort, the "COMn" names, the test seam, and the
// pseudo-terminal line. See Serial.h for what each call promises.
//
// The receive side: the bytes of the device are pumped into a buffer of our
// own (the driver's input queue, bounded by setQueues) by every call that
// looks at it, and each pump raises the comm events (any character; the event
// character among the new bytes). waitEvent sleeps in poll on the device and
// an eventfd that setEventMask writes, so a new mask ends a wait at once.
//
// Callers: see Serial.h. Never: block in read; read the device past the
// buffer's bound (the kernel keeps the rest); keep the buffer's lock across a
// poll.
#include "Serial.h"

#include "Win32.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace Win {

namespace {

// Pairs a rate in bits per second with its termios constant. The two are kept apart because a
// speed_t code need not equal the number it stands for.
struct Rate {
    u32 baud;
    speed_t code;
};
// Serves both directions, rateCode and rateOf, so a rate added here can at once be set and read
// back.
constexpr Rate kRates[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
                           {150, B150},       {200, B200},       {300, B300},       {600, B600},
                           {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
                           {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                           {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};

// Leaves *code untouched when the rate is not in the table; encode then refuses the settings
// instead of picking a near rate.
bool rateCode(u32 baud, speed_t* code) {
    for (const Rate& r : kRates)
        if (r.baud == baud) {
            *code = r.code;
            return true;
        }
    return false;
}

// Answers 0 for a speed outside the table, which a device configured by another program may have.
u32 rateOf(speed_t code) {
    for (const Rate& r : kRates)
        if (r.code == code) return r.baud;
    return 0;
}

// Fills in what termios holds. dsrFlow, dtr, rts and eventChar have no place there and keep the
// caller's values; getSettings adds them afterwards.
void decode(const termios& t, SerialSettings* s) {
    s->baudRate = rateOf(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: s->dataBits = 5; break;
    case CS6: s->dataBits = 6; break;
    case CS7: s->dataBits = 7; break;
    default: s->dataBits = 8; break;
    }
    // Codes 1 and 2 both set CSTOPB in encode, so a port set to code 1 reads back as 2.
    s->stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
    // PARENB decides first. With CMSPAR the parity bit is constant and PARODD picks mark (3) over
    // space (4); without it PARODD picks odd (1) over even (2).
    if (!(t.c_cflag & PARENB)) s->parity = 0;
    else if (t.c_cflag & CMSPAR) s->parity = (t.c_cflag & PARODD) ? 3 : 4;
    else s->parity = (t.c_cflag & PARODD) ? 1 : 2;
    s->parityCheck = (t.c_iflag & INPCK) != 0;
    s->ctsFlow = (t.c_cflag & CRTSCTS) != 0;
    s->xonXoff = (t.c_iflag & (IXON | IXOFF)) != 0;
}

// Raw line: no echo, no line editing, no translation, no signals, reads that
// return at once.
bool encode(const SerialSettings& s, termios* t) {
    // May return false with *t half changed, so callers must work on a copy and hand it to the
    // device only on success, as setSettings does.
    speed_t code;
    if (!rateCode(s.baudRate, &code)) return false;
    cfmakeraw(t);
    // CLOCAL ignores the carrier line, so a cable without it still works; CREAD enables the
    // receiver.
    t->c_cflag |= CLOCAL | CREAD;
    // Clears each field before setting it, because *t starts from the device's present state and
    // old bits would mix with the new ones.
    t->c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    switch (s.dataBits) {
    case 5: t->c_cflag |= CS5; break;
    case 6: t->c_cflag |= CS6; break;
    case 7: t->c_cflag |= CS7; break;
    case 8: t->c_cflag |= CS8; break;
    default: return false;
    }
    if (s.stopBits > 2) return false;
    if (s.stopBits != 0) t->c_cflag |= CSTOPB;  // 1.5 is sent as 2
    switch (s.parity) {
    case 0: break;
    case 1: t->c_cflag |= PARENB | PARODD; break;
    case 2: t->c_cflag |= PARENB; break;
    case 3: t->c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: t->c_cflag |= PARENB | CMSPAR; break;
    default: return false;
    }
    t->c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
    if (s.parityCheck) t->c_iflag |= INPCK;
    if (s.xonXoff) t->c_iflag |= IXON | IXOFF;
    if (s.ctsFlow) t->c_cflag |= CRTSCTS;
    // With both at zero a read on an empty queue returns 0 at once, which pumpLocked takes as
    // "nothing more now".
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    cfsetispeed(t, code);
    cfsetospeed(t, code);
    return true;
}

// Ignores the ioctl result, since a pseudo-terminal has no such lines and setSettings must still
// succeed there.
void setLine(int fd, int bit, bool on) { ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit); }

// m_ guards the buffer, the pending events, the mask and the remembered settings. The methods that
// look at received data call pumpLocked first, so bytes and events move together whichever thread
// asks. write stays outside the lock, so a slow transmit does not hold up a reader or a waiter.
class TermiosPort final : public SerialPort {
public:
    // master: the master end of a pseudo-terminal, not owned and without line
    // settings of its own.
    TermiosPort(int fd, bool owned, bool master) : fd_(fd), owned_(owned), master_(master) {
        // Non-blocking, so waitEvent can drain it without a risk of sleeping in read. If it cannot
        // be made, ok() is false and the openers discard the port.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~TermiosPort() override {
        if (owned_ && fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
        if (wake_ >= 0) ::close(wake_);
    }
    bool ok() const { return wake_ >= 0; }

    bool getSettings(SerialSettings* out) override {
        std::lock_guard<std::mutex> g(m_);
        if (master_) {
            *out = masterSettings_;
            return true;
        }
        termios t{};
        if (::tcgetattr(fd_, &t) != 0) return false;
        decode(t, out);
        out->dsrFlow = dsrFlow_;
        int lines = 0;
        // The live line state is preferred; a device that cannot report it gets the values last
        // set through setSettings.
        if (::ioctl(fd_, TIOCMGET, &lines) == 0) {
            out->dtr = (lines & TIOCM_DTR) != 0;
            out->rts = (lines & TIOCM_RTS) != 0;
        } else {
            out->dtr = dtr_;
            out->rts = rts_;
        }
        out->eventChar = eventChar_;
        return true;
    }

    bool setSettings(const SerialSettings& s) override {
        std::lock_guard<std::mutex> g(m_);
        if (master_) {
            masterSettings_ = s;
            eventChar_ = s.eventChar;
            return true;
        }
        // Each step that can fail comes before the members are assigned, so after a false answer
        // getSettings still reports the former dsrFlow and eventChar.
        termios t{};
        if (::tcgetattr(fd_, &t) != 0) return false;
        if (!encode(s, &t)) return false;
        if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
        setLine(fd_, TIOCM_DTR, s.dtr);
        setLine(fd_, TIOCM_RTS, s.rts);
        dtr_ = s.dtr;
        rts_ = s.rts;
        dsrFlow_ = s.dsrFlow;
        eventChar_ = s.eventChar;
        return true;
    }

    bool setQueues(u32 inBytes, u32) override {
        std::lock_guard<std::mutex> g(m_);
        // The floor of 16 keeps the bound above zero, where pumpLocked would read nothing.
        // Lowering it below the bytes already held drops none of them; pumping pauses until reads
        // make room.
        cap_ = inBytes < 16 ? 16 : inBytes;
        return true;
    }

    bool purge(bool rx, bool tx) override {
        std::lock_guard<std::mutex> g(m_);
        bool ok = true;
        if (rx) {
            // The buffer, its events and the driver's queue are cleared under one lock, so no
            // other call can pump old bytes back in between.
            buf_.clear();
            pending_ &= ~(kEvRxChar | kEvRxFlag);
            if (!master_ && ::tcflush(fd_, TCIFLUSH) != 0) ok = false;
        }
        // Runs even when the receive flush failed; the answer is false if either one did.
        if (tx && !master_ && ::tcflush(fd_, TCOFLUSH) != 0) ok = false;
        return ok;
    }

    bool setEventMask(u32 mask) override {
        {
            // The generation is raised before the eventfd is written. A waiter already in poll is
            // woken and then sees the new number; one about to poll finds the eventfd readable.
            // pending_ is kept, so an earlier event can still satisfy the new mask.
            std::lock_guard<std::mutex> g(m_);
            mask_ = mask;
            ++generation_;
        }
        const u64 one = 1;
        return ::write(wake_, &one, sizeof one) == sizeof one;
    }

    u32 waitEvent(u32 timeoutMs) override {
        const u32 t0 = tickCount();
        u32 gen;
        {
            // Remembers the mask's generation at the start, so even setting the same mask again
            // ends this wait.
            std::lock_guard<std::mutex> g(m_);
            gen = generation_;
        }
        for (;;) {
            bool full;
            {
                std::lock_guard<std::mutex> g(m_);
                if (!pumpLocked()) return 0;
                // A mask changed since the wait began, or none set (a close
                // that cleared it before this wait looked): nothing to wait for.
                if (generation_ != gen || mask_ == 0) return 0;
                // Only the reported bits are cleared. With pending_ 3 and mask_ 2 the answer is 2,
                // and bit 1 stays for a later mask that asks for it.
                const u32 ev = pending_ & mask_;
                if (ev != 0) {
                    pending_ &= ~ev;
                    return ev;
                }
                full = buf_.size() >= cap_;
            }
            u32 left = kInfinite;
            if (timeoutMs != kInfinite) {
                // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to
                // 0x10 gives 32 ms. A time-out of 0 looks once and returns here.
                const u32 spent = tickCount() - t0;
                if (spent >= timeoutMs) return 0;
                left = timeoutMs - spent;
            }
            // The eventfd must stay first, because a full buffer passes a count of 1 to poll to
            // leave the device out. Unread device bytes would otherwise make poll return at once,
            // over and over.
            pollfd p[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
            // A full buffer reads nothing more: wait for a mask change only,
            // looking again now and then.
            int wait = left == kInfinite ? -1 : static_cast<int>(left);
            // The short sleep notices room made by a read in another thread, which does not write
            // the eventfd. A shorter time left is kept as it is.
            if (full && (wait < 0 || wait > 20)) wait = 20;
            const int r = ::poll(p, full ? 1 : 2, wait);
            if (r < 0 && errno != EINTR) return 0;
            // One read resets the counter, however many mask changes it holds. A count left from
            // before this wait costs one extra pass, since the generation still matches.
            if (p[0].revents & POLLIN) {
                u64 v;
                [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
            }
            // A far end that is gone (hang-up) is no event: do not spin.
            if (!full && (p[1].revents & (POLLHUP | POLLERR)) && !(p[1].revents & POLLIN)) sleepMs(10);
        }
    }

    // Counts our own buffer after a pump, so the answer stops at the bound even if the driver
    // holds more. Events raised by this pump are kept for waitEvent.
    i32 queuedBytes() override {
        std::lock_guard<std::mutex> g(m_);
        if (!pumpLocked()) return -1;
        return static_cast<i32>(buf_.size());
    }

    i32 read(u8* out, u32 maxBytes) override {
        std::lock_guard<std::mutex> g(m_);
        if (!pumpLocked()) return -1;
        u32 n = 0;
        // Takes from what one pump delivered, so a single call returns no more than the buffer
        // held, even when maxBytes is larger.
        while (n < maxBytes && !buf_.empty()) {
            out[n++] = buf_.front();
            buf_.pop_front();
        }
        // Bytes left behind a partial read still hold their events: an end
        // byte among them must not wait for the next arrival.
        if (!buf_.empty()) {
            pending_ |= kEvRxChar;
            // Only the bytes left are searched. With event character 13 and bytes 65, 66, 13
            // queued, reading two leaves 13 behind and raises both events again.
            for (u8 b : buf_)
                if (b == eventChar_) {
                    pending_ |= kEvRxFlag;
                    break;
                }
        }
        return static_cast<i32>(n);
    }

    SerialWrite write(const u8* data, u32 n, u32 timeoutMs, u32* written) override {
        *written = 0;
        const u32 t0 = tickCount();
        u32 done = 0;
        // True until a byte was accepted or the device was found full. It separates a port that
        // refuses outright (kFailed) from one that breaks off later, which is reported as
        // kTimedOut.
        bool first = true;
        while (done < n) {
            const ssize_t w = ::write(fd_, data + done, n - done);
            if (w > 0) {
                done += static_cast<u32>(w);
                first = false;
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                if (first) return SerialWrite::kFailed;
                return SerialWrite::kTimedOut;
            }
            first = false;
            // The time-out covers the whole call, not each wait: with 500 ms allowed and 120
            // spent, poll gets at most 380. Its result is not needed, as the next write and the
            // clock decide.
            const u32 spent = tickCount() - t0;
            if (timeoutMs != kInfinite && spent >= timeoutMs) return SerialWrite::kTimedOut;
            pollfd p{fd_, POLLOUT, 0};
            const int wait = timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs - spent);
            ::poll(&p, 1, wait);
        }
        *written = done;
        return SerialWrite::kDone;
    }

    bool setDtr(bool on) override {
        if (master_) return false;
        int bit = TIOCM_DTR;
        return ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0;
    }

private:
    // Moves what the device holds into the buffer, up to its bound, and
    // raises the events. False when the device cannot be read.
    bool pumpLocked() {
        // The caller holds m_. A hard error returns false, but bytes stored by earlier passes of
        // the loop stay in the buffer with their events.
        u8 tmp[1024];
        while (buf_.size() < cap_) {
            // Asks for no more than fits: with a bound of 4096 and 4000 bytes held, the read is
            // limited to 96, and the driver keeps the rest.
            const size_t room = cap_ - buf_.size();
            const ssize_t r = ::read(fd_, tmp, room < sizeof tmp ? room : sizeof tmp);
            if (r > 0) {
                buf_.insert(buf_.end(), tmp, tmp + r);
                pending_ |= kEvRxChar;
                if (std::memchr(tmp, eventChar_, static_cast<size_t>(r)) != nullptr) pending_ |= kEvRxFlag;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EIO) return false;
            break;  // nothing more now (EIO: the far end is closed for the moment)
        }
        return true;
    }

    std::mutex m_;
    int fd_;
    bool owned_;
    bool master_;
    int wake_ = -1;
    std::deque<u8> buf_;
    u32 cap_ = 4096;
    u32 mask_ = 0;
    // Cleared by waitEvent and purge but not by read, so a wait can report a character that a read
    // has already taken.
    u32 pending_ = 0;
    u32 generation_ = 0;
    // At the default of 0, a received zero byte raises kEvRxFlag.
    u8 eventChar_ = 0;
    bool dtr_ = false, rts_ = false, dsrFlow_ = false;
    SerialSettings masterSettings_{};
};

// A plain pointer without a lock: set it while no other thread is opening a port. Null means the
// real device.
SerialOpener gOpener = nullptr;

std::unique_ptr<SerialPort> openPath(const std::string& path, u32* error) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
    // becoming the process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = (errno == EACCES || errno == EBUSY) ? kErrorAccessDenied : kErrorFileNotFound;
        return nullptr;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        *error = kErrorFileNotFound;  // not a serial device
        return nullptr;
    }
    // The lock is tried without waiting, so a busy port is reported at once. It binds only openers
    // that also use flock; TIOCEXCL below turns away ordinary opens by others.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        *error = kErrorAccessDenied;
        return nullptr;
    }
    ::ioctl(fd, TIOCEXCL);
    // From here the port owns fd, so the failure path below must not close it again.
    auto port = std::make_unique<TermiosPort>(fd, true, false);
    if (!port->ok()) {
        *error = kErrorNotEnoughMemory;
        return nullptr;
    }
    return port;
}

std::unique_ptr<SerialPort> openDevice(const std::string& name, u32* error) {
    const std::string path = serialDevicePath(name);
    if (path.empty()) {
        *error = kErrorInvalidParameter;
        return nullptr;
    }
    return openPath(path, error);
}

}  // namespace

// Goes straight to openPath, so an opener set for tests has no effect here.
std::unique_ptr<SerialPort> openSerialPath(const std::string& path, u32* error) {
    u32 e = 0;
    std::unique_ptr<SerialPort> p = openPath(path, &e);
    if (error) *error = p ? 0 : e;
    return p;
}

std::string serialDevicePath(std::string_view name) {
    if (name.size() >= 4 && name.substr(0, 4) == "\\\\.\\") name.remove_prefix(4);
    // The length check demands at least one digit after COM, and runs after the prefix is removed.
    if (name.size() < 4 || strncasecmp(name.data(), "COM", 3) != 0) return {};
    u32 n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        const char c = name[i];
        // The bound is tested before multiplying, so n stays at or below 99999 and cannot
        // overflow. Leading zeros are accepted: COM01 is COM1.
        if (c < '0' || c > '9' || n > 9999) return {};
        n = n * 10 + static_cast<u32>(c - '0');
    }
    // Refused because n - 1 below would wrap.
    if (n == 0) return {};
    const std::string linked = rootDir() + "/dev/COM" + std::to_string(n);
    struct stat st{};
    // lstat looks at the link itself, so a dangling link still wins and the open fails, rather
    // than falling through to a real port. Without a link, COM3 gives /dev/ttyS2.
    if (::lstat(linked.c_str(), &st) == 0) return linked;
    return "/dev/ttyS" + std::to_string(n - 1);
}

std::unique_ptr<SerialPort> openSerialPort(const std::string& name, u32* error) {
    u32 e = 0;
    std::unique_ptr<SerialPort> p = gOpener ? gOpener(name, &e) : openDevice(name, &e);
    // Gives a code even when the opener returned null without setting one.
    if (error) *error = p ? 0 : (e ? e : kErrorFileNotFound);
    return p;
}

void setSerialPortOpener(SerialOpener opener) { gOpener = opener; }

// ---- the pseudo-terminal line -----------------------------------------------------------

std::unique_ptr<PtyLine> PtyLine::create(const std::string& linkPath, u32* error) {
    u32 dummy = 0;
    u32& e = error ? *error : dummy;
    // Each early return destroys this object, whose destructor closes whatever was opened so far
    // and removes the link only if link_ was set.
    std::unique_ptr<PtyLine> line(new PtyLine);
    line->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line->master_ < 0 || ::grantpt(line->master_) != 0 || ::unlockpt(line->master_) != 0) {
        e = kErrorFileNotFound;
        return nullptr;
    }
    char name[128];
    if (::ptsname_r(line->master_, name, sizeof name) != 0) {
        e = kErrorFileNotFound;
        return nullptr;
    }
    line->slave_ = name;
    line->slaveFd_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line->slaveFd_ < 0) {
        e = kErrorFileNotFound;
        return nullptr;
    }
    termios t{};
    ::tcgetattr(line->slaveFd_, &t);
    // 115200 with the default 8 data bits, no parity and 1 stop bit. Raw mode matters: a new
    // pseudo-terminal echoes, and the master would read back its own bytes.
    SerialSettings raw;
    raw.baudRate = 115200;
    encode(raw, &t);
    ::tcsetattr(line->slaveFd_, TCSANOW, &t);
    if (!linkPath.empty()) {
        // Only the last folder is created, and failure is not checked, since it may exist already;
        // a missing one shows up as a symlink error. A slash at position 0 means the root folder.
        const size_t slash = linkPath.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            const std::string dir = linkPath.substr(0, slash);
            ::mkdir(dir.c_str(), 0755);
        }
        ::unlink(linkPath.c_str());
        if (::symlink(name, linkPath.c_str()) != 0) {
            e = kErrorAccessDenied;
            return nullptr;
        }
        // Set only after the link exists, so the destructor does not unlink a path this object
        // failed to make.
        line->link_ = linkPath;
    }
    e = 0;
    return line;
}

PtyLine::~PtyLine() {
    // The name goes first, so that no program can find the link once the line is being closed.
    if (!link_.empty()) ::unlink(link_.c_str());
    if (slaveFd_ >= 0) ::close(slaveFd_);
    if (master_ >= 0) ::close(master_);
}

// The port borrows master_ and must not outlive this line. Two such ports would compete for the
// same incoming bytes, each with its own buffer.
std::unique_ptr<SerialPort> PtyLine::masterPort() {
    auto p = std::make_unique<TermiosPort>(master_, false, true);
    if (!p->ok()) return nullptr;
    return p;
}

bool PtyLine::slaveSettings(SerialSettings* out) {
    termios t{};
    if (::tcgetattr(slaveFd_, &t) != 0) return false;
    decode(t, out);
    return true;
}

}  // namespace Win
