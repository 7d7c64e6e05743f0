// KitState.h - the kit stand-in's inner state: one record per object kind,
// their registries, the system state, and the one recursive kit mutex.
//
// Who uses it: the kit's own source files only (never the engine).
// Invariants:
//  1. Every access to kitState() happens under kitMutex() (KitLock).
//  2. A record refers to other objects by handle only, never by pointer, so
//     destroying one object never leaves another with a dangling pointer: a
//     stale handle simply stops resolving.
//  3. Material users: every handle of a material stored in a primitive or a
//     session solid holds one user reference (MaterialObj::users); dropping
//     the handle releases it (materialRelease), which frees the material when
//     its creator has destroyed it and no user is left.
#pragma once

#include "Kit.h"
#include "KitGeom.h"
#include "KitRegistry.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kitstock {
class Stock;
}

namespace ZemoKit {

struct FileObj {
    std::FILE* stream = nullptr;
    std::string path;
    u32 mode = 0;
    ~FileObj() {
        if (stream) std::fclose(stream);
    }
};

struct TransformObj {
    kitgeom::Transform t;
};

struct MaterialObj {
    float rgb[3] = {0.5f, 0.5f, 0.5f};
    u32 materialClass = 0;
    u32 preset = 0;
    u32 users = 0;
    bool creatorReleased = false;
};

struct ProfileObj {
    kitgeom::Profile profile;
};

// How a primitive's mesh was made, so a tool can be re-faceted.
struct PrimitiveObj {
    kitgeom::Mesh mesh;                     // in the primitive's own frame
    std::optional<kitgeom::Transform> solidTransform;
    u32 kind = 0;
    LtMaterial material;
    std::map<u32, LtData> visual;
    bool isTool = false;
    kitgeom::ToolShape tool;                // valid for flat, ball and bull-nose tools
    double facetTolerance = 0;
    double stockCellMm = 0;                 // stocks: the cell their owner asked for, 0 = the default
    std::optional<kitgeom::Profile> toolProfile;  // profile tools
    bool building = false;                  // a triangle solid still collecting faces
    kitgeom::TriangleSoup soup;
    std::optional<kitgeom::MeshRepair> loadRepair;  // set when read from outside faces
    std::vector<kitgeom::StoredSection> extraSections;
    std::vector<u32> triangleColours;
    // The world-free mesh (solid transform applied) and its tree, rebuilt lazily.
    mutable std::shared_ptr<const kitgeom::Mesh> placedMesh;
    mutable std::shared_ptr<const kitgeom::MeshTree> tree;
    // Revolved and profile tools: the tree of their clash shape (placed), lazily.
    mutable std::shared_ptr<const kitgeom::MeshTree> clashTree;
    // A stock whose body was cut since mesh, colours and field section were
    // last written: primitiveSync writes them on first need (a render, an
    // export, bounds, a pair clash, a save or a copy), never in the cut itself.
    // Weak, so a pending sync does not count as a reader of the body.
    mutable std::weak_ptr<kitstock::Stock> staleBody;
    void invalidate() {
        placedMesh.reset();
        tree.reset();
        clashTree.reset();
    }
};

struct SessionPrimObj {
    LtSession session;
    LtPrim prim;
    LtAssembly assembly;
    kitgeom::Transform pose;  // relative to the assembly's world pose, or world when none
    void* userData = nullptr;
    u32 interact[8] = {};     // by the other solid's kind (0..7)
    bool passive = false;
    double softClashTolerance = 0;
    bool enabled = true;
    bool toolSelected = false;
    double facetTolerance = -1;  // < 0: the primitive's
    LtMaterial visualMaterial;   // holds a user reference
    LtMaterial cutMaterial;      // holds a user reference
    std::map<u32, LtData> properties;
    std::map<u32, LtData> visual;
};

struct MachineAxisObj;

struct AssemblyObj {
    LtSession session;
    LtAssembly parent;
    std::vector<LtAssembly> children;
    std::vector<LtSessionPrim> solids;
    kitgeom::Transform base;           // local pose without the axes' motion
    std::vector<LtMachineAxis> axes;   // applied in creation order
};

struct MachineAxisObj {
    LtAssembly assembly;
    LtSessionPrim solid;
    bool linear = true;
    kitgeom::Vec3 origin;     // parent frame
    kitgeom::Vec3 direction;  // parent frame, unit
    double lower = 0, upper = 0;
    double initial = 0;
    double value = 0;
    // Set by LiViMachineAxisSetValue: the axis was put there, not moved, so
    // the next cut starts from there (a move sweeps from the last cut's value).
    bool placed = false;
    double placedAt = 0;
};

struct ViewportObj {
    LtSession session;
    std::map<std::pair<u32, u32>, bool> hidden;  // session solid -> visible flag when set
};

struct SessionObj {
    u32 type = 0;
    std::vector<LtSessionPrim> prims;
    std::vector<LtAssembly> assemblies;
    std::vector<LtViewport> viewports;
    std::map<u32, LtData> properties;
};

struct ModuleRecord {
    MwModuleEntry entry = nullptr;
    bool started = false;
};

struct KitState {
    Registry<FileObj, KitKind::File> files;
    Registry<TransformObj, KitKind::Transform> transforms;
    Registry<MaterialObj, KitKind::Material> materials;
    Registry<PrimitiveObj, KitKind::Primitive> prims;
    Registry<ProfileObj, KitKind::Profile> profiles;
    Registry<SessionObj, KitKind::Session> sessions;
    Registry<SessionPrimObj, KitKind::SessionPrim> sessionPrims;
    Registry<AssemblyObj, KitKind::Assembly> assemblies;
    Registry<MachineAxisObj, KitKind::MachineAxis> axes;
    Registry<ViewportObj, KitKind::Viewport> viewports;

    // System.
    u32 initCount = 0;
    bool coreStarted = false;
    std::vector<ModuleRecord> modules;
    std::map<u32, LtData> controls;
    std::map<u32, LiDiagnosticCallback> callbacks;
    std::map<u32, std::string> diagTexts;
    std::string failName;
    LtStatus failStatus = 0;
    u32 threads = 0;
    std::vector<std::string> trace;
};

std::recursive_mutex& kitMutex();
KitState& kitState();
using KitLock = std::lock_guard<std::recursive_mutex>;

// Shared helpers of the kit's source files (all under the kit mutex).
void materialAcquire(LtMaterial m);
void materialRelease(LtMaterial m);
// Replaces *slot with m, moving the user reference.
void materialAssign(LtMaterial* slot, LtMaterial m);
kitgeom::Transform assemblyWorld(LtAssembly a);
kitgeom::Transform sessionPrimWorld(const SessionPrimObj& sp);
// Brings a stock primitive whose body changed up to date (mesh, colours,
// field section); nothing for any other primitive. Every reader of mesh,
// triangleColours or extraSections calls it first (primitivePlacedMesh and
// primitiveTree do).
void primitiveSync(const PrimitiveObj& p);
std::shared_ptr<const kitgeom::Mesh> primitivePlacedMesh(const PrimitiveObj& p);
std::shared_ptr<const kitgeom::MeshTree> primitiveTree(const PrimitiveObj& p);
// Chordal bound (mm) of a revolved or profile tool's clash shape on each of its
// two tessellations (profile and turn): the shape holds the true tool and
// keeps within twice this of it.
constexpr double kToolClashChordMm = 0.004;
// The tree a solid clashes as: for flat, ball, bull-nose and profile tools
// their true revolved shape (kitgeom::makeToolClashShape), whatever facet
// tolerance their display mesh has; primitiveTree for every other solid.
std::shared_ptr<const kitgeom::MeshTree> primitiveClashTree(const PrimitiveObj& p);
// The stock body of a stock primitive when one was made (by a cut, a split or
// a part count), else null; never makes one. The drawing side shows a stock
// with a body from the body's surface, brick by brick.
std::shared_ptr<kitstock::Stock> primitiveStockBody(LtPrim h);
void destroySessionPrim(LtSessionPrim sp);
void destroyAssembly(LtAssembly a);
void destroyAxis(LtMachineAxis x);
void destroyViewport(LtViewport v);
void destroyPrimitive(LtPrim p);
void kitTrace(std::string line);
std::string kitHostPath(std::string_view name);

inline kitgeom::Vec3 toVec(const LtPoint& p) { return {p[0], p[1], p[2]}; }
inline LtPoint toPoint(const kitgeom::Vec3& v) { return {v.x, v.y, v.z}; }
inline bool finite3(const LtPoint& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace ZemoKit
