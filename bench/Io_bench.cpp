// I/O refresh costs against their reference in the same run. The benchmark
// process plays the board itself (the simulated window, zero latency: every
// transaction is ready at the first status read), so what is measured is the
// library's work plus the register model, never a wait.
//   RawTransaction   the reference: one ring read through the accessors alone
//                    (ready poll, data, address, status, data: 5 accesses)
//   RefreshPass2048  RfshIOInput over 2,048 present DI rows; the counter
//                    overhead_ns_per_row is the pass per row minus the reference
//   IOReadCall, FastIOReadCall  one direct / fast read of a present DI word
#include "ComInternal.h"
#include "Defcn.h"
#include "Hardware.h"
#include "Iorfsh.h"
#include "Iotab.h"
#include "Vars.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr u32 kLrb = Hw::kLrbPhys;

struct Lib {
    bool ok = false;
    u32 ioOff = 0;
    s_reg di{};
    s_fast_io fast{};
    std::string root;
    Lib() {
        char dir[] = "/tmp/nxiobenchXXXXXX";
        if (!mkdtemp(dir)) return;
        root = dir;
        setenv("NX_ROOT", dir, 1);
        setenv("NX_NS", ("iobench" + std::to_string(getpid())).c_str(), 1);
        setenv("NX_INI", (root + "/nxcom.ini").c_str(), 1);
        setenv("NX_PRE_NT", "1", 1);
        std::ofstream(root + "/nxcom.ini") << "[COM]\nLOCALLRB=1\n";
        std::ofstream(root + "/io.def") << "word IO 2048;\n";
        std::ofstream(root + "/io.tab") << "DI IW0 0 0 0\n";
        gDefcn.printRangeCounts = false;
        if (!Hw::create()) return;
        Hw::setTraceEnabled(false);
        Hw::write8(kLrb + 0x26, 0xFB);  // an FPGA board
        Hw::withModel([](Hw::RingModel& m) {
            for (auto& n : m.nodes) {
                n.present = 1;
                for (auto& b : n.boards) {
                    b.installed = 1;
                    b.typeId = 6;  // DI
                }
            }
        });
        if (!NxProcessAttach() || init_board((root + "/io.def").c_str(), 0) != 0) return;
        u16 n = 0;
        if (dcomp_tab_io((root + "/io.tab").c_str(), &n, nullptr) != 0) return;
        // 2,047 more DI rows: every node, board and offset once.
        for (u32 w = 1; w < kTabRows; ++w)
            if (IORfshDec(static_cast<u8>(w % 32), static_cast<u8>((w / 32) % 8), static_cast<u8>(w / 256),
                          static_cast<u16>(w), 0, kIoDI, 1, 0) != 0)
                return;
        long off = 0, siz = 0;
        u32 max = 0;
        u16 ot = 0, mt = 0;
        int br = 0;
        if (GetOffset("IO", &ot, &off, &siz, &max, &mt, &br) != 0) return;
        ioOff = static_cast<u32>(off);
        di.iNum = 0;
        di.iOff = ioOff;
        di.iSiz = 2;
        ok = GetFastIOReg(&di, &fast) == 0 && ioRefreshStats().rows[0] == kTabRows;
    }
    ~Lib() {
        exit_board();
        NxProcessDetach();
        Hw::close();
        if (!root.empty()) {
            const std::string cmd = "rm -rf '" + root + "'";
            [[maybe_unused]] const int r = std::system(cmd.c_str());
        }
    }
};

Lib& lib() {
    static Lib l;
    return l;
}

// One ring read through the accessors alone.
u16 rawRead(u16 address) {
    while (!(Hw::read16(kLrb + 0x1E) & 1)) {
    }
    Hw::write16(kLrb + 0x1C, 0);
    Hw::write16(kLrb + 0x1E, address);
    while (!(Hw::read16(kLrb + 0x1E) & 1)) {
    }
    return Hw::read16(kLrb + 0x1C);
}

double gRawNs = 0;

void RawTransaction(benchmark::State& state) {
    if (!lib().ok) return state.SkipWithError("set-up failed");
    const auto t0 = std::chrono::steady_clock::now();
    u64 n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rawRead(0x0203));
        ++n;
    }
    gRawNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / (n ? n : 1);
}
BENCHMARK(RawTransaction);

void RefreshPass2048(benchmark::State& state) {
    if (!lib().ok) return state.SkipWithError("set-up failed");
    if (gRawNs == 0) {
        for (int i = 0; i < 100000; ++i) benchmark::DoNotOptimize(rawRead(0x0203));
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 100000; ++i) benchmark::DoNotOptimize(rawRead(0x0203));
        gRawNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 100000;
    }
    const auto t0 = std::chrono::steady_clock::now();
    u64 n = 0;
    for (auto _ : state) {
        RfshIOInput(0, 0);
        ++n;
    }
    const double perRow =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / (n ? n : 1) / kTabRows;
    state.counters["ns_per_row"] = perRow;
    state.counters["reference_ns"] = gRawNs;
    state.counters["overhead_ns_per_row"] = perRow - gRawNs;
    if (IOGenErr) state.SkipWithError("the pass failed");
}
BENCHMARK(RefreshPass2048)->Unit(benchmark::kMicrosecond);

void IOReadCall(benchmark::State& state) {
    if (!lib().ok) return state.SkipWithError("set-up failed");
    u16 v = 0;
    for (auto _ : state) {
        if (IORead(&lib().di, &v) != 0) return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(IOReadCall);

void FastIOReadCall(benchmark::State& state) {
    if (!lib().ok) return state.SkipWithError("set-up failed");
    u32 v = 0;
    for (auto _ : state) {
        if (FastIORead(&lib().fast, &v) != 0) return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(FastIOReadCall);

}  // namespace

BENCHMARK_MAIN();
