// Operator panel: the panel-line table, numbers that do not read, listing
// with its cursors, execute per button kind, the potentiometer setting (with
// its 32-bit wrap), mouse press and release, out-of-range tags, the lamp poll
// of the cycle, and the clickable part's colours.
#include "EngineCtlFixture.h"

#include <clocale>
#include <climits>

using ZemoGph::CfgError;
using ZemoGph::CommandButton;
using T = ZemoGph::CommandButtonType;

namespace {

// Zero cannot serve for this, because byte 0 is a valid address.
constexpr int kOff = -1;  // no address

struct LineCase {
    const char* line;
    bool added;
    T type;
    // The last label word in the line wins: TEXT=A,ON gives ON, and MINUS,PLUS gives +. The axis
    // label is UTF-8 and its literal is split before the 1, since a hex escape would otherwise
    // take that digit as part of itself.
    const char* label;
    // As with the label, a later colour replaces an earlier one: BLUE,WHITE gives WHITE.
    const char* colour;
    bool light;
    int left;   // byte address of the left write address, or kOff
    int right;  // byte address of the right write address, or kOff
    // Without options these stay at 0, 1 and 0. A range such as 10..20 sets the first two, and V3
    // sets the axis value to 3.
    int minVal, maxVal, axis;
    // The divider held by the left address: the third part of a potentiometer option, as in
    // -5..5/0.5, and 1 otherwise, even when there is no address.
    double kdiv;
};

// Looks at Enabled first, so an address that was missing or did not read compares as kOff whatever
// its Address field holds.
int addressOf(const ZemoMem::MemoryAddress& a) { return a.Enabled ? static_cast<int>(a.Address) : kOff; }

}  // namespace

TEST_F(CtlEngine, PanelLineTable) {
    // Some rows fix rules that are easy to break. A V option turns a plain PS into an axis
    // selector, but SEL_3P_LS keeps its kind and ignores it, since its second part is the right
    // address. A range without a lower bound, ..5, is skipped and leaves 0..1. An unknown or
    // lower-case first word gives a Button, and spaces around the words are dropped. SPACE is the
    // one line here that adds nothing.
    const LineCase cases[] = {
        {"SPACE", false, T::Button, "", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS,GREEN,CYCLE=2", true, T::Button, "CYCLE 2", "GREEN", false, kOff, kOff, 0, 1, 0, 1},
        {"PS,CYCLE", true, T::Button, "CYCLE", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS_EM,TEXT=X", true, T::Emergency, "EM", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS_AX,X,GROUP=1,PLC_W=MB4/V3", true, T::AxisSelector, "X\xC2\xA7" "1", "", false, 4, kOff, 0, 1, 3, 1},
        {"PS_AX,Y", true, T::AxisSelector, "Y", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS_AX,Y,PLUS", true, T::AxisSelector, "+", "", false, kOff, kOff, 0, 1, 0, 1},
        {"POT,PLC_W=MW10/10..20", true, T::Potentiometer, "", "", false, 10, kOff, 10, 20, 0, 1},
        {"POT,PLC_W=MW10/-5..5/0.5", true, T::Potentiometer, "", "", false, 10, kOff, -5, 5, 0, 0.5},
        {"POT,PLC_W=MW10/..5", true, T::Potentiometer, "", "", false, 10, kOff, 0, 1, 0, 1},
        {"PS,TEXT=Feed,PLC_W=MB1/V7", true, T::AxisSelector, "Feed", "", false, 1, kOff, 0, 1, 7, 1},
        {"PS,PLC_W=MB1/3..4", true, T::Button, "", "", false, 1, kOff, 3, 4, 0, 1},
        {"SEL_3P_LS,PLC_W=MB1/MB2", true, T::ThreePosLightSelector, "", "", false, 1, 2, 0, 1, 0, 1},
        {"SEL_3P_LS,PLC_W=MB1", true, T::ThreePosLightSelector, "", "", false, 1, kOff, 0, 1, 0, 1},
        {"SEL_3P_LS,PLC_W=MB1/MB2/MB3", true, T::ThreePosLightSelector, "", "", false, 1, 2, 0, 1, 0, 1},
        {"SEL_3P_LS,PLC_W=MB1/V3", true, T::ThreePosLightSelector, "", "", false, 1, kOff, 0, 1, 0, 1},
        {"PS_LS,BLUE,WHITE,TEXT=A,ON,PLC_R=MX0.1", true, T::LightButton, "ON", "WHITE", true, kOff, kOff, 0, 1, 0, 1},
        {"LS,RESET,PLC_R=MB3", true, T::Light, "//", "", true, kOff, kOff, 0, 1, 0, 1},
        {"LS,PLC_R=nothing", true, T::Light, "", "", true, kOff, kOff, 0, 1, 0, 1},
        {"PS,VACUUM_1_0=2", true, T::Button, "VACUUM 2", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS,VACUUM_1_0", true, T::Button, "VACUUM", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS,VACUUM", true, T::Button, "VACUUM", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS,NO_HOOD", true, T::Button, "NO HOOD", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS,MINUS,PLUS", true, T::Button, "+", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS,TEXT=", true, T::Button, "", "", false, kOff, kOff, 0, 1, 0, 1},
        {"PS,CHG_UT,STOP", true, T::Button, "STOP", "", false, kOff, kOff, 0, 1, 0, 1},
        {"WHATEVER,STOP", true, T::Button, "STOP", "", false, kOff, kOff, 0, 1, 0, 1},
        {"KEYSEL,BLACK,DOOR", true, T::KeySelector, "DOOR", "BLACK", false, kOff, kOff, 0, 1, 0, 1},
        {"PS_LED,CARPET", true, T::LedButton, "CARPET", "", false, kOff, kOff, 0, 1, 0, 1},
        {"SEL,SPINDLE", true, T::Selector, "SPINDLE", "", false, kOff, kOff, 0, 1, 0, 1},
        {" PS_LS , BLUE ", true, T::LightButton, "", "BLUE", false, kOff, kOff, 0, 1, 0, 1},
        {"ps,GREEN", true, T::Button, "", "GREEN", false, kOff, kOff, 0, 1, 0, 1},
        {"PS,PLC_W=notanaddress", true, T::Button, "", "", false, kOff, kOff, 0, 1, 0, 1},
    };
    int panel = 0;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        engine->DestroyCommandButtons();
        // The panel number grows with each case, SPACE included, so a button that kept a fixed or
        // earlier number would be noticed.
        engine->AddCommandButtonFromString(c.line, ++panel);
        // Fatal on a mismatch, because the checks below take element 0.
        ASSERT_EQ(engine->CommandButtons.size(), c.added ? 1u : 0u);
        EXPECT_EQ(engine->LightButtons.size(), c.light ? 1u : 0u);
        if (!c.added) continue;
        const CommandButton& b = *engine->CommandButtons[0];
        EXPECT_EQ(b.Type, c.type);
        EXPECT_EQ(b.Function, c.label);
        EXPECT_EQ(b.Color, c.colour);
        EXPECT_EQ(b.Panel, panel);
        EXPECT_EQ(addressOf(b.wAddressLeft), c.left);
        EXPECT_EQ(addressOf(b.wAddressRight), c.right);
        EXPECT_EQ(b.wMinVal, c.minVal);
        EXPECT_EQ(b.wMaxVal, c.maxVal);
        EXPECT_EQ(b.AxisSelector, c.axis);
        EXPECT_DOUBLE_EQ(b.wAddressLeft.Kdiv, c.kdiv);
        if (c.light) {
            // Both lists must hold the same object and not a copy: the lamp poll and the execute
            // calls would otherwise work on different states.
            EXPECT_EQ(engine->LightButtons[0], engine->CommandButtons[0]);
        }
        if (c.left != kOff) {
            EXPECT_TRUE(b.wAddressLeft.Write);
        }
    }
}

TEST(CtlCommandButton, KeywordOfEveryKind) {
    // The order is the numeric order of CommandButtonType, from 0 for PS_LS to 9 for POT. A kind
    // inserted in the middle of the enum shifts the later ones and fails here.
    const char* const words[] = {"PS_LS", "LS", "PS", "SEL", "SEL_3P_LS", "KEYSEL", "PS_EM", "PS_AX", "PS_LED", "POT"};
    for (int value = 0; value < 10; ++value) {
        CommandButton b;
        b.SetType(words[value]);
        EXPECT_EQ(static_cast<int>(b.Type), value) << words[value];
        EXPECT_EQ(ZemoGph::commandButtonKeyword(b.Type), words[value]);
    }
    CommandButton b;
    // Sets another kind first, so the Button below is the result of the unknown word and not just
    // the state the object started with.
    b.SetType("POT");
    b.SetType("pot");
    EXPECT_EQ(b.Type, T::Button) << "keywords are case-sensitive; another word gives Button";
}

// A number that does not read reaches the caller as CfgError and the line adds
// nothing: not to the buttons, and not to the light buttons either (the lamp
// address comes before the write address in the line).
TEST_F(CtlEngine, BadNumbersAddNothing) {
    // An upper bound left empty, 1.., is an error, unlike the empty lower bound in the table
    // above. 99999999999 has only digits but exceeds the 32-bit maximum of 2147483647, so it
    // reports Overflow instead of Format.
    const std::pair<const char*, CfgError::Kind> cases[] = {
        {"POT,PLC_W=MW10/a..20", CfgError::Kind::Format},
        {"POT,PLC_W=MW10/1..", CfgError::Kind::Format},
        {"POT,PLC_W=MW10/1..2..3", CfgError::Kind::Format},
        {"PS,PLC_W=MB1/Vx", CfgError::Kind::Format},
        {"PS,PLC_W=MB1/V", CfgError::Kind::Format},
        {"PS,PLC_W=MB1/V99999999999", CfgError::Kind::Overflow},
        {"POT,PLC_W=MW10/1..2/abc", CfgError::Kind::Format},
        {"POT,PLC_W=MW10/1..2/0;5", CfgError::Kind::Format},
        {"PS_LS,PLC_R=MB0,PLC_W=MB1/Vq", CfgError::Kind::Format},
    };
    // A button that is already there shows that a failed line neither adds to the list nor
    // disturbs what it holds. It has no lamp, so LightButtons must stay empty.
    engine->AddCommandButtonFromString("PS,ON", 1);
    for (const auto& [line, kind] : cases) {
        SCOPED_TRACE(line);
        try {
            engine->AddCommandButtonFromString(line, 2);
            ADD_FAILURE() << "no error";
        } catch (const CfgError& e) {
            EXPECT_EQ(e.kind(), kind);
            // The error names the key whose value did not read, also in the last case, where PLC_R
            // was read before it.
            EXPECT_EQ(e.key(), "PLC_W");
        }
        EXPECT_EQ(engine->CommandButtons.size(), 1u);
        EXPECT_TRUE(engine->LightButtons.empty());
    }
}

// "." is the decimal point whatever the process locale says.
TEST_F(CtlEngine, DividerReadInTheInvariantCulture) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The text returned by setlocale may be overwritten by the next call to it, so it is copied
    // before the loop changes the locale.
    const std::string saved = old ? old : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C"})
        if (std::setlocale(LC_ALL, name)) break;
    engine->AddCommandButtonFromString("POT,PLC_W=MW10/0..10/0.25", 1);
    EXPECT_THROW(engine->AddCommandButtonFromString("POT,PLC_W=MW10/0..10/0;25", 1), CfgError);
    // Restored before the assertion below, which leaves the test when it fails and would hand the
    // changed locale to the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_EQ(engine->CommandButtons.size(), 1u);
    EXPECT_DOUBLE_EQ(engine->CommandButtons[0]->wAddressLeft.Kdiv, 0.25);
}

// ---- listing -------------------------------------------------------------------------------

TEST_F(CtlEngine, ListingsOfAnEmptyPanelAnswerFalse) {
    // The starting values are unlike what an empty answer gives, so the check for tag 0 further
    // down proves that the failing calls reset it from 9.
    std::string text = "x";
    int tag = 9, panel = 9;
    T type = T::Potentiometer;
    bool status = true;
    // Before any listing began (cursor -1) and on empty lists.
    EXPECT_FALSE(engine->GetNextCommandButton(text, tag, panel, type));
    EXPECT_FALSE(engine->GetFirstCommandButton(text, tag, panel, type));
    EXPECT_FALSE(engine->GetNextCommandButton(text, tag, panel, type));
    EXPECT_FALSE(engine->GetFirstLightButton(text, tag, panel, type, status));
    EXPECT_FALSE(engine->GetNextLightButton(text, tag, panel, type, status));
    EXPECT_FALSE(engine->GetNextShowHideButton(text, tag, status));
    EXPECT_FALSE(engine->GetFirstShowHideButton(text, tag, status));
    EXPECT_FALSE(engine->LightButtonsPresent());
    EXPECT_EQ(tag, 0);
    // Buttons but no light button.
    engine->DestroyCommandButtons();
    // A plain PS goes only into CommandButtons, so the light listing has to stay empty while the
    // command list is not.
    engine->AddCommandButtonFromString("PS,ON", 1);
    EXPECT_FALSE(engine->GetFirstLightButton(text, tag, panel, type, status));
    EXPECT_FALSE(engine->LightButtonsPresent());
    // A next call before the first one, with buttons present.
    EXPECT_FALSE(engine->GetNextCommandButton(text, tag, panel, type));
}

TEST_F(CtlEngine, ListingGivesTagsThatExecute) {
    engine->AddCommandButtonFromString("PS,ON", 1);
    engine->AddCommandButtonFromString("SPACE", 1);
    engine->AddCommandButtonFromString("PS_LS,STOP,PLC_R=MX0.0,PLC_W=MB8", 2);
    engine->AddCommandButtonFromString("LS,DOOR,PLC_R=MB5", 3);
    engine->AddCommandButtonFromString("SEL,TEXT=Coolant,PLC_W=MB9", 3);

    // Four buttons from five lines: SPACE adds none, so the tags run 1 to 4 without a hole and
    // STOP gets 2, not 3.
    const auto all = listButtons();
    ASSERT_EQ(all.size(), 4u) << "a gap has no tag";
    const char* texts[] = {"ON", "STOP", "DOOR", "Coolant"};
    const int panels[] = {1, 2, 3, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i].tag, i + 1);
        EXPECT_EQ(all[i].text, texts[i]);
        EXPECT_EQ(all[i].panel, panels[i]);
    }
    // Past the end the cursor stays there.
    Listed l;
    // Asked twice, because a cursor that wrapped round or was reset at the end would give the
    // first button again on the second call.
    EXPECT_FALSE(engine->GetNextCommandButton(l.text, l.tag, l.panel, l.type));
    EXPECT_FALSE(engine->GetNextCommandButton(l.text, l.tag, l.panel, l.type));

    EXPECT_TRUE(engine->LightButtonsPresent());
    auto lights = listLights();
    ASSERT_EQ(lights.size(), 2u);
    EXPECT_EQ(lights[0].text, "STOP");
    EXPECT_EQ(lights[0].tag, 2) << "the place among all buttons";
    EXPECT_EQ(lights[0].type, T::LightButton);
    EXPECT_EQ(lights[1].tag, 3);
    EXPECT_FALSE(lights[0].status);
    // The light listing keeps its own place at the end in the same way, however often it is asked.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(engine->GetNextLightButton(l.text, l.tag, l.panel, l.type, l.status));

    // The tag a listing gave selects that button (the selector writes MB9).
    EXPECT_TRUE(engine->ExecuteCommandButton(all[3].tag));
    // The selector held 0, so one execution writes 1. Its tag is 4, although it came from the
    // fifth line.
    EXPECT_EQ(byteAt(9), 1);
}

TEST_F(CtlEngine, LampsFollowTheCycle) {
    engine->AddCommandButtonFromString("PS_LS,STOP,PLC_R=MX0.0", 1);
    engine->AddCommandButtonFromString("LS,DOOR,PLC_R=MB5", 1);
    engine->DoSimulation();
    // The image is all zero and the lamps start off, so the first poll finds no difference and
    // must not raise the flag.
    EXPECT_FALSE(engine->LightButtonsChanged) << "nothing changed";
    image()[0] = 1;
    image()[5] = 1;
    engine->DoSimulation();
    EXPECT_TRUE(engine->LightButtonsChanged);
    auto lights = listLights();
    ASSERT_EQ(lights.size(), 2u);
    EXPECT_TRUE(lights[0].status);
    EXPECT_TRUE(lights[1].status);
    // A lamp is on only at the value 1; the engine never clears the flag.
    image()[5] = 2;
    engine->DoSimulation();
    // Byte 5 went from 1 to 2. The lamp goes off because the value is compared with 1 and not
    // merely with zero.
    EXPECT_FALSE(listLights()[1].status);
    // Clearing the flag is left to the host. The next cycle sees the same values and keeps it
    // down.
    engine->LightButtonsChanged = false;
    engine->DoSimulation();
    EXPECT_FALSE(engine->LightButtonsChanged);
    // Both lamps are read in the cycle in which the first changed.
    image()[0] = 0;
    image()[5] = 1;
    // One lamp goes off and the other on in the same cycle. A poll that stopped at the first
    // change would leave the second lamp with its old state.
    engine->DoSimulation();
    lights = listLights();
    EXPECT_FALSE(lights[0].status);
    EXPECT_TRUE(lights[1].status);
}

// ---- execution -----------------------------------------------------------------------------

struct ExecCase {
    const char* line;
    // Placed in ActVal directly, because the toggle works from the value the button holds and not
    // from the image.
    i32 before;  // the left address value the button holds
    int want;    // byte 4 afterwards (0xEE: not written)
};

TEST_F(CtlEngine, ExecutePerKind) {
    // A selector or key selector writes 1 when it holds 0 and otherwise 0, so 7 and -1 both give
    // 0. An axis selector writes its V value, and PS with V5 counts as one. The remaining kinds
    // write nothing here; push buttons and the three-position selector act on mouse press and
    // release instead.
    const ExecCase cases[] = {
        {"SEL,PLC_W=MB4", 0, 1},
        {"SEL,PLC_W=MB4", 1, 0},
        {"SEL,PLC_W=MB4", 7, 0},
        {"SEL,PLC_W=MB4", -1, 0},
        {"KEYSEL,PLC_W=MB4", 0, 1},
        {"KEYSEL,PLC_W=MB4", 1, 0},
        {"PS_AX,X,PLC_W=MB4/V3", 0, 3},
        {"PS,PLC_W=MB4/V5", 0, 5},
        {"PS,PLC_W=MB4", 0, 0xEE},
        {"PS_LS,PLC_W=MB4", 0, 0xEE},
        {"PS_EM,PLC_W=MB4", 0, 0xEE},
        {"PS_LED,PLC_W=MB4", 0, 0xEE},
        {"LS,PLC_W=MB4", 0, 0xEE},
        {"SEL_3P_LS,PLC_W=MB4/MB5", 0, 0xEE},
        {"POT,PLC_W=MB4/0..100", 0, 0xEE},
        {"SEL,PLC_W=notanaddress", 0, 0xEE},
        {"SEL", 0, 0xEE},
    };
    for (const ExecCase& c : cases) {
        SCOPED_TRACE(c.line);
        engine->DestroyCommandButtons();
        engine->AddCommandButtonFromString(c.line, 1);
        engine->CommandButtons[0]->wAddressLeft.ActVal = c.before;
        // Also proves where the toggle reads from: the image holds 0xEE, yet the first row writes
        // 1, which follows only from the held 0.
        fill(0xEE);
        // True means that the tag names a button. It stays true for the kinds and lines that write
        // nothing.
        EXPECT_TRUE(engine->ExecuteCommandButton(1));
        EXPECT_EQ(byteAt(4), c.want);
        // Byte 5 catches a write wider than one byte, and it is the right address of the
        // three-position row.
        EXPECT_EQ(byteAt(5), 0xEE) << "no other byte";
    }
}

TEST_F(CtlEngine, SelectorTogglesEachTime) {
    engine->AddCommandButtonFromString("SEL,PLC_W=MX2.3", 1);
    const bool want[] = {true, false, true};
    for (bool w : want) {
        EXPECT_TRUE(engine->ExecuteCommandButton(1));
        // ActVal is not set by hand here, so the alternation shows that each execution stores the
        // value it wrote.
        EXPECT_EQ(bitAt(2, 3), w);
        EXPECT_EQ(byteAt(2) & ~0x08, 0) << "the other bits stay";
    }
}

struct PotCase {
    i32 minVal, maxVal, percent, want;
};

// (max - min) * percent / 100 in 32-bit arithmetic that wraps: the
// difference and the product are each reduced modulo 2^32 to a signed value,
// the quotient rounds toward zero; min is not added.
TEST_F(CtlEngine, PotentiometerSetting) {
    // The first row gives 10 * 50 / 100 = 5, not 15. With 0..100000 at 50000 the product
    // 5000000000 wraps to 705032704, and a hundredth of that is 7050327. With 0..INT_MAX at 100
    // the product wraps to -100, giving -1. INT_MIN..INT_MAX has a span that wraps to -1, so -100
    // percent gives 1.
    const PotCase cases[] = {
        {10, 20, 50, 5},
        {0, 100, 33, 33},
        {0, 1000, -33, -330},
        {0, 100, 150, 150},
        {-5, 5, 50, 5},
        {100, 0, 50, -50},
        {0, 7, 50, 3},
        {0, 7, -50, -3},
        {0, 100000, 50000, 7050327},
        {0, INT_MAX, 100, -1},
        {0, INT_MAX, 2, 0},
        {INT_MIN, INT_MAX, 1, 0},
        {INT_MIN, INT_MAX, -100, 1},
        {INT_MIN, 0, 100, 0},      // span 2^31 wraps to INT_MIN; times 100 wraps to 0
        {INT_MIN, 0, 1, INT_MIN / 100},
    };
    for (const PotCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minVal << ".." << c.maxVal << " at " << c.percent);
        engine->DestroyCommandButtons();
        engine->AddCommandButtonFromString(
            "POT,PLC_W=MD20/" + std::to_string(c.minVal) + ".." + std::to_string(c.maxVal), 1);
        // Checks the parsed limits first, so that a wrong result below points to the arithmetic
        // and not to reading the line.
        ASSERT_EQ(engine->CommandButtons[0]->wMinVal, c.minVal);
        ASSERT_EQ(engine->CommandButtons[0]->wMaxVal, c.maxVal);
        // The percentage is not held to 0..100: 150 and -33 are calculated like the others.
        EXPECT_TRUE(engine->ExecuteCommandButton(1, c.percent));
        // MD20 takes four bytes, 20 to 23, so the whole signed value is read back.
        EXPECT_EQ(dwordAt(20), c.want);
    }
    // The kind is not checked: any button with a left address takes a setting.
    engine->DestroyCommandButtons();
    engine->AddCommandButtonFromString("PS,PLC_W=MD20/0..10", 1);
    EXPECT_TRUE(engine->ExecuteCommandButton(1, 50));
    EXPECT_EQ(dwordAt(20), 5);
    // Without an address nothing is written, and the tag is still valid.
    engine->DestroyCommandButtons();
    engine->AddCommandButtonFromString("POT,TEXT=Feed", 1);
    fill(0xEE);
    // The second argument selects the setting overload, which answers true for an existing button
    // just as the plain one does.
    EXPECT_TRUE(engine->ExecuteCommandButton(1, 50));
    EXPECT_EQ(byteAt(20), 0xEE);
}

TEST_F(CtlEngine, PressAndRelease) {
    engine->AddCommandButtonFromString("SEL_3P_LS,PLC_W=MB1/MB2", 1);
    engine->AddCommandButtonFromString("PS,PLC_W=MB3", 1);
    engine->AddCommandButtonFromString("PS,TEXT=None", 1);
    struct Step {
        bool down;
        int tag;
        bool left, right;
        u8 b1, b2, b3;
    };
    // The steps build on each other in one image, so a value left by one step would show in the
    // next. Both buttons pressed gives 1 and 0 for the three-position selector: left is tested
    // first and right is then ignored. A right press on tag 2 does not fall back to its left
    // address.
    const Step steps[] = {
        {true, 1, true, false, 1, 0, 0},    // left press: left address
        {false, 1, false, false, 0, 0, 0},  // any release: both 0
        {true, 1, false, true, 0, 1, 0},    // right press: right address
        {false, 1, true, false, 0, 0, 0},   // the left button released: still both
        {true, 1, true, true, 1, 0, 0},     // both pressed: left only
        {false, 1, false, true, 0, 0, 0},
        {true, 2, false, true, 0, 0, 0},    // right press without a right address
        {true, 2, true, false, 0, 0, 1},
        {false, 2, false, false, 0, 0, 0},
        {true, 3, true, true, 0, 0, 0},     // no address at all
        {false, 3, true, true, 0, 0, 0},
    };
    fill(0);
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << (s.down ? "down" : "up") << " tag " << s.tag);
        const auto e = mouse(s.left, s.right);
        EXPECT_TRUE(s.down ? engine->ExecuteCommandButtonMouseDown(s.tag, e)
                           : engine->ExecuteCommandButtonMouseUp(s.tag, e));
        // All three bytes are checked after each step, so a write that lands on the address of
        // another button is noticed too.
        EXPECT_EQ(byteAt(1), s.b1);
        EXPECT_EQ(byteAt(2), s.b2);
        EXPECT_EQ(byteAt(3), s.b3);
    }
}

TEST_F(CtlEngine, TagsOutsideTheListDoNothing) {
    engine->AddCommandButtonFromString("SEL,PLC_W=MB1", 1);
    engine->AddCommandButtonFromString("POT,PLC_W=MB2/0..100", 1);
    engine->AddCommandButtonFromString("SEL_3P_LS,PLC_W=MB3/MB4", 1);
    fill(0xEE);
    // Three buttons make 1 to 3 the valid tags, so 0 and 4 are the nearest misses. INT_MIN catches
    // a range check that subtracts 1 first, which would overflow.
    for (int tag : {0, -1, 4, 5, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(tag);
        EXPECT_FALSE(engine->ExecuteCommandButton(tag));
        EXPECT_FALSE(engine->ExecuteCommandButton(tag, 50));
        EXPECT_FALSE(engine->ExecuteCommandButtonMouseDown(tag, mouse(true, true)));
        EXPECT_FALSE(engine->ExecuteCommandButtonMouseUp(tag, mouse(true, true)));
        // There are no menu entries in this test, so the show/hide calls face an empty list.
        EXPECT_FALSE(engine->ExecuteShowHideButton(tag, true));
        EXPECT_EQ(engine->GetNameOfSHowHideButton(tag), "");
        EXPECT_FALSE(engine->GetShowHideButtonVisible(tag));
    }
    // Checks the whole image and not just bytes 1 to 4, since a bad tag could lead to a write
    // elsewhere.
    for (u8 b : image()) EXPECT_EQ(b, 0xEE);
}

// ---- clickable part colours ------------------------------------------------------------------

TEST(CtlClickObject, ColoursRoundHalvesToEven) {
    ZemoGph::ClickObject c;
    // 2.5 / 255 times 255 is exactly 2.5: halves go to the even neighbour.
    c.SetOriginalColour(0.5, 1.0, 0.00980392156862745);
    EXPECT_EQ(c.rrOriginal, 128);
    EXPECT_EQ(c.ggOriginal, 255);
    EXPECT_EQ(c.bbOriginal, 2);
    // 2.0 would scale to 510, so it is cut to 255.
    c.SetClickedColour(0.0, 0.00196078431372549, 2.0);
    EXPECT_EQ(c.rrClicked, 0);
    EXPECT_EQ(c.ggClicked, 0) << "0.5 goes to 0";
    EXPECT_EQ(c.bbClicked, 255) << "held to the channel's range";
    c.SetClickedColour("102030");
    EXPECT_EQ(c.rrClicked, 0x10);
    EXPECT_EQ(c.ggClicked, 0x20);
    EXPECT_EQ(c.bbClicked, 0x30);
    // Text that is not hexadecimal gives the middle value 128 in each channel instead of an error
    // or the previous colour.
    c.SetOriginalColour("nohex!");
    EXPECT_EQ(c.rrOriginal, 128);
    EXPECT_EQ(c.bbOriginal, 128);
    std::array<float, 3> rgb{};
    // Goes the other way, from whole channels to the 0..1 floats a material takes: 0x10 is 16 and
    // becomes 16 / 255.
    c.GetClickedColour(rgb);
    EXPECT_FLOAT_EQ(rgb[0], 16.0f / 255.0f);
    EXPECT_FLOAT_EQ(rgb[2], 48.0f / 255.0f);
    // The state and the address value agree after every change.
    for (int i = 0; i < 3; ++i) {
        c.ChangeStatus();
        EXPECT_EQ(c.memAddress.ActVal, c.Pressed ? 1 : 0);
    }
    // The object starts released, so an odd number of changes, three, leaves it pressed.
    EXPECT_TRUE(c.Pressed);
}
