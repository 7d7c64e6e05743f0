// The RF_ export set's own call (the user lookup by name in area 0) and the
// list of every register export with its decorated name, generated from the
// one table of the families.
//
// Callers: programs (RF_GetRegByName, at start-up), the PLC binding table and
// the export-list test (kRegExports, regDecoratedName).
// Never: spell a decorated name by hand (the table builds each one).
#include "RegTable.h"
#include "Vars.h"

NXAPI uint32_t RF_GetRegByName(const char* Name, s_reg* pReg) {
    return GetRegByName(Name, pReg, kRegTypeUser, 0);
}

#define NX_EXP_USER(name, bytes) {#name, "_" #name "@" #bytes, nullptr},
#define NX_EXP_RF(name, bytes, target) {#name, "_" #name "@" #bytes, #target},
#define NX_EXP_LOOKUP(name, bytes) {#name, "_" #name "@" #bytes, nullptr},
#define NX_EXP_CPX(name, rfName) {#name, nullptr, nullptr}, {#rfName, nullptr, #name},
#define NX_EXP_PLAIN(name) {#name, nullptr, nullptr},
const RegExport kRegExports[] = {
    NX_REG_EXPORTS(NX_EXP_USER, NX_EXP_RF, NX_EXP_LOOKUP, NX_EXP_USER, NX_EXP_CPX, NX_EXP_PLAIN)};
#undef NX_EXP_USER
#undef NX_EXP_RF
#undef NX_EXP_LOOKUP
#undef NX_EXP_CPX
#undef NX_EXP_PLAIN
const u32 kRegExportCount = sizeof(kRegExports) / sizeof(kRegExports[0]);

const char* regDecoratedName(const char* name) {
    if (name == nullptr) return nullptr;
    for (const RegExport& e : kRegExports)
        if (std::strcmp(e.name, name) == 0) return e.decorated;
    return nullptr;
}
