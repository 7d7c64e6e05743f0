// The fields of one configuration line: the grammar, the search cursor and
// repeated keys, Remove, defaults, variable references, GetAsString round
// trips, offsets and rotation groups, vectors from rotations, setters, and
// the error table (key, text, node and line named in each error).
#include "MachineConfiguration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ZemoGph::CfgError;
using ZemoGph::MachineConfiguration;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Pairs Commands[i] with Values[i] by index, so one comparison checks keys, values, order and
// repeats together. The loop is bounded by Commands.size() alone, so it relies on the two lists
// having the same length.
Fields fieldsOf(const MachineConfiguration& c) {
    Fields f;
    for (size_t i = 0; i < c.Commands.size(); ++i) f.emplace_back(c.Commands[i], c.Values[i]);
    return f;
}

// A comma ends a field, and spaces and tabs around the name, the keys and the values are dropped.
// An empty stretch after a comma still counts as a field with an empty key, so "N," has one field
// while "" has none. Further "=" signs vanish and the pieces between them are trimmed and joined:
// "A= B = C =D" gives "BCD". Quotes stay in the value.
TEST(CfgLine, GrammarTable) {
    struct Case {
        const char* line;
        const char* first;
        Fields fields;
    };
    const Case cases[] = {
        {"NAME, KEY = VALUE ,FLAG", "NAME", {{"KEY", "VALUE"}, {"FLAG", ""}}},
        {"N,A=B=C", "N", {{"A", "BC"}}},
        {"N,A= B = C =D", "N", {{"A", "BCD"}}},
        {"N,,X", "N", {{"", ""}, {"X", ""}}},
        {"N,", "N", {{"", ""}}},
        {"  padded name  ", "padded name", {}},
        {"", "", {}},
        {"N,K=", "N", {{"K", ""}}},
        {"N,=V", "N", {{"", "V"}}},
        {"N,PLC_R=\"var x\"/PX,TOOL", "N", {{"PLC_R", "\"var x\"/PX"}, {"TOOL", ""}}},
        {"\tN\t,\tK\t=\t1\t", "N", {{"K", "1"}}},
    };
    // The constructor does the parsing. The name goes to FirstParameter and must not turn up among
    // the fields.
    for (const Case& c : cases) {
        MachineConfiguration cfg(c.line);
        EXPECT_EQ(cfg.FirstParameter, c.first) << c.line;
        EXPECT_EQ(fieldsOf(cfg), c.fields) << c.line;
    }
}

// TryGetFirstValue searches from the beginning, and TryGetNextValue goes on behind the last hit. A
// miss returns false and clears the output, so a caller does not keep the previous value.
TEST(CfgLine, RepeatedKeysAreEnumeratedAndRemovedOneAtATime) {
    MachineConfiguration cfg("N,PLC_L=a,X=1,PLC_L=b");
    std::string v;
    ASSERT_TRUE(cfg.TryGetFirstValue("PLC_L", v));
    EXPECT_EQ(v, "a");
    ASSERT_TRUE(cfg.TryGetNextValue("PLC_L", v));
    EXPECT_EQ(v, "b");
    EXPECT_FALSE(cfg.TryGetNextValue("PLC_L", v));
    EXPECT_EQ(v, "");
    EXPECT_EQ(cfg.LastIndex(), cfg.Count());  // a failed search leaves the cursor at the end
    EXPECT_EQ(cfg.GetValue("PLC_L"), "a");
    // Remove takes out the first match alone. The fields a, X, b become X, b, which makes the
    // former second PLC_L the one that GetValue finds.
    cfg.Remove("PLC_L");
    EXPECT_EQ(cfg.GetValue("PLC_L"), "b");
    EXPECT_EQ(cfg.Count(), 2);
}

// There is one cursor per configuration and not one per key, so a search for B changes where the
// next search for A begins. LastIndex counts from one here: the hit on A=1 gives 1 and the hit on
// B=2 gives 2.
TEST(CfgLine, CursorIsSharedByAllKeysAndStartsFromTheBeginning) {
    MachineConfiguration cfg("N,A=1,B=2,A=3");
    std::string v;
    EXPECT_TRUE(cfg.TryGetNextValue("A", v));  // cursor -1: from the start
    EXPECT_EQ(v, "1");
    EXPECT_EQ(cfg.LastIndex(), 1);
    EXPECT_TRUE(cfg.TryGetValue("B", v));  // a first read moves the shared cursor
    EXPECT_EQ(cfg.LastIndex(), 2);
    // The search goes on behind B, the second field, so it reaches A=3 and does not return A=1
    // again.
    EXPECT_TRUE(cfg.TryGetNextValue("A", v));
    EXPECT_EQ(v, "3");
    // Reads that do not use the cursor leave it.
    const int at = cfg.LastIndex();
    cfg.ContainsKey("B");
    cfg.GetValue("B");
    // SetValue changes B in place, and AddOrSetValue appends C because the key is absent. The
    // fields are then A=1, B=5, A=3, C=6.
    cfg.SetValue("B", "5");
    cfg.AddOrSetValue("C", "6");
    EXPECT_EQ(cfg.LastIndex(), at);
    // A cursor left beyond the lists by a removal is harmless.
    cfg.Remove("C");
    // Each call takes one of the two A fields. With C gone as well, B=5 is the single field left,
    // although the last hit was on the third.
    cfg.Remove("A");
    cfg.Remove("A");
    EXPECT_FALSE(cfg.TryGetNextValue("A", v));
    cfg.SetActualVariableValue("x");  // on no field: nothing
    EXPECT_EQ(cfg.GetAsString(), "N,B=5");
}

// The default fills in for a key that is present without a value. It does not stand in for an
// absent key: that read returns false and clears v even though "1" was passed.
TEST(CfgLine, DefaultValueForAFlag) {
    std::string v;
    MachineConfiguration flag("N,COLLISION");
    EXPECT_TRUE(flag.TryGetValue("COLLISION", v, "1"));
    EXPECT_EQ(v, "1");
    MachineConfiguration valued("N,COLLISION=3");
    EXPECT_TRUE(valued.TryGetValue("COLLISION", v, "1"));
    EXPECT_EQ(v, "3");
    MachineConfiguration absent("N,OTHER");
    EXPECT_FALSE(absent.TryGetValue("COLLISION", v, "1"));
    EXPECT_EQ(v, "");
    // SecondParameter gives the key of the first field after the name, or an empty text when there
    // are no fields.
    EXPECT_EQ(absent.SecondParameter(), "OTHER");
    EXPECT_EQ(MachineConfiguration("N").SecondParameter(), "");
    EXPECT_TRUE(MachineConfiguration("N").IsEmpty());
}

// GetAsString writes a normal form and not the source text: padding, extra "=" signs and fields
// without a key are gone. One pass must be enough, so parsing that text and writing it again gives
// the same text.
TEST(CfgLine, GetAsStringRoundTrips) {
    const char* lines[] = {
        "BASE,COL=Red,TOOL,CYL=40/-100",
        "N,A=B=C,,FLAG",
        "  X , PLC_R = MW10/PX ,  SHOW  ",
    };
    for (const char* line : lines) {
        MachineConfiguration a(line);
        MachineConfiguration b(a.GetAsString());
        EXPECT_EQ(b.FirstParameter, a.FirstParameter) << line;
        // fa is what b should hold, namely the fields of a without those that have an empty key.
        // "N,A=B=C,,FLAG" has three fields in a and two in b.
        Fields fa;
        for (auto& f : fieldsOf(a))
            if (!f.first.empty()) fa.push_back(f);  // empty keys are not written
        EXPECT_EQ(fieldsOf(b), fa) << line;
        EXPECT_EQ(b.GetAsString(), a.GetAsString()) << line;
    }
    EXPECT_EQ(MachineConfiguration("N,A=B=C,,FLAG").GetAsString(), "N,A=BC,FLAG");
}

TEST(CfgLine, VariableReferencesAreVisitedOnce) {
    MachineConfiguration cfg("N,OFSX=\"a\",OFSY=2,ROTZ=\"b\"");
    std::vector<std::string> seen;
    std::string v;
    bool more = cfg.FindFirstVariableValue(v);
    // SetActualVariableValue writes to the field of the last hit, so it has to run between one
    // find and the next. The next find must start behind that field: the replacement is itself
    // quoted, and a search from the same place would find it again and the loop would not end.
    while (more) {
        seen.push_back(v);
        cfg.SetActualVariableValue("\"still\"");  // a replacement that still holds a quote
        more = cfg.FindNextVariableValue(v);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"\"a\"", "\"b\""}));
    EXPECT_EQ(cfg.GetValue("OFSX"), "\"still\"");
    EXPECT_EQ(cfg.GetValue("OFSY"), "2");
    EXPECT_EQ(cfg.TryGetDoubleValue("OFSX"), 0);  // a variable reads as 0 here
    double d = 0;
    EXPECT_THROW(cfg.TryGetDoubleValue("OFSX", d), CfgError);  // and as a bad number here
    // The quotes decide whether a field stays. OFSX still holds a quoted text and is kept, while
    // OFSY holds the constant 2 and is dropped.
    cfg.RemoveIfNotVariable("OFSX");
    EXPECT_TRUE(cfg.ContainsKey("OFSX"));
    cfg.RemoveIfNotVariable("OFSY");
    EXPECT_FALSE(cfg.ContainsKey("OFSY"));
    MachineConfiguration none("N,A=1");
    EXPECT_FALSE(none.FindFirstVariableValue(v));
    EXPECT_EQ(v, "");
}

TEST(CfgLine, OffsetsAlongPositionVectors) {
    double x = 7, y = 7, z = 7;
    MachineConfiguration a("N,OFSX=10,OFSX+=5");
    // Called with true, false, the old 7s are discarded, and the plain and the "+" key of an axis
    // are summed: 10 + 5 = 15.
    EXPECT_TRUE(a.GetOffsetValues(x, y, z, true, false));
    EXPECT_EQ(x, 15);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(z, 0);
    MachineConfiguration b("N,OFSX=2,OFSZ=3,PVECTORX=0/1/0,PVECTORZ=1/2");  // a short vector keeps the default
    x = 1, y = 1, z = 1;
    // Called with false, true, the offsets are added to the values passed in. OFSX=2 runs along
    // 0/1/0 and raises y from 1 to 3. PVECTORZ has two parts, so OFSZ=3 runs along the default
    // 0/0/1 and raises z from 1 to 4.
    EXPECT_TRUE(b.GetOffsetValues(x, y, z, false, true));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 3);
    EXPECT_EQ(z, 4);
    std::array<double, 3> p{0, 0, 0};
    // The key is present but its offset is 0, and the result is false: it reports an offset that
    // moves something, not the presence of a key.
    EXPECT_FALSE(MachineConfiguration("N,OFSX=0").GetOffsetValues(p, true, true));
    EXPECT_TRUE(b.GetOffsetValues(p, true, false));  // without vectors: along the axes
    EXPECT_EQ(p, (std::array<double, 3>{2, 0, 3}));
}

// An output whose key is absent keeps the caller's value, so x and z pass through the first call
// unchanged.
TEST(CfgLine, RotationGroupsWriteOnlyPresentKeys) {
    double x = 1, y = 2, z = 3;
    EXPECT_TRUE(MachineConfiguration("N,ADD_ROT_Y=90").GetAdditionalRotations(x, y, z));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 90);
    EXPECT_EQ(z, 3);
    // FIX_ROTX=0 is written over the 1 in x, yet the call returns false because there is nothing
    // to turn.
    EXPECT_FALSE(MachineConfiguration("N,FIX_ROTX=0").GetFixedRotations(x, y, z));
    EXPECT_EQ(x, 0);
    EXPECT_TRUE(MachineConfiguration("N,NO_ROT_OFSZ=-4").GetNoRotOffsets(x, y, z));
    EXPECT_EQ(z, -4);
}

// The vector texts are compared exactly, so a change of sign, of rotation order or of number
// format shows up here. For a turn about Z, VECTORX is cos/-sin/0 and VECTORY is sin/cos/0. The
// cosine of 90 degrees is about 6E-17 in doubles, not 0, and is written with 15 significant
// digits.
TEST(CfgLine, VectorsFromRotations) {
    MachineConfiguration rz("N,ROTZ=90");
    rz.CalculateVectorsFromRotations();
    EXPECT_EQ(rz.GetValue("VECTORX"), "6.12323399573677E-17/-1/0");
    EXPECT_EQ(rz.GetValue("VECTORY"), "1/6.12323399573677E-17/0");
    EXPECT_EQ(rz.GetValue("VECTORZ"), "0/0/1");
    MachineConfiguration none("N,VECTORX=1/0/0,VECTORY=0/1/0,VECTORZ=0/0/1,A");
    // Without a rotation key the three vector keys are removed, and other fields such as A stay.
    none.CalculateVectorsFromRotations();
    EXPECT_EQ(none.GetAsString(), "N,A");
    MachineConfiguration replace("N,VECTORX=9/9/9,ROTX=0");
    // A rotation key of 0 is enough to have all three vectors written. The old VECTORX is
    // overwritten and not repeated, so ROTX and three vectors make four fields.
    replace.CalculateVectorsFromRotations();
    EXPECT_EQ(replace.GetValue("VECTORX"), "1/0/0");
    EXPECT_EQ(replace.Commands.size(), 4u);
}

TEST(CfgLine, SettersWriteInvariantText) {
    MachineConfiguration c("N,CYL=10/20,OFSX+=1");
    // The "+" is part of the key, as in the parsed "OFSX+=1", so the new 0.5 replaces that 1.
    // Numbers are written with a decimal point and small ones with an exponent.
    c.SetOffset(0.5, -2, 1e-7);
    EXPECT_EQ(c.GetValue("OFSX+"), "0.5");
    EXPECT_EQ(c.GetValue("OFSZ+"), "1E-07");
    c.SetNoRotOffset("1/2/3");
    EXPECT_EQ(c.GetValue("NO_ROT_OFSY"), "2");
    c.SetAdditionalRotation("1/2");  // not three parts: nothing
    EXPECT_FALSE(c.ContainsKey("ADD_ROT_X"));
    // The two texts are handled separately: an empty offset writes no MODEL_OFS key, and the
    // rotation is still stored.
    c.SetModelOffsetAndRotation("", "0/0/45");
    EXPECT_FALSE(c.ContainsKey("MODEL_OFSX"));
    EXPECT_EQ(c.GetValue("MODEL_ROTZ"), "45");
    // A configuration has one shape at a time, so setting the box drops CYL, and SetAsModel then
    // drops BOX.
    c.SetAsBox("1/2/3");
    EXPECT_FALSE(c.ContainsKey("CYL"));
    EXPECT_EQ(c.GetValue("BOX"), "1/2/3");
    c.SetAsModel();
    EXPECT_FALSE(c.ContainsKey("BOX"));
    // The sizes are stored as given, so each may be a memory address or a constant.
    c.SetSizes("MW1", "MW2", "3");
    EXPECT_EQ(c.GetValue("PLC_SZ"), "3");
    c.ClearOffset();
    EXPECT_FALSE(c.ContainsKey("OFSX+"));
    MachineConfiguration other("O,OFSX+=2.5,OFSZ+=\"v\"");
    MachineConfiguration mine("M,OFSX+=1");
    EXPECT_THROW(mine.AddOffsets(other), CfgError);  // the other's variable is not a number
    MachineConfiguration other2("O,OFSX+=2.5,OFSY+=-1");
    // Rebuilt so that the sum starts from 1, whatever the call that threw had done to it.
    mine = MachineConfiguration("M,OFSX+=1");
    // An offset absent on one side counts as 0: 1 + 2.5 = 3.5, and 0 - 1 = -1. OFSZ+ is absent on
    // both sides and is not created.
    mine.AddOffsets(other2);
    EXPECT_EQ(mine.GetValue("OFSX+"), "3.5");
    EXPECT_EQ(mine.GetValue("OFSY+"), "-1");
    EXPECT_FALSE(mine.ContainsKey("OFSZ+"));
}

TEST(CfgLine, ErrorTableNamesKeyTextNodeAndLine) {
    struct Case {
        const char* line;
        const char* key;
        int read;  // 0 double (out form), 1 double (plain form), 2 int16, 3 vector
        CfgError::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {"N,OFSX=", "OFSX", 0, CfgError::Kind::Format, ""},
        {"N,OFSX=1,5", "OFSX", 1, CfgError::Kind::Format, "1"},  // "," ends the field: "1" reads fine
        {"N,ROTZ=abc", "ROTZ", 1, CfgError::Kind::Format, "abc"},
        {"N,ROTZ=1e999", "ROTZ", 0, CfgError::Kind::Overflow, "1e999"},
        {"N,BASE_ADDRESS=40000", "BASE_ADDRESS", 2, CfgError::Kind::Overflow, "40000"},
        {"N,BASE_ADDRESS=1.5", "BASE_ADDRESS", 2, CfgError::Kind::Format, "1.5"},
        {"N,BASE_ADDRESS=\"v\"", "BASE_ADDRESS", 2, CfgError::Kind::Format, "\"v\""},
        {"N,VECTORX=1/x/0", "VECTORX", 3, CfgError::Kind::Format, "x"},
    };
    for (const Case& c : cases) {
        MachineConfiguration cfg(c.line);
        // The origin has to be set before the read, since node() and line() of the error are
        // checked against it.
        cfg.SetOrigin("BASE_X", 12);
        auto read = [&] {
            double d = 0, e = 0, f = 0;
            switch (c.read) {
            case 0: cfg.TryGetDoubleValue(c.key, d); break;
            case 1: cfg.TryGetDoubleValue(c.key); break;
            case 2: cfg.TryGetIntValue(c.key); break;
            // The function receives a bare value, so the key is passed along for the error to
            // name. The error text is then the part that failed, "x", and not the whole vector.
            default: cfg.SplitVectorValues(cfg.GetValue(c.key), d, e, f, c.key); break;
            }
        };
        // The text "1" marks the one row that must read without an error. Its kind is not looked
        // at.
        if (std::string(c.text) == "1") {
            EXPECT_NO_THROW(read()) << c.line;
            continue;
        }
        try {
            read();
            ADD_FAILURE() << "no error for " << c.line;
        } catch (const CfgError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.line;
            EXPECT_EQ(e.key(), c.key) << c.line;
            EXPECT_EQ(e.text(), c.text) << c.line;
            EXPECT_EQ(e.node(), "BASE_X") << c.line;
            EXPECT_EQ(e.line(), 12) << c.line;
            EXPECT_NE(std::string(e.what()).find("line 12"), std::string::npos) << e.what();
        }
    }
    // Absent keys read as 0 and raise nothing.
    MachineConfiguration empty("N");
    EXPECT_EQ(empty.TryGetIntValue("BASE_ADDRESS"), 0);
    EXPECT_EQ(empty.TryGetDoubleValue("ROTZ"), 0);
    double d = 5;
    // An absent key does not leave the output alone: the 5 in d becomes 0.
    EXPECT_FALSE(empty.TryGetDoubleValue("ROTZ", d));
    EXPECT_EQ(d, 0);
    // The lowest 16-bit value is still accepted, while 40000 in the table lies above the upper
    // limit of 32767.
    EXPECT_EQ(MachineConfiguration("N,BASE_ADDRESS=-32768").TryGetIntValue("BASE_ADDRESS"), -32768);
}

TEST(CfgLine, VectorsNeedExactlyThreeParts) {
    MachineConfiguration c("N");
    double x = 9, y = 9, z = 9;
    // A wrong number of parts is not an error but returns false, and the outputs keep their 9s.
    // Callers can therefore set defaults beforehand.
    EXPECT_FALSE(c.SplitVectorValues("1/2", x, y, z));
    EXPECT_FALSE(c.SplitVectorValues("1/2/3/4", x, y, z));
    EXPECT_FALSE(c.SplitVectorValues("", x, y, z));
    EXPECT_EQ(x, 9);
    EXPECT_TRUE(c.SplitVectorValues(" 1 / -2.5 / 3e1 ", x, y, z));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, -2.5);
    EXPECT_EQ(z, 30);
}

}  // namespace
