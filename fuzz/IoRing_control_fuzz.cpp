// Fuzz target of boardsim's ring control lines and of the ring register model
// they configure: every input is cut into lines, each answered by the ring
// side's parser; then a few ring transactions run on the window (bounded
// polls), so any node table, fault or latency the lines left is exercised.
// The window lives in a namespace of the target's own.
#include "boardsim.h"
#include "support/BoardsimFuzz.h"

#include "Win32.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

u16 transaction(u16 data, u16 address) {
    constexpr u32 lrb = Hw::kLrbPhys;
    for (int i = 0; i < 64 && !(Hw::read16(lrb + 0x1E) & 1); ++i) {
    }
    Hw::write16(lrb + 0x1C, data);
    Hw::write16(lrb + 0x1E, address);
    for (int i = 0; i < 64; ++i) {
        const u16 st = Hw::read16(lrb + 0x1E);
        if (st & 1) return static_cast<u16>(st ^ Hw::read16(lrb + 0x1C));
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boardfuzz::createWindow("iofuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    u16 mix = 0;
    const bool taken = boardfuzz::forEachLine(data, size, [&mix](const std::string& line) {
        std::string reply;
        if (boardsim::ringCommand(line, &reply) && reply.empty()) std::abort();
        for (char c : reply) mix = static_cast<u16>(mix * 31 + static_cast<u8>(c));
    });
    if (!taken) return 0;
    for (u16 a : {static_cast<u16>(0x0203), mix, static_cast<u16>(mix | 0x4000), static_cast<u16>(mix | 0x0700)})
        (void)transaction(mix, a);
    // Each input starts from a fresh board.
    Hw::withModel([](Hw::RingModel& m) { m = Hw::RingModel{}; m.lastStatus = 1; });
    return 0;
}
