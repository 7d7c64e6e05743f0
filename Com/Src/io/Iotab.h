// The I/O redirection table: the type catalogue, the reader of the table file,
// the table of this process (io_int_tab) with its counts and the sticky I/O
// error, the presence checks on the optical ring, the status bytes in the
// shared area and the queries on the table.
//
// Callers: the PLC runtime and programs (dcomp_tab_io, VbInitIO, the queries;
// at start-up), descriptors by name (io_defined, on every IW/QW name), the ring
// refresh (the catalogue, GetAddrNodo, the table and IOGenErr; InitIO forgets
// the table), nxiotab and the CN stand-in (the reader, as a pure function).
//
// Invariants:
//  1. io_int_tab is null exactly when io_in_redir_tab is 0 and no table is
//     installed; when it is not null it holds io_in_redir_tab entries and an
//     entry with an empty name after them.
//  2. Every installed entry's name is zero-terminated within 30 bytes, begins
//     "IW" or "QW" and its word number is below ioMaxIos().
//  3. ioMaxIos() never exceeds 2,048, the size of io_phis_status and of each
//     refresh table.
// Never: index io_phis_status or the table with a number that was not checked
// against ioMaxIos() or io_in_redir_tab; free a table the caller passed in.
#pragma once

#include "ComInternal.h"

#include <string_view>
#include <vector>

// ---- the type catalogue ----------------------------------------------------------

enum IoTypeCode : u8 {
    kIoAHI = 1,
    kIoZQ = 2,
    kIoAQ = 3,
    kIoAI = 4,
    kIoDQ = 5,
    kIoDI = 6,
    kIoSI = 8,
    kIoSQ = 9,
    kIoMI = 10,
    kIoMQ = 11,
    kIoMDI = 12,
    kIoMDQ = 13,
    kIoXI = 16,
    kIoXQ = 17,
    kIoLMI = 18,
    kIoLMQ = 19,
    kIoLVQ = 20,
    kIoXHI = 24,
    kIoXHQ = 25,
    kIoEAQ = 26,
    kIoEAI = 27,
    kIoEBI = 28,
    kIoECI = 29,
    kIoEDI = 30,
    kIoCI = 32,
    kIoCQ = 33,
    kIoXBI = 34,
    kIoXBQ = 35,
    kIoBAI = 36,
    kIoFI = 37,
    kIoLCI = 38,
    kIoCVI = 40,
    kIoCVQ = 41,
    kIoMAI = 42,
    kIoMAQ = 43,
};

constexpr u8 kIoNoLimit = 255;     // a limit of 255: none; NONE in a number field
constexpr u16 kNoRingAddress = 0xFFFF;
constexpr u8 kIoNoEntry = 255;     // io_phis_status byte of no entry
constexpr u8 kIoStatusPresent = 0x80;
constexpr u32 kIoNameChars = 30;   // user_name; a name holds at most 29 characters
constexpr u32 kIoLineChars = 80;   // characters of a table line
constexpr u32 kIoTypeFamilies = 22;

// How a present entry's ring address is made from node, board and offset.
enum class IoAddrRule : u8 {
    kNone,         // no ring address (0xFFFF)
    kNode,         // node + board * 2048 + offset * 256
    kNodeOut,      // the same + 0x4000
    kOffset,       // offset
    kEai,          // 0x200 + offset when offset < 8, else offset
    kPlus100,      // 0x100 + offset
    kPlus300,      // 0x300 + offset
    kBoard8,       // board * 8 + offset
    kBoard32,      // board * 32 + offset
};

// One row of the catalogue.
struct IoTypeRow {
    u8 code;
    const char* mnemonic;
    const char* description;
    u8 maxNode, maxBoard, maxOffset;  // 255: no limit
    u8 ioClass;                       // what VerifyIOType answers
    char direction;                   // 'I' or 'Q'
    IoAddrRule rule;
};
// The row of a type code, or null for a code outside the catalogue.
const IoTypeRow* ioTypeRow(u8 code);
const IoTypeRow* ioTypeRowByMnemonic(std::string_view mnemonic);  // exact case

// Mnemonic to type code, 0 for an unknown mnemonic.
u8 ConvIOType(const char* mnemonic);
// Type code to its class, 0 outside the catalogue.
u8 VerifyIOType(u8 type);
// Type code to 'I', 'Q' or 0.
char GetIODirection(u8 type);
// The ring address of an entry; 0xFFFF unless present is 1.
u16 GetAddrNodo(u8 node, u8 board, u8 offset, u8 type, u32 present);
// The family prefix number i ("M", "MD", ...), null above 21.
const char* ioTypeFamily(u32 i);

// The word number of a name "IW<n>"/"QW<n>" (digits only after the W): true
// and *word when it is one; the number saturates at 0xFFFF.
bool ioWordOfName(const char* name, u32 chars, u16* word);

// ---- the reader --------------------------------------------------------------------

// What the line checks depend on.
struct IoReadOptions {
    u16 maxIos = 2048;      // word numbers must be below it (at most 2,048)
    u8 lrbId = 15;          // the LRB board type: 15 makes every entry simulated
    bool hasChannel = false;  // this process reaches the CN through a channel
};

// One bad line. line is the count of line feeds read when the line was
// judged (what CheckIoRedir reports: a last line without a line feed counts
// as the line before it); realLine is the line's own 1-based number.
struct IoLineError {
    u32 code;
    u32 line;
    u32 realLine;
};

struct IoReadResult {
    std::vector<s_io_user_tab> entries;  // every good line and its expansions, in order
    std::vector<IoLineError> errors;     // every bad line, in order
    u32 code = 0;   // the last bad line's code; 4116 for a line over 80 characters
    u32 line = 0;   // its line number (as CheckIoRedir reports it)
    bool aborted = false;  // a line over 80 characters: no table at all
};

// Reads a whole table text; never reads past size bytes.
void readIoTableText(const char* data, size_t size, const IoReadOptions& options, IoReadResult* out);
// The file's read: 4116 when it cannot be opened or read, else as above.
u32 read_redirtab_file(const char* fileName, const IoReadOptions& options, IoReadResult* out);
// The options of this process: proms' max_ios (clamped), s_ram's LRB board
// type and the channel type.
IoReadOptions ioProcessReadOptions();

// ---- the table of this process (module globals) --------------------------------------

// The table: io_in_redir_tab entries then an empty name; null when none.
extern s_io_user_tab* io_int_tab;
extern u16 io_in_redir_tab;
// Input and output entries that the ring check confirmed; zeroed only by InitIO.
extern u16 InputInRedirTab;
extern u16 OutputInRedirTab;
// The sticky I/O general error of this process; only InitIO clears it.
extern u32 IOGenErr;
// Simulated fast inputs by offset (FI entries that are not present): the
// entry's word in this process's I/O area; null when none. Polled by the
// fast-input module.
constexpr u32 kSimFastInputs = 3;
extern u16* pwSimFastInputs[kSimFastInputs];

// proms.max_ios, never above 2,048.
u16 ioMaxIos();
// Frees the table and zeroes io_in_redir_tab, InputInRedirTab,
// OutputInRedirTab and the simulated fast-input pointers (InitIO; the
// definitions' release). IOGenErr is left as it is.
void ioForgetRedirTable();
// Installs table (malloc'ed, entries entries then an empty name; the module
// owns it from here) in place of the one before, which is freed; null: none.
void ioInstallTable(s_io_user_tab* table, u16 entries);

// Internal operations on the installed table.
// Name: "I" or "Q"; 4100 without a table, for an entry that is not in the I/O
// status or of the other direction; *Type = the entry's class.
u32 io_defined(const char* Name, u32 NumInt, u16* Type);
// Reads the type id of a ring node's board through its status word under the
// global lock: the error word (0x8000 without LRB registers, 0x0004 when the
// ring never becomes ready), *pId the id.
u16 ReadByteID(u8 node, u8 board, u8 offset, u8* pId);
// The presence check of one entry as the table check makes it: 0 good, else
// the error word; *confirmed is set when a ring board of the entry's type
// answered (the entry counts in InputInRedirTab or OutputInRedirTab).
u16 ioCheckPresence(const s_io_user_tab& e, bool ring, bool* confirmed);

// Same user_name, type, node, board and offset.
bool CmpIOInfo(const s_io_user_tab& a, const s_io_user_tab& b);
