// The system-error ring's inner steps (SysErr.cpp) for the start-up module
// and the tests; the exports are in NxCom3x.h.
// Never: call IncSystemErrorMessage without posting a message in the slot.
#pragma once

#include "ComInternal.h"

// Binds the ring of this process to the definitions just loaded (InitBoard,
// OpenBoard).
void ConnectSysErrHand();

// The next slot of the ring: the CN's on a link (MaxErrMSG when it gives
// none), else this process's counter, 0 to MaxErrMSG - 1 and round again.
int IncSystemErrorMessage();
