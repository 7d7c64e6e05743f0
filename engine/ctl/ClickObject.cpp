// ClickObject.cpp - state and colours of a clickable machine part.
//
// Who calls it: the engine's click-object builder (load time) and its click
// handler (operator speed). Never: depend on the process locale.
#include "ClickObject.h"

#include "CfgText.h"
#include "CommonFunctions.h"

#include <algorithm>

namespace ZemoGph {

namespace {

i32 channel255(double v) {
    i32 out = 0;
    // A failed conversion leaves no usable number, so the sign picks the end of the range; NaN > 0
    // is false, which is why NaN lands on 0.
    if (CfgText::roundToInt32(v * 255.0, out) != CfgText::NumberStatus::Ok) return v > 0 ? 255 : 0;
    // Catches values that convert but lie outside the range: 1.2 gives 306, held to 255.
    return std::clamp(out, 0, 255);
}

void toFloats(i32 r, i32 g, i32 b, std::array<float, 3>& rgb) {
    // Stored channels are whole steps, so 0.5 is kept as 128 and reads back as about 0.502.
    rgb = {static_cast<float>(r / 255.0), static_cast<float>(g / 255.0), static_cast<float>(b / 255.0)};
}

}  // namespace

void ClickObject::ChangeStatus() {
    Pressed = !Pressed;
    // Derived from Pressed rather than toggled separately, so the two cannot drift apart.
    memAddress.ActVal = Pressed ? 1 : 0;
}

void ClickObject::SetOriginalColour(double r, double g, double b) {
    rrOriginal = channel255(r);
    ggOriginal = channel255(g);
    bbOriginal = channel255(b);
}

void ClickObject::SetClickedColour(double r, double g, double b) {
    rrClicked = channel255(r);
    ggClicked = channel255(g);
    bbClicked = channel255(b);
}

void ClickObject::SetOriginalColour(std::string_view hex) {
    // Grey is preset because the parser's outcome is not checked here.
    int r = 128, g = 128, b = 128;
    CommonFunctions::HexStringToRGB(hex, r, g, b);
    rrOriginal = r;
    ggOriginal = g;
    bbOriginal = b;
}

void ClickObject::SetClickedColour(std::string_view hex) {
    int r = 128, g = 128, b = 128;
    CommonFunctions::HexStringToRGB(hex, r, g, b);
    rrClicked = r;
    ggClicked = g;
    bbClicked = b;
}

void ClickObject::GetOriginalColour(std::array<float, 3>& rgb) const {
    toFloats(rrOriginal, ggOriginal, bbOriginal, rgb);
}

void ClickObject::GetClickedColour(std::array<float, 3>& rgb) const { toFloats(rrClicked, ggClicked, bbClicked, rgb); }

void ClickObject::Dispose() {
    // Drops only this object's share; the material lives on while another owner holds it.
    Material.reset();
    Assembly = {};
}

}  // namespace ZemoGph
