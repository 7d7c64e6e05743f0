// The remote route of the register calls: how a register of area 0 is read
// and written on the CN while a channel type is in use. The register modules
// know only this record; the remote-memory client fills it with its chunked
// requests on the calling thread's sync channel, and tests put a recording
// fake in its place. Until then every slot answers 4118.
//
// Callers: the user, structure-path and PLC register calls (Reg_usr, Reg_cpx,
// Reg_plc), on every access whose route is remote.
// Never: hand a process address to a slot; every address here is the CN's own
// u32 (its area-0 address plus the element offset).
#pragma once

#include "ComInternal.h"

// Slots (all return 0 or a code; count-out pointers may be null):
//  read        count elements of size bytes at address into out.
//  write       count elements from data with the register type memType (the
//              CN applies RETAIN and CHKSUM from it).
//  drive       one element of size 1, 2 or 4: opType 1 ORs the mask in, any
//              other value clears its bits.
//  readMulti   n entries {address, size}, each value copied to results[i].
//  writeMulti  n entries {address, size, type}, each value read from data[i].
//  move        count elements from src to dst inside the CN's memory, with
//              the destination's type.
//  moveMulti   n entries {dst, size, type, src}.
// A null slot is treated as 4118 ("function not implemented").
struct RegRemoteOps {
    u32 (*read)(void* ctx, u32 address, u32 count, u32 size, void* out, u16* got);
    u32 (*write)(void* ctx, u32 address, u32 count, u32 size, const void* data, u16* put, u16 memType);
    u32 (*drive)(void* ctx, u32 address, u32 size, const void* mask, u16 memType, u32 opType);
    u32 (*readMulti)(void* ctx, u32 n, const u32* addresses, const u8* sizes, u8* const* results);
    u32 (*writeMulti)(void* ctx, u32 n, const u32* addresses, const u8* sizes, const u16* types,
                      const u8* const* data);
    u32 (*move)(void* ctx, u32 dst, u32 count, u32 size, u32 src, u16* moved, u16 memType);
    u32 (*moveMulti)(void* ctx, u32 n, const u32* dst, const u8* sizes, const u16* types, const u32* src);
    void* ctx;
};

// Null restores the record that answers 4118.
void regSetRemoteOps(const RegRemoteOps* ops);
const RegRemoteOps& regRemoteOps();

// Every process counts as a communication client.
extern int bImComClient;

// ---- the route of one access (Reg_usr.cpp) -----------------------------------------

// Where an access goes: the CN's u32 address, or this process's address.
struct RegRoute {
    bool remote = false;
    u32 remoteAddress = 0;
    u8* local = nullptr;
};

// True when a register of area id is reached on the CN.
bool regRemoteArea(u32 sharedId);
// The route of bytes bytes at element offset offsetBytes of area id: 4148 for
// an area id of 10 or more or an area that this process has not mapped, 4105
// when the bytes pass the end of the mapping.
u32 regRoute(u32 sharedId, u64 offsetBytes, u64 bytes, RegRoute* out);

// The remote-memory clients of this library (RWMem_remote.cpp): the record
// installed at load, so the remote route reaches the CN over the calling
// thread's sync channel. Tests that install a fake put it back with this.
extern const RegRemoteOps kRegRemoteMemOps;
