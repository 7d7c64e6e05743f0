// libFuzzer target of the service-specific replies of the CN: the I/O table
// (count and entries), the key rows and the jumper mask, the system-error
// ring's next slot, and the replies to asynchronous register requests (single
// and multiple, read and write). The first byte picks the call, the rest is
// the reply the scripted CN gives to every request of it. Each call must end
// with a code, keep its results inside the caller's room (the I/O table's
// 2,048 entries, a slot inside the ring) and give every packet back.
#include "Iotab.h"
#include "RegRemote.h"
#include "SysErr.h"
#include "support/ScriptedCn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using fuzzcn::Fenced;

constexpr u32 kRegBase = 0x20000;
constexpr u32 kAsyncRequests = 10;

bool init() {
    fuzzcn::start("cnreply");
    bImComClient = 1;
    gProc.PRam->dwRemoteDefcnSharedAddress = kRegBase;
    return true;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// A call of the set-up that must succeed: its code on stderr when it does not.
void want(u32 code, const char* what) {
    if (code == 0) return;
    std::fprintf(stderr, "%s: %u\n", what, code);
    std::abort();
}

s_reg reg(u32 size) {
    s_reg r{};
    r.type = 0x1000;
    r.iMax = 999;
    r.iSiz = size;
    r.iOff = 16;
    return r;
}

// A request on a fresh asynchronous channel and its response; the channel is
// freed after (its queued replies go back to the pool).
void async(u8 how) {
    u32 h = 0;
    want(GetAsyncChannel(&h, kAsyncRequests), "asynchronous channel");
    const u32 size = 1u << (how >> 3 & 3);
    s_reg r = reg(size);
    const u32 count = 1 + (how >> 5 & 7) * 90u;
    switch (how & 3) {
    case 0: {
        // Nothing written past the room given (the fence behind a short room).
        auto out = std::make_unique<Fenced<u8[4000]>>();
        const u32 room = (how & 4) ? 4000 : count * size / 2;
        u8* const at = out->value + (4000 - room);
        u32 n = 0xDEAD;
        if (ReadRegRequest(h, &r, 0, count) == 0) ReadRegResponse(h, room, &n, at);
        out->check();
        break;
    }
    case 1: {
        std::vector<u8> data(count * size, 0x3C);
        u32 n = 0;
        if (WriteRegRequest(h, &r, 0, count, data.data()) == 0) WriteRegResponse(h, &n);
        break;
    }
    default: {
        s_reg regs[3] = {reg(1), reg(4), reg(8)};
        Fenced<u8[1]> v0;
        Fenced<u32> v1;
        Fenced<double> v2;
        s_rwmulti m[3] = {{&regs[0], 1, v0.value}, {&regs[1], 2, &v1.value}, {&regs[2], 3, &v2.value}};
        u32 regErr = 0;
        const u32 n = 1 + (how >> 2 & 1) + (how >> 3 & 1);
        if ((how & 3) == 2) {
            if (ReadMultiRegRequest(h, n, m, &regErr) == 0) ReadMultiRegResponse(h, n, m, &regErr);
        } else if (WriteMultiRegRequest(h, n, m, &regErr) == 0) {
            WriteMultiRegResponse(h);
        }
        check(regErr < n || regErr == 0);
        v0.check();
        v1.check();
        v2.check();
        break;
    }
    }
    want(FreeAsyncChannel(h), "free asynchronous channel");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool ready = init();
    (void)ready;
    if (size == 0) return 0;
    fuzzcn::setReply(data + 1, size - 1);
    // Bits 0-1 the call, bit 2 an asynchronous register call (then bits 0-7
    // pick its kind, room, element size and count).
    const u8 op = data[0];
    switch (op & 4 ? 4 : op & 3) {
    case 0: {
        u16 n = 0xFFFF;
        if (GetRemoteNumIO(&n) == 0) check(n <= kMaxIos);
        break;
    }
    case 1: {
        auto table = std::make_unique<Fenced<s_io_user_tab[kMaxIos]>>();
        if (GetRemoteIORedir(table->value) == 0) {
            for (const s_io_user_tab& e : table->value)
                check(std::memchr(e.user_name, 0, sizeof e.user_name) != nullptr);
        }
        table->check();
        break;
    }
    case 2: {
        Fenced<u8[16]> rows;  // the 16 key rows
        Fenced<u8> mask;
        ReadRemoteSoftkey(rows.value);
        ReadRemoteJumper(&mask.value);
        rows.check();
        mask.check();
        break;
    }
    case 3: {
        ConnectSysErrHand();
        const int slot = IncSystemErrorMessage();
        check(slot >= 0);
        break;
    }
    default: async(static_cast<u8>((op & 3) | (op >> 1 & ~3u))); break;
    }
    fuzzcn::checkPoolWhole();
    return 0;
}
