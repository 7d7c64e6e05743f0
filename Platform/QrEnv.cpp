// The settings library: ENVGetProfileInt, ENVGetProfileString, ENVGetString
// over the INI file iniPath().
//
// Callers: any thread of any process, at start-up and later; most callers
// read a value again each time they need it, so a call costs one stat() of
// the file and a table look-up; the file is read and parsed again only when
// its modification time, size or inode changed (or it changed in the last
// two seconds, where file times are too coarse to tell).
//
// Never: write past the caller's buffer; hand out a value that does not fit
// it (with its zero) — such a value counts as missing.
#include "QrEnv.h"

#include "Ini.h"
#include "Win32.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <ctime>
#include <sys/stat.h>

namespace {

using Win::detail::IniData;

// A larger file is read only up to this size.
constexpr size_t kMaxIniBytes = 1u << 20;

struct Cache {
    std::mutex m;
    std::string path;
    bool loaded = false;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime {};
    timespec ctime {};
    IniData data;
};

Cache& cache() {
    static Cache* c = new Cache;
    return *c;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// File times move in coarse steps (a clock tick): a file rewritten twice in
// one step with the same size would look unchanged. While its modification
// time is this recent the file is read again on every call.
constexpr time_t kRecentSeconds = 2;

bool recentlyChanged(const struct stat& st) {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - st.st_mtim.tv_sec <= kRecentSeconds;
}

// Under the cache mutex: brings the table up to date with the file.
void refresh(Cache& c) {
    const std::string& path = Win::iniPath();
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (c.loaded && c.path == path && c.present == present &&
        (!present || (c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
                      sameTime(c.mtime, st.st_mtim) && sameTime(c.ctime, st.st_ctim) &&
                      !recentlyChanged(st))))
        return;
    c.path = path;
    c.loaded = true;
    c.present = present;
    std::string text;
    if (present) {
        c.dev = st.st_dev;
        c.ino = st.st_ino;
        c.size = st.st_size;
        c.mtime = st.st_mtim;
        c.ctime = st.st_ctim;
        // Read by the size the file has (a file that changed meanwhile has
        // another size or time and is read again by the next call): a
        // buffer of the largest size would be a megabyte touched per start.
        const size_t want = static_cast<size_t>(st.st_size) < kMaxIniBytes ? static_cast<size_t>(st.st_size)
                                                                           : kMaxIniBytes;
        std::ifstream in(path, std::ios::binary);
        text.resize(want);
        in.read(text.data(), static_cast<std::streamsize>(want));
        text.resize(static_cast<size_t>(in.gcount()));
    }
    c.data.parse(text);
}

// Copies the value into buffer when it fits with its zero; false otherwise.
bool lookup(const char* section, const char* key, char* buffer, u32 bufferSize) {
    if (!section || !key || !buffer || bufferSize == 0) return false;
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.m);
    refresh(c);
    const std::string* v = c.data.find(section, key);
    if (!v || v->size() + 1 > bufferSize) return false;
    std::memcpy(buffer, v->data(), v->size());
    buffer[v->size()] = '\0';
    return true;
}

}  // namespace

extern "C" {

i32 ENVGetProfileInt(const char* section, const char* key, i32 defaultValue) {
    if (!section || !key) return defaultValue;
    std::string value;
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.m);
        refresh(c);
        const std::string* v = c.data.find(section, key);
        if (!v) return defaultValue;
        value = *v;
    }
    return Win::detail::parseIniInt(value).value_or(defaultValue);
}

void ENVGetProfileString(const char* section, const char* key, const char* defaultText,
                         char* buffer, u32 bufferSize) {
    if (!buffer || bufferSize == 0) return;
    if (lookup(section, key, buffer, bufferSize)) return;
    const char* d = defaultText ? defaultText : "";
    const size_t n = ::strnlen(d, bufferSize - 1);
    std::memcpy(buffer, d, n);
    buffer[n] = '\0';
}

i32 ENVGetString(const char* section, const char* key, char* buffer) {
    if (!section || !key || !buffer) return 1;
    const bool small = Win::detail::iniNameEquals(section, "COM") &&
                       (Win::detail::iniNameEquals(key, "BAUD") ||
                        Win::detail::iniNameEquals(key, "CHKDATA"));
    return envGetStringSized(section, key, buffer, small ? 128u : 260u);
}

}  // extern "C"

// 0 when found and copied; 1 when missing or too long (the buffer then holds
// the empty text).
i32 envGetStringSized(const char* section, const char* key, char* buffer, u32 bufferSize) {
    if (lookup(section, key, buffer, bufferSize)) return 0;
    if (buffer && bufferSize > 0) buffer[0] = '\0';
    return 1;
}
