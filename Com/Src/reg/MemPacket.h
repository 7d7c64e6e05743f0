// The remote memory request: its header, the element-size encoding, the
// request builders and reply checks of the clients, and the one memory server
// that answers a request in place. The server core serves both the local
// memory server of the sync channels (Direct, over this process's mapped
// areas) and the CN stand-in (over its own memory image): only the address
// space differs.
//
// Packet (little-endian, the payload of one ch_data):
//   0 u8 OpCode | 1 u8 Flags | 2 u16 DataSize | 4 u32 DataAddress | 8.. Data
//
// Callers: the synchronous clients (RWMem_remote.cpp), the asynchronous
// register calls (Reg_asyn.cpp), Direct (Chan_server.cpp), cnsim_mem.cpp.
// Every request and reply, from any thread.
// Never: read a request past its length; write a reply past its capacity or
// an address space's end; trust a reply's DataSize over what was asked.
#pragma once

#include "ComInternal.h"

constexpr u8 kMemOpRead = 1, kMemOpWrite = 2, kMemOpSet = 3, kMemOpRes = 4;
constexpr u8 kMemOpMultiRead = 30, kMemOpMultiWrite = 31, kMemOpMultiMove = 33, kMemOpMove = 34;
constexpr u8 kMemFlagLast = 0x02, kMemFlagRetain = 0x10, kMemFlagChksum = 0x20, kMemFlagError = 0x80;
constexpr u32 kMemHeaderBytes = 8;
constexpr u32 kMemMaxMultiEntries = 30;
constexpr u32 kMemMaxCount = 0xFFF;

// DataSize of count elements of size bytes (count 1..4095, size 1, 2, 4, 8).
inline u16 memEncodeDataSize(u32 count, u32 size) {
    if (count == 1) return static_cast<u16>(size);
    return static_cast<u16>((count & 0xFFF) | ((size & 0xF) << 12));
}
// Count and size of a DataSize: 8 or less is one element of that many bytes.
inline void memDecodeDataSize(u16 ds, u32* count, u32* size) {
    if (ds <= 8) {
        *count = 1;
        *size = ds;
    } else {
        *count = ds & 0xFFF;
        *size = ds >> 12;
    }
}
inline u32 memDataBytes(u16 ds) {
    u32 c = 0, s = 0;
    memDecodeDataSize(ds, &c, &s);
    return c * s;
}
inline bool memValidSize(u32 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// The request flags of a register type: RETAIN 0x2000 -> 0x10, CHKSUM 0x4000 -> 0x20.
inline u8 memTypeFlags(u16 memType) {
    return static_cast<u8>(((memType & 0x2000) ? kMemFlagRetain : 0) | ((memType & 0x4000) ? kMemFlagChksum : 0));
}
inline u16 memFlagsType(u8 flags) {
    return static_cast<u16>(((flags & kMemFlagRetain) ? 0x2000 : 0) | ((flags & kMemFlagChksum) ? 0x4000 : 0));
}

inline void memPutHeader(u8* p, u8 op, u8 flags, u16 ds, u32 address) {
    p[0] = op;
    p[1] = flags;
    putU16(p + 2, ds);
    putU32(p + 4, address);
}

// ---- reply checks (clients) ----------------------------------------------------------

// The verdict on one reply to a request (op, ds) that expects wantData bytes
// of data (reads) or none:
//   0     a good reply; *data points at its data (wantData bytes)
//   code  an error reply's code (never 0)
//   4189  an error reply shorter than its code, or with code 0
//   4179  a good reply that does not echo the request's OpCode and DataSize,
//         or that carries fewer bytes than asked
u32 memCheckReply(const u8* reply, u32 replyLength, u8 op, u16 ds, u32 wantData, const u8** data);

// ---- the server core --------------------------------------------------------------

// Where the server's addresses lead. resolve returns the first byte of bytes
// bytes at address, or null when any of them lies outside the space. With
// local set, the accesses go through this process's local memory functions
// (global lock, battery-RAM write-through and checksum policy); otherwise they
// are plain copies in the space's own memory (the caller serialises), and a
// plain space's checksum, when it keeps one, is kept as the local functions
// keep theirs: checksum is called for every stored unit of a write, set,
// reset or move whose type has RETAIN and CHKSUM (an element of up to 4
// bytes is one unit, one of 8 bytes two, the low half first), in address
// order, while the unit's old value is still in memory.
struct MemSpace {
    u8* (*resolve)(void* ctx, u32 address, u64 bytes);
    void* ctx;
    bool local;
    void (*checksum)(void* ctx, u32 newValue, u32 oldValue) = nullptr;
};

// Answers the request of length bytes in pkt (room for capacity bytes) in
// place and returns the reply's length. Error replies: Flags | 0x80,
// DataSize 0, the code in the first 4 bytes of Data. A request shorter than
// its header is answered as an error (4105), as is an address outside the
// space; data shorter than the operation needs gives 4184, as does a read
// whose reply would not fit capacity; an element size other than 1, 2, 4 or
// 8 gives 4101 and an unknown operation 4118.
u32 memServe(u8* pkt, u32 length, u32 capacity, const MemSpace& space);
// Turns pkt into the error reply of code; returns its length (12).
u32 memErrorReply(u8* pkt, u32 code);

// ---- synchronous clients (RWMem_remote.cpp) ----------------------------------------
// Each runs on the calling thread's sync channel under its channel lock, one
// request at a time, 100,000 ms per packet wait and per reply; a link
// re-synchronisation (4208) sends the chunk again on a new packet. Addresses
// are the server's own u32 values. 0 or a code; count-outs may be null.
u32 ReadRemoteMem(u32 dwRemoteAddress, u32 dRxSize, u32 dRxType, void* pRxData, u16* pwRxSize);
u32 ReadRemoteMemString(u32 dwRemoteAddress, u32 dRxSize, u8* pbRxData, u16* pwRxSize);
u32 ReadRemoteMemByte(u32 dwRemoteAddress, u8* value);
u32 ReadRemoteMemWord(u32 dwRemoteAddress, u16* value);
u32 ReadRemoteMemDword(u32 dwRemoteAddress, u32* value);
u32 ReadRemoteMemDouble(u32 dwRemoteAddress, double* value);
u32 ReadRemoteMultiMem(u32 dRxCount, const u32* pdwRemoteAddress, const u8* pbRxSize, u8* const* pdwRetAddress);
u32 WriteRemoteMem(u32 dwRemoteAddress, u32 dTxSize, u32 dTxType, const void* pTxData, u16* pwTxSize, u16 wMemType);
u32 WriteRemoteMemString(u32 dwRemoteAddress, u32 dTxSize, const u8* pbTxData, u16* pwTxSize, u16 wMemType);
u32 WriteRemoteMemByte(u32 dwRemoteAddress, u8 value, u16 wMemType);
u32 WriteRemoteMemWord(u32 dwRemoteAddress, u16 value, u16 wMemType);
u32 WriteRemoteMemDword(u32 dwRemoteAddress, u32 value, u16 wMemType);
u32 WriteRemoteMemDouble(u32 dwRemoteAddress, double value, u16 wMemType);
u32 WriteRemoteMultiMem(u32 dTxCount, const u32* pdwRemoteAddress, const u8* pbTxSize, const u16* pwTxType,
                        const u8* const* pdwDataAddress);
u32 DriveRemoteMem(u32 dwRemoteAddress, u16 wTxType, const void* pTxMask, u16 wMemType, u8 OpType);
u32 SetRemoteMemByte(u32 dwRemoteAddress, u8 mask, u16 wMemType);
u32 SetRemoteMemWord(u32 dwRemoteAddress, u16 mask, u16 wMemType);
u32 SetRemoteMemDword(u32 dwRemoteAddress, u32 mask, u16 wMemType);
u32 ResRemoteMemByte(u32 dwRemoteAddress, u8 mask, u16 wMemType);
u32 ResRemoteMemWord(u32 dwRemoteAddress, u16 mask, u16 wMemType);
u32 ResRemoteMemDword(u32 dwRemoteAddress, u32 mask, u16 wMemType);
u32 MoveRemoteMem(u32 dwRemoteAddress, u32 dTxSize, u32 dTxType, u32 pTxData, u16* pwTxSize, u16 wMemType);
u32 MoveRemoteMultiMem(u32 dTxCount, const u32* pdwRemoteAddress, const u8* pbTxSize, const u16* pwTxType,
                       const u32* pdwDataAddress);
