// The serial transport's receiver against a scripted port that behaves as the
// real one does around a burst of frames: the end byte of a frame is reported
// again after the read that took it (the port found it while reading), and
// the next frame is already in the device when that stale report comes. Such
// a report must read and purge nothing: a purge there throws the next frame
// away, and the peer only resends it when its retransmission timer runs out.
#include "DevSerial_common.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// A port whose bytes live in two places: `queued` (what queuedBytes reports
// and read hands out) and `device` (arrived, not yet moved up; a wait for an
// event moves them and reports their end byte). purge(rx) clears both, as a
// real port's purge clears the device's buffer too.
class ScriptedPort final : public Win::SerialPort {
public:
    bool getSettings(Win::SerialSettings* out) override {
        *out = settings_;
        return true;
    }
    bool setSettings(const Win::SerialSettings& s) override {
        settings_ = s;
        return true;
    }
    bool setQueues(u32, u32) override { return true; }
    bool purge(bool rx, bool) override {
        std::lock_guard<std::mutex> g(m_);
        if (rx) {
            ++rxPurges_;
            lostBytes_ += static_cast<u32>(queued_.size() + device_.size());
            queued_.clear();
            device_.clear();
            events_ = 0;
        }
        cv_.notify_all();
        return true;
    }
    bool setEventMask(u32 mask) override {
        std::lock_guard<std::mutex> g(m_);
        mask_ = mask;
        cv_.notify_all();
        return true;
    }
    u32 waitEvent(u32) override {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            if (mask_ == 0) return 0;
            if (events_ > 0) {
                --events_;
                return Win::kEvRxFlag;
            }
            if (!device_.empty()) {
                queued_.insert(queued_.end(), device_.begin(), device_.end());
                device_.clear();
                return Win::kEvRxFlag;
            }
            cv_.wait(g);
        }
    }
    i32 queuedBytes() override {
        std::lock_guard<std::mutex> g(m_);
        return static_cast<i32>(queued_.size());
    }
    i32 read(u8* out, u32 maxBytes) override {
        std::lock_guard<std::mutex> g(m_);
        u32 n = 0;
        while (n < maxBytes && !queued_.empty()) {
            out[n++] = queued_.front();
            queued_.pop_front();
        }
        return static_cast<i32>(n);
    }
    Win::SerialWrite write(const u8*, u32 n, u32, u32* written) override {
        *written = n;
        return Win::SerialWrite::kDone;
    }
    bool setDtr(bool) override { return true; }

    // ---- the script ----------------------------------------------------------------
    // Bytes readable now, their end byte reported `reports` times.
    void putQueued(const std::vector<u8>& bytes, u32 reports) {
        std::lock_guard<std::mutex> g(m_);
        queued_.insert(queued_.end(), bytes.begin(), bytes.end());
        events_ += reports;
        cv_.notify_all();
    }
    // Bytes that reached the device and wait to be moved up.
    void putDevice(const std::vector<u8>& bytes) {
        std::lock_guard<std::mutex> g(m_);
        device_.insert(device_.end(), bytes.begin(), bytes.end());
        cv_.notify_all();
    }
    u32 rxPurges() {
        std::lock_guard<std::mutex> g(m_);
        return rxPurges_;
    }
    u32 lostBytes() {
        std::lock_guard<std::mutex> g(m_);
        return lostBytes_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    Win::SerialSettings settings_{};
    std::deque<u8> queued_, device_;
    u32 events_ = 0, mask_ = 0, rxPurges_ = 0, lostBytes_ = 0;
};

std::vector<u8> encodedFrame(u8 fill) {
    TS_FRAME f{};
    const u32 size = 40;
    std::memset(f.Bytes, fill, size);
    frameSetWord(f.Bytes, size, 3, fk_data);
    std::vector<u8> line(serialframe::maxEncoded(size));
    line.resize(serialframe::encode(f.Bytes, size, line.data()));
    return line;
}

struct Receiver {
    SerialTransport* t = nullptr;
    ScriptedPort* port = nullptr;
    std::vector<u8> next;  // put into the device when the first frame is queued
    std::mutex m;
    std::condition_variable cv;
    std::vector<u8> fills;  // first payload byte of each frame queued
};

void deliver(void* o, const u8* frame, u32 n) {
    auto* r = static_cast<Receiver*>(o);
    std::lock_guard<std::mutex> g(r->m);
    r->fills.push_back(n > 7 ? frame[7] : 0);
    // The next frame reaches the device right after the first one was taken,
    // before the receiver looks at its next (stale) event.
    if (r->fills.size() == 1) r->port->putDevice(r->next);
    r->cv.notify_all();
}

TEST(DataLinkSerialReceiver, AStaleEndByteReportPurgesNoFrameThatArrivedMeanwhile) {
    auto owned = std::make_unique<ScriptedPort>();
    ScriptedPort* port = owned.get();
    SerialTransport t;
    t.config.fixedPort = 1;
    t.config.readSettings = false;
    t.config.useModem = false;
    t.config.claimShared = false;
    t.config.openPort = [&owned](const std::string&) -> std::unique_ptr<Win::SerialPort> {
        return std::move(owned);
    };
    Receiver rx;
    rx.t = &t;
    rx.port = port;
    rx.next = encodedFrame(0xB2);
    t.hooks.owner = &rx;
    t.hooks.deliver = deliver;
    Driver d = makeSerialDriver(&t, "COM1");
    ASSERT_EQ(t.init(), 0u);
    ASSERT_EQ(t.open(&d), 0u);
    // The receiver purges the port once as it starts.
    for (u32 k = 0; k < 5000 && port->rxPurges() == 0; ++k) Win::sleepMs(1);
    ASSERT_EQ(port->rxPurges(), 1u);

    port->putQueued(encodedFrame(0xA1), 2);  // its end byte reported twice
    {
        std::unique_lock<std::mutex> g(rx.m);
        EXPECT_TRUE(rx.cv.wait_for(g, std::chrono::seconds(10), [&] { return rx.fills.size() >= 2; }));
        EXPECT_EQ(rx.fills, (std::vector<u8>{0xA1, 0xB2}));
    }
    EXPECT_EQ(port->rxPurges(), 1u);
    EXPECT_EQ(port->lostBytes(), 0u);
    EXPECT_EQ(t.counters.framesQueued.load(), 2u);
    t.close(&d);
}

}  // namespace
