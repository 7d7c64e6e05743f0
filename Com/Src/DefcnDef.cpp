// The definition database's per-process state, the exported offset-table
// pointers of the path registers, and the whole compile steps that nxdefcn,
// the tests, the fuzz targets and the benchmarks run (read or take a text,
// compile, check the top-level names, build the name tree, the path registers
// and the ranges) without touching the shared areas.
//
// Callers: every Defcnsrv module (state); tools and tests (the steps), once per
// definition.
// Never: leave a half-built database reachable after a failed step (every
// failure leaves the process's tables freed or complete).
#include "Defcn.h"

#include <cstdlib>
#include <cstring>

DefcnState gDefcn;
std::shared_mutex gDefcnLock;

uint32_t* _PathRegsSlow = nullptr;
uint32_t* _PathRegsFast = nullptr;
uint32_t* _BaseRegsSlow = nullptr;
uint32_t* _BaseRegsFast = nullptr;

namespace {

u32 compileLoaded(bool withRanges) {
    DefcnState& d = gDefcn;
    d.tok.pszCom = d.pszDefcn;
    d.tok.iCp = 0;
    u32 r = syntax();
    FreeDefineList();
    if (r) return r;
    if (SearchFirstLevelAmbiguous()) return kErrAmbiguousPathDefinition;
    if ((r = InitDefcnSearcher())) return r;
    if ((r = CreateTree())) return r;
    if (withRanges && (r = GetRetainAddr())) return r;
    return 0;
}

}  // namespace

u32 defcnCompileFile(const char* path, bool withRanges) {
    FreeDefcnInfo();
    defcnClearReader();
    gDefcn.DefcnError = 0;
    u32 next = 0;
    if (u32 r = ReadDefcnFile(path, 0, &next)) return r;
    gDefcn.defcn_len = static_cast<u32>(std::strlen(gDefcn.pszDefcn)) + 1;
    return compileLoaded(withRanges);
}

u32 defcnCompileText(std::string_view text, bool withRanges) {
    FreeDefcnInfo();
    defcnClearReader();
    DefcnState& d = gDefcn;
    d.DefcnError = 0;
    d.pszDefcn = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (!d.pszDefcn) return kErrInsufficientRamSpace;
    if (!text.empty()) std::memcpy(d.pszDefcn, text.data(), text.size());
    d.defcn_len = static_cast<u32>(text.size() + 1);
    for (char c : text) {
        d.dwDefcnCheckSum += static_cast<u8>(c);
        if (c == '\n') ++d.iMaxLine;
    }
    return compileLoaded(withRanges);
}
