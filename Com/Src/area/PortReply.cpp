// Replies kept for a port: in local mode the answer to a one-element read on
// an asynchronous channel, made in the requesting thread under the global
// lock, is kept here instead of in a packet queued on the client's port, so
// that the response takes it without the global lock and without the pool.
//
// Callers: the asynchronous register calls (park under the global lock, take
// without it); the port and channel calls of this process, which settle a
// kept reply onto the head of its port before they look at the port, so they
// see the port as a queued reply would have left it; the calls that empty a
// port, which drop it.
// Invariants:
//  1. At most one reply is kept per record; it is older than every packet on
//     the record's port (it is parked only while the port is empty, and
//     settled onto the port's head).
//  2. Exactly one of take, settle and drop gets a kept reply (an exchange of
//     its word); park, settle and drop run under the global lock.
//  3. A kept reply holds no packet: the pool and the port are untouched until
//     it is settled.
// Never: settle a reply behind packets queued after it; wait for a packet
// while settling (an empty pool leaves the reply kept for the response).
#include "ComInternal.h"

#include <atomic>
#include <cstring>

namespace {

constexpr u8 kChData = 1;
constexpr u8 kOpRead = 1;
constexpr u8 kFlagLast = 0x02;

// One record's kept reply, on a line of its own.
struct alignas(64) KeptReply {
    std::atomic<u32> full{0};  // 1 while a reply is kept
    u32 address = 0;           // the request's DataAddress
    u32 size = 0;              // element size, 1 to 8
    u8 value[8] = {};
};

KeptReply gKept[kNumChanRecords];

bool validRecord(u32 record) { return record < kNumChanRecords; }

}  // namespace

bool parkPortReply(u32 record, u32 address, const void* value, u32 size) {
    if (!validRecord(record) || size == 0 || size > sizeof(KeptReply::value)) return false;
    KeptReply& k = gKept[record];
    if (k.full.load(std::memory_order_relaxed) != 0) return false;
    k.address = address;
    k.size = size;
    std::memcpy(k.value, value, sizeof k.value);  // value holds 8 bytes, the element first
    k.full.store(1, std::memory_order_release);
    return true;
}

bool portReplyKept(u32 record) {
    return validRecord(record) && gKept[record].full.load(std::memory_order_acquire) != 0;
}

u32 takePortReply(u32 record, void* out, u32 room, u32* size) {
    if (!validRecord(record)) return 0;
    KeptReply& k = gKept[record];
    if (k.full.load(std::memory_order_relaxed) == 0 || k.full.exchange(0, std::memory_order_acquire) == 0) return 0;
    const u32 n = k.size;
    *size = n;
    if (n > room) return 2;
    switch (n) {
        case 1: *static_cast<u8*>(out) = k.value[0]; break;
        case 2: std::memcpy(out, k.value, 2); break;
        case 4: std::memcpy(out, k.value, 4); break;
        case 8: std::memcpy(out, k.value, 8); break;
        default: std::memcpy(out, k.value, n); break;  // never more than the reply's own bytes
    }
    return 1;
}

void settlePortReply(u32 record) {
    if (!validRecord(record) || gProc.PRam == nullptr) return;
    KeptReply& k = gKept[record];
    if (k.full.load(std::memory_order_relaxed) == 0) return;
    GlobalLock g;
    u8* h = nullptr;
    if (accept_free_packet(&h, 0) != 0) return;  // kept: the response still takes it
    if (k.full.exchange(0, std::memory_order_acquire) == 0) {
        releasePacketHeld(h);
        return;
    }
    // The reply as the local memory server leaves it: header, then the value.
    h[0] = kOpRead;
    h[1] = kFlagLast;
    putU16(h + 2, static_cast<u16>(k.size));
    putU32(h + 4, k.address);
    std::memcpy(h + 8, k.value, k.size);
    putU16(h - 4, static_cast<u16>(8 + k.size + 4));
    h[-2] = static_cast<u8>(record);
    h[-1] = kChData;
    s_chan& c = gProc.PRam->chan_array[record];
    if (c.ChannelType != 0) --c.nAvailableRxPacket;
    pushPortFrontHeld(record, h);
}

void dropPortReply(u32 record) {
    if (validRecord(record)) gKept[record].full.store(0, std::memory_order_release);
}

void dropPortReplies() {
    for (u32 r = 0; r < kNumChanRecords; ++r) dropPortReply(r);
}
