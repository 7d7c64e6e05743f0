// The cut through the kit calls: one LiViPerformCut of a radius-5 tool moved
// 10 mm by a machine axis through a 200 x 200 x 50 mm stock, with the kit's
// upkeep of the stock primitive (display surface and stored field brought up
// to date after the cut). Reference in the same run: the stock model's own
// cut of the same move (BM_CutRadius5Move10mm).
#include <benchmark/benchmark.h>

#include "Kit.h"
#include "KitCut.h"

namespace {

using namespace ZemoKit;

void BM_KitPerformCutRadius5Move10mm(benchmark::State& st) {
    MwSystemInitialise();
    MwSystemStart();
    LtSession s = LiSessionCreate(1);
    LtPrim stockPrim = LiPrimitiveCreateBoxSolid({0, 200, 0, 200, 0, 50}, kLiSolidStock);
    LiSessionAddPrim(s, stockPrim);
    LtPrim toolPrim = LiPrimitiveCreateFlatEndTool(40, 5);
    LtSessionPrim tool = LiSessionAddPrim(s, toolPrim);
    LiViToolSelect(tool, 1);
    LiViToolSetPosition(tool, {10, 10, 47});
    LtAssembly a = LiViAssemblyCreate(s);
    LiViAssemblyAddSolid(a, tool);
    LtMachineAxis x = LiViLinearAxisCreate(a, tool, {1, 0, 0}, -1000, 1000, 0);
    LtMachineAxis y = LiViLinearAxisCreate(a, tool, {0, 1, 0}, -1000, 1000, 0);
    LiViPerformCut(s);  // the stock body is made here, outside the timing
    double vx = 0, vy = 0;
    for (auto _ : st) {
        st.PauseTiming();
        vx += 10;
        if (vx > 170) {
            vx = 0;
            vy += 12;
            LiViMachineAxisMove(x, vx, 0);
            LiViMachineAxisMove(y, vy, 0);
            LiViPerformCut(s);  // the row change is not timed
            vx = 10;
        }
        LiViMachineAxisMove(x, vx, 0);
        st.ResumeTiming();
        benchmark::DoNotOptimize(LiViPerformCut(s));
    }
    LiSessionDestroy(s);
    MwPrimitiveDestroy(stockPrim);
    MwPrimitiveDestroy(toolPrim);
    MwSystemTerminate();
}
BENCHMARK(BM_KitPerformCutRadius5Move10mm)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
