// Moving cycle at the machine's pace on the demo mill (demo/mill3, loaded as
// the simulation host loads it): one DoSimulation per 1 mm move of tool 1
// (diameter 10) cutting raster lines in the stock, at the stock's default
// cell of 0.5 mm.
//
// Stocks: the demo's 100 x 60 x 25, and 200 x 100 x 40 in its place.
// Settings of the stock, each measured in the same run:
//   demo        as the demo is configured (COLLISION=2 like the table and
//               the clamp it rests among, CHECK_SPLIT)
//   same group  COLLISION=2 without CHECK_SPLIT
//   other group COLLISION=3: it rests on the table and clashes with it
//   cut only    no collision group, no split check (the cut alone)
// The figure to meet is beside each run (counter target_ms: 3 ms for the
// demo stock, 6 ms for the large one) with the ratio to it.
//
// Each also with ramps: every move along X falls 0.05 mm per mm (swept as
// one exact pass of the tool along the ramp).
//
// Long run: N moves in one pass (default 1000; --pace_moves=10000 for the
// full run), the mean cycle of the first and the last 5 % and their ratio
// (last/first, target under 1.2), as the demo is configured and with the
// stock clashing with its table instead of the split check.
#include "KitGeomIo.h"
#include "MWEngine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ZemoGph::MWEngine;
using MachineTree::MCHTreeNode;

#ifndef PACE_DEMO_MACHINE
#error PACE_DEMO_MACHINE names the demo machine folder
#endif

long paceMoves = 1000;

enum Setting { kDemo = 0, kSameGroup = 1, kOtherGroup = 2, kCutOnly = 3 };
const char* settingName(int s) {
    static const char* names[] = {"demo", "same group", "other group", "cut only"};
    return names[s];
}
const char* stockKeys(int s) {
    static const char* keys[] = {",COLLISION=2,CHECK_SPLIT", ",COLLISION=2", ",COLLISION=3", ""};
    return keys[s];
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Binary STL of the box [x0, x1] x [y0, y1] x [z0, z1].
void writeBoxStl(const fs::path& p, double x0, double y0, double z0, double x1, double y1, double z1) {
    const float v[8][3] = {{float(x0), float(y0), float(z0)}, {float(x1), float(y0), float(z0)},
                           {float(x1), float(y1), float(z0)}, {float(x0), float(y1), float(z0)},
                           {float(x0), float(y0), float(z1)}, {float(x1), float(y0), float(z1)},
                           {float(x1), float(y1), float(z1)}, {float(x0), float(y1), float(z1)}};
    const int q[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {3, 0, 4, 7}};
    std::ofstream out(p, std::ios::binary);
    char header[80] = {};
    out.write(header, 80);
    const std::uint32_t n = 12;
    out.write(reinterpret_cast<const char*>(&n), 4);
    for (const auto& f : q) {
        const int tris[2][3] = {{f[0], f[1], f[2]}, {f[0], f[2], f[3]}};
        for (const auto& t : tris) {
            const float normal[3] = {0, 0, 0};
            out.write(reinterpret_cast<const char*>(normal), 12);
            for (int k = 0; k < 3; ++k) out.write(reinterpret_cast<const char*>(v[t[k]]), 12);
            const std::uint16_t attr = 0;
            out.write(reinterpret_cast<const char*>(&attr), 2);
        }
    }
}

// A copy of the demo machine with the stock's keys (and, for the large
// stock, its model) replaced.
fs::path machineCopy(int setting, bool large) {
    char tmpl[] = "/tmp/simpace.XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    fs::copy(PACE_DEMO_MACHINE, dir, fs::copy_options::recursive);
    std::string cfg = readAll(dir / "machine.cfg");
    const std::string from = "STOCK1,STOCK,COL=Stock,COLLISION=2,CHECK_SPLIT";
    const auto at = cfg.find(from);
    if (at == std::string::npos) throw std::runtime_error("the demo's stock line changed");
    cfg.replace(at, from.size(), std::string("STOCK1,STOCK,COL=Stock") + stockKeys(setting));
    std::ofstream(dir / "machine.cfg", std::ios::binary) << cfg;
    if (large) writeBoxStl(dir / "models" / "BED_TABLE_STOCK1.stl", -100, -50, 0, 100, 50, 40);
    return dir;
}

void collectNodes(MCHTreeNode* n, std::vector<MCHTreeNode*>& out) {
    if (!n) return;
    out.push_back(n);
    for (const auto& c : n->Nodes) collectNodes(c.get(), out);
}

// The demo machine in an engine, as the simulation host loads it, with tool
// 1 shown and plunged into the stock at the start of the raster.
class DemoMill {
public:
    DemoMill(int setting, bool large)
        : dir_(machineCopy(setting, large)), surface_(64, 48), engine(surface_, false, 1, false) {
        engine.DefineDefaultColours();
        engine.LoadColorsFromCfg(splitLines(readAll(dir_ / "colors.cfg")));
        engine.LoadMachineTreeFromCfg((dir_ / "machine.cfg").string());
        std::vector<MCHTreeNode*> nodes;
        collectNodes(engine.mchTree->Root.get(), nodes);
        for (MCHTreeNode* n : nodes) {
            const fs::path file = dir_ / "models" / (n->CompleteName + ".stl");
            if (n->Name.empty() || !fs::is_regular_file(file)) continue;
            kitgeom::Mesh mesh;
            if (kitgeom::readStlFile(file.string(), kitgeom::StlFormat::Auto, 0.0, mesh) != kitgeom::GeomStatus::Ok)
                throw std::runtime_error(file.string() + ": unreadable");
            engine.CreateMachineModel();
            for (const kitgeom::Triangle& t : mesh.triangles) {
                const auto& a = mesh.vertices[t[0]];
                const auto& b = mesh.vertices[t[1]];
                const auto& c = mesh.vertices[t[2]];
                engine.AddTriangleToMachineModel(a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z);
            }
            engine.FinishMachineModel(true, n->CompleteName);
        }
        engine.CreateCopyFromObjects();
        engine.CheckUnassignedAxes();
        engine.CreateMachineAxes();
        engine.ProcessAfterLoadCommands();
        engine.MemoryManager->LoadMemoryImage(std::vector<u8>(
            std::max<std::uint64_t>(engine.MemoryManager->UsedImageBytes(), 256), 0));
        engine.DoSimulation();
        (*engine.MemoryManager->ReadMemory)[20] = 1;  // MB20: tool 1 shown
        engine.DoSimulation();
        halfX_ = large ? 100 : 50;
        halfY_ = large ? 50 : 30;
        top_ = large ? 40 : 25;
        x_ = -halfX_ + 6;
        y_ = -halfY_ + 6;
        z_ = top_ - 1;
        put(x_, y_, top_ + 10);
        engine.DoSimulation();
        for (double z = top_ + 9; z >= z_; z -= 1) {
            put(x_, y_, z);
            engine.DoSimulation();
        }
    }
    ~DemoMill() {
        engine.Dispose();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The next 1 mm of the raster: lines along X, 8 mm apart in Y, 1 mm
    // deeper after each pass over the stock.
    void next() {
        const double xLo = -halfX_ + 6, xHi = halfX_ - 6;
        if (stepY_ > 0) {
            y_ += dirY_;
            --stepY_;
        } else {
            x_ += dirX_;
            if (x_ > xHi || x_ < xLo) {
                x_ -= dirX_;
                dirX_ = -dirX_;
                if ((dirY_ > 0 && y_ + 8 > halfY_ - 6) || (dirY_ < 0 && y_ - 8 < -halfY_ + 6)) {
                    dirY_ = -dirY_;
                    z_ -= 1;
                } else {
                    stepY_ = 7;
                    y_ += dirY_;
                }
            }
        }
        put(x_, y_, z_ - ramp_ * (x_ - xLo));
    }
    // Ramped raster: the tip falls `perMm` mm per mm along +X (every move
    // along X is a ramp, cut as one swept pass).
    void setRamp(double perMm) { ramp_ = perMm; }
    void cycle() { engine.DoSimulation(); }

private:
    // Tool tip to (x, y, z) mm: the tip is 40 mm above the Z axis value.
    void put(double x, double y, double z) {
        std::vector<u8>& im = *engine.MemoryManager->ReadMemory;
        const i32 v[3] = {static_cast<i32>(std::lround(x * 1000)), static_cast<i32>(std::lround(y * 1000)),
                          static_cast<i32>(std::lround((z - 40) * 1000))};
        std::memcpy(im.data(), v, sizeof v);
    }
    fs::path dir_;
    ZemoGph::OffscreenSurface surface_;

public:
    MWEngine engine;

private:
    double halfX_ = 0, halfY_ = 0, top_ = 0;
    double x_ = 0, y_ = 0, z_ = 0, dirX_ = 1, dirY_ = 1, ramp_ = 0;
    int stepY_ = 0;
};

void BM_MovingCycle(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    const int setting = static_cast<int>(state.range(1));
    const bool ramped = state.range(2) != 0;
    DemoMill mill(setting, large);
    if (ramped) mill.setRamp(0.05);
    using Clock = std::chrono::steady_clock;
    double totalMs = 0;
    std::int64_t cycles = 0;
    for (auto _ : state) {
        mill.next();
        const auto t0 = Clock::now();
        mill.cycle();
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ++cycles;
    }
    const double target = large ? 6.0 : 3.0;
    const double cycleMs = cycles ? totalMs / cycles : 0;
    state.counters["cycle_ms"] = cycleMs;
    state.counters["target_ms"] = target;
    state.counters["of_target"] = cycleMs / target;
    state.SetLabel(std::string(large ? "stock 200x100x40" : "demo stock 100x60x25") + ", " + settingName(setting) +
                   (ramped ? ", ramps 1:20" : ""));
}
BENCHMARK(BM_MovingCycle)
    ->ArgsProduct({{0, 1}, {kDemo, kSameGroup, kOtherGroup, kCutOnly}, {0, 1}})
    ->ArgNames({"large", "setting", "ramp"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_MovingCycleLongRun(benchmark::State& state) {
    const int setting = static_cast<int>(state.range(0));
    DemoMill mill(setting, false);
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const long n = paceMoves, edge = std::max(1L, n / 20);
        std::vector<double> ms(static_cast<std::size_t>(n));
        for (long i = 0; i < n; ++i) {
            mill.next();
            const auto t0 = Clock::now();
            mill.cycle();
            ms[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
        double first = 0, last = 0;
        for (long i = 0; i < edge; ++i) {
            first += ms[static_cast<std::size_t>(i)];
            last += ms[static_cast<std::size_t>(n - 1 - i)];
        }
        state.counters["moves"] = static_cast<double>(n);
        state.counters["first_ms"] = first / edge;
        state.counters["last_ms"] = last / edge;
        state.counters["last_over_first"] = last / first;
    }
    state.SetLabel(std::string("demo stock, ") + settingName(setting) + "; last/first target < 1.2");
}
BENCHMARK(BM_MovingCycleLongRun)->ArgName("setting")->Arg(kDemo)->Arg(kOtherGroup)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("NX_GL", "none", 0);
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pace_moves=", 13) == 0) {
            paceMoves = std::max(20L, std::strtol(argv[i] + 13, nullptr, 10));
            continue;
        }
        rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
