// SessionPrimData.cpp - the per-solid record: creation and attachment,
// detachment, look-up through the solid's user data, the clash list, and the
// registry of live records that makes a released solid leave every list.
//
// Who calls it: the simulated objects when a solid is made or released, the
// clash pass every cycle. The registry has its own mutex, so records may be
// made and looked up from any thread.
// Never: answer a pointer that is not a live record.
#include "SessionPrimData.h"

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
