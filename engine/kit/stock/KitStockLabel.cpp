// KitStockLabel.cpp - connected pieces of the material in a box of bricks
// (see KitStockLabel.h): per-brick flood fill on bit layers, then a
// union-find over the brick pieces joined across faces, edges and corners.
//
// Who calls it: the stock's part count, split and post-cut split check.
// It must never read outside the grid or the box it is given.
#include "KitStockLabel.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

namespace kitstock {
namespace {

// Stored samples become bit masks, and all later steps work on these masks with shifts and ands.
// labelParts first cuts each brick's mask into pieces and appends them as nodes, then unites nodes
// of neighbouring bricks, then turns the union-find roots into dense piece numbers. The steps must
// run in that order, since the union-find is sized by the finished node list and the margin flags
// by the finished piece count. The lookups pieceOf and pieceAt only read the result, and rely on
// the nodes of one brick lying next to each other.
static_assert(kBrick == 8, "one 64-bit word holds one 8 x 8 layer of a brick");
// Byte n of a loaded row must be bits 8n to 8n + 7 of the word, otherwise i would run backwards in
// the masks.
static_assert(std::endian::native == std::endian::little, "sign bits are gathered from little-endian words");

constexpr std::uint64_t kI0 = 0x0101010101010101ull;  // i == 0
constexpr std::uint64_t kI7 = kI0 << 7;               // i == 7
constexpr std::uint64_t kJ7 = 0xFFull << 56;          // j == 7
constexpr std::uint64_t kAll = ~std::uint64_t{0};

bool anyBit(const SampleMask& m) {
    std::uint64_t a = 0;
    for (std::uint64_t v : m) a |= v;
    return a != 0;
}

// The inside samples (q < 0) of a stored brick: the sign bits of its values.
SampleMask insideOf(const Field::Brick& br) {
    SampleMask m{};
    for (int k = 0; k < kBrick; ++k) {
        std::uint64_t layer = 0;
        for (int row = 0; row < kBrick; ++row) {
            std::uint64_t x;
            // memcpy reads eight int8 samples as one word without breaking alignment or aliasing
            // rules.
            std::memcpy(&x, &br.q[static_cast<std::size_t>((k * kBrick + row) * kBrick)], sizeof x);
            // Sign bit of byte n to bit n.
            const std::uint64_t packed = ((x & 0x8080808080808080ull) >> 7) * 0x0102040810204080ull >> 56;
            // Example: negative values at i = 0 and i = 3 pack to 0x09; for row 2 they land on
            // bits 16 and 19.
            layer |= packed << (row * kBrick);
        }
        m[static_cast<std::size_t>(k)] = layer;
    }
    return m;
}

// Neighbours within a layer: (+-1, 0), (0, +-1), +-(1, 1).
inline std::uint64_t inLayer(std::uint64_t m) {
    // Column i == 7 is dropped before a shift that raises i, and i == 0 before one that lowers it;
    // otherwise bit 7 (i 7, j 0) would wrap to bit 8 (i 0, j 1). Shifts by 8 need no mask, as j
    // overflow falls off the word.
    const std::uint64_t a = m & ~kI7, b = m & ~kI0;
    return (a << 1) | (b >> 1) | (m << 8) | (m >> 8) | (a << 9) | (b >> 9);
}
// What a layer reaches in the layer above: (0,0), (1,0), (0,1), (1,1).
inline std::uint64_t toUpper(std::uint64_t m) {
    const std::uint64_t a = m & ~kI7;
    return m | (a << 1) | (m << 8) | (a << 9);
}
// ... and in the layer below: the opposite offsets.
inline std::uint64_t toLower(std::uint64_t m) {
    const std::uint64_t b = m & ~kI0;
    return m | (b >> 1) | (m >> 8) | (b >> 9);
}
// Grows v to a fixed point. Once v lies within `in` it only gains bits, so the loop ends; zero
// comes back as zero.
inline std::uint64_t fillLayer(std::uint64_t v, std::uint64_t in) {
    for (;;) {
        const std::uint64_t n = (v | inLayer(v)) & in;
        if (n == v) return v;
        v = n;
    }
}

// The piece of `in` holding `seed`, by sweeps up and down the layers.
SampleMask fillFrom(const SampleMask& in, const SampleMask& seed) {
    // The seed must lie within `in`; c then stays a subset of it and only grows.
    SampleMask c = seed;
    bool changed = true;
    // Pulls in what both neighbouring layers reach, clips it to the material, then spreads it
    // within the layer.
    auto step = [&](int k) {
        std::uint64_t v = c[static_cast<std::size_t>(k)];
        if (k > 0) v |= toUpper(c[static_cast<std::size_t>(k - 1)]);
        if (k < kBrick - 1) v |= toLower(c[static_cast<std::size_t>(k + 1)]);
        v &= in[static_cast<std::size_t>(k)];
        if (v) v = fillLayer(v, in[static_cast<std::size_t>(k)]);
        if (v != c[static_cast<std::size_t>(k)]) {
            c[static_cast<std::size_t>(k)] = v;
            changed = true;
        }
    };
    // One upward sweep can carry a piece through all layers, but a piece that winds up, down and
    // up again needs further rounds. A full round without change means it is complete.
    while (changed) {
        changed = false;
        for (int k = 0; k < kBrick; ++k) step(k);
        for (int k = kBrick - 1; k >= 0; --k) step(k);
    }
    return c;
}

// The samples of the brick at brick offset ob (bits x 1, y 2, z 4) that the
// samples of m reach by the sample offset o (same bits, o covering ob).
SampleMask shiftAcross(const SampleMask& m, unsigned o, unsigned ob) {
    auto t = [&](std::uint64_t v) {
        // On an axis that ob crosses, only the last column leaves the brick, and it lands on
        // column 0 of the neighbour. On an axis that o moves along but ob does not cross, column 7
        // is dropped, because it would enter a different neighbour.
        if (ob & 1) v = (v & kI7) >> 7;
        else if (o & 1) v = (v & ~kI7) << 1;
        if (ob & 2) v = (v & kJ7) >> 56;
        else if (o & 2) v <<= 8;
        return v;
    };
    SampleMask r{};
    if (ob & 4) {
        // Crossing in z takes the top layer to the neighbour's layer 0, and the other layers stay
        // behind.
        r[0] = t(m[kBrick - 1]);
    } else if (o & 4) {
        for (int k = 0; k + 1 < kBrick; ++k) r[static_cast<std::size_t>(k + 1)] = t(m[static_cast<std::size_t>(k)]);
    } else {
        for (int k = 0; k < kBrick; ++k) r[static_cast<std::size_t>(k)] = t(m[static_cast<std::size_t>(k)]);
    }
    return r;
}

// Everything m reaches in the brick at offset ob.
SampleMask reachAcross(const SampleMask& m, unsigned ob) {
    SampleMask r{};
    for (unsigned o = 1; o < 8; ++o) {
        // An offset counts only if it moves along each axis that ob crosses: ob 1 takes o = 1, 3,
        // 5 and 7, ob 3 takes 3 and 7, ob 7 only 7.
        if ((o & ob) != ob) continue;
        const SampleMask s = shiftAcross(m, o, ob);
        for (int k = 0; k < kBrick; ++k) r[static_cast<std::size_t>(k)] |= s[static_cast<std::size_t>(k)];
    }
    return r;
}

bool meets(const SampleMask& a, const SampleMask& b) {
    std::uint64_t x = 0;
    for (int k = 0; k < kBrick; ++k) x |= a[static_cast<std::size_t>(k)] & b[static_cast<std::size_t>(k)];
    return x != 0;
}

struct UnionFind {
    std::vector<std::uint32_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
    std::uint32_t find(std::uint32_t x) {
        while (parent[x] != x) {
            // Path halving: each visited node skips to its grandparent, which keeps later searches
            // short.
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    void unite(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        // The smaller index becomes the root, so a parent is never larger than its child and no
        // cycle can form.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

}  // namespace

std::uint32_t PartLabels::pieceOf(std::uint64_t boxBrick, int l) const {
    const std::uint32_t f = first[boxBrick];
    if (f == kNone) return kNone;
    // Same order as the masks: l = 130 is word 2, bit 2, that is k 2, j 0, i 2.
    const std::size_t layer = static_cast<std::size_t>(l / 64);
    const std::uint64_t bit = std::uint64_t{1} << (l % 64);
    // Masks of one brick are disjoint, so the first hit is the only one.
    for (std::uint32_t n = f; n < f + nodes[boxBrick]; ++n)
        if (masks[n][layer] & bit) return label[n];
    return kNone;
}

std::uint32_t PartLabels::pieceAt(std::int64_t i, std::int64_t j, std::int64_t k) const {
    // Must come before the division, which rounds towards zero: -1 / 8 gives 0 and would pass as
    // brick 0.
    if (i < 0 || j < 0 || k < 0) return kNone;
    const std::int64_t b[3] = {i / kBrick, j / kBrick, k / kBrick};
    for (int a = 0; a < 3; ++a)
        if (b[a] < box.lo[a] || b[a] >= box.hi[a]) return kNone;
    const int l = Field::localIndex(int(i % kBrick), int(j % kBrick), int(k % kBrick));
    return pieceOf(boxIndex(static_cast<std::uint32_t>(b[0]), static_cast<std::uint32_t>(b[1]), static_cast<std::uint32_t>(b[2])), l);
}

PartLabels labelParts(const Field& f, const BrickBox& boxIn) {
    PartLabels L;
    const GridSpec& g = f.grid();
    BrickBox box = boxIn;
    const std::uint32_t dims[3] = {g.bx(), g.by(), g.bz()};
    // Only hi is clamped; a lo beyond the grid makes the box empty, which returns below with no
    // pieces.
    for (int a = 0; a < 3; ++a) box.hi[a] = std::min(box.hi[a], dims[a]);
    L.box = box;
    if (box.empty()) return L;
    const std::uint64_t n = box.count();
    L.first.assign(static_cast<std::size_t>(n), PartLabels::kNone);
    L.nodes.assign(static_cast<std::size_t>(n), 0);
    SampleMask full;
    full.fill(kAll);

    // 1. Pieces inside each brick.
    for (std::uint32_t bk = box.lo[2]; bk < box.hi[2]; ++bk)
        for (std::uint32_t bj = box.lo[1]; bj < box.hi[1]; ++bj)
            for (std::uint32_t bi = box.lo[0]; bi < box.hi[0]; ++bi) {
                const std::uint64_t b = f.brickIndex(bi, bj, bk);
                if (f.isEmpty(b)) continue;
                const std::uint64_t lb = L.boxIndex(bi, bj, bk);
                // Nodes of this brick will occupy masks from here on without gaps, so first and
                // nodes describe them fully.
                const auto at = static_cast<std::uint32_t>(L.masks.size());
                if (f.isFull(b)) {
                    L.masks.push_back(full);
                } else {
                    SampleMask rest = insideOf(*f.brick(b));
                    while (anyBit(rest)) {
                        int k = 0;
                        while (!rest[static_cast<std::size_t>(k)]) ++k;
                        SampleMask seed{};
                        // x & (~x + 1) keeps the lowest set bit, for example 0b01101000 gives
                        // 0b00001000. Seeding from the lowest sample yields the pieces in order of
                        // their first sample.
                        seed[static_cast<std::size_t>(k)] = rest[static_cast<std::size_t>(k)] & (~rest[static_cast<std::size_t>(k)] + 1);
                        const SampleMask piece = fillFrom(rest, seed);
                        // The piece contains its seed, so rest shrinks on each pass and the loop
                        // ends.
                        for (int z = 0; z < kBrick; ++z) rest[static_cast<std::size_t>(z)] &= ~piece[static_cast<std::size_t>(z)];
                        L.masks.push_back(piece);
                    }
                }
                const auto count = static_cast<std::uint32_t>(L.masks.size()) - at;
                // A stored brick may have no negative value; it keeps kNone like an empty one.
                if (count == 0) continue;
                L.first[lb] = at;
                L.nodes[lb] = static_cast<std::uint16_t>(count);
            }

    // 2. Pieces of neighbouring bricks joined across faces, edges and corners.
    UnionFind uf(L.masks.size());
    for (std::uint32_t bk = box.lo[2]; bk < box.hi[2]; ++bk)
        for (std::uint32_t bj = box.lo[1]; bj < box.hi[1]; ++bj)
            for (std::uint32_t bi = box.lo[0]; bi < box.hi[0]; ++bi) {
                const std::uint64_t lb = L.boxIndex(bi, bj, bk);
                if (L.first[lb] == PartLabels::kNone) continue;
                const bool fullA = f.isFull(f.brickIndex(bi, bj, bk));
                // Joining offsets are all positive or all negative, so looking at the seven upper
                // neighbours finds each pair of bricks once, from its lower brick.
                for (unsigned ob = 1; ob < 8; ++ob) {
                    const std::uint32_t x = bi + (ob & 1), y = bj + ((ob >> 1) & 1), z = bk + ((ob >> 2) & 1);
                    // Tests against the box, whose hi is already clamped to the grid, so
                    // brickIndex gets no brick outside either.
                    if (x >= box.hi[0] || y >= box.hi[1] || z >= box.hi[2]) continue;
                    const std::uint64_t nb = L.boxIndex(x, y, z);
                    if (L.first[nb] == PartLabels::kNone) continue;
                    const bool fullB = f.isFull(f.brickIndex(x, y, z));
                    // Two full bricks touch for any ob, as at least the facing corner samples are
                    // joined; no masks are needed.
                    if (fullA && fullB) {
                        uf.unite(L.first[lb], L.first[nb]);
                        continue;
                    }
                    for (std::uint32_t a = L.first[lb]; a < L.first[lb] + L.nodes[lb]; ++a) {
                        const SampleMask r = reachAcross(L.masks[a], ob);
                        // A piece that does not reach this neighbour must stop here, because the
                        // fullB shortcut below joins without comparing masks.
                        if (!anyBit(r)) continue;
                        for (std::uint32_t c = L.first[nb]; c < L.first[nb] + L.nodes[nb]; ++c)
                            if (fullB || meets(r, L.masks[c])) uf.unite(a, c);
                    }
                }
            }

    // 3. Pieces numbered in node order, which is grid order of their first
    // sample (bricks in grid order, pieces of a brick by their first sample).
    L.label.assign(L.masks.size(), PartLabels::kNone);
    std::vector<std::uint32_t> id(L.masks.size(), PartLabels::kNone);
    for (std::uint32_t v = 0; v < L.masks.size(); ++v) {
        const std::uint32_t r = uf.find(v);
        // Numbers are given at the first node of a piece: roots 0, 1, 0, 3 become labels 0, 1, 0,
        // 2.
        if (id[r] == PartLabels::kNone) id[r] = static_cast<std::uint32_t>(L.count++);
        L.label[v] = id[r];
    }
    L.touchesMargin.assign(L.count, 0);
    for (std::uint32_t bk = box.lo[2]; bk < box.hi[2]; ++bk)
        for (std::uint32_t bj = box.lo[1]; bj < box.hi[1]; ++bj)
            for (std::uint32_t bi = box.lo[0]; bi < box.hi[0]; ++bi) {
                const std::uint32_t c[3] = {bi, bj, bk};
                // Example: with 8 bricks on an axis and a box from 2 to 5, bricks 2 and 4 are
                // margin; with a box from 0 to 5, only brick 4 is.
                bool margin = false;
                for (int a = 0; a < 3; ++a)
                    margin = margin || (c[a] == box.lo[a] && box.lo[a] > 0) || (c[a] + 1 == box.hi[a] && box.hi[a] < dims[a]);
                if (!margin) continue;
                const std::uint64_t lb = L.boxIndex(bi, bj, bk);
                if (L.first[lb] == PartLabels::kNone) continue;
                // The flag works per brick, so it is set even when the piece stays clear of the
                // box face itself.
                for (std::uint32_t v = L.first[lb]; v < L.first[lb] + L.nodes[lb]; ++v) L.touchesMargin[L.label[v]] = 1;
            }
    return L;
}

}  // namespace kitstock
