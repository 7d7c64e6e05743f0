// KitGeomBuild.h - builders of the kit's primitive solids as closed triangle
// meshes (boxes, revolved and extruded profiles, triangle solids collected face
// by face, the cutting tools) and the mesh helpers that stand for the kit's
// solid-cleaning calls (welding, closing, consistency, self-intersections,
// noise removal).
//
// Who calls it: the kit's system layer when the engine creates a primitive
// (load time, tool changes, stock rebuilds); never per cycle on large data.
// It must never crash or hang on bad sizes: 0, negative, NaN or infinite sizes
// give no mesh (std::nullopt), never an exception or a partial mesh.
//
// Placement of each primitive (z is the tool axis):
//  - box: exactly the given bounds.
//  - revolved profile: the profile's (radial, axial) points are placed at
//    axisPoint + radial * e1 + axial * axisDir, then turned a full turn about
//    the axis. A cylinder of radius r with the axis point (r, r, 0) therefore
//    fills 0..2r in x and y like a box of the same size.
//  - tools: tip at the origin, axis +Z, the shank ending at z = length.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "KitGeomTypes.h"

namespace kitgeom {

// Vertices closer than this are one vertex (STL reading, triangle solids) at
// most: the weld of an outside mesh follows its own scale (weldToleranceFor).
inline constexpr double kWeldTolerance = 0.01;
// The weld of an outside mesh: this share of its bounding-box diagonal, so a
// closed mesh with edges far below kWeldTolerance stays closed.
inline constexpr double kRelativeWeldTolerance = 1e-6;
// kRelativeWeldTolerance of the diagonal of `bounds`, at most maxTol (0 for
// empty or non-finite bounds, or maxTol <= 0).
double weldToleranceFor(const Aabb& bounds, double maxTol = kWeldTolerance);
// The same for a set of points (bounds taken here).
double weldToleranceFor(std::span<const Vec3> points, double maxTol = kWeldTolerance);
// Gaps a triangle solid's end closes (boundary vertices merged within it).
inline constexpr double kTriangleSolidCloseTolerance = 0.5;
// Chordal tolerance used when a caller passes 0 or less: a fraction of the size.
inline constexpr double kDefaultRelativeTolerance = 0.01;
// Most segments one full turn or one arc is cut into, whatever the tolerance.
inline constexpr int kMaxSegmentsPerTurn = 720;
// Fewest segments of a full turn (a revolved solid never becomes a flat slab).
inline constexpr int kMinSegmentsPerTurn = 6;

// ---------------------------------------------------------------- profiles --

struct Vec2 {
    double x = 0, y = 0;
    constexpr bool operator==(const Vec2& o) const = default;
};

// Twice the signed area of the triangle o, a, b (positive counter-clockwise).
inline double cross2(Vec2 o, Vec2 a, Vec2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// The signed area of a closed loop (positive counter-clockwise).
inline double loopArea(const std::vector<Vec2>& loop) {
    double a = 0;
    for (std::size_t i = 0, n = loop.size(); i < n; ++i) {
        const Vec2& p = loop[i];
        const Vec2& q = loop[(i + 1) % n];
        a += p.x * q.y - q.x * p.y;
    }
    return 0.5 * a;
}

// One piece of a planar polycurve, after the point where the previous piece
// ended. A line runs to `end`; an arc turns the previous end point about
// `centre` by sweepDeg (positive counter-clockwise, as the engine's arc angle).
struct ProfileSegment {
    enum class Kind : std::uint8_t { Line, Arc };
    Kind kind = Kind::Line;
    Vec2 end;          // line end
    Vec2 centre;       // arc centre
    double sweepDeg = 0;
};

// A planar polycurve as the kit's profile calls build it (start, lines, arcs,
// close). For revolution x is the radial distance and y the axial position;
// for extrusion x, y are coordinates along the frame's u and v axes.
struct Profile {
    Vec2 start;
    std::vector<ProfileSegment> segments;
    bool closed = false;  // closed by a straight line from the last point to start

    void lineTo(Vec2 p) { segments.push_back({ProfileSegment::Kind::Line, p, {}, 0}); }
    void arcAbout(Vec2 centre, double sweepDeg) {
        segments.push_back({ProfileSegment::Kind::Arc, {}, centre, sweepDeg});
    }
    // End point of the last piece (start for an empty profile).
    Vec2 lastPoint() const;
    // The polycurve as points, arcs cut to the chordal tolerance (> 0). The
    // last point repeats the first only when the curve ends where it started.
    // nullopt for non-finite data or a tolerance <= 0. With enclosingTurn
    // +1 (-1) the arcs turning counter-clockwise (clockwise) become the
    // polygon of their tangents instead of their chords (every vertex pushed
    // out to radius / cos(half step)), so the polyline runs outside them.
    std::optional<std::vector<Vec2>> flatten(double chordTol, int enclosingTurn = 0) const;
    // Bounds of the flattened curve's points in its own plane (x, y only).
    Aabb bounds2d() const;
};

// Segments of an arc of radius r and sweep |sweepDeg| so that no chord is
// farther than tol from the arc (at least 1, at most kMaxSegmentsPerTurn for
// a full turn).
int arcSegments(double radius, double sweepDeg, double tol);

// ------------------------------------------------------------- primitives --

// Box filling the bounds; nullopt unless max > min on each axis (finite).
std::optional<Mesh> makeBox(const Aabb& bounds);

// Solid of revolution of a profile about the axis through axisPoint along
// axisDir (normalised here). A profile that is not closed is closed through the
// axis (from its end straight to the axis, along the axis, and out to its
// start). The profile's radial coordinates must all be >= 0 or all <= 0 (the
// latter are mirrored). chordTol <= 0 means kDefaultRelativeTolerance of the
// largest radius. nullopt for bad data or a result without volume.
std::optional<Mesh> makeRevolved(const Profile& profile, const Vec3& axisPoint, const Vec3& axisDir,
                                 double chordTol);

// Prism of a closed planar profile (closed straight when not closed) placed at
// origin + x*u + y*v, swept along `extrusion`. u and v need not be unit but
// must span a plane the extrusion leaves. nullopt for a self-touching profile,
// an extrusion in the plane, or bad data.
std::optional<Mesh> makeExtruded(const Profile& profile, const Vec3& extrusion, const Vec3& u, const Vec3& v,
                                 const Vec3& origin, double chordTol);

// Cylinder of the given radius from z = 0 to z = height about the vertical
// axis through (cx, cy).
std::optional<Mesh> makeCylinder(double radius, double height, double cx, double cy, double chordTol);

// --------------------------------------------------------------- tools ------

enum class ToolKind : std::uint8_t { FlatEnd = 0, BallEnd = 1, BullNose = 2, Polygon = 3 };

// Analytic description of a revolved cutting tool: tip at the origin, axis +Z,
// cylindrical shank of `radius` up to z = length. cornerRadius is used by the
// bull nose only (clamped to radius; 0 gives a flat end, radius a ball end).
struct ToolShape {
    ToolKind kind = ToolKind::FlatEnd;
    double length = 0;
    double radius = 0;
    double cornerRadius = 0;

    bool valid() const;  // finite, length > 0, radius > 0, cornerRadius >= 0
    // The side profile (radial, z) from the tip on the axis to the top on the
    // axis, as used for revolution; empty for Polygon.
    Profile profile() const;
    // Analytic volume of the shape (for tests and the stock's checks).
    double exactVolume() const;
};

// The engine's facet tolerance of a tool: radius * tolerance when tolerance
// > 0, else radius * 0.1 below a radius of 50 and radius * 0.01 from 50 up.
double toolFacetTolerance(double radius, double tolerance);

// Mesh of a flat-end, ball-end or bull-nose tool at the facet tolerance
// (chordal; <= 0 means toolFacetTolerance(radius, 0)). nullopt for invalid
// sizes or the Polygon kind.
std::optional<Mesh> makeTool(const ToolShape& shape, double facetTol);
std::optional<Mesh> makeFlatEndTool(double length, double radius, double facetTol = 0);
std::optional<Mesh> makeBallEndTool(double length, double radius, double facetTol = 0);
std::optional<Mesh> makeBullNoseTool(double length, double radius, double cornerRadius, double facetTol = 0);

// Polygon tool from a solid: the solid's own shape, cleaned (welded, collapsed
// and duplicate triangles removed, made consistent and outward where it can
// be). nullopt for an empty or invalid mesh.
std::optional<Mesh> makePolygonTool(const Mesh& solid);

// Profile tool: the profile revolved about +Z through the origin (x radial,
// y along the axis). chordTol <= 0 uses kDefaultRelativeTolerance of the radius.
std::optional<Mesh> makeProfileTool(const Profile& profile, double chordTol);

// Clash shape of a tool: a closed mesh that holds the true revolved tool and
// keeps within 2 * chordMm (millimetres, > 0) of it - arcs of the side
// profile become tangent polygons and every ring the circumscribed polygon
// of its circle - so a clash is never reported later than the true shape
// would touch, and at most 2 * chordMm early. Radii up to about 500 mm keep
// the bound (a full turn has at most kMaxSegmentsPerTurn segments). Of a
// profile with a bore (cross-sections that do not reach the axis) only the
// outer surface is pushed out. nullopt for invalid data.
std::optional<Mesh> makeToolClashShape(const ToolShape& shape, double chordMm);
std::optional<Mesh> makeProfileToolClashShape(const Profile& profile, double chordMm);

// ------------------------------------------------------- triangle solids ----

// What reading an outside mesh had to do to the faces as given.
struct MeshRepair {
    bool coarseWeld = false;    // closed only by the coarse weld (weldOutsideSoup)
    std::size_t openEdges = 0;  // edges of one face after the weld, before gaps were closed
    bool closed = false;        // the result is closed
    std::size_t flippedFaces = 0;  // faces turned over to orient the mesh consistently and outward
    std::size_t faces = 0;         // faces of the result
};

// Collects faces as the kit's add-face calls give them, then welds them into
// a mesh at end(). Faces with a non-finite coordinate are counted and dropped.
class TriangleSoup {
public:
    void addFace(const Vec3& a, const Vec3& b, const Vec3& c);
    std::size_t faceCount() const { return points_.size() / 3; }
    std::size_t droppedFaces() const { return dropped_; }
    // Welds within weldToleranceFor(points), removes degenerate and duplicate faces,
    // then closes gaps up to closeTol (<= 0: none) and makes the orientation
    // consistent and outward when the result is closed. An empty result gives
    // Degenerate; a mesh that stays open is still returned (status Ok) - the
    // cleaning helpers report it.
    GeomStatus end(double closeTol, Mesh& out, MeshRepair* repair = nullptr) const;
    const std::vector<Vec3>& points() const { return points_; }

private:
    std::vector<Vec3> points_;  // three per face
    std::size_t dropped_ = 0;
};

// ------------------------------------------------------- mesh helpers -------

// Welds a triangle soup (three points per face): points within tol of an
// earlier kept point become that point (spatial hash; O(n) expected).
// Triangles that lose a corner to the weld are dropped.
Mesh weldSoup(std::span<const Vec3> soupPoints, double tol = kWeldTolerance);
// Welds the vertices of an indexed mesh in place, the same way.
void weldVertices(Mesh& mesh, double tol = kWeldTolerance);
// The weld of an outside mesh (a soup of three points per face): within
// weldToleranceFor(points, maxTol), so a closed mesh with edges far below
// maxTol keeps them; only when that leaves the mesh open and a weld within
// maxTol closes it is the coarser weld taken (coarse is then set: the mesh
// was repaired, not read as it is).
Mesh weldOutsideSoup(std::span<const Vec3> soupPoints, double maxTol = kWeldTolerance, bool* coarse = nullptr);
// Incremental weld: add() answers the index of the kept point the new point
// merges into (an earlier kept point within tol), or keeps it as a new one.
// Expected O(1) per point; tol <= 0 keeps every point.
class Welder {
public:
    explicit Welder(double tol, std::size_t expectedPoints = 0);
    std::uint32_t add(const Vec3& p);
    const std::vector<Vec3>& kept() const { return kept_; }
    std::vector<Vec3> takeKept() { return std::move(kept_); }

private:
    std::uint32_t* slot(std::uint64_t key, bool insert);
    void grow();
    double tol_, tol2_, cell_, inv_;
    std::vector<Vec3> kept_;
    std::vector<std::uint32_t> next_;   // chain of kept points sharing a cell key
    std::vector<std::uint64_t> keys_;   // open-addressing table: cell key ...
    std::vector<std::uint32_t> heads_;  // ... and the newest kept point of that key
    std::size_t used_ = 0;
};

// Index map of a weld: out[i] = index of the kept vertex point i merges into;
// kept points are numbered in order of first appearance into `kept`.
void weldPoints(std::span<const Vec3> points, double tol, std::vector<std::uint32_t>& map,
                std::vector<Vec3>& kept);

// Number of boundary edges (used by one triangle only) and of edges used by
// more than two (non-manifold).
struct EdgeReport {
    std::size_t boundaryEdges = 0;
    std::size_t nonManifoldEdges = 0;
    std::size_t inconsistentEdges = 0;  // two triangles running it the same way
};
EdgeReport edgeReport(const Mesh& mesh);

// Orients every connected piece consistently (flood over shared edges) and
// outward (positive volume). Failed when a piece cannot be oriented (a
// Moebius-like or non-manifold edge); the mesh is then left as it was.
GeomStatus makeConsistent(Mesh& mesh);
// Closes small gaps: vertices on boundary edges within tol of each other are
// merged, then degenerate and duplicate triangles go. Ok when the mesh is
// closed afterwards, NotClosed otherwise (the partial repair is kept).
GeomStatus closeGaps(Mesh& mesh, double tol);
// Pairs of triangles sharing no vertex that intersect (0 for a sound solid).
std::size_t countSelfIntersections(const Mesh& mesh);
// Removes triangles with a repeated corner, repeated triangles (one of a
// same-way pair, both of an opposite pair: a zero-thickness fin), triangles of
// area <= areaTol when areaTol > 0 (this may open a closed mesh), and unused
// vertices; answers the number of triangles removed.
std::size_t removeNoise(Mesh& mesh, double areaTol = 0);
// Drops vertices no triangle uses (indices renumbered).
void compactVertices(Mesh& mesh);

}  // namespace kitgeom
