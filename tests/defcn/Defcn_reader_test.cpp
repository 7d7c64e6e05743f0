// Definition reader: preprocessing (golden table of text, checksum and lines),
// includes and their paths, the buffer bounds, the tokenizer's limits, the
// #define constants and the error place (file and line) through include levels.
#include "Defcn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// An in-memory set of files for the reader.
struct MemFiles {
    std::map<std::string, std::string> files;
    struct Open {
        const std::string* text;
        size_t pos;
    };
    // Looks the path up exactly as the reader passes it, so an include is found only if its path
    // was resolved to the key the test stored.
    static void* open(void* ctx, const char* path, u64* size) {
        auto* m = static_cast<MemFiles*>(ctx);
        auto it = m->files.find(path);
        if (it == m->files.end()) return nullptr;
        *size = it->second.size();
        return new Open{&it->second, 0};
    }
    static int read(void*, void* file, char* buf, u32 max, u32* got) {
        auto* o = static_cast<Open*>(file);
        // Gives what is left, at most max bytes; at the end of the text that is 0 bytes with code
        // 0, not an error.
        const size_t n = std::min<size_t>(max, o->text->size() - o->pos);
        std::memcpy(buf, o->text->data() + o->pos, n);
        o->pos += n;
        *got = static_cast<u32>(n);
        return 0;
    }
    static void close(void*, void* file) { delete static_cast<Open*>(file); }
};

// Puts the in-memory files under the reader. Its results live in the global gDefcn, so they must
// be cleared between reads and after each test.
class DefcnReader : public ::testing::Test {
protected:
    void SetUp() override {
        DefcnFileOps ops{MemFiles::open, MemFiles::read, MemFiles::close, &fs_};
        defcnSetFileOps(&ops);
        gDefcn.printRangeCounts = false;
    }
    void TearDown() override {
        // The file operations carry a pointer to fs_, which dies with the fixture, so they are
        // taken out here.
        defcnSetFileOps(nullptr);
        FreeDefcnInfo();
        defcnClearReader();
    }
    // Reads one file as an installation does: 0 or the code.
    u32 read(const std::string& path) {
        // Drops what the read before left, so that a loop can read many texts in one test without
        // old text or errors showing through.
        FreeDefcnInfo();
        defcnClearReader();
        gDefcn.DefcnError = 0;
        u32 next = 0;
        return ReadDefcnFile(path.c_str(), 0, &next);
    }
    std::string text() const { return gDefcn.pszDefcn() ? std::string(gDefcn.pszDefcn()) : std::string(); }
    MemFiles fs_;
};

u32 byteSum(const std::string& s) {
    u32 sum = 0;
    for (unsigned char c : s) sum += c;
    return sum;
}

// lines is the number of newlines in the output, so a last line without one is not counted: "a/b"
// gives 0.
struct PreCase {
    const char* in;
    const char* out;
    int lines;
};

// Blanks in a row shrink to one and a lone tab stays a tab, but a tab straight after #define or a
// single slash comes out as a space. So "#define\t\tMAX 10" keeps two blanks, a space and a tab. A
// // comment is dropped up to its newline, which stays and is counted.
TEST_F(DefcnReader, PreprocessingGoldenTable) {
    const PreCase cases[] = {
        {"dword   a ;", "dword a ;", 0},
        {"dword\t\tb;", "dword\tb;", 0},
        {"#define\tMAX 10\n", "#define MAX 10\n", 1},
        {"#define\t\tMAX 10", "#define \tMAX 10", 0},
        {"x = 5 // note\ny;", "x = 5 \ny;", 1},
        {"// only a comment", "", 0},
        {"a/b", "a/b", 0},
        {"a/\tb", "a/ b", 0},
        {"a\tb", "a\tb", 0},
        {"a;\x1A", "a;", 0},
        {"a;\r\nb;\r\n", "a;\r\nb;\r\n", 2},
        {"  \t x", " x", 0},
        {"a /", "a /", 0},
        {"\n\n\n", "\n\n\n", 3},
    };
    for (const PreCase& c : cases) {
        fs_.files["m.def"] = c.in;
        ASSERT_EQ(0u, read("m.def")) << c.in;
        EXPECT_EQ(c.out, text()) << c.in;
        // The sum is taken over the preprocessed text, so files that differ only in dropped blanks
        // or comments share a checksum.
        EXPECT_EQ(byteSum(c.out), GetDefcnCheckSum()) << c.in;
        EXPECT_EQ(c.lines, gDefcn.iMaxLine) << c.in;
    }
    // One literal sum: "dword a;\n" is 100+119+111+114+100+32+97+59+10.
    fs_.files["m.def"] = "dword   a;\n";
    ASSERT_EQ(0u, read("m.def"));
    EXPECT_EQ(742u, GetDefcnCheckSum());
}

TEST_F(DefcnReader, IncludePathsAndTextPlacement) {
    // Names resolve against the folder of the including file, ".." steps up from it, and a path
    // with a drive is taken as it is. The word after the closing bracket is ignored.
    fs_.files["C:\\def\\main.def"] = "#include <sub.def>\nx;\n#include <..\\common\\x.def> trailing\n#include <D:\\y.def>";
    fs_.files["C:\\def\\sub.def"] = "s;\n";
    fs_.files["C:\\common\\x.def"] = "c;\n";
    fs_.files["D:\\y.def"] = "y;";
    ASSERT_EQ(0u, read("C:\\def\\main.def"));
    // An include line leaves just its newline, and the included text follows it: "\n", then "s;\n"
    // for sub.def. The last include has no newline, so the text of y.def follows "c;\n" directly.
    EXPECT_EQ("\ns;\nx;\n\nc;\ny;", text());
    EXPECT_EQ(4, gDefcn.TotalDefcnNumber);
    EXPECT_STREQ("C:\\common\\x.def", gDefcn.DefcnFiles[2].DefcnFName);
    EXPECT_EQ(1, gDefcn.DefcnFiles[1].iFileLevel);
    EXPECT_EQ(1, gDefcn.DefcnFiles[1].iAbsStartLine);
    EXPECT_EQ(1, gDefcn.DefcnFiles[1].iFileLen);
    // Counts the three newlines of the main file's own lines and none of the included ones.
    EXPECT_EQ(3, gDefcn.DefcnFiles[0].iFileLen);
}

struct ErrCase {
    const char* main;
    u32 code;
    const char* file;
    u32 line;
};

TEST_F(DefcnReader, ReaderErrorsCarryFileAndLine) {
    fs_.files["lvl1.def"] = "a;\n#include <lvl2.def>\n";
    fs_.files["lvl2.def"] = "b;\nc;\n#pragma x\n";
    // Includes itself without end; the reader must stop this with a code, not recurse until the
    // stack runs out.
    fs_.files["self.def"] = "#include <self.def>\n";
    const std::string longName(300, 'n');
    const ErrCase cases[] = {
        {"#include sub.def\n", kErrExpectedDefinitionSymbol, "m.def", 1},
        {"a;\n#pragma x\n", kErrExpectedDefinitionSymbol, "m.def", 2},
        {"# define X 1\n", kErrExpectedDefinitionSymbol, "m.def", 1},
        {"#include <sub.def\n", kErrExpectedDefinitionSymbol, "m.def", 1},
        {"#include", kErrExpectedDefinitionSymbol, "m.def", 1},
        {"a;\nb;\n#include <missing.def>\n", kErrDefcnFileNotPresent, "m.def", 3},
        {"x;\n#include <lvl1.def>\n", kErrExpectedDefinitionSymbol, "lvl2.def", 3},
        {"#include <self.def>\n", kErrTooManyDefinedResource, "self.def", 1},
    };
    for (const ErrCase& c : cases) {
        fs_.files["m.def"] = c.main;
        EXPECT_EQ(c.code, read("m.def")) << c.main;
        char file[kDefcnPathBytes];
        u32 line = 0;
        EXPECT_EQ(c.code, GetDefcnErrorFileAndLine(file, &line)) << c.main;
        EXPECT_STREQ(c.file, file) << c.main;
        EXPECT_EQ(c.line, line) << c.main;
    }
    fs_.files["m.def"] = "#include <" + longName + ">\n";
    EXPECT_EQ(kErrDefcnFileNotPresent, read("m.def"));
    EXPECT_EQ(kErrDefcnFileNotPresent, read("absent.def"));
}

TEST_F(DefcnReader, TextSizeLimit) {
    fs_.files["m.def"] = std::string(kDefcnMaxText - 1, 'a');
    EXPECT_EQ(0u, read("m.def"));
    EXPECT_EQ(kDefcnMaxText - 1, text().size());
    fs_.files["m.def"] = std::string(kDefcnMaxText, 'a');
    EXPECT_EQ(kErrTooManyDefinedResource, read("m.def"));
    // Includes count against the same limit.
    fs_.files["big.def"] = std::string(kDefcnMaxText / 2, 'b');
    // Either half fits alone; the two together with the newlines of the include lines go past the
    // longest text accepted, kDefcnMaxText - 1.
    fs_.files["m.def"] = "#include <big.def>\n#include <big.def>\n";
    EXPECT_EQ(kErrTooManyDefinedResource, read("m.def"));
}

TEST_F(DefcnReader, ErrorThroughTwoIncludeLevelsFromTheCompiler) {
    fs_.files["main.def"] = "// top\ndword first;\n#include <a.def>\ndword last;\nfoo bad;\n";
    fs_.files["a.def"] = "dword middle;\n#include <b.def>\ndword more;\n";
    fs_.files["b.def"] = "dword inner;\nword ok;\nword w[M];\n";
    EXPECT_EQ(kErrUndefineSymbol, defcnCompileFile("main.def", false));
    char file[kDefcnPathBytes];
    u32 line = 0;
    EXPECT_EQ(kErrUndefineSymbol, GetDefcnErrorFileAndLine(file, &line));
    EXPECT_STREQ("b.def", file);
    EXPECT_EQ(3u, line);
    u32 absLine = 0;
    EXPECT_EQ(kErrUndefineSymbol, GetDefcnLastError(&absLine));
    EXPECT_EQ(8u, absLine);

    fs_.files["b.def"] = "dword inner;\n";
    EXPECT_EQ(kErrInvalidResourceType, defcnCompileFile("main.def", false));
    EXPECT_EQ(kErrInvalidResourceType, GetDefcnErrorFileAndLine(file, &line));
    EXPECT_STREQ("main.def", file);
    EXPECT_EQ(5u, line);
    // Line 2 of the main file, after an include with two lines (the example).
    fs_.files["m2.def"] = "#include <c.def>\nfoo x;";
    fs_.files["c.def"] = "dword p;\ndword q;\n";
    EXPECT_EQ(kErrInvalidResourceType, defcnCompileFile("m2.def", false));
    EXPECT_EQ(kErrInvalidResourceType, GetDefcnErrorFileAndLine(file, &line));
    EXPECT_STREQ("m2.def", file);
    EXPECT_EQ(2u, line);

    fs_.files["ok.def"] = "dword a;\n";
    EXPECT_EQ(0u, defcnCompileFile("ok.def", false));
    // absLine still holds 8 from the failed compile, so the zeros show that a good compile clears
    // the error.
    EXPECT_EQ(0u, GetDefcnLastError(&absLine));
    EXPECT_EQ(0u, absLine);
}

struct TokCase {
    std::string text;
    u32 code;
};

TEST_F(DefcnReader, TokenizerAndConstantLimits) {
    // Names may have 19 characters, not 20, and numbers go up to 2147483647. 5368709110 and
    // 9999999999 would wrap in 32 bits to the positive 1073741814 and 1410065407, so a check of
    // the sign alone would miss them. Leading zeros do not count against a number, not even 300 of
    // them.
    const TokCase cases[] = {
        {"dword ABCDEFGHIJKLMNOPQRS;", 0},
        {"dword ABCDEFGHIJKLMNOPQRST;", kErrDefinitionTooLong},
        {"byte a[2147483647];", 0},
        {"byte a[2147483648];", kErrInvalidNumInt},
        {"byte a[5368709110];", kErrInvalidNumInt},
        {"byte a[9999999999];", kErrInvalidNumInt},
        {"byte a[" + std::string(300, '0') + "1];", 0},
        {"#define N 4\n#define N 4\n", kErrDuplicatedSymbol},
        {"#define P 4\n", kErrReservedSymbol},
        {"#define MAX_SPACE 4\n", kErrReservedSymbol},
        {"#define 4 4\n", kErrExpectedDefinitionSymbol},
        {"#define N M\n", kErrExpectedDefinitionSymbol},
        {"dword a; / x", kErrExpectedDefinitionSymbol},
        {"SECTION NoRfsh\ndword a;\nENDSECTION NoRfsh\n", 0},
        {"SECTION NoRfsh\ndword a;\nENDSECTION NoRefresh\n", kErrIncorrectCloseSection},
        {"ENDSECTION X\n", kErrIncorrectCloseSection},
        {"SECTION\n", kErrExpectedDefinitionSymbol},
        {"SECTION 5\n", kErrExpectedDefinitionSymbol},
        {"SECTION A\nENDSECTION 5\n", kErrIncorrectCloseSection},
        // A section line may stand between any two tokens, also of a #define.
        {"#define\nSECTION A\nN 3\nENDSECTION A\nword w[N];\n", 0},
    };
    for (const TokCase& c : cases) EXPECT_EQ(c.code, defcnCompileText(c.text, false)) << c.text;
}

struct TokStream {
    const char* text;
    bool sectionLines;
    std::vector<std::string> tokens;  // code:text, the end token last
};

// The compiler's tokenizer hands a section line over as one token carrying the
// section's name; any other tokenizer (a path's) reads its words as names.
TEST_F(DefcnReader, SectionLinesAreTokensOfTheCompilersTokenizerOnly) {
    const std::string sec = std::to_string(kTokSection), end = std::to_string(kTokEndSection);
    const std::string name = std::to_string(kTokName), num = std::to_string(kTokNumber);
    // The section's name stops at the digit, so "NoRfsh5 x" gives NoRfsh; the rest of that line is
    // skipped and the next token is the 7 of the following line.
    const TokStream cases[] = {
        {"a\nSECTION Sys rest of line\nb", true, {name + ":a", sec + ":Sys", name + ":b", "0:"}},
        {"a\nSECTION Sys rest\nb", false,
         {name + ":a", name + ":SECTION", name + ":Sys", name + ":rest", name + ":b", "0:"}},
        {"ENDSECTION NoRfsh5 x\n7", true, {end + ":NoRfsh", num + ":7", "0:"}},
        {"SECTION A\nENDSECTION A", true, {sec + ":A", end + ":A", "0:"}},
    };
    for (const TokStream& c : cases) {
        DefcnTokenizer t;
        t.pszCom = c.text;
        t.sectionLines = c.sectionLines;
        std::vector<std::string> got;
        // Bounds the loop in case the end token does not come; the longest case has six tokens.
        for (int guard = 0; guard < 20; ++guard) {
            ASSERT_EQ(0u, scanTok(t)) << c.text;
            got.push_back(std::to_string(t.Tok.iC) + ":" + t.text);
            if (t.Tok.iC == kTokEnd) break;
        }
        EXPECT_EQ(c.tokens, got) << c.text;
    }
}

}  // namespace
