// PLC refresh declaration costs, each against its reference in the same run:
//   DeclareStop/List       _PlcDeclareRfshList of 20,000 adjacent dwords and
//                          the stop (one merged run; target under 50 ms)
//   DeclareStop/Pending    the same 20,000 as one whole-array declaration,
//                          expanded at the stop
//   DeclareStop/Scattered  every other element of 40,000, inputs and outputs
//                          alternating: 20,000 runs that do not merge
//   Resolve/20000          the reference: GetOffset of the same 20,000 names
// The pauses of the expansion are off. The library runs in a namespace and a
// root folder of the benchmark's own, removed at the end.
#include "Plc_rfsh.h"

#include "Defcn.h"
#include "Vars.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int kElements = 20000;

void declareStop(benchmark::State& state, int mode) {
    for (auto _ : state) {
        _PlcStartRfshDeclaration(0, 0);
        u32 e = 0;
        if (mode == 0) {
            e = _PlcDeclareRfshList("A", kElements, 'I', 0);
        } else if (mode == 1) {
            e = _PlcSetRegRfsh("IA", 0);
        } else {
            char name[32];
            for (int i = 0; i < kElements && e == 0; ++i) {
                std::snprintf(name, sizeof name, "S%d", 2 * i);
                e = _PlcDeclareRfshList(name, 1, i % 2 ? 'Q' : 'I', 0);
            }
        }
        if (e == 0) e = _PlcStopRfshDeclaration(0);
        if (e != 0) state.SkipWithError("declaration failed");
    }
    state.counters["elements"] = kElements;
}

void BM_DeclareStopList(benchmark::State& s) { declareStop(s, 0); }
void BM_DeclareStopPending(benchmark::State& s) { declareStop(s, 1); }
void BM_DeclareStopScattered(benchmark::State& s) { declareStop(s, 2); }

void BM_Resolve(benchmark::State& state) {
    char name[32];
    for (auto _ : state) {
        for (int i = 0; i < kElements; ++i) {
            std::snprintf(name, sizeof name, "A%d", i);
            u16 t = 0, m = 0;
            long off = 0, siz = 0;
            u32 max = 0;
            int reg = 0;
            benchmark::DoNotOptimize(GetOffset(name, &t, &off, &siz, &max, &m, &reg));
        }
    }
}

BENCHMARK(BM_DeclareStopList)->Name("DeclareStop/List")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeclareStopPending)->Name("DeclareStop/Pending")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeclareStopScattered)->Name("DeclareStop/Scattered")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resolve)->Name("Resolve/20000")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const std::string tag = std::to_string(getpid());
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("plcrfsh_bench_" + tag);
    std::filesystem::create_directories(root);
    setenv("NX_NS", ("plcbench" + tag).c_str(), 1);
    setenv("NX_ROOT", root.c_str(), 1);
    setenv("NX_INI", (root / "nxcom.ini").c_str(), 1);
    const std::string def = (root / "bench.def").string();
    std::ofstream(def) << "word IO[4];\ndword A[20000];\ndword S[40000];\n";
    gDefcn.printRangeCounts = false;
    plcRfshSetPause([] {});
    int rc = 1;
    if (NxProcessAttach()) {
        if (init_board(def.c_str(), 0) == 0) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            rc = 0;
        } else {
            std::fprintf(stderr, "start-up failed\n");
        }
        _PlcFreeRfshDeclaration(0);
        exit_board();
        NxProcessDetach();
    }
    std::filesystem::remove_all(root);
    return rc;
}
