// What the fuzz targets of boardsim's control lines share: a board window in
// a namespace of the target's own (removed at exit), and the cutting of an
// input into control lines, each handed to one of boardsim's parsers.
#pragma once

#include "FuzzRoot.h"
#include "Hardware.h"
#include "Win32.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace boardfuzz {

// Creates the window in the namespace "<tag><pid>" (root: the run's own
// folder, FuzzRoot.h); aborts when it cannot.
inline void createWindow(const char* tag) {
    const std::string name = tag + std::to_string(getpid());
    setenv("NX_NS", name.c_str(), 1);
    setenv("NX_ROOT", fuzzroot::make(tag).c_str(), 1);
    if (Win::nsAttach() != 0 || !Hw::create()) std::abort();
    Hw::setTraceEnabled(false);
    std::atexit([] {
        Hw::close();
        Win::nsDetach();
        fuzzroot::remove();
    });
}

// Calls line(text) for every line of the input (the last one may lack its
// newline); inputs over 8 KB are skipped (false).
template <class Line>
bool forEachLine(const uint8_t* data, size_t size, Line&& line) {
    if (size > 8192) return false;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        line(text.substr(at, nl - at));
        at = nl + 1;
    }
    return true;
}

}  // namespace boardfuzz
