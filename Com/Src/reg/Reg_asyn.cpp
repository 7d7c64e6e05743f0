// Asynchronous register access: a request call cuts a register transfer into
// remote memory requests and queues them on a client channel the caller
// opened, without waiting; a response call later collects the replies that
// have arrived. A per-channel reservation counter keeps the replies in flight
// within the channel's request count.
//
// Callers: PC programs that must not block on the CN; one thread per channel.
// In local mode a one-element read is answered in the request and its reply
// kept for the channel (parkPortReply), which the read response takes without
// the global lock; every other call that looks at the port settles it there
// first.
// Reservations: one per request sent, given back for every reply taken (good
// or error, or dropped by a failed check) and for every request that could not
// be sent, so a channel never stays full of replies that will not come.
// Never: copy a reply past the caller's buffer or past the reply's own length;
// send a process address to the CN.
#include "AreaAddress.h"
#include "Edge.h"
#include "ChanInternal.h"
#include "MemPacket.h"
#include "RegRemote.h"
#include "RegTable.h"

#include <bit>
#include <cstring>

namespace {

constexpr u16 kTypeReadOnly = 0x0080;
constexpr u16 kTypeShared = 0x1000;

bool badChannel(u32 h) { return h == 0xFFFFFFFFu || h >= kNumChanRecords || gProc.PRam == nullptr; }

u32 CheckAndIncChannelRequestCount(u32 h, u32 n) {
    s_chan& c = chanRec(h);
    if (static_cast<u64>(c.ChannelPendingOperation < 0 ? 0 : c.ChannelPendingOperation) + n >
        static_cast<u64>(c.MaxAvailableRequest < 0 ? 0 : c.MaxAvailableRequest))
        return kErrTooManyPortRequest;
    c.ChannelPendingOperation += static_cast<i32>(n);
    return 0;
}
void DecChannelRequestCount(u32 h, u32 n) {
    s_chan& c = chanRec(h);
    c.ChannelPendingOperation -= static_cast<i32>(n);
    if (c.ChannelPendingOperation < 0) c.ChannelPendingOperation = 0;
}

// The request address of element index of a register: the CN's own address
// for area 0 while a channel type is in use, else the tagged address of this
// process's area for the local server. A local area while a channel type is
// in use cannot be served by the CN: 4101.
u32 requestAddress(const s_reg* r, u64 index, u64 bytes, u32* out) {
    const u64 off = static_cast<u64>(r->iOff) + index * r->iSiz;
    RegRoute rt;
    if (u32 e = regRoute(r->iSharedId, off, bytes, &rt)) return e;
    if (rt.remote) {
        *out = rt.remoteAddress;
        return 0;
    }
    if (!localMode()) return kErrInvalidResourceType;
    *out = makeAreaAddress(r->iSharedId, static_cast<u32>(off));
    return *out != 0 ? 0 : kErrInvalidResourceOffset;
}

u32 regCheck(const s_reg* r, bool write, u32 first, u32 last) {
    if (r == nullptr) return kErrInvalidResourceType;
    if (write && (r->type & kTypeReadOnly)) return kErrInvalidSharedWrite;
    if (!(r->type & kTypeShared)) return kErrInvalidResourceType;
    if (first > last || last > r->iMax) return kErrInvalidResourceOffset;
    if (!memValidSize(r->iSiz)) return kErrInvalidResourceType;
    return 0;
}

// Elements of size bytes (1, 2, 4 or 8, memValidSize) in a byte count: a
// shift, not a division (a request and its response make three of them).
u64 elementsIn(u64 bytes, u32 size) { return bytes >> std::countr_zero(size); }

u32 perChunk(u32 size) {
    u32 n = static_cast<u32>(elementsIn(GetMaxRemoteMemoryAccessDataSize(), size));
    if (n > kMemMaxCount) n = kMemMaxCount;
    return n ? n : 1;
}

// One request packet sent on the channel: in local mode answered at once by
// the local memory server, its reply queued on the channel's port.
u32 sendRequest(u32 h, u8* p, u32 length) {
    if (sendLocalRequest(h, p, length)) return 0;
    return SendToChannel(h, p, length);
}

u32 transferRequest(u32 h, const s_reg* r, u32 offset, u32 count, const u8* data, bool write) {
    if (badChannel(h)) return kErrInvalidPortNumber;
    if (count == 0) return kErrInvalidResourceOffset;
    if (u32 e = regCheck(r, write, offset, offset + count - 1)) return e;
    const u32 size = r->iSiz;
    u32 address = 0;
    if (u32 e = requestAddress(r, offset, static_cast<u64>(count) * size, &address)) return e;
    const u32 per = perChunk(size);
    const u32 requests = count <= per ? 1 : (count + per - 1) / per;
    if (u32 e = CheckAndIncChannelRequestCount(h, requests)) return e;
    const u8 flags = write ? memTypeFlags(r->type) : 0;
    u64 done = 0;
    for (u32 i = 0, left = count; i < requests; ++i) {
        const u32 n = left < per ? left : per;
        left -= n;
        u8* p = nullptr;
        if (u32 e = pend_free_packet(&p, 0, 0)) {
            DecChannelRequestCount(h, requests - i);
            return e;
        }
        const u32 bytes = n * size;
        memPutHeader(p, write ? kMemOpWrite : kMemOpRead, static_cast<u8>(flags | (i + 1 == requests ? kMemFlagLast : 0)),
                     memEncodeDataSize(n, size), address + static_cast<u32>(done));
        if (write) std::memcpy(p + kMemHeaderBytes, data + done, bytes);
        if (u32 e = sendRequest(h, p, kMemHeaderBytes + (write ? bytes : 0))) {
            DecChannelRequestCount(h, requests - i);
            return e;
        }
        done += bytes;
    }
    return 0;
}

// ReadRegRequest of one element in local mode, under the global lock the
// caller holds: answered at once and its reply kept for the response, without
// a packet (keepLocalRead). False, nothing touched, when anything would take
// another branch of transferRequest (a failed check, a full reservation, a
// reply the local server would refuse): the caller then takes that road.
bool readOneKept(u32 h, const s_reg* r, u32 index) {
    if (badChannel(h) || regCheck(r, false, index, index) != 0) return false;
    const u32 size = r->iSiz;
    const u64 off = static_cast<u64>(r->iOff) + static_cast<u64>(index) * size;
    if (r->iSharedId >= static_cast<u32>(kNumSharedAreas) || regRemoteArea(r->iSharedId) || off > kAreaOffsetMask)
        return false;
    s_chan& c = chanRec(h);
    if (c.ChannelPendingOperation < 0 || c.ChannelPendingOperation >= c.MaxAvailableRequest) return false;
    if (!keepLocalRead(h, makeAreaAddress(r->iSharedId, static_cast<u32>(off)), size)) return false;
    ++c.ChannelPendingOperation;  // the reservation of the one request
    return true;
}

// 4178 while packets of the channel are still on the link becomes 4188.
u32 pendingOrEmpty(u32 h, u32 e) {
    if (e != kErrEmptyQueue) return e;
    const s_chan& c = chanRec(h);
    return c.nAvailableTxPacket < c.MaxAvailableRequest ? kErrRequestPending : e;
}

bool terminal(const u8* p) {
    return payloadLength(p) < kMemHeaderBytes || (p[1] & (kMemFlagLast | kMemFlagError)) != 0;
}

// Releases a reply taken; held: under the global lock the caller holds.
void dropTaken(u8* p, bool held) {
    if (held) releasePacketHeld(p);
    else release_packet(p);
}

// Collects one complete transfer: read into out (room bytes) or count a write.
u32 collect(u32 h, bool read, u32 room, u8* out, u64* collected, u32* size, bool* overflow) {
    u8* end = nullptr;
    u32 e = 0;
    // In local mode the whole answer of a one-packet transfer is usually the
    // first packet on the port: taken as AcceptFromChannel would give it.
    u8* head = localDataHead(h);
    const bool whole = head != nullptr && terminal(head);
    if (whole) {
        end = head;
    } else {
        u8* first = nullptr;
        u32 len = 0;
        e = EnquiryChannel(h, &first, &len);
        if (e != 0 && e != kErrRequestChannelClosure) return pendingOrEmpty(h, e);
        GlobalLock g;
        for (u8* p = first; p != nullptr;) {
            if (terminal(p)) {
                end = p;
                break;
            }
            u8* next = nullptr;
            if (get_packet_next_data(p, &next) != 0) break;
            p = next;
        }
    }
    if (end == nullptr) return pendingOrEmpty(h, kErrEmptyQueue);
    u32 result = e;
    for (;;) {
        u8* p = nullptr;
        u32 pl = 0;
        const u32 a = whole ? acceptFromPortHeld(h, &p) : AcceptFromChannel(h, &p, &pl);
        if (a != 0 && a != kErrRequestChannelClosure) return a;
        if (a != 0) result = a;
        const bool last = p == end;
        DecChannelRequestCount(h, 1);
        const u32 payload = payloadLength(p);
        if (payload < kMemHeaderBytes || (p[1] & kMemFlagError)) {
            const u32 code = payload < kMemHeaderBytes ? kErrInvalidDataLength
                                                       : memCheckReply(p, payload, p[0], 0, 0, nullptr);
            dropTaken(p, whole);
            return code;
        }
        u32 c = 0, s = 0;
        memDecodeDataSize(getU16(p + 2), &c, &s);
        const u64 bytes = static_cast<u64>(c) * s;
        if (read && bytes > payload - kMemHeaderBytes) {
            result = kErrInvalidDataLength;  // a reply claiming more than it carries
        } else if (read) {
            if (*collected + bytes <= room) {
                if (bytes) std::memcpy(out + *collected, p + kMemHeaderBytes, bytes);
                *collected += bytes;
            } else {
                *overflow = true;
            }
            // The count is in elements of the last reply taken, whether its
            // data fitted or not (a reply without elements names no size).
            if (bytes) *size = s;
        } else {
            *collected += bytes;
            if (s) *size = s;
        }
        dropTaken(p, whole);
        if (last) break;
    }
    return result;
}

u32 multiRequest(u32 h, u32 n, s_rwmulti* m, u32* pRegErr, bool write) {
    if (pRegErr) *pRegErr = 0;
    if (badChannel(h)) return kErrInvalidPortNumber;
    if (n == 0 || n > kMemMaxMultiEntries || m == nullptr) return kErrTooManyPortRequest;
    u32 addrs[kMemMaxMultiEntries];
    const bool remote = m[0].pReg && bImComClient && regRemoteArea(m[0].pReg->iSharedId);
    for (u32 i = 0; i < n; ++i) {
        const s_reg* r = m[i].pReg;
        u32 e = regCheck(r, write, m[i].Offset, m[i].Offset);
        if (e == 0 && regRemoteArea(r->iSharedId) != remote) e = kErrInvalidResourceType;
        if (e == 0) e = requestAddress(r, m[i].Offset, r->iSiz, &addrs[i]);
        if (e == 0 && write && m[i].pVal == nullptr) e = kErrInvalidResourceType;
        if (e != 0) {
            if (pRegErr) *pRegErr = i;
            return e;
        }
    }
    if (u32 e = CheckAndIncChannelRequestCount(h, 1)) return e;
    u8* p = nullptr;
    if (u32 e = pend_free_packet(&p, 0, 0)) {
        DecChannelRequestCount(h, 1);
        return e;
    }
    memPutHeader(p, write ? kMemOpMultiWrite : kMemOpMultiRead, 0, static_cast<u16>(n), 0);
    u8* d = p + kMemHeaderBytes;
    for (u32 i = 0; i < n; ++i) {
        const s_reg* r = m[i].pReg;
        putU32(d, addrs[i]);
        if (write) {
            putU16(d + 4, r->type);
            d[6] = static_cast<u8>(r->iSiz);
            std::memcpy(d + 7, m[i].pVal, r->iSiz);
            d += 7 + r->iSiz;
        } else {
            d[4] = static_cast<u8>(r->iSiz);
            d += 5;
        }
    }
    const u32 e = sendRequest(h, p, static_cast<u32>(d - p));
    if (e != 0) DecChannelRequestCount(h, 1);
    return e;
}

}  // namespace

NXAPI uint32_t ReadRegRequest(uint32_t hChannel, s_reg* pReg, uint16_t Offset, uint32_t Count) {
    return edgeCode([&]() -> uint32_t {
        LocalRequestLock local;  // one take of the global lock for the whole call in local mode
        if (Count == 1 && local.held() && readOneKept(hChannel, pReg, Offset)) return 0;
        return transferRequest(hChannel, pReg, Offset, Count, nullptr, false);
    });
}

NXAPI uint32_t WriteRegRequest(uint32_t hChannel, s_reg* pReg, uint16_t Offset, uint32_t Count, void* pData) {
    return edgeCode([&]() -> uint32_t {
        LocalRequestLock local;  // one take of the global lock for the whole call in local mode
        if (pData == nullptr && !badChannel(hChannel)) return kErrInvalidResourceType;
        return transferRequest(hChannel, pReg, Offset, Count, static_cast<const u8*>(pData), true);
    });
}

NXAPI uint32_t ReadRegResponse(uint32_t hChannel, uint32_t BuffSize, uint32_t* pCount, void* pData) {
    return edgeCode([&]() -> uint32_t {
        // A reply kept for the channel (local mode) is the first of its
        // answers and a whole one: taken without the global lock.
        if (!badChannel(hChannel)) {
            u32 size = 0;
            if (const u32 t = takePortReply(hChannel, pData, pData ? BuffSize : 0, &size)) {
                DecChannelRequestCount(hChannel, 1);
                if (t == 2) return kErrPacketOverflow;  // the count stays as it was
                if (pCount) *pCount = 1;
                return 0;
            }
        }
        LocalRequestLock local;  // one take of the global lock for the whole call in local mode
        if (badChannel(hChannel)) return kErrInvalidPortNumber;
        u64 collected = 0;
        u32 size = 0;
        bool overflow = false;
        u32 e = collect(hChannel, true, pData ? BuffSize : 0, static_cast<u8*>(pData), &collected, &size, &overflow);
        if (overflow) e = kErrPacketOverflow;
        // The elements collected; a complete answer without any reads as 0 of
        // them, never as the caller's old count (which a pending or failed
        // collection leaves as it was).
        if (pCount && collected > 0 && memValidSize(size)) *pCount = static_cast<u32>(elementsIn(collected, size));
        else if (pCount && collected > 0 && size != 0) *pCount = static_cast<u32>(collected / size);
        else if (pCount && e == 0) *pCount = 0;
        return e;
    });
}

NXAPI uint32_t WriteRegResponse(uint32_t hChannel, uint32_t* pCount) {
    return edgeCode([&]() -> uint32_t {
        LocalRequestLock local;  // one take of the global lock for the whole call in local mode
        if (badChannel(hChannel)) return kErrInvalidPortNumber;
        u64 done = 0;
        u32 size = 0;
        bool overflow = false;
        const u32 e = collect(hChannel, false, 0, nullptr, &done, &size, &overflow);
        if (pCount) *pCount = size ? static_cast<u32>(done / size) : 0;
        return e;
    });
}

NXAPI uint32_t ReadMultiRegRequest(uint32_t hChannel, uint32_t nReadMulti, s_rwmulti* pRWMulti, uint32_t* pRegErr) {
    return edgeCode([&]() -> uint32_t {
        LocalRequestLock local;  // one take of the global lock for the whole call in local mode
        return multiRequest(hChannel, nReadMulti, pRWMulti, pRegErr, false);
    });
}

NXAPI uint32_t WriteMultiRegRequest(uint32_t hChannel, uint32_t nWriteMulti, s_rwmulti* pRWMulti,
                                    uint32_t* pRegErr) {
    return edgeCode([&]() -> uint32_t {
        LocalRequestLock local;  // one take of the global lock for the whole call in local mode
        return multiRequest(hChannel, nWriteMulti, pRWMulti, pRegErr, true);
    });
}

NXAPI uint32_t ReadMultiRegResponse(uint32_t hChannel, uint32_t nReadMulti, s_rwmulti* pRWMulti, uint32_t* pRegErr) {
    return edgeCode([&]() -> uint32_t {
        LocalRequestLock local;  // one take of the global lock for the whole call in local mode
        if (pRegErr) *pRegErr = 0;
        if (badChannel(hChannel)) return kErrInvalidPortNumber;
        if (nReadMulti > kMemMaxMultiEntries) return kErrTooManyPortRequest;
        u8* p = nullptr;
        u32 len = 0;
        u32 e = AcceptFromChannel(hChannel, &p, &len);
        if (e != 0 && e != kErrRequestChannelClosure) return pendingOrEmpty(hChannel, e);
        DecChannelRequestCount(hChannel, 1);
        const u32 payload = payloadLength(p);
        u32 r = 0;
        if (payload < kMemHeaderBytes) r = kErrInvalidDataLength;
        else if (p[1] & kMemFlagError) r = memCheckReply(p, payload, p[0], 0, 0, nullptr);
        u32 total = 0;
        for (u32 i = 0; r == 0 && i < nReadMulti; ++i) {
            const s_reg* reg = pRWMulti ? pRWMulti[i].pReg : nullptr;
            r = regCheck(reg, false, pRWMulti ? pRWMulti[i].Offset : 0, pRWMulti ? pRWMulti[i].Offset : 0);
            if (r != 0 && pRegErr) *pRegErr = i;
            if (r == 0) total += reg->iSiz;
        }
        if (r == 0 && (total > payload - kMemHeaderBytes || getU16(p + 2) != nReadMulti)) r = kErrInvalidDataLength;
        if (r == 0) {
            const u8* d = p + kMemHeaderBytes;
            for (u32 i = 0; i < nReadMulti; ++i) {
                const u32 s = pRWMulti[i].pReg->iSiz;
                if (pRWMulti[i].pVal) std::memcpy(pRWMulti[i].pVal, d, s);
                d += s;
            }
        }
        release_packet(p);
        return r != 0 ? r : e;
    });
}

NXAPI uint32_t WriteMultiRegResponse(uint32_t hChannel) {
    return edgeCode([&]() -> uint32_t {
        LocalRequestLock local;  // one take of the global lock for the whole call in local mode
        if (badChannel(hChannel)) return kErrInvalidPortNumber;
        u8* p = nullptr;
        u32 len = 0;
        u32 e = AcceptFromChannel(hChannel, &p, &len);
        if (e != 0 && e != kErrRequestChannelClosure) return pendingOrEmpty(hChannel, e);
        DecChannelRequestCount(hChannel, 1);
        const u32 payload = payloadLength(p);
        u32 r = 0;
        if (payload < kMemHeaderBytes) r = kErrInvalidDataLength;
        else if (p[1] & kMemFlagError) r = memCheckReply(p, payload, p[0], 0, 0, nullptr);
        release_packet(p);
        return r != 0 ? r : e;
    });
}

#define NX_EXP_ASYNC(name, bytes) NX_EXPORT_CALL(name, bytes),
const ExportName kAsyncExports[] = {NX_ASYNC_EXPORTS(NX_EXP_ASYNC)};
#undef NX_EXP_ASYNC
const u32 kAsyncExportCount = sizeof(kAsyncExports) / sizeof(kAsyncExports[0]);

const char* asyncDecoratedName(const char* name) { return decoratedNameIn(kAsyncExports, kAsyncExportCount, name); }
