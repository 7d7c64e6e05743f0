// Shared-area descriptor of one process (proms) and board detection: where the
// shared variables and the battery RAM live, the LRB board type and the
// address of its registers, written into s_ram for every process to see.
//
// Callers: InitComunicationChannel, once per start-up of a process, before
// any definition is compiled; AllignAddress from the layout code at any time.
//
// Board detection, by system family:
//   NT family:  "\\.\NxKbd" answers one byte, the board type (11 or 15);
//               the LRB registers are not mapped in this process (address 0)
//   before NT:  board base from the memory-key device; registers at base +
//               0x1FE00; type = first low nibble other than 15 at +0x26,
//               +0x25, +0x24
//   either:     type 15 -> both addresses 0
//
// Never: fail a start-up because no board answers (no board is type 15);
// touch the window when no board base is known.
#include "Vars.h"

#include "Hardware.h"
#include "Softkey.h"
#include "QrEnv.h"

s_rom proms;
u32 StartUp_SharedStatus = 0;
u8* cram_image = nullptr;

namespace {

// The keyboard driver answers the board type on the NT family (false: no device).
bool kbdBoardType(void*, u8* type) { return kbdReadBoardType(type); }

bool baseFromMemKey(void*, u32* base) { return GetBaseMemAddress(base) == 0; }

// The window, when the board simulator created one, through its accessors.
bool windowRead(void*, u32 address, void* out, u32 bytes) { return Hw::memRead(address, out, bytes); }
bool windowWrite(void*, u32 address, const void* in, u32 bytes) { return Hw::memWrite(address, in, bytes); }

constexpr BoardOps kDefaultBoardOps{kbdBoardType, baseFromMemKey, windowRead, windowWrite, nullptr};
BoardOps gBoardOps = kDefaultBoardOps;

bool readBoardByte(u32 address, u8* out) {
    const BoardOps& b = gBoardOps;
    return address != 0 && b.read && b.read(b.ctx, address, out, 1);
}

}  // namespace

void varsSetBoardOps(const BoardOps* ops) { gBoardOps = ops ? *ops : kDefaultBoardOps; }
const BoardOps& varsBoardOps() { return gBoardOps; }

u32 AllignAddress(u32 dwBaseOffset, u32 dwSize) {
    if (dwSize <= 1) return dwBaseOffset;
    const u32 rest = dwBaseOffset % dwSize;
    return rest == 0 ? dwBaseOffset : dwBaseOffset + (dwSize - rest);
}

s_ram* GetRamAddr(long) { return gProc.PRam; }

u32 GetCramAddr(long* lpCramSize, u32* pSharedBeginPage) {
    if (lpCramSize) *lpCramSize = static_cast<long>(kCramBytes - kCramHeadBytes);
    if (pSharedBeginPage) *pSharedBeginPage = 0;
    return 0;  // no battery RAM on this system
}

void InitLRBAddress(int bNoCheckLRB) {
    u8 type = kNoBoard;
    u32 lrb = 0;
    s_ram& r = *gProc.PRam;
    if (CheckWinXP()) {
        if (!bNoCheckLRB) {
            u8 answer = kNoBoard;
            if (gBoardOps.readKbdBoardType && gBoardOps.readKbdBoardType(gBoardOps.ctx, &answer)) type = answer;
        }
    } else if (!bNoCheckLRB) {
        u32 base = 0;
        if (gBoardOps.boardMemoryBase && gBoardOps.boardMemoryBase(gBoardOps.ctx, &base) && base != 0) {
            lrb = base + kLrbRegistersOffset;
            for (u32 at : {kBoardTypeByte, kBoardTypeByte - 1, kBoardTypeByte - 2}) {
                u8 b = 0xFF;
                if (!readBoardByte(lrb + at, &b)) b = 0xFF;
                type = b & 0x0F;
                if (type != kNoBoard) break;
            }
        }
    }
    GlobalLock g;
    r.LRBAddress = type == kNoBoard ? 0 : lrb;
    r.PagedMemoryAddress = 0;
    r.bLRBId = type;
}

u32 InitPromsStruct(u32 bInitCramRetainStatus, u32 detectBoard) {
    s_ram* ram = GetRamAddr(sizeof(s_ram));
    if (ram == nullptr) return kErrInsufficientRamSpace;
    proms.pram = reinterpret_cast<u8*>(ram) - reinterpret_cast<u8*>(gProc.PRam);
    InitLRBAddress(detectBoard ? 0 : 1);
    long size = 0;
    u32 firstPage = 0;
    const u32 head = GetCramAddr(&size, &firstPage);
    if (size < 1) return kErrInsufficientSharedSpace;
    proms.phead_cram = 0;
    proms.cram_size = 0;
    proms.cram_compact = 0;
    StartUp_SharedStatus = 0;
    {
        GlobalLock g;
        ram->pCramRetainStatusAddress = 0;
        ram->pCramRetainCheckAddress = 0;
        ram->pCramSharedStartAddress = 0;
    }
    if (head != 0) {
        proms.phead_cram = head;
        const PagedAddr status{head};
        StartUp_SharedStatus = VirtualAddress_ReadDword(status);
        if (bInitCramRetainStatus) VirtualAddress_WriteDword(status, 1);
        GlobalLock g;
        ram->pCramRetainStatusAddress = head;
        ram->pCramRetainCheckAddress = head + 4;
        ram->pCramSharedStartAddress = head + kCramHeadBytes;
        proms.cram_compact = ENVGetProfileInt("COM", "RetainMode", 0) != 0 ? 1 : 0;
    }
    proms.cram_size = size > 0 ? static_cast<u32>(size) - kCramHeadBytes : 0;
    proms.vars_size = kVarsSizeBytes;
    proms.max_ios = kMaxIoWords;
    return 0;
}
