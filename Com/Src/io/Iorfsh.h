// I/O ring refresh: the ring transaction over the LRB board's I/O link
// registers, the four refresh tables (tab_io), the I/O error word and its
// operator messages, the I/O start-up (InitIO) and the LRB inputs thread.
//
// Callers: the I/O table module (presence checks through ringTransaction,
// each good entry through IORfshDec), the PLC refresh declarations (the fast
// rows through IORfshDec, the chunk hooks), the direct and fast I/O calls
// (Iodirect.cpp), InitBoard and OpenBoard (InitIO), and the per-cycle callers
// of the refresh exports (the PLC runtime, the LRB refresh server).
//
// Never: wait for the ring without a bound; post an operator message while
// holding the global lock; allocate during a refresh pass.
#pragma once

#include "ComInternal.h"

// ---- the I/O error word of one I/O word after a ring transaction -------------
constexpr u16 kIoErrBoardAbsent = 0x8000;
constexpr u16 kIoErrConverterBusy = 0x1000;
constexpr u16 kIoErrNo24V = 0x0800;
constexpr u16 kIoErrOutputProtected = 0x0400;
constexpr u16 kIoErrNodePower = 0x0200;
constexpr u16 kIoErrNodeFault = 0x0100;
constexpr u16 kIoErrFpga = 0x0080;
constexpr u16 kIoErrInvalidType = 0x0010;
constexpr u16 kIoErrNodeAbsent = 0x0008;
constexpr u16 kIoErrRingOpen = 0x0004;
constexpr u16 kIoErrCrc = 0x0002;
constexpr u16 kIoFatalMask = 0x829C;
constexpr u16 kIoInputErrMask = 0x829E;   // the bits that count for a ring input
constexpr u16 kIoOutputErrMask = 0x839E;  // for a ring output (node fault included)

// ---- ring status (read from the address register) -----------------------------
constexpr u16 kRingReady = 0x01;
constexpr u16 kRingCrc = 0x02;
constexpr u16 kRingTimeout = 0x04;
constexpr u16 kRingNodeAbsent = 0x08;
constexpr u16 kRingNodeFault = 0x20;  // read the node's status register
constexpr u16 kRingFpgaFault = 0x80;

// LRB register offsets from LRBAddress.
constexpr u32 kLrbIoData = 0x1C;       // IOLink_DataRegister (u16)
constexpr u32 kLrbIoAddress = 0x1E;    // IOLink_AddressRegister (u16): address / status
constexpr u32 kLrbAnalogDelay = 0x27;  // AnalogInputDelay (u8)
constexpr u32 kLrbAnalogData = 0x2A;   // start conversion (write 0) / result (read)
constexpr u32 kLrbAnalogSel = 0x2B;    // AnalogInputSelChan (u8)
constexpr u32 kLrbOutByte = 0x2E;      // output byte, zeroed by the I/O reset
constexpr u32 kLrbAnalogOut8 = 0x34;   // + k: 8-bit analog output k
constexpr u32 kLrbDoutErrors = 0x3E;   // u16: error nibble k of digital output word k
constexpr u32 kLrbDigitalIn = 0x40;    // + 2k: digital input word k
constexpr u32 kLrbDigitalOut = 0x48;   // + 2k: digital output word k
constexpr u32 kLrbAnalogOut12_0 = 0xB8;
constexpr u32 kLrbAnalogOut12_1 = 0xAE;

// The bound on every wait for the ring's ready bit; a ring that does not get
// ready within it is reported as open (kIoErrRingOpen).
constexpr u32 kRingReadyTimeoutMs = 10;

// ---- refresh tables -------------------------------------------------------------

// One row of a refresh table. wOfsMem 0xFFFF ends the table.
struct tab_io {
    i32 bHwPresent;     // 1: refreshed from the hardware; 0: the I/O area word is left as it is
    u16 wNumIO;         // index of the entry in the I/O redirection table
    u16 wOfsMem;        // I/O word number (index into the I/O area)
    u16 wAdrNodoFPGA;   // ring address, or the LRB register index of a board-local type
    u8 bRegType;        // type code of the I/O catalogue
};
constexpr u16 kTabEnd = 0xFFFF;
constexpr u32 kTabRows = 2048;

// Declares one I/O word to a refresh table (plc 0 slow, 1 fast); 0, or -1 when
// refused (node above 31 other than 255, a full table, a third MI channel).
i32 IORfshDec(u8 node, u8 board, u8 offset, u16 word, u16 entry, u8 type, i32 present, u32 plc);

// The I/O start-up of a process (InitBoard, OpenBoard): empties the tables,
// clears IOGenErr, forgets the I/O table and the variable pointers, looks the
// shared variables up again. Returns 0.
u32 InitIO();

// The sticky I/O general error of this process: set by a failed table check
// or a fatal ring error; only InitIO clears it.
extern u32 IOGenErr;

// ---- the ring, for the I/O table's presence checks and the direct calls ------
// All of these run with the caller holding the global lock.

// True when this process has the LRB register block (LRBAddress not 0).
bool ioLrbMapped();
// The ring is there: the register block is mapped and the address register
// does not read 0xFFFF.
bool ioRingPresent();
// Waits (bounded) for ready, writes data then address, and returns at once.
// 0, or kIoErrRingOpen when the ring did not get ready (nothing written).
u16 ringStart(u16 data, u16 address);
// Waits (bounded) for ready and gives the status read. 0, or kIoErrRingOpen.
u16 ringWaitStatus(u16* status);
// ringStart then ringWaitStatus: *status is the status of the transaction.
u16 ringTransaction(u16 data, u16 address, u16* status);
u16 ringReadData();
// The transactions of the refresh, with the node status follow-up on a node
// fault; each returns an I/O error word (0 good).
u16 WriteFPGA(u16 value, u16 address, i32 bEnabPlcRefresh);
u16 ReadFPGA(u16 address, u16* value, i32 bEnabPlcRefresh);

// LRB board-local registers (the caller holds the global lock; nothing when
// the block is not mapped; reads then give 0).
u8 lrbRead8(u32 offset);
u16 lrbRead16(u32 offset);
void lrbWrite8(u32 offset, u8 value);
void lrbWrite16(u32 offset, u16 value);
// Zeroes the LRB board's outputs (output byte, both 8-bit analog outputs, the
// four digital output words).
void ResetLRBIO();

// The shared error words "IOERRADDR", "IOGENERR", "IOERROFFS", each written
// only where the definitions declare it.
void ioSetErrorWords(u16 errAddr, u16 err, u16 errOffset);

// ---- what other modules provide --------------------------------------------------

// The generated PLC copy code (the PLC refresh declarations fill this record;
// an empty slot does nothing). The slow input pass rewinds the input code,
// runs one chunk per ring transaction and the rest at its end; the output pass
// likewise with the output code.
struct IoChunkHooks {
    void (*rewindRead)();   // InitPlcRfshRegRead
    void (*runRead)();      // _PlcRfshRegRead: one input chunk
    void (*finishRead)();   // InternalFinishRfshRegRead
    void (*rewindWrite)();  // InitPlcRfshRegWrite
    void (*runWrite)();     // _PlcRfshRegWrite: one output chunk
    void (*finishWrite)();  // InternalFinishRfshRegWrite
};
// Null restores the empty record.
void ioSetChunkHooks(const IoChunkHooks* hooks);

// Where the operator messages of the ring go: WriteSysErr (task 0) by default;
// tests put their own sink in place. Called without the global lock.
using IoMessageSink = void (*)(const char* text, u16 code);
void ioSetMessageSink(IoMessageSink sink);  // null restores the default

// The I/O table module forgets its table (ioForgetRedirTable) when InitIO
// runs; the fast inputs are started by InitIO too (InitFastInputs, Fastinp.cpp).

// ---- refresh state, for tests and benchmarks -----------------------------------
struct IoRefreshStats {
    u16 crcCount[4];    // per table: in slow, in fast, out slow, out fast
    u16 groupStatus[4];
    u32 rows[4];
    u32 dErrAlimNodoTimeOut;
};
IoRefreshStats ioRefreshStats();
