// The CN stand-in's checksum save (service 38): the same rule and file
// layout as the library's own save, over the CN's memory image of area 0.
//
// Callers: the channel-0 dispatcher (one request at a time per link).
// Never: read outside the image; write a file for data that fail their
// checksum; take a library lock (the CN is another machine).
#include "cnsim_chk.h"

#include "Defcn.h"
#include "Shrdchk.h"
#include "cnsim_mem.h"

#include <mutex>
#include <vector>

namespace cnsim {

namespace {

std::mutex gSaveMutex;

// The CHKSUM ranges of the CN's definition and SHCHK's offset (-1 = none).
bool layout(std::vector<ChkRange>* ranges, long* shchk) {
    {
        std::shared_lock<std::shared_mutex> lock(gDefcnLock);
        if (gDefcn.DefcnTab == nullptr) return false;
    }
    if (gDefcn.CheckSumTab() == nullptr && GetRetainAddr() != 0) return false;
    {
        std::shared_lock<std::shared_mutex> lock(gDefcnLock);
        if (!chkfile::rangesOf(gDefcn.CheckSumTab(), memBytes(), ranges)) return false;
    }
    u16 offType = 0, memType = 0;
    long off = -1, siz = 0;
    u32 max = 0;
    int baseReg = 0;
    *shchk = -1;
    if (GetOffset("SHCHK", &offType, &off, &siz, &max, &memType, &baseReg) == 0 && (offType & kAttrAbsolute) &&
        siz == 4 && off >= 0)
        *shchk = off;
    return true;
}

}  // namespace

u32 serveSaveChecksum(KrasCall& c) {
    c.replyLength = 0;
    std::lock_guard<std::mutex> g(gSaveMutex);
    std::vector<ChkRange> ranges;
    long shchk = -1;
    if (!layout(&ranges, &shchk) || ranges.empty()) return kErrNotInizializedResource;
    std::vector<u8> image(4 + static_cast<size_t>(chkfile::rangesBytes(ranges)));
    u8* out = image.data() + 4;
    for (const ChkRange& r : ranges) {
        if (!memPeek(memBase() + r.first, out, r.last - r.first)) return kErrNotInizializedResource;
        out += r.last - r.first;
    }
    const u32 sum = chkfile::byteSum(image.data() + 4, image.size() - 4);
    u8 stored[4] = {};
    if (shchk < 0 || !memPeek(memBase() + static_cast<u32>(shchk), stored, 4) || getU32(stored) != ~sum)
        return kErrInvalidChecksumDefinition;
    putU32(image.data(), ~sum);
    return chkfile::writeRotated(chkFilePath(0), chkFilePath(1), image);
}

}  // namespace cnsim
