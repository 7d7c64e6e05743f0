// The flash service's wire record and the flash client's per-process state,
// shared by the client (SrvPFlsh.cpp), its tests and the CN stand-in.
//
// ProgramFlashPacket (the ch_data payload, request and reply alike):
// offset size field
//  0     1    OpCode       the operation; the reply carries it back
//  1     1    Flags        bit 0: Data is run-length coded; bit 7 (reply):
//                          error, Data starts with the u32 error code
//  2     2    DataSize     bytes in Data as sent (after coding); a KREAD_FLASH
//                          request: the bytes wanted, no data sent
//  4     4    DataAddress  flash address, or the module of a module request
//  8     ...  Data         at most the chunk size (the link's data size - 8)
// Never: send a request or copy a reply that passes the frame or the
// caller's buffer.
#pragma once

#include "ComInternal.h"

enum FlashOpCode : u8 {
    PROG_FLASH_NULL = 0,
    GET_MEMORY_AMOUNT = 1,
    GET_SIMM_INFO = 2,
    KBLOCK_ERASE = 3,
    KERASE_FLASH = 4,
    KPROGRAM_FLASH = 5,
    KREAD_FLASH = 6,
    KGET_BIOSEXT_ADDRESS = 7,
    KGET_LOADER_ADDRESS = 8,
    KGET_UI_ADDRESS = 9,
    KGET_LAST_ERROR = 10,
    GET_SIMM_INFO_EX = 11,
};

constexpr u32 kPfHeaderBytes = 8;
constexpr u8 kPfFlagCoded = 0x01;
constexpr u8 kPfFlagError = 0x80;
constexpr u32 kPfCodeAbove = 92;  // data longer than this is tried coded
constexpr u32 kPfModules = 4;

static_assert(sizeof(KB_SIMMData) == 44);
static_assert(sizeof(KB_SIMMData_Legacy) == 20);
static_assert(offsetof(KB_SIMMData, wManifacturerCode) == 28);

// The module table filled by KBootPrgConfig (per process).
extern KB_SIMMData my__LRB_SIMM[kPfModules];
extern i32 _iLRB_Max;
extern u32 _iLRB_RAMTotKb;
extern u32 _iLRB_FLASHTotKb;

// One exchange on the flash channel; the reply data (decoded) goes to reply,
// at most replyCap bytes, its length in *replyLen. Result: the process's last
// flash error after it.
u32 RemotePFService(u8 opcode, u32 address, const void* data, u32 size, void* reply, u32 replyCap,
                    u32* replyLen);
u32 flashChunkBytes();
// Opens the flash channel (client channel 5, 4 requests) into hPortProgFlash
// when it is not open yet: 0 or 4153. The channel server's start-up.
u32 InstallKProgFlash();
// The deadline of one exchange (600,000 ms; tests shorten it).
void setFlashTimeoutMs(u32 timeoutMs);
// The process's last flash error (tests).
u32 flashLastError();
