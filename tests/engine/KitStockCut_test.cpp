// Stock model: creation and bad sizes, cut volumes against their analytic
// values, cut colour, contact between sub-steps, and the flat per-cut cost.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "KitStock.h"

namespace {

using kitgeom::Aabb;
using kitgeom::Mat3;
using kitgeom::ToolKind;
using kitgeom::ToolShape;
using kitgeom::Transform;
using kitgeom::Vec3;
using kitstock::CutTool;
using kitstock::Stock;
using kitstock::StockOptions;
using kitstock::StockStatus;

// Cuts simple blocks with simple tools and compares what is lost with volumes worked out by
// formula. Small helpers place a tool tip, build a block with one corner at the origin and
// integrate the volume a revolved tool clears. The tests feed these into the cut calls, then
// compare the stock's own volume, the returned cut result and the export mesh. A cut changes its
// stock in place, so later checks in a test depend on the cuts made before them.
constexpr double kPi = std::numbers::pi;

Transform at(double x, double y, double z) { return Transform::translationOf({x, y, z}); }

Stock box(double dx, double dy, double dz, double cell = kitstock::kDefaultCellMm) {
    Stock s;
    StockOptions o;
    o.cellMm = cell;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros use a plain return and so cannot
    // compile in a helper that returns a Stock.
    EXPECT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {dx, dy, dz}), o, s), StockStatus::Ok);
    return s;
}

// Radius of a revolved tool at height z above its tip.
double toolRadiusAt(const ToolShape& t, double z) {
    const double r = t.radius;
    // c is the height where the rounded end meets the straight side: 0 for a flat end, so the full
    // radius holds from the tip up, and r for a ball. A bull nose of radius 5 and corner 2 gives 3
    // at z = 0 and 3 + sqrt(4 - 1) = 4.73 at z = 1.
    const double c = t.kind == ToolKind::FlatEnd ? 0 : (t.kind == ToolKind::BallEnd ? r : t.cornerRadius);
    if (z >= c) return r;
    // The fmax keeps a z below the tip, or a rounding error, from handing sqrt a negative number.
    return (r - c) + std::sqrt(std::fmax(c * c - (c - z) * (c - z), 0.0));
}

// Volume a revolved tool removes when it moves horizontally by `travel` with
// its tip `depth` below the top face: per slice, a stadium of width 2 rho.
double sweptVolume(const ToolShape& t, double depth, double travel) {
    const int n = 20000;
    double v = 0;
    for (int i = 0; i < n; ++i) {
        // Midpoint rule, with heights measured up from the tip. A flat tool of radius 5 at depth 3
        // over 30 mm gives (78.54 + 300) * 3 = 1135.6.
        const double rho = toolRadiusAt(t, (i + 0.5) * depth / n);
        v += (kPi * rho * rho + 2 * rho * travel) * depth / n;
    }
    return v;
}

TEST(KitStockMake, BadSizesGiveNoStock) {
    const double nan = std::nan("");
    // The first three rows spoil one side of the box and the next three the cell, so each status
    // has a single cause. The last row is valid in form but asks for 10000 x 10000 x 2500 cells.
    struct Case {
        Aabb box;
        double cell;
        StockStatus want;
    } cases[] = {
        {Aabb::of({0, 0, 0}, {0, 10, 10}), 0.5, StockStatus::BadSize},
        {Aabb::of({0, 0, 0}, {10, -1, 10}), 0.5, StockStatus::BadSize},
        {Aabb::of({0, 0, 0}, {10, 10, nan}), 0.5, StockStatus::BadSize},
        {Aabb::of({0, 0, 0}, {10, 10, 10}), 0, StockStatus::BadCell},
        {Aabb::of({0, 0, 0}, {10, 10, 10}), -0.5, StockStatus::BadCell},
        {Aabb::of({0, 0, 0}, {10, 10, 10}), nan, StockStatus::BadCell},
        {Aabb::of({0, 0, 0}, {200, 200, 50}), 0.02, StockStatus::TooLarge},
    };
    for (const Case& c : cases) {
        Stock s;
        StockOptions o;
        o.cellMm = c.cell;
        EXPECT_EQ(Stock::makeBox(c.box, o, s), c.want);
        EXPECT_FALSE(s.valid());
    }
    // One stock takes all four refusals below, so the final check also covers anything a failed
    // call might have left in it.
    Stock s;
    EXPECT_EQ(Stock::makeCylinder(0, 10, 0, 0, {}, s), StockStatus::BadSize);
    EXPECT_EQ(Stock::makeCylinder(5, nan, 0, 0, {}, s), StockStatus::BadSize);
    kitgeom::Mesh open = *kitgeom::makeBox(Aabb::of({0, 0, 0}, {5, 5, 5}));
    // Removing one triangle leaves a hole, so the mesh no longer bounds a volume.
    open.triangles.pop_back();
    EXPECT_EQ(Stock::makeFromMesh(open, {}, s), StockStatus::BadMesh);
    EXPECT_EQ(Stock::makeFromMesh(kitgeom::Mesh{}, {}, s), StockStatus::BadMesh);
    EXPECT_FALSE(s.valid());
}

TEST(KitStockMake, VolumesOfEveryKindOfStock) {
    StockOptions o;
    Stock b, c, m, e;
    // The corners are off round numbers on purpose: the sides are 43.4, 29.6 and 12.7, so the
    // check also covers faces that fall between grid planes.
    ASSERT_EQ(Stock::makeBox(Aabb::of({-3.3, 1.1, 0.2}, {40.1, 30.7, 12.9}), o, b), StockStatus::Ok);
    EXPECT_NEAR(b.volume(), 43.4 * 29.6 * 12.7, 43.4 * 29.6 * 12.7 * 0.002);
    ASSERT_EQ(Stock::makeCylinder(15, 20, 15, 15, o, c), StockStatus::Ok);
    EXPECT_NEAR(c.volume(), kPi * 225 * 20, kPi * 225 * 20 * 0.005);
    auto mesh = kitgeom::makeCylinder(10, 8, 0, 0, 0.005);
    ASSERT_TRUE(mesh);
    ASSERT_EQ(Stock::makeFromMesh(*mesh, o, m), StockStatus::Ok);
    // Measured against the mesh's own volume, not the ideal cylinder, so the error of the facets
    // does not count against the stock.
    EXPECT_NEAR(m.volume(), mesh->volume(), mesh->volume() * 0.01);
    kitgeom::Profile l;
    // An L shape: 30 x 10 plus 10 x 10 is an area of 400, and the inner corner at (10, 10) makes
    // it concave.
    l.start = {0, 0};
    l.lineTo({30, 0});
    l.lineTo({30, 10});
    l.lineTo({10, 10});
    l.lineTo({10, 20});
    l.lineTo({0, 20});
    l.closed = true;
    ASSERT_EQ(Stock::makeExtrusion(l, {0, 0, 15}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, o, e), StockStatus::Ok);
    EXPECT_NEAR(e.volume(), 400 * 15, 400 * 15 * 0.01);
    for (Stock* s : {&b, &c, &m, &e}) EXPECT_TRUE(s->field().checkInvariants());
}

TEST(KitStockMake, DefaultStockFitsItsMemoryFigures) {
    Stock s = box(200, 200, 50);
    EXPECT_LT(s.field().bytesInUse(), 16u << 20);
    // The worst case is worked out from the grid alone, whereas bytesInUse above is what this
    // uncut block really holds.
    EXPECT_LT(kitstock::worstCaseBytes(s.field().grid()), 48u << 20);
}

struct VolumeCase {
    const char* name;
    std::function<std::optional<CutTool>()> tool;
    std::function<Transform(double)> pose;
    double expected;
    double tolerance;  // relative
};

TEST(KitStockCut, RemovedVolumesMatchTheAnalyticVolumes) {
    const ToolShape flat{ToolKind::FlatEnd, 30, 5, 0};
    const ToolShape ball{ToolKind::BallEnd, 30, 4, 0};
    const ToolShape bull{ToolKind::BullNose, 30, 5, 2};
    const double top = 20, depth = 3;
    auto line = [=](double x0, double x1) {
        // The inner lambda copies x0 and x1 because it is stored in a case and called after this
        // one has returned; capturing them by reference would leave it dangling.
        return [=](double s) { return at(x0 + (x1 - x0) * s, 20, top - depth); };
    };
    // The tip goes from z = 25, clear of the top face, to z = 17, which is the full depth of 3.
    auto plunge = [=](double s) { return at(30, 20, top + 5 - (5 + depth) * s); };
    // Rotary table: the stock turns 90 degrees about the vertical axis through
    // (30, 20); seen from the stock, the tool circles at radius 15.
    auto rotary = [=](double s) {
        Transform t = at(45, 20, top - depth);
        Transform r;
        // Shifts the table axis to the origin, turns, and shifts back. The tool reaches 15 + 5 =
        // 20 from the axis, which just fits the 40 mm width, so the expected volume needs no
        // clipping.
        r.translate({-30, -20, 0}).rotateAxisDeg({0, 0, 1}, 90 * s).translate({30, 20, 0});
        return r * t;
    };
    kitgeom::Profile flatProfile;
    // Half section of the flat tool, from the axis out to radius 5 and back to the axis at height
    // 30, so its plunge shares the flat tool's expected volume.
    flatProfile.start = {0, 0};
    flatProfile.lineTo({5, 0});
    flatProfile.lineTo({5, 30});
    flatProfile.lineTo({0, 30});
    // The rotary figure is a quarter ring plus a half disc at each end: 3 * (235.6 + 78.5) =
    // 942.5. The polygon tool gets twice the tolerance, as it is compared with a true circle.
    const VolumeCase cases[] = {
        {"flat plunge", [&] { return CutTool::fromShape(flat); }, plunge, sweptVolume(flat, depth, 0), 0.01},
        {"flat pass", [&] { return CutTool::fromShape(flat); }, line(15, 45), sweptVolume(flat, depth, 30), 0.01},
        {"ball groove", [&] { return CutTool::fromShape(ball); }, line(15, 45), sweptVolume(ball, depth, 30), 0.01},
        {"bull-nose pass", [&] { return CutTool::fromShape(bull); }, line(15, 45), sweptVolume(bull, depth, 30), 0.01},
        {"rotary sweep", [&] { return CutTool::fromShape(flat); }, rotary,
         depth * (kPi / 2 * 2 * 15 * 5 + kPi * 25), 0.01},
        {"profile plunge", [&] { return CutTool::fromProfile(flatProfile, 0.01); }, plunge,
         sweptVolume(flat, depth, 0), 0.01},
        {"polygon-tool pass",
         [&] { return CutTool::fromMesh(*kitgeom::makeFlatEndTool(30, 5, 0.01), 0.5); }, line(15, 45),
         sweptVolume(flat, depth, 30), 0.02},
    };
    for (const VolumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stock s = box(60, 40, top);
        const double before = s.volume();
        auto tool = c.tool();
        ASSERT_TRUE(tool);
        const kitstock::CutResult r = s.cut(*tool, c.pose, 1);
        EXPECT_TRUE(r.contact);
        EXPECT_FALSE(r.capped);
        EXPECT_NEAR(before - s.volume(), c.expected, c.expected * c.tolerance);
        // The volume summed during the cut must agree with the change in the stock's total far
        // more tightly than either agrees with the formula.
        EXPECT_NEAR(r.removedVolume, before - s.volume(), 1e-6 * before);
        EXPECT_TRUE(s.field().checkInvariants());
    }
}

TEST(KitStockCut, SubStepsFollowTheMoveAndAreCapped) {
    Stock s = box(60, 40, 20);
    auto tool = CutTool::fromShape({ToolKind::FlatEnd, 30, 5, 0});
    // A straight move across the axis is swept in one exact pass; the same
    // move sub-stepped removes the same volume within the scallops.
    Stock s2 = box(60, 40, 20);
    kitstock::CutResult r = s.cutLinear(*tool, at(10, 20, 17), at(50, 20, 17), 1);
    EXPECT_TRUE(r.exactSweep);
    kitstock::CutOptions stepped;
    stepped.exactStraightMoves = false;
    kitstock::CutResult r2 = s2.cutLinear(*tool, at(10, 20, 17), at(50, 20, 17), 1, stepped);
    EXPECT_FALSE(r2.exactSweep);
    EXPECT_EQ(r2.subSteps, 81u);  // 40 mm at 0.5 mm, start included
    // The exact sweep removes about (78.5 + 400) * 3 = 1436, so the scallops may account for less
    // than 3 cubic mm.
    EXPECT_NEAR(r.removedVolume, r2.removedVolume, r.removedVolume * 0.002);
    // A ramp (across and along the axis) is swept in one exact pass too;
    // sub-stepped, the cap holds.
    Stock s3 = s;
    r = s3.cutLinear(*tool, at(10, 10, 19), at(50, 10, 16), 1);
    EXPECT_TRUE(r.exactSweep);
    EXPECT_EQ(r.subSteps, 1u);
    kitstock::CutOptions capped;
    // The cap counts intervals, not poses: with the start pose included, a cap of 10 gives the 11
    // sub-steps expected below.
    capped.maxSubSteps = 10;
    capped.exactStraightMoves = false;
    r = s.cutLinear(*tool, at(10, 10, 19), at(50, 10, 16), 1, capped);
    EXPECT_FALSE(r.exactSweep);
    EXPECT_TRUE(r.capped);
    EXPECT_EQ(r.subSteps, 11u);
}

// The parameter is exactStraightMoves, so the same contact rules are checked for the swept pass
// and for sub-steps.
class KitStockContact : public ::testing::TestWithParam<bool> {};

TEST_P(KitStockContact, ContactOnlyBetweenSubStepsIsSeen) {
    kitstock::CutOptions opt;
    opt.exactStraightMoves = GetParam();
    Stock s = box(40, 40, 20);
    auto tool = CutTool::fromShape({ToolKind::BallEnd, 30, 3, 0});
    const double before = s.volume();
    // Both ends lie outside the stock; only the poses between cross it.
    const kitstock::CutResult r = s.cutLinear(*tool, at(-10, 20, 15), at(50, 20, 15), 2, opt);
    EXPECT_EQ(r.exactSweep, GetParam());
    EXPECT_TRUE(r.contact);
    EXPECT_TRUE(s.contact());
    // The formula includes rounded ends that lie outside this 40 mm block. It gives about 1159, so
    // the bound is about 843, while a full groove removes about 1045.
    EXPECT_GT(before - s.volume(), 0.9 * sweptVolume({ToolKind::BallEnd, 30, 3, 0}, 5, 40) - 200);
    // A tool outside the stock cuts nothing and clears the flag.
    const double v = s.volume();
    const kitstock::CutResult miss = s.cutLinear(*tool, at(-10, -10, 30), at(50, -10, 30), 2, opt);
    EXPECT_FALSE(miss.contact);
    EXPECT_FALSE(s.contact());
    EXPECT_EQ(miss.samplesChanged, 0u);
    EXPECT_EQ(s.volume(), v);
    // A tool moving through air it cut before touches nothing either.
    EXPECT_FALSE(s.cutLinear(*tool, at(-10, 20, 15), at(50, 20, 15), 2, opt).contact);
}

INSTANTIATE_TEST_SUITE_P(SweptAndSubStepped, KitStockContact, ::testing::Bool());

// Distance from a point to the volume a flat tool swept along x at y0, tip z0.
double distanceToPass(const Vec3& p, double x0, double x1, double y0, double z0, double r) {
    // Clamping x to the pass makes dr the distance outside a stadium, and dz is the depth below
    // the floor. The larger one is negative inside the swept volume: (30, 20, 15) under a floor at
    // 17 gives max(-5, 2) = 2.
    const double cx = std::clamp(p.x, x0, x1);
    const double dr = std::hypot(p.x - cx, p.y - y0) - r;
    const double dz = z0 - p.z;
    return std::fmax(dr, dz);
}

TEST(KitStockCut, CutColourOnlyWhereMaterialWasRemoved) {
    Stock s = box(60, 40, 20);
    auto tool = CutTool::fromShape({ToolKind::FlatEnd, 30, 5, 0});
    s.cutLinear(*tool, at(15, 20, 17), at(45, 20, 17), 7);
    const kitstock::ExportMesh em = s.exportMesh();
    std::size_t cut = 0, far = 0;
    for (std::size_t t = 0; t < em.mesh.triangles.size(); ++t) {
        const auto& tr = em.mesh.triangles[t];
        const Vec3 c = (em.mesh.vertices[tr[0]] + em.mesh.vertices[tr[1]] + em.mesh.vertices[tr[2]]) / 3.0;
        const double d = distanceToPass(c, 15, 45, 20, 17, 5);
        if (em.materials[t] == 7) {
            ++cut;
            EXPECT_LT(d, 1.5) << c.x << " " << c.y << " " << c.z;
        } else if (d > 1.5) {
            // Uncoloured triangles within 1.5 mm of the pass are left unjudged, since the edge of
            // the coloured area is only known to about that width.
            ++far;
            EXPECT_EQ(em.materials[t], 0);
        }
    }
    // The two counts keep the loop from passing because one of its branches was hardly reached.
    EXPECT_GT(cut, 1000u);
    EXPECT_GT(far, 1000u);
    // Every triangle of the pass's floor carries the cut colour.
    for (std::size_t t = 0; t < em.mesh.triangles.size(); ++t) {
        const auto& tr = em.mesh.triangles[t];
        const Vec3 c = (em.mesh.vertices[tr[0]] + em.mesh.vertices[tr[1]] + em.mesh.vertices[tr[2]]) / 3.0;
        // Stays 2 mm inside the tool radius of 5, clear of the triangles where floor and wall
        // meet.
        if (std::fabs(c.z - 17) < 0.05 && std::hypot(c.x - 30, c.y - 20) < 3) {
            EXPECT_EQ(em.materials[t], 7);
        }
    }
}

TEST(KitStockCut, TenThousandCutsKeepTheCostFlat) {
    Stock s = box(100, 100, 20);
    auto tool = CutTool::fromShape({ToolKind::FlatEnd, 40, 3, 0});
    // A raster of 2 mm moves, 4 mm between lines, then a second level.
    std::vector<std::uint64_t> work;
    double x = 0, y = 0, z = 18;
    int dir = 1;
    for (int i = 0; i < 10000; ++i) {
        double nx = x + 2 * dir, ny = y;
        // At the end of a line the move becomes a 4 mm step in y, and the direction turns. A level
        // is 26 lines of 51 cuts, 1326 in all, so 10000 cuts reach the eighth level at z = 4.
        if (nx > 100 || nx < 0) {
            nx = x;
            ny = y + 4;
            dir = -dir;
        }
        if (ny > 100) {
            ny = 0;
            z -= 2;
        }
        const kitstock::CutResult r = s.cutLinear(*tool, at(x, y, z), at(nx, ny, z), 1);
        // Counts work instead of time, so the result does not depend on the machine or its load.
        work.push_back(r.samplesVisited + r.distanceEvaluations);
        x = nx;
        y = ny;
    }
    double first = 0, last = 0;
    for (int i = 0; i < 100; ++i) {
        first += work[i];
        last += work[work.size() - 100 + i];
    }
    // Compares the last hundred cuts with the first hundred; a cost that grew with the number of
    // earlier cuts would push the ratio far above 1.5.
    EXPECT_LT(last / first, 1.5);
    EXPECT_GT(last / first, 0.5);
    EXPECT_TRUE(s.field().checkInvariants());
}

}  // namespace
