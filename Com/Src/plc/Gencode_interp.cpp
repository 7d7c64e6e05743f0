// The interpreter backend of the refresh code generator: runs a buffer's step
// list with the behaviour of the native code (same chunks, same copies in the
// same order, 8-byte elements moved with one 8-byte load and store).
//
// Callers: Gencode.cpp (runChunk on an interpreter buffer), when executable
// memory is refused or NX_PLC_INTERPRETER=1, and the tests.
// How often: once per slow ring transaction and for the rest of each pass.
// Never: run past the buffer's last end; copy a size other than 1, 2, 4, 8.
#include "GencodeInternal.h"

#include <cstring>
#include <functional>

namespace Gencode::detail {
namespace {

// One element through a register of its width, like the native copy.
template <class T>
inline void moveOne(u8* dst, const u8* src) {
    T v;
    __builtin_memcpy(&v, src, sizeof v);
    __builtin_memcpy(dst, &v, sizeof v);
}

template <class T>
inline void moveRun(u8* dst, const u8* src, u32 n) {
    for (u32 i = 0; i < n; ++i) moveOne<T>(dst + static_cast<std::size_t>(i) * sizeof(T), src + static_cast<std::size_t>(i) * sizeof(T));
}

[[gnu::always_inline]] inline void copy(const Step& s, u32 n) {
    switch (s.size) {
    case 1: std::memcpy(s.dst, s.src, n); break;  // areas never overlap
    case 2: moveRun<u16>(s.dst, s.src, n); break;
    case 4: moveRun<u32>(s.dst, s.src, n); break;
    case 8: moveRun<u64>(s.dst, s.src, n); break;
    default: break;
    }
}

}  // namespace

Chunk runInterpreted(const Buffer& b, Chunk chunk) {
    const Step* first = b.steps.data();
    const Step* end = first + b.steps.size();
    const Step* s = static_cast<const Step*>(chunk);
    if (std::less<const Step*>()(s, first) || !std::less<const Step*>()(s, end)) return nullptr;
    for (; s != end; ++s) {
        switch (s->op) {
        case Op::kCopy: copy(*s, 1); break;
        case Op::kRun: copy(*s, s->n); break;
        case Op::kSave:
        case Op::kRestore: break;
        case Op::kPage:
            if (b.selectPage != nullptr) b.selectPage(s->n);
            break;
        case Op::kChunkEnd: return s + 1;
        case Op::kLastEnd: return nullptr;
        }
    }
    return nullptr;
}

}  // namespace Gencode::detail
