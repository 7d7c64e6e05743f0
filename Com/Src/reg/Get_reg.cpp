// Register and resource descriptors by name: a shared variable, an array
// element, a structure member or a machine I/O word ("IW12", "QW3": word 12 or
// 3 of the variable "IO" through the I/O redirection table) becomes an s_reg
// that the register functions take by value; "P12" becomes an s_res. Check
// words guard both against descriptors made up by hand.
//
// Callers: programs and the PLC runtime (by name, usually once per variable
// at start-up), the system-error ring, the checksum and board-variable
// modules, the self-checks; any thread. GetRegAddr on every local access of
// the register functions.
//
// Invariants:
//  1. A descriptor that this module returns with 0 is valid (its nine fields
//     add up to 0 modulo 2^32 and ChkSum is not 0); a cleared one never is.
//  2. Names are copied into bounded buffers: 300 characters or more (30 for a
//     resource) give 4100 and are never cut to fit.
//  3. GetRegAddr never gives an address beyond what this process has mapped.
// Never: read the I/O table at a position it does not hold.
#include "Defcn.h"
#include "Edge.h"
#include "Vars.h"

#include <cstdio>
#include <cstring>

static_assert(sizeof(s_reg) == 28);
static_assert(offsetof(s_reg, type) == 2);
static_assert(offsetof(s_reg, iSharedId) == 4);
static_assert(offsetof(s_reg, iOff) == 20);
static_assert(offsetof(s_reg, ChkSum) == 24);
static_assert(sizeof(s_res) == 12);
static_assert(offsetof(s_res, iNum) == 4);
static_assert(offsetof(s_res, ChkSum) == 8);

namespace {

constexpr u16 kKindVariable = 0x0100;

constexpr IoTableOps kNoIoTable{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
IoTableOps gIo = kNoIoTable;

bool ioLoaded() { return gIo.loaded && gIo.loaded(gIo.ctx); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

u8 myBoard() { return gProc.PRam ? gProc.PRam->myself_board : 0; }

// The node, board or offset byte of an I/O word's table entry.
i32 ioByte(const s_reg* r, int which) {
    if (r == nullptr || !ioLoaded() || gIo.entryBytes == nullptr) return -1;
    const bool ioWord = (r->type & kKindVariable) == 0 && (r->type & 0xFF) >= 1 && (r->type & 0xFF) <= 16;
    if (!ioWord) return -1;
    if (gIo.count && r->iNum >= gIo.count(gIo.ctx)) return -1;
    u8 b[3] = {};
    if (!gIo.entryBytes(gIo.ctx, r->iNum, &b[0], &b[1], &b[2])) return -1;
    return b[which];
}

// The resolution of a (possibly rewritten) name into the descriptor.
u32 iGetReg(const char* name, s_reg* r, u8 regType) {
    u16 offType = 0, memType = 0;
    long off = 0, siz = 0;
    u32 max = 0;
    int baseReg = 0;
    if (u32 e = GetOffset(name, &offType, &off, &siz, &max, &memType, &baseReg)) return e;
    r->iOff = static_cast<u32>(off);
    r->iSiz = static_cast<u32>(siz);
    r->iMax = max;
    r->type = static_cast<u16>(offType | memType);
    r->iBaseReg = 0;
    if (regType == kRegTypePlc && !(offType & kAttrAbsolute) && siz <= 8) {
        // A path register that one byte cannot hold is as unusable as one
        // reached through several paths.
        if (baseReg == -2 || baseReg > 255) return kErrAmbiguousPathDefinition;
        r->iBaseReg = baseReg > 0 ? static_cast<u8>(baseReg) : 0;
    }
    return 0;
}

}  // namespace

void varsSetIoTableOps(const IoTableOps* ops) { gIo = ops ? *ops : kNoIoTable; }

u32 CalcRegCheck(const s_reg* r) {
    const u32 sum = static_cast<u32>(r->board) + r->iBaseReg + r->type + r->iSharedId + r->iNum + r->iMax + r->iSiz +
                    r->iOff;
    return 0u - sum;
}

u32 CalcResCheck(const s_res* r) { return 0u - (static_cast<u32>(r->board) + r->type + r->iNum); }

int IsIO(const char* LName) {
    return LName && (LName[0] == 'I' || LName[0] == 'Q') && LName[1] == 'W' && isDigit(LName[2]);
}

int GetVarNumber(char* Name, u32* Num, int ModifyName) {
    if (Num) *Num = 0;
    if (Name == nullptr || Name[0] == 0) return 0;
    size_t end = std::strlen(Name);
    const bool bracket = Name[end - 1] == ']';
    if (bracket) --end;
    size_t start = end;
    while (start > 0 && isDigit(Name[start - 1])) --start;
    if (bracket && start == end) return -1;  // "]" after something that is no number
    u64 value = 0;
    for (size_t i = start; i < end; ++i) {
        value = value * 10 + static_cast<u64>(Name[i] - '0');
        if (value > 0xFFFFFFFFu) return -1;
    }
    if (Num) *Num = static_cast<u32>(value);
    if (ModifyName && start < end) {
        size_t cut = start;
        if (cut > 0 && Name[cut - 1] == '[') --cut;
        Name[cut] = 0;
    }
    return 0;
}

u32 GetRegByName(const char* Name, s_reg* pReg, u8 RegType, long SharedId) {
    if (gProc.PrivateCOM_init_board_ERROR != 0) return kErrResNotFound;
    if (Name == nullptr || pReg == nullptr) return kErrResNotFound;
    if (SharedId < 0 || SharedId >= kNumSharedAreas || !ValidateSharedId(static_cast<i32>(SharedId)))
        return kErrInvalidVirtualSharedId;
    const size_t len = strnlen(Name, kRegNameChars);
    if (len >= kRegNameChars) return kErrResNotFound;
    char name[kRegNameChars + 16];
    std::memcpy(name, Name, len + 1);
    // The resolver ignores blanks and dots at the end and a comment; the
    // index is scanned from the end, so both must see the same last
    // component: the end is trimmed and a comment refused.
    if (std::strchr(name, '/') != nullptr) return kErrExpectedDefinitionSymbol;
    for (size_t n = std::strlen(name); n > 0 && std::strchr(" \t\r\n.", name[n - 1]) != nullptr; --n) name[n - 1] = 0;

    const bool io = IsIO(name);
    i32 position = -1;
    if (io) {
        if (!ioLoaded()) return kErrRedirTabNotPresent;
        position = gIo.findUserName ? gIo.findUserName(gIo.ctx, name) : -1;
        if (position < 0) return kErrResNotFound;
    }
    // scan_reg_name
    u16 kind = io ? 1 : kKindVariable;
    u32 index = 0;
    if (GetVarNumber(name, &index, 0) != 0) return kErrResNotFound;
    if (io) {
        const bool input = name[0] == 'I';
        std::snprintf(name, sizeof name, "IO%u", index);
        u8 ioClass = 0;
        if (!gIo.entryDefined || !gIo.entryDefined(gIo.ctx, static_cast<u32>(position), input, &ioClass))
            return kErrResNotFound;
        kind = ioClass;
        index = static_cast<u32>(position);
    }
    if (u32 e = iGetReg(name, pReg, RegType)) return e;
    // compile_reg
    pReg->board = myBoard();
    pReg->iNum = index;
    if (kind == kKindVariable) {
        // The index scanned from the name's end must be one the resolution
        // accepted, or the descriptor would reach past the variable.
        if (index > pReg->iMax) return kErrInvalidNumInt;
        pReg->iMax -= index;
    } else {
        pReg->iMax = 0;
    }
    pReg->type |= kind;
    if (pReg->iSiz > 8) pReg->type |= kAttrStruct;
    pReg->iSharedId = static_cast<u32>(SharedId);
    if (SharedId != 0) pReg->type &= static_cast<u16>(~(kAttrRetain | kAttrChksum));
    pReg->ChkSum = 0;
    pReg->ChkSum = CalcRegCheck(pReg);
    return 0;
}

NXAPI uint32_t get_reg_by_name(const char* name, s_reg* pReg) {
    return edgeCode([&]() -> uint32_t {
        return GetRegByName(name, pReg, kRegTypeUser, 0);
    });
}

NXAPI uint32_t get_reg_by_name_ex(const char* name, s_reg* pReg, long SharedId) {
    return edgeCode([&]() -> uint32_t {
        if (SharedId < 0 || SharedId >= kNumSharedAreas) return kErrResNotFound;
        return GetRegByName(name, pReg, kRegTypeUser, SharedId);
    });
}

NXAPI uint32_t _PlcGetRegByName(const char* Symbol, s_reg* pReg) {
    return edgeCode([&]() -> uint32_t {
        return GetRegByName(Symbol, pReg, kRegTypePlc, 0);
    });
}

NXAPI void* GetRegAddr(const s_reg* pReg, uint16_t Offset, int32_t* iErr) {
    return edgeValue(nullptr, [&]() -> void* {
        auto fail = [&](u32 code) -> void* {
            if (iErr) *iErr = static_cast<i32>(code);
            return nullptr;
        };
        if (iErr) *iErr = 0;
        if (pReg == nullptr) return fail(kErrResNotFound);
        if (!(pReg->type & kAttrAbsolute)) return fail(kErrInvalidResourceType);
        if (Offset > pReg->iMax) return fail(kErrInvalidResourceOffset);
        if (pReg->iSharedId >= static_cast<u32>(kNumSharedAreas) || gProc.PRam == nullptr)
            return fail(kErrInvalidResourceOffset);
        const u64 d = static_cast<u64>(pReg->iOff) + static_cast<u64>(Offset) * pReg->iSiz;
        if (d >= gProc.PRam->MaxRamSharedOffSet) return fail(kErrInvalidResourceOffset);  // no battery RAM
        const int id = static_cast<int>(pReg->iSharedId);
        if (gProc.prfsh_cram[id] == nullptr) return nullptr;
        const u64 elementEnd = d + (pReg->iSiz ? pReg->iSiz : 1);
        if (elementEnd > sharedAreaBytes(id)) return fail(kErrInvalidResourceOffset);
        return gProc.prfsh_cram[id] + d;
    });
}

NXAPI int32_t ValidateReg(const s_reg* pReg) {
    return edgeValue(0, [&]() -> int32_t {
        if (pReg == nullptr || pReg->ChkSum == 0) return 0;
        return CalcRegCheck(pReg) == pReg->ChkSum ? 1 : 0;
    });
}

NXAPI s_reg* ClearReg(s_reg* pReg) {
    return edgeValue(nullptr, [&]() -> s_reg* {
        if (pReg == nullptr) return nullptr;
        *pReg = s_reg{};
        pReg->ChkSum = kClearedCheck;
        return pReg;
    });
}

NXAPI void CopyReg(const s_reg* src, s_reg* dst) {
    edgeVoid([&] {
        if (src && dst) *dst = *src;
    });
}

NXAPI int32_t CompReg(const s_reg* src, const s_reg* dst) {
    return edgeValue(-1, [&]() -> int32_t {
        if (src == nullptr || dst == nullptr) return -1;
        const bool same = src->iOff == dst->iOff && src->ChkSum == dst->ChkSum && src->iSharedId == dst->iSharedId &&
                          src->iBaseReg == dst->iBaseReg && src->iNum == dst->iNum && src->iMax == dst->iMax &&
                          src->type == dst->type && src->iSiz == dst->iSiz;
        return same ? 0 : -1;
    });
}

NXAPI uint32_t get_res_by_name(const char* Name, s_res* pRes) {
    return edgeCode([&]() -> uint32_t {
        if (Name == nullptr || pRes == nullptr) return kErrResNotFound;
        const size_t len = strnlen(Name, kResNameChars);
        if (len >= kResNameChars || Name[0] != 'P') return kErrResNotFound;
        char name[kResNameChars];
        std::memcpy(name, Name, len + 1);
        u32 number = 0;
        if (GetVarNumber(name, &number, 0) != 0) return kErrResNotFound;
        pRes->board = myBoard();
        pRes->dummy = 0;
        pRes->type = kResType;
        pRes->iNum = number;
        pRes->ChkSum = CalcResCheck(pRes);
        return 0;
    });
}

NXAPI int32_t ValidateRes(const s_res* pRes) {
    return edgeValue(0, [&]() -> int32_t {
        if (pRes == nullptr || pRes->ChkSum == 0) return 0;
        return CalcResCheck(pRes) == pRes->ChkSum ? 1 : 0;
    });
}

NXAPI s_res* ClearRes(s_res* pRes) {
    return edgeValue(nullptr, [&]() -> s_res* {
        if (pRes == nullptr) return nullptr;
        pRes->board = 0;
        pRes->type = 0;
        pRes->iNum = 0;
        pRes->ChkSum = kClearedCheck;
        return pRes;
    });
}

NXAPI s_res* CopyRes(const s_res* src, s_res* dst) {
    return edgeValue(nullptr, [&]() -> s_res* {
        if (src == nullptr || dst == nullptr) return dst;
        dst->board = src->board;
        dst->type = src->type;
        dst->iNum = src->iNum;
        dst->ChkSum = src->ChkSum;
        return dst;
    });
}

NXAPI int32_t GetRegIONode(const s_reg* pReg) {
    return edgeValue(0, [&]() -> int32_t {
        return ioByte(pReg, 0);
    });
}
NXAPI int32_t GetRegIOBoard(const s_reg* pReg) {
    return edgeValue(0, [&]() -> int32_t {
        return ioByte(pReg, 1);
    });
}
NXAPI int32_t GetRegIOOffset(const s_reg* pReg) {
    return edgeValue(0, [&]() -> int32_t {
        return ioByte(pReg, 2);
    });
}
