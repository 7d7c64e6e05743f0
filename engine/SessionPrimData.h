// SessionPrimData.h - the per-solid record the engine attaches to every kit
// session solid it makes (user data property of the solid): collision groups,
// the solids it is in clash with, flags and the link displacement.
//
// Who uses it: the simulated objects (made and freed with their solids), the
// clash evaluation every cycle, ReleaseGraphicSolid.
// Invariants:
//  1. A record is attached to at most one solid, and GetSessionPrimData
//     answers only records that are alive (a stale or foreign user-data
//     pointer reads as none).
//  2. When a solid is released, it is purged from the clash list of every
//     live record (purgeSolidFromAllRecords), so no list keeps its handle.
#pragma once

#include "Kit.h"

#include <array>
#include <vector>

namespace ZemoGph {

struct SessionPrimData {
    ZemoKit::LtSessionPrim SessionSolid;
    ZemoKit::LtMaterial Material;
    ZemoKit::LtData MaterialValue = ZemoKit::LtData::ofObject(ZemoKit::LtMaterial{});
    bool HiddenNoCollision = false;
    i32 CollisionGroup1 = 0;
    i32 CollisionGroup2 = 0;
    bool ParentCollision = false;
    bool ParentSecondCollision = false;
    std::vector<ZemoKit::LtSessionPrim> SolidsInClash;
    bool DynamicCollision = false;
    bool Passive = false;
    bool Dummy = false;
    bool IsTool = false;
    bool IsStock = false;
    bool Hidden = false;
    std::array<double, 3> LinkStartPosition{};
    std::array<double, 3> LinkActualPosition{};
    std::array<double, 3> LinkOffset{};

    // A new record for the solid, attached to it as its user data (with a null
    // solid the record is attached to nothing).
    explicit SessionPrimData(ZemoKit::LtSessionPrim solid);
    // Detaches itself from its solid.
    ~SessionPrimData();
    SessionPrimData(const SessionPrimData&) = delete;
    SessionPrimData& operator=(const SessionPrimData&) = delete;

    // The live record attached to the solid; null for a null solid or none.
    static SessionPrimData* GetSessionPrimData(ZemoKit::LtSessionPrim solid);

    void SetMaterial(ZemoKit::LtMaterial material);
    // False when the solid is already listed; else appends it.
    bool AddSolidToClashList(ZemoKit::LtSessionPrim solid);
    // Removes the first entry of the solid; false when absent.
    bool RemoveSolidFromClashList(ZemoKit::LtSessionPrim solid);

    // Removes the solid from the clash list of every live record.
    static void purgeSolidFromAllRecords(ZemoKit::LtSessionPrim solid);
    static u32 liveRecords();
};

}  // namespace ZemoGph
