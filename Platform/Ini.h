// The settings file parser: INI text into a table of values by section and
// key, and the reading of integer values.
//
// Callers: QrEnv.cpp when the settings file changed; the fuzz target.
// The text is outside input: any bytes, any length; the parser never reads
// outside it and never fails, it only skips what it cannot use.
#pragma once

#include "NxTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Win::detail {

// Format:
//   "[Section]"    starts a section; blanks around the name are dropped; a line
//                  starting with '[' but without ']' ends the current section
//                  (the keys below it belong to none until the next header)
//   "key=value"    blanks around key and value are dropped; one pair of double
//                  quotes around the value is removed; the first '=' splits
//   ';' or '#'     as the first non-blank character: a comment line
//   anything else, keys before any section, empty keys: ignored
// Lines end with "\n" or "\r\n". A line holding a zero byte is ignored.
// Sections and keys match without regard to case (ASCII). When a key appears
// twice in a section the first one counts.
class IniData {
public:
    void parse(std::string_view text);
    // The value, or nothing when the key is missing.
    const std::string* find(std::string_view section, std::string_view key) const;
    size_t size() const { return values_.size(); }

    // Every entry as (lower-case section, lower-case key, value).
    template <class F>
    void forEach(F&& f) const {
        for (const auto& [k, v] : values_) {
            const size_t z = k.find('\0');
            f(std::string_view(k).substr(0, z), std::string_view(k).substr(z + 1), v);
        }
    }

private:
    std::unordered_map<std::string, std::string> values_;   // "section\0key" -> value
};

// An integer setting: optional blanks, an optional sign, then decimal digits
// or "0x"/"0X" and hex digits; text after the digits is ignored. Nothing when
// there is no digit or the value lies outside 32 bits (decimal: the i32 range;
// hex: up to 0xFFFFFFFF, taken as the bit pattern; with '-' both stop at
// 2^31).
std::optional<i32> parseIniInt(std::string_view text);

// Whether two section or key names match (ASCII, without regard to case).
bool iniNameEquals(std::string_view a, std::string_view b);

}  // namespace Win::detail
