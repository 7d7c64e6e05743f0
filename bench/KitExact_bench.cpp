// Removed volume against the exact one: the cases a machine builder checks
// the stock against (ramps, a helix, a groove, a pocket, a face mill, a
// slot with a 1 mm tool, the uncut box), at the default cell of 0.5 mm on a
// stock of 100 x 60 x 25. Each case reports, as counters, the volume the
// stock's field removed, the volume its stock file (the compact mesh)
// removed, the exact volume and both errors in percent (targets: 0.2 %, the
// 1 mm slot 2 %); the time is the cut of the whole path.
//
// Exact figures: boxes, slots, the groove and the pocket in closed form
// here; the ramps and the helix by integrating the depth under the tool's
// lowest point over a 0.02 mm grid (the same integration KitExact_test
// makes, whose figures are given here).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "KitStock.h"

namespace {

using kitgeom::Aabb;
using kitgeom::ToolKind;
using kitgeom::ToolShape;
using kitgeom::Transform;
using kitgeom::Vec3;
using kitstock::CutTool;
using kitstock::Stock;

constexpr double kPi = std::numbers::pi;

struct Case {
    const char* name;
    ToolShape tool;
    std::vector<Vec3> path;
    double exact;
};

std::vector<Vec3> helixPath() {
    std::vector<Vec3> p;
    for (int i = 0; i <= 108; ++i) {
        const double a = 2 * kPi * i / 72;
        p.push_back({50 + 15 * std::cos(a), 30 + 15 * std::sin(a), 25 - 2.0 * i / 72});
    }
    return p;
}

std::vector<Vec3> faceMillPath() {  // d40 over the whole top, 1 mm deep
    std::vector<Vec3> p;
    for (double y : {10.0, 30.0, 50.0}) {
        p.push_back({-25, y, 24});
        p.push_back({125, y, 24});
    }
    return p;
}

std::vector<Vec3> pocketPath() {  // the demo's pocket: d10 round 30 x 10, 5 deep
    return {{35, 25, 30}, {35, 25, 20}, {65, 25, 20}, {65, 35, 20}, {35, 35, 20}, {35, 25, 20}, {35, 30, 20}, {65, 30, 20}};
}

std::vector<Case> cases() {
    const ToolShape flat10{ToolKind::FlatEnd, 40, 5, 0}, ball10{ToolKind::BallEnd, 40, 5, 0};
    // Circle segment of radius 5, 3 deep, along 60 mm, and the two half caps.
    const double seg = 25 * std::acos(0.4) - 2 * std::sqrt(21.0);
    return {
        {"flat d10 ramp 6 mm over 60 mm", flat10, {{20, 30, 25}, {80, 30, 19}}, 2271.26},
        {"flat d10 ramp diagonal, rising", flat10, {{75, 45, 20}, {30, 15, 24}}, 2014.52},
        {"ball d10 ramp 6 mm over 60 mm", ball10, {{20, 30, 25}, {80, 30, 19}}, 1456.48},
        {"ball d10 groove 3 deep", ball10, {{20, 30, 22}, {80, 30, 22}}, 60 * seg + kPi * 9 * 12 / 3},
        {"flat d10 helix 1.5 turns", flat10, helixPath(), 2034.24},
        {"flat d10 pocket 40 x 20 x 5", flat10, pocketPath(), (800 - (4 - kPi) * 25) * 5},
        {"face mill d40, 1 mm", {ToolKind::FlatEnd, 40, 20, 0}, faceMillPath(), 6000},
        {"flat d1 slot 60 x 1 deep", {ToolKind::FlatEnd, 20, 0.5, 0}, {{20.1, 30.1, 26}, {20.1, 30.1, 24}, {80.1, 30.1, 24}},
         60 + kPi * 0.25},
    };
}

void BM_RemovedAgainstExact(benchmark::State& state) {
    const Case c = cases()[static_cast<std::size_t>(state.range(0))];
    Stock base;
    Stock::makeBox(Aabb::of({0, 0, 0}, {100, 60, 25}), {}, base);
    const double fileBefore = base.compactMesh().mesh.volume();
    auto tool = CutTool::fromShape(c.tool);
    Stock s;
    for (auto _ : state) {
        state.PauseTiming();
        s = base;
        state.ResumeTiming();
        for (std::size_t i = 0; i + 1 < c.path.size(); ++i)
            s.cutLinear(*tool, Transform::translationOf(c.path[i]), Transform::translationOf(c.path[i + 1]), 1);
    }
    const double removed = base.volume() - s.volume();
    const double file = fileBefore - s.compactMesh().mesh.volume();
    state.counters["exact_mm3"] = c.exact;
    state.counters["engine_mm3"] = removed;
    state.counters["engine_err_pct"] = 100 * (removed - c.exact) / c.exact;
    state.counters["file_mm3"] = file;
    state.counters["file_err_pct"] = 100 * (file - c.exact) / c.exact;
    state.SetLabel(c.name);
}
BENCHMARK(BM_RemovedAgainstExact)->DenseRange(0, 7)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_UncutBox(benchmark::State& state) {
    Stock s;
    for (auto _ : state) Stock::makeBox(Aabb::of({0, 0, 0}, {100, 60, 25}), {}, s);
    state.counters["exact_mm3"] = 150000;
    state.counters["engine_mm3"] = s.volume();
    state.counters["file_mm3"] = s.compactMesh().mesh.volume();
    state.counters["engine_err_pct"] = 100 * (s.volume() - 150000) / 150000;
    state.SetLabel("uncut box 100 x 60 x 25");
}
BENCHMARK(BM_UncutBox)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
