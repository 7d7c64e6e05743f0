// Register API costs against their references in the same run: a local dword
// read against a raw load, a local write (plain and CHKSUM) against an
// uncontended global lock, the PLC slow and fast reads.
#include "ComInternal.h"
#include "Defcn.h"
#include "Vars.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The library, attached and set up a single time for the whole run, with a namespace and a
// temporary root of its own. NX_ROOT and NX_NS are set ahead of NxProcessAttach so that attach and
// init_board already run under them. d and ck are the resolved handles that the benchmarks copy.
struct Lib {
    s_reg d{}, ck{};
    bool ok = false;
    Lib() {
        char root[] = "/tmp/nxregbenchXXXXXX";
        if (!mkdtemp(root)) return;
        setenv("NX_ROOT", root, 1);
        setenv("NX_NS", ("regbench" + std::to_string(getpid())).c_str(), 1);
        gDefcn.printRangeCounts = false;
        if (!NxProcessAttach()) return;
        if (init_board(NX_REG_DEF, 0) != 0) return;
        ClearReg(&d);
        ClearReg(&ck);
        ok = get_reg_by_name("D", &d) == 0 && get_reg_by_name("ck", &ck) == 0;
    }
    ~Lib() {
        exit_board();
        NxProcessDetach();
    }
};

// Built on the first call, whichever benchmark makes it, and destroyed at program exit. The
// benchmarks call it ahead of their timed loops, so start-up is not in the figures.
Lib& lib() {
    static Lib l;
    return l;
}

void BM_RawLoad(benchmark::State& s) {
    // lib() has to come first: it attaches the process, and prfsh_cram[0] is read only after that.
    // The volatile pointer forces one real load per pass.
    const u32 off = lib().d.iOff;
    volatile u32* p = reinterpret_cast<volatile u32*>(gProc.prfsh_cram[0] + off);
    for (auto _ : s) benchmark::DoNotOptimize(*p);
}
void BM_RawStore(benchmark::State& s) {
    const u32 off = lib().d.iOff;
    volatile u32* p = reinterpret_cast<volatile u32*>(gProc.prfsh_cram[0] + off);
    u32 v = 0;
    for (auto _ : s) *p = ++v;
}
void BM_GlobalLock(benchmark::State& s) {
    // The result is dropped on purpose: with a filter this benchmark can run alone, and the
    // library must be attached before the first GlobalLock.
    lib();
    for (auto _ : s) {
        GlobalLock g;
        benchmark::ClobberMemory();
    }
}
void BM_ReadRegDword(benchmark::State& s) {
    s_reg r = lib().d;
    u32 v = 0;
    for (auto _ : s) {
        read_regdword(&r, 3, &v);
        benchmark::DoNotOptimize(v);
    }
}
void BM_WriteRegDword(benchmark::State& s) {
    s_reg r = lib().d;
    u32 v = 0;
    for (auto _ : s) write_regdword(&r, 3, ++v);
}
// Same loop as BM_WriteRegDword but on ck, so the gap between the two figures belongs to the
// register, not to the loop.
void BM_WriteRegDwordChksum(benchmark::State& s) {
    s_reg r = lib().ck;
    u32 v = 0;
    for (auto _ : s) write_regdword(&r, 1, ++v);
}
void BM_PlcReadSlow(benchmark::State& s) {
    s_reg r = lib().d;
    u32 v = 0;
    for (auto _ : s) {
        _PlcReadRegDword(&r, 3, &v, 0);
        benchmark::DoNotOptimize(v);
    }
}
// Differs from BM_PlcReadSlow only in the last argument, 1 instead of 0.
void BM_PlcReadFast(benchmark::State& s) {
    s_reg r = lib().d;
    u32 v = 0;
    for (auto _ : s) {
        _PlcReadRegDword(&r, 3, &v, 1);
        benchmark::DoNotOptimize(v);
    }
}

}  // namespace

BENCHMARK(BM_RawLoad);
BENCHMARK(BM_RawStore);
BENCHMARK(BM_GlobalLock);
BENCHMARK(BM_ReadRegDword);
BENCHMARK(BM_WriteRegDword);
BENCHMARK(BM_WriteRegDwordChksum);
BENCHMARK(BM_PlcReadSlow);
BENCHMARK(BM_PlcReadFast);
BENCHMARK_MAIN();
