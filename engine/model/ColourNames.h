// ColourNames.h - what names a colour: the engine's default colour lines, the
// kit's preset metal words, the name a colour line defines and the texts that
// read as a colour by themselves (RRGGBB).
//
// Who uses it: the engine's colour loader (MWEngineModel_colours.cpp) and the
// machine check (MachineCheck.cpp), so both know the same colours.
#pragma once

#include "NxTypes.h"

#include <string>
#include <string_view>

namespace ZemoGph {

struct ColourPreset {
    const char* word;
    u32 number;
};
// The kit's preset metals by the words a colour line may use (exact case).
inline constexpr ColourPreset kColourPresets[] = {{"STEEL", 6}, {"IRON", 1},   {"GOLD", 2},
                                                  {"BRASS", 3}, {"SILVER", 4}, {"COPPER", 5}};

// The colours every machine has before its colour file is read.
inline constexpr const char* kDefaultColourLines[] = {"Default=C0A0A0", "Black=000000", "White=FFFFFF",
                                                      "Red=FF0000",     "Green=00FF00", "Blue=0000FF",
                                                      "Yellow=FFFF00"};

// The name a colour line defines: the text before its first "=", the whole
// line when it has none.
inline std::string colourLineName(std::string_view line) { return std::string(line.substr(0, line.find('='))); }

// Whether a text reads as RRGGBB: its last six characters are hexadecimal
// digits (the colour parser's rule).
inline bool isHexColour(std::string_view text) {
    if (text.size() < 6) return false;
    for (char c : text.substr(text.size() - 6))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Whether a text is a colour by itself: a preset word or RRGGBB.
inline bool isColourText(std::string_view text) {
    for (const ColourPreset& p : kColourPresets)
        if (text == p.word) return true;
    return isHexColour(text);
}

}  // namespace ZemoGph
