#include "TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace nxtest {

namespace {
std::atomic<int> counter{0};

// Each sanitizer's options variable and the suppression file it reads (none
// for the ones whose reports are never expected from a foreign library).
struct SanitizerVar {
    const char* name;
    const char* report;  // file name prefix in the report folder
    const char* suppressions;
};
constexpr SanitizerVar kSanitizerVars[] = {
    {"ASAN_OPTIONS", "asan", nullptr},
    {"LSAN_OPTIONS", "lsan", "lsan.supp"},
    {"TSAN_OPTIONS", "tsan", "tsan.supp"},
    {"UBSAN_OPTIONS", "ubsan", nullptr},
};

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

void sweepDeadTests();

// Reports longer than this are cut in the test's failure text (the file
// itself stays readable while the test runs).
constexpr std::size_t kReportShown = 16000;
}  // namespace

ScopedNxEnv::ScopedNxEnv(const std::string& tag) {
    sweepDeadTests();
    ns_ = tag + std::to_string(getpid()) + "_" + std::to_string(counter++);
    std::string tmpl = (std::filesystem::temp_directory_path() / ("nxroot_" + ns_ + "_XXXXXX")).string();
    char* dir = mkdtemp(tmpl.data());
    root_ = dir ? dir : tmpl;
    ini_ = root_ + "/nxcom.ini";
    std::ofstream(root_ + "/.owner") << getpid() << "\n";
    set("NX_TEST_PROCS", root_ + "/.procs");
    set("NX_NS", ns_);
    set("NX_ROOT", root_);
    set("NX_INI", ini_);
    std::error_code ec;
    std::filesystem::create_directories(sanitizerDir(), ec);
    for (const SanitizerVar& v : kSanitizerVars) {
        std::string opts = envOr(v.name, "");
        if (!opts.empty()) opts += ":";
        opts += "log_path=" + sanitizerDir() + "/" + v.report;
        if (v.suppressions && opts.find("suppressions=") == std::string::npos)
            opts += std::string(":suppressions=") + NX_SANITIZER_SUPPRESSIONS + "/" + v.suppressions;
        set(v.name, opts);
    }
}

namespace {

// The files in /dev/shm of the namespace ns and of those named after it
// (ns followed by letters: a stand-in's own, "<ns>cn"), for good: whatever
// the test's end, nothing of them is left.
void removeNamespaceFiles(const std::string& ns) {
    if (DIR* d = opendir("/dev/shm")) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind(ns, 0) != 0) continue;
            std::size_t i = ns.size();
            while (i < n.size() && std::isalpha(static_cast<unsigned char>(n[i]))) ++i;
            if (i < n.size() && n[i] == '.') names.push_back(n);
        }
        closedir(d);
        for (const std::string& n : names) unlink(("/dev/shm/" + n).c_str());
    }
}

// Undefined behaviour in a started program: with GCC, the undefined-behaviour
// sanitizer beside the address sanitizer writes its reports to the program's
// standard error only, which the rig sends into files of the test's root:
// every "runtime error:" line found there is a report.
std::vector<std::pair<std::string, std::string>> undefinedBehaviourReports(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->file_size(ec) > (8u << 20)) continue;
        const std::string text = slurp(it->path().string());
        const std::size_t at = text.find("runtime error:");
        if (at == std::string::npos) continue;
        const std::size_t from = text.rfind('\n', at);
        out.emplace_back(it->path().string(), text.substr(from == std::string::npos ? 0 : from + 1, 4000));
    }
    return out;
}

bool processAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// What a test process that died (a crash, a time-out's kill) left (its root
// names its pid in ".owner"): the
// programs it started (their pids in its root's list, the server programs'
// pid files), each ended only when its environment still names that root,
// then its namespaces' files and its root folder. Once per test process.
void sweepDeadTests() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    for (const auto& e : std::filesystem::directory_iterator(tmp, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("nxroot_", 0) != 0 || name.size() < 7 + 8) continue;
        const std::string ns = name.substr(7, name.size() - 7 - 7);  // less "_XXXXXX"
        const std::string root = e.path().string();
        const long owner = std::atol(slurp(root + "/.owner").c_str());
        if (owner <= 0 || processAlive(owner)) continue;
        std::vector<long> pids;
        {
            std::istringstream list(slurp(root + "/.procs"));
            for (long pid; list >> pid;) pids.push_back(pid);
        }
        for (const char* f : {"/ZoVarozu.pid", "/RAVAVAD.pid"}) pids.push_back(std::atol(slurp(root + f).c_str()));
        for (long pid : pids) {
            if (!processAlive(pid)) continue;
            const std::string environ = slurp("/proc/" + std::to_string(pid) + "/environ");
            if (environ.find("NX_ROOT=" + root) != std::string::npos) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        removeNamespaceFiles(ns);
        std::filesystem::remove_all(root, ec);
    }
}

}  // namespace

void noteStartedProcess(long pid) {
    const char* list = std::getenv("NX_TEST_PROCS");
    if (list == nullptr || pid <= 0) return;
    std::ofstream(list, std::ios::app) << pid << "\n";
}

ScopedNxEnv::~ScopedNxEnv() {
    failOnSanitizerReports();
#if defined(__SANITIZE_ADDRESS__)
    for (const auto& [file, text] : undefinedBehaviourReports(root_))
        ADD_FAILURE() << "undefined behaviour in a program the test started (" << file << "):\n" << text;
#endif
    removeNamespaceFiles(ns_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->had) setenv(it->name, it->value.c_str(), 1);
        else unsetenv(it->name);
    }
}

void ScopedNxEnv::set(const char* name, const std::string& value) {
    const char* v = std::getenv(name);
    saved_.push_back({name, v ? std::string(v) : std::string(), v != nullptr});
    setenv(name, value.c_str(), 1);
}

void ScopedNxEnv::failOnSanitizerReports() const {
    for (const auto& [file, text] : sanitizerReports(sanitizerDir())) {
        ADD_FAILURE() << "sanitizer report of a program the test started (" << file << "):\n"
                      << text.substr(0, kReportShown) << (text.size() > kReportShown ? "\n[...]" : "");
    }
}

// A report's text without LeakSanitizer's "Suppressions used:" table (the
// leaks it suppressed, written between two dashed lines): alone, that table
// reports nothing.
std::string withoutSuppressionTable(std::string text) {
    constexpr auto npos = std::string::npos;
    for (;;) {
        const std::size_t at = text.find("Suppressions used:");
        if (at == npos) return text;
        std::size_t from = at == 0 ? npos : text.rfind('\n', at - 1);
        from = from == npos ? 0 : from + 1;
        if (from >= 2) {
            // The dashed line just before the heading belongs to the table.
            std::size_t prev = text.rfind('\n', from - 2);
            prev = prev == npos ? 0 : prev + 1;
            if (text.compare(prev, 5, "-----") == 0) from = prev;
        }
        std::size_t to = text.find("-----", at);
        to = to == npos ? npos : text.find('\n', to);
        to = to == npos ? text.size() : to + 1;
        text.erase(from, to - from);
    }
}

std::vector<std::pair<std::string, std::string>> sanitizerReports(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string text = slurp(e.path().string());
        const std::string rest = withoutSuppressionTable(text);
        if (rest.find_first_not_of(" \t\r\n") != std::string::npos) out.emplace_back(e.path().filename().string(), std::move(text));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void ScopedNxEnv::writeIni(const std::string& text) const {
    std::ofstream(ini_) << text;
}

std::string binDir() {
    if (const char* b = std::getenv("NX_BIN"); b && *b) return b;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path().string();
}

std::vector<std::string> shmFilesOf(const std::string& ns) {
    std::vector<std::string> out;
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(ns + ".", 0) == 0) out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace nxtest
