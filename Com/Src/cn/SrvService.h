// What the service clients on the synchronous channels (the remote file
// system, SrvFt.cpp; the flash programming, SrvPFlsh.cpp) share: the Win32
// codes of their own failures, the opening of their client channel, the one
// send-and-wait of a request packet with its resend after a link
// resynchronisation, and the common head of every reply (the opcode back, an
// error flag with its u32 code).
//
// Callers: those two clients, once per request (a file copy or a flash run
// makes a few thousand). Never: hold the global lock; leave a packet taken
// neither sent nor released; read a reply past its length.
#pragma once

#include "ChanInternal.h"
#include "ComInternal.h"

#include <cstring>

// The Win32 codes of the clients' own failures.
constexpr u32 kW32BadEnvironment = 10;
constexpr u32 kW32NotReady = 21;
constexpr u32 kW32BadLength = 24;
constexpr u32 kW32GenFailure = 31;
constexpr u32 kW32InvalidParameter = 87;
constexpr u32 kW32BufferOverflow = 111;
constexpr u32 kW32InvalidName = 123;
constexpr u32 kW32InvalidAddress = 487;
constexpr u32 kW32ServiceRequestTimeout = 1053;
constexpr u32 kW32NoMoreFiles = 18;
constexpr u32 kW32AlreadyExists = 183;
constexpr u32 kW32FileExists = 80;

// The process is attached to the shared memory and has its private channel.
inline bool serviceLinkUp() { return gProc.PRam != nullptr && gProc.PrivateCOM_ComunicationChannel != 0; }

// Opens the client side of service channel `channel` once per machine and
// keeps its handle in *slot (a field of the attached shared memory). Result:
// 0, or installError.
inline u32 installServiceChannel(u32* slot, u32 channel, u32 installError) {
    if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != kNoChannel) return 0;
    u32 h = kNoChannel;
    if (OpenClientChannel(channel, 0, 4, openChanTimeoutMs(), &h) != 0) return installError;
    __atomic_store_n(slot, h, __ATOMIC_RELEASE);
    return 0;
}

// One request on a service channel, its packet made of a fixed header and a
// body copied behind it.
struct ServiceRequest {
    u32 handle;           // the client channel
    u32 timeoutMs;        // the whole exchange, resends included
    u32 noPacketResult;   // the result when no free packet comes before the deadline
    const u8* header;
    u32 headerBytes;
    const u8* body;
    u32 bodyBytes;
};

// Sends the request and waits for its reply under the channel lock; a link
// resynchronisation sends it again with a new packet until the deadline.
// Result: 0 with the reply packet in *rep (the caller releases it) and its
// length in *repLen; 1053 when the deadline passed; noPacketResult; 31 for
// any other failure.
inline u32 serviceSendReceive(const ServiceRequest& q, u8** rep, u32* repLen) {
    *rep = nullptr;
    *repLen = 0;
    ChannelLock lock(q.handle);
    const Deadline d(q.timeoutMs);
    for (;;) {
        const u32 left = d.leftMs();
        if (!d.infinite && left == 0) return kW32ServiceRequestTimeout;
        u8* p = nullptr;
        if (pend_free_packet(&p, d.infinite ? 0 : left, 0) != 0) return q.noPacketResult;
        std::memcpy(p, q.header, q.headerBytes);
        if (q.bodyBytes) std::memcpy(p + q.headerBytes, q.body, q.bodyBytes);
        u8* r = nullptr;
        u32 rl = 0;
        const u32 e = Send_Receive_FromSyncChannel(q.handle, p, q.headerBytes + q.bodyBytes, &r, &rl,
                                                   d.infinite ? kNoLimit : d.leftMs() + 1);
        if (e == kErrDatalinkChannelResyncronized) {
            if (d.passed()) return kW32ServiceRequestTimeout;
            continue;  // the link was reset meanwhile: the request goes again
        }
        if (e == kErrTimeoutExpired) return kW32ServiceRequestTimeout;
        if (e != 0) {
            if (r) release_packet(r);
            return kW32GenFailure;
        }
        *rep = r;
        *repLen = rl;
        return 0;
    }
}

// The head every reply shares: at least headerBytes, byte 0 the request's
// opcode, byte 1 the flags. An error reply (errorFlag set) carries its u32
// code first in its data; a code of 0 counts as 31. Result: 0 for a reply
// whose data may be read, else the Win32 code.
inline u32 serviceReplyError(u8 op, const u8* rep, u32 repLen, u32 headerBytes, u8 errorFlag) {
    if (repLen < headerBytes || rep[0] != op) return kW32BadLength;
    if ((rep[1] & errorFlag) == 0) return 0;
    if (repLen - headerBytes < 4) return kW32BadLength;
    const u32 code = getU32(rep + headerBytes);
    return code == 0 ? kW32GenFailure : code;
}

// Runs one exchange with its failures held to a Win32 code: nothing thrown
// passes (31), and a failed exchange reports no reply bytes.
template <class Exchange>
u32 serviceGuarded(u32* replyLen, Exchange&& exchange) {
    if (replyLen) *replyLen = 0;
    u32 r = kW32GenFailure;
    try {
        r = exchange();
    } catch (...) {
        r = kW32GenFailure;
    }
    if (r != 0 && replyLen) *replyLen = 0;
    return r;
}
