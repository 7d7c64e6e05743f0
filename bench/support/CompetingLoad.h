// The competing load of the benchmarks, and the processor time of the
// processes on a road.
//
// CompetingLoad: what a machine's PC carries besides the control's programs
// (tests/support/BusyLoad.h: one busy thread per processor in a process and
// a session of its own, as another program of the PC), started by the
// benchmark itself so that every loaded figure is measured against the same
// load as its reference.
//
// ProcessorTime: the processor time (user and system, every thread) of a
// set of processes, from /proc/PID/task/*/schedstat, and their wake-ups
// (voluntary context switches); 0 stands for this process. A benchmark reads
// it before and after its timed loop and reports the difference per
// operation beside the latency.
//
// PerOp: both around one run of a fast operation (below).
//
// Callers: the link and local benchmarks (RemoteRead, Chan, BlockTransfer,
// OneShotRead, LocalRead), once per measured run.
// Never: count the load's own processor time in a road's figure.
#pragma once

#include "BusyLoad.h"
#include "Ratios.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace nxbench {

using CompetingLoad = nxload::BusyLoad;

// Processor nanoseconds and voluntary context switches (a thread that
// blocks and is woken counts one) of every thread of process pid, from
// /proc; of this process (0), of every thread it ever ran, from getrusage.
struct TaskFigures {
    unsigned long long cpuNs = 0, wakeups = 0;
};
inline TaskFigures taskFigures(int pid) {
    if (pid == 0) {
        // This process: its threads that ended count too (a benchmark's
        // sender thread per operation), which the task list no longer shows.
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        TaskFigures self;
        self.cpuNs = (static_cast<unsigned long long>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000ull +
                      static_cast<unsigned long long>(u.ru_utime.tv_usec + u.ru_stime.tv_usec)) * 1000ull;
        self.wakeups = static_cast<unsigned long long>(u.ru_nvcsw);
        return self;
    }
    const std::string dir = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    TaskFigures sum;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return sum;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/" + e->d_name;
        if (std::FILE* f = std::fopen((task + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) sum.cpuNs += ns;
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen((task + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                unsigned long long v = 0;
                if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1) sum.wakeups += v;
            }
            std::fclose(f);
        }
    }
    ::closedir(d);
    return sum;
}
inline unsigned long long processorNs(int pid) { return taskFigures(pid).cpuNs; }

class ProcessorTime {
public:
    explicit ProcessorTime(std::vector<int> pids) : pids_(std::move(pids)) {}
    void begin() { start_ = total(); }
    // Processor microseconds of all the processes per operation since begin.
    double usPerOp(unsigned long long ops) const {
        return ops == 0 ? 0.0 : static_cast<double>(total().cpuNs - start_.cpuNs) / 1000.0 / static_cast<double>(ops);
    }
    // Their wake-ups per operation since begin.
    double wakeupsPerOp(unsigned long long ops) const {
        return ops == 0 ? 0.0 : static_cast<double>(total().wakeups - start_.wakeups) / static_cast<double>(ops);
    }

private:
    TaskFigures total() const {
        TaskFigures s;
        for (int p : pids_) {
            const TaskFigures t = taskFigures(p);
            s.cpuNs += t.cpuNs;
            s.wakeups += t.wakeups;
        }
        return s;
    }
    std::vector<int> pids_;
    TaskFigures start_;
};

// One measured run of a fast operation: the competing load when asked, the
// processor time of this process and the wall time, per iteration. finish
// reports cpu_ns_per_op and keeps ns_per_op and cpu_ns_per_op for the ratios
// under run + "/idle" or "/loaded".
class PerOp {
public:
    PerOp(benchmark::State& state, bool loaded) : state_(state), loaded_(loaded), load_(loaded), cpu_({0}) {
        t0_ = std::chrono::steady_clock::now();
        cpu_.begin();
    }
    void finish(const std::string& run) {
        const double ops = static_cast<double>(state_.iterations());
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0_).count();
        const double cpuNs = cpu_.usPerOp(state_.iterations()) * 1000.0;
        state_.counters["cpu_ns_per_op"] = cpuNs;
        const std::string name = run + (loaded_ ? "/loaded" : "/idle");
        keep(name, "ns_per_op", ops > 0 ? ns / ops : 0.0, state_.iterations());
        keep(name, "cpu_ns_per_op", cpuNs, state_.iterations());
    }

private:
    benchmark::State& state_;
    bool loaded_;
    CompetingLoad load_;
    ProcessorTime cpu_;
    std::chrono::steady_clock::time_point t0_;
};

}  // namespace nxbench
