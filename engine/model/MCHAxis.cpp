// MCHAxis.cpp - a node's machine axis (see MCHAxis.h). GetPos runs for every
// axis each simulation cycle; everything else at load and release.
#include "MCHAxis.h"

namespace ZemoGph {

MCHAxis::MCHAxis() {
    memAddress.Clear();
    memRange.Clear();
}

MCHAxis::~MCHAxis() { Dispose(); }

void MCHAxis::SetOrigin(double x, double y, double z) {
    Ox = x;
    Oy = y;
    Oz = z;
}

// Shifts the origin relative to its present value. Creation of the kit axes uses this to turn a
// rotary origin given as an offset from the node's bounds centre into a position, so it must run
// once per axis.
void MCHAxis::MoveOrigin(double dx, double dy, double dz) {
    Ox += dx;
    Oy += dy;
    Oz += dz;
}

void MCHAxis::SetVector(double x, double y, double z) {
    Vx = x;
    Vy = y;
    Vz = z;
}

void MCHAxis::SetLinearAxisX() {
    Linear = true;
    SetVector(1, 0, 0);
}
void MCHAxis::SetLinearAxisY() {
    Linear = true;
    SetVector(0, 1, 0);
}
void MCHAxis::SetLinearAxisZ() {
    Linear = true;
    SetVector(0, 0, 1);
}
void MCHAxis::SetRotaryAxisX() {
    Linear = false;
    SetVector(1, 0, 0);
}
void MCHAxis::SetRotaryAxisY() {
    Linear = false;
    SetVector(0, 1, 0);
}
void MCHAxis::SetRotaryAxisZ() {
    Linear = false;
    SetVector(0, 0, 1);
}

float MCHAxis::GetPos() const {
    if (IsFromVariable) return static_cast<float>(VariableValue + ZeroPos);
    const double divider = memAddress.Kdiv == 0 ? 1.0 : memAddress.Kdiv;
    // The value becomes a double before the division, so a reading of 2500 with a Kdiv of 1000
    // gives 2.5.
    const double scaled = static_cast<double>(memAddress.ActVal) / divider;
    if (!memRange.Enabled) return static_cast<float>(scaled + ZeroPos);
    // With a reading of 5000, Kdiv 1000, Range 2, MinPos 10 and ZeroPos 1, the result is 5 * 2 +
    // 10 + 1 = 21.
    return static_cast<float>(scaled * memRange.Range + memRange.MinPos + ZeroPos);
}

void MCHAxis::Dispose() {
    if (Axis) ZemoKit::LiViMachineAxisDestroy(Axis);
    // Clearing the handle lets the destructor run after an explicit Dispose without destroying the
    // kit axis again.
    Axis = {};
}

}  // namespace ZemoGph
