// Parallel-link costs against their references in the same run. The
// benchmark process plays both ends over the port cells of a simulated board
// of its own namespace (a CN thread runs the CN's edge machine).
//   RawPortRead       reference: one read of the status port cell
//   LptEcho/B         a B-byte frame sent by the PC over the nibble handshake,
//                     queued by the CN and asked back with a transmit request:
//                     one round trip over the parallel port
//   MailboxEcho/B     reference: the same round trip over the dual-port
//                     mailbox of the window (the board link's echo)
#include "BoardProtocolHw.h"
#include "Hardware.h"
#include "LptProtocol.h"
#include "MailboxModel.h"
#include "Win32.h"

#include <benchmark/benchmark.h>

#include "support/MailboxEcho.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

nxbench::BenchBoard& board() {
    static nxbench::BenchBoard b("lptbench");
    return b;
}

void RawPortRead(benchmark::State& state) {
    if (!board().ok) return state.SkipWithError("no window");
    u8 v = 0;
    for (auto _ : state) {
        Hw::portRead(Lpt::kStatusPort, &v, 1);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(RawPortRead);

// The CN: echoes every frame it receives at the next transmit request.
struct EchoCn {
    std::mutex m;
    std::vector<u8> pending;
    bool has = false;
    std::atomic<bool> stop{false};
    Lpt::CnPeer peer{Lpt::hwPorts(), Lpt::CnPeer::Link{this, &received, &next}};
    std::thread thread;

    EchoCn() {
        peer.reset();
        thread = std::thread([this] {
            using Clock = std::chrono::steady_clock;
            auto last = Clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                if (peer.poll()) {
                    last = Clock::now();
                } else if (Clock::now() - last < std::chrono::microseconds(200)) {
                    Lpt::relaxPoll();
                } else {
                    Lpt::hwAwaitData(1);
                    last = Clock::now();
                }
            }
        });
    }
    ~EchoCn() {
        stop.store(true);
        thread.join();
    }
    static void received(void* c, const u8* f, u32 n) {
        auto& e = *static_cast<EchoCn*>(c);
        std::lock_guard<std::mutex> g(e.m);
        e.pending.assign(f, f + n);
        e.has = true;
    }
    static u32 next(void* c, u8* buf) {
        auto& e = *static_cast<EchoCn*>(c);
        std::lock_guard<std::mutex> g(e.m);
        if (!e.has) return 0;
        e.has = false;
        std::memcpy(buf, e.pending.data(), e.pending.size());
        return static_cast<u32>(e.pending.size());
    }
};

void LptEcho(benchmark::State& state) {
    if (!board().ok) return state.SkipWithError("no window");
    const u32 size = static_cast<u32>(state.range(0));
    EchoCn cn;
    const Lpt::PortAccess io = Lpt::hwPorts();
    u8 frame[Lpt::kFrameRoom];
    for (u32 i = 0; i < size; ++i) frame[i] = static_cast<u8>(i * 7);
    frame[2] = static_cast<u8>(size);
    frame[3] = static_cast<u8>(size >> 8);
    u8 back[Lpt::kFrameRoom];
    u64 failures = 0;
    for (auto _ : state) {
        if (!Lpt::sendFrame(io, frame, size)) ++failures;
        u32 n = 0;
        int tries = 0;
        while (Lpt::requestFrame(io, back, &n) != Lpt::RxStatus::kFrame && ++tries < 100) {
        }
        if (tries == 100) ++failures;
    }
    state.counters["failures"] = static_cast<double>(failures);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * 2);
}
BENCHMARK(LptEcho)->Arg(64)->Arg(1006)->UseRealTime();

void MailboxEcho(benchmark::State& state) {
    if (!board().ok) return state.SkipWithError("no window");
    Hw::withMailboxModel([&](Hw::MailboxModel& m) {
        m = Hw::MailboxModel{};
        m.kind = Hw::kBoardDualPort;
    });
    nxbench::mailboxEchoRounds(state);
}
BENCHMARK(MailboxEcho)->Arg(64)->Arg(1006)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
