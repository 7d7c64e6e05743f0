// Definition compiler: the layout table (alignment, structure, union and array
// sizes, strings, MAX_SPACE), the golden fixture next to its expected table,
// the section limits, the error table, the name-clash rules and the mended
// faults (growing table, limits after a typedef, MAX_SPACE in a section, a
// second compilation, 64-bit sizes, nesting).
#include "Defcn.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#ifndef NX_DEFCN_DATA
// The fallback is relative, so without a definition from the build the fixtures are found only
// when the tests run from a directory that holds tests/data/defcn.
#define NX_DEFCN_DATA "tests/data/defcn"
#endif

namespace {

// The compiler works on the one global gDefcn, so each test here compiles into shared state and
// TearDown releases it before the next one starts.
class DefcnCompile : public ::testing::Test {
protected:
    void SetUp() override { gDefcn.printRangeCounts = false; }
    void TearDown() override {
        // The packed mode is put back here and not at the end of the test that sets it, because a
        // failed ASSERT returns from the test body early while TearDown still runs.
        gDefcn.cramCompact = 0;
        FreeDefcnInfo();
    }
    // The entry of that name (the last one when several bear it).
    const sym& e(const char* name) {
        static sym none{};
        const sym* found = &none;
        // iMaxSym is the index of the last entry in use, not a count, hence the inclusive bound.
        // The scan does not stop at a match, which is what makes the last of several equal names
        // win.
        for (int i = 0; i <= gDefcn.iMaxSym; ++i)
            if (std::strcmp(gDefcn.DefcnTab[i].szNam, name) == 0) found = &gDefcn.DefcnTab[i];
        EXPECT_NE(found, &none) << name;
        return *found;
    }
};

// Expected values for one entry, in bytes except for count. They are tied by total = stride *
// (count - 1) + siz, as the last element carries no tail padding: t[3] of a 10-byte structure
// aligned to 4 has stride 12 and total 2 * 12 + 10 = 34.
struct Layout {
    const char* name;
    u32 off, siz, stride, total, count, align;
};

// One source text with the entries worth checking. Entries are looked up by name, so a text that
// used a name twice could only have its last bearer checked.
struct LayoutCase {
    const char* text;
    std::vector<Layout> entries;
};

TEST_F(DefcnCompile, LayoutTable) {
    // A string holds one element more than its declared length: t[20] counts 21, and a plain
    // string counts 2. MAX_SPACE takes what is left after alignment: big starts at 4 and has
    // 2097151 dwords, so it ends at 4 + 8388604 = 8388608. A structure's own size leaves out tail
    // padding, which shows up only in the stride of an array of it.
    const LayoutCase cases[] = {
        {"typedef struct { byte a; dword b; word c; } T;\nT t[3];",
         {{"a", 0, 1, 1, 1, 1, 1}, {"b", 4, 4, 4, 4, 1, 4}, {"c", 8, 2, 2, 2, 1, 2},
          {"T", 0, 10, 10, 10, 1, 4}, {"t", 0, 10, 12, 34, 3, 4}}},
        {"typedef union { byte a; double d; word w[3]; } U;\nbyte x;\nU u;",
         {{"a", 0, 1, 1, 1, 1, 1}, {"d", 0, 8, 8, 8, 1, 8}, {"w", 0, 2, 2, 6, 3, 2},
          {"U", 0, 8, 8, 8, 1, 8}, {"u", 8, 8, 8, 8, 1, 8}}},
        {"byte a;\ndword b;\nbyte c;\ndouble d;",
         {{"a", 0, 1, 1, 1, 1, 1}, {"b", 4, 4, 4, 4, 1, 4}, {"c", 8, 1, 1, 1, 1, 1}, {"d", 16, 8, 8, 8, 1, 8}}},
        {"string s;\nstring t[20];\nstring v 20;",
         {{"s", 0, 1, 1, 2, 2, 1}, {"t", 2, 1, 1, 21, 21, 1}, {"v", 23, 1, 1, 21, 21, 1}}},
        {"#define N 5\nword w[N];", {{"w", 0, 2, 2, 10, 5, 2}}},
        {"byte a;\ndword big[MAX_SPACE];", {{"big", 4, 4, 4, 8388604, 2097151, 4}}},
        // An inline body inside a member, arrays of structures holding arrays.
        {"typedef struct { byte k; struct { word x; byte y; } in[2]; } O;\nbyte pad;\nO o[2];",
         {{"x", 0, 2, 2, 2, 1, 2}, {"y", 2, 1, 1, 1, 1, 1}, {"in", 2, 3, 4, 7, 2, 2},
          {"O", 0, 9, 9, 9, 1, 2}, {"o", 2, 9, 10, 19, 2, 2}}},
        // The one-line examples compile: the table is not sized by line ends.
        {"typedef struct { word w; dword d[3]; } S; S s[4]; byte z;",
         {{"w", 0, 2, 2, 2, 1, 2}, {"d", 4, 4, 4, 12, 3, 4}, {"s", 0, 16, 16, 64, 4, 4}, {"z", 64, 1, 1, 1, 1, 1}}},
    };
    for (const LayoutCase& c : cases) {
        // A text that does not compile ends the test, since looking up its entries would only add
        // misleading failures.
        ASSERT_EQ(0u, defcnCompileText(c.text, false)) << c.text;
        for (const Layout& l : c.entries) {
            const sym& s = e(l.name);
            EXPECT_EQ(l.off, s.iOff) << c.text << " " << l.name;
            EXPECT_EQ(l.siz, s.iSiz) << c.text << " " << l.name;
            EXPECT_EQ(l.stride, s.iAlignSiz) << c.text << " " << l.name;
            EXPECT_EQ(l.total, s.iTotalSiz) << c.text << " " << l.name;
            EXPECT_EQ(l.count, s.iMax) << c.text << " " << l.name;
            EXPECT_EQ(l.align, s.iMaxVarSiz) << c.text << " " << l.name;
        }
    }
    // With no section both limits are the end of the last variable: d is aligned up from 9 to 16
    // and takes 8 bytes, which gives 24.
    ASSERT_EQ(0u, defcnCompileText("byte a;\ndword b;\nbyte c;\ndouble d;", false));
    EXPECT_EQ(24u, gDefcn.maxImageOffSet);
    EXPECT_EQ(24u, gDefcn.maxRamSharedOffSet);
}

TEST_F(DefcnCompile, TableOrderAndChains) {
    ASSERT_EQ(0u, defcnCompileText("typedef struct { byte a; struct { byte x; } s; } T;\nT t;\ndword v;", false));
    // Base types fill the first five places. Members are entered before the type that closes over
    // them, and inner members before the member that holds them, so x precedes s and both precede
    // T. The empty name is the end entry after the last symbol.
    const char* order[] = {"byte", "string", "word", "dword", "double", "a", "x", "s", "T", "t", "v", ""};
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(order[i], gDefcn.DefcnTab[i].szNam) << i;
    EXPECT_EQ(10, gDefcn.iMaxSym);
    EXPECT_EQ(9, gDefcn.iFirSecVar);
    // The chain goes from double straight to T at 8, stepping over the members at 5 to 7, so a
    // walk along iNex meets types and variables but no members.
    EXPECT_EQ(8, gDefcn.DefcnTab[4].iNex);   // base types, then the type entries
    EXPECT_EQ(9, gDefcn.DefcnTab[8].iNex);   // then the variables (no section)
    // Siblings are linked past the nested body: x at 6 lies between a and s in the table but
    // belongs to the inner level, which is reached through iDef of s.
    EXPECT_EQ(7, gDefcn.DefcnTab[5].iNex);   // members: a -> s
    EXPECT_EQ(6, gDefcn.DefcnTab[7].iDef);   // inline body's first member
    EXPECT_EQ(-1, gDefcn.DefcnTab[11].iNex);
    // The end entry exists in the table, yet the checked accessor refuses it as it refuses -1.
    // Only indexes up to iMaxSym give an entry.
    EXPECT_EQ(nullptr, GetSymIntoDefcnTab(11));
    EXPECT_EQ(&gDefcn.DefcnTab[10], GetSymIntoDefcnTab(10));
    EXPECT_EQ(nullptr, GetSymIntoDefcnTab(-1));
}

TEST_F(DefcnCompile, GoldenFixture) {
    const std::string dir = NX_DEFCN_DATA;
    ASSERT_EQ(0u, defcnCompileFile((dir + "/main.def").c_str(), true));
    // The whole dump is compared as text, so a change to the layout or to the dump format must
    // come with a new main.expected.
    EXPECT_EQ(nxtest::slurp(dir + "/main.expected"), defcnDumpText());
    // Two limits from the sections, MAX_SPACE to the end of the space.
    EXPECT_EQ(e("plain").iOff, gDefcn.maxImageOffSet);
    EXPECT_EQ(e("drive").iOff, gDefcn.maxRamSharedOffSet);
    EXPECT_EQ(kDefcnVarsSizeBytes, e("space").iOff + e("space").iTotalSiz);
    EXPECT_EQ(kAttrReadOnly, e("sysflags").iMemType);
    // Only the read-only bit is tested, which leaves the entry free to carry other attributes.
    EXPECT_EQ(0, e("table").iMemType & kAttrReadOnly);
}

TEST_F(DefcnCompile, SectionLimits) {
    // The offsets are a 0, b 4, c 8, d 12 and e 16. The image limit is where NoRfsh begins, 8, and
    // the shared limit is where ShDrive begins, 16.
    ASSERT_EQ(0u, defcnCompileText("dword a;\ndword b;\nSECTION NoRfsh\ndword c;\ndword d;\nENDSECTION NoRfsh\n"
                                   "SECTION ShDrive\ndword e;\nENDSECTION ShDrive\n",
                                   false));
    EXPECT_EQ(8u, gDefcn.maxImageOffSet);
    EXPECT_EQ(16u, gDefcn.maxRamSharedOffSet);
    // A section with no variables before it: its first variable counts.
    ASSERT_EQ(0u, defcnCompileText("SECTION NoRfsh\nbyte c;\nENDSECTION NoRfsh\nbyte d;", false));
    // Here c sits at offset 0, so a limit of 0 is a real result and not a sign that none was set.
    // With no ShDrive section the shared limit falls back to the end of all variables, which is 2.
    EXPECT_EQ(0u, gDefcn.maxImageOffSet);
    EXPECT_EQ(2u, gDefcn.maxRamSharedOffSet);
    // Read-only inside SysInfo only.
    ASSERT_EQ(0u, defcnCompileText("byte a;\nbyte b;\nSECTION SysInfo\nbyte c;\ntypedef struct { byte m; } R;\n"
                                   "R r;\nENDSECTION SysInfo\nbyte d;\nbyte f;",
                                   false));
    EXPECT_EQ(kAttrReadOnly, e("c").iMemType);
    // The attribute also reaches members of a type declared inside the section, not just its
    // variables.
    EXPECT_EQ(kAttrReadOnly, e("m").iMemType);
    EXPECT_EQ(0, e("d").iMemType);
    EXPECT_EQ(0, e("a").iMemType);
    // Types in a section enter the table before every variable.
    EXPECT_LT(&e("R") - gDefcn.DefcnTab, gDefcn.iFirSecVar);
    EXPECT_EQ(-1, e("R").iNex);  // the type chain is cut by the section
}

TEST_F(DefcnCompile, LimitsWhenTheTextEndsWithATypedef) {
    // A typedef takes no space, so the limits must come from the two dwords, 4 + 4 = 8, even
    // though the last thing compiled is not a variable.
    ASSERT_EQ(0u, defcnCompileText("dword a;\ndword b;\ntypedef struct { byte q; } Q;\n", false));
    EXPECT_EQ(8u, gDefcn.maxImageOffSet);
    EXPECT_EQ(8u, gDefcn.maxRamSharedOffSet);
    EXPECT_EQ(8u, defcnSpaceBytes());
}

TEST_F(DefcnCompile, MaxSpaceInASectionAfterATypeAndOnRecompilation) {
    const char* text = "dword a;\ndword b;\nSECTION Extra\ntypedef struct { byte q; } Q;\n"
                       "dword m[MAX_SPACE];\nENDSECTION Extra\n";
    ASSERT_EQ(0u, defcnCompileText(text, false));
    // The typedef in the section leaves the offset at 8, and MAX_SPACE then divides the remaining
    // bytes by the 4-byte element.
    EXPECT_EQ(8u, e("m").iOff);
    EXPECT_EQ((kDefcnVarsSizeBytes - 8) / 4, e("m").iMax);
    // The table is copied because the next compilation replaces the one in gDefcn.
    const std::vector<sym> first(gDefcn.table);
    // A second compilation in the same process gives the same table.
    ASSERT_EQ(0u, defcnCompileText(text, false));
    ASSERT_EQ(first.size(), gDefcn.table.size());
    // The comparison covers every byte of each entry, unused name bytes and padding included, so
    // entries must be filled the same way each time. The size check before it keeps the read
    // within both tables.
    EXPECT_EQ(0, std::memcmp(first.data(), gDefcn.table.data(), first.size() * sizeof(sym)));
    // Packed retained data: CHKSUM is only checksummed and MAX_SPACE gives 32.
    gDefcn.cramCompact = 1;
    // The same CHKSUM declaration gives 0x6000 when the packed mode is off, as the Attributes test
    // expects.
    ASSERT_EQ(0u, defcnCompileText("CHKSUM dword c;\nbyte big[MAX_SPACE];", false));
    EXPECT_EQ(kAttrChksum, e("c").iMemType);
    EXPECT_EQ(32u, e("big").iMax);
}

// A source text and the code its compilation must return, where 0 means that it must compile.
struct ErrCase {
    const char* text;
    u32 code;
};

TEST_F(DefcnCompile, ErrorTable) {
    // The large arrays are chosen to wrap in 32 bits: 1073741824 dwords are exactly 2^32 bytes,
    // and 2147483647 + 2147483647 + 2 is 2^32 as well, so a 32-bit sum would come to 0 and pass.
    // The first MAX_SPACE case has 8388600 bytes used, and the single double that would still fit
    // is refused too. Retention inside a union is refused directly or through a nested type, while
    // a whole union variable may be retained.
    const ErrCase cases[] = {
        {"dword x[0];", kErrInvalidNumInt},
        {"#define Z 0\ndword x[Z];", kErrInvalidNumInt},
        {"word w[M];", kErrUndefineSymbol},
        {"word w M;", kErrExpectedDefinitionSymbol},
        {"word w[3][4];", kErrExpectedDefinitionSymbol},
        {"word w[3;", kErrExpectedDefinitionSymbol},
        {"word w[;", kErrExpectedDefinitionSymbol},
        {"word w", kErrExpectedDefinitionSymbol},
        {"word ;", kErrExpectedDefinitionSymbol},
        {"foo f;", kErrInvalidResourceType},
        {"RETAIN struct { byte a; } x;", kErrExpectedDefinitionSymbol},
        {"RETAIN RETAIN dword x;", kErrExpectedDefinitionSymbol},
        {"typedef struct { RETAIN struct { byte a; } x; } G;", 0},
        {"typedef union { RETAIN byte a; word b; } V;", kErrInvalidRetainDefinition},
        {"typedef union { CHKSUM byte a; word b; } V;", kErrInvalidRetainDefinition},
        {"typedef struct { RETAIN byte r; } I;\ntypedef union { I i; word b; } V;", kErrInvalidRetainDefinition},
        {"typedef struct { union { RETAIN byte a; } u; } V;", kErrInvalidRetainDefinition},
        {"typedef union { byte a; } V;\nRETAIN V v;", 0},
        {"typedef struct { } E;", kErrExpectedDefinitionSymbol},
        {"typedef dword E;", kErrExpectedDefinitionSymbol},
        {"typedef struct { byte a; } E", kErrExpectedDefinitionSymbol},
        {"typedef struct byte a; } E;", kErrExpectedDefinitionSymbol},
        {"typedef struct { byte a; ", kErrExpectedDefinitionSymbol},
        {"dword P;", kErrReservedSymbol},
        {"dword MAX_SPACE;", kErrReservedSymbol},
        {"typedef struct { byte a[MAX_SPACE]; } M;", kErrExpectedDefinitionSymbol},
        {"double a[1048575];\ndouble b[MAX_SPACE];", kErrInsufficientSharedSpace},
        {"byte a[8388608];\nbyte b[MAX_SPACE];", kErrInsufficientSharedSpace},
        {"dword a[1073741824];", kErrInsufficientSharedSpace},
        {"byte a[2147483647];\nbyte b[2147483647];\nbyte c[2];", kErrInsufficientSharedSpace},
        {"typedef struct { dword a[1073741823]; } B;\nB b[2];", kErrInsufficientSharedSpace},
        {"; ", kErrExpectedDefinitionSymbol},
        {"{", kErrExpectedDefinitionSymbol},
        {"typedef struct { struct { struct { struct { struct { struct { struct { struct { struct { struct {"
         " struct { byte a; } k; } j; } i; } h; } g; } f; } e; } d; } c; } b; } a; } N;",
         kErrTooManyDefinedResource},
    };
    // Failing and succeeding texts follow one another without a release between them, so an error
    // must leave nothing behind that changes the next result.
    for (const ErrCase& c : cases) EXPECT_EQ(c.code, defcnCompileText(c.text, false)) << c.text;
}

TEST_F(DefcnCompile, NameClashRules) {
    // What counts is whether the enclosing body is still open. An inner a after an outer a is
    // refused, but with the inner structure first it is already complete when the outer a arrives,
    // and the text compiles. A type or variable name, in contrast, blocks later members of that
    // name.
    const ErrCase cases[] = {
        {"dword x;\ndword x;", kErrResourceAlreadyDefined},
        {"typedef struct { byte m; } A;\ntypedef struct { byte q; } m;", kErrResourceAlreadyDefined},
        {"typedef struct { byte m; } A;\ntypedef struct { byte q; } A;", kErrResourceAlreadyDefined},
        {"dword v;\ntypedef struct { byte q; } v;", kErrResourceAlreadyDefined},
        {"typedef struct { byte q; } byte;", kErrResourceAlreadyDefined},
        {"typedef struct { byte q; } A;\ndword A;", kErrResourceAlreadyDefined},
        {"dword word;", kErrResourceAlreadyDefined},
        {"typedef struct { byte a; byte a; } A;", kErrResourceAlreadyDefined},
        {"typedef struct { byte a; struct { byte a; } s; } A;", kErrResourceAlreadyDefined},
        {"dword v;\ntypedef struct { byte v; } A;", kErrResourceAlreadyDefined},
        // A member of a complete structure may be named again, and both are marked.
        {"typedef struct { byte a; } A;\ntypedef struct { word a; } B;", 0},
        {"typedef struct { struct { byte a; } s; byte a; } A;", 0},
        // A top-level variable named like a member compiles, and is refused after.
        {"typedef struct { byte v; } A;\nA x;\ndword v;", kErrAmbiguousPathDefinition},
    };
    for (const ErrCase& c : cases) EXPECT_EQ(c.code, defcnCompileText(c.text, false)) << c.text;
    ASSERT_EQ(0u, defcnCompileText("typedef struct { byte a; } A;\ntypedef struct { word a; } B;\nA x;", false));
    // The entries are addressed by index because both members are called a and a lookup by name
    // would give only the last. After the five base types come a 5, A 6, a 7 and B 8.
    EXPECT_EQ(1, gDefcn.DefcnTab[5].iDuplicated);
    EXPECT_EQ(1, gDefcn.DefcnTab[7].iDuplicated);
    EXPECT_EQ(0, e("x").iDuplicated);
    EXPECT_EQ(0, SearchFirstLevelAmbiguous());
}

TEST_F(DefcnCompile, Attributes) {
    ASSERT_EQ(0u, defcnCompileText("CHKSUM dword c;\nPERSIST dword p;\nRETAIN dword r;\ndword n;", false));
    // CHKSUM implies retention: 0x6000 is 0x4000 together with the 0x2000 that PERSIST and RETAIN
    // give. The values are written out so that a change to the constants shows up here.
    EXPECT_EQ(0x6000, e("c").iMemType);
    EXPECT_EQ(0x2000, e("p").iMemType);
    EXPECT_EQ(0x2000, e("r").iMemType);
    EXPECT_EQ(0, e("n").iMemType);
}

}  // namespace
