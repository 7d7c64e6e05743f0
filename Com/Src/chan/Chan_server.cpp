// Channels, server side and receive side: the server records' open and close,
// the handling of every command a peer sends (from the data link, or from the
// partner record in local mode), the errors that break a channel, and the
// local memory server of the sync channels.
//
// Callers: the data link (every received frame), send_to_port in local mode
// (every packet a local client sends), the live time-out thread, programs that
// serve a channel. Runs in the sender's thread under the global lock.
//
// Server record states (status / error):
//
//   closed --OpenServerChannel--> listening --ch_open--> open (ch_op_ack)
//   open --ch_close, nothing queued--> closed-by-peer (com channels: listening)
//   open --ch_close, packets queued--> open, error 1 in local mode (no answer)
//   open --CloseServerChannel--> closing --ch_close|error 3--> closed
//   listening | closed-by-peer | error 3 --CloseServerChannel--> closed
//   com channel with error 3 --any packet--> listening again, then handled
//
// Invariants:
//  1. Every packet given to SendToServerChannel or SendToClientChannel is
//     queued, answered (the answer reuses it) or released.
//  2. A peer's payload is read only within its own length: a short ch_open or
//     ch_settmo is refused with ch_nack; the memory server never reads or
//     writes past the request's data, the reply's room or an area's end.
#include "AreaAddress.h"
#include "Edge.h"
#include "ChanInternal.h"
#include "MemPacket.h"

namespace {

// Answers a peer's packet in place.
u32 answer(u32 record, u8* h, u8 cmd, u32 length = 0) {
    packetCommand(h) = cmd;
    return sendToPeer(record, h, length);
}

// Queues a packet on a record's port, taking one receive credit.
u32 queueWithCredit(u32 record, u8* h, u32 tick) {
    s_chan& c = chanRec(record);
    if (c.nAvailableRxPacket <= 0) {
        release_packet(h);
        return kErrTooManyPortRequest;
    }
    --c.nAvailableRxPacket;
    SetChannelLiveTimeout(record, tick);
    return PostToPort(record, h);
}

// Reopens a com channel as a listening server.
void relisten(u32 record) {
    CloseServerChannel(record);
    u32 h = 0;
    OpenServerChannel(record, 0, &h);
}

bool refusedOp(u8 op) { return (op >= 1 && op <= 8) || op == 20 || op == 21 || op == 30; }

u8* resolveLocal(void*, u32 address, u64 bytes) { return resolveAreaAddress(address, bytes); }
constexpr MemSpace kLocalSpace{resolveLocal, nullptr, true};

}  // namespace

u32 Direct(u8* h) {
    const u32 payload = payloadLength(h);
    if (payload >= kMemHeaderBytes && refusedOp(h[0]) &&
        (gProc.prfsh_cram[0] == nullptr || gProc.PrivateCOM_init_board_ERROR != 0)) {
        // The variable areas are not ready: the definition start-up's code.
        const u32 e = gProc.PrivateCOM_init_board_ERROR;
        return memErrorReply(h, (e == 0 || e == kErrDefcnFileNotPresent) ? kErrRemoteDefcnFileNotPresent : e);
    }
    return memServe(h, payload, kMaxPacketPayload, kLocalSpace);
}

bool serveLocalSyncRequest(u32 client, u8* h, u32 length) {
    if (!localMode() || client < kNumChannels || client >= kNumChanRecords) return false;
    const u32 server = client - kNumChannels;
    s_packet* p = packetFromHandle(h);
    if (!isComChannel(server) || p == nullptr || packetState(p) != kPacketOwned || length > kMaxPacketPayload)
        return false;
    s_chan& c = chanRec(client);
    const s_chan& s = chanRec(server);
    if (c.ChannelType != kTypeClient || c.ChannelStatus != kStatusOpen || c.ChannelError != kErrNone ||
        c.nAvailableRxPacket <= 0)
        return false;
    if (s.ChannelType != kTypeServer || s.ChannelStatus != kStatusOpen || s.ChannelError != kErrNone) return false;
    // The request as the server record receives it, answered in place.
    packetCommand(h) = ch_data;
    putU16(h - 4, static_cast<u16>(length + 4));
    packetPort(h) = static_cast<u8>(server);
    const u32 reply = Direct(h);
    // The answer as the client's reader takes it off its port.
    putU16(h - 4, static_cast<u16>(reply + 4));
    packetPort(h) = static_cast<u8>(client);
    packetCommand(h) = ch_data;
    c.ChannelLiveTimeOut = liveTick(client) + c.ChannelLiveTime;  // as SetChannelLiveTimeout
    return true;
}

// ---- server records ------------------------------------------------------------------

NXAPI uint32_t OpenServerChannel(uint32_t id, uint32_t mode, uint32_t* handle) {
    return edgeCode([&]() -> uint32_t {
        if (handle) *handle = kNoChannel;
        u32 r = id;
        if (localMode() && id >= kNumChannels && id < kNumChanRecords) r = id - kNumChannels;
        if (r >= kNumChannels) return kErrInvalidPortNumber;
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        {
            GlobalLock g;
            s_chan& c = chanRec(r);
            if (c.ChannelError == kErrLinkReset) {
                FreeChannel(r);
                c.ChannelStatus = kStatusClosed;
            }
            if (c.ChannelStatus != kStatusClosed) return kErrPortAlreadyUsed;
            c.ChannelType = kTypeServer;
            c.ChannelStatus = kStatusOpening;
            c.ChannelPendingOperation = 0;
            c.ChannelLiveTime = 0;
            c.ChannelLiveTimeOut = 0;
            c.ChannelMode = static_cast<i32>(mode);
            c.ChannelError = kErrNone;
            setChannelLimits(r, 4, false);
        }
        if (handle) *handle = r;
        chanLogRecord(r);
        return 0;
    });
}

NXAPI uint32_t CloseServerChannel(uint32_t handle) {
    return edgeCode([&]() -> uint32_t {
        if (!validRecord(handle) || gProc.PRam == nullptr) return kErrInvalidPortNumber;
        {
            GlobalLock g;
            s_chan& c = chanRec(handle);
            if (c.ChannelType != kTypeServer) return kErrInvalidPortNumber;
            if (localMode() && c.ChannelStatus == kStatusOpen && c.ChannelError == kErrPeerClose) {
                // The client is waiting for the answer to its close.
                c.ChannelStatus = kStatusClosedByPeer;
                u8* h = nullptr;
                const u32 client = handle + kNumChannels;
                if (validRecord(client) && accept_free_packet(&h, 0) == 0) {
                    putU16(h - 4, 4);
                    packetPort(h) = static_cast<u8>(client);
                    packetCommand(h) = ch_cl_ack;
                    if (chanRec(client).ChannelStatus != kStatusClosed) queueWithCredit(client, h, Win::tickCount());
                    else release_packet(h);
                }
            }
            FreeChannel(handle);
            if (c.ChannelStatus == kStatusOpen && c.ChannelError != kErrLinkReset) {
                c.ChannelStatus = kStatusClosing;
                AwakePort(handle, 0);
            } else if (c.ChannelStatus == kStatusOpening || c.ChannelStatus == kStatusClosedByPeer ||
                       c.ChannelError == kErrLinkReset) {
                c.ChannelType = kTypeFree;
                c.ChannelStatus = kStatusClosed;
                c.ChannelError = kErrNone;
            }
        }
        chanLogRecord(handle);
        return 0;
    });
}

NXAPI uint32_t TerminateServerChannel(uint32_t record) {
    return edgeCode([&]() -> uint32_t {
        if (!validRecord(record) || gProc.PRam == nullptr) return kErrInvalidPortNumber;
        {
            GlobalLock g;
            s_chan& c = chanRec(record);
            if (c.ChannelType != kTypeServer) return kErrInvalidPortNumber;
            FreeChannel(record);
            if (c.ChannelStatus == kStatusOpen && c.ChannelError != kErrLinkReset) {
                c.ChannelStatus = kStatusClosedByPeer;
                AwakePort(record, 0);
            } else if (c.ChannelStatus == kStatusClosing || c.ChannelError == kErrLinkReset) {
                c.ChannelType = kTypeFree;
                c.ChannelStatus = kStatusClosed;
                c.ChannelError = kErrNone;
            }
        }
        chanLogRecord(record);
        return 0;
    });
}

// ---- receive side -----------------------------------------------------------------------

u32 SendToClientChannel(u8* h, u32 tick) {
    if (packetFromHandle(h) == nullptr) return kErrNullPacket;
    GlobalLock g;
    const u32 r = packetPort(h);
    if (!validRecord(r)) {
        release_packet(h);
        return kErrInvalidPortNumber;
    }
    const u8 cmd = packetCommand(h);
    if (cmd == ch_nack) {
        release_packet(h);
        SetChannelsError(static_cast<i32>(r), kErrNacked);
        return 0;
    }
    // An open's acknowledgement for a channel no longer opening answers an
    // open sent again after a link reset whose first answer opened it: it is
    // nobody's reply, and queued it would be taken for the next request's.
    // So is a ch_ack on an open channel with no time-out setting under way
    // (an open's or a close's ch_ack comes while it is opening or closing).
    const i32 status = chanRec(r).ChannelStatus;
    if ((cmd == ch_op_ack && status != kStatusOpening) ||
        (cmd == ch_ack && status == kStatusOpen && !timeoutSettingPending(r))) {
        release_packet(h);
        return 0;
    }
    const bool queued = cmd == ch_ack || cmd == ch_op_ack || cmd == ch_cl_ack || cmd == ch_data ||
                        cmd == ch_wt_rst;
    if (queued && chanRec(r).ChannelStatus != kStatusClosed) return queueWithCredit(r, h, tick);
    release_packet(h);
    return 0;
}

bool mustWaitForRoom(u8* h) {
    const u32 r = packetPort(h);
    if (r >= kNumChannels) return false;
    GlobalLock g;
    const s_chan& c = chanRec(r);
    if (c.nAvailableRxPacket > 0) return false;
    const u8 cmd = packetCommand(h);
    if (c.ChannelType == kTypeClient)
        return c.ChannelStatus != kStatusClosed && (cmd == ch_ack || cmd == ch_op_ack || cmd == ch_cl_ack ||
                                                     cmd == ch_data || cmd == ch_wt_rst);
    if (c.ChannelType == kTypeServer)
        return cmd == ch_data && c.ChannelError == kErrNone && c.ChannelStatus == kStatusOpen &&
               !isComChannel(r) && r != 2;
    return false;
}

u32 SendToServerChannel(u8* h, u32 tick) {
    if (packetFromHandle(h) == nullptr) return kErrNullPacket;
    GlobalLock g;
    const u32 r = packetPort(h);
    if (r >= kNumChannels) {
        release_packet(h);
        return kErrInvalidPortNumber;
    }
    s_chan& c = chanRec(r);
    const bool com = isComChannel(r);
    if (com && c.ChannelStatus != kStatusClosed && c.ChannelError == kErrLinkReset) relisten(r);
    if (c.ChannelError == kErrLinkReset) return answer(r, h, ch_wt_rst);
    const u32 payload = payloadLength(h);
    switch (packetCommand(h)) {
    case ch_data:
        if (c.ChannelStatus != kStatusOpen) return answer(r, h, ch_nack);
        if (com) return answer(r, h, ch_data, Direct(h));
        if (r == 2) return answer(r, h, ch_nack);
        {
            u32 e = queueWithCredit(r, h, tick);
            if (e == 0 && localMode()) SetChannelLiveTimeout(r + kNumChannels, tick);
            return e;
        }
    case ch_open:
        if (c.ChannelStatus == kStatusOpen) {
            release_packet(h);
            return 0;
        }
        if (c.ChannelStatus == kStatusOpening && payload >= 5) {
            u32 n = getU32(h + 1);
            if (n > kMaxRequests) n = kMaxRequests;
            if (setChannelLimits(r, n, true) == 0) {
                c.ChannelStatus = kStatusOpen;
                c.ChannelError = kErrNone;
                chanLogRecord(r);
                return answer(r, h, ch_op_ack);
            }
        }
        return answer(r, h, ch_nack);
    case ch_close:
        if (c.ChannelStatus == kStatusClosed || c.ChannelStatus == kStatusClosedByPeer) {
            release_packet(h);
            return 0;
        }
        if (c.ChannelStatus == kStatusOpen || c.ChannelStatus == kStatusClosing) {
            if (c.nAvailableRxPacket < c.MaxAvailableRequest && c.ChannelStatus != kStatusClosing) {
                // The owner still has packets to read: it answers when it closes.
                release_packet(h);
                if (localMode() && c.ChannelError == kErrNone) {
                    c.ChannelError = kErrPeerClose;
                    return 0;
                }
                return kErrPortNotReady;
            }
            if (com) {
                TerminateServerChannel(r);
                if (c.ChannelStatus == kStatusClosedByPeer) relisten(r);
                return answer(r, h, ch_cl_ack);
            }
            u32 e = answer(r, h, ch_cl_ack);
            TerminateServerChannel(r);  // closing: freed; open: closed by the peer
            return e;
        }
        return answer(r, h, ch_nack);
    case ch_settmo:
        if (c.ChannelStatus == kStatusOpen && payload >= 4) {
            _SetChannelTimeout(r, getU32(h));
            return answer(r, h, ch_ack);
        }
        return answer(r, h, ch_nack);
    default:
        return answer(r, h, ch_nack);
    }
}

NXAPI uint32_t SendToFreeChannel(uint8_t* h) {
    return edgeCode([&]() -> uint32_t {
        if (packetFromHandle(h) == nullptr) return kErrNullPacket;
        if (packetCommand(h) == ch_nack) return release_packet(h);
        GlobalLock g;
        packetCommand(h) = ch_nack;
        putU16(h - 4, 4);
        return QueueTxPacket(0, h);
    });
}

// ---- errors ---------------------------------------------------------------------------------

NXAPI uint32_t SetChannelError(uint32_t record, uint32_t error) {
    return edgeCode([&]() -> uint32_t {
        if (!validRecord(record) || gProc.PRam == nullptr) return kErrInvalidPortNumber;
        GlobalLock g;
        settlePortReply(record);  // the reader's credit counts a kept reply
        s_chan& c = chanRec(record);
        if (c.ChannelType == kTypeServer && c.ChannelStatus == kStatusClosing && error == kErrLinkReset)
            return TerminateServerChannel(record);
        if (c.ChannelStatus != kStatusClosed && c.ChannelError != kErrLinkReset) {
            c.ChannelError = static_cast<i32>(error);
            if (c.nAvailableRxPacket > 0) AwakePort(record, 0);
            creditReturned(record);  // a sender waiting for credit sees the error
        }
        return 0;
    });
}

NXAPI uint32_t SetChannelsError(int32_t record, uint32_t error) {
    return edgeCode([&]() -> uint32_t {
        if (record == -1) {
            for (u32 r = 0; r < kNumChanRecords; ++r) SetChannelError(r, error);
            return 0;
        }
        return SetChannelError(static_cast<u32>(record), error);
    });
}
