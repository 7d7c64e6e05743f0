// The I/O table reader on a table of 2,048 lines (every word declared, on
// ring boards and LRB words), against a plain scan of the same bytes that
// only counts the line feeds: the reader's cost beyond touching the text.
// The target is under 10 ms per table.
#include "Iotab.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

std::string bigTable() {
    std::string t = "// a full machine\n";
    char line[96];
    for (u32 w = 0; w < 2048; ++w) {
        const u32 node = w / 64, board = (w / 8) % 8, offset = w % 8;
        const bool out = (w & 1) != 0;
        if (board == 0 && offset < 4 && w >= 2040)  // a few of the LRB's own words
            std::snprintf(line, sizeof line, "%s %cW%u NONE NONE %u\n", out ? "MDQ" : "MDI", out ? 'Q' : 'I', w, offset);
        else
            std::snprintf(line, sizeof line, "%s %cW%u %u %u %u%s\n", out ? "DQ" : "DI", out ? 'Q' : 'I', w, node % 32,
                          board, offset, w % 5 == 0 ? ",SIM" : "");
        t += line;
    }
    return t;
}

void BM_ReadTable2048(benchmark::State& state) {
    const std::string text = bigTable();
    IoReadOptions o;
    o.lrbId = 3;
    size_t entries = 0;
    for (auto _ : state) {
        IoReadResult r;
        readIoTableText(text.data(), text.size(), o, &r);
        entries = r.entries.size();
        benchmark::DoNotOptimize(r.entries.data());
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["lines"] = 2049;
}
BENCHMARK(BM_ReadTable2048)->Unit(benchmark::kMillisecond);

// Reference: one pass over the same bytes counting line feeds.
void BM_ScanBytesReference(benchmark::State& state) {
    const std::string text = bigTable();
    for (auto _ : state) {
        u32 lf = 0;
        for (char c : text) lf += c == '\n';
        benchmark::DoNotOptimize(lf);
    }
}
BENCHMARK(BM_ScanBytesReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
