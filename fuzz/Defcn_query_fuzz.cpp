// Fuzz target: the symbol queries on arbitrary strings over a fixed database
// (structures, unions, arrays, ambiguous members): GetOffset, the level walk
// with arbitrary handles, the name tree and the suffix check. Checks that a
// resolved element lies inside the variable space.
#include "Defcn.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* kText =
    "#define N 4\n"
    "typedef struct { double pos[3]; word state; RETAIN byte mode; } AXIS;\n"
    "typedef union { dword raw; double real; byte bytes[8]; } VALUE;\n"
    "typedef struct { word id; struct { byte a; CHKSUM dword b; } inner; union { word w; byte c[3]; } choice;"
    " AXIS spindle; } HEAD;\n"
    "typedef struct { HEAD head[2]; PERSIST dword hours; } MACHINE;\n"
    "dword version;\nRETAIN dword counters[N];\nAXIS axis[N];\nCHKSUM MACHINE machine;\nHEAD spare;\n"
    "string name[12];\nword IO[64];\nSECTION NoRfsh\nVALUE value;\ndword tail[MAX_SPACE];\nENDSECTION NoRfsh\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        gDefcn.printRangeCounts = false;
        return defcnCompileText(kText, true) == 0;
    }();
    if (!init) std::abort();
    const std::string path(reinterpret_cast<const char*>(data), size);
    u16 type = 0, attr = 0;
    long off = 0, siz = 0;
    u32 max = 0;
    int base = 0;
    const u32 r = GetOffset(path.c_str(), &type, &off, &siz, &max, &attr, &base);
    if (r == 0 && (type & kAttrAbsolute)) {
        if (off < 0 || static_cast<u64>(off) + static_cast<u64>(siz) > kDefcnVarsSizeBytes) std::abort();
    }
    s_find_sym fs;
    int err = 0;
    long h = -1;
    if (size >= 4) {
        u32 v;
        std::memcpy(&v, data, 4);
        h = static_cast<long>(v);
    }
    long first = FindFirstVar(h, path.c_str(), &fs, &err);
    for (int k = 0; k < 8 && first != -1; ++k) first = FindNextVar(first, &fs, &err);
    FindNextVar(h, &fs, &err);
    VerifyDuplicatedPath(path.c_str());
    DefcnSearchSym(path.c_str());
    GetSymIntoDefcnTab(static_cast<int32_t>(h));
    return 0;
}
