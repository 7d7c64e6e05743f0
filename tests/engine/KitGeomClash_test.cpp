// Tests of the AABB tree queries: pair clash of posed meshes with and without
// a soft tolerance (checked against a brute-force all-pairs reference),
// surface distance, picking and point containment, and the triangle tests.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "KitGeom.h"

using namespace kitgeom;

namespace {

Mesh cube(double size) { return *makeBox(Aabb::of({0, 0, 0}, {size, size, size})); }

Transform at(const Vec3& p) { return Transform::translationOf(p); }

// Brute force: smallest distance over all triangle pairs of two posed meshes.
double bruteDistance(const Mesh& a, const Transform& pa, const Mesh& b, const Transform& pb) {
    double best = std::numeric_limits<double>::infinity();
    for (const Triangle& x : a.triangles)
        for (const Triangle& y : b.triangles)
            best = std::min(best, triangleDistance(pa.applyPoint(a.vertices[x[0]]), pa.applyPoint(a.vertices[x[1]]),
                                                   pa.applyPoint(a.vertices[x[2]]), pb.applyPoint(b.vertices[y[0]]),
                                                   pb.applyPoint(b.vertices[y[1]]), pb.applyPoint(b.vertices[y[2]])));
    return best;
}

}  // namespace

TEST(KitGeomTriangles, IntersectionAndDistanceTable) {
    const Vec3 a0{0, 0, 0}, a1{4, 0, 0}, a2{0, 4, 0};
    struct Case {
        const char* name;
        Vec3 b0, b1, b2;
        bool intersect;
        double distance;
    } cases[] = {
        {"piercing", {1, 1, -1}, {1, 1, 1}, {2, 2, 1}, true, 0},
        {"coplanar overlap", {1, 1, 0}, {5, 1, 0}, {1, 5, 0}, true, 0},
        {"coplanar inside", {0.5, 0.5, 0}, {1, 0.5, 0}, {0.5, 1, 0}, true, 0},
        {"coplanar apart", {5, 5, 0}, {9, 5, 0}, {5, 9, 0}, false, std::sqrt(2.0) * 3},
        {"vertex on face", {1, 1, 0}, {1, 1, 3}, {2, 1, 3}, true, 0},
        {"shared edge", {0, 0, 0}, {4, 0, 0}, {0, 0, 4}, true, 0},
        {"parallel above", {0, 0, 2}, {4, 0, 2}, {0, 4, 2}, false, 2},
        {"edge above edge", {2, -1, 1}, {2, 1, 1}, {2, 0, 5}, false, 1},
        {"beside", {-3, 0, 0}, {-1, 0, 0}, {-2, 1, 0}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trianglesIntersect(a0, a1, a2, c.b0, c.b1, c.b2), c.intersect);
        EXPECT_EQ(trianglesIntersect(c.b0, c.b1, c.b2, a0, a1, a2), c.intersect);
        EXPECT_NEAR(triangleDistance(a0, a1, a2, c.b0, c.b1, c.b2), c.distance, 1e-12);
    }
}

// Two cubes of 10 along x with a gap (negative = overlap), with and without a
// soft tolerance; the second cube is posed by a transform each time.
TEST(KitGeomClash, GapAndToleranceTable) {
    const Mesh a = cube(10), b = cube(10);
    const MeshTree ta(a), tb(b);
    struct Case {
        double gap, tolerance;
        bool clash;
    } cases[] = {
        {-2, 0, true}, {0, 0, true},       // overlapping, touching
        {0.5, 0, false}, {0.5, 1, true},   // closer than the tolerance
        {1.5, 1, false}, {0.999, 1, true}, {1.001, 1, false},
        {1e-10, 0, true},                  // touching within rounding
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gap " << c.gap << " tol " << c.tolerance);
        // Both posed away from the origin, the second also turned by a full
        // turn about x (same place, non-trivial transform).
        const Transform pa = at({100, -50, 7});
        Transform pb = at({-5, -5, -5});
        pb.rotateAxisDeg({1, 0, 0}, 360).translate({5, 5, 5}).translate({100 + 10 + c.gap, -50, 7});
        const ClashResult r = pairClash({&ta, pa}, {&tb, pb}, c.tolerance);
        EXPECT_EQ(r.clash, c.clash);
        EXPECT_EQ(pairClash({&tb, pb}, {&ta, pa}, c.tolerance).clash, c.clash);
        if (c.gap > 0) {
            const auto d = surfaceDistance({&ta, pa}, {&tb, pb}, 10);
            ASSERT_TRUE(d);
            EXPECT_NEAR(*d, c.gap, 1e-9);
        }
    }
    // Rotated cube corner towards the face: distance measured along x.
    Transform turned = at({-5, -5, -5});
    turned.rotateAxisDeg({0, 0, 1}, 45).translate({10 + 5 * std::sqrt(2.0) + 0.3, 5, 5});
    EXPECT_FALSE(pairClash({&ta, {}}, {&tb, turned}, 0.2).clash);
    EXPECT_TRUE(pairClash({&ta, {}}, {&tb, turned}, 0.4).clash);
}

TEST(KitGeomClash, SolidInsideAnotherClashes) {
    const Mesh big = cube(100), small = cube(1);
    const MeshTree tBig(big), tSmall(small);
    EXPECT_TRUE(pairClash({&tBig, {}}, {&tSmall, at({40, 40, 40})}).clash);
    EXPECT_TRUE(pairClash({&tSmall, at({40, 40, 40})}, {&tBig, {}}).clash);
    EXPECT_FALSE(pairClash({&tBig, {}}, {&tSmall, at({140, 40, 40})}).clash);
    // A tool inside a stock.
    const Mesh tool = *makeBallEndTool(30, 5);
    const MeshTree tTool(tool);
    EXPECT_TRUE(pairClash({&tBig, {}}, {&tTool, at({50, 50, 10})}).clash);
    EXPECT_FALSE(pairClash({&tBig, {}}, {&tTool, at({50, 50, 100.5})}, 0.4).clash);
    EXPECT_TRUE(pairClash({&tBig, {}}, {&tTool, at({50, 50, 100.5})}, 0.6).clash);
    // Empty trees never clash.
    const MeshTree none;
    EXPECT_FALSE(pairClash({&none, {}}, {&tBig, {}}).clash);
}

// Model test: the tree's distance equals the brute-force minimum over all
// triangle pairs, and clash with a tolerance agrees with it, on random poses.
TEST(KitGeomClash, MatchesBruteForceOnRandomPoses) {
    const Mesh a = *makeBullNoseTool(20, 6, 2, 0.8);
    const Mesh b = *makeBox(Aabb::of({-3, -4, -5}, {3, 4, 5}));
    const MeshTree ta(a), tb(b);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> pos(-16, 16), ang(-180, 180);
    int clashes = 0, misses = 0;
    for (int i = 0; i < 200; ++i) {
        Transform pa;
        pa.rotateAxisDeg({ang(rng), ang(rng), ang(rng)}, ang(rng)).translate({pos(rng), pos(rng), pos(rng)});
        Transform pb;
        pb.rotateAxisDeg({ang(rng), ang(rng), ang(rng)}, ang(rng)).translate({pos(rng), pos(rng), pos(rng)});
        const double ref = bruteDistance(a, pa, b, pb);
        const auto d = surfaceDistance({&ta, pa}, {&tb, pb}, 1e9);
        ASSERT_TRUE(d);
        ASSERT_NEAR(*d, ref, 1e-9) << i;
        const double tol = 1.5;
        const bool clash = pairClash({&ta, pa}, {&tb, pb}, tol).clash;
        if (ref <= tol) {
            EXPECT_TRUE(clash) << i;
            ++clashes;
        } else {
            // Apart by more than the tolerance: a clash only when one holds the other.
            const bool inside = containsPoint({&ta, pa}, pb.applyPoint(b.vertices[0])) ||
                                containsPoint({&tb, pb}, pa.applyPoint(a.vertices[0]));
            EXPECT_EQ(clash, inside) << i;
            ++misses;
        }
    }
    EXPECT_GT(clashes, 20);
    EXPECT_GT(misses, 20);
}

TEST(KitGeomPick, NearestHitOnPosedMesh) {
    const Mesh box = cube(10);
    const MeshTree tree(box);
    Transform pose;
    pose.rotateAxisDeg({0, 0, 1}, 90).translate({100, 0, 0});  // box spans x 90..100, y 0..10
    struct Case {
        Vec3 origin, dir;
        bool hit;
        double distance;
        Vec3 normal;  // world normal of the hit triangle
    } cases[] = {
        {{95, 5, 50}, {0, 0, -3}, true, 40, {0, 0, 1}},
        {{95, 5, -20}, {0, 0, 1}, true, 20, {0, 0, -1}},
        {{50, 5, 5}, {1, 0, 0}, true, 40, {-1, 0, 0}},
        {{95, 5, 5}, {1, 0, 0}, true, 5, {1, 0, 0}},     // from inside: the far wall
        {{95, 5, 50}, {0, 0, 1}, false, 0, {}},          // pointing away
        {{80, 5, 50}, {0, 0, -1}, false, 0, {}},         // beside
    };
    for (const Case& c : cases) {
        const auto h = pickRay({&tree, pose}, c.origin, c.dir);
        ASSERT_EQ(h.has_value(), c.hit);
        if (!h) continue;
        EXPECT_NEAR(h->distance, c.distance, 1e-9);
        EXPECT_NEAR(length(h->point - (c.origin + normalized(c.dir) * c.distance)), 0, 1e-9);
        const Vec3 n = pose.applyVector(box.triangleNormal(h->triangle));
        EXPECT_NEAR(length(n - c.normal), 0, 1e-9);
        EXPECT_LE(h->vertexDistance, std::sqrt(200.0));
    }
    // A hit beyond the limit is no hit.
    EXPECT_FALSE(pickRay({&tree, pose}, {95, 5, 50}, {0, 0, -1}, 39.0));
    // A corner hit: nearest vertex found.
    const auto corner = pickRay({&tree, {}}, {10 - 1e-7, 10 - 1e-7, 30}, {0, 0, -1});
    ASSERT_TRUE(corner);
    EXPECT_NEAR(corner->vertexDistance, 0, 1e-6);
    EXPECT_EQ(box.vertices[corner->nearestVertex], (Vec3{10, 10, 10}));
    // A degenerate ray is refused.
    EXPECT_FALSE(pickRay({&tree, {}}, {5, 5, 50}, {0, 0, 0}));
}

TEST(KitGeomContain, PointsInsideAndOutside) {
    const Mesh tool = *makeBallEndTool(30, 5, 0.01);
    const MeshTree tree(tool);
    const Transform pose = at({10, 20, 30});
    struct Case {
        Vec3 p;
        bool inside;
    } cases[] = {
        {{10, 20, 45}, true}, {{10, 20, 30.5}, true},  {{10, 20, 29.5}, false}, {{14, 20, 31}, false},
        {{14.5, 20, 50}, true}, {{15.5, 20, 50}, false}, {{10, 20, 60.5}, false}, {{10, 20, 59.5}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(containsPoint({&tree, pose}, c.p), c.inside) << c.p.x << " " << c.p.y << " " << c.p.z;
    }
}
