// Stock.cpp - the stocks: creation from sizes, from the model solid, from a
// split part and from a stock file; placement; rebuild and release; the
// ".mw" save and load.
//
// Who calls it: the simulation cycle (placement every cycle the stock moves,
// rebuilds on size changes, split parts), the stock file functions, disposal.
#include "Stock.h"

#include "CfgText.h"

#include <mutex>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

// Sets Locked for one file operation and clears it on every return path.
class LockedScope {
public:
    explicit LockedScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~LockedScope() { flag_ = false; }
    LockedScope(const LockedScope&) = delete;
    LockedScope& operator=(const LockedScope&) = delete;

private:
    bool& flag_;
};

Point3 boundsCentre(LtSessionPrim solid) {
    LtBounds b{};
    CommonFunctions::GetSessionSolidBounds(solid, b);
    return {(b[0] + b[1]) * 0.5, (b[2] + b[3]) * 0.5, (b[4] + b[5]) * 0.5};
}

}  // namespace

Stock::Stock(ZemoGph::ViewLock& viewLock) : RuntimeBaseObject(viewLock) {
    Reload.Clear();
    RapidCollisions.Clear();
}

Stock::~Stock() { Dispose(); }

void Stock::SetInteractType() {
    SessionPrimData* record = RuntimeBaseObject::SetInteractType();
    record->IsStock = true;
    const u32 how = CollisionGroup1 == 0 && CollisionGroup2 == 0 ? LI_MW_INTERACT_IGNORE : LI_MW_INTERACT_CLASH_CONTINUE;
    LiSessionPrimSetInteractType(SessionSolid, kLiSolidFixture, how);
    LiSessionPrimSetInteractType(SessionSolid, kLiSolidStock, how);
}

void Stock::SetChipRemoval() {
    if (CheckSplit || RemoveChip) LiSessionPrimSetProperty(SessionSolid, kLiPropSplitDetection, LtData::ofBoolean(true));
}

void Stock::UpdateNewSolidProperties() {
    // Before the solid's first use, so the kit samples it at this cell.
    if (SessionSolid && CellMm > 0) LiViSolidSetFacetTolerance(SessionSolid, CellMm);
    if (Material) Material->SetSessionSolidEdgesColour(SessionSolid);
    SetClashTollerance();
    SetChipRemoval();
    if (SessionSolid) SetInteractType();
}

void Stock::install(LtSession session) {
    if (Material) Material->SetSolidMaterial(Solid);
    SessionSolid = LiSessionAddPrim(session, Solid);
}

void Stock::Create(LtViewport viewport, LtSession session) {
    if (!(Dx > 0 && Dy > 0 && Dz > 0)) return;
    if (!CfgText::isSize(Dx) || !CfgText::isSize(Dy) || !CfgText::isSize(Dz)) return;  // a PLC size no machine has
    if (Solid || SessionSolid) DestroyStock();  // never two solids for one stock
    if (!IsCylinder) {
        Solid = LiPrimitiveCreateBoxSolid({0, Dx, 0, Dy, 0, Dz}, kLiSolidStock);
    } else {
        const double r = Dx / 2;
        LtProfile profile = LiProfileCreate({r, 0});
        LiProfileAddLine(profile, {r, Dz}, 0);
        Solid = LiPrimitiveCreateRotatedSolid(profile, {r, r, 0}, {0, 0, 1}, r * Tollerance, kLiSolidStock);
        LiProfileDestroy(profile);
    }
    install(session);
    if (IsCylinder) LiSessionPrimSetProperty(SessionSolid, kLiPropCylinderFlag, LtData::ofBoolean(false));
    UpdateNewSolidProperties();
    SetPosition();
    if (Assembly) LiViAssemblyAddSolid(Assembly, SessionSolid);
    SetVisibility(viewport);
}

bool Stock::CreateFromSolid(LtViewport viewport, LtSession session) {
    if (!Assembly) return false;
    LtSessionPrim model = CommonFunctions::GetFixtureSolidFromAssembly(Assembly);
    if (!model) return false;
    LtData d;
    if (LiSessionPrimGetProperty(model, kLiPropPrimitive, &d) != kLtStatusSuccess) return false;
    LtPrim primitive = d.asObject<LtPrim>();
    if (!primitive) return false;
    if (Solid || SessionSolid) DestroyStock();
    SessionPrimData::destroyRecordOf(model);
    // The stock is moved by the difference of the two solids' own centres, so
    // it lands where the model was also when the assembly holds other solids
    // (a dummy, a second model); the assembly's centre would move only by a
    // part of that difference then.
    const Point3 c1 = boundsCentre(model);
    takeOverModelSolid(model);
    LiPrimitiveSetSolidType(primitive, kLiSolidStock);
    Solid = primitive;
    install(session);
    UpdateNewSolidProperties();
    LiViAssemblyAddSolid(Assembly, SessionSolid);
    const Point3 c2 = boundsCentre(SessionSolid);
    LiViSolidTranslate(SessionSolid, {c1[0] - c2[0], c1[1] - c2[1], c1[2] - c2[2]});
    SetVisibility(viewport);
    return true;
}

bool Stock::CreateFromPrim(LtViewport viewport, LtSession session, LtPrim primitive, LtSessionPrim sourceSolid) {
    if (!primitive || !session) return false;
    if (Solid || SessionSolid) DestroyStock();
    LiPrimitiveSetSolidType(primitive, kLiSolidStock);
    Solid = primitive;
    install(session);
    UpdateNewSolidProperties();
    if (sourceSolid) {
        LtPoint x{1, 0, 0}, z{0, 0, 1}, p{0, 0, 0};
        if (LiViSolidGetAxes(sourceSolid, &x, &z) != kLtStatusSuccess) {
            x = {1, 0, 0};
            z = {0, 0, 1};
        }
        if (LiViSolidGetPosition(sourceSolid, &p) != kLtStatusSuccess) p = {0, 0, 0};
        LiViSolidSetAxes(SessionSolid, x, z);
        LiViSolidSetPosition(SessionSolid, p);
    }
    if (Assembly) LiViAssemblyAddSolid(Assembly, SessionSolid);
    SetVisibility(viewport);
    return true;
}

bool Stock::RestoreFromMW(LtSession session, LtPrim primitive) {
    if (!primitive) return false;
    if (Solid || SessionSolid) DestroyStock();
    Solid = primitive;
    install(session);
    UpdateNewSolidProperties();
    LiViAssemblyAddSolid(Assembly, SessionSolid);
    return true;
}

void Stock::PerformPositionAlignment(Point3& p, const Point3& x, const Point3& y, const Point3& z) const {
    performPositionAlignment(p, x, y, z, extent());
}

void Stock::SetPosition() {
    GetDynamicPosition();  // no position ranges for stocks
    setPositionFromPlc(extent());
}

void Stock::UpdatePosition() { SetPosition(); }

void Stock::GetDynamicSize() { RuntimeSizes.GetValues(Dx, Dy, Dz); }

void Stock::GetDynamicPosition() { RuntimePosition.GetValues(Px, Py, Pz); }

void Stock::ReleaseToUpdate() {
    if (RepositionOnUpdate)
        if (SessionPrimData* r = SessionPrimData::GetSessionPrimData(DummySolid)) r->ClearLinkObjectPosition();
    DestroyStock();
}

void Stock::Update(LtViewport viewport, LtSession session) {
    GetVisibility(viewport);
    ReleaseToUpdate();
    GetDynamicSize();
    Create(viewport, session);
}

void Stock::CopyPropsFrom(const Stock& other) {
    ID = other.ID;
    Material = other.Material;
    Assembly = other.Assembly;
    ParentAssembly = other.ParentAssembly;
    DummySolid = other.DummySolid;
    CheckSplit = other.CheckSplit;
    RemoveChip = other.RemoveChip;
    RemoveChipMaxPercent = other.RemoveChipMaxPercent;
    CellMm = other.CellMm;
}

bool Stock::SaveToMWFile(std::string_view fileName) {
    if (!SessionSolid) return false;
    LockedScope locked(Locked);
    LtFile file = MwFileOpen(fileName, kMwFileWrite);
    if (!file) return false;
    const bool written = LiSessionPrimSave(SessionSolid, file) == kLtStatusSuccess;
    MwFileClose(file);
    return written;
}

bool Stock::LoadFromMWFile(std::string_view fileName, LtSession session, ZemoGph::ViewLock& lock) {
    if (!Assembly) return false;
    LockedScope locked(Locked);
    {
        // The current solid goes first, whether or not the file can be read.
        std::lock_guard<ZemoGph::ViewLock> g(lock);
        ReleaseToUpdate();
    }
    LtFile file = MwFileOpen(fileName, kMwFileRead);
    if (!file) return false;
    bool restored = false;
    if (LtPrim primitive = LiPrimitiveSolidRestore(file)) {
        std::lock_guard<ZemoGph::ViewLock> g(lock);
        restored = RestoreFromMW(session, primitive) && SessionSolid;
        UpdatePosition();
    }
    MwFileClose(file);
    return restored;
}

void Stock::DestroyStock() { releaseSolid(Assembly); }

void Stock::Destroy() { DestroyStock(); }

}  // namespace ZemoGph
