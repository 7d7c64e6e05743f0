// MWEngine.h - the simulation engine class the host drives: construction on
// a drawing surface, the release path, the view and camera, rendering, mouse
// pan and orbit, picking of the view origin, the selected points, thread
// registration, the view lock, stock files and collision screenshots.
//
// Who calls it: the host (one engine per drawing control; camera and mouse
// calls on user input, Display/Refresh every idle cycle, stock files on
// operator request, screenshots from the cycle after a new collision).
// Members of machine loading, the simulation cycle, the operator controls and
// the part-program places are added by their own modules (MWEngine_*.cpp).
//
// Ownership: the engine owns every kit object it makes (drawable, view,
// session, viewport, marker) and every simulated object in its lists; the id
// places only borrow what the lists hold. The release path runs once
// (Dispose or the destructor) and leaves no kit object behind.
// Never: catch an error (bad view numbers raise ViewFormatError to the host);
// take the view lock around axis moves, file writing or screenshots.
#pragma once

#include "ClickObject.h"
#include "CommandButton.h"
#include "Double3dPoint.h"
#include "IdObject.h"
#include "KitDrawable.h"
#include "KitView.h"
#include "LinkedObject.h"
#include "MCHAxis.h"
#include "MCHTree.h"
#include "MemManager.h"
#include "RuntimeObject.h"
#include "SessionPrimData.h"
#include "ShowHideButton.h"
#include "SpecialFunctionObject.h"
#include "StlBuffer.h"
#include "Stock.h"
#include "TarvoManager.h"
#include "Tool.h"
#include "VisibleObject.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZemoGph {

// The host's drawing control: its size in pixels and where frames are shown.
using Control = ZemoKit::LtWindow;

// A drawing surface without a window (tests, headless hosts): it keeps the
// last frame presented, whose pixels are read back from the renderer only
// when lastFrame asks for them.
class OffscreenSurface final : public Control {
public:
    OffscreenSurface(u32 width, u32 height) : width_(width), height_(height) {}
    u32 width() const override { return width_; }
    u32 height() const override { return height_; }
    void present(const u8* rgb, u32 width, u32 height) override;
    bool presentFrame(const std::shared_ptr<const ZemoKit::LtFrame>& frame) override;
    void resize(u32 width, u32 height) { width_ = width; height_ = height; }
    // The last frame's pixels (3 bytes each, top row first).
    const std::vector<u8>& lastFrame() const;
    u32 presented() const { return presented_; }

private:
    u32 width_, height_;
    mutable std::vector<u8> frame_;
    mutable std::shared_ptr<const ZemoKit::LtFrame> unread_;  // the last frame, pixels not yet taken
    u32 presented_ = 0;
};

// Image files the engine writes: the extension (with its ".") and the kit's
// image driver of each.
enum class ImageFormat { Jpeg, Png };
struct ImageFileKind {
    const char* extension;
    std::string_view driver;
};
ImageFileKind imageFileKind(ImageFormat format);

// A number in a view text that does not parse (the host's format error).
class ViewFormatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A model the engine cannot use: a stock whose mesh is open or holds no
// material after loading, even after repair. The text names the node and
// what is wrong; the host adds the file it read.
class ModelError : public std::runtime_error {
public:
    ModelError(std::string node, const std::string& what)
        : std::runtime_error("stock " + node + ": " + what), node_(std::move(node)) {}
    const std::string& node() const { return node_; }

private:
    std::string node_;
};

class MWEngine {
public:
    MWEngine(Control& ctrl, bool orthographic, int render_mode, bool use_full_redraw);
    ~MWEngine();
    MWEngine(const MWEngine&) = delete;
    MWEngine& operator=(const MWEngine&) = delete;
    void Dispose();

    // ---- the view lock: first member, so it outlives everything that holds it ----
    ViewLock viewLock;

    // ---- public fields ---------------------------------------------------------------
    std::shared_ptr<ZemoMem::MemManager> MemoryManager;
    bool ModelLoaded = false;
    bool LibraryLoaded = false;
    bool Simulating = false;
    bool Busy = false;
    bool AxesCreated = false;
    bool BufferRead = false;
    bool TarvoEnabled = false;
    i32 SimIdle = 0;
    bool ScreenShotsEnabled = false;
    bool ScreenShotRequest = false;
    bool LightButtonsChanged = false;
    std::string RequestTarvoToolsDatabaseUpdate;
    std::string RequestTarvoDevicesDatabaseUpdate;
    std::vector<std::string> RequestTarvoWorkpiecesDatabaseUpdates;
    std::string RequestTarvoVariablesDatabaseUpdate;
    // The part-program manager (tools, heads, variables, devices, workpiece
    // steps); the in-memory one unless the host puts its own in its place.
    std::shared_ptr<ZemoTrv::TarvoManager> tarvoManager = std::make_shared<ZemoTrv::InMemoryTarvoManager>();
    // Kit faults the cycle goes on after (a cut pass that failed): each is
    // counted and one line is written here, or to stderr when it is empty.
    std::function<void(std::string_view line)> FaultLog;
    // What loading repaired so that a model could be used (a stock mesh made
    // closed): one line each, naming the node and the repair; to stderr when
    // it is empty.
    std::function<void(std::string_view line)> ModelLog;
    u32 CutFailures = 0;

    // ---- kit objects owned by the engine ---------------------------------------------
    ZemoKit::LtDrawable Drawable;
    ZemoKit::LtView View;
    ZemoKit::LtSession Session;
    ZemoKit::LtViewport Viewport;
    u32 RenderMode = ZemoKit::kLiRenderShadedEdges;
    ZemoKit::LtPrim XYZ_AxesSolids;
    ZemoKit::LtSessionPrim XYZ_AxesSessionSolids;

    // ---- loading state ---------------------------------------------------------------
    ZemoKit::LtPrim CreateModel;
    ZemoKit::LtPrim LibraryCreateModel;
    ZemoKit::LtTransform CreateDummyTransform;
    bool CleanSolidsWhileLoadingModel = false;
    bool MachineMode = false;
    std::unique_ptr<MachineTree::MCHTree> mchTree;
    std::unique_ptr<MachineTree::MCHTree> libTree;
    std::unique_ptr<StlBuffer> stlBuffer;
    std::unique_ptr<StlBuffer> stlLibBuffer;

    // ---- object lists (the engine's lists own the objects) ---------------------------
    std::vector<std::shared_ptr<MCHAxis>> mchAxes;
    std::vector<std::shared_ptr<Tool>> Tools;
    std::vector<std::shared_ptr<Stock>> Stocks;
    std::vector<std::shared_ptr<VisibleObject>> VisibleObjects;
    std::vector<std::shared_ptr<RuntimeObject>> RuntimeObjects;
    std::vector<std::shared_ptr<LinkedObject>> LinkedObjects;
    std::vector<std::shared_ptr<CommandButton>> CommandButtons;  // every panel button, in the order added
    std::vector<std::shared_ptr<CommandButton>> LightButtons;    // those with a lamp address (also in CommandButtons)
    std::vector<std::shared_ptr<ShowHideButton>> ShowHideButtons;
    std::vector<std::shared_ptr<ClickObject>> ClickObjects;
    std::vector<std::shared_ptr<IdObject>> IdObjects;
    std::vector<std::shared_ptr<SpecialFunctionObject>> SpecialFunctionObjects;
    std::map<i32, MachineTree::MCHTreeNode*> StocksHolders;
    std::map<i32, MachineTree::MCHTreeNode*> DevicesHolders;
    i32 CommandButtonsIndex = -1;
    i32 LightButtonsIndex = -1;
    i32 ShowHideButtonsIndex = -1;

    // ---- view state ------------------------------------------------------------------
    bool OrthographicView = false;
    bool OrthographicViewChangeRequest = false;
    bool ViewPanning = false;
    bool ViewRotating = false;
    bool ForceVisibleObjectsRefresh = false;
    std::array<Double3dPoint, 3> SelectedPoints{};

    // ---- collision state -------------------------------------------------------------
    std::string CollisionImagesPath;
    i32 CollisionImageNumber = 0;
    ZemoMem::MemoryAddress CollisionIndex;
    bool CollisionsUseDateSubFolders = false;
    // The file kind of the collision screenshots, a host choice the system
    // leaves at JPEG ("{0}.jpg" through "lidrvjpg"); PNG gives "{0}.png"
    // through "lidrvpng".
    ImageFormat ScreenShotFormat = ImageFormat::Jpeg;
    std::vector<SessionPrimData*> DynamicCollisionList;
    // Our addition for hosts that report collisions: the pairs of solids whose
    // collision was new in the last cycle, in the order found (a lasting clash,
    // a contact during the move only; a rapid-move collision pairs a stock
    // with itself). Emptied at the start of every cycle that runs.
    std::vector<std::pair<ZemoKit::LtSessionPrim, ZemoKit::LtSessionPrim>> NewCollisions;

    // ---- view and camera -------------------------------------------------------------
    void SetView(const std::string& sfrom, const std::string& sto, const std::string& svup,
                 const std::string& sfov);
    void SetView(const ZemoKit::LtVector& from, const ZemoKit::LtVector& to, const ZemoKit::LtVector& vup,
                 double fov);
    void GetView(std::string& sfrom, std::string& sto, std::string& svup, std::string& sfov);
    void ResetToDefaultView();
    void ViewFit();
    // ViewFit's steps on the given world bounds (xmin, xmax, ymin, ymax,
    // zmin, zmax) instead of the session's: hosts that frame a part of the
    // machine, such as its stocks.
    void FitView(const ZemoKit::LtBounds& bounds);
    void ViewZoom(int delta);
    void SetOrthographic(bool mode);
    void SetRenderMode(int mode);
    void Display();
    void Refresh();
    void SetXYZAxesVisible(bool visible);
    void SetTouchIsClash(bool mode);

    // ---- mouse -----------------------------------------------------------------------
    void SetPanning();
    void SetRotating();
    void ClearMouseEvent();
    void DoMouseEvent(int delta_x, int delta_y);

    // ---- view origin and selected points ---------------------------------------------
    void SetViewOrigin(double x, double y, double z);
    void SetViewOrigin(int x, int y, bool find_vertex);
    void GetSelectedPoint(int nr, double& x, double& y, double& z) const;
    void SetSelectedPoint(int nr, double x, double y, double z);
    void SetSelectedPointFromActual(int nr, double& x, double& y, double& z);

    // ---- threads and memory model ----------------------------------------------------
    void ThreadRegister();
    void ThreadUnregister();
    void SetMemoryModel(int model, bool use_hex);
    int GetMemoryModel();
    bool IsHexAddresses();

    // ---- stock files and collision screenshots ---------------------------------------
    void OutputStocksAsSTL(bool binary, const std::string& fileName);
    void LoadStocksFromSTL(bool binary, const std::string& fileName);
    void OutputStocksAsMW(const std::string& fileName);
    void LoadStocksFromMW(const std::string& fileName);
    void SetCollisionsData(const std::string& path, int value, const std::string& addr, bool useSubFolders);
    void WriteCollisionIndex();
    int GetCollisionIndex() const { return CollisionImageNumber; }
    // The file name of stock nr of count for the host's name.
    static std::string PrepareStockFileName(const std::string& name, int nr, int count);
    void SaveScreenShotToFile();
    // Repairs a loaded solid (consistent orientation, closed holes, no
    // self-intersections, no noise or tiny shells): true when it was made
    // usable (the handle may then name a new, repaired primitive that took the
    // old one's place). False leaves the solid as it was, still the caller's.
    bool CheckAndCleanSolid(ZemoKit::LtPrim& solid);
    // A stock's model as loaded (CreateModel): closed, consistently
    // oriented and holding material, repaired when that makes it so (the
    // repair is reported through ModelLog). Throws ModelError otherwise,
    // after destroying the model.
    void CheckStockModel(const MachineTree::MCHTreeNode& node);
    // The folder name of a day ("dd-MM-yyyy"), for the dated screenshot folders.
    static std::string DateFolderName(int day, int month, int year);
    // The day screenshots use (the local date; a test may fix it).
    struct Date {
        int day, month, year;
    };
    static void SetScreenShotDateForTest(const Date* date);

    // ---- machine model building (MWEngineModel*.cpp) ---------------------------------
    // Materials.
    void DefineDefaultColours();
    void LoadColorsFromCfg(const std::vector<std::string>& lines);
    void AddMaterialFromString(const std::string& line);
    void SetClashMaterial();
    // Trees.
    void LoadMachineTreeFromCfg(const std::string& filename);
    void LoadLibraryTreeFromCfg(const std::string& filename);
    void CreateGraphicAssemblies(MachineTree::MCHTreeNode* node);
    void DestroyGraphicAssemblies(MachineTree::MCHTreeNode* node);
    void CreateAndAssingMaterials(MachineTree::MCHTreeNode* node);
    void AddLibrarySpecialCommands(MachineTree::MCHTreeNode* node);
    void CreateLibraryCommands(MachineTree::MCHTreeNode* node);
    void RemoveLibraryCommands(MachineTree::MCHTreeNode* node);
    // Geometry: one solid at a time, attached to a node when finished.
    void CreateMachineModel(const std::string& filename);
    void CreateMachineModel();
    void AddTriangleToMachineModel(double x1, double y1, double z1, double x2, double y2, double z2, double x3,
                                   double y3, double z3);
    void FinishMachineModel(bool stl, const std::string& name);
    bool FinishMachineModel(MachineTree::MCHTreeNode* node);
    void CreateLibraryModel(const std::string& filename);
    void CreateLibraryModel();
    void AddTriangleToLibraryModel(double x1, double y1, double z1, double x2, double y2, double z2, double x3,
                                   double y3, double z3);
    void FinishLibraryModel(bool stl, const std::string& name);
    bool FinishLibraryModel(MachineTree::MCHTreeNode* node);
    void CreateCopyFromObjects();
    void CreateCopyFromObjects(MachineTree::MCHTreeNode* node);
    void CheckUnassignedAxes();
    void CheckUnassignedAxes(MachineTree::MCHTreeNode* node);
    ZemoKit::LtSessionPrim GetOrCreateDummyGeometry(ZemoKit::LtAssembly assembly,
                                                    const std::shared_ptr<NodeMaterial>& material,
                                                    MachineConfiguration& cfg, bool set_axes);
    // Axes and placement after loading.
    void CreateNodeAxes(MachineTree::MCHTreeNode* node);
    void CreateMachineAxes();
    void ProcessAfterLoadCommands();
    void DoAfterLoadCommands(MachineTree::MCHTreeNode* node);
    void ProcessAfterLibraryLoadCommands();
    void DoAfterLibraryLoadCommands(MachineTree::MCHTreeNode* node);
    void MoveLibrarySolids(MachineTree::MCHTreeNode* node, double px, double py, double pz);
    void RotateLibrarySolids(MachineTree::MCHTreeNode* node, double rx, double ry, double rz);
    // Visibility.
    void SetAssemblyVisible(ZemoKit::LtAssembly assembly, bool visible);
    void SetSolidAxesFromParent(ZemoKit::LtSessionPrim solid, ZemoKit::LtAssembly assembly);
    void SetSolidAxesFromParentOfParent(ZemoKit::LtSessionPrim solid, ZemoKit::LtAssembly assembly);
    void SetSolidCleaningWhileLoadingModel(bool clean) { CleanSolidsWhileLoadingModel = clean; }
    void SetMachineMode(bool mode) { MachineMode = mode; }

    // ---- node objects from configuration keys (MWEngineModel_nodes.cpp) ---------------
    void CreateCommands(MachineTree::MCHTreeNode* node);
    std::shared_ptr<MCHAxis> AddAxisFromString(const std::string& line, MachineConfiguration& cfg,
                                               bool isFromVariable);
    std::shared_ptr<Tool> AddToolFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    std::shared_ptr<Stock> AddStockFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    std::shared_ptr<RuntimeObject> AddRuntimeObjectFromNode(MachineTree::MCHTreeNode* node);
    void AddVisibleObjectFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    void AddLinkedObjectFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    void AddStockHolderFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    void AddDeviceHolderFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    void AddSpecialFunctionObjectFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    // ---- part-program places (MWEnginePart*.cpp) ------------------------------------
    // An id place for a node with "PLC_ID" or "HOLDER_ID" (line is that value).
    void AddIdObjectFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    // The cycle's part-program steps (run while TarvoEnabled).
    void UpdateIdObjects();
    void UpdateTarvoWorkpiecesSteps();
    void UpdateTarvoVariables();
    void UpdateTarvoToolsDatabase(const std::string& filename);
    void UpdateTarvoWorkpiecesDatabase(const std::string& filename);
    void UpdateTarvoVariablesDatabase(const std::string& filename);
    void CreateIdObject(IdObject& obj);
    // Removes and disposes what the place built; the machine's own solids of
    // its holder and no-cut nodes stay.
    void ReleaseToolIdObject(IdObject& obj);
    void ClearToolIdConfigurationFlags(IdObject& obj);
    void CreateToolIdObject(IdObject& obj, const ZemoTrv::TarvoTool& tool);
    void CreateHeadIdObject(IdObject& obj, const ZemoTrv::TarvoHead& head);
    // 1 no negative X or Y, 2 some X negative and no Y, 3 both, 4 some Y only.
    static int GetTarvoShapeQuadrant(const ZemoTrv::TarvoShape& shape);
    // The profile of a shape (null for none, or a shape that starts with no G0).
    static ZemoKit::LtProfile CreateProfileFromTarvoShape(const ZemoTrv::TarvoShape* shape, bool noQuadrant);
    void CreateStockIdObject(IdObject& obj, const ZemoTrv::TarvoWorkPiece& piece);
    void CreateStockIdObjectFromShape(const ZemoTrv::TarvoWorkPiece& piece, Stock& stock);
    void SwapStockIdObject(IdObject& obj, i32 piece_id, i32 new_holder_id);
    void SplitStockIdObject(IdObject& obj, const ZemoTrv::TarvoWorkPieceSplit& piece);
    void CreateDevices();
    void CreateDevicesOfNode(MachineTree::MCHTreeNode* node, std::size_t root_name_len);
    void ReplaceDevicesVariablesOfNode(MachineTree::MCHTreeNode* node, const ZemoTrv::TarvoDevice& device);
    void CalculateDevicesVectorsOfNode(MachineTree::MCHTreeNode* node);
    void TransmitLibraryFlags(MachineTree::MCHTreeNode* node);

    // ---- simulation cycle (MWEngineSim*.cpp) ------------------------------------------
    // One host cycle: nothing before a memory image; the objects follow their
    // PLC values; a move cuts (no render), no move renders and counts SimIdle.
    void DoSimulation();
    void UpdateRuntimeObjects();
    void UpdateStocks();
    bool UpdateVisibleObjects();
    void UpdateLinkedObjects();
    void UpdateSpecialFunctionObjects();
    void UpdateTools();
    void UpdateLightButtons();
    // True when an axis value changed; then every kit axis was moved.
    bool UpdateAxes();
    bool StocksArePresent() const;
    void PerformStockSplit();
    bool PerformRapidCollisionsCheck();
    bool PerformClash();
    void ResetDynamicCollisionColors();

    // ---- operator controls (MWEngineCtl*.cpp) ------------------------------------------
    // Tags are 1-based positions (buttons in CommandButtons, entries in
    // ShowHideButtons); a tag outside the list makes an operation do nothing
    // and answer false (or ""). A number in a panel line that does not read
    // throws CfgError, and the line then adds nothing.
    void AddCommandButtonFromString(const std::string& line, int panel);
    bool GetFirstCommandButton(std::string& text, int& tag, int& panel, CommandButtonType& type);
    bool GetNextCommandButton(std::string& text, int& tag, int& panel, CommandButtonType& type);
    bool GetFirstLightButton(std::string& text, int& tag, int& panel, CommandButtonType& type, bool& status);
    bool GetNextLightButton(std::string& text, int& tag, int& panel, CommandButtonType& type, bool& status);
    bool LightButtonsPresent() const { return !LightButtons.empty(); }
    bool ExecuteCommandButton(int tag);
    bool ExecuteCommandButton(int tag, int value);
    bool ExecuteCommandButtonMouseDown(int tag, const MouseButtonEventArgs& e);
    bool ExecuteCommandButtonMouseUp(int tag, const MouseButtonEventArgs& e);
    bool GetFirstShowHideButton(std::string& name, int& tag, bool& visible);
    bool GetNextShowHideButton(std::string& name, int& tag, bool& visible);
    bool ExecuteShowHideButton(int tag, bool visible);
    std::string GetNameOfSHowHideButton(int tag) const;
    bool GetShowHideButtonVisible(int tag) const;
    void HideUncreatedRuntimeObjects(ZemoKit::LtAssembly assembly);
    void PerformClickObjectEvent(int x, int y);
    void AddClickObjectFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    void AddShowHideButtonFromNode(const std::string& line, MachineTree::MCHTreeNode* node);
    void DestroyCommandButtons();
    void DestroyShowHideButtons();
    void DestroyClickObjects();

    // ---- release of the object lists ---------------------------------------------------
    void DestroySpecialFunctionObjects();
    void DestroyIdObjects();
    void DestroyLinkedObjects();
    void DestroyRuntimeObjects(std::vector<std::shared_ptr<RuntimeObject>>& runtimeObjects);
    void DestroyVisibleObjects();
    void DestroyTools(std::vector<std::shared_ptr<Tool>>& tools);
    void DestroyStocks();
    void DestroyAxes();

    bool IsDisposed() const { return disposed_; }

private:
    void CreateXYZAxes();
    void DestroyXYZAxes();
    void MoveXYZAxes(const ZemoKit::LtVector& p);
    bool sessionBounds(ZemoKit::LtBounds& b) const;
    void lookAtPoint(const ZemoKit::LtVector& p);

    // The clash material as a kit value (a null material when none is set).
    ZemoKit::LtData ClashMaterialValue() const;
    bool wasSplit(ZemoKit::LtSessionPrim solid) const;
    void logCutFailure();
    // Tells the kit which pairs the collision-group rule lets clash, so the
    // cut never tests the others.
    void InstallClashFilter();

    Control& ctrl_;
    bool disposed_ = false;
    // The cycle: the stock solids the split of this cycle changed after the
    // kit's clash pass; the solids of DynamicCollisionList, entry for entry.
    std::vector<ZemoKit::LtSessionPrim> splitStocks_;
    std::vector<ZemoKit::LtSessionPrim> dynamicSolids_;
    // Part-program places: the machine's own solids of each place's nodes
    // (taken before the place first builds), which a release keeps.
    std::map<const IdObject*, std::vector<ZemoKit::LtSessionPrim>> idPlaceMachineSolids_;
    void snapshotIdPlaceSolids(const IdObject& obj);
    void attachPlaceModel(MachineTree::MCHTreeNode* node, ZemoKit::LtPrim copy);
    MachineTree::MCHTreeNode* placeParent(const IdObject& obj) const;
};

}  // namespace ZemoGph
