// Local memory access: elements of 1, 2, 4 or 8 bytes at addresses inside this
// process's shared mappings (the variable areas and the PLC image), with the
// write policy of retained and checksummed variables.
//
// Callers: the local memory server of the channel layer, the user, structure
// path and PLC register calls, the PLC retain and checksum writers. Many times
// a PLC cycle, from any thread.
//
// Never: validate an address (callers resolve and bound it first); write
// without the global lock; store a new value before the checksum saw the old.
#pragma once

#include "ComInternal.h"

#include <cstring>

constexpr u16 kMemTypeRetain = 0x2000;
constexpr u16 kMemTypeChksum = 0x4000;

// Reads (no lock but ReadLocalMemDouble). Count-out pointers may be null.
u32 ReadLocalMemString(const u8* address, u32 bytes, u8* out, u16* pwRxSize);
// The single reads of 1, 2 and 4 bytes are one plain access each, inline:
// they are the whole of a local register read.
inline u32 ReadLocalMemByte(const u8* address, u8* out) noexcept {
    *out = *reinterpret_cast<const volatile u8*>(address);
    return 0;
}
inline u32 ReadLocalMemWord(const u8* address, u16* out) noexcept {
    std::memcpy(out, address, 2);
    return 0;
}
inline u32 ReadLocalMemDword(const u8* address, u32* out) noexcept {
    std::memcpy(out, address, 4);
    return 0;
}
u32 ReadLocalMemDouble(const u8* address, double* out);

// Writes (each under the global lock, each applying the write policy).
u32 WriteLocalMemString(u8* address, u32 bytes, const u8* data, u16* pwTxSize, u16 memType);
u32 WriteLocalMemByte(u8* address, u8 value, u16 memType);
u32 WriteLocalMemWord(u8* address, u16 value, u16 memType);
u32 WriteLocalMemDword(u8* address, u32 value, u16 memType);
u32 WriteLocalMemDouble(u8* address, double value, u16 memType);
u32 SetLocalMemByte(u8* address, u8 mask, u16 memType);
u32 SetLocalMemWord(u8* address, u16 mask, u16 memType);
u32 SetLocalMemDword(u8* address, u32 mask, u16 memType);
u32 ResLocalMemByte(u8* address, u8 mask, u16 memType);
u32 ResLocalMemWord(u8* address, u16 mask, u16 memType);
u32 ResLocalMemDword(u8* address, u32 mask, u16 memType);

// Write-through of one element to the battery-RAM copy of area 0 (nothing
// when the process has no battery RAM). The address lies in area 0.
void WritePagedSharedByte(const u8* address, u8 value);
void WritePagedSharedWord(const u8* address, u16 value);
void WritePagedSharedDword(const u8* address, u32 value);
void WritePagedSharedDouble(const u8* address, double value);
void EnterSRamCriticalSection();
void ExitSRamCriticalSection();
