// Speed of a local memory read through a sync channel (channel 42, served in
// the caller's thread by the local memory server), for 4 and 986 bytes, each
// beside the reference it is judged against in the same run: a direct read of
// the same bytes of shared area 0 (ReadLocalMem on the resolved address).
// The ratio channel / direct is the cost of the channel machinery per request.
// Each runs idle and under competing load (/load:1, one busy thread per
// processor in a process of its own) and reports cpu_ns_per_op, the
// processor time of this process per request; the program's end prints the
// ratios of the same run.
#include "support/CompetingLoad.h"
#include "support/Ratios.h"
#include "AreaAddress.h"
#include "ChanInternal.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

constexpr u32 kArea0 = 65536;

struct Env {
    u32 handle = kNoChannel;
    bool ok = false;
    Env() {
        std::string ns = "chanbench" + std::to_string(::getpid());
        std::string root = "/tmp/" + ns;
        ::setenv("NX_NS", ns.c_str(), 1);
        ::setenv("NX_ROOT", root.c_str(), 1);
        ::setenv("NX_INI", (root + "/none.ini").c_str(), 1);
        if (!NxProcessAttach() || nxChannelsStartUp(kArea0) != 0) return;
        for (u32 i = 0; i < kArea0; ++i) gProc.prfsh_cram[0][i] = static_cast<u8>(i);
        ok = OpenClientChannel(42, 0, 4, 2000, &handle) == 0;
    }
    ~Env() {
        if (handle != kNoChannel) CloseClientChannel(handle, 2000);
        NxProcessDetach();
    }
};

Env& env() {
    static Env e;
    return e;
}

u16 sizeField(u32 bytes) { return bytes == 4 ? 4 : static_cast<u16>(bytes | (1u << 12)); }

void BM_ChannelMemRead(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) {
        state.SkipWithError("channel start-up failed");
        return;
    }
    const u32 bytes = static_cast<u32>(state.range(0));
    const u32 addr = makeAreaAddress(0, 1024);
    nxbench::PerOp m(state, state.range(1) != 0);
    for (auto _ : state) {
        u8* p = nullptr;
        pend_free_packet(&p, 0, 0);
        p[0] = 1;
        p[1] = 0;
        putU16(p + 2, sizeField(bytes));
        putU32(p + 4, addr);
        u8* r = nullptr;
        u32 len = 0;
        {
            ChannelLock cl(e.handle);
            if (Send_Receive_FromSyncChannel(e.handle, p, 8, &r, &len, 2000) != 0 || len != 8 + bytes) {
                state.SkipWithError("request failed");
                break;
            }
        }
        benchmark::DoNotOptimize(r[8]);
        release_packet(r);
    }
    m.finish("channel/" + std::to_string(bytes));
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * bytes);
}
BENCHMARK(BM_ChannelMemRead)->ArgNames({"bytes", "load"})->ArgsProduct({{4, 986}, {0, 1}});

// Reference: the same bytes read directly from the area.
void BM_DirectMemRead(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) {
        state.SkipWithError("channel start-up failed");
        return;
    }
    const u32 bytes = static_cast<u32>(state.range(0));
    u8 out[1024];
    nxbench::PerOp m(state, state.range(1) != 0);
    for (auto _ : state) {
        const u8* src = resolveAreaAddress(makeAreaAddress(0, 1024), bytes);
        ReadLocalMem(src, bytes == 4 ? 1 : bytes, bytes == 4 ? 4 : 1, out, nullptr);
        benchmark::DoNotOptimize(out[0]);
        benchmark::ClobberMemory();
    }
    m.finish("direct/" + std::to_string(bytes));
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * bytes);
}
BENCHMARK(BM_DirectMemRead)->ArgNames({"bytes", "load"})->ArgsProduct({{4, 986}, {0, 1}});

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    nxbench::ratioHeading("Chan_bench");
    for (const char* run : {"4/idle", "4/loaded", "986/idle", "986/loaded"}) {
        const std::string what = std::string("channel read vs direct read, ") + run;
        nxbench::ratio(what.c_str(), std::string("channel/") + run, std::string("direct/") + run, "ns_per_op", 0);
        nxbench::ratio(what.c_str(), std::string("channel/") + run, std::string("direct/") + run, "cpu_ns_per_op", 0);
    }
    benchmark::Shutdown();
    return 0;
}
