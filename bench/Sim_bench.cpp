// Simulation cycle benchmarks.
//
// Idle cycle: a machine of 100 solids with about 150,000 triangles at
// 1024 x 768, one DoSimulation per iteration (addresses read, nothing moved,
// one render), against a bare draw of the same triangles with the simplest
// shader in the same run (target: within 1.2 times the bare draw).
//
// Moving cycle: a 3-axis mill whose tool cuts a 200 x 200 x 50 stock in
// raster lines, 0.5 mm per cycle, with 100 clash solids around the table
// (target: under 5 ms per cycle). References in the same run: the kit's cut
// step alone on the same machine, and the same cycle with the stock's
// surface brought up to date after every cut (what a cut cost when the kit
// re-meshed at once).
#include "KitCut.h"
#include "KitGeomTypes.h"
#include "KitStock.h"
#include "KitView.h"
#include "MWEngine.h"
#include "RenderScene.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace ZemoKit;

// A closed slab: a bumpy top of 2 * cells^2 triangles over a square, with
// flat sides and bottom.
kitgeom::Mesh bumpySlab(int cells, double size, double x0, double y0) {
    kitgeom::Mesh m;
    auto top = [&](int i, int j) { return static_cast<u32>(i * (cells + 1) + j); };
    for (int i = 0; i <= cells; ++i)
        for (int j = 0; j <= cells; ++j) {
            const double x = x0 + size * i / cells, y = y0 + size * j / cells;
            m.vertices.push_back({x, y, 20 + 1.5 * std::sin(x * 0.05) * std::cos(y * 0.05)});
        }
    for (int i = 0; i < cells; ++i)
        for (int j = 0; j < cells; ++j) {
            m.triangles.push_back({top(i, j), top(i + 1, j), top(i + 1, j + 1)});
            m.triangles.push_back({top(i, j), top(i + 1, j + 1), top(i, j + 1)});
        }
    // Bottom corners and the four sides as fans to the edge of the top.
    const u32 b = static_cast<u32>(m.vertices.size());
    m.vertices.push_back({x0, y0, 0});
    m.vertices.push_back({x0 + size, y0, 0});
    m.vertices.push_back({x0 + size, y0 + size, 0});
    m.vertices.push_back({x0, y0 + size, 0});
    m.triangles.push_back({b, b + 2, b + 1});
    m.triangles.push_back({b, b + 3, b + 2});
    for (int k = 0; k < cells; ++k) {
        m.triangles.push_back({b, top(k + 1, 0), top(k, 0)});
        m.triangles.push_back({b + 1, top(cells, k + 1), top(cells, k)});
        m.triangles.push_back({b + 2, top(k, cells), top(k + 1, cells)});
        m.triangles.push_back({b + 3, top(0, k), top(0, k + 1)});
    }
    m.triangles.push_back({b, b + 1, top(cells, 0)});
    m.triangles.push_back({b + 1, b + 2, top(cells, cells)});
    m.triangles.push_back({b + 2, b + 3, top(0, cells)});
    m.triangles.push_back({b + 3, b, top(0, 0)});
    return m;
}

void handOver(ZemoGph::MWEngine& e, const kitgeom::Mesh& m, const std::string& node) {
    e.CreateMachineModel();
    for (const auto& t : m.triangles) {
        const auto& a = m.vertices[t[0]];
        const auto& b = m.vertices[t[1]];
        const auto& c = m.vertices[t[2]];
        e.AddTriangleToMachineModel(a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z);
    }
    e.FinishMachineModel(true, node);
}

std::string tempDir() {
    const std::string d = "/tmp/zgsim_bench_" + std::to_string(::getpid());
    std::filesystem::create_directories(d);
    return d;
}

std::string writeCfg(const std::string& dir, const std::vector<std::string>& lines) {
    const std::string p = dir + "/machine.cfg";
    std::ofstream out(p);
    for (const auto& l : lines) out << l << "\n";
    return p;
}

constexpr int kSolids = 100;
constexpr int kCells = 26;  // 2 * 26^2 + 4 * 26 + 6 = 1,462 triangles a solid

// ---- idle cycle -----------------------------------------------------------------------

std::vector<kitgeom::Mesh> idleScene() {
    std::vector<kitgeom::Mesh> solids;
    for (int i = 0; i < kSolids; ++i) solids.push_back(bumpySlab(kCells, 36, (i % 10) * 40.0, (i / 10) * 40.0));
    return solids;
}

void BM_IdleCycle100Solids150k(benchmark::State& state) {
    const std::string dir = tempDir();
    ZemoGph::OffscreenSurface surface(1024, 768);
    ZemoGph::MWEngine engine(surface, false, 0, false);
    engine.DefineDefaultColours();
    engine.LoadColorsFromCfg({});
    std::vector<std::string> lines = {"Slide,PLC_R=MD0/PX/1000"};
    for (int i = 0; i < kSolids; ++i) lines.push_back("  P" + std::to_string(i) + ",COLLISION=" + std::to_string(i + 1));
    engine.LoadMachineTreeFromCfg(writeCfg(dir, lines));
    std::size_t triangles = 0;
    const std::vector<kitgeom::Mesh> scene = idleScene();
    for (int i = 0; i < kSolids; ++i) {
        handOver(engine, scene[i], "Slide_P" + std::to_string(i));
        triangles += scene[i].triangles.size();
    }
    engine.CheckUnassignedAxes();
    engine.MemoryManager->LoadMemoryImage(std::vector<u8>(64, 0));
    engine.CreateMachineAxes();
    engine.ProcessAfterLoadCommands();
    engine.ResetToDefaultView();
    engine.ViewFit();
    engine.DoSimulation();  // the first frame uploads the meshes
    for (auto _ : state) engine.DoSimulation();
    state.counters["triangles"] = static_cast<double>(triangles);
    state.counters["backend"] = kitRenderBackend() == "egl" ? 1 : kitRenderBackend() == "osmesa" ? 2 : 0;
    engine.Dispose();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleCycle100Solids150k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareDrawSameScene(benchmark::State& state) {
    kitgeom::Mesh all;
    for (const kitgeom::Mesh& m : idleScene()) {
        const auto base = static_cast<u32>(all.vertices.size());
        all.vertices.insert(all.vertices.end(), m.vertices.begin(), m.vertices.end());
        for (const auto& t : m.triangles) all.triangles.push_back({t[0] + base, t[1] + base, t[2] + base});
    }
    for (auto _ : state) {
        const double ms = zgrender::bareDrawMs(all, 1024, 768, 10);
        if (ms < 0) {
            state.SkipWithError("no OpenGL");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["triangles"] = static_cast<double>(all.triangles.size());
}
BENCHMARK(BM_BareDrawSameScene)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- moving cycle ---------------------------------------------------------------------

// A closed axis-aligned box of twelve triangles.
kitgeom::Mesh solidBox(double x0, double y0, double z0, double dx, double dy, double dz) {
    kitgeom::Mesh m;
    for (int c = 0; c < 8; ++c) m.vertices.push_back({x0 + (c & 1 ? dx : 0), y0 + (c & 2 ? dy : 0), z0 + (c & 4 ? dz : 0)});
    const u32 q[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {1, 3, 7, 5}, {0, 4, 6, 2}};
    for (const auto& f : q) {
        m.triangles.push_back({f[0], f[1], f[2]});
        m.triangles.push_back({f[0], f[2], f[3]});
    }
    return m;
}

// The mill: table, X/Y/Z (um at MD0, MD4, MD8), head, a flat tool of
// diameter 10, a 200 x 200 x 50 stock, and 100 clash blocks around it.
class Mill {
public:
    explicit Mill(ZemoGph::OffscreenSurface& surface) : dir_(tempDir()), engine(surface, false, 0, false) {
        engine.DefineDefaultColours();
        engine.LoadColorsFromCfg({});
        std::vector<std::string> lines = {"Base,COLLISION=1",
                                          "  X,PLC_R=MD0/PX/1000",
                                          "    Y,PLC_R=MD4/PY/1000",
                                          "      Z,PLC_R=MD8/PZ/1000",
                                          "        Head,COLLISION=2",
                                          "          T1,TOOL,CYL=10/60,COLLISION=2,OFSZ=100",
                                          "  Part,STOCK,PLC_SX=200,PLC_SY=200,PLC_SZ=50,COLLISION=1"};
        for (int i = 0; i < kSolids; ++i) lines.push_back("Block" + std::to_string(i) + ",COLLISION=3");
        engine.LoadMachineTreeFromCfg(writeCfg(dir_, lines));
        handOver(engine, solidBox(-100, -100, -30, 400, 400, 20), "Base");
        handOver(engine, solidBox(-30, -30, 160, 60, 60, 100), "Base_X_Y_Z_Head");
        for (int i = 0; i < kSolids; ++i) {
            // A ring of blocks outside the stock, on the table.
            const double a = 2 * 3.14159265358979 * i / kSolids;
            handOver(engine, solidBox(100 + 170 * std::cos(a), 100 + 170 * std::sin(a), 0, 8, 8, 40),
                     "Block" + std::to_string(i));
        }
        engine.CheckUnassignedAxes();
        engine.MemoryManager->LoadMemoryImage(std::vector<u8>(64, 0));
        engine.CreateMachineAxes();
        engine.ProcessAfterLoadCommands();
        engine.DoSimulation();  // objects made
        move(-10, 5, 45);
    }
    ~Mill() {
        engine.Dispose();
        std::filesystem::remove_all(dir_);
    }
    // Tool tip to (x, y, z) mm: the tool's home is 100 mm above the axes' zero.
    void put(double x, double y, double z) {
        std::vector<u8>& im = *engine.MemoryManager->ReadMemory;
        const i32 v[3] = {static_cast<i32>(std::lround(x * 1000)), static_cast<i32>(std::lround(y * 1000)),
                          static_cast<i32>(std::lround((z - 100) * 1000))};
        std::memcpy(im.data(), v, sizeof v);
    }
    void move(double x, double y, double z) {
        put(x, y, z);
        engine.DoSimulation();
    }
    // The next raster position: lines along X 0.5 mm apart in time, 5 mm
    // apart in Y, 1 mm deeper after each pass over the stock.
    void next() {
        x_ += 0.5 * dir_x_;
        if (x_ > 210 || x_ < -10) {
            dir_x_ = -dir_x_;
            y_ += 5;
            if (y_ > 195) {
                y_ = 5;
                z_ -= 1;
            }
        }
        put(x_, y_, z_);
    }
    double x_ = -10, y_ = 5, z_ = 45, dir_x_ = 1;

private:
    std::string dir_;

public:
    ZemoGph::MWEngine engine;
};

void BM_MovingCycle3Axes100Clash(benchmark::State& state) {
    ZemoGph::OffscreenSurface surface(1024, 768);
    Mill mill(surface);
    const u32 frames = kitDrawableFrames(mill.engine.Drawable);
    for (auto _ : state) {
        mill.next();
        mill.engine.DoSimulation();
    }
    if (kitDrawableFrames(mill.engine.Drawable) != frames) state.SkipWithError("a moving cycle rendered");
    state.counters["removed_mm3"] = 200.0 * 200 * 50 - kitStockOf(mill.engine.Stocks[0]->SessionSolid)->volume();
}
BENCHMARK(BM_MovingCycle3Axes100Clash)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reference: the kit's cut step alone (axes moved, LiViPerformCut).
void BM_CutStepOnly(benchmark::State& state) {
    ZemoGph::OffscreenSurface surface(1024, 768);
    Mill mill(surface);
    for (auto _ : state) {
        mill.next();
        mill.engine.UpdateAxes();
        LiViPerformCut(mill.engine.Session);
    }
}
BENCHMARK(BM_CutStepOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reference: the moving cycle with the stock's surface written after every
// cut (a bounds read needs it), as the kit did before the surface was lazy.
void BM_MovingCycleEagerSurface(benchmark::State& state) {
    ZemoGph::OffscreenSurface surface(1024, 768);
    Mill mill(surface);
    for (auto _ : state) {
        mill.next();
        mill.engine.DoSimulation();
        LtBounds b{};
        ZemoGph::CommonFunctions::GetSessionSolidBounds(mill.engine.Stocks[0]->SessionSolid, b);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_MovingCycleEagerSurface)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
