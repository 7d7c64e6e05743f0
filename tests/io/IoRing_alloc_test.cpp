// A counting operator new for the I/O tests: while gCountNew is set every
// allocation through new is counted, so a test can show that a refresh pass
// allocates nothing.
#include "NxTypes.h"

#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<bool> gCountNew{false};
std::atomic<u32> gNews{0};

void* operator new(std::size_t n) {
    if (gCountNew.load(std::memory_order_relaxed)) gNews.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// The sanitizer's own operator new variants (arrays, aligned, nothrow) stay
// in place beside this one; their memory may come back through the delete
// above, which the mismatch check would take for a fault.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif
#endif
