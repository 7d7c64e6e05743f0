// What the remote file system modules (SrvFt.cpp: the requests; SrvFt_copy.cpp:
// whole files and trees) share, and the wire record of the file-system
// service, which the CN stand-in's side uses too.
//
// RemoteFileSystemPacket (the ch_data payload, request and reply alike):
// offset size field
//  0     1    OpCode   the operation; the reply carries it back
//  1     1    Flags    bit 0: Data is run-length coded; bit 7 (reply): error,
//                      Data starts with the u32 error code (a Win32 code)
//  2     ...  Data     arguments or results, little-endian; at most 993 bytes
//                      before coding
// Callers: the Host functions (one request each, one per chunk for reads and
// writes). Never: send a request whose coded form would not fit the link's
// frame; copy more of a reply than the caller asked for.
#pragma once

#include "ComInternal.h"
#include "SrvService.h"

enum FsOpCode : u8 {
    FILE_NULL = 0,
    FILE_CREATE = 1,
    FILE_WRITE = 2,
    FILE_READ = 3,
    FILE_CLOSE = 4,
    FILE_DELETE = 5,
    FILE_FINDFIRST = 6,
    FILE_FINDNEXT = 7,
    FILE_FINDCLOSE = 8,
    FILE_GETLASTERROR = 9,
    FILE_RENAME = 10,
    FILE_GETLOGICALDRIVES = 11,
    FILE_CREATEDIRECTORY = 12,
    FILE_REMOVEDIRECTORY = 13,
    FILE_GETCURRENTDIRECTORY = 14,
    FILE_SETCURRENTDIRECTORY = 15,
    FILE_GETFILEATTRIBUTES = 16,
    FILE_SETFILEATTRIBUTES = 17,
    FILE_GETFILETIME = 18,
    FILE_SETFILETIME = 19,
    FILE_FORMAT = 20,
    FILE_GETDISKFREESPACE = 21,
    FILE_GETDRIVETYPE = 22,
    FILE_GETFILESIZE = 23,
    FILE_GETFULLPATHNAME = 24,
    FILE_SETMANUALSYNCMODE = 25,
    FILE_FORCESYNC = 26,
    FILE_REFIND = 27,
    FILE_CLOSEFILESYSTEM = 28,
    FILE_SAVE_DISK = 29,
    FILE_RESTORE_DISK = 30,
};

constexpr u32 kFsHeaderBytes = 2;
constexpr u32 kFsMaxData = 993;          // request or reply data before coding
constexpr u8 kFsFlagCoded = 0x01;
constexpr u8 kFsFlagError = 0x80;
constexpr u32 kFsMaxName = 250;          // characters of a name, without its NUL
constexpr u32 kFsCreateNameBytes = 300;  // sCreateFile.FileName
constexpr u32 kFsCreateBytes = 312;      // sCreateFile
constexpr u32 kFindDataBytes = 320;
constexpr u32 kFsDefaultTimeoutMs = 600000;

// One exchange on the file-system channel. The reply data (decoded) is
// copied into reply (at most replyCap bytes, never more than kFsMaxData) and
// its length stored in *replyLen; a reply longer than replyCap gives 24.
// Result: 0, or the Win32 code (also the thread's last error).
u32 RemoteFTService(u8 opcode, const void* request, u32 requestLen, void* reply, u32 replyCap,
                    u32* replyLen);

// Opens the file-system channel (client channel 1, 4 requests) into
// hPortRemoteFileSystem when it is not open yet: 0 or 4152. The channel
// server's start-up.
u32 InstallRemoteFileSystem();

// The deadline of one exchange (600,000 ms; tests shorten it).
void setRemoteFsTimeoutMs(u32 timeoutMs);
u32 remoteFsTimeoutMs();

// The thread's remote-file last error.
inline void setHostLastError(u32 e) { threadState().hTlsLastError = e; }
// The C edge caught a failure of a file-system export: the thread's last error
// says so (31), never success.
inline void noteHostEdgeFailure() { setHostLastError(kW32GenFailure); }
