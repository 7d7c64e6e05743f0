// KitStockFlat.cpp - the stock's compact surface for files: the display
// patches of every brick joined into one closed mesh, and its flat regions
// merged into large polygons and triangulated again.
//
// Who calls it: the kit when a stock is extracted (the engine's STL stock
// files, the parts of a split); on request, never per cycle; and the drawing
// side per chunk a cut changed (compactChunk). Its cost is in proportion to
// the triangles of the patches it joins, which the renderer keeps up to date
// brick by brick anyway.
// It must never answer an open or inconsistent mesh: the joined patches are
// checked edge by edge (each directed edge once, each with its opposite),
// a region that cannot be triangulated keeps its own triangles, and the
// merged result is checked again; when a check fails the plain surface of
// the whole grid (Stock::exportMesh) is answered.
//
// Chunks (compactChunk, for display): the same merge over the patches of one
// chunk of bricks, whose open edges lie on the chunk's border planes. A
// vertex on a border plane is not left to the merge: it goes only where the
// rule both neighbouring chunks apply to the surface they share says so
// (borderVertices), so their borders keep the same vertices.
//
// Regions: neighbouring triangles of one material whose far corners lie
// within kPlaneTol (of the cell) of each other's plane, joined through
// their shared edges. A region's boundary keeps every vertex where three or
// more regions meet or the boundary turns; a vertex on a straight run
// between the same two regions goes from both (so neither side gets a
// T-junction), the run tested as a whole against its chord. Vertices inside
// a region go. Each region is then triangulated from its boundary loops in
// its own plane (KitGeomPolygon.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <span>
#include <unordered_map>

#include "KitGeomPolygon.h"
#include "KitStock.h"

namespace kitstock {
namespace {

using kitgeom::Vec2;

// Planes and straight runs are recognised within this share of a cell: the
// surface of a flat face is flat to rounding, the facets of a curved one
// are farther apart by orders of magnitude.
constexpr double kPlaneTol = 1e-6;
constexpr std::uint32_t kNone = ~0u;
// A region whose boundary keeps more points than this keeps its triangles
// (ear clipping costs the square of the points; such a region is a curved
// border's worth of points around one flat face, already few triangles).
constexpr std::size_t kMaxRegionPoints = 8192;

// The writer's large arrays, kept per calling thread from one call to the
// next (Slot tells them apart): a stock file written again reuses memory
// already in use instead of faulting in fresh pages, which on a large stock
// cost as much as the work itself. They hold about 130 bytes per display
// triangle of the largest stock the thread has written.
template <class T, int Slot>
std::vector<T>& scratch() {
    thread_local std::vector<T> v;
    return v;
}

std::uint64_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

std::uint64_t bitsOf(double v) {
    v += 0.0;  // -0 and +0 are one position
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

// The patches as one mesh, vertices shared where their positions are equal
// (a vertex on a brick border is computed from the same samples by both
// bricks): an open-addressing table over a hash of the position, equal
// points (compared exactly) numbered in the order they first appear.
const SurfacePatch* patchOf(const std::shared_ptr<const SurfacePatch>& p) { return p.get(); }
const SurfacePatch* patchOf(const SurfacePatch* p) { return p; }

template <class Patches>
void joinPatches(const Patches& patches, ExportMesh& out) {
    std::size_t nv = 0, nt = 0;
    for (const auto& q : patches)
        if (const SurfacePatch* p = patchOf(q)) {
            nv += p->mesh.vertices.size();
            nt += p->mesh.triangles.size();
        }
    out.mesh.vertices.clear();
    out.mesh.triangles.clear();
    out.materials.clear();
    out.mesh.vertices.reserve(nv);
    out.mesh.triangles.reserve(nt);
    out.materials.reserve(nt);
    std::size_t slots = 16;
    while (slots < 2 * nv) slots *= 2;
    const std::size_t mask = slots - 1;
    std::vector<std::uint32_t>& table = scratch<std::uint32_t, 0>();
    table.assign(slots, kNone);
    std::vector<std::uint32_t> id;
    for (const auto& q : patches) {
        const SurfacePatch* p = patchOf(q);
        if (!p) continue;
        id.resize(p->mesh.vertices.size());
        for (std::size_t i = 0; i < id.size(); ++i) {
            const Vec3& q = p->mesh.vertices[i];
            std::size_t s = mix(bitsOf(q.x) ^ mix(bitsOf(q.y) ^ mix(bitsOf(q.z)))) & mask;
            while (table[s] != kNone && !(out.mesh.vertices[table[s]] == q)) s = (s + 1) & mask;
            if (table[s] == kNone) {
                table[s] = static_cast<std::uint32_t>(out.mesh.vertices.size());
                out.mesh.vertices.push_back(q);
            }
            id[i] = table[s];
        }
        for (const kitgeom::Triangle& t : p->mesh.triangles) out.mesh.triangles.push_back({id[t[0]], id[t[1]], id[t[2]]});
        out.materials.insert(out.materials.end(), p->materials.begin(), p->materials.end());
    }
}

// Half-edge h = 3 t + e runs from corner e of triangle t to corner e + 1.
struct HalfEdges {
    std::vector<std::uint32_t> twin;

    // False unless every edge is used by exactly two triangles that run it
    // in opposite directions (closed, consistently oriented, manifold along
    // edges). The half-edges are listed by the vertex they leave (flat
    // arrays, counted then filled); a half-edge a -> b finds its twin among
    // those leaving b, and a -> b itself must be the only one leaving a.
    // With a border (a piece cut out of a closed surface), an edge whose
    // two ends lie on one plane of the border may have no twin (kNone).
    bool build(const Mesh& m, const Aabb* border = nullptr) {
        const std::size_t nh = m.triangles.size() * 3;
        const std::size_t nv = m.vertices.size();
        std::vector<std::uint32_t>&first = scratch<std::uint32_t, 1>(), &by = scratch<std::uint32_t, 2>(),
                                  &byTo = scratch<std::uint32_t, 3>(), &fill = scratch<std::uint32_t, 4>();
        first.assign(nv + 1, 0);
        by.resize(nh);
        byTo.resize(nh);
        for (std::uint32_t h = 0; h < nh; ++h) ++first[from(m, h) + 1];
        for (std::size_t v = 0; v < nv; ++v) first[v + 1] += first[v];
        fill.assign(first.begin(), first.end() - 1);
        for (std::uint32_t h = 0; h < nh; ++h) {
            const std::uint32_t k = fill[from(m, h)]++;
            by[k] = h;
            byTo[k] = to(m, h);
        }
        twin.assign(nh, kNone);
        for (std::uint32_t a = 0; a < nv; ++a)
            for (std::uint32_t i = first[a]; i < first[a + 1]; ++i) {
                const std::uint32_t h = by[i], b = byTo[i];
                std::uint32_t same = 0, opposite = 0, g = kNone;
                for (std::uint32_t k = first[a]; k < first[a + 1]; ++k) same += byTo[k] == b;
                for (std::uint32_t k = first[b]; k < first[b + 1]; ++k)
                    if (by[k] != h && byTo[k] == a) {
                        ++opposite;
                        g = by[k];
                    }
                // a -> a: the edge's two uses are both counted in `same`.
                if (opposite == 0 && same == 1 && a != b && border && onOnePlane(*border, m.vertices[a], m.vertices[b]))
                    continue;
                if (opposite != 1 || same != (a == b ? 2u : 1u)) return false;
                twin[h] = g;
            }
        return true;
    }
    static bool onOnePlane(const Aabb& box, const Vec3& p, const Vec3& q) {
        for (int a = 0; a < 3; ++a)
            if ((p[a] == box.min[a] && q[a] == box.min[a]) || (p[a] == box.max[a] && q[a] == box.max[a])) return true;
        return false;
    }
    static std::uint32_t from(const Mesh& m, std::uint32_t h) { return m.triangles[h / 3][h % 3]; }
    static std::uint32_t to(const Mesh& m, std::uint32_t h) { return m.triangles[h / 3][(h % 3 + 1) % 3]; }
    static std::uint32_t next(std::uint32_t h) { return h / 3 * 3 + (h % 3 + 1) % 3; }
};

// How a region merge treats materials and borders.
struct MergeRules {
    // Faces of different materials merge too (a file without colours).
    bool anyMaterial = false;
    // A piece of a closed surface: its open edges lie on these planes, and
    // per vertex 0 (not on them), 1 (on them, stays) or 2 (on them, goes).
    const Aabb* border = nullptr;
    const std::vector<std::uint8_t>* borderVertex = nullptr;
};

class RegionMerge {
public:
    RegionMerge(const ExportMesh& in, const HalfEdges& he, double cell, const MergeRules& rules = {})
        : in_(in), m_(in.mesh), he_(he), tol_(kPlaneTol * cell), rules_(rules) {}

    bool run(ExportMesh& out) {
        findRegions();
        for (;;) {
            markVertices();
            if (triangulateAll()) break;
        }
        return emit(out);
    }

private:
    std::uint32_t regionOf(std::uint32_t h) const { return region_[h / 3]; }
    bool boundary(std::uint32_t h) const { return he_.twin[h] == kNone || regionOf(h) != regionOf(he_.twin[h]); }

    void findRegions() {
        const std::size_t nt = m_.triangles.size();
        normal_.resize(nt);
        offset_.resize(nt);
        std::vector<std::uint8_t>& flat = scratch<std::uint8_t, 5>();
        flat.resize(nt);
        for (std::size_t t = 0; t < nt; ++t) {
            const auto& tr = m_.triangles[t];
            const Vec3 n = kitgeom::cross(m_.vertices[tr[1]] - m_.vertices[tr[0]], m_.vertices[tr[2]] - m_.vertices[tr[0]]);
            const double l = kitgeom::length(n);
            flat[t] = l > 0;
            normal_[t] = l > 0 ? n / l : Vec3{};
            offset_[t] = kitgeom::dot(normal_[t], m_.vertices[tr[0]]);
        }
        std::vector<std::uint32_t>& parent = scratch<std::uint32_t, 6>();
        parent.resize(nt);
        std::iota(parent.begin(), parent.end(), 0u);
        auto find = [&](std::uint32_t x) {
            while (parent[x] != x) x = parent[x] = parent[parent[x]];
            return x;
        };
        for (std::uint32_t h = 0; h < he_.twin.size(); ++h) {
            const std::uint32_t g = he_.twin[h];
            if (g == kNone || g < h) continue;
            const std::uint32_t a = h / 3, b = g / 3;
            if (!flat[a] || !flat[b] || (!rules_.anyMaterial && in_.materials[a] != in_.materials[b])) continue;
            if (kitgeom::dot(normal_[a], normal_[b]) <= 0.5) continue;
            const Vec3& farB = m_.vertices[m_.triangles[b][(g % 3 + 2) % 3]];
            const Vec3& farA = m_.vertices[m_.triangles[a][(h % 3 + 2) % 3]];
            if (std::fabs(kitgeom::dot(normal_[a], farB) - offset_[a]) > tol_) continue;
            if (std::fabs(kitgeom::dot(normal_[b], farA) - offset_[b]) > tol_) continue;
            parent[find(a)] = find(b);
        }
        region_.assign(nt, kNone);
        std::vector<std::uint32_t>& id = scratch<std::uint32_t, 7>();
        id.assign(nt, kNone);
        std::uint32_t count = 0;
        for (std::uint32_t t = 0; t < nt; ++t) {
            const std::uint32_t r = find(t);
            if (id[r] == kNone) id[r] = count++;
            region_[t] = id[r];
        }
        // Triangles by region, and each region's plane.
        first_.assign(count + 1, 0);
        for (std::uint32_t r : region_) ++first_[r + 1];
        std::partial_sum(first_.begin(), first_.end(), first_.begin());
        members_.resize(nt);
        std::vector<std::uint32_t>& fill = scratch<std::uint32_t, 4>();
        fill.assign(first_.begin(), first_.end() - 1);
        for (std::uint32_t t = 0; t < nt; ++t) members_[fill[region_[t]]++] = t;
        fixed_.assign(count, 0);
        planeNormal_.resize(count);
        for (std::uint32_t r = 0; r < count; ++r) {
            Vec3 n;
            for (std::uint32_t k = first_[r]; k < first_[r + 1]; ++k) {
                const auto& tr = m_.triangles[members_[k]];
                n += kitgeom::cross(m_.vertices[tr[1]] - m_.vertices[tr[0]], m_.vertices[tr[2]] - m_.vertices[tr[0]]);
            }
            const double l = kitgeom::length(n);
            if (!(l > 0)) {
                fixed_[r] = 1;
                continue;
            }
            n = n / l;
            planeNormal_[r] = n;
            // Flat as a whole, not only pair by pair.
            const double d = kitgeom::dot(n, m_.vertices[m_.triangles[members_[first_[r]]][0]]);
            for (std::uint32_t k = first_[r]; k < first_[r + 1] && !fixed_[r]; ++k)
                for (std::uint32_t v : m_.triangles[members_[k]])
                    if (std::fabs(kitgeom::dot(n, m_.vertices[v]) - d) > 4 * tol_) fixed_[r] = 1;
        }
    }

    // The next boundary half-edge of the same region after h (around its end vertex).
    std::uint32_t nextBoundary(std::uint32_t h) const {
        std::uint32_t g = HalfEdges::next(h);
        for (std::size_t guard = 0; !boundary(g); ++guard) {
            if (guard > 4096) return kNone;
            g = HalfEdges::next(he_.twin[g]);
        }
        return g;
    }

    // Which vertices stay: every vertex of a region that keeps its triangles,
    // every vertex where the boundary is not a straight run between two regions.
    void markVertices() {
        const std::size_t nv = m_.vertices.size();
        std::vector<std::uint8_t>&out = scratch<std::uint8_t, 8>(), &nearFixed = scratch<std::uint8_t, 9>();
        out.assign(nv, 0);
        nearFixed.assign(nv, 0);
        for (std::uint32_t h = 0; h < he_.twin.size(); ++h) {
            const std::uint32_t v = HalfEdges::from(m_, h);
            if (boundary(h)) out[v] = static_cast<std::uint8_t>(std::min(out[v] + 1, 255));
            if (fixed_[regionOf(h)]) nearFixed[v] = 1;
        }
        keep_.assign(nv, 1);
        std::vector<std::uint8_t>& candidate = scratch<std::uint8_t, 10>();
        candidate.assign(nv, 0);
        for (std::size_t v = 0; v < nv; ++v) {
            if (rules_.borderVertex && (*rules_.borderVertex)[v]) {
                // On the piece's border: as the rule the pieces share says.
                keep_[v] = (*rules_.borderVertex)[v] == 1;
                continue;
            }
            if (nearFixed[v]) continue;
            if (out[v] == 0) keep_[v] = 0;  // inside one region
            if (out[v] == 2) candidate[v] = 1;  // on the border of exactly two
        }
        // Runs of candidates between two kept vertices, each run once (from
        // the region of lower number), tested against its chord.
        std::vector<std::uint8_t>& seen = scratch<std::uint8_t, 11>();
        seen.assign(he_.twin.size(), 0);
        std::vector<std::uint32_t> loopH;
        for (std::uint32_t h0 = 0; h0 < he_.twin.size(); ++h0) {
            if (seen[h0] || !boundary(h0) || fixed_[regionOf(h0)]) continue;
            loopH.clear();
            bool ok = true;
            for (std::uint32_t h = h0; !seen[h];) {
                seen[h] = 1;
                loopH.push_back(h);
                h = nextBoundary(h);
                if (h == kNone) {
                    ok = false;
                    break;
                }
            }
            if (!ok) continue;
            const std::size_t n = loopH.size();
            auto vertexAt = [&](std::size_t i) { return HalfEdges::from(m_, loopH[i % n]); };
            std::size_t start = n;
            for (std::size_t i = 0; i < n; ++i)
                if (!candidate[vertexAt(i)]) {
                    start = i;
                    break;
                }
            if (start == n) continue;  // no vertex to anchor a run: all stay
            const std::uint32_t r = regionOf(h0);
            for (std::size_t k = 0; k < n;) {
                const std::size_t a = start + k;
                std::size_t len = 1;
                while (len < n && candidate[vertexAt(a + len)]) ++len;
                const std::uint32_t across = he_.twin[loopH[a % n]];
                if (len > 1 && across != kNone && r < regionOf(across)) {
                    run_.clear();
                    for (std::size_t j = 0; j <= len; ++j) run_.push_back(vertexAt(a + j));
                    simplifyRun(0, run_.size() - 1);
                }
                k += len;
            }
        }
    }

    // Run [i..j] of a boundary: the ends stay; the inner vertex farthest from
    // the chord stays when it is off it, and both halves are tested again.
    void simplifyRun(std::size_t i, std::size_t j) {
        if (j <= i + 1) return;
        const Vec3 a = m_.vertices[run_[i]], b = m_.vertices[run_[j]];
        const Vec3 ab = b - a;
        const double l2 = kitgeom::lengthSq(ab);
        std::size_t worst = i;
        double worstD = -1;
        for (std::size_t k = i + 1; k < j; ++k) {
            const Vec3 ap = m_.vertices[run_[k]] - a;
            const double t = l2 > 0 ? kitgeom::dot(ap, ab) / l2 : -1;
            const double d = (t <= 0 || t >= 1) ? INFINITY : kitgeom::length(ap - ab * t);
            if (d > worstD) {
                worstD = d;
                worst = k;
            }
        }
        if (worstD <= tol_) {
            for (std::size_t k = i + 1; k < j; ++k) keep_[run_[k]] = 0;
            return;
        }
        simplifyRun(i, worst);
        simplifyRun(worst, j);
    }

    // Triangulates every region that is not fixed from its kept boundary
    // vertices; false when one failed (it is fixed now and all starts again).
    bool triangulateAll() {
        const std::uint32_t count = static_cast<std::uint32_t>(fixed_.size());
        tris_.assign(count, {});
        std::vector<std::uint8_t>& seen = scratch<std::uint8_t, 11>();
        seen.assign(he_.twin.size(), 0);
        std::vector<std::vector<std::uint32_t>> loops;
        std::vector<std::vector<Vec2>> loops2;
        std::vector<std::array<std::uint32_t, 3>> local;
        bool allOk = true;
        for (std::uint32_t r = 0; r < count; ++r) {
            if (fixed_[r]) continue;
            loops.clear();
            bool ok = true;
            for (std::uint32_t k = first_[r]; k < first_[r + 1] && ok; ++k)
                for (std::uint32_t e = 0; e < 3 && ok; ++e) {
                    const std::uint32_t h0 = members_[k] * 3 + e;
                    if (seen[h0] || !boundary(h0)) continue;
                    std::vector<std::uint32_t> loop;
                    for (std::uint32_t h = h0; !seen[h];) {
                        seen[h] = 1;
                        const std::uint32_t v = HalfEdges::from(m_, h);
                        if (keep_[v]) loop.push_back(v);
                        h = nextBoundary(h);
                        if (h == kNone) {
                            ok = false;
                            break;
                        }
                    }
                    if (loop.size() < 3) ok = false;
                    loops.push_back(std::move(loop));
                }
            std::size_t points = 0;
            for (const auto& l : loops) points += l.size();
            if (points > kMaxRegionPoints) ok = false;
            if (ok) ok = triangulateRegion(r, loops, loops2, local);
            if (!ok) {
                fixed_[r] = 1;
                allOk = false;
            }
        }
        return allOk;
    }

    bool triangulateRegion(std::uint32_t r, const std::vector<std::vector<std::uint32_t>>& loops,
                           std::vector<std::vector<Vec2>>& loops2, std::vector<std::array<std::uint32_t, 3>>& local) {
        const Vec3 n = planeNormal_[r];
        int k = 0;
        for (int a = 1; a < 3; ++a)
            if (std::fabs(n[a]) > std::fabs(n[k])) k = a;
        int u = (k + 1) % 3, w = (k + 2) % 3;
        if (n[k] < 0) std::swap(u, w);
        loops2.assign(loops.size(), {});
        std::vector<std::uint32_t> ids;
        double extent = 0;
        for (std::size_t i = 0; i < loops.size(); ++i)
            for (std::uint32_t v : loops[i]) {
                const Vec3& p = m_.vertices[v];
                loops2[i].push_back({p[u], p[w]});
                ids.push_back(v);
                extent = std::fmax(extent, std::fmax(std::fabs(p[u]), std::fabs(p[w])));
            }
        // A lone triangle whose corners all stay is its own triangulation.
        if (loops.size() == 1 && loops[0].size() == 3 && first_[r + 1] - first_[r] == 1) {
            tris_[r].push_back(m_.triangles[members_[first_[r]]]);
            return true;
        }
        const double eps = 1e-14 * (extent + tol_) * (extent + tol_) + tol_ * tol_ * 1e-6;
        if (kitgeom::triangulatePolygon(loops2, eps, local)) {
            for (const auto& t : local) tris_[r].push_back({ids[t[0]], ids[t[1]], ids[t[2]]});
            return true;
        }
        // Again with the plane's two axes exchanged: the holes are then
        // bridged along the other axis (two holes bridged to one corner of
        // the outer loop can leave no ear). The exchange mirrors the plane,
        // so every loop is walked backwards and each triangle turned back.
        std::vector<std::uint32_t> mirroredIds;
        for (auto& l : loops2) {
            for (Vec2& p : l) std::swap(p.x, p.y);
            std::reverse(l.begin(), l.end());
        }
        std::size_t at = 0;
        for (const auto& l : loops2) {
            for (std::size_t i = 0; i < l.size(); ++i) mirroredIds.push_back(ids[at + l.size() - 1 - i]);
            at += l.size();
        }
        if (!kitgeom::triangulatePolygon(loops2, eps, local)) return false;
        for (const auto& t : local) tris_[r].push_back({mirroredIds[t[0]], mirroredIds[t[2]], mirroredIds[t[1]]});
        return true;
    }

    bool emit(ExportMesh& out) {
        out = ExportMesh{};
        std::vector<std::uint32_t>& remap = scratch<std::uint32_t, 8>();
        remap.assign(m_.vertices.size(), kNone);
        auto vertex = [&](std::uint32_t v) {
            if (remap[v] == kNone) {
                remap[v] = static_cast<std::uint32_t>(out.mesh.vertices.size());
                out.mesh.vertices.push_back(m_.vertices[v]);
            }
            return remap[v];
        };
        for (std::uint32_t r = 0; r < fixed_.size(); ++r) {
            const std::uint8_t mat = in_.materials[members_[first_[r]]];
            if (fixed_[r]) {
                for (std::uint32_t k = first_[r]; k < first_[r + 1]; ++k) {
                    const auto& t = m_.triangles[members_[k]];
                    out.mesh.triangles.push_back({vertex(t[0]), vertex(t[1]), vertex(t[2])});
                    out.materials.push_back(mat);
                }
                continue;
            }
            for (const auto& t : tris_[r]) {
                out.mesh.triangles.push_back({vertex(t[0]), vertex(t[1]), vertex(t[2])});
                out.materials.push_back(mat);
            }
        }
        HalfEdges check;
        return check.build(out.mesh, rules_.border);
    }

    const ExportMesh& in_;
    const Mesh& m_;
    const HalfEdges& he_;
    double tol_;
    MergeRules rules_;
    std::vector<Vec3>& normal_ = scratch<Vec3, 0>();
    std::vector<double>& offset_ = scratch<double, 0>();
    std::vector<std::uint32_t>&region_ = scratch<std::uint32_t, 9>(), &first_ = scratch<std::uint32_t, 10>(),
                              &members_ = scratch<std::uint32_t, 11>();
    std::vector<std::uint8_t> fixed_;
    std::vector<Vec3> planeNormal_;
    std::vector<std::uint8_t>& keep_ = scratch<std::uint8_t, 12>();
    std::vector<std::uint32_t> run_;
    std::vector<std::vector<std::array<std::uint32_t, 3>>> tris_;
};

struct PositionHash {
    std::size_t operator()(const Vec3& p) const {
        return static_cast<std::size_t>(mix(bitsOf(p.x) ^ mix(bitsOf(p.y) ^ mix(bitsOf(p.z)))));
    }
};

// Which vertices of a chunk's joined patches lie on its border planes, and
// of those which may go (2) or stay (1). The rule reads only what the chunks
// on both sides of a plane share: the surface around the vertex on both
// sides (the chunk's own triangles and those of `around` at the vertex's
// position) and the border line through it (the surface's edges in the
// plane, which both sides have). A vertex goes when it lies on one plane
// only, the surface around it on both sides is one flat face of one
// material (or any material with anyMaterial), and it lies inside a straight
// run of the border line: so both chunks drop the same vertices and their
// borders stay one line of shared vertices.
template <class Patches>
std::vector<std::uint8_t> borderVertices(const ExportMesh& joined, const Patches& around, const Aabb& box, double tol,
                                         bool anyMaterial) {
    const Mesh& m = joined.mesh;
    const std::size_t nv = m.vertices.size();
    std::vector<std::uint8_t> rule(nv, 0);
    std::vector<int> axis(nv, -1);
    std::unordered_map<Vec3, std::uint32_t, PositionHash> onBorder;
    for (std::uint32_t v = 0; v < nv; ++v) {
        const Vec3& p = m.vertices[v];
        int planes = 0;
        for (int a = 0; a < 3; ++a)
            if (p[a] == box.min[a] || p[a] == box.max[a]) {
                ++planes;
                axis[v] = a;
            }
        if (planes == 0) continue;
        rule[v] = 1;
        if (planes == 1) onBorder.emplace(p + Vec3{}, v);
    }
    if (onBorder.empty()) return rule;
    // The faces around each border vertex (three corners and a material) and
    // the border line's neighbours (own edges in the vertex's plane).
    struct Face {
        Vec3 a, b, c;
        std::uint8_t material;
    };
    std::unordered_map<std::uint32_t, std::vector<Face>> faces;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> line;
    std::vector<std::uint8_t> aroundSeen(nv, 0);
    for (std::size_t t = 0; t < m.triangles.size(); ++t) {
        const kitgeom::Triangle& tr = m.triangles[t];
        for (int e = 0; e < 3; ++e) {
            const std::uint32_t v = tr[e];
            if (rule[v] == 0 || axis[v] < 0 || !onBorder.count(m.vertices[v] + Vec3{})) continue;
            faces[v].push_back({m.vertices[tr[0]], m.vertices[tr[1]], m.vertices[tr[2]], joined.materials[t]});
            const int a = axis[v];
            for (int k = 1; k < 3; ++k) {
                const std::uint32_t w = tr[(e + k) % 3];
                if (m.vertices[w][a] == m.vertices[v][a]) line[v].push_back(w);
            }
        }
    }
    for (const auto& q : around) {
        const SurfacePatch* p = patchOf(q);
        if (!p) continue;
        for (std::size_t t = 0; t < p->mesh.triangles.size(); ++t) {
            const kitgeom::Triangle& tr = p->mesh.triangles[t];
            for (int e = 0; e < 3; ++e) {
                auto it = onBorder.find(p->mesh.vertices[tr[e]] + Vec3{});
                if (it == onBorder.end()) continue;
                faces[it->second].push_back(
                    {p->mesh.vertices[tr[0]], p->mesh.vertices[tr[1]], p->mesh.vertices[tr[2]], p->materials[t]});
                aroundSeen[it->second] = 1;
            }
        }
    }
    for (const auto& [pos, v] : onBorder) {
        if (!aroundSeen[v]) continue;  // nothing on the other side: stays
        std::vector<std::uint32_t>& l = line[v];
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
        if (l.size() != 2) continue;
        // Both chunks must come to the same answer to the last bit: the
        // neighbours and the faces are taken in an order of their own.
        auto before = [](const Vec3& x, const Vec3& y) {
            return x.x != y.x ? x.x < y.x : x.y != y.y ? x.y < y.y : x.z < y.z;
        };
        Vec3 la = m.vertices[l[0]], lb = m.vertices[l[1]];
        if (before(lb, la)) std::swap(la, lb);
        const Vec3 pa = la - pos, pb = lb - pos;
        const Vec3 ab = pb - pa;
        const double l2 = kitgeom::lengthSq(ab);
        if (!(l2 > 0) || kitgeom::dot(pa, pb) >= 0) continue;
        if (kitgeom::length(kitgeom::cross(ab, pa * -1.0)) / std::sqrt(l2) > tol) continue;
        std::vector<Face>& fan = faces[v];
        std::sort(fan.begin(), fan.end(), [&](const Face& x, const Face& y) {
            if (!(x.a == y.a)) return before(x.a, y.a);
            if (!(x.b == y.b)) return before(x.b, y.b);
            if (!(x.c == y.c)) return before(x.c, y.c);
            return x.material < y.material;
        });
        Vec3 n;
        double nn = 0;
        bool ok = !fan.empty();
        for (const Face& f : fan) {
            ok = ok && (anyMaterial || f.material == fan[0].material);
            const Vec3 nt = kitgeom::cross(f.b - f.a, f.c - f.a);
            if (kitgeom::lengthSq(nt) > nn) {
                nn = kitgeom::lengthSq(nt);
                n = nt;
            }
        }
        if (!ok || !(nn > 0)) continue;
        n = n / std::sqrt(nn);
        for (const Face& f : fan) {
            for (const Vec3* c : {&f.a, &f.b, &f.c}) ok = ok && std::fabs(kitgeom::dot(*c - pos, n)) <= tol;
            ok = ok && kitgeom::dot(kitgeom::cross(f.b - f.a, f.c - f.a), n) >= 0;
        }
        if (ok) rule[v] = 2;
    }
    return rule;
}

}  // namespace

ExportMesh Stock::compactMesh(bool anyMaterial) {
    if (!valid()) return {};
    updateSurface();
    thread_local ExportMesh joined;
    joinPatches(patches_, joined);
    thread_local HalfEdges he;
    if (joined.mesh.empty() || !he.build(joined.mesh)) return exportMesh();
    ExportMesh merged;
    MergeRules rules;
    rules.anyMaterial = anyMaterial;
    if (RegionMerge(joined, he, cellMm(), rules).run(merged)) return merged;
    return joined;
}

SurfacePatch compactChunk(std::span<const SurfacePatch* const> own, std::span<const SurfacePatch* const> around,
                          const Aabb& planes, double cell, bool* merged, ChunkBorder* border0) {
    if (merged) *merged = false;
    ExportMesh joined;
    joinPatches(own, joined);
    SurfacePatch out;
    if (joined.mesh.empty()) {
        if (border0) border0->rule.clear();
        return out;
    }
    std::vector<std::uint8_t> border = borderVertices(joined, around, planes, kPlaneTol * cell, false);
    if (border0) {
        border0->same = border0->rule == border;
        if (border0->sameOwn && border0->same) return out;
        border0->rule = border;
    }
    HalfEdges he;
    ExportMesh result;
    MergeRules rules;
    rules.border = &planes;
    rules.borderVertex = &border;
    if (he.build(joined.mesh, &planes) && RegionMerge(joined, he, cell, rules).run(result)) {
        if (merged) *merged = true;
        out.mesh = std::move(result.mesh);
        out.materials = std::move(result.materials);
        return out;
    }
    out.mesh = std::move(joined.mesh);
    out.materials = std::move(joined.materials);
    return out;
}

}  // namespace kitstock
