// KitStockFlat.cpp - the stock's compact surface for files: the display
// patches of every brick joined into one closed mesh, and its flat regions
// merged into large polygons and triangulated again.
//
// Who calls it: the kit when a stock is extracted (the engine's STL stock
// files, the parts of a split); on request, never per cycle. Its cost is in
// proportion to the triangles of the display surface, which the renderer
// keeps up to date brick by brick anyway.
// It must never answer an open or inconsistent mesh: the joined patches are
// checked edge by edge (each directed edge once, each with its opposite),
// a region that cannot be triangulated keeps its own triangles, and the
// merged result is checked again; when a check fails the plain surface of
// the whole grid (Stock::exportMesh) is answered.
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
void joinPatches(const std::vector<std::shared_ptr<const SurfacePatch>>& patches, ExportMesh& out) {
    std::size_t nv = 0, nt = 0;
    for (const auto& p : patches)
        if (p) {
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
    for (const auto& p : patches) {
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
    bool build(const Mesh& m) {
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
                if (opposite != 1 || same != (a == b ? 2u : 1u)) return false;
                twin[h] = g;
            }
        return true;
    }
    static std::uint32_t from(const Mesh& m, std::uint32_t h) { return m.triangles[h / 3][h % 3]; }
    static std::uint32_t to(const Mesh& m, std::uint32_t h) { return m.triangles[h / 3][(h % 3 + 1) % 3]; }
    static std::uint32_t next(std::uint32_t h) { return h / 3 * 3 + (h % 3 + 1) % 3; }
};

class RegionMerge {
public:
    RegionMerge(const ExportMesh& in, const HalfEdges& he, double cell)
        : in_(in), m_(in.mesh), he_(he), tol_(kPlaneTol * cell) {}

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
    bool boundary(std::uint32_t h) const { return regionOf(h) != regionOf(he_.twin[h]); }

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
            if (g < h) continue;
            const std::uint32_t a = h / 3, b = g / 3;
            if (!flat[a] || !flat[b] || in_.materials[a] != in_.materials[b]) continue;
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
                if (len > 1 && r < regionOf(he_.twin[loopH[a % n]])) {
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
        return check.build(out.mesh);
    }

    const ExportMesh& in_;
    const Mesh& m_;
    const HalfEdges& he_;
    double tol_;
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

}  // namespace

ExportMesh Stock::compactMesh() {
    if (!valid()) return {};
    updateSurface();
    thread_local ExportMesh joined;
    joinPatches(patches_, joined);
    thread_local HalfEdges he;
    if (joined.mesh.empty() || !he.build(joined.mesh)) return exportMesh();
    ExportMesh merged;
    if (RegionMerge(joined, he, cellMm()).run(merged)) return merged;
    return joined;
}

}  // namespace kitstock
