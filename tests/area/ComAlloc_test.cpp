// The packet paths never allocate after start-up: every heap allocation of
// this process is counted (operator new, and malloc when no sanitizer owns
// it) while the lock, pool, ports, waits and block transfer run.
#include "ComInternal.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {
// Replaces the allocation functions of the whole test program so that each call passes through
// noteAllocation, which adds to a counter only while a flag is up. The test does its set-up first
// (attach, queues, buffers, a second thread), raises the flag, drives the packet calls, lowers it
// and expects the counter at zero. Both threads use the flag and the counter, so they are atomic.
// Whatever allocates between the two flag changes counts, so new set-up belongs before the first.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// A breakpoint here shows where a counted allocation comes from.
[[gnu::noinline]] void countedAllocation() { allocations.fetch_add(1); }
void noteAllocation() {
    if (counting.load(std::memory_order_relaxed)) countedAllocation();
}
}  // namespace

void* operator new(std::size_t n) {
    noteAllocation();
    // Asks for at least one byte, since malloc(0) may return null, which would read as exhaustion
    // here. Where malloc is replaced below as well, one new counts twice; the test only asks for
    // zero.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
// Goes on to glibc's own entry, because a call of malloc here would come back to this function
// without end.
extern "C" void* malloc(std::size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) {
    noteAllocation();
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}
#endif

namespace {

TEST(ComAlloc, PacketPathsDoNotAllocateAfterStartUp) {
    nxtest::ScopedNxEnv env("comalloc");
    ASSERT_TRUE(NxProcessAttach());
    ASSERT_EQ(0u, nxOpenOrBuildQueues());
    std::vector<u8> block(100000, 0x3C), got(100000);
    std::vector<u8*> all;
    // Room for the whole pool now, so that push_back does not allocate while counting is on.
    all.reserve(kNumPackets);
    std::atomic<int> go{0}, rxReady{0};
    // 1 means not finished; the thread stores the receive's result, or 2 for a wrong length.
    std::atomic<u32> rxResult{1};
    std::thread rx([&] {
        iodintr();  // this thread's state exists before counting starts
        iorintr(0);
        rxReady = 1;
        while (go.load() == 0) std::this_thread::yield();
        u32 len = 0;
        rxResult = receive_data(12, got.data(), &len, 100000, 10000);
        if (len != 100000) rxResult = 2;
    });

    while (rxReady.load() == 0) std::this_thread::yield();
    counting = true;
    for (int i = 0; i < 1000; ++i) {
        iodintr();
        iodintr();
        iorintr(0);
        iorintr(0);
        u8* h = nullptr;
        accept_free_packet(&h, 0);
        send_to_port(0, 0, 3, h, 10, 0);
        const u8 ports[] = {2, 3};
        u32 index = 0;
        pend_from_multiport(2, ports, &index, &h, 100);
        release_packet(h);
        pend_free_packet(&h, 100, i % 2 ? kHighPriority : 0);
        send_to_port(0, 0, 3, h, 10, 0);
        pend_from_port(3, &h, 100);
        release_packet(h);
    }
    u8* h = nullptr;
    while (accept_free_packet(&h, 0) == 0) all.push_back(h);
    // The pool is empty here, so this call really waits and times out, which covers the slow path
    // too.
    EXPECT_EQ(kErrTimeoutExpired, pend_free_packet(&h, 5, 0));
    for (u8* p : all) release_packet(p);
    // The receiver starts only after the packets are back, as send_data needs free ones.
    go = 1;
    EXPECT_EQ(0u, send_data(0, 0, 12, block.data(), 100000));
    while (rxResult.load() == 1) std::this_thread::yield();
    counting = false;

    rx.join();
    EXPECT_EQ(0u, rxResult.load());
    EXPECT_EQ(0, allocations.load()) << "heap allocations on the packet paths";
    NxProcessDetach();
}

}  // namespace
