// The CN's checksum of its checksummed variables, in-process: the CN
// stand-in's memory service keeps "SHCHK" equal to the complement of the byte
// sum of the checksummed range through every kind of remote write (checked
// against a full recomputation after each request), and the start-up choice
// between "ChkData.bin" and "ChkDatb.bin" that the CN and the library share.
#include "MemPacket.h"
#include "Shrdchk.h"
#include "cnsim_mem.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

constexpr u32 kBase = 0x00300000;
constexpr u32 kAreaBytes = 64;
constexpr u32 kChkFirst = 8, kChkLast = 48;  // the checksummed range; SHCHK at 0
constexpr u8 kFlags = kMemFlagRetain | kMemFlagChksum;

class CnChecksum : public ::testing::Test {
protected:
    void SetUp() override {
        cnsim::memSetImage(kBase, kAreaBytes);
        cnsim::memSetChecksumAt(kBase);
        u8 reset[4];
        // Seeds the checksum word before any request; the first test later compares against this
        // same value to tell that its writes moved the sum.
        putU32(reset, kChkResetValue);
        ASSERT_TRUE(cnsim::memPoke(kBase, reset, 4));
    }
    void TearDown() override { cnsim::memSetImage(cnsim::kMemDefaultBase, cnsim::kMemDefaultBytes); }

    static std::vector<u8> area() {
        std::vector<u8> a(kAreaBytes);
        EXPECT_TRUE(cnsim::memPeek(kBase, a.data(), kAreaBytes));
        return a;
    }
    static u32 stored() { return getU32(area().data()); }
    static u32 expected() {
        const std::vector<u8> a = area();
        return ~chkfile::byteSum(a.data() + kChkFirst, kChkLast - kChkFirst);
    }
    // One request of the library's layout; the reply's flags.
    static u8 serve(u8 op, u8 flags, u16 ds, u32 offset, const std::vector<u8>& data) {
        // The reply is built in the request's own buffer, so the buffer has full packet size while
        // the request length covers only header and data. That is also why the flags can be read
        // from pkt[1] afterwards.
        std::vector<u8> pkt(kMaxPacketPayload, 0);
        // An offset of ~0 puts address 0 in the header, since a multi request carries the
        // addresses of its entries in the data.
        memPutHeader(pkt.data(), op, flags, ds, offset == ~0u ? 0 : kBase + offset);
        std::copy(data.begin(), data.end(), pkt.begin() + kMemHeaderBytes);
        cnsim::Request r{41, pkt.data(), static_cast<u32>(kMemHeaderBytes + data.size()),
                         static_cast<u32>(pkt.size())};
        EXPECT_NE(cnsim::kNoReply, cnsim::serveMem(r));
        return pkt[1];
    }
};

std::vector<u8> le(u64 v, u32 size) {
    std::vector<u8> b(size);
    // Lowest byte first: le(0x1234, 2) gives {0x34, 0x12}. The size must not exceed 8, or the
    // shift would pass the width of v.
    for (u32 i = 0; i < size; ++i) b[i] = static_cast<u8>(v >> (8 * i));
    return b;
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct WriteCase {
    const char* what;
    u8 op;
    u16 ds;
    u32 offset;  // ~0: a multi request
    std::vector<u8> data;
};

TEST_F(CnChecksum, EveryKindOfWriteKeepsTheStoredChecksum) {
    // The rows run in order on one image, so later rows work on what earlier ones left. "same byte
    // sum" rewrites byte 9 with the 0x01 already there, the move pairs bytes 12..27 with 16..31,
    // and the last multi-write entry hits byte 47, the end of the range.
    const WriteCase cases[] = {
        {"five bytes", kMemOpWrite, memEncodeDataSize(5, 1), 9, {1, 2, 3, 0xFE, 0x80}},
        {"three words", kMemOpWrite, memEncodeDataSize(3, 2), 14, cat({le(0x1234, 2), le(0xFFFF, 2), le(7, 2)})},
        {"a dword", kMemOpWrite, 4, 20, le(0xDEADBEEF, 4)},
        {"two doubles", kMemOpWrite, memEncodeDataSize(2, 8), 24, cat({le(0x0102030405060708ull, 8), le(~0ull, 8)})},
        {"same byte sum", kMemOpWrite, 1, 9, {0x01}},
        {"a set", kMemOpSet, 4, 20, le(0x00F000F0, 4)},
        {"a reset", kMemOpRes, 2, 14, le(0x0FF0, 2)},
        {"an overlapping move", kMemOpMove, memEncodeDataSize(4, 4), 16, le(kBase + 12, 4)},
        {"a multi-write", kMemOpMultiWrite, 3, ~0u,
         cat({le(kBase + 40, 4), le(0x6000, 2), {4}, le(0x11223344, 4), le(kBase + 44, 4), le(0x6000, 2), {2},
              le(0xABCD, 2), le(kBase + 47, 4), le(0x6000, 2), {1}, {0x99}})},
        {"a multi-move", kMemOpMultiMove, 1, ~0u, cat({le(kBase + 8, 4), le(0x6000, 2), {4}, le(kBase + 40, 4)})},
    };
    for (const WriteCase& c : cases) {
        // Multi requests go out with header flags 0 because each of their entries has its own type
        // word, 0x6000.
        const u8 flags = serve(c.op, c.offset == ~0u ? 0 : kFlags, c.ds, c.offset, c.data);
        EXPECT_EQ(0, flags & kMemFlagError) << c.what;
        EXPECT_EQ(expected(), stored()) << c.what;
    }
    // Without this, a service that accepted the requests and wrote nothing would pass the loop.
    EXPECT_NE(kChkResetValue, stored()) << "the writes changed the sum";
}

TEST_F(CnChecksum, UnflaggedWritesLeaveItAndRandomFlaggedOnesKeepIt) {
    const u32 before = stored();
    serve(kMemOpWrite, 0, memEncodeDataSize(8, 1), 50, {1, 2, 3, 4, 5, 6, 7, 8});
    serve(kMemOpWrite, kMemFlagRetain, 4, 52, le(0x01010101, 4));
    EXPECT_EQ(before, stored()) << "writes outside the checksum's policy";
    std::mt19937 rng(34);
    const u32 sizes[] = {1, 2, 4, 8};
    for (int i = 0; i < 500; ++i) {
        const u32 size = sizes[rng() % 4];
        // Keeps the write inside the 40 summed bytes. With size 4 there are 1 to 10 elements; for
        // 3 of them room is 28, so the offset lies in 8..36 and the write ends at 48 at the
        // latest. Offsets need not be aligned to the size.
        const u32 count = 1 + rng() % ((kChkLast - kChkFirst) / size);
        const u32 room = (kChkLast - kChkFirst) - count * size;
        const u32 offset = kChkFirst + (room ? rng() % (room + 1) : 0);
        std::vector<u8> data(count * size);
        for (u8& b : data) b = static_cast<u8>(rng());
        // Only a single element of at most 4 bytes may become a set or reset, and then about half
        // the time; longer or wider data stay plain writes.
        const u8 op = size <= 4 && count == 1 && rng() % 2 ? (rng() % 2 ? kMemOpSet : kMemOpRes) : kMemOpWrite;
        serve(op, kFlags, memEncodeDataSize(count, size), offset, data);
        // Stops at the first mismatch, so that the request number printed is the one that broke
        // the sum.
        ASSERT_EQ(expected(), stored()) << "request " << i;
    }
}

// ---- the start-up choice ----------------------------------------------------------------

chkfile::StartFile fileOf(std::vector<u8> data, bool goodHeader) {
    chkfile::StartFile f;
    f.readCode = 0;
    const u32 sum = chkfile::byteSum(data.data(), data.size());
    // A good header is the complement of the data's byte sum: {1..6} sums to 0x15, giving
    // 0xFFFFFFEA. The bad one stores 0x15 itself, which can never equal its own complement.
    f.image = le(goodHeader ? ~sum : sum, 4);
    f.image.insert(f.image.end(), data.begin(), data.end());
    return f;
}

TEST(CnChecksumStart, PicksTheFirstVerifiedFileElseSaysSo) {
    constexpr u64 kData = 6;
    const chkfile::StartFile goodA = fileOf({1, 2, 3, 4, 5, 6}, true), goodB = fileOf({9, 9, 9, 9, 9, 9}, true);
    const chkfile::StartFile badA = fileOf({1, 2, 3, 4, 5, 7}, false), badB = fileOf({8, 8, 8, 8, 8, 8}, false);
    chkfile::StartFile shortA = goodA, missing, unreadable;
    // One byte short: 9 bytes where 4 of header and 6 of data are due.
    shortA.image.pop_back();
    unreadable.readCode = kErrReadFileError;
    struct Case {
        const char* what;
        const chkfile::StartFile& a;
        const chkfile::StartFile& b;
        bool acceptUnverified;
        int which;
        bool unverified;
    };
    // Here 0 means a, 1 means b and -1 neither. The unverified flag is set when there was a file
    // but none verified, even if none is taken; with no file at all it stays false.
    const Case cases[] = {
        {"both good", goodA, goodB, true, 0, false},
        {"a corrupt", badA, goodB, true, 1, false},
        {"a truncated", shortA, goodB, true, 1, false},
        {"a missing", missing, goodB, true, 1, false},
        {"a unreadable", unreadable, goodB, true, 1, false},
        {"neither file", missing, missing, true, -1, false},
        {"both corrupt", badA, badB, true, 0, true},
        {"a truncated, b corrupt", shortA, badB, true, 1, true},
        {"both truncated", shortA, shortA, true, -1, true},
        {"a missing, b corrupt", missing, badB, true, 1, true},
        {"both corrupt, none taken unverified", badA, badB, false, -1, true},
    };
    for (const Case& c : cases) {
        const chkfile::StartPick p = chkfile::pickStart(c.a, c.b, kData, c.acceptUnverified);
        EXPECT_EQ(c.which, p.which) << c.what;
        EXPECT_EQ(c.unverified, p.unverified) << c.what;
        if (p.which >= 0) {
            EXPECT_EQ(getU32((p.which == 0 ? c.a : c.b).image.data()), p.d.header) << c.what;
        }
    }
}

TEST(CnChecksumStart, TheIncrementFollowsTheByteSums) {
    // The new value comes second and the old one third. In the last line the bytes of 0xFFFF add
    // 0x1FE and 0x04 leaves, so 0x1000 becomes 0xE06.
    EXPECT_EQ(0xFFFFFFFEu, chkfile::incrUpdate(0xFFFFFFFFu, 0x01, 0x00));
    EXPECT_EQ(0x12345678u, chkfile::incrUpdate(0x12345678u, 0x2112, 0x1221)) << "the same byte sum";
    EXPECT_EQ(~(~0x1000u - 0x04u + 0x1FEu), chkfile::incrUpdate(0x1000u, 0x0000FFFFu, 0x04u));
}

}  // namespace
