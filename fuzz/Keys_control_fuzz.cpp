// Fuzz target of boardsim's operator-panel control lines and of the board
// model they drive: every input is cut into lines, each answered by the keys
// side's parser (key rows, converter timing, type bytes, the memory-key
// device); then the PC's side reads every key row through the select
// register, runs a conversion on each channel and asks the memory-key device
// for each row and the filter mask, so whatever the lines left is read back.
// The window lives in a namespace of the target's own.
#include "Hardware.h"
#include "boardsim.h"
#include "support/BoardsimFuzz.h"

#include "Win32.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boardfuzz::createWindow("keysfuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool taken = boardfuzz::forEachLine(data, size, [](const std::string& line) {
        std::string reply;
        if (boardsim::keysCommand(line, &reply) && reply.rfind("ok", 0) != 0 && reply.rfind("error", 0) != 0)
            std::abort();  // every line of ours gets "ok ..." or "error ..."
    });
    if (!taken) return 0;
    Hw::withKeyModel([](Hw::KeyModel& k) {
        if (k.analogDelayReads > 64) k.analogDelayReads = 64;
    });
    u8 rows[Hw::kKeyRows] = {};
    Hw::withKeyModel([&](Hw::KeyModel& k) {
        for (u32 r = 0; r < Hw::kKeyRows; ++r) rows[r] = k.rows[r];
    });
    for (u32 r = 0; r < 8; ++r) {
        Hw::write8(Hw::kLrbPhys + 0x30, static_cast<u8>(1u << r));
        (void)Hw::read8(Hw::kLrbPhys + 0x30);
        if (Hw::read8(Hw::kLrbPhys + 0x30) != rows[r]) std::abort();  // the second read is the row
        Hw::write8(Hw::kLrbPhys + 0x30, 0);
    }
    for (u8 ch = 0; ch < 2; ++ch) {
        Hw::write8(Hw::kLrbPhys + 0x2B, ch);
        Hw::write8(Hw::kLrbPhys + 0x2A, 0);
        for (int i = 0; i < 64; ++i) (void)Hw::read8(Hw::kLrbPhys + 0x27);
        (void)Hw::read8(Hw::kLrbPhys + 0x2A);
    }
    u32 v = 0, st = 0;
    for (u32 r = 0; r < 17; ++r)
        if (Hw::memKeyCall(1, r, &v, &st) && r < Hw::kKeyRows && (v & 0xFF) != rows[r]) std::abort();
    (void)Hw::memKeyCall(4, 0, &v, &st);
    if (st == Hw::kMemKeyStatusOk && v > 15) std::abort();
    return 0;
}
