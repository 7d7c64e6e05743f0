// MWEngineSim.cpp - the simulation cycle: DoSimulation and the update steps it
// runs (runtime objects, stocks, visible, linked and special-function
// objects, tools, light buttons, axes), the kit's cut, the stock split, the
// rapid-move collision check and the clash evaluation by collision groups.
//
// Who calls it: the host, once per host cycle, from one thread.
// Order of one cycle:
//
//   no memory image ------------------------------------------> return
//   deferred projection change -> ResetToDefaultView, ViewFit
//   update steps (every address is read, none is skipped)
//   UpdateAxes moved? --yes--> SimIdle = 0, cut (view lock), split,
//                              rapid check, clash      (no render)
//                     --no---> Display, SimIdle + 1 (up to 100)
//   ScreenShotRequest? -> screenshot (when enabled), dynamic colours reset,
//                         request cleared
//
// Locks: only the kit's cut runs under the view lock (and the renders, which
// take it themselves); axis moves, split, rapid check and clash run outside.
// Never: render in a cycle that moved; render or read anything before the
// host has loaded a memory image; follow a solid the split removed (a clash
// entry whose solid or record is gone is skipped, and one that touched only
// what the split removed raises no collision); size a list of kit handles by
// anything but the handle itself; take a failed cut pass for a clean one (it
// is logged, and what it found before it stopped is used).
#include "MWEngine.h"

#include "KitCut.h"
#include "KitStock.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

using Guard = std::lock_guard<ViewLock>;

// Collision-group rule: a pair is evaluated when both first groups are set
// and differ, or else both second groups are set and differ.
bool groupsClash(const SessionPrimData& a, const SessionPrimData& b) {
    if (a.CollisionGroup1 != 0 && b.CollisionGroup1 != 0 && a.CollisionGroup1 != b.CollisionGroup1) return true;
    return a.CollisionGroup2 != 0 && b.CollisionGroup2 != 0 && a.CollisionGroup2 != b.CollisionGroup2;
}

// The records of a pair the clash evaluation looks at: two solids with
// records of their own whose groups let them clash; null otherwise.
std::pair<SessionPrimData*, SessionPrimData*> clashRecords(LtSessionPrim a, LtSessionPrim b) {
    SessionPrimData* da = SessionPrimData::GetSessionPrimData(a);
    SessionPrimData* db = SessionPrimData::GetSessionPrimData(b);
    if (!da || !db || da == db || !groupsClash(*da, *db)) return {nullptr, nullptr};
    return {da, db};
}

// A stock solid the kit cannot sample at the cell it asks for within the
// stock memory is never cut: said once per solid, with its figures, so a
// host never takes its uncut stock for a simulated one.
void reportRefusedStock(const MWEngine& e, const Stock& s) {
    const KitStockGrid g = kitStockGrid(s.SessionSolid);
    if (!g.stock || g.status == kitstock::StockStatus::Ok) return;
    std::string node = "?";
    if (e.mchTree)
        MachineTree::depthFirst(e.mchTree->Root.get(), [&](MachineTree::MCHTreeNode* n) {
            if (n->Level >= 0 && n->Assembly == s.Assembly && node == "?") node = n->CompleteName;
        });
    char line[400];
    std::snprintf(line, sizeof line,
                  "stock %s: %.3f x %.3f x %.3f mm at a cell of %.3f mm needs %.1f MiB, more than the stock memory of "
                  "%.1f MiB: it is not cut",
                  node.c_str(), g.sizeMm[0], g.sizeMm[1], g.sizeMm[2], g.cellMm, static_cast<double>(g.bytes) / (1 << 20),
                  static_cast<double>(g.capBytes) / (1 << 20));
    if (e.ModelLog) e.ModelLog(line);
    else std::fprintf(stderr, "%s\n", line);
}

}  // namespace

void MWEngine::InstallClashFilter() {
    // The records are read when the kit asks, so a change of groups (a
    // collision-enable function, a rebuilt solid) counts from the next cut.
    kitSessionSetClashFilter(Session, [](LtSessionPrim a, LtSessionPrim b) { return clashRecords(a, b).first != nullptr; });
}

bool MWEngine::wasSplit(LtSessionPrim solid) const {
    return std::find(splitStocks_.begin(), splitStocks_.end(), solid) != splitStocks_.end();
}

LtData MWEngine::ClashMaterialValue() const {
    LtMaterial m;
    if (mchTree && mchTree->ClashMaterial) m = mchTree->ClashMaterial->Material;
    return LtData::ofObject(m);
}

bool MWEngine::StocksArePresent() const { return !Stocks.empty(); }

// The kit's cut pass failed: what it found before it stopped is used, the
// fault is logged and the cycle goes on.
void MWEngine::logCutFailure() {
    ++CutFailures;
    constexpr std::string_view line =
        "LiViPerformCut failed: the stocks, splits and clashes of this move may be incomplete";
    if (FaultLog) FaultLog(line);
    else std::fprintf(stderr, "ZemoGph: %.*s\n", static_cast<int>(line.size()), line.data());
}

void MWEngine::DoSimulation() {
    // 1. Nothing at all before the host has loaded a memory image.
    if (!MemoryManager || !MemoryManager->ReadMemory) return;
    NewCollisions.clear();
    // 2. A projection change deferred while simulating.
    if (OrthographicViewChangeRequest) {
        ResetToDefaultView();
        ViewFit();
        OrthographicViewChangeRequest = false;
    }
    // 3. The objects follow their PLC values.
    UpdateRuntimeObjects();
    UpdateStocks();
    UpdateVisibleObjects();
    UpdateLinkedObjects();
    UpdateSpecialFunctionObjects();
    UpdateTools();
    UpdateLightButtons();
    // 4. The part-program places and requests.
    if (TarvoEnabled) {
        UpdateIdObjects();
        UpdateTarvoWorkpiecesSteps();
        UpdateTarvoVariables();
    }
    // 5./6. Move and cut, or render and count the idle cycle.
    splitStocks_.clear();
    if (UpdateAxes()) {
        SimIdle = 0;
        u32 result = 0;
        {
            Guard g(viewLock);
            result = LiViPerformCut(Session);
        }
        if (result & kLiCutResultFailed) logCutFailure();
        if (result & kLiCutResultSplit) PerformStockSplit();
        ScreenShotRequest = PerformRapidCollisionsCheck() || ScreenShotRequest;
        if (result & kLiCutResultClash) ScreenShotRequest = PerformClash() || ScreenShotRequest;
    } else {
        Display();
        if (SimIdle < 100) ++SimIdle;
    }
    // 7. A new collision: one screenshot, then the move-only colours go.
    if (ScreenShotRequest) {
        if (ScreenShotsEnabled) {
            Display();
            SaveScreenShotToFile();
            WriteCollisionIndex();
        }
        if (!DynamicCollisionList.empty()) ResetDynamicCollisionColors();
        ScreenShotRequest = false;
    }
}

// ---- update steps -------------------------------------------------------------------

void MWEngine::UpdateRuntimeObjects() {
    for (const auto& r : RuntimeObjects) {
        if (!r) continue;
        bool reload = MemoryManager->GetValue(r->Reload) && r->Reload.ActVal == 1;
        if (MemoryManager->GetValues(r->RuntimeSizes)) reload = true;
        const bool moved = MemoryManager->GetValues(r->RuntimePosition);
        if (reload) r->Update(Viewport, Session);
        else if (!r->SessionSolid && !r->IsRuntimeDefined()) r->Create(Viewport, Session);
        else if (moved) r->UpdatePosition();
    }
}

void MWEngine::UpdateStocks() {
    // A locked stock is being written or read: the cycle leaves it alone.
    for (std::size_t i = 0; i < Stocks.size(); ++i) {
        const std::shared_ptr<Stock> s = Stocks[i];
        if (!s || s->Locked) continue;
        bool reload = MemoryManager->GetValue(s->Reload) && s->Reload.ActVal == 1;
        if (MemoryManager->GetValues(s->RuntimeSizes)) reload = true;
        const bool moved = MemoryManager->GetValues(s->RuntimePosition);
        const LtSessionPrim before = s->SessionSolid;
        if (reload) {
            s->Update(Viewport, Session);
        } else if (!s->SessionSolid && !s->IsRuntimeDefined()) {
            if (!s->CreateFromSolid(Viewport, Session)) s->Create(Viewport, Session);
        } else if (moved) {
            s->UpdatePosition();
        }
        if (s->SessionSolid && s->SessionSolid != before) reportRefusedStock(*this, *s);
    }
}

bool MWEngine::UpdateVisibleObjects() {
    bool applied = false;
    for (const auto& v : VisibleObjects) {
        if (!v) continue;
        const bool changed = MemoryManager->GetValue(v->memAddress);
        if (!changed && !ForceVisibleObjectsRefresh) continue;
        if (!v->Assembly) continue;
        SetAssemblyVisible(v->Assembly, v->memAddress.ActVal != 0);
        applied = true;
    }
    ForceVisibleObjectsRefresh = false;
    return applied;
}

void MWEngine::UpdateLinkedObjects() {
    for (const auto& l : LinkedObjects) {
        if (!l || !MemoryManager->GetValue(l->memAddress)) continue;
        l->SetLink(l->memAddress.ActVal == 1);
        if (l->memAddress.ActVal != 0) continue;
        // An assembly stays linked while any of its links is active.
        for (const auto& m : LinkedObjects)
            if (m && m != l && m->Assembly == l->Assembly && m->memAddress.ActVal == 1) m->SetLink(true);
    }
}

void MWEngine::UpdateSpecialFunctionObjects() {
    for (const auto& f : SpecialFunctionObjects) {
        if (!f || !MemoryManager->GetValue(f->rAddress)) continue;
        switch (f->Type) {
        case SpecialFunctionType::StocksTouch:
            if (f->wAddress.Enabled) f->wAddress.ActVal = 0;
            if (f->rAddress.ActVal == 1)
                for (const auto& s : Stocks)
                    if (s) f->PerformAction(s.get(), {}, {}, nullptr);
            if (f->wAddress.Enabled) MemoryManager->SetValue(f->wAddress);
            break;
        case SpecialFunctionType::CollisionEnable:
            f->PerformAction(nullptr, {}, {}, nullptr);
            break;
        case SpecialFunctionType::LoadMW:
        case SpecialFunctionType::SaveMW:
            if (f->rAddress.ActVal != 1) break;
            for (const auto& s : Stocks)
                if (s && s->Assembly == f->Assembly) {
                    f->PerformAction(s.get(), Viewport, Session, &viewLock);
                    break;
                }
            break;
        case SpecialFunctionType::None:
            break;
        }
    }
}

void MWEngine::UpdateTools() {
    for (std::size_t i = 0; i < Tools.size(); ++i) {
        const std::shared_ptr<Tool> t = Tools[i];
        if (!t) continue;
        bool changed = MemoryManager->GetValues(t->RuntimeSizes);
        if (MemoryManager->GetValues(t->RuntimePosition)) changed = true;
        if (changed) {
            t->Update(Viewport, Session);
        } else if (!t->SessionSolid && !t->IsRuntimeDefined() && t->Visible) {
            if (!t->CreateFromSolid(Session) && !t->CreateFromProfile(Session)) t->Create(Viewport, Session);
        }
    }
}

bool MWEngine::UpdateAxes() {
    bool changed = false;
    for (const auto& a : mchAxes) {
        if (!a || !a->Axis) continue;
        if (a->IsFromVariable) {
            if (a->VariableChanged) changed = true;
            a->VariableChanged = false;
        } else if (MemoryManager->GetValue(a->memAddress)) {
            changed = true;  // and the remaining axes are still read
        }
    }
    if (!changed) return false;
    // Every kit axis moves, in list order, to its single-precision position.
    for (const auto& a : mchAxes)
        if (a && a->Axis) LiViMachineAxisMove(a->Axis, static_cast<double>(a->GetPos()), 0);
    return true;
}

// ---- stock split ---------------------------------------------------------------------

void MWEngine::PerformStockSplit() {
    // Stocks appended by this pass are examined too (the bound is re-read).
    for (std::size_t i = 0; i < Stocks.size(); ++i) {
        const std::shared_ptr<Stock> stock = Stocks[i];  // the list may grow below
        if (!stock || !stock->SessionSolid) continue;
        const LtSessionPrim solid = stock->SessionSolid;
        u32 n = 0;
        if (LiViSolidGetNumParts(solid, &n) != kLtStatusSuccess || n <= 1) continue;
        // One element per handle, whatever a handle's size.
        std::vector<LtSessionPrim> parts(n);
        if (LiViSolidSplit(solid, parts.data(), n) != kLtStatusSuccess) continue;
        std::size_t keep = 0;
        if (stock->RemoveChip) {
            std::vector<double> volume(n);
            for (std::size_t j = 0; j < n; ++j) volume[j] = CommonFunctions::GetSessionSolidBoundsVolume(parts[j]);
            for (std::size_t j = 1; j < n; ++j)
                if (volume[j] > volume[keep]) keep = j;  // the first of equal parts wins
            for (std::size_t j = 0; j < n; ++j) {
                if (j == keep) continue;
                const double percent = volume[keep] > 0 ? 100.0 * volume[j] / volume[keep] : 0.0;
                if (stock->RemoveChipMaxPercent == 0 || percent <= stock->RemoveChipMaxPercent) {
                    LiSessionRemovePrim(parts[j]);
                    parts[j] = {};
                }
            }
        }
        std::vector<LtPrim> extracted;
        if (stock->CheckSplit) {
            for (std::size_t j = 0; j < n; ++j) {
                if (j == keep || !parts[j]) continue;
                if (LtPrim p = LiPrimitiveSolidExtract(parts[j])) extracted.push_back(p);
                LiSessionRemovePrim(parts[j]);
                parts[j] = {};
            }
        }
        LiViSolidUnsplit(solid);
        splitStocks_.push_back(solid);
        // New stocks from the extracted parts, last one first.
        for (auto it = extracted.rbegin(); it != extracted.rend(); ++it) {
            auto created = std::make_shared<Stock>(viewLock);
            Stocks.push_back(created);
            created->CopyPropsFrom(*stock);
            if (!created->CreateFromPrim(Viewport, Session, *it, stock->SessionSolid)) MwPrimitiveDestroy(*it);
        }
    }
}

// ---- collisions ------------------------------------------------------------------------

bool MWEngine::PerformRapidCollisionsCheck() {
    bool found = false;
    const LtData clash = ClashMaterialValue();
    for (std::size_t i = 0; i < Stocks.size(); ++i) {
        const std::shared_ptr<Stock> s = Stocks[i];
        if (!s || !s->RapidCollisions.Enabled || !s->SessionSolid) continue;
        SessionPrimData* d = SessionPrimData::GetSessionPrimData(s->SessionSolid);
        if (!d) continue;
        LtData contact;
        const bool touched = LiSessionPrimGetProperty(s->SessionSolid, kLiPropContact, &contact) == kLtStatusSuccess &&
                             contact.value.boolean != 0;
        if (touched) {
            MemoryManager->GetValue(s->RapidCollisions);
            if (s->RapidCollisions.ActVal == 1) {
                if (d->AddSolidToClashList(s->SessionSolid)) {
                    found = true;
                    NewCollisions.emplace_back(s->SessionSolid, s->SessionSolid);
                    LiSessionPrimSetVisualProperty(s->SessionSolid, kLiVisualMaterial, clash);
                }
                continue;
            }
        }
        d->RemoveSolidFromClashListAndResetMaterialIfNeeded(s->SessionSolid);
    }
    return found;
}

bool MWEngine::PerformClash() {
    const std::vector<KitCutClash> list = kitCutClashes(Session);
    if (list.empty()) return false;
    const LtData clash = ClashMaterialValue();
    bool found = false;
    for (const KitCutClash& c : list) {
        // A solid the split removed has no record any more: skipped.
        const auto [da, db] = clashRecords(c.stock, c.other);
        if (!da) continue;
        // The kit's end-of-move test holds unless the split changed one of
        // the two since: then the pair is tested again as it is now, and a
        // pair that no longer touches touched material the split removed -
        // no new collision, and a lasting clash with it ends.
        bool atEnd = c.atEnd;
        if (wasSplit(c.stock) || wasSplit(c.other)) {
            atEnd = LiViSolidPairClash(c.stock, c.other);
            if (!atEnd) {
                da->RemoveSolidFromClashListAndResetMaterialIfNeeded(c.other);
                db->RemoveSolidFromClashListAndResetMaterialIfNeeded(c.stock);
                continue;
            }
        }
        if (atEnd) {
            const bool newA = da->AddSolidToClashListAndSetCollisionMaterialIfNeeded(c.other, clash);
            const bool newB = db->AddSolidToClashListAndSetCollisionMaterialIfNeeded(c.stock, clash);
            if (newA || newB) {
                found = true;
                NewCollisions.emplace_back(c.stock, c.other);
            }
            continue;
        }
        // Seen during the move but not at its end: a contact only while moving,
        // unless the pair was a lasting clash that has just ended.
        const bool newA = !da->RemoveSolidFromClashListAndResetMaterialIfNeeded(c.other);
        if (newA) {
            found = true;
            da->SetDynamicCollision(clash);
            DynamicCollisionList.push_back(da);
            dynamicSolids_.push_back(c.stock);
        }
        const bool newB = !db->RemoveSolidFromClashListAndResetMaterialIfNeeded(c.stock);
        if (newB) {
            found = true;
            db->SetDynamicCollision(clash);
            DynamicCollisionList.push_back(db);
            dynamicSolids_.push_back(c.other);
        }
        if (newA || newB) NewCollisions.emplace_back(c.stock, c.other);
    }
    return found;
}

void MWEngine::ResetDynamicCollisionColors() {
    // First to last; a record is reset only while its solid still carries it.
    std::vector<SessionPrimData*> list;
    std::vector<LtSessionPrim> solids;
    list.swap(DynamicCollisionList);
    solids.swap(dynamicSolids_);
    for (std::size_t i = 0; i < list.size() && i < solids.size(); ++i)
        if (list[i] && SessionPrimData::GetSessionPrimData(solids[i]) == list[i]) list[i]->ResetDynamicCollisions();
}

}  // namespace ZemoGph
