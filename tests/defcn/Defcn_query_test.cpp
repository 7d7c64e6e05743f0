// Symbol queries: absolute and relative paths, element offsets, the level
// walk, path registers and ambiguous suffixes, retained and checksummed range
// merges, release of everything (run under LeakSanitizer in the sanitizer
// build) and resolution racing a rebuild; nxdefcn end to end.
#include "Defcn.h"
#include "Procs.h"
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#ifndef NX_DEFCN_DATA
// This must stay a string literal, because the tests below join it to file names by literal
// concatenation.
#define NX_DEFCN_DATA "tests/data/defcn"
#endif

namespace {

// Queries read the same global tables that compilation fills, so every test compiles its own text
// first and the release in TearDown keeps tests independent.
class DefcnQuery : public ::testing::Test {
protected:
    void SetUp() override { gDefcn.printRangeCounts = false; }
    void TearDown() override { FreeDefcnInfo(); }
    // Gives the index of the first entry of that name, or records a failure and gives -1. The
    // texts below that repeat a name do not look that name up here.
    int idx(const char* name) {
        for (int i = 0; i <= gDefcn.iMaxSym; ++i)
            if (std::strcmp(gDefcn.DefcnTab[i].szNam, name) == 0) return i;
        ADD_FAILURE() << name;
        return -1;
    }
};

// The layout used by most tests: w at 0 and d at 4 make a 16-byte S, s fills bytes 0 to 63, and z
// follows at 64.
const char* kS = "typedef struct { word w; dword d[3]; } S;\nS s[4];\nbyte z;\n";

// The expected outputs of GetOffset. max is the highest valid index and not a count, so s[4] gives
// 3. A type with 0x1000 marks an absolute offset; without it the offset is relative and baseReg
// tells to which path register, if there is one.
struct PathCase {
    const char* path;
    u32 code;
    long off, siz;
    u32 max;
    u16 type;
    int baseReg;
};

TEST_F(DefcnQuery, AbsoluteAndRelativePaths) {
    ASSERT_EQ(0u, defcnCompileText(kS, true));
    const int regS = 1;
    // s[2].d[1] is 2 * 16 + 4 + 1 * 4 = 40, and brackets, bare digits and spaces are equal ways to
    // write it. A member named alone is relative to the variable that holds it, so d[2] is 4 + 2 *
    // 4 = 12 from register 1. Going through the type name, as in S.d1, is relative as well but
    // names no register.
    const PathCase cases[] = {
        {"s[2].d[1]", 0, 40, 4, 2, 0x1000, 0},
        {"s2.d1", 0, 40, 4, 2, 0x1000, 0},
        {"s 2 d 1", 0, 40, 4, 2, 0x1000, 0},
        {"s[2].d[1].", 0, 40, 4, 2, 0x1000, 0},
        {"s", 0, 0, 16, 3, 0x1000, 0},
        {"z", 0, 64, 1, 0, 0x1000, 0},
        {"d", 0, 4, 4, 2, 0x0000, regS},
        {"d[2]", 0, 12, 4, 2, 0x0000, regS},
        {"w", 0, 0, 2, 0, 0x0000, regS},
        {"S.d1", 0, 8, 4, 2, 0x0000, 0},
    };
    for (const PathCase& c : cases) {
        // The outputs start with values that no case expects, so one that GetOffset fails to write
        // is noticed.
        u16 type = 0xFFFF, attr = 0xFFFF;
        long off = -1, siz = -1;
        u32 max = 0;
        int base = 99;
        EXPECT_EQ(c.code, GetOffset(c.path, &type, &off, &siz, &max, &attr, &base)) << c.path;
        EXPECT_EQ(c.off, off) << c.path;
        EXPECT_EQ(c.siz, siz) << c.path;
        EXPECT_EQ(c.max, max) << c.path;
        EXPECT_EQ(c.type, type) << c.path;
        EXPECT_EQ(c.baseReg, base) << c.path;
    }
    // An index that is out of range or too large for 32 bits is an invalid number, while bad
    // syntax and unknown names share the definition symbol code. Only an empty path counts as not
    // found.
    const std::pair<const char*, u32> errors[] = {
        {"s[4].w", kErrInvalidNumInt}, {"s.q", kErrExpectedDefinitionSymbol},
        {"z.w", kErrExpectedDefinitionSymbol}, {"", kErrResNotFound},
        {"s[2", kErrExpectedDefinitionSymbol}, {"s[x]", kErrExpectedDefinitionSymbol},
        {"s;", kErrExpectedDefinitionSymbol}, {"s..w", kErrExpectedDefinitionSymbol},
        {"s[99999999999]", kErrInvalidNumInt}, {"/", kErrExpectedDefinitionSymbol},
        {"d[3]", kErrInvalidNumInt}, {"nothing", kErrExpectedDefinitionSymbol},
    };
    u16 type;
    long off, siz;
    u32 max;
    u16 attr;
    int base;
    for (const auto& [path, code] : errors)
        EXPECT_EQ(code, GetOffset(path, &type, &off, &siz, &max, &attr, &base)) << path;
    EXPECT_EQ(kErrResNotFound, GetOffset(nullptr, &type, &off, &siz, &max, &attr, &base));
    FreeDefcnInfo();
    // With the tables released a path that was valid before gives the same code as an empty one,
    // so callers cannot tell the two apart by the code.
    EXPECT_EQ(kErrResNotFound, GetOffset("s", &type, &off, &siz, &max, &attr, &base));
}

TEST_F(DefcnQuery, StringTypeAndAttributesAlongThePath) {
    ASSERT_EQ(0u, defcnCompileText("typedef struct { CHKSUM dword c; string t[9]; } M;\nRETAIN M m[2];", true));
    u16 type, attr;
    long off, siz;
    u32 max;
    int base;
    ASSERT_EQ(0u, GetOffset("m1.t3", &type, &off, &siz, &max, &attr, &base));
    // The string bit 0x8000 is combined with the absolute bit 0x1000.
    EXPECT_EQ(0x9000, type);
    EXPECT_EQ(0x2000, attr);
    // M is 14 bytes, 4 for c and 10 for t, and its stride is rounded up to 16. Element 1 of m,
    // then t at 4, then character 3 make 23.
    EXPECT_EQ(16 + 4 + 3, off);
    EXPECT_EQ(9u, max);
    ASSERT_EQ(0u, GetOffset("m.c", &type, &off, &siz, &max, &attr, &base));
    // Attributes gather along the path: t shows only the retention of m, while c adds its own
    // checksum bit.
    EXPECT_EQ(0x6000, attr);
}

TEST_F(DefcnQuery, GetSymOffset) {
    ASSERT_EQ(0u, defcnCompileText(kS, false));
    u32 stride = 0, max = 0;
    int err = -1;
    // Two strides of 16 give 32. An error also returns 0, which is a valid offset too, so err is
    // the only way to tell them apart; it starts at -1 here to prove that success writes 0.
    EXPECT_EQ(32u, GetSymOffset(idx("s"), 2, &stride, &max, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(16u, stride);
    EXPECT_EQ(3u, max);
    EXPECT_EQ(0u, GetSymOffset(idx("s"), 4, &stride, &max, &err));
    EXPECT_EQ(static_cast<int>(kErrInvalidNumInt), err);
    EXPECT_EQ(0u, GetSymOffset(100000, 0, &stride, &max, &err));
    EXPECT_NE(0, err);
}

TEST_F(DefcnQuery, PathRegisters) {
    ASSERT_EQ(0u, defcnCompileText(kS, false));
    // Register numbers start at 1. Slot 0 is kept unused with iSym -1, so 0 in iBaseReg can mean
    // that no register applies, as it does for z.
    ASSERT_EQ(1, gDefcn.NPathRegs);
    EXPECT_EQ("s", gDefcn.PathRegsInfo[1].szNam);
    EXPECT_EQ(idx("s"), gDefcn.PathRegsInfo[1].iSym);
    EXPECT_EQ(-1, gDefcn.PathRegsInfo[0].iSym);
    EXPECT_EQ(0u, _PathRegsSlow[1]);
    EXPECT_EQ(0u, _BaseRegsFast[1]);
    EXPECT_EQ(1, gDefcn.DefcnTab[idx("w")].iBaseReg);
    EXPECT_EQ(1, gDefcn.DefcnTab[idx("d")].iBaseReg);
    EXPECT_EQ(0, gDefcn.DefcnTab[idx("z")].iBaseReg);
    EXPECT_EQ(nullptr, CCNGetDuplicatedPathInfoAddress());

    ASSERT_EQ(0u, defcnCompileText("typedef struct { word w; dword d[3]; } S;\nS a;\nS b;", false));
    EXPECT_EQ(2, gDefcn.NPathRegs);
    // Two variables of type S make the base of a bare w undecided, which is marked by -2 in place
    // of a register number. The register names a and b differ, so no duplicated path is listed.
    EXPECT_EQ(-2, gDefcn.DefcnTab[idx("w")].iBaseReg);
    EXPECT_EQ(nullptr, CCNGetDuplicatedPathInfoAddress());
    u16 type, attr;
    long off, siz;
    u32 max;
    int base = 0;
    ASSERT_EQ(0u, GetOffset("d", &type, &off, &siz, &max, &attr, &base));
    // GetOffset still succeeds for such a member; it is the caller who must look at the base and
    // see that it is not a register.
    EXPECT_EQ(-2, base);

    ASSERT_EQ(0u, defcnCompileText("typedef struct { byte x; } A;\ntypedef struct { A p; } B;\nbyte pad;\nB u;\nB v;",
                                   false));
    ASSERT_EQ(4, gDefcn.NPathRegs);
    // Each structured variable gets a register, followed at once by those of its structured
    // members. pad takes byte 0, so u is at 1 and v at 2.
    const char* names[] = {nullptr, "u", "u.p", "v", "v.p"};
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(names[n], gDefcn.PathRegsInfo[n].szNam);
    // A nested register keeps the chain of registers from the outermost variable down to itself,
    // here u and then u.p.
    EXPECT_EQ(2, gDefcn.BaseRegsInfo[2].iNBaseReg);
    EXPECT_EQ(1, gDefcn.BaseRegsInfo[2].iBaseReg[0]);
    EXPECT_EQ(2, gDefcn.BaseRegsInfo[2].iBaseReg[1]);
    EXPECT_EQ(1u, _BaseRegsSlow[1]);
    EXPECT_EQ(2u, _BaseRegsSlow[3]);
    // u.p and v.p share the ending p, which therefore names two places and is listed once. The
    // full paths stay unambiguous, so VerifyDuplicatedPath refuses p and accepts u and u.p.
    s_duplicated_path* dup = CCNGetDuplicatedPathInfoAddress();
    ASSERT_NE(nullptr, dup);
    EXPECT_STREQ("p", dup->szNam);
    EXPECT_EQ(nullptr, dup->pNext);
    EXPECT_EQ(kErrAmbiguousPathDefinition, VerifyDuplicatedPath("p"));
    EXPECT_EQ(0u, VerifyDuplicatedPath("u"));
    EXPECT_EQ(0u, VerifyDuplicatedPath("u.p"));
}

TEST_F(DefcnQuery, NestingBeyondThePathRegisterChainIsRefused) {
    // Names hold no digits, so the types of the chain are lettered.
    std::string chain = "typedef struct { byte x; } Ta;\n";
    // Each round wraps the previous type in a new one, from Tb around Ta to Tk around Tj. The
    // member name m can be repeated because each structure is complete before the next begins.
    for (int k = 0; k < 10; ++k)
        chain += std::string("typedef struct { T") + char('a' + k) + " m; } T" + char('a' + k + 1) + ";\n";
    EXPECT_EQ(0u, defcnCompileText(chain + "Tj top;", false));       // 10 levels
    EXPECT_EQ(kErrTooManyDefinedResource, defcnCompileText(chain + "Tk top;", false));  // 11
}

TEST_F(DefcnQuery, RangeMerges) {
    struct Case {
        const char* text;
        std::vector<std::pair<u32, u32>> retain, chk;
    };
    // Ranges are half open, and those that touch are joined: 0 to 8 and 8 to 9 become 0 to 9,
    // while the unretained byte n at 8 keeps 0 to 8 and 9 to 10 apart. CHKSUM data appears in both
    // lists. A retained array is one range with its padding included, but its checksummed member
    // gives a range per element, 2 to 4 and 6 to 8.
    const Case cases[] = {
        {"RETAIN dword r[2];\nbyte n;\nRETAIN byte q;", {{0, 8}, {9, 10}}, {}},
        {"RETAIN dword r[2];\nRETAIN byte q;", {{0, 9}}, {}},
        {"CHKSUM dword c;\nRETAIN dword r;\ndword x;\nCHKSUM byte k;", {{0, 8}, {12, 13}}, {{0, 4}, {12, 13}}},
        {"typedef struct { byte a; RETAIN byte b; } P;\nP p[3];", {{1, 2}, {3, 4}, {5, 6}}, {}},
        {"typedef struct { byte a; RETAIN byte b; } P;\nRETAIN P p[3];", {{0, 6}}, {}},
        {"typedef struct { byte a; CHKSUM word b; } P;\nRETAIN P p[2];", {{0, 8}}, {{2, 4}, {6, 8}}},
        {"typedef union { byte a; dword b; } U;\nbyte z;\nCHKSUM U u;", {{4, 8}}, {{4, 8}}},
        {"dword plain;", {}, {}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0u, defcnCompileText(c.text, true)) << c.text;
        std::vector<std::pair<u32, u32>> got, gotChk;
        // The list ends at the first entry whose bValidate is zero. That end entry is present even
        // when there are no ranges, and the declaration counts checked below include it.
        for (const s_retain_tab* r = gDefcn.RetainTab(); r->bValidate; ++r)
            got.emplace_back(r->dwFirstOffset, r->dwLastOffset);
        for (const s_retain_tab* r = gDefcn.CheckSumTab(); r->bValidate; ++r)
            gotChk.emplace_back(r->dwFirstOffset, r->dwLastOffset);
        EXPECT_EQ(c.retain, got) << c.text;
        EXPECT_EQ(c.chk, gotChk) << c.text;
        EXPECT_EQ(static_cast<int>(c.retain.size()) + 1, gDefcn.RetainNumDeclaration) << c.text;
        EXPECT_EQ(static_cast<int>(c.chk.size()) + 1, gDefcn.CheckSumNumDeclaration) << c.text;
    }
}

TEST_F(DefcnQuery, LevelWalk) {
    s_find_sym fs{};
    int err = 0;
    // The handle -1 stands for the top level here, so the refusal comes from having no tables and
    // not from the handle.
    EXPECT_EQ(-1, FindFirstVar(-1, ".", &fs, &err));
    EXPECT_EQ(static_cast<int>(kErrDefcnFileNotPresent), err);
    ASSERT_EQ(0u, defcnCompileText("typedef struct { byte a; word b[4]; } T;\nRETAIN T t;\nstring s[5];\nT u;", false));
    // "." gives the first variable's entry handle; the next is the next variable.
    long h = FindFirstVar(-1, ".", &fs, &err);
    EXPECT_EQ(idx("t"), h);
    EXPECT_STREQ("t", fs.VarName);
    EXPECT_EQ(0x2800, fs.wVarAttributes);
    h = FindNextVar(h, &fs, &err);
    EXPECT_EQ(idx("s"), h);
    // The low digits hold the element size, 1 for a string character and for byte a, 2 for word b,
    // and the high bits hold the type and attributes.
    EXPECT_EQ(0x8001, fs.wVarAttributes);
    EXPECT_EQ(5u, fs.dwMax);
    // A structure found by name gives its level handle with the inherited bit.
    long lt = FindFirstVar(-1, "t", &fs, &err);
    // The handle is the index of the type T, whose members are to be walked, and not of t. Bit 29
    // carries the retention of t, which the entry of T cannot hold since u uses the same type.
    EXPECT_EQ(idx("T") | (1L << 29), lt);
    // Given a level handle, FindNextVar steps down to the first member; given a member's handle,
    // it moves on to the next one.
    long m = FindNextVar(lt, &fs, &err);
    EXPECT_STREQ("a", fs.VarName);
    EXPECT_EQ(0x2001, fs.wVarAttributes);
    m = FindNextVar(m, &fs, &err);
    EXPECT_STREQ("b", fs.VarName);
    EXPECT_EQ(0x2002, fs.wVarAttributes);
    EXPECT_EQ(3u, fs.dwMax);
    // Running off the end of a level is reported as not found, unlike a name that the level does
    // not have, which gives the definition symbol code further down.
    EXPECT_EQ(-1, FindNextVar(m, &fs, &err));
    EXPECT_EQ(static_cast<int>(kErrResNotFound), err);
    // Descend by name from the level handle; the other variable inherits nothing.
    EXPECT_NE(-1, FindFirstVar(lt, "b", &fs, &err));
    EXPECT_EQ(0x2002, fs.wVarAttributes);
    long lu = FindFirstVar(-1, "u", &fs, &err);
    EXPECT_NE(-1, FindFirstVar(lu, "b", &fs, &err));
    EXPECT_EQ(0x0002, fs.wVarAttributes);
    EXPECT_EQ(-1, FindFirstVar(lu, "zz", &fs, &err));
    EXPECT_EQ(static_cast<int>(kErrExpectedDefinitionSymbol), err);
    // -1 is the top level only for FindFirstVar. FindNextVar needs a handle from an earlier call,
    // and an index beyond the table is refused as well.
    EXPECT_EQ(-1, FindNextVar(-1, &fs, &err));
    EXPECT_EQ(-1, FindFirstVar(0x7FFF, "a", &fs, &err));
}

// What a listener saw when it was told of the release.
struct Told {
    int calls = 0;
    bool tablesGone = false;
    int order = 0;
};
Told gToldA, gToldB;
// This runs on and is not reset between releases, so order values are only good for comparing with
// one another.
int gToldSerial = 0;
// Runs inside FreeDefcnInfo and looks at the tables at that moment, which is how the test knows
// that they went before the listeners were told.
void toldWhat(Told& t) {
    ++t.calls;
    t.tablesGone = gDefcn.DefcnTab == nullptr && gDefcn.pszDefcn() == nullptr && _PathRegsSlow == nullptr;
    t.order = ++gToldSerial;
}
// Listeners are plain functions recognised by address. They remain registered after their test and
// are called by later releases too, so they touch nothing but namespace-scope state.
void listenerA() { toldWhat(gToldA); }
void listenerB() { toldWhat(gToldB); }

// Modules whose state rests on the tables register to be told of their
// release: each once however often it registers, in the order they came,
// after the tables are gone.
TEST_F(DefcnQuery, ListenersAreToldOnceTheTablesAreFreed) {
    defcnOnFree(listenerA);
    defcnOnFree(listenerB);
    defcnOnFree(listenerA);
    defcnOnFree(nullptr);
    DefcnFreeListener all[kDefcnMaxFreeListeners] = {};
    // Other modules may have registered as well, so the total is not checked, only where these two
    // stand relative to each other.
    const u32 n = defcnFreeListeners(all, kDefcnMaxFreeListeners);
    int a = -1, b = -1;
    for (u32 i = 0; i < n; ++i) {
        if (all[i] == listenerA) {
            // The old value is -1 only at the first match. A second entry for the same listener
            // would hand back the earlier index and fail.
            EXPECT_EQ(-1, std::exchange(a, static_cast<int>(i)));
        }
        if (all[i] == listenerB) {
            EXPECT_EQ(-1, std::exchange(b, static_cast<int>(i)));
        }
        EXPECT_NE(nullptr, all[i]);
    }
    ASSERT_GE(a, 0);
    // A missing listenerB would leave b at -1, so this also checks that it was found.
    EXPECT_GT(b, a);

    ASSERT_EQ(0u, defcnCompileText(kS, true));
    // The tallies are cleared after the compilation so that just the one explicit release below is
    // counted.
    gToldA = gToldB = Told{};
    FreeDefcnInfo();
    EXPECT_EQ(1, gToldA.calls);
    EXPECT_EQ(1, gToldB.calls);
    EXPECT_TRUE(gToldA.tablesGone);
    EXPECT_TRUE(gToldB.tablesGone);
    EXPECT_LT(gToldA.order, gToldB.order);
    FreeDefcnInfo();  // told again: a listener forgets what it has not got
    EXPECT_EQ(2, gToldA.calls);
}

TEST_F(DefcnQuery, FreeDefcnInfoReleasesEverything) {
    ASSERT_EQ(0u, defcnCompileFile(NX_DEFCN_DATA "/main.def", true));
    // The fixture must produce a duplicated path, or finding none after the release would prove
    // nothing.
    ASSERT_NE(nullptr, gDefcn.DuplicatedPathInfo());
    FreeDefcnInfo();
    EXPECT_EQ(nullptr, gDefcn.DefcnTab);
    EXPECT_EQ(nullptr, gDefcn.pszDefcn());
    EXPECT_EQ(0u, gDefcn.defcn_len);
    EXPECT_EQ(nullptr, gDefcn.RetainTab());
    EXPECT_EQ(nullptr, gDefcn.CheckSumTab());
    EXPECT_TRUE(gDefcn.PathRegsInfo.empty());
    EXPECT_TRUE(gDefcn.BaseRegsInfo.empty());
    EXPECT_EQ(nullptr, gDefcn.DuplicatedPathInfo());
    EXPECT_EQ(nullptr, _PathRegsSlow);
    EXPECT_EQ(nullptr, _BaseRegsFast);
    EXPECT_EQ(0, gDefcn.NPathRegs);
    EXPECT_EQ(-1, DefcnSearchSym("inner"));
    FreeDefcnInfo();  // twice is harmless
}

TEST_F(DefcnQuery, ResolutionRacingRebuildAndRelease) {
    ASSERT_EQ(0u, defcnCompileText(kS, false));
    std::atomic<bool> stop{false};
    std::atomic<long> resolved{0};
    // The reader must see either a complete table, with the offset at 2 * 16 + 4 + 4 = 40, or no
    // table at all. Any other offset or code would mean that it had looked into a rebuild or
    // release under way.
    std::thread reader([&] {
        while (!stop.load()) {
            u16 type, attr;
            long off = 0, siz;
            u32 max;
            int base;
            const u32 r = GetOffset("s[2].d[1]", &type, &off, &siz, &max, &attr, &base);
            if (r == 0) {
                EXPECT_EQ(40, off);
                ++resolved;
            } else {
                EXPECT_EQ(kErrResNotFound, r);
            }
            s_find_sym fs;
            int err;
            // The result is not checked, since it depends on timing; the call is there to have the
            // level walk run against the rebuilds as well.
            FindFirstVar(-1, "s", &fs, &err);
        }
    });
    for (int k = 0; k < 200; ++k) {
        ASSERT_EQ(0u, defcnCompileText(kS, true));
        FreeDefcnInfo();
    }
    // The last table is left in place so that the wait below can end: the reader may have met only
    // released tables during the loop.
    ASSERT_EQ(0u, defcnCompileText(kS, false));
    while (resolved.load() == 0) std::this_thread::yield();
    stop = true;
    reader.join();
}

// There is no fixture here, so the test switches off the range counts and releases the tables
// itself.
TEST(DefcnTool, PrintsErrorsWithFileAndLineAndExitsOne) {
    const std::string bin = std::string(NX_BIN_DIR) + "/nxdefcn";
    struct Run {
        const char* file;
        int exit;
        const char* error;  // what its error text must hold ("" for none)
    } runs[] = {{NX_DEFCN_DATA "/main.def", 0, ""},
                {NX_DEFCN_DATA "/bad_close.def", 1, "error 4117 \"incorrect close section\""}};
    nxtest::ScopedNxEnv env("defcntool");
    for (const Run& r : runs) {
        // The failure must be the tool's own, not a crash or a sanitizer's abort.
        const nxtest::ToolRun t = nxtest::runTool(bin, {r.file, "--resolve", "IO12"}, env.root() + "/run", 30000);
        EXPECT_EQ(r.exit, t.code) << r.file << "\n" << t.err;
        // An empty expected text means a clean run, whose error output must not contain the word
        // error at all.
        if (*r.error) {
            EXPECT_NE(t.err.find(r.error), std::string::npos) << t.err;
            EXPECT_NE(t.err.find("bad_close.def\" line 5"), std::string::npos) << t.err;
        } else {
            EXPECT_EQ(t.err.find("error"), std::string::npos) << t.err;
        }
    }
    gDefcn.printRangeCounts = false;
    // The same file is compiled in this process to check that the library reports the file and
    // line that the tool printed.
    EXPECT_EQ(kErrIncorrectCloseSection, defcnCompileFile(NX_DEFCN_DATA "/bad_close.def", false));
    char file[kDefcnPathBytes];
    u32 line = 0;
    // The query returns the code of the failed compilation again and fills in the place. The
    // buffer has kDefcnPathBytes because no length is passed along with it.
    EXPECT_EQ(kErrIncorrectCloseSection, GetDefcnErrorFileAndLine(file, &line));
    EXPECT_STREQ(NX_DEFCN_DATA "/bad_close.def", file);
    EXPECT_EQ(5u, line);
    FreeDefcnInfo();
}

}  // namespace
