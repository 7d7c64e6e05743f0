// Configuration keys applied through the kit: solid axes from vector keys
// (including the left-handed frame kept for stored files), turns and moves,
// node materials (a material replaced while a solid uses it stays alive for
// that solid), kit axes at their position, releasing assemblies and children
// (with and without a view lock), and a release that does not take the solid
// out of its assembly ending instead of looping.
#include "Kit.h"
#include "MCHTree.h"
#include "SessionPrimData.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ZemoKit;
using MachineTree::MCHTree;
using MachineTree::MCHTreeNode;
using ZemoGph::MachineConfiguration;
using ZemoGph::NodeMaterial;

namespace {

// Each test gets its own session from SetUp, and TearDown destroys it. Solids made by box() live
// in that session, while primitives and transforms that a test creates itself have to be destroyed
// by the test.
class CfgKit : public ::testing::Test {
protected:
    void SetUp() override { session_ = LiSessionCreate(7); }
    void TearDown() override { LiSessionDestroy(session_); }

    // A cube from 0 to 1 on each axis, so the bounds after a move or a turn can be worked out by
    // hand. It needs session_, so it can be called from SetUp onwards.
    LtSessionPrim box() {
        LtPrim p = LiPrimitiveCreateBoxSolid(LtBounds{0, 1, 0, 1, 0, 1}, kLiSolidFixture);
        return LiSessionAddPrim(session_, p);
    }
    // The tolerance absorbs the rounding of sines and cosines in turned axes. The index is printed
    // to show which component is off.
    static void expectNear(const LtPoint& a, const LtPoint& b) {
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << i;
    }
    LtSession session_;
};

// Two of the three vector keys are needed, and the missing direction comes from a cross product.
// In the first row 0/0/1 x 0/1/0 gives X = -1/0/0. In the second X x Y gives Z = 0/0/1. When X and
// Z are both given, Y is not used, as the 9/9/9 shows.
TEST_F(CfgKit, SolidAxesFromVectorKeys) {
    struct Case {
        const char* line;
        LtPoint x, z;
    };
    const Case cases[] = {
        {"N,VECTORY=0/1/0,VECTORZ=0/0/1", {-1, 0, 0}, {0, 0, 1}},  // Z x Y, as stored files expect
        {"N,VECTORX=1/0/0,VECTORY=0/1/0", {1, 0, 0}, {0, 0, 1}},
        {"N,VECTORX=0/1/0,VECTORZ=1/0/0,VECTORY=9/9/9", {0, 1, 0}, {1, 0, 0}},
        {"N,VECTORX=0/0/1", {1, 0, 0}, {0, 0, 1}},  // one vector: unchanged
    };
    for (const Case& c : cases) {
        // A new solid for each row, so the last row sees the default axes and not those set by the
        // row before.
        LtSessionPrim sp = box();
        MachineConfiguration cfg(c.line);
        cfg.SetSolidAxes(sp);
        LtPoint x{}, z{};
        ASSERT_EQ(LiViSolidGetAxes(sp, &x, &z), kLtStatusSuccess);
        expectNear(x, c.x);
        expectNear(z, c.z);
    }
}

TEST_F(CfgKit, RotateSessionSolidTurnsAboutItsOwnAxes) {
    LtSessionPrim sp = box();
    MachineConfiguration cfg("N,FIX_ROTZ=45,ADD_ROT_Z=45");
    // The fixed and the additional rotation add up: 45 + 45 = 90 degrees about Z, which takes the
    // X axis to 0/1/0 and leaves Z where it was.
    cfg.RotateSessionSolid(sp);
    LtPoint x{}, z{};
    LiViSolidGetAxes(sp, &x, &z);
    expectNear(x, {0, 1, 0});
    expectNear(z, {0, 0, 1});
    MachineConfiguration none("N,ADD_ROT_X=\"v\"");  // a variable counts as 0: nothing
    none.RotateSessionSolid(sp);
    LiViSolidGetAxes(sp, &x, &z);
    // The earlier turn is still in place, which shows that the call neither turned the solid nor
    // reset it.
    expectNear(x, {0, 1, 0});
    cfg.RotateSessionSolid(LtSessionPrim{});  // null: nothing
}

TEST_F(CfgKit, MovesAndTurnsOfPrimitives) {
    LtPrim p = LiPrimitiveCreateBoxSolid(LtBounds{0, 1, 0, 1, 0, 1}, kLiSolidFixture);
    MachineConfiguration zero("N,OFSX+=0");
    // The key is present but moves nothing, so the primitive must stay without a transform.
    zero.MoveSolidUsingOffsetsPlus(p, true);
    EXPECT_FALSE(LiPrimitiveCopySolidTransform(p));  // nothing made for a zero offset
    MachineConfiguration cfg("N,OFSX+=2,OFSZ+=-1,MODEL_ROTZ=90,MODEL_OFSX=1");
    // The unit cube moves to x 2..3 and z -1..0.
    cfg.MoveSolidUsingOffsetsPlus(p, false);
    LtData b;
    double bounds[6];
    // The data object refers to the bounds array, so each property read below fills the array
    // again. The entries are minimum and maximum for x, then y, then z, which puts the lower z at
    // index 4.
    b = LtData::ofDoubles(bounds);
    LiPrimitiveGetSolidProperty(p, kLiPropBounds, &b);
    EXPECT_NEAR(bounds[0], 2, 1e-6);
    EXPECT_NEAR(bounds[4], -1, 1e-6);
    // The turn is about the origin and not about the solid's own centre, so the cube swings from
    // the X axis over to the Y axis.
    cfg.RotateSolidUsingModelRotation(p);
    LiPrimitiveGetSolidProperty(p, kLiPropBounds, &b);
    EXPECT_NEAR(bounds[2], 2, 1e-5);  // x 2..3 turned to y 2..3
    LtTransform t = MwTransformCreate();
    // The same offsets applied to a bare transform: a new one leaves points in place, so the
    // origin lands on 2/0/-1.
    cfg.MoveTransformUsingOffsetsPlus(t, true);
    LtPoint moved{};
    MwTransformDoublePoint(&moved, LtPoint{0, 0, 0}, t);
    expectNear(moved, {2, 0, -1});
    MwTransformDestroy(t);
    MwPrimitiveDestroy(p);
}

// A NodeMaterial holds a kit material that solids may be using. Replacing the colour must not
// destroy a material with users left, and the old one has to go when its last user does.
TEST_F(CfgKit, ReplacedMaterialStaysWithTheSolidThatUsesIt) {
    LtMaterial red = MwMaterialCreate(kMwMaterialPlain, 0);
    auto material = std::make_shared<NodeMaterial>(red, 30);
    // The text is read as hexadecimal pairs for red, green and blue, so the green part 80 is 128.
    // Setting an edge colour also switches the edges on.
    material->SetEdgeColorFromString("FF8000");
    EXPECT_TRUE(material->ShowEdges);
    EXPECT_EQ(material->ggEdge, 128);
    material->EdgesTollerance = 80;
    LtPrim p = LiPrimitiveCreateBoxSolid(LtBounds{0, 1, 0, 1, 0, 1}, kLiSolidFixture);
    // Transparency and edge tolerance reach the primitive in this call, so both have to be set
    // before it.
    material->SetSolidMaterial(p);
    LtData v;
    ASSERT_EQ(LiPrimitiveGetVisualProperty(p, kLiPrimVisualTransparency, &v), kLtStatusSuccess);
    EXPECT_EQ(v.value.nat, 30u);
    ASSERT_EQ(LiPrimitiveGetVisualProperty(p, kLiPrimVisualEdgeTolerance, &v), kLtStatusSuccess);
    EXPECT_EQ(v.value.dbl, 80);
    // The colour is redefined while the primitive still uses the old material.
    LtMaterial blue = MwMaterialCreate(kMwMaterialPlain, 0);
    // The node material lets go of red here, but the primitive still counts as its one user and
    // keeps it alive.
    material->ReplaceColor(blue, 0);
    EXPECT_TRUE(kitMaterialAlive(red));
    EXPECT_EQ(kitMaterialUsers(red), 1u);
    // Destroying the primitive removes the last user, and red goes with it.
    MwPrimitiveDestroy(p);
    EXPECT_FALSE(kitMaterialAlive(red));
    material->ReplaceColor(blue, 5);  // the same material again: kept, not destroyed
    EXPECT_TRUE(kitMaterialAlive(blue));
    LtSessionPrim sp = box();
    material->SetToolCutMaterial(sp);
    ASSERT_EQ(LiSessionPrimGetProperty(sp, kLiPropCutMaterial, &v), kLtStatusSuccess);
    EXPECT_EQ(v.asObject<LtMaterial>(), blue);
    material->SetSessionSolidEdgesColour(sp);
    ASSERT_EQ(LiSessionPrimGetVisualProperty(sp, kLiVisualEdgeColour, &v), kLtStatusSuccess);
    // The edge colour arrives as fractions of 255, so the red part FF is 1.0.
    EXPECT_FLOAT_EQ(v.value.colour[0], 1.0f);
    material->Dispose();
    material->Dispose();  // once only
}

TEST_F(CfgKit, TreeDisposeKeepsTheBorrowedClashMaterialOnce) {
    // Counted before the tree exists and compared after its scope has ended, so materials the tree
    // makes for itself have to be released too.
    const u32 before = kitLiveObjects(KitKind::Material);
    {
        MCHTree tree(nullptr);
        LtMaterial red = MwMaterialCreate(kMwMaterialPlain, 0);
        tree.Materials["Red"] = std::make_shared<NodeMaterial>(red, 0);
        // Two node materials now refer to the same kit material. Dispose must destroy it through
        // the table entry and leave the borrowed reference alone, or it would be destroyed twice.
        tree.ClashMaterial->Material = red;  // borrowed
        EXPECT_EQ(tree.GetMaterial("Red"), red);
        // An unknown name gives an empty handle and no exception.
        EXPECT_FALSE(tree.GetMaterial("Blue"));
        tree.Dispose();
        EXPECT_FALSE(kitMaterialAlive(red));
    }
    EXPECT_EQ(kitLiveObjects(KitKind::Material), before);
}

TEST_F(CfgKit, AxisIsMadeAtItsCurrentPosition) {
    MCHTree tree(nullptr);
    tree.LoadFromLines({"X,PLC_R=MW0/PX/10", "R,PLC_R=MW2/RZ"});
    MCHTreeNode* x = tree.GetNodeWithName("X");
    MCHTreeNode* r = tree.GetNodeWithName("R");
    x->Assembly = LiViAssemblyCreate(session_);
    r->Assembly = LiViAssemblyCreate(session_);
    LtSessionPrim sx = box(), sr = box();
    LiViAssemblyAddSolid(x->Assembly, sx);
    LiViAssemblyAddSolid(r->Assembly, sr);
    // The assembly and the solid are already there, so the missing MchAxis is the single reason
    // for doing nothing.
    x->CreateAxis(x->Assembly, sx);  // no MchAxis: nothing
    x->MchAxis = std::make_shared<ZemoGph::MCHAxis>();
    x->MchAxis->SetLinearAxisX();
    // The axis has to start at the position its memory value stands for: 250 / 10 = 25. The value
    // and the divider must be set before CreateAxis, which passes the position on to the kit axis.
    x->MchAxis->memAddress.ActVal = 250;
    x->MchAxis->memAddress.Kdiv = 10;
    x->CreateAxis(x->Assembly, sx);
    ASSERT_TRUE(x->MchAxis->Axis);
    double value = 0;
    LiViMachineAxisGetValue(x->MchAxis->Axis, &value);
    EXPECT_EQ(value, 25);
    r->MchAxis = std::make_shared<ZemoGph::MCHAxis>();
    r->MchAxis->SetRotaryAxisZ();
    // The memory value is left at its initial state, so the rotary axis starts at its zero
    // position of 30.
    r->MchAxis->ZeroPos = 30;
    r->CreateAxis(r->Assembly, sr);
    ASSERT_TRUE(r->MchAxis->Axis);
    LiViMachineAxisGetValue(r->MchAxis->Axis, &value);
    EXPECT_EQ(value, 30);
    // Dispose clears the handle, and the second call must find nothing left to destroy.
    x->MchAxis->Dispose();
    x->MchAxis->Dispose();
    EXPECT_FALSE(x->MchAxis->Axis);
}

TEST_F(CfgKit, DeleteAllNodesReleasesAssembliesAndSolids) {
    // The release takes the view lock when there is one and must also work with none, so both
    // passes expect the same counts.
    for (bool withLock : {true, false}) {
        // Declared before the tree and therefore destroyed after it, so the tree's pointer to the
        // lock stays valid.
        ZemoGph::ViewLock lock;
        auto tree = std::make_unique<MCHTree>(withLock ? &lock : nullptr);
        tree->LoadFromLines({"A", "  B", "    C", "D"});
        // Taken anew in each pass, because both passes use the same session.
        const u32 solidsBefore = kitLiveObjects(KitKind::SessionPrim);
        const u32 assembliesBefore = kitLiveObjects(KitKind::Assembly);
        std::vector<LtSessionPrim> clashing;
        // Indentation gives the levels, and a child is looked up by its parent's full name, an
        // underscore and its own name. All four nodes get an assembly, so the release has to reach
        // the deepest one as well.
        for (const char* name : {"A", "A_B", "A_B_C", "D"}) {
            MCHTreeNode* n = tree->GetNodeWithName(name);
            n->Assembly = LiViAssemblyCreate(session_);
            for (int k = 0; k < 2; ++k) {
                LtSessionPrim sp = box();
                LiViAssemblyAddSolid(n->Assembly, sp);
                // The pointer need not be kept, since GetSessionPrimData finds the record again
                // from the solid.
                new ZemoGph::SessionPrimData(sp);
                clashing.push_back(sp);
            }
        }
        // An outside solid in clash with one of the tree's solids.
        LtSessionPrim outside = box();
        auto* outsideRecord = new ZemoGph::SessionPrimData(outside);
        auto* inside = ZemoGph::SessionPrimData::GetSessionPrimData(clashing[0]);
        // The clash is entered on both sides. When the inside solid goes, its entry has to leave
        // the outside record's list, which would otherwise name a solid that no longer exists.
        inside->AddSolidToClashList(outside);
        outsideRecord->AddSolidToClashList(clashing[0]);
        // Four nodes with two solids each, plus the outside one, make nine.
        EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), solidsBefore + 9);
        tree->Root->DeleteAllNodes();
        EXPECT_TRUE(tree->Root->Nodes.empty());
        // The eight solids of the tree are gone. The outside one belongs to no node and must
        // survive.
        EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), solidsBefore + 1) << withLock;
        EXPECT_EQ(kitLiveObjects(KitKind::Assembly), assembliesBefore) << withLock;
        EXPECT_TRUE(outsideRecord->SolidsInClash.empty());
        delete outsideRecord;
        LtSessionPrim o = outside;
        LiSessionRemovePrim(o);
        if (withLock) {
            // The view lock is free again after the release.
            EXPECT_TRUE(lock.try_lock());
            lock.unlock();
        }
    }
}

TEST_F(CfgKit, ReleaseThatKeepsTheSolidStopsTheLoop) {
    LtAssembly a = LiViAssemblyCreate(session_);
    LtSessionPrim s1 = box(), s2 = box();
    LiViAssemblyAddSolid(a, s1);
    LiViAssemblyAddSolid(a, s2);
    int calls = 0;
    // A release that fails to take the solid out of its assembly.
    MCHTreeNode::deleteAssemblySolidsWith(a, [&](LtSessionPrim&) { ++calls; });
    EXPECT_EQ(calls, 1);
    // A release that works empties the assembly.
    calls = 0;
    // The solid really leaves the assembly here, so each pass gets the next one and two calls
    // empty it.
    MCHTreeNode::deleteAssemblySolidsWith(a, [&](LtSessionPrim& s) {
        ++calls;
        LiViAssemblyRemoveSolid(a, s);
    });
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(LiViAssemblyGetFirstSolid(a));
    // The helper deals with the solids alone, so the empty assembly is left for the caller to
    // destroy.
    LiViAssemblyDestroy(a);
}

}  // namespace
