// Checksum of the retained (CHKSUM) variables and their checksum files: what
// the checksum module (Shrdchk.cpp, Shrdchk_file.cpp) offers the board-variable
// start-up, the services, the tools, the CN stand-in and the tests.
//
// The rule: the data of the CHKSUM ranges of area 0 are valid when the stored
// checksum ("SHCHK") equals the complement of their byte sum (u32, wrapping).
//
// Checksum file ("ChkData.bin", the previous save "ChkDatb.bin"), little-endian:
//   offset 0  u32  complement of the byte sum of everything after it
//   offset 4  ...  the bytes of each CHKSUM range of area 0, in table order,
//                  back to back
// The file names no ranges: it is read back with the definitions in force.
//
// Callers: start-up (init_board_vars, once), every local CHKSUM write
// (IncrUpdateCheck, under the global lock), applications (saves, any thread
// of any process), cnsim (the file codec, its save and its start-up load) and
// the fuzz targets.
// Never: take the definition lock while holding the global lock; leave a
// half-written file under a checksum file's name.
#pragma once

#include "ExportName.h"

#include "ComInternal.h"

#include <string>
#include <vector>

constexpr u32 kChkResetValue = 0xFFFFFFFFu;
constexpr u32 kChkBlockBytes = 256;      // largest block copied under the lock
constexpr u32 kChkBlockAlign = 8;        // blocks end on multiples of 8 in area 0
constexpr u32 kChkVerifyTries = 10;
constexpr u32 kChkSaveTimeoutMs = 100000;
constexpr u32 kChkFolderChars = 259;     // longest COM/CHKDATA value taken
constexpr u16 kPlcFlagsChkSaveFault = 0x4000;
constexpr u16 kPlcFlagsCleared = 0x1000;
constexpr u16 kPlcFlagsChkKept = 0x2000;

// One CHKSUM range [first, last) of area 0.
struct ChkRange {
    u32 first;
    u32 last;
};

// ---- the file codec (Shrdchk_file.cpp): pure, no shared state ---------------------

namespace chkfile {

u32 byteSum(const u8* p, size_t n);
// The ranges of a table (bValidate 1 each, ended by any other value) that are
// sound for an area of areaBytes: first < last <= areaBytes, ascending and
// apart. False (and nothing) when one is not.
bool rangesOf(const s_retain_tab* tab, u32 areaBytes, std::vector<ChkRange>* out);
u64 rangesBytes(const std::vector<ChkRange>& ranges);

// The header and data of a file image checked against the ranges' length:
// 0 and the header, the data's byte sum and whether the header is its
// complement; 4157 when the image is shorter than 4 + the ranges' length
// (bytes after that are ignored).
struct Decoded {
    u32 header = 0;
    u32 dataSum = 0;
    bool valid = false;
};
u32 decode(const u8* image, size_t size, u64 dataBytes, Decoded* out);

// Reads a whole file of at most maxBytes bytes: 0, 4155 (cannot open) or 4157
// (a read fails).
u32 readFile(const std::string& path, u64 maxBytes, std::vector<u8>* out);

// The stored checksum after one stored unit (at most 4 bytes) changed from
// oldValue to newValue: NOT(NOT stored - sum(old bytes) + sum(new bytes)).
// Values whose bytes have the same sum leave it as it is.
u32 incrUpdate(u32 stored, u32 newValue, u32 oldValue);
// True when such a change moves the checksum at all.
bool changesSum(u32 newValue, u32 oldValue);

// The start-up choice between the two files, "a" (ChkData.bin) and "b"
// (ChkDatb.bin), each given as what a read of it gave (readCode 0 and its
// image, or the read's code):
//   1. "a" holds the ranges' bytes and its header matches them: "a";
//   2. else the same for "b": "b";
//   3. else neither file exists (both 4155): nothing (a first start);
//   4. else, with acceptUnverified, the first file that holds the ranges'
//      bytes whole is taken as it is; in every case of step 4 unverified is
//      set: the data did not come back verified and the start-up says so.
struct StartFile {
    u32 readCode = kErrOpenFileError;
    std::vector<u8> image;
};
struct StartPick {
    int which = -1;           // 0 "a", 1 "b", -1 none
    bool unverified = false;  // step 4
    Decoded d;                // the decoded header of the file taken
};
StartPick pickStart(const StartFile& a, const StartFile& b, u64 dataBytes, bool acceptUnverified);
// The temporary file a save of "a" writes first (pathA + ".tmp"), and its
// removal at a start: a save killed before its renames leaves one (up to the
// full size) that no load ever reads. Only a process that is the first of
// its data (no save can be under way) removes it.
std::string temporaryName(const std::string& pathA);
void removeStaleTemporary(const std::string& pathA);
// Reads both files (each up to 4 + dataBytes bytes) and picks as above.
StartPick pickStartFiles(const std::string& pathA, const std::string& pathB, u64 dataBytes,
                         bool acceptUnverified, StartFile* a, StartFile* b);

// Writes image (header and data) as the checksum file "a" of the folder,
// keeping the former "a" as "b": the image goes to a temporary file that is
// flushed to disk, then "a" is renamed to "b" and the temporary to "a". At
// every moment "a" or "b" holds a complete earlier save or the new one.
// 0, 4155 (temporary not created), 4158 (a write, the flush or a rename
// failed; the temporary is removed and both files are as they were), 4156
// (the close failed).
u32 writeRotated(const std::string& pathA, const std::string& pathB, const std::vector<u8>& image);

// The folder value and a file name: a backslash is appended when the folder
// does not end in one (also to an empty folder), then the name. The host path
// of that name (Win::hostPath).
std::string fileName(const std::string& folder, bool previous);

}  // namespace chkfile

// ---- the checksum of this system (Shrdchk.cpp) -------------------------------------

// CalcCheck, VerifyCheck, RegToCheck, KRasSaveChecksumData and InitCNWait are
// exports (NxCom3x.h); their decorated names are in kChkExports.
extern const ExportName kChkExports[];
extern const u32 kNumChkExports;
u32 ReadRetainCheckSum();
void WriteRetainCheckSum(u32 value);
void ResetRetainCheckSum();
void InitSharedCheckPtr();
// which 0 = "ChkData.bin", 1 = "ChkDatb.bin": loads the file into the CHKSUM
// ranges (and the stored checksum from its header). All or nothing: a file
// that cannot be read whole loads nothing. 0 (the caller verifies), 4155,
// 4157, 4156 (compact mode: header and data disagree).
u32 LoadChecksumData(u32 which);
// The same, loading only a file whose header matches its data: 4144 and
// nothing loaded when it does not.
u32 loadVerifiedChecksumData(u32 which);
// The start-up load of a process without battery RAM (chkfile::pickStart over
// "ChkData.bin" and "ChkDatb.bin", unverified data accepted in normal mode):
// true when the data did not come back verified (the caller says so in
// "PLCFLAGS" and "ShFault").
bool loadStartChecksumData();
// The file name of COM/CHKDATA (default "NULLO") into buffer (bufferBytes):
// false, and an empty text, when it does not fit.
bool FindPathSaveParam(char* buffer, u32 bufferBytes, int previous);
std::string chkFilePath(int previous);

// The CHKSUM ranges of the definitions in force, bounded by area 0 as this
// process maps it (empty without definitions or area 0).
std::vector<ChkRange> chkRanges();

// The verification of a save without the global lock: up to 10 tries, each
// ended by a write meanwhile (ChksumWriteCount). 0 valid, 1 not or disturbed.
u32 VerifyCheckNoInt(const std::vector<ChkRange>& ranges);

// Sets bit mask of "PLCFLAGS" (when it exists); raises "ShFault" by one.
void setPlcFlags(u16 mask);
void raiseShFault();

// Tests: called in every verification try between its two reads of the write
// count (null: none).
void chkSetVerifyHook(void (*hook)(void* ctx), void* ctx);

// ---- board-variable start-up (Priv.cpp) ---------------------------------------------

extern u32 CramUsedSpace;  // battery-RAM bytes of the packed retained data
extern u8* CramCopyBuf;    // a copy of them, or null
