// Fuzz target of the parallel link's receivers, over in-memory ports with a
// virtual clock. The first input byte picks the road:
//   even: the rest is the line bytes a CN sends (nibble by nibble, with the
//         handshake): the PC's frame receiver must match a plain reference
//         decoder, and the CN's unframer gets the same bytes from the PC and
//         may only hand over frames whose size field fits what it received;
//   odd:  the rest is what the PC reads from the status port, read by read
//         (any nibble, any handshake line), followed by a cooperating CN: the
//         receiver must end, store at most its room, and report a frame only
//         with a good size field.
#include "LptFakePort.h"

#include <cstdlib>
#include <cstring>

using namespace lpttest;

namespace {

struct Expect {
    Lpt::RxStatus status;
    std::vector<u8> frame;
};

// The receiver's rules, written plainly over the whole line (after the input
// the CN sends zero bytes).
Expect reference(const u8* line, size_t n) {
    std::vector<u8> buf;
    bool escape = false;
    u32 zeros = 0;
    for (size_t i = 0;; ++i) {
        const u8 b = i < n ? line[i] : 0;
        if (b == 0) {
            if (++zeros > Lpt::kZeroLimit) return {Lpt::RxStatus::kZeroLimit, {}};
        } else {
            zeros = 0;
        }
        if (b == 0xF0) {
            escape = true;
            continue;
        }
        if (b == 0xF1) {
            escape = false;
            buf.clear();
            continue;
        }
        if (b == 0xF2) {
            if (buf.size() < 6) return {Lpt::RxStatus::kBadFrame, {}};
            const u32 size = static_cast<u32>(buf[2] | (buf[3] << 8)) & 0x3FF;
            if (size < 6 || size > 1006 || size > buf.size()) return {Lpt::RxStatus::kBadFrame, {}};
            return {Lpt::RxStatus::kFrame, std::vector<u8>(buf.begin(), buf.begin() + size)};
        }
        u8 d = b;
        if (escape && (b == 0 || b == 1 || b == 2 || b == 5)) d = static_cast<u8>(b + 0xF0);
        escape = false;
        if (buf.size() < 1006) buf.push_back(d);
    }
}

void pcReceivesLine(const u8* line, size_t n) {
    FakePort f;
    RawCn cn(f);
    cn.out.assign(line, line + n);
    u8 buf[Lpt::kFrameRoom];
    u32 size = 0;
    const Lpt::RxStatus s = Lpt::receiveFrame(f.pc(), buf, &size);
    const Expect e = reference(line, n);
    if (s != e.status) std::abort();
    if (s == Lpt::RxStatus::kFrame) {
        if (size != e.frame.size() || std::memcmp(buf, e.frame.data(), size) != 0) std::abort();
    } else if (size != 0) {
        std::abort();
    }
}

void cnReceivesLine(const u8* line, size_t n) {
    FakePort f;
    struct Sink {
        u32 frames = 0;
    } sink;
    Lpt::CnPeer::Link link{&sink,
                           [](void* c, const u8* fr, u32 size) {
                               if (size < Lpt::kFrameMin || size > Lpt::kFrameRoom) std::abort();
                               if ((static_cast<u32>(fr[2] | (fr[3] << 8)) & 0x3FF) != size) std::abort();
                               ++static_cast<Sink*>(c)->frames;
                           },
                           [](void*, u8* buf) {
                               std::memset(buf, 0x5A, 8);
                               buf[2] = 8;
                               buf[3] = 0;
                               return 8u;
                           }};
    Lpt::CnPeer cn(f.peer(), link);
    cn.reset();
    f.peerStep = [&cn] { cn.poll(); };
    const auto io = f.pc();
    for (size_t i = 0; i < n; ++i) {
        if (cn.transmitting()) {
            // A request was answered: read the answer, as the PC would.
            u8 buf[Lpt::kFrameRoom];
            u32 size = 0;
            if (Lpt::receiveFrame(io, buf, &size) != Lpt::RxStatus::kFrame || size != 8) std::abort();
        }
        if (Lpt::PhysTxByte(io, line[i]) != 0) std::abort();
    }
    if (cn.counters.frames != sink.frames) std::abort();
}

void pcReadsStatus(const u8* reads, size_t n) {
    FakePort f;
    RawCn cn(f);  // takes over once the input is used up
    size_t at = 0;
    f.statusFilter = [&](u8 s) { return at < n ? reads[at++] : s; };
    u8 buf[Lpt::kFrameRoom + 16];
    std::memset(buf + Lpt::kFrameRoom, 0xEE, 16);
    u32 size = 0;
    const Lpt::RxStatus s = Lpt::receiveFrame(f.pc(), buf, &size);
    for (u32 i = 0; i < 16; ++i)
        if (buf[Lpt::kFrameRoom + i] != 0xEE) std::abort();
    if (s == Lpt::RxStatus::kFrame) {
        if (size < Lpt::kFrameMin || size > Lpt::kFrameRoom) std::abort();
        if ((static_cast<u32>(buf[2] | (buf[3] << 8)) & 0x3FF) != size) std::abort();
    } else if (size != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const u8* rest = data + 1;
    const size_t n = size - 1;
    if ((data[0] & 1) == 0) {
        pcReceivesLine(rest, n);
        cnReceivesLine(rest, n);
    } else {
        pcReadsStatus(rest, n);
    }
    return 0;
}
