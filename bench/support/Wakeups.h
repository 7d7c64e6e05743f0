// Wake-ups of a set of processes, for the link benchmarks: the voluntary
// context switches of every thread of each process (a thread that blocks
// and is woken counts one), and the processor time they use (user and
// system, all threads: what a spin before a sleep costs), read from /proc. A
// benchmark takes the sums before and after its timed loop and reports the
// difference per round.
//
// Callers: RemoteRead_bench (per read, beside its references).
#pragma once

#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace nxbench {

// Voluntary context switches of every thread of process pid (0 = this one).
inline unsigned long long voluntarySwitches(int pid) {
    const std::string dir = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    unsigned long long sum = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = std::fopen((dir + "/" + e->d_name + "/status").c_str(), "r");
        if (f == nullptr) continue;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long v = 0;
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1) sum += v;
        }
        std::fclose(f);
    }
    ::closedir(d);
    return sum;
}

// Processor time of process pid (0 = this one), all threads, in clock ticks.
inline unsigned long long cpuTicks(int pid) {
    const std::string path = pid == 0 ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command, which ends with the last ')': state is the 3rd,
    // utime the 14th and stime the 15th.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return utime + stime;
}

class Wakeups {
public:
    explicit Wakeups(std::vector<int> pids) : pids_(std::move(pids)) {}
    void begin() {
        start_ = total();
        cpuStart_ = cpu();
    }
    // Wake-ups per round since begin.
    double perRound(unsigned long long rounds) const {
        return rounds == 0 ? 0.0 : static_cast<double>(total() - start_) / static_cast<double>(rounds);
    }
    // Processor microseconds of all the processes per round since begin.
    double cpuUsPerRound(unsigned long long rounds) const {
        const double tickUs = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        return rounds == 0 ? 0.0 : static_cast<double>(cpu() - cpuStart_) * tickUs / static_cast<double>(rounds);
    }

private:
    unsigned long long total() const {
        unsigned long long s = 0;
        for (int p : pids_) s += voluntarySwitches(p);
        return s;
    }
    unsigned long long cpu() const {
        unsigned long long s = 0;
        for (int p : pids_) s += cpuTicks(p);
        return s;
    }
    std::vector<int> pids_;
    unsigned long long start_ = 0;
    unsigned long long cpuStart_ = 0;
};

}  // namespace nxbench
