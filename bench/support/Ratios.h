// The figures of one benchmark run kept by name, and their ratios to their
// references printed after the last benchmark, so a reader sees each figure
// beside the reference of the same run and the target it is held to.
//
//   nxbench::keep("read/1/loaded", "p50_us", 41.2);
//   nxbench::ratio("remote read p50, loaded", "read/1/loaded", "raw/1/loaded", "p50_us", 1.5);
//
// Callers: the link and local benchmarks, each benchmark keeping its figures
// and the program's end printing the comparisons.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace nxbench {

inline std::map<std::string, double>& keptFigures() {
    static std::map<std::string, double> figures;
    return figures;
}

inline void keep(const std::string& run, const std::string& figure, double value) {
    keptFigures()[run + " " + figure] = value;
}

// One line: the figure, its reference, their ratio and the target (a ratio
// at most `target` passes; 0 = no target). Higher-is-better figures pass
// `higherIsBetter` so the ratio is ours / reference and the target a floor.
inline void ratio(const char* what, const std::string& ours, const std::string& reference, const std::string& figure,
                  double target, bool higherIsBetter = false) {
    const auto& f = keptFigures();
    const auto a = f.find(ours + " " + figure), b = f.find(reference + " " + figure);
    if (a == f.end() || b == f.end() || b->second == 0.0) {
        std::printf("%-46s %s: not measured\n", what, figure.c_str());
        return;
    }
    const double r = a->second / b->second;
    const bool pass = target == 0.0 || (higherIsBetter ? r >= target : r <= target);
    if (target == 0.0)
        std::printf("%-46s %-15s %10.3f vs %10.3f  ratio %6.2f\n", what, figure.c_str(), a->second, b->second, r);
    else
        std::printf("%-46s %-15s %10.3f vs %10.3f  ratio %6.2f  target %s %.2f  %s\n", what, figure.c_str(),
                    a->second, b->second, r, higherIsBetter ? ">=" : "<=", target, pass ? "met" : "MISSED");
}

inline void ratioHeading(const char* program) {
    std::printf("\n%s: each figure against its reference of the same run (ours vs reference)\n", program);
}

}  // namespace nxbench
