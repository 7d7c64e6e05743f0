// The fake serial device of SerialFake.h: one FakeSerialPort per open, over
// the test's FakeSerialLine. Tests only.
#include "SerialFake.h"

#include "Win32.h"

#include <cctype>
#include <chrono>

namespace Win {

namespace {

// The opener is a plain function pointer and carries no context, so fakeOpen finds the current
// FakeSerial here.
FakeSerial* gFake = nullptr;

// Gives one map key for each spelling: "\\.\com1" and "COM1" both become "COM1". The cast to
// unsigned char is needed because toupper is undefined for negative values.
std::string normalName(std::string name) {
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

// Copies the bytes, so the caller's data may go away. atMs is on the clock of nowLocked; the chunk
// stays invisible to reads and waits until then.
void FakeSerialLine::putRx(const void* data, u32 n, u32 atMs) {
    {
        std::lock_guard<std::mutex> g(m);
        const u8* b = static_cast<const u8*>(data);
        rx_.push_back({std::vector<u8>(b, b + n), atMs});
    }
    cv.notify_all();
}

std::string FakeSerialLine::written() {
    std::lock_guard<std::mutex> g(m);
    return written_;
}

void FakeSerialLine::clearWritten() {
    std::lock_guard<std::mutex> g(m);
    written_.clear();
}

// Bytes whose time has come; raises the events for them.
u32 FakeSerialLine::availableLocked() {
    // The caller holds m. The signed difference survives a wrapping clock: now 5 and atMs
    // 0xFFFFFFFB give 10, so the chunk is due. Counting stops at the first chunk not yet due, so
    // later ones wait behind it, whatever their time.
    const u32 now = nowLocked();
    u32 n = 0;
    for (Chunk& c : rx_) {
        if (static_cast<i32>(now - c.atMs) < 0) break;
        n += static_cast<u32>(c.bytes.size());
    }
    return n;
}

// Keeps almost all state in the shared line, where the test can inspect and change it under the
// line's mutex. It holds only a reference, so the FakeSerial that owns the line must outlive the
// port.
class FakeSerialPort final : public SerialPort {
public:
    explicit FakeSerialPort(FakeSerialLine& l) : l_(l) {}
    ~FakeSerialPort() override {
        std::lock_guard<std::mutex> g(l_.m);
        ++l_.closes;
        l_.isOpen = false;
        // Changes the generation as setEventMask does, so a wait on this line ends.
        ++l_.generation_;
        l_.cv.notify_all();
    }
    bool getSettings(SerialSettings* out) override {
        std::lock_guard<std::mutex> g(l_.m);
        *out = l_.settings;
        return true;
    }
    bool setSettings(const SerialSettings& s) override {
        std::lock_guard<std::mutex> g(l_.m);
        if (l_.refuseSettings) return false;
        l_.settings = s;
        return true;
    }
    bool setQueues(u32 in, u32 out) override {
        std::lock_guard<std::mutex> g(l_.m);
        l_.inQueue = in;
        l_.outQueue = out;
        return true;
    }
    bool purge(bool rx, bool) override {
        std::lock_guard<std::mutex> g(l_.m);
        // Counted before the failure switch is looked at, so refused purges show in the count too.
        ++l_.purges;
        if (l_.failPurge) return false;
        if (rx) {
            // Drops only chunks already due. At time 100, with chunks for 50 and 200, the second
            // one stays and arrives later.
            const u32 now = l_.nowLocked();
            while (!l_.rx_.empty() && static_cast<i32>(now - l_.rx_.front().atMs) >= 0) l_.rx_.pop_front();
        }
        return true;
    }
    bool setEventMask(u32 mask) override {
        {
            std::lock_guard<std::mutex> g(l_.m);
            if (l_.failEventMask) return false;
            l_.eventMask = mask;
            l_.maskHistory.push_back(mask);
            ++l_.generation_;
        }
        l_.cv.notify_all();
        return true;
    }
    u32 waitEvent(u32 timeoutMs) override {
        std::unique_lock<std::mutex> g(l_.m);
        // Like TermiosPort, remembers the generation, so a new mask ends the wait even if it has
        // the same value.
        const u32 gen = l_.generation_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            u32 ev = 0;
            u32 seen = 0;
            // The byte total marks where the due chunks end: with chunks of 3 and 2 due and 4
            // still to come, avail is 5 and the walk stops before the third.
            const u32 avail = l_.availableLocked();
            for (auto& c : l_.rx_) {
                if (seen >= avail) break;
                seen += static_cast<u32>(c.bytes.size());
                if (!c.bytes.empty()) ev |= kEvRxChar;
                for (u8 b : c.bytes)
                    if (b == l_.settings.eventChar) ev |= kEvRxFlag;
            }
            // Only bytes that arrived since the last report count again.
            ev &= ~reported_;
            // Tested before the events, so a mask change wins over bytes that are already there.
            if (l_.generation_ != gen || l_.eventMask == 0) return 0;
            if (ev & l_.eventMask) {
                reported_ |= ev & l_.eventMask;
                return ev & l_.eventMask;
            }
            // A chunk becomes due by time alone, without a notify, so the endless wait looks again
            // every 5 ms.
            if (timeoutMs == kInfinite) l_.cv.wait_for(g, std::chrono::milliseconds(5));
            else if (l_.cv.wait_until(g, until) == std::cv_status::timeout) return 0;
        }
    }
    i32 queuedBytes() override {
        std::lock_guard<std::mutex> g(l_.m);
        if (l_.failStatus) return -1;
        return static_cast<i32>(l_.availableLocked());
    }
    i32 read(u8* out, u32 maxBytes) override {
        std::lock_guard<std::mutex> g(l_.m);
        u32 avail = l_.availableLocked();
        u32 n = 0;
        // avail keeps the loop out of chunks not yet due. Empty chunks add nothing to it and are
        // removed on the way.
        while (n < maxBytes && avail > 0 && !l_.rx_.empty()) {
            auto& c = l_.rx_.front();
            if (c.bytes.empty()) {
                l_.rx_.pop_front();
                continue;
            }
            out[n++] = c.bytes.front();
            c.bytes.erase(c.bytes.begin());
            --avail;
            if (c.bytes.empty()) l_.rx_.pop_front();
        }
        // Lets bytes left behind a partial read raise their events again, as the real port does.
        if (n > 0) reported_ = 0;
        return static_cast<i32>(n);
    }
    SerialWrite write(const u8* data, u32 n, u32 timeoutMs, u32* written) override {
        // The hook is copied under the lock but called after its release: it may answer with putRx
        // on the same line, which takes that mutex and would otherwise deadlock.
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> g(l_.m);
            ++l_.writes;
            l_.lastWriteTimeoutMs = timeoutMs;
            *written = 0;
            // A stalled write records no bytes and does not run the hook. stallCount stalls that
            // many writes and then lets them through; stallWrites holds until it is cleared.
            if (l_.stallWrites || l_.stallCount > 0) {
                if (l_.stallCount > 0) --l_.stallCount;
                ++l_.stalls;
                return SerialWrite::kTimedOut;
            }
            l_.written_.append(reinterpret_cast<const char*>(data), n);
            *written = n;
            hook = l_.onWrite;
        }
        if (hook) hook(std::string(reinterpret_cast<const char*>(data), n));
        return SerialWrite::kDone;
    }
    bool setDtr(bool on) override {
        std::lock_guard<std::mutex> g(l_.m);
        l_.dtrRaised = on;
        return true;
    }

private:
    FakeSerialLine& l_;
    // Events already returned by waitEvent. They are held back until a read takes at least one
    // byte, so unread data does not end each wait at once.
    u32 reported_ = 0;
};

std::unique_ptr<SerialPort> fakeOpen(const std::string& name, u32* error) {
    if (gFake == nullptr) {
        *error = kErrorFileNotFound;
        return nullptr;
    }
    const std::string n = normalName(name);
    FakeSerialLine* l = nullptr;
    {
        std::lock_guard<std::mutex> g(gFake->m_);
        auto it = gFake->lines_.find(n);
        if (it == gFake->lines_.end()) {
            *error = kErrorFileNotFound;
            return nullptr;
        }
        // The pointer stays good after the map's lock is released, because the line is a separate
        // heap object that new entries do not move.
        l = it->second.get();
    }
    std::lock_guard<std::mutex> g(l->m);
    if (l->refuseOpen) {
        *error = kErrorFileNotFound;
        return nullptr;
    }
    // Stands in for the exclusive open of the real device; the port's destructor clears isOpen
    // again.
    if (l->isOpen) {
        *error = kErrorAccessDenied;
        return nullptr;
    }
    l->isOpen = true;
    ++l->opens;
    return std::make_unique<FakeSerialPort>(*l);
}

FakeSerial::FakeSerial() {
    // Set before the opener is installed, and cleared after it is removed in the destructor, so
    // fakeOpen finds an object while it is in use. Only one FakeSerial should live at a time.
    gFake = this;
    setSerialPortOpener(fakeOpen);
}

FakeSerial::~FakeSerial() {
    setSerialPortOpener(nullptr);
    gFake = nullptr;
}

// Creates the line on first use, which is what makes the port exist for fakeOpen. Later calls with
// another spelling return the same line.
FakeSerialLine& FakeSerial::line(const std::string& name) {
    std::lock_guard<std::mutex> g(m_);
    auto& p = lines_[normalName(name)];
    if (!p) p = std::make_unique<FakeSerialLine>();
    return *p;
}

bool FakeSerial::exists(const std::string& name) {
    std::lock_guard<std::mutex> g(m_);
    // Uses count rather than the index operator, so asking does not create the port.
    return lines_.count(normalName(name)) != 0;
}

}  // namespace Win
