// SessionPrimData.h - the per-solid record the engine attaches to every kit
// session solid it makes (user data property of the solid): collision groups,
// the solids it is in clash with, flags and the link displacement.
//
// Who uses it: the simulated objects (made and freed with their solids), the
// clash evaluation every cycle (clash lists, collision colours, dynamic
// collisions), the linked objects (link displacement), ReleaseGraphicSolid.
// Never: keep the handle of a released solid in a clash list; follow a
// record that is not alive.
//
// Parent walk: the parent assembly of a record is the parent of the assembly
// that holds its solid; the walk visits, in assembly order, every solid of
// that parent assembly that carries a record. It runs only when
// ParentCollision or ParentSecondCollision is set.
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

    // Clears DynamicCollision; lists the other solid and gives it the clash
    // material when it was not listed; with a parent flag, does the same for
    // every non-dummy record of the parent walk (the parent solid then takes
    // the clash material). True when any list grew.
    bool AddSolidToClashListAndSetCollisionMaterialIfNeeded(ZemoKit::LtSessionPrim other,
                                                            const ZemoKit::LtData& clashMaterialValue);
    // Takes the other solid out of this list (own material back when the list
    // became empty) and, with a parent flag, out of the non-empty lists of the
    // non-dummy records of the parent walk. True when any removal succeeded.
    bool RemoveSolidFromClashListAndResetMaterialIfNeeded(ZemoKit::LtSessionPrim other);
    // Takes this solid out of the list of every solid it clashes with (with
    // their material reset), empties this list and restores own material.
    void ResetCollisionColorsOfSolidsInClashList();
    // Paints the solid (and, with a parent flag, every record of the parent
    // walk, dummies included) as colliding during a move.
    void SetDynamicCollision(const ZemoKit::LtData& clashMaterialValue);
    void ResetDynamicCollisions();

    // Link displacement: start and actual centre of the new parent's dummy
    // while linked; LinkOffset keeps what earlier links gathered.
    void SetLinkObjectStartPosition(const std::array<double, 3>& p);
    void SetLinkObjectActualPosition(const std::array<double, 3>& p);
    void SetLinkObjectStopPosition(const std::array<double, 3>& p);
    // p += (actual - start) + offset.
    void AddLinkObjectPosition(std::array<double, 3>& p) const;
    void ClearLinkObjectPosition();

    // Frees the record of the solid: the one attached to it, or, when the kit
    // no longer answers for the solid (kit ended), the live record made for
    // it. Nothing when there is none.
    static void destroyRecordOf(ZemoKit::LtSessionPrim solid);

    // Removes the solid from the clash list of every live record.
    static void purgeSolidFromAllRecords(ZemoKit::LtSessionPrim solid);
    static u32 liveRecords();
};

}  // namespace ZemoGph
