// The diagnostic-messages reader: look-up by whole number, leading zeros,
// blanks, first line wins, over-long lines, line ends.
#include "Kit.h"
#include "KitDiag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using ZemoKit::kitDiagFindMessage;

namespace {

struct DiagCase {
    const char* name;
    std::string file;
    unsigned number;
    std::optional<std::string> text;  // nullopt: not found
};

void PrintTo(const DiagCase& c, std::ostream* os) { *os << c.name; }

std::string longLine(std::size_t length, char fill) { return std::string(length, fill); }

class DiagReaderTest : public ::testing::TestWithParam<DiagCase> {};

}  // namespace

TEST_P(DiagReaderTest, FindsTheMessage) {
    const DiagCase& c = GetParam();
    std::string text;
    bool found = kitDiagFindMessage(c.file, c.number, &text);
    ASSERT_EQ(found, c.text.has_value());
    if (found) {
        EXPECT_EQ(text, *c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiagReaderTest,
    ::testing::Values(
        DiagCase{"Plain", "1 one\n2 two\n", 2, "two\n"},
        DiagCase{"LeadingZerosAndBlanks", "0001    padded text\n", 1, "padded text\n"},
        DiagCase{"FirstLineWins", "3 first\n3 second\n", 3, "first\n"},
        // A number is matched as a whole: "10 x" is message 10, never 1.
        DiagCase{"WholeNumberNotPrefix", "10 ten\n12 twelve\n1 one\n", 1, "one\n"},
        DiagCase{"PrefixOnlyIsNotFound", "10 ten\n12 twelve\n", 1, std::nullopt},
        DiagCase{"LongerNumberNotMatchedByShorter", "1 one\n", 10, std::nullopt},
        DiagCase{"ZeroMessage", "000 zero\n", 0, "zero\n"},
        DiagCase{"NoBlankAfterNumber", "5text\n", 5, "text\n"},
        DiagCase{"TabIsNotABlank", "5\ttab\n", 5, "\ttab\n"},
        DiagCase{"LeadingBlankIsNoMessageLine", " 5 five\n", 5, std::nullopt},
        DiagCase{"CrLfReadsAsLf", "2 two\r\n", 2, "two\n"},
        DiagCase{"LastLineWithoutEnd", "1 one\n2 two", 2, "two"},
        DiagCase{"EmptyFile", "", 1, std::nullopt},
        DiagCase{"Absent", "1 one\n", 3, std::nullopt},
        // The tail of a line longer than the reader's buffer must not pass for
        // a line of its own.
        DiagCase{"OverlongTailIsNotALine", "9 " + longLine(509, 'x') + "3 fake\n3 real\n", 3, "real\n"},
        DiagCase{"OverlongTailDigitsAtBufferEdge", longLine(511, 'y') + "1 fake\n", 1, std::nullopt},
        DiagCase{"OverlongMatchedLineKeepsBufferHead", "4 " + longLine(600, 'z') + "\n", 4, longLine(509, 'z')},
        DiagCase{"LineExactlyFillingTheBuffer", "6 " + longLine(508, 'w') + "\n7 seven\n", 7, "seven\n"}),
    [](const ::testing::TestParamInfo<DiagCase>& i) { return std::string(i.param.name); });

TEST(DiagReader, HugeNumberIsNotMistakenForASmallOne) {
    // 4294967297 is 2^32 + 1: must not wrap to message 1.
    std::string text;
    EXPECT_FALSE(kitDiagFindMessage("4294967297 wrapped\n", 1, &text));
    EXPECT_TRUE(kitDiagFindMessage("4294967295 max\n", 4294967295u, &text));
    EXPECT_EQ(text, "max\n");
}

TEST(DiagReader, MissingFileIsReported) {
    EXPECT_EQ(ZemoKit::MwTranslateDiagnosticInitialise("./no/such/dir/Zemo.diagmsgs"), ZemoKit::kLtStatusFileNotOpened);
}
