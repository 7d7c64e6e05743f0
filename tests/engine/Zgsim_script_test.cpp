// Tests of the simulation host's cycle script: the statements it takes, the
// errors it names by line, the ramps it plays and the image it writes.
#include "zgsim_script.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zgsim::parseScript;
using zgsim::Script;
using zgsim::ScriptError;
using zgsim::ScriptStep;

// One text carries a comment line, a blank line, a trailing comment, a CRLF ending, mixed case and
// a last line without a newline, so all of these must pass for five steps to come out.
TEST(ZgsimScript, StatementsAndTheirCycles) {
    Script s;
    ScriptError e;
    ASSERT_TRUE(parseScript("# header\n\nmove MD0=-15000 mw10=7 in 3 cycles  # trailing\r\n"
                            "WAIT 4\nmove MX2.3=1\nwait 1 cycle\nmove MB5=255 IN 1 CYCLE",
                            s, e))
        << e.line << ": " << e.message;
    ASSERT_EQ(s.steps.size(), 5u);
    EXPECT_EQ(s.steps[0].kind, ScriptStep::Kind::Move);
    EXPECT_EQ(s.steps[0].line, 3);
    ASSERT_EQ(s.steps[0].targets.size(), 2u);
    EXPECT_EQ(s.steps[0].targets[0].value, -15000);
    EXPECT_EQ(s.steps[0].targets[1].address.Address, 10u);
    EXPECT_EQ(s.steps[0].cycles, 3u);
    EXPECT_EQ(s.steps[1].kind, ScriptStep::Kind::Wait);
    EXPECT_EQ(s.steps[1].cycles, 4u);
    // This move has no "in N cycles", so it takes one cycle.
    EXPECT_EQ(s.steps[2].cycles, 1u);
    EXPECT_EQ(s.steps[2].targets[0].address.Bit, 3);
    EXPECT_EQ(s.totalCycles, 3u + 4 + 1 + 1 + 1);
    EXPECT_EQ(s.imageBytes, 12u);  // MW10 ends at byte 12
}

// One row of the error table: the script, the line to be blamed (counted from 1) and a fragment
// the message must contain.
struct BadLine {
    const char* text;
    int line;
    const char* says;
};

class ZgsimScriptErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(ZgsimScriptErrors, NameTheLineAndTheReason) {
    const BadLine& c = GetParam();
    Script s;
    ScriptError e;
    // Leftover steps from an earlier use: the script can only end up empty if a failed parse
    // clears it.
    s.steps.resize(3);
    EXPECT_FALSE(parseScript(c.text, s, e));
    EXPECT_EQ(e.line, c.line);
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
    EXPECT_TRUE(s.steps.empty()) << "no partial script";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZgsimScriptErrors,
    ::testing::Values(BadLine{"jump 3", 1, "unknown statement"}, BadLine{"wait 1\nmove MD0=1 in 0 cycles", 2, "1.."},
                      BadLine{"wait", 1, "wait N"}, BadLine{"wait 2 laps", 1, "laps"},
                      BadLine{"wait 1000001", 1, "1.."}, BadLine{"move", 1, "at least one"},
                      BadLine{"move MD0", 1, "ADDR=VALUE"}, BadLine{"move =5", 1, "ADDR=VALUE"},
                      BadLine{"move MD0=", 1, "ADDR=VALUE"}, BadLine{"move MQ0=1", 1, "bad address"},
                      BadLine{"move MX1=1", 1, "bad address"}, BadLine{"move MB0=256", 1, "0..255"},
                      BadLine{"move MB0=-1", 1, "0..255"}, BadLine{"move MW0=32768", 1, "-32768..32767"},
                      BadLine{"move MX0.1=2", 1, "0 or 1"}, BadLine{"move MD0=2147483648", 1, "-2147483648"},
                      BadLine{"move MD0=99999999999999999999999", 1, "whole number"},
                      BadLine{"move MD0=1.5", 1, "whole number"}, BadLine{"move MD0=1 in", 1, "in N cycles"},
                      BadLine{"move MD0=1 in 2 cycles now", 1, "in N cycles"},
                      BadLine{"move MD0=1 in 2 laps", 1, "laps"}, BadLine{"move MD4294967295=1", 1, "bad address"},
                      BadLine{"wait 1\n\n\nwait 1000000\nwait 1000000\nwait 1000000\nwait 1000000\nwait 1000000\n"
                              "wait 1000000\nwait 1000000\nwait 1000000\nwait 1000000\nwait 1000000",
                              13, "more than"}));

TEST(ZgsimScript, LongLinesAndNulBytesAreRefused) {
    Script s;
    ScriptError e;
    // Without the padding this second line would be a valid wait, so its length alone causes the
    // refusal.
    EXPECT_FALSE(parseScript("wait 1\n" + std::string(5000, ' ') + "wait 1", s, e));
    EXPECT_EQ(e.line, 2);
    // The explicit length 7 keeps the NUL in the string; built from the literal alone it would
    // stop after "wait 1" and parse.
    EXPECT_FALSE(parseScript(std::string("wait 1\0", 7), s, e));
    EXPECT_EQ(e.line, 1);
}

// Step k runs from 1 to n, so the start value itself is not played. From 0 to 10 in 4 cycles the
// exact values 2.5, 5, 7.5 and 10 become 3, 5, 8 and 10.
TEST(ZgsimScript, RampsReachTheTargetOnTheLastCycle) {
    struct Case {
        std::int32_t from, to;
        std::uint32_t n;
        std::vector<std::int32_t> values;
    };
    // The last case spans more than 32 signed bits can hold. Its midpoint is -0.5, which gives -1;
    // rounding the distance instead of the resulting value would give 0.
    const Case cases[] = {
        {0, 10, 4, {3, 5, 8, 10}},  // halves round away from zero
        {0, -15000, 3, {-5000, -10000, -15000}},
        {7, 7, 2, {7, 7}},
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 2,
         {-1, std::numeric_limits<std::int32_t>::max()}},
    };
    for (const Case& c : cases)
        for (std::uint32_t k = 1; k <= c.n; ++k)
            EXPECT_EQ(zgsim::rampValue(c.from, c.to, k, c.n), c.values[k - 1]) << c.from << "->" << c.to << " " << k;
}

// The four targets lie side by side and fill the eight bytes without overlap, so each can be read
// back after all are written. Word -300 is 0xFED4 and is stored as D4 FE; bit 6 of byte 7 is 0x40.
TEST(ZgsimScript, ImageAccessIsLittleEndianAndBounded) {
    Script s;
    ScriptError e;
    ASSERT_TRUE(parseScript("move MD0=-2 MW4=-300 MB6=200 MX7.6=1", s, e));
    std::vector<std::uint8_t> image(8, 0);
    for (const auto& t : s.steps[0].targets) ASSERT_TRUE(zgsim::writeImage(image, t.address, t.value));
    EXPECT_EQ(image, (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xD4, 0xFE, 200, 0x40}));
    for (const auto& t : s.steps[0].targets) {
        std::int32_t v = 0;
        ASSERT_TRUE(zgsim::readImage(image, t.address, v));
        // Words come back signed and bytes unsigned: -300 and 200 both survive the round trip.
        EXPECT_EQ(v, t.value);
    }
    // Clearing a bit keeps its neighbours.
    image[7] = 0xFF;
    ASSERT_TRUE(zgsim::writeImage(image, s.steps[0].targets[3].address, 0));
    EXPECT_EQ(image[7], 0xBF);
    // Past the end: refused, nothing written.
    std::vector<std::uint8_t> small(3, 0);
    // MD0 needs four bytes and the image has three. A partial write of 1 would show in the first
    // byte.
    std::int32_t v = 0;
    EXPECT_FALSE(zgsim::writeImage(small, s.steps[0].targets[0].address, 1));
    EXPECT_FALSE(zgsim::readImage(small, s.steps[0].targets[0].address, v));
    EXPECT_EQ(small, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
