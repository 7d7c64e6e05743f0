// Speed of the cyclic paths of the shared area, each beside the reference it is
// judged against, measured in the same run:
//   global lock, uncontended and nested      vs a plain futex mutex (target 2x)
//   take + release of a packet
//   port ping-pong between two processes     vs a raw futex ping-pong between
//                                              two processes (target 2x)
//   1 MB send_data / receive_data between two threads
// The ping-pong peers are spawned: nxprobe for the ports, this program itself
// (--futex-echo NAME) for the reference.
#include "ComInternal.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/futex.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

long futex(std::atomic<u32>* w, int op, u32 v) {
    return ::syscall(SYS_futex, reinterpret_cast<u32*>(w), op, v, nullptr, nullptr, 0);
}

// The reference: the smallest correct futex mutex (0 free, 1 taken, 2 contended).
struct FutexMutex {
    std::atomic<u32> w{0};
    void lock() {
        u32 c = 0;
        if (w.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
        if (c != 2) c = w.exchange(2, std::memory_order_acquire);
        while (c != 0) {
            futex(&w, FUTEX_WAIT, 2);
            c = w.exchange(2, std::memory_order_acquire);
        }
    }
    void unlock() {
        if (w.exchange(0, std::memory_order_release) != 1) futex(&w, FUTEX_WAKE, 1);
    }
};

std::string selfExe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

struct Attached {
    Attached() {
        if (!std::getenv("NX_NS")) setenv("NX_NS", ("bench" + std::to_string(getpid())).c_str(), 1);
        if (!NxProcessAttach() || nxOpenOrBuildQueues() != 0) std::abort();
    }
};
Attached& attached() {
    static Attached a;
    return a;
}

void BM_FutexMutex_Reference(benchmark::State& s) {
    FutexMutex m;
    for (auto _ : s) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_FutexMutex_Reference);

// What the OS layer's named, robust, re-entrant mutex costs by itself.
void BM_PlatformMutex_Uncontended(benchmark::State& s) {
    attached();
    for (auto _ : s) {
        Win::waitOne(gProc.ProcSyncroHandle, Win::kInfinite);
        Win::releaseMutex(gProc.ProcSyncroHandle);
    }
}
BENCHMARK(BM_PlatformMutex_Uncontended);

void BM_GlobalLock_Uncontended(benchmark::State& s) {
    attached();
    for (auto _ : s) {
        iodintr();
        iorintr(0);
    }
}
BENCHMARK(BM_GlobalLock_Uncontended);

void BM_GlobalLock_Nested(benchmark::State& s) {
    attached();
    iodintr();
    for (auto _ : s) {
        iodintr();
        iorintr(0);
    }
    iorintr(0);
}
BENCHMARK(BM_GlobalLock_Nested);

void BM_Packet_TakeRelease(benchmark::State& s) {
    attached();
    for (auto _ : s) {
        u8* h = nullptr;
        accept_free_packet(&h, 0);
        release_packet(h);
    }
}
BENCHMARK(BM_Packet_TakeRelease);

// Futex ping-pong between two processes: the turn word goes 1 (to the echo)
// and 2 (back); 3 ends the echo.
struct Turn {
    std::atomic<u32> turn;
};

Turn* mapTurn(const std::string& name, bool create) {
    int fd = ::shm_open(name.c_str(), O_RDWR | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return nullptr;
    if (create && ::ftruncate(fd, 4096) != 0) return nullptr;
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<Turn*>(p);
}

void waitTurn(Turn* t, u32 want) {
    for (;;) {
        u32 v = t->turn.load(std::memory_order_acquire);
        if (v == want || v == 3) return;
        futex(&t->turn, FUTEX_WAIT, v);
    }
}

int futexEcho(const std::string& name) {
    Turn* t = mapTurn(name, false);
    if (!t) return 1;
    for (;;) {
        waitTurn(t, 1);
        if (t->turn.load() == 3) return 0;
        t->turn.store(2, std::memory_order_release);
        futex(&t->turn, FUTEX_WAKE, 1);
    }
}

void BM_PingPong_RawFutex_Reference(benchmark::State& s) {
    std::string name = "/nxbench_turn_" + std::to_string(getpid());
    Turn* t = mapTurn(name, true);
    t->turn.store(0);
    Win::Process echo;
    Win::spawnProcess(selfExe(), {"Com_bench", "--futex-echo", name}, &echo);
    for (auto _ : s) {
        t->turn.store(1, std::memory_order_release);
        futex(&t->turn, FUTEX_WAKE, 1);
        waitTurn(t, 2);
    }
    t->turn.store(3);
    futex(&t->turn, FUTEX_WAKE, 1);
    int code;
    Win::waitProcess(echo, 5000, &code);
    ::munmap(t, 4096);
    ::shm_unlink(name.c_str());
}
BENCHMARK(BM_PingPong_RawFutex_Reference)->UseRealTime();

void BM_PingPong_Ports(benchmark::State& s) {
    attached();
    Win::Process echo;
    std::string bin = selfExe();
    bin = bin.substr(0, bin.rfind('/')) + "/nxprobe";
    Win::spawnProcess(bin, {"nxprobe", "pingpong", "--in", "20", "--out", "21", "--count", "4000000000"},
                      &echo);
    u8* h = nullptr;
    pend_free_packet(&h, 0, 0);  // warm-up: wait for the echo to answer once
    h[0] = 0;
    send_to_port(0, 0, 20, h, 1, 0);
    pend_from_port(21, &h, 0);
    for (auto _ : s) {
        send_to_port(0, 0, 20, h, 1, 0);
        pend_from_port(21, &h, 0);
    }
    h[0] = 0xFF;
    send_to_port(0, 0, 20, h, 1, 0);
    pend_from_port(21, &h, 10000);
    release_packet(h);
    int code;
    Win::waitProcess(echo, 10000, &code);
}
BENCHMARK(BM_PingPong_Ports)->UseRealTime();

void BM_SendReceive_1MB(benchmark::State& s) {
    attached();
    std::vector<u8> src(1000000, 0x5A), dst(1000000);
    std::atomic<u64> received{0};
    std::atomic<bool> stop{false};
    std::thread rx([&] {
        while (!stop) {
            u32 len = 0;
            if (receive_data(30, dst.data(), &len, 1000000, 200) == 0 && len > 0) ++received;
        }
    });
    u64 sent = 0;
    for (auto _ : s) {
        send_data(0, 0, 30, src.data(), 1000000);
        ++sent;
        while (received.load() < sent) std::this_thread::yield();
    }
    stop = true;
    rx.join();
    s.SetBytesProcessed(static_cast<int64_t>(sent) * 1000000);
}
BENCHMARK(BM_SendReceive_1MB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--futex-echo") return futexEcho(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    NxProcessDetach();
    return 0;
}
