// RuntimeBaseObject.h - the common base of the simulated objects that own a
// kit solid (runtime objects, tools, stocks): the node's assembly, dummy
// solid and material, offsets and rotations, collision groups, the PLC
// addresses of position and sizes, and the per-solid record it attaches.
//
// Who uses it: the engine's object builders (at load), the simulation cycle
// (each cycle reads sizes and positions, rebuilds and moves solids).
// Ownership: the object owns `Solid` (its primitive) and `SessionSolid` and
// the record attached to it; it frees them in Destroy, which runs from
// Dispose. Dispose is idempotent; each subclass destructor calls it, so an
// object that goes out of scope frees what it made (a C++ base destructor
// cannot dispatch the subclass's Destroy, hence the explicit call).
// `Assembly`, `DummySolid`, `ParentAssembly` and `Material` are borrowed from
// the machine tree.
// Never: take the view lock except around the kit's enable, disable and
// tool-select calls and a stock file restore.
#pragma once

#include "CommonFunctions.h"
#include "Kit.h"
#include "MemoryAddressVector3.h"
#include "NodeMaterial.h"
#include "SessionPrimData.h"

#include <array>
#include <memory>

namespace ZemoGph {

class RuntimeBaseObject {
public:
    // The engine's view lock (never null). Declared first: inside the class
    // the name is the field, so the lock's type is written qualified.
    ZemoGph::ViewLock* ViewLock;

    explicit RuntimeBaseObject(ZemoGph::ViewLock& viewLock);
    virtual ~RuntimeBaseObject() = default;
    RuntimeBaseObject(const RuntimeBaseObject&) = delete;
    RuntimeBaseObject& operator=(const RuntimeBaseObject&) = delete;

    i32 ID = 0;
    ZemoKit::LtPrim Solid;
    ZemoKit::LtSessionPrim SessionSolid;
    ZemoKit::LtSessionPrim DummySolid;
    ZemoKit::LtAssembly Assembly;
    ZemoKit::LtAssembly ParentAssembly;
    std::shared_ptr<NodeMaterial> Material;
    bool UseParentCenter = false;
    bool ParentDirAndPos = false;
    bool Visible = true;
    double Tollerance = 0.01;
    double Ox = 0, Oy = 0, Oz = 0;
    double Px = 0, Py = 0, Pz = 0;
    bool UseAdditionalRotations = false;
    double Rx = 0, Ry = 0, Rz = 0;
    double NoRotOx = 0, NoRotOy = 0, NoRotOz = 0;
    i32 CollisionGroup1 = 0, CollisionGroup2 = 0;
    bool HiddenNoCollision = false;
    double ClashTollerance = 0;
    ZemoMem::MemoryAddressVector3 RuntimePosition;
    ZemoMem::MemoryAddressVector3 RuntimeSizes;
    bool Locked = false;

    // True when at least one size address is enabled (sizes follow the PLC).
    bool IsRuntimeDefined() const;
    // Visible = the solid's visibility in the viewport (kept when the kit does
    // not answer); nothing without a session solid.
    void GetVisibility(ZemoKit::LtViewport viewport);
    // The solid's visibility in the viewport = Visible.
    void SetVisibility(ZemoKit::LtViewport viewport);
    // Assembly = it, ParentAssembly = its parent (null for no assembly).
    void SetAssembly(ZemoKit::LtAssembly assembly);

    // Releases what the subclass made; nothing in the base class.
    virtual void Destroy() {}
    // Runs Destroy once; later calls do nothing.
    void Dispose();
    bool IsDisposed() const { return disposed_; }

protected:
    // A new record for SessionSolid (a record already attached is freed
    // first) with the material, collision groups and hidden flag copied in.
    SessionPrimData* SetInteractType();
    void SetClashTollerance();
    // Assembly set and its current parent is not ParentAssembly.
    bool IsRuntimeLinked() const;

    // The placement shared by runtime objects and stocks: size and centring
    // per axis, the PLC position already in Px, Py, Pz.
    struct Extent {
        std::array<double, 3> size{};
        std::array<bool, 3> centred{};
    };
    void performPositionAlignment(Point3& p, const Point3& x, const Point3& y, const Point3& z,
                                  const Extent& e) const;
    void setPositionFromPlc(const Extent& e);
    bool restorePositionAndDirectionFromDummy(bool withPosition, bool withRotation, const Extent& e);
    // Frees the session solid's record and clash marks, then the solid and
    // the primitive (ReleaseGraphicSolid).
    void releaseSolid(ZemoKit::LtAssembly assembly);
    // Takes a model solid out of the assembly and the session: its record is
    // freed, it leaves every clash list, it is disabled under the view lock.
    void takeOverModelSolid(ZemoKit::LtSessionPrim& model);

private:
    bool disposed_ = false;
};

}  // namespace ZemoGph
