// A user ISR library of the wrong system version (199).
#include "IsrProbe.h"

namespace {
// Set by GetSystemVersion; while it is null, the calls are not counted.
IsrProbe* probe = nullptr;
}

extern "C" {
__attribute__((visibility("default"))) int GetSystemVersion(void* slave) {
    probe = static_cast<IsrProbe*>(slave);
    if (probe) ++probe->versionCalls;
    return 199;
}
__attribute__((visibility("default"))) int UsrISRInitSubsystem() {
    // Counted so that a test can tell whether start-up was called despite version 199.
    if (probe) ++probe->initCalls;
    return 0;
}
__attribute__((visibility("default"))) void UsrISRShutdownSubsystem() {
    if (probe) ++probe->shutdownCalls;
}
__attribute__((visibility("default"))) void UsrISRFun(int) {}
}
