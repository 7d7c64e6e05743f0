// Local memory access: widths, sizes refused with nothing written, set and
// reset, multi entries stopping at a bad size, the write policy of retained
// and checksummed elements against a recording checksum.
#include "RWMem.h"
#include "RegMemModel.h"
#include "VarsFixture.h"

#include <vector>

// The stored checksum as the local layer sees it: every call is recorded and
// a byte-sum model follows (new - old), so the tests can compare it with a
// full recomputation.
namespace regtest {
std::vector<std::pair<u32, u32>> gCheckCalls;
u32 gModelSum = 0;
}  // namespace regtest

namespace {

void recordCheckUpdate(u32 newValue, u32 oldValue) {
    regtest::gCheckCalls.emplace_back(newValue, oldValue);
    auto bytes = [](u32 v) { return (v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF) + (v >> 24); };
    regtest::gModelSum += bytes(newValue) - bytes(oldValue);
}

// Watches every checksum update of this test program from its start.
[[maybe_unused]] const bool kWatching = (setChecksumWatch(&recordCheckUpdate), true);

}  // namespace

namespace {

using regtest::gCheckCalls;

class RegMem : public varstest::VarsTest {
protected:
    void SetUp() override {
        VarsTest::SetUp();
        attach();
        gCheckCalls.clear();
        proms.cram_compact = 0;
    }
    void TearDown() override {
        proms.cram_compact = 0;
        VarsTest::TearDown();
    }
    alignas(8) u8 mem_[64] = {};
};

TEST_F(RegMem, WidthsAndCounts) {
    const u32 sizes[] = {1, 2, 4, 8};
    for (u32 size : sizes) {
        std::memset(mem_, 0, sizeof mem_);
        u8 src[24];
        for (u32 i = 0; i < sizeof src; ++i) src[i] = static_cast<u8>(i + 1);
        u16 put = 0;
        ASSERT_EQ(0u, WriteLocalMem(mem_, 3, size, src, &put, 0)) << size;
        EXPECT_EQ(3, put);
        EXPECT_EQ(0, std::memcmp(mem_, src, 3 * size));
        EXPECT_EQ(0, mem_[3 * size]) << "nothing past the count";
        u8 out[24] = {};
        u16 got = 9;
        ASSERT_EQ(0u, ReadLocalMem(mem_, 3, size, out, &got));
        EXPECT_EQ(3, got);
        EXPECT_EQ(0, std::memcmp(out, src, 3 * size));
    }
    u16 got = 9;
    u8 out[8] = {0xEE};
    EXPECT_EQ(0u, ReadLocalMem(mem_, 0, 4, out, &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(0xEE, out[0]);
}

TEST_F(RegMem, BadSizesWriteNothingAndReleaseTheLock) {
    const u32 bad[] = {0, 3, 5, 6, 7, 9, 16};
    const u8 src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (u32 size : bad) {
        EXPECT_EQ(kErrInvalidResourceType, WriteLocalMem(mem_, 1, size, src, nullptr, 0)) << size;
        EXPECT_EQ(kErrInvalidResourceType, ReadLocalMem(mem_, 1, size, mem_ + 32, nullptr)) << size;
    }
    EXPECT_EQ(kErrInvalidResourceType, DriveLocalMem(mem_, 8, src, 0, 1));
    for (u8 b : mem_) EXPECT_EQ(0, b);
    EXPECT_EQ(0u, lockState().hTlsINTLev) << "lock left held";
    EXPECT_TRUE(probeGlobalLock(1000));
}

TEST_F(RegMem, SetResetAndTypedWrites) {
    u8* w = mem_;
    ASSERT_EQ(0u, WriteLocalMemWord(w, 0x1000, 0));
    ASSERT_EQ(0u, SetLocalMemWord(w, 0x0101, 0));
    u16 v = 0;
    ReadLocalMemWord(w, &v);
    EXPECT_EQ(0x1101, v);
    ASSERT_EQ(0u, ResLocalMemWord(w, 0x0101, 0));
    ReadLocalMemWord(w, &v);
    EXPECT_EQ(0x1000, v);
    WriteLocalMemDouble(mem_ + 8, -2.25, 0);
    double d = 0;
    ReadLocalMemDouble(mem_ + 8, &d);
    EXPECT_EQ(-2.25, d);
    WriteLocalMemByte(mem_ + 16, 0xF0, 0);
    SetLocalMemByte(mem_ + 16, 0x0F, 0);
    ResLocalMemByte(mem_ + 16, 0x81, 0);
    EXPECT_EQ(0x7E, mem_[16]);
    WriteLocalMemDword(mem_ + 20, 0xFFFF0000u, 0);
    const u32 m = 0x00FF00FFu;
    DriveLocalMem(mem_ + 20, 4, &m, 0, 1);
    u32 dw = 0;
    ReadLocalMemDword(mem_ + 20, &dw);
    EXPECT_EQ(0xFFFF00FFu, dw);
    DriveLocalMem(mem_ + 20, 4, &m, 0, 7);  // any other op clears
    ReadLocalMemDword(mem_ + 20, &dw);
    EXPECT_EQ(0xFF000000u, dw);
}

TEST_F(RegMem, MultiStopsAtTheFirstBadSize) {
    u8 a = 0x11, b = 0x22, c = 0x33;
    u8* addrs[] = {mem_, mem_ + 1, mem_ + 2};
    const u8 sizes[] = {1, 1, 5};
    const u16 types[] = {0, 0, 0};
    const u8* data[] = {&a, &b, &c};
    EXPECT_EQ(kErrInvalidResourceType, WriteLocalMultiMem(3, addrs, sizes, types, data));
    EXPECT_EQ(0x11, mem_[0]);
    EXPECT_EQ(0x22, mem_[1]);
    EXPECT_EQ(0, mem_[2]);
    u8 r0 = 0, r1 = 0;
    u8* results[] = {&r0, &r1, &c};
    EXPECT_EQ(kErrInvalidResourceType, ReadLocalMultiMem(3, addrs, sizes, results));
    EXPECT_EQ(0x11, r0);
    EXPECT_EQ(0x22, r1);
}

TEST_F(RegMem, ChecksumPolicy) {
    struct Case {
        u16 memType;
        i32 compact;
        bool checksum;
    } cases[] = {
        {0, 0, false},
        {kMemTypeRetain, 0, false},
        {kMemTypeChksum, 0, false},  // CHKSUM alone does nothing
        {kMemTypeRetain | kMemTypeChksum, 0, true},
        {kMemTypeRetain | kMemTypeChksum, 1, false},  // compact retain mode
    };
    for (const Case& c : cases) {
        proms.cram_compact = c.compact;
        gCheckCalls.clear();
        WriteLocalMemDword(mem_, 0x01020304u, c.memType);
        EXPECT_EQ(c.checksum ? 1u : 0u, gCheckCalls.size()) << c.memType << " " << c.compact;
        WriteLocalMemDword(mem_, 0, 0);
    }
    proms.cram_compact = 0;
    // Old value still in memory when the checksum is told; equal values pass equal.
    const u16 t = kMemTypeRetain | kMemTypeChksum;
    WriteLocalMemWord(mem_, 0x1234, 0);
    gCheckCalls.clear();
    WriteLocalMemWord(mem_, 0x1234, t);
    ASSERT_EQ(1u, gCheckCalls.size());
    EXPECT_EQ(gCheckCalls[0].first, gCheckCalls[0].second);
    // A double whose low half changes: two calls, low half first, the second equal.
    WriteLocalMemDouble(mem_ + 8, 1.0, 0);
    double d = 1.0;
    u64 bits;
    std::memcpy(&bits, &d, 8);
    bits ^= 1;
    std::memcpy(&d, &bits, 8);
    gCheckCalls.clear();
    WriteLocalMemDouble(mem_ + 8, d, t);
    ASSERT_EQ(2u, gCheckCalls.size());
    EXPECT_EQ(static_cast<u32>(bits), gCheckCalls[0].first);
    EXPECT_EQ(static_cast<u32>(bits) ^ 1u, gCheckCalls[0].second);
    EXPECT_EQ(gCheckCalls[1].first, gCheckCalls[1].second);
    // A string write: one call per byte, each against the byte in memory.
    std::memset(mem_ + 32, 'a', 4);
    gCheckCalls.clear();
    const u8 text[4] = {'w', 'x', 'y', 'z'};
    u16 put = 0;
    WriteLocalMemString(mem_ + 32, 4, text, &put, t);
    ASSERT_EQ(4u, gCheckCalls.size());
    EXPECT_EQ(4, put);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(text[i], gCheckCalls[i].first);
        EXPECT_EQ(u32('a'), gCheckCalls[i].second);
    }
    EXPECT_EQ(0, std::memcmp(mem_ + 32, text, 4));
}

}  // namespace
