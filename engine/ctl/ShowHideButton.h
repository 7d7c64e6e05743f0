// ShowHideButton.h - one entry of the show/hide menu: a named machine
// assembly the operator shows or hides, with an optional PLC address that
// receives 1 while shown and 0 while hidden.
//
// Who uses it: the engine builds one per tree node with a menu key (load
// time), lists them for the host and applies the operator's choice
// (operator speed). It holds no kit object: the assembly belongs to the
// machine tree.
#pragma once

#include "Kit.h"
#include "MemoryAddress.h"

#include <string>

namespace ZemoGph {

class ShowHideButton {
public:
    ShowHideButton() { memAddress.Clear(); }

    ZemoKit::LtAssembly Assembly;
    bool Visible = true;
    std::string Name;
    ZemoMem::MemoryAddress memAddress;
};

}  // namespace ZemoGph
