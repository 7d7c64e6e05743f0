// How the ring refresh reaches what other modules of the library provide: the
// key matrix (the function-key row, the keyboard device's analog samples) and
// the fast inputs, declared here as their modules define them.
//
// Callers: InitIO (ioInitFastInputs, once per start-up), the LRB inputs thread
// (every 20 ms).
// Never: include the library's public header (its declarations are the
// owning modules').
#include "NxTypes.h"

#include <cstdint>

extern "C" uint16_t GetKeyVal(uint8_t nKey);  // Softkey.cpp
u32 InitFastInputs();                          // Fastinp.cpp
// The keyboard device's two 16-bit analog samples (NT family); false when the
// device is not open or the read fails (Softkey.cpp).
bool kbdReadAnalogSamples(u16 samples[2]);

#define NX_WEAK __attribute__((weak))
// The operator-message ring, until its module is built in: nothing is posted.
extern "C" NX_WEAK __attribute__((visibility("default"))) void WriteSysErr(uint8_t, const char*, uint16_t) {}

u16 ioFunctionKeyRow() { return GetKeyVal(4); }
void ioInitFastInputs() { (void)InitFastInputs(); }
bool ioKbdReadSamples(u16 samples[2]) { return kbdReadAnalogSamples(samples); }
