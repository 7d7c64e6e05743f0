// zgsim_progress.h - the progress line of a long simulation run: cycles done
// of the total and cycles per second, on stderr.
//
// Who calls it: zgsim, once per cycle and once at the end of the run.
// Behaviour: nothing for the first kQuietSeconds (a short run prints no
// progress at all); then on a terminal one line rewritten in place about five
// times a second, elsewhere (a log, a pipe) a plain line every
// kPlainEverySeconds; at the end, when any progress was shown, one closing line
// with the whole run's rate. Quiet prints nothing ever.
// Never: write to stdout (the report is there), block, or print more than one
// line per kPlainEverySeconds when stderr is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace zgsim {

class Progress {
public:
    static constexpr double kQuietSeconds = 2.0;
    static constexpr double kPlainEverySeconds = 5.0;
    static constexpr double kTerminalEverySeconds = 0.2;

    // total: the cycles the run will make; out: where the lines go; terminal:
    // whether out is a terminal (lines rewritten in place).
    Progress(std::uint64_t total, bool quiet, std::FILE* out, bool terminal);

    // After each cycle: done cycles so far.
    void cycle(std::uint64_t done);
    // At the end of the run.
    void finish(std::uint64_t done);

    bool shown() const { return shown_; }

private:
    using Clock = std::chrono::steady_clock;
    double seconds(Clock::time_point t) const { return std::chrono::duration<double>(t - start_).count(); }
    void print(std::uint64_t done, double elapsed);

    std::uint64_t total_;
    bool quiet_, terminal_;
    std::FILE* out_;
    Clock::time_point start_;
    double last_ = 0;
    bool shown_ = false;
};

}  // namespace zgsim
