// Where a definition error lies: a table of definition files (written into a
// root of the test's own and read as every process reads them) with the code,
// the file and the line each must give, for errors met at the end of the
// text, errors the builders find after reading (a name borne twice, a
// structure chain too deep for the path registers, too many retained
// elements), NUL bytes and a section left open; and the same rules for a text
// handed over in memory.
#include "Defcn.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Eleven structure types, each holding the one before: a variable of the last
// one is nested one level deeper than a path register's chain holds.
std::string deepChain() {
    std::string t = "typedef struct { byte x; } Ta;\n";
    for (char k = 'a'; k < 'k'; ++k) t += std::string("typedef struct { T") + k + " m; } T" + char(k + 1) + ";\n";
    return t;  // 11 lines
}

// Two texts with a NUL byte between them.
std::string nulBetween(const std::string& before, const std::string& after) { return before + '\0' + after; }

struct File {
    std::string name, text;
};

struct PlaceCase {
    const char* what;
    std::vector<File> files;  // the first one is read
    u32 code;
    const char* file;  // the file named, "" for none
    u32 line;          // its line
};

class DefcnErrorPlace : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("defcnplace");
        gDefcn.printRangeCounts = false;
    }
    void TearDown() override {
        FreeDefcnInfo();
        defcnClearReader();
        env_.reset();
    }
    std::string write(const File& f) const {
        const std::string path = env_->root() + "/" + f.name;
        std::ofstream(path, std::ios::binary) << f.text;
        return path;
    }
    // The code, file and line the error exports give now.
    void expectPlace(u32 code, const std::string& file, u32 line, const char* what) const {
        char where[kDefcnPathBytes] = {};
        u32 at = 0;
        EXPECT_EQ(code, GetDefcnErrorFileAndLine(where, &at)) << what;
        EXPECT_EQ(file, where) << what;
        EXPECT_EQ(line, at) << what;
        u32 absolute = 0;
        EXPECT_EQ(code, GetDefcnLastError(&absolute)) << what;
        EXPECT_NE(0u, absolute) << what << ": the error has a line";
    }
    // A text that came from no file: its line through GetDefcnLastError.
    void expectTextLine(u32 code, u32 line, const char* what) const {
        u32 at = 0;
        EXPECT_EQ(code, GetDefcnLastError(&at)) << what;
        EXPECT_EQ(line, at) << what;
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
};

TEST_F(DefcnErrorPlace, EveryErrorNamesItsFileAndLine) {
    const std::string nul = nulBetween("dword a;\n", "dword b;\nword c;\n");
    const std::string nulInComment = nulBetween("dword a;\n// a note ", " more\ndword b;\n");
    const PlaceCase cases[] = {
        // End of the text: the last line of the file that ends it.
        {"declaration cut at the end", {{"m.def", "dword a;\ndword b\n"}}, kErrExpectedDefinitionSymbol, "m.def", 2},
        {"cut without a final line end", {{"m.def", "dword a;\ndword b"}}, kErrExpectedDefinitionSymbol, "m.def", 2},
        {"body cut at the end", {{"m.def", "dword a;\ntypedef struct {\nbyte x;\n"}}, kErrExpectedDefinitionSymbol,
         "m.def", 3},
        {"cut in an included file", {{"m.def", "dword a;\n#include <inc.def>\n"}, {"inc.def", "dword b\n"}},
         kErrExpectedDefinitionSymbol, "inc.def", 1},
        {"cut after blank lines", {{"m.def", "dword a;\nword w[\n\n"}}, kErrExpectedDefinitionSymbol, "m.def", 3},
        // Found after reading: the declaration concerned.
        {"top-level name borne by a member",
         {{"m.def", "typedef struct { byte x; } A;\nA s;\ndword k;\ndword x;\ndword z;\n"}},
         kErrAmbiguousPathDefinition, "m.def", 4},
        {"structure chain deeper than a path register holds",
         {{"m.def", deepChain() + "dword first;\nTk top;\ndword last;\n"}}, kErrTooManyDefinedResource, "m.def", 13},
        {"deep chain declared in an included file",
         {{"m.def", deepChain() + "dword first;\n#include <vars.def>\n"}, {"vars.def", "dword v;\nTk top;\n"}},
         kErrTooManyDefinedResource, "vars.def", 2},
        {"too many retained elements",
         {{"m.def", "typedef struct { RETAIN byte x; } S;\ndword a;\nS s[16777217];\ndword z;\n"}},
         kErrTooManyRetainDefinition, "m.def", 3},
        // NUL bytes: refused where they stand.
        {"NUL byte", {{"m.def", nul}}, kErrExpectedDefinitionSymbol, "m.def", 2},
        {"NUL byte in a comment", {{"m.def", nulInComment}}, kErrExpectedDefinitionSymbol, "m.def", 2},
        {"NUL byte in an included file",
         {{"m.def", "dword a;\n#include <inc.def>\ndword c;\n"}, {"inc.def", nulBetween("dword b;\n", "")}},
         kErrExpectedDefinitionSymbol, "inc.def", 2},
        // A section left open at the end: the line that opened it.
        {"NoRfsh left open", {{"m.def", "dword a;\ndword b;\nSECTION NoRfsh\ndword c;\ndword d;\n"}},
         kErrIncorrectCloseSection, "m.def", 3},
        {"section left open in an included file",
         {{"m.def", "dword a;\n#include <inc.def>\n"}, {"inc.def", "dword b;\nSECTION ShDrive\ndword c;\n"}},
         kErrIncorrectCloseSection, "inc.def", 2},
        {"a second section replaces the first and is closed",
         {{"m.def", "dword a;\ndword b;\nSECTION A\ndword c;\ndword d;\nSECTION NoRfsh\ndword e;\nENDSECTION NoRfsh\n"}},
         0, "", 0},
    };
    for (const PlaceCase& c : cases) {
        std::string main;
        for (const File& f : c.files) {
            const std::string path = write(f);
            if (main.empty()) main = path;
        }
        const std::string named = c.file[0] ? env_->root() + "/" + c.file : std::string();
        EXPECT_EQ(c.code, defcnCompileFile(main.c_str(), true)) << c.what;
        if (c.code != 0) expectPlace(c.code, named, c.line, c.what);
    }
}

// Both ways of reading a NUL agree: the text, its checksum and its line count
// never go past what the compiler sees.
TEST_F(DefcnErrorPlace, NothingAfterANulIsCountedOrKept) {
    const std::string path = write({"m.def", nulBetween("dword a;\n", "dword b;\n")});
    EXPECT_EQ(kErrExpectedDefinitionSymbol, defcnCompileFile(path.c_str(), false));
    EXPECT_EQ(nullptr, GetSymIntoDefcnTab(5)) << "no table from a refused text";
    EXPECT_EQ(kErrExpectedDefinitionSymbol, defcnCompileText(nulBetween("dword a;\nword b;", "\n"), false));
    expectTextLine(kErrExpectedDefinitionSymbol, 2, "NUL in a text in memory");
}

// A closed NoRfsh applies its limit; the same section left open is refused
// rather than compiled with the image limit at the end.
TEST_F(DefcnErrorPlace, OpenSectionNeverLeavesItsLimitUnset) {
    const std::string closed = write({"c.def", "dword a;\ndword b;\nSECTION NoRfsh\ndword c;\nENDSECTION NoRfsh\n"});
    ASSERT_EQ(0u, defcnCompileFile(closed.c_str(), false));
    EXPECT_EQ(8u, gDefcn.maxImageOffSet);
    const std::string open = write({"o.def", "dword a;\ndword b;\nSECTION NoRfsh\ndword c;\n"});
    EXPECT_EQ(kErrIncorrectCloseSection, defcnCompileFile(open.c_str(), false));
    EXPECT_EQ(nullptr, GetSymIntoDefcnTab(5));
    EXPECT_EQ(kErrIncorrectCloseSection, defcnCompileText("byte a;\nbyte b;\nSECTION SysInfo\nbyte c;", false));
    expectTextLine(kErrIncorrectCloseSection, 3, "open section in a text in memory");
}

// A good compilation after a refused one clears the place.
TEST_F(DefcnErrorPlace, SuccessClearsThePlace) {
    const std::string bad = write({"b.def", "dword a;\ndword b\n"});
    const std::string good = write({"g.def", "dword a;\ndword b;\n"});
    EXPECT_NE(0u, defcnCompileFile(bad.c_str(), true));
    ASSERT_EQ(0u, defcnCompileFile(good.c_str(), true));
    char where[kDefcnPathBytes] = {'x', 0};
    u32 line = 7;
    EXPECT_EQ(0u, GetDefcnErrorFileAndLine(where, &line));
    EXPECT_STREQ("", where);
    EXPECT_EQ(0u, line);
}

}  // namespace
