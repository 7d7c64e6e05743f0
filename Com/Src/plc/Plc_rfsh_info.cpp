// What the PLC runtime asks of the library while it compiles its program:
// the start-up with definitions and I/O table (_PlcInitCom, VbInitIO), the
// description of one PLC symbol with the writers it must call for retained
// and checksummed variables (_PlcGetSymInfo), how to re-point path registers
// at chosen elements (_PlcPathInfo), the sizes and bases of the path-register
// tables, the eight writers, and the binding table that turns a decorated
// name into an address (_PlcGetComFunctionAddress).
//
// Callers: the PLC runtime, at set-up (everything but the writers) and every
// PLC cycle (the writers, from its task threads).
//
// Invariants:
//  1. A writer stores only inside area 0 (and inside the image): a base
//     register above the count of path registers, a negative index or offset,
//     or an element past the area gives 4105 and writes nothing.
//  2. The writers hold the global lock around both stores, so a PLC write and
//     a user write of the same variable never interleave.
//  3. Symbol texts are read up to 300 characters; a longer one is refused.
//  4. Every name of the binding table is built from the list that spells it
//     (RegTable.h), once, and each binds to the function of that name.
// Never: hold gDefcnLock while calling a query that takes it.
#include "Plc_rfsh.h"

#include "Edge.h"
#include "AreaAddress.h"
#include "Defcn.h"
#include "Iotab.h"
#include "RegTable.h"
#include "Vars.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Room for the longest writer name and its terminator: "__PlcWriteCheckSumDouble@28" has 27
// characters, so 28 bytes are needed. A longer name requires raising this.
constexpr size_t kWriterNameBytes = 30;
// The limit counts the leading '%', and a length of 300 is refused, so at most 298 characters
// follow the '%'.
constexpr u32 kSymbolChars = 300;

// Compares the character range directly, so a negative char is simply not a digit; isdigit would
// need a cast to unsigned char first.
bool digitChar(char c) { return c >= '0' && c <= '9'; }

// A copy of what the path-register tables say, taken under the lock.
struct PathRegs {
    // Stays 0, with the vectors empty, when no definitions are installed; loops that run from 1 to
    // count then do nothing.
    int count = 0;
    std::vector<std::string> names;        // by register number (0: none)
    std::vector<int> syms;
    std::vector<u16> memTypes;
    std::vector<std::vector<int>> chains;  // outermost first, ending with the register
};

// Copies the tables so that _PlcPathInfo can go on to call symbol queries without holding
// gDefcnLock. The result is a picture of one moment and does not follow a later installation of
// definitions.
PathRegs snapshotPathRegs() {
    PathRegs p;
    std::shared_lock<std::shared_mutex> lock(gDefcnLock);
    const DefcnState& d = gDefcn;
    if (d.PathRegsInfo.empty() || d.BaseRegsInfo.empty()) return p;
    p.count = d.NPathRegs;
    // Registers are numbered from 1, so the vectors get one slot more than the count and can be
    // indexed by register number directly.
    p.names.resize(static_cast<size_t>(p.count) + 1);
    p.syms.assign(static_cast<size_t>(p.count) + 1, -1);
    p.memTypes.assign(static_cast<size_t>(p.count) + 1, 0);
    p.chains.resize(static_cast<size_t>(p.count) + 1);
    for (int r = 1; r <= p.count; ++r) {
        const s_pathreg_info& info = d.PathRegsInfo[r];
        p.names[r] = info.szNam;
        p.syms[r] = info.iSym;
        p.memTypes[r] = info.iMemType;
        const s_basereg_info& b = d.BaseRegsInfo[r];
        // The nesting limit caps the walk even if iNBaseReg holds a larger count.
        for (int i = 0; i < b.iNBaseReg && i < static_cast<int>(kDefcnMaxNesting); ++i)
            p.chains[r].push_back(b.iBaseReg[i]);
    }
    return p;
}

// Takes the shared lock itself, so the caller must not already hold gDefcnLock. A register out of
// range gives 0, which adds no attribute when the caller ORs it in.
u16 pathRegMemType(int reg) {
    std::shared_lock<std::shared_mutex> lock(gDefcnLock);
    const DefcnState& d = gDefcn;
    if (reg <= 0 || reg > d.NPathRegs || d.PathRegsInfo.empty()) return 0;
    return d.PathRegsInfo[reg].iMemType;
}

// The last component's name of a path (GetPlcNumber): the text after the last
// ".", up to a digit or "["; *index its digits (0 when none).
std::string GetPlcNumber(const std::string& path, u32* index) {
    const size_t dot = path.rfind('.');
    size_t i = dot == std::string::npos ? 0 : dot + 1;
    const size_t start = i;
    while (i < path.size() && !digitChar(path[i]) && path[i] != '[') ++i;
    // The name stops at the first digit, so "A.Tab[12]" gives "Tab" with index 12, and "A.Tab12"
    // gives the same pair.
    std::string name = path.substr(start, i - start);
    u64 v = 0;
    // Brackets are skipped and the digits joined. Accumulation stops once the value passes 32
    // bits, so a long run of digits cannot wrap round to a small index; the result is then
    // reported as 0xFFFFFFFF.
    for (; i < path.size(); ++i)
        if (digitChar(path[i]) && v <= 0xFFFFFFFFu) v = v * 10 + static_cast<u64>(path[i] - '0');
    if (index) *index = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(v);
    return name;
}

// Cuts the last component off a path; false when none is left.
bool cutLastComponent(std::string* path) {
    // "A[2].B3" becomes "A[2]" and gives true; a second call finds no dot, empties the string and
    // gives false, which ends the caller's loop.
    const size_t dot = path->rfind('.');
    if (dot == std::string::npos) {
        path->clear();
        return false;
    }
    path->resize(dot);
    return true;
}

// Every digit, "[" and "]" removed (RemoveIndexIntoPathName).
std::string RemoveIndexIntoPathName(const std::string& path) {
    // Digits go wherever they stand, inside a name as well as between brackets: "Ax1.B[3]" becomes
    // "Ax.B".
    std::string out;
    for (char c : path)
        if (!digitChar(c) && c != '[' && c != ']') out += c;
    return out;
}

// A register name ends with the path on a component boundary (CmpPathName,
// comparing whole components).
bool CmpPathName(const std::string& regName, const std::string& path) {
    // An empty path would otherwise match as a suffix of any name. The size test also keeps the
    // subtraction on the next line from wrapping.
    if (path.empty() || regName.size() < path.size()) return false;
    if (regName.compare(regName.size() - path.size(), path.size(), path) != 0) return false;
    // For the register name "A.BC", the path "BC" matches because a dot stands before it, while
    // "C" is refused because 'B' does. Equal sizes are accepted first, so the index cannot fall
    // below zero.
    return regName.size() == path.size() || regName[regName.size() - path.size() - 1] == '.';
}

// The first register, in number order, whose name ends with the path.
u32 SearchPathReg(const PathRegs& regs, const std::string& path, int* reg) {
    // Ambiguity is tested before the search, because the loop stops at its first match and could
    // not notice a second one. *reg is written only on success.
    const std::string bare = RemoveIndexIntoPathName(path);
    if (VerifyDuplicatedPath(bare.c_str())) return kErrAmbiguousPathDefinition;
    for (int r = 1; r <= regs.count; ++r)
        if (CmpPathName(regs.names[r], bare)) {
            *reg = r;
            return 0;
        }
    return kErrExpectedDefinitionSymbol;
}

// Makes a malloc copy that the caller owns. A null text means there is no such writer and returns
// null without touching *failed, so the caller can tell that case from a failed allocation.
char* writerName(const char* text, bool* failed) {
    if (text == nullptr) return nullptr;
    auto* p = static_cast<char*>(std::malloc(kWriterNameBytes));
    if (p == nullptr) {
        *failed = true;
        return nullptr;
    }
    defcnCopy(p, kWriterNameBytes, text);
    return p;
}

// ---- writers -------------------------------------------------------------------------------

enum class WriteOp { kWrite, kSet, kReset };

// Common body of the eight writers. It checks the size, resolves the base register, checks the
// range, then updates the image and area 0 under the global lock. Arguments are refused before the
// first store, so a rejected call leaves both memories as they were.
u32 plcWriter(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, u64 bits, bool isDouble, u16 memType,
              WriteOp op) {
    // A double must come with size 8 and the integer forms with 1, 2 or 4; this also guarantees
    // that the copies below fit in a u64.
    if (isDouble ? iSiz != 8 : (iSiz != 1 && iSiz != 2 && iSiz != 4)) return kErrInvalidResourceType;
    if (iOff < 0 || ArrayIndex < 0 || iBaseReg < 0) return kErrInvalidResourceOffset;
    u64 base = 0;
    {
        // The base is copied inside this block so that the definitions lock is released before the
        // global lock is taken; the two are not held together here.
        std::shared_lock<std::shared_mutex> lock(gDefcnLock);
        const DefcnState& d = gDefcn;
        if (iBaseReg > d.NPathRegs) return kErrInvalidResourceOffset;
        if (iBaseReg != 0) {
            // A nonzero PLCType selects the fast table, zero the slow one. Register 0 skips the
            // lookup and leaves the base at 0, so iOff then counts from the start of area 0.
            const std::vector<u32>& table = PLCType != 0 ? d.IntBaseRegsFast : d.IntBaseRegsSlow;
            if (static_cast<size_t>(iBaseReg) >= table.size()) return kErrInvalidResourceOffset;
            base = table[iBaseReg];
        }
    }
    u64 areaBytes = 0;
    u8* area0 = areaBase(0, &areaBytes);
    if (area0 == nullptr) return kErrInvalidResourceOffset;
    const u64 size = static_cast<u64>(iSiz);
    // Bounding both values by the area size first keeps the multiplication and the sum on the next
    // line from wrapping round to a small, apparently valid offset.
    if (static_cast<u64>(ArrayIndex) > areaBytes || static_cast<u64>(iOff) > areaBytes) return kErrInvalidResourceOffset;
    // With iOff 100, size 4, ArrayIndex 3 and base 0, the element starts at 100 + 4 * 3 = 112.
    const u64 offset = static_cast<u64>(iOff) + size * static_cast<u64>(ArrayIndex) + base;
    // The offset is compared first so that the subtraction cannot wrap. In an area of 1000 bytes,
    // an 8-byte element at 992 passes, and one at 996 is refused because only 4 bytes remain.
    if (offset > areaBytes || size > areaBytes - offset) return kErrInvalidResourceOffset;
    u8* area = area0 + offset;
    u8* image = nullptr;
    // The image may end before the area does. An element that does not fit wholly inside it is
    // written to area 0 alone, and that is not an error.
    if (cram_image != nullptr && gProc.PRam != nullptr && offset + size <= gProc.PRam->MaxImageOffSet)
        image = cram_image + offset;
    GlobalLock g;
    if (image) {
        // Starts at zero because only size bytes are read into it. Copying the leading bytes of a
        // u64 relies on little-endian order, where they are the low ones.
        u64 old = 0;
        std::memcpy(&old, image, size);
        // With 0x0C stored and a mask of 0x05, set gives 0x0D and reset gives 0x08. Because this
        // is a read followed by a write, it has to stay under the global lock.
        const u64 v = op == WriteOp::kWrite ? bits : op == WriteOp::kSet ? (old | bits) : (old & ~bits);
        std::memcpy(image, &v, size);
    }
    // The return code comes from the store into area 0; the memory type goes along with it so that
    // the callee knows which kind of variable is being changed.
    if (op == WriteOp::kWrite) return WriteLocalMem(area, 1, static_cast<u32>(size), &bits, nullptr, memType);
    return DriveLocalMem(area, static_cast<u16>(size), &bits, memType, op == WriteOp::kSet ? 1 : 0);
}

// Goes through u32 so that a negative value is not sign-extended: -1 becomes 0x00000000FFFFFFFF,
// with the upper half clear.
u64 longBits(long v) { return static_cast<u64>(static_cast<u32>(v)); }
// Copies the bit pattern without converting the number: 1.0 becomes 0x3FF0000000000000.
u64 doubleBits(double v) {
    u64 b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Both attribute bits together, 0x2000 retained and 0x4000 checksum, so a checksummed variable is
// also written as a retained one.
constexpr u16 kChecksumWrite = 0x6000;
constexpr u16 kRetainWrite = 0x2000;

// ---- binding table ---------------------------------------------------------------------

const char* errDecorated(const char* name) { return decoratedNameIn(kErrExports, kErrExportCount, name); }

// Built in two steps: the names and addresses are gathered first, and the rows are made once the
// names are complete.
struct BindingTable {
    // The rows point into these strings. Growing the vector may move them and leave the pointers
    // dangling, so nothing may be added once the rows exist.
    std::vector<std::string> names;
    std::vector<PlcBinding> rows;
    BindingTable() {
        std::vector<void*> addresses;
        // Appends to both vectors together, so that the same index gives a name and its address.
        auto add = [&](std::string name, void* address) {
            names.push_back(std::move(name));
            addresses.push_back(address);
        };
// Takes the decorated spelling from the register list and falls back to an underscore plus the
// plain name when the list has none.
#define NX_BIND_REG(name)                                                        \
    {                                                                            \
        const char* d = regDecoratedName(#name);                                 \
        add(d ? std::string(d) : std::string("_") + #name, reinterpret_cast<void*>(&name)); \
    }
#define NX_BIND_ERR(name)                                                        \
    {                                                                            \
        const char* d = errDecorated(#name);                                     \
        add(d ? std::string(d) : std::string("_") + #name, reinterpret_cast<void*>(&name)); \
    }
// Spells the stdcall form from the argument byte count: a name F with 24 bytes is bound as
// "_F@24".
#define NX_BIND_CALL(name, bytes) add("_" #name "@" #bytes, reinterpret_cast<void*>(&name));
#define NX_BIND_DATA(name) add(#name, reinterpret_cast<void*>(&name));
#define NX_BIND_PLAIN(name) add("_" #name, reinterpret_cast<void*>(&name));
        // Expands the binding list with the five macros above, one for each way of spelling a
        // name. A new kind of entry needs its own macro here and its own #undef.
        NX_PLC_BINDINGS(NX_BIND_REG, NX_BIND_ERR, NX_BIND_CALL, NX_BIND_DATA, NX_BIND_PLAIN)
#undef NX_BIND_REG
#undef NX_BIND_ERR
#undef NX_BIND_CALL
#undef NX_BIND_DATA
#undef NX_BIND_PLAIN
        for (size_t i = 0; i < names.size(); ++i) rows.push_back(PlcBinding{names[i].c_str(), addresses[i]});
    }
};

// A function-local static is built on first use, and C++ guarantees that this happens once even
// when several threads arrive together. The name pointers handed out stay valid until the program
// ends.
const BindingTable& bindings() {
    static const BindingTable table;
    return table;
}

}  // namespace

const PlcBinding* plcBindingTable(u32* count) {
    const BindingTable& t = bindings();
    if (count) *count = static_cast<u32>(t.rows.size());
    return t.rows.data();
}

// ---- exports -------------------------------------------------------------------------------

NXAPI uint32_t _PlcInitCom(const char* DefcnFileName, const char* IORedirFileName) {
    return edgeCode([&]() -> uint32_t {
        if (DefcnFileName == nullptr) return kErrDefcnFileNotPresent;
        try {
            ioForgetRedirTable();
            // An installation error ends the start-up here, before the I/O table is looked at.
            if (u32 e = InstallSharedDbase(1, 0, DefcnFileName)) return e;
            if (IORedirFileName != nullptr) {
                // Entries and table only satisfy the call's signature and are dropped afterwards.
                // The return code is ignored too, so a bad I/O table does not fail this start-up,
                // whereas VbInitIO returns that code.
                u16 entries = 0;
                s_io_user_tab* table = nullptr;
                dcomp_tab_io(IORedirFileName, &entries, &table);  // errors show in the I/O error variables
            }
            return 0;
        } catch (...) {
            return kErrInsufficientRamSpace;
        }
    });
}

NXAPI uint32_t VbInitIO(const char* IORedirFileName) {
    return edgeCode([&]() -> uint32_t {
        u16 entries = 0;
        s_io_user_tab* table = nullptr;
        return dcomp_tab_io(IORedirFileName, &entries, &table);
    });
}

NXAPI void* _PlcGetComFunctionAddress(const char* ComFunctionName, int32_t Len) {
    return edgeValue(nullptr, [&]() -> void* {
        if (ComFunctionName == nullptr) return nullptr;
        u32 count = 0;
        const PlcBinding* rows = plcBindingTable(&count);
        // This branch also takes zero and negative lengths, so Len is at least 9 when it is cast
        // to size_t further down.
        if (Len <= 8) {
            // Short names: only the serial port's start is known, on 8 characters.
            if (std::strncmp(ComFunctionName, "_InitCOM", 8) != 0) return nullptr;
            for (u32 i = 0; i < count; ++i)
                if (std::strcmp(rows[i].name, "_InitCOM") == 0) return rows[i].address;
            return nullptr;
        }
        // Len is an upper bound, so the name may be unterminated at that length, or may end
        // earlier.
        const size_t n = strnlen(ComFunctionName, static_cast<size_t>(Len));
        for (u32 i = 0; i < count; ++i)
            if (std::strlen(rows[i].name) == n && std::memcmp(rows[i].name, ComFunctionName, n) == 0) return rows[i].address;
        return nullptr;
    });
}

NXAPI uint32_t _PlcGetSymInfo(const char* Symbol, s_info* SymInfo, uint32_t dwFlags) {
    return edgeCode([&]() -> uint32_t {
        // Testing the first character also refuses an empty string, so len is at least 1 and the
        // subtraction below cannot wrap.
        if (Symbol == nullptr || Symbol[0] != '%') return kErrExpectedDefinitionSymbol;
        if (SymInfo == nullptr) return kErrInvalidResourceType;
        const size_t len = strnlen(Symbol, kSymbolChars);
        if (len >= kSymbolChars) return kErrExpectedDefinitionSymbol;
        try {
            std::string name(Symbol + 1, len - 1);
            int direction = 0;
            bool io = false;
            if (IsIO(name.c_str())) {
                u64 number = 0;
                // The scan begins after the two leading letters. A single character that is not a
                // digit makes the symbol unknown.
                for (size_t i = 2; i < name.size(); ++i) {
                    if (!digitChar(name[i])) return kErrResNotFound;
                    // The guard stops the growth once the number passes 32 bits, so it cannot
                    // overflow the u64 and still fails the limit test below.
                    if (number <= 0xFFFFFFFFu) number = number * 10 + static_cast<u64>(name[i] - '0');
                }
                const u32 maxIos = ioMaxIos() ? ioMaxIos() : kMaxIoWords;
                // The direction letter is kept aside and the name rewritten to the common form:
                // first letter Q with number 12 gives direction 'Q' and a lookup of "IO12". A
                // number at or above the limit is looked up under its own name as an ordinary
                // symbol.
                if (number < maxIos) {
                    direction = name[0];
                    name[0] = 'I';
                    name[1] = 'O';
                    io = true;
                }
            }
            u16 type = 0, memType = 0;
            long off = 0, siz = 0;
            u32 max = 0;
            int baseReg = -1;
            if (u32 e = GetOffset(name.c_str(), &type, &off, &siz, &max, &memType, &baseReg)) return e;
            // GetOffset signals an ambiguous path through a register of -2 while returning no
            // error, so this needs its own test.
            if (baseReg == -2) return kErrAmbiguousPathDefinition;
            if (siz > 8) return kErrInvalidResourceType;
            // A variable reached through a path register also takes on the attributes of that
            // path, so a plain member of a retained path gets the retained writers.
            if (baseReg > 0) memType |= pathRegMemType(baseReg);
            if (memType & kAttrReadOnly) direction = 'I';
            // Must follow the merge above: the register is dropped for an absolute address, but
            // the attributes it brought still decide the writers.
            if (type & kAttrAbsolute) baseReg = 0;
            // Without the process record the limit is 0, so every offset is refused.
            const u32 imageEnd = gProc.PRam ? gProc.PRam->MaxImageOffSet : 0;
            if (off < 0 || static_cast<u64>(off) >= imageEnd) return kErrInvalidResourceOffset;
            const char last = Symbol[len - 1];
            const char *write = nullptr, *set = nullptr, *reset = nullptr;
            // Checksum takes precedence over retained. A variable that is only retained gets
            // writers when dwFlags is nonzero, and otherwise the three names stay null.
            if (memType & kAttrChksum) {
                // An 8-byte value has a write function but no set or reset. The suffix counts
                // argument bytes: five 4-byte longs and a double make 28, six longs make 24.
                if (siz == 8) write = "__PlcWriteCheckSumDouble@28";
                else {
                    write = "__PlcWriteCheckSumVal@24";
                    set = "__PlcSetCheckSumVal@24";
                    reset = "__PlcResetCheckSumVal@24";
                }
            } else if ((memType & kAttrRetain) && dwFlags != 0) {
                if (siz == 8) write = "__PlcWriteRetainDouble@28";
                else {
                    write = "__PlcWriteRetainVal@24";
                    set = "__PlcSetRetainVal@24";
                    reset = "__PlcResetRetainVal@24";
                }
            }
            bool failed = false;
            char* w = writerName(write, &failed);
            char* s = writerName(set, &failed);
            char* r = writerName(reset, &failed);
            // One failure releases all three copies; free accepts the null ones.
            if (failed) {
                std::free(w);
                std::free(s);
                std::free(r);
                return kErrInsufficientRamSpace;
            }
            s_info info{};
            info.iOff = off;
            info.iSize = siz;
            info.iBaseReg = baseReg;
            info.iRfshDirection = direction;
            // The flag marks a symbol that names a whole array. With a maximum index of 9, "%Tab"
            // gives 1, while "%Tab[3]" and "%Tab3" give 0 because they already pick an element.
            info.iArrayFlag = max > 0 && !io && last != ']' && !digitChar(last) ? 1 : 0;
            info.iArrayMaxOff = static_cast<long>(max);
            info.DirectReadFunc = nullptr;
            // The three copies pass to the caller with the structure; they came from malloc and so
            // must be released with free.
            info.DirectWriteFunc = w;
            info.DirectSetFunc = s;
            info.DirectResetFunc = r;
            // These are the first three arguments of the writer. Without a writer they stay 0 from
            // the initialisation above.
            if (w) {
                info.LPar1 = off;
                info.LPar2 = siz;
                info.LPar3 = baseReg;
            }
            *SymInfo = info;
            return 0;
        } catch (...) {
            return kErrInsufficientRamSpace;
        }
    });
}

// Neither output array has a size argument, so the caller must provide the room: InfoPathRegs
// takes four longs for each path component plus the final -1, and InfoBaseRegs takes two longs
// plus the chain length for each register listed, plus its own -1.
NXAPI uint32_t _PlcPathInfo(const char* SelectPath, long* InfoPathRegs, long* InfoBaseRegs) {
    return edgeCode([&]() -> uint32_t {
        if (SelectPath == nullptr || SelectPath[0] != '%') return kErrExpectedDefinitionSymbol;
        if (InfoPathRegs == nullptr || InfoBaseRegs == nullptr) return kErrInvalidResourceType;
        const size_t len = strnlen(SelectPath, kSymbolChars);
        if (len >= kSymbolChars) return kErrExpectedDefinitionSymbol;
        try {
            std::string path(SelectPath + 1, len - 1);
            while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.pop_back();
            const PathRegs regs = snapshotPathRegs();
            int found = 0;
            if (u32 e = SearchPathReg(regs, path, &found)) return e;
            const std::vector<int>& chain = regs.chains[found];
            std::vector<long> groups;
            int firstReg = 0;
            size_t j = chain.size();
            bool more = !path.empty();
            // Walks the path and the register chain together from the innermost component
            // outwards. With registers named "A" and "A.B", the path "A[2].B3" first yields the
            // register of "A.B" with index 3, then that of "A" with index 2.
            while (more) {
                if (j == 0) return kErrExpectedDefinitionSymbol;  // more components than the chain
                const int reg = chain[--j];
                if (reg <= 0 || reg > regs.count) return kErrExpectedDefinitionSymbol;
                u32 index = 0;
                const std::string regName = GetPlcNumber(regs.names[reg], nullptr);
                const std::string compName = GetPlcNumber(path, &index);
                // The search compared names with their digits removed; here each component must
                // also agree with the register at its own level of the chain.
                if (regName != compName) return kErrExpectedDefinitionSymbol;
                u32 stride = 0, maxIndex = 0;
                int err = 0;
                const u32 off = GetSymOffset(regs.syms[reg], index, &stride, &maxIndex, &err);
                if (err) return static_cast<u32>(err);
                groups.insert(groups.end(), {reg, static_cast<long>(off), static_cast<long>(stride), static_cast<long>(maxIndex)});
                // Ends up as the outermost register that the path names. A path may be shorter
                // than the chain, and the registers further out are then left alone.
                firstReg = reg;
                more = cutLastComponent(&path);
            }
            std::vector<long> bases;
            // Lists the registers whose chain passes through firstReg, since their bases depend on
            // the elements chosen. Register 5 with chain 2, 5 is stored as 5, 2, 2, 5: its number,
            // the chain length, then the chain.
            for (int r = 1; r <= regs.count; ++r) {
                const std::vector<int>& c = regs.chains[r];
                bool contains = false;
                for (int m : c) contains = contains || m == firstReg;
                if (!contains) continue;
                bases.push_back(r);
                bases.push_back(static_cast<long>(c.size()));
                for (int m : c) bases.push_back(m);
            }
            // Both arrays are filled only after the whole path has been resolved, so an error
            // return leaves them untouched.
            std::memcpy(InfoPathRegs, groups.data(), groups.size() * sizeof(long));
            InfoPathRegs[groups.size()] = -1;
            std::memcpy(InfoBaseRegs, bases.data(), bases.size() * sizeof(long));
            InfoBaseRegs[bases.size()] = -1;
            return 0;
        } catch (...) {
            return kErrInsufficientRamSpace;
        }
    });
}

NXAPI uint32_t _PlcGetMaxRegs(void) {
    return edgeValue(0, [&]() -> uint32_t {
        std::shared_lock<std::shared_mutex> lock(gDefcnLock);
        // Counts the unused slot 0 as well: 7 path registers give 8, the size a table indexed by
        // register number needs.
        return static_cast<u32>(gDefcn.NPathRegs) + 1;
    });
}

NXAPI long _GetBaseAddr(long* image, long* area) {
    return edgeValue(0, [&]() -> long {
        u8* area0 = gProc.prfsh_cram[0];
        // Without a separate image, area 0 stands in for it and both outputs carry the same
        // address. Either output pointer may be null.
        u8* img = cram_image ? cram_image : area0;
        const long a = static_cast<long>(reinterpret_cast<intptr_t>(area0));
        const long i = static_cast<long>(reinterpret_cast<intptr_t>(img));
        if (area) *area = a;
        if (image) *image = i;
        return i;
    });
}

NXAPI uint32_t _PlcWriteCheckSumVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Value) {
    return edgeCode([&]() -> uint32_t {
        return plcWriter(iOff, iSiz, iBaseReg, PLCType, ArrayIndex, longBits(Value), false, kChecksumWrite, WriteOp::kWrite);
    });
}
// Mask holds the bits to turn on; the others keep their value. The mask is cut to 32 bits, which
// covers the sizes allowed here.
NXAPI uint32_t _PlcSetCheckSumVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Mask) {
    return edgeCode([&]() -> uint32_t {
        return plcWriter(iOff, iSiz, iBaseReg, PLCType, ArrayIndex, longBits(Mask), false, kChecksumWrite, WriteOp::kSet);
    });
}
// Mask holds the bits to turn off, not the value that should remain.
NXAPI uint32_t _PlcResetCheckSumVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Mask) {
    return edgeCode([&]() -> uint32_t {
        return plcWriter(iOff, iSiz, iBaseReg, PLCType, ArrayIndex, longBits(Mask), false, kChecksumWrite, WriteOp::kReset);
    });
}
// Differs from the checksum form only in the memory type, which carries the retained bit alone.
NXAPI uint32_t _PlcWriteRetainVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Value) {
    return edgeCode([&]() -> uint32_t {
        return plcWriter(iOff, iSiz, iBaseReg, PLCType, ArrayIndex, longBits(Value), false, kRetainWrite, WriteOp::kWrite);
    });
}
NXAPI uint32_t _PlcSetRetainVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Mask) {
    return edgeCode([&]() -> uint32_t {
        return plcWriter(iOff, iSiz, iBaseReg, PLCType, ArrayIndex, longBits(Mask), false, kRetainWrite, WriteOp::kSet);
    });
}
NXAPI uint32_t _PlcResetRetainVal(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex, long Mask) {
    return edgeCode([&]() -> uint32_t {
        return plcWriter(iOff, iSiz, iBaseReg, PLCType, ArrayIndex, longBits(Mask), false, kRetainWrite, WriteOp::kReset);
    });
}
// The double flag makes plcWriter insist on iSiz 8, so ArrayIndex advances in steps of 8 bytes.
NXAPI uint32_t _PlcWriteCheckSumDouble(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex,
                                       double Value) {
    return edgeCode([&]() -> uint32_t {
        return plcWriter(iOff, iSiz, iBaseReg, PLCType, ArrayIndex, doubleBits(Value), true, kChecksumWrite, WriteOp::kWrite);
    });
}
NXAPI uint32_t _PlcWriteRetainDouble(long iOff, long iSiz, long iBaseReg, long PLCType, long ArrayIndex,
                                     double Value) {
    return edgeCode([&]() -> uint32_t {
        return plcWriter(iOff, iSiz, iBaseReg, PLCType, ArrayIndex, doubleBits(Value), true, kRetainWrite, WriteOp::kWrite);
    });
}
