// MWEnginePart_tools.cpp - tools and heads of the part-program places: the
// node configuration a database tool or head is written into, the model
// copies and revolved shapes attached to the place's nodes, the tools and
// runtime objects built from the rewritten nodes, and the tool profile of a
// shape (quadrant mirror, end points shifted by +0.005 in X).
//
// Who calls it: CreateIdObject (MWEnginePart.cpp) each time a tool place's id
// changes to a number the database knows.
// Order of one head tool's transform (the dummy of a tool place, or the
// revolved shape of a tool-changer place), each step acting after the last:
//   1. the tool offset, along the transform's own axes
//   2. the additional and fixed rotations of the node
//   3. the pose of the holder's parent (or the node's parent)
//   4. the head offset, in world axes (dummy) or the solid's axes (shape)
// Never: keep a profile nobody owns (it goes to the tool, or is destroyed);
// leave a dummy transform pending for another node.
#include "MWEngine.h"

namespace ZemoGph {

using namespace ZemoKit;
using MachineTree::MCHTreeNode;

namespace {

// Added to line ends, arc ends and arc centres, but not to the G0 start, which stays exactly where
// the shape puts it.
constexpr double kProfileShiftX = 0.005;
constexpr u32 kProfileCloseMode = 4;
constexpr u32 kToolSolidKind = 2;
constexpr double kDefaultShapeTolerance = 0.1;

// An existing key keeps its value. CreateHeadIdObject runs this for one node once per tool of the
// head, so the check stops the key from being added again on later passes.
void addKeyOnce(MachineConfiguration& cfg, std::string_view key) {
    if (!cfg.ContainsKey(key)) cfg.Add(key, "");
}

// Empty text removes the key rather than skipping it: the node is reused, and the previous tool's
// tolerance would otherwise stay in force for this one.
void setTolerance(MachineConfiguration& cfg, const std::string& tolerance) {
    if (tolerance.empty())
        cfg.Remove("TOLLERANCE");
    else
        cfg.AddOrSetValue("TOLLERANCE", tolerance);
}

// "SKIP_SETSOLIDAXES" and the model keys of a node that takes a model or shape.
void modelKeys(MachineConfiguration& cfg, bool toolPlace) {
    // A tool place and other places need opposite states of this key, so the branch that does not
    // want it removes it instead of relying on a fresh node.
    if (toolPlace)
        cfg.Remove("SKIP_SETSOLIDAXES");
    else
        addKeyOnce(cfg, "SKIP_SETSOLIDAXES");
    cfg.SetAsModel();
    if (toolPlace) addKeyOnce(cfg, "HIDE_DURING_CREATION");
}

// The text comes from the tool, not from the node's stored key: CreateToolIdObject calls this
// before setTolerance has rewritten that key.
double toleranceOf(const ZemoTrv::TarvoTool& tool, const MachineConfiguration& cfg) {
    if (tool.Tollerance.empty()) return kDefaultShapeTolerance;
    return cfg.ToDouble("TOLLERANCE", tool.Tollerance);
}

LtAssembly assemblyOf(MCHTreeNode* n) { return n ? n->Assembly : LtAssembly{}; }

}  // namespace

// ---- profiles -------------------------------------------------------------------------

int MWEngine::GetTarvoShapeQuadrant(const ZemoTrv::TarvoShape& shape) {
    // One strictly negative coordinate is enough to set a flag, and zero counts as positive. Arc
    // centres are not looked at. End points (0, 0), (-5, 0), (-5, -20) set both flags and give
    // quadrant 3; with Y at 0 or above throughout they would give 2.
    bool negX = false, negY = false;
    for (const auto& e : shape) {
        if (!e) continue;
        if (e->X < 0) negX = true;
        if (e->Y < 0) negY = true;
    }
    if (!negX && !negY) return 1;
    if (negX && !negY) return 2;
    if (negX && negY) return 3;
    return 4;
}

LtProfile MWEngine::CreateProfileFromTarvoShape(const ZemoTrv::TarvoShape* shape, bool noQuadrant) {
    if (!shape) return {};
    // The signs fold the shape into the quadrant where X and Y are positive. Workpieces pass
    // noQuadrant, so their outline keeps its own signs.
    const int q = noQuadrant ? 1 : GetTarvoShapeQuadrant(*shape);
    const double sx = (q == 1 || q == 4) ? 1 : -1;
    const double sy = (q == 1 || q == 2) ? 1 : -1;
    // Flipping one axis reverses the sense of an arc, while flipping both (quadrant 3) is a half
    // turn and keeps it. Hence quadrants 2 and 4 alone count as mirrored.
    const bool mirrored = q == 2 || q == 4;
    LtProfile profile;
    double px = 0, py = 0;
    using Kind = ZemoTrv::TarvoPathEntity::Kind;
    for (const auto& e : *shape) {
        if (!e) continue;
        if (e->kind == Kind::G0) {
            // The contour built so far is kept and closed below; entities after the second start
            // are dropped.
            if (profile) break;  // a second start ends the walk
            px = e->X * sx;
            py = e->Y * sy;
            profile = LiProfileCreate({px, py});
            if (!profile) return {};
            continue;
        }
        if (!profile) break;  // a line or arc before any start ends the walk
        // In quadrant 2 an end point at X = -5 becomes 5 + 0.005 = 5.005. The first segment still
        // starts from the unshifted G0 point.
        const double ex = e->X * sx + kProfileShiftX, ey = e->Y * sy;
        if (e->kind == Kind::G1) {
            LiProfileAddLine(profile, {ex, ey}, 0);
        } else {
            const auto& arc = static_cast<const ZemoTrv::TarvoPathArc&>(*e);
            // The centre is an absolute position, so it takes the same signs and shift as the end
            // point; otherwise the radius at the arc's end would change.
            const double cx = arc.I * sx + kProfileShiftX, cy = arc.J * sy;
            // A G2 in a mirrored shape is drawn counter-clockwise, and a G3 clockwise.
            const bool clockwise = (e->kind == Kind::G2 && !mirrored) || (e->kind == Kind::G3 && mirrored);
            const double angle = CommonFunctions::CalculateArcAngle(px, py, ex, ey, cx, cy, clockwise);
            LiProfileAddArc(profile, {cx, cy}, angle, 0);
        }
        // The mirrored and shifted end is stored, not the raw one, because CalculateArcAngle needs
        // the start of the next arc in profile coordinates.
        px = ex;
        py = ey;
    }
    // The caller owns the returned profile. An empty handle comes back for a null or empty shape,
    // or one that does not begin with G0.
    if (profile) LiProfileClose(profile, kProfileCloseMode);
    return profile;
}

// ---- tools -----------------------------------------------------------------------------

void MWEngine::CreateToolIdObject(IdObject& obj, const ZemoTrv::TarvoTool& tool) {
    // The node's configuration is rewritten first and the engine objects are built from it
    // afterwards, so a key set after AddToolFromNode or AddRuntimeObjectFromNode would come too
    // late for that object.
    MCHTreeNode* node = obj.Node;
    if (!node) return;
    MachineConfiguration& cfg = node->Cfg;
    MCHTreeNode* holder = obj.HolderNode;
    const LtAssembly parentAssembly = assemblyOf(placeParent(obj));
    // 1. The holder.
    if (holder && tool.HasToolHolder()) {
        if (!tool.ToolHolderModel.empty()) {
            holder->Cfg.SetAsModel();
            if (LtPrim model = stlBuffer ? stlBuffer->Get(tool.ToolHolderModel) : LtPrim{}) {
                // The buffer's model is copied because the next step moves the solid; moving the
                // original would displace it for later users of the same name.
                LtPrim copy = MwPrimitiveCopy(model, {});
                CommonFunctions::TranslateSolidToParentCenter(copy, parentAssembly);
                attachPlaceModel(holder, copy);
            }
        } else {
            holder->Cfg.SetAsCylinder(tool.GetHolderCylValueForNodeCfg());
            obj.ToolHolders.push_back(AddRuntimeObjectFromNode(holder));
        }
    }
    // 2.
    ClearToolIdConfigurationFlags(obj);
    // 3. The tool body.
    LtProfile profile;
    // A model wins over a shape, and a shape over the plain cylinder. The emptiness test matters
    // because the database reader gives each tool a shape object, even one without path entities.
    const bool toolModel = !tool.Model.empty();
    const bool shape = !toolModel && tool.Shape && !tool.Shape->empty();
    if (toolModel) {
        modelKeys(cfg, obj.IsTool);
        if (LtPrim model = stlBuffer ? stlBuffer->Get(tool.Model) : LtPrim{}) {
            LtPrim copy = MwPrimitiveCopy(model, {});
            if (obj.IsToolOnToolChanger) CommonFunctions::TranslateSolidToParentCenter(copy, parentAssembly);
            attachPlaceModel(node, copy);
        }
    } else if (shape) {
        modelKeys(cfg, obj.IsTool);
        profile = CreateProfileFromTarvoShape(tool.Shape.get(), false);
        // A tool-changer place gets its solid here, revolved about the Z axis. For a tool place
        // the profile stays alive and is handed to the Tool in step 5.
        if (obj.IsToolOnToolChanger && profile) {
            LtPrim solid = LiPrimitiveCreateRotatedSolid(profile, {0, 0, 0}, {0, 0, -1}, toleranceOf(tool, cfg),
                                                         kToolSolidKind);
            // Without a holder model the shape is lowered by the holder's length: a HolderLength
            // of 40 moves it to Z -40.
            if (tool.ToolHolderModel.empty()) CommonFunctions::MoveSolid(solid, 0, 0, -tool.HolderLength);
            CommonFunctions::TranslateSolidToParentCenter(solid, parentAssembly);
            attachPlaceModel(node, solid);
            LiProfileDestroy(profile);
            // Emptied so that the final cleanup does not destroy the same profile twice.
            profile = {};
        }
    } else {
        cfg.AddOrSetValue("CYL", tool.GetCylValueForNodeCfg(false));
    }
    // 4.
    cfg.AddOrSetValue("OFSZ+", tool.GetZOffsetForNodeCfg(false));
    setTolerance(cfg, tool.Tollerance);
    // The place has a holder node but this tool brings no holder, so the holder node's own offsets
    // are added to the tool's.
    if (holder && !tool.HasToolHolder()) cfg.AddOffsets(holder->Cfg);
    // 5.
    if (obj.IsTool) {
        std::shared_ptr<Tool> t = AddToolFromNode("", node);
        if (profile) {
            t->Profile = profile;
            t->RevertZ = true;
            // The tool now holds the profile; the local handle is emptied so the cleanup below
            // leaves it alone.
            profile = {};
        }
        obj.Tools.push_back(t);
    } else if (obj.IsToolOnToolChanger && !toolModel) {
        obj.NoCutTools.push_back(AddRuntimeObjectFromNode(node));
    }
    // Reached with a profile when the place is neither a tool place nor a tool-changer place, so
    // nobody took it.
    if (profile) LiProfileDestroy(profile);
    // 6. The shank.
    if (obj.NoCutNode && tool.HasNoCutSolid()) {
        MachineConfiguration& nc = obj.NoCutNode->Cfg;
        // The shank node is reused from tool to tool; clearing first keeps the previous shank's
        // offsets from remaining beneath the ones added here.
        nc.ClearOffset();
        nc.AddOrSetValue("OFSZ+", tool.GetZOffsetForNodeCfg(true));
        if (holder && !tool.HasToolHolder()) nc.AddOffsets(holder->Cfg);
        nc.AddOrSetValue("CYL", tool.GetCylValueForNodeCfg(true));
        obj.NoCutTools.push_back(AddRuntimeObjectFromNode(obj.NoCutNode));
    }
}

// ---- heads -----------------------------------------------------------------------------

void MWEngine::CreateHeadIdObject(IdObject& obj, const ZemoTrv::TarvoHead& head) {
    // The head itself goes on the holder node, while its tools share this one node: each pass of
    // the loop rewrites the configuration, builds its object and leaves the node to the next tool.
    MCHTreeNode* node = obj.Node;
    if (!node || !tarvoManager) return;
    MachineConfiguration& cfg = node->Cfg;
    MCHTreeNode* holder = obj.HolderNode;
    const LtAssembly parentAssembly = assemblyOf(placeParent(obj));
    const LtAssembly nodeParentAssembly = assemblyOf(node->Parent);
    const bool headModel = !head.Model.empty();
    // 1. The head on the holder node.
    if (holder) {
        MachineConfiguration& hc = holder->Cfg;
        if (headModel) {
            addKeyOnce(hc, "SKIP_SETSOLIDAXES");
            hc.SetAsModel();
        } else {
            hc.Remove("SKIP_SETSOLIDAXES");
            if (head.IsBox())
                hc.SetAsBox(head.GetBoxValueForNodeCfg());
            else if (head.IsCyl())
                hc.SetAsCylinder(head.GetCylValueForNodeCfg());
        }
        // Written before the model is placed, because the rotate and move calls below work from
        // these values of the holder's configuration.
        hc.SetModelOffsetAndRotation(head.GetModelOffsetForNodeCfg(), head.GetModelRotationForNodeCfg());
        hc.SetOffset(head.GetPositionForNodeCfg());
        hc.SetAdditionalRotation(head.GetRotationForNodeCfg());
        if (headModel) {
            if (LtPrim model = stlBuffer ? stlBuffer->Get(head.Model) : LtPrim{}) {
                LtPrim copy = MwPrimitiveCopy(model, {});
                // Rotations and moves do not commute, so keep this order. Turning (10, 0, 0) by 90
                // degrees about Z and then moving 5 in X gives (5, 10, 0); moving first gives (0,
                // 15, 0).
                hc.RotateSolidUsingModelRotation(copy);
                hc.RotateSolidUsingAddAndFixRotations(copy);
                CommonFunctions::RotateSolidAsParent(copy, parentAssembly);
                CommonFunctions::TranslateSolidToParentCenter(copy, parentAssembly);
                hc.MoveSolidUsingModelOffsets(copy);
                hc.MoveSolidUsingOffsetsPlus(copy, true);
                attachPlaceModel(holder, copy);
            }
        } else {
            obj.Head = AddRuntimeObjectFromNode(holder);
        }
    }
    // 2.-3. Each tool of the head, in order.
    for (std::shared_ptr<ZemoTrv::TarvoTool> tool = tarvoManager->GetFirstToolOfHead(head); tool;
         tool = tarvoManager->GetNextToolOfHead(head)) {
        ClearToolIdConfigurationFlags(obj);
        // These three calls take just the head, so they refer to the tool the manager's walk
        // currently stands on. Read them before GetNextToolOfHead moves on.
        const std::string headOffset = tarvoManager->GetActualToolOfHeadOffsetForNodeCfg(head);
        const std::string toolOffset = tarvoManager->GetActualToolOfHeadToolOffsetForNodeCfg(head);
        const std::string rotation = tarvoManager->GetActualToolOfHeadRotationForNodeCfg(head);
        const bool toolModel = !tool->Model.empty();
        const bool shape = !toolModel && tool->Shape && !tool->Shape->empty();
        if (toolModel && headModel) {
            cfg.SetOffset(headOffset);
        } else {
            // For a plain cylinder this pair is the final placement. The model and shape branches
            // set the offset again for their own steps.
            if (obj.IsToolOnToolChanger || !toolModel) cfg.SetNoRotOffset(headOffset);
            cfg.SetOffset(toolOffset);
        }
        cfg.SetAdditionalRotation(rotation);
        setTolerance(cfg, tool->Tollerance);
        LtProfile profile;
        if (toolModel) {
            modelKeys(cfg, obj.IsTool);
            if (LtPrim model = stlBuffer ? stlBuffer->Get(tool->Model) : LtPrim{}) {
                LtPrim copy = MwPrimitiveCopy(model, {});
                // The configuration has one offset slot, used twice: the tool offset is applied
                // before the rotation, then the head offset replaces it for the move after the
                // pose.
                cfg.SetOffset(toolOffset);
                cfg.MoveSolidUsingOffsetsPlus(copy, true);
                cfg.SetOffset(headOffset);
                cfg.RotateSolidUsingAddAndFixRotations(copy);
                if (holder) {
                    if (obj.IsToolOnToolChanger) {
                        CommonFunctions::RotateSolidAsParent(copy, parentAssembly);
                        CommonFunctions::TranslateSolidToParentCenter(copy, parentAssembly);
                    } else if (headModel) {
                        // In a tool place under a head model the parent's pose is not applied to
                        // the copy; these two keys go on the node instead.
                        addKeyOnce(cfg, "INTERNALUSE_POF_POFS");
                        addKeyOnce(cfg, "PARENT_OF_PARENT_DIR_AND_POS");
                    }
                } else {
                    CommonFunctions::RotateSolidAsParent(copy, nodeParentAssembly);
                    CommonFunctions::TranslateSolidToParentCenter(copy, nodeParentAssembly);
                }
                cfg.MoveSolidUsingOffsetsPlus(copy, false);
                attachPlaceModel(node, copy);
            }
            // The solid already carries rotation and offsets. Left in the node, they would still
            // be there when AddToolFromNode reads it below.
            cfg.ClearAdditionalRotation();
            cfg.ClearOffset();
        } else if (shape) {
            modelKeys(cfg, obj.IsTool);
            profile = CreateProfileFromTarvoShape(tool->Shape.get(), false);
            if (obj.IsTool) {
                // The dummy of the tool takes the placement as a transform.
                LtTransform t = MwTransformCreate();
                cfg.SetOffset(toolOffset);
                cfg.MoveTransformUsingOffsetsPlus(t, true);
                cfg.SetOffset(headOffset);
                cfg.RotateTransformUsingAddAndFixRotations(t);
                // A holder without a head model gets no pose here; that case is finished
                // separately below.
                if (holder && headModel) {
                    CommonFunctions::RotateTransformAsParent(t, parentAssembly);
                    CommonFunctions::TranslateTransformToParentCenter(t, parentAssembly);
                } else if (!holder) {
                    CommonFunctions::RotateTransformAsParent(t, nodeParentAssembly);
                    CommonFunctions::TranslateTransformToParentCenter(t, nodeParentAssembly);
                }
                cfg.MoveTransformUsingOffsetsPlus(t, false);
                if (holder && !headModel) {
                    LtPoint origin{0, 0, 0};
                    // Just the transform's image of the origin is kept, as an unrotated offset,
                    // while the additional rotation stays in the node. Tool offset 0/0/-50, a turn
                    // of 180 degrees about X and head offset 100/0/0 give 100/0/50.
                    MwTransformDoublePoint(&origin, {0, 0, 0}, t);
                    cfg.SetNoRotOffset(origin[0], origin[1], origin[2]);
                    MwTransformDestroy(t);
                    cfg.ClearOffset();
                } else {
                    // The transform now holds the whole placement, so the node's rotation and both
                    // offsets are emptied to avoid counting them twice. The engine takes ownership
                    // of the transform, after destroying one still pending.
                    cfg.ClearAdditionalRotation();
                    cfg.ClearOffset();
                    cfg.ClearNoRotOffset();
                    MwTransformDestroy(CreateDummyTransform);
                    CreateDummyTransform = t;
                }
            } else if (profile) {
                LtPrim solid = LiPrimitiveCreateRotatedSolid(profile, {0, 0, 0}, {0, 0, -1},
                                                             toleranceOf(*tool, cfg), kToolSolidKind);
                cfg.SetOffset(toolOffset);
                cfg.MoveSolidUsingOffsetsPlus(solid, true);
                cfg.SetOffset(headOffset);
                cfg.RotateSolidUsingAddAndFixRotations(solid);
                // Under a holder the solid follows the parent of the place; without one, the
                // parent of the node itself.
                const LtAssembly pose = holder ? parentAssembly : nodeParentAssembly;
                CommonFunctions::RotateSolidAsParent(solid, pose);
                CommonFunctions::TranslateSolidToParentCenter(solid, pose);
                cfg.MoveSolidUsingOffsetsPlus(solid, true);
                attachPlaceModel(node, solid);
                LiProfileDestroy(profile);
                profile = {};
            }
        } else {
            cfg.Remove("SKIP_SETSOLIDAXES");
            cfg.AddOrSetValue("CYL", tool->GetCylValueForNodeCfg(false));
            if (holder && headModel) {
                addKeyOnce(cfg, "INTERNALUSE_POF_POFS");
                addKeyOnce(cfg, "PARENT_OF_PARENT_DIR_AND_POS");
            }
        }
        // 3.
        if (obj.IsTool) {
            std::shared_ptr<Tool> t = AddToolFromNode("", node);
            if (profile) {
                t->Profile = profile;
                t->RevertZ = true;
                profile = {};
            }
            obj.Tools.push_back(t);
        } else if (obj.IsToolOnToolChanger && !toolModel && !shape) {
            // Models and shapes were attached as solids above, so just the plain cylinder needs a
            // runtime object here.
            obj.NoCutTools.push_back(AddRuntimeObjectFromNode(node));
        }
        if (profile) LiProfileDestroy(profile);
        // The node's dummy exists from the head's first tool on: a transform
        // it did not take must not place the next dummy made anywhere else.
        if (CreateDummyTransform) {
            MwTransformDestroy(CreateDummyTransform);
            // Emptied so that a later tool's replacement of the pending transform does not destroy
            // this one again.
            CreateDummyTransform = {};
        }
    }
}

}  // namespace ZemoGph
