// The packet pool: 800 fixed packets in the shared area, a free queue with a
// normal and a high-priority set of waiters, and the queue primitives the port
// queues share.
//
// Callers: every path that moves data (channels, data link, services), from
// any thread of any process, many times per request. Nothing here allocates.
//
// Invariants:
//  1. Every queue change, n_packets and every waiter count change is made under
//     the global lock.
//  2. A packet is in at most one queue; its state byte says where it is
//     (free queue, a port queue, or owned). A release of a packet that is not
//     owned is refused with 4190 and changes nothing.
//  3. For each semaphore of a queue: counted waiters + pending posts >= threads
//     waiting on it. A waiter counts itself before it waits and, when its wait
//     fails, removes itself (or a post meant for it) exactly once; so a count
//     never goes below 0 and no post is lost.
//  4. A waiter always looks at its queue again after waking.
//  5. The packets at index made_packets and above were never handed out
//     since the pool was built: they are free, outside every queue, and no
//     handle or link names them (packetFromHandle, packetAt refuse them).
//     takeFree makes the next one only when the free queue is empty, so a
//     process touches the pages of the packets in use, not of all 800.
//  6. A take of the global lock that finds it abandoned (its holder died)
//     makes the queues and n_packets whole again before anything reads them
//     (repairPacketQueues): a change the holder left half made loses no packet.
#include "ComInternal.h"
#include "PacketHolder.h"

#include "Edge.h"

#include <algorithm>
#include <bitset>

// ---- packet addressing -----------------------------------------------------------

s_packet* packetAt(u32 offset) {
    if (offset < kPacketBufOffset) return nullptr;
    u32 rel = offset - kPacketBufOffset;
    const u32 index = rel / sizeof(s_packet);
    if (rel % sizeof(s_packet) != 0 || index >= kNumPackets || index >= madePackets(*gProc.PRam)) return nullptr;
    return Off<s_packet>(offset);
}


// ---- queue primitives (under the global lock) --------------------------------------

void queueAppend(s_packet_queue& q, s_packet* p) {
    p->next = 0;
    u32 off = offsetOf(p);
    s_packet* tail = packetAt(q.tail);
    if (q.head == 0 || tail == nullptr) {
        q.head = off;
    } else {
        tail->next = off;
    }
    q.tail = off;
}

s_packet* queueFirst(s_packet_queue& q) {
    if (q.head == 0) return nullptr;
    s_packet* p = packetAt(q.head);
    if (p == nullptr) q.head = q.tail = 0;  // a broken link ends the queue
    return p;
}

s_packet* queueTake(s_packet_queue& q) {
    s_packet* p = queueFirst(q);
    if (p == nullptr) return nullptr;
    if (p->next != 0 && packetAt(p->next) != nullptr) {
        q.head = p->next;
    } else {
        q.head = q.tail = 0;
    }
    p->next = 0;
    return p;
}

// ---- repair after a holder of the global lock died ---------------------------------
//
// A process that dies while it holds the global lock may leave a queue
// change half made: a packet taken off a queue but not yet owned, put on
// one but not yet marked as there, a tail not yet moved to its last packet,
// a packet made (made_packets raised) but not yet owned, or the free count
// not yet changed. The next holder (the take that reports the lock
// abandoned) completes or undoes each, so that no packet is lost:
//  - each queue is walked from its head; its tail is set to the last packet
//    reached, and each packet reached is given the queue's state and no holder;
//  - a made packet that is free, queued or new by its state but in no queue
//    goes back to the free queue (its holder, if it had one, is the process
//    that died; a made packet is new only until its make ends, in takeFree);
//  - the free count is what the free queue holds plus the packets not yet made.
// Owned packets are left to their holders and to the watch of dead holders.

namespace {

// Walks q from its head, at most through every made packet once; each packet
// reached is noted in seen and given state. A link that leads nowhere, or to
// a packet already reached, ends the queue there.
u32 walkQueue(s_packet_queue& q, u8 state, std::bitset<kNumPackets>& seen) {
    u32 n = 0;
    s_packet* last = nullptr;
    for (u32 off = q.head; off != 0;) {
        s_packet* p = packetAt(off);
        if (p == nullptr) break;
        const u32 i = packetIndex(p);
        if (seen[i]) break;
        seen[i] = true;
        packetState(p) = state;
        markHandedOver(p);
        ++n;
        last = p;
        off = p->next;
    }
    if (last == nullptr) {
        q.head = q.tail = 0;
    } else {
        last->next = 0;
        q.tail = offsetOf(last);
    }
    return n;
}

}  // namespace

u32 repairPacketQueues() {
    if (gProc.PRam == nullptr) return 0;
    s_ram& r = *gProc.PRam;
    if (r.HeadRamReady != 0xAA) return 0;  // not built: nothing handed out yet
    std::bitset<kNumPackets> seen;
    u32 free = walkQueue(r.free_packets_queue, kPacketFree, seen);
    for (u32 port = 0; port < kNumPorts; ++port) walkQueue(r.port_array[port].packet_queue, kPacketQueued, seen);
    const u32 made = std::min<u32>(madePackets(r), kNumPackets);
    u32 returned = 0;
    for (u32 i = 0; i < made; ++i) {
        s_packet* p = &r.packet_buf[i];
        const u8 state = packetState(p);
        if (seen[i] || (state != kPacketFree && state != kPacketQueued && state != kPacketNew)) continue;
        markHandedOver(p);
        queueAppend(r.free_packets_queue, p);
        packetState(p) = kPacketFree;
        ++free;
        ++returned;
    }
    r.n_packets = static_cast<u16>(std::min<u32>(free + (kNumPackets - made), kNumPackets));
    if (returned != 0) wakeQueue(r.free_packets_queue, true);
    return returned;
}

// ---- waiting -------------------------------------------------------------------------

// The post that wakes a waiter is made after its poster left the lock: a
// poster killed in between has lowered the count and queued the packet but
// never posts. A waiter therefore sleeps at most kLookAgainMs at a time and
// then looks at its queue again.
u32 waitOnQueue(s_packet_queue& q, bool high, u32 timeoutMs) {
    u16& count = high ? q.h_suspended : q.suspended;
    i32 slot = high ? q.h_SemHandleIndex : q.SemHandleIndex;
    if (count < 0xFFFF) ++count;
    const u32 slice = timeoutMs < kLookAgainMs ? timeoutMs : kLookAgainMs;
    u32 err;
    {
        GlobalLockSuspend unlocked;
        err = semWait(slot, slice);
    }
    if (err != 0) {
        // Timed out or failed: a post made for us meanwhile is taken, else
        // our place in the count is given up.
        if (givePlaceUp(count, slot)) err = 0;
        // Only the slice has passed: the caller looks again and waits on.
        if (err == Win::kWaitTimeout && slice < timeoutMs) return 0;
    }
    return err;
}

bool givePlaceUp(u16& count, i32 slot) {
    if (semWait(slot, 0) == 0) return true;
    if (count > 0) {
        --count;
        return false;
    }
    // No place left to give up: a waker has lowered the count for this
    // thread and posts once it has left the lock (wakeQueue). That post is
    // taken here; left behind, it would wake a later waiter whose place in
    // the count nobody then gives up, and the count would stay one too high
    // (a port would look waited on by nobody's thread). A poster killed
    // before its post is given up after kLookAgainMs.
    GlobalLockSuspend unlocked;
    return semWait(slot, kLookAgainMs) == 0;
}

void wakeQueue(s_packet_queue& q, bool highFirst) {
    // The count is lowered under the lock; the post is made once the lock is
    // left, so the waiter it wakes finds the lock free. A waiter that times
    // out in between finds neither its count nor the post: it waits for the
    // post (givePlaceUp) and looks at the queue again. A process that has not
    // opened the queue's semaphores (the mending in its attach) cannot post:
    // it leaves the counts as they are, and the waiters look again within
    // kLookAgainMs.
    Win::Handle high = semHandle(q.h_SemHandleIndex);
    Win::Handle normal = semHandle(q.SemHandleIndex);
    if (highFirst && q.h_suspended > 0 && high != nullptr) {
        --q.h_suspended;
        postAfterGlobalLock(high);
    } else if (q.suspended > 0 && normal != nullptr) {
        --q.suspended;
        postAfterGlobalLock(normal);
    }
}

namespace {

// Remaining ms of a deadline, at least 1; 0 when passed. kInfinite stays.
u32 remainingMs(u32 deadline, bool infinite) {
    if (infinite) return Win::kInfinite;
    i32 left = Win::tickDiff(deadline, Win::tickCount());
    return left > 0 ? static_cast<u32>(left) : 0;
}

// The free queue first (its packets were used before, their pages are
// present in this process); when it is empty, the next packet never used.
s_packet* takeFree() {
    s_ram& r = *gProc.PRam;
    s_packet* p = queueTake(r.free_packets_queue);
    const u16 made = madePackets(r);
    if (p == nullptr && made < kNumPackets) {
        p = &r.packet_buf[made];
        p->next = 0;
        setMadePackets(r, static_cast<u16>(made + 1));
    }
    if (p == nullptr) return nullptr;
    if (r.n_packets > 0) --r.n_packets;
    markHeld(p);  // before it is owned: an owned packet always names its holder
    packetState(p) = kPacketOwned;
    packetCommand(handleOf(p)) = 0;
    return p;
}

}  // namespace

u32 initQueueSemaphores(s_packet_queue& q) {
    q.h_suspended = 0;
    q.suspended = 0;
    q.head = q.tail = 0;
    q.SemHandleIndex = WinCreateSemaphore(q.SemName);
    q.h_SemHandleIndex = WinCreateSemaphore(q.h_SemName);
    return (q.SemHandleIndex < 0 || q.h_SemHandleIndex < 0) ? kErrComGenError : 0;
}

u32 openQueueSemaphores(s_packet_queue& q) {
    // Names are stored zero-terminated in 10 bytes; a record without its end
    // mark is refused rather than read past.
    if (std::memchr(q.SemName, 0, sizeof q.SemName) == nullptr ||
        std::memchr(q.h_SemName, 0, sizeof q.h_SemName) == nullptr)
        return kErrComGenError;
    u32 e1 = WinOpenSemaphore(q.SemName, q.SemHandleIndex);
    u32 e2 = WinOpenSemaphore(q.h_SemName, q.h_SemHandleIndex);
    return e1 != 0 ? e1 : e2;
}

// ---- pool exports -----------------------------------------------------------------------

NXAPI uint32_t InitFreePacketsQueue(void) {
    return edgeCode([&]() -> uint32_t {
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        GlobalLock g;
        s_ram& r = *gProc.PRam;
        u32 e = initQueueSemaphores(r.free_packets_queue);
        // Every packet is free, none made yet: a packet is written (its page
        // touched) only when it is first handed out.
        setMadePackets(r, 0);
        r.n_packets = static_cast<u16>(kNumPackets);
        r.total_packets = static_cast<u16>(kNumPackets);
        return e;
    });
}

NXAPI uint32_t OpenFreePacketsQueue(void) {
    return edgeCode([&]() -> uint32_t {
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        GlobalLock g;
        return openQueueSemaphores(gProc.PRam->free_packets_queue);
    });
}

NXAPI uint32_t InitDinamicFreePacketsQueue(uint32_t) { return edgeCode([&]() -> uint32_t { return 0; }); }

NXAPI uint32_t release_packet(uint8_t* handle) {
    return edgeCode([&]() -> uint32_t {
        GlobalLock g;
        return releasePacketHeld(handle);
    });
}

u32 releasePacketHeld(u8* handle) {
    s_packet* p = packetFromHandle(handle);
    if (p == nullptr) return kErrNullPacket;
    u8 state = packetState(p);
    if (state != kPacketOwned && state != kPacketNew) return kErrNullPacket;  // free or queued
    s_ram& r = *gProc.PRam;
    // Queued first, the holder's mark cleared last: a holder that dies in
    // between leaves either an owned packet that still names it (the watch
    // of dead holders gives it back) or one in the queue (repairPacketQueues).
    queueAppend(r.free_packets_queue, p);
    packetState(p) = kPacketFree;
    markHandedOver(p);
    if (r.n_packets < kNumPackets) ++r.n_packets;
    wakeQueue(r.free_packets_queue, true);
    return 0;
}

NXAPI uint32_t accept_free_packet(uint8_t** handle, uint32_t) {
    return edgeCode([&]() -> uint32_t {
        if (handle) *handle = nullptr;
        if (handle == nullptr) return kErrNullPacket;
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        GlobalLock g;
        s_packet* p = takeFree();
        if (p == nullptr) return kErrEmptyQueue;
        *handle = handleOf(p);
        return 0;
    });
}

NXAPI uint32_t pend_free_packet(uint8_t** handle, uint32_t timeoutMs, uint32_t priority) {
    return edgeCode([&]() -> uint32_t {
        if (handle) *handle = nullptr;
        if (handle == nullptr) return kErrNullPacket;
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        const bool infinite = timeoutMs == 0;
        const bool high = priority >= kHighPriority;
        GlobalLock g;
        if (s_packet* p = takeFree()) {
            *handle = handleOf(p);
            return 0;
        }
        // The clock is read only once a wait with a time-out begins.
        const u32 deadline = infinite ? 0 : Win::tickCount() + timeoutMs;
        for (;;) {
            if (s_packet* p = takeFree()) {
                *handle = handleOf(p);
                return 0;
            }
            u32 left = remainingMs(deadline, infinite);
            if (left == 0) return kErrTimeoutExpired;
            if (waitOnQueue(gProc.PRam->free_packets_queue, high, left) != 0) {
                if (s_packet* p = takeFree()) {  // a packet came just as the wait ended
                    *handle = handleOf(p);
                    return 0;
                }
                return kErrTimeoutExpired;
            }
        }
    });
}

NXAPI uint32_t get_packet_next_field(uint8_t* handle, uint8_t** frameImage) {
    return edgeValue(kErrNullPacket, [&]() -> uint32_t {
        if (frameImage) *frameImage = nullptr;
        if (packetFromHandle(handle) == nullptr || frameImage == nullptr) return kErrNullPacket;
        *frameImage = handle - kPacketHeaderRoom;
        return 0;
    });
}

NXAPI uint32_t get_packet_next_data(uint8_t* handle, uint8_t** nextHandle) {
    return edgeValue(kErrNullPacket, [&]() -> uint32_t {
        if (nextHandle) *nextHandle = nullptr;
        s_packet* p = packetFromHandle(handle);
        if (p == nullptr || nextHandle == nullptr) return kErrNullPacket;
        s_packet* n = packetAt(p->next);
        *nextHandle = n ? handleOf(n) : nullptr;
        return 0;
    });
}

NXAPI uint32_t get_packet_len(uint8_t* handle, uint16_t* length) {
    return edgeValue(kErrNullPacket, [&]() -> uint32_t {
        if (length) *length = 0;
        if (packetFromHandle(handle) == nullptr || length == nullptr) return kErrNullPacket;
        *length = packetLenField(handle);
        return 0;
    });
}

// ---- self-check ------------------------------------------------------------------------

PoolReport poolReport() {
    PoolReport rep;
    if (gProc.PRam == nullptr) return rep;
    GlobalLock g;
    s_ram& r = *gProc.PRam;
    rep.nPackets = r.n_packets;
    rep.totalPackets = r.total_packets;
    bool seen[kNumPackets] = {};
    rep.statesOk = true;
    u32 off = r.free_packets_queue.head;
    u32 last = 0;
    while (off != 0 && rep.freeWalk <= kNumPackets) {
        s_packet* p = packetAt(off);
        if (p == nullptr) {
            rep.statesOk = false;
            break;
        }
        u32 i = (off - kPacketBufOffset) / sizeof(s_packet);
        if (!seen[i]) ++rep.distinct;
        seen[i] = true;
        if (packetState(p) != kPacketFree) rep.statesOk = false;
        ++rep.freeWalk;
        last = off;
        off = p->next;
    }
    if (rep.freeWalk > 0 && r.free_packets_queue.tail != last) rep.statesOk = false;
    // The packets not made yet are free too (past the walk, each once).
    const u16 made = madePackets(r);
    if (made <= kNumPackets) {
        rep.freeWalk += kNumPackets - made;
        rep.distinct += kNumPackets - made;
    } else {
        rep.statesOk = false;
    }
    rep.waiters = r.free_packets_queue.suspended + r.free_packets_queue.h_suspended;
    for (u32 port = 0; port < kNumPorts; ++port) {
        const s_packet_queue& q = r.port_array[port].packet_queue;
        rep.waiters += q.suspended + q.h_suspended;
        for (u32 o = q.head, n = 0; o != 0 && n <= kNumPackets; ++n) {
            s_packet* p = packetAt(o);
            if (p == nullptr) break;
            ++rep.queuedOnPorts;
            o = p->next;
        }
    }
    return rep;
}
