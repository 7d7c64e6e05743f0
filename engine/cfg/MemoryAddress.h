// MemoryAddress.h - one PLC memory address as the engine holds it: where it
// lies in the memory image, its data type, the last value read (or the value
// to write), the divider that scales it and the prefix flags of its text.
//
// Who uses it: every simulated object of the engine keeps its addresses in
// these values (parsed at load time, read every simulation cycle through
// MemManager::GetValue, which compares against ActVal, so the caller must pass
// the stored member itself, never a copy).
// Never: hold a pointer into the image; the image may be replaced at any time.
#pragma once

#include "NxTypes.h"

namespace ZemoMem {

// Data types of an address (the letter after "M" in its text, see MemManager.h).
enum class MemType : u8 {
    None = 0,
    Bit,    // "X": one bit of a byte, 0 or 1
    Byte,   // "B": unsigned 8-bit
    Word,   // "W": signed 16-bit, little-endian
    DWord,  // "D": signed 32-bit, little-endian
};

// Bytes a value of the type covers in the image (1 for a bit).
constexpr u32 memTypeBytes(MemType t) {
    return t == MemType::Word ? 2 : t == MemType::DWord ? 4 : t == MemType::None ? 0 : 1;
}

// The largest raw value of the type: a range maps 0..this onto its span.
constexpr double memTypeFullScale(MemType t) {
    switch (t) {
    case MemType::Bit: return 1.0;
    case MemType::Byte: return 255.0;
    case MemType::Word: return 32767.0;
    case MemType::DWord: return 2147483647.0;
    default: return 1.0;
    }
}

struct MemoryAddress {
    u32 Address = 0;           // byte offset in the memory image
    i32 ActVal = 0;            // last value read, or the value to write
    double Kdiv = 1.0;         // divider: the scaled value is ActVal / Kdiv (0 counts as 1)
    bool Enabled = false;      // the text was an address
    bool NegPrefix = false;    // "-" before the address: the object extends in the negative direction
    bool PercentPrefix = false;  // "%" before the address: the object is centred on it
    MemType Type = MemType::None;
    u8 Bit = 0;                // bit number 0..7 of a Bit address
    bool Write = false;        // parsed after SetAsWriteAddress

    // Disables the address and resets every field.
    void Clear() { *this = MemoryAddress{}; }
    // The divider of a range mapping: the raw full scale of the type, so
    // ActVal / Kdiv runs from 0 to 1 over the type's positive values.
    void SetDividerForRange() { Kdiv = memTypeFullScale(Type); }
    // ActVal / Kdiv; a divider of 0 counts as 1 (never an infinite value).
    double Scaled() const { return static_cast<double>(ActVal) / (Kdiv == 0 ? 1.0 : Kdiv); }
};

}  // namespace ZemoMem
