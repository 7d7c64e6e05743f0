// The byte scrambler behind CryptBuffer (Crypt.cpp): a keystream of three
// shift registers, in which register A decides, bit by bit, whether B or C
// steps, and each keystream bit is the exclusive or of the last output bits
// of B and C. The registers are loaded from a key text at a start position.
//
// THIS IS A SCRAMBLER, NOT ENCRYPTION. Its constants are in the library, its
// state is small and its keystream restarts at every call: anyone with the
// library, or with one clear buffer and its scrambled copy, reads everything
// scrambled with the same start. Use it only where the system's programs
// expect it (to keep data from a casual look), never to protect a secret.
//
// Callers: CryptBuffer (any thread; one generator per process, guarded by a
// lock of its own), the tests and the benchmark (the steps below).
// Never: change a constant (data scrambled with other values cannot be read
// back); read the key outside its buffer.
#pragma once

#include "NxTypes.h"

constexpr u32 kCryptKeyBytes = 100;  // m_Key: at most 99 characters and the NUL

// The generator's constants, frozen by known-answer tests.
//
// Each register's step: odd R -> (R ^ (mask >> 1)) | set, output 1;
// even R -> (R >> 1) & keep, output 0. With keep 0x7FFFFFFF, set 0x80000000
// and mask >> 1 odd, an odd step starts from a value whose bit 31 is clear
// (the step before it was a shift), clears the low bit and sets bit 31, and
// the next step shifts: two steps of the register are one step of the
// Galois shift register  R -> (R >> 1) ^ (lsb ? T : 0)  on 31 bits, with the
// taps T = ((mask >> 1) | set) >> 1 = 0x48000000, 0x40000040 and 0x40000004
// for A, B and C. Those are trinomials of degree 31 of maximal period
// 2^31 - 1 (a prime; checked by iterating each register from 1 back to 1:
// 3,221,225,471 steps of its own, 2^31 - 1 of them shifts). So no register
// reaches 0 from another value, and none has a cycle shorter than that; a
// loaded value with bit 31 set (key bytes of 0x80 and above) joins the cycle
// after at most two steps. 0 itself stays 0: the seed replaces it.
struct CryptConstants {
    u32 mask, keep, set, seed;
};
constexpr CryptConstants kCryptA = {0x20000002u, 0x7FFFFFFFu, 0x80000000u, 0x2545F491u};
constexpr CryptConstants kCryptB = {0x00000102u, 0x7FFFFFFFu, 0x80000000u, 0x1B873593u};
constexpr CryptConstants kCryptC = {0x00000012u, 0x7FFFFFFFu, 0x80000000u, 0x6C8E9CF5u};

// The key CryptBuffer always uses (35 characters).
extern const char kCryptDefaultKey[];

// One step of a register: the new value; *out gets the output bit.
constexpr u32 cryptStep(u32 r, const CryptConstants& k, u32* out) {
    if (r & 1u) {
        *out = 1;
        return (r ^ (k.mask >> 1)) | k.set;
    }
    *out = 0;
    return (r >> 1) & k.keep;
}

// The generator's state (the three registers) and its steps. Not locked:
// CryptBuffer holds the generator's lock around them.
struct CryptRegisters {
    u32 a, b, c;
};
// Loads the key (null or empty: the default key) and the three registers
// from the offsets start, start + 4 and start + 8, each of them 0 when it is
// below 0 or above the key's length - 4.
void SetKey(const char* key, int start);
// Advances the generator by eight keystream bits and XORs them into byte.
u8 TransformChar(u8 byte);
CryptRegisters cryptRegisters();
