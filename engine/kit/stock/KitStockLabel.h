// KitStockLabel.h - connected pieces of the material in a box of bricks: the
// labelling under the stock's part count, its split and the local check of
// whether a cut can have made the stock fall apart.
//
// Who calls it: the stock model only (KitStockParts.cpp for counts and
// splits, over the whole grid or over the box around a cut). Reads the field,
// never changes it.
//
// Connectivity: two inside samples are joined when they share an edge of the
// six tetrahedra of a cube (offsets (1,0,0), (0,1,0), (0,0,1), (1,1,0),
// (1,0,1), (0,1,1), (1,1,1) and their opposites), which is exactly when the
// surface keeps them in one piece.
//
// Two levels: inside each stored brick the inside samples are flood-filled as
// 8 x 64-bit layers (one word per z layer, bit j * 8 + i); each local piece,
// and each Full brick, is one node. Nodes of neighbouring bricks are joined
// when a piece's mask, shifted across the shared face, edge or corner, meets
// the other's. The cost follows the number of bricks, not of samples.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "KitStockField.h"

namespace kitstock {

using SampleMask = std::array<std::uint64_t, kBrick>;

// A box of bricks, lo inclusive, hi exclusive, per axis.
struct BrickBox {
    std::uint32_t lo[3] = {0, 0, 0};
    std::uint32_t hi[3] = {0, 0, 0};

    static BrickBox whole(const GridSpec& g) { return {{0, 0, 0}, {g.bx(), g.by(), g.bz()}}; }
    bool empty() const { return lo[0] >= hi[0] || lo[1] >= hi[1] || lo[2] >= hi[2]; }
    std::uint32_t size(int a) const { return hi[a] - lo[a]; }
    std::uint64_t count() const { return empty() ? 0 : std::uint64_t{size(0)} * size(1) * size(2); }
    bool operator==(const BrickBox& o) const = default;
};

struct PartLabels {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    BrickBox box;
    std::vector<std::uint32_t> first;   // per brick of the box (box order, x fastest): its first node, kNone when empty
    std::vector<std::uint16_t> nodes;   // per brick of the box: its node count
    std::vector<SampleMask> masks;      // per node: its samples
    std::vector<std::uint32_t> label;   // per node: its piece, numbered by first sample in grid order
    std::vector<std::uint8_t> touchesMargin;  // per piece: it holds a sample of a margin brick
    std::size_t count = 0;

    std::uint64_t boxIndex(std::uint32_t bi, std::uint32_t bj, std::uint32_t bk) const {
        return (std::uint64_t{bk - box.lo[2]} * box.size(1) + (bj - box.lo[1])) * box.size(0) + (bi - box.lo[0]);
    }
    // Piece of the sample at local index l of a brick of the box; kNone for
    // an outside sample.
    std::uint32_t pieceOf(std::uint64_t boxBrick, int l) const;
    // Piece of a grid sample; kNone outside the box or for an outside sample.
    std::uint32_t pieceAt(std::int64_t i, std::int64_t j, std::int64_t k) const;
};

// Labels the material of `box` (connections leaving the box are not
// followed). A margin brick is one on a face of the box that is not a face
// of the grid: material beyond the box can reach a piece only through it.
PartLabels labelParts(const Field& f, const BrickBox& box);

}  // namespace kitstock
