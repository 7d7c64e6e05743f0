// Fuzz target of the control-line cutting of the stand-ins' control sockets:
// any bytes, fed in pieces whose sizes the input chooses, give lines that
// hold no LF, and a refusal only once the unfinished rest is too long.
#include "ControlServer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Win::ControlLines cut;
    size_t at = 0, pending = 0;
    while (at < size) {
        const size_t piece = 1 + data[at] % 64;
        const size_t n = piece < size - at - 1 ? piece : size - at - 1;
        const char* p = reinterpret_cast<const char*>(data + at + 1);
        at += 1 + n;
        const bool ok = cut.feed(p, n, [](const std::string& line) {
            if (line.find('\n') != std::string::npos) std::abort();
            return true;
        });
        pending += n;
        for (size_t i = 0; i < n; ++i)
            if (p[i] == '\n') pending = n - i - 1;
        if (ok != (pending <= Win::kControlLineMax)) std::abort();
        if (!ok) break;
    }
    return 0;
}
