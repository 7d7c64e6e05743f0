// KitStock.h - the stock model of the simulation kit stand-in: the workpiece
// that the selected tools cut every simulation cycle, with its contact flag
// and cut colours, its parts (split, extract, unsplit), its clash against
// other solids, its surface for display and STL, and its stored form.
//
// Who calls it: the kit's system layer (the cut of every cycle, split,
// clash, save and restore calls). Cuts run every host cycle for as long as a
// part program runs (10^4 to 10^6 moves); surfaces are re-meshed lazily, only
// for the bricks a cut changed; components, export and storing run on request.
// It must never make a cut cost grow with the stock's history, never read or
// allocate beyond the grid fixed at creation, and never crash on bad sizes,
// bad poses or a corrupt stored field.
//
// Representation: a brick-sparse signed-distance field (KitStockField.h),
// not tri-dexels. The reasons:
//  - A cut is a per-sample max(stock, -tool) over the samples the tool's
//    swept band reaches, with exact analytic distances for flat, ball and
//    bull-nose tools and profile tools; its cost is the swept volume, never
//    the history. Samples already cut to air are skipped with one compare.
//  - Connected components, split and unsplit are flood fills and per-sample
//    min over the same grid; with tri-dexels they need a reconstruction of
//    cells from three ray sets first.
//  - The surface comes from marching tetrahedra over the grid (six
//    tetrahedra per cube along one diagonal), which is watertight and
//    consistently oriented by construction; a tri-dexel surface needs a
//    contouring step with known crack cases.
//  - Clash of a posed mesh is a trilinear distance lookup per surface point.
//  Tri-dexels would be more exact along their ray directions for the same
//  memory, but every other operation the simulation needs is simpler and
//  more robust on a distance grid.
// Figures for a 200 x 200 x 50 mm box at the default cell of 0.5 mm: a
// grid of 408 x 408 x 112 samples (margin included), 36,414 bricks; 10,003 of
// them stored when fresh (9.9 MB), at most 36 MB if every brick held surface
// (the memory cap is checked against that worst case). A stock's faces lie
// half-way between samples (Stock::makeGrid), so a box or cylinder holds its
// exact volume before the first cut, and every face, cut or not, is held at
// its true position within the field's step (0.008 mm at the default cell);
// curved faces within about cell^2 / (8 r). In the surface, edges and
// corners where faces parallel to the grid planes meet are sharp (an uncut
// box's stock file is its 12 triangles, of its exact volume); other edges
// are bevelled by up to a third of a cell. Removed volumes of ramps, helices,
// grooves, pockets and face mills agree with the exact ones within 0.2 %
// (bench/KitExact_bench.cpp).
//
// Frames: a stock lives in its own frame (the frame its box, cylinder or
// mesh was given in). Tool poses and clash poses are given in that frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "KitGeomBuild.h"
#include "KitGeomIo.h"
#include "KitGeomTree.h"
#include "KitGeomTypes.h"
#include "KitStockField.h"

namespace kitstock {

using kitgeom::Mesh;
using kitgeom::Transform;

enum class StockStatus : std::uint32_t {
    Ok = 0,
    BadSize = 1,     // a size of 0, negative, NaN or infinite
    BadCell = 2,     // a cell size of 0, negative, NaN or infinite
    TooLarge = 3,    // the grid would exceed the memory cap
    BadMesh = 4,     // the mesh is empty, invalid or not closed
    Corrupt = 5,     // a stored field that is malformed
    Mismatch = 6,    // parts that do not share one grid
    NoStock = 7,     // the stock holds no material
};
const char* stockStatusText(StockStatus s);

inline constexpr double kDefaultCellMm = 0.5;
inline constexpr std::uint64_t kDefaultMemoryCapBytes = std::uint64_t{256} << 20;
// Gap between a moving tool and the material that counts as a touch, mm
// (the field's quantisation is 0.008 mm at the default cell).
inline constexpr double kTouchMm = 0.005;
// Gap that ends a lasting touch: a quarter of the cell (the tool lifted
// clear of the cut it sits in).
inline double releaseTouchMm(double cellMm) { return 0.25 * cellMm; }
// Most sub-steps one cut is divided into.
inline constexpr std::uint32_t kDefaultMaxSubSteps = 4096;
// Type of the stock's own section in the ".mw" container.
inline constexpr std::uint32_t kStockFieldSection = kitgeom::StoredSection::FirstForeign + 1;
// Solid kind the kit gives stocks.
inline constexpr std::uint32_t kStockSolidKind = 1;

struct StockOptions {
    double cellMm = kDefaultCellMm;
    std::uint64_t memoryCapBytes = kDefaultMemoryCapBytes;
};

// A cutting tool as the stock sees it: a signed distance in the tool's own
// frame (tip at the origin, axis +Z, as kitgeom's tools). Flat, ball and
// bull-nose tools and profile tools are analytic; polygon tools made from a
// solid carry a distance grid of their own.
class CutTool {
public:
    static std::optional<CutTool> fromShape(const kitgeom::ToolShape& shape);
    // Profile (x radial, y along +Z) revolved about +Z, as kitgeom's profile tool.
    static std::optional<CutTool> fromProfile(const kitgeom::Profile& profile, double chordTol = 0);
    // A closed solid, sampled at cellMm (use the stock's cell).
    static std::optional<CutTool> fromMesh(const Mesh& solid, double cellMm);

    // Signed distance of a point in the tool frame (< 0 inside).
    double distance(const Vec3& local) const;
    // Flat, ball and bull-nose tools: convex solids of revolution whose
    // radius never shrinks from the tip up, so straight moves are swept
    // exactly (no sub-steps).
    bool sweepsExactly() const { return kind_ == Kind::Revolved; }
    // Distance of the revolved tool lengthened to `length`, at radial
    // distance rho and height z (sweepsExactly tools only).
    double revolvedDistance(double rho, double z, double length) const;
    const Aabb& localBounds() const { return bounds_; }
    // Radius and corner radius of a flat, ball or bull-nose tool.
    double radius() const { return radius_; }
    double cornerRadius() const { return corner_; }

private:
    enum class Kind : std::uint8_t { Revolved, Polygon2d, Grid };
    Kind kind_ = Kind::Revolved;
    double radius_ = 0, corner_ = 0, length_ = 0;
    std::vector<kitgeom::Vec2> poly_;       // closed (rho, z) polygon
    std::vector<std::uint8_t> polyAxis_;    // edge lies on the axis (not a boundary)
    std::shared_ptr<const Field> grid_;
    Aabb bounds_;
};

// Tool pose (tool frame -> stock frame) along the move, s from 0 to 1. The
// caller interpolates its machine axes and composes the kinematic chain.
using PoseFn = std::function<Transform(double s)>;

// Pose s of the straight move from a to b: positions interpolated linearly,
// rotations about their common axis (the shortest turn).
Transform interpolatePose(const Transform& a, const Transform& b, double s);

struct CutOptions {
    std::uint32_t maxSubSteps = kDefaultMaxSubSteps;
    // Include the start pose (false when the previous cut ended there).
    bool includeStart = true;
    // Sweep straight moves of flat, ball and bull-nose tools exactly.
    bool exactStraightMoves = true;
    // Gap within which a moving tool touches the material (kTouchMm; a
    // caller whose tool touched on its last move passes releaseTouchMm, so
    // a lasting contact is not broken by the field's resolution).
    double touchMm = kTouchMm;
};

struct CutResult {
    bool contact = false;        // material was removed (at any sub-step)
    // The moving tool touched the material: it removed some, or at its end
    // pose it came within CutOptions::touchMm of the material's surface (a
    // tool that rests on a face or moves on in the cut it made touches; one
    // that did not move touches nothing).
    bool touched = false;
    double gap = 0;              // least gap found when touched without contact, mm
    bool capped = false;         // the move needed more than maxSubSteps
    bool exactSweep = false;     // a straight move swept in one pass (no sub-steps)
    bool splitDetected = false;  // split detection on and the stock is now in parts
    std::uint32_t subSteps = 0;  // poses evaluated
    double removedVolume = 0;    // mm^3
    // Work counters (for flat-cost checks): samples inside the clipped
    // tool boxes of non-empty bricks, distance evaluations, samples changed.
    std::uint64_t samplesVisited = 0;
    std::uint64_t distanceEvaluations = 0;
    std::uint64_t samplesChanged = 0;
};

// A re-meshed brick for display: positions in the stock frame, one
// material id per triangle; coplanar triangles of one material are merged
// inside the brick (brick borders are kept, so neighbours meet without cracks).
struct SurfacePatch {
    Mesh mesh;
    std::vector<std::uint8_t> materials;
};

struct ExportMesh {
    Mesh mesh;                            // closed, consistent, outward
    std::vector<std::uint8_t> materials;  // one per triangle
};

struct SweptClash {
    bool clash = false;          // at some pose of the move
    bool atEnd = false;          // at the end pose
    double firstS = -1;          // first pose parameter with a clash
    // At the end pose, a point of the solid's surface (stock frame) that
    // showed the clash; not set when the clash came from the solid holding
    // the stock.
    bool witnessed = false;
    Vec3 witness;
};

// The compact surface of one chunk of bricks, for display: the patches of
// `own` joined, flat regions merged as compactMesh merges them, the chunk's
// border planes (`planes`: the box of samples the chunk spans) kept as region
// borders. A vertex on a border plane goes only where the surface around it
// on both sides (`around`: the patches of the bricks around the chunk) is one
// flat face of one material and the border line runs straight through it,
// so the chunks on either side keep the same border vertices and meet
// without T-junctions. A chunk that cannot be merged is answered joined
// (merged false).
// With `border`: its rule (which border vertices stay) is kept there, and
// when the own patches are those of the last call (sameOwn) and the rule
// comes out as kept (the patches around changed elsewhere), nothing is
// merged: same is set and an empty patch answered (the last one holds).
struct ChunkBorder {
    std::vector<std::uint8_t> rule;
    bool sameOwn = false;
    bool same = false;
};
SurfacePatch compactChunk(std::span<const SurfacePatch* const> own, std::span<const SurfacePatch* const> around,
                          const Aabb& planes, double cell, bool* merged = nullptr, ChunkBorder* border = nullptr);

// Bricks per chunk edge: the display surface comes in chunks of
// kChunkBricks^3 bricks, each merged on its own.
inline constexpr std::uint32_t kChunkBricks = 4;

// One chunk of the grid: its bricks, the bricks around it (one layer), the
// box of samples it spans (its border planes), the box whose edges it draws
// (from its first sample to the next chunk's, open at the grid's ends) and
// the chunks around it.
struct SurfaceChunk {
    std::vector<std::uint64_t> bricks, ring;
    Aabb planes, owner;
    std::vector<std::size_t> neighbours;
};

class Stock {
public:
    Stock() = default;

    // Box filling `bounds`; cylinder of `radius` from z = 0 to `height` about
    // the vertical axis through (cx, cy); closed mesh; extrusion of a
    // profile (kitgeom::makeExtruded). Material id 0 everywhere.
    static StockStatus makeBox(const Aabb& bounds, const StockOptions& opt, Stock& out);
    static StockStatus makeCylinder(double radius, double height, double cx, double cy,
                                    const StockOptions& opt, Stock& out);
    static StockStatus makeFromMesh(const Mesh& closedMesh, const StockOptions& opt, Stock& out);
    static StockStatus makeExtrusion(const kitgeom::Profile& profile, const Vec3& extrusion, const Vec3& u,
                                     const Vec3& v, const Vec3& origin, const StockOptions& opt, Stock& out);

    bool valid() const { return field_.grid().cell > 0; }
    const Field& field() const { return field_; }
    double cellMm() const { return field_.grid().cell; }

    // ------------------------------------------------------------- cut ---
    // Removes the volume the tool sweeps along the move; material ids of
    // changed samples become cutMaterial (0 is the stock's own).
    CutResult cut(const CutTool& tool, const PoseFn& pose, std::uint8_t cutMaterial, const CutOptions& opt = {});
    CutResult cutLinear(const CutTool& tool, const Transform& from, const Transform& to, std::uint8_t cutMaterial,
                        const CutOptions& opt = {});
    // Whether the last cut removed material.
    bool contact() const { return contact_; }

    // Material volume, mm^3 (sum of fill fractions).
    double volume() const { return field_.volume(); }
    Aabb materialBounds() const { return field_.materialBounds(); }
    // Signed distance at a point (trilinear; +band beyond the field).
    double distance(const Vec3& p) const { return field_.sample(p); }

    // Palette: an opaque value per material id (the kit stores its colours
    // here so they survive save and restore).
    void setMaterialValue(std::uint8_t id, std::uint32_t value);
    std::uint32_t materialValue(std::uint8_t id) const;

    // ----------------------------------------------------------- parts ---
    void setSplitDetection(bool on) { splitDetection_ = on; }
    bool splitDetection() const { return splitDetection_; }
    // Number of connected pieces of material: the count kept by
    // refreshPartCount when it is up to date, else a full labelling (which is
    // not kept: a const stock may be read from several threads).
    std::size_t partCount() const;
    // The part count after the cuts since it was last known, kept. When the
    // stock was in one piece, only the material in a box around the bricks
    // those cuts changed is labelled: when one piece of that box reaches
    // the box's margin, it is one with all the material beyond the box
    // (unchanged, and joined to the box through the margin only), and every
    // other piece of the box is a part of its own. Otherwise the whole grid
    // is labelled. This is the split check the kit runs after every cut.
    std::size_t refreshPartCount();
    // A full labelling of the grid, whatever is kept (the reference of the
    // kept count).
    std::size_t labelledPartCount() const;
    // How refreshPartCount decided so far: in a box around the change, or
    // by labelling the whole grid.
    struct SplitChecks {
        std::uint64_t boxed = 0;
        std::uint64_t full = 0;
    };
    const SplitChecks& splitChecks() const { return splitChecks_; }
    // The pieces as stocks of the same grid, largest volume first (ties in
    // grid order). Their union (unsplit) gives this stock back.
    std::vector<Stock> split() const;
    // Piece k of split(); an invalid stock when k is out of range.
    Stock extractPart(std::size_t k) const;
    // Replaces this stock by the union of the given pieces (which must share
    // this stock's grid); no pieces leaves it without material.
    StockStatus unsplit(std::span<const Stock* const> parts);

    // ----------------------------------------------------------- clash ---
    // True when the posed solid (pose: its frame -> stock frame) touches the
    // material, lies in it, or holds it; with tolerance > 0 also when it comes
    // closer (up to the band, 2 cells).
    bool clash(const kitgeom::MeshTree& solid, const Transform& pose, double tolerance = 0) const;
    // The clash along a move. A solid whose bounds along the move stay clear
    // of the material's bounds is answered at once. materialBounds, when
    // given, is materialBounds() of this stock as it is now (a caller that
    // checks many solids against one stock takes it once).
    SweptClash clashSwept(const kitgeom::MeshTree& solid, const PoseFn& pose, double tolerance = 0,
                          std::uint32_t maxSubSteps = kDefaultMaxSubSteps,
                          const Aabb* materialBounds = nullptr) const;
    // Whether a point (stock frame) is as near the material as a clash of a
    // surface point with this tolerance asks (a witness of clashSwept still
    // holds while this is true).
    bool clashesAt(const Vec3& p, double tolerance = 0) const;

    // --------------------------------------------------------- surface ---
    // Re-meshes the bricks changed since the last call; answers their indices.
    std::vector<std::uint64_t> updateSurface();
    // The patch of a brick after updateSurface (null when it has no surface).
    const SurfacePatch* patch(std::uint64_t brick) const;
    // The same, shared: a re-meshed brick gets a new patch, so a holder of
    // the old one sees the change by comparing the two.
    std::shared_ptr<const SurfacePatch> sharedPatch(std::uint64_t brick) const;
    // Counts the updateSurface calls that re-meshed something (copies start
    // from the count of their original).
    std::uint64_t surfaceVersion() const { return surfaceVersion_; }
    std::uint64_t brickCount() const { return field_.grid().brickCount(); }
    // Every patch appended (display mesh of the whole stock).
    SurfacePatch displayMesh();
    // The chunks of the grid (kChunkBricks^3 bricks each).
    const std::vector<SurfaceChunk>& chunks();
    // The compact surface of chunk c as it is now (compactChunk of its
    // bricks' patches; null when it has no surface). It is merged again only
    // when a patch of its bricks or of those around it changed, and a merge
    // that gives the same surface answers the same object, so a holder sees
    // a change by comparing the two. Brings the surface up to date first.
    std::shared_ptr<const SurfacePatch> chunkSurface(std::size_t c);
    // Every chunk's compact surface appended (what the picture draws).
    SurfacePatch chunkedMesh();
    // Watertight, consistently and outward oriented surface: every cube's
    // triangles (the plain surface).
    ExportMesh exportMesh() const;
    // The same surface, compact (what stock files hold): the display
    // patches joined, flat regions merged into large polygons and
    // triangulated again without T-junctions; closed, consistently and
    // outward oriented, with the plain surface's volume (KitStockFlat.cpp).
    // Brings the display surface up to date first. With anyMaterial, faces of
    // different materials merge too (for files that hold no colours).
    ExportMesh compactMesh(bool anyMaterial = false);
    // Least distance between two distinct vertices of either surface, mm.
    double vertexGap() const;

    // ----------------------------------------------------------- store ---
    // The ".mw" stored solid: kind 1, the field in its own section
    // (kStockFieldSection) and, with withMesh, the export mesh with palette
    // colours for readers that only take meshes (ten times the size).
    kitgeom::StoredSolid toStored(bool withMesh = false) const;
    static StockStatus fromStored(const kitgeom::StoredSolid& stored, Stock& out,
                                  std::uint64_t memoryCapBytes = kDefaultMemoryCapBytes);
    std::vector<std::uint8_t> save() const { return kitgeom::writeStored(toStored()); }
    static StockStatus restore(std::span<const std::uint8_t> data, Stock& out,
                               std::uint64_t memoryCapBytes = kDefaultMemoryCapBytes);
    // The field section alone (what the fuzz target reads).
    std::vector<std::uint8_t> encodeField() const;
    // The same into `out`, reusing its capacity (the kit rewrites a stock's
    // field after every cut that changes it).
    void encodeField(std::vector<std::uint8_t>& out) const;
    static StockStatus decodeField(std::span<const std::uint8_t> bytes, Stock& out, std::uint64_t memoryCapBytes);

    // Same grid, values, materials, palette and split flag.
    bool sameState(const Stock& o) const;

    // Building blocks shared by the stock's modules.
    static StockStatus makeGrid(const Aabb& material, const StockOptions& opt, GridSpec& out);
    explicit Stock(Field f) : field_(std::move(f)) {
        field_.shrinkToFit();
        markAllDirty();
    }

private:
    bool clashWithin(const kitgeom::MeshTree& solid, const Transform& pose, double tolerance, const Aabb& mb,
                     Vec3* witness = nullptr) const;
    double clashTolerance(double tolerance) const;
    void markAllDirty();
    void markChanged(std::uint64_t b, unsigned lowFaces);
    // Removes dist(p) < 0 over the grid box of `reach`; p is the stock point.
    // brickDist is used for the per-brick tests: never below the distance
    // outside and never deeper than the true depth inside.
    template <class Dist, class BrickDist>
    void removeOver(const Aabb& reach, const Dist& dist, const BrickDist& brickDist, std::uint8_t cutMaterial,
                    CutResult& res, std::vector<std::uint64_t>& changed);
    template <class Dist>
    void removeOver(const Aabb& reach, const Dist& dist, std::uint8_t cutMaterial, CutResult& res,
                    std::vector<std::uint64_t>& changed) {
        removeOver(reach, dist, dist, cutMaterial, res, changed);
    }
    // Widens the box of bricks changed since the part count was last known
    // (changedLo_ inclusive, changedHi_ exclusive; empty when lo >= hi).
    void noteChangedBrick(std::uint64_t b);
    // Least value of the field over the tool's surface (given by its signed
    // distance), searched from `start` along the surface: the gap between the
    // tool and the material (negative: the tool is inside).
    double touchGap(const std::function<double(const Vec3&)>& tool, const Vec3& start) const;
    // The sample where the field plus the tool's distance was least in the
    // last cut (the start of touchGap).
    double nearestSum_ = 0;
    Vec3 nearestAt_;
    void forgetPartCount() { knownParts_ = kPartsUnknown; }

    Field field_;
    bool contact_ = false;
    bool splitDetection_ = false;
    std::vector<std::uint32_t> palette_;
    static constexpr std::size_t kPartsUnknown = ~std::size_t{0};
    std::size_t knownParts_ = kPartsUnknown;
    SplitChecks splitChecks_;
    std::uint32_t changedLo_[3] = {~0u, ~0u, ~0u};
    std::uint32_t changedHi_[3] = {0, 0, 0};
    std::vector<std::uint8_t> dirty_;               // per brick
    std::vector<std::uint64_t> dirtyList_;
    std::vector<std::shared_ptr<const SurfacePatch>> patches_;  // per brick, replaced whole (copies share them)
    std::uint64_t surfaceVersion_ = 0;
    // Chunks: the layout (shared by copies of one grid) and per chunk the
    // patches its surface was merged from (own bricks, then the ring).
    struct ChunkState {
        std::vector<std::shared_ptr<const SurfacePatch>> built;
        std::shared_ptr<const SurfacePatch> surface;
        ChunkBorder border;
        bool made = false;
    };
    std::shared_ptr<const std::vector<SurfaceChunk>> layout_;
    std::vector<ChunkState> chunkState_;
};

}  // namespace kitstock
