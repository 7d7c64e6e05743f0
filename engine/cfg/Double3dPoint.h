// Double3dPoint.h - the engine's small point value (x, y, z in double).
//
// Who uses it: the engine's selected points and geometry helpers. A plain value.
#pragma once

namespace ZemoGph {

struct Double3dPoint {
    double X = 0;
    double Y = 0;
    double Z = 0;

    void Clear() { X = Y = Z = 0; }
    void Set(double x, double y, double z) {
        X = x;
        Y = y;
        Z = z;
    }
    void Get(double& x, double& y, double& z) const {
        x = X;
        y = Y;
        z = Z;
    }
};

}  // namespace ZemoGph
