// Refresh code generator costs against their references in the same run:
//   Scattered/*   10,000 dwords 8 bytes apart (nothing merges): generated
//                 code, interpreter, a hand-written loop over the offsets;
//                 counter ns_per_element. The reference MemcpyImage copies the
//                 whole 80 KB image with memcpy.
//   Merged/*      1 MB in 64 merged dword runs of 4,096 elements: generated
//                 code, interpreter, a hand-written loop over the runs, and
//                 memcpy of the whole 1 MB image (the reference; target:
//                 generated code within 1.5x of it). bytes_per_second.
//   Generate/*    sizing, allocation and generation of 10,000 runs.
// Nothing here touches shared memory: the areas are private buffers.
#include "Gencode.h"
#include "Vars.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace Gencode;

namespace {

constexpr u32 kScattered = 10000;
constexpr u32 kMergedRuns = 64;
constexpr u32 kMergedCount = 4096;
// 64 * 4,096 * 4 = 1,048,576 bytes, well within u32.
constexpr u32 kMergedBytes = kMergedRuns * kMergedCount * 4;

// Source and destination of the copies. Filling both vectors touches their pages before timing
// starts, so first-use page faults stay out of the loops. The constructor also points the global
// cram_image at this image: use one Areas at a time, since a second would redirect it, and pass it
// by reference, since a copy would leave the global on the first.
struct Areas {
    std::vector<u8> area0, image;
    explicit Areas(std::size_t bytes) : area0(bytes, 0x5A), image(bytes, 0) { cram_image = image.data(); }
};

std::vector<CodeRun> scatteredRuns() {
    std::vector<CodeRun> runs;
    // One dword at every multiple of 8 leaves a 4-byte gap after each, which is what prevents
    // merging. The last one starts at 79,992 and ends at 79,996, inside the 80,000 bytes the
    // callers allocate.
    for (u32 k = 0; k < kScattered; ++k) runs.push_back(CodeRun{'I', 0, 0, 4, 1, k * 8});
    return runs;
}

std::vector<CodeRun> mergedRuns() {
    std::vector<CodeRun> runs;
    // Each run is 16,384 bytes and starts where the one before ends; the last starts at 1,032,192
    // and ends exactly at kMergedBytes.
    for (u32 k = 0; k < kMergedRuns; ++k) runs.push_back(CodeRun{'I', 0, 0, 4, kMergedCount, k * kMergedCount * 4});
    return runs;
}

// The backend is forced just around the allocation and released at once, so that later allocations
// choose freely. The routine is generated for the addresses inside a, so a must outlive every run
// of the returned buffer. A failed allocation comes back as null for the caller to test.
BufferPtr build(const std::vector<CodeRun>& runs, Areas& a, Backend backend) {
    forceBackend(backend);
    BufferPtr b = allocBuffer(rfshCodeSize(runs, 'I').bytes);
    clearForcedBackend();
    if (b) genRfshCode(b.get(), nullptr, runs, a.area0.data(), a.image.data());
    return b;
}

// bytes is the size of the areas, while copied is what one pass really moves: for the scattered
// runs 80,000 against 40,000.
void runGenerated(benchmark::State& state, const std::vector<CodeRun>& runs, std::size_t bytes, Backend backend, u64 elements,
                  u64 copied) {
    Areas a(bytes);
    BufferPtr b = build(runs, a, backend);
    // Checks the backend the buffer actually has, so that a figure is never reported under the
    // name of another backend.
    if (!b || backendOf(*b) != backend) {
        state.SkipWithError("backend not available");
        return;
    }
    for (auto _ : state) {
        runRoutine(*b);
        // Makes the compiler treat the written image as observed, so the copies cannot be dropped
        // or moved out of the loop.
        benchmark::ClobberMemory();
    }
    // Rate plus invert yields elapsed time divided by elements, in seconds: 10,000 elements in 20
    // microseconds give 2e-9, that is 2 ns each.
    state.counters["ns_per_element"] = benchmark::Counter(static_cast<double>(elements) * state.iterations(),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(copied * state.iterations()));
}

void BM_Scattered_Generated(benchmark::State& s) {
    runGenerated(s, scatteredRuns(), kScattered * 8, Backend::kNative, kScattered, kScattered * 4);
}
void BM_Scattered_Interpreter(benchmark::State& s) {
    runGenerated(s, scatteredRuns(), kScattered * 8, Backend::kInterpreter, kScattered, kScattered * 4);
}
void BM_Scattered_HandLoop(benchmark::State& state) {
    Areas a(kScattered * 8);
    std::vector<u32> offsets;
    for (u32 k = 0; k < kScattered; ++k) offsets.push_back(k * 8);
    for (auto _ : state) {
        // The offsets are loaded from a vector, so the loop pays for fetching each one instead of
        // counting in steps of 8. The 4-byte memcpy is a plain dword load or store without
        // alignment or aliasing trouble.
        for (u32 off : offsets) {
            u32 v;
            std::memcpy(&v, a.area0.data() + off, 4);
            std::memcpy(a.image.data() + off, &v, 4);
        }
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_element"] = benchmark::Counter(static_cast<double>(kScattered) * state.iterations(),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(u64{kScattered} * 4 * state.iterations()));
}
void BM_Scattered_MemcpyImage(benchmark::State& state) {
    Areas a(kScattered * 8);
    for (auto _ : state) {
        std::memcpy(a.image.data(), a.area0.data(), a.image.size());
        benchmark::ClobberMemory();
    }
    // The time is divided by the 10,000 dwords although the gaps are copied too, which keeps this
    // counter comparable with the other scattered figures. The byte rate is not: it counts all
    // 80,000 bytes, the others 40,000.
    state.counters["ns_per_element"] = benchmark::Counter(static_cast<double>(kScattered) * state.iterations(),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(a.image.size() * state.iterations()));
}

void BM_Merged_Generated(benchmark::State& s) {
    runGenerated(s, mergedRuns(), kMergedBytes, Backend::kNative, u64{kMergedRuns} * kMergedCount, kMergedBytes);
}
void BM_Merged_Interpreter(benchmark::State& s) {
    runGenerated(s, mergedRuns(), kMergedBytes, Backend::kInterpreter, u64{kMergedRuns} * kMergedCount, kMergedBytes);
}
void BM_Merged_HandLoop(benchmark::State& state) {
    Areas a(kMergedBytes);
    const std::vector<CodeRun> runs = mergedRuns();
    for (auto _ : state) {
        // Offset and count are taken from the same run list the generator gets, so both cover the
        // same bytes; only the inner loop works per element.
        for (const CodeRun& r : runs) {
            const u8* src = a.area0.data() + r.offset;
            u8* dst = a.image.data() + r.offset;
            for (u32 k = 0; k < r.count; ++k) {
                u32 v;
                std::memcpy(&v, src + 4 * k, 4);
                std::memcpy(dst + 4 * k, &v, 4);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(u64{kMergedBytes} * state.iterations()));
}
void BM_Merged_MemcpyImage(benchmark::State& state) {
    Areas a(kMergedBytes);
    for (auto _ : state) {
        std::memcpy(a.image.data(), a.area0.data(), a.image.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(u64{kMergedBytes} * state.iterations()));
}

// 10,000 runs of mixed sizes and counts, with a boundary every 100 runs.
void generate(benchmark::State& state, Backend backend) {
    std::vector<CodeRun> runs;
    u32 off = 0;
    static const u32 kSizes[] = {1, 2, 4, 8};
    for (u32 k = 0; k < 10000; ++k) {
        const u32 size = kSizes[k % 4];
        // Counts cycle through 1, 5 and 9 while sizes cycle through four values, so the mix
        // repeats every 12 runs.
        const u32 count = 1 + (k % 3) * 4;
        // Rounds up to a multiple of 8, so each run is aligned for its element size. With the 8
        // bytes added after each run, neighbours never touch: run 0 takes byte 0 and leaves off at
        // 9, run 1 starts at 16 and leaves 34, run 2 starts at 40.
        off = (off + 7) / 8 * 8;
        runs.push_back(CodeRun{'I', static_cast<u8>(k % 100 == 99), 0, size, count, off});
        off += size * count + 8;
    }
    // off already lies 8 bytes past the end of the last run, so every run fits.
    Areas a(off + 64);
    for (auto _ : state) {
        forceBackend(backend);
        // The buffer is local to the iteration, so its release is timed along with sizing,
        // allocation and generation. The generated routine is not run here.
        BufferPtr b = allocBuffer(rfshCodeSize(runs, 'I').bytes);
        clearForcedBackend();
        genRfshCode(b.get(), nullptr, runs, a.area0.data(), a.image.data());
        benchmark::DoNotOptimize(b.get());
    }
    state.counters["runs_per_second"] = benchmark::Counter(10000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_Generate_Native10000(benchmark::State& s) { generate(s, Backend::kNative); }
void BM_Generate_Interpreter10000(benchmark::State& s) { generate(s, Backend::kInterpreter); }

BENCHMARK(BM_Scattered_Generated);
BENCHMARK(BM_Scattered_Interpreter);
BENCHMARK(BM_Scattered_HandLoop);
BENCHMARK(BM_Scattered_MemcpyImage);
BENCHMARK(BM_Merged_Generated);
BENCHMARK(BM_Merged_Interpreter);
BENCHMARK(BM_Merged_HandLoop);
BENCHMARK(BM_Merged_MemcpyImage);
BENCHMARK(BM_Generate_Native10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Generate_Interpreter10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
