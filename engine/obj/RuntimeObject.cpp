// RuntimeObject.cpp - creation, rebuild, placement and release of the box and
// cylinder runtime objects.
//
// Who calls it: the simulation cycle (placement every cycle the object moves,
// rebuilds on size changes), the builders at load, disposal at release.
#include "RuntimeObject.h"

#include <mutex>

namespace ZemoGph {

using namespace ZemoKit;

RuntimeObject::RuntimeObject(ZemoGph::ViewLock& viewLock) : RuntimeBaseObject(viewLock) {
    Reload.Clear();
    PositionRanges.Clear();
}

RuntimeObject::~RuntimeObject() { Dispose(); }

void RuntimeObject::SetInteractType() {
    SessionPrimData* record = RuntimeBaseObject::SetInteractType();
    // One group other than 0 is enough to go on to the clash settings below. With both 0 the solid
    // is made passive in the kit and in its record, and no interact type is set here.
    if (CollisionGroup1 == 0 && CollisionGroup2 == 0) {
        CommonFunctions::SetSessionPrimePassiveMode(SessionSolid, true);
        record->Passive = true;
        return;
    }
    for (u32 kind : {kLiSolidStock, kLiSolidTool, kLiSolidFixture})
        LiSessionPrimSetInteractType(SessionSolid, kind, LI_MW_INTERACT_CLASH_CONTINUE);
}

void RuntimeObject::Create(LtViewport viewport, LtSession session) {
    // A cylinder may give its diameter in either field: Dx 40 with Dy 0 becomes 40 by 40. If both
    // are given they stay as they are, and the radius comes from Dx.
    if (IsCylinder) {
        if (Dx > 0 && Dy == 0) Dy = Dx;
        if (Dx == 0 && Dy > 0) Dx = Dy;
    }
    // This returns before the old solid is released, so a direct call with a bad size keeps it.
    // After Update the old solid is already gone, and the object is left without one.
    if (!(Dx > 0 && Dy > 0 && Dz > 0)) return;
    if (Solid || SessionSolid) DestroyObject();  // never two solids for one object
    if (!IsCylinder) {
        Solid = LiPrimitiveCreateBoxSolid({0, Dx, 0, Dy, 0, Dz}, kLiSolidFixture);
        // The box is turned about its own centre: with Dx 100 the centre goes from x 50 to 0, the
        // rotation runs, and the centre goes back to 50.
        if (MRotX != 0 || MRotY != 0 || MRotZ != 0) {
            CommonFunctions::MoveSolid(Solid, -Dx / 2, -Dy / 2, -Dz / 2);
            CommonFunctions::RotateSolid(Solid, MRotX, MRotY, MRotZ);
            CommonFunctions::MoveSolid(Solid, Dx / 2, Dy / 2, Dz / 2);
        }
    } else {
        // The axis stands at (r, r), so the cylinder fills 0 to Dx like the box does. Tollerance
        // is a fraction of the radius: Dx 40 and 0.01 give 20 * 0.01 = 0.2.
        const double r = Dx / 2;
        LtProfile profile = LiProfileCreate({r, 0});
        LiProfileAddLine(profile, {r, Dz}, 0);
        Solid = LiPrimitiveCreateRotatedSolid(profile, {r, r, 0}, {0, 0, 1}, r * Tollerance, kLiSolidFixture);
        LiProfileDestroy(profile);
        CommonFunctions::RotateSolid(Solid, MRotX, MRotY, MRotZ);
    }
    // The model offset comes after the rotation, so it is not turned with the solid.
    CommonFunctions::MoveSolid(Solid, MPosX, MPosY, MPosZ);
    if (Material) Material->SetSolidMaterial(Solid);
    SessionSolid = LiSessionAddPrim(session, Solid);
    if (IsCylinder) LiSessionPrimSetProperty(SessionSolid, kLiPropCylinderFlag, LtData::ofBoolean(false));
    {
        std::lock_guard<ZemoGph::ViewLock> g(*ViewLock);
        LiViSolidSetEnabled(SessionSolid, 1);
    }
    UpdateNewSolidProperties();
    if (ParentDirAndPos)
        RestorePositionAndDirectionFromDummy(true, true);
    else
        SetPosition();
    if (Assembly) LiViAssemblyAddSolid(Assembly, SessionSolid);
    SetVisibility(viewport);
}

void RuntimeObject::UpdateNewSolidProperties() {
    if (Material) Material->SetSessionSolidEdgesColour(SessionSolid);
    SetClashTollerance();
    if (SessionSolid) SetInteractType();
}

void RuntimeObject::PerformPositionAlignment(Point3& p, const Point3& x, const Point3& y, const Point3& z) const {
    performPositionAlignment(p, x, y, z, extent());
}

void RuntimeObject::SetPosition() {
    GetDynamicPosition();
    setPositionFromPlc(extent());
}

bool RuntimeObject::RestorePositionAndDirectionFromDummy(bool withPosition, bool withRotation) {
    return restorePositionAndDirectionFromDummy(withPosition, withRotation, extent());
}

void RuntimeObject::GetDynamicSize() { RuntimeSizes.GetValues(Dx, Dy, Dz, IsCylinder); }

void RuntimeObject::GetDynamicPosition() {
    RuntimePosition.GetValues(Px, Py, Pz);
    // Apply maps the three fields in place, so the addresses must be read into them first.
    PositionRanges.Apply(Px, Py, Pz);
}

void RuntimeObject::UpdatePosition() { SetPosition(); }

void RuntimeObject::ReleaseToUpdate() {
    if (RepositionOnUpdate)
        if (SessionPrimData* r = SessionPrimData::GetSessionPrimData(DummySolid)) r->ClearLinkObjectPosition();
    DestroyObject();
}

// Visibility is read first because GetVisibility does nothing once the session solid is released;
// Create then applies the kept value to the new solid. The sizes must be read before Create, which
// builds from Dx, Dy and Dz.
void RuntimeObject::Update(LtViewport viewport, LtSession session) {
    GetVisibility(viewport);
    ReleaseToUpdate();
    GetDynamicSize();
    Create(viewport, session);
}

void RuntimeObject::DestroyObject() { releaseSolid(Assembly); }

void RuntimeObject::Destroy() { DestroyObject(); }

}  // namespace ZemoGph
