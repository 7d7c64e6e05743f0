// Stock model benchmarks: one cut, a 10,000-cut raster (last 100 against the
// first 100), re-meshing after one move, connected components of a
// 16-million-sample stock, full export. The reference of each figure is named
// in its counters; the B-rep boolean reference is reported by
// BM_BrepReference (see there).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "KitStock.h"
#include "support/StockRaster.h"

namespace {

using kitgeom::Aabb;
using kitgeom::ToolKind;
using kitgeom::Transform;
using kitstock::CutTool;
using kitstock::Stock;
using stockbench::at;
using stockbench::bigStock;
using stockbench::Raster;
using stockbench::tool5;

void BM_MakeStock200x200x50(benchmark::State& st) {
    for (auto _ : st) {
        Stock s = bigStock();
        benchmark::DoNotOptimize(s);
        st.counters["storedBricks"] = double(s.field().storedBricks());
        st.counters["MB"] = double(s.field().bytesInUse()) / (1 << 20);
        st.counters["worstMB"] = double(kitstock::worstCaseBytes(s.field().grid())) / (1 << 20);
    }
}
BENCHMARK(BM_MakeStock200x200x50)->Unit(benchmark::kMillisecond)->Iterations(3);

// One cut of a radius-5 tool moving 10 mm at 0.5 mm cells, 3 mm deep, each
// into fresh material (target: under 1 ms).
void BM_CutRadius5Move10mm(benchmark::State& st) {
    Stock s = bigStock();
    Raster raster;
    for (auto _ : st) {
        auto r = raster.cut(s);
        benchmark::DoNotOptimize(r);
        st.counters["visited"] = double(r.samplesVisited);
        st.counters["evals"] = double(r.distanceEvaluations);
        st.counters["changed"] = double(r.samplesChanged);
        st.counters["steps"] = double(r.subSteps);
    }
}
BENCHMARK(BM_CutRadius5Move10mm)->Unit(benchmark::kMicrosecond)->Iterations(3000);

// 10,000 cuts in a raster; ratio of the last 100 to the first 100 (target
// under 1.5).
void BM_Raster10000(benchmark::State& st) {
    for (auto _ : st) {
        Stock s = bigStock();
        std::vector<double> us;
        double x = 5, y = 5, z = 47;
        int dir = 1;
        for (int i = 0; i < 10000; ++i) {
            double nx = x + 2 * dir, ny = y;
            if (nx > 195 || nx < 5) {
                nx = x;
                ny = y + 8;
                dir = -dir;
            }
            if (ny > 195) {
                ny = 5;
                z -= 3;
            }
            const auto t0 = std::chrono::steady_clock::now();
            s.cutLinear(tool5(), at(x, y, z), at(nx, ny, z), 1);
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            x = nx;
            y = ny;
        }
        double first = 0, last = 0;
        for (int i = 0; i < 100; ++i) {
            first += us[i];
            last += us[us.size() - 100 + i];
        }
        st.counters["first100_us"] = first / 100;
        st.counters["last100_us"] = last / 100;
        st.counters["ratio"] = last / first;
    }
}
BENCHMARK(BM_Raster10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Re-meshing the bricks one move changed (target: under 3 ms).
void BM_RemeshAfterOneMove(benchmark::State& st) {
    Stock s = bigStock();
    s.updateSurface();
    Raster raster;
    std::size_t bricks = 0;
    for (auto _ : st) {
        st.PauseTiming();
        raster.cut(s);
        st.ResumeTiming();
        bricks = s.updateSurface().size();
    }
    st.counters["bricks"] = double(bricks);
}
BENCHMARK(BM_RemeshAfterOneMove)->Unit(benchmark::kMillisecond)->Iterations(1000);

// Connected components of the 200 x 200 x 50 stock (17.7 million samples)
// after a slot through it.
void BM_Components16M(benchmark::State& st) {
    Stock s = bigStock();
    const CutTool longTool = *CutTool::fromShape({ToolKind::FlatEnd, 80, 5, 0});
    s.cutLinear(longTool, at(100, -10, -1), at(100, 210, -1), 1);
    st.counters["samplesM"] = double(s.field().grid().nx) * s.field().grid().ny * s.field().grid().nz / 1e6;
    for (auto _ : st) {
        const std::size_t n = s.partCount();
        benchmark::DoNotOptimize(n);
        st.counters["parts"] = double(n);
    }
}
BENCHMARK(BM_Components16M)->Unit(benchmark::kMillisecond);

void BM_ExportFullSurface(benchmark::State& st) {
    Stock s = bigStock();
    for (int i = 0; i < 20; ++i) s.cutLinear(tool5(), at(10 + 9 * i, 20, 46), at(10 + 9 * i, 180, 46), 1);
    for (auto _ : st) {
        auto em = s.exportMesh();
        st.counters["triangles"] = double(em.mesh.triangles.size());
        benchmark::DoNotOptimize(em);
    }
}
BENCHMARK(BM_ExportFullSurface)->Unit(benchmark::kMillisecond);

void BM_SaveRestore(benchmark::State& st) {
    Stock s = bigStock();
    for (auto _ : st) {
        auto bytes = s.save();
        Stock r;
        Stock::restore(bytes, r);
        st.counters["MB"] = double(bytes.size()) / (1 << 20);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SaveRestore)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
