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

#include "QrEnv.h"
#include "Socket.h"

#include <cstring>

// The public header writes these values as literal numbers, so a change to the library's own bits
// or limits stops the build here instead of letting tools misread s_reg::type.
static_assert(nxtool::kRegReadOnly == kAttrReadOnly && nxtool::kRegStructure == kAttrStruct &&
              nxtool::kRegString == kAttrString);
static_assert(nxtool::kPathBytes == kDefcnPathBytes && nxtool::kMaxIoWords == kMaxIos);

namespace nxtool {

bool attach() { return NxProcessAttach(); }
void detach() { NxProcessDetach(); }
void detachForExit() { NxProcessDetachForExit(); }

void consoleLinesToStderr() {
    if (Win::consoleTarget() == Win::ConsoleTarget::kStdout) Win::setConsoleTarget(Win::ConsoleTarget::kStderr);
}
void endConsoleLine() { Win::consoleEndLine(); }

namespace {

constexpr u32 kTypeCom1 = 4, kTypeCom2 = 5, kTypeNetwork = 7, kTypeSerial = 8;

const char* channelName(u32 type) {
    // The channel type is the index, so the order of the names is fixed: 7 gives "NETWORK". Types
    // 6 and 9 have a description here but no name that ConvComunicationChannel accepts.
    static constexpr const char* kNames[] = {"LOCAL", "PARALLELA", "FIBRA", "DUALPORT", "COM1", "COM2",
                                             "board link through NxCom", "NETWORK", "SERIALE",
                                             "parallel link through NxCom"};
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "unknown";
}

u16 netPort(const char* key) {
    const i32 v = ENVGetProfileInt("COM", key, 272);
    // The range is checked before the cast, which would otherwise wrap: a setting of 70000 gives
    // 272, not 4464.
    return (v <= 0 || v > 65535) ? 272 : static_cast<u16>(v);
}

std::string netHost() {
    char host[129] = {};
    if (envGetStringSized("COM", "IPAddr", host, sizeof host) != 0 || host[0] == 0) return "127.0.0.1";
    return host;
}

}  // namespace

std::string linkDescription(uint32_t type) {
    std::string d = "channel " + std::string(channelName(type)) + " (type " + std::to_string(type) + ")";
    if (type == kTypeNetwork) {
        d += " to the CN at " + netHost() + " UDP port " + std::to_string(netPort("NETREMOTEPORT")) +
             " from local port " + std::to_string(netPort("NETLOCALPORT"));
    } else if (type == kTypeCom1 || type == kTypeCom2 || type == kTypeSerial) {
        // Types 4 and 5 fix the port themselves; only type 8 reads the COM/PORT setting. With PORT
        // 3 and BAUD 9600, type 8 ends in "on COM3 at 9600 baud". A rate that GetDCBBaudRate does
        // not list shows as 115200.
        const u32 port = type == kTypeCom1 ? 1 : type == kTypeCom2 ? 2 : GetSerPort();
        d += " on COM" + std::to_string(port) + " at " + std::to_string(GetDCBBaudRate()) + " baud";
    }
    return d;
}

// Works by elimination, so the order of the tests matters: codes that name their step come first
// or override the link state, and the state of the link splits what is left.
std::string startUpFailure(uint32_t type, uint32_t code) {
    if (type == 0 || type > 9 || code == 0) return "";
    std::string step;
    u32 addr = 0;
    // Both link fields must agree: synchronised, and no synchronisation request set. Without a
    // mapped area the link counts as not synchronised.
    const bool linkSynchronised = gProc.PRam != nullptr &&
                                  __atomic_load_n(&gProc.PRam->sDataLinkInfo.Synconized, __ATOMIC_ACQUIRE) == 1 &&
                                  __atomic_load_n(&gProc.PRam->sDataLinkInfo.SyncRequest, __ATOMIC_ACQUIRE) == 0;
    if (code == kErrZoVarozuNotFound) {
        step = "starting the channel server ZoVarozu.exe";
    } else if (code == kErrZoVarozuTimeout) {
        // The name is looked up again here, for the network type only, and the address is dropped.
        // It comes before the transport test so that a bad host name is reported as such and not
        // as a general failure to open.
        step = "waiting for the channel server's start-up result";
    } else if (type == kTypeNetwork && !Win::resolveHost(netHost(), &addr)) {
        step = "the CN's host \"" + netHost() + "\" (COM/IPAddr) does not resolve";
    } else if (code == kErrOpenDatalinkChannelError) {
        step = "opening the transport";
    } else if (code == kErrConnectionDenied) {
        step = "link synchronisation: the CN refused the connection";
    } else if (!linkSynchronised) {
        step = "link synchronisation: no answer from the CN";
    } else {
        step = "channel open: the CN did not open the default channels";
    }
    return ": " + step + ", " + linkDescription(type);
}

void quietDefinitionCounts() { defcnSetRangeCountLines(false); }
uint32_t compileDefinitionFile(const char* path) { return defcnCompileFile(path, true); }
std::string definitionDump() { return defcnDumpText(); }
std::string definitionErrorPlace(uint32_t code) {
    char file[kDefcnPathBytes] = {};
    uint32_t line = 0;
    // The call fills file and line, so it has to run before file[0] is tested. Comparing its
    // result with code keeps the place of a different error out of the message.
    if (code == 0 || GetDefcnErrorFileAndLine(file, &line) != code || file[0] == 0) return "";
    const std::string token = definitionErrorToken();
    // The text starts with a blank because nxcli::failure prints it straight after the quoted
    // error text, with no separator.
    return " file \"" + std::string(file) + "\" line " + std::to_string(line) +
           (token.empty() ? std::string(" at the end of the text") : " at \"" + token + "\"");
}

std::string definitionErrorToken() {
    const DefcnState& d = gDefcn;
    // Testing DefcnError first keeps a token left in the shared state from being reported when
    // there is no error.
    if (d.DefcnError == 0 || d.tok.Tok.iC == kTokEnd || d.tok.Tok.szStr == nullptr) return "";
    // The length is bounded, so a token with no NUL within kDefcnTokenBytes is cut there and not
    // read past.
    return std::string(d.tok.Tok.szStr, strnlen(d.tok.Tok.szStr, kDefcnTokenBytes));
}
std::string definitionResolve(const char* path) { return defcnResolveText(path); }

bool areaIsRemote(uint32_t sharedId) { return regRemoteArea(sharedId); }
uint32_t readElementBytes(const s_reg& reg, std::vector<uint8_t>* out) {
    // Cleared before the first check, so each early error return leaves the caller an empty
    // vector.
    out->clear();
    if (!(reg.type & kAttrAbsolute) || reg.iSiz == 0) return kErrInvalidResourceType;
    RegRoute rt;
    if (u32 e = regRoute(reg.iSharedId, reg.iOff, reg.iSiz, &rt)) return e;
    // Allocation failure becomes an error code here, so it does not reach the tool as an
    // exception.
    try {
        out->resize(reg.iSiz);
    } catch (...) {
        return kErrInsufficientRamSpace;
    }
    u32 e = 0;
    if (rt.remote) {
        const RegRemoteOps& o = regRemoteOps();
        // The remote read runs without the global lock, which is taken in the local branch alone.
        // A route table with no read function gives an error code, not a call through null.
        e = o.read ? o.read(o.ctx, rt.remoteAddress, reg.iSiz, 1, out->data(), nullptr) : kErrFunctionNotImplemented;
    } else {
        GlobalLock g;  // never half of a write
        std::memcpy(out->data(), rt.local, reg.iSiz);
    }
    // The buffer already has its full size, so after a failed read it would pass for data if it
    // were kept.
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
    // Each error keeps its code and its realLine, which becomes the 1-based line number that the
    // tool reports.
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
