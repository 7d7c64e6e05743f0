// Fuzz target of the CN stand-in's start-up load of its checksum files: any
// bytes as "ChkData.bin" and "ChkDatb.bin" (or either missing), loaded into
// an image laid out by a fixed definition. The first byte says which files
// are missing (bits 0 and 1), the next two the length of the first file; the
// rest is the two files. Checks that nothing outside the checksummed ranges
// and the three start-up variables changes, that the ranges hold zeros or the
// data of one whole file, that a verified outcome leaves an image that
// verifies, and that any other outcome is said in "PLCFLAGS" and "ShFault".
#include "Defcn.h"
#include "Shrdchk.h"
#include "cnsim_chk.h"
#include "cnsim_mem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kText =
    "dword SHCHK;\ndword PLCFLAGS;\ndword ShFault;\n"
    "typedef struct { dword pos; word st; byte f; } AX;\n"
    "CHKSUM dword k[4];\nword plain[3];\nCHKSUM AX axis[2];\nCHKSUM byte kb[5];\ndword tail;\n";
constexpr u32 kBase = 0x00200000;

void check(bool ok) {
    if (!ok) std::abort();
}

u32 offsetOf(const char* name) {
    u16 t = 0, m = 0;
    long off = 0, siz = 0;
    u32 max = 0;
    int base = 0;
    check(GetOffset(name, &t, &off, &siz, &max, &m, &base) == 0);
    return static_cast<u32>(off);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        gDefcn.printRangeCounts = false;
        return defcnCompileText(kText, false) == 0;
    }();
    check(init);
    if (size < 3) return 0;
    const u32 bytes = defcnSpaceBytes();
    cnsim::memSetImage(kBase, bytes);
    const size_t lenA = std::min<size_t>(static_cast<size_t>(data[1]) << 8 | data[2], size - 3);
    chkfile::StartFile a, b;
    if (!(data[0] & 1)) a.readCode = 0, a.image.assign(data + 3, data + 3 + lenA);
    if (!(data[0] & 2)) b.readCode = 0, b.image.assign(data + 3 + lenA, data + size);
    const std::string what = cnsim::chkSimLoad(a, b);

    std::vector<ChkRange> ranges;
    check(chkfile::rangesOf(gDefcn.CheckSumTab(), bytes, &ranges) && !ranges.empty());
    std::vector<u8> img(bytes);
    check(cnsim::memPeek(kBase, img.data(), bytes));
    const u32 shchk = offsetOf("SHCHK"), flags = offsetOf("PLCFLAGS"), fault = offsetOf("ShFault");
    // Outside the ranges and the three variables: still zero.
    std::vector<bool> mine(bytes, false);
    for (const ChkRange& r : ranges)
        for (u32 i = r.first; i < r.last; ++i) mine[i] = true;
    for (u32 v : {shchk, flags, fault})
        for (u32 i = v; i < v + 4; ++i) mine[i] = true;
    for (u32 i = 0; i < bytes; ++i) check(mine[i] || img[i] == 0);
    // The ranges: zeros, or the data of a whole file.
    std::vector<u8> got;
    for (const ChkRange& r : ranges) got.insert(got.end(), img.begin() + r.first, img.begin() + r.last);
    const auto dataOf = [&](const chkfile::StartFile& f) {
        if (f.readCode != 0 || f.image.size() < 4 + got.size()) return std::vector<u8>();
        return std::vector<u8>(f.image.begin() + 4, f.image.begin() + 4 + static_cast<long>(got.size()));
    };
    const bool zeros = std::all_of(got.begin(), got.end(), [](u8 c) { return c == 0; });
    check(zeros || got == dataOf(a) || got == dataOf(b));
    const u32 stored = getU32(img.data() + shchk);
    const bool verified = what == "ChkData.bin" || what == "ChkDatb.bin" || what == "first start";
    if (verified) {
        check(stored == ~chkfile::byteSum(got.data(), got.size()));
        check(getU32(img.data() + flags) == 0 && getU32(img.data() + fault) == 0);
    } else {
        check(getU32(img.data() + flags) == kPlcFlagsChkKept && getU32(img.data() + fault) == 1);
    }
    return 0;
}
