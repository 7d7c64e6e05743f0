// SessionPrimData.cpp - the per-solid record: creation and attachment,
// detachment, look-up through the solid's user data, the clash list with the
// collision colours and the parent walk, dynamic collisions, the link
// displacement, and the registry of live records that makes a released solid
// leave every list.
//
// Who calls it: the simulated objects when a solid is made or released, the
// clash pass every cycle, the linked objects when a link changes. The registry has its own mutex, so records may be
// made and looked up from any thread.
// Never: answer a pointer that is not a live record.
#include "SessionPrimData.h"

#include "CommonFunctions.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<SessionPrimData*>& registry() {
    static auto* r = new std::unordered_set<SessionPrimData*>();
    return *r;
}

}  // namespace

SessionPrimData::SessionPrimData(LtSessionPrim solid) : SessionSolid(solid) {
    {
        std::lock_guard<std::mutex> g(registryMutex());
        registry().insert(this);
    }
    if (SessionSolid) LiSessionPrimSetProperty(SessionSolid, kLiPropUserData, LtData::ofPointer(this));
}

SessionPrimData::~SessionPrimData() {
    {
        std::lock_guard<std::mutex> g(registryMutex());
        registry().erase(this);
    }
    if (SessionSolid) {
        LtData v;
        // Detach only when the solid still carries this record.
        if (LiSessionPrimGetProperty(SessionSolid, kLiPropUserData, &v) == kLtStatusSuccess && v.asPointer() == this)
            LiSessionPrimSetProperty(SessionSolid, kLiPropUserData, LtData::ofPointer(nullptr));
    }
}

SessionPrimData* SessionPrimData::GetSessionPrimData(LtSessionPrim solid) {
    if (!solid) return nullptr;
    LtData v;
    if (LiSessionPrimGetProperty(solid, kLiPropUserData, &v) != kLtStatusSuccess) return nullptr;
    auto* record = static_cast<SessionPrimData*>(v.asPointer());
    if (!record) return nullptr;
    std::lock_guard<std::mutex> g(registryMutex());
    return registry().count(record) ? record : nullptr;
}

void SessionPrimData::SetMaterial(LtMaterial material) {
    Material = material;
    MaterialValue = LtData::ofObject(material);
}

bool SessionPrimData::AddSolidToClashList(LtSessionPrim solid) {
    if (std::find(SolidsInClash.begin(), SolidsInClash.end(), solid) != SolidsInClash.end()) return false;
    SolidsInClash.push_back(solid);
    return true;
}

bool SessionPrimData::RemoveSolidFromClashList(LtSessionPrim solid) {
    auto it = std::find(SolidsInClash.begin(), SolidsInClash.end(), solid);
    if (it == SolidsInClash.end()) return false;
    SolidsInClash.erase(it);
    return true;
}

namespace {

void giveMaterial(LtSessionPrim solid, const LtData& value) {
    if (solid) LiSessionPrimSetVisualProperty(solid, kLiVisualMaterial, value);
}

// The records of the parent walk, in assembly order (taken before any change,
// so a walk never runs over a list it is changing).
std::vector<std::pair<LtSessionPrim, SessionPrimData*>> parentRecords(const SessionPrimData& r) {
    std::vector<std::pair<LtSessionPrim, SessionPrimData*>> out;
    LtAssembly parent = CommonFunctions::GetParentAssemblyOfSessionSolid(r.SessionSolid);
    for (LtSessionPrim s = LiViAssemblyGetFirstSolid(parent); s; s = LiViSolidGetNextInAssembly(s))
        if (SessionPrimData* o = SessionPrimData::GetSessionPrimData(s)) out.emplace_back(s, o);
    return out;
}

}  // namespace

bool SessionPrimData::AddSolidToClashListAndSetCollisionMaterialIfNeeded(LtSessionPrim other,
                                                                         const LtData& clashMaterialValue) {
    bool changed = false;
    DynamicCollision = false;
    if (AddSolidToClashList(other)) {
        giveMaterial(other, clashMaterialValue);
        changed = true;
    }
    if (ParentCollision || ParentSecondCollision) {
        for (auto& [solid, rec] : parentRecords(*this)) {
            if (rec->Dummy) continue;
            rec->DynamicCollision = false;
            if (rec->AddSolidToClashList(other)) {
                giveMaterial(solid, clashMaterialValue);
                changed = true;
            }
        }
    }
    return changed;
}

bool SessionPrimData::RemoveSolidFromClashListAndResetMaterialIfNeeded(LtSessionPrim other) {
    bool removed = false;
    if (!SolidsInClash.empty()) {
        removed = RemoveSolidFromClashList(other);
        if (SolidsInClash.empty()) giveMaterial(SessionSolid, MaterialValue);
    }
    if (ParentCollision || ParentSecondCollision) {
        for (auto& [solid, rec] : parentRecords(*this)) {
            if (rec->Dummy || rec->SolidsInClash.empty()) continue;
            if (rec->RemoveSolidFromClashList(other)) {
                removed = true;
                if (rec->SolidsInClash.empty()) giveMaterial(solid, rec->MaterialValue);
            }
        }
    }
    return removed;
}

void SessionPrimData::ResetCollisionColorsOfSolidsInClashList() {
    // A copy: the removals below may walk parents that include this record.
    const std::vector<LtSessionPrim> others = SolidsInClash;
    for (LtSessionPrim other : others)
        if (SessionPrimData* o = GetSessionPrimData(other)) o->RemoveSolidFromClashListAndResetMaterialIfNeeded(SessionSolid);
    SolidsInClash.clear();
    giveMaterial(SessionSolid, MaterialValue);
}

void SessionPrimData::SetDynamicCollision(const LtData& clashMaterialValue) {
    DynamicCollision = true;
    giveMaterial(SessionSolid, clashMaterialValue);
    if (ParentCollision || ParentSecondCollision) {
        for (auto& [solid, rec] : parentRecords(*this)) {
            rec->DynamicCollision = true;
            giveMaterial(solid, clashMaterialValue);
        }
    }
}

void SessionPrimData::ResetDynamicCollisions() {
    DynamicCollision = false;
    if (SolidsInClash.empty()) giveMaterial(SessionSolid, MaterialValue);
    if (ParentCollision || ParentSecondCollision) {
        for (auto& [solid, rec] : parentRecords(*this)) {
            if (!rec->DynamicCollision) continue;
            rec->DynamicCollision = false;
            if (rec->SolidsInClash.empty()) giveMaterial(solid, rec->MaterialValue);
        }
    }
}

void SessionPrimData::SetLinkObjectStartPosition(const std::array<double, 3>& p) {
    LinkStartPosition = p;
    LinkActualPosition = p;
}

void SessionPrimData::SetLinkObjectActualPosition(const std::array<double, 3>& p) { LinkActualPosition = p; }

void SessionPrimData::SetLinkObjectStopPosition(const std::array<double, 3>& p) {
    LinkActualPosition = p;
    for (int i = 0; i < 3; ++i) LinkOffset[i] += LinkActualPosition[i] - LinkStartPosition[i];
    LinkStartPosition = {0, 0, 0};
    LinkActualPosition = {0, 0, 0};
}

void SessionPrimData::AddLinkObjectPosition(std::array<double, 3>& p) const {
    for (int i = 0; i < 3; ++i) p[i] += (LinkActualPosition[i] - LinkStartPosition[i]) + LinkOffset[i];
}

void SessionPrimData::ClearLinkObjectPosition() {
    LinkOffset = {0, 0, 0};
    LinkStartPosition = LinkActualPosition;
}

void SessionPrimData::destroyRecordOf(LtSessionPrim solid) {
    if (!solid) return;
    if (SessionPrimData* r = GetSessionPrimData(solid)) {
        delete r;
        return;
    }
    SessionPrimData* found = nullptr;
    {
        std::lock_guard<std::mutex> g(registryMutex());
        for (SessionPrimData* r : registry())
            if (r->SessionSolid == solid) {
                found = r;
                break;
            }
    }
    delete found;
}

void SessionPrimData::purgeSolidFromAllRecords(LtSessionPrim solid) {
    std::lock_guard<std::mutex> g(registryMutex());
    for (SessionPrimData* r : registry()) {
        auto& l = r->SolidsInClash;
        l.erase(std::remove(l.begin(), l.end(), solid), l.end());
    }
}

u32 SessionPrimData::liveRecords() {
    std::lock_guard<std::mutex> g(registryMutex());
    return static_cast<u32>(registry().size());
}

}  // namespace ZemoGph
