// The folder of one fuzz target's run: "<tag>-<pid>" under the fuzz build's
// own work folder (NX_FUZZ_WORK, given by fuzz/CMakeLists.txt; the current
// folder's "nxfuzz-work" when built without it), never the system's
// temporary folder. It is removed with all it holds when the run ends; a run
// that crashed cannot remove its own, so every start first removes the
// folders of its tag whose process is gone.
//
// Callers: the fuzz targets that need a root, a namespace or a sandbox
// (LLVMFuzzerInitialize or their first input; once per run).
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#ifndef NX_FUZZ_WORK
#define NX_FUZZ_WORK "nxfuzz-work"
#endif

namespace fuzzroot {

inline std::string& current() {
    static std::string dir;
    return dir;
}

// Creates the run's folder (aborts when it cannot) and returns it.
inline const std::string& make(const char* tag) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path work = fs::absolute(NX_FUZZ_WORK, ec);
    fs::create_directories(work, ec);
    const std::string prefix = std::string(tag) + "-";
    for (const auto& e : fs::directory_iterator(work, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0) fs::remove_all(e.path(), ec);
    }
    const fs::path dir = work / (prefix + std::to_string(::getpid()));
    fs::remove_all(dir, ec);
    if (!fs::create_directories(dir, ec)) std::abort();
    current() = dir.string();
    return current();
}

// Removes the run's folder (at exit).
inline void remove() {
    if (current().empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(current(), ec);
    current().clear();
}

}  // namespace fuzzroot
