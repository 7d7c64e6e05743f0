// MemManager.h - the PLC memory access the engine uses: address texts parsed
// into MemoryAddress values, values read from and written to the PLC memory
// image with change detection, and the position texts of simulated objects.
//
// Who calls it: the engine creates one (MWEngine::MemoryManager); the builders
// parse addresses at load time; the simulation cycle reads every address once
// per host cycle and writes a few. The host loads the memory image
// (ReadMemory) and refreshes it between cycles.
// Never: read or write outside the image (an address outside it reads 0 and a
// write there is dropped), keep a pointer into the image across calls, throw
// from a read or write. Not thread-safe: one thread drives it (the host's).
//
// The members are virtual so another memory can stand behind the same
// interface; this class itself is the in-memory implementation over a
// little-endian byte image.
//
// Address text (case-insensitive, blanks around it allowed):
//
//     [prefixes] "M" type number ["." bit]
//
//   prefixes  "-" sets NegPrefix, "%" sets PercentPrefix (each at most once,
//             in either order)
//   type      "X" bit, "B" unsigned byte, "W" signed 16-bit word, "D" signed
//             32-bit double word (little-endian in the image)
//   number    decimal digits, or hexadecimal digits when IsHexAddresses()
//   bit       0..7, required after "X" and allowed only there
//
// Memory model (SetMemoryModel): 0 (the default, and any other value) - the
// number is the byte offset; 1 - the number counts elements of the type
// (MW10 is byte 20, MD10 byte 40; X and B count bytes). Examples: "MW100",
// "-MD8", "%MB3", "MX12.5". A number whose address would not fit in 32 bits
// is refused.
//
// Address with divider (GetAddressAndTypeAndDivider): "address/divider",
// the divider a decimal number ("." decimal point), e.g. "MW10/1000".
//
// Position text (DecodePlcRPositionCommand): "address/axis[range][/divider]"
// where axis is "X", "Y" or "Z" (or "PX", "PY", "PZ"), range a MemoryRange
// text ("MIN:MAX") and divider a decimal number: e.g. "MW10/X", "MD4/Z0:250",
// "MW6/Y/100".
#pragma once

#include "MemoryAddress.h"
#include "MemoryAddressVector3.h"
#include "MemoryRange.h"
#include "MemoryRangeVector3.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ZemoMem {

// A position text that names an address but cannot be used (bad axis or divider).
class MemTextError : public std::invalid_argument {
public:
    MemTextError(const std::string& text, const std::string& reason);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class MemManager {
public:
    MemManager() = default;
    virtual ~MemManager() = default;
    MemManager(const MemManager&) = delete;
    MemManager& operator=(const MemManager&) = delete;

    // The memory image; null until the host has loaded one.
    std::shared_ptr<std::vector<u8>> ReadMemory;

    // Drops the image and the marks of addresses in use.
    virtual void Dispose();

    virtual void SetMemoryModel(int model, bool useHex);
    virtual int GetMemoryModel() const { return model_; }
    virtual bool IsHexAddresses() const { return hex_; }

    // Direction of the addresses parsed next (recorded in MemoryAddress::Write).
    virtual void SetAsReadAddress() { write_ = false; }
    virtual void SetAsWriteAddress() { write_ = true; }

    // Parses an address text into `address` (cleared first): Enabled tells
    // whether it was one; Kdiv is 1.
    virtual void GetAddressAndType(std::string_view text, MemoryAddress& address);
    // True when the text is an address with an optional "/divider": the
    // address is set and `text` becomes the address part. False: `address`
    // is cleared and `text` is left for the caller to read as a constant.
    virtual bool GetAddressAndTypeAndDivider(std::string& text, MemoryAddress& address);
    // Marks the bytes of an address as in use.
    virtual void UsingAddress(const MemoryAddress& address);

    // Reads the value into ActVal; true when it differs from the ActVal held
    // before. A disabled address is not read (false).
    virtual bool GetValue(MemoryAddress& address);
    // The initial read when an axis is made: as GetValue; the divider is the
    // caller's integer divider and does not change the raw value read.
    virtual bool GetValue(MemoryAddress& address, int divider);
    // Reads X, Y and Z; true when any enabled one changed.
    virtual bool GetValues(MemoryAddressVector3& vector);
    // Writes ActVal (truncated to the type; a bit is set for a non-zero value).
    virtual void SetValue(const MemoryAddress& address);

    // Sets the component of the vector (and of the ranges) that one position
    // text names. A text whose first part is not an address adds nothing
    // (false); an address with a bad axis, range or divider throws MemTextError.
    virtual bool DecodePlcRPositionCommand(std::string_view text, MemoryAddressVector3& vector);
    virtual bool DecodePlcRPositionCommand(std::string_view text, MemoryAddressVector3& vector,
                                           MemoryRangeVector3& ranges);

    // ---- our additions for hosts, tools and tests ----
    // The parser behind GetAddressAndType: false with a reason in *error.
    static bool ParseAddress(std::string_view text, int model, bool hex, bool write, MemoryAddress& out,
                             std::string* error);
    // Replaces the image with these bytes.
    void LoadMemoryImage(std::vector<u8> bytes) { ReadMemory = std::make_shared<std::vector<u8>>(std::move(bytes)); }
    // One past the last byte of any address marked in use (0 when none): the
    // image size a host must provide.
    u32 UsedImageBytes() const { return usedEnd_; }
    bool IsAddressInUse(u32 byteOffset) const;

private:
    bool decodePosition(std::string_view text, MemoryAddressVector3& vector, MemoryRangeVector3* ranges);

    int model_ = 0;
    bool hex_ = false;
    bool write_ = false;
    u32 usedEnd_ = 0;
    std::vector<std::pair<u32, u32>> used_;  // [begin, end) byte spans marked in use
};

}  // namespace ZemoMem
