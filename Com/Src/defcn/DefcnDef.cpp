// The definition database's per-process state, the exported offset-table
// pointers of the path registers, the registry of the modules told when the
// tables are freed, and the whole compile steps that nxdefcn, the tests, the
// fuzz targets and the benchmarks run (read or take a text, compile, check the
// top-level names, build the name tree, the path registers and the ranges)
// without touching the shared areas.
//
// Callers: every Defcnsrv module (state); the I/O table and the PLC refresh
// (registration, once); tools and tests (the steps), once per definition.
// Never: leave a half-built database reachable after a failed step (every
// failure leaves the process's tables freed or complete).
#include "Defcn.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

DefcnState gDefcn;
std::shared_mutex gDefcnLock;

uint32_t* _PathRegsSlow = nullptr;
uint32_t* _PathRegsFast = nullptr;
uint32_t* _BaseRegsSlow = nullptr;
uint32_t* _BaseRegsFast = nullptr;

namespace {

// Filled front to back, never emptied: constant-initialised and lock-free, so
// it serves FreeDefcnInfo also during the process's own shut-down.
std::atomic<DefcnFreeListener> gFreeListeners[kDefcnMaxFreeListeners] = {};

}  // namespace

void defcnOnFree(DefcnFreeListener listener) {
    if (listener == nullptr) return;
    for (std::atomic<DefcnFreeListener>& slot : gFreeListeners) {
        DefcnFreeListener cur = slot.load(std::memory_order_acquire);
        while (cur == nullptr)
            if (slot.compare_exchange_weak(cur, listener, std::memory_order_acq_rel)) return;
        if (cur == listener) return;
    }
    // A fixed set of modules registers; more than the registry holds is a
    // fault of the build itself, never of the input.
    std::fputs("NxCom3x: too many listeners of the definition release\n", stderr);
    std::abort();
}

u32 defcnFreeListeners(DefcnFreeListener* out, u32 max) {
    u32 n = 0;
    for (const std::atomic<DefcnFreeListener>& slot : gFreeListeners) {
        const DefcnFreeListener fn = slot.load(std::memory_order_acquire);
        if (fn == nullptr || n >= max) break;
        out[n++] = fn;
    }
    return n;
}

void defcnSetRangeCountLines(bool on) { gDefcn.printRangeCounts = on; }

u32 defcnBuildQueries(bool withRanges) {
    if (const int v = defcnFirstAmbiguousVar(); v >= 0) return defcnPlaceEntryError(kErrAmbiguousPathDefinition, v);
    if (u32 r = InitDefcnSearcher()) return r;
    if (u32 r = CreateTree()) return r;
    if (withRanges)
        if (u32 r = GetRetainAddr()) return r;
    return 0;
}

namespace {

u32 compileLoaded(bool withRanges) {
    DefcnState& d = gDefcn;
    d.tok.pszCom = d.pszDefcn();
    d.tok.iCp = 0;
    const u32 r = syntax();
    FreeDefineList();
    return r ? r : defcnBuildQueries(withRanges);
}

}  // namespace

u32 defcnCompileFile(const char* path, bool withRanges) {
    FreeDefcnInfo();
    defcnClearReader();
    gDefcn.DefcnError = 0;
    u32 next = 0;
    if (u32 r = ReadDefcnFile(path, 0, &next)) return r;
    if (gDefcn.text.empty()) return kErrDefcnReadFileError;
    gDefcn.defcn_len = static_cast<u32>(std::strlen(gDefcn.pszDefcn())) + 1;
    return compileLoaded(withRanges);
}

u32 defcnCompileText(std::string_view text, bool withRanges) {
    FreeDefcnInfo();
    defcnClearReader();
    DefcnState& d = gDefcn;
    d.DefcnError = 0;
    // A NUL would end the text early: refused on its line, as in a file.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
        u32 line = 1;
        for (size_t i = 0; i < nul; ++i) line += text[i] == '\n';
        return defcnPlaceTextError(kErrExpectedDefinitionSymbol, line);
    }
    try {
        std::vector<char>(text.size() + 1, 0).swap(d.text);
        if (!text.empty()) std::memcpy(d.text.data(), text.data(), text.size());
    } catch (...) {
        return kErrInsufficientRamSpace;
    }
    d.defcn_len = static_cast<u32>(text.size() + 1);
    for (char c : text) {
        d.dwDefcnCheckSum += static_cast<u8>(c);
        if (c == '\n') ++d.iMaxLine;
    }
    return compileLoaded(withRanges);
}

namespace {

const char* kindName(int t) {
    switch (t) {
    case kTypString: return "string";
    case kTypByte: return "byte";
    case kTypWord: return "word";
    case kTypDword: return "dword";
    case kTypDouble: return "double";
    case kTypStruct: return "struct";
    case kTypUnion: return "union";
    case kTypVar: return "var";
    default: return "?";
    }
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    out += line;
}

}  // namespace

std::string defcnDumpText() {
    std::shared_lock<std::shared_mutex> lock(gDefcnLock);
    const DefcnState& d = gDefcn;
    std::string out;
    appendf(out, "checksum 0x%08X\n", d.dwDefcnCheckSum);
    appendf(out, "lines %d\n", d.iMaxLine);
    appendf(out, "image %u\nshared %u\nspace %u\n", d.maxImageOffSet, d.maxRamSharedOffSet, d.varsEndBytes);
    if (!d.DefcnTab) return out + "no table\n";
    appendf(out, "entries %d first-variable %d\n", d.iMaxSym + 1, d.iFirSecVar);
    appendf(out, "%5s %-19s %-6s %10s %10s %10s %10s %10s %5s %6s %5s %5s %4s %3s\n", "idx", "name", "kind",
            "offset", "size", "stride", "total", "count", "align", "attr", "def", "next", "breg", "dup");
    for (int i = 0; i <= d.iMaxSym; ++i) {
        const sym& e = d.DefcnTab[i];
        appendf(out, "%5d %-19s %-6s %10u %10u %10u %10u %10u %5u 0x%04X %5d %5d %4d %3d\n", i, e.szNam,
                kindName(e.iTyp), e.iOff, e.iSiz, e.iAlignSiz, e.iTotalSiz, e.iMax, e.iMaxVarSiz, e.iMemType,
                e.iDef, e.iNex, e.iBaseReg, e.iDuplicated);
    }
    appendf(out, "path-registers %d\n", d.NPathRegs);
    for (int n = 1; n <= d.NPathRegs && !d.PathRegsInfo.empty(); ++n) {
        const s_pathreg_info& p = d.PathRegsInfo[n];
        appendf(out, "  %d %s sym %d attr 0x%04X path-offset %u base-offset %u chain", n, p.szNam.c_str(),
                p.iSym, p.iMemType, d.IntPathRegsSlow[n], d.IntBaseRegsSlow[n]);
        for (int k = 0; k < d.BaseRegsInfo[n].iNBaseReg; ++k) appendf(out, " %d", d.BaseRegsInfo[n].iBaseReg[k]);
        out += "\n";
    }
    for (const s_duplicated_path& p : d.duplicatedPaths)
        appendf(out, "ambiguous %s %d\n", p.szNam, p.iDuplicated);
    if (const s_retain_tab* t = d.RetainTab())
        for (const s_retain_tab* r = t; r->bValidate; ++r)
            appendf(out, "retain %u %u\n", r->dwFirstOffset, r->dwLastOffset);
    if (const s_retain_tab* t = d.CheckSumTab())
        for (const s_retain_tab* r = t; r->bValidate; ++r)
            appendf(out, "checksum-range %u %u\n", r->dwFirstOffset, r->dwLastOffset);
    return out;
}

std::string defcnResolveText(const char* path) {
    u16 offType = 0, memType = 0;
    long off = 0, siz = 0;
    u32 max = 0;
    int baseReg = 0;
    const u32 r = GetOffset(path, &offType, &off, &siz, &max, &memType, &baseReg);
    std::string out;
    appendf(out, "resolve %s code %u offset %ld size %ld max %u type 0x%04X attr 0x%04X base-register %d\n", path, r,
            off, siz, max, offType, memType, baseReg);
    return out;
}
