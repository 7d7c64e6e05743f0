// Local memory access: reads and writes of elements of 1, 2, 4 or 8 bytes at
// process addresses inside this process's shared mappings (the variable areas
// and the PLC image), with the write policy of retained and checksummed
// variables.
//
// Callers: the local memory server of the channel layer (every request on a
// sync channel in local mode), later the register layers. Many times a cycle.
//
// Invariants:
//  1. Every write, set and reset runs under the global lock; reads take none.
//  2. A size other than 1, 2, 4 or 8 (1, 2 or 4 for set/reset) returns 4101
//     and writes nothing.
//  3. With RETAIN (0x2000) and CHKSUM (0x4000) both in the memory type, the
//     stored checksum is adjusted by (new, old) for each element before the
//     new value is stored; an 8-byte element is passed as two halves, low
//     half first. This PC has no battery RAM, so nothing is written through.
// Never: validate addresses (the callers resolve and bound them first).
#include "ComInternal.h"

namespace {

constexpr u16 kMemRetain = 0x2000;
constexpr u16 kMemChksum = 0x4000;

bool validSize(u32 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

u64 loadElement(const u8* p, u32 size) {
    u64 v = 0;
    std::memcpy(&v, p, size);
    return v;
}

void storeElement(u8* p, u32 size, u64 v) { std::memcpy(p, &v, size); }

// One element of the write policy: checksum first, then the store.
void writeElement(u8* p, u32 size, u64 value, bool checksum) {
    if (checksum) {
        u64 old = loadElement(p, size);
        if (size == 8) {
            IncrUpdateCheck(static_cast<u32>(value), static_cast<u32>(old));
            IncrUpdateCheck(static_cast<u32>(value >> 32), static_cast<u32>(old >> 32));
        } else {
            IncrUpdateCheck(static_cast<u32>(value), static_cast<u32>(old));
        }
    }
    storeElement(p, size, value);
}

bool checksumOn(u16 memType) {
    return (memType & kMemRetain) != 0 && (memType & kMemChksum) != 0;
}

}  // namespace

u32 ReadLocalMem(const u8* address, u32 count, u32 size, void* out, u16* pwRxSize) {
    if (!validSize(size)) return kErrInvalidResourceType;
    if (count != 0) std::memcpy(out, address, static_cast<size_t>(count) * size);
    if (pwRxSize) *pwRxSize = static_cast<u16>(count);
    return 0;
}

u32 WriteLocalMem(u8* address, u32 count, u32 size, const void* data, u16* pwTxSize,
                  u16 memType) {
    if (!validSize(size)) return kErrInvalidResourceType;
    {
        GlobalLock g;
        const bool chk = checksumOn(memType);
        const u8* src = static_cast<const u8*>(data);
        for (u32 i = 0; i < count; ++i)
            writeElement(address + static_cast<size_t>(i) * size, size,
                         loadElement(src + static_cast<size_t>(i) * size, size), chk);
    }
    if (pwTxSize) *pwTxSize = static_cast<u16>(count);
    return 0;
}

u32 DriveLocalMem(u8* address, u16 size, const void* mask, u16 memType, u32 opType) {
    if (size != 1 && size != 2 && size != 4) return kErrInvalidResourceType;
    GlobalLock g;
    u64 m = loadElement(static_cast<const u8*>(mask), size);
    u64 v = loadElement(address, size);
    v = opType == 1 ? (v | m) : (v & ~m);
    writeElement(address, size, v, checksumOn(memType));
    return 0;
}

u32 ReadLocalMultiMem(u32 count, u8* const* addresses, const u8* sizes, u8* const* results) {
    for (u32 i = 0; i < count; ++i) {
        if (!validSize(sizes[i])) return kErrInvalidResourceType;
        std::memcpy(results[i], addresses[i], sizes[i]);
    }
    return 0;
}

u32 WriteLocalMultiMem(u32 count, u8* const* addresses, const u8* sizes, const u16* types,
                       const u8* const* data) {
    for (u32 i = 0; i < count; ++i) {
        if (!validSize(sizes[i])) return kErrInvalidResourceType;
        GlobalLock g;  // each entry takes and releases the lock by itself
        writeElement(addresses[i], sizes[i], loadElement(data[i], sizes[i]), checksumOn(types[i]));
    }
    return 0;
}
