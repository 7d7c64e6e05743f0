// Runtime objects (boxes and cylinders following PLC sizes and positions),
// linked objects moving them under another parent, id places, and the
// special functions.
#include "IdObject.h"
#include "LinkedObject.h"
#include "ObjFixture.h"
#include "RuntimeObject.h"
#include "SpecialFunctionObject.h"
#include "Stock.h"
#include "Tool.h"
#include "VisibleObject.h"

using namespace ZemoKit;
using ZemoGph::RuntimeObject;
using ZemoGph::SessionPrimData;

namespace {

// The helpers only fill in fields. Nothing is built until a test calls Create or Update, so flags,
// sizes and addresses can still be changed after using them.
class ObjRuntime : public ObjKit {
protected:
    // The object shares the fixture's viewLock. The caller owns it through the unique_ptr, and its
    // destructor releases whatever it has built when the test scope ends.
    std::unique_ptr<RuntimeObject> box(double dx, double dy, double dz) {
        auto o = std::make_unique<RuntimeObject>(viewLock);
        o->Dx = dx;
        o->Dy = dy;
        o->Dz = dz;
        return o;
    }
    // Fills an address as if a value had already arrived from the PLC, so no connection is needed.
    // The object sees value divided by kdiv: 1000 with a kdiv of 10 is read as 100.
    static void setAddress(ZemoMem::MemoryAddress& a, i32 value, double kdiv = 1) {
        a.Enabled = true;
        a.Type = ZemoMem::MemType::DWord;
        a.ActVal = value;
        a.Kdiv = kdiv;
    }
};

}  // namespace

// A cylinder needs just one diameter: Create copies the given one over a zero one. Both {40, 0}
// and {0, 40} end with Dx and Dy at 40, so the object's own fields change too, not just the solid.
TEST_F(ObjRuntime, CylinderTakesTheOneDiameterGiven) {
    struct {
        double dx, dy;
    } cases[] = {{40, 0}, {0, 40}, {40, 40}};
    for (auto c : cases) {
        auto o = box(c.dx, c.dy, 30);
        o->IsCylinder = true;
        o->Create(viewport, session);
        ASSERT_TRUE(o->SessionSolid);
        EXPECT_EQ(o->Dx, 40);
        EXPECT_EQ(o->Dy, 40);
        // The bounds start at 0, so an uncentred cylinder has the corner of its enclosing box at
        // the position and its axis at (20, 20). The wide tolerance leaves room for a round side
        // whose extents miss 0 and 40 slightly.
        expectBounds(bounds(o->SessionSolid), {0, 40, 0, 40, 0, 30}, 0.25);
        LtData flag;
        // The status is asserted first because flag holds nothing meaningful when the property
        // could not be read.
        ASSERT_EQ(LiSessionPrimGetProperty(o->SessionSolid, kLiPropCylinderFlag, &flag), kLtStatusSuccess);
        EXPECT_EQ(flag.type, kLtBoolean);
        EXPECT_EQ(flag.value.boolean, 0);
    }
}

// One bad size is enough, and a negative one counts like zero. For a cylinder, {0, 0, 10} has no
// diameter to copy to the other side, and {40, 0, 0} gets its second diameter but still lacks a
// height.
TEST_F(ObjRuntime, ASizeOfZeroOrLessMakesNoSolid) {
    struct {
        double dx, dy, dz;
        bool cylinder;
    } cases[] = {{0, 10, 10, false}, {10, -1, 10, false}, {10, 10, 0, false}, {0, 0, 10, true}, {40, 0, 0, true}};
    for (auto c : cases) {
        auto o = box(c.dx, c.dy, c.dz);
        o->IsCylinder = c.cylinder;
        o->Create(viewport, session);
        // Both handles must stay empty, so that later code can test either one to learn that there
        // is nothing to show or collide with.
        EXPECT_FALSE(o->Solid);
        EXPECT_FALSE(o->SessionSolid);
    }
    // The objects of the loop are already destroyed here, so a count above zero would mean a
    // primitive that was made and then lost by its owner.
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 0u);
}

// The quarter turn swaps the extents of 10 and 20, and MPosX carries the centre from x 5 to 105. A
// turn about the corner instead would give x 80 to 100 and y 0 to 10.
TEST_F(ObjRuntime, ModelRotationTurnsTheBoxAboutItsCentre) {
    auto o = box(10, 20, 30);
    o->MRotZ = 90;
    o->MPosX = 100;
    o->Create(viewport, session);
    // Turned about its centre (5, 10, 15): x spans 20 and y spans 10 around it.
    expectBounds(bounds(o->SessionSolid), {105 - 10, 105 + 10, 10 - 5, 10 + 5, 0, 30});
}

// Centring flags and the size addresses' prefixes decide where the box lies
// around its position; the position follows the PLC value, its divider, its
// range and the offset.
TEST_F(ObjRuntime, PositionAlignmentTable) {
    // Centring and the percent prefix both shift the box back by half its size: a Dx of 10 gives
    // -5 to 5. The negative prefix shifts it by the whole size: a Dz of 30 gives -30 to 0. With
    // both on one axis the half shift is used, giving -15 to 15.
    struct Case {
        const char* name;
        bool cx, cy, cz;
        bool percentX, negZ;
        LtBounds want;
    } cases[] = {
        {"plain", false, false, false, false, false, {0, 10, 0, 20, 0, 30}},
        {"centred x", true, false, false, false, false, {-5, 5, 0, 20, 0, 30}},
        {"centred y z", false, true, true, false, false, {0, 10, -10, 10, -15, 15}},
        {"percent x", false, false, false, true, false, {-5, 5, 0, 20, 0, 30}},
        {"negative z", false, false, false, false, true, {0, 10, 0, 20, -30, 0}},
        {"centred wins over negative", false, false, true, false, true, {0, 10, 0, 20, -15, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = box(10, 20, 30);
        o->Cx = c.cx;
        o->Cy = c.cy;
        o->Cz = c.cz;
        // The test enables no size address, so the sizes stay as given to box() and the prefixes
        // affect the placement alone.
        o->RuntimeSizes.X.PercentPrefix = c.percentX;
        o->RuntimeSizes.Z.NegPrefix = c.negZ;
        o->Create(viewport, session);
        expectBounds(bounds(o->SessionSolid), c.want);
    }
    auto o = box(10, 20, 30);
    setAddress(o->RuntimePosition.X, 1000, 10);  // 100
    // With the range 0 to 200 the raw value is scaled by the largest signed 32-bit number: 16383 /
    // 2147483647 * 200 is about 0.0015, so the box starts just above y 0.
    setAddress(o->RuntimePosition.Y, 16383);      // a range maps the raw value
    o->RuntimePosition.Y.SetDividerForRange();
    ASSERT_TRUE(o->PositionRanges.Y.Set("0:200"));
    // The offset is added without any address on Z: the box of height 30 then lies from 7 to 37.
    o->Oz = 7;
    o->Create(viewport, session);
    expectBounds(bounds(o->SessionSolid), {100, 110, 16383.0 / 2147483647.0 * 200, 16383.0 / 2147483647.0 * 200 + 20, 7, 37});
    // Create writes the position it read from the address back into Px, so the field shows the
    // value in use.
    EXPECT_EQ(o->Px, 100);
}

// With ParentDirAndPos set, the solid takes both its axes and its base position from DummySolid,
// and the object's own shifts are then applied on top.
TEST_F(ObjRuntime, DirectionAndPositionFromTheDummy) {
    LtAssembly a = assembly();
    LtSessionPrim d = dummy(a, {0, 0, 0});
    // The axes are passed as X and Z, and Y follows as Z cross X. Here that makes the local Y
    // point along world -X.
    LiViSolidSetAxes(d, {0, 1, 0}, {0, 0, 1});  // X along world Y
    LiViSolidSetPosition(d, {10, 0, 0});
    auto o = box(10, 20, 30);
    // The assembly has to be set before Create, which is the step that puts the new solid into it.
    o->SetAssembly(a);
    o->DummySolid = d;
    o->ParentDirAndPos = true;
    o->Cx = true;
    o->Px = 0;
    o->NoRotOz = 3;
    o->Create(viewport, session);
    LtPoint x, z;
    LiViSolidGetAxes(o->SessionSolid, &x, &z);
    expectPoint(x, {0, 1, 0});
    expectPoint(z, {0, 0, 1});
    // Centred along its X (world Y): 5 back along it; 3 up, not turned.
    expectPoint(position(o->SessionSolid), {10, -5, 3});
    EXPECT_TRUE(inAssembly(a, o->SessionSolid));
}

// An object is passive just when both collision groups are zero. One group above zero, whichever
// it is, makes it take part in collisions.
TEST_F(ObjRuntime, InteractionFollowsTheCollisionGroups) {
    struct Case {
        i32 g1, g2;
        bool passive;
    } cases[] = {{0, 0, true}, {1, 0, false}, {0, 2, false}};
    for (const Case& c : cases) {
        auto o = box(10, 10, 10);
        o->CollisionGroup1 = c.g1;
        o->CollisionGroup2 = c.g2;
        o->HiddenNoCollision = true;
        o->Create(viewport, session);
        // The settings are kept in two places that must agree: the record attached to the session
        // solid, read here, and the kit's own passive property, read further down.
        SessionPrimData* r = SessionPrimData::GetSessionPrimData(o->SessionSolid);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->Passive, c.passive);
        EXPECT_EQ(r->CollisionGroup1, c.g1);
        EXPECT_EQ(r->CollisionGroup2, c.g2);
        EXPECT_TRUE(r->HiddenNoCollision);
        LtData passive;
        LiSessionPrimGetProperty(o->SessionSolid, kLiPropPassive, &passive);
        EXPECT_EQ(passive.value.boolean != 0, c.passive);
        // A passive object gets no interaction rule at all and stays at UNKNOWN, whereas stocks
        // and tools without groups are set to IGNORE against fixtures. An active object has the
        // same rule for all three kinds.
        for (u32 kind : {kLiSolidStock, kLiSolidFixture, kLiSolidTool})
            EXPECT_EQ(interaction(o->SessionSolid, kind), c.passive ? LI_MW_INTERACT_UNKNOWN : LI_MW_INTERACT_CLASH_CONTINUE);
    }
}

// Linked while the new parent's dummy centre is at z 100, the parent then
// moves to 150: the object's position gains 50, kept after the link ends
// until a rebuild clears it.
TEST_F(ObjRuntime, LinkDisplacementFollowsTheNewParent) {
    LtAssembly original = assembly();
    LtAssembly newParent = assembly();
    // This dummy's centre is the reference for the link: its place at the moment of linking is
    // stored, and later moves are measured from there.
    dummy(newParent, {0, 0, 100});
    // The linked assembly starts as a child of the original parent, which is where ending the link
    // has to return it.
    LtAssembly a = assembly(original);
    LtSessionPrim d = dummy(a, {0, 0, 0});
    auto o = box(10, 10, 10);
    o->SetAssembly(a);
    o->DummySolid = d;
    o->Create(viewport, session);
    expectPoint(position(o->SessionSolid), {0, 0, 0});

    ZemoGph::LinkedObject link;
    link.Assembly = a;
    link.OriginalParentAssembly = original;
    link.NewParentAssembly = newParent;
    // Linking changes the parent and stores the start position in the record of the object's own
    // dummy. It must come before the axis moves: taken afterwards, the start would be 150 and the
    // displacement 0.
    link.SetLink(true);
    EXPECT_EQ(LiViAssemblyGetParent(a), newParent);
    expectPoint(SessionPrimData::GetSessionPrimData(d)->LinkStartPosition, {0, 0, 100});

    LtMachineAxis axis = LiViLinearAxisCreate(newParent, {}, {0, 0, 1}, -1000, 1000, 0);
    // The axis carries the new parent and its dummy from z 100 to 150, so the displacement is 150
    // - 100 = 50.
    LiViMachineAxisSetValue(axis, 50);
    // The object's place is worked out again here, so this call has to follow the axis move for
    // the displacement to show.
    o->UpdatePosition();
    expectPoint(position(o->SessionSolid), {0, 0, 50});

    link.SetLink(false);
    EXPECT_EQ(LiViAssemblyGetParent(a), original);
    // The parent is the original one again, so a displacement worked out afresh would be lost. The
    // unchanged 50 shows that the last value is remembered.
    o->UpdatePosition();
    expectPoint(position(o->SessionSolid), {0, 0, 50});

    o->RepositionOnUpdate = false;  // a rebuild without repositioning keeps it
    o->Update(viewport, session);
    expectPoint(position(o->SessionSolid), {0, 0, 50});
    // With repositioning on, Update drops the remembered displacement before it builds, and the
    // object returns to its plain position at z 0.
    o->RepositionOnUpdate = true;
    o->Update(viewport, session);
    expectPoint(position(o->SessionSolid), {0, 0, 0});
    // The test made the axis itself, so it also has to destroy it.
    LiViMachineAxisDestroy(axis);
}

TEST_F(ObjRuntime, UpdateRebuildsFromThePlcSizesAndKeepsVisibility) {
    LtAssembly a = assembly();
    auto o = box(10, 10, 10);
    o->SetAssembly(a);
    // Only X gets an address. One enabled size is enough for IsRuntimeDefined, and Y and Z keep
    // the sizes given to box().
    setAddress(o->RuntimeSizes.X, 40);
    EXPECT_TRUE(o->IsRuntimeDefined());
    o->Create(viewport, session);
    LtSessionPrim first = o->SessionSolid;
    // The solid is hidden directly in the viewport and o->Visible is not touched. Update must
    // therefore read the state from the old solid before releasing it, or the rebuilt one would
    // appear again.
    LiMWViewportSetSessPrimProperty(viewport, first, kLiPropViewportVisible, LtData::ofBoolean(false));
    o->Update(viewport, session);
    // The old handle is kept for this comparison alone. Its solid is released by Update, so it
    // must not be used for anything else.
    EXPECT_NE(o->SessionSolid, first);
    EXPECT_FALSE(o->Visible);
    expectBounds(bounds(o->SessionSolid), {0, 40, 0, 10, 0, 10});
    LtData v;
    // The visibility belongs to each session solid, so a rebuilt solid has to be given the hidden
    // state again.
    LiMWViewportGetSessPrimProperty(viewport, o->SessionSolid, kLiPropViewportVisible, &v);
    EXPECT_EQ(v.value.boolean, 0);
    EXPECT_TRUE(inAssembly(a, o->SessionSolid));
    EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), 1u);  // the new solid, nothing of the old
}

TEST_F(ObjRuntime, DisposeFreesEverythingOnceAndDestructionToo) {
    LtAssembly a = assembly();
    // The counts are taken before anything is built, so the checks below compare differences and
    // do not depend on what the fixture itself holds.
    u32 prims = kitLiveObjects(KitKind::Primitive);
    u32 solids = kitLiveObjects(KitKind::SessionPrim);
    {
        auto o = box(10, 10, 10);
        o->SetAssembly(a);
        o->Create(viewport, session);
        EXPECT_EQ(kitLiveObjects(KitKind::Primitive), prims + 1);
        EXPECT_EQ(SessionPrimData::liveRecords(), 1u);
        o->Dispose();
        EXPECT_TRUE(o->IsDisposed());
        EXPECT_FALSE(o->SessionSolid);
        // Disposing twice must be harmless, because an object can be reached from more than one
        // list.
        o->Dispose();
        EXPECT_EQ(kitLiveObjects(KitKind::Primitive), prims);
        EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), solids);
        EXPECT_EQ(SessionPrimData::liveRecords(), 0u);
    }
    {
        auto o = box(10, 10, 10);
        o->IsCylinder = true;
        o->Create(viewport, session);
    }  // never disposed: its destructor frees it
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), prims);
    EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), solids);
    // Making the cylinder must not leave a profile behind either.
    EXPECT_EQ(kitLiveObjects(KitKind::Profile), 0u);
    EXPECT_EQ(SessionPrimData::liveRecords(), 0u);
}

// Clash marks are lists of solid handles held in the records of other solids. If releasing a solid
// left its handle in such a list, that list would refer to something that no longer exists.
TEST_F(ObjRuntime, ReleasingAnObjectClearsTheClashMarksOfOthers) {
    auto o = box(10, 10, 10);
    o->CollisionGroup1 = 1;
    o->Create(viewport, session);
    LtSessionPrim other = solid({}, {0, 1, 0, 1, 0, 1});
    // This record goes away with the object's solid, so r must not be used after Dispose. The
    // record ro belongs to the other solid and stays valid.
    SessionPrimData* r = SessionPrimData::GetSessionPrimData(o->SessionSolid);
    SessionPrimData* ro = SessionPrimData::GetSessionPrimData(other);
    r->AddSolidToClashList(other);
    ro->AddSolidToClashList(o->SessionSolid);
    o->Dispose();
    EXPECT_TRUE(ro->SolidsInClash.empty());
}

// Either number alone makes the object fixed, provided it is above zero. Zero and -1 both count as
// no number.
TEST(ObjIdObject, IsFix) {
    struct {
        i32 tool, holder;
        bool fix;
    } cases[] = {{3, 0, true}, {0, 2, true}, {0, 0, false}, {-1, 0, false}};
    for (auto c : cases) {
        ZemoGph::IdObject id;
        id.FixToolNr = c.tool;
        id.FixHolderNr = c.holder;
        EXPECT_EQ(id.IsFix(), c.fix);
    }
}

TEST_F(ObjRuntime, IdObjectDisposesItsListsOnly) {
    // Shared pointers keep the objects alive after the IdObject is gone, so the test can still
    // look at their handles and see which were disposed.
    auto tool = std::make_shared<ZemoGph::Tool>(viewLock);
    tool->Radius = 5;
    tool->Length = 50;
    tool->Create(viewport, session);
    auto holder = std::make_shared<RuntimeObject>(viewLock);
    holder->Dx = holder->Dy = holder->Dz = 10;
    holder->Create(viewport, session);
    auto head = std::make_shared<RuntimeObject>(viewLock);
    head->Dx = head->Dy = head->Dz = 10;
    head->Create(viewport, session);
    {
        ZemoGph::IdObject id;
        id.Tools.push_back(tool);
        id.ToolHolders.push_back(holder);
        id.Head = head;
        // Dispose releases what the two lists hold and then empties them, but it leaves Head
        // alone.
        id.Dispose();
        EXPECT_TRUE(id.Tools.empty());
        EXPECT_TRUE(id.ToolHolders.empty());
    }
    EXPECT_FALSE(tool->SessionSolid);
    EXPECT_FALSE(holder->SessionSolid);
    EXPECT_TRUE(head->SessionSolid);  // the engine disposes the head itself
    tool->Dispose();                  // a second dispose (the engine's list) does nothing
    head->Dispose();
}

// The text must match exactly, including case: "load_mw" is not recognised. For unknown text the
// table sees None because each object is new and None is its starting type.
TEST(ObjSpecialFunction, SetType) {
    struct {
        const char* text;
        ZemoGph::SpecialFunctionType type;
    } cases[] = {{"STOCKS_TOUCH", ZemoGph::SpecialFunctionType::StocksTouch},
                 {"COLLISION_ENABLE", ZemoGph::SpecialFunctionType::CollisionEnable},
                 {"LOAD_MW", ZemoGph::SpecialFunctionType::LoadMW},
                 {"SAVE_MW", ZemoGph::SpecialFunctionType::SaveMW},
                 {"load_mw", ZemoGph::SpecialFunctionType::None},
                 {"", ZemoGph::SpecialFunctionType::None}};
    for (auto c : cases) {
        ZemoGph::SpecialFunctionObject f;
        f.SetType(c.text);
        EXPECT_EQ(f.Type, c.type) << c.text;
    }
    // Unknown text does not reset the type. A type that was set before stays in force, as SAVE_MW
    // does here.
    ZemoGph::SpecialFunctionObject f;
    f.SetType("SAVE_MW");
    f.SetType("OTHER");
    EXPECT_EQ(f.Type, ZemoGph::SpecialFunctionType::SaveMW);
}

// Value 0 takes the groups away from the assembly's solids and value 1 gives them back. The
// function's own memory fields hold one pair, so with several solids they show the last one
// handled: 5 and 0 from the second solid.
TEST_F(ObjRuntime, CollisionEnableTakesAndGivesBackEachSolidsGroups) {
    LtAssembly a = assembly();
    LtSessionPrim s1 = solid(a, {0, 1, 0, 1, 0, 1});
    LtSessionPrim s2 = solid(a, {2, 3, 0, 1, 0, 1});
    LtSessionPrim d = dummy(a, {0, 0, 0});
    auto* r1 = SessionPrimData::GetSessionPrimData(s1);
    auto* r2 = SessionPrimData::GetSessionPrimData(s2);
    auto* rd = SessionPrimData::GetSessionPrimData(d);
    r1->CollisionGroup1 = 1;
    r1->CollisionGroup2 = 2;
    r2->CollisionGroup1 = 5;
    rd->CollisionGroup1 = 9;
    ZemoGph::SpecialFunctionObject f;
    f.SetType("COLLISION_ENABLE");
    f.Assembly = a;
    // The repeated steps matter. A second 0 must not store the zeroed groups over the saved ones,
    // and a second 1 must not write emptied memory over the restored ones. Value 2 gives nothing
    // back. After value 1 the solids have 1, 2 and 5 again, so each solid's groups are kept apart
    // from the shared pair.
    struct Step {
        i32 value;
        i32 g1a, g2a, g1b, mem1, mem2;
    } steps[] = {{0, 0, 0, 0, 5, 0}, {0, 0, 0, 0, 5, 0}, {2, 0, 0, 0, 5, 0}, {1, 1, 2, 5, 0, 0}, {1, 1, 2, 5, 0, 0}};
    for (const Step& s : steps) {
        f.rAddress.ActVal = s.value;
        // This function works on the assembly alone, so it runs without a stock, viewport, session
        // or lock.
        f.PerformAction(nullptr, {}, {}, nullptr);
        EXPECT_EQ(r1->CollisionGroup1, s.g1a) << "value " << s.value;
        EXPECT_EQ(r1->CollisionGroup2, s.g2a);
        EXPECT_EQ(r2->CollisionGroup1, s.g1b);
        EXPECT_EQ(rd->CollisionGroup1, 9);  // dummies are left alone
        EXPECT_EQ(f.CollisionGroupMemory1, s.mem1);
        EXPECT_EQ(f.CollisionGroupMemory2, s.mem2);
    }
}

TEST_F(ObjRuntime, StocksTouchCountsTheTouchingSolids) {
    LtAssembly a = assembly();
    solid(a, {0, 10, 0, 10, 0, 10});
    solid(a, {50, 60, 0, 10, 0, 10});
    solid(a, {5, 15, 5, 15, 5, 15});
    ZemoGph::Stock stock(viewLock);
    // The stock fills 0 to 8 on each axis. It overlaps the solids starting at 0 and at 5, while
    // the one starting at x 50 is out of reach, so the count is 2.
    stock.Dx = stock.Dy = stock.Dz = 8;
    stock.Create(viewport, session);
    ZemoGph::SpecialFunctionObject f;
    f.SetType("STOCKS_TOUCH");
    f.Assembly = a;
    f.wAddress.Enabled = true;
    f.wAddress.ActVal = 0;
    f.PerformAction(&stock, {}, {}, nullptr);
    EXPECT_EQ(f.wAddress.ActVal, 2);
    f.PerformAction(&stock, {}, {}, nullptr);
    EXPECT_EQ(f.wAddress.ActVal, 4);  // added, the cycle zeroes it first
    // Without a stock there is nothing to compare, and the count stays as it was.
    f.PerformAction(nullptr, {}, {}, nullptr);
    EXPECT_EQ(f.wAddress.ActVal, 4);
    f.Type = ZemoGph::SpecialFunctionType::None;
    f.PerformAction(&stock, {}, {}, nullptr);
    EXPECT_EQ(f.wAddress.ActVal, 4);
}

// An object that was never set up has no assembly and no enabled address, and disposing it must
// work all the same.
TEST(ObjVisibleObject, HoldsNothing) {
    ZemoGph::VisibleObject v;
    EXPECT_FALSE(v.Assembly);
    EXPECT_FALSE(v.memAddress.Enabled);
    v.Dispose();
}
