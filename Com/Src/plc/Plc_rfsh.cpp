// PLC refresh declarations: the PLC runtime declares once which variables of
// area 0 its slow program reads ("I": copied into the PLC image before a
// cycle) and writes ("Q": copied back after it), and which of its own
// variables are retained. This module resolves the names, keeps one run per
// variable, merges adjacent runs, cuts them into chunks that each cost about
// one ring transaction, has the generator turn them into copy code, and runs
// that code one chunk at a time for the ring refresh. Retained variables get
// cells in "PLCRETAINAREA", are restored from them when declared and copied
// into them on request.
//
// Callers: the PLC runtime (declarations once at start-up; the retain copy on
// request), the ring refresh (a chunk per slow ring transaction, under the
// global lock), the definition release (plcRfshForgetCode, registered with it).
//
// Declaration state machine (per process):
//   empty --_PlcStartRfshDeclaration(0)--> declaring (slow)
//   declaring --_PlcStopRfshDeclaration(0)--> slow code (runs, tree, paths and
//             retain list 0 freed)
//   slow code --declarations with Plc 1, _PlcStopRfshDeclaration(1)--> + fast code
//   any --_PlcStartRfshDeclaration(0) / FreeDefcnInfo--> empty (all code dropped)
//
// Invariants:
//  1. A run exists only for an absolute variable of area 0 that lies wholly
//     inside the PLC image; its element size is kept whole.
//  2. One variable has at most one run: names are keyed by their canonical
//     form (components joined by ".", indices in decimal without brackets,
//     index 0 left out), so "X[3]" and "X3" are one variable; a variable
//     declared both ways is refreshed as an output only.
//  3. A chunk pointer is used only while its buffer exists; both are swapped
//     together under the global lock.
//  4. A stop that cannot allocate a buffer keeps none of the buffers it made.
// Never: let generated code run after the areas it names may have moved;
// copy a retained variable of a size the generator has no template for as
// anything but bytes.
#include "Plc_rfsh.h"

#include "Edge.h"
#include "Defcn.h"
#include "IorfshInternal.h"
#include "Iotab.h"
#include "Vars.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

using RunList = std::list<s_plc_rfsh_item>;

struct RfshState {
    RunList runs;                                        // pFirstCRfsh .. pLastCRfsh
    bool runsSorted = true;
    std::unordered_map<std::string, RunList::iterator> tree;  // canonical name -> run
    std::vector<std::string> firstItem;                  // pFirstItem
    std::vector<std::string> pathList;                   // pPathList
    std::vector<std::string> fastItems;                  // pFastItemList
    std::vector<PlcRetainRun> retain[2];                 // PlcRetainRfshList
    Gencode::BufferPtr read, write, writeSlow, writeFast, retainSlow, retainFast;
    Gencode::Chunk curRead = nullptr;                    // CurrentBufferRfshRead
    Gencode::Chunk curWrite = nullptr;                   // CurrentBufferRfshWrite
    std::vector<Gencode::CodeRun> lastRuns;
    // The retain heap.
    u8* heapBase = nullptr;                              // BaseAddress
    u8* heapCurrent = nullptr;                           // CurrentAddress
    u32 heapFree = 0;                                    // TotalFreeMemory
};
// Never destroyed: the definitions may be freed (and the code dropped) by the
// library's own shut-down after the process's static objects are gone.
RfshState& rfsh() {
    static RfshState* state = [] {
        defcnOnFree(plcRfshForgetCode);  // the code holds offsets the definitions gave
        return new RfshState();
    }();
    return *state;
}

void defaultPause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
PlcPauseFn gPause = defaultPause;

Gencode::BufferPtr defaultAlloc(u32 bytes) { return Gencode::allocBuffer(bytes); }
PlcBufferAlloc gAlloc = defaultAlloc;

u32 systemPageOf(u32 offset) {
    u32 page = 0;
    LinearOffsetToPagedOffset(offset, &page);
    return page;
}
bool gBatterySeamSet = false;
PlcBatteryRam gBatterySeam{false, systemPageOf};

bool validPlc(i32 plc) { return plc == 0 || plc == 1; }

u32 maxImageOffset() { return gProc.PRam ? gProc.PRam->MaxImageOffSet : 0; }

// ---- names ------------------------------------------------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// The canonical form of a path (invariant 2); the text itself when it does
// not parse as a path (the resolver then refuses it anyway).
std::string canonicalName(std::string_view s) {
    std::string out;
    size_t i = 0;
    const size_t n = s.size();
    auto skip = [&] {
        while (i < n && isSpace(s[i])) ++i;
    };
    skip();
    while (i < n) {
        const size_t start = i;
        while (i < n && !isSpace(s[i]) && !isDigitChar(s[i]) && s[i] != '[' && s[i] != ']' && s[i] != '.') ++i;
        if (i == start) return std::string(s);
        std::string comp(s.substr(start, i - start));
        skip();
        u64 index = 0;
        bool hasIndex = false;
        auto digits = [&] {
            bool any = false;
            while (i < n && isDigitChar(s[i])) {
                index = index * 10 + static_cast<u64>(s[i] - '0');
                if (index > 0xFFFFFFFFu) return false;
                ++i;
                any = true;
            }
            return any;
        };
        if (i < n && isDigitChar(s[i])) {
            if (!digits()) return std::string(s);
            hasIndex = true;
        } else if (i < n && s[i] == '[') {
            ++i;
            skip();
            if (!digits()) return std::string(s);
            skip();
            if (i >= n || s[i] != ']') return std::string(s);
            ++i;
            hasIndex = true;
        }
        if (hasIndex && index != 0) comp += std::to_string(index);
        if (!out.empty()) out += '.';
        out += comp;
        skip();
        if (i < n && s[i] == '.') {
            ++i;
            skip();
        }
    }
    return out;
}

struct Resolved {
    u16 type = 0;
    long off = 0;
    long siz = 0;
    u32 max = 0;
    u16 memType = 0;
    int baseReg = -1;
};

u32 resolve(const char* name, Resolved* r) {
    return GetOffset(name, &r->type, &r->off, &r->siz, &r->max, &r->memType, &r->baseReg);
}

// Inside the image: the element starts below MaxImageOffSet and ends in it.
bool insideImage(const Resolved& r) {
    const u64 max = maxImageOffset();
    if (r.off < 0 || static_cast<u64>(r.off) >= max) return false;
    return r.siz < 0 || static_cast<u64>(r.off) + static_cast<u64>(r.siz) <= max || r.baseReg != 0;
}

// ---- I/O word names ---------------------------------------------------------------------

enum class IoName { kNotIo, kWord, kBad };

// An I/O word name: "IW" or "QW" and a digit; a word when only digits follow.
IoName testIoName(const char* name, char* letter, u32* number) {
    if (!IsIO(name)) return IoName::kNotIo;
    u64 v = 0;
    for (const char* p = name + 2; *p; ++p) {
        if (!isDigitChar(*p)) return IoName::kBad;
        v = v * 10 + static_cast<u64>(*p - '0');
        if (v > 0xFFFFFFFFu) return IoName::kBad;
    }
    *letter = name[0];
    *number = static_cast<u32>(v);
    return IoName::kWord;
}

// The table entry of an I/O word, or -1.
i32 ioTableEntry(char letter, u32 number) {
    if (io_int_tab == nullptr) return -1;
    for (u32 i = 0; i < io_in_redir_tab; ++i) {
        const s_io_user_tab& e = io_int_tab[i];
        u16 word = 0;
        if (e.user_name[0] == letter && ioWordOfName(e.user_name, static_cast<u32>(strnlen(e.user_name, kIoNameChars)), &word) && word == number)
            return static_cast<i32>(i);
    }
    return -1;
}

// The I/O word rules shared by every declaration. *handled when the name is an
// I/O word name (the result is then the call's code).
u32 ioWordRule(char dir, const char* name, bool* handled, i32* entry) {
    char letter = 0;
    u32 number = 0;
    *handled = true;
    switch (testIoName(name, &letter, &number)) {
    case IoName::kNotIo: *handled = false; return 0;
    case IoName::kBad: return kErrResNotFound;
    case IoName::kWord: break;
    }
    const i32 e = ioTableEntry(letter, number);
    if (e < 0) return kErrResNotFound;
    if (entry) *entry = e;
    return letter == dir ? 0 : kErrInvalidResourceType;
}

// ---- declaring one run (AppendCSymbol) ----------------------------------------------------

u32 AppendCSymbol(const std::string& symbol) {
    if (symbol.empty()) return kErrInvalidResourceType;
    const char dir = symbol[0];
    if (dir != 'I' && dir != 'Q') return kErrInvalidResourceType;
    const char* name = symbol.c_str() + 1;
    bool io = false;
    if (u32 e = ioWordRule(dir, name, &io, nullptr); io) return e;
    Resolved r;
    if (u32 e = resolve(name, &r)) return e;
    if (!insideImage(r)) return kErrInvalidResourceOffset;
    if (r.baseReg == -2) return kErrAmbiguousPathDefinition;
    if (dir == 'Q' && (r.memType & kRfshChecksum)) return 0;  // written by the checksum writers
    if (r.baseReg != 0) return kErrAmbiguousPathDefinition;
    RfshState& s = rfsh();
    std::string key = canonicalName(name);
    if (auto it = s.tree.find(key); it != s.tree.end()) {
        s_plc_rfsh_item& run = *it->second;
        if (run.iMod != dir) {
            run.iMod = 'Q';
            run.RfshName[0] = 'Q';
        }
        return 0;
    }
    s_plc_rfsh_item item;
    item.RfshName = symbol;
    item.iMod = dir;
    item.iBaseReg = 0;
    item.iSiz = r.siz > 0 ? static_cast<u32>(r.siz) : 0;
    item.iMemType = r.memType;
    item.iOff = item.iZipOff = static_cast<u32>(r.off);
    if (!s.runs.empty() && s.runs.back().iOff > item.iOff) s.runsSorted = false;
    s.runs.push_back(std::move(item));
    s.tree.emplace(std::move(key), std::prev(s.runs.end()));
    return 0;
}

// A name standing for a whole array becomes its elements (pFirstItem).
u32 appendPending(const std::string& symbol, const Resolved& r) {
    const char last = symbol.back();
    if (isDigitChar(last) || last == ']' || symbol.size() < 2) {
        rfsh().firstItem.push_back(symbol);
        return 0;
    }
    for (u64 i = 0; i <= r.max; ++i) rfsh().firstItem.push_back(symbol + std::to_string(i));
    return 0;
}

// Name and index of the last component of a path ("a.b[3]" -> "b", 3).
void lastComponent(const std::string& path, std::string* name, u32* index, size_t* cut) {
    size_t dot = path.rfind('.');
    const size_t start = dot == std::string::npos ? 0 : dot + 1;
    size_t i = start;
    while (i < path.size() && !isDigitChar(path[i]) && path[i] != '[') ++i;
    *name = path.substr(start, i - start);
    while (!name->empty() && isSpace(name->back())) name->pop_back();
    while (!name->empty() && isSpace(name->front())) name->erase(name->begin());
    u64 v = 0;
    for (; i < path.size(); ++i)
        if (isDigitChar(path[i])) {
            v = v * 10 + static_cast<u64>(path[i] - '0');
            if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
        }
    *index = static_cast<u32>(v);
    *cut = dot == std::string::npos ? 0 : dot;
}

// "@" and a structure path: every component and its index join pPathList.
u32 declarePaths(const char* path) {
    Resolved r;
    if (u32 e = resolve(path, &r)) return e;
    if (!insideImage(r)) return kErrInvalidResourceOffset;
    std::string rest = path;
    while (!rest.empty() && (isSpace(rest.back()) || rest.back() == '.')) rest.pop_back();
    while (!rest.empty()) {
        std::string name;
        u32 index = 0;
        size_t cut = 0;
        lastComponent(rest, &name, &index, &cut);
        if (!name.empty()) {
            std::string entry = name + std::to_string(index);
            auto& list = rfsh().pathList;
            if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
        }
        rest.resize(cut);
    }
    return 0;
}

bool batteryRam() { return plcRfshBatteryRam().present; }

// The fast rules (InsertFastSymInList).
u32 InsertFastSymInList(const std::string& symbol) {
    const char dir = symbol[0];
    if (dir != 'I' && dir != 'Q') return kErrInvalidResourceType;
    const char* name = symbol.c_str() + 1;
    bool io = false;
    if (u32 e = ioWordRule(dir, name, &io, nullptr); io) {
        if (e) return e;
        char letter = 0;
        u32 number = 0;
        testIoName(name, &letter, &number);
        auto& list = rfsh().fastItems;
        std::string word = std::string(1, letter) + "W" + std::to_string(number);
        if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(std::move(word));
        return 0;
    }
    Resolved r;
    if (u32 e = resolve(name, &r)) return e;
    if (!insideImage(r)) return kErrInvalidResourceOffset;
    if (dir == 'Q' && (r.memType & (kRfshRetained | kRfshChecksum)) == kRfshRetained && batteryRam())
        return appendPending(symbol, r);
    return 0;
}

// Names of the selected elements of path register reg's structure.
struct ChainLevel {
    std::string name;
    std::vector<u32> indices;
};

u32 chainLevels(int baseReg, std::vector<ChainLevel>* levels) {
    std::vector<int> chain;
    std::vector<int> syms;
    {
        std::shared_lock<std::shared_mutex> lock(gDefcnLock);
        const DefcnState& d = gDefcn;
        if (baseReg <= 0 || baseReg > d.NPathRegs || d.BaseRegsInfo.empty() || d.PathRegsInfo.empty())
            return kErrAmbiguousPathDefinition;
        const s_basereg_info& b = d.BaseRegsInfo[baseReg];
        for (int i = 0; i < b.iNBaseReg && i < static_cast<int>(kDefcnMaxNesting); ++i) {
            const int reg = b.iBaseReg[i];
            if (reg <= 0 || reg > d.NPathRegs) return kErrAmbiguousPathDefinition;
            chain.push_back(reg);
            syms.push_back(d.PathRegsInfo[reg].iSym);
        }
    }
    for (int symIndex : syms) {
        const sym* e = GetSymIntoDefcnTab(symIndex);
        if (e == nullptr) return kErrAmbiguousPathDefinition;
        ChainLevel level;
        level.name = std::string(e->szNam, strnlen(e->szNam, sizeof e->szNam));
        const u32 count = e->iMax;
        bool named = false;
        for (const std::string& p : rfsh().pathList) {
            if (p.size() <= level.name.size() || p.compare(0, level.name.size(), level.name) != 0) continue;
            const std::string digits = p.substr(level.name.size());
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigitChar)) continue;
            named = true;
            const u64 v = std::strtoull(digits.c_str(), nullptr, 10);
            if (v < count && std::find(level.indices.begin(), level.indices.end(), v) == level.indices.end())
                level.indices.push_back(static_cast<u32>(v));
        }
        if (!named) level.indices.push_back(0);
        std::sort(level.indices.begin(), level.indices.end());
        levels->push_back(std::move(level));
    }
    return 0;
}

// Declares the symbol once for every combination of the selected elements.
u32 expandThroughPaths(const std::string& symbol, int baseReg) {
    std::vector<ChainLevel> levels;
    if (u32 e = chainLevels(baseReg, &levels)) return e;
    if (levels.empty()) return kErrAmbiguousPathDefinition;
    for (const ChainLevel& l : levels)
        if (l.indices.empty()) return 0;
    std::vector<size_t> at(levels.size(), 0);
    for (;;) {
        std::string name(1, symbol[0]);
        for (size_t k = 0; k < levels.size(); ++k) name += levels[k].name + std::to_string(levels[k].indices[at[k]]) + ".";
        name.append(symbol, 1, std::string::npos);
        if (u32 e = AppendCSymbol(name)) return e;
        size_t k = levels.size();
        while (k > 0) {
            --k;
            if (++at[k] < levels[k].indices.size()) break;
            at[k] = 0;
            if (k == 0) return 0;
        }
    }
}

// Expanding the pending symbols (AppendILList); the list is freed in either case.
u32 AppendILList() {
    std::vector<std::string> pending;
    pending.swap(rfsh().firstItem);
    u64 index = 0;
    for (const std::string& symbol : pending) {
        // Before the 101st symbol and before every 101st further one.
        if (index++ % kPauseEverySymbols == kPauseEverySymbols - 1 && gPause) gPause();
        Resolved r;
        if (u32 e = resolve(symbol.c_str() + 1, &r)) return e;
        if (!insideImage(r)) return kErrInvalidResourceOffset;
        if (r.baseReg == -2) return kErrAmbiguousPathDefinition;
        const u32 e = r.baseReg == 0 ? AppendCSymbol(symbol) : expandThroughPaths(symbol, r.baseReg);
        if (e) return e;
    }
    return 0;
}

void sortRuns() {
    if (!rfsh().runsSorted) {
        rfsh().runs.sort([](const s_plc_rfsh_item& a, const s_plc_rfsh_item& b) { return a.iOff < b.iOff; });
        rfsh().runsSorted = true;
    }
}

void freeRunsAndTree() {
    rfsh().tree.clear();
    rfsh().runs.clear();
    rfsh().runsSorted = true;
}

std::vector<Gencode::CodeRun> codeRuns(const RunList& runs) {
    std::vector<Gencode::CodeRun> out;
    out.reserve(runs.size());
    for (const s_plc_rfsh_item& r : runs)
        out.push_back(Gencode::CodeRun{static_cast<u8>(r.iMod), static_cast<u8>(r.bInsRet ? 1 : 0), r.iMemType,
                                       r.iSiz, r.iCount, r.iOff});
    return out;
}

// A buffer of the given size, or none for 0 bytes; *failed on a refusal.
Gencode::BufferPtr allocFor(u32 bytes, bool* failed) {
    if (bytes == 0) return nullptr;
    Gencode::BufferPtr b;
    try {
        b = gAlloc ? gAlloc(bytes) : nullptr;
    } catch (...) {
        b = nullptr;
    }
    if (!b) *failed = true;
    return b;
}

const IoChunkHooks kPlcChunkHooks{InitPlcRfshRegRead, _PlcRfshRegRead, InternalFinishRfshRegRead,
                                  InitPlcRfshRegWrite, _PlcRfshRegWrite, InternalFinishRfshRegWrite};

// Empties the fast refresh tables of the ring refresh.
void emptyFastTables() {
    GlobalLock g;
    for (int t : {1, 3}) {
        gIo.tabs[t].count = 0;
        gIo.tabs[t].rows[0] = tab_io{0, 0, kTabEnd, 0, 0};
    }
}

// Drops the given buffers and, with slow, the chunk pointers, under the lock;
// the memory is released after the lock.
void dropBuffers(bool slow, bool fast) {
    Gencode::BufferPtr old[6];
    {
        GlobalLock g;
        RfshState& s = rfsh();
        if (slow) {
            old[0] = std::move(s.read);
            old[1] = std::move(s.write);
            old[2] = std::move(s.writeSlow);
            old[3] = std::move(s.retainSlow);
            s.curRead = nullptr;
            s.curWrite = nullptr;
        }
        if (fast) {
            old[4] = std::move(s.writeFast);
            old[5] = std::move(s.retainFast);
        }
    }
}

u32 stopSlow() {
    RfshState& s = rfsh();
    if (s.firstItem.empty() && s.runs.empty() && s.retain[0].empty()) return 0;
    if (u32 e = AppendILList()) return e;
    sortRuns();
    ZipCDec(s.runs, InputInRedirTab, OutputInRedirTab);
    std::vector<Gencode::CodeRun> runs = codeRuns(s.runs);
    const std::vector<Gencode::RetainRun> retainRuns = plcRetainCodeRuns(s.retain[0], gProc.prfsh_cram[0]);
    u8* area0 = gProc.prfsh_cram[0];
    u8* image = cram_image;
    const bool slowCode = area0 != nullptr && image != nullptr;
    bool failed = false;
    Gencode::BufferPtr in, out, writeSlow, retainSlow;
    if (slowCode) {
        in = allocFor(Gencode::rfshCodeSize(runs, 'I').bytes, &failed);
        out = allocFor(Gencode::rfshCodeSize(runs, 'Q').bytes, &failed);
    }
    if (area0 != nullptr && batteryRam()) writeSlow = allocFor(Gencode::retainOutCodeSize(runs).bytes, &failed);
    retainSlow = allocFor(Gencode::retainCellCodeSize(retainRuns).bytes, &failed);
    if (failed) {
        dropBuffers(true, false);
        return kErrInsufficientRamSpace;
    }
    if (in || out) Gencode::genRfshCode(in.get(), out.get(), runs, area0, image);
    if (writeSlow) Gencode::genRetainRfshCode(*writeSlow, runs, area0);
    if (retainSlow) Gencode::genRetainAddressRfshCode(*retainSlow, retainRuns);
    Gencode::BufferPtr old[4];
    {
        GlobalLock g;
        old[0] = std::move(s.read);
        old[1] = std::move(s.write);
        old[2] = std::move(s.writeSlow);
        old[3] = std::move(s.retainSlow);
        s.read = std::move(in);
        s.write = std::move(out);
        s.writeSlow = std::move(writeSlow);
        s.retainSlow = std::move(retainSlow);
        s.curRead = s.read ? Gencode::firstChunk(*s.read) : nullptr;
        s.curWrite = s.write ? Gencode::firstChunk(*s.write) : nullptr;
        s.lastRuns = std::move(runs);
    }
    freeRunsAndTree();
    s.pathList.clear();
    s.retain[0].clear();
    ioSetChunkHooks(&kPlcChunkHooks);
    return 0;
}

u32 stopFast() {
    RfshState& s = rfsh();
    if (s.fastItems.empty() && s.firstItem.empty() && s.retain[1].empty()) return 0;
    std::vector<std::string> words;
    words.swap(s.fastItems);
    for (const std::string& w : words) {
        char letter = 0;
        u32 number = 0;
        if (testIoName(w.c_str(), &letter, &number) != IoName::kWord) return kErrResNotFound;
        const i32 entry = ioTableEntry(letter, number);
        if (entry < 0) return kErrResNotFound;
        if (number >= ioMaxIos()) return kErrInvalidNumInt;
        const s_io_user_tab& e = io_int_tab[entry];
        IORfshDec(e.node, e.board, e.offset, static_cast<u16>(number), static_cast<u16>(entry), e.type,
                  static_cast<i32>(e.HwPresent), 1);
    }
    if (u32 e = AppendILList()) return e;
    sortRuns();
    ZipCDec(s.runs, 0, 0);
    const std::vector<Gencode::CodeRun> runs = codeRuns(s.runs);
    const std::vector<Gencode::RetainRun> retainRuns = plcRetainCodeRuns(s.retain[1], gProc.prfsh_cram[0]);
    u8* area0 = gProc.prfsh_cram[0];
    bool failed = false;
    Gencode::BufferPtr writeFast, retainFast;
    if (area0 != nullptr && batteryRam()) writeFast = allocFor(Gencode::retainOutCodeSize(runs).bytes, &failed);
    retainFast = allocFor(Gencode::retainCellCodeSize(retainRuns).bytes, &failed);
    if (failed) {
        dropBuffers(false, true);
        return kErrInsufficientRamSpace;
    }
    if (writeFast) Gencode::genRetainRfshCode(*writeFast, runs, area0);
    if (retainFast) Gencode::genRetainAddressRfshCode(*retainFast, retainRuns);
    Gencode::BufferPtr old[2];
    {
        GlobalLock g;
        old[0] = std::move(s.writeFast);
        old[1] = std::move(s.retainFast);
        s.writeFast = std::move(writeFast);
        s.retainFast = std::move(retainFast);
    }
    freeRunsAndTree();
    s.pathList.clear();
    s.retain[1].clear();
    return 0;
}

// A cell of size bytes in the retain heap (PlcRetainAlloc), or null.
u8* PlcRetainAlloc(u32 size) {
    GlobalLock g;
    RfshState& s = rfsh();
    if (s.heapCurrent == nullptr || size == 0) return nullptr;
    const u32 align = size < 8 ? size : 8;
    const auto at = reinterpret_cast<uintptr_t>(s.heapCurrent);
    const u64 pad = (align - at % align) % align;
    if (pad + size > s.heapFree) return nullptr;
    u8* cell = s.heapCurrent + pad;
    s.heapCurrent = cell + size;
    s.heapFree -= static_cast<u32>(pad + size);
    return cell;
}

template <class F>
u32 guarded(F f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return kErrInsufficientRamSpace;
    } catch (...) {
        return kErrInsufficientRamSpace;
    }
}

}  // namespace

// ---- internals ----------------------------------------------------------------------------

u32 rfshElementCost(u32 size) {
    switch (size) {
    case 1: return 80;
    case 2: return 160;
    case 4: return 320;
    case 8: return 640;
    default: return 0;
    }
}

void plcRfshSetBatteryRam(const PlcBatteryRam* seam) {
    gBatterySeamSet = seam != nullptr;
    if (seam) gBatterySeam = *seam;
}

PlcBatteryRam plcRfshBatteryRam() {
    if (gBatterySeamSet) return gBatterySeam;
    return PlcBatteryRam{proms.phead_cram != 0 && proms.cram_compact == 0, systemPageOf};
}

void ZipCDec(std::list<s_plc_rfsh_item>& runs, u32 inSlots, u32 outSlots) {
    if (runs.empty()) return;
    const PlcBatteryRam battery = plcRfshBatteryRam();
    auto cost = [](const s_plc_rfsh_item& r, char dir) -> u64 {
        return r.iMod == dir ? static_cast<u64>(rfshElementCost(r.iSiz)) * r.iCount : 0;
    };
    // lo ends where hi begins, same kind, not at a boundary, same page.
    auto canMerge = [&](const s_plc_rfsh_item& lo, const s_plc_rfsh_item& hi, u64 acc, u32 slots) {
        if (lo.iMod != hi.iMod || lo.iSiz != hi.iSiz || lo.iMemType != hi.iMemType) return false;
        if (static_cast<u64>(lo.iZipOff) + lo.iSiz != hi.iOff) return false;
        if (slots > 0 && acc >= kChunkCostLimit) return false;
        if (battery.present && (lo.iMemType & kRfshRetained) && battery.pageOf &&
            battery.pageOf(lo.iZipOff) != battery.pageOf(hi.iOff))
            return false;
        return true;
    };
    // Inputs, forward.
    {
        auto p = runs.begin();
        u64 acc = cost(*p, 'I');
        while (std::next(p) != runs.end()) {
            auto q = std::next(p);
            acc += cost(*q, 'I');
            if (p->iMod == 'I') {
                if (canMerge(*p, *q, acc, inSlots)) {
                    p->iCount += q->iCount;
                    p->iZipOff = q->iZipOff;
                    runs.erase(q);
                    continue;
                }
                if (acc >= kChunkCostLimit && inSlots > 0) {
                    p->bInsRet = 1;
                    acc = 0;
                    --inSlots;
                }
            }
            p = q;
        }
    }
    // Outputs, backward.
    {
        auto p = std::prev(runs.end());
        u64 acc = cost(*p, 'Q');
        while (p != runs.begin()) {
            auto q = std::prev(p);
            acc += cost(*q, 'Q');
            if (p->iMod == 'Q') {
                if (canMerge(*q, *p, acc, outSlots)) {
                    p->iCount += q->iCount;
                    p->iOff = q->iOff;
                    runs.erase(q);
                    continue;
                }
                if (acc >= kChunkCostLimit && outSlots > 0) {
                    p->bInsRet = 1;
                    acc = 0;
                    --outSlots;
                }
            }
            p = q;
        }
    }
}

std::vector<Gencode::RetainRun> plcRetainCodeRuns(const std::vector<PlcRetainRun>& list, const u8* area0) {
    std::vector<Gencode::RetainRun> out;
    const PlcBatteryRam battery = plcRfshBatteryRam();
    for (const PlcRetainRun& r : list) {
        if (r.dwSize == 0 || r.dwCount == 0) continue;
        const bool typed = r.dwSize == 1 || r.dwSize == 2 || r.dwSize == 4 || r.dwSize == 8;
        const u32 size = typed ? r.dwSize : 1;
        const u64 count = typed ? r.dwCount : static_cast<u64>(r.dwSize) * r.dwCount;
        if (!battery.present || area0 == nullptr || battery.pageOf == nullptr) {
            out.push_back(Gencode::RetainRun{size, static_cast<u32>(count), r.pRam, r.pShared});
            continue;
        }
        // Split where a cell's page differs from the page of the run's first cell.
        const u32 base = static_cast<u32>(r.pShared - area0);
        u64 first = 0;
        u32 page = battery.pageOf(base);
        for (u64 i = 1; i <= count; ++i) {
            bool cut = i == count;
            u32 pageHere = page;
            if (!cut) {
                pageHere = battery.pageOf(static_cast<u32>(base + i * size));
                cut = pageHere != page;
            }
            if (cut) {
                out.push_back(Gencode::RetainRun{size, static_cast<u32>(i - first), r.pRam + first * size,
                                                 r.pShared + first * size});
                first = i;
                page = pageHere;
            }
        }
    }
    return out;
}

void plcRfshSetPause(PlcPauseFn pause) { gPause = pause ? pause : defaultPause; }
void plcRfshSetBufferAlloc(PlcBufferAlloc alloc) { gAlloc = alloc ? alloc : defaultAlloc; }

void plcRfshForgetCode() {
    dropBuffers(true, true);
    GlobalLock g;
    rfsh().lastRuns.clear();
}

PlcRfshView plcRfshView() {
    PlcRfshView v;
    sortRuns();
    const RfshState& s = rfsh();
    v.runs.assign(s.runs.begin(), s.runs.end());
    v.lastRuns = s.lastRuns;
    v.pending = s.firstItem;
    v.paths = s.pathList;
    v.fastWords = s.fastItems;
    v.retain[0] = s.retain[0];
    v.retain[1] = s.retain[1];
    v.hasRead = s.read != nullptr;
    v.hasWrite = s.write != nullptr;
    v.hasWriteSlow = s.writeSlow != nullptr;
    v.hasWriteFast = s.writeFast != nullptr;
    v.hasRetainSlow = s.retainSlow != nullptr;
    v.hasRetainFast = s.retainFast != nullptr;
    v.readPending = s.curRead != nullptr;
    v.writePending = s.curWrite != nullptr;
    v.heapBase = s.heapBase;
    v.heapCurrent = s.heapCurrent;
    v.heapFree = s.heapFree;
    return v;
}

const Gencode::Buffer* plcRfshReadBuffer() { return rfsh().read.get(); }
const Gencode::Buffer* plcRfshWriteBuffer() { return rfsh().write.get(); }

// ---- runners --------------------------------------------------------------------------------

void InitPlcRfshRegRead() {
    GlobalLock g;
    rfsh().curRead = rfsh().read ? Gencode::firstChunk(*rfsh().read) : nullptr;
}

void InitPlcRfshRegWrite() {
    GlobalLock g;
    rfsh().curWrite = rfsh().write ? Gencode::firstChunk(*rfsh().write) : nullptr;
}

NXAPI void _PlcRfshRegRead(void) {
    edgeVoid([&] {
        GlobalLock g;
        RfshState& s = rfsh();
        if (s.read && s.curRead) s.curRead = Gencode::runChunk(*s.read, s.curRead);
    });
}

NXAPI void _PlcRfshRegWrite(void) {
    edgeVoid([&] {
        GlobalLock g;
        RfshState& s = rfsh();
        if (s.write && s.curWrite) s.curWrite = Gencode::runChunk(*s.write, s.curWrite);
    });
}

void InternalFinishRfshRegRead() {
    GlobalLock g;
    RfshState& s = rfsh();
    while (s.read && s.curRead) s.curRead = Gencode::runChunk(*s.read, s.curRead);
}

void InternalFinishRfshRegWrite() {
    GlobalLock g;
    RfshState& s = rfsh();
    while (s.write && s.curWrite) s.curWrite = Gencode::runChunk(*s.write, s.curWrite);
}

NXAPI void _PlcRfshRetainAddress(void) {
    edgeVoid([&] {
        GlobalLock g;
        RfshState& s = rfsh();
        for (const Gencode::BufferPtr* b : {&s.retainFast, &s.writeFast, &s.retainSlow, &s.writeSlow})
            if (*b) Gencode::runRoutine(**b);
    });
}

// ---- exports --------------------------------------------------------------------------------

NXAPI uint32_t _PlcFreeRfshDeclaration(int32_t Plc) {
    return edgeCode([&]() -> uint32_t {
        if (Plc != 0) return 0;
        emptyFastTables();
        dropBuffers(true, true);
        RfshState& s = rfsh();
        freeRunsAndTree();
        s.firstItem.clear();
        s.pathList.clear();
        s.fastItems.clear();
        s.retain[0].clear();
        s.retain[1].clear();
        GlobalLock g;
        s.lastRuns.clear();
        return 0;
    });
}

NXAPI uint32_t _PlcStartRfshDeclaration(uint32_t MaxRfshDec, int32_t Plc) {
    return edgeCode([&]() -> uint32_t {
        if (!validPlc(Plc)) return kErrInvalidResourceType;
        if (Plc == 0) {
            _PlcFreeRfshDeclaration(0);
            ioSetChunkHooks(&kPlcChunkHooks);
        }
        return 0;
    });
}

NXAPI uint32_t _PlcSetRegRfsh(const char* RfshSym, int32_t Plc) {
    return edgeCode([&]() -> uint32_t {
        if (!validPlc(Plc)) return kErrInvalidResourceType;
        if (RfshSym == nullptr) return kErrExpectedDefinitionSymbol;
        const size_t len = strnlen(RfshSym, kRfshNameChars);
        if (len >= kRfshNameChars || len < 2) return len < 2 ? kErrInvalidResourceType : kErrExpectedDefinitionSymbol;
        return guarded([&]() -> u32 {
            const std::string symbol(RfshSym, len);
            if (symbol[0] == '@') return declarePaths(symbol.c_str() + 1);
            if (Plc == 1) return InsertFastSymInList(symbol);
            const char dir = symbol[0];
            if (dir != 'I' && dir != 'Q') return kErrInvalidResourceType;
            const char* name = symbol.c_str() + 1;
            bool io = false;
            if (u32 e = ioWordRule(dir, name, &io, nullptr); io) return e;
            Resolved r;
            if (u32 e = resolve(name, &r)) return e;
            if (!insideImage(r)) return kErrInvalidResourceOffset;
            return appendPending(symbol, r);
        });
    });
}

NXAPI uint32_t _PlcDeclareRfshList(const char* Symbol, int32_t ElementToRfsh, char RfshDirection,
                                   int32_t PLCType) {
    return edgeCode([&]() -> uint32_t {
        if (ElementToRfsh < 1) return kErrInvalidResourceOffset;
        if (RfshDirection == 0) return 0;
        if (!validPlc(PLCType)) return kErrInvalidResourceType;
        if (Symbol == nullptr) return kErrExpectedDefinitionSymbol;
        const size_t len = strnlen(Symbol, kRfshNameChars);
        if (len >= kRfshNameChars) return kErrExpectedDefinitionSymbol;
        return guarded([&]() -> u32 {
            char base[kRfshNameChars + 1] = {};
            std::memcpy(base, Symbol, len);
            u32 first = 0;
            if (GetVarNumber(base, &first, 1) != 0) return kErrExpectedDefinitionSymbol;
            char name[kRfshNameChars + 16];
            for (u64 i = first; i < static_cast<u64>(first) + static_cast<u64>(ElementToRfsh); ++i) {
                std::snprintf(name, sizeof name, "%c%s%llu", RfshDirection, base, static_cast<unsigned long long>(i));
                const u32 e = PLCType == 1 ? InsertFastSymInList(name) : AppendCSymbol(name);
                if (e) return e;
            }
            return 0;
        });
    });
}

NXAPI uint32_t InitPlcRetainHeap(void) {
    return edgeCode([&]() -> uint32_t {
        Resolved r;
        const u32 e = resolve("PLCRETAINAREA", &r);
        GlobalLock g;
        RfshState& s = rfsh();
        s.heapBase = s.heapCurrent = nullptr;
        s.heapFree = 0;
        if (e != 0) return e;
        u64 size = 0;
        u8* area0 = gProc.prfsh_cram[0];
        if (area0 == nullptr || r.siz != 1 || r.baseReg != 0 || r.off < 0) return 0;
        size = static_cast<u64>(r.max) + 1;
        const u64 areaBytes = sharedAreaBytes(0);
        if (static_cast<u64>(r.off) + size > areaBytes) return 0;  // never past the mapping
        s.heapBase = s.heapCurrent = area0 + r.off;
        s.heapFree = static_cast<u32>(size);
        return 0;
    });
}

NXAPI uint32_t _PlcSetRetainRfsh(void* pRsfhAddr, uint32_t dwSize, int32_t Plc) {
    return edgeCode([&]() -> uint32_t {
        if (!validPlc(Plc)) return kErrInvalidResourceType;
        if (dwSize == 0) return kErrInvalidResourceType;
        if (pRsfhAddr == nullptr) return kErrInvalidResourceOffset;
        auto* var = static_cast<u8*>(pRsfhAddr);
        u8* cell = nullptr;
        {
            // The restore and the retain copy (which runs under the lock) never interleave.
            GlobalLock g;
            cell = PlcRetainAlloc(dwSize);
            if (cell == nullptr) return kErrInsufficientSharedSpace;
            switch (dwSize) {
            case 1: *var = *cell; break;
            case 2: std::memcpy(var, cell, 2); break;
            case 4: std::memcpy(var, cell, 4); break;
            case 8: std::memcpy(var, cell, 8); break;
            default: std::memcpy(var, cell, dwSize); break;
            }
        }
        return guarded([&]() -> u32 {
            // Cells are handed out in order, so only the run that holds the cell
            // before this one, the list's last, can end where this one starts.
            std::vector<PlcRetainRun>& list = rfsh().retain[Plc];
            if (!list.empty()) {
                PlcRetainRun& run = list.back();
                if (run.dwSize == dwSize && run.pZipShared + dwSize == cell && run.pZipRam + dwSize == var) {
                    ++run.dwCount;
                    run.pZipRam = var;
                    run.pZipShared = cell;
                    return 0;
                }
            }
            list.push_back(PlcRetainRun{dwSize, 1, var, var, cell, cell});
            return 0;
        });
    });
}

NXAPI uint32_t _PlcStopRfshDeclaration(int32_t Plc) {
    return edgeCode([&]() -> uint32_t {
        if (!validPlc(Plc)) return kErrInvalidResourceType;
        return guarded([&]() -> u32 { return Plc == 0 ? stopSlow() : stopFast(); });
    });
}
