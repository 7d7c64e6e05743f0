// KitGeomClean.cpp - welding (spatial hash) and the mesh repairs the kit's
// solid-cleaning calls stand for: edge report, consistent orientation, gap
// closing and noise removal.
//
// Who calls it: STL reading and triangle-solid ends (once per loaded model),
// the kit's cleaning calls (once per model when the configuration asks).
// Welding is O(n) expected and must stay fast on millions of points: one hash
// probe per point in the common case, the neighbour cells only for points
// near a cell wall. Nothing here may loop without bound on bad input.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "KitGeomBuild.h"

namespace kitgeom {

namespace {

// Cells are this many tolerances wide, so most points are far from a wall.
constexpr double kCellsPerTol = 8.0;
// Marks an empty table slot, the end of a chain and a vertex without a new number, so it can never
// serve as a real index.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::int64_t cellCoord(double v, double inv) {
    double q = std::floor(v * inv);
    q = std::clamp(q, -1e15, 1e15);  // beyond: one crowded cell, still correct
    return static_cast<std::int64_t>(q);
}

// Two different cells may share a key. That costs time but not correctness, because the search in
// Welder::add compares real distances before it merges.
std::uint64_t cellKey(std::int64_t x, std::int64_t y, std::int64_t z) {
    std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return h;
}

// The smaller index sits in the high 32 bits, so (5, 2) and (2, 5) both give 2 << 32 | 5.
// closeGaps unpacks the two vertices from this layout, so change both together.
std::uint64_t undirected(std::uint32_t a, std::uint32_t b) {
    if (a > b) std::swap(a, b);
    return (std::uint64_t{a} << 32) | b;
}

// Edge records sorted by undirected key: (key, triangle, sameWay as a < b).
struct EdgeRec {
    std::uint64_t key;
    std::uint32_t tri;
    bool forward;  // the triangle runs the edge from the smaller index
    bool operator<(const EdgeRec& o) const { return key < o.key || (key == o.key && tri < o.tri); }
};

// After the sort all uses of an edge lie side by side, and the length of a run of equal keys is
// the number of times the edge is used. edgeReport, makeConsistent and closeGaps all walk these
// runs.
std::vector<EdgeRec> edgeRecords(const Mesh& m) {
    std::vector<EdgeRec> e;
    e.reserve(m.triangles.size() * 3);
    for (std::uint32_t t = 0; t < m.triangles.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = m.triangles[t][k], b = m.triangles[t][(k + 1) % 3];
            e.push_back({undirected(a, b), t, a < b});
        }
    std::sort(e.begin(), e.end());
    return e;
}

}  // namespace

// A tolerance that is zero, negative, NaN or infinite becomes 0, which means keep every point. The
// later initialisers read tol_ and cell_, so the declaration order of these members in the class
// matters.
Welder::Welder(double tol, std::size_t expectedPoints)
    : tol_(tol > 0 && std::isfinite(tol) ? tol : 0), tol2_(tol_ * tol_), cell_(tol_ * kCellsPerTol),
      inv_(tol_ > 0 ? 1.0 / cell_ : 0) {
    // The capacity must stay a power of two, since slot() wraps its index with a mask of size - 1.
    std::size_t cap = 64;
    while (cap < expectedPoints) cap <<= 1;  // kept points are usually about half the points
    if (tol_ > 0) {
        keys_.assign(cap, 0);
        heads_.assign(cap, kNone);
    }
    kept_.reserve(expectedPoints / 2);
    next_.reserve(expectedPoints / 2);
}

// Linear probing from the hashed position. A slot is empty when its head is kNone, not when its
// key is 0, as 0 is a possible key. The loop ends only because add() keeps free slots in the
// table. After an insert the returned head is still kNone and the caller must fill it; the pointer
// is no longer valid after grow().
std::uint32_t* Welder::slot(std::uint64_t key, bool insert) {
    const std::size_t mask = keys_.size() - 1;
    // The mask uses only the low bits, so higher bits of the key are folded in first.
    std::size_t i = static_cast<std::size_t>(key ^ (key >> 29)) & mask;
    while (heads_[i] != kNone) {
        if (keys_[i] == key) return &heads_[i];
        i = (i + 1) & mask;
    }
    if (!insert) return nullptr;
    keys_[i] = key;
    ++used_;
    return &heads_[i];
}

// Only the table is rebuilt. The chains in next_ hold indices of kept points, not slots, so they
// stay valid. used_ restarts at 0 because slot() counts each key again on insertion.
void Welder::grow() {
    std::vector<std::uint64_t> oldKeys;
    std::vector<std::uint32_t> oldHeads;
    oldKeys.swap(keys_);
    oldHeads.swap(heads_);
    keys_.assign(oldKeys.size() * 2, 0);
    heads_.assign(oldKeys.size() * 2, kNone);
    used_ = 0;
    for (std::size_t i = 0; i < oldKeys.size(); ++i)
        if (oldHeads[i] != kNone) *slot(oldKeys[i], true) = oldHeads[i];
}

// A kept point never moves, and the answer is the first one found within tol, not the nearest, so
// the result depends on input order. With tol 1, points at 0, 0.8 and 1.6 give two kept points
// (0.8 joins 0, while 1.6 is too far from 0); with 0.8 first, all three become one.
std::uint32_t Welder::add(const Vec3& p) {
    // Even identical points stay separate here. The table was never allocated in this mode, so
    // this return must come before any call of slot().
    if (tol_ <= 0) {
        kept_.push_back(p);
        return static_cast<std::uint32_t>(kept_.size() - 1);
    }
    // Walks one cell's chain from the newest kept point to the oldest; a distance of exactly tol
    // still merges.
    auto search = [&](const std::uint32_t* h) {
        if (!h) return kNone;
        for (std::uint32_t k = *h; k != kNone; k = next_[k])
            if (lengthSq(kept_[k] - p) <= tol2_) return k;
        return kNone;
    };
    const std::int64_t cx = cellCoord(p.x, inv_), cy = cellCoord(p.y, inv_), cz = cellCoord(p.z, inv_);
    const std::uint64_t own = cellKey(cx, cy, cz);
    std::uint32_t found = search(slot(own, false));
    if (found == kNone && isFinite(p)) {
        // Neighbour cells can hold a point within tol only across a near wall.
        int lo[3], hi[3];
        const std::int64_t c[3] = {cx, cy, cz};
        for (int a = 0; a < 3; ++a) {
            // f is the distance from the cell's lower wall. With tol 0.01 the cell is 0.08 wide: x
            // = 0.085 lies in cell 1 with f = 0.005, so the cell below is searched too, while x =
            // 0.12 has f = 0.04 and needs no neighbour on this axis. A cell is 8 tolerances wide,
            // so at most one side per axis is near, which limits the search to 7 neighbours.
            const double f = p[a] - static_cast<double>(c[a]) * cell_;
            lo[a] = f < tol_ ? -1 : 0;
            hi[a] = f > cell_ - tol_ ? 1 : 0;
        }
        for (int dx = lo[0]; dx <= hi[0] && found == kNone; ++dx)
            for (int dy = lo[1]; dy <= hi[1] && found == kNone; ++dy)
                for (int dz = lo[2]; dz <= hi[2] && found == kNone; ++dz) {
                    if (!dx && !dy && !dz) continue;
                    found = search(slot(cellKey(cx + dx, cy + dy, cz + dz), false));
                }
    }
    if (found != kNone) return found;
    // Keeps the table at most half full, so probing always meets an empty slot. It must run before
    // the inserting slot() call below, whose pointer a later grow() would leave dangling. used_
    // counts occupied cell keys, not points.
    if ((used_ + 1) * 2 > keys_.size()) grow();
    found = static_cast<std::uint32_t>(kept_.size());
    kept_.push_back(p);
    std::uint32_t* h = slot(own, true);
    // The new point goes to the front of its cell's chain: it links to the former head, or to
    // kNone in a fresh slot. next_ must grow in step with kept_, as both share one index.
    next_.push_back(*h);
    *h = found;
    return found;
}

void weldPoints(std::span<const Vec3> points, double tol, std::vector<std::uint32_t>& map,
                std::vector<Vec3>& kept) {
    Welder w(tol, points.size());
    map.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) map[i] = w.add(points[i]);
    kept = w.takeKept();
}

double weldToleranceFor(const Aabb& bounds, double maxTol) {
    // Written as !(maxTol > 0) so that NaN is refused too. The 0 returned here makes Welder keep
    // every point.
    if (bounds.empty() || !isFinite(bounds.min) || !isFinite(bounds.max) || !(maxTol > 0)) return 0;
    // A diagonal of 100 gives 0.0001; one of 20000 would give 0.02 and is held to the default
    // maximum of 0.01. A diagonal that overflows gives 0, meaning no weld.
    const double t = kRelativeWeldTolerance * length(bounds.max - bounds.min);
    return std::isfinite(t) ? std::fmin(t, maxTol) : 0;
}

double weldToleranceFor(std::span<const Vec3> points, double maxTol) {
    Aabb b;
    for (const Vec3& p : points) b.extend(p);
    return weldToleranceFor(b, maxTol);
}

Mesh weldSoup(std::span<const Vec3> soupPoints, double tol) {
    Mesh m;
    std::vector<std::uint32_t> map;
    weldPoints(soupPoints, tol, map, m.vertices);
    m.triangles.reserve(soupPoints.size() / 3);
    // One or two points left over after the last full face are ignored.
    for (std::size_t i = 0; i + 2 < soupPoints.size(); i += 3) {
        const Triangle t{map[i], map[i + 1], map[i + 2]};
        if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) m.triangles.push_back(t);
    }
    // Dropped faces may leave vertices that no triangle uses any more.
    compactVertices(m);
    return m;
}

Mesh weldOutsideSoup(std::span<const Vec3> soupPoints, double maxTol, bool* coarse) {
    if (coarse) *coarse = false;
    const double fine = weldToleranceFor(soupPoints, maxTol);
    Mesh m = weldSoup(soupPoints, fine);
    // When maxTol is no larger than the fine tolerance, a second weld could not merge more, so the
    // open mesh is returned as it is.
    if (m.isClosed() || !(maxTol > fine)) return m;
    Mesh wide = weldSoup(soupPoints, maxTol);
    // If the coarse weld does not close the mesh either, the fine result is returned, so no detail
    // is lost for nothing.
    if (!wide.isClosed()) return m;
    if (coarse) *coarse = true;
    return wide;
}

void weldVertices(Mesh& mesh, double tol) {
    std::vector<std::uint32_t> map;
    std::vector<Vec3> kept;
    weldPoints(mesh.vertices, tol, map, kept);
    std::vector<Triangle> tris;
    tris.reserve(mesh.triangles.size());
    for (const Triangle& t : mesh.triangles) {
        // Triangles pointing past the vertex list are dropped before their indices are used to
        // read the map.
        if (t[0] >= map.size() || t[1] >= map.size() || t[2] >= map.size()) continue;
        const Triangle n{map[t[0]], map[t[1]], map[t[2]]};
        if (n[0] != n[1] && n[1] != n[2] && n[0] != n[2]) tris.push_back(n);
    }
    mesh.vertices.swap(kept);
    mesh.triangles.swap(tris);
    compactVertices(mesh);
}

// New numbers follow the first use by a triangle, not the old vertex order: a first triangle {7,
// 3, 9} becomes {0, 1, 2}. Vertex indices held elsewhere are stale afterwards. Each triangle index
// must be within the vertex list on entry.
void compactVertices(Mesh& mesh) {
    std::vector<std::uint32_t> remap(mesh.vertices.size(), kNone);
    std::vector<Vec3> v;
    v.reserve(mesh.vertices.size());
    for (Triangle& t : mesh.triangles)
        for (std::uint32_t& i : t) {
            if (remap[i] == kNone) {
                remap[i] = static_cast<std::uint32_t>(v.size());
                v.push_back(mesh.vertices[i]);
            }
            i = remap[i];
        }
    mesh.vertices.swap(v);
}

EdgeReport edgeReport(const Mesh& mesh) {
    EdgeReport r;
    const std::vector<EdgeRec> e = edgeRecords(mesh);
    for (std::size_t i = 0; i < e.size();) {
        std::size_t j = i;
        while (j < e.size() && e[j].key == e[i].key) ++j;
        // Direction is compared only for edges used exactly twice; two neighbours that agree in
        // orientation run their common edge in opposite directions.
        const std::size_t n = j - i;
        if (n == 1) ++r.boundaryEdges;
        else if (n > 2) ++r.nonManifoldEdges;
        else if (e[i].forward == e[i + 1].forward) ++r.inconsistentEdges;
        i = j;
    }
    return r;
}

// Works in two stages: a flood decides for each triangle whether it must turn over, and the mesh
// is changed only once all pieces have passed. Edges used by more than two triangles give no link,
// so parts that meet only there are oriented as separate pieces.
GeomStatus makeConsistent(Mesh& mesh) {
    const std::size_t nt = mesh.triangles.size();
    if (nt == 0) return GeomStatus::Ok;
    const std::vector<EdgeRec> e = edgeRecords(mesh);
    // Neighbours across manifold edges: for each triangle the other triangle
    // of each of its edges shared by exactly two, and whether both run that
    // edge the same way (then one of them must turn over).
    struct Link {
        std::uint32_t tri, other;
        std::uint8_t sameWay;
    };
    std::vector<Link> links;
    for (std::size_t i = 0; i < e.size();) {
        std::size_t j = i;
        while (j < e.size() && e[j].key == e[i].key) ++j;
        // The triangle test keeps a degenerate triangle that uses one edge twice from becoming its
        // own neighbour.
        if (j - i == 2 && e[i].tri != e[i + 1].tri) {
            const std::uint8_t same = e[i].forward == e[i + 1].forward ? 1 : 0;
            links.push_back({e[i].tri, e[i + 1].tri, same});
            links.push_back({e[i + 1].tri, e[i].tri, same});
        }
        i = j;
    }
    // Builds a flat neighbour table: the links of t occupy start[t] up to, not including, start[t
    // + 1]. Triangles with 2, 0 and 3 links give starts 0, 2, 2, 5.
    std::vector<std::uint32_t> start(nt + 1, 0);
    for (const Link& l : links) ++start[l.tri + 1];
    for (std::size_t t = 0; t < nt; ++t) start[t + 1] += start[t];
    std::vector<std::uint32_t> adj(links.size());
    std::vector<std::uint8_t> sameWay(links.size());
    {
        // A moving copy of the starts, because start itself is still needed to bound the ranges in
        // the flood.
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (const Link& l : links) {
            const std::uint32_t k = fill[l.tri]++;
            adj[k] = l.other;
            sameWay[k] = l.sameWay;
        }
    }
    // -1 is not reached yet, 0 keeps the winding, 1 turns the triangle over.
    std::vector<std::int8_t> flip(nt, -1);
    std::vector<std::uint32_t> comp(nt, 0), stack;
    std::uint32_t nComp = 0;
    // Each unreached triangle opens a new piece and keeps its own winding as the reference for
    // that piece. The explicit stack avoids deep recursion on large meshes.
    for (std::size_t seed = 0; seed < nt; ++seed) {
        if (flip[seed] >= 0) continue;
        flip[seed] = 0;
        comp[seed] = nComp;
        stack.push_back(static_cast<std::uint32_t>(seed));
        while (!stack.empty()) {
            const std::uint32_t t = stack.back();
            stack.pop_back();
            for (std::uint32_t k = start[t]; k < start[t + 1]; ++k) {
                const std::uint32_t n = adj[k];
                // Neighbours that run the edge the same way need opposite flips, others equal
                // ones: a turned triangle (1) with a same-way neighbour (1) leaves that neighbour
                // unturned (0).
                const std::int8_t want = static_cast<std::int8_t>(flip[t] ^ sameWay[k]);
                if (flip[n] < 0) {
                    flip[n] = want;
                    comp[n] = nComp;
                    stack.push_back(n);
                } else if (flip[n] != want) {
                    return GeomStatus::Failed;  // not orientable; mesh untouched
                }
            }
        }
        ++nComp;
    }
    for (std::size_t t = 0; t < nt; ++t)
        if (flip[t]) std::swap(mesh.triangles[t][1], mesh.triangles[t][2]);
    // Outward: each piece with a negative volume is turned over.
    std::vector<double> vol(nComp, 0);
    // Sums six times the signed volume of each piece; only the sign is used. That sign is
    // independent of where the origin lies only for a closed piece.
    for (std::size_t t = 0; t < nt; ++t) {
        const Triangle& tr = mesh.triangles[t];
        vol[comp[t]] += dot(mesh.vertices[tr[0]], cross(mesh.vertices[tr[1]], mesh.vertices[tr[2]]));
    }
    for (std::size_t t = 0; t < nt; ++t)
        if (vol[comp[t]] < 0) std::swap(mesh.triangles[t][1], mesh.triangles[t][2]);
    return GeomStatus::Ok;
}

// Only vertices on boundary edges are merged, so detail finer than tol inside the closed parts of
// the surface survives.
GeomStatus closeGaps(Mesh& mesh, double tol) {
    if (!(tol > 0) || !std::isfinite(tol)) return mesh.isClosed() ? GeomStatus::Ok : GeomStatus::NotClosed;
    const std::vector<EdgeRec> e = edgeRecords(mesh);
    std::vector<std::uint8_t> onBoundary(mesh.vertices.size(), 0);
    for (std::size_t i = 0; i < e.size();) {
        std::size_t j = i;
        while (j < e.size() && e[j].key == e[i].key) ++j;
        if (j - i == 1) {
            // Unpacks the two vertex indices as undirected() stored them.
            onBoundary[e[i].key >> 32] = 1;
            onBoundary[e[i].key & 0xFFFFFFFFu] = 1;
        }
        i = j;
    }
    std::vector<std::uint32_t> ids;
    std::vector<Vec3> pts;
    for (std::uint32_t v = 0; v < mesh.vertices.size(); ++v)
        if (onBoundary[v]) {
            ids.push_back(v);
            pts.push_back(mesh.vertices[v]);
        }
    if (!ids.empty()) {
        std::vector<std::uint32_t> map;
        std::vector<Vec3> kept;
        weldPoints(pts, tol, map, kept);
        // Kept point k is the first boundary vertex that produced it.
        std::vector<std::uint32_t> firstOf(kept.size(), kNone);
        // Translates the weld's own numbering back to mesh indices. If boundary vertices 4, 9 and
        // 12 are collected and 12 merges into 4, map is {0, 1, 0}, firstOf is {4, 9} and vertex 12
        // is sent to 4.
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (firstOf[map[i]] == kNone) firstOf[map[i]] = ids[i];
        std::vector<std::uint32_t> remap(mesh.vertices.size());
        // Starts as the identity so that vertices off the boundary keep their index.
        std::iota(remap.begin(), remap.end(), 0u);
        for (std::size_t i = 0; i < ids.size(); ++i) remap[ids[i]] = firstOf[map[i]];
        for (Triangle& t : mesh.triangles)
            for (std::uint32_t& i : t) i = remap[i];
    }
    // Merging can collapse triangles or lay them on top of each other, so these must go before the
    // closed test.
    removeNoise(mesh);
    return mesh.isClosed() ? GeomStatus::Ok : GeomStatus::NotClosed;
}

std::size_t removeNoise(Mesh& mesh, double areaTol) {
    const std::size_t before = mesh.triangles.size();
    std::vector<Triangle> tris;
    tris.reserve(before);
    for (const Triangle& t : mesh.triangles) {
        // This also guarantees three different corners, which the rotation to the smallest index
        // below relies on to end.
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
        if (areaTol > 0) {
            const Vec3& a = mesh.vertices[t[0]];
            const double ar = 0.5 * length(cross(mesh.vertices[t[1]] - a, mesh.vertices[t[2]] - a));
            if (ar <= areaTol) continue;
        }
        tris.push_back(t);
    }
    // Repeated triangles: canonical rotation (smallest index first) plus winding.
    struct Key {
        Triangle sorted;
        bool even;  // winding of the canonical rotation
        std::uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(tris.size());
    for (std::uint32_t i = 0; i < tris.size(); ++i) {
        // Rotation keeps the winding, so it can be read off the last two corners. {7, 3, 5} turns
        // to {3, 5, 7}, even; {7, 5, 3} turns to {3, 7, 5}, odd. Both then sort to {3, 5, 7} and
        // are recognised as an opposite pair.
        Triangle t = tris[i];
        while (t[0] > t[1] || t[0] > t[2]) t = {t[1], t[2], t[0]};
        const bool even = t[1] < t[2];
        Triangle s = t;
        if (!even) std::swap(s[1], s[2]);
        keys.push_back({s, even, i});
    }
    // The index as second criterion makes the choice of the surviving triangle repeatable.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.sorted < b.sorted || (a.sorted == b.sorted && a.index < b.index);
    });
    std::vector<std::uint8_t> drop(tris.size(), 0);
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        while (j < keys.size() && keys[j].sorted == keys[i].sorted) ++j;
        if (j - i > 1) {
            std::size_t evens = 0, odds = 0;
            for (std::size_t k = i; k < j; ++k) (keys[k].even ? evens : odds)++;
            // Opposite pairs cancel (a fin); of what remains keep one.
            const std::size_t cancel = std::min(evens, odds);
            // Each winding has its own number of triangles to cancel. With three even and one odd,
            // one of each goes as a fin, the second even is kept and the third is dropped as a
            // repeat; with two of each, nothing remains.
            std::size_t dropEven = cancel, dropOdd = cancel;
            bool keptOne = false;
            for (std::size_t k = i; k < j; ++k) {
                std::size_t& budget = keys[k].even ? dropEven : dropOdd;
                if (budget > 0) {
                    --budget;
                    drop[keys[k].index] = 1;
                } else if (keptOne) {
                    drop[keys[k].index] = 1;
                } else {
                    keptOne = true;
                }
            }
        }
        i = j;
    }
    std::vector<Triangle> out;
    // Survivors are copied in input order, since the drop marks are stored by triangle index and
    // not by sorted position.
    out.reserve(tris.size());
    for (std::size_t i = 0; i < tris.size(); ++i)
        if (!drop[i]) out.push_back(tris[i]);
    mesh.triangles.swap(out);
    compactVertices(mesh);
    return before - mesh.triangles.size();
}

}  // namespace kitgeom
