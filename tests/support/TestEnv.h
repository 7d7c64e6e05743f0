// Test helpers: every test runs in a namespace and a root folder of its own, so
// tests run in parallel and leave nothing behind.
#pragma once

#include <string>
#include <vector>

namespace nxtest {

// Sets NX_NS to a name no other test uses, NX_ROOT to a fresh temporary folder
// and NX_INI to a file in it; restores the old values and removes the folder
// when destroyed.
class ScopedNxEnv {
public:
    explicit ScopedNxEnv(const std::string& tag = "t");
    ~ScopedNxEnv();
    ScopedNxEnv(const ScopedNxEnv&) = delete;
    ScopedNxEnv& operator=(const ScopedNxEnv&) = delete;

    const std::string& ns() const { return ns_; }
    const std::string& root() const { return root_; }
    const std::string& ini() const { return ini_; }
    // Writes the settings file (INI text).
    void writeIni(const std::string& text) const;

private:
    std::string ns_, root_, ini_;
    std::string oldNs_, oldRoot_, oldIni_;
    bool hadNs_ = false, hadRoot_ = false, hadIni_ = false;
};

// Folder of the built programs (NX_BIN, set by ctest; else next to the test).
std::string binDir();

// Files in /dev/shm whose names start with the namespace prefix.
std::vector<std::string> shmFilesOf(const std::string& ns);

// The whole content of a file, empty when it cannot be read.
std::string slurp(const std::string& path);

}  // namespace nxtest
