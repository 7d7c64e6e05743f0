// RuntimeBaseObject.cpp - visibility, assembly, record and clash tolerance of
// the simulated objects that own a kit solid, and the placement from the
// dummy solid and the PLC position shared by runtime objects and stocks.
//
// Who calls it: the subclasses (each rebuild and each position change) and
// the cycle (visibility). Placement runs every cycle an object moves: no
// allocation, no lock.
#include "RuntimeBaseObject.h"

#include <mutex>

namespace ZemoGph {

using namespace ZemoKit;

// The lock is kept by address, so it must outlive this object, which still uses it when it
// releases its solid.
RuntimeBaseObject::RuntimeBaseObject(ZemoGph::ViewLock& viewLock) : ViewLock(&viewLock) {
    RuntimePosition.Clear();
    RuntimeSizes.Clear();
}

bool RuntimeBaseObject::IsRuntimeDefined() const { return !RuntimeSizes.IsDisabled(); }

void RuntimeBaseObject::GetVisibility(LtViewport viewport) {
    if (!SessionSolid) return;
    // When the query fails or the answer is not a boolean, Visible keeps its last value, and
    // SetVisibility then writes that value.
    LtData v;
    if (LiMWViewportGetSessPrimProperty(viewport, SessionSolid, kLiPropViewportVisible, &v) == kLtStatusSuccess &&
        v.type == kLtBoolean)
        Visible = v.value.boolean == 1;
}

void RuntimeBaseObject::SetVisibility(LtViewport viewport) {
    if (!SessionSolid) return;
    LiMWViewportSetSessPrimProperty(viewport, SessionSolid, kLiPropViewportVisible, LtData::ofBoolean(Visible));
}

void RuntimeBaseObject::SetAssembly(LtAssembly assembly) {
    Assembly = assembly;
    // This parent is a snapshot that IsRuntimeLinked compares with the current one, so it has to
    // be taken while the assembly is under its original parent.
    ParentAssembly = assembly ? LiViAssemblyGetParent(assembly) : LtAssembly{};
}

void RuntimeBaseObject::Dispose() {
    if (disposed_) return;
    // Set before Destroy, so a call that comes back here during the teardown returns at once.
    disposed_ = true;
    Destroy();
}

SessionPrimData* RuntimeBaseObject::SetInteractType() {
    // The old record goes first, so the solid does not keep two. The new one takes the material
    // and groups as they are now; a later change to these members needs another call.
    SessionPrimData::destroyRecordOf(SessionSolid);
    auto* record = new SessionPrimData(SessionSolid);
    record->SetMaterial(Material ? Material->Material : LtMaterial{});
    record->CollisionGroup1 = CollisionGroup1;
    record->CollisionGroup2 = CollisionGroup2;
    record->HiddenNoCollision = HiddenNoCollision;
    return record;
}

void RuntimeBaseObject::SetClashTollerance() {
    if (SessionSolid && ClashTollerance > 0) CommonFunctions::SetSoftClashTollerance(SessionSolid, ClashTollerance);
}

bool RuntimeBaseObject::IsRuntimeLinked() const {
    return Assembly && LiViAssemblyGetParent(Assembly) != ParentAssembly;
}

// Moves p back along the object's own axes by half the size, the full size or nothing. With size
// 40 on an unrotated X axis, p.x = 100 becomes 80 when centred or percent-prefixed, 60 when
// negative-prefixed, and otherwise stays 100. The centred case is tested first and wins over a
// negative prefix.
void RuntimeBaseObject::performPositionAlignment(Point3& p, const Point3& x, const Point3& y, const Point3& z,
                                                 const Extent& e) const {
    const Point3* axes[3] = {&x, &y, &z};
    const ZemoMem::MemoryAddress* addr[3] = {&RuntimeSizes.X, &RuntimeSizes.Y, &RuntimeSizes.Z};
    for (int a = 0; a < 3; ++a) {
        double shift = 0;
        if (e.centred[a] || addr[a]->PercentPrefix)
            shift = e.size[a] / 2;
        else if (addr[a]->NegPrefix)
            shift = e.size[a];
        for (int i = 0; i < 3; ++i) p[i] -= (*axes[a])[i] * shift;
    }
}

void RuntimeBaseObject::setPositionFromPlc(const Extent& e) {
    Point3 pos{0, 0, 0};
    CommonFunctions::AddParentAssemblyCenterToPosition(ParentAssembly, pos, UseParentCenter);
    if (SessionPrimData* dummyRecord = SessionPrimData::GetSessionPrimData(DummySolid)) {
        if (IsRuntimeLinked()) {
            // The new parent's present centre is handed to the record before AddLinkObjectPosition
            // below, so that the added displacement can follow this cycle's movement.
            Point3 c{0, 0, 0};
            CommonFunctions::AddAssemblyDummyCenterToPosition(LiViAssemblyGetParent(Assembly), c);
            dummyRecord->SetLinkObjectActualPosition(c);
        }
        // Linked or not: the displacement of earlier links stays added.
        dummyRecord->AddLinkObjectPosition(pos);
    }
    // The dummy's point splits off before the size alignment and later gets only the axis offsets.
    // With base 100, centred size 40 and offset 10, the solid goes to 90 and the dummy to 110. An
    // aligned dummy would have the shift counted twice by restorePositionAndDirectionFromDummy,
    // which aligns from its position.
    Point3 dpos = pos;
    Point3 x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    if (DummySolid) CommonFunctions::GetSessionSolidAxes(DummySolid, x, y, z);
    // The rotation precedes alignment and offsets, so both run along the turned axes. The dummy's
    // own axes are not written back below, so the angles do not add up from call to call.
    if (UseAdditionalRotations) CommonFunctions::RotateVectorsAroundXYZ(x, y, z, Rx, Ry, Rz);
    performPositionAlignment(pos, x, y, z, e);
    CommonFunctions::MoveDoublePointOnDoubleVectors(pos, x, y, z, Px + Ox, Py + Oy, Pz + Oz);
    CommonFunctions::MoveDoublePointOnDoubleVectors(dpos, x, y, z, Px + Ox, Py + Oy, Pz + Oz);
    if (!SessionSolid) return;
    // Removal and return share this one condition, so a dummy taken out before the solid moves is
    // put back once it has its own position.
    const bool moveDummy = DummySolid && Assembly;
    if (moveDummy) LiViAssemblyRemoveSolid(Assembly, DummySolid);
    LiViSolidSetPosition(SessionSolid, pos);
    LiViSolidSetAxes(SessionSolid, x, z);
    if (moveDummy) {
        LiViSolidSetPosition(DummySolid, dpos);
        LiViAssemblyAddSolid(Assembly, DummySolid);
    }
}

bool RuntimeBaseObject::restorePositionAndDirectionFromDummy(bool withPosition, bool withRotation,
                                                             const Extent& e) {
    if (!DummySolid) return false;
    Point3 x, y, z, p;
    CommonFunctions::GetSessionSolidAxesAndPosition(DummySolid, x, y, z, p);
    // This offset runs along the dummy's axes before the extra rotation, so Rx, Ry and Rz do not
    // swing it; the Px + Ox group below does follow them.
    if (NoRotOx != 0 || NoRotOy != 0 || NoRotOz != 0)
        CommonFunctions::MoveDoublePointOnDoubleVectors(p, x, y, z, NoRotOx, NoRotOy, NoRotOz);
    if (UseAdditionalRotations && withRotation && (Rx != 0 || Ry != 0 || Rz != 0))
        CommonFunctions::Rotate3VectorsAround3Axes(x, y, z, x, y, z, Rx, Ry, Rz);
    performPositionAlignment(p, x, y, z, e);
    if (withPosition) CommonFunctions::MoveDoublePointOnDoubleVectors(p, x, y, z, Px + Ox, Py + Oy, Pz + Oz);
    // False means that no solid was placed, here or for a missing dummy.
    if (!SessionSolid) return false;
    LiViSolidSetPosition(SessionSolid, p);
    LiViSolidSetAxes(SessionSolid, x, z);
    return true;
}

void RuntimeBaseObject::releaseSolid(LtAssembly assembly) {
    if (SessionSolid) {
        // The clash colours are reset through the record, so this must come before the record is
        // destroyed.
        if (SessionPrimData* r = SessionPrimData::GetSessionPrimData(SessionSolid))
            r->ResetCollisionColorsOfSolidsInClashList();
        // When the kit no longer answers for the solid, its record is still ours to free.
        SessionPrimData::destroyRecordOf(SessionSolid);
    }
    CommonFunctions::ReleaseGraphicSolid(*ViewLock, SessionSolid, Solid, assembly);
}

void RuntimeBaseObject::takeOverModelSolid(LtSessionPrim& model) {
    SessionPrimData::destroyRecordOf(model);
    if (Assembly) LiViAssemblyRemoveSolid(Assembly, model);
    {
        std::lock_guard<ZemoGph::ViewLock> g(*ViewLock);
        LiViSolidSetEnabled(model, 0);
    }
    // Other records drop the solid while its handle is still valid; after the removal they would
    // hold a handle to a solid that is gone. The caller's handle is cleared last for the same
    // reason.
    SessionPrimData::purgeSolidFromAllRecords(model);
    LiSessionRemovePrim(model);
    model = {};
}

}  // namespace ZemoGph
