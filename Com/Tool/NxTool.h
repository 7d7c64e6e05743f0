// What the command-line tools need of NxCom3x beyond its C API (NxCom3x.h):
// the process attach of a program that links the library's objects, where
// the library's console lines go, the definition database compiled on its own
// and printed, the locked typed reads of one element, the route of a shared
// area, and the I/O table reader with the board it is judged for. Everything else a tool does goes through the C API.
//
// Callers: the tools (nxreg, nxdefcn, nxiotab, nxfile, nxflash), a few times
// per run. Never: hand a tool a pointer into the library's tables; every result
// is a copy or a text.
#pragma once

#include "NxCom3x.h"
#include "NxErrors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nxtool {

// ---- process --------------------------------------------------------------------------
// Maps the shared area and attaches this process (what loading the shared
// library does); false when the area cannot be mapped.
bool attach();
// Detaches this process; harmless when it is not attached.
void detach();
// The same for a program that ends right after: what it mapped stays mapped
// for its end to release; no attach may follow.
void detachForExit();

// ---- console lines -----------------------------------------------------------------------
// The library writes its progress lines ("\nSharedLen = ...", "\nReleaseDatalink")
// to the process's console, stderr unless the setting (NX_CONSOLE,
// COM/CONSOLE) says stdout or none. A tool keeps stdout for its results:
// before it starts the library it moves the lines from stdout to stderr (none
// stays none), and it writes out a held progress line before it prints a
// result.
void consoleLinesToStderr();
void endConsoleLine();

// ---- where a link leads ---------------------------------------------------------------------
// The link of a channel type as the settings make it, for a message: "channel
// NETWORK (type 7) to the CN at 127.0.0.1 UDP port 272 from local port 272",
// "channel COM1 (type 4) on COM1 at 115200 baud", "channel DUALPORT (type 3)".
std::string linkDescription(uint32_t type);
// Why a start-up on a channel type ended with `code` (init_board's result), for
// a message beside the code: the step that failed and what it met ("link
// synchronisation: no answer from the CN", "the CN's host "cn.invalid"
// (COM/IPAddr) does not resolve", "channel open: ...") followed by the link;
// "" for the local type.
std::string startUpFailure(uint32_t type, uint32_t code);

// ---- definitions ------------------------------------------------------------------------
// Bits of s_reg::type.
constexpr uint16_t kRegReadOnly = 0x0080;
constexpr uint16_t kRegStructure = 0x0800;  // a structure, or an element above 8 bytes
constexpr uint16_t kRegString = 0x8000;
// A file path as the definition functions take and give it, its NUL included.
constexpr uint32_t kPathBytes = 260;

// Turns off the two count lines the definition install prints on the console
// when it builds the retained and checksummed ranges.
void quietDefinitionCounts();
// Compiles a definition file as every process does, with the name tree, the
// path registers and the ranges, without touching any shared area: 0 or the
// code (its file and line through GetDefcnErrorFileAndLine). FreeDefcnInfo
// releases it.
uint32_t compileDefinitionFile(const char* path);
// The token the compiler stood on when it stopped with an error: its text,
// "" at the end of the text or when no compilation failed.
std::string definitionErrorToken();
// Where the last definition error lies, for a message beside its code:
// " file "F" line N at "TOKEN"" (or "at the end of the text"); "" when the
// last definition error is not `code` or has no file.
std::string definitionErrorPlace(uint32_t code);
// The compiled database as text: every entry, path register, ambiguous suffix
// and range, the limits and the checksum.
std::string definitionDump();
// One resolution of a path as a line: the code and every output of GetOffset.
std::string definitionResolve(const char* path);

// ---- shared variables ---------------------------------------------------------------------
// True when the variables of this shared area live on the CN: they are read and
// written through the register calls, never through an address.
bool areaIsRemote(uint32_t sharedId);
// The bytes of element 0 of a variable of any element size, a structure
// too, read on the variable's route (this process's mapping, or the CN's
// memory through the remote route): 0 or the code (4101 for a descriptor
// relative to its structure, the route's and the transfer's codes).
uint32_t readElementBytes(const s_reg& reg, std::vector<uint8_t>* out);
// One element at an address GetRegAddr gave, read under the global lock.
uint8_t readByte(const void* at);
uint16_t readWord(const void* at);
uint32_t readDword(const void* at);
double readDouble(const void* at);

// ---- I/O redirection table -----------------------------------------------------------------
// Words of the I/O area ("IW0" to "IW2047", "QW0" to "QW2047").
constexpr uint16_t kMaxIoWords = 2048;

// The board and link the lines are judged for.
struct IoJudge {
    uint16_t maxIos = kMaxIoWords;  // word numbers must be below it
    uint8_t lrbId = 15;       // the LRB board type; 15 makes every entry simulated
    bool hasChannel = false;  // the process reaches the CN through a channel
};
struct IoBadLine {
    uint32_t code;
    uint32_t line;  // the line's own 1-based number
};
struct IoTableRead {
    std::vector<s_io_user_tab> entries;  // every good line and its expansions, in order
    std::vector<IoBadLine> errors;       // every bad line, in order
    uint32_t code = 0;                   // the last bad line's code, or why the file was not read
    bool aborted = false;                // no table at all (unreadable, a line over 80 characters)
};
// Reads a table file as dcomp_tab_io reads it, with no ring check and no effect
// on the library's state.
IoTableRead readIoTable(const char* file, const IoJudge& judge);
// The catalogue mnemonic of a type code, or "?".
const char* ioTypeMnemonic(uint8_t type);

}  // namespace nxtool
