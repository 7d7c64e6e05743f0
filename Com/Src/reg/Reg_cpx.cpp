// Structure-path calls: a member of an element of a shared structure reached
// by a path of descriptors with an index at every step (root, index, member,
// index, ..., null), folded into one absolute descriptor on which the user
// register call of the same meaning runs at element 0. ConvToAbsoluteReg
// hands the folded descriptor back instead. Each call also exists under an
// RF_ name, which is the same function.
//
// Callers: programs, the system-error ring (its text and code members); any
// thread, many times a cycle.
//
// Invariants:
//  1. Only the root may be absolute; a null root, an absolute member or a
//     path longer than kMaxPathSteps gives 4101; an index above its step's
//     highest gives 4105. A failing walk reads and writes nothing.
//  2. The folded descriptor: a copy of the last step with iOff the sum over
//     all steps of (iOff + iSiz * index), iBaseReg 0, the last type OR 0x1000
//     OR the RETAIN and CHKSUM bits of every step, and iMax lowered by the
//     last index, so that no string or buffer transfer runs past the member.
//  3. Its check word is recomputed only by ConvToAbsoluteReg.
// Never: read an argument beyond the terminating null of the path and the
// call's own arguments.
#include "Edge.h"
#include "RegTable.h"
#include "Vars.h"

#include <cstdarg>

namespace {

constexpr u16 kRegAbsolute = 0x1000;
constexpr u16 kRegRetainChksum = 0x6000;
constexpr u32 kMaxPathSteps = 32;

// The type a value of T travels as through "...".
template <class T>
struct Promoted {
    using type = T;
};
template <>
struct Promoted<u8> {
    using type = int;
};
template <>
struct Promoted<u16> {
    using type = int;
};

// Walks the path after the root (invariant 1) and folds it (invariant 2).
u32 foldPath(const s_reg* root, va_list& ap, s_reg* folded) {
    if (root == nullptr || !(root->type & kRegAbsolute)) return kErrInvalidResourceType;
    u64 offset = 0;
    u16 bits = 0;
    u32 lastIndex = 0;
    const s_reg* cur = root;
    s_reg last{};
    for (u32 step = 0; cur != nullptr; ++step) {
        if (step >= kMaxPathSteps) return kErrInvalidResourceType;
        if (step > 0 && (cur->type & kRegAbsolute)) return kErrInvalidResourceType;
        const u32 index = static_cast<u16>(va_arg(ap, int));
        if (index > cur->iMax) return kErrInvalidResourceOffset;
        bits |= cur->type & kRegRetainChksum;
        offset += cur->iOff + static_cast<u64>(cur->iSiz) * index;
        CopyReg(cur, &last);
        lastIndex = index;
        cur = va_arg(ap, const s_reg*);
    }
    if (offset > 0xFFFFFFFFu) return kErrInvalidResourceOffset;
    *folded = last;
    folded->iOff = static_cast<u32>(offset);
    folded->iBaseReg = 0;
    folded->type = static_cast<u16>(last.type | kRegAbsolute | bits);
    folded->iMax = last.iMax - lastIndex;
    return 0;
}

// Runs body(folded descriptor, the call's own arguments) after the walk, at
// the C edge (the argument list is started and ended outside the guard).
#define NX_CPX_BEGIN(root)                           \
    va_list ap;                                      \
    va_start(ap, root);                              \
    const u32 result = edgeCode([&]() -> u32 {       \
        s_reg f;                                     \
        u32 e = foldPath(root, ap, &f);              \
        if (e == 0) {
#define NX_CPX_END \
        }          \
        return e;  \
    });            \
    va_end(ap);    \
    return result;

}  // namespace

#define NX_CPX_TYPED(lower, Camel, T, N)                                              \
    NXAPI uint32_t read_cpxreg##lower(s_reg* pvReg, ...) {                            \
        NX_CPX_BEGIN(pvReg)                                                           \
        T* out = va_arg(ap, T*);                                                      \
        e = read_reg##lower(&f, 0, out);                                              \
        NX_CPX_END                                                                    \
    }                                                                                 \
    NXAPI uint32_t write_cpxreg##lower(s_reg* pvReg, ...) {                           \
        NX_CPX_BEGIN(pvReg)                                                           \
        const T value = static_cast<T>(va_arg(ap, typename Promoted<T>::type));       \
        e = write_reg##lower(&f, 0, value);                                           \
        NX_CPX_END                                                                    \
    }
NX_REG_WIDTHS(NX_CPX_TYPED)
#undef NX_CPX_TYPED

#define NX_CPX_BIT(lower, Camel, T, N)                                                \
    NXAPI uint32_t write_cpxreg##lower##_bit(s_reg* pvReg, ...) {                     \
        NX_CPX_BEGIN(pvReg)                                                           \
        const T mask = static_cast<T>(va_arg(ap, typename Promoted<T>::type));        \
        const u8 type = static_cast<u8>(va_arg(ap, int));                             \
        e = write_reg##lower##_bit(&f, 0, mask, type);                                \
        NX_CPX_END                                                                    \
    }
NX_REG_BIT_WIDTHS(NX_CPX_BIT)
#undef NX_CPX_BIT

NXAPI uint32_t test_cpxreg_bit(s_reg* pvReg, ...) {
    NX_CPX_BEGIN(pvReg)
    const u32 mask = va_arg(ap, u32);
    u8* out = va_arg(ap, u8*);
    e = test_reg_bit(&f, 0, mask, out);
    NX_CPX_END
}

NXAPI uint32_t drive_cpxreg_bit(s_reg* pvReg, ...) {
    NX_CPX_BEGIN(pvReg)
    const u32 mask = va_arg(ap, u32);
    const u8 type = static_cast<u8>(va_arg(ap, int));
    e = drive_reg_bit(&f, 0, mask, type);
    NX_CPX_END
}

NXAPI uint32_t read_cpxregstring(s_reg* pvReg, ...) {
    NX_CPX_BEGIN(pvReg)
    const u16 n = static_cast<u16>(va_arg(ap, int));
    u16* got = va_arg(ap, u16*);
    char* buffer = va_arg(ap, char*);
    e = read_regstring(&f, 0, n, got, buffer);
    NX_CPX_END
}

NXAPI uint32_t write_cpxregstring(s_reg* pvReg, ...) {
    NX_CPX_BEGIN(pvReg)
    const u16 n = static_cast<u16>(va_arg(ap, int));
    u16* put = va_arg(ap, u16*);
    const char* buffer = va_arg(ap, const char*);
    e = write_regstring(&f, 0, n, put, buffer);
    NX_CPX_END
}

NXAPI uint32_t read_cpxregbuffer(s_reg* pvReg, ...) {
    NX_CPX_BEGIN(pvReg)
    const u16 count = static_cast<u16>(va_arg(ap, int));
    void* out = va_arg(ap, void*);
    e = read_regbuffer(&f, 0, count, out);
    NX_CPX_END
}

NXAPI uint32_t write_cpxregbuffer(s_reg* pvReg, ...) {
    NX_CPX_BEGIN(pvReg)
    const u16 count = static_cast<u16>(va_arg(ap, int));
    const void* in = va_arg(ap, const void*);
    e = write_regbuffer(&f, 0, count, in);
    NX_CPX_END
}

NXAPI uint32_t ConvToAbsoluteReg(s_reg* pvReg, ...) {
    NX_CPX_BEGIN(pvReg)
    s_reg* out = va_arg(ap, s_reg*);
    if (out == nullptr) {
        e = kErrInvalidResourceType;
    } else {
        f.ChkSum = 0;
        f.ChkSum = CalcRegCheck(&f);
        *out = f;
    }
    NX_CPX_END
}

// ---- the RF_ copies: the same functions ---------------------------------------------------

#define NX_CPX_ALIAS(name, rfName) \
    extern "C" __attribute__((visibility("default"), alias(#name))) decltype(name) rfName;
#define NX_SKIP3(a, b, c)
#define NX_SKIP2(a, b)
#define NX_SKIP1(a)
NX_REG_EXPORTS(NX_SKIP2, NX_SKIP3, NX_SKIP2, NX_SKIP2, NX_CPX_ALIAS, NX_SKIP1)
#undef NX_CPX_ALIAS
#undef NX_SKIP3
#undef NX_SKIP2
#undef NX_SKIP1
