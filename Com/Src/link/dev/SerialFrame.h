// The byte framing of data-link frames on a byte line, with the 0xF0 escape:
// an encoder and an unframer, over a set of escaped control bytes so that the
// serial line (0xF0, 0xF1, 0xF2) and the parallel line (also 0xF5) share one
// codec.
//
//   byte   meaning
//   0xF1   start of frame: the unframer starts a new frame
//   0xF2   end of frame: the frame collected so far is offered
//   0xF0   escape: the next byte b (one of the set, minus 0xF0) is b + 0xF0
//   other  a frame byte
//
// The encoder sends 0xF1, each frame byte (a byte of the set as 0xF0 and the
// byte minus 0xF0), and 0xF2: at most 2 + 2 x n bytes.
//
// Unframer rules (one byte at a time):
//  1. 0xF1: write position = start; escape clear.
//  2. 0xF0: escape set.
//  3. 0xF2: the size field of the frame in the buffer (low 10 bits of bytes
//     2 and 3) is checked against [minSize, maxSize]; a size inside is
//     offered (the buffer and that size), one outside is dropped. Position
//     and escape stay as they are, so bytes after an end byte without a new
//     start byte land behind the previous frame.
//  4. A byte of the set (minus 0xF0) while the escape is set: that byte + 0xF0.
//  5. Any other byte (also one after an escape that is not of the set, taken
//     unchanged): escape clear; stored when the position is below the
//     buffer's end (1,006 bytes), dropped otherwise.
//
// Callers: the serial transports (every frame sent, every byte received),
// the CN stand-in, the fuzz target and benchmarks.
// Never: write past the caller's output or the frame buffer; offer a size
// outside the bounds.
#pragma once

#include "DataLinkFrame.h"

#include <atomic>

namespace serialframe {

constexpr u8 kStart = 0xF1;
constexpr u8 kEnd = 0xF2;
constexpr u8 kEscape = 0xF0;

// The escaped control bytes, as a mask over their low nibble (bit k = 0xF0 + k).
constexpr u16 kSerialSet = 0x0007;    // 0xF0, 0xF1, 0xF2
constexpr u16 kParallelSet = 0x0027;  // and 0xF5

inline bool inSet(u16 set, u8 b) { return (b & 0xF0) == 0xF0 && (set >> (b & 0x0F)) & 1u; }

// The largest encoding of n frame bytes.
constexpr u32 maxEncoded(u32 n) { return 2 + 2 * n; }

// Encodes n bytes into out (room for maxEncoded(n)); the count written.
u32 encode(const u8* frame, u32 n, u8* out, u16 set = kSerialSet);

// The serial link's bounds of a frame's size field.
constexpr u32 kMinFrameSize = 6;
constexpr u32 kMaxFrameSize = kFrameMaxBytes;

class Unframer {
public:
    // Called for every frame offered: the buffer holds at least `size` bytes
    // (bytes not received in this frame are what the buffer held before).
    using Sink = void (*)(void* owner, const u8* frame, u32 size);

    explicit Unframer(u16 set = kSerialSet, u32 minSize = kMinFrameSize, u32 maxSize = kMaxFrameSize)
        : set_(set), min_(minSize), max_(maxSize) {}

    void reset() {
        pos_ = 0;
        escape_ = false;
    }
    // Feeds n bytes; stops early when *stop turns true (checked per byte).
    // Returns the number of frames offered.
    u32 feed(const u8* bytes, u32 n, Sink sink, void* owner, const std::atomic<bool>* stop = nullptr);

    const TS_FRAME& frame() const { return frame_; }
    u32 position() const { return pos_; }
    bool escape() const { return escape_; }
    u32 dropped() const { return dropped_; }  // end bytes with a size outside the bounds

private:
    TS_FRAME frame_{};
    u32 pos_ = 0;
    bool escape_ = false;
    u16 set_;
    u32 min_, max_;
    u32 dropped_ = 0;
};

}  // namespace serialframe
