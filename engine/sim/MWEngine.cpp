// MWEngine.cpp - construction of the engine on a drawing surface, the
// release path, the release of the object lists and the XYZ axes marker.
//
// Who calls it: the host, once per engine (constructor, Dispose or the
// destructor). The constructor's steps run in a fixed order (kit start-up,
// renderer choice, drawable and background, projection and render mode,
// view and default camera, session and viewport, memory and trees, lists,
// collision state, marker, selected points).
// Never: run the release path twice; dispose an object twice (the engine's
// lists own the simulated objects: the id places only borrow them, so they
// are emptied, not disposed again, when the lists are released).
#include "MWEngine.h"

#include "LiInitialise.h"

#include <filesystem>

namespace ZemoGph {

using namespace ZemoKit;

void OffscreenSurface::present(const u8* rgb, u32 width, u32 height) {
    frame_.assign(rgb, rgb + std::size_t{width} * height * 3);
    unread_.reset();
    ++presented_;
}

bool OffscreenSurface::presentFrame(const std::shared_ptr<const LtFrame>& frame) {
    if (!frame) return false;
    unread_ = frame;
    ++presented_;
    return true;
}

const std::vector<u8>& OffscreenSurface::lastFrame() const {
    if (unread_) {
        std::vector<u8> rgb;
        if (unread_->pixels(rgb)) frame_ = std::move(rgb);
        unread_.reset();
    }
    return frame_;
}

namespace {

constexpr u32 kSessionPropA = 0x810001;
constexpr u32 kSessionPropB = 0x560003;
constexpr u32 kSessionPropC = 0x580016;
constexpr u32 kMarkerRenderStyle = 3;
constexpr i32 kMarkerLineWidth = 4;

}  // namespace

MWEngine::MWEngine(Control& ctrl, bool orthographic, int render_mode, bool use_full_redraw) : ctrl_(ctrl) {
    // 1. The view lock is the first member. 2. Kit start-up; its result is ignored.
    LiInitialiseOptioned(DiagnosticHandler, 1);
    // 3. A diagnostic file of an earlier run goes.
    std::error_code ec;
    std::filesystem::remove("./Zemo.diagnostic", ec);
    // 4. Renderer: OpenGL.
    MwControlSet(LI_CONTROL_RN_RENDERER_TYPE, LtData::ofEnum(static_cast<i32>(LI_RN_RENDERER_OPENGL)));
    // 5. Drawable on the host's surface.
    Drawable = LiDrawableCreate(&ctrl_, nullptr, use_full_redraw ? kLiDrawableFlagsFullRedraw : kLiDrawableFlagsDefault);
    // 6. The gradient background.
    LtShader shader = MwShaderCreate(kMwShaderClassBackground, "graduated");
    MwShaderSetArg(shader, "top colour", LtData::ofColour(253.0f / 255.0f, 254.0f / 255.0f, 255.0f / 255.0f));
    MwShaderSetArg(shader, "bottom colour", LtData::ofColour(184.0f / 255.0f, 189.0f / 255.0f, 203.0f / 255.0f));
    LiDrawableSetProperty(Drawable, kLiDrawableBackground, viewObjectData(kKitKindShader, shader));
    MwShaderDestroy(shader);  // the drawable keeps its colours
    // 7. Projection and render mode.
    OrthographicView = orthographic;
    OrthographicViewChangeRequest = false;
    CleanSolidsWhileLoadingModel = false;
    SetRenderMode(render_mode);
    // 8. The view and its default camera (no session yet: the fixed one).
    View = MwViewCreate();
    ResetToDefaultView();
    // 9.
    ViewPanning = ViewRotating = ForceVisibleObjectsRefresh = false;
    // 10. Session and viewport.
    Session = LiSessionCreate(1);
    Viewport = LiMWViewportCreate(Session, View);
    InstallClashFilter();
    // 11. Session properties.
    LiSessionSetProperty(Session, kSessionPropA, LtData::ofBoolean(true));
    LiSessionSetProperty(Session, kSessionPropB, LtData::ofBoolean(true));
    LiSessionSetProperty(Session, kSessionPropC, LtData::ofEnum(2));
    // 12. Memory, trees, caches.
    MemoryManager = std::make_shared<ZemoMem::MemManager>();
    mchTree = std::make_unique<MachineTree::MCHTree>(&viewLock);
    libTree = std::make_unique<MachineTree::MCHTree>(nullptr);
    TarvoEnabled = false;
    stlBuffer = std::make_unique<StlBuffer>();
    stlLibBuffer = std::make_unique<StlBuffer>();
    SimIdle = 0;
    LightButtonsChanged = false;
    // 13. Lists (empty), loading state, host flags, cursors.
    CreateModel = {};
    LibraryCreateModel = {};
    CreateDummyTransform = {};
    ModelLoaded = LibraryLoaded = Simulating = Busy = AxesCreated = BufferRead = false;
    CommandButtonsIndex = LightButtonsIndex = ShowHideButtonsIndex = -1;
    MachineMode = false;
    // 14. Collision state.
    CollisionImagesPath.clear();
    CollisionImageNumber = 0;
    CollisionIndex.Clear();
    DynamicCollisionList.clear();
    CollisionsUseDateSubFolders = false;
    // 15. The marker.
    CreateXYZAxes();
    // 16. Selected points and requests.
    for (Double3dPoint& p : SelectedPoints) p.Clear();
    RequestTarvoToolsDatabaseUpdate.clear();
    RequestTarvoDevicesDatabaseUpdate.clear();
    RequestTarvoVariablesDatabaseUpdate.clear();
    RequestTarvoWorkpiecesDatabaseUpdates.clear();
}

MWEngine::~MWEngine() { Dispose(); }

void MWEngine::Dispose() {
    if (disposed_) return;
    disposed_ = true;
    DestroyCommandButtons();
    DestroySpecialFunctionObjects();
    DestroyIdObjects();
    DestroyClickObjects();
    DestroyShowHideButtons();
    DestroyLinkedObjects();
    DestroyRuntimeObjects(RuntimeObjects);
    DestroyVisibleObjects();
    DestroyTools(Tools);
    DestroyStocks();
    if (mchTree) mchTree->Dispose();
    if (libTree) libTree->Dispose();
    mchTree.reset();
    libTree.reset();
    DestroyAxes();
    if (stlLibBuffer) stlLibBuffer->Dispose();
    if (stlBuffer) stlBuffer->Dispose();
    stlLibBuffer.reset();
    stlBuffer.reset();
    // A solid or dummy transform still being built when the host lets go.
    MwPrimitiveDestroy(CreateModel);
    MwPrimitiveDestroy(LibraryCreateModel);
    MwTransformDestroy(CreateDummyTransform);
    CreateModel = {};
    LibraryCreateModel = {};
    CreateDummyTransform = {};
    DestroyXYZAxes();
    for (Double3dPoint& p : SelectedPoints) p.Clear();
    if (MemoryManager) MemoryManager->Dispose();
    LiMWViewportDestroy(Viewport);
    LiSessionDestroy(Session);
    MwViewDestroy(View);
    LiDrawableDestroy(Drawable);
    Viewport = {};
    Session = {};
    View = {};
    Drawable = {};
    LiTerminate();
}

// ---- release of the object lists ---------------------------------------------------

void MWEngine::DestroySpecialFunctionObjects() { SpecialFunctionObjects.clear(); }

void MWEngine::DestroyIdObjects() {
    // The id places borrow tools, heads and holders that the engine's own
    // lists hold: they are let go here and disposed once, with those lists.
    for (auto& id : IdObjects) {
        if (!id) continue;
        id->Tools.clear();
        id->Head.reset();
        id->NoCutTools.clear();
        id->ToolHolders.clear();
    }
    IdObjects.clear();
}

void MWEngine::DestroyLinkedObjects() { LinkedObjects.clear(); }

void MWEngine::DestroyRuntimeObjects(std::vector<std::shared_ptr<RuntimeObject>>& runtimeObjects) {
    for (auto& r : runtimeObjects)
        if (r) r->Dispose();
    runtimeObjects.clear();
}

void MWEngine::DestroyVisibleObjects() {
    for (auto& v : VisibleObjects)
        if (v) v->Dispose();
    VisibleObjects.clear();
}

void MWEngine::DestroyTools(std::vector<std::shared_ptr<Tool>>& tools) {
    for (auto& t : tools)
        if (t) t->Dispose();
    tools.clear();
}

void MWEngine::DestroyStocks() {
    for (auto& s : Stocks)
        if (s) s->Dispose();
    Stocks.clear();
}

void MWEngine::DestroyAxes() {
    for (auto& a : mchAxes)
        if (a) a->Dispose();
    mchAxes.clear();
}

// ---- XYZ axes marker ------------------------------------------------------------------

void MWEngine::CreateXYZAxes() {
    LtPrimRefList list = MwPrimitiveReferenceCreate();
    for (int i = 0; i < 3; ++i) {
        double p[3] = {0, 0, 0};
        p[i] = -1;
        LtPrim curve = LiPrimitiveCreatePolycurve(1, LtData::ofDoubles(p));
        p[i] = 1;
        LiPolycurveAddLine(curve, LtData::ofDoubles(p));
        LtLineStyle style = LiLineStyleCreate();
        float c[3] = {0.25f, 0.25f, 0.25f};
        c[i] = 1.0f;
        LiLineStyleSetProperty(style, kLiLineStyleColour, LtData::ofColour(c[0], c[1], c[2]));
        LiLineStyleSetProperty(style, kLiLineStyleWidth, LtData::ofEnum(kMarkerLineWidth));
        LiCurveSegmentSetProperty(LiPolycurveGetFirstCurveSegment(curve), kLiCurveSegmentStyle,
                                  viewObjectData(kKitKindLineStyle, style));
        LiPolycurveEnd(curve);
        MwPrimitiveReferenceAppend(list, curve);
    }
    XYZ_AxesSolids = LiPrimitiveCreateRenObjGroup(list);
    MwPrimitiveReferenceDestroy(list, 0);
    XYZ_AxesSessionSolids = LiSessionAddPrim(Session, XYZ_AxesSolids);
    LiMWViewportSetSessPrimProperty(Viewport, XYZ_AxesSessionSolids, kLiViewportRenderStyle,
                                    LtData::ofEnum(kMarkerRenderStyle));
    LiMWViewportSetSessPrimProperty(Viewport, XYZ_AxesSessionSolids, kLiPropViewportVisible,
                                    LtData::ofBoolean(false));
}

void MWEngine::DestroyXYZAxes() {
    LiSessionRemovePrim(XYZ_AxesSessionSolids);
    XYZ_AxesSessionSolids = {};
    LtPrimRefList list = MwPrimitiveReferenceCreate();
    for (LtPrim obj = LiRenObjGroupGetFirstRenObj(XYZ_AxesSolids); obj; obj = LiRenObjGetNextInGroup(obj)) {
        LtData style;
        if (LiCurveSegmentGetProperty(LiPolycurveGetFirstCurveSegment(obj), kLiCurveSegmentStyle, &style) ==
            kLtStatusSuccess)
            LiLineStyleDestroy(viewObjectOf<LtLineStyle>(style, kKitKindLineStyle));
        MwPrimitiveReferenceAppend(list, obj);
    }
    MwPrimitiveDestroy(XYZ_AxesSolids);
    XYZ_AxesSolids = {};
    MwPrimitiveReferenceDestroy(list, 1);
}

void MWEngine::MoveXYZAxes(const LtVector& p) { LiViRenderObjectSetPosition(XYZ_AxesSessionSolids, {p[0], p[1], p[2]}); }

void MWEngine::SetXYZAxesVisible(bool visible) {
    LiMWViewportSetSessPrimProperty(Viewport, XYZ_AxesSessionSolids, kLiPropViewportVisible,
                                    LtData::ofBoolean(visible));
}

}  // namespace ZemoGph
