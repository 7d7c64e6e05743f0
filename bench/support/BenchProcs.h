// What the link benchmarks need to start their peer programs: a free
// loopback port, a settings file, waiting for a peer's ready file, and the
// folder of the built programs.
#pragma once

#include "NxTypes.h"
#include "Win32.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace nxbench {

// A loopback port free at the time of the call (UDP unless asked otherwise).
inline u16 freePort(int type = SOCK_DGRAM) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline void writeText(const std::string& path, const std::string& text) {
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

// Waits up to 4 s for a peer's ready file.
inline bool waitFile(const std::string& p) {
    for (int i = 0; i < 400 && !Win::fileExists(p); ++i) Win::sleepMs(10);
    return Win::fileExists(p);
}

// The folder of this benchmark's executable (the built programs sit beside it).
inline bool selfBinDir(std::string* dir) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    *dir = std::string(exe).substr(0, std::string(exe).rfind('/'));
    return true;
}

}  // namespace nxbench
