// The tools' interface (NxTool.h) over the library's own modules: process
// attach, the console lines, the definition database on its own, the locked
// typed reads, the bytes of an element of any size on its route, the route of
// a shared area and the I/O table reader.
//
// Callers: the command-line tools, a few times per run.
#include "NxTool.h"

#include "ComInternal.h"
#include "Defcn.h"
#include "Iotab.h"
#include "RegRemote.h"
#include "Vars.h"

#include <cstring>

static_assert(nxtool::kRegReadOnly == kAttrReadOnly && nxtool::kRegStructure == kAttrStruct &&
              nxtool::kRegString == kAttrString);
static_assert(nxtool::kPathBytes == kDefcnPathBytes && nxtool::kMaxIoWords == kMaxIos);

namespace nxtool {

bool attach() { return NxProcessAttach(); }
void detach() { NxProcessDetach(); }

void consoleLinesToStderr() { Win::setConsoleTarget(Win::ConsoleTarget::kStderr); }
void endConsoleLine() { Win::consoleEndLine(); }

void quietDefinitionCounts() { defcnSetRangeCountLines(false); }
uint32_t compileDefinitionFile(const char* path) { return defcnCompileFile(path, true); }
std::string definitionDump() { return defcnDumpText(); }
std::string definitionErrorPlace(uint32_t code) {
    char file[kDefcnPathBytes] = {};
    uint32_t line = 0;
    if (code == 0 || GetDefcnErrorFileAndLine(file, &line) != code || file[0] == 0) return "";
    const std::string token = definitionErrorToken();
    return " file \"" + std::string(file) + "\" line " + std::to_string(line) +
           (token.empty() ? std::string(" at the end of the text") : " at \"" + token + "\"");
}

std::string definitionErrorToken() {
    const DefcnState& d = gDefcn;
    if (d.DefcnError == 0 || d.tok.Tok.iC == kTokEnd || d.tok.Tok.szStr == nullptr) return "";
    return std::string(d.tok.Tok.szStr, strnlen(d.tok.Tok.szStr, kDefcnTokenBytes));
}
std::string definitionResolve(const char* path) { return defcnResolveText(path); }

bool areaIsRemote(uint32_t sharedId) { return regRemoteArea(sharedId); }
uint32_t readElementBytes(const s_reg& reg, std::vector<uint8_t>* out) {
    out->clear();
    if (!(reg.type & kAttrAbsolute) || reg.iSiz == 0) return kErrInvalidResourceType;
    RegRoute rt;
    if (u32 e = regRoute(reg.iSharedId, reg.iOff, reg.iSiz, &rt)) return e;
    try {
        out->resize(reg.iSiz);
    } catch (...) {
        return kErrInsufficientRamSpace;
    }
    u32 e = 0;
    if (rt.remote) {
        const RegRemoteOps& o = regRemoteOps();
        e = o.read ? o.read(o.ctx, rt.remoteAddress, reg.iSiz, 1, out->data(), nullptr) : kErrFunctionNotImplemented;
    } else {
        GlobalLock g;  // never half of a write
        std::memcpy(out->data(), rt.local, reg.iSiz);
    }
    if (e != 0) out->clear();
    return e;
}

uint8_t readByte(const void* at) { return VirtualAddress_ReadByte(at); }
uint16_t readWord(const void* at) { return VirtualAddress_ReadWord(at); }
uint32_t readDword(const void* at) { return VirtualAddress_ReadDword(at); }
double readDouble(const void* at) { return VirtualAddress_ReadDouble(at); }

IoTableRead readIoTable(const char* file, const IoJudge& judge) {
    IoReadOptions o;
    o.maxIos = judge.maxIos;
    o.lrbId = judge.lrbId;
    o.hasChannel = judge.hasChannel;
    IoReadResult r;
    read_redirtab_file(file, o, &r);
    IoTableRead out;
    out.entries = std::move(r.entries);
    out.errors.reserve(r.errors.size());
    for (const IoLineError& e : r.errors) out.errors.push_back(IoBadLine{e.code, e.realLine});
    out.code = r.code;
    out.aborted = r.aborted;
    return out;
}

const char* ioTypeMnemonic(uint8_t type) {
    const IoTypeRow* row = ioTypeRow(type);
    return row ? row->mnemonic : "?";
}

}  // namespace nxtool
