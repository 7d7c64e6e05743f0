// Fuzz target: the definition reader and compiler on arbitrary files. The input
// is cut at 0xFF bytes into up to four files "a.def" to "d.def" (so includes
// between them, and cycles, are reached); "a.def" is read and compiled.
// Checks: the text stays inside its buffer, its checksum is its byte sum and
// its line count its line ends (a NUL byte never hides a part of a file), and
// an error always has a code, a file and a line.
#include "Defcn.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string gFiles[4];

struct Open {
    const std::string* text;
    size_t pos;
};

void* memOpen(void*, const char* path, u64* size) {
    const size_t n = std::strlen(path);
    if (n != 5 || path[0] < 'a' || path[0] > 'd' || std::strcmp(path + 1, ".def") != 0) return nullptr;
    const std::string& t = gFiles[path[0] - 'a'];
    *size = t.size();
    return new Open{&t, 0};
}

int memRead(void*, void* file, char* buf, u32 max, u32* got) {
    auto* o = static_cast<Open*>(file);
    const size_t n = std::min<size_t>(max, o->text->size() - o->pos);
    std::memcpy(buf, o->text->data() + o->pos, n);
    o->pos += n;
    *got = static_cast<u32>(n);
    return 0;
}

void memClose(void*, void* file) { delete static_cast<Open*>(file); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        static DefcnFileOps ops{memOpen, memRead, memClose, nullptr};
        defcnSetFileOps(&ops);
        gDefcn.printRangeCounts = false;
        return true;
    }();
    (void)init;
    for (auto& f : gFiles) f.clear();
    int k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && k < 3) ++k;
        else gFiles[k] += static_cast<char>(data[i]);
    }
    const u32 r = defcnCompileFile("a.def", true);
    if (gDefcn.pszDefcn()) {
        const size_t len = std::strlen(gDefcn.pszDefcn());
        if (len >= gDefcn.defcn_len || gDefcn.defcn_len > kDefcnMaxText) std::abort();
        if (r == 0) {
            u32 sum = 0;
            int lines = 0;
            for (size_t i = 0; i < len; ++i) {
                sum += static_cast<u8>(gDefcn.pszDefcn()[i]);
                lines += gDefcn.pszDefcn()[i] == '\n';
            }
            if (sum != GetDefcnCheckSum() || lines != gDefcn.iMaxLine) std::abort();
        }
    }
    if (r != 0 && r != kErrInsufficientRamSpace) {
        u32 line = 0;
        char file[kDefcnPathBytes];
        if (GetDefcnLastError(&line) != r || line == 0) std::abort();
        if (GetDefcnErrorFileAndLine(file, &line) != r) std::abort();
        if (std::memchr(file, 0, sizeof file) == nullptr || file[0] == 0 || line == 0) std::abort();
    }
    FreeDefcnInfo();
    return 0;
}
