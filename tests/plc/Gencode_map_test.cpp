// Code mappings of the operating-system layer: whole pages, writable until
// sealed, then runnable, and empty after the unmap.
#include "CodeMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Maps one byte, exactly one page and one page plus a byte, so rounding is tried below, on and
// above a page boundary, and takes each mapping through write, seal, run and unmap in that order.
TEST(CodeMap, WholePagesWrittenThenSealedAndRun) {
    const size_t page = Win::codePageBytes();
    ASSERT_GT(page, 0u);
    for (const size_t ask : {size_t{1}, page, page + 1}) {
        Win::CodeMapping m;
        ASSERT_TRUE(Win::codeMap(ask, &m)) << ask;
        EXPECT_EQ(m.bytes % page, 0u);
        EXPECT_GE(m.bytes, ask);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m.base) % page, 0u);
        m.base[0] = 0xC3;  // ret
        m.base[m.bytes - 1] = 0xCC;
        if (Win::codeExecutionAllowed()) {
            ASSERT_TRUE(Win::codeSeal(m));
#if defined(__x86_64__)
            using Routine = void (*)();
            Routine r;
            void* p = m.base;
            // The address goes through memcpy because C++ supports a cast from object to function
            // pointer only conditionally.
            std::memcpy(&r, &p, sizeof r);
            r();
#endif
        }
        Win::codeUnmap(&m);
        EXPECT_EQ(m.base, nullptr);
        EXPECT_EQ(m.bytes, 0u);
    }
    Win::CodeMapping none;
    EXPECT_FALSE(Win::codeMap(0, &none));
    EXPECT_FALSE(Win::codeSeal(none));
}

}  // namespace
