// The parallel-port byte protocol over in-memory ports with a virtual clock:
// the byte handshake both ways for every value, the framing and its escapes,
// the receiver's restarts, short and bad frames, the zero-byte limit, the
// bounded waits (polls and time), an absent CN, the resynchronisation, and
// the CN's edge machine answering transmit requests.
#include "LptFakePort.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace lpttest;

namespace {

Lpt::Stats statsNow() { return Lpt::statsThisThread(); }

TEST(LptByte, EveryValueRoundTripsBothWays) {
    FakePort f;
    RawCn cn(f);
    const auto io = f.pc();
    for (u32 v = 0; v < 256; ++v) ASSERT_EQ(0, Lpt::PhysTxByte(io, static_cast<u8>(v))) << v;
    ASSERT_EQ(256u, cn.in.size());
    for (u32 v = 0; v < 256; ++v) EXPECT_EQ(v, cn.in[v]);
    for (u32 v = 0; v < 256; ++v) cn.out.push_back(static_cast<u8>(255 - v));
    for (u32 v = 0; v < 256; ++v) ASSERT_EQ(255 - v, Lpt::PhysRxByte(io)) << v;
    // The handshake is at rest after every byte: strobe low, line high.
    EXPECT_EQ(0, f.dataPort & Lpt::kStrobe);
    EXPECT_NE(0, f.statusPort & Lpt::kHandshake);
}

TEST(LptFrame, EveryValueRoundTripsThroughTheCnPeer) {
    FakePort f;
    std::vector<u8> got, answer = makeFrame(6 + 256);
    for (u32 v = 0; v < 256; ++v) answer[6 + v] = static_cast<u8>(v);
    struct Ctx {
        std::vector<u8>* got;
        std::vector<u8>* answer;
    } ctx{&got, &answer};
    Lpt::CnPeer::Link link{&ctx,
                           [](void* c, const u8* fr, u32 n) { static_cast<Ctx*>(c)->got->assign(fr, fr + n); },
                           [](void* c, u8* buf) {
                               auto& a = *static_cast<Ctx*>(c)->answer;
                               std::memcpy(buf, a.data(), a.size());
                               return static_cast<u32>(a.size());
                           }};
    Lpt::CnPeer cn(f.peer(), link);
    cn.reset();
    f.peerStep = [&cn] { cn.poll(); };
    const auto io = f.pc();
    ASSERT_TRUE(Lpt::sendFrame(io, answer.data(), static_cast<u32>(answer.size())));
    EXPECT_EQ(answer, got);
    u8 buf[Lpt::kFrameRoom];
    u32 size = 0;
    ASSERT_EQ(Lpt::RxStatus::kFrame, Lpt::requestFrame(io, buf, &size));
    ASSERT_EQ(answer.size(), size);
    EXPECT_EQ(0, std::memcmp(buf, answer.data(), size));
    EXPECT_EQ(1u, cn.counters.frames);
    EXPECT_EQ(1u, cn.counters.requests);
    EXPECT_FALSE(cn.transmitting());
}

TEST(LptFrame, SentFramesCarryNoBareControlByte) {
    FakePort f;
    RawCn cn(f);
    std::vector<u8> frame = makeFrame(12, {0xF0, 0xF1, 0xF2, 0xF5, 0xF3, 0x05});
    ASSERT_TRUE(Lpt::sendFrameOnce(f.pc(), frame.data(), static_cast<u32>(frame.size())));
    const std::vector<u8> want = {0xF1, 0xAB, 0xCD, 12, 0, 0xF0, 0x00, 0xF0, 0x01, 0xF0, 0x02, 0xF0, 0x05,
                                  0xF3, 0x05, 0xF0, 0x00, 0xF0, 0x01, 0xF2};
    EXPECT_EQ(want, cn.in);
    std::vector<u8> enc(Lpt::maxEncoded(static_cast<u32>(frame.size())));
    enc.resize(Lpt::encodeFrame(frame.data(), static_cast<u32>(frame.size()), enc.data()));
    EXPECT_EQ(want, enc);
}

// Receives the raw line bytes `line` (no request first).
struct Received {
    Lpt::RxStatus status;
    std::vector<u8> frame;
    u32 resyncs;
};
Received receiveLine(const std::vector<u8>& line) {
    FakePort f;
    RawCn cn(f);
    cn.out.assign(line.begin(), line.end());
    const u32 r0 = statsNow().resyncs;
    u8 buf[Lpt::kFrameRoom];
    u32 size = 0;
    Received r{Lpt::receiveFrame(f.pc(), buf, &size), {}, 0};
    r.frame.assign(buf, buf + size);
    r.resyncs = statsNow().resyncs - r0;
    return r;
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct EscapeCase {
    const char* name;
    std::vector<u8> onLine;  // bytes after the 4-byte header
    std::vector<u8> stored;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class LptEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LptEscape, ReceiverRestoresTheDataByte) {
    const EscapeCase& c = GetParam();
    const u32 size = static_cast<u32>(4 + c.stored.size());
    const std::vector<u8> line = cat({{0xF1, 0x01, 0x02, static_cast<u8>(size), 0x00}, c.onLine, {0xF2}});
    const Received r = receiveLine(line);
    ASSERT_EQ(Lpt::RxStatus::kFrame, r.status);
    ASSERT_EQ(size, r.frame.size());
    EXPECT_EQ(c.stored, std::vector<u8>(r.frame.begin() + 4, r.frame.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LptEscape,
    ::testing::Values(EscapeCase{"F0_00_is_F0", {0xF0, 0x00, 0x10}, {0xF0, 0x10}},
                      EscapeCase{"F0_01_is_F1", {0xF0, 0x01, 0x10}, {0xF1, 0x10}},
                      EscapeCase{"F0_02_is_F2", {0xF0, 0x02, 0x10}, {0xF2, 0x10}},
                      EscapeCase{"F0_05_is_F5", {0xF0, 0x05, 0x10}, {0xF5, 0x10}},
                      EscapeCase{"F0_07_is_07", {0xF0, 0x07, 0x10}, {0x07, 0x10}},
                      EscapeCase{"F0_F0_05_is_F5", {0xF0, 0xF0, 0x05, 0x10}, {0xF5, 0x10}},
                      EscapeCase{"plain_bytes", {0x00, 0x05, 0xF3, 0xFF}, {0x00, 0x05, 0xF3, 0xFF}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LptReceive, SecondStartByteRestartsTheFrame) {
    const std::vector<u8> good = {0xF1, 0x0A, 0x0B, 0x08, 0x00, 0x33, 0x44, 0x55, 0x66, 0xF2};
    const Received r = receiveLine(cat({{0xF1, 0x99, 0x98, 0x97, 0xF0}, good}));
    ASSERT_EQ(Lpt::RxStatus::kFrame, r.status);
    EXPECT_EQ(std::vector<u8>(good.begin() + 1, good.end() - 1), r.frame);
}

struct BadCase {
    const char* name;
    std::vector<u8> line;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
class LptBadFrame : public ::testing::TestWithParam<BadCase> {};

TEST_P(LptBadFrame, GivesAReadErrorWithoutResync) {
    const Received r = receiveLine(GetParam().line);
    EXPECT_EQ(Lpt::RxStatus::kBadFrame, r.status);
    EXPECT_TRUE(r.frame.empty());
    EXPECT_EQ(0u, r.resyncs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LptBadFrame,
    ::testing::Values(BadCase{"end_after_5_bytes", {0xF1, 1, 2, 5, 0, 9, 0xF2}},
                      BadCase{"end_at_once", {0xF1, 0xF2}},
                      BadCase{"size_field_5", {0xF1, 1, 2, 5, 0, 9, 9, 0xF2}},
                      BadCase{"size_field_1007", {0xF1, 1, 2, 0xEF, 0x03, 9, 9, 0xF2}},
                      // A size field beyond the bytes that came would hand over
                      // bytes of no frame.
                      BadCase{"size_field_beyond_bytes_received", {0xF1, 1, 2, 9, 0, 7, 7, 7, 0xF2}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(LptReceive, LongFrameIsTruncatedAndJudgedByItsSize) {
    std::vector<u8> line = {0xF1, 1, 2, 0xEE, 0x03};  // size field 1,006
    for (u32 i = 0; i < 1200; ++i) line.push_back(static_cast<u8>(i % 200));
    line.push_back(0xF2);
    const Received r = receiveLine(line);
    ASSERT_EQ(Lpt::RxStatus::kFrame, r.status);
    ASSERT_EQ(1006u, r.frame.size());
    EXPECT_EQ(199, r.frame[4 + 199]);
    EXPECT_EQ(1001 % 200, r.frame[1005]);
}

TEST(LptReceive, ZeroByteLimit) {
    const std::vector<u8> good = {0xF1, 0x0A, 0x0B, 0x06, 0x00, 0x33, 0x44, 0xF2};
    {
        // 5,120 zeros in a row are accepted: the frame after them arrives.
        const Received r = receiveLine(cat({std::vector<u8>(Lpt::kZeroLimit, 0), good}));
        EXPECT_EQ(Lpt::RxStatus::kFrame, r.status);
        EXPECT_EQ(0u, r.resyncs);
    }
    {
        // The 5,121st resynchronises and fails.
        const Received r = receiveLine(cat({std::vector<u8>(Lpt::kZeroLimit + 1, 0), good}));
        EXPECT_EQ(Lpt::RxStatus::kZeroLimit, r.status);
        EXPECT_EQ(1u, r.resyncs);
    }
    {
        // A non-zero byte starts the count again.
        const Received r =
            receiveLine(cat({std::vector<u8>(Lpt::kZeroLimit, 0), {0x07}, std::vector<u8>(Lpt::kZeroLimit, 0), good}));
        EXPECT_EQ(Lpt::RxStatus::kFrame, r.status);
    }
}

TEST(LptReceive, IdleCnAnswersZeroBytesUntilTheLimit) {
    // A CN that does not switch to sending latches the PC's nibbles and shows
    // a zero nibble: the PC reads zero bytes and gives up at the limit.
    FakePort f;
    RawCn cn(f);
    u8 buf[Lpt::kFrameRoom];
    u32 size = 1;
    EXPECT_EQ(Lpt::RxStatus::kZeroLimit, Lpt::receiveFrame(f.pc(), buf, &size));
    EXPECT_EQ(0u, size);
}

TEST(LptWait, EndsAfterItsPollsAndTheirTimeOnARealPort) {
    // Reads at a real port's pace: exactly 60,000 polls, 60 ms.
    FakePort f;  // nobody answers: the line stays low
    const u32 fail0 = statsNow().byteFailures;
    EXPECT_EQ(Lpt::kByteFailed, Lpt::PhysTxByte(f.pc(), 0x42));
    EXPECT_EQ(Lpt::kWaitPolls, f.statusReads);
    EXPECT_EQ(Lpt::minWaitMs(Lpt::kWaitPolls), f.ms());
    EXPECT_EQ(60u, Lpt::minWaitMs(Lpt::kWaitPolls));
    EXPECT_EQ(fail0 + 1, statsNow().byteFailures);
    // Reads ten times faster (a simulated port): the wait still lasts 60 ms.
    FakePort fast;
    fast.nanosPerRead = 100;
    EXPECT_EQ(Lpt::kByteFailed, Lpt::PhysTxByte(fast.pc(), 0x42));
    EXPECT_GE(fast.ms(), 60u);
    EXPECT_GE(fast.statusReads, 10u * Lpt::kWaitPolls - 10);
    // Reads slower than a real port: the count ends it.
    FakePort slow;
    slow.nanosPerRead = 5000;
    EXPECT_EQ(Lpt::kByteFailed, Lpt::PhysRxByte(slow.pc()));
    EXPECT_EQ(Lpt::kWaitPolls, slow.statusReads);
}

TEST(LptWait, FailedConfirmationsRestartTheWaitButAreBounded) {
    // A line that shows high on every other read never confirms; the receive
    // still ends instead of hanging.
    FakePort f;
    bool flip = false;
    f.statusFilter = [&flip](u8) {
        flip = !flip;
        return flip ? Lpt::kHandshake : u8{0};
    };
    const u32 c0 = statsNow().confirmFailures;
    EXPECT_EQ(Lpt::kByteFailed, Lpt::PhysRxByte(f.pc()));
    EXPECT_EQ(Lpt::kWaitPolls, statsNow().confirmFailures - c0);
    // A confirmation that fails once only restarts the wait: the byte comes.
    FakePort g;
    RawCn cn(g);
    cn.out.push_back(0x5A);
    u32 reads = 0;
    g.statusFilter = [&reads](u8 s) { return ++reads == 2 ? u8(s & ~Lpt::kHandshake) : s; };
    EXPECT_EQ(0x5A, Lpt::PhysRxByte(g.pc()));
}

TEST(LptWait, StopRequestEndsAWaitAtOnce) {
    FakePort f;
    u32 reads = 0;
    f.statusFilter = [&](u8 s) {
        if (++reads == 100) f.stop.store(1);
        return s;
    };
    EXPECT_EQ(Lpt::kByteFailed, Lpt::PhysTxByte(f.pc(), 1));
    EXPECT_LE(f.statusReads, 101u);
    u8 buf[Lpt::kFrameRoom];
    u32 size = 0;
    EXPECT_EQ(Lpt::RxStatus::kStopped, Lpt::receiveFrame(f.pc(), buf, &size));
    const u32 w0 = statsNow().writeAttempts;
    EXPECT_FALSE(Lpt::sendFrame(f.pc(), buf, 6));
    EXPECT_EQ(w0, statsNow().writeAttempts);
}

TEST(LptAbsentCn, WriteMakesFiveAttemptsEachWithItsPollsAndAResync) {
    FakePort f;  // no CN: the status port reads 0
    const Lpt::Stats s0 = statsNow();
    const auto frame = makeFrame(20);
    EXPECT_FALSE(Lpt::sendFrame(f.pc(), frame.data(), 20));
    const Lpt::Stats s1 = statsNow();
    EXPECT_EQ(5u, s1.writeAttempts - s0.writeAttempts);
    EXPECT_EQ(5u, s1.resyncs - s0.resyncs);
    EXPECT_EQ(5u, s1.byteFailures - s0.byteFailures);
    // Each attempt: 60 ms of polls, then a resync that gives up at 2,000 ms.
    EXPECT_GE(f.ms(), 5u * (60 + Lpt::kResyncMs));
    EXPECT_LE(f.ms(), 5u * (60 + Lpt::kResyncMs + 5));
}

TEST(LptAbsentCn, TransmitRequestMakesTenAttempts) {
    FakePort f;
    const Lpt::Stats s0 = statsNow();
    EXPECT_FALSE(Lpt::SendTXRequest(f.pc()));
    const Lpt::Stats s1 = statsNow();
    EXPECT_EQ(10u, s1.txRequests - s0.txRequests);
    EXPECT_EQ(10u, s1.resyncs - s0.resyncs);
    EXPECT_GE(f.ms(), 10u * (60 + Lpt::kResyncMs));
    EXPECT_LE(f.ms(), 10u * (60 + Lpt::kResyncMs + 5));
}

TEST(LptResync, BringsAPeerMidByteBackToRest) {
    FakePort f;
    RawCn cn(f);
    const auto io = f.pc();
    // Leave the handshake mid-byte: strobe high, line low.
    f.dataPort = Lpt::kStrobe | 0x3;
    cn.step();
    ASSERT_EQ(0, f.statusPort & Lpt::kHandshake);
    const u32 t0 = f.ms();
    EXPECT_TRUE(Lpt::sResyncLPT(io));
    EXPECT_LE(f.ms() - t0, 1u);
    EXPECT_EQ(0, f.dataPort & Lpt::kStrobe);
    EXPECT_NE(0, f.statusPort & Lpt::kHandshake);
    // The resync leaves a start byte with the CN, so a frame after it is clean.
    ASSERT_FALSE(cn.in.empty());
    EXPECT_EQ(0xF1, cn.in.back());
    EXPECT_EQ(0, Lpt::PhysTxByte(io, 0x77));
    EXPECT_EQ(0x77, cn.in.back());
}

TEST(LptResync, LineStuckHighEndsAtTheDeadline) {
    FakePort f;
    f.statusPort = Lpt::kHandshake;  // nobody follows the strobe
    EXPECT_FALSE(Lpt::sResyncLPT(f.pc()));
    EXPECT_GE(f.ms(), Lpt::kResyncMs);
    EXPECT_LE(f.ms(), Lpt::kResyncMs + 1);
}

// ---- the CN's edge machine ----------------------------------------------------

struct CnRig {
    FakePort f;
    std::vector<std::vector<u8>> got;
    std::deque<std::vector<u8>> queue;
    Lpt::CnPeer cn{f.peer(), Lpt::CnPeer::Link{this, &received, &next}};
    CnRig() {
        cn.reset();
        f.peerStep = [this] { cn.poll(); };
    }
    static void received(void* c, const u8* fr, u32 n) { static_cast<CnRig*>(c)->got.emplace_back(fr, fr + n); }
    static u32 next(void* c, u8* buf) {
        auto& r = *static_cast<CnRig*>(c);
        if (r.queue.empty()) return 0u;
        const std::vector<u8> v = r.queue.front();
        r.queue.pop_front();
        std::memcpy(buf, v.data(), v.size());
        return static_cast<u32>(v.size());
    }
    Lpt::RxStatus request(std::vector<u8>* out) {
        u8 buf[Lpt::kFrameRoom];
        u32 n = 0;
        const Lpt::RxStatus s = Lpt::requestFrame(f.pc(), buf, &n);
        out->assign(buf, buf + n);
        return s;
    }
};

TEST(LptCnPeer, AnswersEachRequestWithOneFrameOrAnEmptyOne) {
    CnRig r;
    r.queue.push_back(makeFrame(30, {0xF5, 0xF1}));
    r.queue.push_back(makeFrame(1006, {1, 2, 3}));
    std::vector<u8> got;
    ASSERT_EQ(Lpt::RxStatus::kFrame, r.request(&got));
    EXPECT_EQ(makeFrame(30, {0xF5, 0xF1}), got);
    ASSERT_EQ(Lpt::RxStatus::kFrame, r.request(&got));
    EXPECT_EQ(makeFrame(1006, {1, 2, 3}), got);
    // Nothing to send: the empty frame, which the PC rejects without a
    // resynchronisation (its step goes on to send its own frames).
    const u32 resyncs = statsNow().resyncs;
    EXPECT_EQ(Lpt::RxStatus::kBadFrame, r.request(&got));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(resyncs, statsNow().resyncs);
    EXPECT_EQ(3u, r.cn.counters.requests);
    EXPECT_EQ(1u, r.cn.counters.idle);
    EXPECT_FALSE(r.cn.transmitting());
    EXPECT_TRUE(r.got.empty());  // requests are not frames
}

TEST(LptCnPeer, ChecksTheFramesItReceives) {
    CnRig r;
    const auto io = r.f.pc();
    const std::vector<u8> shortOne = {1, 2, 5, 0, 9};
    ASSERT_TRUE(Lpt::sendFrameOnce(io, shortOne.data(), 5));
    const auto liar = makeFrame(8);
    std::vector<u8> l = liar;
    l[2] = 40;  // claims 40 bytes, 8 sent
    ASSERT_TRUE(Lpt::sendFrameOnce(io, l.data(), 8));
    const auto good = makeFrame(9, {0xF5});
    ASSERT_TRUE(Lpt::sendFrameOnce(io, good.data(), 9));
    ASSERT_EQ(1u, r.got.size());
    EXPECT_EQ(good, r.got[0]);
    EXPECT_EQ(2u, r.cn.counters.rejected);
}

TEST(LptCnPeer, StalledTransmitReturnsToReceiveMode) {
    CnRig r;
    const auto io = r.f.pc();
    ASSERT_TRUE(Lpt::SendTXRequest(io));
    ASSERT_TRUE(r.cn.transmitting());
    EXPECT_EQ(0xF1, Lpt::PhysRxByte(io));  // the PC reads one byte, then goes away
    r.f.nanos += u64{Lpt::CnPeer::kCnStallMs} * 1000000;
    r.cn.poll();
    EXPECT_FALSE(r.cn.transmitting());
    EXPECT_EQ(1u, r.cn.counters.abandoned);
    // The link works again: a frame is received, a request answered.
    const auto good = makeFrame(10);
    ASSERT_TRUE(Lpt::sendFrame(io, good.data(), 10));
    ASSERT_EQ(1u, r.got.size());
    r.queue.push_back(makeFrame(12));
    std::vector<u8> got;
    EXPECT_EQ(Lpt::RxStatus::kFrame, r.request(&got));
    EXPECT_EQ(makeFrame(12), got);
}

TEST(LptCnPeer, ResyncMidTransmitLosesOnlyThatFrame) {
    CnRig r;
    const auto io = r.f.pc();
    r.queue.push_back(makeFrame(40));
    ASSERT_TRUE(Lpt::SendTXRequest(io));
    for (int i = 0; i < 10; ++i) ASSERT_NE(Lpt::kByteFailed, Lpt::PhysRxByte(io));
    Lpt::sResyncLPT(io);  // the PC gives up on it
    r.queue.push_back(makeFrame(16, {0x42}));
    std::vector<u8> got;
    // The rest of the old frame may be read as a bad frame once; after that
    // the CN answers again.
    Lpt::RxStatus s = r.request(&got);
    if (s != Lpt::RxStatus::kFrame) s = r.request(&got);
    ASSERT_EQ(Lpt::RxStatus::kFrame, s);
    EXPECT_EQ(makeFrame(16, {0x42}), got);
}

}  // namespace
