// libFuzzer target of the CN stand-in's service dispatcher: any request
// payload, with any room for the reply, is answered within that room (or
// refused), never reads past the request and never writes past the room. A
// first byte with bit 7 set makes the rest a control line instead (faults that
// would stall the run, the delays, are left out).
#include "cnsim_kras.h"
#include "cnsim_mem.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool ready = [] {
        cnsim::memSetImage(cnsim::kMemDefaultBase, 0x1000);
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    if (data[0] & 0x80) {
        std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
        if (line.find("delay") != std::string::npos) return 0;
        std::string answer;
        cnsim::krasCommand(line, &answer);
        return 0;
    }
    const u32 capacity = 1 + (static_cast<u32>(data[0]) << 8 | data[1]) % kMaxPacketPayload;
    const u32 length = static_cast<u32>(size - 2 > capacity ? capacity : size - 2);
    // The request sits at the start of an exact-size heap block: a read or
    // write past the room is caught by the sanitizer.
    std::vector<u8> room(data + 2, data + 2 + length);
    room.resize(capacity);
    u32 replyLength = 0, code = 0;
    bool silent = false;
    if (cnsim::krasDecode(room.data(), length, capacity, &replyLength, &code, &silent) != 0) return 0;
    if (replyLength > capacity) std::abort();
    if (!silent && replyLength < 2) std::abort();
    if (code != 0 && (replyLength != 6 || !(room[1] & 0x80))) std::abort();
    return 0;
}
