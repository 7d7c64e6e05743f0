#include "TestEnv.h"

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

void saveEnv(const char* name, std::string& old, bool& had) {
    const char* v = std::getenv(name);
    had = v != nullptr;
    if (had) old = v;
}
void restoreEnv(const char* name, const std::string& old, bool had) {
    if (had) setenv(name, old.c_str(), 1);
    else unsetenv(name);
}
}  // namespace

ScopedNxEnv::ScopedNxEnv(const std::string& tag) {
    saveEnv("NX_NS", oldNs_, hadNs_);
    saveEnv("NX_ROOT", oldRoot_, hadRoot_);
    saveEnv("NX_INI", oldIni_, hadIni_);
    ns_ = tag + std::to_string(getpid()) + "_" + std::to_string(counter++);
    std::string tmpl = (std::filesystem::temp_directory_path() / ("nxroot_" + ns_ + "_XXXXXX")).string();
    char* dir = mkdtemp(tmpl.data());
    root_ = dir ? dir : tmpl;
    ini_ = root_ + "/nxcom.ini";
    setenv("NX_NS", ns_.c_str(), 1);
    setenv("NX_ROOT", root_.c_str(), 1);
    setenv("NX_INI", ini_.c_str(), 1);
}

ScopedNxEnv::~ScopedNxEnv() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    restoreEnv("NX_NS", oldNs_, hadNs_);
    restoreEnv("NX_ROOT", oldRoot_, hadRoot_);
    restoreEnv("NX_INI", oldIni_, hadIni_);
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
