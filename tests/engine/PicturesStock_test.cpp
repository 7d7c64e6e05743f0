// Stock files and stock meshes as a machine builder gets them: the stock's
// surface written as a compact, exact, closed binary STL and read back by the
// kit's own STL reader (uncut boxes, the demo pocket, a cut stock with every
// kind of surface); outside meshes with edges far below 0.01 mm that load
// closed; and, end to end, zgsim loading such a mesh as its stock and cutting
// it, refusing an open stock mesh and a stock without a model, and reporting
// a repaired one.
#include "KitFixture.h"

#include "KitGeomBuild.h"
#include "KitGeomIo.h"
#include "KitStock.h"
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using kitgeom::Aabb;
using kitgeom::Mesh;
using kitgeom::Transform;
using kitgeom::Vec3;
using kitstock::CutTool;
using kitstock::Stock;

constexpr double kPi = std::numbers::pi;

Transform at(double x, double y, double z) { return Transform::translationOf({x, y, z}); }

Stock box(const Aabb& b) {
    Stock s;
    EXPECT_EQ(Stock::makeBox(b, {}, s), kitstock::StockStatus::Ok);
    return s;
}

// The demo pocket: a flat tool of radius 5 round the rectangle 30 x 10 about
// the stock's centre and once along its middle, 5 deep into the 100 x 60 x 25 box.
Stock demoPocket() {
    Stock s = box(Aabb::of({-50, -30, 0}, {50, 30, 25}));
    const CutTool flat = *CutTool::fromShape({kitgeom::ToolKind::FlatEnd, 60, 5, 0});
    const double path[][2] = {{-15, -5}, {15, -5}, {15, 5}, {-15, 5}, {-15, -5}, {-15, 0}, {15, 0}};
    for (int i = 0; i + 1 < 7; ++i) s.cutLinear(flat, at(path[i][0], path[i][1], 20), at(path[i + 1][0], path[i + 1][1], 20), 1);
    return s;
}

// Flat roughing at odd depths, ball-end passes at odd angles, a bull-nose
// ramp and a stepped circular pocket: every kind of crossing the grid has.
Stock mixedCuts() {
    Stock s = box(Aabb::of({0, 0, 0}, {40, 40, 20}));
    const CutTool flat = *CutTool::fromShape({kitgeom::ToolKind::FlatEnd, 40, 3, 0});
    const CutTool ball = *CutTool::fromShape({kitgeom::ToolKind::BallEnd, 40, 2.5, 0});
    const CutTool bull = *CutTool::fromShape({kitgeom::ToolKind::BullNose, 40, 4, 1.3});
    for (int i = 0; i < 4; ++i) s.cutLinear(flat, at(-5, 4.1 + i * 5.37, 19 - 0.377 * i), at(45, 4.1 + i * 6.1, 19 - 0.377 * i), 1);
    for (int i = 0; i < 5; ++i) s.cutLinear(ball, at(2.3 + i * 7.1, -4, 17.2 - 0.29 * i), at(10 + i * 7.1, 44, 15.1), 2);
    s.cutLinear(bull, at(-6, 31.3, 21), at(46, 8.7, 12.4), 3);
    double px = 29.17, py = 20;
    for (int k = 1; k <= 24; ++k) {
        const double a = 2 * kPi * k / 24, nx = 20 + 9.17 * std::cos(a), ny = 20 + 9.17 * std::sin(a);
        s.cutLinear(ball, at(px, py, 14.6 - 0.041 * (k - 1)), at(nx, ny, 14.6 - 0.041 * k), 4);
        px = nx;
        py = ny;
    }
    return s;
}

void expectClosedAndConsistent(const Mesh& m, const std::string& what) {
    ASSERT_FALSE(m.empty()) << what;
    const kitgeom::EdgeReport r = kitgeom::edgeReport(m);
    EXPECT_EQ(r.boundaryEdges, 0u) << what;
    EXPECT_EQ(r.nonManifoldEdges, 0u) << what;
    EXPECT_EQ(r.inconsistentEdges, 0u) << what;
    EXPECT_GT(m.volume(), 0) << what;
}

// Reads an STL file through the kit's STL solid call, as the engine loads a
// stock file (the kit must be started).
Mesh readWithKit(const std::string& file, bool binary = true) {
    using namespace ZemoKit;
    Mesh m;
    LtFile f = MwFileOpen(file, kMwFileRead);
    EXPECT_TRUE(f) << file;
    if (!f) return m;
    LtPrim p = LiMWUSolidCreateFromSTLFile(f, binary, 2, 0, 0.01, 1.0);
    MwFileClose(f);
    EXPECT_TRUE(p) << file;
    if (!p) return m;
    EXPECT_EQ(kitPrimitiveMesh(p, &m), kLtStatusSuccess);
    MwPrimitiveDestroy(p);
    return m;
}

std::string tempFile(const std::string& name) {
    return (fs::temp_directory_path() / ("pictures_stock_" + std::to_string(::getpid()) + "_" + name)).string();
}

struct FileCase {
    const char* name;
    Stock (*make)();
    std::size_t maxTriangles;
    double exactVolume;  // 0: none known
    // Share of the volume the file may differ by: 0.05 % for the boxes and
    // the pocket a machine builder checks; the surface's own accuracy (edges
    // and curves within about a cell) for a small box off the grid and for
    // curved cuts.
    double volumeShare = 5e-4;
};

class PicturesStockFile : public KitStarted, public ::testing::WithParamInterface<FileCase> {};

// The stock file: binary STL with the solid name "stock" in a zero-padded
// header, few triangles, closed and consistent as read back, and the
// stock's own volume (and the box's, where it is known) within its share.
TEST_P(PicturesStockFile, IsCompactClosedAndHoldsTheStocksVolume) {
    const FileCase& c = GetParam();
    Stock s = c.make();
    const kitstock::ExportMesh em = s.compactMesh();
    EXPECT_LE(em.mesh.triangles.size(), c.maxTriangles);
    EXPECT_EQ(em.materials.size(), em.mesh.triangles.size());
    const std::vector<std::uint8_t> stl = kitgeom::writeStl(em.mesh, true, "stock");
    ASSERT_EQ(stl.size(), 84 + 50 * em.mesh.triangles.size());
    EXPECT_EQ(std::memcmp(stl.data(), "stock", 5), 0);
    for (int i = 5; i < 80; ++i) ASSERT_EQ(stl[i], 0) << i;
    const std::string file = tempFile(std::string(c.name) + ".stl");
    ASSERT_EQ(kitgeom::writeWholeFile(file, stl), kitgeom::GeomStatus::Ok);
    const Mesh back = readWithKit(file);
    fs::remove(file);
    EXPECT_EQ(back.triangles.size(), em.mesh.triangles.size());
    expectClosedAndConsistent(back, c.name);
    EXPECT_NEAR(back.volume(), s.volume(), s.volume() * c.volumeShare);
    if (c.exactVolume > 0) {
        EXPECT_NEAR(back.volume(), c.exactVolume, c.exactVolume * c.volumeShare);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stocks, PicturesStockFile,
    ::testing::Values(
        FileCase{"uncut_100x60x25", [] { return box(Aabb::of({-50, -30, 0}, {50, 30, 25})); }, 300, 150000},
        FileCase{"uncut_200x100x40", [] { return box(Aabb::of({0, 0, 0}, {200, 100, 40})); }, 300, 800000},
        FileCase{"uncut_off_grid_37_3x21_7x9_1", [] { return box(Aabb::of({1.1, -2.2, 0.3}, {38.4, 19.5, 9.4})); }, 300,
                 37.3 * 21.7 * 9.1, 2e-3},
        FileCase{"demo_pocket", demoPocket, 60000, 0}, FileCase{"mixed_cuts", mixedCuts, 400000, 0, 5e-3}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

// Merging flat regions moves no surface: the compact mesh encloses what
// the plain surface (every cube's triangles) encloses, over the same area.
TEST(PicturesStockCompact, EnclosesWhatThePlainSurfaceEncloses) {
    Stock s = mixedCuts();
    const kitstock::ExportMesh plain = s.exportMesh();
    const kitstock::ExportMesh compact = s.compactMesh();
    expectClosedAndConsistent(plain.mesh, "plain");
    expectClosedAndConsistent(compact.mesh, "compact");
    EXPECT_LT(compact.mesh.triangles.size() * 2, plain.mesh.triangles.size());
    EXPECT_NEAR(compact.mesh.volume(), plain.mesh.volume(), plain.mesh.volume() * 1e-9);
    EXPECT_NEAR(compact.mesh.area(), plain.mesh.area(), plain.mesh.area() * 1e-9);
    // Each material keeps its area: cut colours stay where they were.
    auto areaOf = [](const kitstock::ExportMesh& e, std::uint8_t mat) {
        double a = 0;
        for (std::size_t t = 0; t < e.mesh.triangles.size(); ++t) {
            if (e.materials[t] != mat) continue;
            const auto& tr = e.mesh.triangles[t];
            const Vec3& p = e.mesh.vertices[tr[0]];
            a += 0.5 * kitgeom::length(kitgeom::cross(e.mesh.vertices[tr[1]] - p, e.mesh.vertices[tr[2]] - p));
        }
        return a;
    };
    for (std::uint8_t mat = 0; mat <= 4; ++mat)
        EXPECT_NEAR(areaOf(compact, mat), areaOf(plain, mat), areaOf(plain, mat) * 1e-9 + 1e-9) << "material " << int(mat);
}

// The writer keeps its working arrays from one call to the next on a thread:
// stocks written in turn, larger and smaller, come out exactly as a writer
// on a thread of its own writes them.
TEST(PicturesStockCompact, StocksWrittenInTurnComeOutAsWrittenAlone) {
    Stock (*const small)() = [] { return box(Aabb::of({1.1, -2.2, 0.3}, {38.4, 19.5, 9.4})); };
    Stock (*const order[])() = {mixedCuts, small, demoPocket, small, mixedCuts};
    for (Stock (*make)() : order) {
        Stock here = make();
        const kitstock::ExportMesh inTurn = here.compactMesh();
        kitstock::ExportMesh alone;
        std::thread([&] {
            Stock s = make();
            alone = s.compactMesh();
        }).join();
        expectClosedAndConsistent(inTurn.mesh, "in turn");
        EXPECT_TRUE(inTurn.mesh.vertices == alone.mesh.vertices);
        EXPECT_TRUE(inTurn.mesh.triangles == alone.mesh.triangles);
        EXPECT_TRUE(inTurn.materials == alone.materials);
    }
}

// A closed, consistently oriented cylinder whose rim edges are under
// 0.01 mm (what an outside model with fine detail has), about the z axis
// through (cx, cy), from z = 0 to h.
Mesh fineCylinder(double r, double h, int segments, double cx = 0, double cy = 0) {
    Mesh m;
    m.vertices.push_back({cx, cy, 0});
    m.vertices.push_back({cx, cy, h});
    for (int i = 0; i < segments; ++i) {
        const double a = 2 * kPi * i / segments;
        m.vertices.push_back({cx + r * std::cos(a), cy + r * std::sin(a), 0});
        m.vertices.push_back({cx + r * std::cos(a), cy + r * std::sin(a), h});
    }
    for (int i = 0; i < segments; ++i) {
        const auto b0 = static_cast<std::uint32_t>(2 + 2 * i), t0 = b0 + 1;
        const auto b1 = static_cast<std::uint32_t>(2 + 2 * ((i + 1) % segments)), t1 = b1 + 1;
        m.triangles.push_back({0, b1, b0});
        m.triangles.push_back({1, t0, t1});
        m.triangles.push_back({b0, b1, t1});
        m.triangles.push_back({b0, t1, t0});
    }
    return m;
}

class PicturesStockMesh : public KitStarted, public ::testing::WithParamInterface<bool> {};

// Read as ASCII and as binary, the fine part stays closed and becomes a
// stock with its volume; the fixed 0.01 mm weld would have broken it open.
TEST_P(PicturesStockMesh, FineOutsideMeshLoadsClosedAndCuts) {
    const bool binary = GetParam();
    const Mesh part = fineCylinder(10, 25, 7000);
    ASSERT_LT(2 * kPi * 10 / 7000, 0.01);
    const std::string file = tempFile(binary ? "part_binary.stl" : "part_ascii.stl");
    ASSERT_EQ(kitgeom::writeStlFile(file, part, binary, "part"), kitgeom::GeomStatus::Ok);
    const Mesh back = readWithKit(file, binary);
    fs::remove(file);
    EXPECT_EQ(back.triangles.size(), part.triangles.size());
    expectClosedAndConsistent(back, binary ? "binary" : "ascii");
    Mesh faces;
    ASSERT_EQ(kitgeom::readStl(kitgeom::writeStl(part, true, "part"), kitgeom::StlFormat::Binary, 0, faces),
              kitgeom::GeomStatus::Ok);
    EXPECT_FALSE(kitgeom::weldSoup(faces.vertices, kitgeom::kWeldTolerance).isClosed());
    Stock s;
    ASSERT_EQ(Stock::makeFromMesh(back, {}, s), kitstock::StockStatus::Ok);
    const double cylinder = kPi * 100 * 25;
    EXPECT_NEAR(s.volume(), cylinder, cylinder * 0.01);
    const CutTool flat = *CutTool::fromShape({kitgeom::ToolKind::FlatEnd, 60, 3, 0});
    const kitstock::CutResult r = s.cutLinear(flat, at(-5, 0, 20), at(5, 0, 20), 1);
    EXPECT_NEAR(r.removedVolume, (6.0 * 10 + kPi * 9) * 5, (6.0 * 10 + kPi * 9) * 5 * 0.02);
}

INSTANTIATE_TEST_SUITE_P(Formats, PicturesStockMesh, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "binary" : "ascii"; });

// What the kit's STL solid call makes of outside meshes: it keeps a fine
// closed mesh as it is, says when it had to weld coarsely, and leaves a
// mesh with a hole open.
class PicturesStockKit : public KitStarted {};

TEST_F(PicturesStockKit, StlSolidCallReportsWhatItRepaired) {
    using namespace ZemoKit;
    const fs::path dir = tempFile("kit");
    fs::create_directories(dir);
    Mesh fine = fineCylinder(10, 25, 7000);
    Mesh holed = fineCylinder(10, 25, 60);
    holed.triangles.erase(holed.triangles.begin());  // a cap triangle: a hole with 1 and 10 mm edges
    Mesh jittered = fineCylinder(10, 25, 60);
    struct Case {
        const char* name;
        const Mesh* mesh;
        double shift;  // every other face moved by this along x
        bool closed, coarse;
    } cases[] = {{"fine", &fine, 0, true, false}, {"holed", &holed, 0, false, false},
                 {"jittered", &jittered, 0.004, true, true}};
    for (const Case& c : cases) {
        Mesh soup;
        for (std::size_t t = 0; t < c.mesh->triangles.size(); ++t)
            for (std::uint32_t v : c.mesh->triangles[t]) {
                soup.vertices.push_back(c.mesh->vertices[v] + Vec3{t % 2 ? c.shift : 0, 0, 0});
                if (soup.vertices.size() % 3 == 0) {
                    const auto b = static_cast<std::uint32_t>(soup.vertices.size() - 3);
                    soup.triangles.push_back({b, b + 1, b + 2});
                }
            }
        const std::string file = (dir / (std::string(c.name) + ".stl")).string();
        ASSERT_EQ(kitgeom::writeStlFile(file, soup, true, c.name), kitgeom::GeomStatus::Ok);
        LtFile f = MwFileOpen(file, kMwFileRead);
        ASSERT_TRUE(f) << file;
        LtPrim p = LiMWUSolidCreateFromSTLFile(f, true, 2, 0, 0.01, 1.0);
        MwFileClose(f);
        ASSERT_TRUE(p) << c.name;
        kitgeom::MeshRepair repair;
        ASSERT_EQ(kitPrimitiveLoadRepair(p, &repair), kLtStatusSuccess);
        EXPECT_EQ(repair.closed, c.closed) << c.name;
        EXPECT_EQ(repair.coarseWeld, c.coarse) << c.name;
        Mesh m;
        ASSERT_EQ(kitPrimitiveMesh(p, &m), kLtStatusSuccess);
        EXPECT_EQ(m.isClosed(), c.closed) << c.name;
        if (c.closed) {
            EXPECT_EQ(m.triangles.size(), c.mesh->triangles.size()) << c.name;
        }
        MwPrimitiveDestroy(p);
    }
    fs::remove_all(dir);
}

// ------------------------------------------------------------- end to end --

// zgsim on a copy of the demo machine whose stock model is replaced.
class PicturesStockZgsim : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = env.root() + "/mill";
        fs::copy(ZGSIM_DEMO_MACHINE, machine_, fs::copy_options::recursive);
        std::ofstream(machine_ + "/plunge.zgs") << "move MB20=1 in 1 cycle\n"
                                                   "move MD8=-20000 in 2 cycles\n"
                                                   "move MD0=5000 in 2 cycles\n"
                                                   "move MD8=0 in 2 cycles\n";
    }
    std::string stockModel() const { return machine_ + "/models/BED_TABLE_STOCK1.stl"; }
    nxtest::ToolRun run() {
        nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/zgsim",
                                            {"--machine", machine_, "--script", machine_ + "/plunge.zgs", "--out",
                                             env.root() + "/out", "--size", "320x240"},
                                            env.root() + "/zgsim", 900000);
        if (r.timedOut) ADD_FAILURE() << "zgsim did not end";
        return r;
    }
    static double number(const std::string& text, const std::string& before) {
        const size_t at = text.find(before);
        if (at == std::string::npos) return NAN;
        return std::strtod(text.c_str() + at + before.size(), nullptr);
    }
    nxtest::ScopedNxEnv env{"pictstock"};
    std::string machine_;
};

TEST_F(PicturesStockZgsim, FineStockMeshLoadsClosedAndIsCut) {
    ASSERT_EQ(kitgeom::writeStlFile(stockModel(), fineCylinder(10, 25, 7000), true, "stock"), kitgeom::GeomStatus::Ok);
    const nxtest::ToolRun r = run();
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    const double cylinder = kPi * 100 * 25;
    EXPECT_NEAR(number(r.out, "stock volume: start "), cylinder, cylinder * 0.01) << r.out;
    // The tool (radius 5) plunges 5 deep at the centre and moves 5 along x.
    const double removed = (10.0 * 5 + kPi * 25) * 5;
    EXPECT_NEAR(number(r.out, "removed "), removed, removed * 0.03) << r.out;
    EXPECT_NE(r.out.find("closed"), std::string::npos) << r.out;
}

// The demo mill's pocket as zgsim writes it: a stock file of at most 60,000
// triangles and under 3 MB that the kit reads back closed, with the volume
// zgsim reports for the stock within 0.05 %.
class PicturesStockDemo : public KitStarted {
protected:
    nxtest::ScopedNxEnv env{"pictdemo"};
};

TEST_F(PicturesStockDemo, PocketFileIsCompactAndClosed) {
    const std::string out = env.root() + "/pocket";
    const nxtest::ToolRun r = nxtest::runTool(
        nxtest::binDir() + "/zgsim",
        {"--machine", ZGSIM_DEMO_MACHINE, "--script", std::string(ZGSIM_DEMO_MACHINE) + "/pocket.zgs", "--out", out,
         "--size", "320x240"},
        env.root() + "/zgsim", 900000);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string file = out + "/stock.stl";
    EXPECT_LT(fs::file_size(file), 3u << 20);
    const Mesh back = readWithKit(file);
    EXPECT_LE(back.triangles.size(), 60000u);
    expectClosedAndConsistent(back, file);
    const size_t at = r.out.find(", end ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const double end = std::strtod(r.out.c_str() + at + 6, nullptr);
    EXPECT_NEAR(back.volume(), end, end * 5e-4) << r.out;
}

struct BadStock {
    const char* name;
    int triangleToDrop;  // -1: no model file at all
    int code;
    const char* says;
};

class PicturesStockZgsimBad : public PicturesStockZgsim, public ::testing::WithParamInterface<BadStock> {};

// An open stock mesh and a stock without a model are errors that name the
// file and what is wrong; a mesh a repair closes is used and the repair said.
TEST_P(PicturesStockZgsimBad, SaysWhatIsWrongWithTheStock) {
    const BadStock& c = GetParam();
    if (c.triangleToDrop < 0) {
        fs::remove(stockModel());
    } else {
        // 60 segments: rim edges of 1 mm, beyond what closing gaps merges;
        // 400: 0.16 mm, within it.
        Mesh m = fineCylinder(10, 25, c.triangleToDrop == 0 ? 60 : 400);
        m.triangles.erase(m.triangles.begin() + c.triangleToDrop);
        ASSERT_EQ(kitgeom::writeStlFile(stockModel(), m, true, "stock"), kitgeom::GeomStatus::Ok);
    }
    const nxtest::ToolRun r = run();
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find("BED_TABLE_STOCK1.stl"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PicturesStockZgsimBad,
    ::testing::Values(BadStock{"open_mesh", 0, 4, "not closed"},  // a cap triangle
                      BadStock{"no_model", -1, 4, "has no model file"},
                      BadStock{"small_gap_repaired", 2, 0, "warning: stock BED_TABLE_STOCK1: the mesh was repaired"}),
    [](const ::testing::TestParamInfo<BadStock>& i) { return std::string(i.param.name); });

}  // namespace
