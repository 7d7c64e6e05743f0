// The I/O side's start-up and its panel and error variables: InitIO, the
// shared error words, UpdateKeyInfo and _PlcResetIO.
//
// Callers: InitBoard and OpenBoard (InitIO, once per start-up of a process),
// the table check and the passes (ioSetErrorWords, on errors only), the panel
// program (UpdateKeyInfo, every cycle), the PLC runtime (_PlcResetIO).
//
// Invariants:
//  1. A variable pointer is set only when the whole variable lies inside this
//     process's area 0 (and, for the image pointers, inside the image).
//  2. Without a good "IO" variable the I/O area counts as not mapped: the
//     passes and the direct calls do nothing with it.
//  3. No write through a panel variable goes past the variable's own bytes.
// Never: write a shared variable without the global lock.
#include "IorfshInternal.h"

#include "Edge.h"
#include "Defcn.h"
#include "Fastinp.h"
#include "Vars.h"

#include <cstring>

namespace {

struct Found {
    u8* area = nullptr;   // in area 0
    u32 offset = 0;
    u32 bytes = 0;        // element size times elements
    u32 elemSize = 0;
    u32 maxIndex = 0;
};

// Looks a variable up: strict ones must have the element size, be top-level
// and neither retained nor checksummed. False when not taken.
bool lookUp(const char* name, u32 strictSize, Found* f) {
    u16 offType = 0, memType = 0;
    long off = 0, siz = 0;
    u32 max = 0;
    int baseReg = -1;
    if (GetOffset(name, &offType, &off, &siz, &max, &memType, &baseReg) != 0) return false;
    if (off < 0 || siz <= 0) return false;
    if (strictSize && (static_cast<u32>(siz) != strictSize || baseReg > 0 || (memType & 0x6000) != 0))
        return false;
    u8* area0 = gProc.prfsh_cram[0];
    const u64 bytes = static_cast<u64>(siz) * (static_cast<u64>(max) + 1);
    if (area0 == nullptr || static_cast<u64>(off) + bytes > sharedAreaBytes(0)) return false;
    f->area = area0 + off;
    f->offset = static_cast<u32>(off);
    f->bytes = static_cast<u32>(bytes);
    f->elemSize = static_cast<u32>(siz);
    f->maxIndex = max;
    return true;
}

// The same place in the PLC image, when the image holds all of it.
u8* inImage(const Found& f) {
    const s_ram* r = gProc.PRam;
    if (cram_image == nullptr || r == nullptr) return nullptr;
    if (static_cast<u64>(f.offset) + f.bytes > r->MaxImageOffSet) return nullptr;
    return cram_image + f.offset;
}

IoVar var(const char* name, u32 strictSize = 0) {
    Found f;
    if (!lookUp(name, strictSize, &f)) return {};
    return IoVar{f.area, f.bytes};
}

u16* word(const char* name) {
    Found f;
    return lookUp(name, 2, &f) ? reinterpret_cast<u16*>(f.area) : nullptr;
}

void findVariables() {
    Found io;
    if (lookUp("IO", 2, &io) && (io.offset & 1) == 0) {
        gIo.ioArea = reinterpret_cast<u16*>(io.area);
        gIo.ioOffset = io.offset;
        gIo.ioWords = io.maxIndex + 1 < kTabRows ? io.maxIndex + 1 : kTabRows;
        gIo.ioImage = reinterpret_cast<u16*>(inImage(io));
        // max_ios is the highest index "IO" has, never above the tables' size.
        proms.max_ios = static_cast<u16>(io.maxIndex < kTabRows ? io.maxIndex : kTabRows);
    }
    gIo.funcBtn = var("FUNCBTN", 1);
    gIo.arrowBtn = var("ARROWBTN");
    gIo.ctrlBtn = var("CTRLBTN");
    gIo.extIn = var("EXTIN");
    gIo.extBtn = var("EXTBTN");
    gIo.encA = var("EncAPos");
    gIo.encB = var("EncBPos");
    gIo.potA = var("PotAPos");
    gIo.potB = var("PotBPos");
    gIo.enabFBtn = var("ENABFBTN");
    gIo.ioGenErrWord = word("IOGENERR");
    if (gIo.ioGenErrWord) {
        gIo.ioErrAddr = word("IOERRADDR");
        gIo.ioErrOffs = word("IOERROFFS");
    }
    Found ok;
    if (lookUp("LRB_CNC_OK", 1, &ok)) {
        gIo.lrbCncOk = ok.area;
        gIo.lrbCncOkImage = inImage(ok);
    }
}

void emptyTables() {
    for (IoTable& t : gIo.tabs) {
        t.count = 0;
        t.crc = 0;
        t.lastGroup = 0;
        t.rows[0] = tab_io{0, 0, kTabEnd, 0, 0};
    }
    for (u16& n : gIo.TabNode) n = 0xFFFF;
    gIo.wCountRfshIONode = 0;
    gIo.dErrAlimNodoTimeOut = 0;
}

// Writes up to `bytes` of value (little-endian) into a found variable.
void put(const IoVar& v, const void* value, u32 bytes) {
    if (v.p) std::memcpy(v.p, value, bytes < v.bytes ? bytes : v.bytes);
}

}  // namespace

u32 InitIO() {
    if (ioLrbMapped()) {
        GlobalLock g;
        ResetLRBIO();
    }
    emptyTables();
    ioForgetRedirTable();
    IOGenErr = 0;
    gIo.ioArea = nullptr;
    gIo.ioImage = nullptr;
    gIo.ioOffset = 0;
    gIo.ioWords = 0;
    gIo.funcBtn = gIo.arrowBtn = gIo.ctrlBtn = gIo.extIn = gIo.extBtn = IoVar{};
    gIo.encA = gIo.encB = gIo.potA = gIo.potB = gIo.enabFBtn = IoVar{};
    gIo.ioGenErrWord = gIo.ioErrAddr = gIo.ioErrOffs = nullptr;
    gIo.lrbCncOk = gIo.lrbCncOkImage = nullptr;
    std::memset(gIo.LRBAnalogIn, 0, sizeof gIo.LRBAnalogIn);
    gIo.LRBAnalogInToRfsh = 0;
    gIo.LRBAnalogInRfsh = 0;
    if (gProc.prfsh_cram[0] != nullptr) findVariables();
    (void)InitFastInputs();
    return 0;
}

void ioSetErrorWords(u16 errAddr, u16 err, u16 errOffset) {
    if (!gIo.ioGenErrWord) return;
    GlobalLock g;
    *gIo.ioGenErrWord = err;
    if (gIo.ioErrAddr) *gIo.ioErrAddr = errAddr;
    if (gIo.ioErrOffs) *gIo.ioErrOffs = errOffset;
}

NXAPI void UpdateKeyInfo(uint8_t bFuncBtn, uint8_t bArrows, uint8_t bCtrlBtn, uint16_t wExtIn,
                         const uint16_t* pExtBtn, uint16_t wEncA, uint16_t wEncB, uint8_t bPotA, uint8_t bPotB,
                         uint8_t* pbEnabKey) {
    edgeVoid([&] {
        GlobalLock g;
        put(gIo.funcBtn, &bFuncBtn, 1);
        put(gIo.arrowBtn, &bArrows, 1);
        put(gIo.ctrlBtn, &bCtrlBtn, 1);
        put(gIo.extIn, &wExtIn, 2);
        if (pExtBtn) put(gIo.extBtn, pExtBtn, 16 * 2);
        put(gIo.encA, &wEncA, 2);
        put(gIo.encB, &wEncB, 2);
        put(gIo.potA, &bPotA, 1);
        put(gIo.potB, &bPotB, 1);
        if (gIo.enabFBtn.p && pbEnabKey) *pbEnabKey = *gIo.enabFBtn.p;
    });
}

NXAPI uint32_t _PlcResetIO(void) {
    return edgeCode([&]() -> uint32_t {
        if (gIo.ioArea == nullptr) return kErrResNotFound;
        {
            GlobalLock g;
            // Every word of "IO": max_ios is its highest index, and the reset
            // must not leave the last word set.
            const u32 words = gIo.ioWords;
            std::memset(gIo.ioArea, 0, words * 2u);
            if (gIo.ioImage) std::memset(gIo.ioImage, 0, words * 2u);
            if (gIo.lrbCncOk) *gIo.lrbCncOk = 0;
            if (gIo.lrbCncOkImage) *gIo.lrbCncOkImage = 0;
        }
        RfshIOOutput(1, 0);
        return 0;
    });
}
