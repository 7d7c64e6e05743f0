// Whole files and directory trees between the PC and the CN's file system,
// built on the Host requests (SrvFt.cpp) and the PC's file layer
// (Platform/Files.h): HostFileReceive, HostFileSend, HostDirectoryReceive,
// HostDirectorySend. A copy keeps the source's attributes and its three file
// times and replaces a read-only destination.
//
// Callers: PC programs and tools (nxfile), the definition installation. A few
// requests per file plus one per chunk of HostGetMaxPacket bytes.
//
// Invariants:
//  1. The source is deleted only after the whole copy succeeded (data,
//     times, the closing of the destination); a failed copy never deletes.
//  2. Every listing opened here is closed on every path; at most one CN
//     listing is open at a time (a subdirectory is copied with the listing
//     closed, then the listing is reopened after that entry).
//  3. Every listing entry is handled once, the first included; directories
//     whose names begin with a dot are skipped.
//  4. A name from the CN that holds '\' or '/', or is "." or ".." as a file,
//     is refused (123): a CN listing never places a file outside the
//     destination.
//  5. The error of the side that failed is left: the PC's with
//     Win::setLastError, the CN's as the thread's remote-file last error.
// Never: write outside the destination directory; keep a handle open.
#include "SrvFt.h"

#include "Edge.h"
#include "Files.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr u32 kFileAttributeNormal = 0x80;
constexpr u32 kFileAttributeDirectory = 0x10;

bool haveLink() { return serviceLinkUp(); }

std::string pcPath(const char* winPath) { return Win::hostPath(winPath); }

FILETIME toWire(const Win::FileTime& t) { return FILETIME{t.dwLowDateTime, t.dwHighDateTime}; }
Win::FileTime fromWire(const FILETIME& t) { return Win::FileTime{t.dwLowDateTime, t.dwHighDateTime}; }

u32 chunkBytes() {
    u32 c = HostGetMaxPacket();
    return c > kFsMaxData - 4 ? kFsMaxData - 4 : c;
}

// Errors kept while a copy goes on, set at its end.
struct KeptErrors {
    u32 local = 0, remote = 0;
    void keepLocal() { local = Win::lastError(); }
    void keepRemote() { remote = HostGetLastError(); }
    void apply() const {
        if (local) Win::setLastError(local);
        if (remote) setHostLastError(remote);
    }
};

// A name of a listing entry that may become a path component on the PC.
bool safeEntryName(const char* n) {
    if (n[0] == '\0' || std::strchr(n, '\\') || std::strchr(n, '/')) return false;
    return std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0;
}

bool isDotDir(u32 attrs, const char* name) { return (attrs & kFileAttributeDirectory) && name[0] == '.'; }

std::string withSlash(std::string s) {
    if (s.empty() || (s.back() != '\\' && s.back() != '/')) s += '\\';
    return s;
}

// The pieces of a source argument: the listing pattern, the source
// directory, and the file part applied in each subdirectory.
struct Source {
    std::string pattern, dir, filePart;
};
Source sourceOf(const char* src) {
    Win::PathParts p = Win::splitPath(src);
    if (p.fname.empty() && p.ext.empty()) p.fname = "*", p.ext = ".*";
    Source s;
    s.dir = p.drive + p.dir;
    s.filePart = p.fname + p.ext;
    s.pattern = s.dir + s.filePart;
    return s;
}

// Creates a CN directory, level by level when its parents are missing.
bool createCnDirectory(const std::string& dir) {
    if (HostCreateDirectory(dir.c_str())) return true;
    u32 e = HostGetLastError();
    if (e == kW32AlreadyExists || e == kW32FileExists) return true;
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i <= dir.size()) {
        size_t j = dir.find('\\', i);
        if (j == std::string::npos) j = dir.size();
        pieces.push_back(dir.substr(i, j - i));
        i = j + 1;
    }
    std::string path = pieces.empty() ? std::string() : pieces[0];
    for (size_t k = 1; k < pieces.size(); ++k) {
        if (pieces[k].empty()) continue;
        path += "\\" + pieces[k];
        if (HostCreateDirectory(path.c_str())) continue;
        e = HostGetLastError();
        if (e != kW32AlreadyExists && e != kW32FileExists) return false;
    }
    setHostLastError(0);
    return true;
}

}  // namespace

NXAPI int32_t HostFileReceive(const char* cnName, const char* pcName, int32_t deleteSource) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        if (cnName == nullptr || pcName == nullptr) return Win::setLastError(kW32InvalidParameter), 0;
        const u32 attrs = HostGetFileAttributes(cnName);
        if (attrs == 0xFFFFFFFFu) return 0;
        const u32 h = HostCreateFile(cnName, Win::kGenericRead, Win::kFileShareRead, nullptr, Win::kOpenExisting,
                                     Win::kFlagSequentialScan, 0);
        if (h == 0xFFFFFFFFu) return 0;
        FILETIME t[3] = {};
        if (!HostGetFileTime(h, &t[0], &t[1], &t[2])) {
            const u32 e = HostGetLastError();
            HostCloseHandle(h);
            setHostLastError(e);
            return 0;
        }
        const std::string dst = pcPath(pcName);
        Win::setFileAttributes(dst, kFileAttributeNormal);
        const Win::FileHandle f = Win::createFile(dst, Win::kGenericRead | Win::kGenericWrite, Win::kCreateAlways,
                                                  attrs & ~kFileAttributeDirectory);
        if (f == Win::kInvalidFile) {
            const u32 e = Win::lastError();
            HostCloseHandle(h);
            Win::setLastError(e);
            return 0;
        }
        KeptErrors kept;
        std::vector<u8> buf(chunkBytes());
        bool atEnd = false;
        for (;;) {
            u32 n = 0;
            if (!HostReadFile(h, buf.data(), static_cast<u32>(buf.size()), &n, nullptr) && n == 0 &&
                HostGetLastError() != 0) {
                kept.keepRemote();
                break;
            }
            if (n == 0) {
                atEnd = true;
                break;
            }
            u32 w = 0;
            if (!Win::writeFile(f, buf.data(), n, &w)) {
                kept.keepLocal();
                break;
            }
            if (w < n) break;
        }
        bool timesOk = false;
        if (atEnd) {
            const Win::FileTime c = fromWire(t[0]), a = fromWire(t[1]), w = fromWire(t[2]);
            timesOk = Win::setFileTime(f, &c, &a, &w);
            if (!timesOk) kept.keepLocal();
        }
        const bool cnClosed = HostCloseHandle(h) != 0;
        if (!cnClosed && kept.remote == 0) kept.keepRemote();
        const bool pcClosed = Win::closeFile(f);
        if (!pcClosed && kept.local == 0) kept.keepLocal();
        bool ok = atEnd && timesOk && pcClosed;
        if (ok) Win::setFileAttributes(dst, attrs);
        if (ok && deleteSource) {
            ok = cnClosed && HostDeleteFile(cnName) != 0;
            if (!ok && kept.remote == 0) kept.keepRemote();
        }
        kept.apply();
        return ok ? 1 : 0;
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostFileSend(const char* pcName, const char* cnName, int32_t deleteSource) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        if (cnName == nullptr || pcName == nullptr) return Win::setLastError(kW32InvalidParameter), 0;
        const std::string src = pcPath(pcName);
        const u32 attrs = Win::getFileAttributes(src);
        if (attrs == Win::kInvalidAttributes) return 0;
        const Win::FileHandle f = Win::createFile(src, Win::kGenericRead, Win::kOpenExisting, 0);
        if (f == Win::kInvalidFile) return 0;
        Win::FileTime t[3] = {};
        if (!Win::getFileTime(f, &t[0], &t[1], &t[2])) {
            const u32 e = Win::lastError();
            Win::closeFile(f);
            Win::setLastError(e);
            return 0;
        }
        HostSetFileAttributes(cnName, kFileAttributeNormal);
        const u32 h = HostCreateFile(cnName, Win::kGenericWrite, 0, nullptr, Win::kCreateAlways,
                                     attrs & ~kFileAttributeDirectory, 0);
        if (h == 0xFFFFFFFFu) {
            const u32 e = HostGetLastError();
            Win::closeFile(f);
            setHostLastError(e);
            return 0;
        }
        KeptErrors kept;
        std::vector<u8> buf(chunkBytes());
        bool atEnd = false;
        for (;;) {
            u32 n = 0;
            if (!Win::readFile(f, buf.data(), static_cast<u32>(buf.size()), &n)) {
                kept.keepLocal();
                break;
            }
            if (n == 0) {
                atEnd = true;
                break;
            }
            u32 w = 0;
            if (!HostWriteFile(h, buf.data(), n, &w, nullptr) || w < n) {
                kept.keepRemote();
                if (kept.remote == 0) kept.remote = kW32GenFailure;  // a short write without a code
                break;
            }
        }
        bool timesOk = false;
        if (atEnd) {
            const FILETIME c = toWire(t[0]), a = toWire(t[1]), w = toWire(t[2]);
            timesOk = HostSetFileTime(h, &c, &a, &w) != 0;
            if (!timesOk) kept.keepRemote();
        }
        const bool cnClosed = HostCloseHandle(h) != 0;
        if (!cnClosed && kept.remote == 0) kept.keepRemote();
        const bool pcClosed = Win::closeFile(f);
        bool ok = atEnd && timesOk && cnClosed;
        if (ok) HostSetFileAttributes(cnName, attrs);
        if (ok && deleteSource) {
            ok = pcClosed && Win::deleteFile(src);
            if (!ok && kept.local == 0) kept.keepLocal();
        }
        kept.apply();
        return ok ? 1 : 0;
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostDirectorySend(const char* pcSource, const char* cnDestination, int32_t deleteSource) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        if (pcSource == nullptr || cnDestination == nullptr) return Win::setLastError(kW32InvalidParameter), 0;
        const Source s = sourceOf(pcSource);
        const std::string dst = withSlash(cnDestination);
        Win::FindData fd {};
        Win::FindHandle list = Win::findFirstFile(pcPath(s.pattern.c_str()), &fd);
        if (list == nullptr) return 0;
        if (!createCnDirectory(dst.substr(0, dst.size() - 1))) {
            const u32 e = HostGetLastError();
            Win::findClose(list);
            setHostLastError(e);
            return 0;
        }
        bool ok = true;
        for (;;) {
            const char* name = fd.cFileName;
            if (isDotDir(fd.dwFileAttributes, name)) {
                // "." and ".." and hidden folders stay where they are
            } else if (fd.dwFileAttributes & kFileAttributeDirectory) {
                const std::string sub = s.dir + name + "\\" + s.filePart;
                if (!HostDirectorySend(sub.c_str(), (dst + name + "\\").c_str(), deleteSource)) {
                    ok = false;
                    break;
                }
            } else if (!HostFileSend((s.dir + name).c_str(), (dst + name).c_str(), deleteSource)) {
                ok = false;
                break;
            }
            if (!Win::findNextFile(list, &fd)) {
                if (Win::lastError() != Win::kErrorNoMoreFiles) ok = false;
                break;
            }
        }
        const u32 e = Win::lastError();
        Win::findClose(list);
        if (!ok) {
            Win::setLastError(e);
            return 0;
        }
        if (deleteSource) return Win::removeDirectory(pcPath(s.dir.c_str())) ? 1 : 0;
        return 1;
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostDirectoryReceive(const char* cnSource, const char* pcDestination, int32_t deleteSource) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        if (cnSource == nullptr || pcDestination == nullptr) return Win::setLastError(kW32InvalidParameter), 0;
        const Source s = sourceOf(cnSource);
        const std::string dst = withSlash(pcDestination);
        WIN32_FIND_DATAA fd {};
        u32 list = HostFindFirstFile(s.pattern.c_str(), &fd);
        if (list == 0xFFFFFFFFu) return 0;
        if (!Win::createDirectory(pcPath(dst.substr(0, dst.size() - 1).c_str())) &&
            Win::lastError() != kW32AlreadyExists) {
            const u32 e = Win::lastError();
            HostFindClose(list);
            Win::setLastError(e);
            return 0;
        }
        for (;;) {
            const std::string name = fd.cFileName;
            if (isDotDir(fd.dwFileAttributes, fd.cFileName)) {
                // "." and ".." and hidden folders stay where they are
            } else if (!safeEntryName(fd.cFileName)) {
                HostFindClose(list);
                setHostLastError(kW32InvalidName);
                return 0;
            } else if (fd.dwFileAttributes & kFileAttributeDirectory) {
                HostFindClose(list);
                const std::string sub = s.dir + name + "\\" + s.filePart;
                if (!HostDirectoryReceive(sub.c_str(), (dst + name + "\\").c_str(), deleteSource)) return 0;
                list = HostReFindFile(s.pattern.c_str(), name.c_str(), &fd);
                if (list == 0xFFFFFFFFu) return 0;
            } else if (!HostFileReceive((s.dir + name).c_str(), (dst + name).c_str(), deleteSource)) {
                const u32 el = Win::lastError(), er = HostGetLastError();
                HostFindClose(list);
                Win::setLastError(el);
                setHostLastError(er);
                return 0;
            }
            if (HostFindNextFile(list, &fd) != 1) {
                const u32 e = HostGetLastError();
                HostFindClose(list);
                if (e != kW32NoMoreFiles) {  // a link or CN failure is no end of the listing
                    setHostLastError(e);
                    return 0;
                }
                setHostLastError(0);
                break;
            }
        }
        if (deleteSource) return HostRemoveDirectory(s.dir.c_str()) ? 1 : 0;
        return 1;
    }, noteHostEdgeFailure);
}
