// View benchmarks: a 200,000-triangle solid rendered at 1024 x 768 through
// the engine (gradient, lit faces, edges, read-back) against a bare draw of
// the same triangles with the simplest shader in the same run; JPEG writing
// of an 800 x 600 frame against a plain copy of the frame into the file.
#include "KitGeomTypes.h"
#include "KitView.h"
#include "MWEngine.h"
#include "RenderScene.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

namespace {

using namespace ZemoKit;

// A closed grid surface of about n triangles (a height field over a square,
// its sides and bottom).
kitgeom::Mesh bumpyPlate(int cells) {
    kitgeom::Mesh m;
    const double size = 400;
    auto idx = [&](int i, int j) { return static_cast<u32>(i * (cells + 1) + j); };
    for (int i = 0; i <= cells; ++i)
        for (int j = 0; j <= cells; ++j) {
            double x = size * i / cells, y = size * j / cells;
            m.vertices.push_back({x, y, 50 + 10 * std::sin(x * 0.05) * std::cos(y * 0.05)});
        }
    for (int i = 0; i < cells; ++i)
        for (int j = 0; j < cells; ++j) {
            m.triangles.push_back({idx(i, j), idx(i + 1, j), idx(i + 1, j + 1)});
            m.triangles.push_back({idx(i, j), idx(i + 1, j + 1), idx(i, j + 1)});
        }
    return m;
}

void BM_EngineRender200k(benchmark::State& state) {
    ZemoGph::OffscreenSurface surface(1024, 768);
    ZemoGph::MWEngine engine(surface, false, 0, false);
    LtPrim p = LiPrimitiveCreateTriangleSolid(kLiSolidFixture);
    kitgeom::Mesh m = bumpyPlate(316);  // 199,712 triangles
    for (const auto& t : m.triangles) {
        const auto& a = m.vertices[t[0]];
        const auto& b = m.vertices[t[1]];
        const auto& c = m.vertices[t[2]];
        LiTriangleSolidAddFace(p, {a.x, a.y, a.z}, {b.x, b.y, b.z}, {c.x, c.y, c.z});
    }
    LiTriangleSolidEnd(p);
    LiSessionAddPrim(engine.Session, p);
    engine.ResetToDefaultView();
    engine.ViewFit();
    engine.Display();  // first frame uploads the mesh
    for (auto _ : state) engine.Display();
    state.counters["backend"] = kitRenderBackend() == "egl" ? 1 : kitRenderBackend() == "osmesa" ? 2 : 0;
    engine.Dispose();
    MwPrimitiveDestroy(p);
}
BENCHMARK(BM_EngineRender200k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareDraw200k(benchmark::State& state) {
    kitgeom::Mesh m = bumpyPlate(316);
    for (auto _ : state) {
        double ms = zgrender::bareDrawMs(m, 1024, 768, 10);
        if (ms < 0) {
            state.SkipWithError("no OpenGL");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_BareDraw200k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JpegWrite800x600(benchmark::State& state) {
    ZemoGph::OffscreenSurface surface(800, 600);
    ZemoGph::MWEngine engine(surface, false, 0, false);
    engine.Display();
    LtImage img = LiImageCreateFromDrawable(engine.Drawable);
    const std::string name = "/tmp/zgview_bench_" + std::to_string(::getpid()) + ".jpg";
    for (auto _ : state) {
        LtFile f = MwFileOpen(name, kMwFileWrite);
        MwImageWriteToFile(img, f, "lidrvjpg");
        MwFileClose(f);
    }
    MwImageDestroy(img);
    std::remove(name.c_str());
}
BENCHMARK(BM_JpegWrite800x600)->Unit(benchmark::kMillisecond);

void BM_RawFrameWrite800x600(benchmark::State& state) {
    std::vector<u8> frame(800 * 600 * 3, 128);
    const std::string name = "/tmp/zgview_bench_raw_" + std::to_string(::getpid());
    for (auto _ : state) {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        std::fwrite(frame.data(), 1, frame.size(), f);
        std::fclose(f);
    }
    std::remove(name.c_str());
}
BENCHMARK(BM_RawFrameWrite800x600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
