// MWEnginePart.cpp - the part-program places of the engine: id places built
// from "PLC_ID" / "HOLDER_ID" nodes, the database requests of the host, the
// per-cycle look at every place's id, the release of what a tool place built,
// and the part-program variables that drive variable axes.
//
// Who calls it: CreateCommands (AddIdObjectFromNode, load time); the cycle
// (UpdateIdObjects, UpdateTarvoWorkpiecesSteps, UpdateTarvoVariables, every
// cycle while TarvoEnabled).
// Life of a tool place (the value is the id address's value, or the fixed
// number):
//
//   value 0 --(value > 0, or fixed at the first cycle)--> built
//   built  --(value changes to v > 0)--> released, built for v
//   built  --(value back to 0)---------> released (nothing built)
//   any    --(tools database load)-----> value 0 again (fixed: built anew)
//
// Ownership: the objects a place builds are in the engine's lists (which own
// them) and in the place's lists; a release takes them out of both and
// disposes them once. A release deletes only solids the place attached to its
// nodes: the machine's own solids of those nodes (taken before the first
// build) stay.
// Never: build anything without a part-program manager; load a device
// database before the device library is loaded; load more than one workpiece
// file per cycle.
#include "MWEngine.h"

#include <algorithm>

namespace ZemoGph {

using namespace ZemoKit;
using MachineTree::MCHTreeNode;

namespace {

void copyKeyIfPresent(MachineConfiguration& from, MachineConfiguration& to, std::string_view key) {
    std::string value;
    if (from.TryGetValue(key, value)) to.AddOrSetValue(key, value);
}

void addKeyOnce(MachineConfiguration& cfg, std::string_view key) {
    if (!cfg.ContainsKey(key)) cfg.Add(key, "");
}

std::vector<LtSessionPrim> assemblySolids(LtAssembly a) {
    std::vector<LtSessionPrim> out;
    for (LtSessionPrim s = LiViAssemblyGetFirstSolid(a); s; s = LiViSolidGetNextInAssembly(s)) out.push_back(s);
    return out;
}

}  // namespace

// ---- id place from a node ----------------------------------------------------------

void MWEngine::AddIdObjectFromNode(const std::string& line, MCHTreeNode* node) {
    if (!node) return;
    MachineConfiguration& cfg = node->Cfg;
    // 1.
    auto id = std::make_shared<IdObject>();
    id->Node = node;
    IdObjects.push_back(id);
    std::string text = line;
    const std::string head = CommonFunctions::ExtractStringFromOptions(text);
    MemoryManager->SetAsReadAddress();
    MemoryManager->GetAddressAndType(head, id->memAddress);
    // 2. Not an address: a fixed number.
    if (!id->memAddress.Enabled) {
        if (cfg.ContainsKey("PLC_ID"))
            id->FixToolNr = cfg.ToInt32("PLC_ID", head);
        else
            id->FixHolderNr = cfg.ToInt32("HOLDER_ID", head);
        id->HasToCreateFix = id->IsFix();
        id->memAddress.ActVal = 0;
    }
    // 3.
    id->IsTool = cfg.ContainsKey("TOOL");
    id->IsStock = cfg.ContainsKey("STOCK");
    id->IsDevice = cfg.ContainsKey("DEVICE");
    id->IsToolOnToolChanger = !id->IsTool && !id->IsStock && !id->IsDevice;
    // 4.
    if (id->IsTool || id->IsToolOnToolChanger) {
        if (MCHTreeNode* parent = node->Parent) {
            id->HolderNode = parent;
            for (auto& c : parent->Nodes)
                if (c.get() != node) {
                    id->NoCutNode = c.get();
                    break;
                }
            addKeyOnce(parent->Cfg, "PARENT_DIR_AND_POS");
            if (id->NoCutNode) addKeyOnce(id->NoCutNode->Cfg, "PARENT_DIR_AND_POS");
            for (const char* key : {"FIX_ROTX", "FIX_ROTY", "FIX_ROTZ"}) copyKeyIfPresent(parent->Cfg, cfg, key);
        }
    } else if (id->IsStock) {
        std::string area;
        if (cfg.TryGetValue("STOCK_AREA", area)) id->StockArea = cfg.ToInt32("STOCK_AREA", area);
    }
    // 5.
    addKeyOnce(cfg, "PARENT_DIR_AND_POS");
}

// ---- database requests and the cycle's steps -----------------------------------------

void MWEngine::UpdateTarvoToolsDatabase(const std::string& filename) {
    if (!tarvoManager) return;
    tarvoManager->ClearHeadsAndTools();
    tarvoManager->LoadToolsDatabase(filename);
    for (const auto& id : IdObjects) {
        if (!id || !(id->IsTool || id->IsToolOnToolChanger)) continue;
        id->memAddress.ActVal = 0;
        if (id->IsFix()) id->HasToCreateFix = true;
    }
    if (stlBuffer) {
        stlBuffer->Clear();
        std::vector<std::string> models;
        tarvoManager->GetListOfStlModels(models);
        for (const std::string& m : models) stlBuffer->Add(m);
    }
    tarvoManager->LoadVariablesDatabase(filename);
}

void MWEngine::UpdateTarvoWorkpiecesDatabase(const std::string& filename) {
    if (!tarvoManager) return;
    const i32 area = tarvoManager->GetWorkPieceStatesArea(filename);
    tarvoManager->ClearWorkPiecesStates(area);
    tarvoManager->LoadWorkPiecesStatesDatabase(area, filename);
}

void MWEngine::UpdateTarvoVariablesDatabase(const std::string& filename) {
    if (!tarvoManager) return;
    tarvoManager->ClearVariables();
    tarvoManager->LoadVariablesDatabase(filename);
    for (const auto& a : mchAxes) {
        if (!a || !a->IsFromVariable || !a->Axis) continue;
        double value = 0;
        if (tarvoManager->GetVariableValue(a->VariableName, value) && value != a->VariableValue) {
            a->VariableValue = value;
            a->VariableChanged = true;
        }
    }
}

void MWEngine::UpdateIdObjects() {
    // 1.
    if (!RequestTarvoToolsDatabaseUpdate.empty()) {
        const std::string file = RequestTarvoToolsDatabaseUpdate;
        RequestTarvoToolsDatabaseUpdate.clear();
        UpdateTarvoToolsDatabase(file);
    }
    // 2. Pending until the library is loaded.
    if (!RequestTarvoDevicesDatabaseUpdate.empty() && LibraryLoaded) {
        const std::string file = RequestTarvoDevicesDatabaseUpdate;
        RequestTarvoDevicesDatabaseUpdate.clear();
        if (tarvoManager) {
            tarvoManager->ClearDevices();
            tarvoManager->LoadDevicesDatabase(file);
            CreateDevices();
        }
    }
    // 3. Each place whose value changed (every address is read).
    for (std::size_t i = 0; i < IdObjects.size(); ++i) {
        const std::shared_ptr<IdObject> id = IdObjects[i];
        if (!id) continue;
        const bool changed = MemoryManager->GetValue(id->memAddress);
        if (!changed && !id->HasToCreateFix) continue;
        if (id->IsTool || id->IsToolOnToolChanger) ReleaseToolIdObject(*id);
        if (id->memAddress.ActVal > 0 || id->HasToCreateFix) CreateIdObject(*id);
    }
}

void MWEngine::UpdateTarvoWorkpiecesSteps() {
    if (RequestTarvoWorkpiecesDatabaseUpdates.empty()) return;
    const std::string file = RequestTarvoWorkpiecesDatabaseUpdates.front();
    RequestTarvoWorkpiecesDatabaseUpdates.erase(RequestTarvoWorkpiecesDatabaseUpdates.begin());
    UpdateTarvoWorkpiecesDatabase(file);
}

void MWEngine::UpdateTarvoVariables() {
    if (RequestTarvoVariablesDatabaseUpdate.empty()) return;
    const std::string file = RequestTarvoVariablesDatabaseUpdate;
    RequestTarvoVariablesDatabaseUpdate.clear();
    UpdateTarvoVariablesDatabase(file);
}

// ---- building and releasing a place ---------------------------------------------------

void MWEngine::snapshotIdPlaceSolids(const IdObject& obj) {
    if (idPlaceMachineSolids_.count(&obj)) return;
    std::vector<LtSessionPrim> keep;
    for (MCHTreeNode* n : {obj.HolderNode, obj.NoCutNode})
        if (n && n->Assembly)
            for (LtSessionPrim s : assemblySolids(n->Assembly)) keep.push_back(s);
    idPlaceMachineSolids_[&obj] = std::move(keep);
}

void MWEngine::CreateIdObject(IdObject& obj) {
    if (!tarvoManager) return;
    // 1.
    i32 number = 0;
    if (obj.memAddress.Enabled)
        number = obj.memAddress.ActVal;
    else if (obj.HasToCreateFix)
        number = obj.FixToolNr > 0 ? obj.FixToolNr : obj.FixHolderNr;
    // A "HOLDER_ID" place's number is a holder number: never taken as a tool id.
    const bool byHolder = obj.Node && !obj.Node->Cfg.ContainsKey("PLC_ID");
    // 2.
    if (obj.IsTool || obj.IsToolOnToolChanger) {
        snapshotIdPlaceSolids(obj);
        std::shared_ptr<ZemoTrv::TarvoTool> tool;
        std::shared_ptr<ZemoTrv::TarvoHead> head;
        bool found = false;
        if (!byHolder && number > 0) found = tarvoManager->GetToolOrHeadWithID(number, tool, head);
        if (!found && number > 0) found = tarvoManager->GetToolOrHeadWithHolderID(number, tool, head);
        if (found && tool) CreateToolIdObject(obj, *tool);
        else if (found && head) CreateHeadIdObject(obj, *head);
    } else if (obj.IsStock) {
        // 3.
        for (auto op = tarvoManager->GetFirstWorkPieceOperation(obj.StockArea, number); op;
             op = tarvoManager->GetNextWorkPieceOperation()) {
            switch (op->kind) {
            case ZemoTrv::TarvoWorkPieceBase::Kind::Piece:
                CreateStockIdObject(obj, static_cast<const ZemoTrv::TarvoWorkPiece&>(*op));
                break;
            case ZemoTrv::TarvoWorkPieceBase::Kind::Swap:
                SwapStockIdObject(obj, op->ID, op->HolderID);
                break;
            case ZemoTrv::TarvoWorkPieceBase::Kind::Split:
                SplitStockIdObject(obj, static_cast<const ZemoTrv::TarvoWorkPieceSplit&>(*op));
                break;
            }
        }
    }
    // 4.
    obj.HasToCreateFix = false;
}

void MWEngine::ReleaseToolIdObject(IdObject& obj) {
    snapshotIdPlaceSolids(obj);  // before the first release: what the machine made stays
    for (auto& r : obj.ToolHolders) {
        std::erase(RuntimeObjects, r);
        if (r) r->Dispose();
    }
    for (auto& r : obj.NoCutTools) {
        std::erase(RuntimeObjects, r);
        if (r) r->Dispose();
    }
    for (auto& t : obj.Tools) {
        std::erase(Tools, t);
        if (t) t->Dispose();
    }
    if (obj.Head) {
        std::erase(RuntimeObjects, obj.Head);
        obj.Head->Dispose();
    }
    obj.ToolHolders.clear();
    obj.NoCutTools.clear();
    obj.Tools.clear();
    obj.Head.reset();
    // The solids attached to the place's nodes, but not the machine's own.
    static const std::vector<LtSessionPrim> none;
    auto kept = idPlaceMachineSolids_.find(&obj);
    const std::vector<LtSessionPrim>& keep = kept == idPlaceMachineSolids_.end() ? none : kept->second;
    for (MCHTreeNode* n : {obj.HolderNode, obj.Node, obj.NoCutNode}) {
        if (!n || !n->Assembly) continue;
        for (LtSessionPrim s : assemblySolids(n->Assembly)) {
            if (std::find(keep.begin(), keep.end(), s) != keep.end()) continue;
            if (SessionPrimData* r = SessionPrimData::GetSessionPrimData(s)) r->ResetCollisionColorsOfSolidsInClashList();
            CommonFunctions::ReleaseGraphicSolid(viewLock, s, n->Assembly);
        }
    }
}

void MWEngine::ClearToolIdConfigurationFlags(IdObject& obj) {
    if (!obj.Node) return;
    MachineConfiguration& cfg = obj.Node->Cfg;
    cfg.ClearOffset();
    cfg.ClearNoRotOffset();
    cfg.ClearAdditionalRotation();
    cfg.Remove("INTERNALUSE_POF_POFS");
    cfg.Remove("PARENT_OF_PARENT_DIR_AND_POS");
    cfg.Remove("HIDE_DURING_CREATION");
}

MCHTreeNode* MWEngine::placeParent(const IdObject& obj) const {
    if (obj.HolderNode) return obj.HolderNode->Parent;
    return obj.Node ? obj.Node->Parent : nullptr;
}

void MWEngine::attachPlaceModel(MCHTreeNode* node, LtPrim copy) {
    if (!copy) return;
    const LtPrim pending = CreateModel;  // a solid the host is building stays its own
    CreateModel = copy;
    if (!FinishMachineModel(node)) MwPrimitiveDestroy(CreateModel);
    CreateModel = pending;
}

}  // namespace ZemoGph
