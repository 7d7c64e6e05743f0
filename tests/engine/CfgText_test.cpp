// Configuration text layer: decoding with and without byte-order marks,
// undecodable bytes, line ends, white space, invariant numbers (parse and
// format), 16-bit overflow, halves-to-even rounding, and a comma-decimal
// locale that must change nothing.
#include "CfgText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <locale>
#include <string>
#include <vector>

using ZemoGph::CfgText;
using NS = CfgText::NumberStatus;

namespace {

// The UTF-32 LE mark FF FE 00 00 starts with the UTF-16 LE mark FF FE, so the longer mark has to
// be tried first. Otherwise the eight-byte row would decode as UTF-16 and give a NUL before the A.
TEST(CfgTextDecode, ByteOrderMarksSelectTheEncoding) {
    struct Case {
        std::string bytes;
        std::string utf8;
    };
    // Rows with NUL bytes pass an explicit length, because a plain literal would end at the first
    // NUL. Split literals such as "\xBF" "AB" stop the hex escape from taking the following
    // letters as digits. In the last row the units D83D and DE00 give 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600, which is four bytes in UTF-8.
    const std::vector<Case> cases = {
        {"A\xC3\xA9", "A\xC3\xA9"},                                          // plain UTF-8
        {"\xEF\xBB\xBF" "AB", "AB"},                                         // UTF-8 mark dropped
        {std::string("\xFF\xFE" "A\0\xE9\0", 6), "A\xC3\xA9"},               // UTF-16 LE
        {std::string("\xFE\xFF\0A\0\xE9", 6), "A\xC3\xA9"},                  // UTF-16 BE
        {std::string("\xFF\xFE\0\0" "A\0\0\0", 8), "A"},                     // UTF-32 LE
        {std::string("\0\0\xFE\xFF\0\0\0A", 8), "A"},                        // UTF-32 BE
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},   // surrogate pair
    };
    for (const Case& c : cases) EXPECT_EQ(CfgText::decode(c.bytes), c.utf8) << c.bytes;
}

TEST(CfgTextDecode, UndecodableBytesBecomeReplacementCharacters) {
    // U+FFFD in UTF-8. The number of replacements matters here as much as their presence, since it
    // shows where decoding resumes after an error.
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(CfgText::decode("A\xFF" "B"), "A" + fffd + "B");
    EXPECT_EQ(CfgText::decode("\xC3"), fffd);                       // truncated sequence
    // E0 must be followed by A0..BF, so E0 alone is already bad, and each 80 is then a stray
    // continuation byte: three errors, not one.
    EXPECT_EQ(CfgText::decode("\xE0\x80\x80"), fffd + fffd + fffd);  // overlong form
    // ED allows only 80..9F as its second byte, which keeps D800..DFFF out of UTF-8. A0 breaks
    // that rule, so again each byte is replaced by itself.
    EXPECT_EQ(CfgText::decode("\xED\xA0\x80"), fffd + fffd + fffd);  // encoded surrogate
    // E2 82 is a correct start of a three-byte sequence, so both bytes share one replacement. The
    // x that breaks the sequence is not consumed with them.
    EXPECT_EQ(CfgText::decode("\xE2\x82" "x"), fffd + "x");          // maximal prefix, then go on
    EXPECT_EQ(CfgText::decode(std::string("\xFF\xFE" "A\0\x00\xDC", 6)), "A" + fffd);  // lone low surrogate
    EXPECT_EQ(CfgText::decode(std::string("\xFF\xFE" "A\0B", 5)), "A" + fffd);        // odd last byte
    // After the UTF-32 LE mark the four bytes 00 00 11 00 are the value 0x110000, one past the
    // highest code point.
    EXPECT_EQ(CfgText::decode(std::string("\xFF\xFE\0\0\0\0\x11\0", 8)), fffd);      // beyond U+10FFFF
    EXPECT_EQ(CfgText::decode("\xEF\xBF\xBD"), fffd);  // a real U+FFFD stays one
}

TEST(CfgTextLines, CrLfAndCrLfEndLines) {
    using V = std::vector<std::string>;
    // CR LF counts as one line end, while a CR or an LF alone ends a line by itself.
    EXPECT_EQ(CfgText::splitLines("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
    // A line end closes a line and does not open another, so the final LF adds no empty line,
    // whereas the CR LF pair in the middle does give one.
    EXPECT_EQ(CfgText::splitLines("a\r\n\r\nb\n"), (V{"a", "", "b"}));
    EXPECT_EQ(CfgText::splitLines("\r\r"), (V{"", ""}));
    EXPECT_EQ(CfgText::splitLines(""), V{});
    EXPECT_EQ(CfgText::splitLines("x"), V{"x"});
}

TEST(CfgTextTrim, UnicodeWhiteSpaceIsTrimmedOtherTextIsNot) {
    EXPECT_EQ(CfgText::trim(" \t a b \t"), "a b");
    EXPECT_EQ(CfgText::trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(CfgText::trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // U+FEFF is not white space
    EXPECT_EQ(CfgText::trimEnd("  x  "), "  x");
    EXPECT_EQ(CfgText::trimStart("  x  "), "x  ");
    EXPECT_EQ(CfgText::trim("   "), "");
    // The count is in code points, not bytes: the text is 1 + 2 + 3 = 6 bytes long but holds three
    // characters.
    EXPECT_EQ(CfgText::charCount("a\xC3\xA9\xE3\x80\x80"), 3u);
}

TEST(CfgTextNumbers, DoubleTable) {
    struct Case {
        const char* text;
        NS status;
        double value;
    };
    // Underflow is not an error: 1e-400 gives Ok with zero, while 1e400 is Overflow. Text that is
    // no plain decimal number is Format, and that includes NaN, Infinity and hexadecimal forms.
    const Case cases[] = {
        {"1.5", NS::Ok, 1.5},      {" -2 ", NS::Ok, -2},       {"+3", NS::Ok, 3},
        {".5", NS::Ok, 0.5},       {"5.", NS::Ok, 5},          {"1e3", NS::Ok, 1000},
        {"1E-2", NS::Ok, 0.01},    {"-0", NS::Ok, 0},          {"1e-400", NS::Ok, 0},
        {"", NS::Format, 0},       {" ", NS::Format, 0},       {"1,5", NS::Format, 0},
        {"abc", NS::Format, 0},    {"1.2.3", NS::Format, 0},   {"--1", NS::Format, 0},
        {"+-1", NS::Format, 0},    {"1e", NS::Format, 0},      {"e5", NS::Format, 0},
        {".", NS::Format, 0},      {"NaN", NS::Format, 0},     {"Infinity", NS::Format, 0},
        {"inf", NS::Format, 0},    {"0x10", NS::Format, 0},    {"\"X\"", NS::Format, 0},
        {"1e400", NS::Overflow, 0}, {"-1e309", NS::Overflow, 0},
    };
    for (const Case& c : cases) {
        // No row expects -99, so a parser that returns Ok without storing a value is caught. After
        // a failure only the status is compared, not the content of v.
        double v = -99;
        EXPECT_EQ(CfgText::parseDouble(c.text, v), c.status) << c.text;
        if (c.status == NS::Ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(CfgTextNumbers, Int16AndInt32Limits) {
    struct Case {
        const char* text;
        NS status;
        int value;
    };
    // A well-formed number that is too large is Overflow whatever its length, even the
    // twenty-digit row that exceeds 64 bits. A decimal point or an exponent makes the text Format,
    // even where the value is whole, as in 1.0.
    const Case cases[] = {
        {"32767", NS::Ok, 32767},   {"-32768", NS::Ok, -32768}, {" +12 ", NS::Ok, 12},
        {"32768", NS::Overflow, 0}, {"-32769", NS::Overflow, 0}, {"99999999999999999999", NS::Overflow, 0},
        {"1.0", NS::Format, 0},     {"", NS::Format, 0},         {"1e2", NS::Format, 0},
        {"0x1", NS::Format, 0},     {"-", NS::Format, 0},
    };
    for (const Case& c : cases) {
        i16 v = 0;
        EXPECT_EQ(CfgText::parseInt16(c.text, v), c.status) << c.text;
        if (c.status == NS::Ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    i32 w = 0;
    EXPECT_EQ(CfgText::parseInt32("2147483647", w), NS::Ok);
    EXPECT_EQ(w, 2147483647);
    EXPECT_EQ(CfgText::parseInt32("-2147483648", w), NS::Ok);
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
    // be an int constant.
    EXPECT_EQ(w, -2147483647 - 1);
    EXPECT_EQ(CfgText::parseInt32("2147483648", w), NS::Overflow);
}

TEST(CfgTextNumbers, RoundingHalvesToEven) {
    // A tie goes to the even neighbour, so 1.5 and 2.5 both give 2. The rows 2.4999 and 2.6 are
    // not ties and go to the nearest integer.
    const std::pair<double, int> cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {2.6, 3}};
    for (auto [in, out] : cases) {
        i32 v = 99;
        EXPECT_EQ(CfgText::roundToInt32(in, v), NS::Ok) << in;
        EXPECT_EQ(v, out) << in;
    }
    i16 s = 0;
    // The range is checked after rounding: 32767.4 becomes 32767 and fits, 32767.6 becomes 32768
    // and does not. NaN has no integer value and is reported as Overflow too.
    EXPECT_EQ(CfgText::roundToInt16(32767.4, s), NS::Ok);
    EXPECT_EQ(CfgText::roundToInt16(32767.6, s), NS::Overflow);
    EXPECT_EQ(CfgText::roundToInt16(std::nan(""), s), NS::Overflow);
}

TEST(CfgTextNumbers, GeneralFormatFifteenDigits) {
    // Fifteen significant digits hide the binary error of 0.1 + 0.2, which is 0.30000000000000004
    // at seventeen. The exponent form starts at 1E+15 and below 0.0001, has at least two exponent
    // digits, and negative zero loses its sign.
    const std::pair<double, const char*> cases[] = {
        {6.123233995736766e-17, "6.12323399573677E-17"},
        {-1, "-1"},
        {0, "0"},
        {-0.0, "0"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {0.0001, "0.0001"},
        {0.00001, "1E-05"},
        {1e15, "1E+15"},
        {123456789012345.0, "123456789012345"},
        {12.5, "12.5"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(CfgText::formatDouble(v), text) << v;
    EXPECT_EQ(CfgText::formatInt(-42), "-42");
}

TEST(CfgTextNumbers, CommaDecimalLocaleChangesNothing) {
    // A C++ global locale with a comma decimal point, and the C locale of a
    // comma-decimal language when the system has one.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The locale takes ownership of the new facet, so there is no delete. The C++ and C locales
    // are switched separately because number code may consult either one.
    const std::locale old = std::locale::global(std::locale(std::locale::classic(), new Comma));
    // Copied into a string because the next setlocale call may overwrite the buffer behind the
    // returned pointer.
    const std::string oldC = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "it_IT.UTF-8", "fr_FR.UTF-8"})
        if (std::setlocale(LC_ALL, name)) break;
    double v = 0;
    EXPECT_EQ(CfgText::parseDouble("1.25", v), NS::Ok);
    EXPECT_EQ(v, 1.25);
    EXPECT_EQ(CfgText::parseDouble("1,25", v), NS::Format);
    EXPECT_EQ(CfgText::formatDouble(1.25), "1.25");
    EXPECT_EQ(CfgText::formatDouble(6.123233995736766e-17), "6.12323399573677E-17");
    // Both locales belong to the whole process, so they are put back for later tests. The checks
    // above are EXPECT, not ASSERT, so a failed one still reaches these lines.
    std::setlocale(LC_ALL, oldC.c_str());
    std::locale::global(old);
}

}  // namespace
