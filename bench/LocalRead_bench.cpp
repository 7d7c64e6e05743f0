// Local reads as a user's program makes them: through the shared library
// libNxCom3x.so, by its public header only, in local mode (init_board with a
// definition file and channel type 0), against a plain load of the same
// variable in the same run:
//
//   BM_PlainLoad            the reference: a volatile read of the variable
//                           through the pointer GetRegAddr gave once
//   BM_ReadRegDword         read_regdword by the descriptor get_reg_by_name
//                           resolved once (target: within 10x the load)
//   BM_LibraryCallFloor     the floor of every read through a shared
//                           library: a function of another shared library
//                           that only loads the variable, called the same way
//                           (through this program's procedure linkage table)
//   BM_LocalChannelRequest  one request on an asynchronous channel
//                           (GetAsyncChannel): ReadRegRequest and its
//                           ReadRegResponse, served by the local memory server
//                           (target: within 100x the load)
//   BM_GlobalLockPair       the outermost take and release of the global lock
//                           (iodintr, iorintr), which the request makes once
//                           (the response takes the reply kept for the
//                           channel without it)
//   BM_FutexLockFloor       the floor of any process-shared lock: a futex word
//                           in a shared page taken by compare-and-swap of the
//                           owner's thread id and released by exchange (no
//                           owner-death recovery, no nesting): what a cheaper
//                           global lock could gain at most, once per request
//   BM_RobustMutexFloor     the floor of the global lock as it must stay: the
//                           process-shared, robust, recursive pthread mutex
//                           it is made of, in a shared page, taken by trylock
//                           (lock when busy) and released, with nothing of
//                           the library around it
//
// Each runs idle and under competing load (/load:1, one busy thread per
// processor in a process of its own), and reports cpu_ns_per_op (the
// processor time of this process per read) beside its latency. The program's
// end prints each figure against the load of the same run.
//
// The library attaches at load time, so the program first makes its own
// namespace and root and runs itself again in them; it removes them after.
#include <NxCom3x.h>

#include "support/CompetingLoad.h"
#include "support/Ratios.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" uint32_t nxbench_call_floor(const volatile uint32_t* p, uint32_t* out);

namespace {

constexpr char kChildMark[] = "NX_LOCALREAD_BENCH_RUN";
constexpr uint16_t kIndex = 5;
constexpr uint32_t kValue = 0x12345678;

s_reg gReg;
volatile uint32_t* gLoad = nullptr;
uint32_t gChannel = 0xFFFFFFFFu;
bool gReady = false;

// Runs body iterations under the load the argument asks for, with the
// processor time and latency kept for the ratios.
template <class Body>
void measured(benchmark::State& state, const char* name, Body body) {
    if (!gReady) {
        state.SkipWithError("local start-up failed");
        return;
    }
    nxbench::PerOp run(state, state.range(0) != 0);
    for (auto _ : state)
        if (!body()) {
            state.SkipWithError("read failed");
            break;
        }
    run.finish(name);
}

// The same work as the reads below: one load of the variable, its value
// checked.
void BM_PlainLoad(benchmark::State& state) {
    measured(state, "load", [] {
        const uint32_t v = *gLoad;
        benchmark::DoNotOptimize(v);
        return v == kValue;
    });
}
BENCHMARK(BM_PlainLoad)->ArgName("load")->Arg(0)->Arg(1);

void BM_ReadRegDword(benchmark::State& state) {
    measured(state, "read_regdword", [] {
        uint32_t v = 0;
        const uint32_t e = read_regdword(&gReg, kIndex, &v);
        benchmark::DoNotOptimize(v);
        return e == 0 && v == kValue;
    });
}
BENCHMARK(BM_ReadRegDword)->ArgName("load")->Arg(0)->Arg(1);

void BM_LibraryCallFloor(benchmark::State& state) {
    measured(state, "call_floor", [] {
        uint32_t v = 0;
        const uint32_t e = nxbench_call_floor(gLoad, &v);
        benchmark::DoNotOptimize(v);
        return e == 0 && v == kValue;
    });
}
BENCHMARK(BM_LibraryCallFloor)->ArgName("load")->Arg(0)->Arg(1);

void BM_LocalChannelRequest(benchmark::State& state) {
    measured(state, "channel", [] {
        uint32_t v = 0, count = 0;
        if (ReadRegRequest(gChannel, &gReg, kIndex, 1) != 0) return false;
        const uint32_t e = ReadRegResponse(gChannel, sizeof v, &count, &v);
        benchmark::DoNotOptimize(v);
        return e == 0 && count == 1 && v == kValue;
    });
}
BENCHMARK(BM_LocalChannelRequest)->ArgName("load")->Arg(0)->Arg(1);

void BM_GlobalLockPair(benchmark::State& state) {
    measured(state, "global_lock", [] {
        const int32_t level = iodintr();
        iorintr(static_cast<uint32_t>(level));
        return level == 1;
    });
}
BENCHMARK(BM_GlobalLockPair)->ArgName("load")->Arg(0)->Arg(1);

// The futex word of the floor: 0 free, else the owner's thread id, with bit
// 31 set while a taker sleeps.
uint32_t* gFutex = nullptr;

void futexLock(std::atomic_ref<uint32_t> w, uint32_t tid) {
    uint32_t expected = 0;
    if (w.compare_exchange_strong(expected, tid, std::memory_order_acquire)) return;
    for (;;) {
        expected = w.load(std::memory_order_relaxed);
        if (expected == 0) {
            if (w.compare_exchange_strong(expected, tid | 0x80000000u, std::memory_order_acquire)) return;
            continue;
        }
        if ((expected & 0x80000000u) == 0 &&
            !w.compare_exchange_strong(expected, expected | 0x80000000u, std::memory_order_relaxed))
            continue;
        ::syscall(SYS_futex, gFutex, FUTEX_WAIT, expected | 0x80000000u, nullptr, nullptr, 0);
    }
}

void futexUnlock(std::atomic_ref<uint32_t> w) {
    if (w.exchange(0, std::memory_order_release) & 0x80000000u)
        ::syscall(SYS_futex, gFutex, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void BM_FutexLockFloor(benchmark::State& state) {
    static const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    measured(state, "futex_floor", [] {
        std::atomic_ref<uint32_t> w(*gFutex);
        futexLock(w, tid);
        futexUnlock(w);
        return true;
    });
}
BENCHMARK(BM_FutexLockFloor)->ArgName("load")->Arg(0)->Arg(1);

// The mutex of the robust floor, in the same shared page as the futex word.
pthread_mutex_t* gRobust = nullptr;

void BM_RobustMutexFloor(benchmark::State& state) {
    measured(state, "robust_floor", [] {
        int rc = pthread_mutex_trylock(gRobust);
        if (rc == EBUSY) rc = pthread_mutex_lock(gRobust);
        if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(gRobust);
        if (rc != 0) return false;
        return pthread_mutex_unlock(gRobust) == 0;
    });
}
BENCHMARK(BM_RobustMutexFloor)->ArgName("load")->Arg(0)->Arg(1);

bool startLocal(const char* definitions) {
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    gFutex = static_cast<uint32_t*>(page);
    gRobust = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(page) + 64);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int init = pthread_mutex_init(gRobust, &attr);
    pthread_mutexattr_destroy(&attr);
    if (init != 0) return false;
    if (init_board(definitions, 0) != 0) return false;
    ClearReg(&gReg);
    if (get_reg_by_name("D", &gReg) != 0) return false;
    int32_t err = 0;
    gLoad = static_cast<volatile uint32_t*>(GetRegAddr(&gReg, kIndex, &err));
    if (gLoad == nullptr || write_regdword(&gReg, kIndex, kValue) != 0) return false;
    return GetAsyncChannel(&gChannel, 4) == 0;
}

int runBenchmarks(int argc, char** argv, const char* definitions) {
    benchmark::Initialize(&argc, argv);
    gReady = startLocal(definitions);
    if (!gReady) std::fprintf(stderr, "LocalRead_bench: local start-up failed\n");
    benchmark::RunSpecifiedBenchmarks();
    nxbench::ratioHeading("LocalRead_bench (through libNxCom3x.so)");
    for (const char* figure : {"ns_per_op", "cpu_ns_per_op"})
        for (const char* l : {"idle", "loaded"}) {
            const std::string ref = std::string("load/") + l;
            nxbench::ratio(("read_regdword vs a plain load, " + std::string(l)).c_str(),
                           std::string("read_regdword/") + l, ref, figure, 10.0);
            nxbench::ratio(("read_regdword vs the call floor, " + std::string(l)).c_str(),
                           std::string("read_regdword/") + l, std::string("call_floor/") + l, figure, 0.0);
            nxbench::ratio(("the call floor vs a plain load, " + std::string(l)).c_str(),
                           std::string("call_floor/") + l, ref, figure, 0.0);
            nxbench::ratio(("local channel request vs a plain load, " + std::string(l)).c_str(),
                           std::string("channel/") + l, ref, figure, 100.0);
            nxbench::ratio(("global lock pair vs the futex floor, " + std::string(l)).c_str(),
                           std::string("global_lock/") + l, std::string("futex_floor/") + l, figure, 0.0);
            nxbench::ratio(("global lock pair vs its robust mutex, " + std::string(l)).c_str(),
                           std::string("global_lock/") + l, std::string("robust_floor/") + l, figure, 0.0);
        }
    if (gChannel != 0xFFFFFFFFu) FreeAsyncChannel(gChannel);
    exit_board();
    benchmark::Shutdown();
    return gReady ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* defs = std::getenv(kChildMark)) return runBenchmarks(argc, argv, defs);
    char tmpl[] = "/tmp/nxlocalreadXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string root = tmpl, defs = root + "/defcn.def";
    if (std::FILE* f = std::fopen(defs.c_str(), "w")) {
        std::fputs("dword D[16];\n", f);
        std::fclose(f);
    }
    const std::string ns = "localread" + std::to_string(::getpid());
    ::setenv("NX_NS", ns.c_str(), 1);
    ::setenv("NX_ROOT", root.c_str(), 1);
    ::setenv("NX_INI", (root + "/none.ini").c_str(), 1);
    ::setenv(kChildMark, defs.c_str(), 1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    int status = 1;
    if (child > 0) ::waitpid(child, &status, 0);
    std::system(("rm -rf '" + root + "'").c_str());
    return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
