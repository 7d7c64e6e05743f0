// KitStockParts.cpp - connected pieces of a stock (count, split, extract,
// unsplit) and the clash of a posed solid against the stock.
//
// Who calls it: the kit's split calls after a cut that reported a split (only
// for stocks with split detection on), and its clash calls for every pair of
// solids that may touch in a cycle. Components are a union-find over the
// inside samples, a Full brick counting as one node; two inside samples are
// joined when they share an edge of the six tetrahedra of a cube, which is
// exactly when the surface keeps them in one piece.
// It must never read outside the grid and never change the stock while
// counting or splitting it (only unsplit replaces the field).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "KitStock.h"

namespace kitstock {
namespace {

constexpr int kOffsets[7][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct UnionFind {
    std::vector<std::uint32_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
    std::uint32_t find(std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    void unite(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

}  // namespace

std::vector<std::uint32_t> Stock::labelParts(std::vector<std::uint32_t>& base, std::size_t& count,
                                             std::vector<double>* volumes) const {
    count = 0;
    const GridSpec& g = field_.grid();
    const std::uint64_t nb = g.brickCount();
    base.assign(static_cast<std::size_t>(nb), kNone);
    std::uint64_t nodes = 0;
    for (std::uint64_t b = 0; b < nb; ++b) {
        if (field_.isEmpty(b)) continue;
        base[b] = static_cast<std::uint32_t>(nodes);
        nodes += field_.isFull(b) ? 1 : kBrickSamples;
    }
    if (nodes >= kNone) return {};
    UnionFind uf(static_cast<std::size_t>(nodes));
    // Node of an inside sample, kNone for an outside one.
    auto nodeAt = [&](std::int64_t i, std::int64_t j, std::int64_t k) -> std::uint32_t {
        if (i >= g.nx || j >= g.ny || k >= g.nz) return kNone;
        const std::uint64_t b = field_.brickIndex(static_cast<std::uint32_t>(i / kBrick), static_cast<std::uint32_t>(j / kBrick),
                                                  static_cast<std::uint32_t>(k / kBrick));
        if (base[b] == kNone) return kNone;
        if (field_.isFull(b)) return base[b];
        const int l = Field::localIndex(int(i % kBrick), int(j % kBrick), int(k % kBrick));
        return field_.brick(b)->q[l] < 0 ? base[b] + l : kNone;
    };
    for (std::uint32_t bk = 0; bk < g.bz(); ++bk)
        for (std::uint32_t bj = 0; bj < g.by(); ++bj)
            for (std::uint32_t bi = 0; bi < g.bx(); ++bi) {
                const std::uint64_t b = field_.brickIndex(bi, bj, bk);
                if (base[b] == kNone) continue;
                const std::int64_t gi = std::int64_t{bi} * kBrick, gj = std::int64_t{bj} * kBrick,
                                   gk = std::int64_t{bk} * kBrick;
                if (field_.isFull(b)) {
                    bool mixedNeighbour = false;
                    for (const auto& o : kOffsets) {
                        const std::uint32_t x = bi + o[0], y = bj + o[1], z = bk + o[2];
                        if (x >= g.bx() || y >= g.by() || z >= g.bz()) continue;
                        const std::uint64_t n = field_.brickIndex(x, y, z);
                        if (field_.isFull(n)) uf.unite(base[b], base[n]);
                        else if (!field_.isEmpty(n)) mixedNeighbour = true;
                    }
                    if (!mixedNeighbour) continue;
                    for (int lk = 0; lk < kBrick; ++lk)
                        for (int lj = 0; lj < kBrick; ++lj)
                            for (int li = 0; li < kBrick; ++li) {
                                if (li != kBrick - 1 && lj != kBrick - 1 && lk != kBrick - 1) continue;
                                for (const auto& o : kOffsets) {
                                    const std::uint32_t n = nodeAt(gi + li + o[0], gj + lj + o[1], gk + lk + o[2]);
                                    if (n != kNone) uf.unite(base[b], n);
                                }
                            }
                    continue;
                }
                const Field::Brick* br = field_.brick(b);
                for (int lk = 0; lk < kBrick; ++lk)
                    for (int lj = 0; lj < kBrick; ++lj)
                        for (int li = 0; li < kBrick; ++li) {
                            const int l = Field::localIndex(li, lj, lk);
                            if (br->q[l] >= 0) continue;
                            for (const auto& o : kOffsets) {
                                const std::uint32_t n = nodeAt(gi + li + o[0], gj + lj + o[1], gk + lk + o[2]);
                                if (n != kNone) uf.unite(base[b] + l, n);
                            }
                        }
            }
    // Component ids in node order.
    std::vector<std::uint32_t> label(static_cast<std::size_t>(nodes), kNone);
    std::vector<std::uint32_t> rootId(static_cast<std::size_t>(nodes), kNone);
    const double qPerCell = kQMax / kBandCells;
    if (volumes) volumes->clear();
    for (std::uint64_t b = 0; b < nb; ++b) {
        if (base[b] == kNone) continue;
        const bool full = field_.isFull(b);
        const Field::Brick* br = field_.brick(b);
        for (int l = 0; l < (full ? 1 : kBrickSamples); ++l) {
            if (!full && br->q[l] >= 0) continue;
            const std::uint32_t node = base[b] + l;
            const std::uint32_t r = uf.find(node);
            if (rootId[r] == kNone) {
                rootId[r] = static_cast<std::uint32_t>(count++);
                if (volumes) volumes->push_back(0);
            }
            label[node] = rootId[r];
            if (volumes) (*volumes)[rootId[r]] += full ? kBrickSamples : fillFraction(br->q[l], qPerCell);
        }
    }
    return label;
}

std::size_t Stock::partCount() const {
    if (!valid()) return 0;
    std::vector<std::uint32_t> base;
    std::size_t count = 0;
    labelParts(base, count, nullptr);
    return count;
}

std::vector<Stock> Stock::split() const {
    std::vector<Stock> parts;
    if (!valid()) return parts;
    std::vector<std::uint32_t> base;
    std::size_t count = 0;
    std::vector<double> volumes;
    const std::vector<std::uint32_t> label = labelParts(base, count, &volumes);
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return volumes[a] > volumes[b]; });
    const GridSpec& g = field_.grid();
    auto labelAt = [&](std::int64_t i, std::int64_t j, std::int64_t k) -> std::uint32_t {
        if (i < 0 || j < 0 || k < 0 || i >= g.nx || j >= g.ny || k >= g.nz) return kNone;
        const std::uint64_t b = field_.brickIndex(static_cast<std::uint32_t>(i / kBrick), static_cast<std::uint32_t>(j / kBrick),
                                                  static_cast<std::uint32_t>(k / kBrick));
        if (base[b] == kNone) return kNone;
        if (field_.isFull(b)) return label[base[b]];
        const int l = Field::localIndex(int(i % kBrick), int(j % kBrick), int(k % kBrick));
        return field_.brick(b)->q[l] < 0 ? label[base[b] + l] : kNone;
    };
    for (std::uint32_t c : order) {
        Field f(g);
        Field::Brick data;
        for (std::uint32_t bk = 0; bk < g.bz(); ++bk)
            for (std::uint32_t bj = 0; bj < g.by(); ++bj)
                for (std::uint32_t bi = 0; bi < g.bx(); ++bi) {
                    const std::uint64_t b = field_.brickIndex(bi, bj, bk);
                    if (base[b] == kNone) continue;
                    if (field_.isFull(b)) {
                        if (label[base[b]] == c) f.setFull(b);
                        continue;
                    }
                    const Field::Brick* br = field_.brick(b);
                    for (int lk = 0; lk < kBrick; ++lk)
                        for (int lj = 0; lj < kBrick; ++lj)
                            for (int li = 0; li < kBrick; ++li) {
                                const int l = Field::localIndex(li, lj, lk);
                                const std::int8_t q = br->q[l];
                                bool keep;
                                if (q < 0) {
                                    keep = label[base[b] + l] == c;
                                } else {
                                    // An outside sample near the surface is kept when
                                    // it neighbours an inside sample of this piece.
                                    keep = false;
                                    if (q < kQMax) {
                                        const std::int64_t i = std::int64_t{bi} * kBrick + li, j = std::int64_t{bj} * kBrick + lj,
                                                           k = std::int64_t{bk} * kBrick + lk;
                                        for (int n = 0; n < 27 && !keep; ++n)
                                            if (n != 13 && labelAt(i + n % 3 - 1, j + (n / 3) % 3 - 1, k + n / 9 - 1) == c)
                                                keep = true;
                                    }
                                }
                                data.q[l] = keep ? q : static_cast<std::int8_t>(kQMax);
                                data.mat[l] = keep ? br->mat[l] : 0;
                            }
                    f.store(b, data);
                }
        Stock part(std::move(f));
        part.palette_ = palette_;
        part.splitDetection_ = splitDetection_;
        parts.push_back(std::move(part));
    }
    return parts;
}

Stock Stock::extractPart(std::size_t k) const {
    std::vector<Stock> parts = split();
    if (k >= parts.size()) return Stock{};
    return std::move(parts[k]);
}

StockStatus Stock::unsplit(std::span<const Stock* const> parts) {
    const GridSpec g = field_.grid();
    for (const Stock* p : parts)
        if (!p || !(p->field_.grid() == g)) return StockStatus::Mismatch;
    if (!valid()) return StockStatus::NoStock;
    Field f(g);
    Field::Brick data;
    for (std::uint64_t b = 0; b < g.brickCount(); ++b) {
        bool full = false, any = false;
        for (const Stock* p : parts) {
            full = full || p->field_.isFull(b);
            any = any || !p->field_.isEmpty(b);
        }
        if (full) {
            f.setFull(b);
            continue;
        }
        if (!any) continue;
        data.q.fill(static_cast<std::int8_t>(kQMax));
        data.mat.fill(0);
        for (const Stock* p : parts) {
            const Field::Brick* br = p->field_.brick(b);
            if (!br) continue;
            for (int l = 0; l < kBrickSamples; ++l)
                if (br->q[l] < data.q[l]) {
                    data.q[l] = br->q[l];
                    data.mat[l] = br->mat[l];
                }
        }
        f.store(b, data);
    }
    field_ = std::move(f);
    markAllDirty();
    return StockStatus::Ok;
}

// ------------------------------------------------------------------ clash --

bool Stock::clash(const kitgeom::MeshTree& solid, const Transform& pose, double tolerance) const {
    return clashWithin(solid, pose, tolerance, field_.materialBounds());
}

double Stock::clashTolerance(double tolerance) const {
    // One quantisation step more: the field stores a distance of zero as one
    // step, so a solid resting on a face reads that far from it.
    return std::clamp(std::isfinite(tolerance) ? tolerance : 0.0, 0.0, field_.band() - field_.grid().cell) +
           field_.distanceOf(1);
}

bool Stock::clashesAt(const Vec3& p, double tolerance) const {
    return valid() && kitgeom::isFinite(p) && field_.sample(p) <= clashTolerance(tolerance);
}

bool Stock::clashWithin(const kitgeom::MeshTree& solid, const Transform& pose, double tolerance, const Aabb& mb,
                        Vec3* witness) const {
    if (!valid() || solid.empty() || !solid.mesh()) return false;
    const double h = field_.grid().cell;
    const double tol = clashTolerance(tolerance);
    if (mb.empty() || !solid.bounds().transformed(pose).overlaps(mb, tol)) return false;
    const Mesh& m = *solid.mesh();
    for (const kitgeom::Triangle& t : m.triangles) {
        const Vec3 a = pose.applyPoint(m.vertices[t[0]]), b = pose.applyPoint(m.vertices[t[1]]),
                   c = pose.applyPoint(m.vertices[t[2]]);
        Aabb tb;
        tb.extend(a);
        tb.extend(b);
        tb.extend(c);
        if (!tb.overlaps(mb, tol)) continue;
        const double edge = std::fmax(kitgeom::length(b - a), std::fmax(kitgeom::length(c - a), kitgeom::length(c - b)));
        const int n = static_cast<int>(std::clamp(std::ceil(edge / h), 1.0, 4096.0));
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j <= n - i; ++j) {
                const Vec3 p = a + (b - a) * (double(i) / n) + (c - a) * (double(j) / n);
                if (field_.sample(p) > tol) continue;
                if (witness) *witness = p;
                return true;
            }
    }
    // The solid may hold the whole stock without touching its surface.
    if (solid.closed()) {
        const GridSpec& g = field_.grid();
        for (std::uint64_t b = 0; b < g.brickCount(); ++b) {
            if (field_.isEmpty(b)) continue;
            const std::uint32_t bi = static_cast<std::uint32_t>(b % g.bx()), bj = static_cast<std::uint32_t>((b / g.bx()) % g.by()),
                                bk = static_cast<std::uint32_t>(b / (std::uint64_t{g.bx()} * g.by()));
            const Field::Brick* br = field_.brick(b);
            for (int l = 0; l < kBrickSamples; ++l) {
                if (br && br->q[l] >= 0) continue;
                const Vec3 p = g.samplePos(std::int64_t{bi} * kBrick + l % kBrick, std::int64_t{bj} * kBrick + (l / kBrick) % kBrick,
                                           std::int64_t{bk} * kBrick + l / (kBrick * kBrick));
                return kitgeom::containsPoint(kitgeom::PosedTree{&solid, pose}, p);
            }
        }
    }
    return false;
}

SweptClash Stock::clashSwept(const kitgeom::MeshTree& solid, const PoseFn& pose, double tolerance,
                             std::uint32_t maxSubSteps, const Aabb* materialBounds) const {
    SweptClash r;
    if (!valid() || !pose || solid.empty()) return r;
    const Aabb mb = materialBounds ? *materialBounds : field_.materialBounds();
    if (mb.empty()) return r;
    const Aabb lb = solid.bounds();
    double path = 0, stepMax = 0;
    Transform prev = pose(0);
    Aabb swept = lb.transformed(prev);
    for (int j = 1; j <= 16; ++j) {
        const Transform cur = pose(j / 16.0);
        double worst = 0;
        for (int c = 0; c < 8; ++c) {
            const Vec3 p{c & 1 ? lb.max.x : lb.min.x, c & 2 ? lb.max.y : lb.min.y, c & 4 ? lb.max.z : lb.min.z};
            worst = std::fmax(worst, kitgeom::length(cur.applyPoint(p) - prev.applyPoint(p)));
        }
        path += worst;
        stepMax = std::fmax(stepMax, worst);
        swept.extend(lb.transformed(cur));
        prev = cur;
    }
    if (!std::isfinite(path)) return r;
    // Between two of those poses a point moves at most stepMax.
    const double gap = (std::isfinite(tolerance) ? std::fmax(tolerance, 0.0) : 0.0) + stepMax;
    if (!swept.overlaps(mb, gap)) return r;
    const auto n = static_cast<std::uint32_t>(
        std::clamp(std::ceil(path / field_.grid().cell), 1.0, double(std::max<std::uint32_t>(1, maxSubSteps))));
    for (std::uint32_t i = 0; i <= n; ++i) {
        const double s = double(i) / n;
        Vec3 witness{std::numeric_limits<double>::quiet_NaN(), 0, 0};
        if (clashWithin(solid, pose(s), tolerance, mb, i == n ? &witness : nullptr)) {
            if (!r.clash) r.firstS = s;
            r.clash = true;
            if (i == n) {
                r.atEnd = true;
                r.witnessed = kitgeom::isFinite(witness);
                if (r.witnessed) r.witness = witness;
            }
            else i = n - 1;  // the end pose is still evaluated
        }
    }
    return r;
}

}  // namespace kitstock
