// nxsanprobe: a program of the build that does one thing a sanitizer reports
// (in a sanitizer build) and ends normally: "leak" loses a block, "race"
// writes a variable from two threads without a lock, "clean" does nothing
// wrong. In a build without sanitizers every mode just ends.
//
// Callers: tests/platform/SanitizerReports_test.cpp, which checks that the
// test rig turns a started program's report into a failure.
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int gShared = 0;
char* volatile gBlock = nullptr;

// A block whose only pointer is then overwritten.
__attribute__((noinline)) void lose() {
    gBlock = new char[64];
    std::memset(gBlock, 1, 64);
    gBlock = nullptr;
}

void touch() {
    for (int i = 0; i < 1000; ++i) gShared = gShared + 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "clean";
    if (std::strcmp(mode, "leak") == 0) {
        for (int i = 0; i < 8; ++i) lose();
    } else if (std::strcmp(mode, "race") == 0) {
        std::thread a(touch), b(touch);
        a.join();
        b.join();
    }
    std::printf("%s done\n", mode);
    return 0;
}
