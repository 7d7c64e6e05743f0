// The system-error ring and the user-interface path helpers.
//
// The ring is the shared structure array "cnerr" {text, err, task, flag} of
// the definitions: operator messages that the CN and every PC process see.
// A writer takes the next slot (the CN's counter on a link, this process's
// own counter locally) and writes the members through the structure-path
// registers; a reader takes one slot's message.
//
// Callers: start-up (ConnectSysErrHand, after the definitions are loaded, by
// InitBoard and OpenBoard), any module or program that posts an operator
// message (WriteSysErr, any thread, rarely), the control's user interface
// (ReadSysErr, polled; UIInitPath once, UIGetPath per name).
//
// Invariants:
//  1. A message is written flag first (0: empty), then text, err and task,
//     then flag 0xFF; the flag is set only when every member was written.
//  2. ReadSysErr hands out a message only when two readings of its members,
//     each after a flag of 0xFF, agree: never the text of one message with
//     the code or task of another.
//  3. The slot a writer uses is never above MaxErrMSG (the last element,
//     which is never read back, takes a message the CN gave no slot for).
//  4. UIInitPath writes at most 10 base entries per record.
// Never: write outside "cnerr"; read more than 80 bytes into a caller's text.
#include "Defcn.h"
#include "Edge.h"
#include "Kras.h"
#include "RegTable.h"
#include "SysErr.h"
#include "Vars.h"

#include <cstring>
#include <mutex>

namespace {

constexpr u8 kSlotFull = 0xFF;
constexpr u8 kSlotEmpty = 0;
constexpr u32 kTextBytes = 80;        // a caller's text buffer: 79 characters and the NUL
constexpr u32 kReadAttempts = 16;     // readings of a slot being rewritten before giving up
constexpr u32 kMaxTextChars = 0xFFFF; // the string call's count is 16 bits
constexpr u32 kPrmNameChars = 9;

// The ring's binding in this process. Written by ConnectSysErrHand, read by
// the writers and readers as a copy (gRingLock); ErrMsg changes under the
// global lock.
struct SysErrRing {
    s_reg RegBaseSysErr{}, RegSysErrText{}, RegSysErrErr{}, RegSysErrTask{}, RegSysErrFlag{};
    int ErrMsgEnab = 0;
    int MaxErrMSG = 0;
};
SysErrRing gRing;
std::mutex gRingLock;
int ErrMsg = -1;

SysErrRing ring() {
    std::lock_guard<std::mutex> g(gRingLock);
    return gRing;
}

bool remoteLink() { return gProc.PrivateCOM_ComunicationChannel != 0; }

// The CN's next slot; MaxErrMSG when it cannot be had or is out of the ring.
int Remote_IncSystemErrorMessage(int maxErrMsg) {
    u8 reply[4] = {};
    u32 length = 0;
    const u32 e = RemoteService(INC_SYSTEM_ERROR_MESSAGE, nullptr, 0, reply, sizeof reply,
                                kServiceTimeoutMs, &length);
    if (e != 0 || length < sizeof reply) return maxErrMsg;
    const u32 slot = u32(reply[0]) | u32(reply[1]) << 8 | u32(reply[2]) << 16 | u32(reply[3]) << 24;
    return slot > static_cast<u32>(maxErrMsg) ? maxErrMsg : static_cast<int>(slot);
}

int nextLocalSlot(int maxErrMsg) {
    GlobalLock g;
    ++ErrMsg;
    if (ErrMsg >= maxErrMsg) ErrMsg = 0;
    return ErrMsg;
}

// One reading of a message's members, in the order they are written.
struct Message {
    char text[kTextBytes];
    u16 err;
    u8 task;
};

u32 readFlag(SysErrRing& r, int slot, u8* flag) {
    return read_cpxregbyte(&r.RegBaseSysErr, slot, &r.RegSysErrFlag, 0, nullptr, flag);
}

u32 readMembers(SysErrRing& r, int slot, Message* m) {
    std::memset(m, 0, sizeof *m);
    u16 n = 0;
    if (u32 e = read_cpxregstring(&r.RegBaseSysErr, slot, &r.RegSysErrText, 0, nullptr,
                                  static_cast<int>(kTextBytes - 1), &n, m->text))
        return e;
    m->text[kTextBytes - 1] = 0;
    if (u32 e = read_cpxregword(&r.RegBaseSysErr, slot, &r.RegSysErrErr, 0, nullptr, &m->err)) return e;
    return read_cpxregbyte(&r.RegBaseSysErr, slot, &r.RegSysErrTask, 0, nullptr, &m->task);
}

bool sameMessage(const Message& a, const Message& b) {
    return a.err == b.err && a.task == b.task && std::strncmp(a.text, b.text, kTextBytes) == 0;
}

}  // namespace

// Slot numbering restarts: the next local message goes to slot 0.
void ConnectSysErrHand() {
    SysErrRing r;
    {
        GlobalLock g;
        ErrMsg = -1;
    }
    ClearReg(&r.RegBaseSysErr);
    ClearReg(&r.RegSysErrText);
    ClearReg(&r.RegSysErrErr);
    ClearReg(&r.RegSysErrTask);
    ClearReg(&r.RegSysErrFlag);
    const bool bound = get_reg_by_name("cnerr", &r.RegBaseSysErr) == 0 &&
                       get_reg_by_name("text", &r.RegSysErrText) == 0 &&
                       get_reg_by_name("err", &r.RegSysErrErr) == 0 &&
                       get_reg_by_name("task", &r.RegSysErrTask) == 0 &&
                       get_reg_by_name("flag", &r.RegSysErrFlag) == 0;
    if (bound) {
        r.ErrMsgEnab = 1;
        r.MaxErrMSG = static_cast<int>(r.RegBaseSysErr.iMax);
    }
    std::lock_guard<std::mutex> g(gRingLock);
    gRing = r;
}

int IncSystemErrorMessage() {
    const int maxErrMsg = ring().MaxErrMSG;
    if (remoteLink()) {
        const int slot = Remote_IncSystemErrorMessage(maxErrMsg);
        GlobalLock g;
        ErrMsg = slot;
        return slot;
    }
    return nextLocalSlot(maxErrMsg);
}

NXAPI void WriteSysErr(uint8_t task, const char* text, uint16_t code) {
    edgeVoid([&] {
        SysErrRing r = ring();
        if (!r.ErrMsgEnab) return;
        const char* t = text != nullptr ? text : "";
        const int slot = IncSystemErrorMessage();
        u16 written = 0;
        s_reg* base = &r.RegBaseSysErr;
        if (write_cpxregbyte(base, slot, &r.RegSysErrFlag, 0, nullptr, static_cast<int>(kSlotEmpty))) return;
        const int count = static_cast<int>(strnlen(t, kMaxTextChars));
        if (write_cpxregstring(base, slot, &r.RegSysErrText, 0, nullptr, count, &written, t)) return;
        if (write_cpxregword(base, slot, &r.RegSysErrErr, 0, nullptr, static_cast<int>(code))) return;
        if (write_cpxregbyte(base, slot, &r.RegSysErrTask, 0, nullptr, static_cast<int>(task))) return;
        write_cpxregbyte(base, slot, &r.RegSysErrFlag, 0, nullptr, static_cast<int>(kSlotFull));
    });
}

// The same function under the second export set's name.
extern "C" __attribute__((visibility("default"), alias("WriteSysErr"))) decltype(WriteSysErr) RF_WriteSysErr;

NXAPI uint32_t ReadSysErr(int32_t slot, uint8_t* task, char* text, uint16_t* code) {
    return edgeCode([&]() -> uint32_t {
        SysErrRing r = ring();
        if (!r.ErrMsgEnab) return kErrExpectedDefinitionSymbol;
        if (slot < 0 || slot >= r.MaxErrMSG) return kErrInvalidNumInt;
        for (u32 attempt = 0; attempt < kReadAttempts; ++attempt) {
            u8 flag = 0;
            if (u32 e = readFlag(r, slot, &flag)) return e;
            if (flag != kSlotFull) return kErrNotInizializedResource;
            Message first, second;
            if (u32 e = readMembers(r, slot, &first)) return e;
            if (u32 e = readFlag(r, slot, &flag)) return e;
            if (flag != kSlotFull) continue;  // being rewritten
            if (u32 e = readMembers(r, slot, &second)) return e;
            if (!sameMessage(first, second)) continue;
            if (text) std::memcpy(text, first.text, std::strlen(first.text) + 1);
            if (task) *task = first.task;
            if (code) *code = first.err;
            return 0;
        }
        return kErrNotInizializedResource;  // rewritten all the while: no whole message to give
    });
}

NXAPI uint32_t UIInitPath(s_prm_path* path, s_prm_base* base) {
    return edgeCode([&]() -> uint32_t {
        if (path == nullptr || base == nullptr) return kErrInvalidData;
        std::shared_lock<std::shared_mutex> lock(gDefcnLock);
        const DefcnState& d = gDefcn;
        const bool tables = !d.PathRegsInfo.empty() && !d.BaseRegsInfo.empty();
        const int n = tables ? d.NPathRegs : 0;
        for (int i = 0; i <= n; ++i) {
            s_prm_path& p = path[i];
            s_prm_base& b = base[i];
            std::memset(&p, 0, sizeof p);
            for (int32_t& v : b.PrmBase) v = -1;
            if (i == 0 && !tables) break;
            const char* name = d.PathRegsInfo[i].szNam.c_str();
            if (name[0] == 0) continue;
            const char* dot = std::strrchr(name, '.');
            defcnCopy(p.szName, kPrmNameChars + 1, dot ? dot + 1 : name);
            defcnCopy(p.szIndx, sizeof p.szIndx, "0");
            // At most 10 entries: a chain of 10 fills the record and has no end mark.
            const s_basereg_info& chain = d.BaseRegsInfo[i];
            int len = chain.iNBaseReg;
            if (len < 0) len = 0;
            if (len > static_cast<int>(kDefcnMaxNesting)) len = static_cast<int>(kDefcnMaxNesting);
            for (int k = 0; k < len; ++k) b.PrmBase[k] = chain.iBaseReg[k];
        }
        return 0;
    });
}

NXAPI uint32_t UIGetPath(const char* name, uint8_t* pathReg) {
    return edgeCode([&]() -> uint32_t {
        u16 offType = 0, memType = 0;
        long off = 0, siz = 0;
        u32 max = 0;
        int baseReg = -1;
        if (u32 e = GetOffset(name, &offType, &off, &siz, &max, &memType, &baseReg)) return e;
        if (baseReg == -2) return kErrAmbiguousPathDefinition;
        if (pathReg) *pathReg = static_cast<u8>(baseReg);
        return 0;
    });
}
