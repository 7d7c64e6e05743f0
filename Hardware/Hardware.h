// The simulated board: the 128 KB physical-memory window at 0xC0000 and the
// I/O port space of one namespace, held in a shared-memory file that the board
// simulator (boardsim) creates. Everything reaches it through the accessors
// below, never through a raw pointer, because some registers act on access: the
// I/O ring's address/status word is the ring address when written and the ring
// status when read. The register model runs inside the accessor under a
// process-shared lock, so accesses of all processes are serialised.
//
// Callers: the library (board detection, the I/O ring refresh, the direct I/O
// calls, later the user-mode board transports), boardsim (which edits the
// board model: node tables, values, faults), the tests.
// How often: every register access of a refresh pass (thousands per cycle).
//
// Invariants:
//  1. The window file starts with a magic, a layout version and its size; a
//     file of another layout is not used (present() false).
//  2. Plain addresses of the window are memory: what is written is read back.
//     The ring registers (LRB + 0x1C data, + 0x1E address/status), the
//     analog converter (LRB + 0x2A start/data, + 0x27 delay reads) and the key
//     matrix byte (LRB + 0x30) act on access, 16 and 8 bits wide.
//  3. Every access is traced in a bounded ring of entries (the newest kept).
//  4. A protocol violation of the ring (a command or data written while a
//     transaction runs, a status read between the data write and the address
//     write of a transaction, the data read while a transaction runs) is
//     logged; a correct single user never causes one.
// Never: access memory outside the window or the port space; block without
// the board lock being released on every path.
#pragma once

#include "NxTypes.h"

#include <functional>
#include <vector>

namespace Hw {

constexpr u32 kWindowPhys = 0xC0000;     // physical address of the window
constexpr u32 kWindowBytes = 0x20000;    // 128 KB
constexpr u32 kLrbOffset = 0x1FE00;      // LRB register block in the window
constexpr u32 kLrbPhys = kWindowPhys + kLrbOffset;
constexpr u32 kPortBytes = 0x10000;
constexpr u32 kTraceEntries = 4096;
constexpr u32 kViolationEntries = 64;
constexpr u32 kRingNodes = 32;
constexpr u32 kRingBoards = 8;
constexpr u32 kRingOffsets = 8;
constexpr u16 kBusyForever = 0xFFFF;     // an analog board that never gets ready

// ---- accessors (any process of the namespace) -----------------------------

// True when boardsim has created the window of this namespace (opened lazily).
bool present();
// The window's physical base for the memory-key device, or 0xFFFFFFFF without one.
u32 windowBase();

// Reads or writes 1, 2 or 4 bytes at a physical address inside the window
// (little-endian); false without a window or outside it (out is then zeroed).
bool memRead(u32 phys, void* out, u32 bytes);
bool memWrite(u32 phys, const void* in, u32 bytes);
u8 read8(u32 phys);
u16 read16(u32 phys);
u32 read32(u32 phys);
void write8(u32 phys, u8 value);
void write16(u32 phys, u16 value);
void write32(u32 phys, u32 value);

// The port space: plain bytes, 1, 2 or 4 wide.
bool portRead(u32 port, void* out, u32 bytes);
bool portWrite(u32 port, const void* in, u32 bytes);

// ---- trace and violation log ------------------------------------------------

enum TraceKind : u8 { kTraceMemRead = 1, kTraceMemWrite = 2, kTracePortRead = 3, kTracePortWrite = 4 };
struct TraceEntry {
    u32 seq;       // 0: first access since the file was created or cleared
    u32 address;   // physical address or port
    u32 value;
    u8 kind;       // TraceKind
    u8 bytes;
    u16 reserved;
};
static_assert(sizeof(TraceEntry) == 16);

enum ViolationKind : u32 {
    kCommandWhileBusy = 1,      // address written while a transaction runs
    kDataWriteWhileBusy = 2,    // data written while a transaction runs
    kStatusBeforeAddress = 3,   // status read after a data write, before its address write
    kDataReadWhileBusy = 4,     // data read while a transaction runs
};
struct Violation {
    u32 seq;       // trace sequence number of the offending access
    u32 kind;      // ViolationKind
    u32 address;
    u32 value;
    u32 pid;
    u32 reserved;
};
static_assert(sizeof(Violation) == 24);

// The newest trace entries, oldest first (at most kTraceEntries).
std::vector<TraceEntry> traceSnapshot();
u32 traceTotal();            // accesses traced since creation or the last clear
void traceClear();
void setTraceEnabled(bool on);
u32 violationCount();
std::vector<Violation> violations();  // the newest kViolationEntries, oldest first
void violationsClear();

// ---- the board model (boardsim and tests) -----------------------------------

// One board on a ring node. Its node status word is typeId (bits 0-2, or for
// an id above 7 the id shifted left by 5) with bit 3 = fault, bit 4 = power fault.
struct RingBoard {
    u8 installed;    // 0: no board there (status word type id 7)
    u8 typeId;       // the board's type code
    u8 fault;        // node fault: every transaction reports it
    u8 power;        // node power fault
    u16 busy;        // analog input boards: channel selects still answered busy (kBusyForever)
    u8 selChan;      // analog input boards: the channel selected
    u8 pendingBusy;  // the last channel select was answered busy
    u16 in[kRingOffsets];    // input words by offset (analog boards: by channel)
    u16 out[kRingOffsets];   // the last output word written, by offset
    u32 writes;              // output words written to this board
};
static_assert(sizeof(RingBoard) == 44);

struct RingNode {
    u32 present;     // 0: the node does not answer (status bit 3)
    RingBoard boards[kRingBoards];
};

enum RingState : u32 { kRingIdle = 0, kRingDataLatched = 1, kRingBusy = 2 };

struct RingModel {
    // Settings (boardsim).
    u32 latencyPolls;   // status reads answered "not ready" before a transaction completes
    u32 ringOpen;       // every transaction answers time-out (ring open)
    u32 hang;           // the ring never gets ready
    u32 fpgaFault;      // every transaction answers FPGA fault
    u32 crcErrors;      // the next N transactions answer a CRC error
    u8 analogIn[2];     // the LRB's own analog inputs (converter result by channel)
    u16 reserved0;
    // Transaction state (the register model).
    u32 state;          // RingState
    u32 pollsLeft;
    u16 dataLatch;      // last data written
    u16 dataOut;        // what a data read gives
    u16 pendingStatus;  // status of the running transaction
    u16 lastStatus;     // status read when idle
    u16 lastAddress;
    u16 reserved1;
    u32 transactions;   // commands started
    u32 conversions;    // LRB analog conversions started
    RingNode nodes[kRingNodes];
};

// Runs fn on the board model under the board lock; false without a window.
bool withModel(const std::function<void(RingModel&)>& fn);

// ---- key matrix, analog converter and memory-key device ---------------------
//
// Key matrix (FPGA boards, LRB + 0x30, 8 bits): a write selects rows (one-hot:
// bit r raises row line r, so only rows 0 .. 7 can be selected); the column
// register is latched one read late: the FIRST read after a select answers
// the row selected before (what the latch held), every further read the row
// now selected (the OR of the selected rows, 0 with no select).
// Dual-port boards hold key row r as the byte at 0x1F000 + 2 r of the mailbox
// RAM, written by the CN; setKeyRow writes both.
//
// Analog converter: writing LRB + 0x2A starts a conversion of the channel
// selected at LRB + 0x2B at that moment (bit 0); a data read of LRB + 0x2A
// gives its 8-bit result once analogDelayReads reads of LRB + 0x27 followed
// the start; an earlier data read is "busy" and gives the previous result.
// Before the first start a data read gives the selected channel's input.
//
// Memory-key device (the pre-NT keyboard device, see memKeyCall).
constexpr u32 kKeyRows = 16;
constexpr u32 kMemKeyStatusOk = 0x55AA;

struct KeyModel {
    u8 rows[kKeyRows];        // key bits by row (bit k = key k)
    u8 select;                // the last select byte written
    u8 latch;                 // what the column register answers on the next first read
    u8 readsSinceSelect;      // column reads since the last select (saturates at 255)
    u8 reserved0;
    u32 selects;              // select writes (non-zero values)
    u32 columnReads;          // reads of the column register
    // Analog converter.
    u32 analogDelayReads;     // setting: delay reads a conversion takes (0: none)
    u32 started;              // a conversion was started since creation
    u32 delayReads;           // delay reads since the last start
    u32 busyReads;            // data reads answered before the conversion was done
    u32 convChannel;          // channel of the last conversion started
    u8 result;                // the last conversion's result
    u8 previous;              // the result before it
    u16 reserved1;
    u32 conversionsByChannel[2];
    // Memory-key device.
    u32 memKeyAbsent;         // 1: the device cannot be opened, every call fails
    u32 memKeyRefuse;         // 1: the filter calls answer status 0
    u32 filterMask;           // 4 bits
    u32 memKeyCalls;          // requests answered
};

// Runs fn on the key model under the board lock; false without a window.
bool withKeyModel(const std::function<void(KeyModel&)>& fn);
// Sets key row r (0 .. 15): the model's row and the dual-port RAM byte at
// 0x1F000 + 2 r; false without a window or for r of 16 or more.
bool setKeyRow(u32 row, u8 bits);
// The memory-key device's one request {function, argument} -> {value,
// status}: function 0 the window's physical base, 1 key row `argument` (low
// byte of the value; 0 past row 15), 2 set the filter mask (argument & 15), 4
// read it; 2 and 4 answer status kMemKeyStatusOk when accepted. False (the
// call failed) without a window, with the device absent or for another
// function.
bool memKeyCall(u32 function, u32 argument, u32* value, u32* status);
// True when the memory-key device can be opened (a window, not made absent).
bool memKeyPresent();

// ---- creation (boardsim) ----------------------------------------------------

// Creates the window file of this namespace, or resets one of another layout,
// zero-filled with an idle ring; true on success.
bool create();
// Unmaps this process's view (the file itself lives while any process maps it).
void close();

}  // namespace Hw
