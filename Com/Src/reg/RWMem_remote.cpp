// The synchronous remote memory clients: reads, writes, bit drives and moves
// of the server's memory, cut into requests that fit one packet, each sent on
// the calling thread's sync channel and waited for. Also the remote route of
// the register calls (RegRemote.h), installed at load.
//
// Callers: the register calls for area 0 while a channel type is in use, the
// definition-text reader, any thread; many times a second.
// One chunked transfer:
//   sync channel not 41..59 -> 4176 | element size not 1, 2, 4, 8 -> 4101
//   channel lock -> free packet -> per chunk: request, send and wait;
//   4208 -> a new packet, the same chunk again; other failure -> its code
//   -> reply checked (MemPacket.h: error code, 4179, 4189); a read copies
//      exactly the chunk's bytes, never the reply's own claim
// Invariants:
//  1. Every packet taken is sent (the channel layer takes it over) or released.
//  2. The count-out tells the elements done, also after an error.
// Never: copy past the caller's buffer; hold the global lock across a wait.
#include "ChanInternal.h"
#include "MemPacket.h"
#include "RegRemote.h"

#include <cstring>

namespace {

constexpr u32 kWaitMs = 100000;
constexpr u32 kProtectedChunk = 128;
constexpr u32 kMaxMoveChunk = 4095;

bool syncChannel(u32* h) {
    *h = threadState().hTlsComSync;
    if (!validRecord(*h)) return false;
    const u32 id = chanIdOf(*h);
    return id >= kFirstComChannel && id <= kLastComChannel;
}

bool protectedType(u16 memType) { return (memType & 0x6000) != 0; }

// Sends the request in *p (length bytes); on 4208 rebuilds it on a new packet
// with build and sends again. *p is gone afterwards; *rep holds the reply.
template <class Build>
u32 sendWithRetry(u32 h, u8** p, u32 length, u8** rep, u32* rl, Build build) {
    for (;;) {
        *rep = nullptr;
        *rl = 0;
        const u32 e = Send_Receive_FromSyncChannel(h, *p, length, rep, rl, kWaitMs);
        *p = nullptr;
        if (e != kErrDatalinkChannelResyncronized) {
            if (e != 0 && *rep != nullptr) {
                release_packet(*rep);
                *rep = nullptr;
            }
            return e;
        }
        if (u32 f = pend_free_packet(p, kWaitMs, 0)) return f;
        build(*p);
    }
}

// One chunked transfer (read, write or move).
u32 chunked(u8 op, u32 address, u32 count, u32 size, const u8* tx, u8* rx, u32 source, u16* countOut,
            u16 memType) {
    u32 h = 0;
    if (!syncChannel(&h)) {
        if (countOut) *countOut = 0;
        return kErrInvalidPortNumber;
    }
    if (!memValidSize(size)) {
        if (countOut) *countOut = 0;
        return kErrInvalidResourceType;
    }
    ChannelLock lock(h);
    // In local mode one take of the global lock for the whole transfer;
    // every wait inside (a free packet, a reply) gives it up while it waits.
    LocalRequestLock whole;
    u32 limit = op == kMemOpMove ? kMaxMoveChunk : GetMaxRemoteMemoryAccessDataSize();
    if (op != kMemOpRead && limit >= kProtectedChunk && protectedType(memType)) limit = kProtectedChunk;
    u32 perChunk = limit / size;
    if (perChunk > kMemMaxCount) perChunk = kMemMaxCount;
    if (perChunk == 0) perChunk = 1;
    const u8 flags = op == kMemOpRead ? 0 : memTypeFlags(memType);
    u8* p = nullptr;
    u32 e = count ? pend_free_packet(&p, kWaitMs, 0) : 0;
    u64 done = 0;
    u32 left = count;
    while (e == 0 && left > 0) {
        const u32 n = left < perChunk ? left : perChunk;
        const u32 bytes = n * size;
        const u16 ds = memEncodeDataSize(n, size);
        const u64 at = done;
        auto build = [&](u8* q) {
            memPutHeader(q, op, flags, ds, address + static_cast<u32>(at));
            if (op == kMemOpWrite) std::memcpy(q + kMemHeaderBytes, tx + at, bytes);
            if (op == kMemOpMove) putU32(q + kMemHeaderBytes, source + static_cast<u32>(at));
        };
        build(p);
        const u32 length = kMemHeaderBytes + (op == kMemOpWrite ? bytes : op == kMemOpMove ? 4 : 0);
        u8* rep = nullptr;
        u32 rl = 0;
        e = sendWithRetry(h, &p, length, &rep, &rl, build);
        if (e != 0) break;
        const u8* data = nullptr;
        e = memCheckReply(rep, rl, op, ds, op == kMemOpRead ? bytes : 0, &data);
        if (e != 0) {
            release_packet(rep);
            break;
        }
        if (op == kMemOpRead) std::memcpy(rx + done, data, bytes);
        done += bytes;
        left -= n;
        p = rep;  // the reply carries the next request
    }
    if (p) release_packet(p);
    if (countOut) *countOut = static_cast<u16>(done / size);
    return e;
}

// The reply of a single request checked and copied out; the reply released.
u32 singleReply(u8* rep, u32 rl, u8 op, u16 ds, u32 wantData, u8* reply) {
    const u8* data = nullptr;
    const u32 e = memCheckReply(rep, rl, op, ds, wantData, &data);
    if (e == 0 && reply && wantData) std::memcpy(reply, data, wantData);
    release_packet(rep);
    return e;
}

// A single request in local mode done whole under one take of the global
// lock, when no thread holds the channel's lock and a packet is free at
// once: nobody else can use the channel meanwhile (its users take the global
// lock first), so the channel lock is not taken. False when that road is
// closed: nothing was done.
template <class Fill>
bool singleInPlace(u32 h, u8 op, u16 ds, u32 wantData, u8* reply, Fill fill, u32* result) {
    if (!localMode()) return false;
    GlobalLock g;
    if (!channelLockUnheld(h)) return false;
    u8* p = nullptr;
    if (accept_free_packet(&p, 0) != 0) return false;
    const u32 length = fill(p);
    u8* rep = nullptr;
    u32 rl = 0;
    if (!sendReceiveInPlace(h, p, length, &rep, &rl)) {
        release_packet(p);
        return false;
    }
    *result = singleReply(rep, rl, op, ds, wantData, reply);
    return true;
}

// One single request; fill writes the request and returns its length.
template <class Fill>
u32 single(u8 op, u16 ds, u32 wantData, u8* reply, Fill fill) {
    u32 h = 0;
    if (!syncChannel(&h)) return kErrInvalidPortNumber;
    if (u32 e = 0; singleInPlace(h, op, ds, wantData, reply, fill, &e)) return e;
    ChannelLock lock(h);
    LocalRequestLock whole;  // as in chunked
    u8* p = nullptr;
    if (u32 e = pend_free_packet(&p, kWaitMs, 0)) return e;
    const u32 length = fill(p);
    u8* rep = nullptr;
    u32 rl = 0;
    u32 e = sendWithRetry(h, &p, length, &rep, &rl, [&](u8* q) { fill(q); });
    if (e != 0) return e;
    return singleReply(rep, rl, op, ds, wantData, reply);
}

// Entry checks of the multi calls: 1..30 entries of sizes 1, 2, 4 or 8.
u32 multiCheck(u32 n, const u8* sizes, u32* total) {
    if (n == 0 || n > kMemMaxMultiEntries) return kErrTooManyPortRequest;
    *total = 0;
    for (u32 i = 0; i < n; ++i) {
        if (!memValidSize(sizes[i])) return kErrInvalidResourceType;
        *total += sizes[i];
    }
    return 0;
}

}  // namespace

u32 ReadRemoteMem(u32 a, u32 count, u32 size, void* out, u16* got) {
    if (count == 1 && memValidSize(size)) {
        // One element is one request: the same request and reply checks
        // without the chunk bookkeeping.
        const u16 ds = memEncodeDataSize(1, size);
        const u32 e = single(kMemOpRead, ds, size, static_cast<u8*>(out), [&](u8* q) {
            memPutHeader(q, kMemOpRead, 0, ds, a);
            return kMemHeaderBytes;
        });
        if (got) *got = e == 0 ? 1 : 0;
        return e;
    }
    return chunked(kMemOpRead, a, count, size, nullptr, static_cast<u8*>(out), 0, got, 0);
}
u32 ReadRemoteMemString(u32 a, u32 bytes, u8* out, u16* got) { return ReadRemoteMem(a, bytes, 1, out, got); }
u32 ReadRemoteMemByte(u32 a, u8* v) { return ReadRemoteMem(a, 1, 1, v, nullptr); }
u32 ReadRemoteMemWord(u32 a, u16* v) { return ReadRemoteMem(a, 1, 2, v, nullptr); }
u32 ReadRemoteMemDword(u32 a, u32* v) { return ReadRemoteMem(a, 1, 4, v, nullptr); }
u32 ReadRemoteMemDouble(u32 a, double* v) { return ReadRemoteMem(a, 1, 8, v, nullptr); }

u32 WriteRemoteMem(u32 a, u32 count, u32 size, const void* data, u16* put, u16 memType) {
    return chunked(kMemOpWrite, a, count, size, static_cast<const u8*>(data), nullptr, 0, put, memType);
}
u32 WriteRemoteMemString(u32 a, u32 bytes, const u8* data, u16* put, u16 memType) {
    return WriteRemoteMem(a, bytes, 1, data, put, memType);
}
u32 WriteRemoteMemByte(u32 a, u8 v, u16 t) { return WriteRemoteMem(a, 1, 1, &v, nullptr, t); }
u32 WriteRemoteMemWord(u32 a, u16 v, u16 t) { return WriteRemoteMem(a, 1, 2, &v, nullptr, t); }
u32 WriteRemoteMemDword(u32 a, u32 v, u16 t) { return WriteRemoteMem(a, 1, 4, &v, nullptr, t); }
u32 WriteRemoteMemDouble(u32 a, double v, u16 t) { return WriteRemoteMem(a, 1, 8, &v, nullptr, t); }

u32 MoveRemoteMem(u32 dst, u32 count, u32 size, u32 src, u16* moved, u16 memType) {
    return chunked(kMemOpMove, dst, count, size, nullptr, nullptr, src, moved, memType);
}

u32 DriveRemoteMem(u32 a, u16 size, const void* mask, u16 memType, u8 opType) {
    u32 h = 0;
    if (!syncChannel(&h)) return kErrInvalidPortNumber;
    if (size != 1 && size != 2 && size != 4) return kErrInvalidResourceType;
    const u8 op = opType == 1 ? kMemOpSet : kMemOpRes;
    return single(op, size, 0, nullptr, [&](u8* q) {
        memPutHeader(q, op, memTypeFlags(memType), size, a);
        std::memcpy(q + kMemHeaderBytes, mask, size);
        return kMemHeaderBytes + size;
    });
}
u32 SetRemoteMemByte(u32 a, u8 m, u16 t) { return DriveRemoteMem(a, 1, &m, t, 1); }
u32 SetRemoteMemWord(u32 a, u16 m, u16 t) { return DriveRemoteMem(a, 2, &m, t, 1); }
u32 SetRemoteMemDword(u32 a, u32 m, u16 t) { return DriveRemoteMem(a, 4, &m, t, 1); }
u32 ResRemoteMemByte(u32 a, u8 m, u16 t) { return DriveRemoteMem(a, 1, &m, t, 0); }
u32 ResRemoteMemWord(u32 a, u16 m, u16 t) { return DriveRemoteMem(a, 2, &m, t, 0); }
u32 ResRemoteMemDword(u32 a, u32 m, u16 t) { return DriveRemoteMem(a, 4, &m, t, 0); }

u32 ReadRemoteMultiMem(u32 n, const u32* addresses, const u8* sizes, u8* const* results) {
    u32 h = 0;
    if (!syncChannel(&h)) return kErrInvalidPortNumber;
    u32 total = 0;
    if (u32 e = multiCheck(n, sizes, &total)) return e;
    u8 values[kMemMaxMultiEntries * 8];
    const u32 e = single(kMemOpMultiRead, static_cast<u16>(n), total, values, [&](u8* q) {
        memPutHeader(q, kMemOpMultiRead, 0, static_cast<u16>(n), 0);
        u8* d = q + kMemHeaderBytes;
        for (u32 i = 0; i < n; ++i, d += 5) {
            putU32(d, addresses[i]);
            d[4] = sizes[i];
        }
        return kMemHeaderBytes + 5 * n;
    });
    if (e != 0) return e;
    u32 at = 0;
    for (u32 i = 0; i < n; ++i) {
        std::memcpy(results[i], values + at, sizes[i]);
        at += sizes[i];
    }
    return 0;
}

u32 WriteRemoteMultiMem(u32 n, const u32* addresses, const u8* sizes, const u16* types, const u8* const* data) {
    u32 h = 0;
    if (!syncChannel(&h)) return kErrInvalidPortNumber;
    u32 total = 0;
    if (u32 e = multiCheck(n, sizes, &total)) return e;
    return single(kMemOpMultiWrite, static_cast<u16>(n), 0, nullptr, [&](u8* q) {
        memPutHeader(q, kMemOpMultiWrite, 0, static_cast<u16>(n), 0);
        u8* d = q + kMemHeaderBytes;
        for (u32 i = 0; i < n; ++i) {
            putU32(d, addresses[i]);
            putU16(d + 4, types[i]);
            d[6] = sizes[i];
            std::memcpy(d + 7, data[i], sizes[i]);
            d += 7 + sizes[i];
        }
        return static_cast<u32>(d - q);
    });
}

u32 MoveRemoteMultiMem(u32 n, const u32* dst, const u8* sizes, const u16* types, const u32* src) {
    u32 h = 0;
    if (!syncChannel(&h)) return kErrInvalidPortNumber;
    u32 total = 0;
    if (u32 e = multiCheck(n, sizes, &total)) return e;
    return single(kMemOpMultiMove, static_cast<u16>(n), 0, nullptr, [&](u8* q) {
        memPutHeader(q, kMemOpMultiMove, 0, static_cast<u16>(n), 0);
        u8* d = q + kMemHeaderBytes;
        for (u32 i = 0; i < n; ++i, d += 11) {
            putU32(d, dst[i]);
            putU16(d + 4, types[i]);
            d[6] = sizes[i];
            putU32(d + 7, src[i]);
        }
        return kMemHeaderBytes + 11 * n;
    });
}

// ---- the remote route of the register calls ---------------------------------------

namespace {

u32 opRead(void*, u32 a, u32 count, u32 size, void* out, u16* got) { return ReadRemoteMem(a, count, size, out, got); }
u32 opWrite(void*, u32 a, u32 count, u32 size, const void* data, u16* put, u16 t) {
    return WriteRemoteMem(a, count, size, data, put, t);
}
u32 opDrive(void*, u32 a, u32 size, const void* mask, u16 t, u32 opType) {
    return DriveRemoteMem(a, static_cast<u16>(size), mask, t, opType == 1 ? 1 : 0);
}
u32 opReadMulti(void*, u32 n, const u32* a, const u8* s, u8* const* r) { return ReadRemoteMultiMem(n, a, s, r); }
u32 opWriteMulti(void*, u32 n, const u32* a, const u8* s, const u16* t, const u8* const* d) {
    return WriteRemoteMultiMem(n, a, s, t, d);
}
u32 opMove(void*, u32 dst, u32 count, u32 size, u32 src, u16* moved, u16 t) {
    return MoveRemoteMem(dst, count, size, src, moved, t);
}
u32 opMoveMulti(void*, u32 n, const u32* d, const u8* s, const u16* t, const u32* src) {
    return MoveRemoteMultiMem(n, d, s, t, src);
}

}  // namespace

const RegRemoteOps kRegRemoteMemOps{opRead, opWrite, opDrive, opReadMulti, opWriteMulti, opMove, opMoveMulti, nullptr};

namespace {
// The register calls reach the CN through these clients from the start.
const bool gInstalled = [] {
    regSetRemoteOps(&kRegRemoteMemOps);
    return true;
}();
}  // namespace
