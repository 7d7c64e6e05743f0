// Fuzz target: register and resource names from programs and operators over
// a fixed database (arrays, structures, a union, the I/O words with a fake
// I/O table): GetRegByName in the user and PLC forms, get_res_by_name and the
// index scanner. Checks that every descriptor given with 0 is valid, lies in
// the variable space and that the scanner never writes past the name.
#include "Defcn.h"
#include "Vars.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* kText =
    "typedef struct { double pos[3]; word state; RETAIN byte mode; } AXIS;\n"
    "typedef union { dword raw; double real; byte bytes[8]; } VALUE;\n"
    "dword CNSTATUS;\nword W[10];\nAXIS axes[4];\nCHKSUM dword chk[4];\nVALUE value;\n"
    "word IO 64;\nstring title[32];\nSECTION SysInfo\ndword sysflags;\nENDSECTION SysInfo\n";

// Every "IW<n>" and "QW<n>" with n below 80 is in the table at position n,
// inputs for even n; so some words lie beyond the variable IO.
i32 findName(void*, const char* name) {
    if (!IsIO(name)) return -1;
    u32 n = 0;
    char copy[16];
    if (std::strlen(name) >= sizeof copy) return -1;
    std::strcpy(copy, name);
    if (GetVarNumber(copy, &n, 0) != 0 || n >= 80) return -1;
    return static_cast<i32>(n);
}
bool defined(void*, u32 pos, bool input, u8* cls) {
    if ((pos % 2 == 0) != input) return false;
    *cls = static_cast<u8>(1 + pos % 16);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        gDefcn.printRangeCounts = false;
        // A channel in use makes area 0 count as present without mapping it.
        gProc.PrivateCOM_ComunicationChannel = 7;
        static const IoTableOps io{[](void*) { return true; }, [](void*) { return 80u; }, findName, defined,
                                   nullptr, nullptr};
        varsSetIoTableOps(&io);
        return defcnCompileText(kText, false) == 0;
    }();
    if (!init) std::abort();
    const std::string name(reinterpret_cast<const char*>(data), size);
    for (u8 form : {kRegTypeUser, kRegTypePlc}) {
        s_reg r;
        ClearReg(&r);
        if (GetRegByName(name.c_str(), &r, form, 0) == 0) {
            if (!ValidateReg(&r)) std::abort();
            if ((r.type & kAttrAbsolute) &&
                static_cast<u64>(r.iOff) + (static_cast<u64>(r.iMax) + 1) * r.iSiz > gDefcn.varsEndBytes)
                std::abort();
        }
    }
    s_res res;
    if (get_res_by_name(name.c_str(), &res) == 0 && (!ValidateRes(&res) || res.type != kResType)) std::abort();
    std::string buf = name + '\0' + "guard";
    u32 n = 0;
    GetVarNumber(buf.data(), &n, 1);
    if (buf.compare(name.size() + 1, 5, "guard") != 0) std::abort();
    return 0;
}
