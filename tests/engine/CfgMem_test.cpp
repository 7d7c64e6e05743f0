// PLC memory access: the address text (prefixes, types, bits, models, hex),
// its errors, reads and writes over the little-endian image, addresses
// outside the image, change detection through the stored member, ranges,
// position texts, and axis positions from memory values with dividers and
// ranges (a divider of 0 counts as 1).
#include "MCHAxis.h"
#include "MemManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace ZemoMem;
using ZemoGph::MCHAxis;

namespace {

// Model 0 takes the number as a byte address. Model 1 counts in units of the type, so MW10 starts
// at byte 20, MD10 at byte 40 and MB10 stays at 10. The whole item must fit in 32 bits: a word at
// 4294967294 ends on the last possible byte, and one byte further is refused. A bit number from 0
// to 7 is required for MX and refused for MW.
TEST(CfgMemAddress, ParseTable) {
    struct Case {
        const char* text;
        int model;
        bool hex;
        bool ok;
        u32 address;
        MemType type;
        int bit;
        bool neg, percent;
    };
    const Case cases[] = {
        {"MW100", 0, false, true, 100, MemType::Word, 0, false, false},
        {" mw100 ", 0, false, true, 100, MemType::Word, 0, false, false},
        {"-MD8", 0, false, true, 8, MemType::DWord, 0, true, false},
        {"%MB3", 0, false, true, 3, MemType::Byte, 0, false, true},
        {"%-MB3", 0, false, true, 3, MemType::Byte, 0, true, true},
        {"MX12.5", 0, false, true, 12, MemType::Bit, 5, false, false},
        {"MW10", 1, false, true, 20, MemType::Word, 0, false, false},
        {"MD10", 1, false, true, 40, MemType::DWord, 0, false, false},
        {"MB10", 1, false, true, 10, MemType::Byte, 0, false, false},
        {"MW1F", 0, true, true, 31, MemType::Word, 0, false, false},
        {"MW1F", 0, false, false, 0, MemType::None, 0, false, false},
        {"MW4294967294", 0, false, true, 4294967294u, MemType::Word, 0, false, false},
        {"MW4294967295", 0, false, false, 0, MemType::None, 0, false, false},  // last byte past 32 bits
        {"MD2147483647", 1, false, false, 0, MemType::None, 0, false, false},
        {"MW99999999999", 0, false, false, 0, MemType::None, 0, false, false},
        {"MX12", 0, false, false, 0, MemType::None, 0, false, false},
        {"MX12.8", 0, false, false, 0, MemType::None, 0, false, false},
        {"MW12.1", 0, false, false, 0, MemType::None, 0, false, false},
        {"--MW1", 0, false, false, 0, MemType::None, 0, false, false},
        {"MQ1", 0, false, false, 0, MemType::None, 0, false, false},
        {"MW", 0, false, false, 0, MemType::None, 0, false, false},
        {"100", 0, false, false, 0, MemType::None, 0, false, false},
        {"", 0, false, false, 0, MemType::None, 0, false, false},
        {"\"var\"", 0, false, false, 0, MemType::None, 0, false, false},
        {"MW1/10", 0, false, false, 0, MemType::None, 0, false, false},
    };
    for (const Case& c : cases) {
        MemoryAddress a;
        std::string why;
        EXPECT_EQ(MemManager::ParseAddress(c.text, c.model, c.hex, false, a, &why), c.ok) << c.text;
        EXPECT_EQ(a.Enabled, c.ok) << c.text;
        // A refused text leaves the address disabled and must give a reason. The other expected
        // values of such a row are not compared.
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(a.Address, c.address) << c.text;
        EXPECT_EQ(a.Type, c.type) << c.text;
        EXPECT_EQ(a.Bit, c.bit) << c.text;
        EXPECT_EQ(a.NegPrefix, c.neg) << c.text;
        EXPECT_EQ(a.PercentPrefix, c.percent) << c.text;
        // Parsing alone gives a divider of 1. A text with a divider, such as MW1/10, is refused
        // here and needs GetAddressAndTypeAndDivider.
        EXPECT_EQ(a.Kdiv, 1.0) << c.text;
    }
}

TEST(CfgMemAddress, ManagerModelDirectionAndDivider) {
    MemManager m;
    // Model, number base and direction are state of the manager and apply to the addresses read
    // afterwards, so they have to be set before the text is parsed.
    m.SetMemoryModel(1, true);
    EXPECT_EQ(m.GetMemoryModel(), 1);
    EXPECT_TRUE(m.IsHexAddresses());
    MemoryAddress a;
    m.SetAsWriteAddress();
    m.GetAddressAndType("MW10", a);
    EXPECT_TRUE(a.Enabled);
    EXPECT_EQ(a.Address, 32u);  // word 0x10
    EXPECT_TRUE(a.Write);
    m.SetAsReadAddress();
    m.SetMemoryModel(0, false);
    // The address still holds the enabled result of the call before. A text that cannot be read
    // must disable it, or the old location would stay in use.
    m.GetAddressAndType("bad", a);
    EXPECT_FALSE(a.Enabled);

    std::string text = "MW10/1000";
    // The text is changed in place: the divider is cut off and goes into Kdiv, and the bare
    // address is left.
    EXPECT_TRUE(m.GetAddressAndTypeAndDivider(text, a));
    EXPECT_EQ(text, "MW10");
    EXPECT_EQ(a.Kdiv, 1000);
    EXPECT_FALSE(a.Write);
    text = "25.5";
    EXPECT_FALSE(m.GetAddressAndTypeAndDivider(text, a));
    EXPECT_EQ(text, "25.5");  // left for the caller's constant
    EXPECT_FALSE(a.Enabled);
    text = "MW10/x";
    // The address part is fine but the divider is not, and then the text stays whole rather than
    // being cut to MW10.
    EXPECT_FALSE(m.GetAddressAndTypeAndDivider(text, a));
    EXPECT_EQ(text, "MW10/x");
}

TEST(CfgMemValues, LittleEndianReadsAndWritesInsideTheImageOnly) {
    MemManager m;
    MemoryAddress w;
    m.GetAddressAndType("MW2", w);
    EXPECT_FALSE(m.GetValue(w));  // no image yet: reads 0, unchanged
    EXPECT_EQ(w.ActVal, 0);
    w.ActVal = 5;
    m.SetValue(w);  // dropped, no image
    // Eleven bytes, so the last valid index is 10. Low bytes come first: 34 12 at index 2 is
    // 0x1234, and FE FF FF 7F at index 6 is 0x7FFFFFFE. Words are signed, so FF FF is -1, while
    // the byte 0x81 reads as 129.
    m.LoadMemoryImage({0x01, 0x02, 0x34, 0x12, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0x7F, 0x81});
    struct Case {
        const char* text;
        i32 value;
    };
    // An item that is partly outside reads as 0: MW10 would need byte 11, and MD8 bytes 8 to 11.
    // MD4294967292 ends at the top of the 32-bit range, so the bounds check must not wrap round to
    // a small number.
    const Case reads[] = {
        {"MB0", 1},        {"MB10", 0x81},          {"MW2", 0x1234},     {"MW4", -1},
        {"MD6", 0x7FFFFFFE}, {"MX10.7", 1}, {"MX10.1", 0},
        {"MX0.0", 1},      {"MW10", 0},             {"MD8", 0},          {"MB11", 0},
        {"MD4294967292", 0},
    };
    for (const Case& c : reads) {
        MemoryAddress a;
        m.GetAddressAndType(c.text, a);
        ASSERT_TRUE(a.Enabled) << c.text;
        m.GetValue(a);
        EXPECT_EQ(a.ActVal, c.value) << c.text;
    }
    MemoryAddress b;
    m.GetAddressAndType("MW0", b);
    b.ActVal = -2;
    m.SetValue(b);
    // -2 is 0xFFFE as a word, and its low byte is stored first.
    EXPECT_EQ((*m.ReadMemory)[0], 0xFE);
    EXPECT_EQ((*m.ReadMemory)[1], 0xFF);
    MemoryAddress bit;
    m.GetAddressAndType("MX2.7", bit);
    // Any value other than 0 sets the bit. Bit 7 turns 0x34 into 0xB4, and the other bits of the
    // byte must survive.
    bit.ActVal = 3;
    m.SetValue(bit);
    EXPECT_EQ((*m.ReadMemory)[2], 0xB4);
    bit.ActVal = 0;
    m.SetValue(bit);
    EXPECT_EQ((*m.ReadMemory)[2], 0x34);
    // A copy of the bytes and not of the pointer, so that a write into the image would show in the
    // comparison.
    const std::vector<u8> before = *m.ReadMemory;
    MemoryAddress out;
    m.GetAddressAndType("MD8", out);  // bytes 8..11: past the end of 11 bytes
    out.ActVal = -1;
    m.SetValue(out);
    EXPECT_EQ(*m.ReadMemory, before);
}

// GetValue compares the memory with ActVal, stores the new value there and returns whether it
// differed. The address object is thus the memory of the last cycle, and a caller working on a
// copy would see the same change again and again.
TEST(CfgMemValues, ChangeDetectionUsesTheStoredMember) {
    MemManager m;
    m.LoadMemoryImage(std::vector<u8>(8, 0));
    MemoryAddressVector3 pos;
    m.GetAddressAndType("MW0", pos.X);
    m.GetAddressAndType("MW2", pos.Z);
    EXPECT_FALSE(m.GetValues(pos));  // 0 as held
    (*m.ReadMemory)[2] = 7;
    // One changed component is enough for true. Y has no address and plays no part.
    EXPECT_TRUE(m.GetValues(pos));
    EXPECT_FALSE(m.GetValues(pos));  // the stored ActVal was updated: no change the next cycle
    EXPECT_FALSE(m.GetValues(pos));
    // Had this been a copy, pos.Z would still hold 7 and the check further down would report a
    // change again.
    MemoryAddress& stored = pos.Z;  // a reference binds to the member
    (*m.ReadMemory)[2] = 8;
    EXPECT_TRUE(m.GetValue(stored));
    EXPECT_EQ(pos.Z.ActVal, 8);
    EXPECT_FALSE(m.GetValue(pos.Z));
    MemoryAddress disabled;
    EXPECT_FALSE(m.GetValue(disabled));
    // Initial read with a divider: the raw value, no scaling.
    MemoryAddress a;
    m.GetAddressAndType("MW2", a);
    // A new address holds 0, so the 8 in memory counts as a change. The result stays 8 and is not
    // divided to 0.8.
    EXPECT_TRUE(m.GetValue(a, 10));
    EXPECT_EQ(a.ActVal, 8);
}

TEST(CfgMemValues, ScaledValuesAndTheCylinderFlag) {
    MemoryAddressVector3 v;
    double x = 1, y = 2, z = 3;
    EXPECT_TRUE(v.IsDisabled());
    v.GetValues(x, y, z);
    EXPECT_EQ(x, 1);  // constants stay
    v.X.Enabled = true;
    v.X.ActVal = 500;
    v.X.Kdiv = 10;
    v.Z.Enabled = true;
    v.Z.ActVal = 7;
    v.Z.Kdiv = 0;  // counts as 1
    EXPECT_FALSE(v.IsDisabled());
    // Enabled components are replaced by ActVal / Kdiv, here 500 / 10 = 50. Y is disabled, so the
    // caller's 2 stays as its constant.
    v.GetValues(x, y, z);
    EXPECT_EQ(x, 50);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(z, 7);
    // With the flag, Y takes the value of X even though Y has no address of its own.
    v.GetValues(x, y, z, true);
    EXPECT_EQ(y, 50);  // a cylinder's diameters are equal
    v.Clear();
    EXPECT_TRUE(v.IsDisabled());
}

// The text is start:end, and Range holds the signed span between them: 50 - (-50) = 100. Apply
// maps a fraction onto it as MinPos + fraction * Range, so 0.5 gives -50 + 50 = 0.
TEST(CfgMemRange, TextAndMapping) {
    MemoryRange r;
    EXPECT_TRUE(r.Set("-50:50"));
    EXPECT_EQ(r.MinPos, -50);
    EXPECT_EQ(r.Range, 100);
    EXPECT_EQ(r.Apply(0.5), 0);
    // Both ends must be present and finite, and so must the span: 1e308 to -1e308 overflows
    // although each end is a valid number. A failed parse leaves the target as it was, which the 3
    // in MinPos shows.
    for (const char* bad : {"", "5", "a:b", "1:", ":1", "1:2:3", "1e308:-1e308", "NaN:1"}) {
        MemoryRange keep;
        keep.MinPos = 3;
        std::string why;
        EXPECT_FALSE(MemoryRange::Parse(bad, keep, &why)) << bad;
        EXPECT_FALSE(keep.Set(bad)) << bad;
        EXPECT_EQ(keep.MinPos, 3) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    // The end may lie below the start. The span is then -10, and a fraction of 0.5 gives 10 - 5 =
    // 5.
    EXPECT_TRUE(r.Set(" 10 : 0 "));
    EXPECT_EQ(r.Range, -10);
    MemoryRangeVector3 rv;
    rv.Y = r;
    double x = 0.5, y = 0.5, z = 0.5;
    // A component without a range passes its value through, so x stays at 0.5.
    rv.Apply(x, y, z);
    EXPECT_EQ(x, 0.5);
    EXPECT_EQ(y, 5);
}

TEST(CfgMemPosition, PositionTexts) {
    MemManager m;
    MemoryAddressVector3 v;
    MemoryRangeVector3 r;
    EXPECT_TRUE(m.DecodePlcRPositionCommand("MW10/X", v));
    // The axis letter may be upper or lower case and may have a P before it. It picks the
    // component that receives the address.
    EXPECT_TRUE(v.X.Enabled);
    EXPECT_EQ(v.X.Address, 10u);
    // A range needs a fraction as its input. The raw value is therefore divided by the largest
    // double word, which gives 1 at full scale, and the range turns that into 250.
    EXPECT_TRUE(m.DecodePlcRPositionCommand("MD4/PZ0:250", v, r));
    EXPECT_TRUE(r.Z.Enabled);
    EXPECT_EQ(r.Z.Range, 250);
    EXPECT_EQ(v.Z.Kdiv, 2147483647.0);  // the range divider of a double word
    EXPECT_TRUE(m.DecodePlcRPositionCommand("MW6/y/100", v));
    EXPECT_EQ(v.Y.Kdiv, 100);
    // A text that does not start with an address returns false, since it may be something else.
    // Once the address is valid, a missing or wrong remainder throws.
    EXPECT_FALSE(m.DecodePlcRPositionCommand("12/X", v));  // not an address
    EXPECT_THROW(m.DecodePlcRPositionCommand("MW1", v), MemTextError);
    EXPECT_THROW(m.DecodePlcRPositionCommand("MW1/Q", v), MemTextError);
    EXPECT_THROW(m.DecodePlcRPositionCommand("MW1/X/abc", v), MemTextError);
    EXPECT_THROW(m.DecodePlcRPositionCommand("MW1/X1:", v, r), MemTextError);
    try {
        m.DecodePlcRPositionCommand("MW1/X/abc", v);
    } catch (const MemTextError& e) {
        // The error carries the whole command and not just "abc", so the place can be found in a
        // configuration.
        EXPECT_EQ(e.text(), "MW1/X/abc");
        EXPECT_NE(std::string(e.what()).find("divider"), std::string::npos);
    }
}

TEST(CfgMemUse, AddressesInUseGiveTheImageSize) {
    MemManager m;
    MemoryAddress a;
    m.GetAddressAndType("MD100", a);
    m.UsingAddress(a);
    // The same object is moved on to 300 after its first use. Byte 103 must still count as used,
    // so the manager may not depend on the caller's object.
    a.Address += 200;
    m.UsingAddress(a);
    EXPECT_TRUE(m.IsAddressInUse(103));
    EXPECT_FALSE(m.IsAddressInUse(104));
    EXPECT_TRUE(m.IsAddressInUse(300));
    // The image has to reach the last used byte: a double word at 300 covers 300 to 303, which
    // needs 304 bytes.
    EXPECT_EQ(m.UsedImageBytes(), 304u);
    m.Dispose();
    EXPECT_EQ(m.UsedImageBytes(), 0u);
    EXPECT_EQ(m.ReadMemory, nullptr);
}

// The position is ActVal / Kdiv, mapped through the range if one is enabled, plus ZeroPos. The
// first row gives 1000 / 10 + 5 = 105. The second gives -50 + 100 * 2 = 150 and then 155, so the
// zero position is added after the range and is not scaled by it.
TEST(CfgAxis, PositionsFromMemoryValues) {
    struct Case {
        i32 act;
        double kdiv, zero;
        bool range;
        double minPos, span;
        float expected;
    };
    const Case cases[] = {
        {1000, 10, 5, false, 0, 0, 105.0f},
        {1000, 10, 5, true, -50, 2, 155.0f},
        {1000, 0, 0, false, 0, 0, 1000.0f},  // divider 0 counts as 1
        {-250, 0.001, 0, false, 0, 0, -250000.0f},
        {32767, 32767, 0, true, 0, 360, 360.0f},
    };
    for (const Case& c : cases) {
        MCHAxis axis;
        axis.memAddress.ActVal = c.act;
        axis.memAddress.Kdiv = c.kdiv;
        axis.ZeroPos = c.zero;
        axis.memRange.Enabled = c.range;
        axis.memRange.MinPos = c.minPos;
        axis.memRange.Range = c.span;
        const float pos = axis.GetPos();
        EXPECT_TRUE(std::isfinite(pos));
        EXPECT_FLOAT_EQ(pos, c.expected) << c.act << "/" << c.kdiv;
    }
    MCHAxis var;
    // The value comes from the variable and the 999 in memory is ignored, but the zero position
    // still counts: 12.5 - 2.5 = 10.
    var.IsFromVariable = true;
    var.VariableValue = 12.5;
    var.ZeroPos = -2.5;
    var.memAddress.ActVal = 999;
    EXPECT_EQ(var.GetPos(), 10.0f);
    // Axis from a memory image, through the manager.
    MemManager m;
    // E8 03 with the low byte first is 1000, which the divider of 10 turns into position 100.
    m.LoadMemoryImage({0xE8, 0x03});
    MCHAxis axis;
    m.GetAddressAndType("MW0", axis.memAddress);
    // Set after the address text has been read, because parsing one gives a divider of 1.
    axis.memAddress.Kdiv = 10;
    EXPECT_TRUE(m.GetValue(axis.memAddress));
    EXPECT_EQ(axis.GetPos(), 100.0f);
    axis.SetRotaryAxisZ();
    EXPECT_FALSE(axis.Linear);
    EXPECT_EQ(axis.Vz, 1);
    axis.SetOrigin(1, 2, 3);
    // SetOrigin replaces the origin and MoveOrigin adds to it, so Oz is 3 + 1 = 4.
    axis.MoveOrigin(1, 1, 1);
    EXPECT_EQ(axis.Oz, 4);
    // Changing the kind of axis has to clear the old direction. A Vz left at 1 would make the axis
    // point between X and Z.
    axis.SetLinearAxisX();
    EXPECT_TRUE(axis.Linear);
    EXPECT_EQ(axis.Vx, 1);
    EXPECT_EQ(axis.Vz, 0);
}

}  // namespace
