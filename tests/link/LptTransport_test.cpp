// The parallel transport's slots (DriverLPT, reached through the transport
// table as the data link reaches it) over the port cells of the simulated
// board, in one process: the test creates the board of its own namespace and
// a CN thread runs the CN's edge machine over the same cells.
#include "DataLink.h"
#include "Hardware.h"
#include "LptProtocol.h"
#include "NxErrors.h"
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The CN behind the port cells: a thread polling the edge machine, one look
// per turn with a pause between (the cells sit behind the board lock, which
// the PC polls too).
class CnThread {
public:
    CnThread() : peer_(Lpt::hwPorts(), Lpt::CnPeer::Link{this, &received, &next}) {
        peer_.reset();
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                bool edge = false;
                {
                    std::lock_guard<std::mutex> g(m_);
                    edge = peer_.poll();
                }
                if (!edge) Lpt::relaxPoll();
            }
        });
    }
    ~CnThread() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    void queue(std::vector<u8> f) {
        std::lock_guard<std::mutex> g(m_);
        out_.push_back(std::move(f));
    }
    // The frames received so far, after waiting (up to 5 s) for `atLeast`:
    // the PC's last edge may still be on its way to the CN's thread.
    std::vector<std::vector<u8>> got(size_t atLeast = 0) {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard<std::mutex> g(m_);
                if (in_.size() >= atLeast) return in_;
            }
            Win::sleepMs(1);
        }
        std::lock_guard<std::mutex> g(m_);
        return in_;
    }
    Lpt::CnPeer::Counters counters() {
        std::lock_guard<std::mutex> g(m_);
        return peer_.counters;
    }

private:
    static void received(void* c, const u8* f, u32 n) { static_cast<CnThread*>(c)->in_.emplace_back(f, f + n); }
    static u32 next(void* c, u8* buf) {
        auto& t = *static_cast<CnThread*>(c);
        if (t.out_.empty()) return 0;
        const std::vector<u8> f = t.out_.front();
        t.out_.pop_front();
        std::memcpy(buf, f.data(), f.size());
        return static_cast<u32>(f.size());
    }
    std::mutex m_;
    Lpt::CnPeer peer_;
    std::deque<std::vector<u8>> out_;
    std::vector<std::vector<u8>> in_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TS_FRAME frameOf(u32 size, u8 first) {
    TS_FRAME f{};
    for (u32 i = 0; i < sizeof f.Bytes; ++i) f.Bytes[i] = static_cast<u8>(first + i);
    f.Bytes[2] = static_cast<u8>(size);
    f.Bytes[3] = static_cast<u8>((size >> 8) & 3);
    return f;
}

class LptTransport : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("lpttr");
        ASSERT_EQ(0u, Win::nsAttach());
        ASSERT_TRUE(Hw::create());
        d_ = pDriversCList[1];
        ASSERT_EQ(0u, d_->DevInit(d_));
    }
    void TearDown() override {
        cn_.reset();
        d_->DevClose(d_);
        Hw::close();
        Win::nsDetach();
        EXPECT_TRUE(nxtest::shmFilesOf(env_->ns()).empty()) << "namespace left behind";
        env_.reset();
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<CnThread> cn_;
    Driver* d_ = nullptr;
};

TEST_F(LptTransport, RecordOfTheParallelPort) {
    EXPECT_STREQ("LPT", d_->Name);
    EXPECT_EQ(0u, d_->DevInfo);
    EXPECT_EQ(300u, d_->DevTimeout);
    EXPECT_EQ(512u, d_->DevLimits);
    EXPECT_TRUE(d_->DevReset == nullptr && d_->DevOpen == nullptr && d_->DevExcpt == nullptr &&
                d_->DevResume == nullptr);
    EXPECT_NE(nullptr, d_->DevInit);
    EXPECT_TRUE(driverIsPolled(1));
}

TEST_F(LptTransport, FramesBothWaysWithEveryByteValue) {
    cn_ = std::make_unique<CnThread>();
    // PC to CN: four frames whose bytes run through all 256 values.
    for (u32 k = 0; k < 4; ++k) {
        const TS_FRAME f = frameOf(6 + 64 + k * 50, static_cast<u8>(k * 64));
        u32 n = 0;
        ASSERT_EQ(0u, d_->DevWrite(d_, &f, &n));
        EXPECT_EQ(frameSize(f.Bytes), n);
    }
    const auto got = cn_->got(4);
    ASSERT_EQ(4u, got.size());
    for (u32 k = 0; k < 4; ++k) {
        const TS_FRAME f = frameOf(6 + 64 + k * 50, static_cast<u8>(k * 64));
        EXPECT_EQ(std::vector<u8>(f.Bytes, f.Bytes + frameSize(f.Bytes)), got[k]);
    }
    // CN to PC: each poll asks, each read takes one frame.
    const TS_FRAME big = frameOf(1006, 0xF0);
    cn_->queue(std::vector<u8>(big.Bytes, big.Bytes + 1006));
    i32 check = 0;
    EXPECT_EQ(1u, d_->DevCtrl(d_, &check));
    EXPECT_EQ(1, check);
    TS_FRAME r{};
    u32 n = 0;
    ASSERT_EQ(0u, d_->DevRead(d_, &r, &n));
    ASSERT_EQ(1006u, n);
    EXPECT_EQ(0, std::memcmp(r.Bytes, big.Bytes, 1006));
    // Nothing waits at the CN: the empty answer is a read error, and the next
    // request still works (no resynchronisation was needed).
    const u32 resyncs = Lpt::statsThisThread().resyncs;
    EXPECT_EQ(1u, d_->DevCtrl(d_, &check));
    EXPECT_EQ(kErrReadDatalinkChannelError, d_->DevRead(d_, &r, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(resyncs, Lpt::statsThisThread().resyncs);
    cn_->queue(std::vector<u8>(big.Bytes, big.Bytes + 8));
    EXPECT_EQ(1u, d_->DevCtrl(d_, &check));
    EXPECT_EQ(kErrReadDatalinkChannelError, d_->DevRead(d_, &r, &n)) << "size field 1,006, 8 bytes sent";
    EXPECT_EQ(3u, cn_->counters().requests);
}

TEST_F(LptTransport, SizeFieldBeyondTheFrameIsRefusedUntouched) {
    TS_FRAME f = frameOf(6, 1);
    f.Bytes[2] = 0xFF;
    f.Bytes[3] = 0x03;  // 1,023
    Hw::setTraceEnabled(true);
    Hw::traceClear();
    u32 n = 9;
    EXPECT_EQ(kErrWriteDatalinkChannelError, d_->DevWrite(d_, &f, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0u, Hw::traceTotal()) << "no port was touched";
}

TEST_F(LptTransport, CloseStopsAReceiveInProgress) {
    // No CN: the receive waits for the line, then would resynchronise for 2 s.
    TS_FRAME r{};
    u32 n = 0, e = 0;
    const u32 t0 = Win::tickCount();
    std::thread reader([&] { e = d_->DevRead(d_, &r, &n); });
    Win::sleepMs(20);
    EXPECT_EQ(0u, d_->DevClose(d_));
    reader.join();
    EXPECT_EQ(kErrReadDatalinkChannelError, e);
    EXPECT_LT(Win::tickCount() - t0, 1500u);
    // Closed: a read fails at once; LPTInit opens it again.
    EXPECT_EQ(kErrReadDatalinkChannelError, d_->DevRead(d_, &r, &n));
    EXPECT_EQ(0u, d_->DevInit(d_));
    cn_ = std::make_unique<CnThread>();
    const TS_FRAME f = frameOf(20, 3);
    cn_->queue(std::vector<u8>(f.Bytes, f.Bytes + 20));
    i32 check = 0;
    d_->DevCtrl(d_, &check);
    EXPECT_EQ(0u, d_->DevRead(d_, &r, &n));
    EXPECT_EQ(20u, n);
}

TEST_F(LptTransport, AbsentCnWriteMakesFiveAttempts) {
    const Lpt::Stats s0 = Lpt::statsThisThread();
    const TS_FRAME f = frameOf(30, 0);
    u32 n = 1;
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(kErrWriteDatalinkChannelError, d_->DevWrite(d_, &f, &n));
    const u32 took = Win::tickCount() - t0;
    EXPECT_EQ(0u, n);
    const Lpt::Stats s1 = Lpt::statsThisThread();
    EXPECT_EQ(5u, s1.writeAttempts - s0.writeAttempts);
    EXPECT_EQ(5u, s1.resyncs - s0.resyncs);
    EXPECT_EQ(5u, s1.byteFailures - s0.byteFailures);
    // Each attempt: its polls (at least 60 ms) and a resync that gives up at 2 s.
    EXPECT_GE(took, 5u * (60 + Lpt::kResyncMs));
    EXPECT_LT(took, 5u * (60 + Lpt::kResyncMs) + 20000u);
}

}  // namespace
