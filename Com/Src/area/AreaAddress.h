// Tagged area addresses: the u32 form of an address inside one of this
// process's shared mappings, used wherever an address crosses a process
// boundary or travels in a packet to the local memory server. Each process
// resolves it against its own views, so the same value names the same byte in
// every process.
//
//   bits 31-28  area tag: 1..10 shared variable area "SharedName0".."SharedName9",
//               11 the PLC image "RamData"; 0 and 12..15 are invalid
//   bits 27-0   byte offset from the area's base
//
// Callers: the local memory server (every request), the register layers when
// they build requests, tests. Pure computation, no lock.
// Never: resolve an address whose range passes the end of its mapping; compute
// a range end in 32 bits.
#pragma once

#include "ComInternal.h"

constexpr u32 kAreaTagShift = 28;
constexpr u32 kAreaOffsetMask = (1u << kAreaTagShift) - 1;
constexpr u32 kAreaSlotPlcImage = 10;   // slot of the PLC image (tag 11)
constexpr u32 kAreaSlots = 11;

// The tagged address of offset in area slot (0..9 shared areas, 10 the PLC
// image), or 0 when the slot or offset cannot be encoded.
inline u32 makeAreaAddress(u32 slot, u32 offset) {
    if (slot >= kAreaSlots || offset > kAreaOffsetMask) return 0;
    return ((slot + 1) << kAreaTagShift) | offset;
}

// Base and usable size of an area slot in this process; size 0 when unmapped.
inline u8* areaBase(u32 slot, u64* sizeBytes) {
    *sizeBytes = 0;
    if (slot < static_cast<u32>(kNumSharedAreas)) {
        u8* base = gProc.prfsh_cram[slot];
        auto* view = static_cast<u8*>(gProc.VirtualSharedAddress[slot]);
        if (base == nullptr || view == nullptr || gProc.VirtualSharedHandle[slot] == nullptr)
            return nullptr;
        const u64 usable = gProc.prfsh_bytes[slot];
        if (usable == 0) return nullptr;
        // The area holds MaxRamSharedOffSet bytes; the mapping's slack is not part of it.
        u64 logical = gProc.PRam ? gProc.PRam->MaxRamSharedOffSet : 0;
        *sizeBytes = usable < logical ? usable : logical;
        return base;
    }
    if (slot == kAreaSlotPlcImage) {
        if (gProc.PRamData == nullptr || gProc.hRamData == nullptr) return nullptr;
        u64 mapped = Win::mappingSize(gProc.hRamData);
        u64 logical = gProc.PRam ? gProc.PRam->MaxImageOffSet : 0;
        *sizeBytes = logical != 0 && logical < mapped ? logical : mapped;
        return static_cast<u8*>(gProc.PRamData);
    }
    return nullptr;
}

// The process address of a tagged address whose lengthBytes bytes all lie in
// the area, or null.
inline u8* resolveAreaAddress(u32 tagged, u64 lengthBytes) {
    u32 tag = tagged >> kAreaTagShift;
    if (tag == 0 || tag > kAreaSlots) return nullptr;
    u64 size = 0;
    u8* base = areaBase(tag - 1, &size);
    u64 offset = tagged & kAreaOffsetMask;
    if (base == nullptr || offset > size || lengthBytes > size - offset) return nullptr;
    return base + offset;
}
