// What later modules of the library provide, in the form they will keep: the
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

// The data link's transmit queue, through the seam the data link installs
// (the "no link" one releases the packet). The packet is taken over.
u32 QueueTxPacket(u32 channel, u8* handle) { return dataLinkSeam().queueTx(channel, handle); }

// The pre-NT memory-key device, played by the board simulator (Hardware.h:
// base, key rows, filter mask); every request fails without a window.
bool memKeyRequest(u32 function, u32 argument, u32* value) { return Hw::memKeyCall(function, argument, value, nullptr); }
