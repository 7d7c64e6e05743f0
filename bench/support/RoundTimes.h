// Times of single rounds for the link benchmarks: the median, the 99th
// percentile and the slowest, so a round that waits for a timer shows even
// when most rounds do not.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

class RoundTimes {
public:
    void begin() { t0_ = std::chrono::steady_clock::now(); }
    void end() {
        us_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0_).count());
    }
    void report(benchmark::State& state) {
        if (us_.empty()) return;
        std::sort(us_.begin(), us_.end());
        state.counters["p50_us"] = us_[us_.size() / 2];
        state.counters["p99_us"] = us_[us_.size() * 99 / 100];
        state.counters["max_us"] = us_.back();
    }

private:
    std::chrono::steady_clock::time_point t0_;
    std::vector<double> us_;
};
