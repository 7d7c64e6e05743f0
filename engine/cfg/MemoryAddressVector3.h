// MemoryAddressVector3.h - three PLC addresses (X, Y, Z) of one position or
// one size of a simulated object.
//
// Who uses it: runtime objects, tools and stocks (filled at load time, read
// every cycle through MemManager::GetValues). Callers keep a constant in a
// component whose address is disabled: GetValues leaves it untouched.
#pragma once

#include "MemoryAddress.h"

namespace ZemoMem {

struct MemoryAddressVector3 {
    MemoryAddress X, Y, Z;

    void Clear() {
        X.Clear();
        Y.Clear();
        Z.Clear();
    }
    // True when no component is enabled.
    bool IsDisabled() const { return !X.Enabled && !Y.Enabled && !Z.Enabled; }
    // The scaled values of the enabled components (ActVal / Kdiv).
    void GetValues(double& x, double& y, double& z) const {
        if (X.Enabled) x = X.Scaled();
        if (Y.Enabled) y = Y.Scaled();
        if (Z.Enabled) z = Z.Scaled();
    }
    // With the cylinder flag, the sizes are diameter, diameter, height: a
    // disabled Y takes the X value when X is enabled.
    void GetValues(double& x, double& y, double& z, bool cylinder) const {
        GetValues(x, y, z);
        if (cylinder && X.Enabled && !Y.Enabled) y = x;
    }
};

}  // namespace ZemoMem
