// Test helpers: every test runs in a namespace and a root folder of its own, so
// tests run in parallel and leave nothing behind.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nxtest {

// Sets NX_NS to a name no other test uses, NX_ROOT to a fresh temporary folder
// and NX_INI to a file in it, and points the sanitizer reports of every
// program started meanwhile (ASAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS,
// UBSAN_OPTIONS log_path, with the repository's suppression files) into
// NX_ROOT/sanitizer; when destroyed, fails the running test with every
// report found there (and, in the address-sanitizer build, every report of
// undefined behaviour in the files of the root), removes the namespace's
// files from /dev/shm, restores the old values and removes the folder. The
// first one of a test process also ends what a test process that died left:
// its started programs, namespaces and root folder.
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

    // The folder the started programs' sanitizer reports go to.
    std::string sanitizerDir() const { return root_ + "/sanitizer"; }

private:
    struct Saved {
        const char* name;
        std::string value;
        bool had;
    };
    void set(const char* name, const std::string& value);
    void failOnSanitizerReports() const;

    std::string ns_, root_, ini_;
    std::vector<Saved> saved_;
};

// The sanitizer reports (file name and text) of the programs started in the
// folder's namespace; empty when there is none.
std::vector<std::pair<std::string, std::string>> sanitizerReports(const std::string& dir);

// Notes a program a test started (its pid in the test root's list), so that
// the rig ends it even when the test's process dies before it could.
void noteStartedProcess(long pid);

// Folder of the built programs (NX_BIN, set by ctest; else next to the test).
std::string binDir();

// Files in /dev/shm whose names start with the namespace prefix.
std::vector<std::string> shmFilesOf(const std::string& ns);

// The whole content of a file, empty when it cannot be read.
std::string slurp(const std::string& path);

}  // namespace nxtest
