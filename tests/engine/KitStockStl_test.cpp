// Stock surface written as STL: a cut stock exported, written as binary STL
// and read back with the reader's weld (a millionth of the mesh's diagonal)
// must come back as the same closed, consistently oriented solid (no vertex
// lost to the weld), with the field's volume.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <unordered_map>

#include "KitGeomBuild.h"
#include "KitGeomIo.h"
#include "KitStock.h"

namespace {

using kitgeom::Aabb;
using kitgeom::Mesh;
using kitgeom::ToolKind;
using kitgeom::Transform;
using kitgeom::Vec3;
using kitstock::CutTool;
using kitstock::Stock;
using kitstock::StockOptions;
using kitstock::StockStatus;

constexpr double kPi = std::numbers::pi;
// What the kit's STL solid reader welds a closed mesh within.
double readWeld(const Mesh& m) { return kitgeom::weldToleranceFor(m.bounds()); }

Transform at(double x, double y, double z) { return Transform::translationOf({x, y, z}); }

// A 40 mm stock cut the way a part program cuts one: flat roughing passes at
// odd depths, ball-end finishing passes at odd angles and a bull-nose ramp,
// so the surface crosses the grid at every kind of offset and near corners.
Stock cutStock(double cell) {
    Stock s;
    StockOptions o;
    o.cellMm = cell;
    EXPECT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {40, 40, 20}), o, s), StockStatus::Ok);
    const CutTool flat = *CutTool::fromShape({ToolKind::FlatEnd, 40, 3, 0});
    const CutTool ball = *CutTool::fromShape({ToolKind::BallEnd, 40, 2.5, 0});
    const CutTool bull = *CutTool::fromShape({ToolKind::BullNose, 40, 4, 1.3});
    for (int i = 0; i < 6; ++i) {
        const double y = 4.1 + i * 5.37, z = 20 - 1.013 - 0.377 * i;
        s.cutLinear(flat, at(-5, y, z), at(45, y + 0.731 * i, z), 1);
    }
    for (int i = 0; i < 9; ++i) {
        const double x0 = 2.3 + i * 4.11;
        s.cutLinear(ball, at(x0, -4, 17.2 - 0.29 * i), at(x0 + 7.7, 44, 15.1 + 0.23 * i), 2);
    }
    s.cutLinear(bull, at(-6, 31.3, 21), at(46, 8.7, 12.4), 3);
    // A circular pocket: short chords around a centre, stepping down.
    const CutTool& tool = ball;
    double px = 20 + 9.17, py = 20;
    for (int k = 1; k <= 48; ++k) {
        const double a = 2 * kPi * k / 24;
        const double nx = 20 + 9.17 * std::cos(a), ny = 20 + 9.17 * std::sin(a);
        s.cutLinear(tool, at(px, py, 14.6 - 0.041 * (k - 1)), at(nx, ny, 14.6 - 0.041 * k), 4);
        px = nx;
        py = ny;
    }
    return s;
}

// The closest pair of distinct vertices (grid hash of cell `r`: pairs closer
// than r are always found; farther ones answer r).
double closestPair(const Mesh& m, double r) {
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells;
    auto key = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        return (std::uint64_t(x & 0x1FFFFF) << 42) | (std::uint64_t(y & 0x1FFFFF) << 21) | std::uint64_t(z & 0x1FFFFF);
    };
    auto coord = [&](double v) { return static_cast<std::int64_t>(std::floor(v / r)); };
    for (std::uint32_t i = 0; i < m.vertices.size(); ++i) {
        const Vec3& p = m.vertices[i];
        cells[key(coord(p.x), coord(p.y), coord(p.z))].push_back(i);
    }
    double best = r;
    for (std::uint32_t i = 0; i < m.vertices.size(); ++i) {
        const Vec3& p = m.vertices[i];
        const std::int64_t cx = coord(p.x), cy = coord(p.y), cz = coord(p.z);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    auto it = cells.find(key(cx + dx, cy + dy, cz + dz));
                    if (it == cells.end()) continue;
                    for (std::uint32_t j : it->second)
                        if (j > i) best = std::fmin(best, std::sqrt(kitgeom::lengthSq(m.vertices[j] - p)));
                }
    }
    return best;
}

void expectClosed(const Mesh& m) {
    ASSERT_FALSE(m.empty());
    const kitgeom::EdgeReport rep = kitgeom::edgeReport(m);
    EXPECT_EQ(rep.boundaryEdges, 0u);
    EXPECT_EQ(rep.nonManifoldEdges, 0u);
    EXPECT_EQ(rep.inconsistentEdges, 0u);
    EXPECT_TRUE(m.isClosed());
    EXPECT_TRUE(m.isConsistent());
}

// A stock whose faces lie on sample planes (every box face does: the grid
// starts a whole number of cells before the box) cut so that a wall of
// 0.012 mm stands on the sample plane x = 20: both its faces pass within
// micrometres of the same samples.
Stock thinWallStock() {
    Stock s;
    EXPECT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {40, 40, 20}), {}, s), StockStatus::Ok);
    const CutTool flat = *CutTool::fromShape({ToolKind::FlatEnd, 40, 3, 0});
    s.cutLinear(flat, at(20 - 0.006 - 3, -5, 10), at(20 - 0.006 - 3, 45, 10), 1);
    s.cutLinear(flat, at(20 + 0.006 + 3, -5, 10), at(20 + 0.006 + 3, 45, 10), 1);
    return s;
}

struct StlCase {
    const char* name;
    Stock (*make)();
};

class KitStockStl : public ::testing::TestWithParam<StlCase> {};

TEST_P(KitStockStl, ReadsBackClosedWithEveryTriangleAndItsVolume) {
    const Stock s = GetParam().make();
    const kitstock::ExportMesh em = s.exportMesh();
    expectClosed(em.mesh);
    EXPECT_EQ(em.materials.size(), em.mesh.triangles.size());
    // Every two distinct vertices stay clear of the reader's weld, with a
    // margin: they keep the stock's vertex gap, four welds and more.
    const double weld = readWeld(em.mesh);
    EXPECT_GT(s.vertexGap(), 4 * weld);
    EXPECT_GE(closestPair(em.mesh, 4 * s.vertexGap()), s.vertexGap() * (1 - 1e-6));
    EXPECT_NEAR(em.mesh.volume(), s.volume(), s.volume() * 0.01);

    const std::vector<std::uint8_t> stl = kitgeom::writeStl(em.mesh, true, "stock");
    Mesh back;
    ASSERT_EQ(kitgeom::readStl(stl, kitgeom::StlFormat::Binary, weld, back), kitgeom::GeomStatus::Ok);
    // The weld merged nothing: the same triangles over the same vertices.
    EXPECT_EQ(back.triangles.size(), em.mesh.triangles.size());
    EXPECT_EQ(back.vertices.size(), em.mesh.vertices.size());
    expectClosed(back);
    EXPECT_NEAR(back.volume(), s.volume(), s.volume() * 0.01);
}

// The export surface stays where the plain surface is: its vertices move
// along their grid edges by no more than the gap they keep (about a
// micrometre), so the faces of a fresh box lie within that of the box.
TEST(KitStockStlSurface, FacesStayWithinTheGapOfTheBox) {
    Stock s;
    ASSERT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {40, 30, 20}), {}, s), StockStatus::Ok);
    const Mesh m = s.exportMesh().mesh;
    ASSERT_FALSE(m.empty());
    const Aabb b = m.bounds();
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(b.min[a], 0, s.vertexGap() + 1e-9);
        EXPECT_NEAR(b.max[a], (a == 0 ? 40 : a == 1 ? 30 : 20), s.vertexGap() + 1e-9);
    }
    EXPECT_NEAR(m.volume(), s.volume(), s.volume() * 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Stocks, KitStockStl,
    ::testing::Values(StlCase{"cut_half_mm_cells", [] { return cutStock(0.5); }},
                      StlCase{"cut_quarter_mm_cells", [] { return cutStock(0.25); }},
                      StlCase{"thin_wall_on_a_sample_plane", thinWallStock}),
    [](const ::testing::TestParamInfo<StlCase>& i) { return std::string(i.param.name); });

}  // namespace
