// Fuzz target: PLC symbol texts as the PLC runtime passes them while it
// compiles, over the PLC fixture definition: _PlcGetSymInfo (with and
// without the retain flag) and _PlcPathInfo. Checks that a described symbol
// lies inside the image with a size of 1 to 8, that the writer names are
// the writers' own, and that the path information ends both arrays with -1
// within the room the caller provides and never writes past it.
#include "Defcn.h"
#include "Plc_rfsh.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool writerName(const char* s) {
    if (s == nullptr) return true;
    static const char* const kNames[] = {"__PlcWriteCheckSumVal@24", "__PlcSetCheckSumVal@24",
                                         "__PlcResetCheckSumVal@24", "__PlcWriteCheckSumDouble@28",
                                         "__PlcWriteRetainVal@24",   "__PlcSetRetainVal@24",
                                         "__PlcResetRetainVal@24",   "__PlcWriteRetainDouble@28"};
    for (const char* n : kNames)
        if (std::strcmp(n, s) == 0) return true;
    return false;
}

constexpr long kGuard = 0x5A5A5A5A;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = [] {
        gDefcn.printRangeCounts = false;
        if (defcnCompileFile(NX_PLC_FUZZ_DEF, false) != 0) return false;
        // The image limit is what the symbol information reads of the shared area.
        static auto ram = std::make_unique<s_ram>();
        ram->MaxImageOffSet = gDefcn.maxImageOffSet;
        ram->MaxRamSharedOffSet = gDefcn.maxRamSharedOffSet;
        gProc.PRam = ram.get();
        return gDefcn.maxImageOffSet != 0;
    }();
    check(init);
    if (size > 400) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (u32 flags : {0u, 1u}) {
        s_info info{};
        if (_PlcGetSymInfo(text.c_str(), &info, flags) == 0) {
            check(info.iSize >= 1 && info.iSize <= 8);
            check(info.iOff >= 0 && static_cast<u64>(info.iOff) < gDefcn.maxImageOffSet);
            check(info.iArrayFlag == 0 || info.iArrayFlag == 1);
            check(info.iBaseReg >= 0 && info.iBaseReg <= gDefcn.NPathRegs);
            check(info.DirectReadFunc == nullptr);
            check(writerName(info.DirectWriteFunc) && writerName(info.DirectSetFunc) &&
                  writerName(info.DirectResetFunc));
            check((info.DirectWriteFunc != nullptr) == (info.LPar2 != 0));
            std::free(info.DirectWriteFunc);
            std::free(info.DirectSetFunc);
            std::free(info.DirectResetFunc);
        }
    }
    // The room the caller provides: 4 per component + 1, 12 per register + 1.
    size_t components = 1;
    for (char c : text) components += c == '.';
    const size_t regRoom = 4 * components + 1, baseRoom = 12 * (static_cast<size_t>(_PlcGetMaxRegs())) + 1;
    std::vector<long> regs(regRoom + 8, kGuard), bases(baseRoom + 8, kGuard);
    if (_PlcPathInfo(text.c_str(), regs.data(), bases.data()) == 0) {
        size_t n = 0;
        while (n < regRoom && regs[n] != -1) ++n;
        check(n < regRoom && n % 4 == 0 && n > 0);
        size_t m = 0;
        while (m < baseRoom && bases[m] != -1) ++m;
        check(m < baseRoom);
    }
    for (size_t i = regRoom; i < regs.size(); ++i) check(regs[i] == kGuard);
    for (size_t i = baseRoom; i < bases.size(); ++i) check(bases[i] == kGuard);
    return 0;
}
