// The operator-panel keys: the process's copy of the key matrix, the
// keyboard device it is read from and the sources by channel and board type,
// for the library's own callers and the tests (the exports are in NxCom3x.h;
// InstallSoftKey and ReleaseSoftKey in ComInternal.h).
//
// Callers: process attach and detach (the device), the key queries and the
// LRB inputs thread (refresh, analog samples), the board detection (board
// type), the tests.
#pragma once

#include "ExportName.h"

#include "NxTypes.h"

constexpr u32 kSoftkeyRows = 16;

// The process's copy of the 16 key rows (bit k of row r = key k of row r).
// Written by whichever thread refreshes it, a byte at a time.
extern u8 SoftkeyArray[kSoftkeyRows];
// The path of NxKbd.sys when it had to be installed.
extern char KbdDriverLocation[260];

// Where RefreshSoftkeyArray reads the rows from.
enum class SoftkeySource : u8 { kNone = 0, kRemote = 1, kLocal = 2 };
// The source for a channel type and an LRB board type: above 9 none; 1, 4,
// 5, 7, 8, 9 the CN unless the board type is 2, 3, 10 or 11; otherwise (and
// for 0, 2, 3, 6) the local keyboard device.
SoftkeySource softkeySourceFor(u32 channelType, u8 boardType);
// Refreshes SoftkeyArray from its source; a source that cannot be read leaves
// the rows as they were.
void RefreshSoftkeyArray();

// True while this process has its keyboard device open.
bool kbdDeviceOpen();
// The keyboard driver's two analog samples (a 4-byte read through the
// process's handle); false when the device is not open, it is not the
// keyboard driver, or the read fails or is short.
bool kbdReadAnalogSamples(u16 samples[2]);
// The keyboard driver's board type: opens "\\.\NxKbd", reads one byte and
// closes it; false when the device is absent or the read fails.
bool kbdReadBoardType(u8* type);

// Decorated export names of the module.
extern const ExportName kSoftkeyExports[];
extern const u32 kNumSoftkeyExports;
