// CryptBuffer throughput, measured against a plain XOR loop over the same
// buffer in the same run (the reference: the cost of touching every byte
// once with a constant keystream). Bytes per second of both are reported.
#include "NxCom3x.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void BM_CryptBuffer(benchmark::State& state) {
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        CryptBuffer(3, buf.data(), static_cast<uint32_t>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Reference: XOR with a repeating 8-byte pattern, byte by byte.
void BM_PlainXor(benchmark::State& state) {
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5A);
    const uint8_t key[8] = {0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68, 0xAC, 0xE0};
    for (auto _ : state) {
        uint8_t* p = buf.data();
        benchmark::DoNotOptimize(p);
        for (size_t i = 0; i < buf.size(); ++i) p[i] ^= key[i & 7];
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_CryptBuffer)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_PlainXor)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
