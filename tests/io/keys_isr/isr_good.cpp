// A user ISR library that loads and starts: version 200, its subsystem
// starts, and every entry point counts its calls in the test's probe.
#include "IsrProbe.h"

namespace {
IsrProbe* probe = nullptr;
}

extern "C" {
__attribute__((visibility("default"))) int GetSystemVersion(void* slave) {
    probe = static_cast<IsrProbe*>(slave);
    if (probe) ++probe->versionCalls;
    return 200;
}
__attribute__((visibility("default"))) int UsrISRInitSubsystem() {
    if (probe) ++probe->initCalls;
    return 0;
}
__attribute__((visibility("default"))) void UsrISREnable() {
    if (probe) ++probe->enableCalls;
}
__attribute__((visibility("default"))) void UsrISRShutdownSubsystem() {
    if (probe) ++probe->shutdownCalls;
}
__attribute__((visibility("default"))) void UsrISRFun(int input) {
    if (!probe || input < 0 || input > 3) return;
    ++probe->isrCalls[input];
    if (probe->orderCount < 8) probe->order[probe->orderCount++] = input;
}
}
