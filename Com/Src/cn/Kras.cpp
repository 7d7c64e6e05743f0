// The CN's remote services on channel 0, client side: the one exchange every
// service call goes through (RemoteService, RemoteMemService), the check of a
// reply, and channel 0's installation. The exported service calls are in
// Kras_calls.cpp, the reset sequence and the format in Kras_reset.cpp.
//
// Callers: the service exports, the definition installation, the checksum
// saver, the system-error ring, the I/O table; any thread of any process.
// A few requests a second at most; a reset or a format is rare.
//
// One exchange (RemoteService):
//   channel 0 not open -> 4183
//   channel lock of hPortPrivate (re-entrant: a thread that froze every
//   channel may still ask)
//   -> drain the port (a reply that came after an earlier time-out is not this
//      request's) -> free packet (waited up to the time-out) -> send
//   -> RESET_CPU: no reply awaited, the send's result is final
//   -> wait: polled, one step and a take, repeated until the deadline (4102);
//      threaded, a wait on the port until the deadline
//   -> 4208 (link reset): channel 0 closed and opened again, the exchange
//      repeats with a new packet
//   -> reply: error flag -> its code (4189 when malformed); else the data,
//      clipped to the caller's maximum; 4187 with a reply releases it
//
// Invariants:
//  1. Every packet taken is sent or released; every reply is released.
//  2. An error reply or a failure leaves the caller's buffer untouched.
//  3. The channel lock is held for the whole exchange, resends included.
// Never: return 4208; copy more than the caller's maximum; hold the global
// lock across a wait.
#include "Kras.h"

#include "Edge.h"
#include "ChanInternal.h"

#include <cstring>

namespace {

constexpr u32 kReopenRequests = 4;

u32 privateHandle() {
    if (gProc.PRam == nullptr) return kNoChannel;
    return __atomic_load_n(&gProc.PRam->hPortPrivate, __ATOMIC_ACQUIRE);
}

void setPrivateHandle(u32 h) { __atomic_store_n(&gProc.PRam->hPortPrivate, h, __ATOMIC_RELEASE); }

// The largest service payload the link carries now.
u32 maxServicePayload() {
    const u32 link = dlMaxDataSize();
    return link < kServiceMaxPacketBytes ? link : kServiceMaxPacketBytes;
}

// Drops everything queued on the channel's port (called under its lock).
void drainPort(u32 handle) {
    u8* h = nullptr;
    while (accept_from_port(handle, &h) == 0) release_packet(h);
}

// After a link reset: channel 0 closed and opened again, no time limit.
u32 reopenChannel0(u32 handle, u32* newHandle) {
    CloseClientChannel(handle, kNoLimit);
    u32 h = kNoChannel;
    const u32 e = OpenClientChannel(0, 0, kReopenRequests, kNoLimit, &h);
    setPrivateHandle(e == 0 ? h : kNoChannel);
    *newHandle = h;
    return e;
}

// Waits for the reply of the request just sent.
u32 awaitReply(u32 handle, const Deadline& d, u8** rep, u32* repLen) {
    *rep = nullptr;
    *repLen = 0;
    if (dlPolled()) {
        for (;;) {
            const u32 e = AcceptFromChannel(handle, rep, repLen);
            if (e != kErrEmptyQueue) {
                if (e != 0 && e != kErrRequestChannelClosure && e != kErrDatalinkChannelResyncronized &&
                    d.passed())
                    return kErrTimeoutExpired;
                return e;
            }
            if (d.passed()) return kErrTimeoutExpired;
            Win::sleepMs(kIdlePollMs);
        }
    }
    const u32 left = d.leftMs();
    if (!d.infinite && left == 0) return kErrTimeoutExpired;
    return PendFromChannel(handle, rep, repLen, d.infinite ? 0 : left);
}

}  // namespace

u32 serviceTimeoutMs(u8 opCode) { return opCode == RESET_CPU ? kResetCpuTimeoutMs : kServiceTimeoutMs; }

u32 decodeServiceReply(const u8* payload, u32 length, void* reply, u32 maximum, u32* dataLength,
                       u32* copied) {
    if (payload == nullptr || length < kServiceHeaderBytes || length > kServiceMaxPacketBytes)
        return kErrInvalidData;
    const u32 dataBytes = length - kServiceHeaderBytes;
    const u8* data = payload + kServiceHeaderBytes;
    if (payload[1] & kServiceErrorFlag) {
        if (dataBytes < 4) return kErrInvalidData;
        const u32 code = getU32(data);
        return code == 0 ? kErrInvalidData : code;
    }
    const u32 n = reply == nullptr ? 0 : (maximum < dataBytes ? maximum : dataBytes);
    if (n) std::memcpy(reply, data, n);
    if (dataLength) *dataLength = dataBytes;
    if (copied) *copied = n;
    return 0;
}

u32 RemoteService(u8 opCode, const void* request, u32 length, void* reply, u32 maximum, u32 timeoutMs,
                  u32* replyLength) {
    u32 handle = privateHandle();
    if (!validRecord(handle)) return kErrPortNotReady;
    if (length > kServiceMaxDataBytes || length + kServiceHeaderBytes > maxServicePayload())
        return kErrInvalidDataLength;
    if (length != 0 && request == nullptr) return kErrInvalidDataLength;
    if (timeoutMs == 0) timeoutMs = serviceTimeoutMs(opCode);
    const u32 lockedRecord = handle;
    ChannelLock lock(lockedRecord);
    for (;;) {
        handle = privateHandle();
        if (!validRecord(handle)) return kErrPortNotReady;
        drainPort(handle);
        u8* p = nullptr;
        if (u32 e = pend_free_packet(&p, timeoutMs == kNoLimit ? 0 : timeoutMs, 0)) return e;
        p[0] = opCode;
        p[1] = 0;
        if (length) std::memcpy(p + kServiceHeaderBytes, request, length);
        const Deadline d(timeoutMs);
        u32 e = SendToChannel(handle, p, length + kServiceHeaderBytes);
        if (opCode == RESET_CPU) {
            if (dlPolled()) {
                GlobalLock g;
                dlStep();
            }
            return e;
        }
        u8* rep = nullptr;
        u32 repLen = 0;
        if (e == 0) e = awaitReply(handle, d, &rep, &repLen);
        if (e == kErrDatalinkChannelResyncronized) {
            if (rep) release_packet(rep);
            u32 h = kNoChannel;
            if (u32 r = reopenChannel0(handle, &h)) return r;
            continue;  // the whole exchange again
        }
        if (e == kErrRequestChannelClosure) {
            if (rep) release_packet(rep);
            return e;
        }
        if (e != 0) {
            if (rep) release_packet(rep);
            return e;
        }
        u32 dataLength = 0;
        const u32 r = decodeServiceReply(rep, repLen, reply, maximum, &dataLength, nullptr);
        release_packet(rep);
        if (r == 0 && replyLength) *replyLength = dataLength;
        return r;
    }
}

u32 RemoteMemService(u8 opCode, u32 address, u32 size, void* data) {
    const bool write = opCode == MEM_LN_WRITE || opCode == MEM_IO_WRITE || opCode == MEM_LN_BUFWRITE;
    const bool read = opCode == MEM_LN_READ || opCode == MEM_IO_READ || opCode == MEM_LN_BUFREAD;
    if (size + 10 > maxServicePayload() || size > kServiceMaxDataBytes) return kErrInvalidDataLength;
    if ((write || read) && size != 0 && data == nullptr) return kErrInvalidDataLength;
    u8 req[kServiceMaxDataBytes];
    putU32(req, address);
    putU32(req + 4, size);
    u32 length = 8;
    if (write) {
        // 1, 2 and 4 bytes travel as one little-endian value, other sizes as bytes.
        const u8* src = static_cast<const u8*>(data);
        if (size == 2) {
            u16 v;
            std::memcpy(&v, src, 2);
            putU16(req + 8, v);
        } else if (size == 4) {
            u32 v;
            std::memcpy(&v, src, 4);
            putU32(req + 8, v);
        } else if (size) {
            std::memcpy(req + 8, src, size);
        }
        length += size;
    }
    return RemoteService(opCode, req, length, read ? data : nullptr, read ? size : 0, kServiceTimeoutMs);
}

NXAPI uint32_t InstallKRas(void) {
    return edgeCode([&]() -> uint32_t {
        if (gProc.PRam == nullptr) return kErrInstallKrasServerError;
        if (privateHandle() != kNoChannel) return 0;
        u32 h = kNoChannel;
        if (OpenClientChannel(0, 0, kKrasInstallRequests, openChanTimeoutMs(), &h) != 0) return kErrInstallKrasServerError;
        setPrivateHandle(h);
        return 0;
    });
}
