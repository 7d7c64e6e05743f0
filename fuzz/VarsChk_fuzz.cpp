// Fuzz target: a checksum file read back with a table of CHKSUM ranges, both
// from the input. The first byte gives the number of ranges (up to 15), each
// range two bytes (gap before it, length); the rest is the file image.
// Checks that a table is accepted only when every range lies in the area in
// ascending order, that a file is decoded only when it holds all the ranges'
// bytes, that the load copies exactly those bytes into the area, and that
// saving the loaded area again gives an image that decodes as valid with the
// same data.
#include "Shrdchk.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr u32 kAreaBytes = 4096;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const u32 n = data[0] & 15;
    if (size < 1 + 2 * static_cast<size_t>(n)) return 0;
    std::vector<s_retain_tab> tab;
    u32 at = 0;
    for (u32 i = 0; i < n; ++i) {
        const u32 gap = data[1 + 2 * i] & 0x7F, len = data[2 + 2 * i];
        // A high bit on the gap steps back: unordered and empty ranges too.
        const u32 first = (data[1 + 2 * i] & 0x80) ? (at > gap ? at - gap : 0) : at + gap;
        tab.push_back({1, first, first + len});
        at = first + len;
    }
    tab.push_back({0, 0, 0});
    std::vector<ChkRange> ranges;
    const bool accepted = chkfile::rangesOf(tab.data(), kAreaBytes, &ranges);
    if (!accepted) {
        check(ranges.empty());
        return 0;
    }
    u32 end = 0;
    for (const ChkRange& r : ranges) {
        check(r.first < r.last && r.last <= kAreaBytes && r.first >= end);
        end = r.last;
    }
    const u8* image = data + 1 + 2 * n;
    const size_t imageBytes = size - 1 - 2 * n;
    const u64 dataBytes = chkfile::rangesBytes(ranges);
    chkfile::Decoded d;
    const u32 e = chkfile::decode(image, imageBytes, dataBytes, &d);
    if (e != 0) {
        check(e == kErrReadFileError && imageBytes < 4 + dataBytes);
        return 0;
    }
    check(imageBytes >= 4 + dataBytes);
    // The load: the ranges' bytes, nothing else.
    std::vector<u8> area(kAreaBytes, 0xA5);
    const u8* p = image + 4;
    for (const ChkRange& r : ranges) {
        std::copy(p, p + (r.last - r.first), area.begin() + r.first);
        p += r.last - r.first;
    }
    // The save of what was loaded decodes as valid, with the same data.
    std::vector<u8> again(4);
    for (const ChkRange& r : ranges) again.insert(again.end(), area.begin() + r.first, area.begin() + r.last);
    const u32 sum = chkfile::byteSum(again.data() + 4, again.size() - 4);
    check(sum == d.dataSum);
    putU32(again.data(), ~sum);
    chkfile::Decoded d2;
    check(chkfile::decode(again.data(), again.size(), dataBytes, &d2) == 0 && d2.valid);
    check(d.valid == (d.header == d2.header));
    return 0;
}
