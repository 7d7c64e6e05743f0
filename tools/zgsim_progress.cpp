// zgsim_progress.cpp - the progress line of a long simulation run (see
// zgsim_progress.h).
//
// Who calls it: zgsim, per cycle.
#include "zgsim_progress.h"

namespace zgsim {

// The clock starts here, so time spent between construction and the first cycle counts towards the
// quiet period and lowers every printed rate.
Progress::Progress(std::uint64_t total, bool quiet, std::FILE* out, bool terminal)
    : total_(total), quiet_(quiet), terminal_(terminal), out_(out), start_(Clock::now()) {}

void Progress::cycle(std::uint64_t done) {
    if (quiet_) return;
    const double elapsed = seconds(Clock::now());
    if (elapsed < kQuietSeconds) return;
    // Until something has been shown last_ means nothing, so the first line goes out as soon as
    // the quiet period ends; later ones are spaced from last_.
    if (shown_ && elapsed - last_ < (terminal_ ? kTerminalEverySeconds : kPlainEverySeconds)) return;
    print(done, elapsed);
}

void Progress::print(std::uint64_t done, double elapsed) {
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    // A total of 0 reports 100 % instead of dividing by zero.
    const double percent = total_ ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
    std::fprintf(out_, "%szgsim: cycle %llu of %llu (%.0f %%), %.1f cycles/s%s", terminal_ ? "\r" : "",
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), percent, rate,
                 terminal_ ? "\033[K" : "\n");
    // The terminal form ends without a newline, so a line-buffered stream would hold it back
    // without the flush.
    std::fflush(out_);
    shown_ = true;
    last_ = elapsed;
}

void Progress::finish(std::uint64_t done) {
    // Relies on shown_ from print, so a short run gets no closing line.
    if (quiet_ || !shown_) return;
    const double elapsed = seconds(Clock::now());
    std::fprintf(out_, "%szgsim: %llu cycles in %.1f s, %.1f cycles/s%s\n", terminal_ ? "\r" : "",
                 static_cast<unsigned long long>(done), elapsed, elapsed > 0 ? static_cast<double>(done) / elapsed : 0,
                 terminal_ ? "\033[K" : "");
    std::fflush(out_);
}

}  // namespace zgsim
