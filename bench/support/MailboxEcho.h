// What the board and parallel link benchmarks share: the simulated board in
// a namespace of the benchmark's own, and one echo round trip over the
// dual-port mailbox (the PC's side sends a frame of state.range(0) bytes, a
// peer thread on the CN's side sends it back), the reference both compare
// against.
#pragma once

#include "BoardProtocolHw.h"
#include "Hardware.h"
#include "Win32.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace nxbench {

// The board window of the namespace "<tag><pid>" (root /tmp/<tag><pid>),
// created at the first call and removed at exit; ok is false without it.
struct BenchBoard {
    bool ok = false;
    explicit BenchBoard(const char* tag) {
        const std::string name = tag + std::to_string(getpid());
        setenv("NX_NS", name.c_str(), 1);
        setenv("NX_ROOT", ("/tmp/" + name).c_str(), 1);
        ok = Win::nsAttach() == 0 && Hw::create();
        Hw::setTraceEnabled(false);
    }
    ~BenchBoard() {
        Hw::close();
        Win::nsDetach();
    }
};

// The caller has made the namespace's window a dual-port board.
inline void mailboxEchoRounds(benchmark::State& state) {
    const u32 size = static_cast<u32>(state.range(0));
    Hw::HwWindow pcWin, cnWin;
    std::atomic<u32> stop{0};
    cnWin.stop = &stop;
    const ::Board::WindowAccess pcIo = pcWin.access(), cnIo = cnWin.access();
    ::Board::DualPortWords pc(pcIo), cn(cnIo);
    cn.write(::Board::kRxReady, 0);
    cn.write(::Board::kTxReady, 0);
    std::thread peer([&] {
        u8 buf[::Board::kFrameMaxBytes];
        while (!stop.load(std::memory_order_relaxed)) {
            u32 n = 0;
            if (::Board::mailboxReceive(cn, ::Board::kCnSide, buf, &n) == ::Board::RxResult::kFrame)
                ::Board::mailboxSend(cn, ::Board::kCnSide, buf, n, 1000);
        }
    });
    u8 frame[::Board::kFrameMaxBytes] = {};
    frame[2] = static_cast<u8>(size);
    frame[3] = static_cast<u8>(size >> 8);
    u8 back[::Board::kFrameMaxBytes];
    for (auto _ : state) {
        ::Board::mailboxSend(pc, ::Board::kPcSide, frame, size);
        u32 n = 0;
        while (::Board::mailboxReceive(pc, ::Board::kPcSide, back, &n) != ::Board::RxResult::kFrame) {
        }
    }
    stop.store(1);
    peer.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * 2);
}

}  // namespace nxbench
