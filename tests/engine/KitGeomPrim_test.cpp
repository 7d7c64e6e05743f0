// Tests of the kit geometry core's builders: primitive placement and bounds,
// closedness and volume against the analytic solid, bad sizes, transform
// composition, welding against a brute-force reference, triangle solids and
// the cleaning helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "KitGeom.h"

using namespace kitgeom;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void expectSoundSolid(const Mesh& m, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(m.isValid());
    EXPECT_TRUE(m.isClosed());
    EXPECT_TRUE(m.isConsistent());
    EXPECT_GT(m.volume(), 0);
    const EdgeReport r = edgeReport(m);
    EXPECT_EQ(r.boundaryEdges, 0u);
    EXPECT_EQ(r.nonManifoldEdges, 0u);
    EXPECT_EQ(r.inconsistentEdges, 0u);
}

}  // namespace

// ------------------------------------------------------------ placement ----

TEST(KitGeomPrimitives, BoundsTable) {
    struct Case {
        const char* name;
        std::optional<Mesh> mesh;
        Aabb expected;
        double tol;  // allowed distance of each bound (facets inside the round surface)
    };
    const double r = 20, h = 50;
    const double ft = toolFacetTolerance(r, 0);  // 2.0
    Case cases[] = {
        {"box", makeBox(Aabb::of({-1, 2, 3}, {4, 5, 6})), Aabb::of({-1, 2, 3}, {4, 5, 6}), 0},
        // A cylinder turned about (r, r, 0) fills 0..2r like a box of the same size.
        {"cylinder", makeCylinder(r, h, r, r, 0.2), Aabb::of({0, 0, 0}, {2 * r, 2 * r, h}), 0.2},
        {"flat end", makeFlatEndTool(h, r), Aabb::of({-r, -r, 0}, {r, r, h}), ft},
        {"ball end", makeBallEndTool(h, r), Aabb::of({-r, -r, 0}, {r, r, h}), ft},
        {"bull nose", makeBullNoseTool(h, r, r * 0.25), Aabb::of({-r, -r, 0}, {r, r, h}), ft},
        {"ball shorter than radius", makeBallEndTool(5, r, 0.1), Aabb::of({-std::sqrt(r * r - 15 * 15), -std::sqrt(r * r - 15 * 15), 0}, {std::sqrt(r * r - 15 * 15), std::sqrt(r * r - 15 * 15), 5}), 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.mesh.has_value());
        const Aabb b = c.mesh->bounds();
        for (int i = 0; i < 3; ++i) {
            EXPECT_LE(b.max[i], c.expected.max[i] + 1e-9);
            EXPECT_GE(b.min[i], c.expected.min[i] - 1e-9);
            EXPECT_NEAR(b.max[i], c.expected.max[i], c.tol + 1e-9);
            EXPECT_NEAR(b.min[i], c.expected.min[i], c.tol + 1e-9);
        }
        // Tools: the tip is on the axis at the origin exactly; z is exact.
        EXPECT_NEAR(b.min.z, c.expected.min.z, 1e-12);
        EXPECT_NEAR(b.max.z, c.expected.max.z, 1e-12);
    }
}

TEST(KitGeomPrimitives, ToolFacetToleranceTable) {
    struct Case {
        double radius, tolerance, expected;
    } cases[] = {{60, 0, 0.6}, {10, 0, 1.0}, {10, 0.02, 0.2}, {49.9, 0, 4.99}, {50, 0, 0.5}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(toolFacetTolerance(c.radius, c.tolerance), c.expected);
}

// Volume of each primitive within its facet tolerance: the facets lie inside
// the true surface by at most the chordal tolerance, so the missing volume is
// at most area * tolerance.
TEST(KitGeomPrimitives, ClosedAndVolumeWithinFacetTolerance) {
    struct Case {
        const char* name;
        std::optional<Mesh> mesh;
        double exact;
        double tol;
    };
    std::vector<Case> cases;
    cases.push_back({"box", makeBox(Aabb::of({0, 0, 0}, {10, 20, 30})), 6000, 0});
    cases.push_back({"cylinder", makeCylinder(5, 12, 5, 5, 0.01), kPi * 25 * 12, 0.01});
    for (double r : {5.0, 20.0, 60.0, 100.0}) {
        for (ToolKind k : {ToolKind::FlatEnd, ToolKind::BallEnd, ToolKind::BullNose}) {
            ToolShape s{k, r * 3, r, k == ToolKind::BullNose ? r * 0.25 : (k == ToolKind::BallEnd ? r : 0)};
            const double ft = toolFacetTolerance(r, 0);
            cases.push_back({"tool", makeTool(s, 0), s.exactVolume(), ft});
            cases.push_back({"fine tool", makeTool(s, r * 0.001), s.exactVolume(), r * 0.001});
        }
    }
    ToolShape shortBull{ToolKind::BullNose, 1.0, 8, 2};
    cases.push_back({"bull nose shorter than corner", makeTool(shortBull, 0.001), shortBull.exactVolume(), 0.001});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.mesh.has_value());
        expectSoundSolid(*c.mesh, c.name);
        const double v = c.mesh->volume();
        EXPECT_LE(v, c.exact * (1 + 1e-9));
        EXPECT_GE(v, c.exact - c.mesh->area() * c.tol * 1.01 - 1e-9) << "exact " << c.exact;
    }
}

TEST(KitGeomPrimitives, ToolExactVolumesMatchClosedForms) {
    const double r = 10, l = 30;
    EXPECT_NEAR((ToolShape{ToolKind::FlatEnd, l, r, 0}.exactVolume()), kPi * r * r * l, 1e-9);
    EXPECT_NEAR((ToolShape{ToolKind::BallEnd, l, r, r}.exactVolume()), kPi * r * r * (l - r) + 2.0 / 3 * kPi * r * r * r,
                1e-9);
    // A bull nose with corner 0 is a flat end, with corner = radius a ball end.
    EXPECT_NEAR((ToolShape{ToolKind::BullNose, l, r, 0}.exactVolume()), kPi * r * r * l, 1e-9);
    EXPECT_NEAR((ToolShape{ToolKind::BullNose, l, r, r}.exactVolume()),
                (ToolShape{ToolKind::BallEnd, l, r, r}.exactVolume()), 1e-9);
    // Spherical cap of height 4 on a ball end of radius 10.
    EXPECT_NEAR((ToolShape{ToolKind::BallEnd, 4, r, r}.exactVolume()), kPi * 16 * (3 * r - 4) / 3, 1e-6);
}

TEST(KitGeomPrimitives, BadSizesGiveNoMesh) {
    for (double bad : {0.0, -1.0, kNaN, kInf}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(makeBox(Aabb::of({0, 0, 0}, {bad, 1, 1})).has_value());
        EXPECT_FALSE(makeBox(Aabb::of({0, 0, 0}, {1, 1, bad})).has_value());
        EXPECT_FALSE(makeCylinder(bad, 10, 0, 0, 0.1).has_value());
        EXPECT_FALSE(makeCylinder(5, bad, 0, 0, 0.1).has_value());
        EXPECT_FALSE(makeFlatEndTool(bad, 5).has_value());
        EXPECT_FALSE(makeFlatEndTool(10, bad).has_value());
        EXPECT_FALSE(makeBallEndTool(bad, 5).has_value());
        EXPECT_FALSE(makeBallEndTool(10, bad).has_value());
        EXPECT_FALSE(makeBullNoseTool(10, bad, 1).has_value());
        EXPECT_FALSE(makeBullNoseTool(bad, 5, 1).has_value());
    }
    EXPECT_FALSE(makeBullNoseTool(10, 5, -1).has_value());
    EXPECT_FALSE(makeBullNoseTool(10, 5, kNaN).has_value());
    EXPECT_FALSE(makeFlatEndTool(10, 5, kNaN).has_value());
    EXPECT_FALSE(makeTool({ToolKind::Polygon, 10, 5, 0}, 0).has_value());
    EXPECT_FALSE(makePolygonTool(Mesh{}).has_value());

    Profile nanProfile;
    nanProfile.start = {kNaN, 0};
    nanProfile.lineTo({5, 5});
    EXPECT_FALSE(makeRevolved(nanProfile, {}, {0, 0, 1}, 0.1).has_value());
    Profile onAxis;  // all on the axis: no volume
    onAxis.start = {0, 0};
    onAxis.lineTo({0, 10});
    EXPECT_FALSE(makeRevolved(onAxis, {}, {0, 0, 1}, 0.1).has_value());
    Profile crossing;  // crosses the axis
    crossing.start = {-5, 0};
    crossing.lineTo({5, 10});
    EXPECT_FALSE(makeRevolved(crossing, {}, {0, 0, 1}, 0.1).has_value());
    Profile square;
    square.start = {0, 0};
    square.lineTo({10, 0});
    square.lineTo({10, 10});
    square.lineTo({0, 10});
    EXPECT_FALSE(makeRevolved(square, {}, {0, 0, 0}, 0.1).has_value());  // no axis
    // Extrusion lying in the profile's plane.
    EXPECT_FALSE(makeExtruded(square, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}, {}, 0.1).has_value());
    EXPECT_FALSE(makeExtruded(square, {0, 0, 5}, {1, 0, 0}, {2, 0, 0}, {}, 0.1).has_value());
    // A bow tie (self-crossing) cannot be capped.
    Profile bow;
    bow.start = {0, 0};
    bow.lineTo({10, 10});
    bow.lineTo({10, 0});
    bow.lineTo({0, 10});
    EXPECT_FALSE(makeExtruded(bow, {0, 0, 5}, {1, 0, 0}, {0, 1, 0}, {}, 0.1).has_value());
}

// A profile closed away from the axis turns into a ring; an open one is
// closed through the axis; a profile of negative radii is mirrored.
TEST(KitGeomPrimitives, RevolvedProfiles) {
    Profile ring;
    ring.start = {10, 0};
    ring.lineTo({20, 0});
    ring.lineTo({20, 5});
    ring.lineTo({10, 5});
    ring.closed = true;
    auto m = makeRevolved(ring, {1, 2, 3}, {0, 0, 2}, 0.001);
    ASSERT_TRUE(m);
    expectSoundSolid(*m, "ring");
    EXPECT_LE(m->volume(), kPi * (400 - 100) * 5);
    EXPECT_NEAR(m->volume(), kPi * (400 - 100) * 5, m->area() * 0.001);
    EXPECT_NEAR(m->bounds().min.z, 3, 1e-12);
    EXPECT_NEAR(m->bounds().max.z, 8, 1e-12);

    Profile mirrored;
    mirrored.start = {-4, 0};
    mirrored.lineTo({-4, 10});
    auto c = makeRevolved(mirrored, {}, {0, 0, 1}, 0.001);
    ASSERT_TRUE(c);
    expectSoundSolid(*c, "mirrored");
    EXPECT_NEAR(c->volume(), kPi * 16 * 10, c->area() * 0.001);

    // Axis along -Z: the profile's axial coordinate runs down.
    auto down = makeRevolved(mirrored, {}, {0, 0, -1}, 0.01);
    ASSERT_TRUE(down);
    EXPECT_NEAR(down->bounds().min.z, -10, 1e-12);
    EXPECT_NEAR(down->bounds().max.z, 0, 1e-12);
    expectSoundSolid(*down, "down");

    // Profile tool with an arc: a quarter round nose, revolved about +Z.
    Profile nose;
    nose.start = {0, 0};
    nose.lineTo({3, 0});
    nose.arcAbout({3, 2}, 90);  // to (5, 2)
    nose.lineTo({5, 20});
    nose.lineTo({0, 20});
    EXPECT_NEAR(nose.lastPoint().x, 0, 1e-12);
    auto t = makeProfileTool(nose, 0.01);
    ASSERT_TRUE(t);
    expectSoundSolid(*t, "profile tool");
    EXPECT_NEAR(t->volume(), (ToolShape{ToolKind::BullNose, 20, 5, 2}.exactVolume()), t->area() * 0.01);
}

TEST(KitGeomPrimitives, ExtrudedProfiles) {
    // L shape (not convex) with collinear points on its edges.
    Profile l;
    l.start = {0, 0};
    l.lineTo({5, 0});
    l.lineTo({10, 0});
    l.lineTo({10, 4});
    l.lineTo({4, 4});
    l.lineTo({4, 10});
    l.lineTo({0, 10});
    l.lineTo({0, 5});
    const double area = 10 * 4 + 4 * 6;
    // Placed in a tilted frame, extruded along a slanted direction.
    const Vec3 u = normalized({1, 1, 0}), v = {0, 0, 1}, e = {3, -3, 2};
    auto m = makeExtruded(l, e, u, v, {7, 8, 9}, 0.1);
    ASSERT_TRUE(m);
    expectSoundSolid(*m, "L");
    EXPECT_NEAR(m->volume(), area * std::fabs(dot(cross(u, v), e)), 1e-9);

    // Clockwise profile with an arc: a slot of two half circles.
    Profile slot;
    slot.start = {0, 5};
    slot.lineTo({20, 5});
    slot.arcAbout({20, 0}, -180);
    slot.lineTo({0, -5});
    slot.arcAbout({0, 0}, -180);
    auto s = makeExtruded(slot, {0, 0, 10}, {1, 0, 0}, {0, 1, 0}, {}, 0.001);
    ASSERT_TRUE(s);
    expectSoundSolid(*s, "slot");
    EXPECT_NEAR(s->volume(), (20 * 10 + kPi * 25) * 10, s->area() * 0.001);
}

// ------------------------------------------------------------ transforms ---

TEST(KitGeomTransforms, EachOperationActsAfterTheEarlierOnes) {
    Transform t;
    t.translate({10, 0, 0}).rotateAxisDeg({0, 0, 1}, 90);
    // Translate first, then turn about the world origin: (0,0,0) -> (10,0,0) -> (0,10,0).
    const Vec3 p = t.applyPoint({0, 0, 0});
    EXPECT_NEAR(p.x, 0, 1e-12);
    EXPECT_NEAR(p.y, 10, 1e-12);
    Transform u;
    u.rotateAxisDeg({0, 0, 1}, 90).translate({10, 0, 0});
    EXPECT_NEAR(u.applyPoint({0, 0, 0}).x, 10, 1e-12);
    // Rotation about +Z turns +X into +Y (right hand rule).
    const Vec3 x = Transform{}.rotateAxisDeg({0, 0, 5}, 90).applyVector({1, 0, 0});
    EXPECT_NEAR(x.y, 1, 1e-12);
    // rotateMatrix takes the frame's axes as columns.
    const Vec3 w = Transform{}.rotateMatrix({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}).applyVector({1, 0, 0});
    EXPECT_NEAR(w.y, 1, 1e-12);
    // Inverse undoes the transform.
    Transform a;
    a.rotateAxisDeg({1, 2, 3}, 37).translate({4, -5, 6}).rotateAxisDeg({0, 1, 0}, -12);
    const Vec3 q{3, 1, -7};
    const Vec3 back = a.inverse().applyPoint(a.applyPoint(q));
    EXPECT_NEAR(length(back - q), 0, 1e-12);
    EXPECT_TRUE(a.isRigid());
    EXPECT_NEAR(length((a * a.inverse()).applyPoint(q) - q), 0, 1e-12);
}

// A box turned about its centre (moved by -D/2, rotated, moved back) keeps
// its centre, whatever the rotation.
TEST(KitGeomTransforms, BoxTurnedAboutItsCentreKeepsItsCentre) {
    const Vec3 d{40, 20, 10};
    auto box = makeBox(Aabb::of({0, 0, 0}, d));
    ASSERT_TRUE(box);
    for (Vec3 rot : {Vec3{0, 0, 90}, Vec3{30, 0, 0}, Vec3{10, 20, 30}, Vec3{-45, 90, 180}}) {
        Transform t;
        t.translate(-d * 0.5);
        t.rotateAxisDeg({1, 0, 0}, rot.x).rotateAxisDeg({0, 1, 0}, rot.y).rotateAxisDeg({0, 0, 1}, rot.z);
        t.translate(d * 0.5);
        Mesh m = *box;
        m.transform(t);
        const Vec3 c = m.bounds().center();
        EXPECT_NEAR(length(c - d * 0.5), 0, 1e-9) << rot.x << " " << rot.y << " " << rot.z;
        EXPECT_NEAR(m.volume(), 8000, 1e-6);
        // The transformed box of the bounds holds every moved vertex.
        const Aabb tb = box->bounds().transformed(t);
        for (const Vec3& v : m.vertices) EXPECT_TRUE(Aabb::of(tb.min - Vec3{1e-9, 1e-9, 1e-9}, tb.max + Vec3{1e-9, 1e-9, 1e-9}).contains(v));
    }
    // A mirroring transform keeps the mesh outward.
    Mesh m = *box;
    Transform mirror;
    mirror.linear.m[0][0] = -1;
    m.transform(mirror);
    EXPECT_GT(m.volume(), 0);
    EXPECT_TRUE(Aabb{}.transformed(mirror).empty());
}

// ------------------------------------------------------------- welding -----

TEST(KitGeomWeld, DistanceTable) {
    struct Case {
        Vec3 a, b;
        bool merged;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 0}, true},
        {{0, 0, 0}, {0.005, 0, 0}, true},
        {{0, 0, 0}, {0.0099, 0, 0}, true},
        {{0, 0, 0}, {0.0101, 0, 0}, false},
        {{0, 0, 0}, {0.007, 0.007, 0.0}, true},    // 0.0099 away diagonally
        {{0, 0, 0}, {0.006, 0.006, 0.006}, false},  // 0.0104 away diagonally
        {{0.0799, 0, 0}, {0.0801, 0, 0}, true},     // across a hash cell wall
        {{-0.0001, -0.0001, -0.0001}, {0.0001, 0.0001, 0.0001}, true},  // across the origin's walls
        {{1e6, -1e6, 5}, {1e6 + 0.009, -1e6, 5}, true},
        {{1e300, 0, 0}, {1e300, 0, 0}, true},       // far out: one crowded cell, still exact
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> map;
        std::vector<Vec3> kept;
        const Vec3 pts[2] = {c.a, c.b};
        weldPoints(pts, 0.01, map, kept);
        EXPECT_EQ(kept.size(), c.merged ? 1u : 2u) << c.b.x;
        EXPECT_EQ(map[0], 0u);
        EXPECT_EQ(map[1], c.merged ? 0u : 1u);
    }
}

// Model test: on random clustered points the hash weld keeps points more than
// tol apart, maps every point within tol of its kept point, and keeps exactly
// as many as a brute-force greedy weld.
TEST(KitGeomWeld, MatchesBruteForceReference) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coarse(-1, 1), fine(-0.012, 0.012);
    std::vector<Vec3> pts;
    for (int i = 0; i < 600; ++i) {
        const Vec3 c{coarse(rng) * 0.2, coarse(rng) * 0.2, coarse(rng) * 0.2};
        for (int k = 0; k < 4; ++k) pts.push_back(c + Vec3{fine(rng), fine(rng), fine(rng)});
    }
    const double tol = 0.01;
    std::vector<std::uint32_t> map;
    std::vector<Vec3> kept;
    weldPoints(pts, tol, map, kept);
    for (std::size_t i = 0; i < pts.size(); ++i) ASSERT_LE(length(pts[i] - kept[map[i]]), tol);
    for (std::size_t i = 0; i < kept.size(); ++i)
        for (std::size_t j = i + 1; j < kept.size(); ++j) ASSERT_GT(length(kept[i] - kept[j]), tol);
    std::vector<Vec3> ref;
    for (const Vec3& p : pts) {
        bool found = false;
        for (const Vec3& k : ref)
            if (length(k - p) <= tol) {
                found = true;
                break;
            }
        if (!found) ref.push_back(p);
    }
    EXPECT_EQ(kept.size(), ref.size());
}

// ------------------------------------------------------- triangle solids ---

namespace {

// The twelve faces of a box as separate triangles, each corner moved by jitter.
TriangleSoup boxSoup(double jitter, double gapOnTop = 0) {
    Mesh b = *makeBox(Aabb::of({0, 0, 0}, {10, 10, 10}));
    TriangleSoup s;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> j(-jitter, jitter);
    for (const Triangle& t : b.triangles) {
        Vec3 p[3];
        for (int k = 0; k < 3; ++k) {
            p[k] = b.vertices[t[k]] + Vec3{j(rng), j(rng), j(rng)};
            if (b.vertices[t[k]].z == 10 && b.triangleNormal(&t - b.triangles.data()).z > 0.5) p[k].z += gapOnTop;
        }
        s.addFace(p[0], p[1], p[2]);
    }
    return s;
}

}  // namespace

TEST(KitGeomTriangleSolid, WeldsFacesIntoAClosedSolid) {
    TriangleSoup s = boxSoup(0.004);
    s.addFace({kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0});
    EXPECT_EQ(s.droppedFaces(), 1u);
    Mesh m;
    ASSERT_EQ(s.end(0, m), GeomStatus::Ok);
    EXPECT_EQ(m.vertices.size(), 8u);
    EXPECT_EQ(m.triangles.size(), 12u);
    expectSoundSolid(m, "welded box");
    EXPECT_NEAR(m.volume(), 1000, 1);
}

TEST(KitGeomTriangleSolid, EndClosesGapsWithinItsTolerance) {
    Mesh open;
    ASSERT_EQ(boxSoup(0, 0.3).end(0, open), GeomStatus::Ok);
    EXPECT_FALSE(open.isClosed());
    Mesh closed;
    ASSERT_EQ(boxSoup(0, 0.3).end(kTriangleSolidCloseTolerance, closed), GeomStatus::Ok);
    expectSoundSolid(closed, "closed box");
    Mesh tooWide;
    ASSERT_EQ(boxSoup(0, 0.7).end(kTriangleSolidCloseTolerance, tooWide), GeomStatus::Ok);
    EXPECT_FALSE(tooWide.isClosed());
    Mesh none;
    EXPECT_EQ(TriangleSoup{}.end(0.5, none), GeomStatus::Degenerate);
}

// ------------------------------------------------------------ cleaning -----

TEST(KitGeomClean, MakeConsistentTurnsFacesAndPiecesOutward) {
    Mesh m = *makeBox(Aabb::of({0, 0, 0}, {1, 2, 3}));
    Mesh inner = *makeBox(Aabb::of({5, 5, 5}, {6, 6, 6}));
    inner.flipAll();  // a whole piece inside out
    m.append(inner);
    std::swap(m.triangles[0][1], m.triangles[0][2]);
    std::swap(m.triangles[7][1], m.triangles[7][2]);
    EXPECT_FALSE(m.isConsistent());
    ASSERT_EQ(makeConsistent(m), GeomStatus::Ok);
    EXPECT_TRUE(m.isConsistent());
    EXPECT_NEAR(m.volume(), 6 + 1, 1e-12);
    EXPECT_EQ(edgeReport(m).inconsistentEdges, 0u);
}

TEST(KitGeomClean, RemoveNoiseAndSelfIntersections) {
    Mesh m = *makeBox(Aabb::of({0, 0, 0}, {1, 1, 1}));
    const std::size_t n = m.triangles.size();
    m.triangles.push_back(m.triangles[3]);                                        // repeated
    m.triangles.push_back({m.triangles[4][0], m.triangles[4][0], m.triangles[4][1]});  // collapsed
    m.triangles.push_back({0, 5, 6});                                             // fin: one way...
    m.triangles.push_back({0, 6, 5});                                             // ...and back
    EXPECT_EQ(removeNoise(m), 4u);
    EXPECT_EQ(m.triangles.size(), n);
    EXPECT_TRUE(m.isClosed());
    EXPECT_EQ(countSelfIntersections(m), 0u);

    Mesh two = *makeBox(Aabb::of({0, 0, 0}, {2, 2, 2}));
    two.append(*makeBox(Aabb::of({1, 1, 1}, {3, 3, 3})));
    EXPECT_GT(countSelfIntersections(two), 0u);
    Mesh apart = *makeBox(Aabb::of({0, 0, 0}, {2, 2, 2}));
    apart.append(*makeBox(Aabb::of({5, 5, 5}, {6, 6, 6})));
    EXPECT_EQ(countSelfIntersections(apart), 0u);
    EXPECT_EQ(countSelfIntersections(*makeBallEndTool(30, 10, 0.05)), 0u);
}

TEST(KitGeomClean, PolygonToolFromSolidIsCleaned) {
    Mesh m = *makeBox(Aabb::of({-1, -1, 0}, {1, 1, 10}));
    m.flipAll();
    // Split vertices: every triangle with its own corners.
    Mesh soup;
    for (const Triangle& t : m.triangles) {
        const auto b = static_cast<std::uint32_t>(soup.vertices.size());
        for (std::uint32_t i : t) soup.vertices.push_back(m.vertices[i] + Vec3{0.001, 0, 0} * ((b / 3) % 3));
        soup.triangles.push_back({b, b + 1, b + 2});
    }
    auto p = makePolygonTool(soup);
    ASSERT_TRUE(p);
    expectSoundSolid(*p, "polygon tool");
    EXPECT_EQ(p->vertices.size(), 8u);
}
