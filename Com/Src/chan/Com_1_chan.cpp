// Block transfer on channels: a buffer of up to 1,000,000 bytes cut into
// fragments that fit one channel packet, and put together again on the other
// side, from one channel or from whichever of several delivers first.
//
// Callers: programs and services that move blocks over a channel (file and
// flash transfers, tests). Any thread; one transfer per channel at a time.
//
// Fragment payload, little-endian:
//   0  u16  bits 0-3 flags (1 = last fragment), bits 4-15 data bytes
//   2  u32  offset of the data in the whole block
//   6  ...  the data
//
// Invariants:
//  1. A fragment is copied only when it lies wholly inside the caller's buffer
//     and inside its own packet (64-bit sums); others are dropped.
//  2. Every packet taken here is sent (and so taken over) or released.
//  3. A block is reported received (0 or 4187) only when its fragments, in
//     the order they came, covered it from offset 0 to the end of the last
//     one without a gap, an overlap or a dropped fragment; any other block
//     ends, at its last fragment, with 4179 (its length is not the block's).
//  4. A sender without transmit credit sleeps until credit comes back to its
//     channel (or the channel breaks), never on a clock (CreditWake.h); it,
//     and the receiver waiting for the next fragment, sleep at once. Over a
//     link whose frames a waiting thread may read itself, the sender holds
//     the receive claim from its first wait for credit to the end of the
//     block (or a wait for a free packet) and sleeps on the link instead,
//     handling the frames that return its credit. No lock of its own is
//     held over a wait.
// Never: spin without sleeping while the peer has no credit.
#include "ChanInternal.h"

#include "Edge.h"

#include <optional>

namespace {

// What has been put together so far: where the next fragment must start, and
// whether the block already lost its shape (invariant 3).
struct Assembly {
    u64 next = 0;
    bool broken = false;
};

// Places one fragment; true when it was the last.
bool placeFragment(u8* h, u32 payload, u8* dst, u32* length, u32 maximum, Assembly& a) {
    if (payload < kFragmentHeaderBytes) {
        a.broken = true;
        return false;
    }
    const u16 word = getU16(h);
    const u32 n = word >> 4;
    const u64 offset = getU32(h + 2);
    const bool fits = n <= payload - kFragmentHeaderBytes &&
                      static_cast<u64>(*length) + n <= maximum && offset + n <= maximum &&
                      (dst != nullptr || n == 0);
    if (fits) {
        if (n) std::memcpy(dst + offset, h + kFragmentHeaderBytes, n);
        *length += n;
    }
    if (!fits || offset != a.next) a.broken = true;
    a.next = offset + n;
    return (word & 0xF) == 1;
}

// Receives fragments from one channel until the last; first may already hold
// the first fragment (from a multi-channel wait).
u32 receiveFrom(u32 handle, u8* first, u32 firstLen, u32 firstResult, u8* dst, u32* length,
                u32 maximum, u32 timeoutMs) {
    u8* h = first;
    u32 len = firstLen;
    u32 e = firstResult;
    Assembly a;
    for (;;) {
        if (h == nullptr) {
            e = PendFromChannel(handle, &h, &len, timeoutMs);
            if (e != 0 && e != kErrRequestChannelClosure) return e;
        }
        const bool last = placeFragment(h, len, dst, length, maximum, a);
        release_packet(h);
        h = nullptr;
        if (last) return a.broken ? kErrInvalidDataLength : e;
    }
}

// Whether a send on the handle may find room now: transmit credit with a
// link, the partner record's receive credit in local mode; also true when
// the channel no longer takes sends (the send then gives its code).
bool mayFindRoom(u32 handle) {
    if (!validRecord(handle)) return true;
    GlobalLock g;  // the fields change under it
    const s_chan& c = chanRec(handle);
    if (c.ChannelError != kErrNone || c.ChannelStatus != kStatusOpen) return true;
    if (!localMode()) return c.nAvailableTxPacket > 0;
    return chanRec(ConvServerChannel(handle)).nAvailableRxPacket > 0;
}

// The receive claim of a sender (claimLinkReceive), taken at a wait for
// credit and kept until the block is queued or the sender waits for
// something else: while it waits, this thread reads and handles the frames
// that bring its credit back, as a program that sends and reads its own
// answers would, instead of a reader being woken to handle them and waking
// this thread in turn; the fragments they carry reach their ports meanwhile
// (the reader of the channel waits on its port, offered the claim, and is
// handed it first when the sender gives it back).
class SenderClaim {
public:
    explicit SenderClaim(u32 handle) : handle_(handle) {}
    ~SenderClaim() { giveBack(); }
    SenderClaim(const SenderClaim&) = delete;
    SenderClaim& operator=(const SenderClaim&) = delete;
    // Before the global lock is given up for the wait: a caller that holds
    // it gets no claim.
    bool take() {
        if (!held_) held_ = claimLinkReceive();
        return held_;
    }
    void giveBack() {
        if (held_) giveLinkReceiveBack(handle_);
        held_ = false;
    }

private:
    u32 handle_;
    bool held_ = false;
};

// Waits until the handle's channel may take a send again or the deadline
// passes. With a polled transport this thread drives the link: one step,
// then a short wait for a step of another thread. Otherwise, holding the
// receive claim, it reads the link itself; without it (or once the link's
// frames are left to the server thread) the credit path's wake-up ends the
// wait. The credit is looked at before every wait, so a credit returned
// meanwhile is never slept through.
void awaitRoom(u32 handle, const Deadline& d, SenderClaim& claim) {
    if (dlPolled()) {
        dlStep();
        if (mayFindRoom(handle)) return;
        GlobalLockSuspend unlocked;
        const u32 left = d.leftMs();
        waitCredit(handle, left < kIdlePollMs ? left : kIdlePollMs);
        return;
    }
    constexpr u32 kLookMs = 50;  // a link reset made elsewhere is seen then
    const bool reads = claim.take();
    GlobalLockSuspend unlocked;
    if (reads) {
        while (!mayFindRoom(handle) && !d.passed()) {
            const u32 left = d.leftMs();
            if (readLinkHere(left < kLookMs ? left : kLookMs) == 2) {
                claim.giveBack();
                break;
            }
        }
    }
    while (!mayFindRoom(handle) && !d.passed()) waitCredit(handle, d.leftMs());
}

}  // namespace

NXAPI uint32_t SendData(uint32_t handle, const void* data, uint32_t lengthBytes,
                        uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (lengthBytes > kMaxBlockBytes) return kErrInvalidDataLength;
        if (data == nullptr && lengthBytes != 0) return kErrInvalidData;
        u32 fragment = dlMaxDataSize();
        fragment = fragment > kFragmentHeaderBytes ? fragment - kFragmentHeaderBytes : 1;
        if (fragment > kMaxPacketPayload - kFragmentHeaderBytes) fragment = kMaxPacketPayload - kFragmentHeaderBytes;
        const u8* src = static_cast<const u8*>(data);
        u32 offset = 0, result = 0;
        bool last = false;
        // Over a threaded link, the fragments queued one after the other
        // while credit lasts (up to kSendBatch) are queued under one take of
        // the global lock: the steps this thread runs for them frame each in
        // turn, and their frames leave together once the lock is left, in
        // one batch write and in order (no other thread frames them in
        // between). The lock is given up before any wait.
        constexpr u32 kSendBatch = 8;
        const bool batched = !dlPolled() && !localMode();
        std::optional<GlobalLock> held;
        SenderClaim claim(handle);  // given back before held is left: declared after it
        u32 inBatch = 0;
        do {
            u32 n = lengthBytes - offset;
            if (n > fragment) n = fragment;
            last = offset + n == lengthBytes;
            const Deadline d(timeoutMs);
            bool waited = false;
            for (;;) {
                if (!mayFindRoom(handle)) {
                    // The send would be refused (4186): no packet is filled
                    // for it; the wait is the same.
                    held.reset();
                    inBatch = 0;
                    if (d.passed()) return kErrTooManyPortRequest;
                    awaitRoom(handle, d, claim);
                    waited = true;
                    continue;
                }
                if (batched && !held) held.emplace();
                u8* h = nullptr;
                u32 e = 0;
                if (accept_free_packet(&h, 0) != 0) {
                    held.reset();
                    inBatch = 0;
                    claim.giveBack();  // the frames that free packets are read meanwhile
                    e = pend_free_packet(&h, 0, 0);
                }
                if (e != 0) return e;
                putFragment(h, src, offset, n, last);
                e = SendToChannel(handle, h, n + kFragmentHeaderBytes);
                if (e == 0 || e == kErrRequestChannelClosure) {
                    result = e;
                    if (held && ++inBatch == kSendBatch) {
                        held.reset();
                        inBatch = 0;
                    }
                    // One wake-up may have stood for several credits: another
                    // sender of the channel gets its turn.
                    if (waited && mayFindRoom(handle)) creditReturned(handle);
                    break;
                }
                if (e != kErrTooManyPortRequest) return e;
                held.reset();  // what is queued goes out before the wait for its credit
                inBatch = 0;
                if (d.passed()) return e;
                awaitRoom(handle, d, claim);  // the peer has no room yet
                waited = true;
            }
            offset += n;
        } while (!last);
        return result;
    });
}

NXAPI uint32_t ReceiveData(uint32_t handle, void* data, uint32_t* lengthBytes,
                           uint32_t maximumBytes, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (lengthBytes) *lengthBytes = 0;
        if (lengthBytes == nullptr) return kErrInvalidData;
        return receiveFrom(handle, nullptr, 0, 0, static_cast<u8*>(data), lengthBytes, maximumBytes,
                           timeoutMs);
    });
}

NXAPI uint32_t ReceiveDataM(uint32_t count, const uint32_t* handles, uint32_t* index, void* data,
                            uint32_t* lengthBytes, uint32_t maximumBytes, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (lengthBytes) *lengthBytes = 0;
        if (lengthBytes == nullptr || index == nullptr) return kErrInvalidData;
        u8* h = nullptr;
        u32 len = 0;
        u32 e = PendFromMultiChannel(count, handles, index, &h, &len, timeoutMs);
        if (e != 0 && e != kErrRequestChannelClosure) return e;
        return receiveFrom(handles[*index], h, len, e, static_cast<u8*>(data), lengthBytes,
                           maximumBytes, timeoutMs);
    });
}
