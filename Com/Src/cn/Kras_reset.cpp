// The reset of the CN and the format of the shared memory: KRasResetCPU (and
// its twin ResetCPU), KRasXResetCPU and FormatShared.
//
// Callers: the control's set-up and maintenance programs, rarely (a reset or a
// format a session at most); any thread.
//
// Reset (KRasResetCPU, remote):
//   FreezeChannels (every channel lock taken by this thread, so no other
//   request runs; the services below take channel 0's lock again, re-entrant)
//   -> HostCloseFileSystem -> RESET_CPU (5,000 ms, no reply awaited)
//   -> code 0xFF: done. Else: pause COM/WAITRESETINIT, ForceSync(1, 0), then
//      CHECK_HOST_CONNECTION until the CN answers (its first request finds the
//      link reset and reopens channel 0); code 2 also two more answers,
//      CompareDefcn against the CN's definitions (the process's init_board
//      error) and the shared sync channel opened again
//   -> the flash and file-system channels opened again where the reset broke
//      them -> UnFreezeChannels
// Format (FormatShared): remote FORMAT_SHARED_MEMORY, then
// CHECK_HOST_CONNECTION until the CN answers within one budget of 30,000 ms,
// each check waiting only what is left of it; local: area 0 and the PLC
// image zeroed under the global lock, the retained data cleared, "CNSTATUS"
// 65, drives F and G formatted.
// Invariants:
//  1. Every path out of a reset leaves the channels unfrozen.
//  2. The format's wait never passes its budget by more than one request's
//     own reply handling.
// Never: hold the global lock across a request; unfreeze twice.
#include "Kras.h"

#include "Edge.h"
#include "ChanInternal.h"
#include "DataLink.h"
#include "Priv.h"
#include "SrvFt.h"
#include "SrvPFlsh.h"
#include "QrEnv.h"
#include "Vars.h"

#include <atomic>
#include <cstring>

namespace {

constexpr u32 kFormatBudgetMs = 30000;
constexpr u8 kResetNoWait = 0xFF;
constexpr u8 kResetCompareDefinitions = 2;
constexpr u32 kDriveF = 1u << 5;
constexpr u32 kDriveG = 1u << 6;

std::atomic<u32> gFormatBudgetMs{kFormatBudgetMs};

// Leaves the channels unfrozen on every path out of a reset.
struct Frozen {
    ~Frozen() { UnFreezeChannels(); }
};

// A default channel that the reset broke (link reset, or no longer open) is
// forgotten so that its installer opens it again.
void forgetBroken(u32* slot) {
    const u32 h = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!validRecord(h)) return;
    bool broken;
    {
        GlobalLock g;
        const s_chan& c = chanRec(h);
        broken = c.ChannelError == kErrLinkReset || c.ChannelStatus != kStatusOpen;
    }
    if (!broken) return;
    CloseClientChannel(h, kNoLimit);  // frees the record at once after a link reset
    __atomic_store_n(slot, kNoChannel, __ATOMIC_RELEASE);
}

// The shared sync channel, opened again with its own mode and request count.
void reopenSyncChannel() {
    u32* slot = &gProc.PRam->hPortComSync;
    const u32 h = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!validRecord(h)) return;
    u32 mode, requests;
    bool open;
    {
        GlobalLock g;
        const s_chan& c = chanRec(h);
        mode = static_cast<u32>(c.ChannelMode);
        requests = c.MaxAvailableRequest > 0 ? static_cast<u32>(c.MaxAvailableRequest) : 4;
        open = c.ChannelStatus == kStatusOpen && c.ChannelError != kErrLinkReset;
    }
    if (open) CloseClientChannel(h, kNoLimit);
    u32 nh = kNoChannel;
    if (OpenClientChannel(chanIdOf(h), mode, requests, kNoLimit, &nh) == 0)
        __atomic_store_n(slot, nh, __ATOMIC_RELEASE);
}

// A check that fails at once (channel 0 being reopened) is not repeated in a
// tight loop.
constexpr u32 kCheckPauseMs = 100;

void waitForCn() {
    while (HostCheckConnection(0) == 0) Win::sleepMs(kCheckPauseMs);
}

u32 resetCpu(u32 code, bool waitForTheCn) {
    if (localMode()) return 0;
    if (u32 e = FreezeChannels()) return e;
    Frozen frozen;
    HostCloseFileSystem();
    const u8 c = static_cast<u8>(code);
    const u32 r = RemoteService(RESET_CPU, &c, 1, nullptr, 0, kResetCpuTimeoutMs);
    if (!waitForTheCn) return r;
    if (r != 0 && r != kErrTimeoutExpired) return r;
    u32 result = 0;
    if (c != kResetNoWait) {
        const i32 pause = ENVGetProfileInt("COM", "WAITRESETINIT", 1000);
        Win::sleepMs(pause > 0 ? static_cast<u32>(pause) : 0);
        ForceSync(1, 0);
        waitForCn();
        if (c == kResetCompareDefinitions) {
            waitForCn();
            waitForCn();
            result = CompareDefcn("", 0);
            gProc.PrivateCOM_init_board_ERROR = result;
            reopenSyncChannel();
        }
    }
    forgetBroken(&gProc.PRam->hPortProgFlash);
    forgetBroken(&gProc.PRam->hPortRemoteFileSystem);
    InstallKProgFlash();
    InstallRemoteFileSystem();
    return result;
}

// Zeroes at most `bytes` of a view whose mapping ends at `end`.
void zeroWithin(u8* base, u64 bytes, const u8* end) {
    if (base == nullptr || end <= base) return;
    const u64 room = static_cast<u64>(end - base);
    std::memset(base, 0, bytes < room ? bytes : room);
}

u32 formatLocal() {
    {
        GlobalLock g;
        const s_ram& ram = *gProc.PRam;
        if (u8* a0 = gProc.prfsh_cram[0]) {
            const u32 room = sharedAreaBytes(0);
            zeroWithin(a0, static_cast<u64>(ram.MaxRamSharedOffSet) + 1, a0 + room);
        }
        if (cram_image != nullptr && gProc.PRamData != nullptr) {
            const u8* end = static_cast<const u8*>(gProc.PRamData) + static_cast<u64>(ram.MaxImageOffSet) + 8;
            zeroWithin(cram_image, static_cast<u64>(ram.MaxImageOffSet) + 1, end);
        }
        ResetStaticRamShared();
        s_reg reg{};
        if (get_reg_by_name("CNSTATUS", &reg) == 0) write_regdword(&reg, 0, 65);
    }
    const u32 drives = HostGetLogicalDrives();
    for (const auto& [bit, name] : {std::pair<u32, const char*>{kDriveF, "F:"}, {kDriveG, "G:"}})
        if ((drives & bit) && HostFormat(name, 0) == 0) return kErrFormatSharedDriveError;
    return 0;
}

u32 formatRemote() {
    if (u32 e = RemoteService(FORMAT_SHARED_MEMORY, nullptr, 0, nullptr, 0, kServiceTimeoutMs)) return e;
    const Deadline d(gFormatBudgetMs.load());
    for (;;) {
        const u32 left = d.leftMs();
        if (left == 0) return kErrTimeoutExpired;
        if (HostCheckConnection(left) != 0) return 0;
        pauseUntil(kCheckPauseMs, d);
    }
}

}  // namespace

void setFormatSharedBudgetMs(u32 ms) { gFormatBudgetMs.store(ms == 0 ? kFormatBudgetMs : ms); }

NXAPI uint32_t KRasResetCPU(uint32_t code) {
    return edgeCode([&]() -> uint32_t {
        return resetCpu(code, true);
    });
}
NXAPI uint32_t ResetCPU(uint32_t code) {
    return edgeCode([&]() -> uint32_t {
        return resetCpu(code, true);
    });
}
NXAPI uint32_t KRasXResetCPU(uint32_t code) {
    return edgeCode([&]() -> uint32_t {
        return resetCpu(code, false);
    });
}

NXAPI uint32_t FormatShared(void) {
    return edgeCode([&]() -> uint32_t {
        if (gProc.PRam == nullptr) return kErrNotInizializedResource;
        return localMode() ? formatLocal() : formatRemote();
    });
}
