#include "TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

// Reports longer than this are cut in the test's failure text (the file
// itself stays readable while the test runs).
constexpr std::size_t kReportShown = 16000;
}  // namespace

ScopedNxEnv::ScopedNxEnv(const std::string& tag) {
    ns_ = tag + std::to_string(getpid()) + "_" + std::to_string(counter++);
    std::string tmpl = (std::filesystem::temp_directory_path() / ("nxroot_" + ns_ + "_XXXXXX")).string();
    char* dir = mkdtemp(tmpl.data());
    root_ = dir ? dir : tmpl;
    ini_ = root_ + "/nxcom.ini";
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

ScopedNxEnv::~ScopedNxEnv() {
    failOnSanitizerReports();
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
