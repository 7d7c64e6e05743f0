// KitStockMesh.cpp - the stock's surface: marching tetrahedra over the
// distance grid, per brick for display (with coplanar triangles merged) and
// over the whole grid for export.
//
// Who calls it: the renderer through the kit, lazily after cuts (only the
// bricks a cut changed are re-meshed), and the STL and stored-solid writers
// on request. It must never leave a crack: every cube is split into the same
// six tetrahedra along its (0,0,0)-(1,1,1) diagonal, so neighbouring cubes
// share their face diagonals, and a surface vertex is named by the grid edge
// it lies on; the export surface is therefore closed, and every triangle is
// oriented from inside to outside by a table fixed at start-up.
//
// Surface vertices keep clear of the grid corners. A crossing is interpolated
// along its grid edge at s = qi / (qi - qo); where the surface passes close
// to a sample (or through it), the crossings on every edge of that sample
// bunch up at it, and an STL reader that welds points (within
// kitgeom::weldToleranceFor of the mesh) merges them and collapses their
// triangles, which opens the surface. So s is clamped to [f, 1 - f] with
// f = gap / cell (the gap is Stock::vertexGap, about a micrometre). Only
// positions move, each along its own edge and by at most f of it: the
// signs, hence the triangles and their indices, are those of the plain
// surface, which stays closed and consistent. Every two distinct vertices
// are then at least f * cell = gap apart:
// two crossings on edges of one corner, each at least f of its edge from it,
// are at least f * cell apart for every pair of edges of the six-tetrahedra
// split (the tightest pairs are an axis edge with a face diagonal and a face
// diagonal with the body diagonal, both exactly f * cell), and edges that
// share no corner lie more than cell / 3 apart. Display and export share
// the clamp, so what is shown is what is written; a flat face stays flat
// (every edge leaving a sample plane rises one cell across it, so the clamped
// crossings of a plane keep one offset) and its patches still merge.
//
// Beside a sharp edge or corner a vertex may leave its grid edge (see
// sharpVertex below): it moves along the face it lies on, onto the line
// where that face meets the next one, so the triangles across the edge lie
// in one of the two faces instead of bevelling it. Signs, triangles and
// indices stay those of the plain surface; no two vertices are put on one
// point.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <thread>
#include <unordered_map>

#include "KitStock.h"

namespace kitstock {
static_assert(kBrick == 8, "the block gather in meshBrick indexes neighbours by x >> 3");
namespace {

struct TetEdge {
    std::uint8_t in, out;  // cube corners (bit 0 x, bit 1 y, bit 2 z); `in` is inside
};
struct TetCase {
    std::uint8_t count = 0;                      // triangles (0..2)
    std::array<std::array<TetEdge, 3>, 2> tri{};
};

Vec3 cornerPos(int c) { return {double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)}; }

struct Tables {
    std::array<std::array<int, 4>, 6> tets{};
    std::array<std::array<TetCase, 16>, 6> cases{};

    Tables() {
        const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        for (int t = 0; t < 6; ++t) {
            const int a = 1 << perms[t][0], b = 1 << perms[t][1];
            tets[t] = {0, a, a | b, 7};
            for (int mask = 1; mask < 15; ++mask) cases[t][mask] = makeCase(tets[t], mask);
        }
    }

    static TetCase makeCase(const std::array<int, 4>& v, int mask) {
        std::vector<int> in, out;
        for (int i = 0; i < 4; ++i) (mask >> i & 1 ? in : out).push_back(v[i]);
        Vec3 ci, co;
        for (int c : in) ci += cornerPos(c) / double(in.size());
        for (int c : out) co += cornerPos(c) / double(out.size());
        const Vec3 dir = co - ci;
        auto mid = [](const TetEdge& e) { return (cornerPos(e.in) + cornerPos(e.out)) * 0.5; };
        auto orient = [&](std::vector<TetEdge>& poly) {
            const Vec3 n = kitgeom::cross(mid(poly[1]) - mid(poly[0]), mid(poly[2]) - mid(poly[0]));
            if (kitgeom::dot(n, dir) < 0) std::reverse(poly.begin() + 1, poly.end());
        };
        TetCase tc;
        std::vector<TetEdge> poly;
        if (in.size() == 1)
            for (int o : out) poly.push_back({std::uint8_t(in[0]), std::uint8_t(o)});
        else if (out.size() == 1)
            for (int i : in) poly.push_back({std::uint8_t(i), std::uint8_t(out[0])});
        else
            poly = {{std::uint8_t(in[0]), std::uint8_t(out[0])}, {std::uint8_t(in[0]), std::uint8_t(out[1])},
                    {std::uint8_t(in[1]), std::uint8_t(out[1])}, {std::uint8_t(in[1]), std::uint8_t(out[0])}};
        orient(poly);
        tc.count = 1;
        tc.tri[0] = {poly[0], poly[1], poly[2]};
        if (poly.size() == 4) {
            tc.count = 2;
            tc.tri[1] = {poly[0], poly[2], poly[3]};
        }
        return tc;
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// Least distance between two distinct surface vertices (Stock::vertexGap):
// the STL readers' weld (a millionth of the mesh's diagonal, kitgeom::
// weldToleranceFor) four times over, and float rounding of the coordinates
// in a binary STL sixteen times over, but at least a micrometre. It is also
// how far a face on a sample plane sits inside the exact face, so it stays
// far below what matters for the stock's volume (a micrometre on a 100 mm
// box is 0.006 %). Cells below gap / kMaxCornerClamp keep the clamp at
// kMaxCornerClamp of an edge.
constexpr double kMinVertexGap = 1e-3;
constexpr double kGapPerDiagonal = 4 * kitgeom::kRelativeWeldTolerance;
constexpr double kGapPerReach = 16.0 / (1 << 24);
constexpr double kMaxCornerClamp = 0.3;

double gapOf(const GridSpec& g) {
    const Vec3 lo = g.origin, hi = g.samplePos(g.nx, g.ny, g.nz);
    double reach = 0;
    for (int a = 0; a < 3; ++a) reach = std::fmax(reach, std::fmax(std::fabs(lo[a]), std::fabs(hi[a])));
    return std::fmax(kMinVertexGap, std::fmax(kGapPerDiagonal * kitgeom::length(hi - lo), kGapPerReach * reach));
}

// The distance a sample's value stands for on the way to its crossing: a
// sample on the surface is stored as +1 (invariant 2 of the field), so +1
// counts as on it, and a face through samples (every box face, every cut
// at a whole number of cells) comes out where it is, not a step inside.
double crossingValue(std::int8_t q) { return q == 1 ? 0.0 : static_cast<double>(q); }

// Sharp edges and corners. Marching tetrahedra puts every vertex on its
// grid edge, so where two faces of the material meet within a cell the
// triangles across the meeting line cut it off (a bevel of up to a cell).
// A face parallel to a grid plane shows in the field as a sign change along
// one axis with a slope of one cell per cell on both sides of the crossing
// (faceAt). Where a sample has such faces along two or three axes (it is
// the corner of a convex edge of the material, or of the air at a concave
// one), the vertices around it go to where the faces meet:
//  - a vertex on a diagonal of the tetrahedra whose axes all hit faces goes
//    onto the meeting line (on all those faces at once);
//  - a vertex on an axis edge stays on its own face and, where the grid's
//    face diagonal does not pass through the corner sample (the contour then
//    jumps straight from one face to the other), the vertex of the lower
//    axis slides along its face onto the meeting line, so the triangles
//    that bevelled the edge lie in the other face.
// Every position is a function of the samples around its own grid edge, so
// the bricks on either side of a border give a shared vertex one position;
// a vertex on a brick's border plane never leaves it (the patches are
// joined there).
struct SharpFace {
    bool has = false;
    int sigma = 0;     // the face lies towards +1 or -1 along the axis
    double at = 0;     // its coordinate
};

// The samples around one brick (its own and those of the 26 bricks around
// it; beyond the grid, outside), read without the field's lookup of the
// brick per sample: what the sharp placement of the brick's vertices reads.
class Hood {
public:
    Hood(const Field& f, std::uint32_t bi, std::uint32_t bj, std::uint32_t bk) : f_(f), g_(f.grid()) {
        const std::int64_t b[3] = {bi, bj, bk}, n[3] = {g_.bx(), g_.by(), g_.bz()};
        for (int a = 0; a < 3; ++a) base_[a] = (b[a] - 1) * kBrick;
        for (int m = 0; m < 27; ++m) {
            const std::int64_t c[3] = {b[0] + m % 3 - 1, b[1] + (m / 3) % 3 - 1, b[2] + m / 9 - 1};
            bricks_[m] = nullptr;
            fill_[m] = static_cast<std::int8_t>(kQMax);
            if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] >= n[0] || c[1] >= n[1] || c[2] >= n[2]) continue;
            const std::uint64_t nb = f.brickIndex(static_cast<std::uint32_t>(c[0]), static_cast<std::uint32_t>(c[1]),
                                                  static_cast<std::uint32_t>(c[2]));
            bricks_[m] = f.brick(nb);
            if (f.isFull(nb)) fill_[m] = static_cast<std::int8_t>(-kQMax);
        }
    }
    const GridSpec& grid() const { return g_; }
    std::int8_t qOrOutside(std::int64_t i, std::int64_t j, std::int64_t k) const {
        if (i < 0 || j < 0 || k < 0 || i >= g_.nx || j >= g_.ny || k >= g_.nz) return kQMax;
        const std::int64_t li = i - base_[0], lj = j - base_[1], lk = k - base_[2];
        constexpr std::int64_t kSpan = 3 * kBrick;
        if (li < 0 || lj < 0 || lk < 0 || li >= kSpan || lj >= kSpan || lk >= kSpan) return f_.qOrOutside(i, j, k);
        const int m = static_cast<int>((lk / kBrick * 3 + lj / kBrick) * 3 + li / kBrick);
        const Field::Brick* b = bricks_[m];
        return b ? b->q[Field::localIndex(static_cast<int>(li % kBrick), static_cast<int>(lj % kBrick),
                                          static_cast<int>(lk % kBrick))]
                 : fill_[m];
    }

private:
    const Field& f_;
    const GridSpec& g_;
    std::int64_t base_[3];
    const Field::Brick* bricks_[27];
    std::int8_t fill_[27];
};

// Field value as a distance in quanta, `sgn` = -1 for the air's side.
struct SharpView {
    const Hood& f;
    int sgn;
    double v(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return sgn * crossingValue(f.qOrOutside(i, j, k));
    }
    bool inside(std::int64_t i, std::int64_t j, std::int64_t k) const {
        const std::int8_t q = f.qOrOutside(i, j, k);
        return sgn > 0 ? q < 0 : q > 0;
    }
};

// The crossing on the axis edge from sample s (inside of the view) to its
// neighbour n on side sigma, as a share t of the cell from s. A face
// parallel to the grid plane shows as values one cell apart; where the two
// samples are nearest to different faces (a feature thinner than two
// cells), the crossing is taken from the side whose own next sample keeps
// that slope. True when the face shows that way (a face across the axis).
bool axisCrossing(const SharpView& w, const std::int64_t s[3], int axis, int sigma, double& t) {
    constexpr double kPerCell = kQMax / kBandCells;
    constexpr double kTol = 2.0;
    std::int64_t n[3] = {s[0], s[1], s[2]};
    n[axis] += sigma;
    const double vs = w.v(s[0], s[1], s[2]), vn = w.v(n[0], n[1], n[2]);
    t = vs / (vs - vn);
    if (std::fabs(vn - vs - kPerCell) <= kTol) return true;
    std::int64_t b[3] = {s[0], s[1], s[2]}, f[3] = {n[0], n[1], n[2]};
    b[axis] -= sigma;
    f[axis] += sigma;
    const bool back = w.inside(b[0], b[1], b[2]) && std::fabs(vs - w.v(b[0], b[1], b[2]) - kPerCell) <= kTol;
    const bool fwd = !w.inside(f[0], f[1], f[2]) &&
                     std::fabs(w.v(f[0], f[1], f[2]) - std::min(vn + kPerCell, double(kQMax))) <= kTol;
    if (back == fwd) return false;
    // The slope of the side that keeps it, as its two samples give it (so a
    // face seen this way comes out where its own pairs put it elsewhere).
    t = std::clamp(back ? -vs / (vs - w.v(b[0], b[1], b[2])) : 1 - vn / (w.v(f[0], f[1], f[2]) - vn), 0.0, 1.0);
    // A face that shows as a plain pair beside this one (the same face
    // where the feature widens) gives its crossing, so the face's vertices
    // keep one plane.
    constexpr double kSameFace = 0.04;
    for (int l = 0; l < 3; ++l) {
        if (l == axis) continue;
        for (int side : {-1, 1}) {
            std::int64_t ls[3] = {s[0], s[1], s[2]}, ln[3] = {n[0], n[1], n[2]};
            ls[l] += side;
            ln[l] += side;
            if (!w.inside(ls[0], ls[1], ls[2]) || w.inside(ln[0], ln[1], ln[2])) continue;
            const double us = w.v(ls[0], ls[1], ls[2]), un = w.v(ln[0], ln[1], ln[2]);
            if (std::fabs(un - us - kPerCell) > kTol || std::fabs(us / (us - un) - t) > kSameFace) continue;
            t = us / (us - un);
            return true;
        }
    }
    return true;
}

// The face between sample s (inside of the view) and its neighbour along
// `axis` on side sigma.
bool faceAt(const SharpView& w, const std::int64_t s[3], int axis, int sigma, double& t) {
    std::int64_t n[3] = {s[0], s[1], s[2]};
    n[axis] += sigma;
    return !w.inside(n[0], n[1], n[2]) && axisCrossing(w, s, axis, sigma, t);
}

// Faces around corner sample s; false when there are fewer than two or an
// axis has faces on both sides (a wall one sample thick).
bool facesAround(const SharpView& w, const GridSpec& g, const std::int64_t s[3], SharpFace out[3]) {
    for (int a = 0; a < 3; ++a) out[a] = {};
    // Most samples of a surface have a neighbour across it along one axis
    // only: no corner, nothing to work out.
    int across = 0;
    for (int a = 0; a < 3; ++a) {
        std::int64_t lo[3] = {s[0], s[1], s[2]}, hi[3] = {s[0], s[1], s[2]};
        --lo[a];
        ++hi[a];
        across += !w.inside(lo[0], lo[1], lo[2]) || !w.inside(hi[0], hi[1], hi[2]);
    }
    if (across < 2) return false;
    int count = 0;
    bool thin = false;
    for (int a = 0; a < 3; ++a) {
        for (int sigma : {-1, 1}) {
            double t;
            if (!faceAt(w, s, a, sigma, t)) continue;
            if (out[a].has) {
                thin = true;
                out[a] = {};
                break;
            }
            out[a] = {true, sigma, g.origin[a] + (double(s[a]) + sigma * t) * g.cell};
            ++count;
        }
    }
    return count >= 2 && !thin;
}

// Position of the vertex on the grid edge from corner sample s to sample o
// (d = o - s per axis), `plain` where marching tetrahedra puts it.
bool sharpOnEdge(const GridSpec& g, const std::int64_t s[3], const int d[3], const SharpFace fc[3],
                 const bool fixedAxis[3], double clamp, Vec3& p) {
    // The faces the edge runs into (its axes with a face on its side).
    int hit = 0, own = -1;
    double tSum = 0;
    bool on[3] = {false, false, false};
    for (int a = 0; a < 3; ++a) {
        if (!d[a] || !fc[a].has || fc[a].sigma != d[a]) continue;
        on[a] = true;
        own = a;
        ++hit;
        tSum += (fc[a].at - (g.origin[a] + double(s[a]) * g.cell)) / (d[a] * g.cell);
    }
    if (hit == 0) return false;
    if (hit >= 2) {
        const double t = std::clamp(tSum / hit, clamp, 1 - clamp);
        for (int a = 0; a < 3; ++a)
            if (d[a]) p[a] = on[a] ? fc[a].at : g.origin[a] + (double(s[a]) + d[a] * t) * g.cell;
        for (int b = 1; b < 3; ++b)
            if (!d[b] && fc[b].has && fc[b].sigma != d[own] && !fixedAxis[b]) p[b] = fc[b].at;
        return true;
    }
    // On one face: slides along it onto the meeting line with a face of a
    // higher axis where the grid's face diagonal misses the corner sample.
    const int a = own;
    bool moved = false;
    for (int b = a + 1; b < 3; ++b)
        if (!d[b] && fc[b].has && fc[b].sigma != d[a] && !fixedAxis[b]) {
            p[b] = fc[b].at;
            moved = true;
        }
    return moved;
}

// Where marching tetrahedra puts the vertex of the edge from sample `in`
// (inside) to `out`: its crossing by linear interpolation, kept `clamp` of
// the edge clear of either sample.
Vec3 plainVertex(const Hood& f, const std::int64_t in[3], const std::int64_t out[3], double clamp) {
    const GridSpec& g = f.grid();
    const double qi = crossingValue(f.qOrOutside(in[0], in[1], in[2]));
    const double qo = crossingValue(f.qOrOutside(out[0], out[1], out[2]));
    const double t = std::clamp(qi / (qi - qo), clamp, 1 - clamp);
    const Vec3 pi = g.samplePos(in[0], in[1], in[2]), po = g.samplePos(out[0], out[1], out[2]);
    return pi + (po - pi) * t;
}

// The sharp position of the vertex on the edge from `in` to `out`; moved
// is false where it stays where marching tetrahedra puts it.
Vec3 sharpRaw(const Hood& f, const std::int64_t in[3], const std::int64_t out[3], double clamp, bool& moved) {
    const GridSpec& g = f.grid();
    moved = false;
    SharpFace fc[3], fo[3];
    // The material's convex corner at the inside sample, else the air's at
    // the outside one; a sample that is both (a thin feature) is left.
    const bool atIn = facesAround(SharpView{f, 1}, g, in, fc);
    const bool atOut = facesAround(SharpView{f, -1}, g, out, fo);
    if (atIn == atOut) return {};
    // A vertex on a brick's border plane stays on it (grid planes every
    // kBrick samples).
    bool fixedAxis[3];
    for (int a = 0; a < 3; ++a) fixedAxis[a] = in[a] == out[a] && in[a] % kBrick == 0;
    const std::int64_t* s = atIn ? in : out;
    const std::int64_t* o = atIn ? out : in;
    const int d[3] = {int(o[0] - s[0]), int(o[1] - s[1]), int(o[2] - s[2])};
    Vec3 p = plainVertex(f, in, out, clamp);
    moved = sharpOnEdge(g, s, d, atIn ? fc : fo, fixedAxis, clamp, p);
    return p;
}

// Grid edges of the six-tetrahedra split leaving a sample.
constexpr int kEdgeDirs[14][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0},  {0, -1, 0}, {0, 0, 1},  {0, 0, -1},  {1, 1, 0},
                                  {-1, -1, 0}, {1, 0, 1}, {-1, 0, -1}, {0, 1, 1}, {0, -1, -1}, {1, 1, 1}, {-1, -1, -1}};

// The edge's name (lower sample and direction) for choosing between two
// vertices that would meet.
std::array<std::int64_t, 6> edgeName(const std::int64_t a[3], const std::int64_t b[3]) {
    return {std::min(a[2], b[2]), std::min(a[1], b[1]), std::min(a[0], b[0]),
            std::abs(a[2] - b[2]), std::abs(a[1] - b[1]), std::abs(a[0] - b[0])};
}

// The sharp position, or `plain` when another vertex of an edge around this
// one (sharing a sample with it) goes to the same point and comes first by
// name: two vertices never meet (three faces of the material and the air
// meeting at one point can draw two there).
Vec3 sharpVertex(const Hood& f, const std::int64_t in[3], const std::int64_t out[3], double clamp, const Vec3& plain) {
    bool moved;
    const Vec3 p = sharpRaw(f, in, out, clamp, moved);
    if (!moved) return plain;
    const auto name = edgeName(in, out);
    const std::int64_t* ends[2] = {in, out};
    for (int e = 0; e < 2; ++e) {
        const std::int64_t* a = ends[e];
        const bool aInside = f.qOrOutside(a[0], a[1], a[2]) < 0;
        for (const auto& dv : kEdgeDirs) {
            const std::int64_t n[3] = {a[0] + dv[0], a[1] + dv[1], a[2] + dv[2]};
            if ((f.qOrOutside(n[0], n[1], n[2]) < 0) == aInside) continue;
            const std::int64_t* oi = aInside ? a : n;
            const std::int64_t* oo = aInside ? n : a;
            if (edgeName(oi, oo) >= name) continue;
            bool other;
            if (sharpRaw(f, oi, oo, clamp, other) == p && other) return plain;
        }
    }
    return p;
}

// Meshes the cubes whose lowest corner lies in brick b. Sink: vertex(key,
// brick key, make) -> index, where make(locked) gives a new vertex's position
// and border flag, and triangle(a, b, c, material).
template <class Sink>
void meshBrick(const Field& f, std::uint64_t b, Sink& sink) {
    const GridSpec& g = f.grid();
    const double cornerClamp = std::min(gapOf(g) / g.cell, kMaxCornerClamp);
    const std::uint32_t bi = static_cast<std::uint32_t>(b % g.bx()), bj = static_cast<std::uint32_t>((b / g.bx()) % g.by()),
                        bk = static_cast<std::uint32_t>(b / (std::uint64_t{g.bx()} * g.by()));
    // Uniform neighbourhood: no surface.
    bool allEmpty = true, allFull = true;
    for (int m = 0; m < 8; ++m) {
        const std::uint32_t x = bi + (m & 1), y = bj + ((m >> 1) & 1), z = bk + ((m >> 2) & 1);
        if (x >= g.bx() || y >= g.by() || z >= g.bz()) {
            allFull = false;
            continue;
        }
        const std::uint64_t nb = f.brickIndex(x, y, z);
        allEmpty = allEmpty && f.isEmpty(nb);
        allFull = allFull && f.isFull(nb);
    }
    if (allEmpty || allFull) return;

    const Hood hood(f, bi, bj, bk);
    constexpr int kN = kBrick + 1;
    std::int8_t q[kN][kN][kN];
    std::uint8_t mat[kN][kN][kN];
    const std::int64_t gi = std::int64_t{bi} * kBrick, gj = std::int64_t{bj} * kBrick, gk = std::int64_t{bk} * kBrick;
    // The 9^3 block spans this brick and its +x, +y, +z neighbours: each of
    // the eight is resolved once (beyond the grid: outside, material 0).
    const Field::Brick* nbr[8];
    std::int8_t fill[8];
    for (int m = 0; m < 8; ++m) {
        const std::uint32_t x = bi + (m & 1), y = bj + ((m >> 1) & 1), z = bk + ((m >> 2) & 1);
        nbr[m] = nullptr;
        fill[m] = static_cast<std::int8_t>(kQMax);
        if (x >= g.bx() || y >= g.by() || z >= g.bz()) continue;
        const std::uint64_t nb = f.brickIndex(x, y, z);
        nbr[m] = f.brick(nb);
        if (f.isFull(nb)) fill[m] = static_cast<std::int8_t>(-kQMax);
    }
    for (int z = 0; z < kN; ++z)
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x) {
                const int m = (x >> 3) | ((y >> 3) << 1) | ((z >> 3) << 2);  // kBrick == 8
                const Field::Brick* br = nbr[m];
                if (!br) {
                    q[z][y][x] = fill[m];
                    mat[z][y][x] = 0;
                    continue;
                }
                const int l = Field::localIndex(x & (kBrick - 1), y & (kBrick - 1), z & (kBrick - 1));
                q[z][y][x] = br->q[l];
                mat[z][y][x] = br->mat[l];
            }
    const Tables& tb = tables();
    for (int z = 0; z < kBrick; ++z)
        for (int y = 0; y < kBrick; ++y)
            for (int x = 0; x < kBrick; ++x) {
                if (gi + x + 1 >= g.nx || gj + y + 1 >= g.ny || gk + z + 1 >= g.nz) continue;
                std::int8_t c[8];
                unsigned cubeMask = 0;
                for (int n = 0; n < 8; ++n) {
                    c[n] = q[z + ((n >> 2) & 1)][y + ((n >> 1) & 1)][x + (n & 1)];
                    if (c[n] < 0) cubeMask |= 1u << n;
                }
                if (cubeMask == 0 || cubeMask == 255) continue;
                for (int t = 0; t < 6; ++t) {
                    const auto& tv = tb.tets[t];
                    int m = 0;
                    for (int i = 0; i < 4; ++i)
                        if (cubeMask >> tv[i] & 1) m |= 1 << i;
                    const TetCase& tc = tb.cases[t][m];
                    for (int r = 0; r < tc.count; ++r) {
                        std::uint32_t idx[3];
                        for (int e = 0; e < 3; ++e) {
                            const TetEdge te = tc.tri[r][e];
                            const int lo = (te.in & te.out) == te.in ? te.in : te.out;  // corners form a chain
                            const int dir = te.in ^ te.out;
                            const int lx = x + (lo & 1), ly = y + ((lo >> 1) & 1), lz = z + ((lo >> 2) & 1);
                            const std::uint64_t sample =
                                (std::uint64_t(gk + lz) * g.ny + std::uint64_t(gj + ly)) * g.nx + std::uint64_t(gi + lx);
                            // Position and border flag, worked out only for a new vertex.
                            auto make = [&](bool& locked) {
                                const double qi = crossingValue(c[te.in]), qo = crossingValue(c[te.out]);
                                const double t = qi / (qi - qo);
                                const std::int64_t sin[3] = {gi + x + (te.in & 1), gj + y + ((te.in >> 1) & 1),
                                                             gk + z + ((te.in >> 2) & 1)};
                                const std::int64_t sout[3] = {gi + x + (te.out & 1), gj + y + ((te.out >> 1) & 1),
                                                              gk + z + ((te.out >> 2) & 1)};
                                const double s = std::clamp(t, cornerClamp, 1 - cornerClamp);
                                const Vec3 pi = g.samplePos(gi + x + (te.in & 1), gj + y + ((te.in >> 1) & 1),
                                                            gk + z + ((te.in >> 2) & 1));
                                const Vec3 po = g.samplePos(gi + x + (te.out & 1), gj + y + ((te.out >> 1) & 1),
                                                            gk + z + ((te.out >> 2) & 1));
                                locked = false;
                                const int lc[3] = {lx, ly, lz};
                                for (int a = 0; a < 3; ++a)
                                    if (!(dir >> a & 1) && (lc[a] == 0 || lc[a] == kBrick)) locked = true;
                                return sharpVertex(hood, sin, sout, cornerClamp, pi + (po - pi) * s);
                            };
                            idx[e] = sink.vertex(sample * 8 + std::uint64_t(dir), ((lz * kN + ly) * kN + lx) * 8 + dir, make);
                        }
                        const TetEdge first = tc.tri[r][0];
                        sink.triangle(idx[0], idx[1], idx[2],
                                      mat[z + ((first.in >> 2) & 1)][y + ((first.in >> 1) & 1)][x + (first.in & 1)]);
                    }
                }
            }
}

// Vertices of the whole grid, named by their grid edge.
struct MeshSink {
    Mesh* mesh;
    std::vector<std::uint8_t>* materials;
    std::unordered_map<std::uint64_t, std::uint32_t> map;

    template <class Make>
    std::uint32_t vertex(std::uint64_t key, int, const Make& make) {
        auto [it, fresh] = map.try_emplace(key, static_cast<std::uint32_t>(mesh->vertices.size()));
        if (fresh) {
            bool locked;
            mesh->vertices.push_back(make(locked));
        }
        return it->second;
    }
    void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint8_t m) {
        mesh->triangles.push_back({a, b, c});
        materials->push_back(m);
    }
};

// Vertices of one brick, named by their edge inside the brick's 9^3 block
// (a table reused from brick to brick, cleared by a generation stamp).
struct PatchSink {
    static constexpr int kKeys = (kBrick + 1) * (kBrick + 1) * (kBrick + 1) * 8;
    Mesh* mesh;
    std::vector<std::uint8_t>* materials;
    std::vector<std::uint8_t>* locked;
    std::vector<std::uint32_t>& index;
    std::vector<std::uint32_t>& stamp;
    std::uint32_t generation;

    template <class Make>
    std::uint32_t vertex(std::uint64_t, int key, const Make& make) {
        if (stamp[key] != generation) {
            stamp[key] = generation;
            index[key] = static_cast<std::uint32_t>(mesh->vertices.size());
            bool lock;
            mesh->vertices.push_back(make(lock));
            locked->push_back(lock);
        }
        return index[key];
    }
    void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint8_t m) {
        mesh->triangles.push_back({a, b, c});
        materials->push_back(m);
    }
};

Vec3 triNormal2(const std::vector<Vec3>& v, const kitgeom::Triangle& t) {
    return kitgeom::cross(v[t[1]] - v[t[0]], v[t[2]] - v[t[0]]);
}

// Removes unlocked vertices whose triangles lie in one plane and carry one
// material, by collapsing each onto a ring neighbour where every remaining
// triangle keeps its orientation.
//
// Worklist: every unlocked vertex is tried once; a collapse of v onto u
// changes only the fans of u and of v's other ring vertices, so exactly those
// are tried again (a full pass over the patch after every collapse is what
// this replaces). It ends when the list is empty: no vertex can collapse.
// The merged patch goes to `result`; `p` (scratch, reused from brick to
// brick so its buffers keep their size) is left collapsed.
void mergeCoplanar(SurfacePatch& p, const std::vector<std::uint8_t>& locked, double cell, SurfacePatch& result) {
    Mesh& m = p.mesh;
    const std::size_t nv = m.vertices.size();
    thread_local std::vector<std::vector<std::uint32_t>> inc;  // reused: no allocation per brick
    if (inc.size() < nv) inc.resize(nv);
    for (std::size_t v = 0; v < nv; ++v) inc[v].clear();
    thread_local std::vector<std::uint8_t> alive;
    alive.assign(m.triangles.size(), 1);
    for (std::uint32_t t = 0; t < m.triangles.size(); ++t)
        for (std::uint32_t v : m.triangles[t]) inc[v].push_back(t);
    const double planeTol = 1e-6 * cell, areaTol = 1e-12 * cell * cell;
    thread_local std::vector<std::uint32_t> live;
    thread_local std::vector<std::pair<std::uint32_t, std::uint32_t>> ring;
    thread_local std::vector<std::uint32_t> work;
    thread_local std::vector<std::uint32_t> starts, ends;
    constexpr std::size_t kSmallRing = 8;
    thread_local std::vector<std::uint8_t> queued;
    work.clear();
    queued.assign(nv, 0);
    for (std::uint32_t v = static_cast<std::uint32_t>(nv); v-- > 0;)
        if (!locked[v]) {
            work.push_back(v);
            queued[v] = 1;
        }
    auto requeue = [&](std::uint32_t v) {
        if (!locked[v] && !queued[v]) {
            work.push_back(v);
            queued[v] = 1;
        }
    };
    while (!work.empty()) {
        const std::uint32_t v = work.back();
        work.pop_back();
        queued[v] = 0;
        live.clear();
        for (std::uint32_t t : inc[v])
            if (alive[t]) live.push_back(t);
        inc[v].assign(live.begin(), live.end());
        if (live.size() < 3) continue;
        // One material first (cheap), then the plane of the largest triangle.
        const std::uint8_t mat0 = p.materials[live[0]];
        bool flat = true;
        for (std::uint32_t t : live) flat = flat && p.materials[t] == mat0;
        if (!flat) continue;
        Vec3 n;
        double nn = 0;
        for (std::uint32_t t : live) {
            const Vec3 nt = triNormal2(m.vertices, m.triangles[t]);
            const double l2 = kitgeom::lengthSq(nt);
            if (l2 > nn) {
                n = nt;
                nn = l2;
            }
        }
        if (nn <= areaTol * areaTol) continue;
        n = n / std::sqrt(nn);
        ring.clear();
        const Vec3 pv = m.vertices[v];
        for (std::uint32_t t : live) {
            const auto& tr = m.triangles[t];
            int k = tr[0] == v ? 0 : (tr[1] == v ? 1 : 2);
            const std::uint32_t a = tr[(k + 1) % 3], b = tr[(k + 2) % 3];
            if (std::fabs(kitgeom::dot(m.vertices[a] - pv, n)) > planeTol ||
                std::fabs(kitgeom::dot(m.vertices[b] - pv, n)) > planeTol) {
                flat = false;
                break;
            }
            ring.push_back({a, b});
        }
        if (!flat) continue;
        // A closed fan: every ring vertex starts one edge and ends one (by
        // pairs for small rings, by sorting the two ends for large ones).
        bool fan = true;
        if (ring.size() <= kSmallRing) {
            for (auto [a, b] : ring) {
                int starts = 0, ends = 0;
                for (auto [c, d] : ring) {
                    starts += c == a;
                    ends += d == a;
                }
                if (starts != 1 || ends != 1) fan = false;
            }
        } else {
            starts.clear();
            ends.clear();
            for (auto [a, b] : ring) {
                starts.push_back(a);
                ends.push_back(b);
            }
            std::sort(starts.begin(), starts.end());
            std::sort(ends.begin(), ends.end());
            fan = std::adjacent_find(starts.begin(), starts.end()) == starts.end() && starts == ends;
        }
        if (!fan) continue;
        // Onto a locked (brick-border) vertex first: its fan is never tried
        // again, so the fans that are tried stay small.
        bool collapsed = false;
        for (int pass = 0; pass < 2 && !collapsed; ++pass)
            for (auto [u, unused] : ring) {
                (void)unused;
                if ((locked[u] != 0) != (pass == 0)) continue;
                bool ok = true;
                for (std::uint32_t t : live) {
                    auto tr = m.triangles[t];
                    if (tr[0] == u || tr[1] == u || tr[2] == u) continue;
                    for (auto& x : tr)
                        if (x == v) x = u;
                    const Vec3 nt = triNormal2(m.vertices, tr);
                    if (kitgeom::dot(nt, n) <= areaTol) {
                        ok = false;
                        break;
                    }
                }
                if (!ok) continue;
                for (std::uint32_t t : live) {
                    auto& tr = m.triangles[t];
                    if (tr[0] == u || tr[1] == u || tr[2] == u) {
                        alive[t] = 0;
                        continue;
                    }
                    for (auto& x : tr)
                        if (x == v) x = u;
                    inc[u].push_back(t);
                }
                inc[v].clear();
                for (auto [a, b] : ring) {
                    (void)b;
                    requeue(a);
                }
                collapsed = true;
                break;
            }
    }
    Mesh out;
    std::vector<std::uint8_t> mats;
    const auto kept = static_cast<std::size_t>(std::count(alive.begin(), alive.end(), std::uint8_t{1}));
    out.triangles.reserve(kept);
    out.vertices.reserve(std::min(nv, kept * 3));
    mats.reserve(kept);
    thread_local std::vector<std::uint32_t> remap;
    remap.assign(nv, UINT32_MAX);
    for (std::uint32_t t = 0; t < m.triangles.size(); ++t) {
        if (!alive[t]) continue;
        kitgeom::Triangle nt;
        for (int e = 0; e < 3; ++e) {
            std::uint32_t& r = remap[m.triangles[t][e]];
            if (r == UINT32_MAX) {
                r = static_cast<std::uint32_t>(out.vertices.size());
                out.vertices.push_back(m.vertices[m.triangles[t][e]]);
            }
            nt[e] = r;
        }
        out.triangles.push_back(nt);
        mats.push_back(p.materials[t]);
    }
    result.mesh = std::move(out);
    result.materials = std::move(mats);
}

}  // namespace

void Stock::markAllDirty() {
    layout_.reset();
    chunkState_.clear();
    const std::uint64_t n = field_.grid().brickCount();
    dirty_.assign(static_cast<std::size_t>(n), 0);
    dirtyList_.clear();
    patches_.assign(static_cast<std::size_t>(n), nullptr);
    for (std::uint64_t b = 0; b < n; ++b)
        if (!field_.isEmpty(b)) markChanged(b, 7);
}

std::vector<std::uint64_t> Stock::updateSurface() {
    std::vector<std::uint64_t> done;
    if (dirtyList_.empty()) return done;
    done.swap(dirtyList_);
    ++surfaceVersion_;
    for (std::uint64_t b : done) dirty_[b] = 0;
    // Bricks are meshed independently (each writes its own patch slot only;
    // the field is only read), so a large re-mesh is shared out.
    auto meshRange = [&](std::size_t lo, std::size_t hi) {
        std::vector<std::uint8_t> locked;
        std::vector<std::uint32_t> index(PatchSink::kKeys), stamp(PatchSink::kKeys, 0);
        std::uint32_t generation = 0;
        SurfacePatch scratch;
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint64_t b = done[i];
            scratch.mesh.vertices.clear();
            scratch.mesh.triangles.clear();
            scratch.materials.clear();
            locked.clear();
            PatchSink sink{&scratch.mesh, &scratch.materials, &locked, index, stamp, ++generation};
            meshBrick(field_, b, sink);
            if (scratch.mesh.triangles.empty()) {
                patches_[b] = nullptr;
                continue;
            }
            auto patch = std::make_shared<SurfacePatch>();
            mergeCoplanar(scratch, locked, field_.grid().cell, *patch);
            patches_[b] = std::move(patch);
        }
    };
    constexpr std::size_t kBricksPerWorker = 256;
    constexpr unsigned kMaxWorkers = 4;
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const auto workers = static_cast<unsigned>(
        std::min<std::size_t>({kMaxWorkers, hw, std::max<std::size_t>(1, done.size() / kBricksPerWorker)}));
    if (workers <= 1) {
        meshRange(0, done.size());
        return done;
    }
    std::vector<std::exception_ptr> failed(workers);
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            try {
                meshRange(done.size() * w / workers, done.size() * (w + 1) / workers);
            } catch (...) {
                failed[w] = std::current_exception();
            }
        });
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
    return done;
}

const SurfacePatch* Stock::patch(std::uint64_t b) const {
    return b < patches_.size() ? patches_[b].get() : nullptr;
}

std::shared_ptr<const SurfacePatch> Stock::sharedPatch(std::uint64_t b) const {
    return b < patches_.size() ? patches_[b] : nullptr;
}

SurfacePatch Stock::displayMesh() {
    updateSurface();
    SurfacePatch all;
    for (const auto& p : patches_) {
        if (!p) continue;
        all.mesh.append(p->mesh);
        all.materials.insert(all.materials.end(), p->materials.begin(), p->materials.end());
    }
    return all;
}

double Stock::vertexGap() const { return valid() ? gapOf(field_.grid()) : 0.0; }

ExportMesh Stock::exportMesh() const {
    ExportMesh out;
    if (!valid()) return out;
    MeshSink sink{&out.mesh, &out.materials, {}};
    for (std::uint64_t b = 0; b < field_.grid().brickCount(); ++b) meshBrick(field_, b, sink);
    return out;
}

}  // namespace kitstock
