// A file that lives in memory only (memfd), for the fuzz targets whose parser
// reads a file by name: the input is written into it, and its name
// (/proc/self/fd/N) opens it like any file, for reading or writing. Nothing
// is left on disk, whatever way the run ends.
//
// Callers: the fuzz targets of the modem file and of the stock files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzzfile {

class MemFile {
public:
    explicit MemFile(const char* tag) : fd_(::memfd_create(tag, 0)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    // Replaces the content with the bytes.
    void assign(const uint8_t* data, size_t size) {
        if (::ftruncate(fd_, 0) != 0) std::abort();
        size_t at = 0;
        while (at < size) {
            const ssize_t n = ::pwrite(fd_, data + at, size - at, static_cast<off_t>(at));
            if (n <= 0) std::abort();
            at += static_cast<size_t>(n);
        }
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

}  // namespace fuzzfile
