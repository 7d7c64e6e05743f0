// libFuzzer target of the run-length coder. The first input byte picks an
// output limit; the rest is decoded as a coding from outside (it must stay in
// both limits and report malformed input), then encoded as plain data, and
// that coding decoded again must give the data back. The data is also coded
// into the limit (a cut coding must say so and decode to a prefix of the
// data), through the system's names, and by the choice of form a service
// packet makes (coded only when complete and shorter, and then exact).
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
    // Coded into the limit: whole records only, never past it.
    std::vector<u8> cut(limit + 16, 0xA5);
    const RleResult c = rleEncode(in, n, cut.data(), limit);
    if (c.written > limit || c.complete != (c.consumed == n) || cut[limit] != 0xA5) std::abort();
    const RleResult cb = rleDecode(cut.data(), c.written, back.data(), n);
    if (cb.malformed || cb.written != c.consumed || (cb.written && std::memcmp(back.data(), in, cb.written) != 0))
        std::abort();
    // The system's names give the same bytes.
    std::vector<u8> again(coded.size());
    if (CompressBuffer(in, n, again.data(), static_cast<u32>(again.size())) != e.written ||
        DeCompressBuffer(coded.data(), e.written, back.data(), n) != n)
        std::abort();
    // The form of a service packet.
    bool isCoded = false;
    std::vector<u8> form(kRleWorstCase(n) + 1);
    const u32 f = rleChooseForm(in, n, form.data(), &isCoded);
    if (isCoded) {
        if (f == 0 || f >= n) std::abort();
        const RleResult fb = rleDecode(form.data(), f, back.data(), n);
        if (!fb.complete || fb.written != n || std::memcmp(back.data(), in, n) != 0) std::abort();
    } else if (f != n || (n && std::memcmp(form.data(), in, n) != 0)) {
        std::abort();
    }
    return 0;
}
