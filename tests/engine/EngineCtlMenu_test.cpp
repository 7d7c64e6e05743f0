// Show/hide menu entries and click objects built from machine-tree nodes:
// names, visibility and addresses, machine mode, hiding and showing with the
// runtime objects of the assembly, and clicks picked through the real view at
// a pixel (bit and colour toggle).
#include "EngineCtlFixture.h"

#include <climits>

using namespace ZemoKit;

namespace {

// Reads the colour from the kit at the moment of the call and returns a copy, so a test can keep
// the colour from before a click and compare it with a second reading afterwards.
std::array<float, 3> colourOf(LtMaterial m) {
    LtData d;
    EXPECT_EQ(MwMaterialGetProperty(m, kMwMaterialColour, &d), kLtStatusSuccess);
    return {d.value.colour[0], d.value.colour[1], d.value.colour[2]};
}

// The tolerance depends on where the colour has been. The default suits channels of exactly 0 or
// 1; a comparison with a restored colour passes 0.5f / 255, half a step, because the click object
// keeps its colours as whole numbers from 0 to 255.
void expectColour(const std::array<float, 3>& got, const std::array<float, 3>& want, float tol = 1e-6f) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}

}  // namespace

// ---- menu entries ------------------------------------------------------------------------

TEST_F(CtlEngine, MenuEntriesFromNodes) {
    loadMachine({"Base",
                 "  Cover,MENU=Guard,PLC_W=MX1.0",
                 "  Door,MENU,HIDE",
                 "  Both,MENU=Lamp,PLC_W=MB6,COL=Blue",
                 "  Lever,PLC_W=MX0.0"});
    // Another count stops the test here, because the loop below uses its running index for both
    // want and ShowHideButtons. Three of the four children carry MENU; Lever does not.
    ASSERT_EQ(engine->ShowHideButtons.size(), 3u);
    struct Want {
        const char* name;
        bool visible;
        int address;
        const char* node;
    };
    // In tree order. MENU=Guard gives the entry that name, while a bare MENU takes the node's own
    // name, Door. MX1.0 is bit 0 of byte 1, hence address 1; MB6 is byte 6; Door has no PLC_W,
    // which the table writes as -1.
    const Want want[] = {{"Guard", true, 1, "Cover"}, {"Door", false, -1, "Door"}, {"Lamp", true, 6, "Both"}};
    std::string name;
    int tag = 0;
    bool visible = false;
    int i = 0;
    for (bool ok = engine->GetFirstShowHideButton(name, tag, visible); ok;
         ok = engine->GetNextShowHideButton(name, tag, visible), ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(name, want[i].name);
        // Tags count from 1 while the vector counts from 0. The tag handed out here is the one the
        // name and visibility getters below take.
        EXPECT_EQ(tag, i + 1);
        EXPECT_EQ(visible, want[i].visible);
        EXPECT_EQ(engine->GetNameOfSHowHideButton(tag), want[i].name);
        EXPECT_EQ(engine->GetShowHideButtonVisible(tag), want[i].visible);
        const auto& e = *engine->ShowHideButtons[i];
        EXPECT_EQ(e.memAddress.Enabled ? static_cast<int>(e.memAddress.Address) : -1, want[i].address);
        EXPECT_EQ(e.Assembly, node("Base_" + std::string(want[i].node))->Assembly);
        // Two empty handles would pass the comparison above, so the assembly must also be shown to
        // exist.
        EXPECT_TRUE(e.Assembly);
    }
    EXPECT_EQ(i, 3);
    // A menu node with a write address is a menu entry only; the other node
    // with one is a click object.
    ASSERT_EQ(engine->ClickObjects.size(), 1u);
    EXPECT_EQ(engine->ClickObjects[0]->Assembly, node("Base_Lever")->Assembly);
}

TEST_F(CtlEngine, MachineModeIgnoresWriteAddressesOfNodes) {
    // Has to come before the load: the entries are built from the nodes while the machine loads,
    // and that is when the write addresses are taken or ignored.
    engine->SetMachineMode(true);
    loadMachine({"Base", "  Cover,MENU=Guard,PLC_W=MX1.0", "  Lever,PLC_W=MX0.0"});
    ASSERT_EQ(engine->ShowHideButtons.size(), 1u);
    EXPECT_FALSE(engine->ShowHideButtons[0]->memAddress.Enabled);
    EXPECT_TRUE(engine->ClickObjects.empty());
    // With all bits set, a hide that still wrote MX1.0 would clear bit 0 and leave 0xFE.
    image()[1] = 0xFF;
    EXPECT_FALSE(engine->ExecuteShowHideButton(1, false));
    EXPECT_EQ(byteAt(1), 0xFF) << "nothing written";
}

// Hiding marks the runtime objects of the assembly not visible, so the cycle
// makes them hidden; showing brings them back and re-applies the visible
// objects in the next cycle.
TEST_F(CtlEngine, HideAndShowAnEntry) {
    loadMachine({"Base",
                 "  Cover,MENU=Guard,PLC_W=MX1.0,PLC_SX=10,PLC_SY=10,PLC_SZ=10",
                 "  Other,PLC_SX=5,PLC_SY=5,PLC_SZ=5"});
    // Gives the cover a solid of its own in the model, so the loops over modelSolidsOf below have
    // something to check besides the runtime object.
    modelBox("Base_Cover", 0, 0, 0, 50);
    ASSERT_EQ(engine->RuntimeObjects.size(), 2u);
    auto cover = engine->RuntimeObjects[0];
    auto other = engine->RuntimeObjects[1];
    ASSERT_EQ(cover->Assembly, node("Base_Cover")->Assembly);
    image()[1] = 0x01;
    // The frame counter only grows with rendering, so comparing two readings tells whether the
    // call in between drew a frame.
    const u32 framesBefore = ZemoKit::kitDrawableFrames(engine->Drawable);

    // The result is the new visibility, not success: hiding with a valid tag answers false, and
    // showing the same entry further down answers true.
    EXPECT_FALSE(engine->ExecuteShowHideButton(1, false));
    EXPECT_FALSE(engine->GetShowHideButtonVisible(1));
    EXPECT_FALSE(cover->Visible);
    EXPECT_TRUE(other->Visible) << "another assembly";
    EXPECT_FALSE(bitAt(1, 0));
    EXPECT_GT(ZemoKit::kitDrawableFrames(engine->Drawable), framesBefore) << "rendered while not simulating";
    for (auto s : modelSolidsOf(node("Base_Cover")->Assembly)) EXPECT_FALSE(visibleInViewport(s));

    // Until this first cycle the runtime objects have no SessionSolid. The Visible flag set by the
    // hide is what carries the state over, so the cover's solid is made and stays hidden.
    engine->DoSimulation();  // makes both runtime objects
    ASSERT_TRUE(cover->SessionSolid);
    ASSERT_TRUE(other->SessionSolid);
    EXPECT_FALSE(visibleInViewport(cover->SessionSolid));
    EXPECT_TRUE(visibleInViewport(other->SessionSolid));

    // The same call must behave differently now: with Simulating set it changes visibility and the
    // PLC bit but leaves the drawing to others, so the frame count stays put.
    engine->Simulating = true;
    const u32 framesHidden = ZemoKit::kitDrawableFrames(engine->Drawable);
    EXPECT_TRUE(engine->ExecuteShowHideButton(1, true));
    EXPECT_EQ(ZemoKit::kitDrawableFrames(engine->Drawable), framesHidden) << "no render while simulating";
    EXPECT_TRUE(engine->ForceVisibleObjectsRefresh);
    EXPECT_TRUE(bitAt(1, 0));
    EXPECT_TRUE(cover->Visible);
    // The existing solid is shown by the call itself, before the next cycle runs. The refresh flag
    // is additional work left for that cycle.
    EXPECT_TRUE(visibleInViewport(cover->SessionSolid));
    for (auto s : modelSolidsOf(node("Base_Cover")->Assembly)) EXPECT_TRUE(visibleInViewport(s));
    engine->DoSimulation();
    EXPECT_FALSE(engine->ForceVisibleObjectsRefresh) << "consumed by the cycle";
}

// Called before the first cycle, when neither object has a solid, so the only effect that can be
// seen at once is the Visible flag. The cycle at the end proves that the flag decides how the new
// solids appear.
TEST_F(CtlEngine, HideUncreatedRuntimeObjectsMarksOnlyThatAssembly) {
    loadMachine({"Base", "  A,PLC_SX=10,PLC_SY=10,PLC_SZ=10", "  B,PLC_SX=10,PLC_SY=10,PLC_SZ=10"});
    ASSERT_EQ(engine->RuntimeObjects.size(), 2u);
    engine->HideUncreatedRuntimeObjects(node("Base_A")->Assembly);
    EXPECT_FALSE(engine->RuntimeObjects[0]->Visible);
    EXPECT_TRUE(engine->RuntimeObjects[1]->Visible);
    // An empty assembly handle must match no object; B would turn invisible if it were taken as a
    // wildcard.
    engine->HideUncreatedRuntimeObjects({});
    EXPECT_TRUE(engine->RuntimeObjects[1]->Visible);
    engine->DoSimulation();
    EXPECT_FALSE(visibleInViewport(engine->RuntimeObjects[0]->SessionSolid));
    EXPECT_TRUE(visibleInViewport(engine->RuntimeObjects[1]->SessionSolid));
}

TEST_F(CtlEngine, DestroyingListsResetsCursors) {
    loadMachine({"Base", "  Cover,MENU", "  Lever,PLC_W=MX0.0"});
    // PS_LS with a lamp address puts one button into both CommandButtons and LightButtons, so
    // destroying the command buttons has to empty both lists.
    engine->AddCommandButtonFromString("PS_LS,ON,PLC_R=MB0", 1);
    std::string s;
    int tag = 0, panel = 0;
    bool v = false;
    ZemoGph::CommandButtonType type{};
    ASSERT_TRUE(engine->GetFirstCommandButton(s, tag, panel, type));
    ASSERT_TRUE(engine->GetFirstShowHideButton(s, tag, v));
    engine->DestroyCommandButtons();
    engine->DestroyShowHideButtons();
    engine->DestroyClickObjects();
    EXPECT_TRUE(engine->CommandButtons.empty());
    EXPECT_TRUE(engine->LightButtons.empty());
    EXPECT_TRUE(engine->ShowHideButtons.empty());
    EXPECT_TRUE(engine->ClickObjects.empty());
    // The listings above left their cursors on the first entry. Had they survived the destruction,
    // a next call would continue from a position in a list that is now empty.
    EXPECT_FALSE(engine->GetNextCommandButton(s, tag, panel, type));
    EXPECT_FALSE(engine->GetNextShowHideButton(s, tag, v));
    EXPECT_FALSE(engine->GetNextLightButton(s, tag, panel, type, v));
}

// ---- click objects -----------------------------------------------------------------------

class CtlClick : public CtlEngine {
protected:
    // Three clickable parts side by side along X and a plain part above them,
    // seen from above:
    //
    //     Frame  x -40..40,   y 100..180   (no write address)
    //     Lever  x -150..-50  y -50..50    MX0.0, material Blue, pressed green
    //     Knob   x -50..50    y -50..50    MX0.1, material Green, bare address
    //     Plain  x 50..150    y -50..50    MX0.2, no material key
    void SetUp() override {
        CtlEngine::SetUp();
        // This replaces the engine that the base SetUp made, so the machine and its solids must be
        // loaded afterwards or they would be lost with the old engine.
        makeTopViewEngine();
        loadMachine({"Base",
                     "  Lever,PLC_W=MX0.0/COL00FF00,COL=Blue",
                     "  Knob,PLC_W=MX0.1,COL=Green",
                     "  Plain,PLC_W=MX0.2",
                     "  Frame,COL=Red"});
        // The arguments are the low corner and the edge length: -150 with edge 100 spans x
        // -150..-50. The three clickable boxes touch without overlapping, so a click inside one
        // cannot hit its neighbour.
        modelBox("Base_Lever", -150, -50, 0, 100);
        modelBox("Base_Knob", -50, -50, 0, 100);
        modelBox("Base_Plain", 50, -50, 0, 100);
        modelBox("Base_Frame", -40, 100, 0, 80);
        topView();
        // The tests address click objects by index in node order: 0 Lever, 1 Knob, 2 Plain. Frame
        // has no write address and must not take a place.
        ASSERT_EQ(engine->ClickObjects.size(), 3u);
    }
    LtMaterial material(const char* name) { return engine->mchTree->GetMaterial(name); }
    ZemoGph::ClickObject& click(int i) { return *engine->ClickObjects.at(i); }
};

TEST_F(CtlClick, ObjectsFromNodes) {
    const auto blue = colourOf(material("Blue"));
    ZemoGph::ClickObject& lever = click(0);
    EXPECT_EQ(lever.Assembly, node("Base_Lever")->Assembly);
    ASSERT_TRUE(lever.Material);
    EXPECT_EQ(lever.Material->Material, material("Blue"));
    EXPECT_TRUE(lever.memAddress.Enabled);
    EXPECT_TRUE(lever.memAddress.Write);
    // The object stores whole channels from 0 to 255 while the material holds floats from 0 to 1,
    // so the expected value is scaled and rounded.
    EXPECT_EQ(lever.rrOriginal, static_cast<int>(std::lround(blue[0] * 255)));
    EXPECT_EQ(lever.bbOriginal, static_cast<int>(std::lround(blue[2] * 255)));
    EXPECT_EQ(lever.rrClicked, 0);
    EXPECT_EQ(lever.ggClicked, 255);
    EXPECT_EQ(lever.bbClicked, 0);
    // A bare address keeps the node's colour as the pressed colour.
    ZemoGph::ClickObject& knob = click(1);
    ASSERT_TRUE(knob.Material);
    EXPECT_EQ(knob.rrClicked, knob.rrOriginal);
    EXPECT_EQ(knob.ggClicked, knob.ggOriginal);
    EXPECT_EQ(knob.bbClicked, knob.bbOriginal);
    // Without a colour key there is no material to recolour.
    EXPECT_FALSE(click(2).Material);
    EXPECT_FALSE(click(0).Pressed);
}

TEST_F(CtlClick, OptionTexts) {
    struct Case {
        const char* line;
        bool enabled;
        int clicked[3];
    };
    // The node colour is Green (the default material 00FF00 or as set).
    const auto green = colourOf(material("Green"));
    const int g[3] = {static_cast<int>(std::lround(green[0] * 255)), static_cast<int>(std::lround(green[1] * 255)),
                      static_cast<int>(std::lround(green[2] * 255))};
    // The last three columns are the pressed colour. Unreadable digits after COL give 128 in each
    // channel. A lower-case key, an empty option or a COL that is not directly behind the first
    // slash leaves the node's colour. The last row shows that the colour is read even when the
    // address is not.
    const Case cases[] = {
        {"MX0.0/COL102030", true, {0x10, 0x20, 0x30}},
        {"MX0.0/COLxyz", true, {128, 128, 128}},
        {"MX0.0/col102030", true, {g[0], g[1], g[2]}},
        {"MX0.0/", true, {g[0], g[1], g[2]}},
        {"MX0.0/OTHER/COL102030", true, {g[0], g[1], g[2]}},
        {"nothing/COL102030", false, {0x10, 0x20, 0x30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case starts from an empty list, so click(0) is the object just added and not one
        // from SetUp.
        engine->DestroyClickObjects();
        engine->AddClickObjectFromNode(c.line, node("Base_Knob"));
        ASSERT_EQ(engine->ClickObjects.size(), 1u);
        const ZemoGph::ClickObject& o = click(0);
        EXPECT_EQ(o.memAddress.Enabled, c.enabled);
        EXPECT_EQ(o.rrClicked, c.clicked[0]);
        EXPECT_EQ(o.ggClicked, c.clicked[1]);
        EXPECT_EQ(o.bbClicked, c.clicked[2]);
        EXPECT_EQ(o.rrOriginal, g[0]);
    }
}

TEST_F(CtlClick, ClickTogglesTheBitAndTheColour) {
    const auto blue = colourOf(material("Blue"));
    // The middle of Lever. The view is 400 mm high and 533.3 mm wide, so x = -100 falls near
    // column (-100 / 266.7 + 1) * 80 = 50 and y = 0 near row 60.
    clickAt(-100, 0);
    EXPECT_TRUE(click(0).Pressed);
    EXPECT_TRUE(bitAt(0, 0));
    expectColour(colourOf(material("Blue")), {0, 1, 0});
    clickAt(-100, 0);
    EXPECT_FALSE(click(0).Pressed);
    EXPECT_FALSE(bitAt(0, 0));
    // Releasing writes back the stored whole-number channels, so the colour may differ from the
    // first reading by up to half a step.
    expectColour(colourOf(material("Blue")), blue, 0.5f / 255);
    // Again: the state and the bit keep agreeing.
    for (bool want : {true, false, true}) {
        clickAt(-120, 30);
        EXPECT_EQ(click(0).Pressed, want);
        EXPECT_EQ(bitAt(0, 0), want);
        EXPECT_EQ(click(0).memAddress.ActVal, want ? 1 : 0);
    }
    EXPECT_FALSE(bitAt(0, 1));
    EXPECT_FALSE(bitAt(0, 2));
}

TEST_F(CtlClick, BareAddressKeepsTheNodeColour) {
    const auto green = colourOf(material("Green"));
    clickAt(0, 0);
    EXPECT_TRUE(click(1).Pressed);
    EXPECT_TRUE(bitAt(0, 1));
    // The pressed colour equals the original here, so only the rounding through whole channels can
    // move it.
    expectColour(colourOf(material("Green")), green, 0.5f / 255);
    clickAt(0, 0);
    EXPECT_FALSE(bitAt(0, 1));
    expectColour(colourOf(material("Green")), green, 0.5f / 255);
    // A part without a material only toggles its bit.
    clickAt(100, 0);
    // Plain has no material handle, so the click must skip the recolouring and still write the
    // bit.
    EXPECT_TRUE(bitAt(0, 2));
    EXPECT_TRUE(click(2).Pressed);
}

TEST_F(CtlClick, MissesChangeNothing) {
    const auto red = colourOf(material("Red"));
    clickAt(0, 140);   // the frame: no click object
    clickAt(0, -150);  // background
    engine->PerformClickObjectEvent(-1000, -1000);
    // Extreme coordinates, far outside the 160 x 120 surface, must end as a miss as well.
    engine->PerformClickObjectEvent(INT_MAX, INT_MIN);
    EXPECT_EQ(byteAt(0), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(click(i).Pressed);
    expectColour(colourOf(material("Red")), red);
    // A hidden part is not picked.
    engine->SetAssemblyVisible(node("Base_Lever")->Assembly, false);
    clickAt(-100, 0);
    EXPECT_FALSE(click(0).Pressed);
    // Without click objects nothing is picked at all.
    engine->DestroyClickObjects();
    // This point lies on Knob, which would set bit 1 if its click object were still there.
    clickAt(0, 0);
    EXPECT_EQ(byteAt(0), 0);
}
