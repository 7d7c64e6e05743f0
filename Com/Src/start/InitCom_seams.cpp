// Stand-in bodies of the start-up steps that later modules own (see
// InitCom.h). Each is weak: the owning module's definition replaces it. Each
// does the least that keeps start-up correct without that module.
//
// Callers: InitComunicationChannel, init_board and exit_board, once per
// start-up. Never: fail a start-up that would succeed with the real step.
#include "ChanInternal.h"
#include "InitCom.h"
#include "Kras.h"

#define NX_WEAK __attribute__((weak))

namespace {

// Opens a default client channel and records its id in s_ram.
u32 openDefault(u32 id, u32 requests, u32* slot, u32 failure) {
    if (*slot != kNoChannel) return 0;
    u32 h = kNoChannel;
    const u32 e = OpenClientChannel(id, 0, requests, openChanTimeoutMs(), &h);
    if (e != 0) return failure;
    *slot = h;
    return 0;
}

}  // namespace

// No board detection yet: a fresh area reports no LRB board (15).
NX_WEAK u32 InitPromsStruct(u32, u32) {
    GlobalLock g;
    if (gProc.PRam && gProc.PRam->bLRBId == 0) gProc.PRam->bLRBId = 15;
    return 0;
}
NX_WEAK void InitMemoryLatch() {}
NX_WEAK u32 InstallSharedDbase(u32, u32, const char*) { return 0; }
NX_WEAK u32 InstallKProgFlash() {
    return openDefault(5, 4, &gProc.PRam->hPortProgFlash, kErrInstallProgramFlashServerError);
}
NX_WEAK u32 InstallRemoteFileSystem() {
    return openDefault(1, 4, &gProc.PRam->hPortRemoteFileSystem, kErrInstallFileTransferServerError);
}
NX_WEAK u32 HostCloseFileSystem() { return 0; }
NX_WEAK u32 ModemConnTimeout() { return 0; }
// No battery RAM and no stored checksum yet: nothing to clear.
NX_WEAK void ResetStaticRamShared() {}
// No PC I/O port space: an absent port reads all bits set, a write is dropped.
NX_WEAK u32 pcPortIn(u32, u32 size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
NX_WEAK void pcPortOut(u32, u32, u32) {}
