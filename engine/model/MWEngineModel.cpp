// MWEngineModel.cpp - building the machine model from its trees: loading the
// machine and library trees, one kit assembly per machine node, the solids
// the host hands over (kit solid files or triangles) with their collision
// settings, copies between nodes, invisible dummy reference solids, the kit's
// machine axes, the placement and visibility rules applied after loading, the
// offsets of cached library solids, and assembly visibility.
//
// Who calls it: the host at load time, in the order materials, machine tree,
// geometry, copies, unassigned axes, machine axes, after-load placement (the
// engine enforces none); SetAssemblyVisible also every cycle a visible object
// or a show/hide button changes.
// Ownership: CreateModel and LibraryCreateModel are the solid being built;
// each is handed over exactly once (to the session, to the library cache, or
// destroyed) and is none afterwards, and an unfinished one is destroyed when
// the next one starts. Every session solid made here carries a record and
// belongs to its node's assembly, which the tree releases at teardown.
// Locks: the view lock only around enabling solids, kit axis creation,
// after-load placement and assembly visibility.
// Never: recurse over the depth of a tree (walks use an explicit stack), add
// one primitive to the session twice, leave a primitive without an owner.
#include "MWEngine.h"

#include <cmath>
#include <mutex>

namespace ZemoGph {

using namespace ZemoKit;
using MachineTree::MCHTreeNode;

namespace {

using Guard = std::lock_guard<ViewLock>;

// Interaction of machine solids with tools, fixtures and stocks: clash only.
constexpr u32 kInteractClashContinue = 3;
constexpr u32 kInteractKinds[] = {kLiSolidFixture, kLiSolidTool, kLiSolidStock};
constexpr u32 kTriangleSolidKind = 2;
constexpr u32 kDummyBoxKind = 2;
constexpr u32 kViewportPropDepth = 0x560003;

// Leaves the value of a key that is already there as it is. A new key gets an empty value, which
// is enough for flags read with ContainsKey.
void addKeyOnce(MachineConfiguration& cfg, std::string_view key) {
    if (!cfg.ContainsKey(key)) cfg.Add(key, "");
}

// Returns no primitive when the file cannot be opened. The file is closed whether or not the
// restore succeeded, and the caller owns the result.
LtPrim restoreSolidFile(const std::string& filename) {
    LtFile file = MwFileOpen(filename, kMwFileRead);
    if (!file) return {};
    LtPrim p = LiPrimitiveSolidRestore(file);
    MwFileClose(file);
    return p;
}

void addRoundedFace(LtPrim p, double x1, double y1, double z1, double x2, double y2, double z2, double x3,
                    double y3, double z3) {
    // Going through float drops digits beyond single precision, so corners that differ only below
    // it land on the same coordinates and neighbouring faces share them exactly.
    auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    LiTriangleSolidAddFace(p, {f(x1), f(y1), f(z1)}, {f(x2), f(y2), f(z2)}, {f(x3), f(y3), f(z3)});
}

// Group of a collision key: the integer before any "/", an empty value "1".
i32 collisionGroup(MachineConfiguration& cfg, std::string_view key, std::string value) {
    if (value.empty()) value = "1";
    std::string rest = value;
    const std::string head = CommonFunctions::ExtractStringFromOptions(rest);
    return cfg.ToInt32(key, head);
}

}  // namespace

// ---- trees -------------------------------------------------------------------------

void MWEngine::LoadMachineTreeFromCfg(const std::string& filename) {
    if (!mchTree) return;
    mchTree->LoadFromCfg(filename);
    // Runs before the remaining steps so that a node copying a CYL node already carries its own
    // CYL key when they read it. A COPY_FROM that names any other kind of node stays and is served
    // later by CreateCopyFromObjects.
    mchTree->ReplaceCopyFromCommand();
    CreateGraphicAssemblies(mchTree->Root.get());
    CreateAndAssingMaterials(mchTree->Root.get());
    CreateCommands(mchTree->Root.get());
}

// Unlike the machine tree, the library tree gets no assemblies and no COPY_FROM pass here. Its
// solids stay plain primitives in stlLibBuffer, found by complete name.
void MWEngine::LoadLibraryTreeFromCfg(const std::string& filename) {
    if (!libTree) return;
    libTree->LoadFromCfg(filename);
    CreateAndAssingMaterials(libTree->Root.get());
    AddLibrarySpecialCommands(libTree->Root.get());
}

void MWEngine::AddLibrarySpecialCommands(MCHTreeNode* node) {
    // The root has level -1 and gets neither key. A node at level 0 gets both, and one at level 2
    // gets only LIBRARY_OBJECT.
    depthFirst(node, [](MCHTreeNode* n) {
        if (n->Level == 0) addKeyOnce(n->Cfg, "RELATIVE_TO_PARENT");
        if (n->Level >= 0) addKeyOnce(n->Cfg, "LIBRARY_OBJECT");
    });
}

void MWEngine::CreateGraphicAssemblies(MCHTreeNode* node) {
    // depthFirst visits parents first, so the parent's assembly exists by the time a child is
    // linked to it. Nodes that already have an assembly are passed over, so a repeated call fills
    // in only new nodes.
    depthFirst(node, [this](MCHTreeNode* n) {
        if (n->Assembly) return;
        n->Assembly = LiViAssemblyCreate(Session);
        if (n->Parent) LiViAssemblySetParent(n->Assembly, n->Parent->Assembly);
    });
}

void MWEngine::DestroyGraphicAssemblies(MCHTreeNode* node) {
    depthFirst(node, [](MCHTreeNode* n) {
        if (!n->Assembly) return;
        // The solids go first, because this step also takes each one out of the clash lists of its
        // neighbours and restores their materials. Clearing the handle afterwards keeps the tree's
        // own release from destroying the assembly a second time.
        n->DeleteAssemblySolids(n->Assembly);
        LiViAssemblyDestroy(n->Assembly);
        n->Assembly = {};
    });
}

void MWEngine::CreateLibraryCommands(MCHTreeNode* node) {
    // The early return skips only the holder node itself, as depthFirst still goes on to its
    // children. When a node has both keys, PLC_R wins and VAR_R is ignored.
    depthFirst(node, [this](MCHTreeNode* n) {
        if (n->Cfg.ContainsKey("DEVICE_HOLDER")) return;
        std::string value;
        if (n->Cfg.TryGetValue("PLC_R", value)) {
            MemoryManager->SetAsReadAddress();
            n->MchAxis = AddAxisFromString(value, n->Cfg, false);
        } else if (n->Cfg.TryGetValue("VAR_R", value)) {
            n->MchAxis = AddAxisFromString(value, n->Cfg, true);
        }
    });
}

void MWEngine::RemoveLibraryCommands(MCHTreeNode* node) {
    // Counterpart of CreateLibraryCommands, with the same exception for holders. The axis is held
    // by shared pointer in both mchAxes and the node, so it is disposed explicitly instead of
    // relying on the last owner to let go.
    depthFirst(node, [this](MCHTreeNode* n) {
        if (n->Cfg.ContainsKey("DEVICE_HOLDER") || !n->MchAxis) return;
        std::erase(mchAxes, n->MchAxis);
        n->MchAxis->Dispose();
        n->MchAxis.reset();
    });
}

// ---- machine geometry ----------------------------------------------------------------

void MWEngine::CreateMachineModel(const std::string& filename) {
    MwPrimitiveDestroy(CreateModel);  // an unfinished solid is not kept
    CreateModel = restoreSolidFile(filename);
}

// Starts an empty triangle solid. The host then adds faces with AddTriangleToMachineModel and ends
// with FinishMachineModel with stl set to true, which closes the solid before it is used.
void MWEngine::CreateMachineModel() {
    MwPrimitiveDestroy(CreateModel);
    CreateModel = LiPrimitiveCreateTriangleSolid(kTriangleSolidKind);
}

void MWEngine::AddTriangleToMachineModel(double x1, double y1, double z1, double x2, double y2, double z2,
                                         double x3, double y3, double z3) {
    addRoundedFace(CreateModel, x1, y1, z1, x2, y2, z2, x3, y3, z3);
}

// Looks the node up by its exact complete name. An unknown name or a missing tree gives a null
// node, which the overload below refuses, and the finished solid is then destroyed instead of
// being left without an owner.
void MWEngine::FinishMachineModel(bool stl, const std::string& name) {
    if (stl) LiTriangleSolidEnd(CreateModel);
    MCHTreeNode* node = mchTree ? mchTree->GetNodeWithName(name) : nullptr;
    if (!FinishMachineModel(node)) MwPrimitiveDestroy(CreateModel);
    CreateModel = {};
}

// Returns true once the session has the solid, with CreateModel already cleared. On false,
// CreateModel still belongs to the caller, which must destroy it. CreateCopyFromObjects relies on
// the same contract for each copy.
bool MWEngine::FinishMachineModel(MCHTreeNode* node) {
    if (!node || !CreateModel) return false;
    MachineConfiguration& cfg = node->Cfg;
    // 1. Material; 2. optional cleaning (a repaired solid takes the material again).
    if (node->Material) node->Material->SetSolidMaterial(CreateModel);
    if (CleanSolidsWhileLoadingModel || cfg.ContainsKey("CLEAN")) {
        // The cleaning step may put another primitive into CreateModel. Comparing handles shows
        // whether that happened, since a replacement would otherwise go into the session without
        // the node's material.
        const LtPrim before = CreateModel;
        CheckAndCleanSolid(CreateModel);
        if (CreateModel != before && node->Material) node->Material->SetSolidMaterial(CreateModel);
    }
    // A stock is cut: its model must be a closed solid with material.
    if (node->IsStock() && !node->IsIdObject()) {
        CheckStockModel(*node);
        if (node->Material) node->Material->SetSolidMaterial(CreateModel);
    }
    // 3. Into the session: the primitive is handed over here, once.
    LtSessionPrim sp = LiSessionAddPrim(Session, CreateModel);
    if (!sp) return false;
    // From here on the primitive belongs to the session. Clearing the member before anything else
    // keeps the caller, or the start of the next model, from destroying it.
    CreateModel = {};
    if (node->Material) node->Material->SetSessionSolidEdgesColour(sp);
    {
        Guard g(viewLock);
        LiViSolidSetEnabled(sp, 1);
    }
    // 4.-5.
    auto* record = new SessionPrimData(sp);
    // Kept in the record as well as on the solid, because the end of a clash restores the colour
    // from the record and not from the node.
    if (node->Material) record->SetMaterial(node->Material->Material);
    record->HiddenNoCollision = cfg.ContainsKey("HIDDEN_NO_COLLISION");
    // 6. Collision groups.
    bool anyKey = false;
    std::string value;
    // When both keys are present the group number comes from COLLISION, since the second look-up
    // is then not made, but ParentCollision is still set. The second pair of keys below works the
    // same way.
    if (cfg.TryGetValue("COLLISION", value) || cfg.TryGetValue("PARENT_COLLISION", value)) {
        anyKey = true;
        record->ParentCollision = cfg.ContainsKey("PARENT_COLLISION");
        record->CollisionGroup1 = collisionGroup(cfg, "COLLISION", value);
    }
    if (cfg.TryGetValue("SECOND_COLLISION", value) || cfg.TryGetValue("PARENT_SECOND_COLLISION", value)) {
        anyKey = true;
        record->ParentSecondCollision = cfg.ContainsKey("PARENT_SECOND_COLLISION");
        record->CollisionGroup2 = collisionGroup(cfg, "SECOND_COLLISION", value);
    }
    const bool parentFlag = record->ParentCollision || record->ParentSecondCollision;
    const bool show = cfg.ContainsKey("SHOW");
    if (anyKey) {
        // 7.
        for (u32 kind : kInteractKinds) LiSessionPrimSetInteractType(sp, kind, kInteractClashContinue);
        // The base values shift the node's own groups: COLLISION=3 with BASE_COLLISION=100 gives
        // group 103. Device holders keep their numbers unshifted.
        if (!cfg.ContainsKey("DEVICE_HOLDER")) {
            record->CollisionGroup1 += cfg.TryGetIntValue("BASE_COLLISION");
            record->CollisionGroup2 += cfg.TryGetIntValue("BASE_SECOND_COLLISION");
        }
        double tolerance = 0;
        // CLASH_TOLL is read only when CLASH_TOLLERANCE gives no value. A tolerance of zero or
        // less leaves the solid's clash setting untouched.
        if (!cfg.TryGetDoubleValue("CLASH_TOLLERANCE", tolerance)) cfg.TryGetDoubleValue("CLASH_TOLL", tolerance);
        if (tolerance > 0) CommonFunctions::SetSoftClashTollerance(sp, tolerance);
        // The key takes effect later, in DoAfterLoadCommands, which then hides this node's
        // assembly and the assemblies below it.
        if (parentFlag && !show) addKeyOnce(cfg, "HIDE");
    } else {
        // 8.
        CommonFunctions::SetSessionPrimePassiveMode(sp, true);
        // SetAssemblyVisible works out the passive mode again from this flag. Without it, showing
        // or hiding the node would make the solid take part in collisions.
        record->Passive = true;
    }
    // 9.
    if (node->Assembly) {
        // The bounds are read after the solid has joined, so with several solids in one node the
        // box ends up covering all of them. CreateNodeAxes and CENTER_TO_ZERO later use its
        // centre.
        LiViAssemblyAddSolid(node->Assembly, sp);
        LtBounds b{};
        LiViAssemblyGetBounds(node->Assembly, &b, 0);
        node->BoundingBox.Set(b);
    }
    // 10.-11.
    record->Hidden = cfg.ContainsKey("HIDDEN");
    // SetAssemblyVisible passes over solids with a parent collision flag, so the visibility chosen
    // here is the one they keep through it. A HIDDEN node still starts visible at this point and
    // is hidden by the after-load pass.
    const bool visible = !((parentFlag && !show) || cfg.ContainsKey("HIDE_DURING_CREATION"));
    LiMWViewportSetSessPrimProperty(Viewport, sp, kLiPropViewportVisible, LtData::ofBoolean(visible));
    // 12.
    if (!node->IsRuntimeObject() && !node->IsStock() && !cfg.ContainsKey("TOOL") && !node->MchAxis &&
        !cfg.ContainsKey("SKIP_SETSOLIDAXES"))
        cfg.SetSolidAxes(sp);
    return true;
}

// ---- library geometry ----------------------------------------------------------------

void MWEngine::CreateLibraryModel(const std::string& filename) {
    MwPrimitiveDestroy(LibraryCreateModel);
    LibraryCreateModel = restoreSolidFile(filename);
}

void MWEngine::CreateLibraryModel() {
    MwPrimitiveDestroy(LibraryCreateModel);
    LibraryCreateModel = LiPrimitiveCreateTriangleSolid(kTriangleSolidKind);
}

void MWEngine::AddTriangleToLibraryModel(double x1, double y1, double z1, double x2, double y2, double z2,
                                         double x3, double y3, double z3) {
    addRoundedFace(LibraryCreateModel, x1, y1, z1, x2, y2, z2, x3, y3, z3);
}

// The solid is cached under the same complete name that found the node, which is how
// MoveLibrarySolids and RotateLibrarySolids reach it later. With no node, no cache or a refused
// entry, it is destroyed.
void MWEngine::FinishLibraryModel(bool stl, const std::string& name) {
    if (stl) LiTriangleSolidEnd(LibraryCreateModel);
    MCHTreeNode* node = libTree ? libTree->GetNodeWithName(name) : nullptr;
    // The cache refuses a second solid under one name: it is destroyed then.
    if (!FinishLibraryModel(node) || !stlLibBuffer || !stlLibBuffer->Add(name, LibraryCreateModel))
        MwPrimitiveDestroy(LibraryCreateModel);
    LibraryCreateModel = {};
}

// Only prepares the primitive with its material and optional cleaning. It does not enter the
// session, so on true the caller still holds it and must pass it on.
bool MWEngine::FinishLibraryModel(MCHTreeNode* node) {
    if (!node || !LibraryCreateModel) return false;
    if (node->Material) node->Material->SetSolidMaterial(LibraryCreateModel);
    if (CleanSolidsWhileLoadingModel || node->Cfg.ContainsKey("CLEAN")) {
        const LtPrim before = LibraryCreateModel;
        CheckAndCleanSolid(LibraryCreateModel);
        if (LibraryCreateModel != before && node->Material) node->Material->SetSolidMaterial(LibraryCreateModel);
    }
    return true;
}

// ---- copies --------------------------------------------------------------------------

void MWEngine::CreateCopyFromObjects() {
    if (mchTree) CreateCopyFromObjects(mchTree->Root.get());
}

void MWEngine::CreateCopyFromObjects(MCHTreeNode* root) {
    if (!mchTree) return;
    depthFirst(root, [this](MCHTreeNode* node) {
        std::string name;
        if (!node->Cfg.TryGetValue("COPY_FROM", name)) return;
        // This look-up also accepts a "*" pattern and takes the first match in file order, unlike
        // the exact match used when the host names a node.
        MCHTreeNode* source = mchTree->FindNodeWithName(name);
        // A node naming itself would copy from the assembly it is growing.
        if (!source || source == node || !source->Assembly) return;
        // The source's solids as they are now: what the copies add is not copied again.
        std::vector<LtSessionPrim> solids;
        // Nodes are served in file order, so a node that copies from an earlier copying node also
        // receives what that one has just gained. A source further down the file has not been
        // filled yet.
        for (LtSessionPrim s = LiViAssemblyGetFirstSolid(source->Assembly); s; s = LiViSolidGetNextInAssembly(s))
            solids.push_back(s);
        const LtPrim pending = CreateModel;  // a solid the host is building stays its own
        for (LtSessionPrim s : solids) {
            // Each copy goes through the normal finishing step with the receiving node, so
            // material, collision groups and visibility come from that node's configuration and
            // not from the source.
            CreateModel = MwPrimitiveCopy(CommonFunctions::GetPrimFromSessionSolid(s), {});
            if (!FinishMachineModel(node)) MwPrimitiveDestroy(CreateModel);
        }
        // Every copy has by now been handed over or destroyed, so putting the host's unfinished
        // solid back loses nothing.
        CreateModel = pending;
    });
}

// ---- dummies -------------------------------------------------------------------------

LtSessionPrim MWEngine::GetOrCreateDummyGeometry(LtAssembly assembly, const std::shared_ptr<NodeMaterial>& material,
                                                 MachineConfiguration& cfg, bool set_axes) {
    // 1.
    if (LtSessionPrim existing = CommonFunctions::GetDummyObjectFromAssembly(assembly)) return existing;
    // 2. The box is a local of its own: an unfinished model of the host is not touched.
    const bool visible = cfg.ContainsKey("DUMMY_VISIBLE");
    // Both boxes are centred on the origin. The visible one measures 41 by 21 by 201 and the
    // invisible one is a unit cube, so the position set below is also the centre of the box.
    const LtBounds bounds = visible ? LtBounds{-20.5, 20.5, -10.5, 10.5, -100.5, 100.5}
                                    : LtBounds{-0.5, 0.5, -0.5, 0.5, -0.5, 0.5};
    LtPrim box = LiPrimitiveCreateBoxSolid(bounds, kDummyBoxKind);
    if (visible && material && material->Material) MwPrimitiveSetMaterial(box, material->Material);
    // 3.
    LtSessionPrim sp = LiSessionAddPrim(Session, box);
    if (!sp) {
        MwPrimitiveDestroy(box);
        return {};
    }
    auto* record = new SessionPrimData(sp);
    CommonFunctions::SetSessionPrimePassiveMode(sp, true);
    record->Passive = true;
    // SetAssemblyVisible skips solids with this mark, so showing a node does not reveal its
    // reference box. The mark goes with passive mode, which keeps the box out of collisions.
    record->Dummy = true;
    {
        Guard g(viewLock);
        LiViSolidSetEnabled(sp, 1);
    }
    // 4. Position from the parent.
    const LtAssembly parent = LiViAssemblyGetParent(assembly);
    // The keys below are tried in order and only the first one present counts. Without any of them
    // the box stays at the origin.
    Point3 p{0, 0, 0};
    if (cfg.ContainsKey("INTERNALUSE_POF_POFS"))
        CommonFunctions::AddAssemblyDummyCenterToPosition(LiViAssemblyGetParent(parent), p);
    else if (cfg.ContainsKey("OFS_PCENTER") || cfg.ContainsKey("POFS"))
        CommonFunctions::AddParentAssemblyCenterToPosition(parent, p, true);
    else if (cfg.ContainsKey("PARENT_DIR_AND_POS"))
        CommonFunctions::AddNotEmptyParentAssemblyCenterToPosition(parent, p);
    LiViSolidSetPosition(sp, {p[0], p[1], p[2]});
    // 5.
    if (CreateDummyTransform) {
        // The position goes through the point form and the two axes through the vector form,
        // because a direction must turn with the transform but not shift with it.
        LtPoint pos{}, x{1, 0, 0}, z{0, 0, 1};
        LiViSolidGetPosition(sp, &pos);
        LiViSolidGetAxes(sp, &x, &z);
        MwTransformDoublePoint(&pos, pos, CreateDummyTransform);
        MwTransformDoubleVector(&x, x, CreateDummyTransform);
        MwTransformDoubleVector(&z, z, CreateDummyTransform);
        LiViSolidSetPosition(sp, pos);
        LiViSolidSetAxes(sp, x, z);
    }
    // 6.
    if (assembly) LiViAssemblyAddSolid(assembly, sp);
    LiMWViewportSetSessPrimProperty(Viewport, sp, kLiPropViewportVisible, LtData::ofBoolean(visible));
    LiMWViewportSetSessPrimProperty(Viewport, sp, kViewportPropDepth, LtData::ofBoolean(false));
    // 7.
    if (!CreateDummyTransform) {
        // Reached only without a transform, which has already set the axes. The grandparent's
        // direction takes precedence over the parent's, and the node's own axis settings apply
        // only when the caller asked for them.
        if (cfg.ContainsKey("PARENT_OF_PARENT_DIR_AND_POS"))
            SetSolidAxesFromParentOfParent(sp, assembly);
        else if (cfg.ContainsKey("PARENT_DIR_AND_POS"))
            SetSolidAxesFromParent(sp, assembly);
        else if (set_axes)
            cfg.SetSolidAxes(sp);
    }
    // 8.
    if (CreateDummyTransform) {
        // The transform serves one dummy only. Destroying it and clearing the handle keeps it from
        // moving the next dummy as well.
        MwTransformDestroy(CreateDummyTransform);
        CreateDummyTransform = {};
    }
    return sp;
}

void MWEngine::SetSolidAxesFromParent(LtSessionPrim solid, LtAssembly assembly) {
    LtPoint x{1, 0, 0}, z{0, 0, 1};
    // A failed read may leave the two vectors partly written, so both go back to the default X and
    // Z directions. The same default is used when no parent solid is found.
    if (LtSessionPrim from = CommonFunctions::GetParentAssemblySessionSolid(LiViAssemblyGetParent(assembly)))
        if (LiViSolidGetAxes(from, &x, &z) != kLtStatusSuccess) x = {1, 0, 0}, z = {0, 0, 1};
    LiViSolidSetAxes(solid, x, z);
}

void MWEngine::SetSolidAxesFromParentOfParent(LtSessionPrim solid, LtAssembly assembly) {
    LtPoint x{1, 0, 0}, z{0, 0, 1};
    // Two steps up from the given assembly, where SetSolidAxesFromParent takes one. The fallback
    // to the default directions is the same.
    const LtAssembly grand = LiViAssemblyGetParent(LiViAssemblyGetParent(assembly));
    if (LtSessionPrim from = CommonFunctions::GetParentAssemblySessionSolid(grand))
        if (LiViSolidGetAxes(from, &x, &z) != kLtStatusSuccess) x = {1, 0, 0}, z = {0, 0, 1};
    LiViSolidSetAxes(solid, x, z);
}

void MWEngine::CheckUnassignedAxes() {
    if (mchTree) CheckUnassignedAxes(mchTree->Root.get());
}

// Gives nodes a reference solid where they have none. It has to run before CreateNodeAxes, which
// passes over a node whose assembly is empty and would leave its axis without a kit axis.
void MWEngine::CheckUnassignedAxes(MCHTreeNode* root) {
    depthFirst(root, [this](MCHTreeNode* node) {
        const bool d = node->Cfg.ContainsKey("CREATE_DUMMY");
        if (!node->Assembly) return;
        const bool axisWithoutKitAxis = node->MchAxis && !node->MchAxis->Axis;
        // Covers nodes that have settings but no axis and are neither stock nor tool. Nodes with
        // an empty configuration get no dummy.
        const bool plainNode = !node->MchAxis && !node->Cfg.IsEmpty() && !node->IsStock() && !node->IsTool();
        if (!axisWithoutKitAxis && !plainNode) return;
        // CREATE_DUMMY asks for a box even beside real solids. Calling this again does not add a
        // second box, since an existing dummy is returned first.
        if (!LiViAssemblyGetFirstSolid(node->Assembly) || d)
            GetOrCreateDummyGeometry(node->Assembly, node->Material, node->Cfg, d);
    });
}

// ---- kit machine axes ----------------------------------------------------------------

void MWEngine::CreateNodeAxes(MCHTreeNode* root) {
    depthFirst(root, [this](MCHTreeNode* node) {
        // Skipping axes that already have a kit axis lets this run again after devices are added,
        // without moving a finished rotary origin a second time.
        if (!node->MchAxis || node->MchAxis->Axis) return;
        const LtSessionPrim first = LiViAssemblyGetFirstSolid(node->Assembly);
        if (!first) return;
        MCHAxis& axis = *node->MchAxis;
        // A configured rotary origin counts from the centre of the node's bounds: an Ox of 5 with
        // Xc at 100 gives 105. Linear axes are created without an origin, so theirs is left alone.
        if (!axis.Linear) axis.MoveOrigin(node->BoundingBox.Xc, node->BoundingBox.Yc, node->BoundingBox.Zc);
        i32 divider = 1;
        // The memory read takes a whole divider, so Kdiv is rounded for it. A value that cannot be
        // converted to 32 bits counts as 1.
        if (CfgText::roundToInt32(axis.memAddress.Kdiv, divider) != CfgText::NumberStatus::Ok) divider = 1;
        // Read before the axis is made, because CreateAxis sets the new axis to GetPos(), which
        // uses the address's current value. The view lock is taken only afterwards, so the read
        // does not hold it.
        MemoryManager->GetValue(axis.memAddress, divider);
        Guard g(viewLock);
        node->CreateAxis(node->Assembly, first);
    });
}

void MWEngine::CreateMachineAxes() {
    if (mchTree) CreateNodeAxes(mchTree->Root.get());
    AxesCreated = true;
}

// ---- after loading -------------------------------------------------------------------

void MWEngine::ProcessAfterLoadCommands() {
    if (mchTree) DoAfterLoadCommands(mchTree->Root.get());
}

void MWEngine::DoAfterLoadCommands(MCHTreeNode* root) {
    depthFirst(root, [this](MCHTreeNode* node) {
        if (!node->Assembly) return;
        MachineConfiguration& cfg = node->Cfg;
        {
            // The block ends before SetAssemblyVisible is called below, as that method takes the
            // same lock itself.
            Guard g(viewLock);
            if (LtSessionPrim first = LiViAssemblyGetFirstSolid(node->Assembly)) {
                LtPoint pos{};
                LiViSolidGetPosition(first, &pos);
                Point3 p{pos[0], pos[1], pos[2]};
                // All the steps change the same point p and write it back, so they add up: parent
                // centre first, then the node's offsets, then the shift by its own bounds centre.
                // Only the first solid of the assembly is positioned.
                auto set = [&] { LiViSolidSetPosition(first, {p[0], p[1], p[2]}); };
                if (cfg.ContainsKey("RELATIVE_TO_PARENT") && node->Parent) {
                    CommonFunctions::AddParentAssemblyCenterToPosition(LiViAssemblyGetParent(node->Assembly), p,
                                                                       true);
                    set();
                }
                if (cfg.GetOffsetValues(p, false, true)) set();
                if (cfg.ContainsKey("CENTER_TO_ZERO")) {
                    // Subtracts the centre of the box, so a position of 10 with Xc at 4 becomes 6.
                    p[0] -= node->BoundingBox.Xc;
                    p[1] -= node->BoundingBox.Yc;
                    p[2] -= node->BoundingBox.Zc;
                    set();
                }
            }
        }
        // Also acts on the HIDE key that FinishMachineModel adds for parent collision nodes. The
        // call covers child assemblies too, even if they have no such key.
        if (cfg.ContainsKey("HIDE") || cfg.ContainsKey("HIDDEN")) SetAssemblyVisible(node->Assembly, false);
    });
}

void MWEngine::ProcessAfterLibraryLoadCommands() {
    if (libTree) DoAfterLibraryLoadCommands(libTree->Root.get());
}

void MWEngine::DoAfterLibraryLoadCommands(MCHTreeNode* root) {
    static const char* const kKeys[] = {"OFSX", "OFSY", "OFSZ", "ROTX", "ROTY", "ROTZ"};
    depthFirst(root, [this](MCHTreeNode* node) {
        double v[6];
        for (int i = 0; i < 6; ++i) v[i] = node->Cfg.TryGetDoubleValue(kKeys[i]);
        // The offset moves the cached solids of the whole subtree, and children follow with their
        // own. Leaving rotations aside, a parent with OFSX=10 and a child with OFSX=5 move the
        // child's solid by 15 and the parent's by 10.
        MoveLibrarySolids(node, v[0], v[1], v[2]);
        RotateLibrarySolids(node, v[3], v[4], v[5]);
        // These values are now part of the cached geometry. Removing them keeps them from being
        // applied again, while variable ones stay in the configuration.
        for (const char* key : kKeys) node->Cfg.RemoveIfNotVariable(key);
    });
}

void MWEngine::MoveLibrarySolids(MCHTreeNode* node, double px, double py, double pz) {
    if (px == 0 && py == 0 && pz == 0) return;
    depthFirst(node, [&](MCHTreeNode* n) {
        // Nodes without a cached solid are passed over but their children are still visited. The
        // cached primitive itself is changed, so later uses of it start from the moved shape.
        if (LtPrim p = stlLibBuffer ? stlLibBuffer->Get(n->CompleteName) : LtPrim{})
            CommonFunctions::MoveSolid(p, px, py, pz);
    });
}

// Takes the same path as MoveLibrarySolids, by complete name over the subtree. It returns at once
// when all three angles are exactly zero.
void MWEngine::RotateLibrarySolids(MCHTreeNode* node, double rx, double ry, double rz) {
    if (rx == 0 && ry == 0 && rz == 0) return;
    depthFirst(node, [&](MCHTreeNode* n) {
        if (LtPrim p = stlLibBuffer ? stlLibBuffer->Get(n->CompleteName) : LtPrim{})
            CommonFunctions::RotateSolid(p, rx, ry, rz);
    });
}

// ---- visibility ----------------------------------------------------------------------

void MWEngine::SetAssemblyVisible(LtAssembly assembly, bool visible) {
    if (!assembly) return;
    Guard g(viewLock);
    // The lock is held for the whole walk, so the subtree changes as one step for other users of
    // the view lock.
    std::vector<LtAssembly> stack{assembly};
    while (!stack.empty()) {
        const LtAssembly a = stack.back();
        stack.pop_back();
        // 1. The machine solids.
        for (LtSessionPrim s = LiViAssemblyGetFirstSolid(a); s; s = LiViSolidGetNextInAssembly(s)) {
            SessionPrimData* r = SessionPrimData::GetSessionPrimData(s);
            if (!r || r->Dummy || r->IsTool || r->ParentCollision || r->ParentSecondCollision) continue;
            // Hidden blocks only showing. A request to hide still goes through, which is how such
            // a solid gets hidden after loading.
            if (r->Hidden && visible) continue;
            LiMWViewportSetSessPrimProperty(Viewport, s, kLiPropViewportVisible, LtData::ofBoolean(visible));
            // A HiddenNoCollision solid is passive only while hidden and collides again once
            // shown. One marked Passive in its record stays passive either way.
            const bool passive = (r->HiddenNoCollision && !visible) || r->Passive;
            CommonFunctions::SetSessionPrimePassiveMode(s, passive);
            // The solid has just stopped colliding, so the clash colours it gave to others are
            // taken back here.
            if (r->HiddenNoCollision && !visible) r->ResetCollisionColorsOfSolidsInClashList();
        }
        // 2. The simulated objects of this assembly.
        for (auto& t : Tools)
            if (t && t->Assembly == a) t->SetVisible(Viewport, Session, visible);
        // Stocks and runtime objects only have their flag changed here, whereas tools are given
        // the viewport and session to apply it themselves.
        for (auto& s : Stocks)
            if (s && s->Assembly == a) s->Visible = visible;
        for (auto& r : RuntimeObjects)
            if (r && r->Assembly == a) r->Visible = visible;
        // 3. The children (last pushed first, so they run in order).
        std::vector<LtAssembly> children;
        for (LtAssembly c = LiViAssemblyGetFirstChild(a); c; c = LiViAssemblyGetNextChild(c)) children.push_back(c);
        // Pushed in reverse because the stack gives back the last entry first. With children A, B,
        // C the next one taken is A, and its subtree is finished before B.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
}

}  // namespace ZemoGph
