// The I/O table reader as a pure function: the grammar of one declaration
// (a table of lines and their results), the line rules (comments, slashes,
// blanks, the 80-character limit), the line numbers of bad lines, the
// duplicate rules, the EAI/EAQ expansions and how the board type and the
// channel decide the hardware flag.
#include "Iotab.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The node limit and the word limit keep their IoReadOptions defaults, so a test that needs
// another limit takes this result and changes it, as the expansion test does with maxIos.
IoReadOptions otherBoard() {
    IoReadOptions o;
    o.lrbId = 3;  // a board that is not the FPGA board: every entry on the hardware unless SIM
    return o;
}

// The length is handed over explicitly, so a NUL inside the text reaches the reader as a character
// instead of ending the input. Each call starts with a new IoReadResult, so entries and errors of
// one text can't leak into the next check.
IoReadResult readText(const std::string& text, const IoReadOptions& o = otherBoard()) {
    IoReadResult r;
    readIoTableText(text.data(), text.size(), o, &r);
    return r;
}

// The default member values let a refused row stop after its code. The test leaves its loop early
// for those rows and doesn't compare the zeros.
struct GrammarRow {
    const char* line;
    u32 code;
    u8 type = 0, node = 0, board = 0, offset = 0;
    u32 present = 0, noRefresh = 0;
};

// The byte an entry holds where the line says NONE for node, board or offset.
constexpr u8 N = 255;

// Columns after the line are code, type, node, board, offset, present and noRefresh. The comma
// decides how a trailing word is read: "3,SIM" is offset 3 with the hardware flag off, "0 0 SIM"
// is offset 1 with the flag still on, and "3 SIM" without a comma is refused. In the last two rows
// a wrap into a byte would turn 259 into offset 3 and 257 into option 1, which means SIM, so both
// have to fail before they are narrowed.
const GrammarRow kGrammar[] = {
    {"DI IW0 0 0 3", 0, kIoDI, 0, 0, 3, 1, 0},
    {"DI,IW0,0,0,3", 0, kIoDI, 0, 0, 3, 1, 0},
    {"DI , IW0 ,0, 0 ,3", 0, kIoDI, 0, 0, 3, 1, 0},
    {"DI\tIW0\t0\t0\t3", 0, kIoDI, 0, 0, 3, 1, 0},
    {"  DI IW0 0 0 3   ", 0, kIoDI, 0, 0, 3, 1, 0},
    {"DI IW0 0 0 3,SIM", 0, kIoDI, 0, 0, 3, 0, 0},
    {"DI IW0 0 0 3,sim", 0, kIoDI, 0, 0, 3, 0, 0},
    {"DI IW0 0 0 3 , 1", 0, kIoDI, 0, 0, 3, 0, 0},
    {"DI IW0 0 0 3,NPR", 0, kIoDI, 0, 0, 3, 1, 1},
    {"DI IW0 0 0 3,nPr  ", 0, kIoDI, 0, 0, 3, 1, 1},
    {"DI IW0 0 0 3,2", 0, kIoDI, 0, 0, 3, 1, 1},
    {"DI IW0 0 0 3,NONE", 0, kIoDI, 0, 0, 3, 1, 0},
    {"DI IW0 0 0 3,7", 0, kIoDI, 0, 0, 3, 1, 0},
    {"DI IW0 0 0 SIM", 0, kIoDI, 0, 0, 1, 1, 0},  // SIM as a number is 1
    {"DI IW0 0 0 npr", 0, kIoDI, 0, 0, 2, 1, 0},
    {"DI IW0 31 7 7", 0, kIoDI, 31, 7, 7, 1, 0},
    {"DI IW007 0 0 3", 0, kIoDI, 0, 0, 3, 1, 0},
    {"DI IW2047 0 0 3", 0, kIoDI, 0, 0, 3, 1, 0},
    {"MDI IW0 NONE NONE 3", 0, kIoMDI, N, N, 3, 1, 0},
    {"CI IW0 NONE NONE NONE", 0, kIoCI, N, N, N, 1, 0},
    {"DI IW0 0 0 3 // a comment", 0, kIoDI, 0, 0, 3, 1, 0},
    {"DI IW0 0 0 3//", 0, kIoDI, 0, 0, 3, 1, 0},
    {"DI IW0 0 0 3 SIM", kErrInvalidResourceType},
    {"DI IW0 0 0 3,", kErrExpectedDefinitionSymbol},
    {"DI IW0 0 0 3,   ", kErrExpectedDefinitionSymbol},
    {"di IW0 0 0 3", kErrInvalidResourceType},
    {"DI IW0 none 0 3", kErrInvalidNumInt},
    {"DI IW0 0 0 3,none", kErrInvalidNumInt},
    {"DI IW0 0 0 3,SIM X", kErrInvalidResourceType},
    {"DI IW0 0 0 3,SIM,", kErrInvalidResourceType},
    {"DI IW0 0 0 SIM,NPR", kErrInvalidResourceType},
    {"DI IW0 0 0 SIMX", kErrInvalidNumInt},
    {"DI IW0 0 0 3x", kErrInvalidNumInt},
    {"DI IW0 0 0 -3", kErrInvalidNumInt},
    {"DI IW0 0 0", kErrExpectedDefinitionSymbol},
    {"DI IW0 0,,0 3", kErrExpectedDefinitionSymbol},
    {"DI", kErrExpectedDefinitionSymbol},
    {",DI IW0 0 0 3", kErrExpectedDefinitionSymbol},
    {"DQ IW0 0 0 3", kErrInvalidResourceType},   // direction and name disagree
    {"DI QW0 0 0 3", kErrInvalidResourceType},
    {"DI IX0 0 0 3", kErrInvalidResourceType},
    {"DI IW 0 0 3", kErrInvalidResourceType},
    {"DI IW1A 0 0 3", kErrInvalidResourceType},
    {"XX IW0 0 0 3", kErrInvalidResourceType},
    {"DI IW2048 0 0 3", kErrInvalidNumInt},       // not below max_ios
    {"DI IW0 32 0 3", kErrInvalidNumInt},          // node limit 32
    {"DI IW0 0 8 3", kErrInvalidNumInt},
    {"DI IW0 0 0 8", kErrInvalidNumInt},
    {"DI IW0 NONE 0 3", kErrInvalidNumInt},        // NONE is 255, above the limit
    {"DI IW0 300 0 3", kErrInvalidNumInt},
    // A number above 255 is refused rather than wrapped into a byte (an MDI
    // node of 300 would otherwise be taken as node 44).
    {"MDI IW0 300 0 3", kErrInvalidNumInt},
    {"DI IW0 0 0 259", kErrInvalidNumInt},
    {"DI IW0 0 0 3,257", kErrInvalidNumInt},
};

// Each row is a whole text of one line with no line feed, so this also covers the reader's
// handling of a last line that simply ends.
TEST(IoTableGrammar, EachLineGivesItsCodeAndEntry) {
    for (const GrammarRow& row : kGrammar) {
        const IoReadResult r = readText(row.line);
        EXPECT_EQ(row.code, r.code) << row.line;
        // A refused line must leave one error and no entry. The continue is needed because the
        // checks below index entries[0], which doesn't exist here.
        if (row.code != 0) {
            EXPECT_TRUE(r.entries.empty()) << row.line;
            ASSERT_EQ(1u, r.errors.size()) << row.line;
            EXPECT_EQ(0u, r.line) << row.line;  // a last line without a line feed
            continue;
        }
        // ASSERT and not EXPECT: the next line takes a reference to the first entry, which would
        // be undefined on an empty vector.
        ASSERT_EQ(1u, r.entries.size()) << row.line;
        const s_io_user_tab& e = r.entries[0];
        EXPECT_EQ(row.type, e.type) << row.line;
        EXPECT_EQ(row.node, e.node) << row.line;
        EXPECT_EQ(row.board, e.board) << row.line;
        EXPECT_EQ(row.offset, e.offset) << row.line;
        EXPECT_EQ(row.present, e.HwPresent) << row.line;
        EXPECT_EQ(row.noRefresh, e.bNoPlcRefresh) << row.line;
    }
}

TEST(IoTableGrammar, NamesUpToTwentyNineCharactersAreKeptTerminated) {
    // 2 letters, 26 zeros and one digit make 29 characters. The number is still 5, far below the
    // word limit, so the length alone is under test and not the range.
    const std::string name29 = "IW" + std::string(26, '0') + "5";  // 29 characters
    IoReadResult r = readText("DI " + name29 + " 0 0 3");
    ASSERT_EQ(0u, r.code);
    ASSERT_EQ(1u, r.entries.size());
    EXPECT_EQ(name29, std::string(r.entries[0].user_name));
    // Index 29 is the last byte of the 30-byte name, so the longest accepted name still ends in a
    // zero.
    EXPECT_EQ(0, r.entries[0].user_name[29]);

    // Thirty characters would fill user_name with no room for its end.
    const std::string name30 = "IW" + std::string(27, '0') + "5";
    r = readText("DI " + name30 + " 0 0 3");
    EXPECT_EQ(kErrInvalidResourceType, r.code);
    EXPECT_TRUE(r.entries.empty());

    // A longer word is cut after 30 characters and its rest read as the next field.
    r = readText("DI " + name30 + "1 0 0 3");
    EXPECT_EQ(kErrInvalidResourceType, r.code);
}

TEST(IoTableLines, CommentsSlashesAndControlBytes) {
    struct Row {
        // A std::string and not a C string, because the last row holds 13 bytes: the 12 characters
        // of the line and a NUL. The NUL sticks to the "3" and makes the offset an invalid number,
        // which a plain pointer would hide by stopping at it.
        std::string text;
        u32 code;
        size_t entries;
    };
    const Row rows[] = {
        {"DI IW0 0 0 3/", 0, 1},              // a last "/" is dropped
        {"DI IW0 0 0 3 /", 0, 1},
        {"DI IW0 0 0 3/x", kErrInvalidNumInt, 0},  // a single "/" is an ordinary character
        {"// only a comment\nDI IW0 0 0 3\n", 0, 1},
        {"DI IW0 0 0 3 // a\nDI IW1 0 0 4\n", 0, 2},  // the comment's line feed ends the line
        {"DI IW0 0 0 3\r\nDI IW1 0 0 4\r\n", 0, 2},
        {"DI IW0 0 0 3\x1A\n", 0, 1},
        {"\n\n   \n\t\n", 0, 0},
        {std::string("DI IW0 0 0 3\0", 13), kErrInvalidNumInt, 0},
    };
    for (const Row& row : rows) {
        // Blank and comment lines give neither entry nor error, so the text of blanks alone must
        // come back with code 0 and an empty table.
        const IoReadResult r = readText(row.text);
        EXPECT_EQ(row.code, r.code) << row.text;
        EXPECT_EQ(row.entries, r.entries.size()) << row.text;
    }
}

TEST(IoTableLines, EightyCharactersPassTheEightyFirstFailsTheWholeRead) {
    const std::string good = "DI IW0 0 0 3\n";
    std::string line80 = "DI IW1 0 0 4";
    // The 12 characters of the line are padded with 68 blanks to exactly 80, so trailing blanks
    // are shown to count toward the limit.
    line80 += std::string(80 - line80.size(), ' ');
    IoReadResult r = readText(good + line80 + "\n");
    EXPECT_EQ(0u, r.code);
    EXPECT_EQ(2u, r.entries.size());

    // The comment does not count.
    r = readText(good + "DI IW1 0 0 4 //" + std::string(200, 'c') + "\n");
    // The line is 215 characters long, but just 13 of them stand before the slashes.
    EXPECT_EQ(0u, r.code);
    EXPECT_EQ(2u, r.entries.size());

    // One more blank makes 81 characters. Unlike a bad line, which is skipped while its neighbours
    // are kept, this gives up the read: the good first line is dropped too, and the third is not
    // taken. The reported number is that of the long line.
    r = readText(good + line80 + " \nDI IW2 0 0 5\n");
    EXPECT_EQ(kErrRedirTabNotPresent, r.code);
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(2u, r.line);
}

TEST(IoTableLines, TheLastBadLineIsReportedWithItsNumber) {
    const std::string text =
        "DI IW0 0 0 1\n"
        "DI IW1 0 0 2\n"
        "DI IW2 0 0 9\n"          // line 3: 4097
        "DI IW3 0 0 3\n"
        "DQ IW4 0 0 4\n";         // line 5: 4101
    IoReadResult r = readText(text);
    EXPECT_EQ(kErrInvalidResourceType, r.code);
    EXPECT_EQ(5u, r.line);
    ASSERT_EQ(2u, r.errors.size());
    EXPECT_EQ(kErrInvalidNumInt, r.errors[0].code);
    EXPECT_EQ(3u, r.errors[0].line);
    EXPECT_EQ(3u, r.entries.size());  // the good lines are kept

    // A bad last line without a line feed counts as the line before it;
    // its own number is kept beside.
    r = readText("DI IW0 0 0 1\nDI IW1 0 0 2\nDI IW2 0 0 9");
    EXPECT_EQ(kErrInvalidNumInt, r.code);
    // Two line feeds have been passed when the third line fails, so line is 2 and realLine is 3.
    // Code that shows a position to a user has to choose between the two.
    EXPECT_EQ(2u, r.line);
    ASSERT_EQ(1u, r.errors.size());
    EXPECT_EQ(3u, r.errors[0].realLine);

    // Blank and comment lines count.
    r = readText("\n// x\n\nDI IW0 0 0 9 // bad\n");
    EXPECT_EQ(4u, r.line);
}

// The entries column counts what stays in the table: the refused line adds nothing and the earlier
// one isn't replaced.
struct DupRow {
    const char* name;
    const char* text;
    u32 code;      // of the last line
    size_t entries;
};

// Names clash by their number, so IW5, QW5 and IW05 are the same word. For addresses the type of
// the new line picks the rule, which makes order matter: XI after DI passes, DI after XI fails.
// XI, XQ and XHI accept one entry already at the address but not two. The XBI rows follow the same
// count, with XBQ counted separately. A new CI or CQ is not compared by address, yet a DI that
// comes after a CI is.
const DupRow kDuplicates[] = {
    {"same name", "DI IW5 0 0 1\nDI IW5 0 0 2\n", kErrResourceAlreadyDefined, 1},
    {"same number, other letter", "DI IW5 0 0 1\nDQ QW5 0 0 2\n", kErrResourceAlreadyDefined, 1},
    {"same number, leading zero", "DI IW5 0 0 1\nDI IW05 0 0 2\n", kErrResourceAlreadyDefined, 1},
    {"same address", "DI IW1 2 3 4\nDQ QW2 2 3 4\n", kErrResourceAlreadyDefined, 1},
    {"XI and XQ share an address", "XI IW1 2 0 3\nXQ QW2 2 0 3\n", 0, 2},
    {"a third there fails", "XI IW1 2 0 3\nXQ QW2 2 0 3\nXHI IW3 2 0 3\n", kErrResourceAlreadyDefined, 2},
    {"XI after DI", "DI IW1 2 0 3\nXI IW2 2 0 3\n", 0, 2},
    {"DI after XI", "XI IW1 2 0 3\nDI IW2 2 0 3\n", kErrResourceAlreadyDefined, 1},
    {"LMI and LMQ", "LMI IW1 2 0 1\nLMQ QW2 2 0 1\n", 0, 2},
    {"CI never by address", "DI IW1 2 0 3\nCI IW2 2 0 3\nCQ QW3 2 0 3\n", 0, 3},
    {"DI after CI", "CI IW1 2 0 3\nDI IW2 2 0 3\n", kErrResourceAlreadyDefined, 1},
    {"MDI twice on an offset", "MDI IW1 NONE NONE 2\nMDI IW2 NONE NONE 2\n", kErrResourceAlreadyDefined, 1},
    {"MDI and MDQ on an offset", "MDI IW1 NONE NONE 2\nMDQ QW2 NONE NONE 2\n", 0, 2},
    {"a DI meets an MDI's address", "MDI IW1 0 0 2\nMDI IW2 0 0 3\nDI IW3 0 0 2\n", kErrResourceAlreadyDefined, 2},
    {"EAI and EBI on an offset", "EAI IW1 NONE NONE 3\nEBI IW2 NONE NONE 3\n", kErrResourceAlreadyDefined, 1},
    {"ECI and EDI on other offsets", "ECI IW1 NONE NONE 3\nEDI IW2 NONE NONE 4\n", 0, 2},
    {"BAI on a board and offset", "BAI IW1 NONE 1 2\nBAI IW2 NONE 1 2\n", kErrResourceAlreadyDefined, 1},
    {"BAI on another board", "BAI IW1 NONE 1 2\nBAI IW2 NONE 2 2\n", 0, 2},
    {"XBI once tolerated", "XBI IW1 NONE 4 2\nXBI IW2 NONE 4 2\n", 0, 2},
    {"XBI twice fails", "XBI IW1 NONE 4 2\nXBI IW2 NONE 4 2\nXBI IW3 NONE 4 2\n", kErrResourceAlreadyDefined, 2},
    {"XBI and XBQ apart", "XBI IW1 NONE 4 2\nXBQ QW2 NONE 4 2\nXBQ QW3 NONE 4 2\n", 0, 3},
};

TEST(IoTableDuplicates, RulesByType) {
    for (const DupRow& row : kDuplicates) {
        const IoReadResult r = readText(row.text);
        // The newest error is compared, with 0 standing for none. The check for empty must come
        // first, as back() on an empty vector is undefined.
        const u32 last = r.errors.empty() ? 0 : r.errors.back().code;
        EXPECT_EQ(row.code, last) << row.name;
        EXPECT_EQ(row.entries, r.entries.size()) << row.name;
    }
}

// An EAI at offset 8 becomes 6 words and an EAQ at offset 6 becomes 7, so two lines give 13
// entries. Name number and offset rise together: the EAI runs from IW10 at offset 8 to IW15 at
// offset 13.
TEST(IoTableExpansion, EaiAndEaqAddTheirWords) {
    IoReadResult r = readText("EAI IW10 NONE NONE 8\nEAQ QW20 NONE NONE 6\n");
    ASSERT_EQ(0u, r.code);
    ASSERT_EQ(13u, r.entries.size());
    for (u32 k = 0; k <= 5; ++k) {
        EXPECT_EQ("IW" + std::to_string(10 + k), r.entries[k].user_name);
        EXPECT_EQ(8 + k, r.entries[k].offset);
        EXPECT_EQ(kIoEAI, r.entries[k].type);
    }
    // The EAQ words follow directly after the six of the EAI, hence the index 6 + k. The last is
    // QW26 at offset 12.
    for (u32 k = 0; k <= 6; ++k) {
        EXPECT_EQ("QW" + std::to_string(20 + k), r.entries[6 + k].user_name);
        EXPECT_EQ(6 + k, r.entries[6 + k].offset);
    }
    // Other offsets add nothing.
    r = readText("EAI IW10 NONE NONE 7\n");
    EXPECT_EQ(1u, r.entries.size());
}

// The EAI line would need IW10 to IW15, and IW13 is already taken. The words before the clash must
// not stay behind: the later IW11 line is accepted only if the failed expansion left nothing in
// the table.
TEST(IoTableExpansion, AConflictKeepsTheWholeLineOut) {
    IoReadResult r = readText("DI IW13 0 0 1\nEAI IW10 NONE NONE 8\nDI IW11 0 0 2\n");
    // at() throws on an empty list, so a missing error fails the test instead of reading past the
    // vector.
    EXPECT_EQ(kErrResourceAlreadyDefined, r.errors.at(0).code);
    EXPECT_EQ(2u, r.errors.at(0).line);
    ASSERT_EQ(2u, r.entries.size());  // IW13 and the later IW11, none of IW10 to IW15
    EXPECT_STREQ("IW13", r.entries[0].user_name);
    EXPECT_STREQ("IW11", r.entries[1].user_name);

    r = readText("EAI IW2044 NONE NONE 8\n");  // IW2049 is not below 2048
    EXPECT_EQ(kErrInvalidNumInt, r.code);
    EXPECT_TRUE(r.entries.empty());
    IoReadOptions small = otherBoard();
    // The limit is exclusive and applies to the last word of the expansion: 10 + 5 = 15 is still
    // below 16.
    small.maxIos = 16;
    r = readText("EAI IW10 NONE NONE 8\n", small);  // IW15 is the last word
    EXPECT_EQ(0u, r.code);
    EXPECT_EQ(6u, r.entries.size());
}

// One text is read under four option sets. Its lines are a plain entry, an NPR entry, an MI at
// offset 2 and a SIM entry, in the order of the present column.
TEST(IoTableOptions, BoardTypeAndChannelDecideTheHardwareFlag) {
    const std::string text = "DI IW0 0 0 1\nDI IW1 0 0 2,NPR\nMI IW2 NONE NONE 2\nDI IW3 0 0 3,SIM\n";
    struct Row {
        u8 lrb;
        bool channel;
        u32 present[4];
        u32 noRefresh1;
    };
    // In the third row the channel clears the hardware flag of the NPR entry but leaves its
    // no-refresh flag at 1, so the two flags are independent there. The last row shows that a
    // channel changes nothing on board type 3.
    const Row rows[] = {
        {15, false, {0, 0, 0, 0}, 0},  // no board: every entry simulated, NPR taken as SIM
        {11, false, {1, 1, 1, 0}, 1},
        {11, true, {0, 0, 1, 0}, 1},   // an MI entry at offset 2 or more stays on the hardware
        {3, true, {1, 1, 1, 0}, 1},
    };
    for (const Row& row : rows) {
        IoReadOptions o;
        o.lrbId = row.lrb;
        o.hasChannel = row.channel;
        const IoReadResult r = readText(text, o);
        ASSERT_EQ(4u, r.entries.size());
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(row.present[i], r.entries[i].HwPresent) << int(row.lrb) << " " << row.channel << " " << i;
        EXPECT_EQ(row.noRefresh1, r.entries[1].bNoPlcRefresh) << int(row.lrb);
    }
}

TEST(IoTableCatalogue, CodesAddressesAndFamilies) {
    EXPECT_EQ(kIoDI, ConvIOType("DI"));
    // The lookup is case-sensitive, and 0 is the answer for an unknown name as well as for a null
    // pointer.
    EXPECT_EQ(0, ConvIOType("di"));
    EXPECT_EQ(0, ConvIOType(nullptr));
    EXPECT_EQ(16, VerifyIOType(kIoLVQ));
    EXPECT_EQ(0, VerifyIOType(7));
    EXPECT_EQ('Q', GetIODirection(kIoMAQ));
    EXPECT_EQ(0, GetIODirection(39));
    struct Row {
        u8 type, node, board, offset;
        u16 address;
    };
    // For DI the address is node + board * 2048 + offset * 256, so 3, 2, 5 gives 3 + 4096 + 1280 =
    // 5379, and DQ adds 0x4000. The EAI base depends on the offset: 7 gives 0x207 while 9 stays 9.
    // 0xFFFF means no address, which is what CI and the unknown type 7 get.
    const Row rows[] = {
        {kIoDI, 3, 2, 5, 3 + 2 * 2048 + 5 * 256},
        {kIoDQ, 3, 2, 5, 3 + 2 * 2048 + 5 * 256 + 0x4000},
        {kIoMDI, 255, 255, 3, 3},
        {kIoEAI, 255, 255, 7, 0x207},
        {kIoEAI, 255, 255, 9, 9},
        {kIoECI, 255, 255, 2, 0x302},
        {kIoEDI, 255, 255, 2, 0x102},
        {kIoXBQ, 255, 4, 3, 35},
        {kIoBAI, 255, 3, 5, 101},
        {kIoCI, 1, 1, 1, 0xFFFF},
        {7, 1, 1, 1, 0xFFFF},
    };
    for (const Row& r : rows) EXPECT_EQ(r.address, GetAddrNodo(r.node, r.board, r.offset, r.type, 1)) << int(r.type);
    // With 0 as the last argument even a valid DI gets 0xFFFF. The loop above passes 1 throughout.
    EXPECT_EQ(0xFFFF, GetAddrNodo(3, 2, 5, kIoDI, 0));
    EXPECT_STREQ("M", ioTypeFamily(0));
    EXPECT_STREQ("LV", ioTypeFamily(21));
    // Families are indexed from 0 to 21, and the first index past the end gives null instead of
    // reading beyond the list.
    EXPECT_EQ(nullptr, ioTypeFamily(22));
}

}  // namespace
