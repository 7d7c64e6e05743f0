// Fast inputs and the user ISR library: the module's state for the library's
// own callers and the tests (the exports are in NxCom3x.h).
//
// Callers: InitIO (InitFastInputs, at every I/O start-up), the
// tests. Never: touched outside the PLC runtime's cycle thread (no lock).
#pragma once

#include "ExportName.h"

#include "NxTypes.h"

#include <cstdint>

constexpr u32 kFastInputs = 4;
constexpr int kUsrIsrSystemVersion = 200;

// One fast input's interrupt record.
struct tagINTRPT {
    int bIEnable;  // 1: armed
    int bIEdge;    // the level that fires: 1 rising edge, 0 falling edge
    void* pUser;   // the handler's user value
};

// A handler of a fast input: called with the input number; no result.
using USRISRFUN = void (*)(int32_t input);

extern tagINTRPT IntRPT[kFastInputs];
extern u8 xIRSR;   // bits 0-3 pending, bits 4-7 the levels at the last poll
extern u8 xIEMR;   // bits 4-7 enabled, bits 0-3 falling edge armed
extern u8 xNUM[kFastInputs];
extern USRISRFUN pfUSRISRFun[kFastInputs];
extern void* pSlaveISRFunctions;

// Clears the pending bits (levels kept), xIEMR and the four records.
u32 InitFastInputs();
// Unloads the user ISR library (shutdown entry point first); only the
// handlers the library set are cleared.
void UsrIsrDLLDetach();
// Takes and releases the global lock (there is no interrupt to unhook).
void RemoveFastInputsIntHandler();
// True while a user ISR library is loaded.
bool usrIsrLibraryLoaded();

// Decorated export names of the module.
extern const ExportName kFastinpExports[];
extern const u32 kNumFastinpExports;
