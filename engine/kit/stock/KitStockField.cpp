// KitStockField.cpp - the brick-sparse distance grid under a stock: brick
// storage, quantisation, sample access, trilinear lookup and volume.
//
// Who calls it: the stock model on every cut, re-mesh and clash query (the
// access functions are the innermost loops); creation and storing at load
// time. It must never index outside the grid (every access is clipped or
// asserted) and never hold a pointer into the brick pool across a call that
// may grow it (materialise, store).
#include "KitStockField.h"

#include <algorithm>
#include <limits>
#include <cassert>
#include <cmath>

namespace kitstock {

// Upper estimate for a grid in which every brick has its own samples in the pool and nothing is
// saved by the uniform markers.
std::uint64_t worstCaseBytes(const GridSpec& g) {
    return g.brickCount() * (sizeof(Field::Brick) + sizeof(std::uint32_t) + 8);
}

// Share of a sample's cell that is filled, taken as linear in the distance: q = 0 gives 0.5, half
// a cell inside (q = -qPerCell / 2) gives 1, half a cell outside gives 0, and anything beyond is
// clamped.
double fillFraction(std::int8_t q, double qPerCell) {
    const double f = 0.5 - static_cast<double>(q) / qPerCell;
    return f <= 0 ? 0.0 : (f >= 1 ? 1.0 : f);
}

// Starts with every slot marked empty and no brick in the pool, so an untouched region costs one
// slot entry per brick.
Field::Field(const GridSpec& g) : g_(g), slots_(static_cast<std::size_t>(g.brickCount()), kEmpty) {}

// Scales a distance so that the band maps to kQMax steps; negative means inside the material.
std::int8_t Field::quantise(double d) const {
    const double s = d * (kQMax / band());
    if (!(s < kQMax)) return static_cast<std::int8_t>(kQMax);  // also NaN: outside
    if (s <= -kQMax) return static_cast<std::int8_t>(-kQMax);
    // The cast truncates toward zero, so half a step is added away from zero first: 2.5 becomes 3,
    // -2.5 becomes -3, while 0.3 gives 0 and is turned into 1 below.
    const int r = static_cast<int>(s < 0 ? s - 0.5 : s + 0.5);  // round half away from zero
    // Within half a step of zero the sign is kept: a sample just inside the
    // material stays inside (a zero distance is stored as +1, invariant 2).
    if (r == 0) return static_cast<std::int8_t>(s < 0 ? -1 : 1);
    return static_cast<std::int8_t>(r);
}

// Gives brick b its own writable samples and returns them. Slot values below kFull are pool
// indices, the rest are markers, so a brick that already has storage is returned unchanged.
Field::Brick& Field::materialise(std::uint64_t b) {
    const std::uint32_t s = slots_[b];
    if (s < kFull) return pool_[s];
    // The new samples repeat what the marker stood for, so readers see the same distances before
    // and after.
    const std::int8_t fill = static_cast<std::int8_t>(s == kFull ? -kQMax : kQMax);
    std::uint32_t idx;
    if (!free_.empty()) {
        idx = free_.back();
        free_.pop_back();
    } else {
        idx = static_cast<std::uint32_t>(pool_.size());
        pool_.emplace_back();
    }
    // The reference is taken only after emplace_back, which may move the whole pool. A recycled
    // brick still holds its former samples, hence both fills.
    Brick& br = pool_[idx];
    br.q.fill(fill);
    br.mat.fill(0);
    slots_[b] = idx;
    return br;
}

void Field::setEmpty(std::uint64_t b) {
    const std::uint32_t s = slots_[b];
    // Only a real pool index goes on the free list. Calling this again on the same brick finds a
    // marker and adds nothing, so an index is not released twice.
    if (s < kFull) free_.push_back(s);
    slots_[b] = kEmpty;
}

void Field::setFull(std::uint64_t b) {
    const std::uint32_t s = slots_[b];
    if (s < kFull) free_.push_back(s);
    slots_[b] = kFull;
}

// Writes a whole brick, folding a uniform one back into a marker so that equal content ends up in
// the same form.
void Field::store(std::uint64_t b, const Brick& data) {
    bool allOut = true, allIn = true, mat0 = true;
    for (int i = 0; i < kBrickSamples; ++i) {
        allOut = allOut && data.q[i] == kQMax;
        allIn = allIn && data.q[i] == -kQMax;
        mat0 = mat0 && data.mat[i] == 0;
    }
    if (allOut) return setEmpty(b);
    // A full marker reads back as material 0, so a solid brick with any other material must keep
    // its samples.
    if (allIn && mat0) return setFull(b);
    materialise(b) = data;
}

// Division picks the brick and the remainder the sample in it; if kBrick were 8, i = 19 would be
// sample 3 of brick 2. Uniform bricks are answered without touching the pool.
std::int8_t Field::q(std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
    assert(i < g_.nx && j < g_.ny && k < g_.nz);
    const std::uint32_t s = slots_[brickIndex(i / kBrick, j / kBrick, k / kBrick)];
    if (s == kEmpty) return kQMax;
    if (s == kFull) return -kQMax;
    return pool_[s].q[localIndex(i % kBrick, j % kBrick, k % kBrick)];
}

std::uint8_t Field::material(std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
    const std::uint32_t s = slots_[brickIndex(i / kBrick, j / kBrick, k / kBrick)];
    if (s >= kFull) return 0;
    return pool_[s].mat[localIndex(i % kBrick, j % kBrick, k % kBrick)];
}

// Takes signed indices so that a neighbour at -1 can be asked for; everything beyond the grid
// counts as fully outside.
std::int8_t Field::qOrOutside(std::int64_t i, std::int64_t j, std::int64_t k) const {
    if (i < 0 || j < 0 || k < 0 || i >= g_.nx || j >= g_.ny || k >= g_.nz) return kQMax;
    return q(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k));
}

double Field::sample(const Vec3& p) const {
    if (g_.cell <= 0 || !kitgeom::isFinite(p)) return band();
    const double ux = (p.x - g_.origin.x) / g_.cell, uy = (p.y - g_.origin.y) / g_.cell,
                 uz = (p.z - g_.origin.z) / g_.cell;
    // The upper limit leaves room for the i + 1 corners read below, and the negated test also
    // rejects NaN.
    if (!(ux >= 0 && uy >= 0 && uz >= 0 && ux < g_.nx - 1 && uy < g_.ny - 1 && uz < g_.nz - 1)) return band();
    const auto i = static_cast<std::uint32_t>(ux), j = static_cast<std::uint32_t>(uy),
               k = static_cast<std::uint32_t>(uz);
    const double fx = ux - i, fy = uy - j, fz = uz - k;
    // Quick answer inside a uniform brick.
    if (i % kBrick < kBrick - 1 && j % kBrick < kBrick - 1 && k % kBrick < kBrick - 1) {
        const std::uint32_t s = slots_[brickIndex(i / kBrick, j / kBrick, k / kBrick)];
        if (s == kEmpty) return band();
        if (s == kFull) return -band();
    }
    double c[8];
    // Bits 0, 1 and 2 of n step along x, y and z: n = 5 reads corner (i + 1, j, k + 1).
    for (int n = 0; n < 8; ++n) c[n] = q(i + (n & 1), j + ((n >> 1) & 1), k + ((n >> 2) & 1));
    const double x00 = c[0] + (c[1] - c[0]) * fx, x10 = c[2] + (c[3] - c[2]) * fx;
    const double x01 = c[4] + (c[5] - c[4]) * fx, x11 = c[6] + (c[7] - c[6]) * fx;
    const double y0 = x00 + (x10 - x00) * fy, y1 = x01 + (x11 - x01) * fy;
    return (y0 + (y1 - y0) * fz) * (band() / kQMax);
}

// Refines sample() near edges, which trilinear blending rounds off. Each corner extends a plane
// from its own value and slope to p, and the largest is kept. The result never exceeds the plain
// value, and values above `below` skip the extra work.
double Field::sampleSharp(const Vec3& p, double below) const {
    const double t = sample(p);
    if (!(t <= below)) return t;
    const double ux = (p.x - g_.origin.x) / g_.cell, uy = (p.y - g_.origin.y) / g_.cell,
                 uz = (p.z - g_.origin.z) / g_.cell;
    const auto i = static_cast<std::int64_t>(std::floor(ux)), j = static_cast<std::int64_t>(std::floor(uy)),
               k = static_cast<std::int64_t>(std::floor(uz));
    const double unit = band() / kQMax, h = g_.cell;
    auto d = [&](std::int64_t a, std::int64_t b, std::int64_t c) { return qOrOutside(a, b, c) * unit; };
    // The smaller one-sided difference (none across a change of sign of
    // the slope): a sample beside an edge keeps the slope of its own face.
    auto slope = [h](double back, double at, double fwd) {
        // With h = 1, the values 1, 2, 2.5 give slopes 1 and 0.5, so 0.5 is used; 2, 1, 3 give -1
        // and 2, so the slope is 0.
        const double b = (at - back) / h, f = (fwd - at) / h;
        if (b * f <= 0) return 0.0;
        return std::fabs(b) < std::fabs(f) ? b : f;
    };
    double sharp = -std::numeric_limits<double>::infinity();
    for (int n = 0; n < 8; ++n) {
        const std::int64_t a = i + (n & 1), b = j + ((n >> 1) & 1), c = k + ((n >> 2) & 1);
        const double v = d(a, b, c);
        if (std::fabs(v) >= band() - unit) continue;  // clamped: no slope to trust
        Vec3 g{slope(d(a - 1, b, c), v, d(a + 1, b, c)), slope(d(a, b - 1, c), v, d(a, b + 1, c)),
               slope(d(a, b, c - 1), v, d(a, b, c + 1))};
        // Outside the material the distance grows at unit rate.
        const double gl = kitgeom::length(g);
        // The threshold keeps a flat neighbourhood from dividing by zero.
        if (v > 0 && gl > 1e-9) g = g / gl;
        const Vec3 x = g_.samplePos(a, b, c);
        sharp = std::fmax(sharp, v + kitgeom::dot(g, p - x));
    }
    // If all eight corners were clamped, sharp is still minus infinity and the plain value stands.
    return std::isfinite(sharp) ? std::fmin(t, sharp) : t;
}

std::size_t Field::fullBricks() const {
    return static_cast<std::size_t>(std::count(slots_.begin(), slots_.end(), kFull));
}

// Counts capacity, so bricks on the free list are still included.
std::size_t Field::bytesInUse() const {
    return pool_.capacity() * sizeof(Brick) + slots_.capacity() * sizeof(std::uint32_t) +
           free_.capacity() * sizeof(std::uint32_t);
}

// Adds up the filled share of one cell per sample, in cell units, and converts to volume once at
// the end.
double Field::volume() const {
    if (g_.cell <= 0) return 0;
    const double qPerCell = kQMax / kBandCells;
    double cells = 0;
    for (std::uint32_t s : slots_) {
        if (s == kEmpty) continue;
        if (s == kFull) {
            cells += kBrickSamples;
            continue;
        }
        const Brick& br = pool_[s];
        for (int i = 0; i < kBrickSamples; ++i)
            if (br.q[i] < qPerCell * 0.5) cells += fillFraction(br.q[i], qPerCell);
    }
    return cells * g_.cell * g_.cell * g_.cell;
}

// Bounds by whole bricks, so the box can be larger than the material itself. It stays as
// default-constructed when every brick is empty.
Aabb Field::materialBounds() const {
    Aabb box;
    for (std::uint32_t bk = 0; bk < g_.bz(); ++bk)
        for (std::uint32_t bj = 0; bj < g_.by(); ++bj)
            for (std::uint32_t bi = 0; bi < g_.bx(); ++bi) {
                if (isEmpty(brickIndex(bi, bj, bk))) continue;
                box.extend(g_.samplePos(std::int64_t{bi} * kBrick, std::int64_t{bj} * kBrick, std::int64_t{bk} * kBrick));
                // The far corner is the first sample of the next brick, so the cell between the
                // two bricks is covered.
                box.extend(g_.samplePos(std::int64_t{bi} * kBrick + kBrick, std::int64_t{bj} * kBrick + kBrick,
                                        std::int64_t{bk} * kBrick + kBrick));
            }
    return box;
}

bool Field::operator==(const Field& o) const {
    if (!(g_ == o.g_)) return false;
    for (std::uint64_t b = 0; b < slots_.size(); ++b) {
        const std::uint32_t a = slots_[b], c = o.slots_[b];
        // Pool indices may differ between equal fields, so bricks are compared by content. Markers
        // must match exactly: a solid brick held in the pool does not equal a full marker.
        if ((a >= kFull || c >= kFull) ? a != c : !(pool_[a] == o.pool_[c])) return false;
    }
    return true;
}

// Checks the storage rules and the sample rules together; a field without a valid cell size passes
// only if it has no slots.
bool Field::checkInvariants() const {
    if (g_.cell <= 0) return slots_.empty();
    if (g_.nx % kBrick || g_.ny % kBrick || g_.nz % kBrick) return false;
    if (slots_.size() != g_.brickCount()) return false;
    std::vector<std::uint8_t> used(pool_.size(), 0);
    for (std::uint32_t f : free_) {
        if (f >= pool_.size()) return false;
        used[f] = 2;
    }
    for (std::uint32_t s : slots_) {
        if (s >= kFull) continue;
        // A nonzero entry means the brick is on the free list or already belongs to another slot,
        // and a write through one owner would then change the other.
        if (s >= pool_.size() || used[s]) return false;
        used[s] = 1;
        for (std::int8_t v : pool_[s].q)
            if (v == 0 || v < -kQMax) return false;
    }
    // Outermost layer outside (invariant 3): checked on the bricks that touch
    // the grid's faces.
    for (std::uint32_t bk = 0; bk < g_.bz(); ++bk)
        for (std::uint32_t bj = 0; bj < g_.by(); ++bj)
            for (std::uint32_t bi = 0; bi < g_.bx(); ++bi) {
                const bool face = bi == 0 || bj == 0 || bk == 0 || bi == g_.bx() - 1 || bj == g_.by() - 1 ||
                                  bk == g_.bz() - 1;
                if (!face) {
                    // The loop's own increment completes the jump: with 6 bricks in the row, bi =
                    // 1 becomes 4 here and 5 on the next pass.
                    bi = bi == 0 ? 0 : std::max(bi, g_.bx() - 2);  // jump to the far face of this row
                    continue;
                }
                const std::uint64_t b = brickIndex(bi, bj, bk);
                if (isEmpty(b)) continue;
                // A full brick on a face would put inside samples on the outermost layer.
                if (isFull(b)) return false;
                for (int l = 0; l < kBrickSamples; ++l) {
                    const std::uint64_t i = std::uint64_t{bi} * kBrick + l % kBrick,
                                        j = std::uint64_t{bj} * kBrick + (l / kBrick) % kBrick,
                                        k = std::uint64_t{bk} * kBrick + l / (kBrick * kBrick);
                    const bool outer = i == 0 || j == 0 || k == 0 || i == g_.nx - 1 || j == g_.ny - 1 || k == g_.nz - 1;
                    if (outer && pool_[slots_[b]].q[l] < 0) return false;
                }
            }
    return true;
}

}  // namespace kitstock
