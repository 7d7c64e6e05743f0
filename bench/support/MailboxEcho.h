// One echo round trip over the dual-port mailbox of the simulated board: the
// PC's side sends a frame of state.range(0) bytes, a peer thread on the CN's
// side sends it back. The reference the board and parallel link benchmarks
// compare against. The caller has made the namespace's window a dual-port
// board.
#pragma once

#include "BoardProtocolHw.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace nxbench {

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
