// Symbol queries over the compiled table: path resolution (GetOffset, absolute
// from the top-level variables, else relative through the name tree of unique
// names), element offsets, the level walk of FindFirstVar/FindNextVar, the
// path registers with their offset tables and ambiguous suffixes, the retained
// and checksummed byte ranges, and FreeDefcnInfo.
//
// Callers: register descriptors by name and the PLC side, from any thread
// (GetOffset, the walks, VerifyDuplicatedPath); the installation, once, for the
// builders. Modules whose state rests on the tables learn of FreeDefcnInfo
// through the listeners they registered (defcnOnFree); nothing here calls them
// by name.
//
// Invariants:
//  1. Every query holds gDefcnLock shared and the builders and FreeDefcnInfo
//     hold it exclusively, so no query sees a table being freed.
//  2. A path resolution has a tokenizer of its own: it never touches the
//     compiler's tokenizer state.
//  3. The builders' walks are bounded: nesting by kDefcnMaxNesting, path
//     registers by kDefcnMaxPathRegs, range building by kDefcnMaxRangeSteps;
//     each structure type is examined once however often it is used.
#include "ComInternal.h"
#include "Edge.h"
#include "Defcn.h"
#include "Win32.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

using Lock = std::shared_lock<std::shared_mutex>;
using XLock = std::unique_lock<std::shared_mutex>;

// Bounds-checked access to the table: null without a table, for a negative index such as the -1
// that ends a chain, and past iMaxSym. Callers can pass it an unchecked iDef, iNex or handle
// index.
const sym* entry(int i) {
    const DefcnState& d = gDefcn;
    if (!d.DefcnTab || i < 0 || i > d.iMaxSym) return nullptr;
    return &d.DefcnTab[i];
}

// A variable or member whose elements are structures or unions.
bool isAggregate(const sym& e) { return e.iTyp == kTypVar && e.iDef >= 5; }

// First entry of the members of an entry (a type, or a variable of a structure
// type, or a member with an inline body); -1 for a base-type element.
int levelOf(int i) {
    // Three cases. A structure or union type holds its first member in iDef. A variable of such a
    // type goes through iDef to the type and then to the type's iDef. A variable with an inline
    // body has iDef pointing at the first member itself, so iDef is returned as it is.
    const sym* e = entry(i);
    if (!e) return -1;
    if (e->iTyp == kTypStruct || e->iTyp == kTypUnion) return e->iDef;
    if (e->iTyp != kTypVar || e->iDef < 5) return -1;
    const sym* t = entry(e->iDef);
    if (!t) return -1;
    if (t->iTyp == kTypStruct || t->iTyp == kTypUnion) return t->iDef;
    return e->iDef;
}

// Linear search along iNex. The guard ends the loop after iMaxSym + 1 steps, so even a chain that
// runs in a circle ends with -1.
int findInChain(int start, const char* name) {
    for (int i = start, guard = 0; i >= 0 && guard <= gDefcn.iMaxSym; i = gDefcn.DefcnTab[i].iNex, ++guard) {
        const sym* e = entry(i);
        if (!e) return -1;
        if (std::strcmp(e->szNam, name) == 0) return i;
    }
    return -1;
}

// Where resolvePath puts its results; a null field is skipped. The fields are rewritten after
// every matched component, so on success they describe the last one, and on failure they can hold
// values of the leading components that did match.
struct Outputs {
    u16* offType;
    long* off;
    long* siz;
    u32* max;
    u16* memType;
    int* baseReg;
};

// Resolves the components of a path, from the top-level variables (first < 0)
// or from one entry.
u32 resolvePath(const char* path, int first, const Outputs& o) {
    DefcnTokenizer t;
    t.pszCom = path;
    if (u32 r = scanTok(t)) return r;
    // The offset is summed over the components in 64 bits. With "a[2].b", a at 100 with elements
    // of 12 bytes and b at 4 in its structure, the sum is 100 + 2 * 12 = 124 and then 128.
    u64 off = 0;
    u16 attrs = 0;
    int cur = -1;
    bool isFirst = true;
    for (;;) {
        if (t.Tok.iC != kTokName) return kErrExpectedDefinitionSymbol;
        int found = -1;
        if (isFirst && first < 0) {
            auto it = gDefcn.topVars.find(std::string_view(t.text));
            found = it == gDefcn.topVars.end() ? -1 : it->second;
        } else if (isFirst) {
            // A relative path must begin with the name of the entry it starts from; the name tree
            // supplied that entry from a shortened name, so the token is compared again.
            found = std::strcmp(gDefcn.DefcnTab[first].szNam, t.text) == 0 ? first : -1;
        } else {
            // Later components are looked up among the members of the entry just resolved. A
            // base-type element has no members, so a path that goes on below it fails here.
            const int level = levelOf(cur);
            found = level < 0 ? -1 : findInChain(level, t.text);
        }
        if (found < 0) return kErrExpectedDefinitionSymbol;
        cur = found;
        const sym& e = gDefcn.DefcnTab[cur];
        // The base register belongs to the first component alone: the rest of the path is already
        // contained in the summed offset.
        if (isFirst && o.baseReg) *o.baseReg = e.iBaseReg;
        if (u32 r = scanTok(t)) return r;
        u64 index = 0;
        // The index may follow the name as a bare number or stand in brackets; without one,
        // element 0 is meant.
        if (t.Tok.iC == kTokNumber) {
            index = static_cast<u64>(t.Tok.iV);
            if (u32 r = scanTok(t)) return r;
        } else if (t.Tok.iC == '[') {
            if (u32 r = scanTok(t)) return r;
            if (t.Tok.iC != kTokNumber) return kErrExpectedDefinitionSymbol;
            index = static_cast<u64>(t.Tok.iV);
            if (u32 r = scanTok(t)) return r;
            if (t.Tok.iC != ']') return kErrExpectedDefinitionSymbol;
            if (u32 r = scanTok(t)) return r;
        }
        // This also rejects an entry with iMax 0, so the iMax - 1 given out below as the highest
        // index cannot wrap.
        if (index >= e.iMax) return kErrInvalidNumInt;
        off += index * e.iAlignSiz + e.iOff;
        // Attributes accumulate: a member of a retained structure is reported as retained even
        // when its own entry carries no such mark.
        attrs |= e.iMemType;
        if (o.off) *o.off = static_cast<long>(off);
        if (o.siz) *o.siz = static_cast<long>(e.iAlignSiz);
        if (o.max) *o.max = e.iMax - 1;
        if (o.memType) *o.memType = attrs;
        // Assigned, not or-ed, so the string mark reflects the last component only; base type 1 is
        // the string type.
        if (o.offType) *o.offType = (e.iTyp == kTypVar && e.iDef == 1) ? kAttrString : 0;
        isFirst = false;
        // A dot at the very end is accepted, so "a." resolves like "a".
        if (t.Tok.iC == '.') {
            if (u32 r = scanTok(t)) return r;
            if (t.Tok.iC == kTokEnd) return 0;
            continue;
        }
        if (t.Tok.iC == kTokEnd) return 0;
        if (t.Tok.iC == kTokName) continue;
        return kErrExpectedDefinitionSymbol;
    }
}

// The first component of a path without its index, or "" when it is longer
// than 29 characters.
std::string firstComponent(const char* path) {
    // The length is tested with the index still attached. Trailing digits go even without
    // brackets, in line with the bare-number index of resolvePath: "tab[3]" gives "tab" and "ab12"
    // gives "ab".
    std::string s;
    for (const char* p = path; *p && *p != '.'; ++p) s += *p;
    if (s.size() > 29) return std::string();
    size_t end = s.size();
    while (end > 0 && ((s[end - 1] >= '0' && s[end - 1] <= '9') || s[end - 1] == ']')) --end;
    if (end > 0 && s[end - 1] == '[') --end;
    return s.substr(0, end);
}

// The caller holds gDefcnLock. The absolute reading comes first, so a top-level variable wins over
// a member of the same name; kAttrAbsolute in *pOffType tells the caller which reading was used.
u32 getOffsetLocked(const char* Sym, u16* pOffType, long* piOff, long* piSiz, u32* piMax,
                    u16* piMemType, int* piBaseReg) {
    if (!Sym || !*Sym || !gDefcn.DefcnTab) return kErrResNotFound;
    // -1 means no component was matched. Otherwise the value is the entry's iBaseReg as CreateTree
    // left it: a path register number, 0 for the top level, or -2 when no single register applies.
    if (piBaseReg) *piBaseReg = -1;
    if (pOffType) *pOffType = 0;
    if (piMemType) *piMemType = 0;
    const Outputs o{pOffType, piOff, piSiz, piMax, piMemType, piBaseReg};
    u32 r = resolvePath(Sym, -1, o);
    if (r == 0) {
        if (pOffType) *pOffType |= kAttrAbsolute;
        return 0;
    }
    // Only an unknown symbol leads to the second attempt. An index out of range means the variable
    // was found, and a relative reading must not hide that error.
    if (r != kErrExpectedDefinitionSymbol) return r;
    const std::string name = firstComponent(Sym);
    if (name.empty()) return kErrExpectedDefinitionSymbol;
    auto it = gDefcn.searcher.find(std::string_view(name));
    if (it == gDefcn.searcher.end()) return kErrExpectedDefinitionSymbol;
    if (piMemType) *piMemType = 0;
    // Here the offset counts from the structure that contains the first component, not from the
    // start of the area; the caller needs the base register to place it.
    return resolvePath(Sym, it->second, o);
}

// FindFirstVar/FindNextVar: fills *pSym and gives the handle of entry i with
// the inherited bits.
long fillFind(int i, u32 inherited, s_find_sym* pSym) {
    // The handle tells the walk where to go next. For a structure it names its type, or its first
    // member plus kHandleInline, so FindNextVar steps down into the members. For other entries it
    // is the entry's own index, so FindNextVar steps to the neighbour.
    const sym& e = gDefcn.DefcnTab[i];
    u16 attrs = e.iMemType;
    if (inherited & kHandleRetain) attrs |= kAttrRetain;
    if (inherited & kHandleChksum) attrs |= kAttrRetain | kAttrChksum;
    u32 handle;
    if (isAggregate(e)) {
        attrs |= kAttrStruct;
        const sym& t = gDefcn.DefcnTab[e.iDef];
        handle = (t.iTyp == kTypStruct || t.iTyp == kTypUnion) ? static_cast<u32>(e.iDef)
                                                               : (static_cast<u32>(e.iDef) | kHandleInline);
        handle |= inherited;
        // Checksummed implies retained in a handle, so members below a checksummed structure are
        // reported with both attributes.
        if (e.iMemType & (kAttrRetain | kAttrChksum)) handle |= kHandleRetain;
        if (e.iMemType & kAttrChksum) handle |= kHandleChksum;
    } else {
        // A variable finds its base type through iDef, while an entry that is itself a base type
        // is its own base. The size of the base type is or-ed into the attribute word as a bit.
        const int base = e.iTyp == kTypVar ? e.iDef : i;
        if (base >= 0 && base < 5) {
            attrs |= static_cast<u16>(gDefcn.DefcnTab[base].iSiz);
            if (base == 1) attrs |= kAttrString;
        }
        handle = static_cast<u32>(i) | inherited;
    }
    if (pSym) {
        std::memset(pSym, 0, sizeof *pSym);
        defcnCopy(pSym->VarName, sizeof pSym->VarName, e.szNam);
        pSym->wVarAttributes = attrs;
        pSym->dwMax = e.iMax - 1;
    }
    return static_cast<long>(handle);
}

// The handle bits passed down from a structure to its members. The index and kHandleInline are
// left out because fillFind works them out anew for each entry.
constexpr u32 kInheritMask = kHandleRetain | kHandleChksum;

}  // namespace

// ---- path resolution -------------------------------------------------------------------

u32 GetOffset(const char* Sym, u16* pOffType, long* piOff, long* piSiz, u32* piMax, u16* piMemType,
              int* piBaseReg) {
    Lock lock(gDefcnLock);
    return getOffsetLocked(Sym, pOffType, piOff, piSiz, piMax, piMemType, piBaseReg);
}

// Returns 0 on failure, but 0 is also a valid offset, so callers need Err to tell them apart. The
// size and highest index are filled in even when iNum is out of range. Example: iOff 8, iAlignSiz
// 4 and iNum 3 give 20.
u32 GetSymOffset(int DefcnSym, u32 iNum, u32* pAlignSiz, u32* piMax, int* Err) {
    Lock lock(gDefcnLock);
    const sym* e = entry(DefcnSym);
    if (Err) *Err = 0;
    if (!e) {
        if (Err) *Err = static_cast<int>(kErrResNotFound);
        return 0;
    }
    if (pAlignSiz) *pAlignSiz = e->iAlignSiz;
    if (piMax) *piMax = e->iMax - 1;
    if (iNum >= e->iMax) {
        if (Err) *Err = static_cast<int>(kErrInvalidNumInt);
        return 0;
    }
    return static_cast<u32>(e->iOff + static_cast<u64>(e->iAlignSiz) * iNum);
}

// ---- level walk ------------------------------------------------------------------------

long findFirstVarLocked(long FatherHandle, const char* lpName, s_find_sym* pSym, int* ipErr) {
    // The caller must already hold gDefcnLock, as for the other functions ending in Locked; the
    // mutex is not recursive, so taking it again here could deadlock.
    const DefcnState& d = gDefcn;
    auto fail = [&](u32 code) {
        if (ipErr) *ipErr = static_cast<int>(code);
        return -1L;
    };
    if (ipErr) *ipErr = 0;
    if (!d.DefcnTab) {
        // Without a table, a recorded start-up error is passed on in preference to the general
        // "file not present", so the caller learns why there are no definitions.
        const u32 e = gProc.PrivateCOM_init_board_ERROR;
        return fail(e ? e : kErrDefcnFileNotPresent);
    }
    if (!lpName) return fail(kErrExpectedDefinitionSymbol);
    const u32 father = static_cast<u32>(FatherHandle);
    // The second test accepts a -1 that was carried as 32 bits into a wider long. All bits of -1
    // are set, so without this case it would look like a father with every inheritance bit.
    const bool none = FatherHandle == -1 || father == 0xFFFFFFFFu;
    const u32 inherited = none ? 0 : (father & kInheritMask);
    if (std::strcmp(lpName, ".") == 0) {
        if (d.iFirSecVar < 0) return fail(kErrResNotFound);
        fillFind(d.iFirSecVar, 0, pSym);
        // The plain entry index is returned instead of fillFind's handle. FindNextVar then goes on
        // to the second top-level variable even when the first is a structure, whose own handle
        // would lead into its members.
        return d.iFirSecVar;
    }
    int start;
    if (none) {
        start = d.iFirSecVar;
    } else {
        const int idx = static_cast<int>(father & kHandleIndexMask);
        const sym* f = entry(idx);
        if (!f) return fail(kErrExpectedDefinitionSymbol);
        // An inline handle already names the first member, so the search starts there and not at
        // that member's own members.
        if (father & kHandleInline) start = idx;
        else if (f->iTyp == kTypStruct || f->iTyp == kTypUnion) start = f->iDef;
        else start = levelOf(idx);  // an entry handle: the members of its structure
    }
    const int found = start < 0 ? -1 : findInChain(start, lpName);
    if (found < 0) return fail(kErrExpectedDefinitionSymbol);
    return fillFind(found, inherited, pSym);
}

long findNextVarLocked(long hSym, s_find_sym* pSym, int* ipErr) {
    const DefcnState& d = gDefcn;
    if (ipErr) *ipErr = 0;
    const u32 h = static_cast<u32>(hSym);
    auto fail = [&]() {
        if (ipErr) *ipErr = static_cast<int>(kErrResNotFound);
        return -1L;
    };
    if (hSym == -1 || h == 0xFFFFFFFFu || !d.DefcnTab) return fail();
    const int idx = static_cast<int>(h & kHandleIndexMask);
    const sym* e = entry(idx);
    if (!e) return fail();
    int next;
    // The same reading of handles as in the search by name: a structure handle yields the first
    // member, an entry handle the next entry in its chain.
    if (h & kHandleInline) next = idx;
    else if (e->iTyp == kTypStruct || e->iTyp == kTypUnion) next = e->iDef;
    else next = e->iNex;
    // The end of a chain (-1) and an entry with an empty name both end the walk with
    // kErrResNotFound, which is the normal way for a caller's loop to stop.
    if (!entry(next) || d.DefcnTab[next].szNam[0] == 0) return fail();
    return fillFind(next, h & kInheritMask, pSym);
}

NXAPI long FindFirstVar(long FatherHandle, const char* lpName, s_find_sym* pSym, int* ipErr) {
    return edgeValue(0, [&]() -> long {
        Lock lock(gDefcnLock);
        return findFirstVarLocked(FatherHandle, lpName, pSym, ipErr);
    });
}

NXAPI long FindNextVar(long hSym, s_find_sym* pSym, int* ipErr) {
    return edgeValue(0, [&]() -> long {
        Lock lock(gDefcnLock);
        return findNextVarLocked(hSym, pSym, ipErr);
    });
}

// ---- name tree -----------------------------------------------------------------------------

int DefcnSearchSym(const char* pName) {
    // -1 stands for a null pointer, an unknown name and a name that is flagged as duplicated,
    // since InitDefcnSearcher leaves those out.
    if (!pName) return -1;
    Lock lock(gDefcnLock);
    auto it = gDefcn.searcher.find(std::string_view(pName));
    return it == gDefcn.searcher.end() ? -1 : it->second;
}

void FreeDefcnSearcher() {
    XLock lock(gDefcnLock);
    // Swapping with an empty map gives the memory back; clear() may keep the buckets.
    std::unordered_map<std::string_view, int>().swap(gDefcn.searcher);
}

// The keys are views into the szNam fields of the table, not copies. The map must therefore be
// dropped before the table is freed or moved, and rebuilt after it changes.
u32 InitDefcnSearcher() {
    XLock lock(gDefcnLock);
    DefcnState& d = gDefcn;
    d.searcher.clear();
    if (!d.DefcnTab) return 0;
    try {
        d.searcher.reserve(static_cast<size_t>(d.iMaxSym) + 1);
        // Entries 0 to 4 are the base types and are not searchable by name; the first empty name
        // ends the used part of the table.
        for (int i = 5; i <= d.iMaxSym && d.DefcnTab[i].szNam[0]; ++i) {
            if (d.DefcnTab[i].iDuplicated) continue;
            // Names known to repeat were skipped above, so a collision here is between two entries
            // not flagged as duplicated. It is reported at the second of them.
            if (!d.searcher.emplace(std::string_view(d.DefcnTab[i].szNam), i).second)
                return defcnPlaceEntryError(kErrAmbiguousPathDefinition, i);
        }
    } catch (...) {
        return defcnPlaceEntryError(kErrInsufficientRamSpace, -1);
    }
    return 0;
}

// ---- path registers --------------------------------------------------------------------------

namespace {

// Builds the path registers in two passes: count() finds how many are needed so that the tables
// get their final size, then walk() fills them. The walk keeps references into those tables, so
// they must not grow meanwhile.
struct TreeBuild {
    std::unordered_map<int, u64> occurrences;  // per level: structure entries below it
    std::vector<std::string> suffixOrder;
    std::unordered_map<std::string, int> suffixMarks;
    u64 capacity = 0;  // path registers the tables hold
    int topEntry = -1;  // the top-level variable being walked

    // Structure entries reached from a level, each use counted (saturating).
    u64 count(int level, u32 depth) {
        if (level < 0) return 0;
        // Nesting that is too deep, including a structure that contains itself, is answered with a
        // value over the limit, so CreateTree refuses it before allocating.
        if (depth > kDefcnMaxNesting + 1) return kDefcnMaxPathRegs + 1;
        auto it = occurrences.find(level);
        if (it != occurrences.end()) return it->second;
        u64 n = 0;
        for (int i = level; i >= 0 && n <= kDefcnMaxPathRegs; i = gDefcn.DefcnTab[i].iNex) {
            const sym& e = gDefcn.DefcnTab[i];
            // One register for the structure itself plus those below it. Three variables of a type
            // with two plain structure members give 3 * (1 + 2) = 9, although the type's level is
            // examined once.
            if (isAggregate(e)) n += 1 + count(levelOf(i), depth + 1);
        }
        occurrences[level] = n;
        return n;
    }

    // Enters every dot-separated tail of a path: "a.b.c" adds "c", "b.c" and "a.b.c". A mark
    // counts the repeats after the first occurrence, so 0 means unique and three paths ending in
    // "c" leave 2.
    void addSuffixes(const std::string& name) {
        size_t pos = name.size();
        for (;;) {
            const size_t dot = name.rfind('.', pos == 0 ? 0 : pos - 1);
            const std::string suffix = dot == std::string::npos ? name : name.substr(dot + 1);
            auto [it, fresh] = suffixMarks.emplace(suffix, 0);
            if (fresh) suffixOrder.push_back(suffix);
            else ++it->second;
            if (dot == std::string::npos || dot == 0) break;
            pos = dot;
        }
    }

    // Depth-first, so a parent's register number is lower than those of its members. Register 0
    // stands for the top level; real registers start at 1.
    u32 walk(int level, int parent, const std::string& parentName, u16 parentMem, u32 parentBase) {
        DefcnState& d = gDefcn;
        for (int i = level; i >= 0; i = d.DefcnTab[i].iNex) {
            sym& e = d.DefcnTab[i];
            if (parent == 0) topEntry = i;
            if (isAggregate(e)) {
                const s_basereg_info& pb = d.BaseRegsInfo[parent];
                // The length of the parent's register chain is the current nesting depth. The
                // check keeps the append to iBaseReg below within kDefcnMaxNesting entries.
                if (pb.iNBaseReg >= static_cast<int>(kDefcnMaxNesting)) return kErrTooManyDefinedResource;
                if (static_cast<u64>(d.NPathRegs) + 1 > capacity) return kErrTooManyDefinedResource;
                const int n = ++d.NPathRegs;
                const std::string name = parent == 0 ? std::string(e.szNam) : parentName + "." + e.szNam;
                d.PathRegsInfo[n].szNam = name;
                d.PathRegsInfo[n].iSym = i;
                d.PathRegsInfo[n].iMemType = static_cast<u16>(parentMem | e.iMemType);
                s_basereg_info& b = d.BaseRegsInfo[n];
                // The chain is the parent's plus this register: if "a" is register 1 and "a.b"
                // register 2, the chain of 2 is 1, 2.
                b = pb;
                b.iBaseReg[b.iNBaseReg++] = n;
                // Path registers hold the offset within the parent, base registers the offset from
                // the start of the area. With a at 100 and b at 8 inside it, "a.b" gets 8 and 108.
                // Both refer to element 0 of an array.
                d.IntPathRegsSlow[n] = d.IntPathRegsFast[n] = e.iOff;
                d.IntBaseRegsSlow[n] = d.IntBaseRegsFast[n] = parentBase + e.iOff;
                addSuffixes(name);
                if (u32 r = walk(levelOf(i), n, name, d.PathRegsInfo[n].iMemType, parentBase + e.iOff))
                    return r;
            }
            // A member seen once gets its parent's register. When its type is used a second time,
            // iBaseReg is no longer 0 and becomes -2, because no single register can then stand
            // for it. Top-level entries keep 0 as their parent.
            e.iBaseReg = (e.iBaseReg == 0 && !e.iDuplicated) ? parent : -2;
        }
        return 0;
    }
};

void freePathTablesLocked() {
    DefcnState& d = gDefcn;
    // The global pointers are cleared before the vectors they point into are released.
    _PathRegsSlow = _PathRegsFast = _BaseRegsSlow = _BaseRegsFast = nullptr;
    std::vector<s_pathreg_info>().swap(d.PathRegsInfo);
    std::vector<s_basereg_info>().swap(d.BaseRegsInfo);
    std::vector<u32>().swap(d.IntPathRegsSlow);
    std::vector<u32>().swap(d.IntPathRegsFast);
    std::vector<u32>().swap(d.IntBaseRegsSlow);
    std::vector<u32>().swap(d.IntBaseRegsFast);
    d.NPathRegs = 0;
    std::vector<s_duplicated_path>().swap(d.duplicatedPaths);
    std::vector<std::string>().swap(d.duplicatedNames);
}

// The marked suffixes as the exported list: the names first, then the nodes
// over them, so that no pointer moves once it is handed out.
void publishSuffixes(const TreeBuild& tb) {
    DefcnState& d = gDefcn;
    std::vector<int> marks;
    for (const std::string& s : tb.suffixOrder) {
        const int m = tb.suffixMarks.at(s);
        // A suffix with mark 0 occurred once and is unambiguous, so it stays off the list.
        if (m == 0) continue;
        d.duplicatedNames.push_back(s);
        marks.push_back(m);
    }
    // Sized once before linking, because pNext holds addresses of elements. The nodes and names
    // stay owned by gDefcn and go with the next CreateTree or FreeDefcnInfo.
    d.duplicatedPaths.resize(d.duplicatedNames.size());
    for (size_t k = 0; k < d.duplicatedPaths.size(); ++k) {
        s_duplicated_path& p = d.duplicatedPaths[k];
        p.iDuplicated = marks[k];
        p.szNam = d.duplicatedNames[k].data();
        p.pNext = k + 1 < d.duplicatedPaths.size() ? &d.duplicatedPaths[k + 1] : nullptr;
    }
}

}  // namespace

u32 CreateTree() {
    XLock lock(gDefcnLock);
    DefcnState& d = gDefcn;
    freePathTablesLocked();
    if (!d.DefcnTab) return 0;
    // The walk reads 0 as "not visited yet", so values left from an earlier build would turn every
    // member into -2.
    for (int i = 0; i <= d.iMaxSym; ++i) d.DefcnTab[i].iBaseReg = 0;
    TreeBuild tb;
    const u64 count = tb.count(d.iFirSecVar, 1);
    // Checked before any table is allocated. The second count, made to name the variable at fault,
    // is cheap because the levels are already remembered.
    if (count > kDefcnMaxPathRegs) {
        // The top-level variable at which the count passes the limit.
        u64 sum = 0;
        int at = -1;
        for (int i = d.iFirSecVar; i >= 0 && at < 0; i = d.DefcnTab[i].iNex) {
            if (isAggregate(d.DefcnTab[i])) sum += 1 + tb.count(levelOf(i), 2);
            if (sum > kDefcnMaxPathRegs) at = i;
        }
        return defcnPlaceEntryError(kErrTooManyDefinedResource, at);
    }
    // Slot 0 is the top level, which is why more than count elements are needed.
    const size_t n = static_cast<size_t>(count) + 2;
    u32 r = 0;
    try {
        d.PathRegsInfo.assign(n, s_pathreg_info{});
        d.BaseRegsInfo.assign(n, s_basereg_info{});
        d.IntPathRegsSlow.assign(n, 0);
        d.IntPathRegsFast.assign(n, 0);
        d.IntBaseRegsSlow.assign(n, 0);
        d.IntBaseRegsFast.assign(n, 0);
        tb.capacity = count;
        r = tb.walk(d.iFirSecVar, 0, std::string(), 0, 0);
        if (r == 0) publishSuffixes(tb);
    } catch (...) {
        r = kErrInsufficientRamSpace;
        // Running out of memory is no fault of a particular definition, so no entry is named in
        // the error.
        tb.topEntry = -1;
    }
    if (r != 0) {
        freePathTablesLocked();
        return defcnPlaceEntryError(r, tb.topEntry);
    }
    // Published only after the whole build has succeeded; on failure the four pointers stay null.
    _PathRegsSlow = d.IntPathRegsSlow.data();
    _PathRegsFast = d.IntPathRegsFast.data();
    _BaseRegsSlow = d.IntBaseRegsSlow.data();
    _BaseRegsFast = d.IntBaseRegsFast.data();
    return 0;
}

// Compares the whole string with each ambiguous suffix. A result of 0 means "not ambiguous"; it
// does not mean that the path exists.
u32 VerifyDuplicatedPath(const char* path) {
    if (!path) return 0;
    Lock lock(gDefcnLock);
    for (const std::string& s : gDefcn.duplicatedNames)
        if (s == path) return kErrAmbiguousPathDefinition;
    return 0;
}

NXAPI s_duplicated_path* CCNGetDuplicatedPathInfoAddress(void) {
    return edgeValue(nullptr, [&]() -> s_duplicated_path* {
        // While a start-up error is recorded, no list is handed out.
        if (gProc.PrivateCOM_init_board_ERROR) return nullptr;
        return gDefcn.DuplicatedPathInfo();
    });
}

// ---- retained and checksummed ranges -----------------------------------------------------------

namespace {

// Collects the byte ranges of retained and checksummed data in one walk. count1Ret and count1Chk
// count the ranges before merging, and the vectors hold what is left after it.
struct RangeBuild {
    std::vector<s_retain_tab> retain, chk;
    std::unordered_map<int, bool> marked;  // per level: a retained or checksummed entry below
    u64 steps = 0;
    u32 count1Ret = 0, count1Chk = 0;
    int topEntry = -1;  // the top-level variable being walked

    // Tells whether a level is worth walking, so that large arrays of structures without marks are
    // not stepped through element by element. The answer is remembered per level.
    bool hasMarks(int level, u32 depth) {
        if (level < 0 || depth > kDefcnMaxNesting + 1) return false;
        auto it = marked.find(level);
        if (it != marked.end()) return it->second;
        bool m = false;
        for (int i = level; i >= 0 && !m; i = gDefcn.DefcnTab[i].iNex) {
            const sym& e = gDefcn.DefcnTab[i];
            if (e.iMemType & (kAttrRetain | kAttrChksum)) m = true;
            else if (isAggregate(e)) m = hasMarks(levelOf(i), depth + 1);
        }
        marked[level] = m;
        return m;
    }

    static void add(std::vector<s_retain_tab>& t, u64 first, u64 last) {
        s_retain_tab r{1, static_cast<u32>(first), static_cast<u32>(last)};
        if (!t.empty()) {
            s_retain_tab& p = t.back();
            // dwLastOffset is the offset just past the range, so touching ranges merge too:
            // 100-116 followed by 116-132 becomes 100-132. Only the last range is compared, so a
            // range that touches an earlier one remains separate.
            if (r.dwFirstOffset <= p.dwLastOffset && r.dwLastOffset >= p.dwFirstOffset) {
                p.dwFirstOffset = std::min(p.dwFirstOffset, r.dwFirstOffset);
                p.dwLastOffset = std::max(p.dwLastOffset, r.dwLastOffset);
                return;
            }
        }
        t.push_back(r);
    }

    // covered says that an enclosing structure has already put these bytes into the retain table;
    // retained members below it then add nothing more.
    u32 walk(int level, u64 base, bool covered, u32 depth) {
        if (depth > kDefcnMaxNesting + 1) return kErrTooManyDefinedResource;
        for (int i = level; i >= 0; i = gDefcn.DefcnTab[i].iNex) {
            const sym& e = gDefcn.DefcnTab[i];
            if (depth == 1) topEntry = i;
            const bool agg = isAggregate(e);
            const int inner = agg ? levelOf(i) : -1;
            const bool innerMarks = agg && hasMarks(inner, depth + 1);
            if (!(e.iMemType & (kAttrRetain | kAttrChksum)) && !innerMarks) continue;
            // An array of a base type is one range over its total size, so a single pass is
            // enough. Structures are stepped element by element because their marked members lie
            // apart.
            const u32 n = agg ? e.iMax : 1;
            bool coveredHere = covered;
            for (u32 k = 0; k < n; ++k) {
                // Nested arrays multiply: 1000 elements with 1000 each already take over a million
                // steps. The limit applies to the whole walk, not to one variable.
                if (++steps > kDefcnMaxRangeSteps) return kErrTooManyRetainDefinition;
                // Example: three structures of 16 bytes at 100 with a retained 4-byte member at 4
                // give 104-108, 120-124 and 136-140.
                const u64 off = base + e.iOff + static_cast<u64>(k) * e.iAlignSiz;
                if ((e.iMemType & kAttrRetain) && !coveredHere) {
                    ++count1Ret;
                    add(retain, off, off + e.iTotalSiz);
                    // The range just added spans all elements, so the later passes of this loop
                    // must not add it again.
                    coveredHere = true;
                }
                if (e.iMemType & kAttrChksum) {
                    ++count1Chk;
                    add(chk, off, off + e.iTotalSiz);
                    // The checksum range also spans the whole variable, so neither its other
                    // elements nor its members are visited.
                    break;
                }
                if (innerMarks)
                    if (u32 r = walk(inner, off, coveredHere, depth + 1)) return r;
            }
        }
        return 0;
    }
};

// A range table as it is handed out: the ranges and the end entry.
std::vector<s_retain_tab> endedRanges(const std::vector<s_retain_tab>& v) {
    std::vector<s_retain_tab> t;
    t.reserve(v.size() + 1);
    t.assign(v.begin(), v.end());
    // The zeroed entry marks the end for readers that do not use the count.
    t.push_back(s_retain_tab{});
    return t;
}

void freeRangesLocked() {
    DefcnState& d = gDefcn;
    std::vector<s_retain_tab>().swap(d.retainRanges);
    std::vector<s_retain_tab>().swap(d.checkSumRanges);
    d.RetainNumDeclaration = d.CheckSumNumDeclaration = 0;
}

}  // namespace

// Despite its name it returns an error code; the ranges themselves go into gDefcn. They are built
// in full before the old state is replaced by anything but empty tables.
u32 GetRetainAddr() {
    XLock lock(gDefcnLock);
    DefcnState& d = gDefcn;
    freeRangesLocked();
    if (!d.DefcnTab) return 0;
    RangeBuild rb;
    u32 r = 0;
    try {
        r = rb.walk(d.iFirSecVar, 0, false, 1);
    } catch (...) {
        r = kErrInsufficientRamSpace;
        rb.topEntry = -1;
    }
    // Printed before the error check, so the counts reached so far are shown for a failed walk as
    // well.
    if (d.printRangeCounts) Win::consolePrintf("\nCount1 RET=%u, CHK=%u", rb.count1Ret, rb.count1Chk);
    if (r != 0) return defcnPlaceEntryError(r, rb.topEntry);
    try {
        d.retainRanges = endedRanges(rb.retain);
        d.checkSumRanges = endedRanges(rb.chk);
    } catch (...) {
        // If the second table cannot be built, the first is dropped too, so both are present or
        // neither.
        freeRangesLocked();
        return defcnPlaceEntryError(kErrInsufficientRamSpace, -1);
    }
    // Both counts include the end entry, so a definition without retained data gives 1; 0 means
    // the tables were not built.
    d.RetainNumDeclaration = static_cast<int>(rb.retain.size()) + 1;
    d.CheckSumNumDeclaration = static_cast<int>(rb.chk.size()) + 1;
    if (d.printRangeCounts) Win::consolePrintf("\nCount2 RET=%zu, CHK=%zu", rb.retain.size(), rb.chk.size());
    return 0;
}

// ---- release ------------------------------------------------------------------------------------

void freeDefcnInfoTablesLocked() {
    // The caller holds gDefcnLock exclusively. The name maps are released before the table because
    // the name tree's keys point into it. The null DefcnTab and iMaxSym of -1 then make the
    // queries report "not found" instead of reading old entries.
    DefcnState& d = gDefcn;
    freePathTablesLocked();
    freeRangesLocked();
    std::unordered_map<std::string_view, int>().swap(d.searcher);
    std::unordered_map<std::string_view, int>().swap(d.topVars);
    std::vector<sym>().swap(d.table);
    std::vector<u32>().swap(d.entryLines);
    d.DefcnTab = nullptr;
    d.iMaxSym = -1;
    d.NSymData = 0;
    d.iFirSecVar = -1;
}

NXAPI void FreeDefcnInfo(void) {
    edgeVoid([&] {
        {
            // The lock is confined to this block. Listeners run after it is released, so they can
            // call the queries, which take the same lock, and they find the tables already empty.
            XLock lock(gDefcnLock);
            DefcnState& d = gDefcn;
            freeDefcnInfoTablesLocked();
            std::vector<char>().swap(d.text);
            d.defcn_len = 0;
        }
        // The listeners are copied into a local array first, and the calls are made from that
        // copy.
        DefcnFreeListener told[kDefcnMaxFreeListeners];
        const u32 n = defcnFreeListeners(told, kDefcnMaxFreeListeners);
        for (u32 i = 0; i < n; ++i) told[i]();
    });
}
