// Local memory access: reads and writes of elements of 1, 2, 4 or 8 bytes at
// process addresses inside this process's shared mappings (the variable areas
// and the PLC image), with the write policy of retained and checksummed
// variables.
//
// Callers: the local memory server of the channel layer (every request on a
// sync channel in local mode), the register layers (user, structure path,
// PLC), the PLC retain and checksum writers. Many times a cycle.
//
// Invariants:
//  1. Every write, set and reset, and the 8-byte single read, runs under the
//     global lock; other reads take none.
//  2. A size other than 1, 2, 4 or 8 (1, 2 or 4 for drive) returns 4101 and
//     writes nothing.
//  3. Write-through is on when the memory type has RETAIN (0x2000) and the
//     process is not in compact retain mode; the checksum update when it is on
//     and the type also has CHKSUM (0x4000).
//  4. Per element, in address order: the battery-RAM copy gets the new value,
//     then the stored checksum is adjusted by (new, old) while the old value
//     is still in memory (an 8-byte element as two halves, low half first),
//     then the new value is stored. So the stored checksum always equals a
//     full recomputation over the area.
// Never: validate addresses (the callers resolve and bound them first).
#include "RWMem.h"

#include "Vars.h"

namespace {

bool validSize(u32 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

u64 loadElement(const u8* p, u32 size) {
    u64 v = 0;
    std::memcpy(&v, p, size);
    return v;
}

void storeElement(u8* p, u32 size, u64 v) { std::memcpy(p, &v, size); }

struct WritePolicy {
    bool through = false;
    bool checksum = false;
};

WritePolicy policyOf(u16 memType) {
    WritePolicy w;
    w.through = (memType & kMemTypeRetain) != 0 && proms.cram_compact == 0;
    w.checksum = w.through && (memType & kMemTypeChksum) != 0;
    return w;
}

void writeThrough(const u8* p, u32 size, u64 value) {
    switch (size) {
    case 1: WritePagedSharedByte(p, static_cast<u8>(value)); break;
    case 2: WritePagedSharedWord(p, static_cast<u16>(value)); break;
    case 4: WritePagedSharedDword(p, static_cast<u32>(value)); break;
    default: {
        double d;
        std::memcpy(&d, &value, 8);
        WritePagedSharedDouble(p, d);
    }
    }
}

// One element of the write policy (invariant 4). Under the global lock.
void writeElement(u8* p, u32 size, u64 value, WritePolicy w) {
    if (w.through) writeThrough(p, size, value);
    if (w.checksum) {
        const u64 old = loadElement(p, size);
        if (size == 8) {
            IncrUpdateCheck(static_cast<u32>(value), static_cast<u32>(old));
            IncrUpdateCheck(static_cast<u32>(value >> 32), static_cast<u32>(old >> 32));
        } else {
            IncrUpdateCheck(static_cast<u32>(value), static_cast<u32>(old));
        }
    }
    storeElement(p, size, value);
}

// A write of one element under the lock, with the policy bracket.
u32 writeOne(u8* p, u32 size, u64 value, u16 memType) {
    GlobalLock g;
    const WritePolicy w = policyOf(memType);
    if (w.through) EnterSRamCriticalSection();
    writeElement(p, size, value, w);
    if (w.through) ExitSRamCriticalSection();
    return 0;
}

u32 driveOne(u8* p, u32 size, u64 mask, u16 memType, bool set) {
    GlobalLock g;
    const WritePolicy w = policyOf(memType);
    if (w.through) EnterSRamCriticalSection();
    const u64 v = loadElement(p, size);
    writeElement(p, size, set ? (v | mask) : (v & ~mask), w);
    if (w.through) ExitSRamCriticalSection();
    return 0;
}

// The battery-RAM address of a byte of area 0; 0 when there is none.
u32 pagedOf(const u8* p) {
    if (proms.phead_cram == 0) return 0;
    const u8* base = gProc.prfsh_cram[0];
    if (base == nullptr || p < base) return 0;
    const u64 off = static_cast<u64>(p - base);
    if (off >= sharedAreaBytes(0)) return 0;
    return LinearOffsetToVirtualAddress(static_cast<u32>(off));
}

}  // namespace

// ---- battery-RAM write-through -------------------------------------------------------

void EnterSRamCriticalSection() {}
void ExitSRamCriticalSection() {}

void WritePagedSharedByte(const u8* address, u8 value) {
    if (u32 a = pagedOf(address)) VirtualAddress_WriteByte(PagedAddr{a}, value);
}
void WritePagedSharedWord(const u8* address, u16 value) {
    if (u32 a = pagedOf(address)) VirtualAddress_WriteWord(PagedAddr{a}, value);
}
void WritePagedSharedDword(const u8* address, u32 value) {
    if (u32 a = pagedOf(address)) VirtualAddress_WriteDword(PagedAddr{a}, value);
}
void WritePagedSharedDouble(const u8* address, double value) {
    if (u32 a = pagedOf(address)) VirtualAddress_WriteDouble(PagedAddr{a}, value);
}

// ---- reads ----------------------------------------------------------------------------

u32 ReadLocalMem(const u8* address, u32 count, u32 size, void* out, u16* pwRxSize) {
    if (!validSize(size)) return kErrInvalidResourceType;
    if (count == 1) {
        std::memcpy(out, address, size);  // one access for 1, 2 and 4 bytes
    } else if (count != 0) {
        std::memcpy(out, address, static_cast<size_t>(count) * size);
    }
    if (pwRxSize) *pwRxSize = static_cast<u16>(count);
    return 0;
}

u32 ReadLocalMemString(const u8* address, u32 bytes, u8* out, u16* pwRxSize) {
    if (bytes) std::memcpy(out, address, bytes);
    if (pwRxSize) *pwRxSize = static_cast<u16>(bytes);
    return 0;
}

u32 ReadLocalMemDouble(const u8* address, double* out) {
    GlobalLock g;  // never half of an 8-byte write
    std::memcpy(out, address, 8);
    return 0;
}

u32 ReadLocalMultiMem(u32 count, u8* const* addresses, const u8* sizes, u8* const* results) {
    for (u32 i = 0; i < count; ++i) {
        if (!validSize(sizes[i])) return kErrInvalidResourceType;
        std::memcpy(results[i], addresses[i], sizes[i]);
    }
    return 0;
}

// ---- writes ---------------------------------------------------------------------------

u32 WriteLocalMem(u8* address, u32 count, u32 size, const void* data, u16* pwTxSize,
                  u16 memType) {
    if (!validSize(size)) return kErrInvalidResourceType;
    {
        GlobalLock g;
        const WritePolicy w = policyOf(memType);
        if (w.through) EnterSRamCriticalSection();
        const u8* src = static_cast<const u8*>(data);
        for (u32 i = 0; i < count; ++i)
            writeElement(address + static_cast<size_t>(i) * size, size,
                         loadElement(src + static_cast<size_t>(i) * size, size), w);
        if (w.through) ExitSRamCriticalSection();
    }
    if (pwTxSize) *pwTxSize = static_cast<u16>(count);
    return 0;
}

u32 WriteLocalMemString(u8* address, u32 bytes, const u8* data, u16* pwTxSize, u16 memType) {
    {
        GlobalLock g;
        const WritePolicy w = policyOf(memType);
        if (w.through) {
            EnterSRamCriticalSection();
            // Each checksum call sees the byte still in memory: the same as a
            // byte-by-byte store, then one block copy.
            for (u32 i = 0; i < bytes; ++i) {
                WritePagedSharedByte(address + i, data[i]);
                if (w.checksum) IncrUpdateCheck(data[i], address[i]);
            }
        }
        if (bytes) std::memmove(address, data, bytes);
        if (w.through) ExitSRamCriticalSection();
    }
    if (pwTxSize) *pwTxSize = static_cast<u16>(bytes);
    return 0;
}

u32 WriteLocalMemByte(u8* address, u8 value, u16 memType) { return writeOne(address, 1, value, memType); }
u32 WriteLocalMemWord(u8* address, u16 value, u16 memType) { return writeOne(address, 2, value, memType); }
u32 WriteLocalMemDword(u8* address, u32 value, u16 memType) { return writeOne(address, 4, value, memType); }
u32 WriteLocalMemDouble(u8* address, double value, u16 memType) {
    u64 bits;
    std::memcpy(&bits, &value, 8);
    return writeOne(address, 8, bits, memType);
}

u32 SetLocalMemByte(u8* address, u8 mask, u16 memType) { return driveOne(address, 1, mask, memType, true); }
u32 SetLocalMemWord(u8* address, u16 mask, u16 memType) { return driveOne(address, 2, mask, memType, true); }
u32 SetLocalMemDword(u8* address, u32 mask, u16 memType) { return driveOne(address, 4, mask, memType, true); }
u32 ResLocalMemByte(u8* address, u8 mask, u16 memType) { return driveOne(address, 1, mask, memType, false); }
u32 ResLocalMemWord(u8* address, u16 mask, u16 memType) { return driveOne(address, 2, mask, memType, false); }
u32 ResLocalMemDword(u8* address, u32 mask, u16 memType) { return driveOne(address, 4, mask, memType, false); }

u32 DriveLocalMem(u8* address, u16 size, const void* mask, u16 memType, u32 opType) {
    if (size != 1 && size != 2 && size != 4) return kErrInvalidResourceType;
    return driveOne(address, size, loadElement(static_cast<const u8*>(mask), size), memType, opType == 1);
}

u32 WriteLocalMultiMem(u32 count, u8* const* addresses, const u8* sizes, const u16* types,
                       const u8* const* data) {
    for (u32 i = 0; i < count; ++i) {
        if (!validSize(sizes[i])) return kErrInvalidResourceType;
        // Each entry through the single-element writer of its size, so each
        // takes and releases the lock by itself.
        if (u32 e = writeOne(addresses[i], sizes[i], loadElement(data[i], sizes[i]), types[i])) return e;
    }
    return 0;
}
