// The simulation cycle on a small mill: nothing before a memory image, the
// axes (one changed address moves all; single-precision positions; a
// variable axis), idle counting, moving cycles that do not render, the
// stock cut, the rapid-move contact and the release of an unfinished model.
#include "SimFixture.h"

#include <cmath>

using namespace ZemoKit;
using ZemoGph::MWEngine;

namespace {

// The value starts as NaN, which equals nothing, so a read that leaves it unset fails every
// EXPECT_EQ made on it. An EXPECT_NE would still pass, so it needs an EXPECT_EQ beside it.
double axisValue(LtMachineAxis x) {
    double v = std::nan("");
    LiViMachineAxisGetValue(x, &v);
    return v;
}

}  // namespace

// The load steps are spelled out here because loadMachine always loads a memory image, and this
// test needs cycles that run without one.
TEST_F(SimEngine, NothingHappensBeforeAMemoryImage) {
    engine->LoadMachineTreeFromCfg(writeCfg("m.cfg", millLines("")));
    for (const auto& [name, b] : millBoxes()) modelBox(*engine, name, b[0], b[1], b[2], b[3], b[4], b[5]);
    engine->CheckUnassignedAxes();
    engine->CreateMachineAxes();
    engine->ProcessAfterLoadCommands();
    engine->SetOrthographic(true);
    // Simulating has to be set between the two SetOrthographic calls: the second one then leaves a
    // request behind, which the cycles without an image must not consume.
    engine->Simulating = true;
    engine->SetOrthographic(false);  // deferred to the next cycle
    ASSERT_TRUE(engine->OrthographicViewChangeRequest);
    ASSERT_EQ(engine->Stocks.size(), 1u);
    const u32 before = frames();
    for (int i = 0; i < 5; ++i) engine->DoSimulation();
    EXPECT_EQ(frames(), before) << "no render without a memory image";
    EXPECT_EQ(engine->SimIdle, 0);
    EXPECT_TRUE(engine->OrthographicViewChangeRequest);
    EXPECT_FALSE(engine->Stocks[0]->SessionSolid) << "no object was made";
    EXPECT_FALSE(engine->Tools[0]->SessionSolid);

    // Zeros keep the axes at 0, so this cycle counts as idle: it renders one frame and takes
    // SimIdle from 0 to 1.
    engine->MemoryManager->LoadMemoryImage(std::vector<u8>(64, 0));
    engine->DoSimulation();
    EXPECT_EQ(frames(), before + 1);
    EXPECT_EQ(engine->SimIdle, 1);
    EXPECT_FALSE(engine->OrthographicViewChangeRequest);
    EXPECT_TRUE(engine->Stocks[0]->SessionSolid);
    EXPECT_TRUE(engine->Tools[0]->SessionSolid);
}

TEST_F(SimEngine, OneChangedAddressMovesEveryAxisInSinglePrecision) {
    loadMill("", {0, 20, 40});
    const LtMachineAxis ax = node("Base_X")->MchAxis->Axis, ay = node("Base_X_Y")->MchAxis->Axis,
                        az = node("Base_X_Y_Z")->MchAxis->Axis;
    ASSERT_TRUE(ax && ay && az);
    // The one idle cycle counted here is the one loadMill runs itself; the axes were already made
    // at 0, 20 and 40 from the image.
    EXPECT_EQ(engine->SimIdle, 1) << "nothing changed since the axes were made";
    // Put Y and Z somewhere else behind the engine's back: a change of X
    // alone moves them back to their own positions.
    LiViMachineAxisSetValue(ay, 7);
    LiViMachineAxisSetValue(az, 8);
    // Taken after loadMill, whose idle cycle has rendered already.
    const u32 rendered = frames();
    putD(image(), 0, 1);  // 1 um / 1000, not exact in binary
    engine->DoSimulation();
    EXPECT_EQ(engine->SimIdle, 0);
    EXPECT_EQ(frames(), rendered) << "a moving cycle does not render";
    // 0.001 passes through a float and comes back as about 0.00100000004750, so the expected value
    // takes the same detour. 20 and 40 are exact in a float and can be compared directly.
    EXPECT_EQ(axisValue(ax), static_cast<double>(static_cast<float>(1 / 1000.0)));
    EXPECT_NE(axisValue(ax), 1 / 1000.0);
    EXPECT_EQ(axisValue(ay), 20.0);
    EXPECT_EQ(axisValue(az), 40.0);
}

TEST_F(SimEngine, AVariableAxisMovesAllAxesOnceAndItsFlagIsCleared) {
    loadMill("", {5, 6, 40});
    auto& x = *node("Base_X")->MchAxis;
    const LtMachineAxis ay = node("Base_X_Y")->MchAxis->Axis;
    x.IsFromVariable = true;
    x.VariableValue = 2.5;
    x.VariableChanged = true;
    // Y is displaced while its address stays the same, so finding it back at 6 shows that the flag
    // on X moved the other axes too.
    LiViMachineAxisSetValue(ay, 0);
    engine->DoSimulation();
    EXPECT_FALSE(x.VariableChanged);
    EXPECT_EQ(engine->SimIdle, 0);
    // X takes 2.5 from the variable although MD0 still holds 5000, which would be 5 mm.
    EXPECT_EQ(axisValue(x.Axis), 2.5);
    EXPECT_EQ(axisValue(ay), 6.0);
    engine->DoSimulation();
    EXPECT_EQ(engine->SimIdle, 1) << "the flag moved the axes once";
}

TEST_F(SimEngine, SimIdleCountsIdleCyclesUpTo100AndAMoveResetsIt) {
    loadMill("");
    const u32 before = frames();
    // SimIdle is already 1 after loadMill, so 99 of these cycles bring it to 100 and the other 51
    // leave it there while still rendering.
    for (int i = 0; i < 150; ++i) engine->DoSimulation();
    EXPECT_EQ(engine->SimIdle, 100);
    EXPECT_EQ(frames(), before + 150) << "every idle cycle renders";
    // A tip height of 50 means Z = 0, so X is the one axis that changes.
    moveTo(1, 0, 50);
    EXPECT_EQ(engine->SimIdle, 0);
    engine->DoSimulation();
    EXPECT_EQ(engine->SimIdle, 1);
}

TEST_F(SimEngine, TheToolCutsTheStockAlongTheMove) {
    loadMill("");
    // At x = -5 the tool of radius 2 reaches x = -3, clear of the stock that begins at 0, so the
    // full volume is measured before any cut.
    startAt(-5, 5, 8);
    const LtSessionPrim stock = engine->Stocks.at(0)->SessionSolid;
    ASSERT_TRUE(stock);
    const double full = stockVolume(stock);
    EXPECT_NEAR(full, 31 * 10 * 10, 31 * 10 * 10 * 0.01);
    kitgeom::Mesh surface;
    ASSERT_EQ(kitSessionPrimWorldMesh(stock, &surface), kLtStatusSuccess);
    const double surfaceBefore = surface.volume();
    // A slot 2 mm deep through the stock in one move: radius 2, 31 + 4 long.
    moveTo(36, 5, 8);
    const double removed = full - stockVolume(stock);
    // Width 4, depth 10 - 8 = 2 and length 31 give 248 mm3. The stock volume may differ by 3
    // percent, about 7.4 mm3, the coarser surface by 20 percent, about 50 mm3.
    const double expected = 4 * 2 * 31;  // the rounded ends lie outside the stock
    EXPECT_NEAR(removed, expected, expected * 0.03);
    // Nothing rendered since the cut: the surface is written when asked for.
    ASSERT_EQ(kitSessionPrimWorldMesh(stock, &surface), kLtStatusSuccess);
    EXPECT_NEAR(surfaceBefore - surface.volume(), expected, expected * 0.2);  // the display surface is coarser
    EXPECT_FALSE(engine->ScreenShotRequest);
    EXPECT_EQ(engine->SimIdle, 0);
}

TEST_F(SimEngine, RapidContactColoursTheStockOnceWhileTheRapidSignalIsOne) {
    // MB20 lies clear of the axis values in bytes 0 to 11, so moveTo never overwrites the signal.
    loadMill(",COLLISION=1,RAPID_COLLISION=MB20");
    engine->SetCollisionsData(path("shots/"), 0, "", false);
    std::filesystem::create_directories(path("shots"));
    startAt(-5, 5, 8);
    const LtSessionPrim stock = engine->Stocks.at(0)->SessionSolid;
    // Cutting at feed: no rapid collision.
    moveTo(2, 5, 8);
    // A rapid contact is recorded on the stock itself: its own handle appears in its own
    // SolidsInClash, not the tool's.
    EXPECT_FALSE(listed(stock, stock));
    // The same contact while the rapid signal is 1: a new collision, one image.
    putB(image(), 20, 1);
    // Each move goes 2 mm further into uncut material, so the tool is in contact in every one of
    // these cycles.
    moveTo(4, 5, 8);
    EXPECT_TRUE(listed(stock, stock));
    EXPECT_EQ(shownMaterial(stock), clashMaterial());
    EXPECT_EQ(jpegsIn(path("shots")), std::vector<std::string>{"1.jpg"});
    moveTo(6, 5, 8);  // still touching: not new
    EXPECT_EQ(jpegsIn(path("shots")).size(), 1u);
    // Back to feed: the colour goes.
    putB(image(), 20, 0);
    moveTo(8, 5, 8);
    EXPECT_FALSE(listed(stock, stock));
    EXPECT_EQ(shownMaterial(stock), record(stock)->Material) << "its own material back";
    EXPECT_FALSE(engine->ScreenShotRequest);
}

// TearDown disposes the same engine again, so Dispose must also bear a second call. The counts are
// taken before that, while the first call alone can have freed the objects.
TEST_F(SimEngine, DisposeFreesAnUnfinishedModelLibrarySolidAndDummyTransform) {
    loadMill("");
    engine->CreateMachineModel();
    engine->AddTriangleToMachineModel(0, 0, 0, 1, 0, 0, 0, 1, 0);
    engine->CreateLibraryModel();
    engine->AddTriangleToLibraryModel(0, 0, 0, 1, 0, 0, 0, 1, 0);
    engine->CreateDummyTransform = MwTransformCreate();
    ASSERT_TRUE(engine->CreateModel && engine->LibraryCreateModel);
    engine->Dispose();
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 0u);
    EXPECT_EQ(kitLiveObjects(KitKind::Transform), 0u);
}

namespace {

// There is no bounds check: the image must hold at least at + 2 bytes.
void putW(std::vector<u8>& image, std::size_t at, i16 v) { std::memcpy(image.data() + at, &v, 2); }

// A solid whose visibility cannot be read counts as shown; hidden means that a false value was
// really read.
bool shown(ZemoGph::MWEngine& e, LtSessionPrim sp) {
    LtData d;
    if (LiMWViewportGetSessPrimProperty(e.Viewport, sp, kLiPropViewportVisible, &d) != kLtStatusSuccess) return true;
    return d.value.boolean != 0;
}

}  // namespace

TEST_F(SimEngine, AnAssemblyStaysLinkedWhileAnyOfItsLinksIsActive) {
    loadMachine(*engine, writeCfg("links.cfg", {"Holder", "Gripper", "Part,PLC_L=MW2/Gripper,PLC_L=MW4/Gripper"}),
                {{"Holder", {0, 0, 0, 5, 5, 5}}, {"Gripper", {10, 0, 0, 5, 5, 5}}, {"Part", {20, 0, 0, 5, 5, 5}}},
                std::vector<u8>(64, 0));
    engine->DoSimulation();
    const LtAssembly part = node("Part")->Assembly, gripper = node("Gripper")->Assembly;
    // Read while both link words are 0, so this is the parent the part must return to once the
    // last link ends.
    const LtAssembly original = LiViAssemblyGetParent(part);
    // Both links belong to the one Part node, and each has its own entry.
    ASSERT_EQ(engine->LinkedObjects.size(), 2u);
    putW(image(), 2, 1);
    engine->DoSimulation();
    EXPECT_EQ(LiViAssemblyGetParent(part), gripper);
    putW(image(), 4, 1);
    engine->DoSimulation();
    putW(image(), 2, 0);  // the first link ends, the second still holds it
    engine->DoSimulation();
    EXPECT_EQ(LiViAssemblyGetParent(part), gripper);
    putW(image(), 4, 0);
    engine->DoSimulation();
    EXPECT_EQ(LiViAssemblyGetParent(part), original);
}

TEST_F(SimEngine, VisibleObjectsFollowTheirValueAndAForcedRefreshAppliesEveryOne) {
    loadMachine(*engine, writeCfg("doors.cfg", {"Door,PLC_V=MW6", "Lid,PLC_V=MW8"}),
                {{"Door", {0, 0, 0, 5, 5, 5}}, {"Lid", {10, 0, 0, 5, 5, 5}}}, std::vector<u8>(64, 0));
    putW(image(), 8, 1);
    // UpdateVisibleObjects is called directly instead of through a cycle, because its return value
    // tells whether the refresh applied anything.
    EXPECT_TRUE(engine->UpdateVisibleObjects()) << "the first refresh applies every one";
    const LtSessionPrim door = solidOf("Door"), lid = solidOf("Lid");
    EXPECT_TRUE(shown(*engine, lid));
    EXPECT_FALSE(shown(*engine, door)) << "its value reads 0 from the first cycle";
    EXPECT_FALSE(engine->UpdateVisibleObjects()) << "nothing changed";
    putW(image(), 6, 1);
    EXPECT_TRUE(engine->UpdateVisibleObjects()) << "the door's value changed";
    EXPECT_TRUE(shown(*engine, door));
    putW(image(), 6, 0);
    // This applies the 0 first, so no change is pending and the true result below can come from
    // the forced flag alone.
    engine->UpdateVisibleObjects();
    engine->ForceVisibleObjectsRefresh = true;
    EXPECT_TRUE(engine->UpdateVisibleObjects());
    EXPECT_FALSE(shown(*engine, door)) << "value 0 applied by the forced refresh";
    EXPECT_TRUE(shown(*engine, lid));
    EXPECT_FALSE(engine->ForceVisibleObjectsRefresh);
}

// The probe spans x 30..34 and the stock ends at x = 31, so they overlap by 1 mm. MB30 switches
// the count and MB31 receives it.
TEST_F(SimEngine, StocksTouchCountsTheSolidsTouchingEveryStock) {
    loadMill("", {0, 0, 0}, {"Probe,PLC_F=STOCKS_TOUCH/RMB30/WMB31"}, {{"Probe", {30, 2, 2, 4, 4, 4}}});
    // 9 is neither of the expected results, so reading 1 afterwards proves that the count was
    // written.
    putB(image(), 31, 9);
    putB(image(), 30, 1);
    engine->DoSimulation();
    EXPECT_EQ(image()[31], 1) << "the probe touches the stock";
    putB(image(), 30, 0);
    engine->DoSimulation();
    EXPECT_EQ(image()[31], 0) << "a change to 0 writes the count as 0";
}
