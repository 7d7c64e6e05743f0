// A local read of one dword on channel 42 (ReadRemoteMemDword with the
// thread's own sync channel in local mode: channel lock, packet, request
// served in the caller's thread by the local memory server, reply, release)
// against a direct read of the same variable (ReadLocalMem on the resolved
// address), in the same run. global_lock_takes counts the outermost takes of
// the global mutex per read.
#include "AreaAddress.h"
#include "ChanInternal.h"
#include "MemPacket.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

constexpr u32 kArea0 = 65536;
constexpr u32 kOffset = 1024;

struct Env {
    bool ok = false;
    Env() {
        const std::string ns = "localread" + std::to_string(::getpid());
        const std::string root = "/tmp/" + ns;
        ::setenv("NX_NS", ns.c_str(), 1);
        ::setenv("NX_ROOT", root.c_str(), 1);
        ::setenv("NX_INI", (root + "/none.ini").c_str(), 1);
        if (!NxProcessAttach() || nxChannelsStartUp(kArea0) != 0) return;
        for (u32 i = 0; i < kArea0; ++i) gProc.prfsh_cram[0][i] = static_cast<u8>(i);
        ok = ReserveComSyncChannel() == 0 && chanIdOf(threadState().hTlsComSync) == 42;
    }
    ~Env() {
        FreeComSyncChannel();
        NxProcessDetach();
    }
};

Env& env() {
    static Env e;
    return e;
}

void BM_Channel42ReadDword(benchmark::State& state) {
    if (!env().ok) {
        state.SkipWithError("channel start-up failed");
        return;
    }
    const u32 addr = makeAreaAddress(0, kOffset);
    const u32 takes0 = threadState().lockTakes;
    for (auto _ : state) {
        u32 v = 0;
        if (ReadRemoteMemDword(addr, &v) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.counters["global_lock_takes"] =
        static_cast<double>(threadState().lockTakes - takes0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Channel42ReadDword);

// Reference: the same variable read directly from the area.
void BM_DirectReadDword(benchmark::State& state) {
    if (!env().ok) {
        state.SkipWithError("channel start-up failed");
        return;
    }
    for (auto _ : state) {
        u32 v = 0;
        const u8* src = resolveAreaAddress(makeAreaAddress(0, kOffset), 4);
        ReadLocalMem(src, 1, 4, &v, nullptr);
        benchmark::DoNotOptimize(v);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DirectReadDword);

}  // namespace

BENCHMARK_MAIN();
