// Stock model against exact geometry: tools moving along any direction
// (ramps, helices, grooves) remove their exact swept volume and leave their
// floor where the path puts it; an uncut box or cylinder holds its exact
// volume. Exact figures are computed here from the tool path, independently
// of the stock's field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "KitGeomBuild.h"
#include "KitGeomTree.h"
#include "KitStock.h"

namespace {

using kitgeom::Aabb;
using kitgeom::ToolKind;
using kitgeom::ToolShape;
using kitgeom::Transform;
using kitgeom::Vec3;
using kitstock::CutTool;
using kitstock::Stock;
using kitstock::StockOptions;
using kitstock::StockStatus;

constexpr double kPi = std::numbers::pi;

Transform at(const Vec3& p) { return Transform::translationOf(p); }

// Lowest tip height over (x, y) of a flat or ball tool of radius r whose tip
// runs along the segment a -> b (no cut: +infinity).
double segmentFloor(ToolKind kind, double r, const Vec3& a, const Vec3& b, double x, double y) {
    const double ex = b.x - a.x, ey = b.y - a.y, wx = x - a.x, wy = y - a.y;
    // Horizontal distance squared from (x, y) to the tool axis at s: quadratic in s.
    const double qa = ex * ex + ey * ey, qb = -2 * (wx * ex + wy * ey), qc = wx * wx + wy * wy - r * r;
    double s0 = 0, s1 = 1;
    if (qa < 1e-18) {
        if (qc > 0) return INFINITY;
    } else {
        const double disc = qb * qb - 4 * qa * qc;
        if (disc < 0) return INFINITY;
        const double sq = std::sqrt(disc);
        s0 = std::max(0.0, (-qb - sq) / (2 * qa));
        s1 = std::min(1.0, (-qb + sq) / (2 * qa));
        if (s0 > s1) return INFINITY;
    }
    auto tipAt = [&](double s) {
        const double z = a.z + (b.z - a.z) * s;
        if (kind == ToolKind::FlatEnd) return z;
        const double h2 = std::max(0.0, (wx - ex * s) * (wx - ex * s) + (wy - ey * s) * (wy - ey * s));
        return z + r - std::sqrt(std::max(0.0, r * r - h2));
    };
    if (kind == ToolKind::FlatEnd) return std::min(tipAt(s0), tipAt(s1));
    // Ball: the lower surface is convex along the move; golden section.
    constexpr double g = 0.6180339887498949;
    double lo = s0, hi = s1, m1 = hi - g * (hi - lo), m2 = lo + g * (hi - lo);
    double f1 = tipAt(m1), f2 = tipAt(m2);
    for (int i = 0; i < 60; ++i) {
        if (f1 <= f2) {
            hi = m2, m2 = m1, f2 = f1, m1 = hi - g * (hi - lo), f1 = tipAt(m1);
        } else {
            lo = m1, m1 = m2, f1 = f2, m2 = lo + g * (hi - lo), f2 = tipAt(m2);
        }
    }
    return std::min({f1, f2, tipAt(s0), tipAt(s1)});
}

double pathFloor(ToolKind kind, double r, const std::vector<Vec3>& path, double x, double y) {
    double f = INFINITY;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) f = std::min(f, segmentFloor(kind, r, path[i], path[i + 1], x, y));
    return f;
}

// Exact removed volume of a tool path from a box whose top is at `top`: the
// integral of the depth below the top (midpoint rule on a fine grid).
double exactRemoved(ToolKind kind, double r, const std::vector<Vec3>& path, double top, double step) {
    Aabb b;
    for (const Vec3& p : path) b.extend(p);
    double v = 0;
    for (double x = b.min.x - r + step / 2; x < b.max.x + r; x += step)
        for (double y = b.min.y - r + step / 2; y < b.max.y + r; y += step) {
            const double f = pathFloor(kind, r, path, x, y);
            if (f < top) v += (top - f) * step * step;
        }
    return v;
}

// Height of the stock's surface over the sample column nearest (x, y),
// searched downward from the top (the stock's field interpolated along the
// column as its surface is).
double surfaceHeight(const Stock& s, double x, double y, double& cx, double& cy) {
    const auto& g = s.field().grid();
    const auto i = static_cast<std::uint32_t>(std::lround((x - g.origin.x) / g.cell));
    const auto j = static_cast<std::uint32_t>(std::lround((y - g.origin.y) / g.cell));
    cx = g.origin.x + i * g.cell;
    cy = g.origin.y + j * g.cell;
    for (std::uint32_t k = g.nz - 1; k > 0; --k) {
        const int qa = s.field().q(i, j, k), qb = s.field().q(i, j, k - 1);
        if (qa > 0 && qb < 0) return g.origin.z + (k - 1) * g.cell + g.cell * qb / double(qb - qa);
    }
    return NAN;
}

std::vector<Vec3> helix(double cx, double cy, double radius, double z0, double pitch, double turns, int perTurn) {
    std::vector<Vec3> p;
    const int n = static_cast<int>(turns * perTurn);
    for (int i = 0; i <= n; ++i) {
        const double a = 2 * kPi * i / perTurn;
        p.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a), z0 - pitch * i / perTurn});
    }
    return p;
}

struct PathCase {
    const char* name;
    ToolShape tool;
    std::vector<Vec3> path;  // tip positions, one straight move each
    bool checkFloor;
};

TEST(KitExactCut, ToolPathsRemoveTheirExactVolumeAndLeaveTheirFloor) {
    const double top = 25;
    const ToolShape flat{ToolKind::FlatEnd, 40, 5, 0};
    const ToolShape ball{ToolKind::BallEnd, 40, 5, 0};
    const PathCase cases[] = {
        {"flat ramp 6 mm over 60 mm", flat, {{20, 30, 25}, {80, 30, 19}}, true},
        {"flat ramp diagonal and rising", flat, {{75, 45, 20}, {30, 15, 24}}, true},
        {"ball ramp", ball, {{20, 30, 25}, {80, 30, 19}}, true},
        {"ball groove", ball, {{20, 30, 22}, {80, 30, 22}}, true},
        {"flat helix", flat, helix(50, 30, 15, 25, 2, 1.5, 72), true},
        {"ball helix", ball, helix(50, 30, 15, 25, 2, 1.5, 72), false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stock s;
        ASSERT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {100, 60, top}), {}, s), StockStatus::Ok);
        auto tool = CutTool::fromShape(c.tool);
        ASSERT_TRUE(tool);
        const double before = s.volume();
        for (std::size_t i = 0; i + 1 < c.path.size(); ++i) {
            const kitstock::CutResult r = s.cutLinear(*tool, at(c.path[i]), at(c.path[i + 1]), 1);
            EXPECT_TRUE(r.exactSweep);
        }
        const double removed = before - s.volume();
        const double exact = exactRemoved(c.tool.kind, c.tool.radius, c.path, top, 0.02);
        EXPECT_NEAR(removed, exact, exact * 0.002) << "removed " << removed << " exact " << exact;
        EXPECT_TRUE(s.field().checkInvariants());
        if (!c.checkFloor) continue;
        // Floor over the sample columns well inside the cut.
        double worst = 0, sum = 0, wx = 0, wy = 0;
        int n = 0;
        for (double x = 0; x <= 100; x += 0.5)
            for (double y = 0; y <= 60; y += 0.5) {
                double cx, cy;
                const double h = surfaceHeight(s, x, y, cx, cy);
                const double f = pathFloor(c.tool.kind, c.tool.radius, c.path, cx, cy);
                // Away from the walls: the floor is cut all around the column.
                // Where the floor is a floor: cut all around the column, with
                // no step and no steep side within a millimetre.
                bool inside = f < top - 0.5;
                for (int d = 0; d < 4 && inside; ++d) {
                    const double fn = pathFloor(c.tool.kind, c.tool.radius, c.path, cx + (d == 0 ? 1 : d == 1 ? -1 : 0),
                                                cy + (d == 2 ? 1 : d == 3 ? -1 : 0));
                    inside = fn < top - 0.5 && std::fabs(fn - f) < 0.5;
                }
                if (!inside) continue;
                ASSERT_FALSE(std::isnan(h)) << cx << " " << cy;
                if (std::fabs(h - f) > worst) {
                    worst = std::fabs(h - f);
                    wx = cx;
                    wy = cy;
                }
                sum += h - f;
                ++n;
            }
        ASSERT_GT(n, 100);
        std::printf("%s: removed %.2f exact %.2f (%+.3f %%) floor worst %.4f mean %+.4f over %d columns\n", c.name, removed, exact, 100 * (removed - exact) / exact, worst, sum / n, n);
        EXPECT_LT(worst, 0.01) << "floor off by " << worst << " at most, at " << wx << ", " << wy;
        EXPECT_LT(std::fabs(sum / n), 0.005) << "floor off by " << sum / n << " on average";
    }
}

TEST(KitExactCut, ACylinderProfileToolRampsAsAFlatEndTool) {
    kitgeom::Profile cyl;  // a tool database's plain tool: radius 5, 40 long
    cyl.start = {0, 0};
    cyl.lineTo({5, 0});
    cyl.lineTo({5, 40});
    cyl.lineTo({0, 40});
    auto profile = CutTool::fromProfile(cyl);
    auto flat = CutTool::fromShape({ToolKind::FlatEnd, 40, 5, 0});
    ASSERT_TRUE(profile && flat);
    EXPECT_TRUE(profile->sweepsExactly());
    Stock a, b;
    ASSERT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {100, 60, 25}), {}, a), StockStatus::Ok);
    b = a;
    const kitstock::CutResult ra = a.cutLinear(*profile, at({20, 30, 25}), at({80, 30, 19}), 1);
    const kitstock::CutResult rb = b.cutLinear(*flat, at({20, 30, 25}), at({80, 30, 19}), 1);
    EXPECT_TRUE(ra.exactSweep);
    EXPECT_TRUE(a.sameState(b));
    EXPECT_EQ(ra.removedVolume, rb.removedVolume);
}

// The stock file of two slots, one cut by a d10 and one by a d16 tool (the
// demo's tool change), is about as compact as the file of two d10 slots:
// its top face, with both slots as holes, is one polygon again.
TEST(KitExactStock, TwoSlotsOfTwoToolsMakeACompactStockFile) {
    auto slots = [](double secondRadius, std::size_t& triangles, double& volume, double& plainVolume) {
        Stock s;
        ASSERT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {100, 60, 25}), {}, s), StockStatus::Ok);
        auto t1 = CutTool::fromShape({ToolKind::FlatEnd, 40, 5, 0});
        auto t2 = CutTool::fromShape({ToolKind::FlatEnd, 60, secondRadius, 0});
        const std::vector<Vec3> first{{35, 15, 40}, {35, 15, 21}, {65, 15, 21}, {65, 15, 40}};
        const std::vector<Vec3> second{{35, 42, 40}, {35, 42, 21}, {65, 42, 21}, {65, 42, 40}};
        for (std::size_t i = 0; i + 1 < first.size(); ++i) s.cutLinear(*t1, at(first[i]), at(first[i + 1]), 1);
        for (std::size_t i = 0; i + 1 < second.size(); ++i) s.cutLinear(*t2, at(second[i]), at(second[i + 1]), 2);
        const kitstock::ExportMesh file = s.compactMesh();
        EXPECT_TRUE(file.mesh.isClosed());
        triangles = file.mesh.triangles.size();
        volume = file.mesh.volume();
        plainVolume = s.exportMesh().mesh.volume();
    };
    std::size_t oneTool = 0, twoTools = 0;
    double v1 = 0, p1 = 0, v2 = 0, p2 = 0;
    slots(5, oneTool, v1, p1);
    slots(8, twoTools, v2, p2);
    std::printf("stock file triangles: two slots of one tool %zu, of two tools %zu\n", oneTool, twoTools);
    EXPECT_LT(twoTools, oneTool * 3 / 2);
    EXPECT_NEAR(v1, p1, 1e-6 * p1);
    EXPECT_NEAR(v2, p2, 1e-6 * p2);
}

// Triangles of a stock file that lie in no plane of the grid (the bevels
// a sharp edge leaves when it is cut off).
std::size_t slantedTriangles(const kitstock::ExportMesh& file) {
    std::size_t n = 0;
    for (const kitgeom::Triangle& t : file.mesh.triangles) {
        const Vec3& a = file.mesh.vertices[t[0]];
        const Vec3 c = kitgeom::cross(file.mesh.vertices[t[1]] - a, file.mesh.vertices[t[2]] - a);
        const double l = kitgeom::length(c);
        if (l > 0 && std::fabs((std::fabs(c.x) + std::fabs(c.y) + std::fabs(c.z)) / l - 1) > 1e-9) ++n;
    }
    return n;
}

// The stock file of an uncut box is the box: its edges and corners sharp,
// two triangles a face, its exact volume; a box whose sizes are whole cells
// anywhere on the grid the same.
TEST(KitExactStock, AnUncutBoxFileIsTwelveTrianglesOfItsExactVolume) {
    const struct {
        const char* name;
        Aabb box;
    } cases[] = {
        {"box 100 x 60 x 25", Aabb::of({0, 0, 0}, {100, 60, 25})},
        {"box of whole cells off the origin", Aabb::of({-3.3, 1.2, 0.2}, {40.2, 30.7, 12.7})},
        {"box 3 x 2 x 1", Aabb::of({0, 0, 0}, {3, 2, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stock s;
        ASSERT_EQ(Stock::makeBox(c.box, {}, s), StockStatus::Ok);
        const kitstock::ExportMesh file = s.compactMesh();
        const Vec3 size = c.box.size();
        EXPECT_TRUE(file.mesh.isClosed());
        EXPECT_EQ(file.mesh.triangles.size(), 12u);
        EXPECT_NEAR(file.mesh.volume(), size.x * size.y * size.z, 1e-6 * size.x * size.y * size.z);
        EXPECT_NEAR(s.exportMesh().mesh.volume(), file.mesh.volume(), 1e-6 * file.mesh.volume());
        EXPECT_NEAR(s.volume(), size.x * size.y * size.z, 1e-9 * size.x * size.y * size.z);
    }
}

// A slot cut right through the box by a flat tool: its floor and its
// straight walls meet each other, the top and the box's ends in sharp
// edges, so the file is a prism of few triangles with none slanted; a
// narrow slot of a 1 mm tool keeps its walls and floor where the tool put
// them (its removed volume within 2 % of the exact one).
TEST(KitExactStock, ASlotsFloorAndWallsAreFewTrianglesWithSharpEdges) {
    Stock box;
    ASSERT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {100, 60, 25}), {}, box), StockStatus::Ok);
    const double before = box.compactMesh().mesh.volume();
    {
        Stock s = box;
        auto tool = CutTool::fromShape({ToolKind::FlatEnd, 40, 5, 0});
        s.cutLinear(*tool, at({-10, 30, 20}), at({110, 30, 20}), 1);
        const kitstock::ExportMesh file = s.compactMesh();
        std::printf("through slot: stock file %zu triangles, %zu slanted\n", file.mesh.triangles.size(),
                    slantedTriangles(file));
        EXPECT_TRUE(file.mesh.isClosed());
        EXPECT_LE(file.mesh.triangles.size(), 120u);
        EXPECT_NEAR(before - file.mesh.volume(), 100 * 10 * 5, 0.05);
        // Where the box's end meets the slot's floor and wall, no two
        // vertices of the plain surface are put on one point (an STL reader
        // would weld them and open the surface).
        const kitgeom::Mesh plain = s.exportMesh().mesh;
        EXPECT_NEAR(plain.volume(), file.mesh.volume(), 1e-6 * file.mesh.volume());
        std::vector<Vec3> points = plain.vertices;
        std::sort(points.begin(), points.end(), [](const Vec3& a, const Vec3& b) {
            return a.x != b.x ? a.x < b.x : (a.y != b.y ? a.y < b.y : a.z < b.z);
        });
        std::size_t shared = 0;
        for (std::size_t i = 1; i < points.size(); ++i) shared += points[i] == points[i - 1];
        EXPECT_EQ(shared, 0u) << "vertices on one point";
    }
    {
        Stock s = box;
        auto tool = CutTool::fromShape({ToolKind::FlatEnd, 20, 0.5, 0});
        const std::vector<Vec3> path{{20.1, 30.1, 26}, {20.1, 30.1, 24}, {80.1, 30.1, 24}};
        for (std::size_t i = 0; i + 1 < path.size(); ++i) s.cutLinear(*tool, at(path[i]), at(path[i + 1]), 1);
        const kitstock::ExportMesh file = s.compactMesh();
        const double exact = 60 + kPi * 0.25, removed = before - file.mesh.volume();
        std::printf("d1 slot: stock file removed %.3f mm3 of %.3f (%+.2f %%), %zu triangles\n", removed, exact,
                    100 * (removed - exact) / exact, file.mesh.triangles.size());
        EXPECT_TRUE(file.mesh.isClosed());
        EXPECT_NEAR(removed, exact, 0.02 * exact);
        EXPECT_LE(file.mesh.triangles.size(), 400u);
    }
}

TEST(KitExactStock, UncutBoxAndCylinderHoldTheirExactVolume) {
    struct Case {
        const char* name;
        bool cylinder;
        Aabb box;
        double cell;
        double exact;
        double tolerance;  // relative
    } cases[] = {
        {"box 100 x 60 x 25", false, Aabb::of({0, 0, 0}, {100, 60, 25}), 0.5, 150000, 1e-9},
        {"box of whole cells off the origin", false, Aabb::of({-3.3, 1.2, 0.2}, {40.2, 30.7, 12.7}), 0.5, 43.5 * 29.5 * 12.5, 1e-9},
        {"box of part cells", false, Aabb::of({-3.3, 1.1, 0.2}, {40.1, 30.7, 12.9}), 0.5, 43.4 * 29.6 * 12.7, 4e-4},
        {"box at a fine cell", false, Aabb::of({0, 0, 0}, {20, 10, 5}), 0.1, 1000, 1e-9},
        {"cylinder r 30 h 25", true, Aabb::of({0, 0, 0}, {60, 60, 25}), 0.5, kPi * 900 * 25, 2e-4},
        {"cylinder r 2.5 h 10", true, Aabb::of({0, 0, 0}, {5, 5, 10}), 0.5, kPi * 6.25 * 10, 5e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StockOptions o;
        o.cellMm = c.cell;
        Stock s;
        if (c.cylinder) {
            const double r = c.box.size().x / 2;
            ASSERT_EQ(Stock::makeCylinder(r, c.box.size().z, r, r, o, s), StockStatus::Ok);
        } else {
            ASSERT_EQ(Stock::makeBox(c.box, o, s), StockStatus::Ok);
        }
        EXPECT_NEAR(s.volume(), c.exact, c.exact * c.tolerance);
        // The faces lie where they were asked for.
        const Aabb b = c.box;
        const Vec3 mid = b.center();
        EXPECT_NEAR(s.distance({mid.x, mid.y, b.max.z}), 0, 0.005);
        EXPECT_NEAR(s.distance({mid.x, mid.y, b.min.z}), 0, 0.005);
        if (!c.cylinder) {
            EXPECT_NEAR(s.distance({b.min.x, mid.y, mid.z}), 0, 0.005);
            EXPECT_NEAR(s.distance({b.max.x, mid.y, mid.z}), 0, 0.005);
        }
    }
}

// A solid that is not a tool (a cube of 20 mm, turned) brought down onto the
// stock (100 x 60 x 25): the interference at which the stock's clash first
// answers, the true first contact found with the exact clash of the cube
// against the box's own faces.
TEST(KitExactClash, FaceEdgeAndCornerContactWithinFiftyMicrometres) {
    const Aabb stockBox = Aabb::of({0, 0, 0}, {100, 60, 25});
    Stock s;
    ASSERT_EQ(Stock::makeBox(stockBox, {}, s), StockStatus::Ok);
    const kitgeom::Mesh cubeMesh = *kitgeom::makeBox(Aabb::of({-10, -10, -10}, {10, 10, 10}));
    const kitgeom::Mesh stockMesh = *kitgeom::makeBox(stockBox);
    const kitgeom::MeshTree cube(cubeMesh), exactStock(stockMesh);  // the trees hold their meshes by reference
    auto turned = [](std::initializer_list<std::pair<Vec3, double>> turns) {
        Transform t;
        for (const auto& [axis, deg] : turns) t.rotateAxisDeg(axis, deg);
        return t;
    };
    const double cornerTilt = std::atan(1 / std::sqrt(2.0)) * 180 / kPi;
    struct Case {
        const char* name;
        Transform turn;  // about the cube's centre
        Vec3 over;       // the centre's x and y
        double late = 0;
    } cases[] = {
        {"face on face", Transform{}, {50, 30, 0}},
        {"edge on face", turned({{{1, 0, 0}, 45}}), {50, 30.13, 0}},
        {"corner on face", turned({{{1, 0, 0}, 45}, {{0, 1, 0}, cornerTilt}}), {50.1, 30.2, 0}},
        {"45 degree face on an edge", turned({{{0, 1, 0}, 45}}), {107.07, 30.1, 0}},
        {"edge across an edge", turned({{{1, 0, 0}, 45}, {{0, 1, 0}, -20}}), {104, 30.1, 0}},
        {"edge along an edge", turned({{{0, 1, 0}, 45}, {{0, 0, 1}, 3}}), {107.07, 30.1, 0}},
        {"corner on an edge", turned({{{1, 0, 0}, 45}, {{0, 1, 0}, cornerTilt}, {{0, 0, 1}, 30}}), {103, 30.3, 0}},
        {"corner on a corner", turned({{{1, 0, 0}, 45}, {{0, 1, 0}, cornerTilt}, {{0, 0, 1}, 10}}), {101.5, 61.2, 0}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto poseAt = [&](double zc) {
            Transform t = c.turn;
            t.translation = {c.over.x, c.over.y, zc};
            return t;
        };
        // Highest centre height with a clash, by bisection (clash at lo, none at hi).
        auto firstContact = [&](const auto& clashes) {
            double lo = 0, hi = 60;
            EXPECT_TRUE(clashes(lo));
            EXPECT_FALSE(clashes(hi));
            for (int i = 0; i < 50; ++i) {
                const double m = 0.5 * (lo + hi);
                (clashes(m) ? lo : hi) = m;
            }
            return lo;
        };
        const double exact = firstContact(
            [&](double z) { return kitgeom::pairClash({&cube, poseAt(z)}, {&exactStock, Transform{}}).clash; });
        const double reported = firstContact([&](double z) { return s.clash(cube, poseAt(z)); });
        c.late = exact - reported;
        EXPECT_LE(c.late, 0.05) << "clash found " << c.late << " mm into the stock";
        EXPECT_GE(c.late, -0.05) << "clash found " << -c.late << " mm before the contact";
    }
    std::printf("\nSolid on stock: interference when first reported (mm; negative: before the contact)\n");
    for (const Case& c : cases) std::printf("%-28s %8.4f\n", c.name, c.late);
}

}  // namespace
