// The CN stand-in's slot counter of the system-error ring (see
// cnsim_syserr.h).
//
// Callers: the CN's data-link thread (serveIncSystemErrorMessage, once per
// request), the control thread (syserrCommand).
// Never: answer more than the 4-byte slot; hand out a slot outside the ring.
#include "cnsim_syserr.h"

#include "Defcn.h"
#include "Kras.h"

#include <mutex>
#include <sstream>

namespace cnsim {

namespace {

std::mutex gLock;
u32 gNext = 0;
u32 gLengthOverride = 0;  // 0: from the definitions

// The ring length: the override, else the highest index of "cnerr" in the
// CN's definitions (its last element takes no counted slot); 0 without one.
u32 ringLength() {
    if (gLengthOverride != 0) return gLengthOverride;
    u16 offType = 0, memType = 0;
    long off = 0, siz = 0;
    u32 max = 0;
    int baseReg = 0;
    if (GetOffset("cnerr", &offType, &off, &siz, &max, &memType, &baseReg) != 0) return 0;
    return max;
}

}  // namespace

u32 serveIncSystemErrorMessage(KrasCall& c) {
    if (c.replyCapacity < 4) return kErrInvalidDataLength;
    std::lock_guard<std::mutex> g(gLock);
    const u32 length = ringLength();
    if (length == 0) return kErrResNotFound;  // this CN has no ring
    if (gNext >= length) gNext = 0;
    const u32 slot = gNext++;
    if (gNext >= length) gNext = 0;
    for (int i = 0; i < 4; ++i) c.reply[i] = static_cast<u8>(slot >> (8 * i));
    c.replyLength = 4;
    return 0;
}

bool syserrCommand(const std::string& line, std::string* answer) {
    std::istringstream in(line);
    std::string cmd, what;
    in >> cmd >> what;
    if (cmd != "syserr") return false;
    std::lock_guard<std::mutex> g(gLock);
    if (what == "get") {
        *answer = "ok next " + std::to_string(gNext) + " length " + std::to_string(ringLength());
        return true;
    }
    unsigned long v = 0;
    if (!(in >> v) || v > 0xFFFFFFFFul) {
        *answer = "error syserr needs a number";
        return true;
    }
    if (what == "length") gLengthOverride = static_cast<u32>(v);
    else if (what == "next") gNext = static_cast<u32>(v);
    else {
        *answer = "error unknown syserr command";
        return true;
    }
    *answer = "ok";
    return true;
}

}  // namespace cnsim
