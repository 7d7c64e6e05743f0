// Board-variable start-up: the shared variables get their start values
// before anybody reads them (area 0 cleared, the retained variables back from
// the battery RAM or the checksum files, the SysInfo variables marked as not
// yet filled, the PLC image made equal to area 0); the clearing of the
// retained data on request; and the CN start-up signal "S_CNMBox".
//
// Callers: InitBoard of the first process of the local channel type
// (init_board_vars, once, inside "InitBoardCriticalSection"); FormatShared
// (ResetStaticRamShared, under the global lock); InitBoard and OpenBoard
// (InitCNInit, once per process); any thread of any process (InitCNWait).
//
// Start-up of the retained data (init_board_vars):
//   battery RAM, normal mode   copy from the battery RAM; when it fails its
//                              checksum: CHKMODE 1/3 load a file, 2 accept
//                              the data, and the data are cleared (0x1000)
//                              or kept (0x2000) by the status word
//   otherwise (this system)    "ChkData.bin" when it verifies, else
//                              "ChkDatb.bin" when it verifies, else the data
//                              of the first whole file are kept unverified,
//                              PLCFLAGS 0x2000 is set and ShFault raised;
//                              with neither file the zeroed data and the
//                              reset checksum stand (a first start)
// Never: take the definition lock while holding the global lock; hold the
// global lock across a file load; return a code other than 0 or 4109.
#include "Priv.h"

#include "Edge.h"
#include "Kras.h"
#include "Shrdchk.h"

#include "Defcn.h"
#include "QrEnv.h"
#include "Vars.h"
#include "Win32.h"

#include <cstdio>
#include <vector>

u32 CramUsedSpace = 0;
u8* CramCopyBuf = nullptr;

namespace {

constexpr u32 kMaxSysInfoFills = 16;
constexpr u32 kMaxSysInfoBytes = 8192;
constexpr char kCnMBoxName[] = "S_CNMBox";

i32 gCnMBoxSlot = -1;  // this process's slot of "S_CNMBox"

void console(const char* text) { Win::consoleWrite(text); }

std::vector<ChkRange> retainRanges() {
    std::vector<ChkRange> out;
    std::shared_lock<std::shared_mutex> lock(gDefcnLock);
    for (const s_retain_tab* r = gDefcn.RetainTab(); r && r->bValidate == 1; ++r)
        if (r->dwFirstOffset < r->dwLastOffset) out.push_back({r->dwFirstOffset, r->dwLastOffset});
    return out;
}

// The packed length of the RETAIN ranges that start below the area's end.
u64 packedRetainBytes(const std::vector<ChkRange>& ranges, u32 maxOffset) {
    u64 n = 0;
    for (const ChkRange& r : ranges)
        if (r.first < maxOffset) n += r.last - r.first;
    return n;
}

// Area 0 as far as it is mapped here, up to MaxRamSharedOffSet + 1 bytes.
u32 area0ClearBytes() {
    const u32 mapped = sharedAreaBytes(0);
    const u64 want = static_cast<u64>(gProc.PRam->MaxRamSharedOffSet) + 1;
    return static_cast<u32>(want < mapped ? want : mapped);
}

// Clears the battery-RAM retained area page by page (size bytes from the
// retained data's start). Under the global lock.
void clearBatteryArea(u32 size) {
    if (proms.phead_cram == 0 || size == 0 || gProc.PRam == nullptr) return;
    const s_ram& r = *gProc.PRam;
    u8 zeros[256] = {};
    for (u32 done = 0; done < size;) {
        u32 page = 0;
        const u32 inWindow = LinearOffsetToPagedOffset(done, &page) % kPageBytes;
        u32 n = kPageBytes - inWindow;
        if (n > size - done) n = size - done;
        SelectMemoryLatch(page);
        for (u32 k = 0; k < n;) {
            const u32 m = n - k < sizeof zeros ? n - k : static_cast<u32>(sizeof zeros);
            VirtualAddress_WriteBuffer(PagedAddr{r.pCramSharedStartAddress + done + k}, zeros, m);
            k += m;
        }
        done += n;
    }
}

void clearCopyBuf() {
    if (CramCopyBuf != nullptr && CramUsedSpace != 0) std::memset(CramCopyBuf, 0, CramUsedSpace);
}

// Retained data from the battery RAM into area 0. Under the global lock.
void loadFromBattery(const std::vector<ChkRange>& retain) {
    const s_ram& r = *gProc.PRam;
    u8* a = gProc.prfsh_cram[0];
    const u32 mapped = sharedAreaBytes(0);
    if (proms.cram_compact) {
        u32 packed = 0;
        for (const ChkRange& c : retain) {
            if (c.first >= r.MaxRamSharedOffSet) continue;
            const u32 n = c.last - c.first;
            if (c.last <= mapped) VirtualAddress_ReadBuffer(PagedAddr{proms.phead_cram + packed}, a + c.first, n);
            packed += n;
        }
        if (CramUsedSpace != 0) {
            std::free(CramCopyBuf);
            CramCopyBuf = static_cast<u8*>(std::malloc(CramUsedSpace));
            if (CramCopyBuf) VirtualAddress_ReadBuffer(PagedAddr{proms.phead_cram}, CramCopyBuf, CramUsedSpace);
        }
        return;
    }
    for (const ChkRange& c : retain)
        for (u32 off = c.first; off < c.last && off < mapped; ++off)
            a[off] = VirtualAddress_ReadByte(PagedAddr{LinearOffsetToVirtualAddress(off)});
}

// The data of area 0 accepted as they are: the stored checksum becomes the
// complement of their sum.
void acceptData() { WriteRetainCheckSum(~CalcCheck()); }

// The battery-RAM case whose data failed their checksum (CHKMODE policies).
void batteryChecksumFailed() {
    const i32 mode = ENVGetProfileInt("COM", "CHKMODE", 1);
    if (StartUp_SharedStatus >= 16 && mode != 3) {
        {
            GlobalLock g;
            std::memset(gProc.prfsh_cram[0], 0, area0ClearBytes());
            clearBatteryArea(proms.cram_compact ? CramUsedSpace : gProc.PRam->MaxRamSharedOffSet);
        }
        ResetRetainCheckSum();
        clearCopyBuf();
        setPlcFlags(kPlcFlagsCleared);
    } else {
        setPlcFlags(kPlcFlagsChkKept);
    }
    raiseShFault();
    if (mode == 1 || mode == 3) {
        if (LoadChecksumData(0) != 0 || VerifyCheck() != 0) LoadChecksumData(1);
    } else if (mode == 2) {
        acceptData();
    }
}

// The case without battery RAM: each file is verified before it is taken;
// when neither verifies, what a whole file holds is kept, and said so.
void loadFromFiles() {
    if (!loadStartChecksumData()) return;
    setPlcFlags(kPlcFlagsChkKept);
    raiseShFault();
}

// Every top-level read-only (SysInfo) variable is filled with 0xFF.
void fillSysInfo() {
    s_find_sym fs{};
    int err = 0;
    u32 filled = 0;
    std::vector<std::string> names;
    for (long h = FindFirstVar(-1, ".", &fs, &err); h != -1 && names.size() < 0x10000;
         h = FindNextVar(h, &fs, &err))
        if (fs.wVarAttributes & kAttrReadOnly) names.emplace_back(fs.VarName, strnlen(fs.VarName, sizeof fs.VarName));
    u8* a = gProc.prfsh_cram[0];
    const u32 mapped = sharedAreaBytes(0);
    for (const std::string& n : names) {
        if (filled >= kMaxSysInfoFills) break;
        u16 offType = 0, memType = 0;
        long off = 0, siz = 0;
        u32 max = 0;
        int baseReg = 0;
        if (GetOffset(n.c_str(), &offType, &off, &siz, &max, &memType, &baseReg) != 0) break;
        const u64 bytes = (static_cast<u64>(max) + 1) * static_cast<u64>(siz);
        if (off < 0 || siz <= 0 || bytes > kMaxSysInfoBytes) break;
        if (static_cast<u64>(off) + bytes <= mapped) {
            GlobalLock g;
            std::memset(a + off, 0xFF, static_cast<size_t>(bytes));
        }
        ++filled;
    }
}

}  // namespace

u32 init_board_vars() {
    if (gProc.PRam == nullptr) return kErrInsufficientRamSpace;
    const u32 space = GetShrdDefcnSpaceInBytes();
    if (space > proms.vars_size) return kErrInsufficientSharedSpace;
    const std::vector<ChkRange> retain = retainRanges();
    CramUsedSpace = 0;
    if (proms.cram_compact) {
        const u64 packed = packedRetainBytes(retain, gProc.PRam->MaxRamSharedOffSet);
        if (packed > proms.cram_size) {
            CramUsedSpace = proms.cram_size;
            return kErrInsufficientSharedSpace;
        }
        CramUsedSpace = static_cast<u32>(packed);
    }
    Win::consolePrintf("\nSharedLen = %x, CramUsedSpace = %x", space, CramUsedSpace);
    {
        GlobalLock g;
        if (gProc.prfsh_cram[0] != nullptr) {
            std::memset(gProc.prfsh_cram[0], 0, area0ClearBytes());
            if (proms.phead_cram != 0) loadFromBattery(retain);
        }
    }
    console("\nLoadRetainData OK");
    InitSharedCheckPtr();
    console("\nInitSharedCheckPtr OK");
    if (gProc.prfsh_cram[0] != nullptr) {
        if (proms.phead_cram != 0 && proms.cram_compact == 0) {
            if (VerifyCheck() != 0) batteryChecksumFailed();
        } else {
            loadFromFiles();
        }
        fillSysInfo();
    }
    GlobalLock g;
    if (cram_image != nullptr && gProc.prfsh_cram[0] != nullptr) {
        const u32 image = gProc.PRam->MaxImageOffSet;
        const u32 mapped = sharedAreaBytes(0);
        std::memcpy(cram_image, gProc.prfsh_cram[0], image < mapped ? image : mapped);
    }
    return 0;
}

void ResetStaticRamShared() {
    GlobalLock g;
    if (proms.phead_cram != 0 && gProc.PRam != nullptr)
        clearBatteryArea(proms.cram_compact ? CramUsedSpace : gProc.PRam->MaxRamSharedOffSet);
    ResetRetainCheckSum();
    clearCopyBuf();
}

void InitCNInit() {
    if (gProc.PRam == nullptr) return;
    if (gCnMBoxSlot < 0 || semHandle(gCnMBoxSlot) == nullptr) {
        char name[10];
        defcnCopy(name, sizeof name, kCnMBoxName);
        gCnMBoxSlot = WinCreateSemaphore(name);
    }
    GlobalLock g;
    gProc.PRam->InitCNMBox = gCnMBoxSlot;
}

NXAPI uint32_t InitCNWait(uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        i32 slot = gCnMBoxSlot;
        if (slot < 0 && gProc.PRam != nullptr) {
            GlobalLock g;
            slot = gProc.PRam->InitCNMBox;
        }
        // The signal's slot follows the queue semaphores; one among them was never
        // made by InitCNInit.
        constexpr i32 kQueueSemaphores = 2 * (1 + static_cast<i32>(kNumChanRecords));
        if (slot < kQueueSemaphores || slot >= kNumSemaphores || semHandle(slot) == nullptr) return kErrTimeoutExpired;
        u32 error = 0;
        return PendSemaphore(slot, timeoutMs, &error) == 0 ? 0 : kErrTimeoutExpired;
    });
}
