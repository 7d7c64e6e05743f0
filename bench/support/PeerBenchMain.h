// The main of a benchmark program whose benchmarks share peer programs
// (the CN stand-in, an echo, a server process): the peers started once
// before every benchmark and stopped after the last.
//
// Callers: the link benchmarks that start their peers (Kras, RemMem,
// RemoteRead, OneShotRead, Udp).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>

namespace nxbench {

// Runs the benchmarks between setUp and tearDown; 1 (with `what` on
// stderr) when setUp fails.
inline int runWithPeers(int argc, char** argv, const char* what, bool (*setUp)(), void (*tearDown)()) {
    benchmark::Initialize(&argc, argv);
    if (!setUp()) {
        std::fprintf(stderr, "%s: set-up failed\n", what);
        tearDown();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    tearDown();
    benchmark::Shutdown();
    return 0;
}

}  // namespace nxbench
