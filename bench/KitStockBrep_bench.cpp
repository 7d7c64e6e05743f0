// B-rep reference of the stock cut: the same move of the same tool cut from
// the same block with an exact boolean (Open CASCADE), timed in the same run
// as our field cut, first cut and after 100 cuts.
//
// Who runs it: the stock benchmark binary (KitStock_bench) only; Open CASCADE
// is linked into that binary and nowhere else. Never part of the kit.
//
// The move: a flat tool of radius 5 travels 10 mm along X, 3 mm deep, in a
// raster over a 200 x 200 x 50 mm block (rows 12 mm apart), the same raster
// for both. The swept solid is a 10 x 10 box with a cylinder at each end,
// fused once per move outside the timed region; only BRepAlgoAPI_Cut is
// timed.
#include <benchmark/benchmark.h>

#include <BRepAlgoAPI_Cut.hxx>
#include <BRepAlgoAPI_Fuse.hxx>
#include <BRepGProp.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <GProp_GProps.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS_Shape.hxx>
#include <gp_Ax2.hxx>
#include <gp_Pnt.hxx>

#include <chrono>
#include <cmath>
#include <numbers>

#include "KitStock.h"

namespace {

constexpr double kRadius = 5, kTravel = 10, kDepth = 3, kToolLength = 40, kTop = 50;

struct Move {
    double x, y;
};

Move moveAt(int i) {
    const int perRow = 18;  // x from 10 to 190
    return {10.0 + kTravel * (i % perRow), 10.0 + 12.0 * (i / perRow)};
}

TopoDS_Shape sweptTool(const Move& m) {
    const double z0 = kTop - kDepth;
    TopoDS_Shape body = BRepPrimAPI_MakeBox(gp_Pnt(m.x, m.y - kRadius, z0), kTravel, 2 * kRadius, kToolLength).Shape();
    TopoDS_Shape a = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(m.x, m.y, z0), gp::DZ()), kRadius, kToolLength).Shape();
    TopoDS_Shape b =
        BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(m.x + kTravel, m.y, z0), gp::DZ()), kRadius, kToolLength).Shape();
    TopoDS_Shape ab = BRepAlgoAPI_Fuse(body, a).Shape();
    return BRepAlgoAPI_Fuse(ab, b).Shape();
}

double volumeOf(const TopoDS_Shape& s) {
    GProp_GProps props;
    BRepGProp::VolumeProperties(s, props);
    return props.Mass();
}

int faceCount(const TopoDS_Shape& s) {
    int n = 0;
    for (TopExp_Explorer e(s, TopAbs_FACE); e.More(); e.Next()) ++n;
    return n;
}

template <class F>
double millis(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BrepReferenceCut(benchmark::State& st) {
    using kitgeom::Transform;
    const kitstock::CutTool tool = *kitstock::CutTool::fromShape({kitgeom::ToolKind::FlatEnd, kToolLength, kRadius, 0});
    for (auto _ : st) {
        TopoDS_Shape brep = BRepPrimAPI_MakeBox(gp_Pnt(0, 0, 0), 200, 200, kTop).Shape();
        kitstock::Stock field;
        kitstock::Stock::makeBox(kitgeom::Aabb::of({0, 0, 0}, {200, 200, kTop}), {}, field);
        constexpr int kCuts = 101, kAverage = 5;  // cut 1, and cuts 101..105 (after 100)
        double brepFirst = 0, brepLater = 0, oursFirst = 0, oursLater = 0;
        for (int i = 0; i < kCuts + kAverage - 1; ++i) {
            const Move m = moveAt(i);
            const TopoDS_Shape swept = sweptTool(m);
            const double tb = millis([&] { brep = BRepAlgoAPI_Cut(brep, swept).Shape(); });
            const Transform a = Transform::translationOf({m.x, m.y, kTop - kDepth});
            const Transform b = Transform::translationOf({m.x + kTravel, m.y, kTop - kDepth});
            const double to = millis([&] { field.cutLinear(tool, a, b, 1); });
            if (i == 0) {
                brepFirst = tb;
                oursFirst = to;
            } else if (i >= kCuts - 1) {
                brepLater += tb / kAverage;
                oursLater += to / kAverage;
            }
        }
        // Both removed the same volume (the reference is the exact one).
        const double removedBrep = 200.0 * 200 * kTop - volumeOf(brep);
        kitstock::Stock fresh;
        kitstock::Stock::makeBox(kitgeom::Aabb::of({0, 0, 0}, {200, 200, kTop}), {}, fresh);
        const double removedOurs = fresh.volume() - field.volume();
        st.counters["brep_first_ms"] = brepFirst;
        st.counters["brep_after100_ms"] = brepLater;
        st.counters["brep_faces"] = faceCount(brep);
        st.counters["ours_first_ms"] = oursFirst;
        st.counters["ours_after100_ms"] = oursLater;
        st.counters["ratio_first"] = brepFirst / oursFirst;
        st.counters["ratio_after100"] = brepLater / oursLater;
        st.counters["volume_diff_pct"] = 100.0 * (removedOurs - removedBrep) / removedBrep;
    }
}
BENCHMARK(BM_BrepReferenceCut)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
