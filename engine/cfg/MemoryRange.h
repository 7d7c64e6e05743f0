// MemoryRange.h - an optional linear mapping of a scaled PLC value onto a
// span: value * Range + MinPos.
//
// Who uses it: machine axes and runtime-object positions (parsed at load
// time, applied every cycle). Text form, "MIN:MAX" with two decimal numbers
// in the invariant form ("." decimal point), blanks allowed around each:
// MinPos = MIN, Range = MAX - MIN (a reversed span gives a negative Range).
// Never: accept a text that is not wholly a range, or a non-finite bound.
#pragma once

#include <string>
#include <string_view>

namespace ZemoMem {

struct MemoryRange {
    double MinPos = 0;
    double Range = 0;
    bool Enabled = false;

    // True when the text holds a range: sets MinPos and Range and enables it.
    // Otherwise the range is left as it was.
    bool Set(std::string_view text);
    void Clear() { *this = MemoryRange{}; }
    // value * Range + MinPos when enabled; else the value unchanged.
    double Apply(double value) const { return Enabled ? value * Range + MinPos : value; }

    // The parser behind Set: false with a reason in *error for a bad text.
    static bool Parse(std::string_view text, MemoryRange& out, std::string* error);
};

}  // namespace ZemoMem
