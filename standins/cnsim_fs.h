// The CN stand-in's file-system service (channel 1, cnsim_fs.cpp) and flash
// service (channel 5, cnsim_flash.cpp), their fault injection and their
// control commands. The services are plain functions of a request, so tests
// may also run them in-process behind a scripted link.
//
// File system: one sandbox folder per drive under the stand-in's root
// ($NX_ROOT/cnfs/C, .../D, ...; C is created at start); a path that would
// leave its drive's folder is refused (5). Flash: a 1 MB image of 16 sectors
// of 64 KB at kFlashBase (kept in $NX_ROOT/cnflash.img); an erase writes
// 0xFF, programming ANDs, and a bit programmed from 0 back to 1 is an error
// (29) whose code and first address the error query reports.
//
// Control commands (one line each, answered "ok" or "error ..."):
//   fsfault OP error CODE [N] | fsfault OP truncate LEN [N] | fsfault OP nak [N]
//   fsfault clear | fsshort N            (a write takes at most N bytes; 0 = off)
//   flashfault ... (the same forms)      | flashshort N (a read gives at most N)
// N is how many requests of opcode OP the fault hits (default 1, 0 = all).
// "error" answers with the error flag and CODE (0 included), "truncate" cuts
// the reply to LEN bytes, "nak" answers ch_nack.
//
// Never: touch a file outside the sandbox; write past a request's capacity.
#pragma once

#include "cnsim.h"

#include <mutex>
#include <string>
#include <vector>

namespace cnsim {

// One injected fault, by opcode.
struct FaultRule {
    enum Kind : u8 { kError, kTruncate, kNak };
    u8 opcode = 0;
    Kind kind = kError;
    u32 value = 0;   // the error code or the reply length
    u32 count = 1;   // 0 = every request
};
class FaultTable {
public:
    void add(const FaultRule& f);
    void clear();
    // The fault that hits this request, if any (its count is used up).
    bool take(u8 opcode, FaultRule* out);
    // "OP error CODE [N]" ... "clear": "ok" or "error ...".
    std::string command(const std::string& args);

private:
    std::mutex m_;
    std::vector<FaultRule> rules_;
};

u32 serveFs(Request& r);
u32 serveFlash(Request& r);

// The sandbox root of the file system (default $NX_ROOT/cnfs); the flash
// image file (default $NX_ROOT/cnflash.img; empty: memory only).
void fsSetRoot(const std::string& root);
void flashSetImageFile(const std::string& path);
// Everything back to the start state: faults off, handles closed, flash
// erased (tests).
void fsReset();
void flashReset();

FaultTable& fsFaults();
FaultTable& flashFaults();
void fsSetShortWrite(u32 bytes);   // 0 = off
u32 fsOpenHandles();              // files and listings the CN holds open
void flashSetShortRead(u32 bytes); // 0 = off
// The CN's last flash error and its address (tests).
void flashLastError(u32* code, u32* address);

// A control command of these services: true when it was one (answer set).
bool serviceCommand(const std::string& line, std::string* answer);

constexpr u32 kFlashBase = 0x00400000;
constexpr u32 kFlashBytes = 0x00100000;
constexpr u32 kFlashSectorBytes = 0x00010000;
constexpr u32 kFlashBiosExt = kFlashBase + 0x80000;
constexpr u32 kFlashLoader = kFlashBase + 0xC0000;
constexpr u32 kFlashUi = kFlashBase + 0xF0000;
constexpr u32 kFlashUiBytes = 0x10000;
constexpr u32 kFlashProgramError = 29;  // a bit programmed from 0 back to 1
constexpr u32 kFlashRamKb = 65536;

}  // namespace cnsim
