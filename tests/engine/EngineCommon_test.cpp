// The engine's common functions: text helpers, hex colours, vector turns, arc
// angles, solid movers, assembly walks, session-solid getters, and the release
// of a solid that other records list as clashing.
#include "CommonFunctions.h"
#include "Double3dPoint.h"
#include "KitFixture.h"
#include "SessionPrimData.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ZemoKit;
using ZemoGph::CommonFunctions;
using ZemoGph::Point3;
using ZemoGph::SessionPrimData;

namespace {

// The tolerance is absolute and applies to each component. The default suits values near one;
// tests that go through solid bounds pass a wider one.
void expectNear3(const Point3& a, const Point3& b, double tol = 1e-12) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

}  // namespace

TEST(CommonText, ExtractFunctions) {
    // The text before the first slash is returned and the argument is cut down to what follows it,
    // so repeated calls walk through the options. Without a slash the whole text is returned and
    // the argument becomes empty.
    struct {
        const char* in;
        const char* result;
        const char* rest;
    } options[] = {{"12/34/56", "12", "34/56"}, {"12", "12", ""}, {"", "", ""}, {"/x", "", "x"}, {"a/", "a", ""}};
    for (const auto& c : options) {
        std::string t = c.in;
        EXPECT_EQ(CommonFunctions::ExtractStringFromOptions(t), c.result) << c.in;
        EXPECT_EQ(t, c.rest) << c.in;
    }
    // The reverse split: the part after the first slash is returned and the part before it stays
    // in the argument. A/B/C therefore gives B/C, not C, and text without a slash is left alone.
    struct {
        const char* in;
        const char* option;
        const char* rest;
    } opt[] = {{"ADDR/COLFF0000", "COLFF0000", "ADDR"}, {"ADDR", "", "ADDR"}, {"A/B/C", "B/C", "A"}};
    for (const auto& c : opt) {
        std::string t = c.in;
        EXPECT_EQ(CommonFunctions::ExtractOptionFromString(t), c.option) << c.in;
        EXPECT_EQ(t, c.rest) << c.in;
    }
    // A separator of two characters: only its first character is dropped.
    std::string t = "ab::cd";
    EXPECT_EQ(CommonFunctions::ExtractStringFromString(t, "::"), "ab");
    EXPECT_EQ(t, ":cd");
}

TEST(CommonText, HexStringToRGB) {
    // Text that is too short or has a non-hex character gives the grey 128, 128, 128, with no
    // partly converted colour. In longer text the last six digits count: 12345678AB is read as 56
    // 78 AB, which is 86, 120, 171. A sign or a blank is not accepted as part of a number.
    struct {
        const char* text;
        int r, g, b;
    } cases[] = {{"FF8000", 255, 128, 0},   {"0xFF8000", 255, 128, 0}, {"ff8000", 255, 128, 0},
                 {"FF80", 128, 128, 128},  {"GG0000", 128, 128, 128}, {"", 128, 128, 128},
                 {"FF800G", 128, 128, 128}, {"000000", 0, 0, 0},       {"12345678AB", 86, 120, 171},
                 {"+F8000", 128, 128, 128}, {"FF 000", 128, 128, 128}};
    for (const auto& c : cases) {
        // -1 is no valid colour value, so an output left unset cannot be mistaken for black.
        int r = -1, g = -1, b = -1;
        CommonFunctions::HexStringToRGB(c.text, r, g, b);
        EXPECT_EQ(r, c.r) << c.text;
        EXPECT_EQ(g, c.g) << c.text;
        EXPECT_EQ(b, c.b) << c.text;
    }
}

TEST(CommonVectors, RotationsTable) {
    // The senses differ by axis: positive angles about Y follow the right-hand rule, taking Z to
    // X, but those about Z and X go the opposite way, so 90 about Z takes X to -Y. Code that mixes
    // these functions depends on this.
    struct {
        const char* name;
        void (*turn)(Point3&, double);
        Point3 in;
        double angle;
        Point3 out;
    } cases[] = {
        {"Z90", CommonFunctions::RotateVectorAroundZ, {1, 0, 0}, 90, {0, -1, 0}},
        {"Y90", CommonFunctions::RotateVectorAroundY, {0, 0, 1}, 90, {1, 0, 0}},
        {"X90", CommonFunctions::RotateVectorAroundX, {0, 1, 0}, 90, {0, 0, -1}},
        {"Z0", CommonFunctions::RotateVectorAroundZ, {1, 2, 3}, 0, {1, 2, 3}},
        {"X180", CommonFunctions::RotateVectorAroundX, {0, 1, 1}, 180, {0, -1, -1}},
        {"Z-90", CommonFunctions::RotateVectorAroundZ, {1, 0, 0}, -90, {0, 1, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The turn works in place, so it gets a copy of the input.
        Point3 v = c.in;
        c.turn(v, c.angle);
        expectNear3(v, c.out);
    }
    Point3 v{1, 0, 0};
    CommonFunctions::RotateVectorAroundAxis(v, {0, 0, 1}, 90);  // the opposite turn of RotateVectorAroundZ
    expectNear3(v, {0, 1, 0});
    // The axis is not normalised: a longer axis gives another result.
    Point3 w{1, 0, 0};
    // The axis must have unit length for a pure rotation. With length 2 the result is no longer
    // the 0, 1, 0 obtained above.
    CommonFunctions::RotateVectorAroundAxis(w, {0, 0, 2}, 90);
    EXPECT_GT(std::abs(w[1] - 1.0), 1e-6);
}

TEST(CommonVectors, ThreeVectorsAboutThemselves) {
    // Turning a frame about its own axes uses the axes as they were before the
    // first turn: +90 about Z then +90 about (the old) X.
    Point3 x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    // The same objects are passed as vectors and as axes, so the function must keep the axes
    // before it changes anything. Trace of x: 90 about Z gives 0, 1, 0, and 90 about the old X
    // then gives 0, 0, 1. These turns follow the right-hand rule.
    CommonFunctions::Rotate3VectorsAround3Axes(x, y, z, z, x, y, 90, 90, 0);
    expectNear3(x, {0, 0, 1});
    expectNear3(y, {-1, 0, 0});
    expectNear3(z, {0, -1, 0});
    Point3 u{1, 0, 0}, v{0, 1, 0}, w{0, 0, 1};
    // Here 90 about Z takes X to -Y, the same sense as RotateVectorAroundZ and opposite to the
    // call above.
    CommonFunctions::RotateVectorsAroundXYZ(u, v, w, 0, 0, 90);
    expectNear3(u, {0, -1, 0});
    expectNear3(v, {1, 0, 0});
    expectNear3(w, {0, 0, 1});
    Point3 p{1, 1, 1};
    CommonFunctions::MoveDoublePointOnDoubleVectors(p, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1, 2, 3);
    expectNear3(p, {2, 3, 4});
    // The distance is multiplied by the vector as given, without normalising: 2 * -0.5 moves z by
    // -1, from 4 to 3.
    CommonFunctions::MoveDoublePointOnDoubleVector(p, {0, 0, 2}, -0.5);
    expectNear3(p, {2, 3, 3});
}

TEST(CommonVectors, ArcAngles) {
    // Counter-clockwise sweeps are positive and clockwise ones negative. From 1, 0 to 0, 1 the
    // difference is 90; clockwise it becomes 90 - 360 = -270. In the last row the arc crosses the
    // half-turn where atan2 changes sign, and must still give 90. Equal start and end points mean
    // 0, not a full circle.
    struct {
        double sx, sy, ex, ey, cx, cy;
        bool cw;
        double sweep;
    } cases[] = {{1, 0, 0, 1, 0, 0, false, 90},     {1, 0, 0, 1, 0, 0, true, -270},
                 {0, 1, 1, 0, 0, 0, true, -90},     {0, 1, 1, 0, 0, 0, false, 270},
                 {1, 0, 1, 0, 0, 0, false, 0},      {1, 0, 1, 0, 0, 0, true, 0},
                 {11, 5, 9, 5, 10, 5, false, 180},  {-1, 0, 0, -1, 0, 0, false, 90}};
    for (const auto& c : cases) {
        double a = CommonFunctions::CalculateArcAngle(c.sx, c.sy, c.ex, c.ey, c.cx, c.cy, c.cw);
        EXPECT_NEAR(a, c.sweep, 1e-9) << c.sx << "," << c.sy << " -> " << c.ex << "," << c.ey << " cw " << c.cw;
        // A full turn is excluded in both directions, so a caller that needs a whole circle has to
        // detect it before using this angle.
        if (c.cw) {
            EXPECT_TRUE(a <= 0 && a > -360);
        } else {
            EXPECT_TRUE(a >= 0 && a < 360);
        }
    }
}

TEST(CommonPoint, Double3dPoint) {
    ZemoGph::Double3dPoint p;
    p.Set(1, 2, 3);
    double x, y, z;
    p.Get(x, y, z);
    EXPECT_EQ(x + y + z, 6);
    p.Clear();
    EXPECT_EQ(p.X + p.Y + p.Z, 0);
}

class CommonKit : public KitStarted {
protected:
    void SetUp() override {
        KitStarted::SetUp();
        session_ = LiSessionCreate(1);
    }
    void TearDown() override {
        // The session goes first, while the primitives its solids were made from still exist. The
        // record count is checked last, so a test has to delete its own records or release the
        // solids they belong to.
        LiSessionDestroy(session_);
        for (LtPrim p : prims_) MwPrimitiveDestroy(p);
        EXPECT_EQ(SessionPrimData::liveRecords(), 0u);
        KitStarted::TearDown();
    }
    // Bounds are minimum and maximum pairs for x, y and z. The primitive is remembered for
    // TearDown, and with the default null assembly the solid is only added to the session.
    LtSessionPrim addBox(const LtBounds& b, LtAssembly a = {}) {
        LtPrim p = LiPrimitiveCreateBoxSolid(b, kLiSolidFixture);
        prims_.push_back(p);
        LtSessionPrim sp = LiSessionAddPrim(session_, p);
        if (a) LiViAssemblyAddSolid(a, sp);
        return sp;
    }
    LtSession session_;
    std::vector<LtPrim> prims_;
};

TEST_F(CommonKit, MoveAndRotateSolidComposeInOrder) {
    LtPrim p = LiPrimitiveCreateBoxSolid({0, 10, 0, 10, 0, 10}, kLiSolidFixture);
    prims_.push_back(p);
    // Counted before the first move, so the later comparison shows whether the helpers leave any
    // temporary transform behind.
    u32 transforms = kitLiveObjects(KitKind::Transform);
    CommonFunctions::MoveSolid(p, 0, 0, 0);
    EXPECT_FALSE(LiPrimitiveCopySolidTransform(p));  // untouched: no transform made
    // Turned about its centre: move the centre to the origin, turn, move back.
    CommonFunctions::MoveSolid(p, -5, -5, -5);
    CommonFunctions::RotateSolid(p, 0, 0, 45);
    CommonFunctions::MoveSolid(p, 5, 5, 5);
    EXPECT_EQ(kitLiveObjects(KitKind::Transform), transforms);  // every copy destroyed
    LtBounds b{};
    // d points at the storage of b, so each later property call with d refills b.
    LtData d = LtData::ofDoubles(b.data());
    LiPrimitiveGetSolidProperty(p, kLiPropBounds, &d);
    // Half the diagonal of the 10 by 10 face, about 7.07. After the 45 degree turn x runs from
    // about -2.07 to 12.07, while z is unchanged.
    const double h = 5 * std::sqrt(2.0);
    EXPECT_NEAR(b[0], 5 - h, 1e-9);
    EXPECT_NEAR(b[1], 5 + h, 1e-9);
    EXPECT_NEAR(b[4], 0, 1e-9);
    Point3 shift;
    // The returned shift is the movement applied, not the old centre, hence the minus signs.
    // Minimum plus maximum being zero then shows that the box is centred.
    CommonFunctions::TranslateSolidCenterToZero(p, shift);
    expectNear3(shift, {-5, -5, -5}, 1e-9);
    LiPrimitiveGetSolidProperty(p, kLiPropBounds, &d);
    EXPECT_NEAR(b[0] + b[1], 0, 1e-9);
    EXPECT_NEAR(b[4] + b[5], 0, 1e-9);
    // Transforms: the same operations on a transform itself.
    LtTransform t = MwTransformCreate();
    // The order shows in the result: the move takes the origin to 1, 0, 0 and the turn takes that
    // to 0, 1, 0. The other way round it would end at 1, 0, 0.
    CommonFunctions::MoveTransform(t, 1, 0, 0);
    CommonFunctions::RotateTransform(t, 0, 0, 90);
    LtPoint q;
    MwTransformDoublePoint(&q, {0, 0, 0}, t);
    EXPECT_NEAR(q[1], 1, 1e-12);
    MwTransformDestroy(t);
}

TEST_F(CommonKit, BoundsCentreIsSinglePrecisionAndVolume) {
    LtSessionPrim sp = addBox({0, 0.1, 0, 0.1, 0, 0.1});
    Point3 c;
    CommonFunctions::GetSessionSolidBoundsCenter(sp, c);
    // Compared exactly: the float 0.05 widened to double is not the double 0.05, so a centre
    // computed in double precision would fail here.
    for (double v : c) EXPECT_EQ(v, static_cast<double>(0.05f));
    // The volume keeps double precision. Single-precision edges would be off by about 4.5e-11, far
    // beyond this tolerance.
    EXPECT_NEAR(CommonFunctions::GetSessionSolidBoundsVolume(sp), 0.001, 1e-15);
    LtBounds zeros;
    CommonFunctions::GetSessionSolidBounds({}, zeros);
    EXPECT_EQ(zeros, LtBounds{});
    Point3 x, y, z, pos;
    // A null solid returns false but still fills the outputs with unit axes and a zero position,
    // so a caller that ignores the result gets usable values.
    EXPECT_FALSE(CommonFunctions::GetSessionSolidAxesAndPosition({}, x, y, z, pos));
    expectNear3(y, {0, 1, 0});
    expectNear3(pos, {0, 0, 0});
    EXPECT_TRUE(CommonFunctions::GetSessionSolidAxes(sp, x, y, z));
    expectNear3(y, {0, 1, 0});
    CommonFunctions::SetSoftClashTollerance(sp, 0.25);
    CommonFunctions::SetSessionPrimePassiveMode(sp, true);
    LtData d;
    // Read back through the session property to show that the helper changed the solid itself.
    // 0.25 is exact in binary, so equality is fine.
    LiSessionPrimGetProperty(sp, kLiPropSoftClashTolerance, &d);
    EXPECT_EQ(d.value.dbl, 0.25);
    LiSessionPrimGetProperty(sp, kLiPropPassive, &d);
    EXPECT_EQ(d.value.boolean, 1);
}

TEST_F(CommonKit, AssemblyWalksAndDummies) {
    LtAssembly parent = LiViAssemblyCreate(session_);
    LtAssembly child = LiViAssemblyCreate(session_);
    LiViAssemblySetParent(child, parent);
    EXPECT_TRUE(CommonFunctions::IsEmptyOrDummyOnlyAssembly(child));
    EXPECT_TRUE(CommonFunctions::IsEmptyOrDummyOnlyAssembly({}));
    // Preset to 7 so that the zeros below show the output being overwritten when the assembly
    // holds no solid.
    Point3 c{7, 7, 7};
    CommonFunctions::GetAssemblyCenter(child, c);
    expectNear3(c, {0, 0, 0});  // no solid

    LtSessionPrim dummy = addBox({0, 2, 0, 2, 100, 102}, child);
    // The constructor attaches the record to the solid, which is how the assembly functions find
    // the Dummy flag. The test keeps the pointer because it has to delete the record at the end.
    auto* dummyRecord = new SessionPrimData(dummy);
    dummyRecord->Dummy = true;
    EXPECT_TRUE(CommonFunctions::IsEmptyOrDummyOnlyAssembly(child));
    EXPECT_EQ(CommonFunctions::GetDummyObjectFromAssembly(child), dummy);
    EXPECT_FALSE(CommonFunctions::GetFixtureSolidFromAssembly(child));

    // Its centre is 15, 15, 5 and that of the dummy is 1, 1, 101, so the position tells which
    // solid was used.
    LtSessionPrim real = addBox({10, 20, 10, 20, 0, 10}, parent);
    Point3 pos{0, 0, 0};
    // From the child up: the first assembly with a solid that is not a dummy.
    CommonFunctions::AddParentAssemblyCenterToPosition(child, pos, true);
    expectNear3(pos, {15, 15, 5});
    // These functions add to the position they are given, so it is reset before each call.
    pos = {0, 0, 0};
    CommonFunctions::AddParentAssemblyCenterToPosition(child, pos, false);  // the dummy's centre
    expectNear3(pos, {1, 1, 101});
    pos = {0, 0, 0};
    // "Not empty" counts dummies: the child holds only the dummy, yet the walk stops there and
    // does not go on to the parent.
    CommonFunctions::AddNotEmptyParentAssemblyCenterToPosition(child, pos);
    expectNear3(pos, {1, 1, 101});
    EXPECT_EQ(CommonFunctions::GetParentAssemblySessionSolid(child), dummy);
    // This gives the parent of the assembly that holds the solid, not that assembly itself. The
    // solid in the top assembly therefore yields null.
    EXPECT_EQ(CommonFunctions::GetParentAssemblyOfSessionSolid(dummy), parent);
    EXPECT_FALSE(CommonFunctions::GetParentAssemblyOfSessionSolid(real));
    EXPECT_EQ(CommonFunctions::GetFixtureSolidFromAssembly(parent), real);  // no record: a fixture
    // This box has no record, and a missing record means not a dummy. One such solid is enough to
    // change the answer, even beside a dummy.
    addBox({0, 1, 0, 1, 0, 1}, child);
    EXPECT_FALSE(CommonFunctions::IsEmptyOrDummyOnlyAssembly(child));  // one solid without a dummy flag
    delete dummyRecord;
}

TEST_F(CommonKit, ReleaseGraphicSolidPurgesItFromEveryClashList) {
    ZemoGph::ViewLock lock;
    LtAssembly a = LiViAssemblyCreate(session_);
    LtSessionPrim victim = addBox({0, 1, 0, 1, 0, 1}, a);
    LtSessionPrim other = addBox({0, 1, 0, 1, 0, 1}, a);
    // No pointer is kept, because releasing the solid below also frees its record. The record of
    // the other solid stays with the test, which deletes it.
    new SessionPrimData(victim);
    auto* otherRecord = new SessionPrimData(other);
    ASSERT_TRUE(otherRecord->AddSolidToClashList(victim));
    EXPECT_FALSE(otherRecord->AddSolidToClashList(victim));  // listed once
    EXPECT_EQ(SessionPrimData::liveRecords(), 2u);

    // The release sets the handle it is given to null, so it gets a copy. The old value in victim
    // is needed afterwards to check that a stale handle is refused.
    LtSessionPrim released = victim;
    CommonFunctions::ReleaseGraphicSolid(lock, released, a);
    EXPECT_TRUE(released.isNull());
    EXPECT_EQ(SessionPrimData::liveRecords(), 1u);  // its own record freed
    EXPECT_TRUE(otherRecord->SolidsInClash.empty());  // no list keeps it
    EXPECT_EQ(LiViAssemblyGetFirstSolid(a), other);
    // The old handle reads as none everywhere.
    EXPECT_EQ(SessionPrimData::GetSessionPrimData(victim), nullptr);
    EXPECT_EQ(LiViSolidSetEnabled(victim, 1), kLtStatusBadHandle);
    // Its primitive went with it (the form that reads it from the solid).
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 1u);
    // The first entry is the primitive of victim, already destroyed by the release. It has to
    // leave the list, or TearDown would destroy it a second time.
    prims_.erase(prims_.begin());
    // A second release of the null handle does nothing.
    CommonFunctions::ReleaseGraphicSolid(lock, released, a);
    delete otherRecord;
}

TEST_F(CommonKit, ReleaseDeselectsToolsAndDisablesOthers) {
    ZemoGph::ViewLock lock;
    // Not added to prims_, since the release below destroys the primitive and TearDown must not do
    // it again.
    LtPrim tool = LiPrimitiveCreateBallEndTool(30, 5);
    LtSessionPrim sp = LiSessionAddPrim(session_, tool);
    LiViToolSelect(sp, 1);
    LtSessionPrim copy = sp;
    LtPrim toolCopy = tool;
    // This form is given the primitive and sets both handles to null. The assembly may be null for
    // a solid that was not put in one. The tool is still selected at this point, so the release
    // also has to cope with that state.
    CommonFunctions::ReleaseGraphicSolid(lock, copy, toolCopy, {});
    EXPECT_TRUE(copy.isNull());
    EXPECT_TRUE(toolCopy.isNull());
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 0u);
    EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), 0u);
}

TEST_F(CommonKit, RecordAttachesAndDetaches) {
    LtSessionPrim sp = addBox({0, 1, 0, 1, 0, 1});
    EXPECT_EQ(SessionPrimData::GetSessionPrimData(sp), nullptr);
    auto* r = new SessionPrimData(sp);
    EXPECT_EQ(SessionPrimData::GetSessionPrimData(sp), r);
    // A new record already has the pointer type with a null material, so it can be read as a
    // material before one is assigned.
    EXPECT_EQ(r->MaterialValue.type, kLtGenericPtr);
    EXPECT_TRUE(r->MaterialValue.asObject<LtMaterial>().isNull());
    // Deleting the record also detaches it from the solid, so no dangling pointer remains in the
    // user data.
    delete r;
    EXPECT_EQ(SessionPrimData::GetSessionPrimData(sp), nullptr);
    // A user-data pointer that is not a live record reads as none.
    int foreign = 0;
    LiSessionPrimSetProperty(sp, kLiPropUserData, LtData::ofPointer(&foreign));
    EXPECT_EQ(SessionPrimData::GetSessionPrimData(sp), nullptr);
    // A record may exist without a solid. This one is a local, so it is gone before TearDown
    // counts the live records.
    SessionPrimData loose({});
    EXPECT_TRUE(loose.SessionSolid.isNull());
}
