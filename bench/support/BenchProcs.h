// What the link benchmarks need to start their peer programs: a free
// loopback port, a settings file, waiting for a peer's ready file, and the
// folder of the built programs.
#pragma once

#include "NxTypes.h"
#include "Win32.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

// Removes the files in /dev/shm of the namespace ns and of those named
// after it (ns followed by letters: a stand-in's own, "<ns>cn"). Called once
// every process of them has ended.
inline void removeNamespaceFiles(const std::string& ns) {
    if (ns.empty()) return;
    std::vector<std::string> names;
    if (DIR* d = ::opendir("/dev/shm")) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind(ns, 0) != 0) continue;
            std::size_t i = ns.size();
            while (i < n.size() && std::isalpha(static_cast<unsigned char>(n[i]))) ++i;
            if (i < n.size() && n[i] == '.') names.push_back(n);
        }
        ::closedir(d);
    }
    for (const std::string& n : names) ::unlink(("/dev/shm/" + n).c_str());
}

}  // namespace nxbench
