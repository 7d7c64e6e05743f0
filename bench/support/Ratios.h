// The figures of one benchmark run kept by name, and their ratios to their
// references printed after the last benchmark, so a reader sees each figure
// beside the reference of the same run and the target it is held to.
//
//   nxbench::keep("read/1/loaded", "p50_us", 41.2);
//   nxbench::ratio("remote read p50, loaded", "read/1/loaded", "raw/1/loaded", "p50_us", 1.5);
//
// A figure kept more than once (the program run with
// --benchmark_repetitions=N, best with --benchmark_enable_random_interleaving
// so the runs of ours and of the reference alternate) is compared by the
// median of its runs, each side's own; the line then says over how many.
//
// Callers: the link and local benchmarks, each benchmark keeping its figures
// and the program's end printing the comparisons.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace nxbench {

// Each figure's runs, and the iterations of the last one kept.
struct KeptFigure {
    std::vector<double> runs;
    unsigned long long iterations = 0;
};
inline std::map<std::string, KeptFigure>& keptFigures() {
    static std::map<std::string, KeptFigure> figures;
    return figures;
}

// Keeps one run's figure. A benchmark that finds its own iteration count
// (pass state.iterations()) is called with more and more iterations before
// its measured run: a call right after one of the same run with more
// iterations replaces it, so only the measured run of each repetition counts.
inline void keep(const std::string& run, const std::string& figure, double value,
                 unsigned long long iterations = 0) {
    static std::string lastRun;
    KeptFigure& f = keptFigures()[run + " " + figure];
    const bool sameRepetition = iterations > 0 && !f.runs.empty() && lastRun == run && iterations > f.iterations;
    if (sameRepetition) f.runs.back() = value;
    else f.runs.push_back(value);
    f.iterations = iterations;
    lastRun = run;
}

// The median of a figure's runs (the mean of the middle two of an even count).
inline double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// One line: the figure, its reference, their ratio and the target (a ratio
// at most `target` passes; 0 = no target). Higher-is-better figures pass
// `higherIsBetter` so the ratio is ours / reference and the target a floor.
inline void ratio(const char* what, const std::string& ours, const std::string& reference, const std::string& figure,
                  double target, bool higherIsBetter = false) {
    const auto& f = keptFigures();
    const auto a = f.find(ours + " " + figure), b = f.find(reference + " " + figure);
    const bool both = a != f.end() && b != f.end() && !a->second.runs.empty() && !b->second.runs.empty();
    const double x = both ? medianOf(a->second.runs) : 0.0, y = both ? medianOf(b->second.runs) : 0.0;
    if (y == 0.0) {
        std::printf("%-46s %s: not measured\n", what, figure.c_str());
        return;
    }
    const std::vector<double>& ra = a->second.runs;
    const std::vector<double>& rb = b->second.runs;
    const double r = x / y;
    const bool pass = target == 0.0 || (higherIsBetter ? r >= target : r <= target);
    char runs[48] = "";
    if (ra.size() > 1 || rb.size() > 1)
        std::snprintf(runs, sizeof runs, "  (medians of %zu / %zu runs)", ra.size(), rb.size());
    if (target == 0.0)
        std::printf("%-46s %-15s %10.3f vs %10.3f  ratio %6.2f%s\n", what, figure.c_str(), x, y, r, runs);
    else
        std::printf("%-46s %-15s %10.3f vs %10.3f  ratio %6.2f  target %s %.2f  %s%s\n", what, figure.c_str(), x, y,
                    r, higherIsBetter ? ">=" : "<=", target, pass ? "met" : "MISSED", runs);
}

inline void ratioHeading(const char* program) {
    std::printf("\n%s: each figure against its reference of the same run (ours vs reference)\n", program);
}

}  // namespace nxbench
