// Installation of the definition database in one process: the definition
// text is read, checked against the shared reference text in s_ram (every
// process on this PC must use the same one), compiled, and then shared area 0
// and the PLC image ("RamData") are created or opened with the compiled limits
// and the query structures are built.
//
// Callers: InitBoard (first process, mode 1), OpenBoard (later processes,
// mode 0), the PLC runtime's start-up (mode 1); once per start-up, in the
// start-up thread. GetSharedFreeSpace from any thread.
//
//   mode 0: read the local file, compare it with the reference (4114 on the
//           first differing byte, the terminating NUL included), compile
//   mode 1: read the local file, make it the reference, compile
//   mode 2: definitions from the CN (Defcnsrv_remote.cpp): the CN's text
//           becomes the reference and the CN's addresses are stored; the
//           local file is compared with it and, when COM/RELOAD_DEFCN allows
//           ("1": the file is missing, "2": also when it differs), the
//           definition files are fetched from the CN and compared again;
//           area 0 only, no PLC image
//
// Invariants:
//  1. A process never uses an area 0 or image smaller than the limits of the
//     definition it compiled: a smaller existing mapping gives 4109 (area 0)
//     or 4110 (image), never a mapping past its end.
//  2. The reference text is written and compared under the global lock, so a
//     comparison never sees half a text.
// Never: compile a text other than the one just read or compared.
#include "Defcn.h"
#include "Edge.h"
#include "Defcnsrv_remote.h"
#include "Vars.h"

#include "QrEnv.h"

#include <cstring>

namespace {

constexpr u32 kModeCompare = 0;
constexpr u32 kModeLocal = 1;
constexpr u32 kModeRemote = 2;

// Reads the CN's text into the reader, leaves the tokenizer at its start and
// stores the CN's three values in s_ram.
u32 readRemoteText() {
    DefcnState& d = gDefcn;
    defcnClearReader();
    d.DefcnError = 0;
    u32 shared = 0, image = 0, freeSpace = 0;
    if (u32 e = GetRemoteDefcn(&shared, &image, &freeSpace)) return e;
    if (d.text.empty()) return kErrRemoteDefcnFileNotPresent;
    d.tok.pszCom = d.pszDefcn();
    d.tok.iCp = 0;
    d.defcn_len = static_cast<u32>(std::strlen(d.pszDefcn())) + 1;
    if (d.defcn_len > kDefcnBytes) return kErrTooManyDefinedResource;
    if (gProc.PRam == nullptr) return kErrInsufficientRamSpace;
    GlobalLock g;
    gProc.PRam->dwRemoteDefcnSharedAddress = shared;
    gProc.PRam->dwRemoteDefcnImageAddress = image;
    gProc.PRam->dwRemoteFreeSharedSpace = freeSpace;
    return 0;
}

// Reads the local file into the reader and leaves the tokenizer at its start.
u32 readLocalText(const char* file) {
    DefcnState& d = gDefcn;
    defcnClearReader();
    d.DefcnError = 0;
    u32 next = 0;
    if (u32 e = ReadDefcnFile(file, 0, &next)) return e;
    if (d.text.empty()) return kErrDefcnReadFileError;
    d.tok.pszCom = d.pszDefcn();
    d.tok.iCp = 0;
    d.defcn_len = static_cast<u32>(std::strlen(d.pszDefcn())) + 1;
    if (d.defcn_len > kDefcnBytes) return kErrDefinitionTooLong;
    return 0;
}

void freeImage() {
    FreeSharedArea(gProc.hRamData, gProc.PRamData);
    gProc.hRamData = nullptr;
    gProc.PRamData = nullptr;
    cram_image = nullptr;
}

u8* alignUp8(void* view) {
    auto a = reinterpret_cast<uintptr_t>(view);
    return reinterpret_cast<u8*>((a + 7) & ~static_cast<uintptr_t>(7));
}

u32 imageBytes() {
    if (gProc.hRamData == nullptr || gProc.PRamData == nullptr) return 0;
    const u32 size = Win::mappingSize(gProc.hRamData);
    const u32 slack = static_cast<u32>(alignUp8(gProc.PRamData) - static_cast<u8*>(gProc.PRamData));
    return size > slack ? size - slack : 0;
}

// Area 0 in this process, re-opened when the one mapped here is too small for
// the limits just compiled. True when it holds them.
bool ensureArea0(u32 limit) {
    if (gProc.VirtualSharedAddress[0] != nullptr && sharedAreaBytes(0) < limit) {
        GlobalLock g;
        Win::unmapView(gProc.VirtualSharedAddress[0]);
        Win::closeHandle(gProc.VirtualSharedHandle[0]);
        gProc.VirtualSharedAddress[0] = nullptr;
        gProc.VirtualSharedHandle[0] = nullptr;
        gProc.prfsh_cram[0] = nullptr;
        gProc.prfsh_bytes[0] = 0;
    }
    return CreateVirtualShared(0) == 0 && sharedAreaBytes(0) >= limit;
}

}  // namespace

u32 sharedAreaBytes(int id) {
    if (id < 0 || id >= kNumSharedAreas) return 0;
    if (gProc.VirtualSharedHandle[id] == nullptr || gProc.VirtualSharedAddress[id] == nullptr ||
        gProc.prfsh_cram[id] == nullptr)
        return 0;
    return gProc.prfsh_bytes[id];
}

u32 GetShrdDefcnSpaceInBytes() { return defcnSpaceBytes(); }

NXAPI uint32_t GetSharedFreeSpace(void) {
    return edgeValue(0, [&]() -> uint32_t {
        if (gProc.PrivateCOM_ComunicationChannel != 0)
            return gProc.PRam ? gProc.PRam->dwRemoteFreeSharedSpace : 0;
        const u32 used = GetShrdDefcnSpaceInBytes();
        return proms.vars_size > used ? proms.vars_size - used : 0;
    });
}

u32 InitDefcnPointer(const char* DefcnFileName, int bInitDbase) {
    if (u32 e = static_cast<u32>(bInitDbase) == kModeRemote ? readRemoteText() : readLocalText(DefcnFileName))
        return e;
    if (gProc.PRam == nullptr) return kErrInsufficientRamSpace;
    GlobalLock g;
    std::memcpy(gProc.PRam->defcn, gDefcn.pszDefcn(), gDefcn.defcn_len);
    return 0;
}

u32 CompareDefcn(const char* DefcnFileName, int bLocalDefcn) {
    if (u32 e = bLocalDefcn ? readLocalText(DefcnFileName) : readRemoteText()) return e;
    if (gProc.PRam == nullptr) return kErrInsufficientRamSpace;
    GlobalLock g;
    return std::memcmp(gProc.PRam->defcn, gDefcn.pszDefcn(), gDefcn.defcn_len) == 0 ? 0
                                                                                 : kErrDifferentDefcnSelected;
}

u32 InitSharedPtr(u8 bInitDbase) {
    if (gProc.PRam == nullptr) return kErrInsufficientRamSpace;
    const u32 areaLimit = gProc.PRam->MaxRamSharedOffSet;
    const u32 imageLimit = gProc.PRam->MaxImageOffSet;
    const bool area0 = ensureArea0(areaLimit);
    if (bInitDbase != kModeRemote) {
        if (!area0) {
            proms.vars_size = 0;
            return kErrInsufficientSharedSpace;
        }
        if (ENVGetProfileInt("COM", "PLC_IMAGE", 1) == 1) {
            if (gProc.PRamData != nullptr && imageBytes() < imageLimit) freeImage();
            if (gProc.PRamData == nullptr) {
                if (static_cast<u64>(imageLimit) + 8 > 0xFFFFFFFFu) return kErrInsufficientRamSpace;
                void* h = nullptr;
                u32 created = 0;
                void* view = CreateSharedArea("RamData", imageLimit + 8, &h, &created);
                if (view == nullptr) return kErrInsufficientRamSpace;
                gProc.PRamData = view;
                gProc.hRamData = static_cast<Win::Handle>(h);
            }
            cram_image = alignUp8(gProc.PRamData);
        } else {
            freeImage();
        }
    }
    const u32 space = GetShrdDefcnSpaceInBytes();
    if (space < proms.vars_size) proms.vars_size = space;
    return 0;
}

u32 InstallSharedDbase(u32 bInitDbase, u32 bInitRetainTab, const char* pDefcnName) {
    const u32 mode = bInitDbase & 0xFF;
    FreeDefcnInfo();
    if (mode > kModeRemote) return kErrFunctionNotImplemented;
    u32 e = 0;
    if (mode != kModeCompare && (e = InitDefcnPointer(pDefcnName, static_cast<int>(mode)))) return e;
    if (mode != kModeLocal && (e = CompareDefcn(pDefcnName, 1))) {
        if (mode == kModeCompare) return e;
        if (e != kErrDifferentDefcnSelected && e != kErrDefcnFileNotPresent) return e;
        char reload[260] = {};
        if (ENVGetString("COM", "RELOAD_DEFCN", reload) != 0) return e;
        const bool whenMissing = std::strcmp(reload, "1") == 0, always = std::strcmp(reload, "2") == 0;
        if (!whenMissing && !always) return e;
        if (whenMissing && e == kErrDifferentDefcnSelected) return e;
        if (CopyRemoteDefcn() != 0) return e;
        if ((e = CompareDefcn(pDefcnName, 1))) return e;
    }
    gDefcn.cramCompact = proms.cram_compact;
    e = syntax();
    FreeDefineList();
    if (e) return e;
    if ((e = InitSharedPtr(static_cast<u8>(mode)))) return e;
    return defcnBuildQueries(bInitRetainTab != 0);
}
