// Kit objects: stale and null handles, bad sizes, material references,
// placement (assemblies, re-parenting, axes), interaction types, per-viewport
// visibility, pair clash with the soft tolerance, files, live counters.
#include "Kit.h"
#include "KitFixture.h"
#include "KitGeom.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ZemoKit;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Checks the components one by one with non-fatal expectations, so a wrong point reports each bad
// component by its index instead of stopping at the first.
void expectNear3(const LtPoint& a, const LtPoint& b, double tol = 1e-9) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

// The property call writes through d straight into b's storage, so b is filled without a copy
// back. The order is x min, x max, y min, y max, z min, z max, and the values follow the solid's
// current placement in the session. The status is ignored, and b starts as zeros.
LtBounds solidBounds(LtSessionPrim sp) {
    LtBounds b{};
    LtData d = LtData::ofDoubles(b.data());
    LiSessionPrimGetProperty(sp, kLiPropBounds, &d);
    return b;
}

// The default edge is 10, not 1. The arguments give the minimum corner, so unitBox(11, 0, 0) spans
// x 11..21. The kind is fixture, which matters where a test needs a solid that cannot be a cutting
// tool. The caller owns the primitive and has to destroy it apart from any session it was added
// to.
LtPrim unitBox(double x0 = 0, double y0 = 0, double z0 = 0, double size = 10) {
    return LiPrimitiveCreateBoxSolid({x0, x0 + size, y0, y0 + size, z0, z0 + size}, kLiSolidFixture);
}

}  // namespace

using KitObjects = KitStarted;

// Makes one object of each kind, destroys it, then creates live successors that may take over the
// freed slots. Each call with an old handle must fail and leave the successors as they were.
TEST_F(KitObjects, StaleAndNullHandlesAreNoOps) {
    LtSession s = LiSessionCreate(1);
    LtPrim p = unitBox();
    LtSessionPrim sp = LiSessionAddPrim(s, p);
    LtAssembly a = LiViAssemblyCreate(s);
    LtTransform t = MwTransformCreate();
    LtMaterial m = MwMaterialCreate(kMwMaterialPlain, 0);
    ASSERT_TRUE(sp && a && t && m);

    // Destroy, then use the old handles; and use null handles.
    ASSERT_EQ(LiSessionRemovePrim(sp), kLtStatusSuccess);
    ASSERT_EQ(LiViAssemblyDestroy(a), kLtStatusSuccess);
    ASSERT_EQ(MwTransformDestroy(t), kLtStatusSuccess);
    ASSERT_EQ(MwMaterialDestroy(m), kLtStatusSuccess);
    LtPrim p2 = unitBox();  // may reuse a slot: the stale handles still must not reach it
    LtSessionPrim sp2 = LiSessionAddPrim(s, p2);
    LtAssembly a2 = LiViAssemblyCreate(s);
    LtTransform t2 = MwTransformCreate();

    for (LtSessionPrim h : {sp, LtSessionPrim{}}) {
        // The recognisable start value shows that a getter called with a bad handle leaves its
        // output argument alone.
        LtPoint pos{1, 2, 3};
        EXPECT_EQ(LiViSolidSetPosition(h, {5, 5, 5}), kLtStatusBadHandle);
        EXPECT_EQ(LiViSolidGetPosition(h, &pos), kLtStatusBadHandle);
        expectNear3(pos, {1, 2, 3});
        EXPECT_EQ(LiViSolidSetEnabled(h, 0), kLtStatusBadHandle);
        EXPECT_EQ(LiViToolSelect(h, 1), kLtStatusBadHandle);
        EXPECT_EQ(LiSessionRemovePrim(h), kLtStatusBadHandle);
        EXPECT_EQ(LiSessionPrimSetProperty(h, kLiPropPassive, LtData::ofBoolean(true)), kLtStatusBadHandle);
        EXPECT_EQ(LiViAssemblyAddSolid(a2, h), kLtStatusBadHandle);
        EXPECT_FALSE(LiViSolidPairClash(h, sp2));
    }
    for (LtAssembly h : {a, LtAssembly{}}) {
        EXPECT_EQ(LiViAssemblyAddSolid(h, sp2), kLtStatusBadHandle);
        EXPECT_EQ(LiViAssemblySetParent(h, a2), kLtStatusBadHandle);
        // Stale and null differ here: a null parent is a valid argument and succeeds, while a
        // stale parent is refused.
        EXPECT_EQ(LiViAssemblySetParent(a2, h), h.isNull() ? kLtStatusSuccess : kLtStatusBadHandle);
        EXPECT_FALSE(LiViAssemblyGetFirstSolid(h));
        // Direction and limits are valid and a null solid is accepted for axes elsewhere, so only
        // the bad assembly handle can be the reason for getting no axis.
        EXPECT_FALSE(LiViLinearAxisCreate(h, {}, {1, 0, 0}, -1, 1, 0));
    }
    EXPECT_EQ(MwTransformTranslate(t, {1, 1, 1}), kLtStatusBadHandle);
    EXPECT_EQ(MwTransformDestroy(t), kLtStatusBadHandle);
    EXPECT_EQ(LiPrimitiveSetSolidTransform(p2, t), kLtStatusBadHandle);
    EXPECT_EQ(MwMaterialSetColour(m, 1, 0, 0), kLtStatusBadHandle);
    EXPECT_EQ(MwMaterialDestroy(m), kLtStatusBadHandle);
    EXPECT_EQ(MwPrimitiveSetMaterial(p2, m), kLtStatusBadHandle);
    EXPECT_EQ(MwFileClose(LtFile{}), kLtStatusBadHandle);
    // The live objects were not touched.
    LtPoint pos;
    // Had the stale handle reached sp2 through a reused slot, the position would now read (5, 5,
    // 5) from the loop above.
    ASSERT_EQ(LiViSolidGetPosition(sp2, &pos), kLtStatusSuccess);
    expectNear3(pos, {0, 0, 0});

    // Transforms and primitives do not belong to the session, so they need their own destroy calls
    // beside LiSessionDestroy.
    MwTransformDestroy(t2);
    LiSessionDestroy(s);  // its solids and assemblies go with it
    MwPrimitiveDestroy(p);
    MwPrimitiveDestroy(p2);
}

// One row feeds four factories: a, b and c are the box's x, y and z extents, while the tools read
// a as length, b as radius and c as the bull nose's corner. A new row must therefore be bad in a
// or b, because the flat and ball end tools never see c. For example {10, 0, 1} is a box without
// depth and a tool without radius.
struct SizeCase {
    const char* name;
    double a, b, c;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// SizeCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface only adds GetParam. TestWithParam would bring in a second testing::Test base
// next to the one KitStarted already has.
class BadSizes : public KitStarted, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BadSizes, GiveNoSolid) {
    const SizeCase& c = GetParam();
    EXPECT_FALSE(LiPrimitiveCreateBoxSolid({0, c.a, 0, c.b, 0, c.c}, kLiSolidStock));
    EXPECT_FALSE(LiPrimitiveCreateFlatEndTool(c.a, c.b));
    EXPECT_FALSE(LiPrimitiveCreateBallEndTool(c.a, c.b));
    EXPECT_FALSE(LiPrimitiveCreateBullNoseTool(c.a, c.b, c.c));
    // A refused creation must also leave nothing registered, so the count is still zero after all
    // four attempts.
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 0u);
}

// The lambda makes each row's name part of the test name, so names must be unique and hold no
// spaces or punctuation, hence "ZeroRadius" in one word.
INSTANTIATE_TEST_SUITE_P(Table, BadSizes,
                         ::testing::Values(SizeCase{"Zero", 0, 10, 10}, SizeCase{"ZeroRadius", 10, 0, 1},
                                           SizeCase{"Negative", -5, 10, 10}, SizeCase{"NegativeRadius", 10, -1, 1},
                                           SizeCase{"NaN", kNaN, 10, 10}, SizeCase{"NaNRadius", 10, kNaN, 1},
                                           SizeCase{"Infinite", kInf, 10, 10}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(KitObjects, GoodSizesGiveSolidsWithBounds) {
    // Three different extents make swapped axes visible in the bounds.
    LtPrim box = LiPrimitiveCreateBoxSolid({0, 10, 0, 20, 0, 30}, kLiSolidStock);
    ASSERT_TRUE(box);
    LtBounds b{};
    // d keeps pointing at b, so each later bounds query through d overwrites the same array. The
    // checks on b must come before the next query.
    LtData d = LtData::ofDoubles(b.data());
    ASSERT_EQ(LiPrimitiveGetSolidProperty(box, kLiPropBounds, &d), kLtStatusSuccess);
    EXPECT_EQ(b, (LtBounds{0, 10, 0, 20, 0, 30}));
    LtData kind;
    ASSERT_EQ(LiPrimitiveGetSolidProperty(box, kLiPropSolidKind, &kind), kLtStatusSuccess);
    EXPECT_EQ(kind.value.nat, kLiSolidStock);

    // A cylinder as the engine makes it: profile (r, 0) -> (r, h) turned about
    // the axis through (r, r, 0) along +Z fills 0..2r like a box.
    const double r = 20, h = 50;
    // The profile's first coordinate is the distance from the axis and the second runs along it.
    // With r = 20 and the axis through (20, 20, 0), x runs from 20 - 20 = 0 to 20 + 20 = 40.
    LtProfile prof = LiProfileCreate({r, 0});
    ASSERT_EQ(LiProfileAddLine(prof, {r, h}, 0), kLtStatusSuccess);
    LtPrim cyl = LiPrimitiveCreateRotatedSolid(prof, {r, r, 0}, {0, 0, 1}, r * 0.01, kLiSolidFixture);
    // The profile goes before the solid is examined, so the solid must not depend on it any more.
    LiProfileDestroy(prof);
    ASSERT_TRUE(cyl);
    ASSERT_EQ(LiPrimitiveGetSolidProperty(cyl, kLiPropBounds, &d), kLtStatusSuccess);
    // The flat facets can fall a little short of the round wall, so x gets a wide margin of 0.5.
    // The end heights come directly from the profile points and are held to 1e-9.
    EXPECT_NEAR(b[0], 0, 0.5);
    EXPECT_NEAR(b[1], 2 * r, 0.5);
    EXPECT_NEAR(b[4], 0, 1e-9);
    EXPECT_NEAR(b[5], h, 1e-9);

    // Tools: tip at the origin, axis +Z, kind 4.
    LtPrim tool = LiPrimitiveCreateBullNoseTool(40, 8, 2);
    ASSERT_TRUE(tool);
    ASSERT_EQ(LiPrimitiveGetSolidProperty(tool, kLiPropBounds, &d), kLtStatusSuccess);
    EXPECT_NEAR(b[4], 0, 1e-6);
    EXPECT_NEAR(b[5], 40, 1e-6);
    EXPECT_NEAR(b[1], 8, 0.2);
    ASSERT_EQ(LiPrimitiveGetSolidProperty(tool, kLiPropSolidKind, &kind), kLtStatusSuccess);
    EXPECT_EQ(kind.value.nat, kLiSolidTool);
    for (LtPrim p : {box, cyl, tool}) MwPrimitiveDestroy(p);
}

// Follows a material from creation to its last release. The primitive and the session solid each
// hold a use of their own, and the creator's destroy gives up only the creator's claim.
TEST_F(KitObjects, MaterialInUseOutlivesItsCreatorsDestroy) {
    LtMaterial m = MwMaterialCreate(kMwMaterialPreset, 6);
    ASSERT_TRUE(m);
    LtSession s = LiSessionCreate(1);
    LtPrim p = unitBox();
    LtSessionPrim sp = LiSessionAddPrim(s, p);
    ASSERT_EQ(MwPrimitiveSetMaterial(p, m), kLtStatusSuccess);
    ASSERT_EQ(LiSessionPrimSetVisualProperty(sp, kLiVisualMaterial, LtData::ofObject(m)), kLtStatusSuccess);
    // Two users are the primitive and the session solid; the creator is not counted although it
    // has not destroyed the material yet.
    EXPECT_EQ(kitMaterialUsers(m), 2u);

    // The owner destroys it while the solid still shows it: it stays alive.
    ASSERT_EQ(MwMaterialDestroy(m), kLtStatusSuccess);
    EXPECT_TRUE(kitMaterialAlive(m));
    LtData colour;
    EXPECT_EQ(MwMaterialGetProperty(m, kMwMaterialColour, &colour), kLtStatusSuccess);
    // A second destroy by the owner cannot take a user's reference away.
    EXPECT_EQ(MwMaterialDestroy(m), kLtStatusBadHandle);
    EXPECT_TRUE(kitMaterialAlive(m));

    // The uses are released one at a time, session solid first, to show that the material lasts
    // until the second one goes and no longer.
    LiSessionRemovePrim(sp);
    EXPECT_TRUE(kitMaterialAlive(m));  // the primitive still holds it
    MwPrimitiveDestroy(p);
    EXPECT_FALSE(kitMaterialAlive(m));  // the last user let go
    LiSessionDestroy(s);
}

TEST_F(KitObjects, MaterialColoursAndPresets) {
    LtMaterial plain = MwMaterialCreate(kMwMaterialPlain, 0);
    ASSERT_TRUE(plain);
    ASSERT_EQ(MwMaterialSetColour(plain, 1.0f, 128 / 255.0f, 0.0f), kLtStatusSuccess);
    LtData c;
    ASSERT_EQ(MwMaterialGetProperty(plain, kMwMaterialColour, &c), kLtStatusSuccess);
    EXPECT_EQ(c.type, kLtColour);
    // 128 / 255 has no exact binary form, so the component is compared as a float with rounding
    // allowed.
    EXPECT_FLOAT_EQ(c.value.colour[1], 128 / 255.0f);
    EXPECT_EQ(MwMaterialSetColour(plain, 1.5f, 0, 0), kLtStatusBadArgument);
    // Preset numbers run from 1 to 6. These two calls try the values just outside each end, and
    // the loop below covers the whole range.
    EXPECT_FALSE(MwMaterialCreate(kMwMaterialPreset, 0));
    EXPECT_FALSE(MwMaterialCreate(kMwMaterialPreset, 7));
    for (u32 n = 1; n <= 6; ++n) {
        LtMaterial p = MwMaterialCreate(kMwMaterialPreset, n);
        EXPECT_TRUE(p) << n;
        MwMaterialDestroy(p);
    }
    MwMaterialDestroy(plain);
}

TEST_F(KitObjects, TransformOperationsApplyInTheWorldFrameInOrder) {
    LtTransform t = MwTransformCreate();
    MwTransformTranslate(t, {10, 0, 0});
    // The origin goes to (10, 0, 0) and then turns to (0, 10, 0). Applied the other way round, the
    // rotation would leave the origin in place and the result would be (10, 0, 0).
    MwTransformRotateAxisByDegrees(t, {0, 0, 0}, {0, 0, 1}, 90);  // after the translation
    LtPoint p;
    ASSERT_EQ(MwTransformDoublePoint(&p, {0, 0, 0}, t), kLtStatusSuccess);
    expectNear3(p, {0, 10, 0});
    LtVector v;
    // A vector is a direction, so the translation by 10 must not show: +X becomes (0, 1, 0), where
    // a point would have landed at (0, 11, 0).
    ASSERT_EQ(MwTransformVector(&v, {1, 0, 0}, t), kLtStatusSuccess);
    EXPECT_NEAR(v[0], 0, 1e-6);
    EXPECT_NEAR(v[1], 1, 1e-6);
    // Rotation about an axis through a point other than the origin.
    LtTransform r = MwTransformCreate();
    MwTransformRotateAxisByDegrees(r, {5, 5, 0}, {0, 0, 1}, 180);
    // Seen from the centre (5, 5), the point lies at (-5, 0); half a turn makes that (5, 0), which
    // is (10, 5) in the world. A turn about the origin would give (0, -5).
    MwTransformDoublePoint(&p, {0, 5, 0}, r);
    expectNear3(p, {10, 5, 0});
    // Rotation by a frame's matrix: local X goes to the frame's X.
    LtTransform f = MwTransformCreate();
    // The three arguments are the frame's axes, used as the columns of the matrix. Taken as rows,
    // the same numbers would send local X to (0, -1, 0).
    MwTransformRotateMatrix(f, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1});
    MwTransformDoubleVector(&p, {1, 0, 0}, f);
    expectNear3(p, {0, 1, 0});
    // t is a live handle, so the status must blame the argument and not the handle.
    EXPECT_EQ(MwTransformTranslate(t, {kNaN, 0, 0}), kLtStatusBadArgument);
    for (LtTransform x : {t, r, f}) MwTransformDestroy(x);
}

TEST_F(KitObjects, PrimitiveSolidTransformIsCopiedNotShared) {
    LtPrim p = unitBox();
    EXPECT_FALSE(LiPrimitiveCopySolidTransform(p));  // none yet
    LtTransform t = MwTransformCreate();
    MwTransformTranslate(t, {100, 0, 0});
    ASSERT_EQ(LiPrimitiveSetSolidTransform(p, t), kLtStatusSuccess);
    MwTransformTranslate(t, {100, 0, 0});  // later changes of t do not reach p
    MwTransformDestroy(t);
    LtBounds b{};
    LtData d = LtData::ofDoubles(b.data());
    LiPrimitiveGetSolidProperty(p, kLiPropBounds, &d);
    // If the primitive shared t, the second translation would have made this 200.
    EXPECT_DOUBLE_EQ(b[0], 100);
    // The copy is a new transform that belongs to the caller, so it needs a destroy of its own.
    LtTransform copy = LiPrimitiveCopySolidTransform(p);
    ASSERT_TRUE(copy);
    MwTransformDestroy(copy);
    MwPrimitiveDestroy(p);
}

// Changing an assembly's parent has to recompute its placement relative to the new parent so that
// the world placement stays put. The test compares bounds before and after each change, then moves
// the axis to see whether the part follows.
TEST_F(KitObjects, ReparentingKeepsWorldPlacement) {
    LtSession s = LiSessionCreate(1);
    LtAssembly base = LiViAssemblyCreate(s);
    LtAssembly carriage = LiViAssemblyCreate(s);
    LtAssembly part = LiViAssemblyCreate(s);
    LtPrim cp = unitBox(0, 0, 0);
    LtSessionPrim carriageSolid = LiSessionAddPrim(s, cp);
    LiViAssemblyAddSolid(carriage, carriageSolid);
    LiViAssemblySetParent(carriage, base);
    // The limits are far beyond any value used here, so no move in this test is cut short.
    LtMachineAxis x = LiViLinearAxisCreate(carriage, carriageSolid, {1, 0, 0}, -99999, 99999, 0);
    ASSERT_TRUE(x);

    LtPrim pp = unitBox(50, 0, 0);
    LtSessionPrim partSolid = LiSessionAddPrim(s, pp);
    LiViAssemblyAddSolid(part, partSolid);
    LiViAssemblySetParent(part, base);
    // Move the carriage, then hang the part on it: the part does not jump.
    ASSERT_EQ(LiViMachineAxisSetValue(x, 30), kLtStatusSuccess);
    LtBounds before = solidBounds(partSolid);
    // The part sits at x 50 while the carriage has moved by 30, so its offset within the carriage
    // must become 20. Keeping the old offset would throw it to 80.
    ASSERT_EQ(LiViAssemblySetParent(part, carriage), kLtStatusSuccess);
    EXPECT_EQ(solidBounds(partSolid), before);
    EXPECT_EQ(LiViAssemblyGetParent(part), carriage);
    // From now on it follows the carriage.
    LiViMachineAxisSetValue(x, 40);
    // The offset 20 plus the axis value 40 gives 60.
    EXPECT_NEAR(solidBounds(partSolid)[0], 60, 1e-9);
    // Back under the base: stays where the carriage left it.
    before = solidBounds(partSolid);
    ASSERT_EQ(LiViAssemblySetParent(part, base), kLtStatusSuccess);
    EXPECT_EQ(solidBounds(partSolid), before);
    // The carriage goes home, and the part must stay at 60 because it hangs on the base again.
    LiViMachineAxisSetValue(x, 0);
    EXPECT_EQ(solidBounds(partSolid), before);
    // A cycle is refused.
    EXPECT_EQ(LiViAssemblySetParent(base, carriage), kLtStatusBadArgument);
    EXPECT_EQ(LiViAssemblySetParent(base, base), kLtStatusBadArgument);
    LiSessionDestroy(s);
    MwPrimitiveDestroy(cp);
    MwPrimitiveDestroy(pp);
}

TEST_F(KitObjects, AddingAndRemovingSolidsKeepsWorldPlacement) {
    LtSession s = LiSessionCreate(1);
    LtAssembly a = LiViAssemblyCreate(s);
    LtMachineAxis z = LiViLinearAxisCreate(a, {}, {0, 0, 1}, -100, 100, 0);
    // The axis is moved before the solid joins, so the assembly is already displaced. Without
    // that, an add that forgot to compensate would go unnoticed: here it would put the solid at z
    // 28 instead of 3.
    LiViMachineAxisSetValue(z, 25);
    LtPrim p = unitBox();
    LtSessionPrim sp = LiSessionAddPrim(s, p);
    LiViSolidSetPosition(sp, {1, 2, 3});
    ASSERT_EQ(LiViAssemblyAddSolid(a, sp), kLtStatusSuccess);
    LtPoint pos;
    LiViSolidGetPosition(sp, &pos);
    expectNear3(pos, {1, 2, 3});
    EXPECT_EQ(LiViSolidGetAssembly(sp), a);
    LiViMachineAxisSetValue(z, 35);
    LiViSolidGetPosition(sp, &pos);
    // Joining at axis value 25 fixed the solid's own z offset at 3 - 25 = -22, so axis value 35
    // puts it at 13.
    expectNear3(pos, {1, 2, 13});
    ASSERT_EQ(LiViAssemblyRemoveSolid(a, sp), kLtStatusSuccess);
    // A solid still attached would drop to z -22 now, so the unchanged 13 below proves that
    // removal really detached it and kept its place.
    LiViMachineAxisSetValue(z, 0);
    LiViSolidGetPosition(sp, &pos);
    expectNear3(pos, {1, 2, 13});
    EXPECT_FALSE(LiViSolidGetAssembly(sp));
    LiSessionDestroy(s);
    MwPrimitiveDestroy(p);
}

TEST_F(KitObjects, AxisLimitsAndRotaryAxisAboutItsLine) {
    LtSession s = LiSessionCreate(1);
    LtAssembly table = LiViAssemblyCreate(s);
    LtPrim p = unitBox(10, -5, 0);  // x 10..20, y -5..5
    LtSessionPrim sp = LiSessionAddPrim(s, p);
    LiViAssemblyAddSolid(table, sp);
    LtMachineAxis c = LiViRotaryAxisCreate(table, sp, {0, 0, 0}, {0, 0, 1}, 0, -180, 180, 0);
    ASSERT_TRUE(c);
    ASSERT_EQ(LiViMachineAxisMove(c, 90, 0), kLtStatusSuccess);
    LtBounds b = solidBounds(sp);
    // A quarter turn about Z takes (x, y) to (-y, x), so x 10..20 and y -5..5 become x -5..5 and y
    // 10..20.
    EXPECT_NEAR(b[0], -5, 1e-9);
    EXPECT_NEAR(b[2], 10, 1e-9);
    EXPECT_NEAR(b[3], 20, 1e-9);
    // A value past the limit is not ignored: the axis stops at the nearest limit and the status
    // reports it. Callers therefore cannot read kLtStatusLimit as "nothing moved".
    EXPECT_EQ(LiViMachineAxisSetValue(c, 500), kLtStatusLimit);
    double v = 0;
    LiViMachineAxisGetValue(c, &v);
    EXPECT_EQ(v, 180);
    // Unlike an excessive value, NaN must not move the axis. The bounds at the end of the test
    // confirm that it was still at 180.
    EXPECT_EQ(LiViMachineAxisSetValue(c, kNaN), kLtStatusBadArgument);
    EXPECT_FALSE(LiViLinearAxisCreate(table, sp, {0, 0, 0}, -1, 1, 0));  // no direction
    EXPECT_FALSE(LiViLinearAxisCreate(table, sp, {1, 0, 0}, 1, -1, 0));  // limits crossed
    // Destroying an axis leaves the assembly where the axis had put it.
    ASSERT_EQ(LiViMachineAxisDestroy(c), kLtStatusSuccess);
    LtBounds after = solidBounds(sp);
    EXPECT_NEAR(after[0], -20, 1e-9);  // at 180 degrees: x -20..-10
    LiSessionDestroy(s);
    MwPrimitiveDestroy(p);
}

TEST_F(KitObjects, NestedAxesCarryTheirChildren) {
    LtSession s = LiSessionCreate(1);
    LtAssembly rot = LiViAssemblyCreate(s);
    LtAssembly slide = LiViAssemblyCreate(s);
    LiViAssemblySetParent(slide, rot);
    LtMachineAxis a = LiViRotaryAxisCreate(rot, {}, {0, 0, 0}, {0, 0, 1}, 0, -360, 360, 0);
    LtMachineAxis x = LiViLinearAxisCreate(slide, {}, {1, 0, 0}, -1000, 1000, 0);
    LtPrim p = unitBox(0, 0, 0, 2);
    LtSessionPrim sp = LiSessionAddPrim(s, p);
    LiViAssemblyAddSolid(slide, sp);
    // The slide's X direction belongs to its parent's frame. With the parent at 90 degrees it
    // points along world Y, so 10 along it gives (0, 10, 0); an axis fixed in the world would give
    // (10, 0, 0).
    LiViMachineAxisSetValue(a, 90);  // the slide's direction turns with its parent
    LiViMachineAxisSetValue(x, 10);
    LtPoint pos;
    LiViSolidGetPosition(sp, &pos);
    expectNear3(pos, {0, 10, 0});
    LiSessionDestroy(s);
    MwPrimitiveDestroy(p);
}

TEST_F(KitObjects, SolidAxesAndToolPlacement) {
    LtSession s = LiSessionCreate(1);
    LtPrim tool = LiPrimitiveCreateFlatEndTool(50, 5);
    LtSessionPrim sp = LiSessionAddPrim(s, tool);
    ASSERT_EQ(LiViToolSelect(sp, 1), kLtStatusSuccess);
    u32 selected = 0;
    LiViToolGetSelected(sp, &selected);
    EXPECT_EQ(selected, 1u);
    ASSERT_EQ(LiViToolSetAxis(sp, {0, 0, -1}), kLtStatusSuccess);  // pointing down
    ASSERT_EQ(LiViToolSetPosition(sp, {0, 0, 100}), kLtStatusSuccess);
    // The position is where the tip goes and the body extends from it along the axis. With the tip
    // at z 100, the axis down and a length of 50, the tool fills z 50..100.
    LtBounds b = solidBounds(sp);
    EXPECT_NEAR(b[4], 50, 1e-6);
    EXPECT_NEAR(b[5], 100, 1e-6);
    LtPoint x, z;
    LiViSolidGetAxes(sp, &x, &z);
    expectNear3(z, {0, 0, -1});
    // Only the tool axis was given, so the kit picks X itself. The test does not fix which X, only
    // that it is perpendicular to Z.
    EXPECT_NEAR(x[0] * z[0] + x[1] * z[1] + x[2] * z[2], 0, 1e-12);
    // Axes are orthonormalised; parallel axes are refused.
    ASSERT_EQ(LiViSolidSetAxes(sp, {2, 0, 1}, {0, 0, 3}), kLtStatusSuccess);
    LiViSolidGetAxes(sp, &x, &z);
    // Z keeps its direction and is scaled to length 1. X loses its part along Z, so (2, 0, 1)
    // becomes (2, 0, 0) and then (1, 0, 0). With parallel axes nothing would be left to scale.
    expectNear3(x, {1, 0, 0});
    expectNear3(z, {0, 0, 1});
    EXPECT_EQ(LiViSolidSetAxes(sp, {0, 0, 1}, {0, 0, 2}), kLtStatusBadArgument);
    // A fixture cannot be selected as a cutting tool.
    LtPrim box = unitBox();
    LtSessionPrim bsp = LiSessionAddPrim(s, box);
    EXPECT_NE(LiViToolSelect(bsp, 1), kLtStatusSuccess);
    // Facet tolerance re-facets the tool.
    ASSERT_EQ(LiViSolidSetFacetTolerance(sp, 0.01), kLtStatusSuccess);
    double tol = 0;
    LiViSolidGetFacetTolerance(sp, &tol);
    EXPECT_EQ(tol, 0.01);
    EXPECT_EQ(LiViSolidSetFacetTolerance(sp, 0), kLtStatusBadArgument);
    LiSessionDestroy(s);
    MwPrimitiveDestroy(tool);
    MwPrimitiveDestroy(box);
}

TEST_F(KitObjects, InteractionTypesPerOtherKind) {
    LtSession s = LiSessionCreate(1);
    LtPrim p = unitBox();
    LtSessionPrim sp = LiSessionAddPrim(s, p);
    // The rows run in order on the same solid. The two refused rows come last, so the reads below
    // also show that a refused call leaves the earlier fixture setting in place.
    struct {
        u32 kind, interaction;
        LtStatus status;
    } cases[] = {{kLiSolidStock, LI_MW_INTERACT_CLASH_CONTINUE, kLtStatusSuccess},
                 {kLiSolidTool, LI_MW_INTERACT_IGNORE, kLtStatusSuccess},
                 {kLiSolidFixture, LI_MW_INTERACT_CLASH_STOP, kLtStatusSuccess},
                 {kLiSolidFixture, 6, kLtStatusBadArgument},
                 {99, LI_MW_INTERACT_CUT, kLtStatusBadArgument}};
    for (const auto& c : cases) EXPECT_EQ(LiSessionPrimSetInteractType(sp, c.kind, c.interaction), c.status);
    u32 got = 0;
    LiSessionPrimGetInteractType(sp, kLiSolidStock, &got);
    EXPECT_EQ(got, LI_MW_INTERACT_CLASH_CONTINUE);
    LiSessionPrimGetInteractType(sp, kLiSolidTool, &got);
    EXPECT_EQ(got, LI_MW_INTERACT_IGNORE);
    LiSessionPrimGetInteractType(sp, kLiSolidFixture, &got);
    EXPECT_EQ(got, LI_MW_INTERACT_CLASH_STOP);
    // No row sets kind 3, so this shows what a kind without a setting reports.
    LiSessionPrimGetInteractType(sp, 3, &got);
    EXPECT_EQ(got, LI_MW_INTERACT_UNKNOWN);
    LiSessionDestroy(s);
    MwPrimitiveDestroy(p);
}

TEST_F(KitObjects, SessionSolidPropertiesAndViewportVisibility) {
    LtSession s = LiSessionCreate(1);
    LtViewport v1 = LiMWViewportCreate(s);
    LtViewport v2 = LiMWViewportCreate(s);
    LtPrim p = unitBox();
    LtSessionPrim sp = LiSessionAddPrim(s, p);
    int record = 0;
    // User data is kept as a bare address: the same pointer must come back.
    ASSERT_EQ(LiSessionPrimSetProperty(sp, kLiPropUserData, LtData::ofPointer(&record)), kLtStatusSuccess);
    LtData d;
    ASSERT_EQ(LiSessionPrimGetProperty(sp, kLiPropUserData, &d), kLtStatusSuccess);
    EXPECT_EQ(d.asPointer(), &record);
    ASSERT_EQ(LiSessionPrimGetProperty(sp, kLiPropPrimitive, &d), kLtStatusSuccess);
    EXPECT_EQ(d.asObject<LtPrim>(), p);
    EXPECT_EQ(LiSessionPrimSetProperty(sp, kLiPropSoftClashTolerance, LtData::ofDouble(-1)), kLtStatusBadArgument);
    EXPECT_EQ(LiSessionPrimSetProperty(sp, kLiPropSoftClashTolerance, LtData::ofDouble(kNaN)), kLtStatusBadArgument);
    EXPECT_EQ(LiSessionPrimSetProperty(sp, kLiPropSoftClashTolerance, LtData::ofDouble(0.5)), kLtStatusSuccess);
    u32 enabled = 0;
    LiViSolidGetEnabled(sp, &enabled);
    EXPECT_EQ(enabled, 1u);
    LiViSolidSetEnabled(sp, 0);
    LiViSolidGetEnabled(sp, &enabled);
    EXPECT_EQ(enabled, 0u);

    ASSERT_EQ(LiMWViewportGetSessPrimProperty(v1, sp, kLiPropViewportVisible, &d), kLtStatusSuccess);
    EXPECT_EQ(d.value.boolean, 1);
    // Visibility belongs to the pair of viewport and solid, so hiding it in v1 must leave v2 at
    // its visible default.
    LiMWViewportSetSessPrimProperty(v1, sp, kLiPropViewportVisible, LtData::ofBoolean(false));
    LiMWViewportGetSessPrimProperty(v1, sp, kLiPropViewportVisible, &d);
    EXPECT_EQ(d.value.boolean, 0);
    LiMWViewportGetSessPrimProperty(v2, sp, kLiPropViewportVisible, &d);
    EXPECT_EQ(d.value.boolean, 1);  // per viewport
    LiMWViewportDestroy(v1);
    LiSessionDestroy(s);  // takes v2 with it
    MwPrimitiveDestroy(p);
}

TEST_F(KitObjects, PairClashAndSoftTolerance) {
    LtSession s = LiSessionCreate(1);
    LtPrim a = unitBox(0, 0, 0);
    LtPrim b = unitBox(11, 0, 0);  // 1 mm gap
    LtSessionPrim sa = LiSessionAddPrim(s, a);
    LtSessionPrim sb = LiSessionAddPrim(s, b);
    EXPECT_FALSE(LiViSolidPairClash(sa, sb));
    // Setting the tolerance on just one solid of the pair is enough: the gap of 1 is within 2, so
    // a clash is reported without contact.
    LiSessionPrimSetProperty(sb, kLiPropSoftClashTolerance, LtData::ofDouble(2));
    EXPECT_TRUE(LiViSolidPairClash(sa, sb));
    // The tolerance goes back to 0 before the move, so the next clash can only come from real
    // overlap: the second box moves from x 11..21 to 9..19 and enters the first by 1.
    LiSessionPrimSetProperty(sb, kLiPropSoftClashTolerance, LtData::ofDouble(0));
    LiViSolidTranslate(sb, {-2, 0, 0});  // now overlapping
    EXPECT_TRUE(LiViSolidPairClash(sa, sb));
    // A solid paired with itself is never a clash, although it shares all of its space.
    EXPECT_FALSE(LiViSolidPairClash(sa, sa));
    LiSessionDestroy(s);
    MwPrimitiveDestroy(a);
    MwPrimitiveDestroy(b);
}

TEST_F(KitObjects, StlAndStoredSolidRoundTrip) {
    nxtest::ScopedNxEnv env("kitfiles");
    std::string stl = env.root() + "/part.stl";
    std::string mw = env.root() + "/stock1.mw";
    LtSession s = LiSessionCreate(1);
    LtPrim box = LiPrimitiveCreateBoxSolid({0, 10, 0, 20, 0, 30}, kLiSolidStock);
    LtSessionPrim sp = LiSessionAddPrim(s, box);

    LtFile f = MwFileOpen(stl, kMwFileWrite);
    ASSERT_TRUE(f);
    ASSERT_EQ(LiMWUSolidSaveToSTLFile(f, true, box, "stock"), kLtStatusSuccess);
    // The file is closed before it is opened again for reading, so that everything written has
    // reached it.
    MwFileClose(f);
    f = MwFileOpen(stl, kMwFileRead);
    LtPrim back = LiMWUSolidCreateFromSTLFile(f, true, 2, 0, 0.01, 1.0);
    MwFileClose(f);
    ASSERT_TRUE(back);
    LtBounds b{};
    LtData d = LtData::ofDoubles(b.data());
    LiPrimitiveGetSolidProperty(back, kLiPropBounds, &d);
    // Exact comparison is possible because these whole numbers survive storage even in single
    // precision.
    EXPECT_EQ(b, (LtBounds{0, 10, 0, 20, 0, 30}));

    f = MwFileOpen(mw, kMwFileWrite);
    ASSERT_EQ(LiSessionPrimSave(sp, f), kLtStatusSuccess);
    MwFileClose(f);
    f = MwFileOpen(mw, kMwFileRead);
    LtPrim restored = LiPrimitiveSolidRestore(f);
    MwFileClose(f);
    ASSERT_TRUE(restored);
    LtData kind;
    LiPrimitiveGetSolidProperty(restored, kLiPropSolidKind, &kind);
    // The call that restores names no kind, so the kind must have come from the file.
    EXPECT_EQ(kind.value.nat, kLiSolidStock);
    kitgeom::Mesh m1, m2;
    kitPrimitiveMesh(box, &m1);
    kitPrimitiveMesh(restored, &m2);
    // Stricter than the bounds check: every vertex must return with the same coordinates and in
    // the same order.
    EXPECT_EQ(m1.vertices, m2.vertices);

    // A file that is not a stored solid, and one that does not exist.
    f = MwFileOpen(stl, kMwFileRead);
    EXPECT_FALSE(LiPrimitiveSolidRestore(f));
    MwFileClose(f);
    EXPECT_FALSE(MwFileOpen(env.root() + "/missing.mw", kMwFileRead));
    // The file exists, so only the unknown mode can make this fail.
    EXPECT_FALSE(MwFileOpen(stl, 7));
    // A path written with backslashes reaches the same file.
    std::string winPath = stl;
    for (char& c : winPath)
        if (c == '/') c = '\\';
    f = MwFileOpen(winPath, kMwFileRead);
    EXPECT_TRUE(f);
    MwFileClose(f);

    LiSessionDestroy(s);
    // Solids made from files belong to the caller just like the one built here.
    for (LtPrim p : {box, back, restored}) MwPrimitiveDestroy(p);
}

TEST_F(KitObjects, TerminateFreesWhatTheCallerLeft) {
    checkLeaks_ = false;  // this test leaves objects on purpose
    LtSession s = LiSessionCreate(1);
    LtPrim p = unitBox();
    LiSessionAddPrim(s, p);
    // The returned handles are dropped, so nothing but the kit's own shutdown can free these
    // objects.
    MwTransformCreate();
    MwMaterialCreate(kMwMaterialPlain, 0);
    // Proves that objects are still alive at this point, since otherwise the check in TearDown
    // would pass with nothing to free.
    EXPECT_GT(kitLiveObjectsTotal(), 0u);
    // TearDown ends the kit and checks that everything is gone.
}
