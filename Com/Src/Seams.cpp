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

// The pre-NT memory-key device: it answers the board window's physical base
// (function 0) when the board simulator has created a window for this
// namespace; every other request, and every request without a window, fails.
bool memKeyRequest(u32 function, u32, u32* value) {
    if (value) *value = 0xFFFFFFFFu;
    if (function != 0 || !Hw::present()) return false;
    if (value) *value = Hw::windowBase();
    return true;
}
