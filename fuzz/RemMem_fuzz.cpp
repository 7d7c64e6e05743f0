// Fuzz target of the remote memory protocol: the server core answering an
// arbitrary request over a small memory image (plain copies, as the CN stand-in
// serves), and the clients' check of an arbitrary reply to a read.
// The server must never read the request past its length, write the reply past
// its capacity or the image past its end; the check must never let a reply's
// data reach past the reply.
#include "MemPacket.h"

#include <cstring>
#include <vector>

namespace {

constexpr u32 kImageBase = 0x1000;
constexpr u32 kImageBytes = 4096;
constexpr u32 kCapacity = 995;  // the largest payload of one packet

u8* resolveImage(void* ctx, u32 address, u64 bytes) {
    auto* image = static_cast<std::vector<u8>*>(ctx);
    if (address < kImageBase) return nullptr;
    const u64 offset = address - kImageBase;
    if (offset + bytes > image->size()) return nullptr;
    return image->data() + offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1) return 0;
    // The server core on a request of at most one packet.
    {
        std::vector<u8> image(kImageBytes, 0x5A);
        const MemSpace space {resolveImage, &image, false};
        const u32 length = static_cast<u32>(size > kCapacity ? kCapacity : size);
        std::vector<u8> pkt(data, data + length);  // exactly the request: ASan sees any read past it
        pkt.resize(kCapacity);
        const u32 reply = memServe(pkt.data(), length, kCapacity, space);
        if (reply > kCapacity) __builtin_trap();
    }
    // The clients' check of a reply to a read of some elements.
    {
        const u8 op = data[0] & 1 ? kMemOpRead : kMemOpMultiRead;
        const u16 ds = memEncodeDataSize(1 + data[0] % 300, 4);
        const u32 want = memDataBytes(ds);
        std::vector<u8> reply(data + 1, data + size);
        const u8* out = nullptr;
        if (memCheckReply(reply.data(), static_cast<u32>(reply.size()), op, ds, want, &out) == 0 && out) {
            if (out < reply.data() || out + want > reply.data() + reply.size()) __builtin_trap();
        }
    }
    return 0;
}
