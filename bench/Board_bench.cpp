// Board costs against their references in the same run. The benchmark
// process plays the board itself (the simulated window of a namespace of its
// own, FPGA latency 0: every command is done at its first status read).
//   RawRegisterRead   reference: one 16-bit window read through the accessor
//   FpgaCommand       one FPGA read of a mailbox word through the model (data
//                     write, command write, status read, data read); the
//                     counter accesses_per_command is 4 for a working board
//   MailboxEcho/B     a B-byte frame sent by the PC's side, taken and sent back
//                     by a CN thread, taken again: one round trip over the
//                     dual-port mailbox in the window
//   RawShmPingPong/B  reference: the same bytes bounced between two threads
//                     through a plain shared-memory mapping with two flags
#include "BoardProtocolHw.h"
#include "Hardware.h"
#include "MailboxModel.h"
#include "Win32.h"

#include <benchmark/benchmark.h>

#include "support/MailboxEcho.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

nxbench::BenchBoard& board() {
    static nxbench::BenchBoard b("brdbench");
    return b;
}

void setKind(Hw::BoardKind kind) {
    Hw::withMailboxModel([&](Hw::MailboxModel& m) {
        m = Hw::MailboxModel{};
        m.kind = kind;
        m.nodes[0].present = 1;
    });
}

void RawRegisterRead(benchmark::State& state) {
    if (!board().ok) return state.SkipWithError("no window");
    setKind(Hw::kBoardFpga);
    for (auto _ : state) benchmark::DoNotOptimize(Hw::read16(Hw::kWindowPhys + ::Board::kFpgaCommand));
}
BENCHMARK(RawRegisterRead);

void FpgaCommand(benchmark::State& state) {
    if (!board().ok) return state.SkipWithError("no window");
    setKind(Hw::kBoardFpga);
    Hw::HwWindow w;
    const ::Board::WindowAccess io = w.access();
    u16 v = 0;
    Hw::setTraceEnabled(true);
    const u32 before = Hw::traceTotal();
    u64 n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::Board::fpgaRead(io, ::Board::fpgaAddress(0, ::Board::kRxReady), &v));
        ++n;
    }
    state.counters["accesses_per_command"] = n ? static_cast<double>(Hw::traceTotal() - before) / n : 0;
    Hw::setTraceEnabled(false);
}
BENCHMARK(FpgaCommand);

void MailboxEcho(benchmark::State& state) {
    if (!board().ok) return state.SkipWithError("no window");
    setKind(Hw::kBoardDualPort);
    nxbench::mailboxEchoRounds(state);
}
BENCHMARK(MailboxEcho)->Arg(64)->Arg(1006)->UseRealTime();

void RawShmPingPong(benchmark::State& state) {
    if (!board().ok) return state.SkipWithError("no namespace");
    const u32 size = static_cast<u32>(state.range(0));
    struct Area {
        std::atomic<u32> toPeer, toMain;
        u8 a[::Board::kFrameMaxBytes], b[::Board::kFrameMaxBytes];
    };
    bool created = false;
    Win::Handle h = Win::createMapping("BoardBenchPingPong", sizeof(Area), &created);
    auto* area = h ? static_cast<Area*>(Win::mapView(h)) : nullptr;
    if (!area) return state.SkipWithError("no mapping");
    area->toPeer.store(0);
    area->toMain.store(0);
    std::atomic<u32> stop{0};
    std::thread peer([&] {
        u32 seen = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const u32 v = area->toPeer.load(std::memory_order_acquire);
            if (v == seen) continue;
            seen = v;
            std::memcpy(area->b, area->a, size);
            area->toMain.store(v, std::memory_order_release);
        }
    });
    u8 frame[::Board::kFrameMaxBytes] = {}, back[::Board::kFrameMaxBytes];
    u32 seq = 0;
    for (auto _ : state) {
        std::memcpy(area->a, frame, size);
        area->toPeer.store(++seq, std::memory_order_release);
        while (area->toMain.load(std::memory_order_acquire) != seq) {
        }
        std::memcpy(back, area->b, size);
    }
    stop.store(1);
    peer.join();
    Win::unmapView(area);
    Win::closeHandle(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * 2);
}
BENCHMARK(RawShmPingPong)->Arg(64)->Arg(1006)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
