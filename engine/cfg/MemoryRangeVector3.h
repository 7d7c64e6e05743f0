// MemoryRangeVector3.h - three ranges mapping the X, Y and Z values of a
// position (runtime objects; applied every cycle).
#pragma once

#include "MemoryRange.h"

namespace ZemoMem {

struct MemoryRangeVector3 {
    MemoryRange X, Y, Z;

    void Clear() {
        X.Clear();
        Y.Clear();
        Z.Clear();
    }
    // Maps each value through its range (a disabled range leaves it).
    void Apply(double& x, double& y, double& z) const {
        x = X.Apply(x);
        y = Y.Apply(y);
        z = Z.Apply(z);
    }
};

}  // namespace ZemoMem
