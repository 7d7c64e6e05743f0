// MWEnginePart_stocks.cpp - workpieces and devices of the part-program
// places: stocks made for a workpiece step (a box, or an extruded shape),
// moved to their stock holder, deleted (holder 0), renumbered by a vertical
// ray (split); library devices copied under their device holders with their
// variables, vectors, solids and axes.
//
// Who calls it: CreateIdObject (each time a stock place's step changes) and
// UpdateIdObjects (a device database request, once the library is loaded).
// Ownership: a stock made here is in the engine's Stocks list, which owns it;
// a deleted stock leaves that list and is disposed once. The device holders'
// children are the engine's own copies of library nodes, released (with
// their axes, assemblies and solids) before a device takes the holder.
// Never: renumber more than the first stock the ray hits; place a device
// before the library is loaded; replace the axis variable of a library axis
// ("VAR_R") by a device value.
#include "MWEngine.h"

#include "KitProfileSolid.h"

#include <mutex>

namespace ZemoGph {

using namespace ZemoKit;
using MachineTree::MCHTreeNode;

namespace {

constexpr u32 kExtrudedStockKind = 2;
constexpr double kExtrudedStockTolerance = 0.1;
constexpr u32 kPickMode = 2;
constexpr u32 kPickFlags = 32;
constexpr double kRayHeight = 5000;

std::string withoutQuotes(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '"') out.push_back(c);
    return out;
}

}  // namespace

// ---- workpieces ------------------------------------------------------------------------

void MWEngine::CreateStockIdObject(IdObject& obj, const ZemoTrv::TarvoWorkPiece& piece) {
    MCHTreeNode* node = obj.Node;
    if (!node) return;
    MachineConfiguration& cfg = node->Cfg;
    const bool shape = piece.Shape && !piece.Shape->empty();
    cfg.SetSizes(piece.Dx, piece.Dy, piece.Dz);
    if (!shape) cfg.SetOffset(piece.Px, piece.Py, piece.Pz);
    cfg.SetAdditionalRotation(piece.Rx, piece.Ry, piece.Rz);
    cfg.AddOrSetValue("ID", CfgText::formatInt(piece.ID));
    std::shared_ptr<Stock> stock = AddStockFromNode("", node);
    SwapStockIdObject(obj, piece.ID, piece.HolderID);
    // A holder id 0 deleted the new stock again: nothing to shape then.
    if (shape && std::find(Stocks.begin(), Stocks.end(), stock) != Stocks.end())
        CreateStockIdObjectFromShape(piece, *stock);
}

void MWEngine::CreateStockIdObjectFromShape(const ZemoTrv::TarvoWorkPiece& piece, Stock& stock) {
    // The manager's number texts; one that does not read is the host's format error.
    auto num = [](std::string_view key, const std::string& text) {
        double v = 0;
        const CfgText::NumberStatus st = CfgText::parseDouble(text, v);
        if (st != CfgText::NumberStatus::Ok)
            throw CfgError(st == CfgText::NumberStatus::Overflow ? CfgError::Kind::Overflow : CfgError::Kind::Format,
                           std::string(key), text, "workpiece", 0);
        return v;
    };
    Point3 p{num("Px", piece.Px), num("Py", piece.Py), num("Pz", piece.Pz)};
    const double rx = num("Rx", piece.Rx), ry = num("Ry", piece.Ry), rz = num("Rz", piece.Rz);
    Point3 u{1, 0, 0}, v{0, 1, 0};
    for (Point3* w : {&u, &v}) {
        CommonFunctions::RotateVectorAroundX(*w, rx);
        CommonFunctions::RotateVectorAroundY(*w, ry);
        CommonFunctions::RotateVectorAroundZ(*w, rz);
    }
    const LtPoint extrusion{0, 0, num("Dz", piece.Dz)};
    CommonFunctions::AddParentAssemblyCenterToPosition(stock.ParentAssembly, p, stock.UseParentCenter);
    LtProfile profile = CreateProfileFromTarvoShape(piece.Shape.get(), true);
    if (!profile) return;
    const bool flipX = stock.RuntimeSizes.X.NegPrefix, flipY = stock.RuntimeSizes.Y.NegPrefix;
    if (flipX || flipY) {
        LtTransform t = MwTransformCreate();
        if (flipX) MwTransformRotateAxisByDegrees(t, {0, 0, 0}, {0, 1, 0}, 180);
        if (flipY) MwTransformRotateAxisByDegrees(t, {0, 0, 0}, {1, 0, 0}, 180);
        LiProfileSetTransform(profile, t);
        MwTransformDestroy(t);
    }
    p[0] += stock.Ox;
    p[1] += stock.Oy;
    p[2] += stock.Oz;
    LtPrim solid = LiPrimitiveCreateExtrudedSolid(profile, extrusion, {u[0], u[1], u[2]}, {v[0], v[1], v[2]},
                                                  {p[0], p[1], p[2]}, kExtrudedStockTolerance, kExtrudedStockKind);
    if (solid) {
        LtSessionPrim sp = LiSessionAddPrim(Session, solid);
        if (sp) {
            LiSessionPrimSetProperty(sp, kLiPropCylinderFlag, LtData::ofBoolean(false));
            {
                std::lock_guard<ViewLock> g(viewLock);
                LiViSolidSetEnabled(sp, 1);
            }
            LiViAssemblyAddSolid(stock.Assembly, sp);
            new SessionPrimData(sp);  // owned by the solid; freed when it is released
        } else {
            MwPrimitiveDestroy(solid);
        }
    }
    LiProfileDestroy(profile);
}

void MWEngine::SwapStockIdObject(IdObject& /*obj*/, i32 piece_id, i32 new_holder_id) {
    if (piece_id <= 0) return;
    if (new_holder_id > 0) {
        auto it = StocksHolders.find(new_holder_id);
        if (it == StocksHolders.end() || !it->second || !it->second->Assembly) return;
        const LtAssembly target = it->second->Assembly;
        for (const auto& s : Stocks) {
            if (!s || s->ID != piece_id) continue;
            if (s->SessionSolid) {
                LiViAssemblyRemoveSolid(s->Assembly, s->SessionSolid);
                LiViAssemblyAddSolid(target, s->SessionSolid);
            }
            s->Assembly = target;
            s->ParentAssembly = LiViAssemblyGetParent(target);
        }
    } else if (new_holder_id == 0) {
        for (auto it = Stocks.begin(); it != Stocks.end(); ++it) {
            if (!*it || (*it)->ID != piece_id) continue;
            const std::shared_ptr<Stock> gone = *it;
            Stocks.erase(it);
            gone->Dispose();
            break;
        }
    }
}

void MWEngine::SplitStockIdObject(IdObject& /*obj*/, const ZemoTrv::TarvoWorkPieceSplit& split) {
    const LtPoint origin{split.TestPoint.X, split.TestPoint.Y, split.TestPoint.Z + kRayHeight};
    const LtPoint down{0, 0, -1};
    for (const auto& s : Stocks) {
        if (!s || s->ID != split.oldID || !s->SessionSolid) continue;
        LtPick pick = LiViPickSolid(s->SessionSolid, origin, down, kPickMode, 0.0, kPickFlags);
        LtData found;
        const bool hit = LiViPickGetResult(pick, kLiPickResultFound, &found) == kLtStatusSuccess && found.value.nat != 0;
        LiViPickDestroy(pick);
        if (hit) {
            s->ID = split.ID;
            break;
        }
    }
}

// ---- devices ---------------------------------------------------------------------------

void MWEngine::CreateDevices() {
    if (!tarvoManager || !mchTree || !libTree) return;
    for (auto device = tarvoManager->GetFirstDevice(); device; device = tarvoManager->GetNextDevice()) {
        // 1.
        auto it = DevicesHolders.find(device->HolderID);
        if (it == DevicesHolders.end() || !it->second) continue;
        MCHTreeNode* holder = it->second;
        RemoveLibraryCommands(holder);
        holder->DeleteAllNodes();
        // 2.
        const MCHTreeNode* lib = libTree->GetNodeWithName(device->ID);
        if (!lib) continue;
        mchTree->AddNodesToNode(holder, lib);
        if (holder->Nodes.empty()) continue;
        // 3.
        MCHTreeNode* c = holder->Nodes.front().get();
        c->Cfg.SetOffset(device->Px, device->Py, device->Pz);
        c->Cfg.SetAdditionalRotation(device->Rx, device->Ry, device->Rz);
        ReplaceDevicesVariablesOfNode(c, *device);
        CalculateDevicesVectorsOfNode(c);
        CreateGraphicAssemblies(c);
        TransmitLibraryFlags(holder);
        CreateDevicesOfNode(c, holder->CompleteName.size());
        CheckUnassignedAxes(c);
        DoAfterLoadCommands(c);
        CreateLibraryCommands(holder);
        CreateNodeAxes(c);
    }
}

void MWEngine::CreateDevicesOfNode(MCHTreeNode* root, std::size_t root_name_len) {
    if (!root || !libTree) return;
    depthFirst(root, [&](MCHTreeNode* node) {
        if (node->CompleteName.size() > root_name_len + 1) {
            const std::string libName = node->CompleteName.substr(root_name_len + 1);
            if (const MCHTreeNode* lib = libTree->GetNodeWithName(libName)) {
                node->Material = lib->Material;
                if (LtPrim cached = stlLibBuffer ? stlLibBuffer->Get(libName) : LtPrim{}) {
                    LtPrim copy = MwPrimitiveCopy(cached, {});
                    node->Cfg.RotateSolidUsingAddAndFixRotations(copy);
                    attachPlaceModel(node, copy);
                }
            }
        }
        for (auto& child : node->Nodes)
            for (const char* key : {"ADD_ROT_X", "ADD_ROT_Y", "ADD_ROT_Z"}) {
                std::string value;
                if (node->Cfg.TryGetValue(key, value)) child->Cfg.AddOrSetValue(key, value);
            }
    });
}

void MWEngine::ReplaceDevicesVariablesOfNode(MCHTreeNode* root, const ZemoTrv::TarvoDevice& device) {
    depthFirst(root, [&](MCHTreeNode* node) {
        MachineConfiguration& cfg = node->Cfg;
        std::string value;
        for (bool found = cfg.FindFirstVariableValue(value); found; found = cfg.FindNextVariableValue(value)) {
            const int at = cfg.LastIndex();
            // An axis driven by a part-program variable keeps its variable.
            if (at >= 0 && at < cfg.Count() && cfg.Commands[static_cast<std::size_t>(at)] == "VAR_R") continue;
            cfg.SetActualVariableValue(device.GetVariableValue(withoutQuotes(value)));
        }
    });
}

void MWEngine::CalculateDevicesVectorsOfNode(MCHTreeNode* root) {
    depthFirst(root, [](MCHTreeNode* node) { node->Cfg.CalculateVectorsFromRotations(); });
}

void MWEngine::TransmitLibraryFlags(MCHTreeNode* holder) {
    if (!holder) return;
    std::string base, collision;
    const bool hasBase = holder->Cfg.TryGetValue("BASE_ADDRESS", base);
    const bool hasCollision = holder->Cfg.TryGetValue("BASE_COLLISION", collision);
    depthFirst(holder, [&](MCHTreeNode* node) {
        if (node == holder) return;
        if (hasBase) node->Cfg.AddOrSetValue("BASE_ADDRESS", base);
        if (hasCollision) node->Cfg.AddOrSetValue("BASE_COLLISION", collision);
    });
}

}  // namespace ZemoGph
