// libFuzzer target of the data link's receive path. The input is a sequence
// of records: u8 flags, u16 length, then that many frame bytes. Each frame is
// checked on its own (checkReceivedFrame must stay inside the buffer), then
// handed to an engine through a transport, sealed with a right CRC when flag
// bit 0 is set (so the checks past the CRC are reached), and the engine steps;
// flag bit 1 moves the clock past every time-out. After the input the engine
// must hold no packet it cannot account for and keep its invariants. Bit 6
// of the first byte turns on the judging of a peer out of step.
#include "DataLink.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

struct Clock final : DlClock {
    u32 t = 5000;
    u32 now() override { return t; }
};

struct Sink final : DlChannelSink {
    DataLinkEngine* e = nullptr;
    DlPool* pool = nullptr;
    u32 deliver(u8* h, u32) override {
        if (h[-2] >= kNumChannels) std::abort();  // a bad channel byte reached the channel layer
        pool->release(e->offsetOfHandle(h));
        return 0;
    }
    bool takeTxCredit(u32) override { return true; }
    void giveTxCredit(u32 ch) override {
        if (ch >= kNumChannels) std::abort();
    }
    void setLiveTimeout(u32 ch, u32) override {
        if (ch >= kNumChannels) std::abort();
    }
    void setChannelsError(i32, u32) override {}
    void setComErrorCode(u32) override {}
};

std::deque<std::vector<u8>> gIn;

u32 ctrl(Driver*, i32* pb) {
    *pb = 1;
    return gIn.empty() ? 0 : 1;
}
u32 rd(Driver*, TS_FRAME* f, u32* n) {
    *n = 0;
    if (gIn.empty()) return 1;
    std::memcpy(f->Bytes, gIn.front().data(), gIn.front().size());
    *n = static_cast<u32>(gIn.front().size());
    gIn.pop_front();
    return 0;
}
u32 wr(Driver*, const TS_FRAME* f, u32* n) {
    *n = frameSize(f->Bytes);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gIn.clear();
    Clock clock;
    static DlLocalPool pool;  // reused: a fresh one per input costs more than the input
    pool.reset();
    Sink sink;
    Driver drv = makeDriver("", 0, 300, 995, {.DevCtrl = ctrl, .DevRead = rd, .DevWrite = wr});
    DlContext ctx{pool.base(), &drv, &pool, &sink, &pool, &clock};
    DlConfig cfg;
    cfg.initSync = size > 0 && (data[0] & 0x80);
    cfg.version = size > 0 ? static_cast<u8>(data[0] & 3) : 3;
    cfg.recoverPeerReset = size > 0 && (data[0] & 0x40);  // the library's judging of the peer's acks
    cfg.openLogs = false;
    DataLinkEngine eng(ctx, cfg);
    sink.e = &eng;
    sink.pool = &pool;
    eng.start();
    eng.AllocTxQueue(1, 8, nullptr);
    eng.AllocTxQueue(59, 8, nullptr);
    size_t at = size > 0 ? 1 : 0;
    u32 tag = 0;
    while (at + 3 <= size) {
        const u8 flags = data[at];
        u32 len = static_cast<u32>(data[at + 1] | (data[at + 2] << 8)) % (kFrameMaxBytes + 1);
        at += 3;
        if (len > size - at) len = static_cast<u32>(size - at);
        std::vector<u8> f(data + at, data + at + len);
        at += len;
        // The check alone, on a frame-sized copy.
        TS_FRAME copy{};
        if (!f.empty()) std::memcpy(copy.Bytes, f.data(), f.size());  // an empty record has no bytes to copy
        if ((flags & 1) && f.size() >= 4) {
            sealFrame(&copy);
            f.assign(copy.Bytes, copy.Bytes + f.size());
        }
        TS_FRAME probe = copy;
        const RxCheck c = checkReceivedFrame(&probe, 3);
        if (c.event == kRxFrameArr && frameInst(probe.Bytes) >= kNumChannels) std::abort();
        if (f.empty()) continue;
        gIn.push_back(f);
        if (flags & 4) {
            // Something of ours to send, so acks and naks meet a live window.
            const u32 off = pool.take();
            if (off) {
                s_packet* p = eng.packet(off);
                framePutU16(p->data + 7, 8);
                p->data[9] = 1;
                p->data[10] = 1;
                std::memcpy(p->data + 11, &tag, 4);
                ++tag;
                eng.QueueTxPacket((flags & 8) ? 59 : 1, off);
            }
        }
        for (int k = 0; k < 3; ++k) eng.DataLink();
        clock.t += (flags & 2) ? 400 : 1;
    }
    for (int k = 0; k < 20; ++k) {
        eng.DataLink();
        clock.t += 50;
    }
    if (!eng.checkInvariants().empty()) std::abort();
    if (pool.badReleases() != 0) std::abort();
    if (pool.freeCount() + eng.packetsHeld() != kNumPackets) std::abort();
    return 0;
}
