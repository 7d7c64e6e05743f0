// KitStockMake.cpp - making a stock's field: the grid for a material box,
// and the distance samples of a box, a cylinder, a closed mesh or an
// extrusion.
//
// Who calls it: the kit's stock creation calls (load time, stock rebuilds
// when the PLC asks for one, loading STL stocks), and the polygon tools made
// from solids. Never per cycle.
// It must never allocate a grid beyond the memory cap (checked before any
// allocation) and never accept a size that is 0, negative, NaN or infinite.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "KitStock.h"

namespace kitstock {
namespace {

constexpr std::uint32_t kMaxSamplesPerAxis = 1u << 20;

// Fills every brick from an exact (1-Lipschitz) signed distance; bricks whose
// centre is farther than their half-diagonal plus the band are uniform.
void fillAnalytic(Field& f, const std::function<double(const Vec3&)>& sdf) {
    const GridSpec& g = f.grid();
    const double half = 0.5 * (kBrick - 1);
    const double radius = half * std::sqrt(3.0) * g.cell;
    Field::Brick br;
    for (std::uint32_t bk = 0; bk < g.bz(); ++bk)
        for (std::uint32_t bj = 0; bj < g.by(); ++bj)
            for (std::uint32_t bi = 0; bi < g.bx(); ++bi) {
                const std::uint64_t b = f.brickIndex(bi, bj, bk);
                const Vec3 c{g.origin.x + (bi * kBrick + half) * g.cell, g.origin.y + (bj * kBrick + half) * g.cell,
                             g.origin.z + (bk * kBrick + half) * g.cell};
                const double dc = sdf(c);
                if (dc - radius >= f.band()) continue;  // stays Empty
                if (dc + radius <= -f.band()) {
                    f.setFull(b);
                    continue;
                }
                br.mat.fill(0);
                for (int lk = 0; lk < kBrick; ++lk)
                    for (int lj = 0; lj < kBrick; ++lj)
                        for (int li = 0; li < kBrick; ++li)
                            br.q[Field::localIndex(li, lj, lk)] = f.quantise(sdf(
                                g.samplePos(bi * kBrick + li, bj * kBrick + lj, bk * kBrick + lk)));
                f.store(b, br);
            }
}

double sdBox(const Vec3& p, const Aabb& box) {
    const Vec3 c = box.center(), h = box.size() * 0.5;
    const Vec3 q{std::fabs(p.x - c.x) - h.x, std::fabs(p.y - c.y) - h.y, std::fabs(p.z - c.z) - h.z};
    const Vec3 qp{std::fmax(q.x, 0.0), std::fmax(q.y, 0.0), std::fmax(q.z, 0.0)};
    return kitgeom::length(qp) + std::fmin(std::fmax(q.x, std::fmax(q.y, q.z)), 0.0);
}

// Closest distance from p to the triangle (a, b, c).
double pointTriangleDistance(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    using kitgeom::dot;
    const Vec3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return kitgeom::length(ap);
    const Vec3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return kitgeom::length(bp);
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return kitgeom::length(p - (a + ab * (d1 / (d1 - d3))));
    const Vec3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return kitgeom::length(cp);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return kitgeom::length(p - (a + ac * (d2 / (d2 - d6))));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        return kitgeom::length(p - (b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)))));
    const double denom = 1.0 / (va + vb + vc);
    return kitgeom::length(p - (a + ab * (vb * denom) + ac * (vc * denom)));
}

}  // namespace

const char* stockStatusText(StockStatus s) {
    switch (s) {
        case StockStatus::Ok: return "ok";
        case StockStatus::BadSize: return "stock size is 0, negative or not a number";
        case StockStatus::BadCell: return "cell size is 0, negative or not a number";
        case StockStatus::TooLarge: return "stock grid would exceed the memory cap";
        case StockStatus::BadMesh: return "stock mesh is empty, invalid or not closed";
        case StockStatus::Corrupt: return "stored stock field is corrupt";
        case StockStatus::Mismatch: return "stock parts do not share one grid";
        case StockStatus::NoStock: return "stock holds no material";
    }
    return "unknown stock status";
}

StockStatus Stock::makeGrid(const Aabb& m, const StockOptions& opt, GridSpec& out) {
    out = GridSpec{};
    if (!(std::isfinite(opt.cellMm) && opt.cellMm > 0)) return StockStatus::BadCell;
    if (!kitgeom::isFinite(m.min) || !kitgeom::isFinite(m.max) || m.empty()) return StockStatus::BadSize;
    const Vec3 size = m.max - m.min;
    if (!(size.x > 0 && size.y > 0 && size.z > 0)) return StockStatus::BadSize;
    GridSpec g;
    g.cell = opt.cellMm;
    const double margin = g.band() + g.cell;
    // The material's lower faces lie half-way between two samples: a face
    // there is held at its true position (its samples half a cell either
    // side, never rounded onto one) and each sample's fill
    // fraction is exact, so a box whose sizes are whole cells holds its exact
    // volume.
    const double lead = margin + 0.5 * g.cell;
    g.origin = m.min - Vec3{lead, lead, lead};
    std::uint32_t n[3];
    for (int a = 0; a < 3; ++a) {
        const double cells = std::ceil((size[a] + 2 * margin) / g.cell + 0.5) + 1;
        if (!(cells < kMaxSamplesPerAxis)) return StockStatus::TooLarge;
        n[a] = (static_cast<std::uint32_t>(cells) + kBrick - 1) / kBrick * kBrick;
    }
    g.nx = n[0];
    g.ny = n[1];
    g.nz = n[2];
    if (worstCaseBytes(g) > opt.memoryCapBytes) return StockStatus::TooLarge;
    out = g;
    return StockStatus::Ok;
}

StockStatus Stock::makeBox(const Aabb& bounds, const StockOptions& opt, Stock& out) {
    out = Stock{};
    GridSpec g;
    if (StockStatus st = makeGrid(bounds, opt, g); st != StockStatus::Ok) return st;
    Field f(g);
    fillAnalytic(f, [&](const Vec3& p) { return sdBox(p, bounds); });
    out = Stock(std::move(f));
    return StockStatus::Ok;
}

StockStatus Stock::makeCylinder(double radius, double height, double cx, double cy, const StockOptions& opt,
                                Stock& out) {
    out = Stock{};
    if (!(std::isfinite(radius) && radius > 0 && std::isfinite(height) && height > 0 && std::isfinite(cx) &&
          std::isfinite(cy)))
        return StockStatus::BadSize;
    const Aabb box = Aabb::of({cx - radius, cy - radius, 0}, {cx + radius, cy + radius, height});
    GridSpec g;
    if (StockStatus st = makeGrid(box, opt, g); st != StockStatus::Ok) return st;
    Field f(g);
    fillAnalytic(f, [&](const Vec3& p) {
        const double dr = std::sqrt((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy)) - radius;
        const double dz = std::fabs(p.z - height * 0.5) - height * 0.5;
        const double ox = std::fmax(dr, 0.0), oz = std::fmax(dz, 0.0);
        return std::sqrt(ox * ox + oz * oz) + std::fmin(std::fmax(dr, dz), 0.0);
    });
    out = Stock(std::move(f));
    return StockStatus::Ok;
}

StockStatus Stock::makeFromMesh(const Mesh& mesh, const StockOptions& opt, Stock& out) {
    out = Stock{};
    if (mesh.empty() || !mesh.isValid() || !mesh.isClosed()) return StockStatus::BadMesh;
    GridSpec g;
    if (StockStatus st = makeGrid(mesh.bounds(), opt, g); st != StockStatus::Ok) return st;
    const std::size_t nx = g.nx, ny = g.ny, nz = g.nz;
    const double h = g.cell, band = g.band();
    // Unsigned distance within the band, as quantised magnitudes (127 = far).
    std::vector<std::uint8_t> mag(nx * ny * nz, kQMax);
    auto idx = [&](std::size_t i, std::size_t j, std::size_t k) { return (k * ny + j) * nx + i; };
    auto toIndex = [&](double v, int axis, bool up) {
        const double u = (v - g.origin[axis]) / h;
        const double r = up ? std::ceil(u) : std::floor(u);
        const double limit = static_cast<double>((axis == 0 ? nx : axis == 1 ? ny : nz) - 1);
        return static_cast<std::size_t>(std::clamp(r, 0.0, limit));
    };
    // Sign by the parity of crossings of a ray along +z per column; the ray
    // is moved off the grid column by a tiny irrational offset so it passes
    // no vertex or edge of a mesh built on grid positions.
    const double jx = h * 1.2345678e-6 * 0.7548776662, jy = h * 1.2345678e-6 * 0.5698402910;
    struct Hit {
        std::uint64_t column;
        double z;
    };
    std::vector<Hit> hits;
    for (const kitgeom::Triangle& t : mesh.triangles) {
        const Vec3 a = mesh.vertices[t[0]], b = mesh.vertices[t[1]], c = mesh.vertices[t[2]];
        Aabb tb;
        tb.extend(a);
        tb.extend(b);
        tb.extend(c);
        const std::size_t i0 = toIndex(tb.min.x - band, 0, false), i1 = toIndex(tb.max.x + band, 0, true);
        const std::size_t j0 = toIndex(tb.min.y - band, 1, false), j1 = toIndex(tb.max.y + band, 1, true);
        const std::size_t k0 = toIndex(tb.min.z - band, 2, false), k1 = toIndex(tb.max.z + band, 2, true);
        for (std::size_t k = k0; k <= k1; ++k)
            for (std::size_t j = j0; j <= j1; ++j)
                for (std::size_t i = i0; i <= i1; ++i) {
                    const double d = pointTriangleDistance(g.samplePos(i, j, k), a, b, c);
                    if (d >= band) continue;
                    const auto m = static_cast<std::uint8_t>(std::min<long>(kQMax, std::lround(d * kQMax / band)));
                    std::uint8_t& cell = mag[idx(i, j, k)];
                    if (m < cell) cell = m;
                }
        // Column crossings.
        const double ax = a.x, ay = a.y, bxv = b.x, byv = b.y, cxv = c.x, cyv = c.y;
        const double area = (bxv - ax) * (cyv - ay) - (cxv - ax) * (byv - ay);
        if (area == 0) continue;
        const std::size_t ci0 = toIndex(tb.min.x, 0, false), ci1 = toIndex(tb.max.x, 0, true);
        const std::size_t cj0 = toIndex(tb.min.y, 1, false), cj1 = toIndex(tb.max.y, 1, true);
        for (std::size_t j = cj0; j <= cj1; ++j)
            for (std::size_t i = ci0; i <= ci1; ++i) {
                const double px = g.origin.x + i * h + jx, py = g.origin.y + j * h + jy;
                const double w0 = (bxv - px) * (cyv - py) - (cxv - px) * (byv - py);
                const double w1 = (cxv - px) * (ay - py) - (ax - px) * (cyv - py);
                const double w2 = (ax - px) * (byv - py) - (bxv - px) * (ay - py);
                const bool in = area > 0 ? (w0 >= 0 && w1 >= 0 && w2 >= 0) : (w0 <= 0 && w1 <= 0 && w2 <= 0);
                if (!in) continue;
                const double z = (w0 * a.z + w1 * b.z + w2 * c.z) / area;
                hits.push_back({std::uint64_t{j} * nx + i, z});
            }
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
        return x.column != y.column ? x.column < y.column : x.z < y.z;
    });
    Field f(g);
    // Build brick by brick from the dense magnitudes and the column parity.
    std::vector<std::int8_t> signedQ(nx * ny * nz, static_cast<std::int8_t>(kQMax));
    std::size_t h0 = 0;
    for (std::size_t col = 0; col < nx * ny; ++col) {
        std::size_t h1 = h0;
        while (h1 < hits.size() && hits[h1].column == col) ++h1;
        // An odd count (a ray grazing an edge) drops its last crossing.
        const std::size_t end = ((h1 - h0) % 2) ? h1 - 1 : h1;
        const std::size_t i = col % nx, j = col / nx;
        std::size_t p = h0;
        for (std::size_t k = 0; k < nz; ++k) {
            const double z = g.origin.z + k * h;
            while (p < end && hits[p].z < z) ++p;
            const bool inside = ((p - h0) % 2) == 1;
            const std::uint8_t m = mag[idx(i, j, k)];
            const int v = inside ? -std::max<int>(m, 1) : std::max<int>(m, 1);
            signedQ[idx(i, j, k)] = static_cast<std::int8_t>(v);
        }
        h0 = h1;
    }
    Field::Brick br;
    br.mat.fill(0);
    for (std::uint32_t bk = 0; bk < g.bz(); ++bk)
        for (std::uint32_t bj = 0; bj < g.by(); ++bj)
            for (std::uint32_t bi = 0; bi < g.bx(); ++bi) {
                for (int lk = 0; lk < kBrick; ++lk)
                    for (int lj = 0; lj < kBrick; ++lj)
                        for (int li = 0; li < kBrick; ++li)
                            br.q[Field::localIndex(li, lj, lk)] =
                                signedQ[idx(bi * kBrick + li, bj * kBrick + lj, bk * kBrick + lk)];
                f.store(f.brickIndex(bi, bj, bk), br);
            }
    out = Stock(std::move(f));
    return StockStatus::Ok;
}

StockStatus Stock::makeExtrusion(const kitgeom::Profile& profile, const Vec3& extrusion, const Vec3& u,
                                 const Vec3& v, const Vec3& origin, const StockOptions& opt, Stock& out) {
    out = Stock{};
    if (!(std::isfinite(opt.cellMm) && opt.cellMm > 0)) return StockStatus::BadCell;
    auto mesh = kitgeom::makeExtruded(profile, extrusion, u, v, origin, opt.cellMm * 0.25);
    if (!mesh) return StockStatus::BadSize;
    return makeFromMesh(*mesh, opt, out);
}

}  // namespace kitstock
