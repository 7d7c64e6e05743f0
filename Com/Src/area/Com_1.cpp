// The port queues (one per channel record) and the block transfer on ports:
// routing of a packet to a port, to the local partner channel or to the data
// link, waits on one or many ports, and the cutting of a block of up to
// 1,000,000 bytes into fragments and its putting together again.
//
// Callers: the channel layer and the data link (every packet), programs that
// use ports directly. Any thread of any process; nothing here allocates.
//
// Invariants (with those of the pool):
//  1. send_to_port takes the packet over on every path: it is queued, handed
//     on, or released.
//  2. A waiter on several ports counts itself once on each; when woken by one
//     it gives up its place on the others exactly once, and passes a wake on
//     to any port that still holds packets while others wait there.
//  3. A fragment is copied only when it lies wholly inside the caller's buffer
//     and inside its own packet; offset and size are added in 64 bits.
#include "ComInternal.h"
#include "CreditWake.h"
#include "PacketHolder.h"

#include "Edge.h"
namespace {

constexpr u8 kChNack = 5;

bool validPort(u32 port) { return port < kNumPorts; }

s_packet_queue& portQueue(u32 port) { return gProc.PRam->port_array[port].packet_queue; }

u32 remainingMs(u32 deadline, bool infinite) {
    if (infinite) return Win::kInfinite;
    i32 left = Win::tickDiff(deadline, Win::tickCount());
    return left > 0 ? static_cast<u32>(left) : 0;
}

// Takes the first packet of a port for its reader (under the lock).
s_packet* takePort(u32 port) {
    settlePortReply(port);
    s_packet* p = queueTake(portQueue(port));
    if (p == nullptr) return nullptr;
    markHeld(p);  // before it is owned: an owned packet always names its holder
    packetState(p) = kPacketOwned;
    s_chan& c = gProc.PRam->chan_array[port];
    if (c.ChannelType != 0) {
        ++c.nAvailableRxPacket;
        // In local mode this is the credit the partner's sends wait for; with
        // a link, the first place again on a full port is what a frame the
        // link holds for this port waits for.
        if (gProc.PrivateCOM_ComunicationChannel == 0) creditReturnedHeld(port);
        else if (c.nAvailableRxPacket == 1) WakeDataLink();
    }
    return p;
}

// Gives up a multi-port waiter's place on one port's normal semaphore.
void leavePortWait(u32 port) {
    s_packet_queue& q = portQueue(port);
    givePlaceUp(q.suspended, q.SemHandleIndex);
}

// Runs one step over every port's queue under the global lock; the first
// failure is the result, and every queue is still stepped.
u32 forEachPortQueue(u32 (*step)(s_packet_queue&)) {
    if (gProc.PRam == nullptr) return kErrNotInizializedResource;
    GlobalLock g;
    u32 result = 0;
    for (u32 p = 0; p < kNumPorts; ++p) {
        u32 e = step(portQueue(p));
        if (e != 0 && result == 0) result = e;
    }
    return result;
}

}  // namespace

u32 liveTick(u32 port) {
    const s_chan* c = gProc.PRam->chan_array;
    const u32 partner = port >= kNumChannels ? port - kNumChannels : port + kNumChannels;
    return c[port].ChannelLiveTime != 0 || c[partner].ChannelLiveTime != 0 ? Win::tickCount() : 0;
}

NXAPI uint32_t InitPorts(void) { return edgeCode([] { return forEachPortQueue(initQueueSemaphores); }); }

NXAPI uint32_t OpenPorts(void) { return edgeCode([] { return forEachPortQueue(openQueueSemaphores); }); }

u32 nxOpenOrBuildQueues() {
    if (gProc.PRam == nullptr) return kErrNotInizializedResource;
    GlobalLock g;
    if (gProc.queuesReady) return 0;
    s_ram& r = *gProc.PRam;
    u32 e;
    const bool built = r.HeadRamReady != 0xAA;
    if (!built) {
        e = OpenFreePacketsQueue();
        if (e == 0) e = OpenPorts();
    } else {
        r.n_packets = 0;
        e = InitFreePacketsQueue();
        if (e == 0) e = InitPorts();
        if (e == 0) r.HeadRamReady = 0xAA;
    }
    if (e == 0) {
        openHolderMarks(built);
        gProc.queuesReady = true;
    }
    return e;
}

void nxReleaseQueues() {
    if (gProc.PRam == nullptr) return;
    GlobalLock g;
    CloseComHandle();
    closeHolderMarks();
    gProc.queuesReady = false;
    s_ram& r = *gProc.PRam;
    if (r.HeadRamReady != 0xAA) return;
    const char* name = r.free_packets_queue.SemName;
    Win::Handle probe = std::memchr(name, 0, sizeof r.free_packets_queue.SemName) ? Win::openSemaphore(name) : nullptr;
    if (probe != nullptr) Win::closeHandle(probe);
    else r.HeadRamReady = 0;
}

NXAPI uint32_t PostToPort(uint32_t port, uint8_t* handle) {
    return edgeCode([&]() -> uint32_t {
        if (!validPort(port)) return kErrInvalidPortNumber;
        GlobalLock g;
        return postToPortHeld(port, handle);
    });
}

u32 pushPortFrontHeld(u32 port, u8* handle) {
    if (!validPort(port)) return kErrInvalidPortNumber;
    s_packet* p = packetFromHandle(handle);
    if (p == nullptr || packetState(p) != kPacketOwned) return kErrNullPacket;
    s_packet_queue& q = portQueue(port);
    p->next = q.head;
    q.head = offsetOf(p);
    if (q.tail == 0) q.tail = q.head;
    packetState(p) = kPacketQueued;
    markHandedOver(p);  // last, as in postToPortHeld
    wakeQueue(q, false);
    return 0;
}

u32 postToPortHeld(u32 port, u8* handle) {
    if (!validPort(port)) return kErrInvalidPortNumber;
    s_packet* p = packetFromHandle(handle);
    if (p == nullptr || packetState(p) != kPacketOwned) return kErrNullPacket;
    s_packet_queue& q = portQueue(port);
    // Queued first, the holder's mark cleared last (see releasePacketHeld).
    queueAppend(q, p);
    packetState(p) = kPacketQueued;
    markHandedOver(p);
    wakeQueue(q, false);
    return 0;
}

NXAPI uint32_t send_to_port(uint32_t, uint32_t board, uint32_t port, uint8_t* handle,
                            uint32_t length, uint32_t) {
    return edgeCode([&]() -> uint32_t {
        GlobalLock g;
        s_packet* p = packetFromHandle(handle);
        // Not a packet of ours to take over: nothing is touched.
        if (p == nullptr || packetState(p) != kPacketOwned) return kErrNullPacket;
        if (!validPort(port)) {
            release_packet(handle);
            return kErrInvalidPortNumber;
        }
        if (length > kMaxPacketPayload) {
            release_packet(handle);
            return kErrInvalidPacketLength;
        }
        putU16(handle - 4, static_cast<u16>(length + 4));
        packetPort(handle) = static_cast<u8>(port);
        if (board == 0) return PostToPort(port, handle);

        const s_chan& c = gProc.PRam->chan_array[port];
        if (__atomic_load_n(&gProc.PrivateCOM_ComunicationChannel, __ATOMIC_RELAXED) == 0) {
            // Local mode: both ends of a channel are records of this area.
            if (c.ChannelType == 1 && port >= kNumChannels) {
                packetPort(handle) = static_cast<u8>(port - kNumChannels);
                return SendToServerChannel(handle, liveTick(port));
            }
            if (c.ChannelType == 2 && port < kNumChannels) {
                packetPort(handle) = static_cast<u8>(port + kNumChannels);
                return SendToClientChannel(handle, liveTick(port));
            }
            release_packet(handle);
            return kErrPortNotReady;
        }
        if (c.ChannelType == 0) {
            release_packet(handle);
            return kErrPortNotReady;
        }
        return QueueTxPacket(port, handle);
    });
}

NXAPI uint32_t AwakePort(uint32_t port, uint32_t) {
    return edgeCode([&]() -> uint32_t {
        if (!validPort(port)) return kErrInvalidPortNumber;
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        settlePortReply(port);  // first in line, as it was queued first
        u8* h = nullptr;
        // Under the caller's global lock no wait is made for a free packet: the
        // lock would either be held through the wait or broken in the caller's
        // critical section. An empty pool then leaves the reader to its time-out.
        u32 e = lockState().hTlsINTLev > 0 ? accept_free_packet(&h, 0) : pend_free_packet(&h, 0, 0);
        if (e != 0) return e;
        GlobalLock g;
        putU16(h - 4, 4);
        packetPort(h) = static_cast<u8>(port);
        packetCommand(h) = kChNack;
        s_chan& c = gProc.PRam->chan_array[port];
        if (c.ChannelType != 0) --c.nAvailableRxPacket;
        return PostToPort(port, h);
    });
}

NXAPI uint32_t pend_from_port(uint32_t port, uint8_t** handle, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (handle) *handle = nullptr;
        if (!validPort(port)) return kErrInvalidPortNumber;
        if (handle == nullptr) return kErrNullPacket;
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        const bool infinite = timeoutMs == 0;
        GlobalLock g;
        if (s_packet* p = takePort(port)) {
            *handle = handleOf(p);
            return 0;
        }
        // The clock is read only once a wait with a time-out begins.
        const u32 deadline = infinite ? 0 : Win::tickCount() + timeoutMs;
        for (;;) {
            if (s_packet* p = takePort(port)) {
                *handle = handleOf(p);
                return 0;
            }
            u32 left = remainingMs(deadline, infinite);
            if (left == 0) return kErrTimeoutExpired;
            if (waitOnQueue(portQueue(port), false, left) != 0) {
                if (s_packet* p = takePort(port)) {
                    *handle = handleOf(p);
                    return 0;
                }
                return kErrTimeoutExpired;
            }
        }
    });
}

NXAPI uint32_t pend_from_multiport(uint32_t count, const uint8_t* ports, uint32_t* index,
                                   uint8_t** handle, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (handle) *handle = nullptr;
        if (count == 0 || count > kNumPorts || ports == nullptr) return kErrInvalidPortNumber;
        for (u32 i = 0; i < count; ++i)
            if (!validPort(ports[i])) return kErrInvalidPortNumber;
        if (handle == nullptr || index == nullptr) return kErrNullPacket;
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        const bool infinite = timeoutMs == 0;
        const u32 deadline = Win::tickCount() + timeoutMs;

        auto takeAny = [&]() -> bool {
            for (u32 i = 0; i < count; ++i) {
                if (s_packet* p = takePort(ports[i])) {
                    *index = i;
                    *handle = handleOf(p);
                    // Wakes consumed by this thread are passed on to the ports that
                    // still hold packets for other waiters.
                    for (u32 j = 0; j < count; ++j) {
                        s_packet_queue& q = portQueue(ports[j]);
                        if (q.head != 0) wakeQueue(q, false);
                    }
                    return true;
                }
            }
            return false;
        };

        GlobalLock g;
        for (;;) {
            if (takeAny()) return 0;
            u32 left = remainingMs(deadline, infinite);
            if (left == 0) return kErrTimeoutExpired;
            Win::Handle handles[kNumPorts];
            for (u32 i = 0; i < count; ++i) {
                s_packet_queue& q = portQueue(ports[i]);
                if (q.suspended < 0xFFFF) ++q.suspended;
                handles[i] = semHandle(q.SemHandleIndex);
            }
            bool anyMissing = false;
            for (u32 i = 0; i < count; ++i) anyMissing |= handles[i] == nullptr;
            // At most kLookAgainMs at a time: a poster killed before its post
            // (made after it left the lock) has left the packet queued.
            const u32 slice = left < kLookAgainMs ? left : kLookAgainMs;
            u32 r = Win::kWaitFailed;
            if (!anyMissing) {
                GlobalLockSuspend unlocked;
                r = Win::waitAny(count, handles, slice);
            }
            for (u32 i = 0; i < count; ++i)
                if (i != r) leavePortWait(ports[i]);
            if (r >= count) {
                if (takeAny()) return 0;
                if (r == Win::kWaitTimeout && slice < left) continue;
                return kErrTimeoutExpired;
            }
        }
    });
}

NXAPI uint32_t accept_from_port(uint32_t port, uint8_t** handle) {
    return edgeCode([&]() -> uint32_t {
        if (handle) *handle = nullptr;
        if (!validPort(port)) return kErrInvalidPortNumber;
        if (handle == nullptr) return kErrNullPacket;
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        GlobalLock g;
        return acceptFromPortHeld(port, handle);
    });
}

u32 acceptFromPortHeld(u32 port, u8** handle) {
    *handle = nullptr;
    if (!validPort(port)) return kErrInvalidPortNumber;
    if (gProc.PRam == nullptr) return kErrNotInizializedResource;
    s_packet* p = takePort(port);
    if (p == nullptr) return kErrEmptyQueue;
    *handle = handleOf(p);
    return 0;
}

NXAPI uint32_t enquiry_port(uint32_t port, uint8_t** handle) {
    return edgeCode([&]() -> uint32_t {
        if (handle) *handle = nullptr;
        if (!validPort(port)) return kErrInvalidPortNumber;
        if (handle == nullptr) return kErrNullPacket;
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        GlobalLock g;
        settlePortReply(port);
        s_packet* p = queueFirst(portQueue(port));
        if (p == nullptr) return kErrEmptyQueue;
        *handle = handleOf(p);
        return 0;
    });
}

NXAPI uint32_t free_port(uint32_t port) {
    return edgeCode([&]() -> uint32_t {
        if (!validPort(port)) return kErrInvalidPortNumber;
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        GlobalLock g;
        dropPortReply(port);
        while (s_packet* p = queueTake(portQueue(port))) {
            markHeld(p);  // owned by this process until it is released
            packetState(p) = kPacketOwned;
            release_packet(handleOf(p));
        }
        return 0;
    });
}

NXAPI uint32_t free_all_port(void) {
    return edgeCode([&]() -> uint32_t {
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        for (u32 p = 0; p < kNumPorts; ++p) free_port(p);
        return 0;
    });
}

// ---- block transfer ---------------------------------------------------------------
//
// Fragment payload, little-endian:
//   0  u16  bits 0-3 flags (1 = last fragment), bits 4-15 data bytes
//   2  u32  offset of the data in the whole block
//   6  ...  the data

NXAPI uint32_t send_data(uint32_t node, uint32_t board, uint32_t port, const void* data,
                         uint32_t sizeBytes) {
    return edgeCode([&]() -> uint32_t {
        if (sizeBytes > kMaxBlockBytes) return kErrInvalidDataLength;
        if (data == nullptr && sizeBytes != 0) return kErrInvalidData;
        const u8* src = static_cast<const u8*>(data);
        u32 offset = 0;
        bool last = false;
        do {
            u32 n = sizeBytes - offset;
            if (n > kMaxFragmentBytes) n = kMaxFragmentBytes;
            last = offset + n == sizeBytes;
            u8* h = nullptr;
            u32 e = pend_free_packet(&h, 0, 0);
            if (e != 0) return e;
            putFragment(h, src, offset, n, last);
            e = send_to_port(node, board, port, h, n + kFragmentHeaderBytes, 0);
            if (e != 0) return e;
            offset += n;
        } while (!last);
        return 0;
    });
}

NXAPI uint32_t receive_data(uint32_t port, void* data, uint32_t* lengthBytes,
                            uint32_t maximumBytes, uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (lengthBytes) *lengthBytes = 0;
        if (!validPort(port)) return kErrInvalidPortNumber;
        if (lengthBytes == nullptr) return kErrInvalidData;
        u8* dst = static_cast<u8*>(data);
        for (;;) {
            u8* h = nullptr;
            u32 e = pend_from_port(port, &h, timeoutMs);
            if (e != 0) return e == kErrInvalidPortNumber ? e : kErrTimeoutExpired;
            u32 lenField = packetLenField(h);
            u32 payload = lenField >= 4 ? lenField - 4 : 0;
            if (payload > kMaxPacketPayload) payload = kMaxPacketPayload;
            bool lastFragment = false;
            if (payload >= kFragmentHeaderBytes) {
                u16 word = getU16(h);
                u32 n = word >> 4;
                u64 offset = getU32(h + 2);
                lastFragment = (word & 0xF) == 1;
                bool fits = n <= payload - kFragmentHeaderBytes &&
                            static_cast<u64>(*lengthBytes) + n <= maximumBytes &&
                            offset + n <= maximumBytes && (dst != nullptr || n == 0);
                if (fits) {
                    if (n) std::memcpy(dst + offset, h + kFragmentHeaderBytes, n);
                    *lengthBytes += n;
                }
            }
            release_packet(h);
            if (lastFragment) return 0;
        }
    });
}
