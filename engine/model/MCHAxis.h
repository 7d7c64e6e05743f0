// MCHAxis.h - a machine axis of one node: kind, origin and direction, the
// PLC address (or part-program variable) that drives it, and its kit axis.
//
// Who uses it: the object builders make it at load time; the simulation cycle
// reads every address axis and computes GetPos each cycle; the engine's
// release path disposes it.
// Never: produce an infinite or NaN position from a divider of 0 (0 counts as
// 1), destroy a kit axis twice.
#pragma once

#include "Kit.h"
#include "MemoryAddress.h"
#include "MemoryRange.h"

#include <string>

namespace ZemoGph {

class MCHAxis {
public:
    MCHAxis();
    ~MCHAxis();
    MCHAxis(const MCHAxis&) = delete;
    MCHAxis& operator=(const MCHAxis&) = delete;

    ZemoKit::LtMachineAxis Axis;
    bool Linear = true;
    double Ox = 0, Oy = 0, Oz = 0;
    double Vx = 0, Vy = 0, Vz = 0;
    ZemoMem::MemoryAddress memAddress;
    ZemoMem::MemoryRange memRange;
    double ZeroPos = 0;
    bool IsFromVariable = false;
    std::string VariableName;
    double VariableValue = 0;
    bool VariableChanged = false;

    void SetOrigin(double x, double y, double z);
    void MoveOrigin(double dx, double dy, double dz);
    void SetVector(double x, double y, double z);
    void SetLinearAxisX();
    void SetLinearAxisY();
    void SetLinearAxisZ();
    void SetRotaryAxisX();
    void SetRotaryAxisY();
    void SetRotaryAxisZ();
    // Variable axis: VariableValue + ZeroPos. Address axis: ActVal / Kdiv
    // (+ the range mapping when enabled) + ZeroPos; a Kdiv of 0 counts as 1.
    // Computed in double precision, returned in single precision.
    float GetPos() const;
    // Destroys the kit axis when there is one.
    void Dispose();
};

}  // namespace ZemoGph
