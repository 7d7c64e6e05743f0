// Checksum of the retained (CHKSUM) variables of area 0: the stored checksum
// ("SHCHK", with its battery-RAM copy where there is one), the incremental
// update of every local CHKSUM write, the verification, and the save and
// load of the checksum files.
//
// Callers: every local writer of a CHKSUM variable (IncrUpdateCheck, under
// the global lock, many times a cycle); the board-variable start-up (once);
// applications and the CN's save service (KRasSaveChecksumData, any thread of
// any process, now and then).
//
// Invariants:
//  1. s_ram.SharedCheckOffset holds SHCHK's area-0 offset plus one, so a
//     checksum variable at offset 0 is found; 0 means there is none.
//  2. Every checksum change by a write raises s_ram.ChksumWriteCount (under
//     the global lock), so a verifier in any process sees writes of every
//     process.
//  3. Saves of all processes are serialised by the named mutex
//     "ChkDataSaveSection", taken before the global lock, never under it.
//  4. A saved file's header is the complement of the bytes written, and each
//     block copied under the lock ends on a multiple of 8 in area 0, so an
//     aligned element of up to 8 bytes is never saved torn.
// Never: take the definition lock while holding the global lock; report a
// failed write as success.
#include "Shrdchk.h"

#include "Edge.h"
#include "Defcn.h"
#include "Kras.h"
#include "QrEnv.h"
#include "Vars.h"
#include "Win32.h"

#include <atomic>
#include <mutex>

namespace {

constexpr char kSaveMutexName[] = "ChkDataSaveSection";

void (*gVerifyHook)(void*) = nullptr;
void* gVerifyHookCtx = nullptr;

u8* area0() { return gProc.prfsh_cram[0]; }

// SHCHK in this process, or null.
u8* storedPtr() {
    const s_ram* r = gProc.PRam;
    u8* a = area0();
    if (r == nullptr || a == nullptr || r->SharedCheckOffset == 0) return nullptr;
    const u64 off = r->SharedCheckOffset - 1u;
    if (off + 4 > sharedAreaBytes(0)) return nullptr;
    return a + off;
}

bool batteryCopy() {
    const s_ram* r = gProc.PRam;
    return r != nullptr && r->bLRBId != kNoBoard && r->pCramRetainCheckAddress != 0 && proms.cram_compact == 0;
}

u32 sumOf(const std::vector<ChkRange>& ranges) {
    const u8* a = area0();
    if (a == nullptr) return 0;
    u32 s = 0;
    for (const ChkRange& r : ranges) s += chkfile::byteSum(a + r.first, r.last - r.first);
    return s;
}

u32 writeCount() {
    GlobalLock g;
    return gProc.PRam ? gProc.PRam->ChksumWriteCount : 0;
}

// Puts the data of a decoded file image into the ranges, and its header into
// the stored checksum (normal mode) or resets it (compact mode).
u32 applyImage(const std::vector<ChkRange>& ranges, const std::vector<u8>& image, u32 header) {
    u8* a = area0();
    if (a == nullptr) return kErrInvalidSharedWrite;
    const bool compact = proms.cram_compact != 0;
    GlobalLock g;
    if (!compact) WriteRetainCheckSum(header);
    const u8* p = image.data() + 4;
    for (const ChkRange& r : ranges) {
        const u32 n = r.last - r.first;
        std::memcpy(a + r.first, p, n);
        if (proms.phead_cram != 0 && !compact)
            VirtualAddress_WriteBuffer(PagedAddr{LinearOffsetToVirtualAddress(r.first)}, p, n);
        p += n;
    }
    if (compact) ResetRetainCheckSum();
    return 0;
}

// Loads a whole file image into the ranges (all or nothing). requireValid:
// a header that does not match the data gives 4144 and loads nothing.
u32 loadFile(u32 which, bool requireValid) {
    const std::vector<ChkRange> ranges = chkRanges();
    const u64 dataBytes = chkfile::rangesBytes(ranges);
    std::vector<u8> image;
    if (u32 e = chkfile::readFile(chkFilePath(which != 0), dataBytes + 4, &image)) return e;
    chkfile::Decoded d;
    if (u32 e = chkfile::decode(image.data(), image.size(), dataBytes, &d)) return e;
    const bool compact = proms.cram_compact != 0;
    if ((requireValid || compact) && !d.valid) {
        if (compact) {
            Win::consolePrintf("\nFile CheckSum = %x, Calc CheckSum = %x", d.header, ~d.dataSum);
            return kErrCloseFileError;
        }
        return kErrInvalidChecksumDefinition;
    }
    return applyImage(ranges, image, d.header);
}

// The named mutex that serialises the savers of all processes.
class SaveSection {
public:
    SaveSection() : h_(Win::createMutex(kSaveMutexName, false)) {
        if (h_) Win::waitOne(h_, Win::kInfinite);  // abandoned: owned all the same
    }
    ~SaveSection() {
        if (h_) {
            Win::releaseMutex(h_);
            Win::closeHandle(h_);
        }
    }
    SaveSection(const SaveSection&) = delete;
    SaveSection& operator=(const SaveSection&) = delete;
    bool held() const { return h_ != nullptr; }

private:
    Win::Handle h_;
};

}  // namespace

const ExportName kChkExports[] = {
    NX_EXPORT_CALL(CalcCheck, 0),
    NX_EXPORT_CALL(VerifyCheck, 0),
    NX_EXPORT_CALL(RegToCheck, 4),
    NX_EXPORT_CALL(KRasSaveChecksumData, 0),
    NX_EXPORT_CALL(InitCNWait, 4),
};
const u32 kNumChkExports = sizeof kChkExports / sizeof kChkExports[0];

// ---- ranges and the rule ------------------------------------------------------------

std::vector<ChkRange> chkRanges() {
    std::vector<ChkRange> out;
    std::shared_lock<std::shared_mutex> lock(gDefcnLock);
    if (area0() == nullptr) return out;
    if (!chkfile::rangesOf(gDefcn.CheckSumTab(), sharedAreaBytes(0), &out)) {
        // A table past what is mapped here: keep the ranges that fit.
        out.clear();
        const u32 mapped = sharedAreaBytes(0);
        for (const s_retain_tab* r = gDefcn.CheckSumTab(); r && r->bValidate == 1; ++r)
            if (r->dwFirstOffset < r->dwLastOffset && r->dwLastOffset <= mapped &&
                (out.empty() || r->dwFirstOffset >= out.back().last))
                out.push_back({r->dwFirstOffset, r->dwLastOffset});
    }
    return out;
}

NXAPI uint32_t CalcCheck(void) { return edgeValue(0, [&]() -> uint32_t { return sumOf(chkRanges()); }); }

u32 ReadRetainCheckSum() {
    const u8* p = storedPtr();
    return p ? getU32(p) : 0;
}

void WriteRetainCheckSum(u32 value) {
    GlobalLock g;
    if (u8* p = storedPtr()) putU32(p, value);
    if (batteryCopy()) VirtualAddress_WriteDword(PagedAddr{gProc.PRam->pCramRetainCheckAddress}, value);
}

void ResetRetainCheckSum() { WriteRetainCheckSum(kChkResetValue); }

NXAPI uint32_t VerifyCheck(void) {
    return edgeValue(1, [&]() -> uint32_t {
        if (proms.cram_compact) return ReadRetainCheckSum() != 0 ? 0 : 1;
        const std::vector<ChkRange> ranges = chkRanges();
        GlobalLock g;
        return ReadRetainCheckSum() == ~sumOf(ranges) ? 0 : 1;
    });
}

NXAPI uint32_t RegToCheck(const s_reg* pReg) {
    return edgeValue(0, [&]() -> uint32_t {
        return pReg != nullptr && (pReg->type & kAttrChksum) != 0 ? 1 : 0;
    });
}

namespace {
std::atomic<ChecksumWatch> gChecksumWatch{nullptr};
}  // namespace

void setChecksumWatch(ChecksumWatch watch) { gChecksumWatch.store(watch, std::memory_order_release); }

void IncrUpdateCheck(u32 newValue, u32 oldValue) {
    if (ChecksumWatch w = gChecksumWatch.load(std::memory_order_acquire)) w(newValue, oldValue);
    if (!chkfile::changesSum(newValue, oldValue)) return;
    s_ram* r = gProc.PRam;
    if (r == nullptr) return;
    GlobalLock g;  // the writers hold it already: this only nests
    ++r->ChksumWriteCount;
    if (u8* p = storedPtr()) {
        const u32 v = chkfile::incrUpdate(getU32(p), newValue, oldValue);
        putU32(p, v);
        if (batteryCopy()) VirtualAddress_WriteDword(PagedAddr{r->pCramRetainCheckAddress}, v);
    }
}

void InitSharedCheckPtr() {
    s_ram* r = gProc.PRam;
    if (r == nullptr) return;
    {
        GlobalLock g;
        r->SharedCheckOffset = 0;
    }
    if (area0() == nullptr) return;
    s_reg reg;
    ClearReg(&reg);
    if (get_reg_by_name("SHCHK", &reg) != 0) return;
    if ((reg.type & kAttrAbsolute) == 0 || (reg.type & (kAttrRetain | kAttrChksum)) != 0) return;
    if (reg.iSharedId != 0 || reg.iSiz != 4 || static_cast<u64>(reg.iOff) + 4 > sharedAreaBytes(0)) return;
    u32 value = kChkResetValue;  // a first start: zeroed data and this value agree
    if (r->pCramRetainCheckAddress != 0 && proms.cram_compact == 0)
        value = VirtualAddress_ReadDword(PagedAddr{r->pCramRetainCheckAddress});
    GlobalLock g;
    r->SharedCheckOffset = reg.iOff + 1;
    putU32(area0() + reg.iOff, value);
}

// ---- verification and save --------------------------------------------------------------

u32 VerifyCheckNoInt(const std::vector<ChkRange>& ranges) {
    if (proms.cram_compact) return ReadRetainCheckSum() != 0 ? 0 : 1;
    for (u32 t = 0; t < kChkVerifyTries; ++t) {
        const u32 before = writeCount();
        const u32 sum = sumOf(ranges);
        if (gVerifyHook) gVerifyHook(gVerifyHookCtx);
        u32 stored, after;
        {
            GlobalLock g;
            stored = ReadRetainCheckSum();
            after = gProc.PRam ? gProc.PRam->ChksumWriteCount : 0;
        }
        if (before == after) return stored == ~sum ? 0 : 1;
    }
    return 1;
}

void chkSetVerifyHook(void (*hook)(void*), void* ctx) {
    gVerifyHook = hook;
    gVerifyHookCtx = ctx;
}

void setPlcFlags(u16 mask) {
    s_reg r;
    ClearReg(&r);
    if (get_reg_by_name("PLCFLAGS", &r) == 0) drive_reg_bit(&r, 0, mask, 1);
}

void raiseShFault() {
    s_reg r;
    ClearReg(&r);
    if (get_reg_by_name("ShFault", &r) != 0) return;
    GlobalLock g;  // read and write as one step against other start-ups' readers
    u32 v = 0;
    if (read_regdword(&r, 0, &v) == 0) write_regdword(&r, 0, v + 1);
}

NXAPI uint32_t KRasSaveChecksumData(void) {
    return edgeCode([&]() -> uint32_t {
        try {
            if (gProc.PrivateCOM_ComunicationChannel != 0)
                return RemoteService(SAVE_CHSUM_VARS, nullptr, 0, nullptr, 0, kChkSaveTimeoutMs);
            const std::vector<ChkRange> ranges = chkRanges();
            if (ranges.empty()) return kErrNotInizializedResource;
            SaveSection section;
            if (!section.held()) return kErrOpenFileError;
            if (VerifyCheckNoInt(ranges) != 0) {
                setPlcFlags(kPlcFlagsChkSaveFault);
                return kErrInvalidChecksumDefinition;
            }
            std::vector<u8> image(4 + static_cast<size_t>(chkfile::rangesBytes(ranges)));
            u8* out = image.data() + 4;
            u32 sum = 0;
            const u8* a = area0();
            for (const ChkRange& r : ranges) {
                for (u32 at = r.first; at < r.last;) {
                    u32 end = (at + kChkBlockBytes) & ~(kChkBlockAlign - 1);
                    if (end <= at) end = at + kChkBlockBytes;
                    if (end > r.last) end = r.last;
                    {
                        GlobalLock g;
                        std::memcpy(out, a + at, end - at);
                    }
                    sum += chkfile::byteSum(out, end - at);
                    out += end - at;
                    at = end;
                }
            }
            putU32(image.data(), ~sum);
            return chkfile::writeRotated(chkFilePath(0), chkFilePath(1), image);
        } catch (...) {
            return kErrInsufficientRamSpace;
        }
    });
}

// ---- load and names ---------------------------------------------------------------------

u32 LoadChecksumData(u32 which) {
    try {
        return loadFile(which, false);
    } catch (...) {
        return kErrInsufficientRamSpace;
    }
}

u32 loadVerifiedChecksumData(u32 which) {
    try {
        return loadFile(which, true);
    } catch (...) {
        return kErrInsufficientRamSpace;
    }
}

bool loadStartChecksumData() {
    try {
        const std::vector<ChkRange> ranges = chkRanges();
        chkfile::removeStaleTemporary(chkFilePath(0));
        chkfile::StartFile a, b;
        const chkfile::StartPick p = chkfile::pickStartFiles(chkFilePath(0), chkFilePath(1),
                                                             chkfile::rangesBytes(ranges),
                                                             proms.cram_compact == 0, &a, &b);
        if (p.which >= 0) applyImage(ranges, p.which == 0 ? a.image : b.image, p.d.header);
        return p.unverified;
    } catch (...) {
        return true;
    }
}

namespace {

// COM/CHKDATA, "NULLO" when missing.
std::string chkFolder() {
    char folder[kChkFolderChars + 1] = {};
    if (envGetStringSized("COM", "CHKDATA", folder, sizeof folder) != 0) return "NULLO";
    return folder;
}

}  // namespace

std::string chkFilePath(int previous) { return chkfile::fileName(chkFolder(), previous != 0); }

bool FindPathSaveParam(char* buffer, u32 bufferBytes, int previous) {
    if (buffer == nullptr || bufferBytes == 0) return false;
    std::string name = chkFolder();
    if (name.empty() || name.back() != '\\') name += '\\';
    name += previous ? "ChkDatb.bin" : "ChkData.bin";
    if (name.size() + 1 > bufferBytes) {
        buffer[0] = 0;
        return false;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}
