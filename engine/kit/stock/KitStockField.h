// KitStockField.h - the volumetric field under a stock: a brick-sparse grid of
// quantised signed distances with a material id per sample.
//
// Who calls it: the stock model (KitStock.h) on every cut, re-mesh, clash and
// split, and the cutting tools made from meshes (their own local field). The
// kit's system layer never touches it directly.
// It must never read outside the grid, never allocate beyond the memory cap
// given when the grid is made, and never throw on bad sizes.
//
// Invariants (numbered for asserts and tests):
//  1. The grid's sample counts nx, ny, nz are whole multiples of kBrick; a
//     brick holds kBrick^3 samples; the samples of one brick are stored
//     x fastest, then y, then z.
//  2. A sample is inside material exactly when its quantised value q < 0.
//     q is in [-kQMax, kQMax] and never 0 (a zero distance is stored as +1),
//     so the surface never passes through a sample; a distance within half a
//     step of zero keeps its sign.
//  3. q = round(d * kQMax / band) with band = kBandCells * cell; distances
//     beyond the band are clamped. Every sample of the outermost layer of
//     the grid is outside (the grid has a margin of band + cell around the
//     material, and cuts only remove material).
//  4. A brick is Empty (every q = +kQMax), Full (every q = -kQMax, material
//     0) or Mixed (stored). A Mixed brick whose samples all become +kQMax is
//     released to Empty by the cut that did it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "KitGeomTypes.h"

namespace kitstock {

using kitgeom::Aabb;
using kitgeom::Vec3;

inline constexpr int kBrick = 8;
inline constexpr int kBrickSamples = kBrick * kBrick * kBrick;
inline constexpr int kQMax = 127;
inline constexpr double kBandCells = 2.0;

struct GridSpec {
    Vec3 origin;            // world position of sample (0, 0, 0)
    double cell = 0;        // sample spacing, mm
    std::uint32_t nx = 0, ny = 0, nz = 0;  // samples per axis (invariant 1)

    std::uint32_t bx() const { return nx / kBrick; }
    std::uint32_t by() const { return ny / kBrick; }
    std::uint32_t bz() const { return nz / kBrick; }
    std::uint64_t brickCount() const { return std::uint64_t{bx()} * by() * bz(); }
    double band() const { return kBandCells * cell; }
    Vec3 samplePos(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return {origin.x + static_cast<double>(i) * cell, origin.y + static_cast<double>(j) * cell,
                origin.z + static_cast<double>(k) * cell};
    }
    bool operator==(const GridSpec& o) const = default;
};

// Bytes a grid can come to when every brick is stored (the memory cap is
// checked against this worst case, so no later cut can exceed it).
std::uint64_t worstCaseBytes(const GridSpec& g);

class Field {
public:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    static constexpr std::uint32_t kFull = 0xFFFFFFFEu;

    struct Brick {
        std::array<std::int8_t, kBrickSamples> q;
        std::array<std::uint8_t, kBrickSamples> mat;
        bool operator==(const Brick& o) const = default;
    };

    Field() = default;
    // Every brick Empty.
    explicit Field(const GridSpec& g);

    const GridSpec& grid() const { return g_; }
    double band() const { return g_.band(); }

    // Quantisation (invariant 3).
    std::int8_t quantise(double d) const;
    double distanceOf(std::int8_t q) const { return q * (band() / kQMax); }

    std::uint64_t brickIndex(std::uint32_t bi, std::uint32_t bj, std::uint32_t bk) const {
        return (std::uint64_t{bk} * g_.by() + bj) * g_.bx() + bi;
    }
    static int localIndex(int li, int lj, int lk) { return (lk * kBrick + lj) * kBrick + li; }

    std::uint32_t slot(std::uint64_t b) const { return slots_[b]; }
    const Brick* brick(std::uint64_t b) const {
        const std::uint32_t s = slots_[b];
        return s < kFull ? &pool_[s] : nullptr;
    }
    Brick* brickMut(std::uint64_t b) {
        const std::uint32_t s = slots_[b];
        return s < kFull ? &pool_[s] : nullptr;
    }
    bool isEmpty(std::uint64_t b) const { return slots_[b] == kEmpty; }
    bool isFull(std::uint64_t b) const { return slots_[b] == kFull; }

    // Turns an Empty or Full brick into a stored one holding the same values.
    Brick& materialise(std::uint64_t b);
    void setEmpty(std::uint64_t b);
    void setFull(std::uint64_t b);
    // Stores the brick as given, or as Empty / Full when it is uniform.
    void store(std::uint64_t b, const Brick& data);

    // Value and material of a sample by grid index (no bounds check beyond
    // an assert; callers clip to the grid).
    std::int8_t q(std::uint32_t i, std::uint32_t j, std::uint32_t k) const;
    std::uint8_t material(std::uint32_t i, std::uint32_t j, std::uint32_t k) const;
    // Value of a sample that may lie outside the grid (outside = +kQMax).
    std::int8_t qOrOutside(std::int64_t i, std::int64_t j, std::int64_t k) const;

    // Trilinear distance at a point in the grid's frame; +band outside.
    double sample(const Vec3& p) const;
    // The same where it is at most `below`, sharpened at the material's
    // convex edges and corners (which trilinear interpolation rounds off by
    // up to a third of a cell): the least of the trilinear value and the
    // largest of the tangent planes of the cell's eight samples.
    double sampleSharp(const Vec3& p, double below) const;

    // Gives back spare pool capacity (after creation and restore).
    void shrinkToFit() { pool_.shrink_to_fit(); }
    std::size_t storedBricks() const { return pool_.size() - free_.size(); }
    std::size_t fullBricks() const;
    std::size_t bytesInUse() const;
    // Sum of the per-sample fill fractions, in mm^3 (see KitStock.h).
    double volume() const;
    // Bounds of the non-empty bricks (empty box when all are empty).
    Aabb materialBounds() const;

    bool operator==(const Field& o) const;  // same grid and same values
    // Invariants 1, 2 and 4; true when they hold.
    bool checkInvariants() const;

private:
    GridSpec g_;
    std::vector<std::uint32_t> slots_;  // per brick: kEmpty, kFull or pool index
    std::vector<Brick> pool_;
    std::vector<std::uint32_t> free_;
};

// Fill fraction of a sample's cell from its quantised distance: 1 deep
// inside, 0 outside, linear in between (exact for a plane parallel to a grid
// axis).
double fillFraction(std::int8_t q, double qPerCell);

}  // namespace kitstock
