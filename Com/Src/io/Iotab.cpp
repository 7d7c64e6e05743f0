// The I/O type catalogue and the family prefixes as tables, the ring address
// rule, the table's module globals and the queries of this process on the
// installed table (status bytes, names, types, the descriptors' entries).
//
// Callers: the table reader and check (Iotab_reader.cpp, Iotab_check.cpp),
// the ring refresh (catalogue, GetAddrNodo; per row at declaration time), the
// descriptors by name (io_defined, per IW/QW name), programs (the exports).
// Never: read the table or io_phis_status at an index that was not checked.
#include "Iotab.h"
#include "Defcn.h"
#include "Edge.h"
#include "Vars.h"

#include <cstdlib>
#include <cstring>

// Answers questions about I/O types from a catalogue built at compile time, and about this
// process's entries from one installed array. A type code goes through an index to its catalogue
// row, which gives class, direction and ring-address rule; an entry number goes through a bounds
// check to its entry. Installing a table replaces the pointer and the count together and connects
// or withdraws the lookup functions that descriptors by name use. The exported queries only read,
// and answer a neutral value when there is no table or no such entry.
static_assert(sizeof(s_io_user_tab) == 44);
static_assert(offsetof(s_io_user_tab, type) == 30);
static_assert(offsetof(s_io_user_tab, offset) == 33);
static_assert(offsetof(s_io_user_tab, HwPresent) == 36);
static_assert(offsetof(s_io_user_tab, bNoPlcRefresh) == 40);
static_assert(sizeof(s_io_type_info) == 34);
static_assert(offsetof(s_io_type_info, max_offset) == 33);

s_io_user_tab* io_int_tab = nullptr;
u16 io_in_redir_tab = 0;
u16 InputInRedirTab = 0;
u16 OutputInRedirTab = 0;
u16* pwSimFastInputs[kSimFastInputs] = {};

namespace {

constexpr u8 kN = kIoNoLimit;
using R = IoAddrRule;

// The catalogue: code, mnemonic, description, limits, class, direction, rule.
// Codes 7, 14, 15, 21 to 23, 31 and 39 are not in it.
constexpr IoTypeRow kCatalogue[] = {
    {kIoAHI, "AHI", "Analog IN 16 bit", 32, 8, 8, 2, 'I', R::kNode},
    {kIoZQ, "ZQ", "Driver", 32, 8, 2, 3, 'Q', R::kNodeOut},
    {kIoAQ, "AQ", "Analog", 32, 8, 8, 2, 'Q', R::kNodeOut},
    {kIoAI, "AI", "Analog", 32, 8, 8, 2, 'I', R::kNode},
    {kIoDQ, "DQ", "Digital", 32, 8, 8, 1, 'Q', R::kNodeOut},
    {kIoDI, "DI", "Digital", 32, 8, 8, 1, 'I', R::kNode},
    {kIoSI, "SI", "16+16", 32, 1, 1, 1, 'I', R::kNode},
    {kIoSQ, "SQ", "16+16", 32, 1, 2, 1, 'Q', R::kNodeOut},
    {kIoMI, "MI", "LRB Analog 8 bit", kN, kN, 4, 4, 'I', R::kOffset},
    {kIoMQ, "MQ", "LRB Analog 8 bit", kN, kN, 2, 4, 'Q', R::kOffset},
    {kIoMDI, "MDI", "LRB Digital", kN, kN, 4, 7, 'I', R::kOffset},
    {kIoMDQ, "MDQ", "LRB Digital", kN, kN, 4, 7, 'Q', R::kOffset},
    {kIoXI, "XI", "Axis 5V", 32, 1, 4, 6, 'I', R::kNode},
    {kIoXQ, "XQ", "Axis 5V", 32, 1, 4, 6, 'Q', R::kNodeOut},
    {kIoLMI, "LMI", "LP Step Motors", 32, 6, 2, 15, 'I', R::kNode},
    {kIoLMQ, "LMQ", "LP Step Motors", 32, 6, 2, 15, 'Q', R::kNodeOut},
    {kIoLVQ, "LVQ", "LP Vibrators", 32, 4, 8, 16, 'Q', R::kNodeOut},
    {kIoXHI, "XHI", "Axis 12V", 32, 1, 4, 5, 'I', R::kNode},
    {kIoXHQ, "XHQ", "Axis 12V", 32, 1, 4, 5, 'Q', R::kNodeOut},
    {kIoEAQ, "EAQ", "Exp An. 0-10V", kN, kN, 7, 8, 'Q', R::kOffset},
    {kIoEAI, "EAI", "Exp An. 0-10V", kN, kN, 9, 8, 'I', R::kEai},
    {kIoEBI, "EBI", "Exp An. 0-5V", kN, kN, 8, 8, 'I', R::kOffset},
    {kIoECI, "ECI", "Exp An. +/-10V", kN, kN, 8, 8, 'I', R::kPlus300},
    {kIoEDI, "EDI", "Exp An. +/-5V", kN, kN, 8, 8, 'I', R::kPlus100},
    {kIoCI, "CI", "I/O CanOpen", kN, kN, kN, 1, 'I', R::kNone},
    {kIoCQ, "CQ", "I/O CanOpen", kN, kN, kN, 1, 'Q', R::kNone},
    {kIoXBI, "XBI", "Bus Axis board", kN, 32, 8, 10, 'I', R::kBoard8},
    {kIoXBQ, "XBQ", "Bus Axis board", kN, 32, 8, 10, 'Q', R::kBoard8},
    {kIoBAI, "BAI", "Bus An. 0-10V", kN, 4, 32, 11, 'I', R::kBoard32},
    {kIoFI, "FI", "FAST Inputs", kN, kN, 3, 12, 'I', R::kOffset},
    {kIoLCI, "LCI", "Load cells", kN, kN, 17, 13, 'I', R::kOffset},
    {kIoCVI, "CVI", "Vibr. channels", 32, 4, 1, 9, 'I', R::kNode},
    {kIoCVQ, "CVQ", "Vibr. channels", 32, 4, 1, 9, 'Q', R::kNodeOut},
    {kIoMAI, "MAI", "LRB Analog 12 bit", kN, kN, 4, 14, 'I', R::kOffset},
    {kIoMAQ, "MAQ", "LRB Analog 12 bit", kN, kN, 2, 14, 'Q', R::kOffset},
};

// The family prefixes by number.
constexpr const char* kFamilies[kIoTypeFamilies] = {"M",  "MD", "S",  "D",  "A",  "Z",  "X",  "XH",
                                                    "EA", "EB", "EC", "ED", "C",  "CV", "XB", "BA",
                                                    "F",  "AH", "LC", "MA", "LM", "LV"};

// Code -> row index + 1 (0: none), built once from the catalogue.
struct CodeIndex {
    // Storing the row index plus one lets zero-filled slots mean "no row": AHI is row 0 with code
    // 1, so slot[1] is 1, while slot[7] stays 0. The 35 rows fit easily in a byte.
    u8 slot[256] = {};
    constexpr CodeIndex() {
        for (u32 i = 0; i < sizeof kCatalogue / sizeof kCatalogue[0]; ++i)
            slot[kCatalogue[i].code] = static_cast<u8>(i + 1);
    }
};
constexpr CodeIndex kByCode{};

// The installed table's entry i, or null.
const s_io_user_tab* entryAt(u32 i) {
    // The pointer handed out is good only until the next ioInstallTable, which frees the array;
    // use it at once and do not keep it.
    if (io_int_tab == nullptr || i >= io_in_redir_tab) return nullptr;
    return &io_int_tab[i];
}

// The mask drops bit 7 and the bits from 11 up before the comparison, so type 0x90 counts as 16
// and passes, while 17 does not.
bool isIoWordDescriptor(const s_reg* r) { return r != nullptr && (r->type & 0x77F) <= 16; }

}  // namespace

const IoTypeRow* ioTypeRow(u8 code) {
    // A byte index cannot leave the 256 slots, so no range check is needed here.
    const u8 s = kByCode.slot[code];
    return s == 0 ? nullptr : &kCatalogue[s - 1];
}

const IoTypeRow* ioTypeRowByMnemonic(std::string_view mnemonic) {
    for (const IoTypeRow& r : kCatalogue)
        if (mnemonic == r.mnemonic) return &r;
    return nullptr;
}

u8 ConvIOType(const char* mnemonic) {
    if (mnemonic == nullptr) return 0;
    // At most 31 characters are looked at, so a buffer without a terminator is not scanned
    // further; a text that long equals no mnemonic anyway.
    const IoTypeRow* r = ioTypeRowByMnemonic(std::string_view(mnemonic, strnlen(mnemonic, kIoNameChars + 1)));
    return r ? r->code : 0;
}

u8 VerifyIOType(u8 type) {
    const IoTypeRow* r = ioTypeRow(type);
    return r ? r->ioClass : 0;
}

char GetIODirection(u8 type) {
    const IoTypeRow* r = ioTypeRow(type);
    return r ? r->direction : 0;
}

u16 GetAddrNodo(u8 node, u8 board, u8 offset, u8 type, u32 present) {
    const IoTypeRow* r = ioTypeRow(type);
    // Only the exact value 1 counts as present; another nonzero value gets no ring address either.
    if (present != 1 || r == nullptr) return kNoRingAddress;
    const u32 n = node, b = board, o = offset;
    u32 a = kNoRingAddress;
    switch (r->rule) {
    case R::kNone: a = kNoRingAddress; break;
    // Node fills bits 0 to 7, offset bits 8 to 10 and board bits 11 to 13, which holds while board
    // and offset are below 8. Node 5, board 1, offset 2 gives 5 + 2048 + 512 = 2565 as an input
    // and 2565 + 16384 = 18949 as an output.
    case R::kNode: a = n + b * 2048 + o * 256; break;
    case R::kNodeOut: a = n + b * 2048 + o * 256 + 0x4000; break;
    case R::kOffset: a = o; break;
    // Offset 3 becomes 0x203, but offset 8 stays 8.
    case R::kEai: a = o < 8 ? 0x200 + o : o; break;
    case R::kPlus100: a = 0x100 + o; break;
    case R::kPlus300: a = 0x300 + o; break;
    case R::kBoard8: a = b * 8 + o; break;
    case R::kBoard32: a = b * 32 + o; break;
    }
    return static_cast<u16>(a);
}

const char* ioTypeFamily(u32 i) { return i < kIoTypeFamilies ? kFamilies[i] : nullptr; }

bool ioWordOfName(const char* name, u32 chars, u16* word) {
    // Three characters are the shortest form, such as "IW0". The text needs no terminator, since
    // chars bounds the reading, and *word is left untouched on a false answer.
    if (name == nullptr || chars < 3) return false;
    if ((name[0] != 'I' && name[0] != 'Q') || name[1] != 'W') return false;
    u32 v = 0;
    for (u32 i = 2; i < chars; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + static_cast<u32>(name[i] - '0');
        // Clamping at each digit keeps the next multiplication within 32 bits however long the
        // number is. "IW70000" ends as 65535, which the callers' limit checks then refuse instead
        // of seeing a small wrapped number.
        if (v > 0xFFFF) v = 0xFFFF;
    }
    if (word) *word = static_cast<u16>(v);
    return true;
}

u16 ioMaxIos() { return proms.max_ios > kMaxIos ? static_cast<u16>(kMaxIos) : proms.max_ios; }


// HwPresent and bNoPlcRefresh are not compared, so entries that differ only in those count as the
// same.
bool CmpIOInfo(const s_io_user_tab& a, const s_io_user_tab& b) {
    return strncmp(a.user_name, b.user_name, kIoNameChars) == 0 && a.type == b.type && a.node == b.node &&
           a.board == b.board && a.offset == b.offset;
}

u32 io_defined(const char* Name, u32 NumInt, u16* Type) {
    const s_io_user_tab* e = entryAt(NumInt);
    if (e == nullptr || Name == nullptr || NumInt >= kMaxIos || gProc.PRam == nullptr) return kErrResNotFound;
    // Being in the table is not enough: dcomp_tab_io marks the status bytes only after its
    // presence checks leave no I/O error, though it installs the table either way.
    if (gProc.PRam->io_phis_status[NumInt] == kIoNoEntry) return kErrResNotFound;
    // *Type is written before the direction is compared, so it can be set even when the answer is
    // an error.
    if (Type) *Type = VerifyIOType(e->type);
    return GetIODirection(e->type) == Name[0] ? 0 : kErrResNotFound;
}

// ---- the table as descriptors by name see it ------------------------------------------

namespace {

bool opsLoaded(void*) { return io_int_tab != nullptr; }
u32 opsCount(void*) { return io_in_redir_tab; }
i32 opsFind(void*, const char* name) {
    if (name == nullptr) return -1;
    // With no table the count is 0 and the null pointer is not touched. Of two entries with the
    // same name the first is found; the length test refuses names too long for the field.
    for (u32 i = 0; i < io_in_redir_tab; ++i)
        if (strncmp(io_int_tab[i].user_name, name, kIoNameChars) == 0 && strlen(name) < kIoNameChars)
            return static_cast<i32>(i);
    return -1;
}
bool opsDefined(void*, u32 position, bool isInput, u8* ioClass) {
    u16 cls = 0;
    if (io_defined(isInput ? "I" : "Q", position, &cls) != 0) return false;
    if (ioClass) *ioClass = static_cast<u8>(cls);
    return true;
}
// The three output pointers are written without a null test, so the caller must supply them all.
bool opsBytes(void*, u32 position, u8* node, u8* board, u8* offset) {
    const s_io_user_tab* e = entryAt(position);
    if (e == nullptr) return false;
    *node = e->node;
    *board = e->board;
    *offset = e->offset;
    return true;
}
constexpr IoTableOps kOps{opsLoaded, opsCount, opsFind, opsDefined, opsBytes, nullptr};

}  // namespace

// The table passed in must not be the one already installed, because the old one is freed before
// the new pointer is stored.
void ioInstallTable(s_io_user_tab* table, u16 entries) {
    // The table names words of the definitions: it goes when they go.
    if (table) defcnOnFree(ioForgetRedirTable);
    std::free(io_int_tab);
    io_int_tab = table;
    // A null table forces the count to 0 whatever entries says, which keeps pointer and count in
    // step.
    io_in_redir_tab = table ? entries : 0;
    varsSetIoTableOps(table ? &kOps : nullptr);
}

void ioForgetRedirTable() {
    ioInstallTable(nullptr, 0);
    // The counts and fast-input pointers are cleared here and not in ioInstallTable, because
    // dcomp_tab_io fills them before it installs its table and would otherwise lose them.
    InputInRedirTab = 0;
    OutputInRedirTab = 0;
    for (u16*& p : pwSimFastInputs) p = nullptr;
}

// ---- exports: queries ---------------------------------------------------------------

NXAPI uint32_t GetIOTypeInfo(const char* IOType, s_io_type_info* pIOTypeInfo) {
    return edgeCode([&]() -> uint32_t {
        const u8 code = ConvIOType(IOType);
        if (code == 0) return kErrInvalidResourceType;
        // A null output pointer turns the call into a plain test of whether the type exists.
        if (pIOTypeInfo == nullptr) return 0;
        const IoTypeRow* r = ioTypeRow(code);
        s_io_type_info info{};
        // The structure starts zeroed and the copy leaves the last byte alone, so the description
        // stays terminated even if cut.
        std::strncpy(info.description, r->description, sizeof info.description - 1);
        info.type = r->code;
        info.max_node = r->maxNode;
        info.max_board = r->maxBoard;
        info.max_offset = r->maxOffset;
        *pIOTypeInfo = info;
        return 0;
    });
}

// The number is a position in the prefix list, not a type code: 1 gives "MD", while type code 1 is
// AHI. A caller can count up from 0 until the answer is 0; its buffer needs 3 bytes for the
// longest prefix.
NXAPI uint32_t GetIOType(uint32_t nIOType, char* IOType) {
    return edgeValue(0, [&]() -> uint32_t {
        const char* f = ioTypeFamily(nIOType);
        if (f == nullptr) return 0;
        if (IOType) std::strcpy(IOType, f);
        return 1;
    });
}

NXAPI uint32_t GetAvailableIOName(uint32_t IOIndex, char* IOName) {
    return edgeCode([&]() -> uint32_t {
        if (IOName == nullptr) return 0;
        const s_io_user_tab* e = entryAt(IOIndex);
        // An index past the table is not an error: the code is still 0 and the empty name tells
        // the caller.
        if (e == nullptr) {
            IOName[0] = 0;
            return 0;
        }
        // At most 29 characters and a terminator are written, so a buffer of 30 bytes is enough.
        const size_t n = strnlen(e->user_name, kIoNameChars - 1);
        std::memcpy(IOName, e->user_name, n);
        IOName[n] = 0;
        return 0;
    });
}

NXAPI uint8_t get_status_io_phis(uint32_t n_io) {
    return edgeValue(255, [&]() -> uint8_t {
        // The limit is the system's I/O maximum, not this process's entry count, so the shared
        // status can be read without a table installed here.
        if (gProc.PRam == nullptr || n_io >= ioMaxIos()) return kIoNoEntry;
        return gProc.PRam->io_phis_status[n_io];
    });
}

// This is the capacity for I/O entries, not how many are installed.
NXAPI uint32_t get_number_io_phis(void) { return edgeValue(0, [&]() -> uint32_t { return ioMaxIos(); }); }

NXAPI uint8_t GetRegIOType(const s_reg* pReg) {
    return edgeValue(255, [&]() -> uint8_t {
        // 255 cannot be mistaken for a type, as the highest catalogue code is 43.
        if (!isIoWordDescriptor(pReg)) return 255;
        const s_io_user_tab* e = entryAt(pReg->iNum);
        return e ? e->type : 255;
    });
}

NXAPI uint8_t GetRegIOSim(const s_reg* pReg) {
    return edgeValue(255, [&]() -> uint8_t {
        if (!isIoWordDescriptor(pReg)) return 255;
        const s_io_user_tab* e = entryAt(pReg->iNum);
        // The answer is the entry's HwPresent as it stands now: for an MI entry on a type 11
        // board, initStatusIoPhis has set it to 0 even if the table declared it present.
        return e ? static_cast<u8>(e->HwPresent) : 255;
    });
}
