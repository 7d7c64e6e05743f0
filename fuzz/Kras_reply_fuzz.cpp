// libFuzzer target of the check of a CN service reply: any payload (after one
// byte that picks the caller's maximum) gives 0 with at most the maximum and
// at most the reply's data copied, or a code with nothing copied; nothing is
// written past what was copied.
#include "Kras.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1) return 0;
    const u32 maximum = data[0] * 4u;
    const u8* payload = data + 1;
    const u32 length = static_cast<u32>(size - 1 > 2000 ? 2000 : size - 1);
    static u8 out[1100];
    std::memset(out, 0xA5, sizeof out);
    u32 dataLength = 0xDEAD, copied = 0xDEAD;
    const u32 r = decodeServiceReply(payload, length, out, maximum, &dataLength, &copied);
    u32 written = 0;
    if (r == 0) {
        if (length < kServiceHeaderBytes || dataLength != length - kServiceHeaderBytes) std::abort();
        if (copied > maximum || copied > dataLength) std::abort();
        if (std::memcmp(out, payload + kServiceHeaderBytes, copied) != 0) std::abort();
        written = copied;
    } else {
        if (dataLength != 0xDEAD || copied != 0xDEAD) std::abort();
        if (length >= kServiceHeaderBytes + 4 && (payload[1] & kServiceErrorFlag) && getU32(payload + 2) != 0 &&
            length <= kServiceMaxPacketBytes && r != getU32(payload + 2))
            std::abort();
    }
    for (u32 i = written; i < sizeof out; ++i)
        if (out[i] != 0xA5) std::abort();
    return 0;
}
