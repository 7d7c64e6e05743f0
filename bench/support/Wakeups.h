// Wake-ups of a set of processes, for the link benchmarks: the voluntary
// context switches of every thread of each process (a thread that blocks
// and is woken counts one), read from /proc. A benchmark takes the sum before
// and after its timed loop and reports the difference per round.
//
// Callers: RemoteRead_bench (per read, beside its references).
#pragma once

#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <string>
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

class Wakeups {
public:
    explicit Wakeups(std::vector<int> pids) : pids_(std::move(pids)) {}
    void begin() { start_ = total(); }
    // Wake-ups per round since begin.
    double perRound(unsigned long long rounds) const {
        return rounds == 0 ? 0.0 : static_cast<double>(total() - start_) / static_cast<double>(rounds);
    }

private:
    unsigned long long total() const {
        unsigned long long s = 0;
        for (int p : pids_) s += voluntarySwitches(p);
        return s;
    }
    std::vector<int> pids_;
    unsigned long long start_ = 0;
};

}  // namespace nxbench
