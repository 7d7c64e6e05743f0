// The exported service calls of the CN on channel 0 (all but the reset and the
// format, Kras_reset.cpp): each checks its arguments, answers locally when no
// channel type is in use, and otherwise makes one RemoteService or
// RemoteMemService exchange (the buffer transfers one per chunk).
//
// Callers: the control's programs (permissions, script lines, clock, CN
// information), the panel keys (ReadRemoteSoftkey, every key scan), the
// definition copy (KRasGetDefcnPath); any thread.
//
// Local answers (no channel type): the memory calls use the paged window, the
// port calls the PC's ports (the board's port space), the buffer calls do
// nothing; permission 2, script line 0, the definition folder from SYS/DEFCN;
// the key rows, jumper, debug channel and CN information have no local
// meaning (4118); the clock of the PC is never set.
// Invariants:
//  1. A failed call leaves every output as it was, except where the call
//     fills a defined value first (key rows and jumper 0 locally).
//  2. A size out of range sends nothing.
// Never: write an output past its documented size; set the PC's clock.
#include "Kras.h"

#include "Edge.h"
#include "ChanInternal.h"
#include "Hardware.h"
#include "QrEnv.h"
#include "Vars.h"

#include <cstring>

namespace {

// One PC I/O port access of 1, 2 or 4 bytes (little-endian), in the port
// space of the namespace's board; without one a port is absent: it reads all
// bits set and a write goes nowhere.
u32 pcPortIn(u32 port, u32 size) {
    u8 le[4] = {};
    if (!Hw::portRead(port, le, size)) return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    return getU32(le);
}

void pcPortOut(u32 port, u32 size, u32 value) {
    u8 le[4];
    putU32(le, value);
    (void)Hw::portWrite(port, le, size);
}

constexpr u32 kMaxElementBytes = 8;
constexpr u32 kMaxPortBytes = 4;
constexpr u32 kSoftkeyRows = 16;
constexpr u32 kPathBytes = 260;
constexpr u32 kCnInfoBytes = 44;
static_assert(sizeof(s_cn_info) == kCnInfoBytes);
static_assert(sizeof(SYSTEMTIME) == 16);

bool remote() { return !localMode(); }

// One exchange whose reply must fill exactly `want` bytes of out; out is
// written only when the whole reply is there.
u32 callExact(u8 op, const void* req, u32 reqLen, void* out, u32 want) {
    u8 buf[kServiceMaxDataBytes];
    u32 len = 0;
    const u32 e = RemoteService(op, req, reqLen, buf, want, kServiceTimeoutMs, &len);
    if (e != 0) return e;
    if (len < want) return kErrInvalidData;
    if (want) std::memcpy(out, buf, want);
    return 0;
}

u32 callNoReply(u8 op, const void* req, u32 reqLen) {
    return RemoteService(op, req, reqLen, nullptr, 0, kServiceTimeoutMs);
}

// The chunked buffer transfers.
u32 moveMemory(u8 op, u32 address, u8* buffer, u32 size) {
    if (!remote()) return 0;
    if (size == 0) return 0;
    if (buffer == nullptr) return kErrInvalidDataLength;
    const u32 chunk = GetMaxRemoteMemServiceDataSize();
    if (chunk == 0) return kErrInvalidDataLength;
    for (u32 done = 0; done < size;) {
        const u32 n = size - done < chunk ? size - done : chunk;
        if (u32 e = RemoteMemService(op, address + done, n, buffer + done)) return e;
        done += n;
    }
    return 0;
}

}  // namespace

const ExportName kKrasExports[] = {
    NX_EXPORT_CALL(InstallKRas, 0),
    NX_EXPORT_CALL(KRasGetMaxDataLen, 0),
    NX_EXPORT_CALL(KRasRead, 12),
    NX_EXPORT_CALL(KRasWrite, 12),
    NX_EXPORT_CALL(KRasIORead, 12),
    NX_EXPORT_CALL(KRasIOWrite, 12),
    NX_EXPORT_CALL(KRasReadMemory, 12),
    NX_EXPORT_CALL(KRasWriteMemory, 12),
    NX_EXPORT_CALL(KRasResetCPU, 4),
    NX_EXPORT_CALL(ResetCPU, 4),
    NX_EXPORT_CALL(KRasXResetCPU, 4),
    NX_EXPORT_CALL(KRasWritePermission, 4),
    NX_EXPORT_CALL(KRasReadPermission, 4),
    NX_EXPORT_CALL(KRasWriteScriptLine, 4),
    NX_EXPORT_CALL(KRasReadScriptLine, 4),
    NX_EXPORT_CALL(ReadRemoteSoftkey, 4),
    NX_EXPORT_CALL(ReadRemoteJumper, 4),
    NX_EXPORT_CALL(ChangeRemoteDbChannel, 4),
    NX_EXPORT_CALL(ReadRemoteCNInfo, 4),
    NX_EXPORT_CALL(KRasGetDefcnPath, 4),
    NX_EXPORT_CALL(NxcomSetTime, 4),
    NX_EXPORT_CALL(InitCNSignal, 4),
    NX_EXPORT_CALL(HostCheckConnection, 4),
    NX_EXPORT_CALL(CheckShutDown, 4),
    NX_EXPORT_CALL(ShutDownCN, 0),
    NX_EXPORT_CALL(FormatShared, 0),
};
const u32 kNumKrasExports = sizeof kKrasExports / sizeof kKrasExports[0];

NXAPI uint32_t KRasGetMaxDataLen(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return kMaxElementBytes;
    });
}

NXAPI uint32_t KRasRead(uint32_t address, uint32_t size, void* data) {
    return edgeCode([&]() -> uint32_t {
        if (size > kMaxElementBytes) return kErrInvalidDataLength;
        if (remote()) return RemoteMemService(MEM_LN_READ, address, size, data);
        if (data == nullptr) return 0;
        const PagedAddr a{address};
        switch (size) {
        case 1: *static_cast<u8*>(data) = VirtualAddress_ReadByte(a); break;
        case 2: { const u16 v = VirtualAddress_ReadWord(a); std::memcpy(data, &v, 2); break; }
        case 4: { const u32 v = VirtualAddress_ReadDword(a); std::memcpy(data, &v, 4); break; }
        case 8: { const double v = VirtualAddress_ReadDouble(a); std::memcpy(data, &v, 8); break; }
        default: break;
        }
        return 0;
    });
}

NXAPI uint32_t KRasWrite(uint32_t address, uint32_t size, void* data) {
    return edgeCode([&]() -> uint32_t {
        if (size > kMaxElementBytes) return kErrInvalidDataLength;
        if (remote()) return RemoteMemService(MEM_LN_WRITE, address, size, data);
        if (data == nullptr) return 0;
        const PagedAddr a{address};
        switch (size) {
        case 1: VirtualAddress_WriteByte(a, *static_cast<const u8*>(data)); break;
        case 2: { u16 v; std::memcpy(&v, data, 2); VirtualAddress_WriteWord(a, v); break; }
        case 4: { u32 v; std::memcpy(&v, data, 4); VirtualAddress_WriteDword(a, v); break; }
        case 8: { double v; std::memcpy(&v, data, 8); VirtualAddress_WriteDouble(a, v); break; }
        default: break;
        }
        return 0;
    });
}

NXAPI uint32_t KRasIORead(uint32_t port, uint32_t size, void* data) {
    return edgeCode([&]() -> uint32_t {
        if (size > kMaxPortBytes) return kErrInvalidDataLength;
        if (remote()) return RemoteMemService(MEM_IO_READ, port, size, data);
        if (data == nullptr || (size != 1 && size != 2 && size != 4)) return 0;
        const u32 v = pcPortIn(port, size);
        u8 le[4];
        putU32(le, v);
        std::memcpy(data, le, size);
        return 0;
    });
}

NXAPI uint32_t KRasIOWrite(uint32_t port, uint32_t size, void* data) {
    return edgeCode([&]() -> uint32_t {
        if (size > kMaxPortBytes) return kErrInvalidDataLength;
        if (remote()) return RemoteMemService(MEM_IO_WRITE, port, size, data);
        if (data == nullptr || (size != 1 && size != 2 && size != 4)) return 0;
        u8 le[4] = {};
        std::memcpy(le, data, size);
        pcPortOut(port, size, getU32(le));
        return 0;
    });
}

NXAPI uint32_t KRasReadMemory(uint32_t address, void* buffer, uint32_t size) {
    return edgeCode([&]() -> uint32_t {
        return moveMemory(MEM_LN_BUFREAD, address, static_cast<u8*>(buffer), size);
    });
}

NXAPI uint32_t KRasWriteMemory(uint32_t address, void* buffer, uint32_t size) {
    return edgeCode([&]() -> uint32_t {
        return moveMemory(MEM_LN_BUFWRITE, address, static_cast<u8*>(buffer), size);
    });
}

NXAPI uint32_t KRasWritePermission(uint32_t code) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) return 0;
        const u8 c = static_cast<u8>(code);
        return callNoReply(WRITE_PERMISSION, &c, 1);
    });
}

NXAPI uint32_t KRasReadPermission(uint8_t* code) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) {
            if (code) *code = 2;
            return 0;
        }
        u8 c = 0;
        const u32 e = callExact(READ_PERMISSION, nullptr, 0, &c, 1);
        if (e == 0 && code) *code = c;
        return e;
    });
}

NXAPI uint32_t KRasWriteScriptLine(uint32_t line) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) return 0;
        u8 req[4];
        putU32(req, line);
        return callNoReply(WRITE_SCRIPTLINE, req, 4);
    });
}

NXAPI uint32_t KRasReadScriptLine(uint32_t* line) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) {
            if (line) *line = 0;
            return 0;
        }
        u8 v[4];
        const u32 e = callExact(READ_SCRIPTLINE, nullptr, 0, v, 4);
        if (e == 0 && line) *line = getU32(v);
        return e;
    });
}

NXAPI uint32_t ReadRemoteSoftkey(uint8_t* rows) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) {
            if (rows) std::memset(rows, 0, kSoftkeyRows);
            return kErrFunctionNotImplemented;
        }
        u8 r[kSoftkeyRows];
        const u32 e = callExact(READ_SOFTKEY, nullptr, 0, r, kSoftkeyRows);
        if (e == 0 && rows) std::memcpy(rows, r, kSoftkeyRows);
        return e;
    });
}

NXAPI uint32_t ReadRemoteJumper(uint8_t* mask) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) {
            if (mask) *mask = 0;
            return kErrFunctionNotImplemented;
        }
        u8 m = 0;
        const u32 e = callExact(READ_LRB_JUMPER, nullptr, 0, &m, 1);
        if (e == 0 && mask) *mask = m;
        return e;
    });
}

NXAPI uint32_t ChangeRemoteDbChannel(uint32_t channel) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) return kErrFunctionNotImplemented;
        const u8 c = static_cast<u8>(channel);
        return callNoReply(CHANGE_DEBUG_CHANNEL, &c, 1);
    });
}

NXAPI uint32_t ReadRemoteCNInfo(s_cn_info* info) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) return kErrFunctionNotImplemented;
        u8 b[kCnInfoBytes];
        const u32 e = callExact(READ_CN_INFO, nullptr, 0, b, kCnInfoBytes);
        if (e != 0 || info == nullptr) return e;
        u32 v[kCnInfoBytes / 4];
        for (u32 i = 0; i < kCnInfoBytes / 4; ++i) v[i] = getU32(b + 4 * i);
        std::memcpy(info, v, kCnInfoBytes);
        return 0;
    });
}

NXAPI uint32_t KRasGetDefcnPath(char* path) {
    return edgeCode([&]() -> uint32_t {
        if (path == nullptr) return kErrInvalidDataLength;
        if (!remote()) {
            char buf[kPathBytes] = {};
            ENVGetProfileString("SYS", "DEFCN", "", buf, kPathBytes);
            buf[kPathBytes - 1] = 0;
            std::memcpy(path, buf, kPathBytes);
            return 0;
        }
        char buf[kPathBytes];
        u32 len = 0;
        const u32 e = RemoteService(GET_DEFCN_PATH, nullptr, 0, buf, kPathBytes, kServiceTimeoutMs, &len);
        if (e != 0) return e;
        // Whatever the CN sent, the path ends within the buffer.
        const u32 n = len < kPathBytes ? len : kPathBytes;
        std::memset(buf + n, 0, kPathBytes - n);
        buf[kPathBytes - 1] = 0;
        std::memcpy(path, buf, kPathBytes);
        return 0;
    });
}

NXAPI uint32_t NxcomSetTime(const SYSTEMTIME* time) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) return 0;  // the PC's own clock is never set from here
        if (time == nullptr) return kErrInvalidDataLength;
        const u16 f[8] = {time->wYear, time->wMonth, time->wDayOfWeek, time->wDay,
                          time->wHour, time->wMinute, time->wSecond, time->wMilliseconds};
        u8 req[16];
        for (u32 i = 0; i < 8; ++i) putU16(req + 2 * i, f[i]);
        return callNoReply(SET_SYSTIME, req, 16);
    });
}

NXAPI uint32_t InitCNSignal(uint32_t timeoutMs) {
    return edgeCode([&]() -> uint32_t {
        if (ENVGetProfileInt("SYS", "CNSIGNAL", 1) == 0) return 0;
        if (remote()) {
            u8 req[4];
            putU32(req, timeoutMs);
            return callNoReply(INIT_CN_SIGNAL, req, 4);
        }
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        i32 slot;
        {
            GlobalLock g;
            slot = gProc.PRam->InitCNMBox;
        }
        // The start-up semaphore comes after the queue semaphores; a slot among
        // them means it was never created, and posting it would wake a queue.
        constexpr i32 kQueueSemaphores = 2 * (1 + static_cast<i32>(kNumChanRecords));
        if (slot < kQueueSemaphores || slot >= kNumSemaphores) return kErrNotInizializedResource;
        return semPost(slot);
    });
}

NXAPI int32_t HostCheckConnection(uint32_t timeoutMs) {
    return edgeValue(0, [&]() -> int32_t {
        if (!remote()) return 1;
        const u32 t = timeoutMs == 0 ? kServiceTimeoutMs : timeoutMs;
        return RemoteService(CHECK_HOST_CONNECTION, nullptr, 0, nullptr, 0, t) == 0 ? 1 : 0;
    });
}

NXAPI int32_t CheckShutDown(int32_t* powerFail) {
    return edgeValue(0, [&]() -> int32_t {
        if (!remote()) return 1;
        u8 b[8];
        if (callExact(CHECK_SHUTDOWN_CN, nullptr, 0, b, 8) != 0) return 0;
        if (powerFail) *powerFail = static_cast<i32>(getU32(b + 4));
        return static_cast<i32>(getU32(b));
    });
}

NXAPI uint32_t ShutDownCN(void) {
    return edgeCode([&]() -> uint32_t {
        if (!remote()) return 0;
        HostCloseFileSystem();
        SetLRBServerExitRequest();
        return callNoReply(SHUTDOWN_CN, nullptr, 0);
    });
}
