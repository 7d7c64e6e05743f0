// Board-variable start-up (Priv.cpp): what the start-up module, the format of
// the shared memory and the tests call.
//
// Callers: InitBoard (init_board_vars, once, for the local channel type),
// InitBoard and OpenBoard (InitCNInit, once per process), FormatShared
// (ResetStaticRamShared, under the global lock).
// Never: called with the definition lock held.
#pragma once

#include "NxTypes.h"

// Gives the shared variables their start values (area 0 cleared, the
// retained variables back, the PLC image equal to area 0): 0 or 4109.
u32 init_board_vars();
// Clears the retained data (battery RAM, stored checksum); under the global
// lock.
void ResetStaticRamShared();
// Opens this process's CN start-up signal "S_CNMBox".
void InitCNInit();
