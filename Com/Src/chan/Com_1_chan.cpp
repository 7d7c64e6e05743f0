// Block transfer on channels: a buffer of up to 1,000,000 bytes cut into
// fragments that fit one channel packet, and put together again on the other
// side, from one channel or from whichever of several delivers first.
//
// Callers: programs and services that move blocks over a channel (file and
// flash transfers, tests). Any thread; one transfer per channel at a time.
//
// Fragment payload, little-endian:
//   0  u16  bits 0-3 flags (1 = last fragment), bits 4-15 data bytes
//   2  u32  offset of the data in the whole block
//   6  ...  the data
//
// Invariants:
//  1. A fragment is copied only when it lies wholly inside the caller's buffer
//     and inside its own packet (64-bit sums); others are dropped.
//  2. Every packet taken here is sent (and so taken over) or released.
// Never: spin without sleeping while the peer has no credit.
#include "ChanInternal.h"

#include "Edge.h"
namespace {

// Places one fragment; true when it was the last.
bool placeFragment(u8* h, u32 payload, u8* dst, u32* length, u32 maximum) {
    if (payload < kFragmentHeaderBytes) return false;
    const u16 word = getU16(h);
    const u32 n = word >> 4;
    const u64 offset = getU32(h + 2);
    const bool fits = n <= payload - kFragmentHeaderBytes &&
                      static_cast<u64>(*length) + n <= maximum && offset + n <= maximum &&
                      (dst != nullptr || n == 0);
    if (fits) {
        if (n) std::memcpy(dst + offset, h + kFragmentHeaderBytes, n);
        *length += n;
    }
    return (word & 0xF) == 1;
}

// Receives fragments from one channel until the last; first may already hold
// the first fragment (from a multi-channel wait).
u32 receiveFrom(u32 handle, u8* first, u32 firstLen, u32 firstResult, u8* dst, u32* length,
                u32 maximum, u32 timeoutMs) {
    u8* h = first;
    u32 len = firstLen;
    u32 e = firstResult;
    for (;;) {
        if (h == nullptr) {
            e = PendFromChannel(handle, &h, &len, timeoutMs);
            if (e != 0 && e != kErrRequestChannelClosure) return e;
        }
        const bool last = placeFragment(h, len, dst, length, maximum);
        release_packet(h);
        h = nullptr;
        if (last) return e;
    }
}

}  // namespace

NXAPI uint32_t SendData(uint32_t handle, const void* data, uint32_t lengthBytes,
                        uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (lengthBytes > kMaxBlockBytes) return kErrInvalidDataLength;
        if (data == nullptr && lengthBytes != 0) return kErrInvalidData;
        u32 fragment = dlMaxDataSize();
        fragment = fragment > kFragmentHeaderBytes ? fragment - kFragmentHeaderBytes : 1;
        if (fragment > kMaxPacketPayload - kFragmentHeaderBytes) fragment = kMaxPacketPayload - kFragmentHeaderBytes;
        const u8* src = static_cast<const u8*>(data);
        u32 offset = 0, result = 0;
        bool last = false;
        do {
            u32 n = lengthBytes - offset;
            if (n > fragment) n = fragment;
            last = offset + n == lengthBytes;
            const Deadline d(timeoutMs);
            for (;;) {
                u8* h = nullptr;
                u32 e = pend_free_packet(&h, 0, 0);
                if (e != 0) return e;
                putFragment(h, src, offset, n, last);
                e = SendToChannel(handle, h, n + kFragmentHeaderBytes);
                if (e == 0 || e == kErrRequestChannelClosure) {
                    result = e;
                    break;
                }
                if (e != kErrTooManyPortRequest) return e;
                if (d.passed()) return e;
                Win::sleepMs(kIdlePollMs);  // the peer has no room yet
            }
            offset += n;
        } while (!last);
        return result;
    });
}

NXAPI uint32_t ReceiveData(uint32_t handle, void* data, uint32_t* lengthBytes,
                           uint32_t maximumBytes, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (lengthBytes) *lengthBytes = 0;
        if (lengthBytes == nullptr) return kErrInvalidData;
        return receiveFrom(handle, nullptr, 0, 0, static_cast<u8*>(data), lengthBytes, maximumBytes,
                           timeoutMs);
    });
}

NXAPI uint32_t ReceiveDataM(uint32_t count, const uint32_t* handles, uint32_t* index, void* data,
                            uint32_t* lengthBytes, uint32_t maximumBytes, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (lengthBytes) *lengthBytes = 0;
        if (lengthBytes == nullptr || index == nullptr) return kErrInvalidData;
        u8* h = nullptr;
        u32 len = 0;
        u32 e = PendFromMultiChannel(count, handles, index, &h, &len, timeoutMs);
        if (e != 0 && e != kErrRequestChannelClosure) return e;
        return receiveFrom(handles[*index], h, len, e, static_cast<u8*>(data), lengthBytes,
                           maximumBytes, timeoutMs);
    });
}
