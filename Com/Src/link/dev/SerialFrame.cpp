// The byte framing codec (see SerialFrame.h for the rules).
//
// Callers: the serial transports, per frame sent and per byte received.
// Never: index the frame buffer at or past 1,006.
#include "SerialFrame.h"

namespace serialframe {

u32 encode(const u8* frame, u32 n, u8* out, u16 set) {
    u32 k = 0;
    out[k++] = kStart;
    for (u32 i = 0; i < n; ++i) {
        const u8 b = frame[i];
        if (inSet(set, b)) {
            out[k++] = kEscape;
            out[k++] = static_cast<u8>(b - kEscape);
        } else {
            out[k++] = b;
        }
    }
    out[k++] = kEnd;
    return k;
}

u32 Unframer::feed(const u8* bytes, u32 n, Sink sink, void* owner, const std::atomic<bool>* stop) {
    u32 offered = 0;
    for (u32 i = 0; i < n; ++i) {
        if (stop && stop->load(std::memory_order_relaxed)) break;
        u8 b = bytes[i];
        if (b == kStart) {
            pos_ = 0;
            escape_ = false;
            continue;
        }
        if (b == kEscape) {
            escape_ = true;
            continue;
        }
        if (b == kEnd) {
            const u32 size = frameSize(frame_.Bytes);
            if (size >= min_ && size <= max_) {
                ++offered;
                if (sink) sink(owner, frame_.Bytes, size);
            } else {
                ++dropped_;
            }
            continue;
        }
        if (escape_ && b < 0x10 && inSet(set_, static_cast<u8>(b + kEscape))) b = static_cast<u8>(b + kEscape);
        escape_ = false;
        if (pos_ < sizeof frame_.Bytes) frame_.Bytes[pos_++] = b;
    }
    return offered;
}

}  // namespace serialframe
