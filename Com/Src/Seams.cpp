// What later modules of the library provide, in the form they will keep: the
// keyboard device, the
// data link's transmit queue (through the data-link seam) and the checksum of
// retained data. Until those modules land each body here does the
// least that keeps every caller correct; the later module replaces the body
// and keeps the name.
//
// Callers: process attach and detach (Win_func), send_to_port (Com_1).
// Never: keep a packet handed to it (each one is released or passed on).
#include "ComInternal.h"
#include "DataLinkSeam.h"
#include "Defcn.h"
#include "Vars.h"

#include "Hardware.h"

#include <mutex>

// Keyboard device: opened and closed by the key-matrix module.
u32 InstallSoftKey() { return 0; }
void ReleaseSoftKey() {}

// The data link's transmit queue, through the seam the data link installs
// (the "no link" one releases the packet). The packet is taken over.
u32 QueueTxPacket(u32 channel, u8* handle) { return dataLinkSeam().queueTx(channel, handle); }

// Checksum of retained data: kept by the checksum module.
__attribute__((weak)) void IncrUpdateCheck(u32, u32) {}

// The pre-NT memory-key device: it answers the board window's physical base
// (function 0) when the board simulator has created a window for this
// namespace; every other request, and every request without a window, fails.
bool memKeyRequest(u32 function, u32, u32* value) {
    if (value) *value = 0xFFFFFFFFu;
    if (function != 0 || !Hw::present()) return false;
    if (value) *value = Hw::windowBase();
    return true;
}

// Byte sum of the checksummed ranges of area 0, until the checksum module
// defines CalcCheck (this body is weak and gives way to it). Ranges beyond
// what this process mapped count nothing.
extern "C" __attribute__((weak, visibility("default"))) uint32_t CalcCheck(void) {
    std::shared_lock<std::shared_mutex> lock(gDefcnLock);
    const u8* area = gProc.prfsh_cram[0];
    if (area == nullptr || gDefcn.CheckSumTab == nullptr) return 0;
    const u32 mapped = sharedAreaBytes(0);
    u32 sum = 0;
    for (const s_retain_tab* r = gDefcn.CheckSumTab; r->bValidate; ++r)
        for (u32 i = r->dwFirstOffset; i < r->dwLastOffset && i < mapped; ++i) sum += area[i];
    return sum;
}
