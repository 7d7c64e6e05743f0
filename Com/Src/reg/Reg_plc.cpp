// PLC register access: the PLC runtime's reads and writes of shared variables.
// The element offset adds the current base of the descriptor's path register
// (one table per task: PLCType 1 the fast task, any other value the slow
// task); a slow-task read of a variable inside the PLC image reads the image;
// on the local route writes go to the image first and reach the area directly
// only for the fast task, for variables beyond the image and for CHKSUM
// variables. Writes and tests hold the calling thread's sync-channel lock.
//
// Callers: the PLC runtime through the binding table or the exports, every
// PLC cycle, from the PLC task threads.
//
// Invariants:
//  1. A path register above the definition's count gives 4101; an element
//     outside its area's mapping 4105; an area id of 10 or more or an area
//     not mapped 4148. Nothing is read or written then.
//  4. The thread's slot is checked before its channel lock is taken: only an
//     id of a sync channel (41..60) is locked.
//  2. The image holds the variables of area 0 before MaxImageOffSet; only
//     elements of area 0 wholly below it are "in the image".
//  3. The image is written with memory type 0, the area with the register's
//     type (RETAIN write-through and the CHKSUM update).
// Never: take the global lock here (the local layer takes it per write).
#include "ChanInternal.h"
#include "Edge.h"
#include "Defcn.h"
#include "RWMem.h"
#include "RegRemote.h"
#include "RegTable.h"
#include "Vars.h"

#include <mutex>

namespace {

constexpr u16 kRegReadOnly = 0x0080;
constexpr u16 kRegChksum = 0x4000;
constexpr u32 kFirstSyncChannel = 41;
constexpr u32 kLastSyncChannel = 60;

bool fastTask(i32 plcType) { return plcType == 1; }

// Element offset with the task's base register (invariant 1).
u32 plcOffset(const s_reg* r, u16 index, u32 size, i32 plcType, u64* out) {
    u64 base = 0;
    if (r->iBaseReg != 0) {
        std::shared_lock<std::shared_mutex> lock(gDefcnLock);
        const std::vector<u32>& table = fastTask(plcType) ? gDefcn.IntBaseRegsFast : gDefcn.IntBaseRegsSlow;
        if (r->iBaseReg > gDefcn.NPathRegs || r->iBaseReg >= table.size()) return kErrInvalidResourceType;
        base = table[r->iBaseReg];
    }
    *out = static_cast<u64>(r->iOff) + static_cast<u64>(index) * size + base;
    return 0;
}

// The element's address in the image, or null when it is not in it (invariant 2).
u8* imageOf(const s_reg* r, u64 offset, u32 size) {
    if (cram_image == nullptr || r->iSharedId != 0 || gProc.PRam == nullptr) return nullptr;
    if (offset + size > gProc.PRam->MaxImageOffSet) return nullptr;
    return cram_image + offset;
}

u32 remoteRead(u32 address, u32 size, void* out) {
    const RegRemoteOps& o = regRemoteOps();
    return o.read ? o.read(o.ctx, address, 1, size, out, nullptr) : kErrFunctionNotImplemented;
}
u32 remoteWrite(u32 address, u32 size, const void* data, u16 memType) {
    const RegRemoteOps& o = regRemoteOps();
    return o.write ? o.write(o.ctx, address, 1, size, data, nullptr, memType) : kErrFunctionNotImplemented;
}
u32 remoteDrive(u32 address, u32 size, const void* mask, u16 memType, u32 op) {
    const RegRemoteOps& o = regRemoteOps();
    return o.drive ? o.drive(o.ctx, address, size, mask, memType, op) : kErrFunctionNotImplemented;
}

// The lock of the calling thread's sync channel, taken only when the thread's
// slot holds a sync channel id (41..60); a thread that never got one (the
// slot holds "no channel") runs under the global lock of each write alone.
class SyncChannelLock {
public:
    SyncChannelLock() {
        const u32 c = threadState().hTlsComSync;
        if (c >= kFirstSyncChannel && c <= kLastSyncChannel) {
            channel_ = c;
            level_ = EnterChannelCriticalSection(c);
        }
    }
    ~SyncChannelLock() {
        if (level_ != 0) LeaveChannelCriticalSection(channel_, level_);
    }
    SyncChannelLock(const SyncChannelLock&) = delete;
    SyncChannelLock& operator=(const SyncChannelLock&) = delete;

private:
    u32 channel_ = 0;
    u32 level_ = 0;
};

template <class T>
u32 localRead(const u8* p, T* out) {
    if constexpr (sizeof(T) == 1) return ReadLocalMemByte(p, out);
    else if constexpr (sizeof(T) == 2) return ReadLocalMemWord(p, out);
    else if constexpr (std::is_same_v<T, u32>) return ReadLocalMemDword(p, out);
    else return ReadLocalMemDouble(p, out);
}

template <class T>
u32 localWrite(u8* p, T v, u16 memType) {
    if constexpr (sizeof(T) == 1) return WriteLocalMemByte(p, v, memType);
    else if constexpr (sizeof(T) == 2) return WriteLocalMemWord(p, v, memType);
    else if constexpr (std::is_same_v<T, u32>) return WriteLocalMemDword(p, v, memType);
    else return WriteLocalMemDouble(p, v, memType);
}

template <class T>
u32 localDrive(u8* p, T mask, u16 memType, bool set) {
    if constexpr (sizeof(T) == 1) return set ? SetLocalMemByte(p, mask, memType) : ResLocalMemByte(p, mask, memType);
    else if constexpr (sizeof(T) == 2)
        return set ? SetLocalMemWord(p, mask, memType) : ResLocalMemWord(p, mask, memType);
    else return set ? SetLocalMemDword(p, mask, memType) : ResLocalMemDword(p, mask, memType);
}

template <class T>
u32 plcRead(const s_reg* r, u16 index, T* out, i32 plcType) {
    constexpr u32 n = sizeof(T);
    if (r == nullptr || out == nullptr) return kErrInvalidResourceType;
    if (index > r->iMax) return kErrInvalidResourceOffset;
    u64 off = 0;
    if (u32 e = plcOffset(r, index, n, plcType, &off)) return e;
    if (r->iSiz != n) return kErrInvalidResourceType;
    RegRoute rt;
    if (u32 e = regRoute(r->iSharedId, off, n, &rt)) return e;
    if (rt.remote) return remoteRead(rt.remoteAddress, n, out);
    if (!fastTask(plcType))
        if (u8* img = imageOf(r, off, n)) return localRead(img, out);
    return localRead(rt.local, out);
}

// One write or bit write: Store(p, memType) does the local work, Remote(a) the remote.
template <class Store, class Remote>
u32 plcStore(const s_reg* r, u16 index, u32 n, i32 plcType, Store store, Remote remote) {
    if (r == nullptr) return kErrInvalidResourceType;
    if (r->type & kRegReadOnly) return kErrInvalidSharedWrite;
    if (index > r->iMax) return kErrInvalidResourceOffset;
    u64 off = 0;
    if (u32 e = plcOffset(r, index, n, plcType, &off)) return e;
    if (r->iSiz != n) return kErrInvalidResourceType;
    RegRoute rt;
    if (u32 e = regRoute(r->iSharedId, off, n, &rt)) return e;
    SyncChannelLock lock;
    if (rt.remote) return remote(rt.remoteAddress);
    bool fast = fastTask(plcType);
    u32 e = 0;
    if (u8* img = imageOf(r, off, n)) e = store(img, 0);
    else fast = true;
    if (e == 0 && (fast || (r->type & kRegChksum))) e = store(rt.local, r->type);
    return e;
}

template <class T>
u32 plcWrite(const s_reg* r, u16 index, T value, i32 plcType) {
    return plcStore(
        r, index, sizeof(T), plcType, [&](u8* p, u16 memType) { return localWrite(p, value, memType); },
        [&](u32 a) { return remoteWrite(a, sizeof(T), &value, r->type); });
}

template <class T>
u32 plcBit(const s_reg* r, u16 index, T mask, u8 type, i32 plcType) {
    const bool set = type == 1;
    return plcStore(
        r, index, sizeof(T), plcType, [&](u8* p, u16 memType) { return localDrive(p, mask, memType, set); },
        [&](u32 a) { return remoteDrive(a, sizeof(T), &mask, r->type, set ? 1 : 0); });
}

}  // namespace

#define NX_PLC_TYPED(lower, Camel, T, N)                                                          \
    NXAPI uint32_t _PlcReadReg##Camel(s_reg* pReg, uint16_t Offset, T* pVal, int32_t PLCType) {   \
        return edgeCode([&]() -> u32 { return plcRead<T>(pReg, Offset, pVal, PLCType); });      \
    }                                                                                             \
    NXAPI uint32_t _PlcWriteReg##Camel(s_reg* pReg, uint16_t Offset, T value, int32_t PLCType) {  \
        return edgeCode([&]() -> u32 { return plcWrite<T>(pReg, Offset, value, PLCType); });    \
    }
NX_REG_WIDTHS(NX_PLC_TYPED)
#undef NX_PLC_TYPED

#define NX_PLC_BIT(lower, Camel, T, N)                                                          \
    NXAPI uint32_t _PlcWriteReg##Camel##Bit(s_reg* pReg, uint16_t Offset, T mask, uint8_t Type, \
                                            int32_t PLCType) {                                  \
        return edgeCode([&]() -> u32 { return plcBit<T>(pReg, Offset, mask, Type, PLCType); }); \
    }
NX_REG_BIT_WIDTHS(NX_PLC_BIT)
#undef NX_PLC_BIT

NXAPI uint32_t _PlcTestRegBit(s_reg* pReg, uint16_t Offset, uint32_t dMask, uint8_t* bpVal, int32_t PLCType) {
    return edgeCode([&]() -> uint32_t {
        if (pReg == nullptr || bpVal == nullptr) return kErrInvalidResourceType;
        if (Offset > pReg->iMax) return kErrInvalidResourceOffset;
        const u32 size = pReg->iSiz;
        if (size != 1 && size != 2 && size != 4) return kErrInvalidResourceType;
        u64 off = 0;
        if (u32 e = plcOffset(pReg, Offset, size, PLCType, &off)) return e;
        RegRoute rt;
        if (u32 e = regRoute(pReg->iSharedId, off, size, &rt)) return e;
        SyncChannelLock lock;
        u32 v = 0;
        const u32 e = rt.remote ? remoteRead(rt.remoteAddress, size, &v) : ReadLocalMem(rt.local, 1, size, &v, nullptr);
        if (e != 0) return e;
        const u32 m = size == 4 ? dMask : (dMask & ((1u << (8 * size)) - 1));
        *bpVal = (v & m) == m ? 1 : 0;
        return 0;
    });
}

NXAPI uint32_t _PlcDriveRegBit(s_reg* pReg, uint16_t Offset, uint32_t dMask, uint8_t Type, int32_t PLCType) {
    return edgeCode([&]() -> uint32_t {
        if (pReg == nullptr) return kErrInvalidResourceType;
        switch (pReg->iSiz) {
        case 1: return _PlcWriteRegByteBit(pReg, Offset, static_cast<u8>(dMask), Type, PLCType);
        case 2: return _PlcWriteRegWordBit(pReg, Offset, static_cast<u16>(dMask), Type, PLCType);
        case 4: return _PlcWriteRegDwordBit(pReg, Offset, dMask, Type, PLCType);
        default: return kErrInvalidResourceType;
        }
    });
}
