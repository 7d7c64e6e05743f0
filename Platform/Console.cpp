// The process's console: the stream the library's progress and diagnostic
// lines go to (stderr by default; stdout or nowhere by the setting COM/CONSOLE
// or the environment variable NX_CONSOLE, or by the program), written as whole
// lines.
//
// The library's texts follow the control's own console habit: a text starts
// its line with "\n" and leaves it open ("\nReleaseDatalink"), and a progress
// text starts with "\r" so that the next one overwrites it. Here each text
// becomes complete lines at once: the leading "\n" is dropped and the line is
// ended, so a line never runs into what the program prints next. A progress
// text is held back instead; the next progress text replaces it (what the
// carriage return did on a terminal) and anything else ends it first. The one
// still held when the walk that wrote it is over is dropped (it showed where
// the walk stood); at exit it is written.
//
// Callers: the library's modules that write console lines (start-up, shared
// area set-up, checksum files, definition ranges and self-checks, channel
// status, data-link statistics, driver service control, fast inputs), a few
// times per start-up or per data-link step; the tools, once at start.
// Never: write a line in two pieces another writer could split (each text
// goes out in one write and is flushed); throw.
#include "QrEnv.h"
#include "Win32.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <strings.h>

namespace Win {

namespace {

// kUnset until the setting is read or the program chooses.
constexpr u8 kUnset = 0xFF;
std::atomic<u8> gTarget{kUnset};
std::atomic<ConsoleTap> gTap{nullptr};

struct Held {
    std::mutex m;
    std::string line;  // a progress text waiting for what follows it
    bool open = false;
};
Held& held() {
    static Held* h = new Held;  // never destroyed: written at exit
    return *h;
}

ConsoleTarget settingTarget() {
    ConsoleTarget t = ConsoleTarget::kStderr;
    if (const char* v = std::getenv("NX_CONSOLE"); v && *v && parseConsoleTarget(v, &t)) return t;
    char value[16] = {};
    if (envGetStringSized("COM", "CONSOLE", value, sizeof value) == 0 && parseConsoleTarget(value, &t)) return t;
    return ConsoleTarget::kStderr;
}

void writeOut(std::FILE* out, const std::string& s) {
    if (s.empty()) return;
    std::fwrite(s.data(), 1, s.size(), out);
    std::fflush(out);
}

// Ends the held line into text; h.m is held.
void flushHeld(Held& h, std::string* text) {
    if (!h.open) return;
    *text += h.line;
    *text += '\n';
    h.line.clear();
    h.open = false;
}

struct AtExit {
    ~AtExit() { consoleEndLine(); }
} gAtExit;

}  // namespace

bool parseConsoleTarget(const char* text, ConsoleTarget* target) {
    if (text == nullptr) return false;
    static constexpr struct {
        const char* name;
        ConsoleTarget target;
    } kNames[] = {{"stderr", ConsoleTarget::kStderr}, {"stdout", ConsoleTarget::kStdout}, {"none", ConsoleTarget::kNone}};
    for (const auto& n : kNames) {
        if (strcasecmp(text, n.name) == 0) {
            *target = n.target;
            return true;
        }
    }
    return false;
}

void setConsoleTap(ConsoleTap tap) { gTap.store(tap, std::memory_order_release); }

void setConsoleTarget(ConsoleTarget target) {
    consoleEndLine();
    gTarget.store(static_cast<u8>(target), std::memory_order_release);
}

ConsoleTarget consoleTarget() {
    u8 t = gTarget.load(std::memory_order_acquire);
    if (t == kUnset) {
        u8 expected = kUnset;
        gTarget.compare_exchange_strong(expected, static_cast<u8>(settingTarget()), std::memory_order_acq_rel);
        t = gTarget.load(std::memory_order_acquire);
    }
    return static_cast<ConsoleTarget>(t);
}

std::FILE* consoleStream() {
    switch (consoleTarget()) {
    case ConsoleTarget::kStdout: return stdout;
    case ConsoleTarget::kStderr: return stderr;
    case ConsoleTarget::kNone: return nullptr;
    }
    return nullptr;
}

std::string consoleLines(std::string_view text, std::string* heldLine, bool* heldOpen) {
    std::string out;
    if (text.empty()) return out;
    const bool progress = text[0] == '\r' && (text.size() < 2 || text[1] != '\n');
    if (*heldOpen) {
        if (progress) {  // overwrites the held one
            heldLine->clear();
            *heldOpen = false;
        } else if (text[0] == '\n' || text.substr(0, 2) == "\r\n") {
            out += *heldLine + '\n';
            heldLine->clear();
            *heldOpen = false;
            text.remove_prefix(text[0] == '\n' ? 1 : 2);
            if (text.empty()) return out;
        } else {  // continues it
            std::string joined = *heldLine;
            heldLine->clear();
            *heldOpen = false;
            joined.append(text);
            return out + consoleLines(joined, heldLine, heldOpen);
        }
    } else if (text[0] == '\n') {
        text.remove_prefix(1);  // the text's own line start
    } else if (text.substr(0, 2) == "\r\n") {
        text.remove_prefix(2);
    }
    if (progress) text.remove_prefix(1);
    // Whole lines; a line end is "\n" or "\r\n".
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) break;
        size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        out.append(text.substr(start, end - start));
        out += '\n';
        start = nl + 1;
    }
    if (start < text.size()) {
        const std::string_view rest = text.substr(start);
        if (progress && start == 0) {
            heldLine->assign(rest);
            *heldOpen = true;
        } else {
            out.append(rest);
            out += '\n';
        }
    }
    return out;
}

void consoleWrite(const char* text) {
    if (text == nullptr || text[0] == 0) return;
    if (ConsoleTap tap = gTap.load(std::memory_order_acquire)) tap(text);
    std::FILE* out = consoleStream();
    if (out == nullptr) return;
    Held& h = held();
    std::lock_guard<std::mutex> lock(h.m);
    writeOut(out, consoleLines(text, &h.line, &h.open));
}

void consolePrintf(const char* format, ...) {
    if (format == nullptr || (consoleStream() == nullptr && gTap.load(std::memory_order_acquire) == nullptr)) return;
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
    Held& h = held();
    std::lock_guard<std::mutex> lock(h.m);
    if (!h.open) return;
    std::string text;
    flushHeld(h, &text);
    if (std::FILE* out = consoleStream()) writeOut(out, text);
}

void consoleDropProgress() {
    Held& h = held();
    std::lock_guard<std::mutex> lock(h.m);
    h.line.clear();
    h.open = false;
}

}  // namespace Win
