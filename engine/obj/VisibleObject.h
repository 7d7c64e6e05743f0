// VisibleObject.h - an assembly shown while a PLC value is not 0.
//
// Who uses it: the engine's object builders (at load), the cycle (the value
// is read every cycle; the engine shows or hides the assembly). It owns no
// kit object.
#pragma once

#include "Kit.h"
#include "MemoryAddress.h"

namespace ZemoGph {

class VisibleObject {
public:
    VisibleObject() { memAddress.Clear(); }

    ZemoKit::LtAssembly Assembly;
    ZemoMem::MemoryAddress memAddress;

    // Nothing to release: the assembly belongs to the machine tree.
    void Dispose() {}
};

}  // namespace ZemoGph
