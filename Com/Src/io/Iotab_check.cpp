// Building and checking the I/O redirection table of this process: the file
// (or a copy of the caller's table), the presence checks of the present
// entries on the optical ring (ReadByteID), the sticky I/O error, the status
// bytes in the shared area and the declaration of each good entry to the slow
// refresh; and the check of a file with no effect (CheckIoRedir).
//
// Callers: the PLC runtime (dcomp_tab_io through _PlcInitCom and VbInitIO, or
// directly), programs and tools (CheckIoRedir); once per start-up.
//
// State (per process): the installed table and its counts (Iotab.cpp),
// IOGenErr. A failed presence check installs the table all the same and sets
// IOGenErr, which only InitIO clears: every later dcomp_tab_io fails the same
// way until then.
// Never: hold the global lock longer than one ring transaction; keep a
// pointer to a table the caller owns.
#include "Iorfsh.h"
#include "Edge.h"
#include "Iotab.h"
#include "Vars.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr u8 kFpgaBoard = 11;

u8 lrbId() { return gProc.PRam ? gProc.PRam->bLRBId : 15; }

u16 wordOf(const s_io_user_tab& e) {
    u16 w = 0xFFFF;
    ioWordOfName(e.user_name, static_cast<u32>(strnlen(e.user_name, kIoNameChars)), &w);
    return w;
}

// The address of I/O word n in this process's area 0 (element n of "IO",
// two bytes each), or null when the definitions have no such word.
u16* ioAreaWord(u16 n) {
    char name[16];
    std::snprintf(name, sizeof name, "IO%u", static_cast<unsigned>(n));
    s_reg r{};
    if (get_reg_by_name(name, &r) != 0 || r.iSiz != 2) return nullptr;
    int32_t err = 0;
    return static_cast<u16*>(GetRegAddr(&r, 0, &err));
}

// A copy of the caller's table: up to an empty name or max_ios entries, each
// name terminated; 0, or 4101/4097 for an entry that is no I/O word of this
// system (its word would index past the I/O area).
u32 copyCallerTable(const s_io_user_tab* in, u16 maxIos, std::vector<s_io_user_tab>* out) {
    for (u32 i = 0; i < maxIos && in[i].user_name[0] != 0; ++i) {
        s_io_user_tab e = in[i];
        e.user_name[kIoNameChars - 1] = 0;
        u16 w = 0;
        if (ioTypeRow(e.type) == nullptr ||
            !ioWordOfName(e.user_name, static_cast<u32>(strnlen(e.user_name, kIoNameChars)), &w))
            return kErrInvalidResourceType;
        if (w >= maxIos) return kErrInvalidNumInt;
        out->push_back(e);
    }
    return 0;
}

// Every status byte to "no entry", then one per entry; each entry that takes
// part in the refresh is declared to the slow tables.
void initStatusIoPhis(u16 maxIos) {
    s_ram* ram = gProc.PRam;
    if (ram != nullptr)
        for (u32 i = 0; i < maxIos; ++i) ram->io_phis_status[i] = kIoNoEntry;
    for (u16 i = 0; i < io_in_redir_tab; ++i) {
        s_io_user_tab& e = io_int_tab[i];
        const u32 present = e.HwPresent;
        if (e.type == kIoMI && present && lrbId() == kFpgaBoard) e.HwPresent = 0;  // the inputs thread fills it
        if (ram != nullptr) ram->io_phis_status[i] = static_cast<u8>(e.type | kIoStatusPresent);
        if (!e.bNoPlcRefresh)
            IORfshDec(e.node, e.board, e.offset, wordOf(e), i, e.type, static_cast<i32>(present), 0);
    }
}

}  // namespace

IoReadOptions ioProcessReadOptions() {
    IoReadOptions o;
    o.maxIos = ioMaxIos();
    o.lrbId = lrbId();
    o.hasChannel = gProc.PrivateCOM_ComunicationChannel != 0;
    return o;
}

u16 ReadByteID(u8 node, u8 board, u8 /*offset*/, u8* pId) {
    GlobalLock g;
    if (!ioLrbMapped()) return kIoErrBoardAbsent;
    u16 status = 0;
    const u16 address = static_cast<u16>((node | board << 11 | 0x0700) & 0xFFFF);
    if (u16 e = ringTransaction(0, address, &status)) return e;  // never ready: the ring is open
    if (status & 0x8E) return status;
    const u16 st = ringReadData();
    u16 err = static_cast<u16>((st & 0x18) << 5);
    if ((st & 7) == 7) err |= kIoErrBoardAbsent;
    u8 id = static_cast<u8>(st & 7);
    if (id == 0 && (st & 0x1F00) != 0) id = static_cast<u8>(st >> 5);
    if (pId) *pId = id;
    return static_cast<u16>(err & kIoInputErrMask);
}

u16 ioCheckPresence(const s_io_user_tab& e, bool ring, bool* confirmed) {
    if (confirmed) *confirmed = false;
    switch (e.type) {
    case kIoMI: return lrbId() == kFpgaBoard && e.offset < 4 ? 0 : kIoErrBoardAbsent;
    case kIoMQ:
    case kIoMDI:
    case kIoMDQ:
    case kIoEAQ:
    case kIoEAI:
    case kIoEBI:
    case kIoECI:
    case kIoEDI:
    case kIoFI:
    case kIoLCI:
    case kIoMAI:
    case kIoMAQ: return kIoErrBoardAbsent;
    case kIoXBI:
    case kIoXBQ:  // AxisBoardCheckPres: the bus axis board is never found
    case kIoBAI:  // AnBusCheckPres: nor the bus analog board
        return kIoErrBoardAbsent;
    default: break;
    }
    if (!ring) return kIoErrBoardAbsent;
    u8 id = 0;
    if (e.type == kIoLMI || e.type == kIoLMQ) {
        id = e.type;
    } else if (u16 err = ReadByteID(e.node, e.board, e.offset, &id)) {
        return err;
    }
    const bool output = e.user_name[0] == 'Q';
    if (output && id == 24) id = 25;
    if (output && id == 16) id = 17;
    if (output && id == 34) id = 35;
    if (id == 8 && e.offset != 0) id = 9;
    if (id == 40 && e.board != 3) id = 41;
    if (id == 5 && e.type == kIoLVQ) id = 20;
    if (id != e.type) return kIoErrInvalidType;
    if (confirmed) *confirmed = true;
    return 0;
}

NXAPI uint32_t dcomp_tab_io(const char* IORedirFileName, uint16_t* num_io_config, s_io_user_tab** io_user_tab) {
    return edgeCode([&]() -> uint32_t {
        try {
            if (num_io_config) *num_io_config = 0;
            const u16 maxIos = ioMaxIos();
            std::vector<s_io_user_tab> entries;
            if (io_user_tab != nullptr && *io_user_tab != nullptr) {
                if (u32 e = copyCallerTable(*io_user_tab, maxIos, &entries)) return e;
            } else if (IORedirFileName != nullptr && IORedirFileName[0] != 0) {
                IoReadResult r;
                if (u32 e = read_redirtab_file(IORedirFileName, ioProcessReadOptions(), &r)) return e;
                entries = std::move(r.entries);
            } else {
                return 0;
            }

            // The new table, owned by the module from here on.
            auto* table = static_cast<s_io_user_tab*>(std::calloc(entries.size() + 1, sizeof(s_io_user_tab)));
            if (table == nullptr) return kErrInsufficientRamSpace;
            if (!entries.empty()) std::memcpy(table, entries.data(), entries.size() * sizeof(s_io_user_tab));

            bool ring = false;
            {
                GlobalLock g;
                ring = ioRingPresent();
            }
            u16 accepted = 0;
            bool errorSeen = false;
            for (size_t i = 0; i < entries.size(); ++i) {
                const s_io_user_tab& e = table[i];
                if (e.type == kIoFI && !e.HwPresent && e.offset < kSimFastInputs)
                    pwSimFastInputs[e.offset] = ioAreaWord(wordOf(e));
                if (!e.HwPresent || e.type == kIoCI || e.type == kIoCQ) {
                    ++accepted;
                    continue;
                }
                bool confirmed = false;
                const u16 err = ioCheckPresence(e, ring, &confirmed);
                if (err == 0) {
                    ++accepted;
                    if (confirmed) ++(e.user_name[0] == 'Q' ? OutputInRedirTab : InputInRedirTab);
                    continue;
                }
                if (!errorSeen) {  // the first failing entry of the run; later ones change nothing
                    errorSeen = true;
                    IOGenErr = err;
                    ioSetErrorWords(static_cast<u16>(e.node << 8 | e.board), err, e.offset);
                }
            }
            if (num_io_config) *num_io_config = accepted;
            ioInstallTable(table, static_cast<u16>(entries.size()));
            if (io_user_tab) *io_user_tab = io_int_tab;
            if (IOGenErr != 0) return ring ? kErrIncompleteIoRing : kErrIoRingNotPresent;
            initStatusIoPhis(maxIos);
            return 0;
        } catch (...) {
            return kErrInsufficientRamSpace;
        }
    });
}

NXAPI uint32_t CheckIoRedir(const char* IORedirFileName, uint32_t* dwpErrorLine) {
    return edgeCode([&]() -> uint32_t {
        try {
            IoReadResult r;
            const u32 code = read_redirtab_file(IORedirFileName, ioProcessReadOptions(), &r);
            if (code != 0 && dwpErrorLine) *dwpErrorLine = r.line;
            return code;
        } catch (...) {
            return kErrInsufficientRamSpace;
        }
    });
}
