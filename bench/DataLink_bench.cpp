// Speed of the data link, each figure beside its reference in the same run:
//   CRC of a 1,006-byte frame (table, sliced)   vs memcpy of the same bytes
//   one engine step: idle, and with traffic (a packet sent and acknowledged)
//   two engines in memory: messages per second of CPU, and, over a pipe that
//   delays every frame by 10 ms of the manual clock, frames per ms against
//   the bound of one window (64 frames) per round trip.
#include "DataLinkHarness.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

using namespace dltest;

namespace {

std::vector<u8> randomBytes(u32 n) {
    std::vector<u8> v(n);
    std::mt19937 r(1);
    for (auto& b : v) b = static_cast<u8>(r());
    return v;
}

void BM_CrcTable1006(benchmark::State& st) {
    auto v = randomBytes(1006);
    for (auto _ : st) benchmark::DoNotOptimize(crc16Table(v.data(), 1004));
    st.SetBytesProcessed(static_cast<i64>(st.iterations()) * 1004);
}
BENCHMARK(BM_CrcTable1006);

void BM_CrcSliced1006(benchmark::State& st) {
    auto v = randomBytes(1006);
    for (auto _ : st) benchmark::DoNotOptimize(crc16Sliced(v.data(), 1004));
    st.SetBytesProcessed(static_cast<i64>(st.iterations()) * 1004);
}
BENCHMARK(BM_CrcSliced1006);

void BM_MemcpyReference1006(benchmark::State& st) {
    auto v = randomBytes(1006);
    std::vector<u8> d(1006);
    for (auto _ : st) {
        std::memcpy(d.data(), v.data(), 1006);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<i64>(st.iterations()) * 1006);
}
BENCHMARK(BM_MemcpyReference1006);

void BM_StepIdle(benchmark::State& st) {
    Link l;
    l.start();
    l.run(10);
    l.listInstances(1, 8);
    for (auto _ : st) l.a.eng->DataLink();
}
BENCHMARK(BM_StepIdle);

// One message of 256 bytes from A to B and its acknowledgement, per iteration.
void BM_StepTraffic(benchmark::State& st) {
    Link l;
    l.start();
    l.run(10);
    l.listInstances(1, 8);
    l.b.sink.refuse = [&](u32 port) {
        l.b.sink.got[port].clear();  // keep the model from growing
        return false;
    };
    auto p = payloadOf(256, 1);
    u64 steps = 0;
    for (auto _ : st) {
        l.a.send(1, p);
        while (l.a.info().DataLinkInstance[1].nBuffered || l.a.info().DataLinkInstance[1].nTxPackets) {
            l.round(20);  // the delayed ack fires at once
            steps += 2;
        }
    }
    st.counters["steps_per_msg"] = benchmark::Counter(static_cast<double>(steps) / static_cast<double>(st.iterations()));
}
BENCHMARK(BM_StepTraffic);

void BM_ThroughputInMemory(benchmark::State& st) {
    Link l;
    for (auto& c : l.a.sink.credit) c = 1000;
    l.start();
    l.run(10);
    l.listInstances(1, 4);
    auto p = payloadOf(995, 1);
    l.b.sink.refuse = [&](u32 port) {
        l.b.sink.got[port].clear();
        return false;
    };
    u64 sent = 0;
    for (auto _ : st) {
        for (u32 ch = 1; ch <= 4; ++ch)
            if (l.a.send(ch, p) == 0) ++sent;
        l.round(1);
    }
    st.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    st.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(sent) * 995 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThroughputInMemory);

// With every frame delayed by D ms one way, a single instance can have at most
// 64 frames outstanding per round trip, 2D plus the delayed-ack time A when the
// peer has nothing to send back: the bound is 64 / (2D + A) frames per ms.
// The counter "of_bound" is achieved / bound. Argument: A in ms.
void BM_ThroughputDelayedVsWindowBound(benchmark::State& st) {
    const u32 delay = 10;
    const u32 ackMs = static_cast<u32>(st.range(0));
    double ratio = 0, perMs = 0;
    for (auto _ : st) {
        DlConfig ca = cfgA(), cb = cfgB();
        ca.ackTimeoutMs = cb.ackTimeoutMs = ackMs;
        Link l(ca, cb);
        l.ab.clock = l.ba.clock = &l.clock;
        l.ab.delayMs = l.ba.delayMs = delay;
        l.a.sink.credit[1] = 100000;
        l.start();
        l.run(100, 1);
        l.listInstances(1, 1);
        auto p = payloadOf(64, 1);
        const u32 t0 = l.clock.t;
        u32 delivered0 = static_cast<u32>(l.b.sink.got[1].size());
        for (u32 ms = 0; ms < 2000; ++ms) {
            while (l.a.info().DataLinkInstance[1].nTxPackets < 50 && l.a.send(1, p) == 0) {
            }
            for (int k = 0; k < 16; ++k) {
                l.a.eng->DataLink();
                l.b.eng->DataLink();
            }
            l.clock.t += 1;
        }
        const double frames = static_cast<double>(l.b.sink.got[1].size() - delivered0);
        perMs = frames / static_cast<double>(l.clock.t - t0);
        const double bound = 64.0 / (2.0 * delay + ackMs);
        ratio = perMs / bound;
    }
    st.counters["frames_per_ms"] = perMs;
    st.counters["bound_frames_per_ms"] = 64.0 / (2.0 * delay + ackMs);
    st.counters["of_bound"] = ratio;
}
BENCHMARK(BM_ThroughputDelayedVsWindowBound)->Arg(50)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
