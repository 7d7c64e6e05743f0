// The board model's operator-panel side: the key matrix's select register
// (its column register answers one read late after a select), the LRB analog
// converter (the channel measured is the one selected at the start, busy
// reads before the delay reads are done), the memory-key device and
// boardsim's control lines for them.
#include "BoardTestRig.h"
#include "boardsim.h"

#include <string>

namespace {

using boardtest::WindowRig;
// One address serves both directions: a write selects rows by bit mask, a read returns the column
// byte.
constexpr u32 kKeys = Hw::kLrbPhys + 0x30;
constexpr u32 kAnalog = Hw::kLrbPhys + 0x2A;
constexpr u32 kAnalogSel = Hw::kLrbPhys + 0x2B;
constexpr u32 kAnalogDelay = Hw::kLrbPhys + 0x27;

// Sends one control line to keysCommand. A false return becomes "not mine", so a test can tell a
// declined line from an "ok" or "error" reply.
std::string line(const std::string& l) {
    std::string r;
    if (!boardsim::keysCommand(l, &r)) return "not mine";
    return r;
}

// Each read returns the byte latched earlier and then latches the columns of the present select,
// so a caller has to discard one read after every change of row.
TEST(KeysBoard, FirstColumnReadAfterASelectGivesThePreviousRow) {
    WindowRig rig(Hw::kBoardFpga);
    ASSERT_TRUE(rig.ok());
    ASSERT_EQ("ok", line("keyrow 2 0x5A"));
    ASSERT_EQ("ok", line("keyrow 5 0xC3"));
    // The select value is a mask, not a row number: row 2 is 1 << 2, which is 4.
    Hw::write8(kKeys, 1u << 2);
    EXPECT_EQ(0, Hw::read8(kKeys)) << "the latch still holds the deselected state";
    EXPECT_EQ(0x5A, Hw::read8(kKeys));
    EXPECT_EQ(0x5A, Hw::read8(kKeys));
    Hw::write8(kKeys, 1u << 5);
    EXPECT_EQ(0x5A, Hw::read8(kKeys)) << "one read late: row 2 again";
    EXPECT_EQ(0xC3, Hw::read8(kKeys));
    // Deselecting follows the same rule: row 5's byte shows once more before the columns read 0.
    Hw::write8(kKeys, 0);
    EXPECT_EQ(0xC3, Hw::read8(kKeys));
    EXPECT_EQ(0, Hw::read8(kKeys));
    std::string stats = line("keystats");
    // Two row selects are counted although three writes were made, so the write of 0 does not
    // count. The reads include the stale ones: three, two and two make 7.
    EXPECT_NE(std::string::npos, stats.find("selects=2 reads=7 select=0")) << stats;
}

TEST(KeysBoard, RowsAreSetOneByOneOrAllAtOnceAndReachTheDualPortRam) {
    WindowRig rig(Hw::kBoardDualPort);
    ASSERT_TRUE(rig.ok());
    ASSERT_EQ("ok", line("keyrows 00112233445566778899aabbccddeeff"));
    EXPECT_EQ("ok 00112233445566778899aabbccddeeff", line("keys"));
    // Rows lie two bytes apart in the window, so row 15 is at 0x1F000 + 30 = 0x1F01E, the address
    // read again below.
    for (u32 r = 0; r < 16; ++r) EXPECT_EQ(r * 0x11, Hw::read8(Hw::kWindowPhys + 0x1F000 + 2 * r)) << r;
    ASSERT_EQ("ok", line("keyrow 15 7"));
    EXPECT_EQ(7, Hw::read8(Hw::kWindowPhys + 0x1F01E));
}

TEST(KeysBoard, ConversionMeasuresTheChannelSelectedAtItsStart) {
    WindowRig rig(Hw::kBoardFpga);
    ASSERT_TRUE(rig.ok());
    Hw::withModel([](Hw::RingModel& m) {
        m.analogIn[0] = 0x11;
        m.analogIn[1] = 0x22;
    });
    Hw::write8(kAnalogSel, 1);
    // The write starts the conversion; the channel comes from the select register, not from the
    // value written.
    Hw::write8(kAnalog, 0);          // converts channel 1
    Hw::write8(kAnalogSel, 0);       // selecting after the start changes nothing
    EXPECT_EQ(0x22, Hw::read8(kAnalog));
    Hw::write8(kAnalog, 0);
    EXPECT_EQ(0x11, Hw::read8(kAnalog));
    std::string stats = line("keystats");
    EXPECT_NE(std::string::npos, stats.find("conv0=1 conv1=1")) << stats;
}

TEST(KeysBoard, DataReadBeforeTheDelayReadsIsBusyAndGivesThePreviousResult) {
    WindowRig rig(Hw::kBoardFpga);
    ASSERT_TRUE(rig.ok());
    // A conversion now needs 30 reads of the delay register before its result replaces the old
    // one.
    ASSERT_EQ("ok", line("analogdelay 30"));
    Hw::withModel([](Hw::RingModel& m) { m.analogIn[0] = 0x40; });
    Hw::write8(kAnalogSel, 0);
    Hw::write8(kAnalog, 0);
    for (int i = 0; i < 30; ++i) (void)Hw::read8(kAnalogDelay);
    EXPECT_EQ(0x40, Hw::read8(kAnalog));
    Hw::withModel([](Hw::RingModel& m) { m.analogIn[0] = 0x41; });
    Hw::write8(kAnalog, 0);
    for (int i = 0; i < 29; ++i) (void)Hw::read8(kAnalogDelay);
    // After 29 delay reads the data register still gives 0x40. This early read neither ends nor
    // restarts the conversion: a single further delay read is enough for 0x41.
    EXPECT_EQ(0x40, Hw::read8(kAnalog)) << "busy: one delay read short";
    (void)Hw::read8(kAnalogDelay);
    EXPECT_EQ(0x41, Hw::read8(kAnalog));
    EXPECT_NE(std::string::npos, line("keystats").find("busy=1"));
}

TEST(KeysBoard, MemoryKeyDeviceAnswersBaseRowsAndTheFilterMask) {
    WindowRig rig(Hw::kBoardDualPort);
    ASSERT_TRUE(rig.ok());
    ASSERT_EQ("ok", line("keyrow 9 0xA5"));
    u32 v = 0, st = 0;
    // The first argument is the function: 0 gives the window base, 1 a key row, 2 sets the filter
    // mask and 4 reads it back.
    ASSERT_TRUE(Hw::memKeyCall(0, 0, &v, &st));
    EXPECT_EQ(Hw::kWindowPhys, v);
    ASSERT_TRUE(Hw::memKeyCall(1, 9, &v, &st));
    EXPECT_EQ(0xA5u, v & 0xFF);
    // Row 16 is one past the last row; the call still succeeds and gives 0.
    ASSERT_TRUE(Hw::memKeyCall(1, 16, &v, &st));
    EXPECT_EQ(0u, v);
    // Only the low four bits of the mask are kept: 0x1F becomes 0x0F, which memfilter prints as
    // decimal 15.
    ASSERT_TRUE(Hw::memKeyCall(2, 0x1F, &v, &st));
    EXPECT_EQ(Hw::kMemKeyStatusOk, st);
    ASSERT_TRUE(Hw::memKeyCall(4, 0, &v, &st));
    EXPECT_EQ(Hw::kMemKeyStatusOk, st);
    EXPECT_EQ(0x0Fu, v);
    EXPECT_EQ("ok 15", line("memfilter"));
    EXPECT_FALSE(Hw::memKeyCall(3, 0, &v, &st));
    ASSERT_EQ("ok", line("memkey refuse"));
    // A refusing device still answers the call, so the refusal shows only in the zero status, and
    // the mask stays 15. Callers have to check both the return value and the status.
    ASSERT_TRUE(Hw::memKeyCall(2, 1, &v, &st));
    EXPECT_EQ(0u, st);
    EXPECT_EQ("ok 15", line("memfilter"));
    ASSERT_EQ("ok", line("memkey off"));
    EXPECT_FALSE(Hw::memKeyPresent());
    EXPECT_FALSE(Hw::memKeyCall(0, 0, &v, &st));
    // With the device gone the call fails and the value is all ones, not the one left from the
    // call before.
    EXPECT_EQ(0xFFFFFFFFu, v);
}

TEST(KeysBoard, TypeByteSetsTheByteTheDriversRead) {
    WindowRig rig(Hw::kBoardFpga);
    ASSERT_TRUE(rig.ok());
    ASSERT_EQ("ok", line("typebyte 1 11"));
    // The value fills the low nibble and the high nibble reads as ones: 11 is 0xB, giving 0xFB.
    // Byte n sits at 0x23 + n, so byte 3 is at 0x26.
    EXPECT_EQ(0xFB, Hw::read8(Hw::kLrbPhys + 0x24));
    ASSERT_EQ("ok", line("typebyte 3 3"));
    EXPECT_EQ(0xF3, Hw::read8(Hw::kLrbPhys + 0x26));
}

TEST(KeysBoard, BadLinesGetAnErrorReply) {
    WindowRig rig(Hw::kBoardFpga);
    ASSERT_TRUE(rig.ok());
    // The rows step just past the limits: key rows end at 15, row values at 255, type bytes run
    // from 1 to 3 with values up to 15, and keyrows needs all 32 hex digits.
    for (const char* bad : {"keyrow 16 1", "keyrow 1 256", "keyrow 1", "keyrows 0011", "keyrows zz112233445566778899aabbccddeeff",
                            "analogdelay -1", "typebyte 0 3", "typebyte 4 3", "typebyte 1 16", "memkey maybe",
                            "keys 1", "keystats x", "memfilter 2"}) {
        // rfind with position 0 matches only at the start, so the reply has to begin with "error".
        EXPECT_EQ(0u, line(bad).rfind("error", 0)) << bad;
    }
    // Another command's line and an empty line are declined, not answered with an error.
    EXPECT_EQ("not mine", line("fpganode 1 on"));
    EXPECT_EQ("not mine", line(""));
}

}  // namespace
