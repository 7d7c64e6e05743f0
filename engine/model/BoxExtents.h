// BoxExtents.h - axis-aligned bounds of a node's assembly and their centre.
//
// Who uses it: the model builder (set from the kit's assembly bounds at load
// time) and the placement and axis code that read the centre. A plain value.
// Array form: six doubles XMin, XMax, YMin, YMax, ZMin, ZMax (the kit's order).
#pragma once

#include <array>

namespace ZemoGph {

struct BoxExtents {
    double XMin = 0, YMin = 0, ZMin = 0;
    double XMax = 0, YMax = 0, ZMax = 0;
    double Xc = 0, Yc = 0, Zc = 0;

    void Clear() { *this = BoxExtents{}; }
    void Set(const std::array<double, 6>& b) {
        XMin = b[0];
        XMax = b[1];
        YMin = b[2];
        YMax = b[3];
        ZMin = b[4];
        ZMax = b[5];
        CalculateCenter();
    }
    void Get(std::array<double, 6>& b) const { b = {XMin, XMax, YMin, YMax, ZMin, ZMax}; }
    void CalculateCenter() {
        Xc = (XMax + XMin) * 0.5;
        Yc = (YMax + YMin) * 0.5;
        Zc = (ZMax + ZMin) * 0.5;
    }
    // Widens the box to hold the bounds (a NaN bound changes nothing); the
    // centre is not recomputed.
    void Union(const std::array<double, 6>& b) {
        if (b[0] < XMin) XMin = b[0];
        if (b[1] > XMax) XMax = b[1];
        if (b[2] < YMin) YMin = b[2];
        if (b[3] > YMax) YMax = b[3];
        if (b[4] < ZMin) ZMin = b[4];
        if (b[5] > ZMax) ZMax = b[5];
    }
};

}  // namespace ZemoGph
