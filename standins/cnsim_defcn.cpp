// The CN stand-in's definition services (see cnsim_defcn.h).
//
// Callers: the services dispatcher (once per service 8 or 41 request), the
// control thread (defcnCommand), cnsim's start (defcnSimLoad).
// Never: write past a reply's capacity.
#include "cnsim_defcn.h"

#include "Defcn.h"
#include "Kras.h"
#include "cnsim_mem.h"

#include "Win32.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace cnsim {

namespace {

struct DefcnSim {
    std::mutex m;
    std::string loaded;      // the text of --defcn, its NUL included
    std::string text;        // the text in the image now
    u32 address = 0;
    u32 length = 0;          // announced
    std::string path = kCnDefcnPath;
};

DefcnSim& sim() {
    static DefcnSim s;
    return s;
}

void placeLocked(DefcnSim& s, const std::string& bytes) {
    s.text = bytes;
    s.address = memPlaceText(bytes.data(), static_cast<u32>(bytes.size()));
    s.length = static_cast<u32>(bytes.size());
}

// The preprocessed text of a file (includes resolved), its NUL included.
u32 readText(const std::string& path, std::string* out) {
    defcnClearReader();
    u32 next = 0;
    const u32 e = ReadDefcnFile(path.c_str(), 0, &next);
    if (const char* text = gDefcn.pszDefcn(); e == 0 && text != nullptr) out->assign(text, std::strlen(text) + 1);
    defcnClearReader();
    return e != 0 ? e : (out->empty() ? kErrDefcnReadFileError : 0);
}

// The files a control line names, and those they include, are read only
// from inside the stand-in's root folder (NX_ROOT): a relative name is taken
// from there, and a name that leads out of it (by "..", a link or an
// absolute path elsewhere) is refused as a missing file (4115).
bool insideRoot(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::weakly_canonical(Win::rootDir(), ec);
    if (ec) return false;
    const std::filesystem::path p = std::filesystem::weakly_canonical(root / path, ec);
    if (ec) return false;
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == p.end() || *r != *q) return false;
    return q != p.end();
}

void* confinedOpen(void*, const char* path, u64* sizeBytes) {
    if (!insideRoot(path)) return nullptr;
    const std::string full = (std::filesystem::path(Win::rootDir()) / path).string();
    std::FILE* f = std::fopen(full.c_str(), "rb");
    if (f == nullptr) return nullptr;
    std::error_code ec;
    const auto n = std::filesystem::file_size(full, ec);
    *sizeBytes = ec ? 0 : static_cast<u64>(n);
    return f;
}
int confinedRead(void*, void* file, char* buffer, u32 maxBytes, u32* got) {
    auto* f = static_cast<std::FILE*>(file);
    *got = static_cast<u32>(std::fread(buffer, 1, maxBytes, f));
    return std::ferror(f) ? 1 : 0;
}
void confinedClose(void*, void* file) { std::fclose(static_cast<std::FILE*>(file)); }

// readText through the confined file operations.
u32 readTextInsideRoot(const std::string& path, std::string* out) {
    const DefcnFileOps confined = {confinedOpen, confinedRead, confinedClose, nullptr};
    defcnSetFileOps(&confined);
    const u32 e = readText(path, out);
    defcnSetFileOps(nullptr);
    return e;
}

}  // namespace

u32 defcnSimLoad(const std::string& path, u32 base) {
    if (u32 e = memImageFromDefcn(path, base)) return e;
    std::string t;
    if (u32 e = readText(path, &t)) return e;
    DefcnSim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    s.loaded = t;
    placeLocked(s, t);
    return 0;
}

void defcnSimSetText(const std::string& text) {
    DefcnSim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    s.loaded = text + '\0';
    s.path = kCnDefcnPath;
    placeLocked(s, s.loaded);
}

u32 serveDefcnInfo(KrasCall& c) {
    if (c.replyCapacity < 20) return kErrInvalidDataLength;
    DefcnSim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    const u32 area = memBytes();
    const u32 values[5] = {s.address, s.length, memBase(), kCnImageAddress,
                           area < kDefcnVarsSizeBytes ? kDefcnVarsSizeBytes - area : 0};
    for (u32 i = 0; i < 5; ++i) putU32(c.reply + 4 * i, values[i]);
    c.replyLength = 20;
    return 0;
}

u32 serveDefcnPath(KrasCall& c) {
    DefcnSim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    const u32 n = c.replyCapacity < 260 ? c.replyCapacity : 260;
    std::memset(c.reply, 0, n);
    std::memcpy(c.reply, s.path.data(), s.path.size() < n ? s.path.size() : n - 1);
    c.replyLength = n;
    return 0;
}

bool defcnCommand(const std::string& line, std::string* answer) {
    std::istringstream in(line);
    std::string cmd, kind;
    in >> cmd >> kind;
    if (cmd != "defcn") return false;
    DefcnSim& s = sim();
    if (kind == "text") {
        std::string file, t;
        in >> file;
        if (u32 e = readTextInsideRoot(file, &t)) {
            *answer = "error " + std::to_string(e);
            return true;
        }
        std::lock_guard<std::mutex> g(s.m);
        placeLocked(s, t);
    } else if (kind == "length") {
        u32 n = 0;
        if (!(in >> n)) {
            *answer = "error defcn length needs a number";
            return true;
        }
        std::lock_guard<std::mutex> g(s.m);
        s.length = n;
    } else if (kind == "noterm") {
        std::lock_guard<std::mutex> g(s.m);
        std::string t = s.text;
        while (!t.empty() && t.back() == 0) t.pop_back();
        placeLocked(s, t);
    } else if (kind == "path") {
        std::string p;
        std::getline(in >> std::ws, p);
        std::lock_guard<std::mutex> g(s.m);
        s.path = p.substr(0, 259);
    } else if (kind == "reset") {
        std::lock_guard<std::mutex> g(s.m);
        s.path = kCnDefcnPath;
        placeLocked(s, s.loaded);
    } else {
        *answer = "error unknown defcn command";
        return true;
    }
    *answer = "ok";
    return true;
}

}  // namespace cnsim
