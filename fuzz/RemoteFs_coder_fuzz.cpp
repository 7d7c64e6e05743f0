// libFuzzer target of the run-length coder. The first input byte picks an
// output limit; the rest is decoded as a coding from outside (it must stay in
// both limits and report malformed input), then encoded as plain data, and
// that coding decoded again must give the data back.
#include "Compress.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0) return 0;
    const u32 limit = 1u + data[0] * 8u;
    const u8* in = data + 1;
    const u32 n = static_cast<u32>(size - 1 > 4096 ? 4096 : size - 1);
    std::vector<u8> out(limit + 16, 0xA5);
    const RleResult d = rleDecode(in, n, out.data(), limit);
    if (d.written > limit || d.consumed > n) std::abort();
    for (u32 i = limit; i < limit + 16; ++i)
        if (out[i] != 0xA5) std::abort();  // written past the limit
    std::vector<u8> coded(kRleWorstCase(n) + 1);
    const RleResult e = rleEncode(in, n, coded.data(), static_cast<u32>(coded.size()));
    if (!e.complete || e.written > kRleWorstCase(n)) std::abort();
    std::vector<u8> back(n + 1);
    const RleResult b = rleDecode(coded.data(), e.written, back.data(), n);
    if (!b.complete || b.written != n || (n && std::memcmp(back.data(), in, n) != 0)) std::abort();
    return 0;
}
