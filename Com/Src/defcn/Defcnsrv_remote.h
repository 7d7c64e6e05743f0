// Definitions from the CN (Defcnsrv_remote.cpp): service 8, the fetch of the
// CN's definition text into the reader, and the copy of the CN's definition
// files into SYS/DEFCN.
//
// Callers: the definition installation (mode 2), CompareDefcn on the CN's
// text; the start-up thread.
// Never: called without a channel type in use (the services answer 4183).
#pragma once

#include "NxTypes.h"

// Service 8: five u32 (text address, text length with its NUL, area-0
// address, PLC image address, free variable space); all 0 on an error (a
// reply shorter than 20 bytes gives 4179).
u32 GetRemoteDefcnInfo(u32* textAddress, u32* textLength, u32* sharedAddress, u32* imageAddress,
                       u32* freeSpace);
// The CN's text into the reader's buffer (gDefcn.text), with its checksum
// and line count; the CN's three values out. 4146 for a length of 0, a text
// without a NUL within its length or a chunk of no bytes; 4107 for a text of
// more than 200,000 bytes; 4110 without memory; remote-memory codes as they come.
u32 GetRemoteDefcn(u32* dwpSharedDataAddr, u32* dwpImageDataAddr, u32* dwpFreeSharedSpace);
// Copies every "defcn*.*" file of the CN's definition folder (service 41)
// into SYS/DEFCN: 0, or 4115 when SYS/DEFCN is missing, the CN's folder is
// empty or holds no such file. A file that fails to copy does not stop the loop.
u32 CopyRemoteDefcn();

// True for a file name from the CN that may be written into SYS/DEFCN: not
// empty, not "." or "..", without '\\', '/' or ':'.
bool defcnPlainName(const char* name);

// ---- the parsing steps, apart from the link (tests and fuzz targets) ----------
// The five values of a service-8 reply of length bytes: 0, or 4179 (and all
// five 0) when it is shorter than 20 bytes.
u32 defcnInfoFromReply(const u8* reply, u32 length, u32 out[5]);
// Reads bytes bytes of the CN's memory at address into out: 0 and *got, or a code.
using DefcnChunkReader = u32 (*)(void* ctx, u32 address, u32 bytes, u8* out, u16* got);
// The CN's text of length bytes at address, read in chunks of at most chunk
// bytes into text (length bytes, zeroed by the caller) until a chunk holds its
// NUL: 0 with the checksum (each character as a signed byte) and the line
// count, or 4146 (length 0, no NUL within the length, a chunk of no bytes or
// of more than asked), 4107 (more than 200,000 bytes) or the reader's code.
u32 defcnFetchText(u32 address, u32 length, u32 chunk, DefcnChunkReader read, void* ctx, char* text,
                   u32* checkSum, int* lines);
