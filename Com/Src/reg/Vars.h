// Variable access inside one process: the shared-area descriptor (proms), the
// board as detection and paging see it, the paged battery-RAM addresses and
// their accessors, the definition database installation, the I/O table as
// register descriptors by name see it, and the self-check walkers.
//
// Callers: start-up (InitComunicationChannel, InitBoard, OpenBoard; once per
// process), the register modules and the PLC side (descriptors by name, page
// conversions; from any thread), nxreg, the tests.
//
// Invariants:
//  1. A paged address is a PagedAddr, never a pointer; a pointer is a plain
//     address of this process. The two never convert into each other.
//  2. Nothing here touches a board register or window unless a window is
//     mapped (BoardOps::read / write present) and the address for it is not 0.
// Never: write through an address that was not checked against the window or
// the mapped size of a shared area.
#pragma once

#include "ComInternal.h"

// ---- shared-area descriptor -------------------------------------------------------

// One per process (proms), filled by InitPromsStruct; the pointer-sized field
// of the original layout is a process value here and never leaves the process.
struct s_rom {
    u16 max_ios = 0;         // I/O words: 2048
    u32 vars_size = 0;       // bytes of variable space a definition may use
    std::ptrdiff_t pram = 0; // s_ram relative to gProc.PRam: always 0
    u32 phead_cram = 0;      // battery-RAM head (a paged address), 0 = none
    u32 cram_size = 0;       // bytes for retained data in the battery RAM
    i32 cram_compact = 0;    // retained data packed in the battery RAM
};
extern s_rom proms;

constexpr u16 kMaxIoWords = 2048;
constexpr u32 kVarsSizeBytes = 0x800000;
constexpr u32 kCramBytes = 0x100000;        // battery RAM reported by GetCramAddr
constexpr u32 kCramHeadBytes = 16;          // status, checksum, 8 unused
constexpr u8 kNoBoard = 15;
constexpr u32 kLrbRegistersOffset = 0x1FE00;  // LRB registers in the board window
constexpr u32 kLatchRegister = 0x36;          // memory latch, from the LRB registers
constexpr u32 kBoardTypeByte = 0x26;          // type nibble, then 0x25, 0x24

extern u32 StartUp_SharedStatus;  // battery-RAM status word found at start-up (0 here)
extern u32 CurrentMemoryLatch;    // page last selected by this process; kNoPage before
extern u8* cram_image;            // base of the PLC image (8-aligned), null when none

// ---- board access ---------------------------------------------------------------

// How detection and paging reach the board. The default opens nothing: no
// keyboard device answers, the pre-NT board base comes from GetBaseMemAddress
// and no window is mapped. The board stand-in and the tests put their own
// record in place. Slots:
//  readKbdBoardType  opens "\\.\NxKbd", reads one byte into *type and closes
//                    it; false when the device is absent or the read fails.
//  boardMemoryBase   the board's memory base before NT; false when unknown.
//  read, write       bytes at a board address (the LRB registers, the paged
//                    window); null = no window mapped; false = not reachable.
struct BoardOps {
    bool (*readKbdBoardType)(void* ctx, u8* type);
    bool (*boardMemoryBase)(void* ctx, u32* base);
    bool (*read)(void* ctx, u32 address, void* out, u32 bytes);
    bool (*write)(void* ctx, u32 address, const void* in, u32 bytes);
    void* ctx;
};
// Null restores the default.
void varsSetBoardOps(const BoardOps* ops);
const BoardOps& varsBoardOps();

// ---- shared-area descriptor and detection (Def_val.cpp) ---------------------------

// Fills proms and the board fields of s_ram. detectBoard 0 is the "no board
// check" of the channel types without a board. 0, 4110 (no s_ram), 4109.
u32 InitPromsStruct(u32 bInitCramRetainStatus, u32 detectBoard);
// Battery RAM: *lpCramSize bytes, first page 0; the head address (0 = none).
u32 GetCramAddr(long* lpCramSize, u32* pSharedBeginPage);
s_ram* GetRamAddr(long TSRamSize);
void InitLRBAddress(int bNoCheckLRB);
// dwBaseOffset rounded up to a multiple of dwSize (>= 1).
u32 AllignAddress(u32 dwBaseOffset, u32 dwSize);

// ---- paged battery RAM (Page.cpp) ------------------------------------------------

constexpr u32 kPagedBase = 0xC0000000u;
constexpr u32 kPageBytes = 32768;
constexpr u32 kNoPage = 0xFFFFFFFFu;

// A battery-RAM address: kPagedBase + the linear byte. Values below kPagedBase
// are no battery-RAM address: reads give 0 and writes are dropped.
struct PagedAddr {
    u32 value;
};
inline bool isPagedAddress(u32 a) { return a >= kPagedBase; }

u32 SelectMemoryLatch(u32 dwPage);
void InitMemoryLatch();
// Paged address -> page and window address; plain -> page 0 and itself.
u32 VirtualAddressToPagedAddress(u32 dwVirtualAddress, u32* dwpPage);
// Window address and page -> paged address; outside the window 0.
u32 PagedAddressToVirtualAddress(u32 dwPagedAddress, u32 dwPage);
u32 LinearOffsetToVirtualAddress(u32 dwBaseOffset);
u32 LinearOffsetToPagedOffset(u32 dwBaseOffset, u32* dwpPage);

// Locked typed accessors. On a paged address they go through the window
// (none mapped: reads 0, writes dropped); on a pointer of this process they
// read or write it directly with page 0 selected.
u8 VirtualAddress_ReadByte(PagedAddr a);
u16 VirtualAddress_ReadWord(PagedAddr a);
u32 VirtualAddress_ReadDword(PagedAddr a);
double VirtualAddress_ReadDouble(PagedAddr a);
void VirtualAddress_WriteByte(PagedAddr a, u8 v);
void VirtualAddress_WriteWord(PagedAddr a, u16 v);
void VirtualAddress_WriteDword(PagedAddr a, u32 v);
void VirtualAddress_WriteDouble(PagedAddr a, double v);
u8 VirtualAddress_ReadByte(const void* p);
u16 VirtualAddress_ReadWord(const void* p);
u32 VirtualAddress_ReadDword(const void* p);
double VirtualAddress_ReadDouble(const void* p);
void VirtualAddress_WriteByte(void* p, u8 v);
void VirtualAddress_WriteWord(void* p, u16 v);
void VirtualAddress_WriteDword(void* p, u32 v);
void VirtualAddress_WriteDouble(void* p, double v);
// Copies across pages; no lock of their own.
void VirtualAddress_ReadBuffer(PagedAddr a, u8* pbBuffer, u32 dwSize);
void VirtualAddress_WriteBuffer(PagedAddr a, const u8* pbBuffer, u32 dwSize);
void VirtualAddress_ReadBuffer(const void* p, u8* pbBuffer, u32 dwSize);
void VirtualAddress_WriteBuffer(void* p, const u8* pbBuffer, u32 dwSize);

// ---- definition database installation (Defcnsrv_install.cpp) ----------------------

// Modes: 0 compare with the shared text and compile it, 1 install the local
// file as the shared text, 2 definitions from the CN (not on this road: 4118).
u32 InstallSharedDbase(u32 bInitDbase, u32 bInitRetainTab, const char* pDefcnName);
u32 InitDefcnPointer(const char* DefcnFileName, int bInitDbase);
u32 CompareDefcn(const char* DefcnFileName, int bLocalDefcn);
u32 InitSharedPtr(u8 bInitDbase);
u32 GetShrdDefcnSpaceInBytes();
// Bytes of shared area id usable from its base in this process (0 when not mapped).
u32 sharedAreaBytes(int id);

// ---- I/O table as descriptors by name see it ----------------------------------------

// The I/O redirection table's module provides the real record; until then no
// table is loaded. Slots (all read without a lock):
//  loaded         a table is loaded
//  count          entries in the table
//  findUserName   position of the entry whose user name is the whole name, or -1
//  entryDefined   the entry is present in the I/O status and its type's
//                 direction is input (isInput) or output; *ioClass = its class
//  entryBytes     node, board and offset bytes of the entry
struct IoTableOps {
    bool (*loaded)(void* ctx);
    u32 (*count)(void* ctx);
    i32 (*findUserName)(void* ctx, const char* name);
    bool (*entryDefined)(void* ctx, u32 position, bool isInput, u8* ioClass);
    bool (*entryBytes)(void* ctx, u32 position, u8* node, u8* board, u8* offset);
    void* ctx;
};
void varsSetIoTableOps(const IoTableOps* ops);  // null: no table

// ---- descriptors by name (Get_reg.cpp) -------------------------------------------------

constexpr u32 kRegNameChars = 300;  // a register name is shorter
constexpr u32 kResNameChars = 30;   // a resource name is shorter
constexpr u32 kClearedCheck = 0x11223344u;
constexpr u16 kResType = 512;
constexpr u8 kRegTypePlc = 1;
constexpr u8 kRegTypeUser = 2;

u32 GetRegByName(const char* Name, s_reg* pReg, u8 RegType, long SharedId);
// 0 or -1; with ModifyName the index (and a "[" before it) is cut off.
int GetVarNumber(char* Name, u32* Num, int ModifyName);
int IsIO(const char* LName);
u32 CalcRegCheck(const s_reg* r);
u32 CalcResCheck(const s_res* r);

// ---- checksum of the checksummed ranges (the checksum module) --------------------------
NXAPI uint32_t CalcCheck(void);
