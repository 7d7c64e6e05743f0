// What later modules of the library provide, in the form they will keep: the
// start-up's exit_board and server exit request, the keyboard device, the
// channel locks and sync channels, the local partner channels and the data
// link's transmit queue. Until those modules land each body here does the
// least that keeps every caller correct; the later module replaces the body
// and keeps the name.
//
// Callers: process attach and detach (Win_func), send_to_port (Com_1).
// Never: keep a packet handed to it (each one is released or passed on).
#include "ComInternal.h"

// Start-up and shut-down: nothing is open yet that exit_board would close.
u32 exit_board() { return 0; }

// Asks the LRB refresh server to exit; the pause that gives it time to see the
// request is made with the global lock released.
NXAPI void SetLRBServerExitRequest(void) {
    {
        GlobalLock g;
        if (gProc.PRam == nullptr) return;
        gProc.PRam->bLRBServerExitRequest = 1;
        gProc.PRam->bLRBServerPresent = 0;
    }
    GlobalLockSuspend unlocked;
    Win::sleepMs(1000);
}

// Keyboard device: opened and closed by the key-matrix module.
u32 InstallSoftKey() { return 0; }
void ReleaseSoftKey() {}

// Channel locks and sync channels: no channel is open until channels land.
void CloseChannelsCriticalSection() {}
u32 FreeComSyncChannel() {
    threadState().hTlsComSync = kDefaultSyncChannel;
    return 0;
}

// Local partner channels and the data link: until they land no port is ready
// on that route. The packet is taken over, as the real ones do.
u32 SendToServerChannel(u8* handle, u32) {
    release_packet(handle);
    return kErrPortNotReady;
}
u32 SendToClientChannel(u8* handle, u32) {
    release_packet(handle);
    return kErrPortNotReady;
}
u32 QueueTxPacket(u32, u8* handle) {
    release_packet(handle);
    return kErrPortNotReady;
}

// The pre-NT memory-key device is not present on this system: every request
// fails, so the board base is reported as unavailable (4142).
bool memKeyRequest(u32, u32, u32* value) {
    if (value) *value = 0xFFFFFFFFu;
    return false;
}
