// Fuzz target of the serial unframer: any bytes from the line, fed in pieces
// whose sizes come from the input. Every frame offered must have a size in
// 6 .. 1,006; frames encoded from an offered frame must unframe to the same
// frame (round trip).
#include "SerialFrame.h"

#include <cstdlib>
#include <cstring>

namespace {

struct Check {
    u32 offered = 0;
};

void onFrame(void* o, const u8* frame, u32 size) {
    if (size < serialframe::kMinFrameSize || size > serialframe::kMaxFrameSize) std::abort();
    static_cast<Check*>(o)->offered++;
    u8 line[serialframe::maxEncoded(kFrameMaxBytes)];
    const u32 n = serialframe::encode(frame, size, line);
    if (n > serialframe::maxEncoded(size)) std::abort();
    serialframe::Unframer again;
    struct Back {
        const u8* want;
        u32 size;
        u32 seen = 0;
    } back{frame, size};
    again.feed(line, n,
               [](void* b, const u8* f, u32 s) {
                   auto* k = static_cast<Back*>(b);
                   if (s != k->size || std::memcmp(f, k->want, s) != 0) std::abort();
                   ++k->seen;
               },
               &back);
    if (back.seen != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0) return 0;
    serialframe::Unframer u(data[0] & 1 ? serialframe::kParallelSet : serialframe::kSerialSet);
    Check c;
    size_t at = 1;
    while (at < size) {
        const size_t piece = 1 + data[at - 1] % 64;
        const size_t k = piece < size - at ? piece : size - at;
        u.feed(data + at, static_cast<u32>(k), onFrame, &c);
        if (u.position() > kFrameMaxBytes) std::abort();
        at += k;
    }
    return 0;
}
