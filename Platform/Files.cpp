// The file layer of the Win32 stand-in over POSIX (see Files.h for the rules).
#include "Files.h"

#include "Win32.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace Win {

namespace {

// Holds the raw four bytes of a u32 mask, for attributes that have no counterpart in the POSIX
// permission bits.
const char kAttrXattr[] = "user.nx.attributes";
// Holds a raw FileTime. It is kept beside the file because POSIX offers no call to set a creation
// time; readers fall back to the last write time when it is absent.
const char kCtimeXattr[] = "user.nx.creation";
constexpr i64 kEpochDiffSeconds = 11644473600LL;  // 1601-01-01 to 1970-01-01

// Returns false so that bool functions can end with "return fail(code)". Functions with another
// result type use the comma operator, as in "return fail(code), kInvalidFile", which records the
// error, drops the false and returns their own failure value.
bool fail(u32 code) {
    setLastError(code);
    return false;
}
// Must directly follow the failed call, since any system call in between may overwrite errno.
bool failErrno() { return fail(win32FromErrno(errno)); }

// The attributes kept outside the permission bits, from the file's xattr.
u32 storedAttrs(int fd, const std::string& path) {
    // A valid descriptor takes precedence and the path is then ignored; pass -1 to go by path. An
    // absent attribute, a file system without extended attributes or a value of another size all
    // count as no stored attributes.
    u32 v = 0;
    const ssize_t n = fd >= 0 ? ::fgetxattr(fd, kAttrXattr, &v, sizeof v)
                              : ::getxattr(path.c_str(), kAttrXattr, &v, sizeof v);
    return n == static_cast<ssize_t>(sizeof v) ? (v & (kAttrHidden | kAttrSystem | kAttrArchive)) : 0;
}
void storeAttrs(int fd, const std::string& path, u32 attrs) {
    // A zero mask is written too, which is what clears attributes stored earlier.
    const u32 v = attrs & (kAttrHidden | kAttrSystem | kAttrArchive);
    if (fd >= 0) ::fsetxattr(fd, kAttrXattr, &v, sizeof v, 0);
    else ::setxattr(path.c_str(), kAttrXattr, &v, sizeof v, 0);  // best effort
}

// Read-only is derived from the mode, not stored: 0444 has no write bit and reports it, 0644 does
// not. Folders never report it. kAttrNormal stands only for an otherwise empty set and is not
// combined with other flags.
u32 attrsOf(const struct stat& st, int fd, const std::string& path) {
    u32 a = storedAttrs(fd, path);
    if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
    else if ((st.st_mode & 0222) == 0) a |= kAttrReadOnly;
    return a == 0 ? kAttrNormal : a;
}

bool parentExists(const std::string& path) {
    // For "a/b/c.txt" the folder tested is "a/b". A bare name lies in the current folder and "/x"
    // in the root, so both count as having a parent.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return true;
    struct stat st {};
    return ::stat(path.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileTime fromTimespec(const timespec& t) { return fileTimeFromUnix(t.tv_sec, static_cast<u32>(t.tv_nsec)); }

timespec toTimespec(const FileTime* t) {
    timespec ts {};
    // A null time means "leave as it is": futimens skips a stamp whose nanoseconds are UTIME_OMIT.
    if (t == nullptr) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    i64 s = 0;
    u32 ns = 0;
    unixFromFileTime(*t, &s, &ns);
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>(ns);
    return ts;
}

void applyNewFile(int fd, u32 attributes) {
    const u32 a = attributes & kAttrKept;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        // Read-only strips every write bit, 0644 becoming 0444; otherwise the owner's write bit is
        // ensured. The descriptor already open keeps its write access, because permissions are
        // checked at open, so the creator can still fill a read-only file.
        const mode_t m = (a & kAttrReadOnly) ? (st.st_mode & 07555) : (st.st_mode | 0200);
        ::fchmod(fd, m & 07777);
    }
    storeAttrs(fd, std::string(), a);
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Stored explicitly, so later writes that move the modification time do not move the creation
    // time.
    const FileTime ct = fromTimespec(now);
    ::fsetxattr(fd, kCtimeXattr, &ct, sizeof ct, 0);
}

}  // namespace

// ENOENT does not tell a missing file from a missing folder, and this maps it to file-not-found.
// Callers that must tell them apart check parentExists themselves. Unlisted numbers become a
// general I/O device error.
u32 win32FromErrno(int err) {
    switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EEXIST: return kErrorFileExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EBADF: return kErrorInvalidHandle;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EROFS: return kErrorWriteProtect;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    case ELOOP: return kErrorBadPathName;
    default: return kErrorIoDevice;
    }
}

FileTime fileTimeFromUnix(i64 seconds, u32 nanoseconds) {
    // Counts 100 ns steps since 1601, cutting off any remainder below 100 ns. The Unix epoch
    // itself gives 116444736000000000. Seconds before 1970 are negative and still work, as the
    // offset is added before the conversion to unsigned.
    const u64 v = static_cast<u64>(seconds + kEpochDiffSeconds) * 10000000ull + nanoseconds / 100u;
    return FileTime{static_cast<u32>(v), static_cast<u32>(v >> 32)};
}

void unixFromFileTime(const FileTime& t, i64* seconds, u32* nanoseconds) {
    // The inverse of fileTimeFromUnix. Nanoseconds always come out from 0 to 999999900, even for
    // times before 1970, where only the seconds are negative; that is the form timespec requires.
    const u64 v = (static_cast<u64>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    *seconds = static_cast<i64>(v / 10000000ull) - kEpochDiffSeconds;
    *nanoseconds = static_cast<u32>(v % 10000000ull) * 100u;
}

// ---- files -----------------------------------------------------------------

FileHandle createFile(const std::string& path, u32 access, u32 creation, u32 attributes) {
    if (path.empty()) return fail(kErrorPathNotFound), kInvalidFile;
    const bool wantRead = access & kGenericRead, wantWrite = access & kGenericWrite;
    struct stat st {};
    // Follows symbolic links, and any stat failure counts as "does not exist"; open then reports
    // the real reason if the file cannot be reached.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Needed because a read-only open() of a folder would succeed.
    if (exists && S_ISDIR(st.st_mode)) return fail(kErrorAccessDenied), kInvalidFile;
    const bool readOnly = exists && (st.st_mode & 0222) == 0;
    int flags = O_CLOEXEC | (wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY);
    bool replaces = false;
    switch (creation) {
    case kCreateNew:
        if (exists) return fail(kErrorFileExists), kInvalidFile;
        // O_EXCL settles the race with another process: a file appearing after the stat makes open
        // fail with EEXIST, which maps to the same error as the check above.
        flags |= O_CREAT | O_EXCL;
        break;
    case kCreateAlways:
        // Checked regardless of the requested access, since this mode discards the old contents.
        if (readOnly) return fail(kErrorAccessDenied), kInvalidFile;
        flags |= O_CREAT | O_TRUNC;
        replaces = true;
        break;
    case kOpenExisting:
        if (!exists) return fail(parentExists(path) ? kErrorFileNotFound : kErrorPathNotFound), kInvalidFile;
        break;
    case kOpenAlways:
        flags |= O_CREAT;
        break;
    case kTruncateExisting:
        if (!exists) return fail(parentExists(path) ? kErrorFileNotFound : kErrorPathNotFound), kInvalidFile;
        if (!wantWrite || readOnly) return fail(kErrorAccessDenied), kInvalidFile;
        flags |= O_TRUNC;
        break;
    default:
        return fail(kErrorInvalidParameter), kInvalidFile;
    }
    // Judged by mode bits instead of left to open(), because a privileged process would be let
    // through there.
    if (wantWrite && readOnly) return fail(kErrorAccessDenied), kInvalidFile;
    // Without this, creating a file in a missing folder would end as ENOENT and be reported as
    // file-not-found instead of path-not-found.
    if (!exists && !parentExists(path)) return fail(kErrorPathNotFound), kInvalidFile;
    if ((flags & O_CREAT) && !wantWrite) flags = (flags & ~O_ACCMODE) | O_RDONLY;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return failErrno(), kInvalidFile;
    // Opening an existing file without replacing it leaves its attributes and creation time alone;
    // the attributes argument then has no effect.
    if (!exists || replaces) applyNewFile(fd, attributes);
    // A successful call also sets the last error: "already exists" tells the caller that a
    // create-always or open-always call met an existing file.
    setLastError(exists && (creation == kCreateAlways || creation == kOpenAlways) ? kErrorAlreadyExists : 0);
    return fd;
}

bool readFile(FileHandle f, void* buffer, u32 count, u32* read) {
    if (read) *read = 0;
    if (f < 0) return fail(kErrorInvalidHandle);
    if (count > 0 && buffer == nullptr) return fail(kErrorInvalidParameter);
    u32 done = 0;
    // Loops because read() may return less than asked. True with a smaller count than requested
    // therefore means the end of the file, and zero bytes at the end is still success.
    while (done < count) {
        const ssize_t n = ::read(f, static_cast<u8*>(buffer) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes read before the failure are reported, as the file position has already moved
            // past them.
            if (read) *read = done;
            return failErrno();
        }
        if (n == 0) break;
        done += static_cast<u32>(n);
    }
    if (read) *read = done;
    return true;
}

bool writeFile(FileHandle f, const void* buffer, u32 count, u32* written) {
    if (written) *written = 0;
    if (f < 0) return fail(kErrorInvalidHandle);
    if (count > 0 && buffer == nullptr) return fail(kErrorInvalidParameter);
    u32 done = 0;
    // Continues after partial writes: if 60 of 100 bytes are taken, the next pass writes the
    // remaining 40 from offset 60.
    while (done < count) {
        const ssize_t n = ::write(f, static_cast<const u8*>(buffer) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = done;
            return failErrno();
        }
        done += static_cast<u32>(n);
    }
    if (written) *written = done;
    return true;
}

bool closeFile(FileHandle f) {
    if (f < 0) return fail(kErrorInvalidHandle);
    // Not repeated on EINTR: Linux has released the descriptor by then, and a second close could
    // hit a file that another thread has just opened under the same number.
    return ::close(f) == 0 ? true : failErrno();
}

bool getFileSize(FileHandle f, u64* size) {
    struct stat st {};
    if (::fstat(f, &st) != 0) return failErrno();
    *size = static_cast<u64>(st.st_size);
    return true;
}

bool getFileTime(FileHandle f, FileTime* creation, FileTime* lastAccess, FileTime* lastWrite) {
    struct stat st {};
    if (::fstat(f, &st) != 0) return failErrno();
    if (lastAccess) *lastAccess = fromTimespec(st.st_atim);
    if (lastWrite) *lastWrite = fromTimespec(st.st_mtim);
    if (creation) {
        FileTime ct {};
        if (::fgetxattr(f, kCtimeXattr, &ct, sizeof ct) == static_cast<ssize_t>(sizeof ct)) *creation = ct;
        else *creation = fromTimespec(st.st_mtim);
    }
    return true;
}

bool setFileTime(FileHandle f, const FileTime* creation, const FileTime* lastAccess,
                 const FileTime* lastWrite) {
    if (f < 0) return fail(kErrorInvalidHandle);
    const timespec ts[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
    // Skipped when both times are null, so a call that sets only the creation time does not depend
    // on futimens.
    if ((lastAccess || lastWrite) && ::futimens(f, ts) != 0) return failErrno();
    if (creation) ::fsetxattr(f, kCtimeXattr, creation, sizeof *creation, 0);  // best effort
    return true;
}

// ---- names ------------------------------------------------------------------

u32 getFileAttributes(const std::string& path) {
    struct stat st {};
    if (path.empty()) return fail(kErrorPathNotFound), kInvalidAttributes;
    if (::stat(path.c_str(), &st) != 0) {
        // Separates a missing folder from a missing file, which ENOENT alone does not do.
        if (errno == ENOENT && !parentExists(path)) return fail(kErrorPathNotFound), kInvalidAttributes;
        return failErrno(), kInvalidAttributes;
    }
    return attrsOf(st, -1, path);
}

bool setFileAttributes(const std::string& path, u32 attributes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failErrno();
    // A folder's mode is left alone, because without write bits no entry could be created or
    // removed in it.
    if (!S_ISDIR(st.st_mode)) {
        // Clearing read-only restores only the owner's write bit: 0664 set to read-only becomes
        // 0444, and clearing it gives 0644.
        const mode_t m = (attributes & kAttrReadOnly) ? (st.st_mode & 07555) : (st.st_mode | 0200);
        if (::chmod(path.c_str(), m & 07777) != 0) return failErrno();
    }
    storeAttrs(-1, path, attributes);
    return true;
}

bool deleteFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failErrno();
    // POSIX lets unlink remove a read-only file, as only the folder's permissions count, so the
    // refusal has to be made here. lstat looks at a symbolic link itself, so deleting a link
    // leaves its target untouched.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)) return fail(kErrorAccessDenied);
    return ::unlink(path.c_str()) == 0 ? true : failErrno();
}

bool moveFile(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return failErrno();
    // rename() would silently replace an existing target. replaceFile is the call that allows it.
    if (::lstat(to.c_str(), &st) == 0) return fail(kErrorAlreadyExists);
    return ::rename(from.c_str(), to.c_str()) == 0 ? true : failErrno();
}

bool flushFile(FileHandle f) {
    if (f < 0) return fail(kErrorInvalidHandle);
    int rc;
    do rc = ::fsync(f);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? true : failErrno();
}

bool replaceFile(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return failErrno();
    if (::lstat(to.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || (st.st_mode & 0222) == 0))
        return fail(kErrorAccessDenied);
    // The rename swaps the name in one step, so a reader opening it finds either the old file or
    // the new one. Both paths must be on one file system. The contents are not flushed here; a
    // caller that needs them durable calls flushFile before this.
    if (::rename(from.c_str(), to.c_str()) != 0) return failErrno();
    const size_t slash = to.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
    // The new name lives in the folder, so the folder is synced to make the rename itself last
    // through a crash. For "a/b" this is "a", for "/b" it is "/" and for a bare name ".".
    const int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);  // best effort: some file systems refuse a folder sync
        ::close(d);
    }
    return true;
}

bool createDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    // Handled apart from win32FromErrno, which would give the file-exists code. Likewise, ENOENT
    // from mkdir means that a parent folder is missing.
    if (errno == EEXIST) return fail(kErrorAlreadyExists);
    if (errno == ENOENT) return fail(kErrorPathNotFound);
    return failErrno();
}

bool removeDirectory(const std::string& path) {
    if (::rmdir(path.c_str()) == 0) return true;
    if (errno == EEXIST || errno == ENOTEMPTY) return fail(kErrorDirNotEmpty);
    if (errno == ENOTDIR) return fail(kErrorDirectoryName);
    return failErrno();
}

bool diskFreeSpace(const std::string& path, u64* freeBytes, u64* totalBytes) {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) return failErrno();
    // Uses the blocks available to ordinary users, which can be fewer than all free blocks. The
    // cast comes first so that the product is computed in 64 bits.
    if (freeBytes) *freeBytes = static_cast<u64>(v.f_bavail) * v.f_frsize;
    if (totalBytes) *totalBytes = static_cast<u64>(v.f_blocks) * v.f_frsize;
    return true;
}

// ---- listings ---------------------------------------------------------------

namespace {

// The step through unsigned char is required: tolower is undefined for negative values other than
// EOF.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Matches without recursion by remembering the last star. On a mismatch that star takes one more
// character and matching resumes behind it. For "a*c" against "abcc" the star first takes nothing,
// then "b", then "bc", after which the final "c" matches. Only the latest star ever needs to be
// retried.
bool matchFrom(std::string_view p, std::string_view n) {
    size_t pi = 0, ni = 0, starP = std::string_view::npos, starN = 0;
    while (ni < n.size()) {
        // The star is excluded here so that a literal '*' in a name cannot use up the pattern's
        // star as an ordinary character.
        if (pi < p.size() && p[pi] != '*' && (p[pi] == '?' || lower(p[pi]) == lower(n[ni]))) {
            ++pi, ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            starP = pi++;
            starN = ni;
        } else if (starP != std::string_view::npos) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool dotName(const std::string& n) { return n == "." || n == ".."; }

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    // The second attempt further down makes "*.*" match "README" too: the pattern shrinks to "*"
    // because the name has no dot.
    if (matchFrom(pattern, name)) return true;
    // "x.*" also names "x" (a name without an extension).
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos)
        return matchFrom(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

// A search in progress. The names are collected and sorted once by findFirstFile, so files created
// later do not appear; their details are read only when each entry is handed out. The caller owns
// it until findClose.
struct FindState {
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
};

bool findDataOf(const std::string& path, const std::string& name, FindData* data) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failErrno();
    // Filled locally and copied at the end, so the caller's data stays unchanged on failure.
    FindData d {};
    d.dwFileAttributes = attrsOf(st, -1, path);
    d.ftLastAccessTime = fromTimespec(st.st_atim);
    d.ftLastWriteTime = fromTimespec(st.st_mtim);
    FileTime ct {};
    if (::getxattr(path.c_str(), kCtimeXattr, &ct, sizeof ct) == static_cast<ssize_t>(sizeof ct)) d.ftCreationTime = ct;
    else d.ftCreationTime = d.ftLastWriteTime;
    if (!S_ISDIR(st.st_mode)) {
        // The size is split into two halves: 5368709120 bytes give high 1 and low 1073741824.
        d.nFileSizeHigh = static_cast<u32>(static_cast<u64>(st.st_size) >> 32);
        d.nFileSizeLow = static_cast<u32>(st.st_size);
    }
    std::snprintf(d.cFileName, sizeof d.cFileName, "%s", name.c_str());
    if (data) *data = d;
    return true;
}

static bool nextEntry(FindState* s, FindData* data) {
    while (s->next < s->names.size()) {
        const std::string& n = s->names[s->next++];
        if (findDataOf(s->dir + "/" + n, n, data)) return true;  // vanished entries are passed over
    }
    // Replaces whatever error a skipped entry left behind, so the caller sees the plain end of the
    // listing.
    return fail(kErrorNoMoreFiles);
}

FindHandle findFirstFile(const std::string& pattern, FindData* data, bool withDotEntries) {
    // Wildcards work only in the last path component; everything before the last slash is taken
    // literally as the folder. "/x*" leaves an empty folder text, which stands for the root.
    const size_t slash = pattern.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash);
    if (dir.empty()) dir = "/";
    const std::string pat = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (pat.empty()) return fail(kErrorFileNotFound), nullptr;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : win32FromErrno(errno)), nullptr;
    auto* s = new FindState;
    s->dir = dir;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (dotName(n) && !withDotEntries) continue;
        // A name that does not fit cFileName with its terminator is left out, since a shortened
        // one could not be opened.
        if (n.size() >= sizeof(FindData::cFileName)) continue;
        if (wildcardMatch(pat, n)) s->names.push_back(n);
    }
    ::closedir(d);
    // Puts "." and ".." first, then ignores case. Names differing only in case are ordered by
    // their bytes, so the result does not depend on readdir's order.
    std::sort(s->names.begin(), s->names.end(), [](const std::string& a, const std::string& b) {
        if (dotName(a) != dotName(b)) return dotName(a);
        const int c = ::strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    if (!nextEntry(s, data)) {
        delete s;
        return fail(kErrorFileNotFound), nullptr;
    }
    // Clears errors left by entries that vanished before the first usable one.
    setLastError(0);
    return s;
}

bool findNextFile(FindHandle h, FindData* data) {
    if (h == nullptr) return fail(kErrorInvalidHandle);
    return nextEntry(h, data);
}

bool findClose(FindHandle h) {
    if (h == nullptr) return fail(kErrorInvalidHandle);
    delete h;
    return true;
}

// ---- Windows path text -----------------------------------------------------

PathParts splitPath(std::string_view path) {
    const std::string p(path);  // separators stay as written
    PathParts r;
    size_t i = 0;
    if (p.size() >= 2 && p[1] == ':') {
        r.drive = p.substr(0, 2);
        i = 2;
    }
    const size_t slash = p.find_last_of("\\/");
    // The comparison with i matters for text such as "/:a", where the colon rule has already taken
    // the slash as part of the drive; the length below would otherwise wrap around.
    if (slash != std::string::npos && slash >= i) {
        r.dir = p.substr(i, slash + 1 - i);
        i = slash + 1;
    }
    const std::string rest = p.substr(i);
    // Only the last dot splits the name: "C:\d\a.tar.gz" gives "C:", "\d\", "a.tar" and ".gz". A
    // name such as ".profile" has an empty fname and is all extension. The dot stays with ext, so
    // joining the four parts gives back the path.
    const size_t dot = rest.find_last_of('.');
    if (dot == std::string::npos) {
        r.fname = rest;
    } else {
        r.fname = rest.substr(0, dot);
        r.ext = rest.substr(dot);
    }
    return r;
}

}  // namespace Win
