// The CN stand-in's retained variables (see cnsim_chk.h): the same rule, file
// layout and start-up choice as the library's own (Shrdchk.h), over the CN's
// memory image of area 0.
//
// Callers: cnsim's start (chkSimStart, once, before the link is up); the
// channel-0 dispatcher (serveSaveChecksum, one request at a time per link);
// the fuzz target (chkSimLoad).
// Never: read outside the image; write a file for data that fail their
// checksum; load a file that does not hold every range whole; take a library
// lock (the CN is another machine).
#include "cnsim_chk.h"

#include "Defcn.h"
#include "Shrdchk.h"
#include "cnsim_mem.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace cnsim {

namespace {

std::mutex gSaveMutex;

// One variable of the CN's definition: its area-0 offset, element size and type.
struct Var {
    long offset = -1;
    long size = 0;
    u16 type = 0;
};

bool findVar(const char* name, Var* v) {
    u16 offType = 0, memType = 0;
    long off = -1, siz = 0;
    u32 max = 0;
    int baseReg = 0;
    if (GetOffset(name, &offType, &off, &siz, &max, &memType, &baseReg) != 0 || !(offType & kAttrAbsolute) ||
        off < 0 || static_cast<u64>(off) + static_cast<u64>(siz) > memBytes())
        return false;
    v->offset = off;
    v->size = siz;
    v->type = static_cast<u16>(offType | memType);
    return true;
}

// The CHKSUM ranges of the CN's definition and SHCHK's offset (-1 = none):
// false without a definition or with ranges that do not fit the image.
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
    Var v;
    *shchk = -1;
    // The stored checksum: a dword that is neither retained nor checksummed.
    if (findVar("SHCHK", &v) && v.size == 4 && !(v.type & (kAttrRetain | kAttrChksum))) *shchk = v.offset;
    return true;
}

// Bits ORed into element 0 of "PLCFLAGS" (a byte, word or dword), when it exists.
void setPlcFlags(u32 mask) {
    Var v;
    if (!findVar("PLCFLAGS", &v) || (v.size != 1 && v.size != 2 && v.size != 4)) return;
    const u32 at = memBase() + static_cast<u32>(v.offset);
    u8 b[4] = {};
    if (!memPeek(at, b, static_cast<u32>(v.size))) return;
    const u32 value = getU32(b) | mask;
    putU32(b, value);
    memWrite(at, b, 1, static_cast<u32>(v.size), v.type);
}

// "ShFault" (a dword) raised by one, when it exists.
void raiseShFault() {
    Var v;
    if (!findVar("ShFault", &v) || v.size != 4) return;
    const u32 at = memBase() + static_cast<u32>(v.offset);
    u8 b[4] = {};
    if (!memPeek(at, b, 4)) return;
    putU32(b, getU32(b) + 1);
    memWrite(at, b, 1, 4, v.type);
}

}  // namespace

std::string chkSimStart() {
    chkfile::removeStaleTemporary(chkFilePath(0));
    chkfile::StartFile a, b;
    a.readCode = chkfile::readFile(chkFilePath(0), kChkFileLimit, &a.image);
    b.readCode = chkfile::readFile(chkFilePath(1), kChkFileLimit, &b.image);
    return chkSimLoad(a, b);
}

std::string chkSimLoad(const chkfile::StartFile& a, const chkfile::StartFile& b) {
    std::lock_guard<std::mutex> g(gSaveMutex);
    std::vector<ChkRange> ranges;
    long shchk = -1;
    if (!layout(&ranges, &shchk)) return "no checksummed variable";
    const u32 base = memBase();
    if (shchk >= 0) {
        memSetChecksumAt(base + static_cast<u32>(shchk));
        u8 reset[4];
        putU32(reset, kChkResetValue);  // zeroed data and this value agree
        memPoke(base + static_cast<u32>(shchk), reset, 4);
    }
    if (ranges.empty()) return "no checksummed variable";
    const chkfile::StartPick p = chkfile::pickStart(a, b, chkfile::rangesBytes(ranges), true);
    std::string what = p.which == 0 ? "ChkData.bin" : p.which == 1 ? "ChkDatb.bin" : "";
    if (p.which >= 0) {
        const std::vector<u8>& image = p.which == 0 ? a.image : b.image;
        if (shchk >= 0) {
            u8 header[4];
            putU32(header, p.d.header);
            memPoke(base + static_cast<u32>(shchk), header, 4);
        }
        const u8* at = image.data() + 4;
        for (const ChkRange& r : ranges) {
            memPoke(base + r.first, at, r.last - r.first);
            at += r.last - r.first;
        }
    }
    if (p.unverified) {
        setPlcFlags(kPlcFlagsChkKept);
        raiseShFault();
        what = what.empty() ? "none verified" : what + " unverified";
    }
    return what.empty() ? "first start" : what;
}

u32 serveSaveChecksum(KrasCall& c) {
    c.replyLength = 0;
    std::lock_guard<std::mutex> g(gSaveMutex);
    std::vector<ChkRange> ranges;
    long shchk = -1;
    if (!layout(&ranges, &shchk) || ranges.empty()) return kErrNotInizializedResource;
    // One copy of the whole area, so data and checksum are of one moment.
    std::vector<u8> area(memBytes());
    if (area.empty() || !memPeek(memBase(), area.data(), static_cast<u32>(area.size())))
        return kErrNotInizializedResource;
    std::vector<u8> image(4 + static_cast<size_t>(chkfile::rangesBytes(ranges)));
    u8* out = image.data() + 4;
    for (const ChkRange& r : ranges) {
        std::memcpy(out, area.data() + r.first, r.last - r.first);
        out += r.last - r.first;
    }
    const u32 sum = chkfile::byteSum(image.data() + 4, image.size() - 4);
    if (shchk < 0 || getU32(area.data() + shchk) != ~sum) {
        setPlcFlags(kPlcFlagsChkSaveFault);
        return kErrInvalidChecksumDefinition;
    }
    putU32(image.data(), ~sum);
    return chkfile::writeRotated(chkFilePath(0), chkFilePath(1), image);
}

}  // namespace cnsim
