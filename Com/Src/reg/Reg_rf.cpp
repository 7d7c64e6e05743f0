// The RF_ export set's own call (the user lookup by name in area 0) and the
// list of every register export with its decorated name, generated from the
// one table of the families.
//
// Callers: programs (RF_GetRegByName, at start-up), the PLC binding table and
// the export-list test (kRegExports, regDecoratedName).
// Never: spell a decorated name by hand (the table builds each one).
#include "RegTable.h"
#include "Edge.h"
#include "Vars.h"

NXAPI uint32_t RF_GetRegByName(const char* Name, s_reg* pReg) {
    return edgeCode([&]() -> uint32_t {
        return GetRegByName(Name, pReg, kRegTypeUser, 0);
    });
}

#define NX_EXP_USER(name, bytes) NX_EXPORT_CALL(name, bytes),
#define NX_EXP_RF(name, bytes, target) NX_EXPORT_ALIAS(name, bytes, target),
#define NX_EXP_CPX(name, rfName) NX_EXPORT_PLAIN(name), NX_EXPORT_PLAIN_ALIAS(rfName, name),
#define NX_EXP_PLAIN(name) NX_EXPORT_PLAIN(name),
const ExportName kRegExports[] = {
    NX_REG_EXPORTS(NX_EXP_USER, NX_EXP_RF, NX_EXP_USER, NX_EXP_USER, NX_EXP_CPX, NX_EXP_PLAIN)};
#undef NX_EXP_USER
#undef NX_EXP_RF
#undef NX_EXP_CPX
#undef NX_EXP_PLAIN
const u32 kRegExportCount = sizeof(kRegExports) / sizeof(kRegExports[0]);

const char* regDecoratedName(const char* name) { return decoratedNameIn(kRegExports, kRegExportCount, name); }
