// LinkedObject.h - an assembly that is moved under another parent while a PLC
// value is 1 (a part carried by a gripper), and back under its original
// parent when the value leaves 1; the solids' records keep the displacement
// the link gathered.
//
// Who uses it: the engine's object builders (at load), the cycle (SetLink
// when the value changes). It owns no kit object.
#pragma once

#include "Kit.h"
#include "MemoryAddress.h"

namespace ZemoGph {

class LinkedObject {
public:
    LinkedObject();

    ZemoKit::LtAssembly Assembly;
    ZemoKit::LtAssembly OriginalParentAssembly;
    ZemoKit::LtAssembly NewParentAssembly;
    ZemoMem::MemoryAddress memAddress;

    // Re-parents Assembly (under NewParentAssembly when linking, else under
    // OriginalParentAssembly) and starts or stops the link displacement of
    // every solid of it that carries a record, at the centre of the new
    // parent's dummy solid.
    void SetLink(bool link);
};

}  // namespace ZemoGph
