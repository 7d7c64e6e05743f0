// A user ISR library whose subsystem fails to start (code 7). Its shutdown
// entry point is counted: a start that failed never takes it, so it must
// stay uncalled.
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
    return 7;
}
__attribute__((visibility("default"))) void UsrISRShutdownSubsystem() {
    if (probe) ++probe->shutdownCalls;
}
__attribute__((visibility("default"))) void UsrISRFun(int) {}
}
