// Tool.cpp - the cutting tools: creation from sizes, from a model solid and
// from a profile, placement from the dummy solid and the PLC position,
// hiding and showing, and release.
//
// Who calls it: the simulation cycle (placement every cycle the tool moves,
// rebuilds when its sizes change), the builders at load, disposal at release.
#include "Tool.h"

#include "CfgText.h"

#include <mutex>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

// For unit axes at right angles, y cross z gives x: (0,1,0) and (0,0,1) give (1,0,0). Swapping the
// arguments flips the sign.
Point3 cross(const Point3& a, const Point3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

Tool::Tool(ZemoGph::ViewLock& viewLock) : RuntimeBaseObject(viewLock) { Tollerance = 0; }

// Dispose is called at this level because, once the base destructor runs, a virtual call no longer
// reaches Tool::Destroy.
Tool::~Tool() { Dispose(); }

double Tool::FacetTolerance() const {
    if (Tollerance > 0) return Radius * Tollerance;
    return Radius < 50 ? Radius * 0.1 : Radius * 0.01;
}

// Needs a session solid; both callers test for one first. One non-zero collision group is enough
// to make the tool clash, and the same answer is set against fixtures and other tools.
void Tool::SetInteractType() {
    SessionPrimData* record = RuntimeBaseObject::SetInteractType();
    record->IsTool = true;
    const u32 how = CollisionGroup1 == 0 && CollisionGroup2 == 0 ? LI_MW_INTERACT_IGNORE : LI_MW_INTERACT_CLASH_CONTINUE;
    LiSessionPrimSetInteractType(SessionSolid, kLiSolidFixture, how);
    LiSessionPrimSetInteractType(SessionSolid, kLiSolidTool, how);
}

void Tool::UpdateNewToolProperties(bool setTolerance) {
    if (CutMaterial) CutMaterial->SetToolCutMaterial(SessionSolid);
    if (setTolerance) LiViSolidSetFacetTolerance(SessionSolid, FacetTolerance());
    if (SessionSolid) SetInteractType();
}

void Tool::Create(LtViewport, LtSession session) {
    // The negated test also refuses a NaN size. A refused call returns before DestroyTool, so it
    // leaves an existing solid as it was.
    if (!(Length > 0 && Radius > 0 && Visible)) return;
    if (!CfgText::isSize(Length) || !CfgText::isSize(Radius)) return;  // a PLC size no machine has
    if (Solid || SessionSolid) DestroyTool();  // never two solids for one tool
    switch (Type) {
    case ToolType::FlatEnd: Solid = LiPrimitiveCreateFlatEndTool(Length, Radius); break;
    case ToolType::BallEnd: Solid = LiPrimitiveCreateBallEndTool(Length, Radius); break;
    case ToolType::BullNose: Solid = LiPrimitiveCreateBullNoseTool(Length, Radius, Radius * 0.25); break;
    default: return;  // a polygon tool comes only from a solid or a profile
    }
    if (Material) Material->SetSolidMaterial(Solid);
    SessionSolid = LiSessionAddPrim(session, Solid);
    UpdateNewToolProperties(true);
    {
        std::lock_guard<ZemoGph::ViewLock> g(*ViewLock);
        LiViToolSelect(SessionSolid, 1);
    }
    // Both branches place the tool before adding it to the assembly; the first does so inside the
    // restore call.
    if (ParentDirAndPos) {
        RestorePositionAndDirectionFromDummy(true, true, false);
    } else {
        SetPosition();
        if (Assembly) LiViAssemblyAddSolid(Assembly, SessionSolid);
    }
}

// Works out two points from the same start and offsets: dpos for the dummy and pos for the tool.
// Only pos is moved back by Length under NegPrefix: with z (0,0,1), a start of 0, a z offset of 20
// and Length 100, the dummy goes to 20 and the tool to -80.
void Tool::SetPosition() {
    GetDynamicPosition();
    Point3 pos{0, 0, 0};
    CommonFunctions::AddParentAssemblyCenterToPosition(ParentAssembly, pos, UseParentCenter);
    Point3 dpos = pos;
    Point3 x, y, z;
    CommonFunctions::GetSessionSolidAxes(DummySolid, x, y, z);
    if (UseAdditionalRotations) CommonFunctions::RotateVectorsAroundXYZ(x, y, z, Rx, Ry, Rz);
    LiViToolSetAxis(SessionSolid, z);
    // Rebuilt from y and z, so the axes handed to the kit are right-handed after the extra
    // rotations.
    x = cross(y, z);
    LiViSolidSetAxes(SessionSolid, x, z);
    CommonFunctions::MoveDoublePointOnDoubleVectors(pos, x, y, z, Px + Ox, Py + Oy, Pz + Oz);
    CommonFunctions::MoveDoublePointOnDoubleVectors(dpos, x, y, z, Px + Ox, Py + Oy, Pz + Oz);
    if (RuntimeSizes.Z.NegPrefix) CommonFunctions::MoveDoublePointOnDoubleVector(pos, z, -Length);
    if (DummySolid && Assembly) {
        LiViAssemblyRemoveSolid(Assembly, DummySolid);
        LiViSolidSetPosition(DummySolid, dpos);
        LiViAssemblyAddSolid(Assembly, DummySolid);
    }
    LiViToolSetPosition(SessionSolid, pos);
}

// Starts from the dummy's own position and uses Px, Py and Pz as last read; unlike SetPosition it
// does not fetch them again. The result tells only whether the kit selected the tool, not whether
// the placement calls succeeded.
bool Tool::RestorePositionAndDirectionFromDummy(bool withPosition, bool withRotation, bool reverseZ) {
    Point3 x, y, z, p;
    CommonFunctions::GetSessionSolidAxesAndPosition(DummySolid, x, y, z, p);
    // Applied before the rotation, so these offsets run along the dummy's unturned axes; the
    // offsets after it follow the turned ones.
    if (NoRotOx != 0 || NoRotOy != 0 || NoRotOz != 0)
        CommonFunctions::MoveDoublePointOnDoubleVectors(p, x, y, z, NoRotOx, NoRotOy, NoRotOz);
    if (UseAdditionalRotations && withRotation && (Rx != 0 || Ry != 0 || Rz != 0))
        CommonFunctions::Rotate3VectorsAround3Axes(x, y, z, x, y, z, Rx, Ry, Rz);
    if (withPosition) CommonFunctions::MoveDoublePointOnDoubleVectors(p, x, y, z, Px + Ox, Py + Oy, Pz + Oz);
    // Must come before the reversal: with z (0,0,1) and Length 50 the point moves by -50, but
    // after the flip it would move by +50.
    if (RuntimeSizes.Z.NegPrefix) CommonFunctions::MoveDoublePointOnDoubleVector(p, z, -Length);
    if (reverseZ) z = {-z[0], -z[1], -z[2]};
    bool selected;
    {
        std::lock_guard<ZemoGph::ViewLock> g(*ViewLock);
        selected = LiViToolSelect(SessionSolid, 1) == kLtStatusSuccess;
    }
    LiViToolSetPosition(SessionSolid, p);
    LiViToolSetAxis(SessionSolid, z);
    LiViSolidSetAxes(SessionSolid, x, z);
    if (Assembly) LiViAssemblyAddSolid(Assembly, SessionSolid);
    return selected;
}

// Shared by the solid and profile paths. It sets no facet tolerance and leaves selection and the
// assembly to the restore call, which runs only for a visible tool.
void Tool::addTool(LtSession session) {
    if (Material) Material->SetSolidMaterial(Solid);
    SessionSolid = LiSessionAddPrim(session, Solid);
    if (CutMaterial) CutMaterial->SetToolCutMaterial(SessionSolid);
    if (SessionSolid) SetInteractType();
}

bool Tool::CreateFromSolid(LtSession session) {
    if (!Assembly) return false;
    LtSessionPrim model = CommonFunctions::GetFixtureSolidFromAssembly(Assembly);
    if (!model) return false;
    LtData d;
    if (LiSessionPrimGetProperty(model, kLiPropPrimitive, &d) != kLtStatusSuccess) return false;
    LtPrim source = d.asObject<LtPrim>();
    if (!source) return false;
    // Every lookup that can fail comes before this line, so those failures leave the present tool
    // and the model untouched.
    if (Solid || SessionSolid) DestroyTool();
    takeOverModelSolid(model);
    LiPrimitiveSetSolidType(source, 9);
    Type = ToolType::Polygon;
    Point3 shift{0, 0, 0};
    // shift is the move that brought the centre to zero, hence the minus signs below: a centre at
    // x = 10 gives -10, and the dummy moves by +10.
    CommonFunctions::TranslateSolidCenterToZero(source, shift);
    if (DummySolid && Assembly) {
        // The dummy moves to the solid's former centre, taken along its own axes.
        Point3 x, y, z, p;
        CommonFunctions::GetSessionSolidAxesAndPosition(DummySolid, x, y, z, p);
        LiViAssemblyRemoveSolid(Assembly, DummySolid);
        CommonFunctions::MoveDoublePointOnDoubleVectors(p, x, y, z, -shift[0], -shift[1], -shift[2]);
        LiViSolidSetPosition(DummySolid, p);
        LiViAssemblyAddSolid(Assembly, DummySolid);
    }
    Solid = LiPrimitiveCreatePolygonTool(source, 0, 0.0, 0.0);
    // Freed before the result is tested, so a failed creation does not leak the source.
    MwPrimitiveDestroy(source);
    if (!Solid) return false;
    addTool(session);
    return Visible ? RestorePositionAndDirectionFromDummy(false, false, false) : true;
}

bool Tool::CreateFromProfile(LtSession session) {
    if (!Profile) return false;
    if (Solid || SessionSolid) DestroyTool();
    Type = ToolType::Polygon;
    Solid = LiPrimitiveCreateTool(Profile, 0, 0.0, 0.0);
    // The profile is used up even when no solid came of it, so a retry needs a new one. Clearing
    // the handle keeps Destroy from freeing it again.
    LiProfileDestroy(Profile);
    Profile = {};
    if (!Solid) return false;
    addTool(session);
    return Visible ? RestorePositionAndDirectionFromDummy(true, true, RevertZ) : true;
}

// The runtime sizes hold a diameter, so the radius is doubled going in and halved coming out: a
// value of 12 gives a radius of 6.
void Tool::GetDynamicSize() {
    double diameter = Radius * 2, unused = 0;
    RuntimeSizes.GetValues(diameter, unused, Length);
    Radius = diameter * 0.5;
}

void Tool::GetDynamicPosition() { RuntimePosition.GetValues(Px, Py, Pz); }

// The old solid goes before the new sizes are read, so if Create refuses them the tool is left
// without a solid.
void Tool::Update(LtViewport viewport, LtSession session) {
    DestroyTool();
    GetDynamicSize();
    Create(viewport, session);
}

void Tool::DestroyTool() { releaseSolid(Visible ? Assembly : LtAssembly{}); }

void Tool::SetVisible(LtViewport viewport, LtSession session, bool visible) {
    if (Visible && !visible) {
        Visible = false;
        // Fetched and used before DestroyTool, while the record still exists to reset the colours
        // of solids it clashed with.
        SessionPrimData* r = SessionPrimData::GetSessionPrimData(SessionSolid);
        if (r) r->ResetCollisionColorsOfSolidsInClashList();
        if (IsRuntimeDefined()) {
            DestroyTool();
        } else if (SessionSolid) {
            // Hidden, the tool stays in its assembly, so it follows its
            // parent and comes back where it belongs; it is not drawn, does
            // not cut, and clashes only unless it is HiddenNoCollision.
            std::lock_guard<ZemoGph::ViewLock> g(*ViewLock);
            LiViToolSelect(SessionSolid, 0);
            LiMWViewportSetSessPrimProperty(viewport, SessionSolid, kLiPropViewportVisible, LtData::ofBoolean(false));
            if (r && r->HiddenNoCollision) CommonFunctions::SetSessionPrimePassiveMode(SessionSolid, true);
        }
    } else if (!Visible && visible) {
        // Set before Create, which does nothing while the tool is hidden.
        Visible = true;
        if (IsRuntimeDefined()) {
            GetDynamicSize();
            Create(viewport, session);
        } else if (SessionSolid) {
            {
                std::lock_guard<ZemoGph::ViewLock> g(*ViewLock);
                LiMWViewportSetSessPrimProperty(viewport, SessionSolid, kLiPropViewportVisible, LtData::ofBoolean(true));
                const SessionPrimData* r = SessionPrimData::GetSessionPrimData(SessionSolid);
                // Goes back to the record's own Passive flag rather than simply off; with no
                // record the solid becomes active.
                CommonFunctions::SetSessionPrimePassiveMode(SessionSolid, r && r->Passive);
            }
            // Runs after the guard's scope ends because it takes the view lock itself. It also
            // selects the tool again, which hiding had undone.
            RestorePositionAndDirectionFromDummy(false, false, false);
        }
    }
}

void Tool::Destroy() {
    DestroyTool();
    if (Profile) {
        LiProfileDestroy(Profile);
        Profile = {};
    }
}

}  // namespace ZemoGph
