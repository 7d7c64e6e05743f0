// KitStockChunks.cpp - the stock's display surface in chunks: the grid's
// bricks grouped kChunkBricks^3 to a chunk, each chunk's patches merged into
// its compact surface (compactChunk), kept until a patch it depends on is
// replaced.
//
// Who calls it: the drawing side of the kit on every frame (only chunks whose
// patches changed are merged again) and the stock's primitive when its mesh
// is read (the same surface, appended). Never merges a chunk whose own and
// surrounding patches are those it was merged from.
#include "KitStock.h"

#include <algorithm>
#include <limits>

namespace kitstock {
namespace {

// Builds the fixed grouping of the grid's bricks, which depends on the grid alone and not on the
// material. Chunks are stored with x running fastest, then y, then z; the neighbour indices
// computed at the end use the same order, so the two must change together.
std::vector<SurfaceChunk> layOut(const Field& f) {
    const GridSpec& g = f.grid();
    // Rounds up, so a remainder gets its own thinner chunk: with 10 bricks along x and 4 to a
    // chunk, (10 + 3) / 4 gives 3 chunks, the last holding bricks 8 and 9.
    const std::uint32_t cx = (g.bx() + kChunkBricks - 1) / kChunkBricks, cy = (g.by() + kChunkBricks - 1) / kChunkBricks,
                        cz = (g.bz() + kChunkBricks - 1) / kChunkBricks;
    std::vector<SurfaceChunk> out(std::size_t{cx} * cy * cz);
    const std::uint32_t nb[3] = {g.bx(), g.by(), g.bz()}, nc[3] = {cx, cy, cz};
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (std::uint32_t ck = 0; ck < cz; ++ck)
        for (std::uint32_t cj = 0; cj < cy; ++cj)
            for (std::uint32_t ci = 0; ci < cx; ++ci) {
                SurfaceChunk& c = out[(std::size_t{ck} * cy + cj) * cx + ci];
                const std::uint32_t at[3] = {ci, cj, ck};
                // Signed, because the walk below starts one brick before lo and reaches -1 in the
                // first chunk.
                std::int64_t lo[3], hi[3];  // bricks of the chunk, [lo, hi)
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::int64_t{at[a]} * kChunkBricks;
                    hi[a] = std::min<std::int64_t>(lo[a] + kChunkBricks, nb[a]);
                }
                // Walks the chunk's bricks plus a shell one brick thick, hence <= hi. Bricks
                // inside go to c.bricks, those of the shell to c.ring; positions outside the grid
                // are skipped.
                for (std::int64_t k = lo[2] - 1; k <= hi[2]; ++k)
                    for (std::int64_t j = lo[1] - 1; j <= hi[1]; ++j)
                        for (std::int64_t i = lo[0] - 1; i <= hi[0]; ++i) {
                            if (i < 0 || j < 0 || k < 0 || i >= nb[0] || j >= nb[1] || k >= nb[2]) continue;
                            const bool own = i >= lo[0] && i < hi[0] && j >= lo[1] && j < hi[1] && k >= lo[2] && k < hi[2];
                            (own ? c.bricks : c.ring)
                                .push_back(f.brickIndex(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                                        static_cast<std::uint32_t>(k)));
                        }
                // The upper corner is the first sample past the chunk, which is also the lower
                // corner of the next one, so adjoining chunks share a plane and leave no gap.
                const Vec3 from = g.samplePos(lo[0] * kBrick, lo[1] * kBrick, lo[2] * kBrick);
                const Vec3 to = g.samplePos(hi[0] * kBrick, hi[1] * kBrick, hi[2] * kBrick);
                c.planes = Aabb::of(from, to);
                for (int a = 0; a < 3; ++a) {
                    // The outermost chunks reach to infinity, so the owner boxes together cover
                    // all space, including points beyond the grid's samples.
                    c.owner.min[a] = at[a] == 0 ? -kInf : from[a];
                    c.owner.max[a] = at[a] + 1 == nc[a] ? kInf : to[a];
                }
                for (std::int64_t k = std::int64_t{ck} - 1; k <= std::int64_t{ck} + 1; ++k)
                    for (std::int64_t j = std::int64_t{cj} - 1; j <= std::int64_t{cj} + 1; ++j)
                        for (std::int64_t i = std::int64_t{ci} - 1; i <= std::int64_t{ci} + 1; ++i) {
                            if (i < 0 || j < 0 || k < 0 || i >= cx || j >= cy || k >= cz) continue;
                            if (i == ci && j == cj && k == ck) continue;
                            // At most 26 entries; a corner chunk of a 2 x 2 x 2 layout gets 7.
                            c.neighbours.push_back(static_cast<std::size_t>((k * cy + j) * cx + i));
                        }
            }
    return out;
}

bool samePatch(const SurfacePatch& a, const SurfacePatch& b) {
    return a.mesh.vertices == b.mesh.vertices && a.mesh.triangles == b.mesh.triangles && a.materials == b.materials;
}

}  // namespace

const std::vector<SurfaceChunk>& Stock::chunks() {
    static const std::vector<SurfaceChunk> kNone;
    if (!valid()) return kNone;
    // The layout and the per-chunk states are created together, so an index valid for one is valid
    // for the other.
    if (!layout_) {
        layout_ = std::make_shared<const std::vector<SurfaceChunk>>(layOut(field_));
        chunkState_.assign(layout_->size(), {});
    }
    return *layout_;
}

std::shared_ptr<const SurfacePatch> Stock::chunkSurface(std::size_t c) {
    const std::vector<SurfaceChunk>& all = chunks();
    if (c >= all.size()) return nullptr;
    // Must run before the patches are fetched below, since the comparison relies on their current
    // pointers.
    updateSurface();
    const SurfaceChunk& chunk = all[c];
    ChunkState& state = chunkState_[c];
    const std::size_t n = chunk.bricks.size() + chunk.ring.size();
    // The made flag matters for a chunk whose patches are all null: they equal the fresh null
    // entries, and without it the first merge would be skipped.
    bool ownChanged = !state.made || state.built.size() != n, ringChanged = false;
    state.built.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool own = i < chunk.bricks.size();
        const std::uint64_t b = own ? chunk.bricks[i] : chunk.ring[i - chunk.bricks.size()];
        std::shared_ptr<const SurfacePatch> p = sharedPatch(b);
        // Comparing pointers is enough because built shares ownership of the old patch: its
        // address can't be reused by a new one while it is held here.
        if (p != state.built[i]) {
            state.built[i] = std::move(p);
            (own ? ownChanged : ringChanged) = true;
        }
    }
    if (!ownChanged && !ringChanged) return state.surface;
    state.made = true;
    // Kept between calls to reuse their capacity. The raw pointers are owned by state.built and
    // are used only within this call.
    thread_local std::vector<const SurfacePatch*> own, around;
    own.clear();
    around.clear();
    for (std::size_t i = 0; i < n; ++i) (i < chunk.bricks.size() ? own : around).push_back(state.built[i].get());
    // Only the patches around changed: the surface stays unless the border
    // rule they decide changed.
    state.border.sameOwn = !ownChanged;
    auto surface = std::make_shared<SurfacePatch>(compactChunk(own, around, chunk.planes, cellMm(), nullptr, &state.border));
    // compactChunk reports through border.same; the result just merged is then dropped and the
    // earlier pointer returned.
    if (state.border.sameOwn && state.border.same) return state.surface;
    // An empty surface is held as null, which callers must expect.
    if (surface->mesh.triangles.empty()) {
        state.surface = nullptr;
    } else if (!state.surface || !samePatch(*state.surface, *surface)) {
        // Replaced only when the content differs, so an unchanged pointer means an unchanged
        // surface.
        state.surface = std::move(surface);
    }
    return state.surface;
}

// Goes through chunkSurface, so chunks already merged are reused. Null surfaces are skipped, and
// an invalid stock has no chunks and gives an empty patch.
SurfacePatch Stock::chunkedMesh() {
    SurfacePatch all;
    const std::size_t n = chunks().size();
    for (std::size_t c = 0; c < n; ++c)
        if (std::shared_ptr<const SurfacePatch> p = chunkSurface(c)) {
            all.mesh.append(p->mesh);
            all.materials.insert(all.materials.end(), p->materials.begin(), p->materials.end());
        }
    return all;
}

}  // namespace kitstock
