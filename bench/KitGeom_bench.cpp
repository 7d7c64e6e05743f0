// Benchmarks of the kit geometry core: tool primitive creation for radii 5 to
// 100; STL reading of 1,000,000 triangles with welding, compared in the same
// run with a plain fread of the same file; pair clash of a 40,000-triangle
// solid against a 1,000-triangle tool.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "KitGeom.h"

using namespace kitgeom;

namespace {

// A solid of revolution with a wavy side: about 2 * segments * points triangles.
Mesh wavySolid(int points, double radius, double height, double tol) {
    Profile p;
    p.start = {0, 0};
    for (int i = 0; i <= points; ++i) {
        const double z = height * i / points;
        p.lineTo({radius + 0.05 * radius * std::sin(z * 0.7), z});
    }
    p.lineTo({0, height});
    return *makeRevolved(p, {0, 0, 0}, {0, 0, 1}, tol);
}

struct StlFile {
    std::string path;
    std::size_t triangles = 0;
    StlFile() {
        path = std::filesystem::temp_directory_path() / ("kitgeom_bench_" + std::to_string(getpid()) + ".stl");
        // 720 segments per turn (the most), 700 profile points: ~1.0e6 triangles.
        Mesh m = wavySolid(694, 50, 200, 1e-6);
        triangles = m.triangles.size();
        writeStlFile(path, m, true, "bench");
    }
    ~StlFile() { std::filesystem::remove(path); }
};

StlFile& stlFile() {
    static StlFile f;
    return f;
}

void BM_ToolCreate(benchmark::State& state) {
    const double r = static_cast<double>(state.range(0));
    const auto kind = static_cast<ToolKind>(state.range(1));
    std::size_t tris = 0;
    for (auto _ : state) {
        auto m = makeTool({kind, r * 4, r, r * 0.25}, 0);
        tris = m->triangles.size();
        benchmark::DoNotOptimize(m);
    }
    state.counters["triangles"] = static_cast<double>(tris);
}
BENCHMARK(BM_ToolCreate)->ArgsProduct({{5, 10, 20, 50, 100}, {0, 1, 2}})->ArgNames({"radius", "kind"});

// Same tools at a fine tolerance (radius / 1000), as the stock display might use.
void BM_ToolCreateFine(benchmark::State& state) {
    const double r = static_cast<double>(state.range(0));
    std::size_t tris = 0;
    for (auto _ : state) {
        auto m = makeTool({ToolKind::BullNose, r * 4, r, r * 0.25}, r * 0.001);
        tris = m->triangles.size();
        benchmark::DoNotOptimize(m);
    }
    state.counters["triangles"] = static_cast<double>(tris);
}
BENCHMARK(BM_ToolCreateFine)->Arg(5)->Arg(100)->ArgName("radius");

// Reference: read the same file sequentially into a buffer, nothing else.
void BM_StlFreadReference(benchmark::State& state) {
    StlFile& f = stlFile();
    std::vector<char> buf(std::filesystem::file_size(f.path));
    for (auto _ : state) {
        std::FILE* fp = std::fopen(f.path.c_str(), "rb");
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), fp);
        std::fclose(fp);
        benchmark::DoNotOptimize(n);
    }
    state.counters["triangles"] = static_cast<double>(f.triangles);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_StlFreadReference)->Unit(benchmark::kMillisecond);

// Reference with a fresh buffer each time (a plain read that also pays for
// its memory, as the reader does for the mesh it builds).
void BM_StlFreadFreshBuffer(benchmark::State& state) {
    StlFile& f = stlFile();
    const std::size_t size = std::filesystem::file_size(f.path);
    for (auto _ : state) {
        std::unique_ptr<char[]> buf(new char[size]);
        std::FILE* fp = std::fopen(f.path.c_str(), "rb");
        const std::size_t n = std::fread(buf.get(), 1, size, fp);
        std::fclose(fp);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StlFreadFreshBuffer)->Unit(benchmark::kMillisecond);

void BM_StlReadWeld(benchmark::State& state) {
    StlFile& f = stlFile();
    std::size_t verts = 0;
    for (auto _ : state) {
        Mesh m;
        readStlFile(f.path, StlFormat::Binary, kWeldTolerance, m);
        verts = m.vertices.size();
        benchmark::DoNotOptimize(m);
    }
    state.counters["triangles"] = static_cast<double>(f.triangles);
    state.counters["vertices"] = static_cast<double>(verts);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(f.path)));
}
BENCHMARK(BM_StlReadWeld)->Unit(benchmark::kMillisecond);

void BM_StlReadNoWeld(benchmark::State& state) {
    StlFile& f = stlFile();
    for (auto _ : state) {
        Mesh m;
        readStlFile(f.path, StlFormat::Binary, 0, m);
        benchmark::DoNotOptimize(m);
    }
    state.counters["triangles"] = static_cast<double>(f.triangles);
}
BENCHMARK(BM_StlReadNoWeld)->Unit(benchmark::kMillisecond);

struct ClashScene {
    Mesh solid, tool;
    MeshTree solidTree, toolTree;
    ClashScene() {
        // Cylinder of radius 60 whose side is cut into 28 rings: ~40k triangles.
        Profile p;
        p.start = {0, 0};
        for (int i = 0; i <= 28; ++i) p.lineTo({60, 120.0 * i / 28});
        p.lineTo({0, 120});
        solid = *makeRevolved(p, {0, 0, 0}, {0, 0, 1}, 1e-6);
        tool = *makeBallEndTool(40, 8, 8 * 0.0025);
        solidTree.build(solid);
        toolTree.build(tool);
    }
};
ClashScene& scene() {
    static ClashScene s;
    return s;
}

// Tool pointing at the solid's side wall, tip at the given gap from the
// outermost facet at that height (arg 0, 1/100 mm; negative = 1 mm into the
// wall), with a soft tolerance (arg 1, 1/100 mm).
void BM_PairClash(benchmark::State& state) {
    ClashScene& s = scene();
    const double gap = static_cast<double>(state.range(0)) / 100.0;
    const double tol = static_cast<double>(state.range(1)) / 100.0;
    // The tool comes in at 45 degrees about Z, where its box overlaps the
    // solid's box, so the tree has to be walked. Wall radius along that
    // direction at z = 60: the nearest hit of a ray inward.
    const Vec3 dir = normalized({1, 1, 0});
    const auto hit = pickRay({&s.solidTree, {}}, dir * 500 + Vec3{0, 0, 60}, -dir);
    const double wall = 500 - hit->distance;
    Transform pose;
    pose.rotateAxisDeg({0, 1, 0}, 90);  // tool axis along +X, tip towards the wall
    pose.rotateAxisDeg({0, 0, 1}, 45);
    pose.translate(dir * (wall + gap) + Vec3{0, 0, 60});
    std::int64_t clashes = 0;
    for (auto _ : state) {
        ClashResult r = pairClash({&s.solidTree, {}}, {&s.toolTree, pose}, tol);
        clashes += r.clash ? 1 : 0;
        benchmark::DoNotOptimize(clashes);
    }
    state.counters["clash"] = static_cast<double>(clashes) / static_cast<double>(state.iterations());
    state.counters["wall"] = wall;
    state.counters["solidTriangles"] = static_cast<double>(s.solid.triangles.size());
    state.counters["toolTriangles"] = static_cast<double>(s.tool.triangles.size());
}
BENCHMARK(BM_PairClash)->Args({-100, 0})->Args({1, 0})->Args({30, 50})->Args({100, 50})->Args({1000, 0})->Args({5000, 0})
    ->ArgNames({"gap", "tol"})->Unit(benchmark::kMicrosecond);

void BM_TreeBuild40k(benchmark::State& state) {
    ClashScene& s = scene();
    for (auto _ : state) {
        MeshTree t(s.solid);
        benchmark::DoNotOptimize(t);
    }
    state.counters["triangles"] = static_cast<double>(s.solid.triangles.size());
}
BENCHMARK(BM_TreeBuild40k)->Unit(benchmark::kMillisecond);

void BM_PickRay40k(benchmark::State& state) {
    ClashScene& s = scene();
    for (auto _ : state) {
        auto h = pickRay({&s.solidTree, {}}, {200, 1, 60}, {-1, 0, 0});
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_PickRay40k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
