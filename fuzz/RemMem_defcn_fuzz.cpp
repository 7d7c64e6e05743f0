// Fuzz target of the definitions taken from the CN: the service-8 reply of
// any length, then the fetch of the CN's text with a CN whose chunks are
// scripted by the input (any byte count, 0 and more than asked included, any
// bytes, NUL or none). The fetch must end (no loop on empty chunks), never
// write past the text's announced length, and on success hold a NUL-ended text.
#include "Defcnsrv_remote.h"
#include "Defcn.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Script {
    const u8* data;
    size_t size;
    size_t at;
    u32 calls;
};

u32 scriptedRead(void* ctx, u32, u32 bytes, u8* out, u16* got) {
    auto* s = static_cast<Script*>(ctx);
    if (++s->calls > 100000) std::abort();  // the fetch must end
    if (s->at >= s->size) return 4102;       // the CN says nothing more
    const u8 k = s->data[s->at++];
    if (k == 0xFF) return 4105;               // an error reply
    const u32 n = k % (bytes + 2);            // 0 .. bytes + 1
    const u32 copy = n <= bytes ? n : bytes;  // a reader never writes past its request
    for (u32 i = 0; i < copy; ++i) out[i] = s->at < s->size ? s->data[s->at++] : 0;
    *got = static_cast<u16>(n);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1) return 0;
    const u32 replyLength = data[0] % 25;
    if (size < 1 + replyLength) return 0;
    u32 info[5];
    const u32 e = defcnInfoFromReply(data + 1, replyLength, info);
    if (e != 0) {
        for (u32 v : info)
            if (v != 0) std::abort();
        return 0;
    }
    const u32 length = info[1] % 300000;  // past 200,000 must be refused before any read
    const u32 chunk = info[2] % 1100;
    Script s{data + 1 + replyLength, size - 1 - replyLength, 0, 0};
    std::vector<char> text(length <= kDefcnMaxText ? length : 1, 0);
    u32 sum = 0;
    int lines = 0;
    const u32 r = defcnFetchText(info[0], length, chunk, scriptedRead, &s, text.data(), &sum, &lines);
    if (length > kDefcnMaxText && (r != 4107 || s.calls != 0)) std::abort();
    if (r == 0 && std::memchr(text.data(), 0, text.size()) == nullptr) std::abort();
    return 0;
}
