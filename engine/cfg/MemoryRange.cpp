// MemoryRange.cpp - the "MIN:MAX" range text (see MemoryRange.h).
//
// Who calls it: the axis and position text parsers at load time.
// Never: throw; a text that is not a range leaves the range as it was.
#include "MemoryRange.h"

#include "CfgText.h"

#include <cmath>

namespace ZemoMem {

using ZemoGph::CfgText;

bool MemoryRange::Parse(std::string_view text, MemoryRange& out, std::string* error) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        if (error) *error = "a range is written MIN:MAX";
        return false;
    }
    double lo = 0, hi = 0;
    if (CfgText::parseDouble(text.substr(0, colon), lo) != CfgText::NumberStatus::Ok ||
        CfgText::parseDouble(text.substr(colon + 1), hi) != CfgText::NumberStatus::Ok) {
        if (error) *error = "a range bound is not a number";
        return false;
    }
    if (!std::isfinite(hi - lo)) {
        if (error) *error = "the range span is too large";
        return false;
    }
    out.MinPos = lo;
    out.Range = hi - lo;
    out.Enabled = true;
    return true;
}

bool MemoryRange::Set(std::string_view text) {
    MemoryRange parsed;
    if (!Parse(text, parsed, nullptr)) return false;
    *this = parsed;
    return true;
}

}  // namespace ZemoMem
