// nxsanprobe: a program of the build that does one thing a sanitizer reports
// and ends: "leak" loses a block, "overflow" writes past a block's end,
// "undefined" overflows a signed integer, "race" writes a variable from two
// threads without a lock, "stopped" loses a block and then waits for SIGTERM
// with the library's stop-signal detach installed (it ends by the signal's
// default action, 143), "clean" does nothing wrong. A mode does its wrong
// thing only in the build whose sanitizer reports it (leak, overflow,
// undefined and stopped in the address-sanitizer build, race in the
// thread-sanitizer build) and is clean elsewhere.
//
// Callers: tests/platform/SanitizerReports_test.cpp, which checks that the
// test rig turns a started program's report into a failure of its test.
#include "Win32.h"
#include "SanitizerBuild.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

using sanbuild::kAsan;
using sanbuild::kTsan;

namespace {

int gShared = 0;
char* volatile gBlock = nullptr;
volatile int gIndex = 64;
volatile int gLarge = INT_MAX;

// A block whose only pointer is then overwritten.
__attribute__((noinline)) void lose() {
    gBlock = new char[64];
    std::memset(gBlock, 1, 64);
    gBlock = nullptr;
}

__attribute__((noinline)) void pastTheEnd() {
    char* b = new char[64];
    b[gIndex] = 1;
    delete[] b;
}

__attribute__((noinline)) int overflowSigned() { return gLarge + 1; }

void touch() {
    for (int i = 0; i < 1000; ++i) gShared = gShared + 1;
}

void noDetach() {}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "clean";
    if (std::strcmp(mode, "leak") == 0 && kAsan) {
        for (int i = 0; i < 8; ++i) lose();
    } else if (std::strcmp(mode, "overflow") == 0 && kAsan) {
        pastTheEnd();
    } else if (std::strcmp(mode, "undefined") == 0 && kAsan) {
        std::printf("%d\n", overflowSigned());
    } else if (std::strcmp(mode, "race") == 0 && kTsan) {
        std::thread a(touch), b(touch);
        a.join();
        b.join();
    } else if (std::strcmp(mode, "stopped") == 0) {
        if (kAsan)
            for (int i = 0; i < 8; ++i) lose();
        Win::detachOnStopSignals(noDetach, 1000);
        std::printf("waiting\n");
        std::fflush(stdout);
        for (int i = 0; i < 600; ++i) ::usleep(100000);  // 60 s at most
        return 1;
    }
    std::printf("%s done\n", mode);
    return 0;
}
