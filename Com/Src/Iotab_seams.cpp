// Stand-ins of the ring refresh calls that the I/O table uses, until the ring
// refresh module is built into the library: each is weak and gives way to the
// module's own. Without them there is no ring: the presence checks report the
// boards absent and no entry reaches a refresh table.
//
// Callers: the table check (Iotab_check.cpp), once per table.
// Never: touch a register.
#include "Iorfsh.h"

#define NX_WEAK __attribute__((weak))

NX_WEAK bool ioLrbMapped() { return false; }
NX_WEAK bool ioRingPresent() { return false; }
NX_WEAK u16 ringTransaction(u16, u16, u16* status) {
    if (status) *status = 0;
    return kIoErrRingOpen;
}
NX_WEAK u16 ringReadData() { return 0; }
NX_WEAK i32 IORfshDec(u8, u8, u8, u16, u16, u8, i32, u32) { return 0; }
NX_WEAK void ioSetErrorWords(u16, u16, u16) {}
