// RuntimeObject.h - a box or cylinder whose sizes and position follow PLC
// values (a moving guard, a clamp, a probe): made as a fixture solid in the
// node's assembly, rebuilt when its sizes or reload value change, moved when
// its position changes.
//
// Who calls it: the engine's object builders (at load), the simulation cycle
// (Create when it has no solid, Update on a size or reload change,
// UpdatePosition on a move), the part-program places (holders, heads).
// Never: make a solid with a size of 0 or less; take the view lock except
// around the kit's enable and disable calls.
#pragma once

#include "MemoryAddress.h"
#include "MemoryRangeVector3.h"
#include "RuntimeBaseObject.h"

namespace ZemoGph {

class RuntimeObject : public RuntimeBaseObject {
public:
    explicit RuntimeObject(ZemoGph::ViewLock& viewLock);
    ~RuntimeObject() override;

    double Dx = 0, Dy = 0, Dz = 0;
    bool Cx = false, Cy = false, Cz = false;
    bool IsCylinder = false;
    double MPosX = 0, MPosY = 0, MPosZ = 0;
    double MRotX = 0, MRotY = 0, MRotZ = 0;
    bool RepositionOnUpdate = true;
    ZemoMem::MemoryAddress Reload;
    ZemoMem::MemoryRangeVector3 PositionRanges;

    // Makes the solid from Dx, Dy, Dz (a cylinder: diameter Dx = Dy, height
    // Dz), places it and puts it into the assembly; nothing unless all three
    // sizes are greater than 0.
    void Create(ZemoKit::LtViewport viewport, ZemoKit::LtSession session);
    // Rebuild: visibility kept, solid released, sizes read, made again.
    void Update(ZemoKit::LtViewport viewport, ZemoKit::LtSession session);
    void UpdatePosition();
    // Clears the link displacement (with RepositionOnUpdate) and releases the solid.
    void ReleaseToUpdate();
    void GetDynamicSize();
    // Px, Py, Pz from the position addresses, mapped through PositionRanges.
    void GetDynamicPosition();
    void DestroyObject();
    void Destroy() override;

private:
    void SetInteractType();
    void SetPosition();
    bool RestorePositionAndDirectionFromDummy(bool withPosition, bool withRotation);
    void UpdateNewSolidProperties();
    void PerformPositionAlignment(Point3& p, const Point3& x, const Point3& y, const Point3& z) const;
    Extent extent() const { return {{Dx, Dy, Dz}, {Cx, Cy, Cz}}; }
};

}  // namespace ZemoGph
