// The split check after one move against a full labelling of the same stock.
// Stock 200 x 200 x 50 mm at the default cell of 0.5 mm (408 x 408 x 112
// samples, 18.6 million); each iteration cuts one 10 mm move of a radius-5
// flat tool 3 mm deep into fresh material (not timed) and then times
//  - BM_SplitCheckAfterMove: the kit's split check (Stock::refreshPartCount,
//    which labels a box around the changed bricks; target under 1 ms);
//  - BM_FullLabellingAfterMove (its reference): a full labelling of the grid.
// Counters: parts found, checks decided in the box and by the whole grid.
// BM_KitCutMove1mmSplitDetection: the kit's cut pass with split detection
// on against the same pass with it off.
#include <benchmark/benchmark.h>

#include <chrono>

#include "Kit.h"
#include "KitCut.h"
#include "KitStock.h"
#include "support/StockRaster.h"

namespace {

using kitstock::Stock;

using stockbench::at;
using stockbench::Raster;
using stockbench::tool5;

template <class Check>
void runAfterMoves(benchmark::State& st, Check check) {
    Stock s = stockbench::bigStock();
    s.refreshPartCount();  // the stock's first count labels the grid, outside the timing
    Raster raster;
    std::size_t parts = 0;
    for (auto _ : st) {
        raster.cut(s);
        const auto t0 = std::chrono::steady_clock::now();
        parts = check(s);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(parts);
        st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const auto& g = s.field().grid();
    st.counters["parts"] = double(parts);
    st.counters["samplesM"] = double(g.nx) * g.ny * g.nz / 1e6;
    st.counters["boxed"] = double(s.splitChecks().boxed);
    st.counters["full"] = double(s.splitChecks().full);
}

void BM_SplitCheckAfterMove(benchmark::State& st) {
    runAfterMoves(st, [](Stock& s) { return s.refreshPartCount(); });
}
BENCHMARK(BM_SplitCheckAfterMove)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

void BM_FullLabellingAfterMove(benchmark::State& st) {
    runAfterMoves(st, [](Stock& s) { return s.labelledPartCount(); });
}
BENCHMARK(BM_FullLabellingAfterMove)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

// The kit's cut pass of 1 mm moves of a radius-5 tool 3 mm deep through a
// 200 x 100 x 40 mm stock, with split detection on (/1) and, its
// reference, off (/0): what the split check adds to a cycle's cut.
void BM_KitCutMove1mmSplitDetection(benchmark::State& st) {
    using namespace ZemoKit;
    MwSystemInitialise();
    MwSystemStart();
    LtSession s = LiSessionCreate(1);
    LtPrim stockPrim = LiPrimitiveCreateBoxSolid({0, 200, 0, 100, 0, 40}, kLiSolidStock);
    LtSessionPrim stock = LiSessionAddPrim(s, stockPrim);
    LiSessionPrimSetProperty(stock, kLiPropSplitDetection, LtData::ofBoolean(st.range(0) != 0));
    LtPrim toolPrim = LiPrimitiveCreateFlatEndTool(40, 5);
    LtSessionPrim tool = LiSessionAddPrim(s, toolPrim);
    LiViToolSelect(tool, 1);
    LiViToolSetPosition(tool, {10, 10, 37});
    LtAssembly a = LiViAssemblyCreate(s);
    LiViAssemblyAddSolid(a, tool);
    LtMachineAxis x = LiViLinearAxisCreate(a, tool, {1, 0, 0}, -1000, 1000, 0);
    LtMachineAxis y = LiViLinearAxisCreate(a, tool, {0, 1, 0}, -1000, 1000, 0);
    LiViPerformCut(s);  // the stock body and its first count are made here, outside the timing
    double vx = 0, vy = 0;
    u32 splits = 0;
    for (auto _ : st) {
        vx += 1;
        if (vx > 180) {
            st.PauseTiming();
            vx = 0;
            vy += 8;
            LiViMachineAxisMove(x, vx, 0);
            LiViMachineAxisMove(y, vy, 0);
            LiViPerformCut(s);  // the row change is not timed
            vx = 1;
            st.ResumeTiming();
        }
        LiViMachineAxisMove(x, vx, 0);
        splits += (LiViPerformCut(s) & kLiCutResultSplit) != 0;
    }
    st.counters["splits"] = double(splits);
    LiSessionDestroy(s);
    MwPrimitiveDestroy(stockPrim);
    MwPrimitiveDestroy(toolPrim);
    MwSystemTerminate();
}
BENCHMARK(BM_KitCutMove1mmSplitDetection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
