// MemManager.cpp - the in-memory implementation of the PLC memory access:
// address and position texts, reads and writes over the little-endian image.
//
// Who calls it: see MemManager.h (parsing at load time, reads every cycle).
// Never: touch a byte outside ReadMemory, throw from a read or write.
#include "MemManager.h"

#include "CfgText.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ZemoMem {

using ZemoGph::CfgText;

namespace {

// The result is a view into the caller's text, so it is valid only while that text lives. Text of
// blanks alone gives an empty view. Only spaces and tabs go; a line break stays and makes an
// address parse fail.
std::string_view blanksTrimmed(std::string_view t) {
    size_t a = 0, b = t.size();
    while (a < b && (t[a] == ' ' || t[a] == '\t')) ++a;
    while (b > a && (t[b - 1] == ' ' || t[b - 1] == '\t')) --b;
    return t.substr(a, b - a);
}

// -1 marks the end of a number. With hex off a letter also ends it, so the parser then sees that
// letter as leftover text.
int digitValue(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex) {
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
}

// Lets the parser set a reason and return false in one statement. A null error means the caller
// wants no reason.
bool fail(std::string* error, const char* reason) {
    if (error) *error = reason;
    return false;
}

// The image bytes of an address, or null when it lies (partly) outside.
const u8* bytesOf(const std::vector<u8>* image, const MemoryAddress& a) {
    if (!image) return nullptr;
    // The sum is made in 64 bits because a 32-bit one could wrap: 0xFFFFFFFE plus 4 would become 2
    // and pass the size check.
    const u64 end = static_cast<u64>(a.Address) + memTypeBytes(a.Type);
    if (a.Type == MemType::None || end > image->size()) return nullptr;
    return image->data() + a.Address;
}

i32 readRaw(const std::vector<u8>* image, const MemoryAddress& a) {
    const u8* p = bytesOf(image, a);
    if (!p) return 0;
    switch (a.Type) {
    case MemType::Bit: return (p[0] >> (a.Bit & 7)) & 1;
    case MemType::Byte: return p[0];
    // The low byte comes first, and the cast to i16 carries the sign: bytes FE FF make 0xFFFE,
    // which reads as -2.
    case MemType::Word: return static_cast<i16>(static_cast<u16>(p[0] | (p[1] << 8)));
    case MemType::DWord:
        // Each byte is widened to u32 before its shift, so a top byte of 0x80 or more is not
        // shifted into the sign bit of an int.
        return static_cast<i32>(static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 |
                                static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24);
    default: return 0;
    }
}

}  // namespace

// The offending text is kept apart from the message, so a handler can get it through text()
// without parsing what().
MemTextError::MemTextError(const std::string& text, const std::string& reason)
    : std::invalid_argument("bad memory position text \"" + text + "\": " + reason), text_(text) {}

// Releases only this manager's share of the image; another holder of the pointer keeps the bytes.
// The memory model, hex setting and read or write direction stay as they were.
void MemManager::Dispose() {
    ReadMemory.reset();
    used_.clear();
    usedEnd_ = 0;
}

// Affects only later parsing: an address already parsed holds a byte offset and is not converted.
void MemManager::SetMemoryModel(int model, bool useHex) {
    model_ = model;
    hex_ = useHex;
}

// The output is cleared first and filled only after the last check, so a failed parse never leaves
// a half-filled address.
bool MemManager::ParseAddress(std::string_view text, int model, bool hex, bool write, MemoryAddress& out,
                              std::string* error) {
    out.Clear();
    std::string_view t = blanksTrimmed(text);
    bool neg = false, percent = false;
    while (!t.empty() && (t[0] == '-' || t[0] == '%')) {
        bool& flag = t[0] == '-' ? neg : percent;
        if (flag) return fail(error, "a prefix is repeated");
        flag = true;
        t.remove_prefix(1);
    }
    if (t.size() < 2 || (t[0] != 'M' && t[0] != 'm')) return fail(error, "an address starts with \"M\" and a type letter");
    MemType type;
    switch (std::toupper(static_cast<unsigned char>(t[1]))) {
    case 'X': type = MemType::Bit; break;
    case 'B': type = MemType::Byte; break;
    case 'W': type = MemType::Word; break;
    case 'D': type = MemType::DWord; break;
    default: return fail(error, "the type letter is not X, B, W or D");
    }
    t.remove_prefix(2);
    u64 number = 0;
    size_t digits = 0;
    // The type letter is already removed, so B and D cannot be mistaken for hex digits: in hex
    // mode "MB1F" is type B with number 31.
    while (digits < t.size() && digitValue(t[digits], hex) >= 0) {
        number = number * (hex ? 16 : 10) + static_cast<u64>(digitValue(t[digits], hex));
        // Checking after each digit keeps the number within 32 bits, so the next multiplication
        // cannot overflow the u64 however long the text is.
        if (number > 0xFFFFFFFFull) return fail(error, "the address number is too large");
        ++digits;
    }
    if (digits == 0) return fail(error, "the address number is missing");
    t.remove_prefix(digits);
    u8 bit = 0;
    if (type == MemType::Bit) {
        if (t.size() != 2 || t[0] != '.' || t[1] < '0' || t[1] > '7') return fail(error, "a bit address ends with \".0\" to \".7\"");
        bit = static_cast<u8>(t[1] - '0');
        t.remove_prefix(2);
    }
    if (!t.empty()) return fail(error, "unexpected text after the address");
    u64 offset = number;
    if (model == 1) offset *= memTypeBytes(type);
    // The end is exclusive, so exactly 0x100000000 is accepted: the last byte may lie at
    // 0xFFFFFFFF.
    if (offset + memTypeBytes(type) > 0x100000000ull) return fail(error, "the address lies beyond 32 bits");
    out.Address = static_cast<u32>(offset);
    out.Type = type;
    out.Bit = bit;
    out.NegPrefix = neg;
    out.PercentPrefix = percent;
    out.Write = write;
    out.Kdiv = 1.0;
    out.Enabled = true;
    return true;
}

void MemManager::GetAddressAndType(std::string_view text, MemoryAddress& address) {
    if (!ParseAddress(text, model_, hex_, write_, address, nullptr)) address.Clear();
}

// Parsing goes into a local, and both outputs are set only once the address and any divider have
// been read.
bool MemManager::GetAddressAndTypeAndDivider(std::string& text, MemoryAddress& address) {
    const std::string_view all = text;
    const size_t slash = all.find('/');
    MemoryAddress parsed;
    if (!ParseAddress(all.substr(0, slash), model_, hex_, write_, parsed, nullptr)) {
        address.Clear();
        return false;
    }
    if (slash != std::string_view::npos) {
        double divider = 0;
        if (CfgText::parseDouble(all.substr(slash + 1), divider) != CfgText::NumberStatus::Ok) {
            address.Clear();
            return false;
        }
        parsed.Kdiv = divider;
    }
    address = parsed;
    // The view still points into text, so a separate string is built before text is overwritten.
    text = std::string(blanksTrimmed(all.substr(0, slash)));
    return true;
}

void MemManager::UsingAddress(const MemoryAddress& address) {
    if (!address.Enabled) return;
    // At least one byte is counted so that the span is never empty. The end can reach 0x100000000,
    // which would wrap to 0 in a u32, hence the 64-bit sum and the clamp.
    const u64 end64 = static_cast<u64>(address.Address) + std::max<u32>(1, memTypeBytes(address.Type));
    const u32 end = end64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(end64);
    used_.emplace_back(address.Address, end);
    usedEnd_ = std::max(usedEnd_, end);
}

bool MemManager::IsAddressInUse(u32 byteOffset) const {
    return std::any_of(used_.begin(), used_.end(),
                       [&](const auto& span) { return byteOffset >= span.first && byteOffset < span.second; });
}

// The change test is against whatever ActVal held, also on a first read. An address outside the
// image reads 0, which counts as a change after a non-zero value. The value stays raw: Kdiv and
// NegPrefix are not applied.
bool MemManager::GetValue(MemoryAddress& address) {
    if (!address.Enabled) return false;
    const i32 value = readRaw(ReadMemory.get(), address);
    const bool changed = value != address.ActVal;
    address.ActVal = value;
    return changed;
}

bool MemManager::GetValue(MemoryAddress& address, int /*divider*/) { return GetValue(address); }

bool MemManager::GetValues(MemoryAddressVector3& vector) {
    // Three separate statements, because joining the calls with || would skip Y and Z once X had
    // changed, leaving their ActVal stale.
    const bool x = GetValue(vector.X);
    const bool y = GetValue(vector.Y);
    const bool z = GetValue(vector.Z);
    return x || y || z;
}

void MemManager::SetValue(const MemoryAddress& address) {
    if (!address.Enabled || !ReadMemory) return;
    // Uses the same bounds test as reading. It yields a const pointer, so the writable one is
    // taken from the image again.
    if (!bytesOf(ReadMemory.get(), address)) return;
    u8* p = ReadMemory->data() + address.Address;
    const u32 v = static_cast<u32>(address.ActVal);
    switch (address.Type) {
    case MemType::Bit:
        // Only the addressed bit changes; the other seven bits of the byte are kept.
        if (v)
            p[0] = static_cast<u8>(p[0] | (1u << (address.Bit & 7)));
        else
            p[0] = static_cast<u8>(p[0] & ~(1u << (address.Bit & 7)));
        break;
    case MemType::Byte: p[0] = static_cast<u8>(v); break;
    case MemType::Word:
        // Low byte first, matching readRaw. Higher bits are dropped: 0x12345 is stored as 45 23
        // and reads back as 0x2345.
        p[0] = static_cast<u8>(v);
        p[1] = static_cast<u8>(v >> 8);
        break;
    case MemType::DWord:
        for (int k = 0; k < 4; ++k) p[k] = static_cast<u8>(v >> (8 * k));
        break;
    default: break;
    }
}

// Serves both public overloads. The vector and ranges are written only after every check, so a
// throw leaves them as they were.
bool MemManager::decodePosition(std::string_view text, MemoryAddressVector3& vector, MemoryRangeVector3* ranges) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // There is one more part than there are slashes, so parts[0] exists even for empty text.
    // "MW6/Y/100" gives "MW6", "Y" and "100".
    for (;;) {
        const size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    MemoryAddress address;
    // This must come before any throw: text that does not start with an address is a plain false,
    // not an error.
    if (!ParseAddress(parts[0], model_, hex_, write_, address, nullptr)) return false;
    const std::string whole(text);
    if (parts.size() < 2) throw MemTextError(whole, "the axis (X, Y or Z) is missing");
    std::string_view axis = blanksTrimmed(parts[1]);
    if (!axis.empty() && (axis[0] == 'P' || axis[0] == 'p')) axis.remove_prefix(1);
    if (axis.empty()) throw MemTextError(whole, "the axis (X, Y or Z) is missing");
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(axis[0])));
    if (letter != 'X' && letter != 'Y' && letter != 'Z') throw MemTextError(whole, "the axis is not X, Y or Z");
    const std::string_view rangeText = axis.substr(1);
    MemoryRange range;
    if (!rangeText.empty()) {
        std::string why;
        if (!MemoryRange::Parse(rangeText, range, &why)) throw MemTextError(whole, why);
        // Runs before the divider loop, so a divider written in the text is the last to set Kdiv.
        address.SetDividerForRange();
    }
    // With several dividers the last one wins: "MW6/Y/10/100" ends with Kdiv 100.
    for (size_t i = 2; i < parts.size(); ++i) {
        double divider = 0;
        if (CfgText::parseDouble(parts[i], divider) != CfgText::NumberStatus::Ok)
            throw MemTextError(whole, "the divider is not a number");
        address.Kdiv = divider;
    }
    MemoryAddress& slot = letter == 'X' ? vector.X : letter == 'Y' ? vector.Y : vector.Z;
    // Replaces the whole component, so a later text for the same axis overrides an earlier one;
    // the other two axes are untouched.
    slot = address;
    // Without a range in the text, the range already stored for that axis stays.
    if (ranges && range.Enabled) (letter == 'X' ? ranges->X : letter == 'Y' ? ranges->Y : ranges->Z) = range;
    return true;
}

// A range in the text is still checked, and a bad one throws, but its limits are not handed back.
bool MemManager::DecodePlcRPositionCommand(std::string_view text, MemoryAddressVector3& vector) {
    return decodePosition(text, vector, nullptr);
}

bool MemManager::DecodePlcRPositionCommand(std::string_view text, MemoryAddressVector3& vector,
                                           MemoryRangeVector3& ranges) {
    return decodePosition(text, vector, &ranges);
}

}  // namespace ZemoMem
