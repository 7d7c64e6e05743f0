// The byte framing of the serial line: a table of lines and the frames the
// unframer offers for them, the encoder's bound on the largest frame, and a
// round trip of random frames through both.
#include "SerialFrame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

// A frame of `size` bytes whose size word says `size` (kind data, version 3),
// the rest filled with `fill`.
Bytes frameOf(u32 size, u8 fill = 0x11) {
    Bytes f(size, fill);
    if (size >= 4) {
        f[0] = f[1] = 0;
        frameSetWord(f.data(), size, 3, fk_data);
    }
    return f;
}

struct Offered {
    std::vector<Bytes> frames;
};

void sink(void* o, const u8* frame, u32 size) {
    static_cast<Offered*>(o)->frames.emplace_back(frame, frame + size);
}

Offered unframe(const Bytes& line) {
    serialframe::Unframer u;
    Offered o;
    u.feed(line.data(), static_cast<u32>(line.size()), sink, &o);
    return o;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

TEST(SerialFrame, ControlBytesAreEscapedAndRestored) {
    Bytes f = frameOf(9);
    f[6] = 0xF0;
    f[7] = 0xF1;
    f[8] = 0xF2;
    u8 out[serialframe::maxEncoded(9)];
    const u32 n = serialframe::encode(f.data(), 9, out);
    const Bytes line(out, out + n);
    // Size word 9 | ver 3 << 10 = 0x0C09: no control byte in it.
    const Bytes want = {0xF1, 0, 0, 0x09, 0x0C, 0x11, 0x11, 0xF0, 0x00, 0xF0, 0x01, 0xF0, 0x02, 0xF2};
    EXPECT_EQ(line, want);
    const Offered o = unframe(line);
    ASSERT_EQ(o.frames.size(), 1u);
    EXPECT_EQ(o.frames[0], f);
}

TEST(SerialFrame, LargestSerialFrameFitsInItsBound) {
    // 256 payload bytes: FrameSize 267, every byte a control byte at worst.
    Bytes f = frameOf(267, 0xF1);
    f[0] = 0xF0;
    f[1] = 0xF2;
    u8 out[serialframe::maxEncoded(267)];
    const u32 n = serialframe::encode(f.data(), 267, out);
    EXPECT_LE(n, 536u);
    const Offered o = unframe(Bytes(out, out + n));
    ASSERT_EQ(o.frames.size(), 1u);
    EXPECT_EQ(o.frames[0], f);
}

struct LineCase {
    const char* name;
    Bytes line;
    std::vector<u32> sizes;  // sizes of the frames offered, in order
};

TEST(SerialFrame, UnframerTable) {
    const Bytes start = {0xF1}, end = {0xF2};
    const LineCase cases[] = {
        {"short frame (size 5) is dropped", cat({start, frameOf(5), end}), {}},
        {"smallest frame (size 6) is offered", cat({start, frameOf(6), end}), {6}},
        {"size word above 1006 is dropped",
         [] {
             Bytes f = frameOf(8);
             f[2] = 0xFF;  // size field 0x3FF = 1023
             f[3] = 0x03;
             return cat({{0xF1}, f, {0xF2}});
         }(),
         {}},
        {"bytes past 1006 are dropped, the frame still offered", cat({start, frameOf(1006), Bytes(40, 0x22), end}),
         {1006}},
        {"a second end byte offers the previous frame again", cat({start, frameOf(12), end, {0x33, 0x33}, end}),
         {12, 12}},
        {"bytes before the first start byte are no frame", cat({frameOf(2, 0x44), start, frameOf(7), end}), {7}},
        {"a new start byte abandons a frame", cat({start, frameOf(20), start, frameOf(8), end}), {8}},
        {"escape then another byte takes it unchanged", cat({start, frameOf(6), {0xF0, 0x07}, end}), {6}},
        {"end byte without any frame (zero buffer) is dropped", Bytes{0xF2}, {}},
    };
    for (const LineCase& c : cases) {
        const Offered o = unframe(c.line);
        std::vector<u32> got;
        for (const Bytes& f : o.frames) got.push_back(static_cast<u32>(f.size()));
        EXPECT_EQ(got, c.sizes) << c.name;
    }
}

TEST(SerialFrame, EscapeFollowedByOtherByteKeepsIt) {
    Bytes line = {0xF1};
    const Bytes f = frameOf(8);
    line.insert(line.end(), f.begin(), f.begin() + 6);
    line.push_back(0xF0);
    line.push_back(0x07);  // not an escaped value: taken as 0x07
    line.push_back(0x55);
    line.push_back(0xF2);
    const Offered o = unframe(line);
    ASSERT_EQ(o.frames.size(), 1u);
    EXPECT_EQ(o.frames[0][6], 0x07);
    EXPECT_EQ(o.frames[0][7], 0x55);
}

TEST(SerialFrame, ParallelSetAlsoEscapesF5) {
    const Bytes f = {0, 0, 0xF5, 0x01};
    u8 out[serialframe::maxEncoded(4)];
    const u32 n = serialframe::encode(f.data(), 4, out, serialframe::kParallelSet);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{0xF1, 0, 0, 0xF0, 0x05, 0x01, 0xF2}));
    const u32 s = serialframe::encode(f.data(), 4, out);
    EXPECT_EQ(Bytes(out, out + s), (Bytes{0xF1, 0, 0, 0xF5, 0x01, 0xF2}));
}

TEST(SerialFrame, RandomFramesRoundTripInOneStream) {
    std::mt19937 rng(7);
    Bytes line;
    std::vector<Bytes> sent;
    for (int i = 0; i < 300; ++i) {
        const u32 size = 6 + rng() % 300;
        Bytes f = frameOf(size);
        for (u32 k = 4; k < size; ++k) f[k] = static_cast<u8>(rng() % 2 ? 0xF0 + rng() % 3 : rng());
        u8 out[serialframe::maxEncoded(306)];
        const u32 n = serialframe::encode(f.data(), size, out);
        line.insert(line.end(), out, out + n);
        sent.push_back(f);
    }
    // Fed in odd pieces: the unframer keeps its state between calls.
    serialframe::Unframer u;
    Offered o;
    for (size_t at = 0; at < line.size();) {
        const size_t k = std::min<size_t>(line.size() - at, 1 + rng() % 37);
        u.feed(line.data() + at, static_cast<u32>(k), sink, &o);
        at += k;
    }
    ASSERT_EQ(o.frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(o.frames[i], sent[i]) << i;
}

}  // namespace
