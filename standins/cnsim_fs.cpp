// The CN stand-in's file system (see cnsim_fs.h): the Win32 file API of the
// CN on a sandbox folder per drive, answering the library's
// RemoteFileSystemPacket requests with the CN's u32 handles and Win32 codes.
//
// Callers: the CN's data-link server thread, once per request on channel 1
// (or a test's scripted link); the control thread (fault commands).
// Invariants:
//  1. Every path is resolved to its drive's folder with "." and ".." applied
//     as text first; a path that climbs above its drive's root is refused.
//  2. A reply never passes the request's capacity nor 993 data bytes.
//  3. A listing is a snapshot, sorted by name ("." and ".." first, absent at
//     a drive's root); FILE_REFIND resumes after the entry named, present or
//     not.
// Never: follow a path outside the sandbox; keep a handle after
// FILE_CLOSEFILESYSTEM.
#include "cnsim_fs.h"

#include "Compress.h"
#include "Files.h"
#include "SrvFt.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <strings.h>

namespace cnsim {

// ---- fault table (shared with the flash service) ----------------------------------

void FaultTable::add(const FaultRule& f) {
    std::lock_guard<std::mutex> g(m_);
    rules_.push_back(f);
}

void FaultTable::clear() {
    std::lock_guard<std::mutex> g(m_);
    rules_.clear();
}

// Uses the oldest rule for the opcode, so several rules for one opcode play out in the order they
// were added. Without a match, out is left as it was.
bool FaultTable::take(u8 opcode, FaultRule* out) {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->opcode != opcode) continue;
        *out = *it;
        // A count of 2 serves two requests and is then erased; a count of 0 skips the decrement
        // and stays until clear(). The erase invalidates the iterator, which is why the function
        // returns at once.
        if (it->count > 0 && --it->count == 0) rules_.erase(it);
        return true;
    }
    return false;
}

std::string FaultTable::command(const std::string& args) {
    char op[16] = {}, kind[16] = {};
    unsigned long a = 0, b = 1;
    const int n = std::sscanf(args.c_str(), "%15s %15s %lu %lu", op, kind, &a, &b);
    // Tested before the word count, since this command is complete with one word.
    if (n >= 1 && std::strcmp(op, "clear") == 0) {
        clear();
        return "ok";
    }
    if (n < 2) return "error usage: OP error CODE [N] | OP truncate LEN [N] | OP nak [N] | clear";
    FaultRule f;
    f.opcode = static_cast<u8>(std::strtoul(op, nullptr, 10));
    const std::string k = kind;
    if (k == "error" && n >= 3) f.kind = FaultRule::kError;
    else if (k == "truncate" && n >= 3) f.kind = FaultRule::kTruncate;
    else if (k == "nak") f.kind = FaultRule::kNak, b = n >= 3 ? a : 1;
    else return "error unknown fault";
    f.value = static_cast<u32>(a);
    // One use unless a count was given: "8 error 5 2" fails twice with code 5, "8 error 5" once. A
    // given count of 0 makes the rule permanent.
    f.count = static_cast<u32>(n >= 4 || k == "nak" ? b : 1);
    add(f);
    return "ok";
}

namespace {

constexpr u32 kMaxReplyData = kFsMaxData;
constexpr u32 kErrInvalidFunction = 1;
constexpr u32 kErrInsufficientBuffer = 122;
constexpr u32 kFirstHandle = 0x100;

// One open search: the entries copied when it began, and the index of the one FILE_FINDNEXT gives
// next. Later changes on disk don't alter it.
struct CnFind {
    std::vector<Win::FindData> entries;
    size_t next = 0;
};

bool dotName(const char* n) { return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0; }
// The listing order: "." and ".." first, then names without case.
bool before(const char* a, const char* b) {
    // When just one of the two is a dot name, that one comes first.
    if (dotName(a) != dotName(b)) return dotName(a);
    const int c = ::strcasecmp(a, b);
    // Names that differ in case alone are ordered by their bytes, so two different names never
    // count as equal and the place where FILE_REFIND resumes is well defined.
    return c != 0 ? c < 0 : std::strcmp(a, b) < 0;
}

// The whole state of the simulated file system. Its methods take no lock, so callers hold m
// throughout; the fault table locks itself.
class Fs {
public:
    std::mutex m;
    std::string root;
    char curDrive = 'C';
    // The folder names below the current drive's root, empty at the root. There is one such list,
    // not one per drive.
    std::vector<std::string> curDir;
    // Open files and open searches draw their handles from one counter, so a number can't stand
    // for both.
    std::map<u32, Win::FileHandle> files;
    std::map<u32, CnFind> finds;
    u32 nextHandle = kFirstHandle;
    u32 shortWrite = 0;
    u32 manualSync = 0;
    FaultTable faults;

    // Called at every request, so the root and drive C exist even if the folder was removed in
    // between; folders already there are left alone. The default root is filled in here when none
    // was set.
    void ensureRoot() {
        if (root.empty()) root = Win::rootDir() + "/cnfs";
        std::filesystem::create_directories(root + "/C");
    }
    std::string driveDir(char d) const { return root + "/" + std::string(1, d); }
    bool driveExists(char d) const {
        std::error_code ec;
        return std::filesystem::is_directory(driveDir(d), ec);
    }
    // Skips 0xFFFFFFFF, which Win32 callers take for an invalid handle, and any number still open.
    u32 newHandle() {
        while (nextHandle == 0xFFFFFFFFu || files.count(nextHandle) || finds.count(nextHandle)) ++nextHandle;
        return nextHandle++;
    }
    // Searches hold just copied entries, so dropping them is enough; files must be closed on the
    // host first.
    void closeAll() {
        for (auto& [h, fd] : files) Win::closeFile(fd);
        files.clear();
        finds.clear();
    }

    // A CN path to its host path. *atRoot: the path names a drive's root.
    u32 resolve(const std::string& cnPath, std::string* host, bool* atRoot = nullptr,
                char* driveOut = nullptr, std::vector<std::string>* partsOut = nullptr) {
        // Works on the text alone until the drive is looked up, and writes the outputs only on
        // success, so a refused path leaves the caller's variables as they were.
        std::string p = cnPath;
        for (char& c : p)
            if (c == '/') c = '\\';
        char drive = curDrive;
        std::vector<std::string> parts;
        size_t i = 0;
        if (p.size() >= 2 && p[1] == ':') {
            if (!std::isalpha(static_cast<unsigned char>(p[0]))) return Win::kErrorInvalidName;
            drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
            i = 2;
            // A drive letter without a backslash is relative to the current folder only on the
            // current drive: with C:\A current, "C:B" gives C:\A\B, while "D:B" starts at D's
            // root.
            if (drive == curDrive && (p.size() == 2 || p[2] != '\\')) parts = curDir;
        } else if (!p.empty() && p[0] == '\\') {
            // the current drive's root
        } else {
            parts = curDir;
        }
        // The bound includes p.size() so that an empty rest is handled too; after the last part i
        // becomes size + 1 and the loop ends. Doubled and trailing backslashes give empty parts,
        // which are skipped: "\A\\B\" leaves A and B.
        while (i <= p.size()) {
            size_t j = p.find('\\', i);
            if (j == std::string::npos) j = p.size();
            const std::string part = p.substr(i, j - i);
            i = j + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (parts.empty()) return Win::kErrorAccessDenied;  // above the drive's root
                parts.pop_back();
                continue;
            }
            // Refuses a colon inside the path, so a second drive letter can't be slipped in after
            // the first two characters.
            if (part.find_first_of(":\"<>|") != std::string::npos) return Win::kErrorInvalidName;
            parts.push_back(part);
        }
        // Looked up after parsing, so a malformed path gets its own code even when the drive is
        // missing too.
        if (!driveExists(drive)) return Win::kErrorPathNotFound;
        std::string h = driveDir(drive);
        // The parts hold no "..", so the joined text can't climb out of the drive's folder.
        for (const auto& s : parts) h += "/" + s;
        *host = h;
        if (atRoot) *atRoot = parts.empty();
        if (driveOut) *driveOut = drive;
        if (partsOut) *partsOut = parts;
        return 0;
    }
};

Fs& fs() {
    static Fs f;
    return f;
}

// Request data, read in order; a read past its end marks it bad.
struct In {
    const u8* p;
    u32 n;
    u32 at = 0;
    // Stays set once a read fails. A caller may therefore read several fields in a row and test it
    // once, before using any of them.
    bool bad = false;
    u32 u() {
        // The position doesn't move on failure: with 6 bytes in all and 4 read, 4 + 4 exceeds 6,
        // so the result is 0 and the data are marked bad.
        if (at + 4 > n) return bad = true, 0;
        const u32 v = getU32(p + at);
        at += 4;
        return v;
    }
    std::string name() {
        // The NUL is looked for within the data before the string is built, as the string's
        // constructor would otherwise read on past the end.
        const void* z = at < n ? std::memchr(p + at, 0, n - at) : nullptr;
        if (z == nullptr) return bad = true, std::string();
        const std::string s(reinterpret_cast<const char*>(p + at));
        at += static_cast<u32>(s.size() + 1);
        return s;
    }
};

// Reply data under construction.
struct Out {
    u8 b[kMaxReplyData];
    u32 n = 0;
    void u(u32 v) {
        // A value that doesn't fit is dropped whole, where bytes() below keeps as much as there is
        // room for.
        if (n + 4 <= sizeof b) putU32(b + n, v), n += 4;
    }
    void bytes(const void* s, u32 k) {
        if (n + k > sizeof b) k = sizeof b - n;
        std::memcpy(b + n, s, k);
        n += k;
    }
};

// Six bytes: opcode, error flag and code, never coded. serveFs has made sure that they fit.
u32 error(Request& r, u8 op, u32 code) {
    r.data[0] = op;
    r.data[1] = kFsFlagError;
    putU32(r.data + 2, code);
    return 6;
}

u32 reply(Request& r, u8 op, const Out& o) {
    u8 form[kRleWorstCase(kMaxReplyData)];
    bool coded = false;
    const u32 n = rleChooseForm(o.b, o.n, form, &coded);
    // Measured on the chosen form, whose two header bytes come on top.
    if (2 + n > r.capacity) return error(r, op, kErrInsufficientBuffer);
    r.data[0] = op;
    r.data[1] = coded ? kFsFlagCoded : 0;
    std::memcpy(r.data + 2, form, n);
    return 2 + n;
}

u32 lastErr() {
    const u32 e = Win::lastError();
    // An error answer with code 0 would read as success, so a failure that left no code is given a
    // general one.
    return e ? e : Win::kErrorIoDevice;
}

Win::FileTime readTime(In& in) {
    Win::FileTime t{};
    t.dwLowDateTime = in.u();
    t.dwHighDateTime = in.u();
    return t;
}

bool timeGiven(const Win::FileTime& t) { return t.dwLowDateTime != 0 || t.dwHighDateTime != 0; }

// Builds a listing snapshot for a CN pattern.
u32 list(Fs& f, const std::string& pattern, CnFind* out) {
    std::string host;
    std::string p = pattern;
    for (char& c : p)
        if (c == '/') c = '\\';
    // Splits folder from name, because only the folder can be resolved; the name may hold
    // wildcards. "\A\*.TXT" gives "\A\" and "*.TXT", and "C:*.TXT", without a backslash, gives
    // "C:" and "*.TXT".
    const size_t slash = p.find_last_of('\\');
    const std::string dirPart = slash == std::string::npos ? (p.size() >= 2 && p[1] == ':' ? p.substr(0, 2) : "")
                                                           : p.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? (p.size() >= 2 && p[1] == ':' ? p.substr(2) : p)
                                                  : p.substr(slash + 1);
    // A pattern that ends in a backslash names no entry, so it finds nothing.
    if (name.empty()) return Win::kErrorFileNotFound;
    bool atRoot = false;
    const u32 e = f.resolve(dirPart.empty() ? "." : dirPart, &host, &atRoot);
    if (e) return e;
    Win::FindData d{};
    // The last argument is false at a drive's root, where a listing has no dot entries.
    Win::FindHandle h = Win::findFirstFile(host + "/" + name, &d, !atRoot);
    if (h == nullptr) return lastErr();
    // The first entry is stored before the next is asked for, so success means at least one entry;
    // FILE_FINDFIRST relies on that when it takes entries[0].
    do out->entries.push_back(d);
    while (Win::findNextFile(h, &d));
    Win::findClose(h);
    return 0;
}

std::string currentText(const Fs& f) {
    std::string s = std::string(1, f.curDrive) + ":";
    for (const auto& p : f.curDir) s += "\\" + p;
    // A root is written with its backslash, "C:\", and a deeper folder without one at the end,
    // "C:\A".
    if (f.curDir.empty()) s += "\\";
    return s;
}

// Runs one request with the lock held. A case that fails returns its error at once; one that
// succeeds fills o and breaks, so that all successes leave through the reply at the end.
u32 serveOne(Fs& f, Request& r, u8 op, In& in) {
    Out o;
    std::string host;
    switch (op) {
    case FILE_CREATE: {
        // The name sits in a field of fixed size. Its NUL must lie within that field, or reading
        // the name would run into the numbers behind it.
        if (in.n < kFsCreateBytes || std::memchr(in.p, 0, kFsCreateNameBytes) == nullptr)
            return error(r, op, Win::kErrorInvalidParameter);
        const std::string name(reinterpret_cast<const char*>(in.p));
        // The numbers start after the whole field, however short the name is.
        in.at = kFsCreateNameBytes;
        // Declarators are evaluated from left to right, so the three reads follow the order of the
        // fields.
        const u32 access = in.u(), creation = in.u(), flags = in.u();
        if (u32 e = f.resolve(name, &host)) return error(r, op, e);
        const Win::FileHandle fd = Win::createFile(host, access, creation, flags);
        if (fd == Win::kInvalidFile) return error(r, op, lastErr());
        const u32 h = f.newHandle();
        f.files[h] = fd;
        o.u(h);
        break;
    }
    case FILE_WRITE: {
        const u32 h = in.u();
        if (in.bad || !f.files.count(h)) return error(r, op, Win::kErrorInvalidHandle);
        u32 k = in.n - in.at;
        // The cut is made before writing, so the file really gets fewer bytes and the count
        // answered says so, as with a partial write.
        if (f.shortWrite && k > f.shortWrite) k = f.shortWrite;
        u32 w = 0;
        if (!Win::writeFile(f.files[h], in.p + in.at, k, &w)) return error(r, op, lastErr());
        o.u(w);
        break;
    }
    case FILE_READ: {
        const u32 h = in.u();
        u32 k = in.u();
        if (in.bad || !f.files.count(h)) return error(r, op, Win::kErrorInvalidHandle);
        // The leading 1 takes four bytes of the reply: of 993 data bytes, 989 are left for the
        // file's. A longer request is answered with fewer bytes, not refused.
        if (k > kMaxReplyData - 4) k = kMaxReplyData - 4;
        u8 buf[kMaxReplyData];
        u32 got = 0;
        if (!Win::readFile(f.files[h], buf, k, &got)) return error(r, op, lastErr());
        o.u(1);
        o.bytes(buf, got);
        break;
    }
    case FILE_CLOSE: {
        const u32 h = in.u();
        // Short request data give 0 here, which is below the first handle and so isn't found.
        auto it = f.files.find(h);
        if (it == f.files.end()) return error(r, op, Win::kErrorInvalidHandle);
        const bool ok = Win::closeFile(it->second);
        // The handle is dropped even when the close failed, so it can't be closed or used a second
        // time.
        f.files.erase(it);
        if (!ok) return error(r, op, lastErr());
        o.u(1);
        break;
    }
    case FILE_DELETE:
    case FILE_CREATEDIRECTORY:
    case FILE_REMOVEDIRECTORY:
    case FILE_GETFILEATTRIBUTES: {
        const std::string name = in.name();
        if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
        bool atRoot = false;
        if (u32 e = f.resolve(name, &host, &atRoot)) return error(r, op, e);
        bool ok = true;
        // The value answered: 1 for the three that change the disk, replaced by the attributes for
        // the fourth.
        u32 v = 1;
        // Creating or removing a drive's root is refused here without touching the host, where it
        // would act on the folder that stands for the drive.
        if (op == FILE_DELETE) ok = Win::deleteFile(host);
        else if (op == FILE_CREATEDIRECTORY) ok = atRoot ? (Win::setLastError(Win::kErrorAlreadyExists), false)
                                                         : Win::createDirectory(host);
        else if (op == FILE_REMOVEDIRECTORY) ok = atRoot ? (Win::setLastError(Win::kErrorAccessDenied), false)
                                                         : Win::removeDirectory(host);
        else ok = (v = Win::getFileAttributes(host)) != Win::kInvalidAttributes;
        if (!ok) return error(r, op, lastErr());
        o.u(v);
        break;
    }
    case FILE_FINDFIRST:
    case FILE_REFIND: {
        const std::string pattern = in.name();
        const std::string first = op == FILE_REFIND ? in.name() : std::string();
        if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
        CnFind c;
        const u32 e = list(f, pattern, &c);
        Win::FindData at{};
        if (op == FILE_FINDFIRST) {
            if (e) return error(r, op, e);
            at = c.entries[0];
            c.next = 1;
        } else {
            // A resumed search may find that every match has gone. It still gets a handle, with an
            // empty list, and its next step reports the end.
            if (e && e != Win::kErrorFileNotFound) return error(r, op, e);
            size_t i = 0;
            while (i < c.entries.size() && before(c.entries[i].cFileName, first.c_str())) ++i;
            // With A, B and D listed, resuming at B returns B's entry and goes on with D. Resuming
            // at C, which has gone, stops at D, returns an entry holding just the name C, and also
            // goes on with D.
            if (i < c.entries.size() && ::strcasecmp(c.entries[i].cFileName, first.c_str()) == 0) {
                at = c.entries[i];
                c.next = i + 1;
            } else {
                std::snprintf(at.cFileName, sizeof at.cFileName, "%s", first.c_str());
                c.next = i;
            }
        }
        const u32 h = f.newHandle();
        f.finds[h] = std::move(c);
        o.u(h);
        o.bytes(&at, sizeof at);
        break;
    }
    case FILE_FINDNEXT: {
        const u32 h = in.u();
        auto it = f.finds.find(h);
        if (in.bad || it == f.finds.end()) return error(r, op, Win::kErrorInvalidHandle);
        // The index isn't moved at the end, so asking again gives the same code until the search
        // is closed.
        if (it->second.next >= it->second.entries.size()) return error(r, op, Win::kErrorNoMoreFiles);
        o.u(1);
        o.bytes(&it->second.entries[it->second.next++], sizeof(Win::FindData));
        break;
    }
    case FILE_FINDCLOSE: {
        if (f.finds.erase(in.u()) == 0) return error(r, op, Win::kErrorInvalidHandle);
        o.u(1);
        break;
    }
    case FILE_RENAME: {
        // The first name is read before the second, as declarators are evaluated in order: a is
        // the old name, b the new one.
        const std::string a = in.name(), b = in.name();
        if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
        std::string hb;
        if (u32 e = f.resolve(a, &host)) return error(r, op, e);
        // Both names are resolved before anything moves, so a bad second name leaves the first
        // file where it was.
        if (u32 e = f.resolve(b, &hb)) return error(r, op, e);
        if (!Win::moveFile(host, hb)) return error(r, op, lastErr());
        o.u(1);
        break;
    }
    case FILE_GETLOGICALDRIVES: {
        // Bit 0 stands for A, so drive C alone gives 4.
        u32 mask = 0;
        for (char d = 'A'; d <= 'Z'; ++d)
            if (f.driveExists(d)) mask |= 1u << (d - 'A');
        o.u(mask);
        break;
    }
    case FILE_GETCURRENTDIRECTORY: {
        const u32 len = in.u();
        const std::string t = currentText(f);
        if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
        // The NUL counts: "C:\" needs a length of 4.
        if (t.size() + 1 > len) return error(r, op, kErrInsufficientBuffer);
        o.bytes(t.c_str(), static_cast<u32>(t.size() + 1));
        break;
    }
    case FILE_SETCURRENTDIRECTORY: {
        const std::string name = in.name();
        if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
        char d = 0;
        std::vector<std::string> parts;
        if (u32 e = f.resolve(name, &host, nullptr, &d, &parts)) return error(r, op, e);
        // The folder must exist and be a folder before the two fields below change, so a refused
        // request keeps the former current directory.
        const u32 a = Win::getFileAttributes(host);
        if (a == Win::kInvalidAttributes) return error(r, op, lastErr());
        if (!(a & Win::kAttrDirectory)) return error(r, op, Win::kErrorDirectoryName);
        f.curDrive = d;
        f.curDir = parts;
        o.u(1);
        break;
    }
    case FILE_SETFILEATTRIBUTES: {
        // Here the number comes before the name, so the order of these two reads matters.
        const u32 attrs = in.u();
        const std::string name = in.name();
        if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
        if (u32 e = f.resolve(name, &host)) return error(r, op, e);
        if (!Win::setFileAttributes(host, attrs)) return error(r, op, lastErr());
        o.u(1);
        break;
    }
    case FILE_GETFILETIME:
    case FILE_SETFILETIME:
    case FILE_GETFILESIZE: {
        const u32 h = in.u();
        if (in.bad || !f.files.count(h)) return error(r, op, Win::kErrorInvalidHandle);
        const Win::FileHandle fd = f.files[h];
        if (op == FILE_GETFILETIME) {
            Win::FileTime t[3];
            if (!Win::getFileTime(fd, &t[0], &t[1], &t[2])) return error(r, op, lastErr());
            o.bytes(t, sizeof t);
        } else if (op == FILE_SETFILETIME) {
            const Win::FileTime c = readTime(in), a = readTime(in), w = readTime(in);
            if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
            // A time whose two halves are both 0 was not given and is passed as a null pointer
            // instead of as a date.
            if (!Win::setFileTime(fd, timeGiven(c) ? &c : nullptr, timeGiven(a) ? &a : nullptr,
                                  timeGiven(w) ? &w : nullptr))
                return error(r, op, lastErr());
            o.u(1);
        } else {
            u64 size = 0;
            if (!Win::getFileSize(fd, &size)) return error(r, op, lastErr());
            // The low half goes first, then the high half, so sizes of 4 GB and more come through.
            o.u(static_cast<u32>(size));
            o.u(static_cast<u32>(size >> 32));
        }
        break;
    }
    case FILE_FORMAT: {
        const char d = static_cast<char>(std::toupper(static_cast<int>(in.u() & 0xFF)));
        // A second number must be present, but its value has no effect.
        in.u();
        if (in.bad || !f.driveExists(d)) return error(r, op, Win::kErrorInvalidDrive);
        // Closes the handles of all drives, not just this one, before any file is removed.
        f.closeAll();
        std::error_code ec;
        // Removes what the folder holds but not the folder itself, since a drive exists only as
        // long as its folder does.
        for (const auto& e : std::filesystem::directory_iterator(f.driveDir(d), ec))
            std::filesystem::remove_all(e.path(), ec);
        // The current folder has just been deleted, so the drive's root takes its place.
        if (d == f.curDrive) f.curDir.clear();
        o.u(1);
        break;
    }
    case FILE_GETDISKFREESPACE: {
        const std::string name = in.name();
        if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
        if (u32 e = f.resolve(name, &host)) return error(r, op, e);
        u64 freeB = 0, totalB = 0;
        if (!Win::diskFreeSpace(host, &freeB, &totalB)) return error(r, op, lastErr());
        // Must equal the 8 sectors of 512 bytes answered below, as the caller multiplies them to
        // get bytes: 1 GB free is 262144 clusters.
        const u64 cluster = 4096;
        // Counts too big for 32 bits are held at the maximum, where a plain cast would make a huge
        // disk look small.
        const auto cap = [](u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); };
        o.u(1);
        o.u(8);
        o.u(512);
        o.u(cap(freeB / cluster));
        o.u(cap(totalB / cluster));
        break;
    }
    case FILE_GETDRIVETYPE: {
        const std::string name = in.name();
        if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
        o.u(f.resolve(name, &host) == 0 ? 3u : 1u);  // fixed drive, or no such root
        break;
    }
    case FILE_GETFULLPATHNAME: {
        const std::string name = in.name();
        const u32 len = in.u();
        if (in.bad) return error(r, op, Win::kErrorInvalidParameter);
        char d = 0;
        std::vector<std::string> parts;
        if (u32 e = f.resolve(name, &host, nullptr, &d, &parts)) return error(r, op, e);
        std::string t = std::string(1, d) + ":";
        for (const auto& p : parts) t += "\\" + p;
        if (parts.empty()) t += "\\";
        // Offset of the last name in the text: "C:\A\B.TXT" has 10 characters and its last part 5,
        // so the answer is 5. A root has no last part and gives 0.
        const u32 filePart = parts.empty() ? 0 : static_cast<u32>(t.size() - parts.back().size());
        // The size needed includes the NUL, the length of a text that fits does not: "C:\A"
        // answers 5 for a length of 4, but 4 for a length of 5.
        if (t.size() + 1 > len) {
            o.u(static_cast<u32>(t.size() + 1));  // the size needed; no text
            o.u(0);
        } else {
            o.u(static_cast<u32>(t.size()));
            o.u(filePart);
            o.bytes(t.c_str(), static_cast<u32>(t.size() + 1));
        }
        break;
    }
    case FILE_SETMANUALSYNCMODE:
        f.manualSync = in.u();
        o.u(1);
        break;
    case FILE_FORCESYNC:
    case FILE_SAVE_DISK:
    case FILE_RESTORE_DISK:
        o.u(1);
        break;
    case FILE_CLOSEFILESYSTEM:
        f.closeAll();
        o.u(1);
        break;
    default:
        return error(r, op, kErrInvalidFunction);
    }
    return reply(r, op, o);
}

}  // namespace

// Open handles belong to the old root and are closed first. The new folder is not made here but at
// the next request, and an empty root brings back the default.
void fsSetRoot(const std::string& root) {
    Fs& f = fs();
    std::lock_guard<std::mutex> g(f.m);
    f.closeAll();
    f.root = root;
    f.curDrive = 'C';
    f.curDir.clear();
}

// The root and the files on disk stay. The handle counter isn't set back either, so a number from
// before the reset doesn't at once stand for something new.
void fsReset() {
    Fs& f = fs();
    std::lock_guard<std::mutex> g(f.m);
    f.closeAll();
    f.faults.clear();
    f.shortWrite = 0;
    f.curDrive = 'C';
    f.curDir.clear();
}

u32 serveFs(Request& r) {
    // An error answer takes 6 bytes; with less room no answer could be given at all, so the
    // request is dropped.
    if (r.length < kFsHeaderBytes || r.capacity < 6) return kNoReply;
    Fs& f = fs();
    std::lock_guard<std::mutex> g(f.m);
    f.ensureRoot();
    const u8 op = r.data[0];
    FaultRule fault;
    const bool faulty = f.faults.take(op, &fault);
    if (faulty && fault.kind == FaultRule::kNak) return kNoReply;
    if (faulty && fault.kind == FaultRule::kError) return error(r, op, fault.value);
    // The request is unpacked into a buffer of its own because the reply is written over r.data,
    // which would destroy names still to be read.
    u8 plain[kFsMaxData];
    In in{plain, 0};
    if (r.data[1] & kFsFlagCoded) {
        const RleResult d = rleDecode(r.data + 2, r.length - 2, plain, sizeof plain);
        if (!d.complete) return error(r, op, Win::kErrorInvalidParameter);
        in.n = d.written;
    } else {
        // Plain data longer than the buffer are cut to its size.
        in.n = r.length - 2 < sizeof plain ? r.length - 2 : static_cast<u32>(sizeof plain);
        std::memcpy(plain, r.data + 2, in.n);
    }
    u32 n = serveOne(f, r, op, in);
    // Applied after the operation, which has taken full effect; just its answer is cut short.
    if (faulty && fault.kind == FaultRule::kTruncate && fault.value < n) n = fault.value;
    return n;
}

FaultTable& fsFaults() { return fs().faults; }

// Counts files and searches together, so a test can tell whether a client left either kind open.
u32 fsOpenHandles() {
    Fs& f = fs();
    std::lock_guard<std::mutex> g(f.m);
    return static_cast<u32>(f.files.size() + f.finds.size());
}

void fsSetShortWrite(u32 bytes) {
    Fs& f = fs();
    std::lock_guard<std::mutex> g(f.m);
    f.shortWrite = bytes;
}

}  // namespace cnsim
