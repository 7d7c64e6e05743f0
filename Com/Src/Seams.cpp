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

// Keyboard device: opened and closed by the key-matrix module.
u32 InstallSoftKey() { return 0; }
void ReleaseSoftKey() {}

// The data link's transmit queue, through the seam the data link installs
// (the "no link" one releases the packet). The packet is taken over.
u32 QueueTxPacket(u32 channel, u8* handle) { return dataLinkSeam().queueTx(channel, handle); }

// Checksum of retained data: kept by the checksum module.
void IncrUpdateCheck(u32, u32) {}

// The pre-NT memory-key device is not present on this system: every request
// fails, so the board base is reported as unavailable (4142).
bool memKeyRequest(u32, u32, u32* value) {
    if (value) *value = 0xFFFFFFFFu;
    return false;
}
