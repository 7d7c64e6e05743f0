// Tools: the flat, ball and bull-nose primitives with their facet
// tolerances, PLC sizes, interaction, the polygon tool made from the model
// solid, the profile tool, hiding and showing, and release.
#include "KitGeomTypes.h"
#include "ObjFixture.h"
#include "Tool.h"

using namespace ZemoKit;
using ZemoGph::SessionPrimData;
using ZemoGph::Tool;
using ZemoGph::ToolType;

namespace {

// Tools are described by radius and length, unlike the boxes of the other fixtures. The helpers
// set these up without building a solid.
class ObjTool : public ObjKit {
protected:
    std::unique_ptr<Tool> tool(double radius, double length, ToolType type = ToolType::FlatEnd) {
        auto t = std::make_unique<Tool>(viewLock);
        t->Radius = radius;
        t->Length = length;
        t->Type = type;
        return t;
    }
    // s starts at 0, so a call that fails to write it is read as not selected.
    static bool selected(LtSessionPrim sp) {
        u32 s = 0;
        LiViToolGetSelected(sp, &s);
        return s != 0;
    }
    // The divider is fixed at 1, so the tool sees the raw value.
    static void setAddress(ZemoMem::MemoryAddress& a, i32 value) {
        a.Enabled = true;
        a.Type = ZemoMem::MemType::DWord;
        a.ActVal = value;
        a.Kdiv = 1;
    }
};

}  // namespace

TEST_F(ObjTool, FacetToleranceOfThePrimitives) {
    struct Case {
        ToolType type;
        double radius, tollerance, want;
    } cases[] = {
        {ToolType::FlatEnd, 60, 0, 0.6},  {ToolType::FlatEnd, 10, 0, 1.0},   {ToolType::FlatEnd, 10, 0.02, 0.2},
        {ToolType::BallEnd, 50, 0, 0.5},  {ToolType::BallEnd, 49, 0, 4.9},   {ToolType::BullNose, 8, 0, 0.8},
        {ToolType::BullNose, 60, 0.05, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.type) << " radius " << c.radius);
        auto t = tool(c.radius, 40, c.type);
        // The default has to be 0, since that value means the factor is chosen by the radius.
        EXPECT_EQ(t->Tollerance, 0);  // a tool's own default
        t->Tollerance = c.tollerance;
        t->Create(viewport, session);
        ASSERT_TRUE(t->SessionSolid);
        double tol = 0;
        LiViSolidGetFacetTolerance(t->SessionSolid, &tol);
        EXPECT_NEAR(tol, c.want, 1e-12);
        EXPECT_TRUE(selected(t->SessionSolid));
    }
}

// The corner radius is a quarter of the tool radius: 8 / 4 = 2. The flat tip then reaches out to 8
// - 2 = 6, and the full radius begins at height 2.
TEST_F(ObjTool, BullNoseHasAQuarterRadiusCorner) {
    auto t = tool(8, 30, ToolType::BullNose);
    t->Create(viewport, session);
    kitgeom::Mesh m;
    ASSERT_EQ(kitPrimitiveMesh(t->Solid, &m), kLtStatusSuccess);
    double tipRadius = 0, shankRadius = 0;
    for (const kitgeom::Vec3& v : m.vertices) {
        // Distance from the tool axis, which is the Z axis of the primitive's own frame.
        double rho = std::hypot(v.x, v.y);
        if (std::abs(v.z) < 1e-9) tipRadius = std::max(tipRadius, rho);
        // Looks above 2.5 to stay clear of the corner, which ends at height 2.
        if (v.z > 2.5) shankRadius = std::max(shankRadius, rho);
    }
    EXPECT_NEAR(tipRadius, 6, 1e-6);  // flat tip out to radius - corner
    EXPECT_NEAR(shankRadius, 8, 1e-6);
}

// Besides bad sizes, being hidden also stops Create. A polygon tool has no shape that follows from
// radius and length, so Create leaves it to CreateFromSolid and CreateFromProfile.
TEST_F(ObjTool, NoSolidForBadSizesHiddenOrPolygonType) {
    struct Case {
        double radius, length;
        bool visible;
        ToolType type;
    } cases[] = {{0, 10, true, ToolType::FlatEnd},
                 {5, 0, true, ToolType::BallEnd},
                 {-5, 10, true, ToolType::FlatEnd},
                 {5, 10, false, ToolType::FlatEnd},
                 {5, 10, true, ToolType::Polygon}};
    for (const Case& c : cases) {
        auto t = tool(c.radius, c.length, c.type);
        t->Visible = c.visible;
        t->Create(viewport, session);
        EXPECT_FALSE(t->Solid);
        EXPECT_FALSE(t->SessionSolid);
    }
}

TEST_F(ObjTool, SizesFromThePlcAreDiameterAndLength) {
    auto t = tool(3, 7);
    // This reads the addresses into the fields and builds nothing. The solid follows with Update.
    t->GetDynamicSize();  // no address: the sizes stay
    EXPECT_EQ(t->Radius, 3);
    EXPECT_EQ(t->Length, 7);
    // X carries a diameter, so 20 becomes a radius of 10. Z carries the length unchanged.
    setAddress(t->RuntimeSizes.X, 20);
    setAddress(t->RuntimeSizes.Y, 99);  // not used
    setAddress(t->RuntimeSizes.Z, 40);
    t->GetDynamicSize();
    EXPECT_EQ(t->Radius, 10);
    EXPECT_EQ(t->Length, 40);
    t->Update(viewport, session);
    ASSERT_TRUE(t->SessionSolid);
    const LtBounds b = bounds(t->SessionSolid);
    expectBounds(b, {-10, 10, -10, 10, 0, 40}, 1.0);  // faceted at 1.0 for radius 10
    // Facets shorten just the round side. The flat ends at 0 and 40 are exact and are compared
    // without the wide tolerance.
    EXPECT_DOUBLE_EQ(b[4], 0);
    EXPECT_DOUBLE_EQ(b[5], 40);
}

// The mirror image of the stock's rules: without groups a tool is set to IGNORE against fixtures
// and other tools, and the rule towards stocks stays unset in every case.
TEST_F(ObjTool, InteractionFollowsTheCollisionGroups) {
    struct Case {
        i32 g1, g2;
        u32 want;
    } cases[] = {{0, 0, LI_MW_INTERACT_IGNORE}, {1, 0, LI_MW_INTERACT_CLASH_CONTINUE}, {0, 3, LI_MW_INTERACT_CLASH_CONTINUE}};
    for (const Case& c : cases) {
        auto t = tool(5, 20);
        t->CollisionGroup1 = c.g1;
        t->CollisionGroup2 = c.g2;
        t->Create(viewport, session);
        SessionPrimData* r = SessionPrimData::GetSessionPrimData(t->SessionSolid);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->IsTool);
        EXPECT_FALSE(r->IsStock);
        EXPECT_EQ(interaction(t->SessionSolid, kLiSolidFixture), c.want);
        EXPECT_EQ(interaction(t->SessionSolid, kLiSolidTool), c.want);
        EXPECT_EQ(interaction(t->SessionSolid, kLiSolidStock), LI_MW_INTERACT_UNKNOWN);
    }
}

TEST_F(ObjTool, PositionAlongTheDummyAxesAndNegativeLength) {
    LtAssembly a = assembly();
    LtSessionPrim d = dummy(a, {0, 0, 0});
    // The dummy's Z is the tool axis, so the tool's own Z positions and lengths run along world X
    // here.
    LiViSolidSetAxes(d, {0, 0, 1}, {1, 0, 0});  // tool axis along world X
    auto t = tool(5, 20);
    t->SetAssembly(a);
    t->DummySolid = d;
    setAddress(t->RuntimePosition.Z, 10);
    // The negative prefix moves the tool back by its length of 20 along its axis: 10 - 20 = -10.
    t->RuntimeSizes.Z.NegPrefix = true;
    t->Create(viewport, session);
    LtPoint x, z;
    LiViSolidGetAxes(t->SessionSolid, &x, &z);
    expectPoint(z, {1, 0, 0});
    // 10 along the tool axis, then back by the length.
    expectPoint(position(t->SessionSolid), {-10, 0, 0});
    expectPoint(position(d), {10, 0, 0});  // the dummy takes the position without it
    EXPECT_TRUE(inAssembly(a, t->SessionSolid));
    EXPECT_TRUE(inAssembly(a, d));
}

// The model solid of the node becomes a polygon tool of its shape, in the
// world place the model had; the model solid, its record and its clash marks
// are gone.
TEST_F(ObjTool, PolygonToolFromTheModelKeepsItsWorldPlace) {
    LtAssembly a = assembly();
    LtSessionPrim d = dummy(a, {0, 0, 0});
    // The centre of this model is (20, 30, 50), which is where the dummy is expected at the end.
    LtSessionPrim model = modelSolid(a, {10, 30, 20, 40, 30, 70});
    LtSessionPrim other = solid({}, {0, 1, 0, 1, 0, 1});
    // Gives another solid a clash mark for the model, so the test can see it removed when the
    // model is released.
    SessionPrimData::GetSessionPrimData(other)->AddSolidToClashList(model);
    // Counted with the model still present. One solid goes and one comes, so the number must be
    // the same afterwards.
    const u32 solidsBefore = kitLiveObjects(KitKind::SessionPrim);

    // Radius and length are zero because the shape comes from the model alone.
    auto t = tool(0, 0);
    t->SetAssembly(a);
    t->DummySolid = d;
    ASSERT_TRUE(t->CreateFromSolid(session));
    // The type has to change, so that a later Create does not try to build the tool from its
    // radius and length.
    EXPECT_EQ(t->Type, ToolType::Polygon);
    ASSERT_TRUE(t->SessionSolid);
    expectBounds(bounds(t->SessionSolid), {10, 30, 20, 40, 30, 70}, 1e-5);
    EXPECT_TRUE(selected(t->SessionSolid));
    EXPECT_TRUE(inAssembly(a, t->SessionSolid));
    EXPECT_FALSE(inAssembly(a, model));
    EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), solidsBefore);  // the model's solid replaced by the tool's
    EXPECT_TRUE(SessionPrimData::GetSessionPrimData(other)->SolidsInClash.empty());
    // The dummy moves to the middle of the model's bounds: (10 + 30) / 2, (20 + 40) / 2 and (30 +
    // 70) / 2.
    expectPoint(position(d), {20, 30, 50});
    EXPECT_TRUE(SessionPrimData::GetSessionPrimData(t->SessionSolid)->IsTool);

    // Two refusals: an assembly that holds no model solid, and no assembly at all.
    auto none = tool(0, 0);
    none->SetAssembly(assembly());
    EXPECT_FALSE(none->CreateFromSolid(session));  // no model solid
    auto noAssembly = tool(0, 0);
    EXPECT_FALSE(noAssembly->CreateFromSolid(session));
}

// RevertZ turns the tool axis round at the dummy's place. From z 100 a tool of length 20 reaches
// up to 120, or down to 80 when reverted.
TEST_F(ObjTool, ProfileToolWithRevertZ) {
    struct Case {
        bool revert;
        LtPoint z;
        LtBounds want;
    } cases[] = {{false, {0, 0, 1}, {-5, 5, -5, 5, 100, 120}}, {true, {0, 0, -1}, {-5, 5, -5, 5, 80, 100}}};
    for (const Case& c : cases) {
        LtAssembly a = assembly();
        LtSessionPrim d = dummy(a, {0, 0, 0});
        LiViSolidSetPosition(d, {0, 0, 100});
        auto t = tool(0, 0);
        t->SetAssembly(a);
        t->DummySolid = d;
        t->RevertZ = c.revert;
        // Half of the tool's outline, from the axis out to radius 5, up to 20 and back to the
        // axis. Turned about the axis it gives a cylinder.
        t->Profile = LiProfileCreate({0, 0});
        LiProfileAddLine(t->Profile, {5, 0}, 0);
        LiProfileAddLine(t->Profile, {5, 20}, 0);
        LiProfileAddLine(t->Profile, {0, 20}, 0);
        ASSERT_TRUE(t->CreateFromProfile(session));
        // A successful call uses the profile up: the handle is emptied and the profile freed, so
        // it cannot be freed again by Dispose.
        EXPECT_FALSE(t->Profile);
        EXPECT_EQ(kitLiveObjects(KitKind::Profile), 0u);
        EXPECT_EQ(t->Type, ToolType::Polygon);
        LtPoint x, z;
        LiViSolidGetAxes(t->SessionSolid, &x, &z);
        expectPoint(z, c.z);
        expectBounds(bounds(t->SessionSolid), c.want, 0.2);
        EXPECT_TRUE(selected(t->SessionSolid));
        EXPECT_TRUE(inAssembly(a, t->SessionSolid));
    }
    auto t = tool(0, 0);
    EXPECT_FALSE(t->CreateFromProfile(session));  // no profile
}

TEST_F(ObjTool, HideAndShow) {
    LtAssembly a = assembly();
    LtSessionPrim d = dummy(a, {0, 0, 0});
    // A tool of fixed sizes keeps its solid while hidden.
    auto fixed = tool(5, 20);
    fixed->SetAssembly(a);
    fixed->DummySolid = d;
    fixed->Create(viewport, session);
    LtSessionPrim sp = fixed->SessionSolid;
    LtSessionPrim other = solid({}, {0, 1, 0, 1, 0, 1});
    // The marks are set in both directions, as a clash between two solids would leave them.
    SessionPrimData::GetSessionPrimData(sp)->AddSolidToClashList(other);
    SessionPrimData::GetSessionPrimData(other)->AddSolidToClashList(sp);

    // Hiding deselects the tool and clears its clash marks, but with fixed sizes the same solid is
    // kept and can be shown again without a rebuild.
    fixed->SetVisible(viewport, session, false);
    EXPECT_FALSE(fixed->Visible);
    EXPECT_EQ(fixed->SessionSolid, sp);
    EXPECT_FALSE(selected(sp));
    // Hidden, it stays in its assembly (it follows its parent) and is not drawn.
    EXPECT_TRUE(inAssembly(a, sp));
    LtData shown;
    ASSERT_EQ(LiMWViewportGetSessPrimProperty(viewport, sp, kLiPropViewportVisible, &shown), kLtStatusSuccess);
    EXPECT_FALSE(shown.value.boolean);
    // A hidden tool must not leave the other solid marked as clashing.
    EXPECT_TRUE(SessionPrimData::GetSessionPrimData(other)->SolidsInClash.empty());
    // Asking for the state it already has changes nothing, and the handle stays the same.
    fixed->SetVisible(viewport, session, false);  // no change
    EXPECT_EQ(fixed->SessionSolid, sp);
    fixed->SetVisible(viewport, session, true);
    EXPECT_TRUE(fixed->Visible);
    EXPECT_EQ(fixed->SessionSolid, sp);
    EXPECT_TRUE(selected(sp));
    EXPECT_TRUE(inAssembly(a, sp));

    // A tool with PLC sizes is released while hidden and made again when shown.
    auto plc = tool(0, 0);
    plc->SetAssembly(a);
    // A diameter of 12 and a length of 30, so the tool has no usable size until Update has read
    // the addresses.
    setAddress(plc->RuntimeSizes.X, 12);
    setAddress(plc->RuntimeSizes.Z, 30);
    plc->Update(viewport, session);
    ASSERT_TRUE(plc->SessionSolid);
    // Counted with this tool's primitive included, so hiding must lower it by exactly one.
    const u32 prims = kitLiveObjects(KitKind::Primitive);
    plc->SetVisible(viewport, session, false);
    EXPECT_FALSE(plc->SessionSolid);
    EXPECT_FALSE(plc->Solid);
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), prims - 1);
    plc->Create(viewport, session);  // the cycle cannot make a hidden tool
    EXPECT_FALSE(plc->SessionSolid);
    // The size changes while there is no solid. Showing the tool reads the address again, so it
    // comes back with radius 16 / 2 = 8 and not the old 6.
    setAddress(plc->RuntimeSizes.X, 16);
    plc->SetVisible(viewport, session, true);
    ASSERT_TRUE(plc->SessionSolid);
    EXPECT_EQ(plc->Radius, 8);
    EXPECT_TRUE(selected(plc->SessionSolid));
    EXPECT_TRUE(inAssembly(a, plc->SessionSolid));
}

TEST_F(ObjTool, DisposeFreesTheSolidAndAHeldProfile) {
    {
        auto t = tool(5, 20);
        t->Create(viewport, session);
        // This profile is set after Create and never turned into a solid, so Dispose is the step
        // that has to free it.
        t->Profile = LiProfileCreate({0, 0});
        t->Dispose();
        EXPECT_FALSE(t->SessionSolid);
        EXPECT_FALSE(t->Profile);
        t->Dispose();
    }
    {
        auto t = tool(5, 20, ToolType::BallEnd);
        t->Visible = true;
        t->Create(viewport, session);
        // With fixed sizes the hidden tool still holds its solid, so the destructor has something
        // to release although nothing is shown.
        t->SetVisible(viewport, session, false);
    }  // destroyed hidden, never disposed
    // Read after both blocks, so the counts cover the disposed tool and the one that was just
    // destroyed.
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 0u);
    EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), 0u);
    EXPECT_EQ(kitLiveObjects(KitKind::Profile), 0u);
    EXPECT_EQ(SessionPrimData::liveRecords(), 0u);
}
