// Definition compiler: parses the preprocessed text into the process's symbol
// table (base types, type definitions with their members, top-level variables)
// with sizes, alignments, offsets, element counts and attributes, and fixes the
// two layout limits every process shares: the size of the PLC image and of the
// shared variable areas.
//
// Callers: the database installation, the tools' interface (nxdefcn), tests,
// fuzz targets and the benchmark; once per installation, in the installing
// thread. It consumes the reader's tokens, section lines included (the reader
// never calls back).
//
// Table order: entries 0-4 are the base types; then every type definition in
// text order, each one's members first (an inline body's members before the
// member that uses it) and its own entry last; then the top-level variables in
// text order. Variables lie in area 0 in text order whatever section they stand
// in.
//
// Invariants (checked by the fuzz target and the tests):
//  1. Every offset is a multiple of its entry's alignment; members of a
//     structure are disjoint and in order; union members are at 0.
//  2. Top-level variables are disjoint, in order and end at or below the
//     definition's size; no size passes 0xFFFFFFFF.
//  3. The same text gives the same table, byte for byte, in every process and
//     on every compilation.
// Never: keep a partly built table after an error; read the text beyond its NUL.
#include "ComInternal.h"
#include "Edge.h"
#include "Defcn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct NameInfo {
    u32 count = 0;        // entries bearing the name
    int typeIdx = -1;     // a base or defined type of that name
    bool topVar = false;  // a top-level variable of that name
    u32 openBody = 0;     // serial of the body that holds it as a member
};

u64 alignUp(u64 v, u64 a) { return a <= 1 ? v : (v + a - 1) / a * a; }

class Compiler {
public:
    u32 run();

    std::vector<sym> types;   // base types, type definitions and their members
    std::vector<u32> unionCode;  // per entry of types: first retained/checksummed inside
    std::vector<u32> typeLines;  // per entry of types: the line of its declaration
    std::vector<sym> vars;    // top-level variables, in text order
    std::vector<u32> varLines;   // per variable: the line of its declaration

private:
    struct TypeRef {
        u64 size = 0;
        u32 align = 1;
        int def = -1;
        bool aggregate = false;
        bool isString = false;
        u32 code = 0;
    };

    DefcnTokenizer& tok() { return gDefcn.tok; }
    int code() { return tok().Tok.iC; }
    // The next token; section lines between tokens are taken as they come.
    u32 scan() {
        if (u32 r = ScanDefcnTok()) return r;
        return code() == kTokSection || code() == kTokEndSection ? sectionLines() : 0;
    }
    u32 sectionLines();
    u32 sectionLine();
    NameInfo& info(const char* name) { return names_[name]; }
    NameInfo* findInfo(const char* name) {
        auto it = names_.find(name);
        return it == names_.end() ? nullptr : &it->second;
    }
    bool openBody(u32 serial) const {
        for (u32 s : bodies_)
            if (s == serial) return true;
        return false;
    }
    u32 entries() const { return static_cast<u32>(types.size() + vars.size()); }

    u32 typedefDecl();
    u32 body(bool isUnion, u32 depth, TypeRef* out);
    u32 declaration(u16 attr, bool member, u32 depth, sym* out, u32* innerCode, bool* inlineUnion);
    u32 topVariable(u16 attr);
    u32 defineItem();
    void enterType(const char* name, int kind, u32 size, u32 align);

    std::unordered_map<std::string, NameInfo> names_;
    std::vector<u32> bodies_;  // serials of the bodies being parsed, outermost first
    u32 nextBody_ = 0;
    int lastType_ = 4;         // last entry of the top-level type chain
    u64 running_ = 0;          // next free byte of area 0
    bool sectionAfterVars_ = false;
    size_t sectionFirstVar_ = 0;
    bool imageSet_ = false, sharedSet_ = false;
    u32 imageOff_ = 0, sharedOff_ = 0;
    char sectionName_[kDefcnSectionBytes] = {};  // SectionName: the section opened last
    u32 sectionLine_ = 0;                        // the line of its "SECTION"
    u32 declLine_ = 0;                           // the line of the name the last declaration read
    bool readOnly_ = false;                      // ReadOnlyFlag: inside "SysInfo"

    friend u32 finishCompile(Compiler& c);
};

void Compiler::enterType(const char* name, int kind, u32 size, u32 align) {
    sym s{};
    defcnCopy(s.szNam, sizeof s.szNam, name);
    s.iTyp = kind;
    s.iNex = -1;
    s.iDef = -1;
    s.iSiz = s.iAlignSiz = s.iTotalSiz = size;
    s.iMaxVarSiz = align;
    s.iMax = 1;
    const int idx = static_cast<int>(types.size());
    if (idx > 0) types[idx - 1].iNex = idx;
    types.push_back(s);
    unionCode.push_back(0);
    typeLines.push_back(0);
    NameInfo& n = info(name);
    ++n.count;
    n.typeIdx = idx;
}

// A section line is the current token: it and those right after it, up to
// the next other token.
u32 Compiler::sectionLines() {
    do {
        if (u32 r = sectionLine()) return r;
        if (u32 r = ScanDefcnTok()) return r;
    } while (code() == kTokSection || code() == kTokEndSection);
    return 0;
}

// "SECTION name": variables declared from here on are the section's own.
// "ENDSECTION name" closes the open section of that name; closing "NoRfsh"
// or "ShDrive" fixes the image or the shared limit at the section's first
// variable. Offsets never change: variables lie in text order.
u32 Compiler::sectionLine() {
    const char* name = tok().text;
    if (code() == kTokSection) {
        defcnCopy(sectionName_, sizeof sectionName_, name);
        sectionLine_ = tok().DefcnCurrentLine;
        if (!vars.empty()) sectionAfterVars_ = true;
        sectionFirstVar_ = vars.size();
        readOnly_ = std::strcmp(sectionName_, "SysInfo") == 0;
        return 0;
    }
    if (sectionName_[0] == 0 || std::strncmp(name, sectionName_, kDefcnSectionBytes) != 0)
        return kErrIncorrectCloseSection;
    if (vars.size() > sectionFirstVar_) {
        const sym& first = vars[sectionFirstVar_];
        if (std::strcmp(sectionName_, "NoRfsh") == 0 && !imageSet_) {
            imageSet_ = true;
            imageOff_ = first.iOff;
        }
        if (std::strcmp(sectionName_, "ShDrive") == 0 && !sharedSet_) {
            sharedSet_ = true;
            sharedOff_ = first.iOff;
        }
    }
    if (std::strcmp(sectionName_, "SysInfo") == 0) readOnly_ = false;
    sectionName_[0] = 0;
    return 0;
}

// "#define" NAME NUMBER: a constant for the dimensions that follow.
u32 Compiler::defineItem() {
    if (u32 r = scan()) return r;
    if (CheckDefcnTok(kTokName, "Name Expected")) return kErrExpectedDefinitionSymbol;
    if (VerifyReservedKey(tok().text)) return kErrReservedSymbol;
    const std::string name = tok().text;
    if (u32 r = scan()) return r;
    if (CheckDefcnTok(kTokNumber, "Number Expected")) return kErrExpectedDefinitionSymbol;
    return defcnEnterDefine(name.c_str(), tok().Tok.iV);
}

// body: "{" member... "}". The members are entered in order; *out gets the
// size, alignment, first member and the first retained or checksummed code.
u32 Compiler::body(bool isUnion, u32 depth, TypeRef* out) {
    if (depth > kDefcnMaxNesting) return kErrTooManyDefinedResource;
    if (u32 r = scan()) return r;
    if (CheckDefcnTok('{', "{ expected")) return kErrExpectedDefinitionSymbol;
    const u32 serial = ++nextBody_;
    bodies_.push_back(serial);
    struct Pop {
        std::vector<u32>& v;
        ~Pop() { v.pop_back(); }
    } pop{bodies_};

    u64 runningOff = 0, size = 0;
    u32 align = 1, firstCode = 0;
    int first = -1, prev = -1;
    for (;;) {
        if (u32 r = scan()) return r;
        if (code() == '}') break;
        u16 attr = 0;
        if (code() == kTokRetain || code() == kTokChksum) {
            attr = code() == kTokRetain ? kAttrRetain
                                        : static_cast<u16>(kAttrChksum | (gDefcn.cramCompact ? 0 : kAttrRetain));
            if (u32 r = scan()) return r;
        }
        sym m{};
        u32 inner = 0;
        bool inlineUnion = false;
        if (u32 r = declaration(attr, true, depth, &m, &inner, &inlineUnion)) return r;
        if (readOnly_) m.iMemType |= kAttrReadOnly;
        if (isUnion) {
            m.iOff = 0;
            size = std::max<u64>(size, m.iTotalSiz);
        } else {
            const u64 off = alignUp(runningOff, m.iMaxVarSiz);
            runningOff = off + m.iTotalSiz;
            if (runningOff > 0xFFFFFFFFull) return kErrInsufficientSharedSpace;
            m.iOff = static_cast<u32>(off);
            size = runningOff;
        }
        align = std::max(align, m.iMaxVarSiz);
        if (entries() >= kDefcnMaxEntries) return kErrTooManyDefinedResource;
        const int idx = static_cast<int>(types.size());
        types.push_back(m);
        typeLines.push_back(declLine_);
        u32 own = (m.iMemType & kAttrRetain) ? kErrInvalidRetainDefinition
                  : (m.iMemType & kAttrChksum) ? kErrInvalidChecksumDefinition
                                               : inner;
        unionCode.push_back(own);
        if (firstCode == 0) firstCode = own;
        NameInfo& n = info(m.szNam);
        ++n.count;
        n.openBody = serial;
        if (prev >= 0) types[prev].iNex = idx;
        if (first < 0) first = idx;
        prev = idx;
    }
    if (first < 0) return kErrExpectedDefinitionSymbol;
    out->size = size;
    out->align = align;
    out->def = first;
    out->aggregate = true;
    out->code = firstCode;
    return 0;
}

// One declaration whose type token is current; fills *out (not yet entered).
u32 Compiler::declaration(u16 attr, bool member, u32 depth, sym* out, u32* innerCode, bool* inlineUnion) {
    TypeRef t;
    if (code() == kTokName) {
        NameInfo* n = findInfo(tok().text);
        if (!n || n->typeIdx < 0) return kErrInvalidResourceType;
        const sym& ty = types[n->typeIdx];
        t.size = ty.iSiz;
        t.align = ty.iMaxVarSiz;
        t.def = n->typeIdx;
        t.aggregate = n->typeIdx >= 5;
        t.isString = n->typeIdx == 1;
        t.code = unionCode[n->typeIdx];
    } else if (member && (code() == kTokStruct || code() == kTokUnion)) {
        *inlineUnion = code() == kTokUnion;
        if (u32 r = body(*inlineUnion, depth + 1, &t)) return r;
    } else {
        return kErrExpectedDefinitionSymbol;
    }

    if (u32 r = scan()) return r;
    if (CheckDefcnTok(kTokName, "Name Expected")) return kErrExpectedDefinitionSymbol;
    const char* name = tok().text;
    declLine_ = tok().DefcnCurrentLine;
    if (NameInfo* n = findInfo(name)) {
        if (n->typeIdx >= 0 || n->topVar || (n->openBody && openBody(n->openBody)))
            return kErrResourceAlreadyDefined;
    }
    sym s{};
    defcnCopy(s.szNam, sizeof s.szNam, name);
    s.iTyp = kTypVar;
    s.iNex = -1;
    s.iDef = t.def;
    s.iMemType = attr;

    u64 dim = 1;
    bool maxSpace = false;
    if (u32 r = scan()) return r;
    if (code() == '[') {
        if (u32 r = scan()) return r;
        if (code() == kTokNumber) {
            dim = static_cast<u64>(tok().Tok.iV);
        } else if (code() == kTokName && std::strcmp(tok().text, "MAX_SPACE") == 0) {
            maxSpace = true;
        } else if (code() == kTokName) {
            const long v = lGetDefineValue(tok().text);
            if (v < 0) return kErrUndefineSymbol;
            dim = static_cast<u64>(v);
        } else {
            return kErrExpectedDefinitionSymbol;
        }
        if (u32 r = scan()) return r;
        if (CheckDefcnTok(']', "] Expected")) return kErrExpectedDefinitionSymbol;
        if (u32 r = scan()) return r;
    } else if (code() == kTokNumber) {
        dim = static_cast<u64>(tok().Tok.iV);
        if (u32 r = scan()) return r;
    }
    if (maxSpace) {
        // Only a top-level variable fills the rest of the variable space.
        if (member) return kErrExpectedDefinitionSymbol;
        const u64 start = alignUp(running_, t.align);
        const u64 stride = alignUp(t.size, t.align);
        if (kDefcnVarsSizeBytes <= start || kDefcnVarsSizeBytes - start <= stride)
            return kErrInsufficientSharedSpace;
        dim = gDefcn.cramCompact ? 32 : (kDefcnVarsSizeBytes - start) / stride;
    }
    if (dim == 0) return kErrInvalidNumInt;
    const u64 count = t.isString ? dim + 1 : dim;
    u64 alignSiz = t.size, total = t.size;
    if (count > 1) {
        if (t.aggregate) {
            alignSiz = alignUp(t.size, t.align);
            total = alignSiz * (count - 1) + t.size;
        } else {
            total = t.size * count;
        }
    }
    if (total > 0xFFFFFFFFull || alignSiz > 0xFFFFFFFFull) return kErrInsufficientSharedSpace;
    s.iSiz = static_cast<u32>(t.size);
    s.iAlignSiz = static_cast<u32>(alignSiz);
    s.iTotalSiz = static_cast<u32>(total);
    s.iMaxVarSiz = t.align;
    s.iMax = static_cast<u32>(count);
    if (CheckDefcnTok(';', "; expected")) return kErrExpectedDefinitionSymbol;
    if (*inlineUnion && t.code) return t.code;
    *innerCode = t.code;
    *out = s;
    return 0;
}

u32 Compiler::typedefDecl() {
    if (u32 r = scan()) return r;
    if (code() != kTokStruct && code() != kTokUnion) return kErrExpectedDefinitionSymbol;
    const bool isUnion = code() == kTokUnion;
    TypeRef t;
    if (u32 r = body(isUnion, 1, &t)) return r;
    if (u32 r = scan()) return r;
    if (CheckDefcnTok(kTokName, "Name Expected")) return kErrExpectedDefinitionSymbol;
    const u32 nameLine = tok().DefcnCurrentLine;
    if (NameInfo* n = findInfo(tok().text); n && (n->count || n->typeIdx >= 0 || n->topVar))
        return kErrResourceAlreadyDefined;
    if (t.size > 0xFFFFFFFFull) return kErrInsufficientSharedSpace;
    if (entries() >= kDefcnMaxEntries) return kErrTooManyDefinedResource;
    sym s{};
    defcnCopy(s.szNam, sizeof s.szNam, tok().text);
    s.iTyp = isUnion ? kTypUnion : kTypStruct;
    s.iNex = -1;
    s.iDef = t.def;
    s.iSiz = s.iAlignSiz = s.iTotalSiz = static_cast<u32>(t.size);
    s.iMaxVarSiz = t.align;
    s.iMax = 1;
    const int idx = static_cast<int>(types.size());
    types.push_back(s);
    unionCode.push_back(t.code);
    typeLines.push_back(nameLine);
    types[lastType_].iNex = idx;
    lastType_ = idx;
    NameInfo& n = info(s.szNam);
    ++n.count;
    n.typeIdx = idx;
    if (u32 r = scan()) return r;
    if (CheckDefcnTok(';', "; expected")) return kErrExpectedDefinitionSymbol;
    if (isUnion && t.code) return t.code;
    return 0;
}

u32 Compiler::topVariable(u16 attr) {
    sym v{};
    u32 inner = 0;
    bool inlineUnion = false;
    if (u32 r = declaration(attr, false, 0, &v, &inner, &inlineUnion)) return r;
    const u64 off = alignUp(running_, v.iMaxVarSiz);
    const u64 end = off + v.iTotalSiz;
    if (end > 0xFFFFFFFFull) return kErrInsufficientSharedSpace;
    if (readOnly_) v.iMemType |= kAttrReadOnly;
    if (VerifyReservedKey(v.szNam)) return kErrReservedSymbol;
    if (entries() >= kDefcnMaxEntries) return kErrTooManyDefinedResource;
    v.iOff = static_cast<u32>(off);
    running_ = end;
    vars.push_back(v);
    varLines.push_back(declLine_);
    NameInfo& n = info(v.szNam);
    ++n.count;
    n.topVar = true;
    return 0;
}

u32 Compiler::run() {
    static const struct {
        const char* name;
        int kind;
        u32 size;
    } kBase[] = {{"byte", kTypByte, 1}, {"string", kTypString, 1}, {"word", kTypWord, 2},
                 {"dword", kTypDword, 4}, {"double", kTypDouble, 8}};
    for (const auto& b : kBase) enterType(b.name, b.kind, b.size, b.size);
    for (;;) {
        if (u32 r = scan()) return r;
        u16 attr = 0;
        switch (code()) {
        case kTokRetain:
        case kTokChksum:
            attr = code() == kTokRetain ? kAttrRetain
                                        : static_cast<u16>(kAttrChksum | (gDefcn.cramCompact ? 0 : kAttrRetain));
            if (u32 r = scan()) return r;
            if (CheckDefcnTok(kTokName, "Name Expected")) return kErrExpectedDefinitionSymbol;
            if (u32 r = topVariable(attr)) return r;
            break;
        case kTokDefine:
            if (u32 r = defineItem()) return r;
            break;
        case kTokTypedef:
            if (u32 r = typedefDecl()) return r;
            break;
        case kTokName:
            if (u32 r = topVariable(0)) return r;
            break;
        case kTokEnd:
            // A section still open at the end would leave its limit unset.
            if (sectionName_[0] != 0) {
                tok().DefcnCurrentLine = sectionLine_;
                return kErrIncorrectCloseSection;
            }
            return 0;
        default:
            return kErrExpectedDefinitionSymbol;
        }
    }
}

// Builds the final table from the two parts and publishes it with the limits.
u32 finishCompile(Compiler& c) {
    DefcnState& d = gDefcn;
    const int nTypes = static_cast<int>(c.types.size());
    std::vector<sym> table;
    table.reserve(c.types.size() + c.vars.size() + 1);
    table = std::move(c.types);
    for (size_t k = 0; k < c.vars.size(); ++k) {
        sym v = c.vars[k];
        v.iNex = k + 1 < c.vars.size() ? nTypes + static_cast<int>(k) + 1 : -1;
        table.push_back(v);
    }
    const int firstVar = c.vars.empty() ? -1 : nTypes;
    if (!c.sectionAfterVars_) table[c.lastType_].iNex = firstVar;
    // Equal names mark every entry that bears them.
    std::unordered_map<std::string_view, u32> counts;
    counts.reserve(table.size());
    for (size_t i = 5; i < table.size(); ++i) ++counts[table[i].szNam];
    for (size_t i = 5; i < table.size(); ++i)
        if (counts[table[i].szNam] > 1) table[i].iDuplicated = 1;
    sym end{};
    end.iNex = -1;
    table.push_back(end);
    std::vector<u32> lines = std::move(c.typeLines);
    lines.insert(lines.end(), c.varLines.begin(), c.varLines.end());
    lines.push_back(0);

    const u32 varsEnd = static_cast<u32>(c.running_);
    std::unique_lock<std::shared_mutex> lock(gDefcnLock);
    d.table = std::move(table);
    d.entryLines = std::move(lines);
    d.DefcnTab = d.table.data();
    d.iMaxSym = static_cast<int>(d.table.size()) - 2;
    d.NSymData = d.iMaxSym + 1;
    d.iFirSecVar = firstVar;
    d.varsEndBytes = varsEnd;
    d.maxImageOffSet = c.imageSet_ ? c.imageOff_ : varsEnd;
    d.maxRamSharedOffSet = c.sharedSet_ ? c.sharedOff_ : varsEnd;
    d.topVars.clear();
    d.topVars.reserve(c.vars.size());
    for (int i = firstVar; i >= 0 && i < static_cast<int>(d.table.size()) - 1; ++i)
        d.topVars.emplace(d.table[i].szNam, i);
    if (gProc.PRam) {
        gProc.PRam->MaxImageOffSet = d.maxImageOffSet;
        gProc.PRam->MaxRamSharedOffSet = d.maxRamSharedOffSet;
    }
    return 0;
}

// The number of the text's last line: its line ends, and one more when
// something follows the last of them.
u32 textLastLine() {
    const DefcnState& d = gDefcn;
    const char* text = d.pszDefcn();
    const u32 ends = d.iMaxLine > 0 ? static_cast<u32>(d.iMaxLine) : 0;
    if (text == nullptr) return ends;
    const size_t n = strnlen(text, d.text.size());
    return n > 0 && text[n - 1] != '\n' ? ends + 1 : ends;
}

}  // namespace

u32 syntax() {
    DefcnState& d = gDefcn;
    d.tok.iCp = 0;
    d.tok.sectionLines = true;
    d.DefcnError = 0;
    d.readerErrorPlaced = false;
    d.tok.DefcnCurrentLine = 1;
    {
        std::unique_lock<std::shared_mutex> lock(gDefcnLock);
        freeDefcnInfoTablesLocked();
    }
    u32 r = 0;
    try {
        Compiler c;
        r = c.run();
        if (r == 0) r = finishCompile(c);
    } catch (const std::bad_alloc&) {
        r = kErrInsufficientRamSpace;
    } catch (...) {
        r = kErrComGenError;
    }
    d.tok.sectionLines = false;
    if (r != 0) {
        // An error met at the end of the text lies on its last line, not past it.
        const u32 last = textLastLine();
        if (d.tok.DefcnCurrentLine > last) d.tok.DefcnCurrentLine = last;
        d.DefcnError = static_cast<int>(r);
        return r;
    }
    d.DefcnError = 0;
    d.tok.DefcnCurrentLine = 0;
    return 0;
}

void CopySym(const sym* Src, sym* Dst, int bNext) {
    if (!Src || !Dst) return;
    *Dst = *Src;
    if (!bNext) Dst->iNex = -1;
}

void ClearSym(sym* pSym) {
    if (!pSym) return;
    *pSym = sym{};
    pSym->iNex = -1;
}

int SearchFirstLevelAmbiguous() { return defcnFirstAmbiguousVar() >= 0 ? 1 : 0; }

int defcnFirstAmbiguousVar() {
    std::shared_lock<std::shared_mutex> lock(gDefcnLock);
    const DefcnState& d = gDefcn;
    if (!d.DefcnTab) return -1;
    for (int i = d.iFirSecVar; i >= 0 && i <= d.iMaxSym; i = d.DefcnTab[i].iNex)
        if (d.DefcnTab[i].iDuplicated) return i;
    return -1;
}

u32 defcnSpaceBytes() { return gDefcn.DefcnTab ? gDefcn.varsEndBytes : 0; }

NXAPI sym* GetSymIntoDefcnTab(int32_t iSym) {
    return edgeValue(nullptr, [&]() -> sym* {
        DefcnState& d = gDefcn;
        if (!d.DefcnTab || iSym < 0 || iSym > d.iMaxSym) return nullptr;
        return &d.DefcnTab[iSym];
    });
}
