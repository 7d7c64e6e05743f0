// Stock file benchmarks: writing the 200 x 100 x 40 box at 0.5 mm cells as a
// binary STL file, compact (the stock file as the kit writes it: display
// surface meshed, flat regions merged, file written) beside the plain writer
// (every cube's triangles, the surface files held before), in the same run;
// target: the compact file under 300 ms. Each iteration starts from a stock
// whose surface was never meshed (a copy made outside the timing), so the
// figure holds for a stock that was never shown. Counters: triangles and
// file bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "KitGeomIo.h"
#include "KitStock.h"

namespace {

using kitstock::Stock;

const Stock& freshBox() {
    static const Stock s = [] {
        Stock b;
        Stock::makeBox(kitgeom::Aabb::of({0, 0, 0}, {200, 100, 40}), {}, b);
        return b;
    }();
    return s;
}

std::string outFile(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()) + ".stl")).string();
}

template <bool Compact>
void writeBox(benchmark::State& st, const char* name) {
    const std::string file = outFile(name);
    std::size_t triangles = 0, bytes = 0;
    for (auto _ : st) {
        st.PauseTiming();
        Stock s = freshBox();
        st.ResumeTiming();
        const kitstock::ExportMesh em = Compact ? s.compactMesh() : s.exportMesh();
        const std::vector<std::uint8_t> stl = kitgeom::writeStl(em.mesh, true, "stock");
        if (kitgeom::writeWholeFile(file, stl) != kitgeom::GeomStatus::Ok) st.SkipWithError("file not written");
        triangles = em.mesh.triangles.size();
        bytes = stl.size();
    }
    st.counters["triangles"] = double(triangles);
    st.counters["MB"] = double(bytes) / 1e6;
    std::filesystem::remove(file);
}

void BM_StockFileCompact200x100x40(benchmark::State& st) { writeBox<true>(st, "stockfile_compact"); }
BENCHMARK(BM_StockFileCompact200x100x40)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Reference: the plain surface, as stock files were written before.
void BM_StockFilePlain200x100x40(benchmark::State& st) { writeBox<false>(st, "stockfile_plain"); }
BENCHMARK(BM_StockFilePlain200x100x40)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
