// The definition database of one process: the reader of definition files
// (preprocessed text, checksum, file records, #define constants), the tokenizer,
// the compiler's symbol table and layout limits, and the query structures built
// after compilation (name tree, path registers, retained and checksummed ranges).
//
// Callers: the database installation (once per start-up), the register-by-name
// functions and the PLC side (queries, from any thread), the tools' interface,
// the tests, the fuzz targets and the benchmarks.
//
// Never: let a query run while the tables are freed or rebuilt (gDefcnLock);
// read outside the text, a token buffer or a table; depend on anything but the
// text for the layout (every process and the CN must get the same one).
#pragma once

#include "NxCom3x.h"
#include "NxErrors.h"
#include "NxTypes.h"

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// ---- sizes and limits -----------------------------------------------------------
constexpr u32 kDefcnMaxText = 200000;       // preprocessed text, its NUL included
constexpr u32 kDefcnMaxFiles = 10;          // main file and includes in one text
constexpr u32 kDefcnPathBytes = 260;        // file path and its NUL
constexpr u32 kDefcnReadBufferBytes = 5120; // one file read
constexpr u32 kDefcnTokenBytes = 100;       // text of one token and its NUL
constexpr u32 kDefcnMaxNameChars = 19;      // a name of 20 or more gives 4139
constexpr u32 kDefcnSectionBytes = 30;
constexpr u32 kDefcnVarsSizeBytes = 0x800000;  // the full variable space
constexpr i32 kDefcnMaxNumber = 2147483647;
constexpr u32 kDefcnMaxNesting = 10;        // structure levels a path register chain holds
constexpr u32 kDefcnMaxEntries = 0xFFFF;    // entry indices fit the 16 index bits of a handle
constexpr u32 kDefcnMaxPathRegs = 0xFFFF;
constexpr u64 kDefcnMaxRangeSteps = 1u << 24;  // element visits while building ranges

// Token codes.
enum : int {
    kTokEnd = 0,
    kTokNumber = 300,
    kTokName = 301,
    kTokTypedef = 302,
    kTokStruct = 303,
    kTokRetain = 304,
    kTokChksum = 305,
    kTokUnion = 306,
    kTokDefine = 307,
};

// Entry kinds (sym::iTyp).
enum : int {
    kTypString = 0,
    kTypByte = 1,
    kTypWord = 2,
    kTypDword = 3,
    kTypDouble = 4,
    kTypStruct = 5,
    kTypVar = 7,
    kTypUnion = 8,
};

// Attributes (sym::iMemType, s_find_sym::wVarAttributes).
constexpr u16 kAttrReadOnly = 0x0080;
constexpr u16 kAttrStruct = 0x0800;
constexpr u16 kAttrAbsolute = 0x1000;
constexpr u16 kAttrRetain = 0x2000;
constexpr u16 kAttrChksum = 0x4000;
constexpr u16 kAttrString = 0x8000;

// Handle bits of FindFirstVar / FindNextVar.
constexpr u32 kHandleIndexMask = 0xFFFF;
constexpr u32 kHandleRetain = 1u << 29;
constexpr u32 kHandleChksum = 1u << 30;
constexpr u32 kHandleInline = 1u << 31;

// ---- records ----------------------------------------------------------------------

// One file read into the text.
// offset size field
//  0     260  DefcnFName     the path as opened (an include: the resolved path)
//  260   4    iAbsStartLine  line ends read before the file (its first line is this + 1)
//  264   4    iAbsEndLine    line ends read after its last line end
//  268   4    iFileLen       line ends read from this file itself
//  272   4    iFileLevel     include depth (0 = main file)
struct s_defcnfile_item {
    char DefcnFName[kDefcnPathBytes];
    int iAbsStartLine;
    int iAbsEndLine;
    int iFileLen;
    int iFileLevel;
};
static_assert(sizeof(s_defcnfile_item) == 276);
static_assert(offsetof(s_defcnfile_item, iFileLevel) == 272);

struct TOK {
    int iC;        // token code
    long iV;       // value of a number token
    char* szStr;   // token text (a kDefcnTokenBytes buffer)
};

// A #define constant.
struct s_rsrch_define {
    long DefineValue;
    char* pName;
};

// Path register record: path name, structure entry, attributes.
struct s_pathreg_info {
    std::string szNam;
    int iSym = -1;
    u16 iMemType = 0;
};

// The chain of path registers from the outermost structure down to one.
// offset size field
//  0     4    iNBaseReg  length of the chain (at most 10)
//  4     40   iBaseReg   path register numbers, outermost first
struct s_basereg_info {
    int iNBaseReg;
    int iBaseReg[kDefcnMaxNesting];
};
static_assert(sizeof(s_basereg_info) == 44);

// ---- tokenizer ----------------------------------------------------------------------

// Section lines, as a tokenizer with sectionLines set hands them over: the
// token's text is the section's name and the rest of the line is skipped.
// Other tokenizers read "SECTION" and "ENDSECTION" as plain names.
enum : int {
    kTokSection = 308,
    kTokEndSection = 309,
};

// One tokenizer over a NUL-terminated text. The compiler drives the process's
// one instance (gDefcn.tok); a path resolution uses an instance of its own.
struct DefcnTokenizer {
    const char* pszCom = nullptr;   // read position
    char iCp = 0;                   // pushed-back character, 0 = none
    TOK Tok{};
    char text[kDefcnTokenBytes] = {};
    u32 DefcnCurrentLine = 0;       // line ends passed
    bool sectionLines = false;      // SECTION/ENDSECTION lines as kTokSection/kTokEndSection

    DefcnTokenizer() { Tok.szStr = text; }
    DefcnTokenizer(const DefcnTokenizer&) = delete;
    DefcnTokenizer& operator=(const DefcnTokenizer&) = delete;
};

// The next token into t.Tok: 0, or the code.
u32 scanTok(DefcnTokenizer& t);

// ---- reader file access ----------------------------------------------------------------

// How the reader reaches files: by default the files of this system (through
// the host path of the name); tests and fuzz targets put an in-memory set of
// files in its place.
struct DefcnFileOps {
    // Opens for reading; null when the file is missing. *sizeBytes = its size.
    void* (*open)(void* ctx, const char* path, u64* sizeBytes);
    // Reads up to maxBytes: 0 and *got (0 at the end), or nonzero on a failure.
    int (*read)(void* ctx, void* file, char* buffer, u32 maxBytes, u32* got);
    void (*close)(void* ctx, void* file);
    void* ctx;
};
// Null restores the default.
void defcnSetFileOps(const DefcnFileOps* ops);

// ---- per-process state ------------------------------------------------------------------

// Everything the process's database owns; each table is owned by its container
// and goes with it. Views handed out (the text, the symbol table, the exported
// offset tables, the ambiguous-suffix list, the range tables) stay valid until
// the next compilation or FreeDefcnInfo.
struct DefcnState {
    // reader
    std::vector<char> text;      // preprocessed text and its NUL (while reading: the whole buffer)
    u32 defcn_len = 0;
    u32 dwDefcnCheckSum = 0;
    int iMaxLine = 0;
    s_defcnfile_item DefcnFiles[kDefcnMaxFiles] = {};
    int TotalDefcnNumber = 0;
    int ActualDefcnNumber = -1;
    int IndentLevel = 0;
    int DefcnError = 0;
    // where a reader error lies (the compiler's lines come from the file records)
    bool readerErrorPlaced = false;
    char readerErrorFile[kDefcnPathBytes] = {};
    u32 readerErrorLine = 0;

    // tokenizer of the compiler
    DefcnTokenizer tok;

    // #define constants
    std::unordered_map<std::string, long> defines;

    // symbol table
    std::vector<sym> table;      // the entries and a cleared end entry
    // Beside the table: the line of each entry's declaration, absolute as the
    // tokenizer counts (the line of its name; 0 for the base types and the end
    // entry), so that an error found after reading names the declaration.
    std::vector<u32> entryLines;
    sym* DefcnTab = nullptr;     // table.data() after a successful compilation, else null (a view)
    int iMaxSym = -1;
    int NSymData = 0;
    int iFirSecVar = -1;
    int cramCompact = 0;         // retained data packed: CHKSUM gives 0x4000 only
    u32 maxImageOffSet = 0;
    u32 maxRamSharedOffSet = 0;
    u32 varsEndBytes = 0;        // end of the last variable

    // queries
    std::unordered_map<std::string_view, int> topVars;  // top-level name -> entry
    std::unordered_map<std::string_view, int> searcher; // name tree: unique names
    // Path registers: NPathRegs + 2 entries each (entry 0 the top level), all
    // empty before CreateTree; the exported _PathRegsSlow ... point into the
    // four offset tables, which are never resized while they are exported.
    int NPathRegs = 0;
    std::vector<s_pathreg_info> PathRegsInfo;
    std::vector<s_basereg_info> BaseRegsInfo;
    std::vector<u32> IntPathRegsSlow;
    std::vector<u32> IntPathRegsFast;
    std::vector<u32> IntBaseRegsSlow;
    std::vector<u32> IntBaseRegsFast;
    // The ambiguous suffixes: the names, and the exported list's nodes over
    // them, linked in order.
    std::vector<std::string> duplicatedNames;
    std::vector<s_duplicated_path> duplicatedPaths;
    // The ranges, each table ended by an entry whose bValidate is 0; empty
    // before GetRetainAddr.
    std::vector<s_retain_tab> retainRanges;
    std::vector<s_retain_tab> checkSumRanges;
    int RetainNumDeclaration = 0;
    int CheckSumNumDeclaration = 0;
    bool printRangeCounts = true;  // the two count lines of GetRetainAddr on the console

    // The text, or null when none is held.
    char* pszDefcn() { return text.empty() ? nullptr : text.data(); }
    const char* pszDefcn() const { return text.empty() ? nullptr : text.data(); }
    // The first ambiguous suffix, or null.
    s_duplicated_path* DuplicatedPathInfo() { return duplicatedPaths.empty() ? nullptr : duplicatedPaths.data(); }
    // The range tables, or null before they are built.
    const s_retain_tab* RetainTab() const { return retainRanges.empty() ? nullptr : retainRanges.data(); }
    const s_retain_tab* CheckSumTab() const { return checkSumRanges.empty() ? nullptr : checkSumRanges.data(); }
};
extern DefcnState gDefcn;

// Guards the tables of gDefcn: queries hold it shared, FreeDefcnInfo and the
// builders exclusive.
extern std::shared_mutex gDefcnLock;

// Copies a text into a fixed buffer, cut to fit, always terminated.
inline void defcnCopy(char* dst, size_t size, const char* src) {
    size_t n = 0;
    if (src)
        while (n + 1 < size && src[n]) ++n;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    if (size) dst[n] = 0;
}

// ---- reader (Defcnsrv_reader.cpp) ------------------------------------------------------------
// Clears the reader for a new text: checksum, lines, files, text.
void defcnClearReader();
u32 ReadDefcnFile(const char* DefcnFileName, u32 dwDefcnCharCounter, u32* dwNewDefcnCharCounter);
u32 ScanDefcnTok();
int CheckDefcnTok(int iC, const char* szError);
int VerifyReservedKey(const char* szStr);
// Enters a #define constant: 0, 4160 for a name already defined, 4110.
u32 defcnEnterDefine(const char* name, long value);
long lGetDefineValue(const char* pDefineString);
void FreeDefineList();
// Places an error found after reading (a builder of the query structures)
// at the declaration of table entry `entry` (its line; none for an entry out
// of the table): DefcnError = code. Returns code.
u32 defcnPlaceEntryError(u32 code, int entry);
// Places an error at absolute line `line` of a text that came from no file.
// Returns code.
u32 defcnPlaceTextError(u32 code, u32 line);

// ---- compiler (Defcnsrv_compile.cpp) ----------------------------------------------------------
u32 syntax();
void CopySym(const sym* Src, sym* Dst, int bNext);
void ClearSym(sym* pSym);
int SearchFirstLevelAmbiguous();
// The first top-level variable whose name another entry bears, or -1.
int defcnFirstAmbiguousVar();
// The definition's size: the end of the last variable.
u32 defcnSpaceBytes();

// ---- queries (Defcnsrv_query.cpp) ----------------------------------------------------------------
u32 GetOffset(const char* Sym, u16* pOffType, long* piOff, long* piSiz, u32* piMax, u16* piMemType,
              int* piBaseReg);
u32 GetSymOffset(int DefcnSym, u32 iNum, u32* pAlignSiz, u32* piMax, int* Err);
int DefcnSearchSym(const char* pName);
u32 InitDefcnSearcher();
void FreeDefcnSearcher();
u32 CreateTree();
u32 VerifyDuplicatedPath(const char* path);
u32 GetRetainAddr();
// The walks of FindFirstVar/FindNextVar without the lock (the compiler uses them).
long findFirstVarLocked(long FatherHandle, const char* lpName, s_find_sym* pSym, int* ipErr);
long findNextVarLocked(long hSym, s_find_sym* pSym, int* ipErr);
// Releases the query structures and the symbol table (the text stays); the
// caller holds gDefcnLock exclusively.
void freeDefcnInfoTablesLocked();

// ---- told when the tables are freed --------------------------------------------------------
// A module whose state is built on the definitions (the I/O table names words
// of "IO"; the PLC copy code holds offsets the tables gave) registers a
// listener when it first builds such state. FreeDefcnInfo calls every listener,
// in the order of registration, once the tables are freed, outside every lock
// of this module. Registering a listener again changes nothing; the registry
// holds kDefcnMaxFreeListeners.
using DefcnFreeListener = void (*)();
constexpr u32 kDefcnMaxFreeListeners = 8;
void defcnOnFree(DefcnFreeListener listener);
// The listeners registered so far, in order (for the tests).
u32 defcnFreeListeners(DefcnFreeListener* out, u32 max);

// Turns the two count lines of GetRetainAddr on the console on or off.
void defcnSetRangeCountLines(bool on);

// ---- whole steps for tools, tests and benchmarks -------------------------------------------
// After a successful compilation: refuses a top-level name borne by another
// entry (4120), then builds the name tree, the path registers and
// (withRanges) the ranges, as every installation does. 0 or the first code,
// placed at the declaration it concerns.
u32 defcnBuildQueries(bool withRanges);
// Reads and compiles a definition file, then builds the name tree, the path
// registers and (withRanges) the ranges, as an installation does, without
// touching the shared areas. 0 or the first code.
u32 defcnCompileFile(const char* path, bool withRanges);
// The same for a text already in memory (it is taken as the preprocessed text).
u32 defcnCompileText(std::string_view text, bool withRanges);

// The exported records keep their layouts.
static_assert(sizeof(sym) == 68);
static_assert(offsetof(sym, iBaseReg) == 20);
static_assert(offsetof(sym, iMemType) == 40);
static_assert(offsetof(sym, iSiz) == 44);
static_assert(offsetof(sym, iOff) == 60);
static_assert(offsetof(sym, iMax) == 64);
static_assert(sizeof(s_find_sym) == 28);
static_assert(offsetof(s_find_sym, wVarAttributes) == 20);
static_assert(offsetof(s_find_sym, dwMax) == 24);
static_assert(sizeof(s_retain_tab) == 12);
static_assert(offsetof(s_retain_tab, dwLastOffset) == 8);

// The whole database as text, one line per entry, path register, ambiguous
// suffix and range, with the limits and the checksum: what nxdefcn prints and
// what the golden tests compare.
std::string defcnDumpText();
// One resolution as a line: the path, the code and every output.
std::string defcnResolveText(const char* path);
