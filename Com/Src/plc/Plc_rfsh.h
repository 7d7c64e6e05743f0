// The PLC refresh declarations inside the library: the run record, the
// merging and cutting of runs into chunks (ZipCDec), the retained-variable
// runs, the runners the ring refresh calls, the release of the generated code
// when the definitions go, and the seams tests and benchmarks use.
//
// Callers: the declaration exports and the symbol-information module
// (Plc_rfsh*.cpp), the ring refresh (the runners, through its chunk hooks),
// the definition release (plcRfshForgetCode), the tests and benchmarks.
// Never: run generated code whose areas may have moved (plcRfshForgetCode
// runs first); hold gDefcnLock while calling GetOffset.
#pragma once

#include "ComInternal.h"
#include "Gencode.h"

#include <list>
#include <string>
#include <vector>

constexpr u32 kRfshNameChars = 300;       // a declared name is shorter
constexpr u32 kChunkCostLimit = 30000;    // cost of one chunk (about one ring transaction)
constexpr u32 kPauseEverySymbols = 101;   // the expansion yields before every 101st symbol
constexpr u16 kRfshRetained = 0x2000;
constexpr u16 kRfshChecksum = 0x4000;

// One declared run. The element size is stored wide: a structure element of
// 260 bytes keeps its size (and generates no copy code) instead of being cut
// to a byte that would read as a 4-byte element.
struct s_plc_rfsh_item {
    std::string RfshName;  // direction letter and name, as declared or expanded
    char iMod = 'I';       // 'I' area 0 -> image, 'Q' image -> area 0
    u8 iBaseReg = 0;       // always 0 for a run
    u32 iSiz = 0;          // element size in bytes
    u8 iDelete = 0;
    u16 iMemType = 0;      // 0x2000 retained, 0x4000 checksum
    i32 bInsRet = 0;       // a chunk boundary: after the run for 'I', before it for 'Q'
    u32 iCount = 1;        // elements in the run
    u32 iOff = 0;          // offset of the first element in area 0 (and the image)
    u32 iZipOff = 0;       // offset of the last element
};

// Cost of one element of the given size in the pass of direction dir.
u32 rfshElementCost(u32 size);

// The battery RAM as the merge and retain rules see it: present when the
// system has a battery-RAM head and does not pack retained data; pageOf gives
// the 32 KB page of an area-0 offset. The system's own has none.
struct PlcBatteryRam {
    bool present;
    u32 (*pageOf)(u32 area0Offset);
};
// Null restores the system's own.
void plcRfshSetBatteryRam(const PlcBatteryRam* seam);
PlcBatteryRam plcRfshBatteryRam();

// Merges adjacent runs and places the chunk boundaries: inputs forward with
// inSlots boundaries allowed, outputs backward with outSlots (the list is in
// ascending offset order and stays so).
void ZipCDec(std::list<s_plc_rfsh_item>& runs, u32 inSlots, u32 outSlots);

// One run of retained variables (PLC memory -> cells in area 0).
struct PlcRetainRun {
    u32 dwSize;
    u32 dwCount;
    u8* pRam;       // first variable
    u8* pZipRam;    // last variable
    u8* pShared;    // first cell
    u8* pZipShared; // last cell
};
// What the generator copies for a retain list: sizes 1, 2, 4 and 8 as typed
// runs, every other size as a run of bytes (dwSize x dwCount); with battery
// RAM, runs are split so that no run's cells cross a page.
std::vector<Gencode::RetainRun> plcRetainCodeRuns(const std::vector<PlcRetainRun>& list, const u8* area0);

// Runners of the ring refresh (installed as its chunk hooks).
void InitPlcRfshRegRead();
void InitPlcRfshRegWrite();
void InternalFinishRfshRegRead();
void InternalFinishRfshRegWrite();

// Drops every generated buffer and both chunk pointers (under the global
// lock): called when the definitions are freed or re-installed, since the
// code holds the addresses of the areas they described.
void plcRfshForgetCode();

// ---- seams and views for tests, tools and benchmarks ------------------------------
// The pause of the expansion (default: 10 ms sleep). Null restores it.
using PlcPauseFn = void (*)();
void plcRfshSetPause(PlcPauseFn pause);
// Allocation of code buffers (default Gencode::allocBuffer). Null restores it.
using PlcBufferAlloc = Gencode::BufferPtr (*)(u32 bytes);
void plcRfshSetBufferAlloc(PlcBufferAlloc alloc);

// What the declarations hold now.
struct PlcRfshView {
    std::vector<s_plc_rfsh_item> runs;        // the run list (before the stop frees it)
    std::vector<Gencode::CodeRun> lastRuns;   // the runs the last slow stop generated from
    std::vector<std::string> pending;         // pFirstItem
    std::vector<std::string> paths;           // pPathList
    std::vector<std::string> fastWords;       // pFastItemList
    std::vector<PlcRetainRun> retain[2];
    bool hasRead = false, hasWrite = false, hasRetainSlow = false, hasRetainFast = false;
    bool hasWriteSlow = false, hasWriteFast = false;
    bool readPending = false, writePending = false;  // a chunk is next
    u8* heapBase = nullptr;
    u8* heapCurrent = nullptr;
    u32 heapFree = 0;
};
PlcRfshView plcRfshView();
// The generated slow buffers (null when none), for tests.
const Gencode::Buffer* plcRfshReadBuffer();
const Gencode::Buffer* plcRfshWriteBuffer();
