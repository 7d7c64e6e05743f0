// The run-length coder of the file and flash services: known codings, round
// trips over kinds of data, the worst case, and malformed or oversized input.
#include "Compress.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

// The spare byte keeps the buffer from being empty when the input is. Running out of room here is
// a failure, because the worst-case size is meant to hold any coding.
Bytes encode(const Bytes& in) {
    Bytes out(kRleWorstCase(static_cast<u32>(in.size())) + 1);
    const RleResult r = rleEncode(in.data(), static_cast<u32>(in.size()), out.data(), static_cast<u32>(out.size()));
    EXPECT_TRUE(r.complete);
    out.resize(r.written);
    return out;
}

// The limit is also the size of the buffer. Success is not checked here, because malformed input
// comes through this helper too; callers who care pass res.
Bytes decode(const Bytes& in, u32 limit, RleResult* res = nullptr) {
    Bytes out(limit);
    const RleResult r = rleDecode(in.data(), static_cast<u32>(in.size()), out.data(), limit);
    if (res) *res = r;
    out.resize(r.written);
    return out;
}

Bytes repeat(u8 b, size_t n) { return Bytes(n, b); }

struct Known {
    const char* what;
    Bytes in, coded;
};

// A record starts with a signed count. A positive n repeats the next byte n times, and a negative
// one is followed by that many literal bytes: 0x03 0x41 is three times 0x41, and 0xFD is -3, so
// three literals follow.
TEST(RemoteFsCoder, KnownCodings) {
    Bytes lit127, lit128;
    for (int i = 0; i < 128; ++i) (i < 127 ? lit127 : lit127).push_back(static_cast<u8>(i * 2 + 1));
    lit127.resize(127);
    // The odd values 1 to 255 are all different, so no run can form among them.
    for (int i = 0; i < 128; ++i) lit128.push_back(static_cast<u8>(i * 2 + 1));
    Bytes lit127coded = {0x81};
    lit127coded.insert(lit127coded.end(), lit127.begin(), lit127.end());
    Bytes lit128coded = lit127coded;
    // 0x81 is -127, the longest literal record the encoder makes. The 128th byte needs a record of
    // its own, with count -1.
    lit128coded.insert(lit128coded.end(), {0xFF, lit128.back()});
    Bytes run600 = {0x7F, 7, 0x7F, 7, 0x7F, 7, 0x7F, 7, 0x5C, 7};
    // A lone byte left behind a full run is written as a literal, not as a run of one, which is
    // why 128 equal bytes end in 0xFF 9. Two equal bytes between literals are already made a run.
    const Known cases[] = {
        {"run then literal", {0x41, 0x41, 0x41, 0x42}, {0x03, 0x41, 0xFF, 0x42}},
        {"three literals", {0x61, 0x62, 0x63}, {0xFD, 0x61, 0x62, 0x63}},
        {"128 equal", repeat(9, 128), {0x7F, 9, 0xFF, 9}},
        {"600 equal", repeat(7, 600), run600},
        {"127 literals", lit127, lit127coded},
        {"128 literals", lit128, lit128coded},
        {"literal, run of two, literal", {1, 2, 2, 3}, {0xFF, 1, 0x02, 2, 0xFF, 3}},
        {"single byte", {5}, {0xFF, 5}},
        {"empty", {}, {}},
    };
    for (const Known& k : cases) {
        EXPECT_EQ(k.coded, encode(k.in)) << k.what;
        EXPECT_EQ(k.in, decode(k.coded, 4096)) << k.what;
        // CompressBuffer has to agree with the encoder on the length. The temporary buffer lives
        // until the whole statement ends, so its pointer stays valid during the call.
        EXPECT_EQ(static_cast<u32>(k.coded.size()),
                  CompressBuffer(k.in.data(), static_cast<u32>(k.in.size()), Bytes(2048).data(), 2048))
            << k.what;
    }
}

TEST(RemoteFsCoder, RoundTripsOverKindsOfData) {
    // A fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (int kind = 0; kind < 4; ++kind) {
        // 126 to 129 lie around the longest record of 127 bytes, where splitting a run or a
        // literal stretch could go wrong.
        for (u32 len : {1u, 2u, 3u, 126u, 127u, 128u, 129u, 255u, 993u, 2000u}) {
            Bytes in(len);
            for (u32 i = 0; i < len; ++i) {
                switch (kind) {
                case 0: in[i] = static_cast<u8>(rng()); break;                      // noise
                case 1: in[i] = static_cast<u8>(i / 50); break;                     // long runs
                case 2: in[i] = static_cast<u8>(rng() % 3 == 0 ? 0 : rng() % 4); break;  // short runs
                default: in[i] = static_cast<u8>((i % 3 == 0) ? i : i / 3 * 3 + 100); break;  // runs of two
                }
            }
            const Bytes c = encode(in);
            EXPECT_LE(c.size(), kRleWorstCase(len));
            RleResult r;
            // The limit is exactly the original length. Filling the output to its last byte still
            // counts as complete when no input is left.
            EXPECT_EQ(in, decode(c, len, &r)) << "kind " << kind << " len " << len;
            EXPECT_TRUE(r.complete);
        }
    }
}

// The coding of 993 bytes can exceed 1,001 bytes (a literal between runs of
// two costs a count byte per three input bytes); the worst-case buffer holds it.
TEST(RemoteFsCoder, WorstCaseOfAFullRequestPassesTheNaiveBound) {
    // Each group of three, such as 3 4 4, costs four bytes: FF 03 02 04. 331 groups make the 993
    // bytes and code to 1,324.
    Bytes in;
    for (u32 i = 0; in.size() < 993; ++i) {
        in.push_back(static_cast<u8>(3 * i));
        in.push_back(static_cast<u8>(3 * i + 1));
        in.push_back(static_cast<u8>(3 * i + 1));
    }
    in.resize(993);
    const Bytes c = encode(in);
    EXPECT_GT(c.size(), 1001u);
    EXPECT_LE(c.size(), kRleWorstCase(993));
    EXPECT_EQ(in, decode(c, 993));
    // Such data goes out plain: its coding is no shorter.
    Bytes form(kRleWorstCase(993));
    // Starts as true so that the false below must have been written by the call, which returns the
    // length of the form to send.
    bool coded = true;
    EXPECT_EQ(993u, rleChooseForm(in.data(), 993, form.data(), &coded));
    EXPECT_FALSE(coded);
}

TEST(RemoteFsCoder, EncoderNeverWritesPastItsLimitAndSaysWhenCut) {
    const Bytes in = repeat(1, 600);
    u8 out[7] = {};
    const RleResult r = rleEncode(in.data(), 600, out, 5);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(4u, r.written);  // two whole records, never half of one
    // The first byte past the limit of 5. A third run would need a sixth byte, so it is left out
    // whole and this byte keeps its zero.
    EXPECT_EQ(0, out[5]);
}

// The out column holds what was decoded before the stop, so output delivered ahead of an error is
// checked as well.
struct Bad {
    const char* what;
    Bytes in;
    u32 limit;
    Bytes out;
    bool malformed;
};

TEST(RemoteFsCoder, DecoderStopsAtEitherLimitAndOnMalformedInput) {
    // Malformed means the input itself is broken; a full output buffer is not. After a zero count
    // decoding ends, and the good record behind it is not read. 0xFC asks for four literals, and
    // the two that are there are still delivered.
    const Bad cases[] = {
        {"zero count", {0x02, 7, 0x00, 1, 0x02, 8}, 100, {7, 7}, true},
        {"run without its byte", {0x02, 7, 0x05}, 100, {7, 7}, true},
        {"literal cut short", {0xFC, 1, 2}, 100, {1, 2}, true},
        {"output limit inside a run", {0x7F, 3}, 10, repeat(3, 10), false},
        {"output limit inside literals", {0xFD, 1, 2, 3, 0x02, 9}, 2, {1, 2}, false},
        {"-128 means 128 literals", [] {
             // The encoder stops at 127 literals, but a count byte of 0x80 can still arrive from
             // the other side and must be read as 128.
             Bytes b = {0x80};
             for (int i = 0; i < 128; ++i) b.push_back(static_cast<u8>(i));
             return b;
         }(), 200, [] {
             Bytes b;
             for (int i = 0; i < 128; ++i) b.push_back(static_cast<u8>(i));
             return b;
         }(), false},
    };
    for (const Bad& b : cases) {
        RleResult r;
        EXPECT_EQ(b.out, decode(b.in, b.limit, &r)) << b.what;
        EXPECT_EQ(b.malformed, r.malformed) << b.what;
        EXPECT_LE(r.written, b.limit) << b.what;
    }
    // Stopping at the output limit with input left over is not a complete decode.
    RleResult r;
    // This result is neither malformed nor complete, so a caller has to test complete; looking at
    // malformed alone would take ten of the 127 bytes for the whole.
    decode({0x7F, 3}, 10, &r);
    EXPECT_FALSE(r.complete);
}

}  // namespace
