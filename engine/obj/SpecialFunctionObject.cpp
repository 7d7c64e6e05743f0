// SpecialFunctionObject.cpp - the special functions: stock touch count,
// collision enable, stock load and save.
//
// Who calls it: the simulation cycle when a special function's read value
// changes.
#include "SpecialFunctionObject.h"

#include "SessionPrimData.h"
#include "Stock.h"

#include <algorithm>

namespace ZemoGph {

using namespace ZemoKit;

SpecialFunctionObject::SpecialFunctionObject() {
    rAddress.Clear();
    wAddress.Clear();
}

void SpecialFunctionObject::SetType(std::string_view text) {
    static constexpr struct {
        std::string_view name;
        SpecialFunctionType type;
    } kTypes[] = {{"STOCKS_TOUCH", SpecialFunctionType::StocksTouch},
                  {"COLLISION_ENABLE", SpecialFunctionType::CollisionEnable},
                  {"LOAD_MW", SpecialFunctionType::LoadMW},
                  {"SAVE_MW", SpecialFunctionType::SaveMW}};
    // The match is exact, including case: "load_mw" leaves Type as it was.
    for (const auto& t : kTypes)
        if (t.name == text) Type = t.type;
}

void SpecialFunctionObject::PerformAction(Stock* stock, LtViewport viewport, LtSession session,
                                          ZemoGph::ViewLock* lock) {
    switch (Type) {
    case SpecialFunctionType::StocksTouch:
        if (stock) PerformStocksTouch(stock->SessionSolid);
        break;
    case SpecialFunctionType::CollisionEnable: PerformCollisionEnable(); break;
    case SpecialFunctionType::LoadMW:
        if (stock) {
            stock->LoadFromMWFile(FileName, session, lock ? *lock : *stock->ViewLock);
            // A restore installs a new session solid without applying Visible to it, so a hidden
            // stock has to be hidden again here.
            if (!stock->Visible) stock->SetVisibility(viewport);
        }
        break;
    case SpecialFunctionType::SaveMW:
        if (stock) stock->SaveToMWFile(FileName);
        break;
    case SpecialFunctionType::None: break;
    }
}

void SpecialFunctionObject::PerformStocksTouch(LtSessionPrim stockSolid) {
    if (!stockSolid) return;
    i32 count = 0;
    for (LtSessionPrim s = LiViAssemblyGetFirstSolid(Assembly); s; s = LiViSolidGetNextInAssembly(s))
        if (LiViSolidPairClash(s, stockSolid)) ++count;
    // The count is added to the value, not assigned, so calls for several stocks sum up: 2 already
    // there and 3 touching solids give 5. With the address disabled the count is dropped.
    if (wAddress.Enabled) wAddress.ActVal += count;
}

// Only the group fields in the solids' records change here. A solid with groups 3 and 5 has them
// saved and set to 0 when the value is 0, and gets 3 and 5 back when it is 1.
void SpecialFunctionObject::PerformCollisionEnable() {
    const i32 value = rAddress.ActVal;
    // Any other value, such as 2, leaves both the groups and the saved list untouched.
    if (value != 0 && value != 1) return;
    for (LtSessionPrim s = LiViAssemblyGetFirstSolid(Assembly); s; s = LiViSolidGetNextInAssembly(s)) {
        SessionPrimData* r = SessionPrimData::GetSessionPrimData(s);
        if (!r || r->Dummy) continue;
        auto it = std::find_if(saved_.begin(), saved_.end(), [&](const SavedGroups& g) { return g.solid == s; });
        if (value == 0) {
            // This keeps a repeated 0 from overwriting the saved groups with the zeros set the
            // first time. Solids that had no groups to begin with are never saved.
            if (r->CollisionGroup1 == 0 && r->CollisionGroup2 == 0) continue;
            // A solid that is already listed but has been given groups again since reuses its
            // entry, so there is one entry per solid and the newest groups are the ones given
            // back.
            if (it == saved_.end()) it = saved_.insert(saved_.end(), SavedGroups{s});
            it->group1 = r->CollisionGroup1;
            it->group2 = r->CollisionGroup2;
            CollisionGroupMemory1 = r->CollisionGroup1;
            CollisionGroupMemory2 = r->CollisionGroup2;
            r->CollisionGroup1 = 0;
            r->CollisionGroup2 = 0;
        } else if (it != saved_.end()) {
            r->CollisionGroup1 = it->group1;
            r->CollisionGroup2 = it->group2;
            // Erasing invalidates the iterator, which is harmless because the next solid does its
            // own search.
            saved_.erase(it);
        }
    }
    if (value == 1) {
        // Solids that left the assembly (or were released) get nothing back.
        saved_.clear();
        CollisionGroupMemory1 = 0;
        CollisionGroupMemory2 = 0;
    }
}

}  // namespace ZemoGph
