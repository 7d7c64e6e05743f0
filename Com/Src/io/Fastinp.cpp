// Fast inputs and the user ISR library: a small software interrupt
// controller over the four fast inputs. The PLC runtime polls it every cycle
// (UpdateUsrIsrControl); each level change that matches an armed input's edge
// runs that input's handler once, inside the poll. Handlers are set per input
// (SetIsrTaratura) or all four at once by a user ISR library named by the
// setting CHA.PATH/ISRDLL (InitUsrIsrDll).
//
// Callers: the PLC runtime's cycle thread (poll, arming, queries, handlers),
// InitIO (InitFastInputs, once per start-up).
// How often: the poll once per PLC cycle; the library load once.
//
// Interrupt state (xIRSR: bits 0-3 pending, 4-7 levels of the last poll):
//
//     disarmed --IsrSetupMode 1..4--> armed --edge seen (poll)--> pending
//        ^                                                          |
//        +---------- FastInputsISRHandler: counts, disarms, runs ----+
//
// Invariants:
//  1. A handler runs only while its input is armed, at most once per arming.
//  2. Handlers of one poll run one after the other, input 0 first.
//  3. Unloading the library clears only the handlers the library set; the
//     handlers set by SetIsrTaratura survive a failed or repeated load.
//  4. The library is loaded from an absolute path only (a bare name would be
//     looked up along the loader's search path, a relative one in whatever the
//     working directory is).
// Never: take a lock of its own (the caller's thread owns this state); call a
// library entry point that was not found.
#include "Fastinp.h"

#include "Edge.h"
#include "ComInternal.h"
#include "Iotab.h"
#include "NxCom3x.h"
#include "QrEnv.h"
#include "Win32.h"

#include <cstdio>
#include <string>

tagINTRPT IntRPT[kFastInputs] = {};
u8 xIRSR = 0;
u8 xIEMR = 0;
u8 xNUM[kFastInputs] = {};
USRISRFUN pfUSRISRFun[kFastInputs] = {};
void* pSlaveISRFunctions = nullptr;

const ExportName kFastinpExports[] = {
    NX_EXPORT_CALL(UpdateUsrIsrControl, 0),
    NX_EXPORT_CALL(IsrSetupMode, 8),
    NX_EXPORT_CALL(SetIsrTaratura, 12),
    NX_EXPORT_CALL(IsrReadInput, 4),
    NX_EXPORT_CALL(IsrGetEdge, 4),
    NX_EXPORT_CALL(IsrGetUserP, 4),
    NX_EXPORT_CALL(InitUsrIsrDll, 4),
    NX_EXPORT_CALL(InstallFastInputsIntHandler, 0),
};
const u32 kNumFastinpExports = sizeof kFastinpExports / sizeof kFastinpExports[0];

namespace {

using GetSystemVersionFn = int32_t (*)(void*);
using VoidIntFn = int32_t (*)();
using VoidFn = void (*)();

void* hUsrIsrDll = nullptr;
VoidFn pfUSRISREnable = nullptr;
VoidFn pfUSRISRShutdown = nullptr;
USRISRFUN pfLibraryIsr = nullptr;  // the library's "UsrISRFun", as set on the inputs

constexpr u32 kMessageChars = 100;
constexpr u32 kPathChars = 260;

// A message to the system-error ring (task 0, code 0) and the console.
void usrIsrMessage(const char* format, int value = 0) {
    char text[kMessageChars];
    std::snprintf(text, sizeof text, format, value);
    WriteSysErr(0, text, 0);
    Win::consolePrintf("\n%s", text);
}

// FastInputsISRHandler: runs the handlers of the pending inputs.
void FastInputsISRHandler() {
    const u8 pending = xIRSR & 0x0F;
    if (pending == 0) return;
    xIRSR = static_cast<u8>(xIRSR & ~pending);
    xIEMR = static_cast<u8>(xIEMR & ~(pending << 4));
    for (u32 i = 0; i < kFastInputs; ++i) {
        if (!(pending & (1u << i))) continue;
        ++xNUM[i];
        IntRPT[i].bIEnable = 0;
        if (pfUSRISRFun[i]) pfUSRISRFun[i](static_cast<int32_t>(i));
    }
}

bool validInput(int32_t input) { return input >= 0 && input < static_cast<int32_t>(kFastInputs); }

void* entry(const char* name) { return Win::libraryFunction(hUsrIsrDll, name); }

}  // namespace

u32 InitFastInputs() {
    xIRSR &= 0xF0;
    xIEMR = 0;
    for (tagINTRPT& r : IntRPT) r = tagINTRPT{0, 0, nullptr};
    return 0;
}

void RemoveFastInputsIntHandler() { GlobalLock g; }

bool usrIsrLibraryLoaded() { return hUsrIsrDll != nullptr; }

void UsrIsrDLLDetach() {
    if (pfUSRISRShutdown) pfUSRISRShutdown();
    pfUSRISRShutdown = nullptr;
    pfUSRISREnable = nullptr;
    if (pfLibraryIsr)
        for (USRISRFUN& f : pfUSRISRFun)
            if (f == pfLibraryIsr) f = nullptr;
    pfLibraryIsr = nullptr;
    if (hUsrIsrDll) Win::freeLibrary(hUsrIsrDll);
    hUsrIsrDll = nullptr;
}

NXAPI void UpdateUsrIsrControl(void) {
    edgeVoid([&] {
        if (pfUSRISREnable) pfUSRISREnable();
        const u16* word = pwSimFastInputs[0];
        if (word == nullptr) return;
        const u8 levels = *reinterpret_cast<const u8*>(word) & 0x0F;  // the word's first byte
        const u8 changed = static_cast<u8>(((xIRSR >> 4) ^ levels) & 0x0F);
        xIRSR = static_cast<u8>((xIRSR & 0x0F) | (levels << 4));
        for (u32 i = 0; i < kFastInputs; ++i) {
            if (!(changed & (1u << i))) continue;
            const int level = (levels >> i) & 1;
            if (IntRPT[i].bIEnable == 1 && level == IntRPT[i].bIEdge) {
                xIRSR = static_cast<u8>(xIRSR | (1u << i));
                FastInputsISRHandler();
            }
        }
    });
}

NXAPI int32_t IsrSetupMode(int32_t input, int32_t mode) {
    return edgeValue(0, [&]() -> int32_t {
        if (!validInput(input) || mode < 0 || mode > 4) return 0;
        const u32 bit = 1u << input;
        tagINTRPT& r = IntRPT[input];
        if (mode == 0) {
            xIEMR = static_cast<u8>(xIEMR & ~(bit << 4));
            r.bIEnable = 0;
            return 0;
        }
        int edge = r.bIEdge;
        if (mode == 2) edge = 1;
        else if (mode == 3) edge = 0;
        else if (mode == 4) edge = r.bIEdge ? 0 : 1;
        edge = edge ? 1 : 0;
        xIRSR = static_cast<u8>(xIRSR & ~bit);
        if (edge == 0) xIEMR = static_cast<u8>(xIEMR | bit);
        else xIEMR = static_cast<u8>(xIEMR & ~bit);
        xIEMR = static_cast<u8>(xIEMR | (bit << 4));
        r.bIEnable = 1;
        r.bIEdge = edge;
        return 0;
    });
}

NXAPI int32_t SetIsrTaratura(USRISRFUN handler, void* user, uint8_t input) {
    return edgeValue(0, [&]() -> int32_t {
        if (input < kFastInputs) {
            pfUSRISRFun[input] = handler;
            IntRPT[input].pUser = user;
            IntRPT[input].bIEnable = 0;
            IntRPT[input].bIEdge = 0;
        }
        return input;
    });
}

NXAPI int32_t IsrReadInput(int32_t input) {
    return edgeValue(0, [&]() -> int32_t {
        if (!validInput(input)) return 0;
        return (xIRSR >> (4 + input)) & 1;
    });
}

NXAPI int32_t IsrGetEdge(int32_t input) {
    return edgeValue(0, [&]() -> int32_t {
        return validInput(input) ? IntRPT[input].bIEdge : 0;
    });
}

NXAPI void* IsrGetUserP(int32_t input) {
    return edgeValue(nullptr, [&]() -> void* {
        return validInput(input) ? IntRPT[input].pUser : nullptr;
    });
}

NXAPI void InstallFastInputsIntHandler(void) { edgeVoid([&] { GlobalLock g; }); }

NXAPI int32_t InitUsrIsrDll(void* slaveFunctions) {
    return edgeValue(0, [&]() -> int32_t {
        pSlaveISRFunctions = slaveFunctions;
        UsrIsrDLLDetach();
        char path[kPathChars] = {};
        if (envGetStringSized("CHA.PATH", "ISRDLL", path, sizeof path) != 0) return 0;
        const std::string host = Win::hostPath(path);
        if (host.empty() || host[0] != '/') {
            usrIsrMessage("USRISR DLL LoadLibrary() Error %d", static_cast<int>(Win::kErrorInvalidParameter));
            return 0;
        }
        hUsrIsrDll = Win::loadLibrary(host);
        if (hUsrIsrDll == nullptr) {
            usrIsrMessage("USRISR DLL LoadLibrary() Error %d", static_cast<int>(Win::lastError()));
            return 0;
        }
        auto version = reinterpret_cast<GetSystemVersionFn>(entry("GetSystemVersion"));
        if (version == nullptr) {
            usrIsrMessage("USRISR DLL GetSystemVersion() GetProc error");
            UsrIsrDLLDetach();
            return 0;
        }
        if (version(pSlaveISRFunctions) != kUsrIsrSystemVersion) {
            usrIsrMessage("USRISR DLL Incorrect version");
            UsrIsrDLLDetach();
            return 0;
        }
        auto init = reinterpret_cast<VoidIntFn>(entry("UsrISRInitSubsystem"));
        if (init == nullptr) {
            usrIsrMessage("USRISR DLL InitSubsystem() GetProc error");
            UsrIsrDLLDetach();
            return 0;
        }
        if (const int32_t e = init(); e != 0) {
            usrIsrMessage("USRISR DLL InitSubsystem Error %d", e);
            UsrIsrDLLDetach();
            return 0;
        }
        pfUSRISREnable = reinterpret_cast<VoidFn>(entry("UsrISREnable"));
        pfUSRISRShutdown = reinterpret_cast<VoidFn>(entry("UsrISRShutdownSubsystem"));
        pfLibraryIsr = reinterpret_cast<USRISRFUN>(entry("UsrISRFun"));
        if (pfLibraryIsr)  // without one the inputs keep the handlers they have
            for (USRISRFUN& f : pfUSRISRFun) f = pfLibraryIsr;
        return 1;
    });
}
