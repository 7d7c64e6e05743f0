// ClickObject.h - a machine part the operator clicks in the view: each click
// toggles a PLC bit, and a part with a material shows one colour while
// pressed and its own colour otherwise.
//
// Who uses it: the engine builds one per tree node with a write address
// (load time) and changes its state when a pick in the view hits the part's
// assembly (operator speed). It holds no kit object: the assembly belongs to
// the machine tree and the material to the tree's material table.
// Invariant: after ChangeStatus, memAddress.ActVal is 1 exactly when Pressed.
// Never: write the address itself (the engine's memory manager does).
#pragma once

#include "Kit.h"
#include "MemoryAddress.h"
#include "NodeMaterial.h"

#include <array>
#include <memory>
#include <string_view>

namespace ZemoGph {

class ClickObject {
public:
    ClickObject() { memAddress.Clear(); }

    ZemoKit::LtAssembly Assembly;
    bool Pressed = false;
    std::shared_ptr<NodeMaterial> Material;  // none: the part keeps its colour
    i32 rrOriginal = 0, ggOriginal = 0, bbOriginal = 0;  // 0..255
    i32 rrClicked = 0, ggClicked = 0, bbClicked = 0;     // 0..255
    ZemoMem::MemoryAddress memAddress;

    // Toggles Pressed; the address value becomes 1 when pressed, else 0.
    void ChangeStatus();
    // Channels in 0..1, stored times 255 rounded to the nearest (halves to
    // even); a channel outside 0..1 is held to 0..255, NaN gives 0.
    void SetOriginalColour(double r, double g, double b);
    void SetClickedColour(double r, double g, double b);
    // RRGGBB (the last six characters of a longer text); a text that is not
    // one gives grey 128, 128, 128.
    void SetOriginalColour(std::string_view hex);
    void SetClickedColour(std::string_view hex);
    // Each channel / 255.
    void GetOriginalColour(std::array<float, 3>& rgb) const;
    void GetClickedColour(std::array<float, 3>& rgb) const;

    // Lets go of the borrowed material and assembly.
    void Dispose();
};

}  // namespace ZemoGph
