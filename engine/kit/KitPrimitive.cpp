// KitPrimitive.cpp - kit primitives and profiles: boxes, revolved profiles,
// the cutting tools, polygon and profile tools, triangle solids, copies, the
// primitive's solid transform, material and visual properties, and the STL
// and stored-solid files.
//
// Who calls it: the engine's model loading (load time) and its simulated
// objects (each rebuild of a tool, stock or runtime object); the meshes come
// from the geometry core.
// Never: make a primitive from a size of 0, a negative size, NaN or infinity;
// read a file's content without the geometry core's bounds checks.
#include "KitState.h"
#include "KitStock.h"

#include <new>

namespace ZemoKit {

namespace {

// Borrowed pointer into the kit's pool, null when the handle is unknown. It takes no lock itself,
// so callers hold the kit mutex for as long as they use the pointer.
PrimitiveObj* primOf(LtPrim p) { return kitState().prims.get(p); }

// Allocates first and moves the mesh in only afterwards; when memory runs out the result is a null
// handle. Callers look the new handle up again with primOf before setting further fields, so a
// null handle simply skips that step.
LtPrim addPrimitive(kitgeom::Mesh mesh, u32 kind) {
    auto obj = std::unique_ptr<PrimitiveObj>(new (std::nothrow) PrimitiveObj);
    if (!obj) return {};
    obj->mesh = std::move(mesh);
    obj->kind = kind;
    return kitState().prims.add(std::move(obj));
}

kitgeom::Vec2 toVec2(const LtPoint2& p) { return {p[0], p[1]}; }
bool finite2(const LtPoint2& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); }

// Common path of the flat, ball and bull-nose tools. The shape's own validity test runs before any
// meshing, and the sizes are kept beside the facetted mesh so that primitiveClashTree can later
// build its separate shape from the exact sizes instead of the facets.
LtPrim makeToolPrim(const kitgeom::ToolShape& shape) {
    if (!shape.valid()) return {};
    double tol = kitgeom::toolFacetTolerance(shape.radius, 0);
    std::optional<kitgeom::Mesh> mesh;
    // Exceptions from the geometry core stop here; the kit's callers see a null handle instead.
    try {
        mesh = kitgeom::makeTool(shape, tol);
    } catch (...) {
        return {};
    }
    if (!mesh) return {};
    LtPrim h = addPrimitive(std::move(*mesh), kLiSolidTool);
    if (PrimitiveObj* o = primOf(h)) {
        o->isTool = true;
        o->tool = shape;
        // The tolerance the mesh was really made with, kept with the primitive and carried along
        // by MwPrimitiveCopy.
        o->facetTolerance = tol;
    }
    return h;
}

// Whole rest of an open stream, at most maxBytes.
bool readStream(std::FILE* f, std::vector<std::uint8_t>& out, std::size_t maxBytes) {
    out.clear();
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before the insert, so out never grows past maxBytes; a file of exactly maxBytes
        // still passes. With a limit of 100000, a first block of 65536 fits, and a second of 40000
        // would make 105536 and is refused.
        if (out.size() + n > maxBytes) return false;
        out.insert(out.end(), buf, buf + n);
    }
    // fread gives 0 both at the end of the file and on a read error; only ferror tells them apart,
    // so a half-read file is not taken for a whole one.
    return !std::ferror(f);
}

// 4 GiB, 4294967296 bytes. The shift is done in std::size_t because the value does not fit a
// 32-bit int.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 30;

}  // namespace

// The mesh with the solid transform applied, made on first use and cached. The caller shares
// ownership, so its mesh stays valid even if the primitive drops the cache or is destroyed. The
// caller holds the kit mutex.
std::shared_ptr<const kitgeom::Mesh> primitivePlacedMesh(const PrimitiveObj& p) {
    primitiveSync(p);
    if (!p.placedMesh) {
        // Works on a copy: p.mesh stays untransformed, so replacing the solid transform later
        // starts from the original vertices and does not stack on the old placement.
        auto m = std::make_shared<kitgeom::Mesh>(p.mesh);
        if (p.solidTransform) m->transform(*p.solidTransform);
        p.placedMesh = std::move(m);
    }
    return p.placedMesh;
}

// Search tree over the placed mesh, built on first use and cached like the mesh itself.
std::shared_ptr<const kitgeom::MeshTree> primitiveTree(const PrimitiveObj& p) {
    primitiveSync(p);
    if (!p.tree) {
        auto mesh = primitivePlacedMesh(p);
        // The tree points at the placed mesh; the alias keeps that mesh alive with it.
        struct Holder {
            // Declared before the tree, so it is destroyed after it and the tree never outlives
            // the mesh it points at.
            std::shared_ptr<const kitgeom::Mesh> mesh;
            kitgeom::MeshTree tree;
        };
        auto h = std::make_shared<Holder>();
        h->mesh = mesh;
        h->tree.build(*h->mesh);
        // The aliasing constructor: the pointer is to the tree, but the reference count is the
        // Holder's, so whoever holds the tree also holds the mesh.
        p.tree = std::shared_ptr<const kitgeom::MeshTree>(h, &h->tree);
    }
    return p.tree;
}

// Chooses the shape used for clash tests. A tool with exact sizes gets a shape made from those
// sizes, a profile tool one made from its profile, and everything else, polygon tools without a
// profile included, uses the tree of its real mesh.
std::shared_ptr<const kitgeom::MeshTree> primitiveClashTree(const PrimitiveObj& p) {
    const bool analytic = p.isTool && p.tool.kind != kitgeom::ToolKind::Polygon && p.tool.valid();
    // LiPrimitiveCreateTool marks its tools as Polygon and stores the profile, so they miss the
    // analytic case above and are caught here.
    const bool profile = !analytic && p.isTool && p.toolProfile.has_value();
    if (!analytic && !profile) return primitiveTree(p);
    if (p.clashTree) return p.clashTree;
    // A tool remade with the same sizes (a PLC-sized tool is remade whenever
    // its addresses change) takes the shape made last time.
    struct Recent {
        kitgeom::ToolShape shape;
        std::shared_ptr<const kitgeom::MeshTree> tree;
    };
    // Shared by all primitives and living until the program ends; the entries hold trees by shared
    // pointer, so a tree here can outlast the primitive it was first built for.
    static std::vector<Recent> recent;  // under the kit mutex
    // The look-up compares sizes only, so a tool with a solid transform must neither take nor
    // leave an entry: its tree is already placed and would be wrong for an untransformed tool of
    // the same sizes. Sizes must match exactly; radius 5.0 and 5.001 are two entries.
    const bool reusable = analytic && !p.solidTransform;
    if (reusable)
        for (const Recent& r : recent)
            if (r.shape.kind == p.tool.kind && r.shape.length == p.tool.length && r.shape.radius == p.tool.radius &&
                r.shape.cornerRadius == p.tool.cornerRadius)
                return p.clashTree = r.tree;
    std::optional<kitgeom::Mesh> shape = analytic ? kitgeom::makeToolClashShape(p.tool, kToolClashChordMm)
                                                  : kitgeom::makeProfileToolClashShape(*p.toolProfile, kToolClashChordMm);
    // No clash shape could be made from these sizes or this profile, so the tree of the real mesh
    // stands in.
    if (!shape) return primitiveTree(p);
    if (p.solidTransform) shape->transform(*p.solidTransform);
    struct Holder {
        kitgeom::Mesh mesh;
        kitgeom::MeshTree tree;
    };
    auto h = std::make_shared<Holder>();
    // The mesh must reach its final place in the Holder before the tree is built, because the tree
    // points at it; built over the local shape, it would point at a dead object after the return.
    h->mesh = std::move(*shape);
    h->tree.build(h->mesh);
    p.clashTree = std::shared_ptr<const kitgeom::MeshTree>(h, &h->tree);
    if (reusable) {
        // Keeps the last eight shapes. The ninth different one pushes out the entry added first,
        // however recently that was used; primitives already holding its tree keep it.
        if (recent.size() >= 8) recent.erase(recent.begin());
        recent.push_back({p.tool, p.clashTree});
    }
    return p.clashTree;
}

// Takes the object out of the pool and then gives back its material reference, which may free a
// material its creator has already destroyed. Takes no lock: the caller holds the kit mutex.
void destroyPrimitive(LtPrim p) {
    KitState& st = kitState();
    std::unique_ptr<PrimitiveObj> obj = st.prims.take(p);
    if (obj) materialRelease(obj->material);
}

// ---- profiles -------------------------------------------------------------------

LtProfile LiProfileCreate(const LtPoint2& start) {
    KitLock lock(kitMutex());
    if (!finite2(start)) return {};
    auto obj = std::unique_ptr<ProfileObj>(new (std::nothrow) ProfileObj);
    if (!obj) return {};
    obj->profile.start = toVec2(start);
    return kitState().profiles.add(std::move(obj));
}

LtStatus LiProfileAddLine(LtProfile p, const LtPoint2& end, u32 flags) {
    KitLock lock(kitMutex());
    ProfileObj* o = kitState().profiles.get(p);
    if (!o) return kLtStatusBadHandle;
    // A closed profile accepts no more segments. NaN and infinity are stopped at this point,
    // before they can become part of the outline.
    if (!finite2(end) || o->profile.closed) return kLtStatusBadArgument;
    o->profile.lineTo(toVec2(end));
    return kLtStatusSuccess;
}

LtStatus LiProfileAddArc(LtProfile p, const LtPoint2& centre, double sweepDegrees, u32 flags) {
    KitLock lock(kitMutex());
    ProfileObj* o = kitState().profiles.get(p);
    if (!o) return kLtStatusBadHandle;
    if (!finite2(centre) || !std::isfinite(sweepDegrees) || o->profile.closed) return kLtStatusBadArgument;
    o->profile.arcAbout(toVec2(centre), sweepDegrees);
    return kLtStatusSuccess;
}

// Only sets the closed flag, which makes LiProfileAddLine and LiProfileAddArc refuse further
// segments. Closing a closed profile succeeds again.
LtStatus LiProfileClose(LtProfile p, u32 mode) {
    KitLock lock(kitMutex());
    ProfileObj* o = kitState().profiles.get(p);
    if (!o) return kLtStatusBadHandle;
    o->profile.closed = true;
    return kLtStatusSuccess;
}

// Solids made from the profile are unaffected: they hold a finished mesh, and a profile tool has
// its own copy of the profile.
LtStatus LiProfileDestroy(LtProfile p) {
    KitLock lock(kitMutex());
    return kitState().profiles.take(p) ? kLtStatusSuccess : kLtStatusBadHandle;
}

// ---- primitives -----------------------------------------------------------------

LtPrim LiPrimitiveCreateBoxSolid(const LtBounds& b, u32 kind) {
    KitLock lock(kitMutex());
    // Each of the six bounds is checked before the box is formed; a missing mesh from makeBox also
    // ends as a null handle.
    for (double v : b)
        if (!std::isfinite(v)) return {};
    try {
        auto mesh = kitgeom::makeBox(kitgeom::Aabb::fromKitOrder(b));
        if (!mesh) return {};
        return addPrimitive(std::move(*mesh), kind);
    } catch (...) {
        return {};
    }
}

LtPrim LiPrimitiveCreateRotatedSolid(LtProfile profile, const LtPoint& axisPoint, const LtPoint& axisDir,
                                     double tolerance, u32 kind) {
    KitLock lock(kitMutex());
    ProfileObj* o = kitState().profiles.get(profile);
    if (!o) return {};
    if (!finite3(axisPoint) || !finite3(axisDir) || std::isnan(tolerance)) return {};
    // The axis direction need not have unit length, but a zero vector gives no axis to revolve
    // about.
    if (kitgeom::lengthSq(toVec(axisDir)) == 0) return {};
    try {
        auto mesh = kitgeom::makeRevolved(o->profile, toVec(axisPoint), toVec(axisDir), tolerance);
        if (!mesh) return {};
        return addPrimitive(std::move(*mesh), kind);
    } catch (...) {
        return {};
    }
}

LtPrim LiPrimitiveCreateFlatEndTool(double length, double radius) {
    KitLock lock(kitMutex());
    return makeToolPrim({kitgeom::ToolKind::FlatEnd, length, radius, 0});
}

LtPrim LiPrimitiveCreateBallEndTool(double length, double radius) {
    KitLock lock(kitMutex());
    // A ball end is described as a tool whose corner radius equals its radius; the flat end passes
    // a corner radius of 0.
    return makeToolPrim({kitgeom::ToolKind::BallEnd, length, radius, radius});
}

LtPrim LiPrimitiveCreateBullNoseTool(double length, double radius, double cornerRadius) {
    KitLock lock(kitMutex());
    // Written as a negated comparison because every comparison with NaN is false: NaN and -0.5 are
    // both refused, 0 passes. Infinity passes the first test and needs the second.
    if (!(cornerRadius >= 0) || !std::isfinite(cornerRadius)) return {};
    return makeToolPrim({kitgeom::ToolKind::BullNose, length, radius, cornerRadius});
}

LtPrim LiPrimitiveCreatePolygonTool(LtPrim solid, u32 flags, double a, double b) {
    KitLock lock(kitMutex());
    PrimitiveObj* src = primOf(solid);
    // A triangle solid still being filled has no mesh yet, so no tool can be made from it.
    if (!src || src->building) return {};
    try {
        // Starts from the placed mesh, so the source's solid transform is already in the tool's
        // vertices and the tool carries no transform of its own.
        auto mesh = kitgeom::makePolygonTool(*primitivePlacedMesh(*src));
        if (!mesh) return {};
        LtPrim h = addPrimitive(std::move(*mesh), kLiSolidTool);
        if (PrimitiveObj* o = primOf(h)) {
            o->isTool = true;
            // Keeps this tool out of the analytic case of primitiveClashTree, since it has no
            // length or radius to build a shape from.
            o->tool.kind = kitgeom::ToolKind::Polygon;
        }
        return h;
    } catch (...) {
        return {};
    }
}

LtPrim LiPrimitiveCreateTool(LtProfile profile, u32 flags, double a, double b) {
    KitLock lock(kitMutex());
    ProfileObj* o = kitState().profiles.get(profile);
    if (!o) return {};
    try {
        auto mesh = kitgeom::makeProfileTool(o->profile, 0);
        if (!mesh) return {};
        LtPrim h = addPrimitive(std::move(*mesh), kLiSolidTool);
        if (PrimitiveObj* t = primOf(h)) {
            t->isTool = true;
            t->tool.kind = kitgeom::ToolKind::Polygon;
            // A copy, not a handle: primitiveClashTree needs the profile later, when the caller
            // may have destroyed the original.
            t->toolProfile = o->profile;
        }
        return h;
    } catch (...) {
        return {};
    }
}

// First of three steps: create, LiTriangleSolidAddFace for each face, then LiTriangleSolidEnd.
// Until the end call the mesh is empty, the faces wait in the soup, and MwPrimitiveCopy and
// LiPrimitiveCreatePolygonTool refuse the primitive.
LtPrim LiPrimitiveCreateTriangleSolid(u32 kind) {
    KitLock lock(kitMutex());
    LtPrim h = addPrimitive({}, kind);
    if (PrimitiveObj* o = primOf(h)) o->building = true;
    return h;
}

LtStatus LiTriangleSolidAddFace(LtPrim p, const LtPoint& a, const LtPoint& b, const LtPoint& c) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    if (!o->building) return kLtStatusFailed;
    try {
        o->soup.addFace(toVec(a), toVec(b), toVec(c));
    } catch (...) {
        return kLtStatusNoMemory;
    }
    return kLtStatusSuccess;
}

LtStatus LiTriangleSolidEnd(LtPrim p) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    if (!o->building) return kLtStatusFailed;
    // Cleared before the work, so the end call counts only once whatever its result; later faces
    // or a second end get kLtStatusFailed.
    o->building = false;
    try {
        kitgeom::Mesh mesh;
        kitgeom::MeshRepair repair;
        // Welds into a local mesh. Unless the result is Ok the primitive keeps its empty mesh, and
        // the caller still has to destroy it.
        kitgeom::GeomStatus s = o->soup.end(kitgeom::kTriangleSolidCloseTolerance, mesh, &repair);
        o->soup = kitgeom::TriangleSoup{};
        if (s != kitgeom::GeomStatus::Ok) return kLtStatusFailed;
        o->mesh = std::move(mesh);
        o->loadRepair = repair;
        // Bounds or trees may have been asked for while the mesh was empty; those cached results
        // must go now that the real mesh is in.
        o->invalidate();
    } catch (...) {
        return kLtStatusNoMemory;
    }
    return kLtStatusSuccess;
}

// Makes an independent primitive with its own mesh. The placed mesh and trees are not copied but
// built again on demand. A handle t that names no transform leaves the copy with the source's
// transform, and a source without one counts as identity when t is given.
LtPrim MwPrimitiveCopy(LtPrim p, LtTransform t) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o || o->building) return {};
    try {
        // Must come before the fields are read, so that the copy takes the primitive's state after
        // the sync.
        primitiveSync(*o);
        auto copy = std::unique_ptr<PrimitiveObj>(new PrimitiveObj);
        copy->mesh = o->mesh;
        copy->solidTransform = o->solidTransform;
        copy->kind = o->kind;
        copy->visual = o->visual;
        copy->isTool = o->isTool;
        copy->tool = o->tool;
        copy->facetTolerance = o->facetTolerance;
        copy->stockCellMm = o->stockCellMm;
        copy->toolProfile = o->toolProfile;
        copy->extraSections = o->extraSections;
        copy->triangleColours = o->triangleColours;
        if (TransformObj* tr = kitState().transforms.get(t))
            copy->solidTransform = tr->t * copy->solidTransform.value_or(kitgeom::Transform{});
        LtMaterial m = o->material;
        LtPrim h = kitState().prims.add(std::move(copy));
        // The material goes through materialAssign so that the copy counts as a user of its own.
        // With the handle merely copied, destroying both primitives would release two references
        // for one acquire.
        materialAssign(&primOf(h)->material, m);
        return h;
    } catch (...) {
        return {};
    }
}

LtStatus MwPrimitiveDestroy(LtPrim p) {
    KitLock lock(kitMutex());
    if (!primOf(p)) return kLtStatusBadHandle;
    destroyPrimitive(p);
    return kLtStatusSuccess;
}

LtStatus LiPrimitiveSetSolidType(LtPrim p, u32 kind) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    o->kind = kind;
    return kLtStatusSuccess;
}

// Returns a new transform object that the caller owns; later changes to the primitive do not reach
// it. A null handle also means that the primitive has no solid transform.
LtTransform LiPrimitiveCopySolidTransform(LtPrim p) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o || !o->solidTransform) return {};
    auto obj = std::unique_ptr<TransformObj>(new (std::nothrow) TransformObj);
    if (!obj) return {};
    obj->t = *o->solidTransform;
    return kitState().transforms.add(std::move(obj));
}

LtStatus LiPrimitiveSetSolidTransform(LtPrim p, LtTransform t) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    TransformObj* tr = kitState().transforms.get(t);
    if (!tr) return kLtStatusBadHandle;
    // Replaces the old transform and does not combine with it. The value is copied, so the caller
    // may destroy t afterwards.
    o->solidTransform = tr->t;
    o->invalidate();
    return kLtStatusSuccess;
}

LtStatus LiPrimitiveGetSolidProperty(LtPrim p, u32 property, LtData* value) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    if (!value) return kLtStatusBadArgument;
    if (property == kLiPropSolidKind) {
        *value = LtData::ofNat32(o->kind);
        return kLtStatusSuccess;
    }
    if (property != kLiPropBounds) return kLtStatusNotFound;
    // For the bounds the caller fills value in beforehand: type kLtDoublePtr and a pointer to room
    // for at least six doubles. The numbers go into that array, and value itself is left as it
    // was.
    if (value->type != kLtDoublePtr || !value->value.doubles) return kLtStatusBadArgument;
    kitgeom::Aabb box = primitivePlacedMesh(*o)->bounds();
    LtBounds b{};
    if (!box.empty()) b = box.toKitOrder();
    for (int i = 0; i < 6; ++i) value->value.doubles[i] = b[i];
    // An empty mesh has no bounds: the six doubles are then written as zeros and the status is
    // kLtStatusNotFound, so a caller must check it before using them.
    return box.empty() ? kLtStatusNotFound : kLtStatusSuccess;
}

LtStatus LiPrimitiveSetVisualProperty(LtPrim p, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    // Any property number is accepted and kept as given; a second set of the same number replaces
    // the first value.
    o->visual[property] = value;
    return kLtStatusSuccess;
}

LtStatus LiPrimitiveGetVisualProperty(LtPrim p, u32 property, LtData* value) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    if (!value) return kLtStatusBadArgument;
    auto it = o->visual.find(property);
    if (it == o->visual.end()) return kLtStatusNotFound;
    *value = it->second;
    return kLtStatusSuccess;
}

LtStatus MwPrimitiveSetMaterial(LtPrim p, LtMaterial m) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    // A null handle is allowed and removes the material. An unknown handle is refused here because
    // materialAssign would otherwise turn it into null and quietly drop the current material.
    if (!m.isNull() && !kitState().materials.get(m)) return kLtStatusBadHandle;
    materialAssign(&o->material, m);
    return kLtStatusSuccess;
}

LtStatus kitPrimitiveLoadRepair(LtPrim p, kitgeom::MeshRepair* out) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    if (!out) return kLtStatusBadArgument;
    // Solids loaded from STL or ended from triangles carry the report of their repair. For others
    // the report is default, with only closed worked out from the mesh.
    if (o->loadRepair) {
        *out = *o->loadRepair;
    } else {
        *out = {};
        out->closed = o->mesh.isClosed();
    }
    return kLtStatusSuccess;
}

LtStatus kitPrimitiveMesh(LtPrim p, kitgeom::Mesh* out) {
    KitLock lock(kitMutex());
    PrimitiveObj* o = primOf(p);
    if (!o) return kLtStatusBadHandle;
    // Hands out a full copy, so the caller may change it freely. A null out makes the call a plain
    // test of the handle.
    if (out) *out = *primitivePlacedMesh(*o);
    return kLtStatusSuccess;
}

// ---- files ----------------------------------------------------------------------

LtPrim LiMWUSolidCreateFromSTLFile(LtFile file, bool binary, u32 kind, u32 flags, double weldTolerance,
                                   double scale) {
    KitLock lock(kitMutex());
    FileObj* f = kitState().files.get(file);
    if (!f || f->mode != kMwFileRead) return {};
    // A scale of 0 would collapse the solid to a point and a negative one would mirror it, turning
    // its faces inside out.
    if (!std::isfinite(scale) || scale <= 0 || std::isnan(weldTolerance)) return {};
    try {
        std::vector<std::uint8_t> data;
        if (!readStream(f->stream, data, kMaxFileBytes)) return {};
        // Read as faces, then welded by the mesh's own scale (at most the
        // tolerance asked for), so a closed mesh with tiny edges stays closed.
        kitgeom::Mesh faces;
        if (kitgeom::readStl(data, binary ? kitgeom::StlFormat::Binary : kitgeom::StlFormat::Ascii, 0, faces) !=
                kitgeom::GeomStatus::Ok ||
            faces.empty())
            return {};
        // Scaling comes before the weld, so the weld tolerance is in scaled units: with a scale of
        // 25.4, a tolerance of 0.01 applies to the coordinates after they were multiplied.
        if (scale != 1.0)
            for (kitgeom::Vec3& v : faces.vertices) v *= scale;
        kitgeom::MeshRepair repair;
        kitgeom::Mesh mesh = kitgeom::weldOutsideSoup(faces.vertices, weldTolerance, &repair.coarseWeld);
        if (mesh.empty()) return {};
        // The repair report describes the mesh after welding and is taken before the mesh is moved
        // into the primitive.
        repair.openEdges = kitgeom::edgeReport(mesh).boundaryEdges;
        repair.closed = mesh.isClosed();
        LtPrim h = addPrimitive(std::move(mesh), kind);
        if (PrimitiveObj* o = primOf(h)) o->loadRepair = repair;
        return h;
    } catch (...) {
        return {};
    }
}

LtStatus LiMWUSolidSaveToSTLFile(LtFile file, bool binary, LtPrim p, std::string_view solidName) {
    KitLock lock(kitMutex());
    FileObj* f = kitState().files.get(file);
    PrimitiveObj* o = primOf(p);
    if (!f || !o) return kLtStatusBadHandle;
    if (f->mode != kMwFileWrite) return kLtStatusBadArgument;
    try {
        // A stock's file holds no colours: its flat faces merge whatever tool
        // cut them (the compact surface with every material as one).
        std::shared_ptr<kitstock::Stock> body = primitiveStockBody(p);
        std::vector<std::uint8_t> bytes =
            body && body->valid() ? kitgeom::writeStl(body->compactMesh(true).mesh, binary, solidName)
                                  : kitgeom::writeStl(*primitivePlacedMesh(*o), binary, solidName);
        if (std::fwrite(bytes.data(), 1, bytes.size(), f->stream) != bytes.size()) return kLtStatusFailed;
        // The flush brings out write errors still waiting in the stream's buffer, such as a full
        // disk, while the caller can still be told.
        return std::fflush(f->stream) == 0 ? kLtStatusSuccess : kLtStatusFailed;
    } catch (...) {
        return kLtStatusNoMemory;
    }
}

LtStatus LiSessionPrimSave(LtSessionPrim sp, LtFile file) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = kitState().sessionPrims.get(sp);
    FileObj* f = kitState().files.get(file);
    if (!s || !f) return kLtStatusBadHandle;
    // The session primitive only names its primitive by handle, so that one may be gone already
    // and is looked up afresh.
    PrimitiveObj* o = primOf(s->prim);
    if (!o) return kLtStatusBadHandle;
    if (f->mode != kMwFileWrite) return kLtStatusBadArgument;
    try {
        kitgeom::StoredSolid stored;
        stored.solidKind = o->kind;
        // The placed mesh is stored, so a restored solid has the transform in its vertices and no
        // solid transform of its own.
        stored.mesh = *primitivePlacedMesh(*o);
        stored.triangleColours = o->triangleColours;
        stored.extraSections = o->extraSections;
        std::vector<std::uint8_t> bytes = kitgeom::writeStored(stored);
        if (std::fwrite(bytes.data(), 1, bytes.size(), f->stream) != bytes.size()) return kLtStatusFailed;
        return std::fflush(f->stream) == 0 ? kLtStatusSuccess : kLtStatusFailed;
    } catch (...) {
        return kLtStatusNoMemory;
    }
}

LtPrim LiPrimitiveSolidRestore(LtFile file) {
    KitLock lock(kitMutex());
    FileObj* f = kitState().files.get(file);
    if (!f || f->mode != kMwFileRead) return {};
    try {
        std::vector<std::uint8_t> data;
        // Reads everything from the current position to the end of the file, so the stream is used
        // up afterwards.
        if (!readStream(f->stream, data, kMaxFileBytes)) return {};
        kitgeom::StoredSolid stored;
        if (kitgeom::readStored(data, stored) != kitgeom::GeomStatus::Ok) return {};
        LtPrim h = addPrimitive(std::move(stored.mesh), stored.solidKind);
        if (PrimitiveObj* o = primOf(h)) {
            o->triangleColours = std::move(stored.triangleColours);
            o->extraSections = std::move(stored.extraSections);
            // The tool flag is not a field of its own here; it follows from the stored solid kind.
            o->isTool = stored.solidKind == kLiSolidTool;
        }
        return h;
    } catch (...) {
        return {};
    }
}

}  // namespace ZemoKit
