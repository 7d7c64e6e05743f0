// Competing load for the pace tests and the benchmarks: what a machine's PC
// carries besides the control's programs. A child process with one busy
// thread per processor (std::thread::hardware_concurrency()) at normal
// priority, each spinning on a counter of its own. The child dies with its
// parent (parent-death signal) and is killed and reaped by the destructor,
// so none outlives the test or the benchmark run that started it.
//
// The child runs in a session of its own, as the other programs of a PC do.
// With the scheduler's session groups (autogroup) on, a busy thread in the
// session of the program under test would share that program's group and be
// weighed against its threads one by one; a woken thread that had run its
// share then waits out a whole slice of a busy one (about 3 ms here), for
// raw UDP as much as for the library, in some runs and not in others.
//
// Callers: the com-pace tests (a test's whole body under load) and the
// benchmarks' loaded runs (bench/support/CompetingLoad.h).
// Never: touch the parent's state in the child (it only spins).
#pragma once

#include <csignal>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nxload {

class BusyLoad {
public:
    explicit BusyLoad(bool on = true) {
        if (!on) return;
        const unsigned n = std::thread::hardware_concurrency() == 0 ? 1 : std::thread::hardware_concurrency();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::setsid();  // a program of its own (above)
        for (unsigned i = 1; i < n; ++i) {
            pthread_t t;
            ::pthread_create(&t, nullptr, &BusyLoad::spin, nullptr);
        }
        spin(nullptr);
        ::_exit(0);
    }
    ~BusyLoad() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    // True once the spinning process runs.
    bool running() const { return pid_ > 0; }

private:
    static void* spin(void*) {
        volatile unsigned long long counter = 0;
        for (;;) counter = counter + 1;
        return nullptr;
    }
    pid_t pid_ = -1;
};

}  // namespace nxload
