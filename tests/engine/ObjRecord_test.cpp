// The per-solid record: clash lists with the collision colours and the parent
// walk, dynamic collisions, the link displacement, and what happens to a
// clash list when a listed solid is released.
#include "ObjFixture.h"

using namespace ZemoKit;
using ZemoGph::CommonFunctions;
using ZemoGph::SessionPrimData;

namespace {

class ObjRecord : public ObjKit {
protected:
    void SetUp() override {
        ObjKit::SetUp();
        own = material(0, 0, 1);
        clash = material(1, 0, 0);
        clashValue = LtData::ofObject(clash);
        parent = assembly();
        child = assembly(parent);
        others = assembly();
        p1 = solid(parent, {0, 1, 0, 1, 0, 1});
        p2 = dummy(parent, {5, 5, 5});
        p3 = solid(parent, {2, 3, 0, 1, 0, 1}, false);  // no record: skipped by every walk
        s = solid(child, {10, 11, 0, 1, 0, 1});
        o1 = solid(others, {20, 21, 0, 1, 0, 1});
        o2 = solid(others, {30, 31, 0, 1, 0, 1});
        for (LtSessionPrim sp : {p1, p2, s, o1, o2}) {
            rec(sp)->SetMaterial(own);
            LiSessionPrimSetVisualProperty(sp, kLiVisualMaterial, rec(sp)->MaterialValue);
        }
        LiSessionPrimSetVisualProperty(p3, kLiVisualMaterial, LtData::ofObject(own));
    }
    static SessionPrimData* rec(LtSessionPrim sp) { return SessionPrimData::GetSessionPrimData(sp); }

    LtMaterial own, clash;
    LtData clashValue;
    LtAssembly parent, child, others;
    LtSessionPrim p1, p2, p3, s, o1, o2;
};

}  // namespace

TEST_F(ObjRecord, ClashListAddsEachSolidOnce) {
    SessionPrimData* r = rec(s);
    EXPECT_TRUE(r->AddSolidToClashList(o1));
    EXPECT_FALSE(r->AddSolidToClashList(o1));
    EXPECT_TRUE(r->AddSolidToClashList(o2));
    EXPECT_EQ(r->SolidsInClash, (std::vector<LtSessionPrim>{o1, o2}));
    EXPECT_TRUE(r->RemoveSolidFromClashList(o1));
    EXPECT_FALSE(r->RemoveSolidFromClashList(o1));
    EXPECT_EQ(r->SolidsInClash, (std::vector<LtSessionPrim>{o2}));
}

// Who is listed and painted when s starts and stops clashing with o1, for
// each parent flag: the parent walk takes the non-dummy records of the parent
// assembly only.
TEST_F(ObjRecord, ClashMaterialAndResetWithParentFlags) {
    struct Case {
        bool parentCollision, parentSecond;
        bool parentListed;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "parent " << c.parentCollision << " second " << c.parentSecond);
        SessionPrimData* r = rec(s);
        r->ParentCollision = c.parentCollision;
        r->ParentSecondCollision = c.parentSecond;
        r->DynamicCollision = true;
        rec(p1)->DynamicCollision = true;

        EXPECT_TRUE(r->AddSolidToClashListAndSetCollisionMaterialIfNeeded(o1, clashValue));
        EXPECT_FALSE(r->DynamicCollision);
        EXPECT_EQ(visualMaterial(o1), clash);  // the other solid takes the clash colour
        EXPECT_EQ(rec(p1)->SolidsInClash.size(), c.parentListed ? 1u : 0u);
        EXPECT_EQ(visualMaterial(p1), c.parentListed ? clash : own);
        EXPECT_EQ(rec(p1)->DynamicCollision, !c.parentListed);
        EXPECT_TRUE(rec(p2)->SolidsInClash.empty());  // dummies never
        EXPECT_EQ(visualMaterial(p2), own);
        EXPECT_EQ(visualMaterial(p3), own);           // no record
        // Nothing new the second time.
        EXPECT_FALSE(r->AddSolidToClashListAndSetCollisionMaterialIfNeeded(o1, clashValue));

        // s itself shows the clash colour (the cycle paints both sides); it
        // keeps it while o2 is still listed.
        LiSessionPrimSetVisualProperty(s, kLiVisualMaterial, clashValue);
        r->AddSolidToClashList(o2);
        EXPECT_TRUE(r->RemoveSolidFromClashListAndResetMaterialIfNeeded(o1));
        EXPECT_EQ(visualMaterial(s), clash);
        EXPECT_TRUE(rec(p1)->SolidsInClash.empty());
        EXPECT_EQ(visualMaterial(p1), own);
        EXPECT_TRUE(r->RemoveSolidFromClashListAndResetMaterialIfNeeded(o2));
        EXPECT_EQ(visualMaterial(s), own);
        EXPECT_FALSE(r->RemoveSolidFromClashListAndResetMaterialIfNeeded(o2));
        LiSessionPrimSetVisualProperty(o1, kLiVisualMaterial, rec(o1)->MaterialValue);
    }
}

TEST_F(ObjRecord, RemoveFromAnEmptyListKeepsTheMaterial) {
    SessionPrimData* r = rec(s);
    LiSessionPrimSetVisualProperty(s, kLiVisualMaterial, clashValue);
    EXPECT_FALSE(r->RemoveSolidFromClashListAndResetMaterialIfNeeded(o1));
    EXPECT_EQ(visualMaterial(s), clash);  // a dynamic collision colour stays
}

TEST_F(ObjRecord, ResetCollisionColoursTakesThisSolidOutOfEveryList) {
    SessionPrimData* r = rec(s);
    r->AddSolidToClashList(o1);
    r->AddSolidToClashList(o2);
    rec(o1)->AddSolidToClashList(s);
    rec(o2)->AddSolidToClashList(s);
    rec(o2)->AddSolidToClashList(p1);
    for (LtSessionPrim sp : {s, o1, o2}) LiSessionPrimSetVisualProperty(sp, kLiVisualMaterial, clashValue);

    r->ResetCollisionColorsOfSolidsInClashList();
    EXPECT_TRUE(r->SolidsInClash.empty());
    EXPECT_EQ(visualMaterial(s), own);
    EXPECT_TRUE(rec(o1)->SolidsInClash.empty());
    EXPECT_EQ(visualMaterial(o1), own);
    EXPECT_EQ(rec(o2)->SolidsInClash, (std::vector<LtSessionPrim>{p1}));
    EXPECT_EQ(visualMaterial(o2), clash);  // still clashing with p1
}

TEST_F(ObjRecord, DynamicCollisionsWithParentWalk) {
    SessionPrimData* r = rec(s);
    r->ParentCollision = true;
    r->SetDynamicCollision(clashValue);
    EXPECT_TRUE(r->DynamicCollision);
    EXPECT_EQ(visualMaterial(s), clash);
    for (LtSessionPrim sp : {p1, p2}) {  // dummies included
        EXPECT_TRUE(rec(sp)->DynamicCollision);
        EXPECT_EQ(visualMaterial(sp), clash);
    }
    EXPECT_EQ(visualMaterial(p3), own);

    rec(p1)->AddSolidToClashList(o1);  // p1 also clashes for real
    r->ResetDynamicCollisions();
    EXPECT_FALSE(r->DynamicCollision);
    EXPECT_EQ(visualMaterial(s), own);
    EXPECT_FALSE(rec(p1)->DynamicCollision);
    EXPECT_EQ(visualMaterial(p1), clash);  // its lasting clash keeps the colour
    EXPECT_FALSE(rec(p2)->DynamicCollision);
    EXPECT_EQ(visualMaterial(p2), own);
}

TEST_F(ObjRecord, DynamicCollisionWithoutParentFlagLeavesTheParentAlone) {
    SessionPrimData* r = rec(s);
    r->SetDynamicCollision(clashValue);
    EXPECT_FALSE(rec(p1)->DynamicCollision);
    EXPECT_EQ(visualMaterial(p1), own);
    r->AddSolidToClashList(o1);
    r->ResetDynamicCollisions();
    EXPECT_EQ(visualMaterial(s), clash);  // listed: the colour stays
}

TEST_F(ObjRecord, LinkDisplacement) {
    SessionPrimData* r = rec(s);
    auto added = [&] {
        std::array<double, 3> p{1, 2, 3};
        r->AddLinkObjectPosition(p);
        return std::array<double, 3>{p[0] - 1, p[1] - 2, p[2] - 3};
    };
    r->SetLinkObjectStartPosition({0, 0, 100});
    expectPoint(added(), {0, 0, 0});
    r->SetLinkObjectActualPosition({0, 0, 150});
    expectPoint(added(), {0, 0, 50});
    r->SetLinkObjectStopPosition({0, 0, 150});
    expectPoint(r->LinkOffset, {0, 0, 50});
    expectPoint(added(), {0, 0, 50});  // kept after the link ended
    r->SetLinkObjectStartPosition({0, 0, 10});
    r->SetLinkObjectActualPosition({0, 0, 40});
    expectPoint(added(), {0, 0, 80});  // a second link adds to the first
    r->ClearLinkObjectPosition();
    expectPoint(added(), {0, 0, 0});
}

TEST_F(ObjRecord, AReleasedSolidLeavesEveryClashList) {
    rec(s)->AddSolidToClashList(o1);
    rec(p1)->AddSolidToClashList(o1);
    rec(o2)->AddSolidToClashList(o1);
    LtSessionPrim victim = o1;
    LtPrim none;
    CommonFunctions::ReleaseGraphicSolid(viewLock, victim, none, others);
    EXPECT_FALSE(victim);
    for (LtSessionPrim sp : {s, p1, o2}) EXPECT_TRUE(rec(sp)->SolidsInClash.empty());
    EXPECT_EQ(SessionPrimData::GetSessionPrimData(o1), nullptr);
}

TEST_F(ObjRecord, DestroyRecordOfFindsARecordTheKitNoLongerAnswersFor) {
    LtSessionPrim sp = solid(others, {0, 1, 0, 1, 0, 1}, false);
    auto* r = new SessionPrimData(sp);
    u32 before = SessionPrimData::liveRecords();
    LiSessionRemovePrim(sp);  // the kit forgets the user data with the solid
    EXPECT_EQ(SessionPrimData::GetSessionPrimData(sp), nullptr);
    EXPECT_EQ(r->SessionSolid, sp);
    SessionPrimData::destroyRecordOf(sp);
    EXPECT_EQ(SessionPrimData::liveRecords(), before - 1);
    SessionPrimData::destroyRecordOf(sp);  // nothing left: nothing happens
    EXPECT_EQ(SessionPrimData::liveRecords(), before - 1);
}
