// Fuzz target of the serial unframer: any bytes from the line, fed in pieces
// whose sizes come from the input. Every frame offered must have a size in
// 6 .. 1,006; frames encoded from an offered frame must unframe to the same
// frame (round trip), and each one goes on, in a copy, to the data link's
// check of a received frame as the serial transport hands it over. The last
// piece is fed with the receiver's stop already set: nothing of it is taken.
#include "DataLinkFrame.h"
#include "SerialFrame.h"

#include <atomic>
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
    TS_FRAME copy{};
    std::memcpy(copy.Bytes, frame, size);
    const RxCheck c = checkReceivedFrame(&copy, static_cast<u8>(1 + size % 3));
    if ((c.event == kRxFrameArr || c.event == kRxHigherVer) != (c.goodBytes != 0) || c.goodBytes > kFrameMaxBytes)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0) return 0;
    serialframe::Unframer u(data[0] & 1 ? serialframe::kParallelSet : serialframe::kSerialSet);
    Check c;
    size_t at = 1;
    const std::atomic<bool> running{false}, stopped{true};
    while (at < size) {
        const size_t piece = 1 + data[at - 1] % 64;
        const size_t k = piece < size - at ? piece : size - at;
        const bool last = at + k == size && (data[0] & 2);
        const u32 position = u.position(), before = c.offered;
        u.feed(data + at, static_cast<u32>(k), onFrame, &c, last ? &stopped : &running);
        if (last && (u.position() != position || c.offered != before)) std::abort();
        if (u.position() > kFrameMaxBytes) std::abort();
        at += k;
    }
    return 0;
}
