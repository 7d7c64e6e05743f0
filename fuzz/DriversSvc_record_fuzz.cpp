// Fuzz target of the service record reader: any text is refused or read;
// a record read is written again and reads back to the same fields.
#include "Win32.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Win::ServiceRecord r;
    if (!Win::parseServiceRecord(text, &r)) return 0;
    Win::ServiceRecord back;
    if (!Win::parseServiceRecord(Win::formatServiceRecord(r), &back)) std::abort();
    if (back.name != r.name || back.displayName != r.displayName || back.imagePath != r.imagePath ||
        back.serviceType != r.serviceType || back.startType != r.startType || back.errorControl != r.errorControl ||
        back.state != r.state || back.hostPid != r.hostPid || back.hostStartTicks != r.hostStartTicks ||
        back.markedForDelete != r.markedForDelete)
        std::abort();
    return 0;
}
