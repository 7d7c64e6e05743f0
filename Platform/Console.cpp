// The process's console: the stream the library's progress and diagnostic
// lines go to (stdout, stderr or none), chosen once by the program at start
// and read at every line.
//
// Callers: the library's modules that write console lines (start-up, shared
// area set-up, checksum files, definition ranges and self-checks, channel
// status, data-link statistics, driver service control, fast inputs), a few
// times per start-up or per data-link step; the tools, once at start.
// Never: write a line in two pieces another writer could split (each text
// goes out in one write and is flushed); throw.
#include "Win32.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace Win {

namespace {

std::atomic<ConsoleTarget> gTarget{ConsoleTarget::kStdout};
std::atomic<bool> gLineOpen{false};  // the last text written did not end its line

}  // namespace

void setConsoleTarget(ConsoleTarget target) { gTarget.store(target, std::memory_order_release); }

ConsoleTarget consoleTarget() { return gTarget.load(std::memory_order_acquire); }

std::FILE* consoleStream() {
    switch (consoleTarget()) {
    case ConsoleTarget::kStdout: return stdout;
    case ConsoleTarget::kStderr: return stderr;
    case ConsoleTarget::kNone: return nullptr;
    }
    return nullptr;
}

void consoleWrite(const char* text) {
    std::FILE* out = consoleStream();
    if (out == nullptr || text == nullptr || text[0] == 0) return;
    const std::string_view t(text);
    std::fwrite(t.data(), 1, t.size(), out);
    std::fflush(out);
    gLineOpen.store(t.back() != '\n', std::memory_order_release);
}

void consolePrintf(const char* format, ...) {
    if (consoleStream() == nullptr || format == nullptr) return;
    char small[512];
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        consoleWrite(small);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    big.resize(static_cast<size_t>(n));
    consoleWrite(big.c_str());
}

void consoleEndLine() {
    if (gLineOpen.exchange(false, std::memory_order_acq_rel)) {
        if (std::FILE* out = consoleStream()) {
            std::fputc('\n', out);
            std::fflush(out);
        }
    }
}

}  // namespace Win
