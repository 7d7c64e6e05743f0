// The C edge of the library: what each guard makes of an exception thrown
// below it, that the note of a module with its own last error is told, how
// the guards meet a stop (calls begun refused, the stop's look waiting for
// those inside), and that the shared library binds every C name to a
// definition of its own (no weak symbol a lost module would leave answering
// in its place).
#include "Edge.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

int gNotes = 0;
void note() { ++gNotes; }

struct Thrown {
    const char* what;
    void (*raise)();
    u32 code;  // edgeCode's answer
};

const Thrown kThrown[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, kErrInsufficientRamSpace},
    {"length_error", [] { throw std::length_error("vector"); }, kErrInsufficientRamSpace},
    {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
     kErrComGenError},
    {"runtime_error", [] { throw std::runtime_error("x"); }, kErrComGenError},
    {"int", [] { throw 7; }, kErrComGenError},
};

TEST(Edge, EveryExceptionBecomesTheFailureOfItsGuard) {
    for (const Thrown& t : kThrown) {
        gNotes = 0;
        EXPECT_EQ(t.code, edgeCode([&]() -> u32 { t.raise(); return 0; }, note)) << t.what;
        EXPECT_EQ(-1, edgeValue(-1, [&]() -> int32_t { t.raise(); return 1; }, note)) << t.what;
        EXPECT_EQ(nullptr, edgeValue(nullptr, [&]() -> void* { t.raise(); return &gNotes; })) << t.what;
        bool after = false;
        edgeVoid([&] { t.raise(); after = true; }, note);
        EXPECT_FALSE(after) << t.what;
        EXPECT_EQ(3, gNotes) << t.what << ": each caught failure is noted once";
    }
}

TEST(Edge, ABodyThatDoesNotThrowPassesItsResultAndNotesNothing) {
    gNotes = 0;
    EXPECT_EQ(0u, edgeCode([] { return 0u; }, note));
    EXPECT_EQ(kErrTimeoutExpired, edgeCode([] { return kErrTimeoutExpired; }, note));
    EXPECT_EQ(0xFFFFFFFFu, edgeValue(0u, [] { return 0xFFFFFFFFu; }, note));
    int ran = 0;
    edgeVoid([&] { ++ran; }, note);
    EXPECT_EQ(1, ran);
    EXPECT_EQ(0, gNotes);
}

// Once a stop is on, a call a thread begins is refused untouched (each
// guard's failure, its body not run), unless the thread is the stop's own;
// a call begun before the stop runs to its end, the guards nested in it too
// (it may hold the global lock). The stop's look waits for a caller inside
// until it leaves, and gives up at its bound while one stays.
TEST(Edge, OnceAStopIsOnCallsBegunAreRefusedAndTheStopWaitsForThoseInside) {
    std::atomic<int> phase{0};  // 1: inside, 2: let go
    std::atomic<int> nestedRan{0};
    std::thread inside([&] {
        edgeVoid([&] {
            phase.store(1);
            while (phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            nestedRan.store(edgeCode([] { return 7u; }) == 7u ? 1 : -1);
        });
    });
    while (phase.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Win::exemptThreadFromStop();
    EXPECT_FALSE(edgeCallersLeft(100)) << "no stop is on yet";
    Win::requestStop();

    bool ran = false;
    std::thread late([&] {
        EXPECT_EQ(kErrNotInizializedResource, edgeCode([&] { ran = true; return 0u; }));
        EXPECT_EQ(-1, edgeValue(-1, [&]() -> int32_t { ran = true; return 1; }));
        edgeVoid([&] { ran = true; });
    });
    late.join();
    EXPECT_FALSE(ran) << "a call begun during the stop ran";
    EXPECT_EQ(0u, edgeCode([&] { ran = true; return 0u; }));
    EXPECT_TRUE(ran) << "the stop's own thread was refused";

    const u32 t0 = Win::tickCount();
    EXPECT_FALSE(edgeCallersLeft(150)) << "a caller is inside";
    EXPECT_GE(Win::tickCount() - t0, 150u);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        phase.store(2);
    });
    EXPECT_TRUE(edgeCallersLeft(5000));
    EXPECT_EQ(1, nestedRan.load()) << "the look ended before the caller left, or its nested call was refused";
    release.join();
    inside.join();
}

// Every C name the shared library defines is a strong definition of its own.
TEST(Edge, TheLibraryDefinesNoWeakCName) {
    const std::string lib = nxtest::binDir() + "/libNxCom3x.so";
    const std::string cmd = "nm -D --defined-only '" + lib + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p != nullptr);
    char line[4096];
    u32 strong = 0;
    std::vector<std::string> weak;
    while (std::fgets(line, sizeof line, p.get())) {
        char addr[64], kind[8], name[4000];
        if (std::sscanf(line, "%63s %7s %3999s", addr, kind, name) != 3) continue;
        const std::string n = name;
        if (n.rfind("_Z", 0) == 0) continue;  // C++ names (inline and template code) are not exports
        if (kind[0] == 'T') ++strong;
        if (kind[0] == 'W' || kind[0] == 'V' || kind[0] == 'w' || kind[0] == 'v') weak.push_back(n);
    }
    EXPECT_GT(strong, 300u) << lib;
    EXPECT_TRUE(weak.empty()) << weak.front();
}

}  // namespace
