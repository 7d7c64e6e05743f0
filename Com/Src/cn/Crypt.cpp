// The byte scrambler: CryptBuffer and its generator (see Crypt.h for the
// algorithm and the choice of constants).
//
// THIS IS A SCRAMBLER, NOT ENCRYPTION: it keeps data from a casual look and
// protects nothing against anyone who has the library.
//
// Callers: programs of the control that scramble and unscramble buffers
// (CryptBuffer, any thread, a buffer at a time), the tests and the benchmark.
// Invariants:
//  1. CryptBuffer twice with the same start restores every byte.
//  2. The whole call (key load and every byte) holds the generator's lock, so
//     two threads never interleave their keystreams.
//  3. The key is read only inside m_Key (its tail is zero-filled), whatever
//     the key's length.
// Never: change a constant or a step (data scrambled before must still read
// back).
#include "Crypt.h"

#include "Edge.h"
#include "NxCom3x.h"

#include <cstring>
#include <mutex>

const char kCryptDefaultKey[] = "ZEBRA BLUE STORM QUIET HOLLOW FOXES";
static_assert(sizeof(kCryptDefaultKey) - 1 == 35);

namespace {

// The generator: one per process.
char m_Key[kCryptKeyBytes];
u32 m_LFSR_A = 0, m_LFSR_B = 0, m_LFSR_C = 0;
std::mutex gCryptLock;

// An offset of the key: kept when 0 <= offset <= length - 4, else 0.
int keyOffset(int offset, int length) { return offset < 0 || offset > length - 4 ? 0 : offset; }

// Shifts four key bytes into a register, each a signed byte extended to 32
// bits (so bytes of 0x80 and above also set the higher bits).
u32 loadRegister(u32 r, int offset) {
    for (int i = 0; i < 4; ++i) {
        const int at = offset + i;  // at most 4 + 4 + 3 past a valid offset, inside m_Key
        const i32 ch = static_cast<i8>(m_Key[at]);
        r = (r << 8) | static_cast<u32>(ch);
    }
    return r;
}

}  // namespace

void SetKey(const char* key, int start) {
    const char* text = key != nullptr && key[0] != 0 ? key : kCryptDefaultKey;
    std::memset(m_Key, 0, sizeof m_Key);
    const size_t n = strnlen(text, kCryptKeyBytes - 1);
    std::memcpy(m_Key, text, n);
    const int length = static_cast<int>(n);
    const int off0 = keyOffset(start, length);
    const int off4 = keyOffset(off0 + 4, length);
    const int off8 = keyOffset(off4 + 4, length);
    // Every offset is at most 95 (length <= 99), so the four bytes read from
    // it stay inside m_Key.
    m_LFSR_A = loadRegister(m_LFSR_A, off0);
    m_LFSR_B = loadRegister(m_LFSR_B, off4);
    m_LFSR_C = loadRegister(m_LFSR_C, off8);
    if (m_LFSR_A == 0) m_LFSR_A = kCryptA.seed;
    if (m_LFSR_B == 0) m_LFSR_B = kCryptB.seed;
    if (m_LFSR_C == 0) m_LFSR_C = kCryptC.seed;
}

// The steps of cryptStep without branches: the keystream decides every
// branch, so a branching loop would mispredict about twice per bit.
namespace {

inline u32 stepSelect(u32 r, const CryptConstants& k, u32 lsbMask) {
    const u32 feedback = (r ^ (k.mask >> 1)) | k.set;
    const u32 shifted = (r >> 1) & k.keep;
    return (feedback & lsbMask) | (shifted & ~lsbMask);
}

}  // namespace

u8 TransformChar(u8 byte) {
    u32 a = m_LFSR_A, b = m_LFSR_B, c = m_LFSR_C;
    u32 outB = b & 1u, outC = c & 1u;
    u32 stream = 0;
    for (int i = 0; i < 8; ++i) {
        const u32 sel = a & 1u;                 // 1: B steps, 0: C steps
        const u32 selMask = 0u - sel;
        a = stepSelect(a, kCryptA, selMask);
        const u32 bMask = 0u - (b & 1u), cMask = 0u - (c & 1u);
        const u32 nb = stepSelect(b, kCryptB, bMask), nc = stepSelect(c, kCryptC, cMask);
        outB = (outB & ~selMask) | (b & 1u & selMask);
        outC = (outC & selMask) | (c & 1u & ~selMask);
        b = (nb & selMask) | (b & ~selMask);
        c = (nc & ~selMask) | (c & selMask);
        stream = ((stream << 1) | (outB ^ outC)) & 0xFFu;
    }
    m_LFSR_A = a;
    m_LFSR_B = b;
    m_LFSR_C = c;
    return static_cast<u8>(byte ^ stream);
}

CryptRegisters cryptRegisters() { return {m_LFSR_A, m_LFSR_B, m_LFSR_C}; }

NXAPI void CryptBuffer(uint8_t start, void* buffer, uint32_t length) {
    edgeVoid([&] {
        std::lock_guard<std::mutex> g(gCryptLock);
        SetKey(nullptr, start);
        if (buffer == nullptr) return;
        u8* p = static_cast<u8*>(buffer);
        for (u32 i = 0; i < length; ++i) p[i] = TransformChar(p[i]);
    });
}
