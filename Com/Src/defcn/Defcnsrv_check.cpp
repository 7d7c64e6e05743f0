// Self-checks of the compiled definition for a diagnostic tool: one walk over
// every element of every variable, printing a console line per element, with
// three per-element steps: alignment and the 32 KB battery-RAM page limit
// (VerifyAddr), the elements lying at an address (VerifyPossibleAddr), and
// test patterns written into every checksummed element with the running
// checksum checked after each write (VerifyCheckSumAddr).
//
// Callers: diagnostic tools, by hand, with (-1, ".", 0, ""); never on a
// cyclic path.
//
// The walk visits the levels depth first in table order; a structure entry
// is entered once per element index, a base-type entry gives one step per
// element, resolved by its path ('axes.pos3') as every program resolves it.
// The walk reads a copy of the table, so the resolutions it makes (which take
// the table lock) never nest inside a lock of its own.
//
// Never: write outside area 0 as this process mapped it. The patterns stay in
// the variables: VerifyCheckSumAddr is for a control that is not running.
#include "Defcn.h"
#include "Edge.h"
#include "Vars.h"
#include "Win32.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum class Step { kAddr, kPossible, kChecksum };

// Running values of VerifyCheckSumAddr, reset by a call with ".".
u32 CCheckSum = 0;
u32 NCheckSumVar = 0;

constexpr const char kPad[] = "                         ";

bool isAggregate(const sym& e) { return e.iTyp == kTypVar && e.iDef >= 5; }

struct Walk {
    std::vector<sym> tab;
    Step step = Step::kAddr;
    u32 dAddress = 0;
    long lSize = -1;

    const sym* at(int i) const {
        return i >= 0 && static_cast<size_t>(i) + 1 < tab.size() ? &tab[static_cast<size_t>(i)] : nullptr;
    }

    // First member of the structure an entry or type stands for, or -1.
    int levelOf(int i) const {
        const sym* e = at(i);
        if (!e) return -1;
        if (e->iTyp == kTypStruct || e->iTyp == kTypUnion) return e->iDef;
        if (!isAggregate(*e)) return -1;
        const sym* t = at(e->iDef);
        if (!t) return -1;
        if (t->iTyp == kTypStruct || t->iTyp == kTypUnion) return t->iDef;
        return e->iDef;  // an inline body: its first member
    }

    int element(const sym& e, const std::string& path, u16 attrs);
    int chain(int first, const std::string& varName, u32 inherited, u32 depth);
};

void printAddrError(const char* kind, const sym& e, u32 size, u32 off) {
    Win::consolePrintf("\n** %sAddress ERROR: %s, %d, 0x%x **", kind, e.szNam, static_cast<int>(size), off);
}

u64 byteSum(const u8* p, u32 n) {
    u64 s = 0;
    for (u32 i = 0; i < n; ++i) s += p[i];
    return s;
}

// The test pattern of an element size: byte, word, dword, double.
void patternOf(u32 size, u8* out) {
    switch (size) {
    case 2: putU16(out, 0x2233); break;
    case 4: putU32(out, 0x44556677u); break;
    case 8: {
        const double v = 8.96;
        std::memcpy(out, &v, 8);
        break;
    }
    default: std::memset(out, 0x11, size); break;
    }
}

int Walk::element(const sym& e, const std::string& path, u16 attrs) {
    u16 offType = 0, memType = 0;
    long off = 0, siz = 0;
    u32 max = 0;
    int baseReg = 0;
    if (GetOffset(path.c_str(), &offType, &off, &siz, &max, &memType, &baseReg) != 0) return -1;
    const u32 offset = static_cast<u32>(off);
    const u32 size = static_cast<u32>(siz);
    switch (step) {
    case Step::kAddr: {
        Win::consolePrintf("\r %s%s", path.c_str(), kPad);
        if (e.iSiz != 0 && offset % e.iSiz != 0) {
            printAddrError("", e, e.iSiz, offset);
            return -1;
        }
        u32 page = 0;
        const u32 inPage = LinearOffsetToPagedOffset(offset, &page);
        if (static_cast<u64>(inPage) + size > kPageBytes) {
            printAddrError("Paged ", e, size, inPage);
            return -1;
        }
        return 0;
    }
    case Step::kPossible: {
        Win::consolePrintf("\r %1.1d %s%s", static_cast<int>(size), path.c_str(), kPad);
        bool here;
        if (isPagedAddress(dAddress)) {
            u32 page = 0, wantPage = 0;
            const u32 inPage = LinearOffsetToPagedOffset(offset, &page);
            const u32 window = VirtualAddressToPagedAddress(dAddress, &wantPage);
            const u32 base = gProc.PRam ? gProc.PRam->PagedMemoryAddress : 0;
            here = base + inPage == window;
        } else {
            here = offset == dAddress;
        }
        if ((lSize < 0 || static_cast<u64>(lSize) == size) && here) Win::consolePrintf("\n");
        return 0;
    }
    case Step::kChecksum: {
        Win::consolePrintf("\r %d - %s%s", static_cast<int>(size), path.c_str(), kPad);
        s_reg reg{};
        if (get_reg_by_name(path.c_str(), &reg) != 0) {
            Win::consolePrintf("\n** get_reg_by_name ERROR: %s **", path.c_str());
            return -1;
        }
        if ((attrs & kAttrChksum) != (reg.type & kAttrChksum)) {
            Win::consolePrintf("\n** CheckSum declaration ERROR: %s **", path.c_str());
            return -1;
        }
        if (!(attrs & kAttrChksum)) return 0;
        if (size != 0 && offset % size != 0) {
            printAddrError("", e, size, offset);
            return -1;
        }
        u8* area = gProc.prfsh_cram[0];
        if (area == nullptr || size == 0 || static_cast<u64>(offset) + size > sharedAreaBytes(0)) {
            Win::consolePrintf("\n** get_reg_by_name ERROR: %s **", path.c_str());
            return -1;
        }
        u8 pattern[8] = {};
        const u32 n = size < 8 ? size : 8;
        patternOf(n, pattern);
        const u64 before = byteSum(area + offset, n);
        std::memcpy(area + offset, pattern, n);
        CCheckSum += static_cast<u32>(byteSum(pattern, n) - before);
        ++NCheckSumVar;
        const u32 computed = CalcCheck();
        if (computed != CCheckSum) {
            Win::consolePrintf("\n** CheckSum ERROR: E0x%8.8X, C0x%8.8X **", computed, CCheckSum);
            return -1;
        }
        Win::consolePrintf(" OK\n");
        return 0;
    }
    }
    return -1;
}

int Walk::chain(int first, const std::string& varName, u32 inherited, u32 depth) {
    if (depth > kDefcnMaxNesting + 1) return -1;
    size_t guard = 0;
    for (int i = first; at(i) && at(i)->szNam[0] && guard <= tab.size(); i = at(i)->iNex, ++guard) {
        const sym e = *at(i);
        u16 attrs = e.iMemType;
        if (inherited & kHandleRetain) attrs |= kAttrRetain;
        if (inherited & kHandleChksum) attrs |= kAttrRetain | kAttrChksum;
        for (u32 k = 0; k < e.iMax; ++k) {
            std::string path = varName;
            if (!path.empty()) path += '.';
            path += e.szNam;
            path += std::to_string(k);
            if (isAggregate(e)) {
                u32 inner = inherited;
                if (e.iMemType & (kAttrRetain | kAttrChksum)) inner |= kHandleRetain;
                if (e.iMemType & kAttrChksum) inner |= kHandleChksum;
                if (chain(levelOf(i), path, inner, depth + 1) != 0) return -1;
            } else if (element(e, path, attrs) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

int walkLevel(long FatherHandle, const char* pSymName, int iNesting, const char* pVarName, Walk& w) {
    s_find_sym fs{};
    int err = 0;
    const long h = FindFirstVar(FatherHandle, pSymName, &fs, &err);
    if (h == -1) return -1;
    {
        std::shared_lock<std::shared_mutex> lock(gDefcnLock);
        if (gDefcn.DefcnTab == nullptr) return -1;
        w.tab = gDefcn.table;
    }
    const u32 handle = static_cast<u32>(h);
    const u32 inherited = handle & (kHandleRetain | kHandleChksum);
    const int index = static_cast<int>(handle & kHandleIndexMask);
    int first = index;
    if (iNesting) {
        first = (handle & kHandleInline) ? index : w.levelOf(index);
        if (!w.at(first)) return 0;  // an empty structure
    }
    return w.chain(first, pVarName ? pVarName : "", inherited, 1);
}

// A whole walk: its last progress line, which only showed where the walk
// stood, goes with it.
int walkFrom(long FatherHandle, const char* pSymName, int iNesting, const char* pVarName, Walk& w) {
    const int r = walkLevel(FatherHandle, pSymName, iNesting, pVarName, w);
    Win::consoleDropProgress();
    return r;
}

}  // namespace

NXAPI int32_t VerifyAddr(long FatherHandle, const char* pSymName, int32_t iNesting, const char* pVarName) {
    return edgeValue(0, [&]() -> int32_t {
        Walk w;
        w.step = Step::kAddr;
        const int r = walkFrom(FatherHandle, pSymName, iNesting, pVarName, w);
        return r;
    });
}

NXAPI int32_t VerifyPossibleAddr(long FatherHandle, const char* pSymName, int32_t iNesting,
                                 const char* pVarName, uint32_t dAddress, long lSize) {
    return edgeValue(0, [&]() -> int32_t {
        Walk w;
        w.step = Step::kPossible;
        w.dAddress = dAddress;
        w.lSize = lSize;
        const int r = walkFrom(FatherHandle, pSymName, iNesting, pVarName, w);
        return r;
    });
}

NXAPI int32_t VerifyCheckSumAddr(long FatherHandle, const char* pSymName, int32_t iNesting,
                                 const char* pVarName) {
    return edgeValue(0, [&]() -> int32_t {
        if (pSymName && std::strcmp(pSymName, ".") == 0) {
            CCheckSum = 0;
            NCheckSumVar = 0;
        }
        Walk w;
        w.step = Step::kChecksum;
        const int r = walkFrom(FatherHandle, pSymName, iNesting, pVarName, w);
        return r;
    });
}
