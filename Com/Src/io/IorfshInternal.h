// What the ring refresh files share inside the library: the per-process
// refresh state (the four tables, the node table, the variable pointers found
// by InitIO, the LRB analog channels), the message buffer and the analog read.
//
// Callers: Iorfsh*.cpp and Iodirect.cpp only.
// Never: hand a pointer of this state to another process.
#pragma once

#include "Iorfsh.h"
#include "Iotab.h"

constexpr u8 kNoBoardType = 15;

// Node, board and offset of a row's entry, kept beside the row for the error
// address and the message.
struct IoRowInfo {
    u8 node, board, offset;
};

struct IoTable {
    tab_io rows[kTabRows + 1];
    IoRowInfo info[kTabRows];
    u32 count = 0;
    u16 crc = 0;        // CRC errors since the last clean pass
    u16 lastGroup = 0;  // the OR of the error words of the last pass
};

// One LRB analog input carried to the CN.
struct lrb_io {
    u16* pSharedAddress;  // the I/O word in this process's area 0
    u32 dwSharedOff;      // its offset from the start of area 0
    u8 bNumIO;            // analog channel 0 or 1
};

// A shared variable found by InitIO: its address in area 0 (null: not found)
// and the bytes it spans there.
struct IoVar {
    u8* p = nullptr;
    u32 bytes = 0;
};

struct IoState {
    IoTable tabs[4];  // in slow, in fast, out slow, out fast
    u16 TabNode[32];
    u16 wCountRfshIONode = 0;
    u32 dErrAlimNodoTimeOut = 0;
    // The I/O area: "IO" in area 0 and, when the image holds it, in the image.
    u16* ioArea = nullptr;   // ios_cram_start_addr
    u16* ioImage = nullptr;  // ios_imm_start_addr
    u32 ioOffset = 0;        // offset of "IO" in area 0
    u32 ioWords = 0;         // its elements
    // Panel and error variables.
    IoVar funcBtn, arrowBtn, ctrlBtn, extIn, extBtn, encA, encB, potA, potB, enabFBtn;
    u16* ioGenErrWord = nullptr;
    u16* ioErrAddr = nullptr;
    u16* ioErrOffs = nullptr;
    u8* lrbCncOk = nullptr;       // "LRB_CNC_OK" in area 0
    u8* lrbCncOkImage = nullptr;  // and in the image
    lrb_io LRBAnalogIn[2] = {};
    u8 LRBAnalogInToRfsh = 0;
    u8 LRBAnalogInRfsh = 0;
};
extern IoState gIo;

// An operator message composed under the lock, posted after it is released.
struct IoMessage {
    char text[128];
    bool pending = false;
};
void WriteIOErrorMsg(IoMessage& m, bool input, bool fast, u16 err, u8 node, u8 board, u8 offset, u8 extra);
void ioPostMessage(const char* text);

// The AI/AHI channel select (5 tries) and read; the caller holds the lock.
u16 ioAnalogRead(u16 address, u8 type, u16* value, i32 bEnabPlcRefresh);

NXAPI void WriteSysErr(uint8_t task, const char* text, uint16_t code);
