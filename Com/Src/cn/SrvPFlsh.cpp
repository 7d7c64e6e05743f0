// The flash programming client: the K functions, each one or more requests
// on the flash channel (5), carried as ProgramFlashPacket records
// (SrvPFlsh.h), data of more than 92 bytes run-length coded when that is
// shorter, and one last error per process.
//
// Callers: the control's set-up programs and nxflash (rarely; a programming
// run is a few thousand chunks). Any thread; the channel lock serialises
// requests on channel 5 across processes. Concurrent calls in one process
// share (and overwrite) the last error and the module table.
//
// One exchange (RemotePFService):
//   last error 0 | channel not open -> 21 | size above the chunk -> 24
//   channel lock -> free packet (none before the deadline: 1053)
//   -> send, wait; a link resynchronisation sends again until the deadline
//   -> no reply in time: 1053; any other failure: 31
//   -> reply: opcode back, an error reply's code (0 or cut short: 31, 24),
//      DataSize within the packet (else 24), data decoded or copied never
//      past the caller's buffer (else 24)
// Invariants:
//  1. Every packet taken is sent or released.
//  2. A chunked call stops at its first failed chunk; what was programmed
//     stays programmed.
//  3. KProgramFlash programs a file's first two bytes last, only after all
//     the rest was programmed.
// Never: hold the global lock across an exchange.
#include "SrvPFlsh.h"

#include "Edge.h"
#include "ChanInternal.h"
#include "Compress.h"
#include "Files.h"
#include "SrvService.h"

#include <atomic>
#include <cstring>
#include <vector>

KB_SIMMData my__LRB_SIMM[kPfModules] = {};
i32 _iLRB_Max = 0;
u32 _iLRB_RAMTotKb = 0;
u32 _iLRB_FLASHTotKb = 0;

namespace {

constexpr u32 kDefaultTimeoutMs = 600000;
constexpr i32 kNoUiFlashTypes[] = {0, 101};

std::atomic<u32> dwLastError{0};
std::atomic<u32> gTimeoutMs{kDefaultTimeoutMs};

// The C edge caught a failure of a flash export: the last error says so (31).
void noteFlashEdgeFailure() { dwLastError.store(kW32GenFailure); }

bool haveLink() {
    if (serviceLinkUp()) return true;
    dwLastError.store(kW32BadEnvironment);
    return false;
}

u32 parseReply(u8 op, const u8* rep, u32 rl, void* reply, u32 cap, u32* replyLen) {
    if (const u32 e = serviceReplyError(op, rep, rl, kPfHeaderBytes, kPfFlagError)) return e;
    const u8 flags = rep[1];
    const u32 ds = getU16(rep + 2);
    const u8* data = rep + kPfHeaderBytes;
    const u32 avail = rl - kPfHeaderBytes;
    if (ds > avail) return kW32BadLength;
    if (reply == nullptr || ds == 0) return 0;
    const u32 limit = cap < flashChunkBytes() ? cap : flashChunkBytes();
    u32 n = 0;
    if (flags & kPfFlagCoded) {
        u8 plain[kMaxPacketPayload];  // decoded aside: a bad coding leaves the caller's buffer as it was
        const RleResult r = rleDecode(data, ds, plain, limit < sizeof plain ? limit : sizeof plain);
        if (!r.complete) return kW32BadLength;
        std::memcpy(reply, plain, r.written);
        n = r.written;
    } else {
        if (ds > limit) return kW32BadLength;
        std::memcpy(reply, data, ds);
        n = ds;
    }
    if (replyLen) *replyLen = n;
    return 0;
}

u32 exchange(u8 op, u32 address, const void* data, u32 size, void* reply, u32 cap, u32* replyLen) {
    if (!serviceLinkUp()) return kW32BadEnvironment;
    const u32 h = __atomic_load_n(&gProc.PRam->hPortProgFlash, __ATOMIC_ACQUIRE);
    if (!validRecord(h)) return kW32NotReady;
    const u32 chunk = flashChunkBytes();
    if (size > chunk) return kW32BadLength;
    const bool sendsData = op != KREAD_FLASH && size > 0;
    if (sendsData && data == nullptr) return kW32InvalidParameter;
    std::vector<u8> form(sendsData ? kRleWorstCase(size) : 0);
    u32 n = 0;
    bool coded = false;
    if (sendsData) {
        const u8* d = static_cast<const u8*>(data);
        if (size > kPfCodeAbove) {
            n = rleChooseForm(d, size, form.data(), &coded);
        } else {
            std::memcpy(form.data(), d, size);
            n = size;
        }
    }
    if (kPfHeaderBytes + n > dlMaxDataSize() || kPfHeaderBytes + n > kMaxPacketPayload) return kW32BadLength;

    u8 head[kPfHeaderBytes] = {op, static_cast<u8>(coded ? kPfFlagCoded : 0)};
    putU16(head + 2, static_cast<u16>(sendsData ? n : size));
    putU32(head + 4, address);
    u8* rep = nullptr;
    u32 rl = 0;
    const u32 e = serviceSendReceive(
        {h, gTimeoutMs.load(), kW32ServiceRequestTimeout, head, kPfHeaderBytes, form.data(), n}, &rep, &rl);
    if (e != 0) return e;
    const u32 r = parseReply(op, rep, rl, reply, cap, replyLen);
    release_packet(rep);
    return r;
}

// A request whose reply must be exactly `want` bytes into out.
bool callExact(u8 op, u32 address, const void* data, u32 size, void* out, u32 want) {
    u8 buf[64];
    u32 len = 0;
    if (RemotePFService(op, address, data, size, buf, sizeof buf, &len) != 0) return false;
    if (len != want) {
        dwLastError.store(kW32BadLength);
        return false;
    }
    std::memcpy(out, buf, want);
    return true;
}

u32 addressRequest(u8 op) {
    if (!haveLink()) return 0;
    u8 out[4];
    return callExact(op, 0, nullptr, 0, out, 4) ? getU32(out) : 0;
}

bool hasUiFlash() {
    for (i32 t : kNoUiFlashTypes)
        if (static_cast<i32>(my__LRB_SIMM[0].mt) == t) return false;
    return true;
}

// The user-interface area's address and length, with the size checks.
bool uiArea(u32 size, u32* address) {
    if (!hasUiFlash()) {
        dwLastError.store(kW32InvalidAddress);
        return false;
    }
    u32 len = 0;
    const u32 a = KGetUIFlashAddress(&len);
    if (dwLastError.load() != 0) return false;
    if (size > my__LRB_SIMM[0].ulSectorSize || size > len) {
        dwLastError.store(kW32BadLength);
        return false;
    }
    *address = a;
    return true;
}

}  // namespace

u32 flashChunkBytes() { return GetMaxProgramFlashDataSize(); }
void setFlashTimeoutMs(u32 timeoutMs) { gTimeoutMs.store(timeoutMs); }
u32 flashLastError() { return dwLastError.load(); }

u32 RemotePFService(u8 opcode, u32 address, const void* data, u32 size, void* reply, u32 replyCap,
                    u32* replyLen) {
    dwLastError.store(0);
    const u32 r = serviceGuarded(replyLen, [&] { return exchange(opcode, address, data, size, reply, replyCap, replyLen); });
    dwLastError.store(r);
    return r;
}

u32 InstallKProgFlash() {
    if (gProc.PRam == nullptr) return kErrInstallProgramFlashServerError;
    return installServiceChannel(&gProc.PRam->hPortProgFlash, 5, kErrInstallProgramFlashServerError);
}

// ---- exports ------------------------------------------------------------------------

NXAPI void KGetMemoryAmount(uint32_t* ramKb, uint32_t* flashKb) {
    edgeVoid([&] {
        if (ramKb) *ramKb = 0;
        if (flashKb) *flashKb = 0;
        if (!haveLink()) return;
        u8 out[8];
        if (!callExact(GET_MEMORY_AMOUNT, 0, nullptr, 0, out, 8)) return;
        if (ramKb) *ramKb = getU32(out);
        if (flashKb) *flashKb = getU32(out + 4);
    }, noteFlashEdgeFailure);
}

NXAPI int32_t KGetSIMMInfo(uint32_t module, KB_SIMMData_Legacy* info) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        KB_SIMMData_Legacy v {};
        if (!callExact(GET_SIMM_INFO, module, nullptr, 0, &v, sizeof v)) return 0;
        if (info) *info = v;
        return 1;
    }, noteFlashEdgeFailure);
}

NXAPI int32_t KGetSIMMInfoEx(uint32_t module, KB_SIMMData* info) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        KB_SIMMData v {};
        if (!callExact(GET_SIMM_INFO_EX, module, nullptr, 0, &v, sizeof v)) return 0;
        if (info) *info = v;
        return 1;
    }, noteFlashEdgeFailure);
}

NXAPI uint32_t FlashBlockErase(uint32_t address) {
    return edgeValue(kW32GenFailure, [&]() -> uint32_t {
        if (!haveLink()) return kW32BadEnvironment;
        return RemotePFService(KBLOCK_ERASE, address, nullptr, 0, nullptr, 0, nullptr);
    }, noteFlashEdgeFailure);
}

NXAPI int32_t KEraseFlash(int32_t) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        u8 one[4];
        putU32(one, 1);
        return RemotePFService(KERASE_FLASH, 0, one, 4, nullptr, 0, nullptr) == 0 ? 1 : 0;
    }, noteFlashEdgeFailure);
}

NXAPI uint32_t KProgramFlashMemory(uint32_t address, const void* data, uint32_t size) {
    return edgeValue(kW32GenFailure, [&]() -> uint32_t {
        if (!haveLink()) return kW32BadEnvironment;
        dwLastError.store(0);
        if (size > 0 && data == nullptr) return dwLastError.store(kW32InvalidParameter), kW32InvalidParameter;
        const u32 chunk = flashChunkBytes();
        if (chunk == 0 && size > 0) return dwLastError.store(kW32BadLength), kW32BadLength;
        const u8* p = static_cast<const u8*>(data);
        for (u32 done = 0; done < size;) {
            const u32 k = size - done < chunk ? size - done : chunk;
            if (RemotePFService(KPROGRAM_FLASH, address + done, p + done, k, nullptr, 0, nullptr) != 0) break;
            done += k;
        }
        return dwLastError.load();
    }, noteFlashEdgeFailure);
}

NXAPI uint32_t KReadFlashMemory(uint32_t address, void* buffer, uint32_t size) {
    return edgeValue(kW32GenFailure, [&]() -> uint32_t {
        if (!haveLink()) return kW32BadEnvironment;
        dwLastError.store(0);
        if (size > 0 && buffer == nullptr) return dwLastError.store(kW32InvalidParameter), kW32InvalidParameter;
        const u32 chunk = flashChunkBytes();
        if (chunk == 0 && size > 0) return dwLastError.store(kW32BadLength), kW32BadLength;
        u8* p = static_cast<u8*>(buffer);
        for (u32 done = 0; done < size;) {
            const u32 k = size - done < chunk ? size - done : chunk;
            u32 got = 0;
            if (RemotePFService(KREAD_FLASH, address + done, nullptr, k, p + done, k, &got) != 0) break;
            done += got;
            if (got < k) break;  // the CN gave fewer bytes: the read ends here
        }
        return dwLastError.load();
    }, noteFlashEdgeFailure);
}

NXAPI uint32_t KProgramFlash(const char* fileName, uint32_t address) {
    return edgeValue(kW32GenFailure, [&]() -> uint32_t {
        if (!haveLink()) return kW32BadEnvironment;
        dwLastError.store(0);
        if (fileName == nullptr) return dwLastError.store(kW32InvalidParameter), kW32InvalidParameter;
        // The chunk buffer first: nothing below may fail with the file open.
        const u32 chunk = flashChunkBytes();
        std::vector<u8> buf(chunk ? chunk : 1);
        const Win::FileHandle f = Win::createFile(Win::hostPath(fileName), Win::kGenericRead, Win::kOpenExisting,
                                                  Win::kFlagSequentialScan);
        if (f == Win::kInvalidFile) return dwLastError.store(Win::lastError()), dwLastError.load();
        u8 head[2] = {};
        u32 kept = 0;
        if (!Win::readFile(f, head, 2, &kept)) {
            dwLastError.store(Win::lastError());
            Win::closeFile(f);
            return dwLastError.load();
        }
        u32 at = address + kept;
        bool ok = chunk > 0 || kept == 0;
        if (!ok) dwLastError.store(kW32BadLength);
        while (ok) {
            u32 n = 0;
            if (!Win::readFile(f, buf.data(), chunk, &n)) {
                dwLastError.store(Win::lastError());
                ok = false;
                break;
            }
            if (n == 0) break;
            if (KProgramFlashMemory(at, buf.data(), n) != 0) {
                ok = false;
                break;
            }
            at += n;
        }
        if (ok && kept > 0) KProgramFlashMemory(address, head, kept);  // the head goes last
        Win::closeFile(f);
        return dwLastError.load();
    }, noteFlashEdgeFailure);
}

NXAPI uint32_t KProgramUIFlash(const void* data, uint32_t size) {
    return edgeValue(kW32GenFailure, [&]() -> uint32_t {
        if (!haveLink()) return kW32BadEnvironment;
        dwLastError.store(0);
        u32 a = 0;
        if (!uiArea(size, &a)) return dwLastError.load();
        if (FlashBlockErase(a) == 0) KProgramFlashMemory(a, data, size);
        return dwLastError.load();
    }, noteFlashEdgeFailure);
}

NXAPI uint32_t KReadUIFlash(void* buffer, uint32_t size) {
    return edgeValue(kW32GenFailure, [&]() -> uint32_t {
        if (!haveLink()) return kW32BadEnvironment;
        dwLastError.store(0);
        u32 a = 0;
        if (!uiArea(size, &a)) return dwLastError.load();
        return KReadFlashMemory(a, buffer, size);
    }, noteFlashEdgeFailure);
}

NXAPI uint32_t KGetFlashLastError(uint32_t* address) {
    return edgeValue(kW32GenFailure, [&]() -> uint32_t {
        if (address) *address = 0;
        if (!haveLink()) return kW32BadEnvironment;
        u8 out[8];
        if (!callExact(KGET_LAST_ERROR, 0, nullptr, 0, out, 8)) return dwLastError.load();
        if (address) *address = getU32(out + 4);
        return getU32(out);
    }, noteFlashEdgeFailure);
}

NXAPI uint32_t KGetBiosExtFlashAddress(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return addressRequest(KGET_BIOSEXT_ADDRESS);
    }, noteFlashEdgeFailure);
}
NXAPI uint32_t KGetLoaderFlashAddress(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return addressRequest(KGET_LOADER_ADDRESS);
    }, noteFlashEdgeFailure);
}

NXAPI uint32_t KGetUIFlashAddress(uint32_t* length) {
    return edgeValue(0, [&]() -> uint32_t {
        if (length) *length = 0;
        if (!haveLink()) return 0;
        u8 out[8];
        if (!callExact(KGET_UI_ADDRESS, 0, nullptr, 0, out, 8)) return 0;
        if (length) *length = getU32(out + 4);
        return getU32(out);
    }, noteFlashEdgeFailure);
}

NXAPI int32_t KBootPrgConfig(void) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        _iLRB_Max = 0;
        for (u32 m = 0; m < kPfModules; ++m) {
            if (!KGetSIMMInfoEx(m, &my__LRB_SIMM[m])) break;
            ++_iLRB_Max;
        }
        KGetMemoryAmount(&_iLRB_RAMTotKb, &_iLRB_FLASHTotKb);
        return dwLastError.load() == 0 ? 1 : 0;
    }, noteFlashEdgeFailure);
}
