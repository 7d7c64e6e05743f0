// A user ISR library without its start-up entry point.
#include "IsrProbe.h"

extern "C" {
__attribute__((visibility("default"))) int GetSystemVersion(void* slave) {
    if (slave) ++static_cast<IsrProbe*>(slave)->versionCalls;
    return 200;
}
__attribute__((visibility("default"))) void UsrISRFun(int) {}
}
