// The file layer of the Win32 stand-in: files opened with the Win32 access
// and creation rules, attributes, the three file times, listings with
// case-insensitive wildcards, directories, free space and the Win32 error
// codes of every failure (lastError()). Paths here are host paths; a
// "C:\..." path of the library becomes one through Win::hostPath.
//
// Callers: the remote file copy (a few calls per file, one read or write per
// chunk), the flash programming from a file, the CN stand-in's file system
// (per request). Any thread.
//
// Attributes: read-only is the file's write permission; hidden, system and
// archive, and the creation time, are kept in extended attributes of the file
// where the file system has them (else they read as clear, and the creation
// time as the last write time). Read-only is enforced here for every caller,
// the super-user included: a read-only file is not opened for writing,
// replaced or deleted (5, access denied), as on the control.
//
// Never: throw; leave a descriptor open on a failing path; follow a pattern
// outside the directory it names.
#pragma once

#include "NxTypes.h"

#include <string>
#include <string_view>

namespace Win {

// Access, creation dispositions and attributes, as the library passes them.
constexpr u32 kGenericRead = 0x80000000u;
constexpr u32 kGenericWrite = 0x40000000u;
constexpr u32 kFileShareRead = 1;
constexpr u32 kCreateNew = 1;
constexpr u32 kCreateAlways = 2;
constexpr u32 kOpenExisting = 3;
constexpr u32 kOpenAlways = 4;
constexpr u32 kTruncateExisting = 5;
constexpr u32 kFlagSequentialScan = 0x08000000u;

constexpr u32 kAttrReadOnly = 0x01;
constexpr u32 kAttrHidden = 0x02;
constexpr u32 kAttrSystem = 0x04;
constexpr u32 kAttrDirectory = 0x10;
constexpr u32 kAttrArchive = 0x20;
constexpr u32 kAttrNormal = 0x80;
constexpr u32 kAttrKept = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
constexpr u32 kInvalidAttributes = 0xFFFFFFFFu;

// Win32 error codes of this layer (beyond those of Win32.h).
constexpr u32 kErrorPathNotFound = 3;
constexpr u32 kErrorTooManyOpenFiles = 4;
constexpr u32 kErrorInvalidDrive = 15;
constexpr u32 kErrorNoMoreFiles = 18;
constexpr u32 kErrorWriteProtect = 19;
constexpr u32 kErrorFileExists = 80;
constexpr u32 kErrorDiskFull = 112;
constexpr u32 kErrorInvalidName = 123;
constexpr u32 kErrorDirNotEmpty = 145;
constexpr u32 kErrorBadPathName = 161;
constexpr u32 kErrorFilenameExcedRange = 206;
constexpr u32 kErrorDirectoryName = 267;
constexpr u32 kErrorIoDevice = 1117;

// The Win32 code of an errno value.
u32 win32FromErrno(int err);

// 100-ns intervals since 1601-01-01 UTC, in two halves.
struct FileTime {
    u32 dwLowDateTime;
    u32 dwHighDateTime;
};
static_assert(sizeof(FileTime) == 8);

// One listing entry, laid out as the control's find-data record.
// offset size field
//  0     4    dwFileAttributes
//  4     8    ftCreationTime
//  12    8    ftLastAccessTime
//  20    8    ftLastWriteTime
//  28    4    nFileSizeHigh
//  32    4    nFileSizeLow
//  36    4    dwReserved0
//  40    4    dwReserved1
//  44    260  cFileName (NUL-terminated)
//  304   14   cAlternateFileName (NUL-terminated)
//  318   2    reserved (padding)
struct FindData {
    u32 dwFileAttributes;
    FileTime ftCreationTime;
    FileTime ftLastAccessTime;
    FileTime ftLastWriteTime;
    u32 nFileSizeHigh;
    u32 nFileSizeLow;
    u32 dwReserved0;
    u32 dwReserved1;
    char cFileName[260];
    char cAlternateFileName[14];
    u8 reserved[2];
};
static_assert(sizeof(FindData) == 320);
static_assert(offsetof(FindData, cFileName) == 44);
static_assert(offsetof(FindData, cAlternateFileName) == 304);

// ---- files -----------------------------------------------------------------

using FileHandle = int;
constexpr FileHandle kInvalidFile = -1;

// Opens or creates a file. access: kGenericRead and/or kGenericWrite;
// creation: kCreateNew .. kTruncateExisting; attributes: applied to a file
// that is created or replaced (kAttrKept bits; the rest ignored).
FileHandle createFile(const std::string& path, u32 access, u32 creation, u32 attributes);
bool readFile(FileHandle f, void* buffer, u32 count, u32* read);
bool writeFile(FileHandle f, const void* buffer, u32 count, u32* written);
bool closeFile(FileHandle f);
bool getFileSize(FileHandle f, u64* size);
// Null pointers are skipped.
bool getFileTime(FileHandle f, FileTime* creation, FileTime* lastAccess, FileTime* lastWrite);
bool setFileTime(FileHandle f, const FileTime* creation, const FileTime* lastAccess,
                 const FileTime* lastWrite);

// ---- names ------------------------------------------------------------------

u32 getFileAttributes(const std::string& path);   // kInvalidAttributes on failure
bool setFileAttributes(const std::string& path, u32 attributes);
bool deleteFile(const std::string& path);
bool moveFile(const std::string& from, const std::string& to);
// FlushFileBuffers: the file's data and size reach the disk before it returns.
bool flushFile(FileHandle f);
// MoveFileEx with replace-existing and write-through: renames in one step,
// replacing a file at the destination (never a directory), and flushes the
// folder so the new name survives a power loss.
bool replaceFile(const std::string& from, const std::string& to);
bool createDirectory(const std::string& path);     // 183 when it exists
bool removeDirectory(const std::string& path);     // 145 when not empty
bool diskFreeSpace(const std::string& path, u64* freeBytes, u64* totalBytes);

// ---- listings ---------------------------------------------------------------

// A listing of the entries of one directory whose names match the last
// component of the pattern ('*' any run, '?' any one character, case
// ignored; "x.*" also matches "x"). A snapshot, sorted by name, "." and ".."
// first when withDotEntries and they match. Failure: null, lastError() 2 (no
// entry matches) or 3 (no such directory).
struct FindState;
using FindHandle = FindState*;
FindHandle findFirstFile(const std::string& pattern, FindData* data, bool withDotEntries = true);
// false with lastError() 18 at the end.
bool findNextFile(FindHandle h, FindData* data);
bool findClose(FindHandle h);
// The find data of one path (no wildcards).
bool findDataOf(const std::string& path, const std::string& name, FindData* data);

bool wildcardMatch(std::string_view pattern, std::string_view name);

// ---- Windows path text -----------------------------------------------------

// Splits a Windows path as the control does: drive ("C:"), directory (with
// its trailing separator), file name and extension (with its '.'); '/'
// and '\' both separate, and stay as written.
struct PathParts {
    std::string drive, dir, fname, ext;
};
PathParts splitPath(std::string_view path);

// FILETIME <-> seconds and nanoseconds since 1970.
FileTime fileTimeFromUnix(i64 seconds, u32 nanoseconds);
void unixFromFileTime(const FileTime& t, i64* seconds, u32* nanoseconds);

}  // namespace Win
