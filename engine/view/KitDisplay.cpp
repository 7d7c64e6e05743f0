// KitDisplay.cpp - surfaces kept between frames (KitDisplay.h).
//
// Who calls it: KitDrawable.cpp, on every frame, under the kit mutex.
//
// An ordinary solid: one part, its placed mesh and per-triangle colours,
// rebuilt when the primitive's placed mesh is a new one. A stock with a body:
// the body's brick patches grouped into chunks of kDisplayChunk^3 bricks; a
// chunk is rebuilt when one of its bricks holds another patch than the chunk
// was built from (the stock replaces a re-meshed brick's patch whole, and
// copies of a stock share their patches), or when the colour of a cut
// material changed; its edge context (the patches of the bricks around it)
// when one of those changed, which finds its edges again but uploads no
// face. Nothing is looked at while the stock's surface version and identity
// stay the same.
#include "KitDisplay.h"

#include "KitStock.h"

#include <limits>
#include <map>
#include <memory>

namespace ZemoKit {

namespace {

using Key = std::pair<u32, u32>;
using kitstock::Stock;
using kitstock::SurfacePatch;
using kitgeom::Vec3;

struct Chunk {
    std::vector<std::uint64_t> bricks;                       // in brick order
    std::vector<std::shared_ptr<const SurfacePatch>> built;  // the patches the part was made of
    // The bricks around the chunk (one layer) and their patches, which the
    // chunk's feature edges along its border depend on.
    std::vector<std::uint64_t> ring;
    std::vector<std::shared_ptr<const SurfacePatch>> ringBuilt;
    kitgeom::Aabb owner;  // the edges the chunk draws (half open, see EdgeContext)
    zgrender::SolidPart part;
};

struct Record {
    // Ordinary solid: the placed mesh the part was made from.
    std::weak_ptr<const kitgeom::Mesh> placed;
    // Stock: the body and surface version the chunks were last checked against.
    std::weak_ptr<Stock> body;
    std::uint64_t version = 0;
    kitstock::GridSpec grid;
    std::vector<Chunk> chunks;
    std::array<std::uint32_t, 256> palette{};
    DisplaySurface surface;
};

std::map<Key, Record>& records() {
    static std::map<Key, Record> r;
    return r;
}

std::uint32_t ownColour(std::uint32_t rgb) { return zgrender::kOwnColour | (rgb & 0xFFFFFFu); }

void gather(Record& r) {
    r.surface.parts.clear();
    r.surface.bounds = kitgeom::Aabb{};
    for (const Chunk& c : r.chunks)
        if (c.part.mesh && !c.part.mesh->empty()) {
            r.surface.parts.push_back(c.part);
            r.surface.bounds.extend(c.part.bounds);
        }
}

void buildChunk(Chunk& c, const Stock& s) {
    auto mesh = std::make_shared<kitgeom::Mesh>();
    auto colours = std::make_shared<std::vector<std::uint32_t>>();
    bool own = false;
    for (std::size_t i = 0; i < c.bricks.size(); ++i) {
        const SurfacePatch* p = c.built[i].get();
        if (!p) continue;
        mesh->append(p->mesh);
        for (std::uint8_t m : p->materials) {
            colours->push_back(m == 0 ? 0u : ownColour(s.materialValue(m)));
            own = own || m != 0;
        }
    }
    c.part.mesh = std::move(mesh);
    c.part.triangleColours = own ? std::move(colours) : nullptr;
    c.part.bounds = c.part.mesh->bounds();
    c.part.seamed = true;
    c.part.outward = true;
}

void buildEdgeContext(Chunk& c) {
    auto ctx = std::make_shared<zgrender::EdgeContext>();
    for (const auto& p : c.ringBuilt)
        if (p) ctx->neighbours.push_back(std::shared_ptr<const kitgeom::Mesh>(p, &p->mesh));
    ctx->owner = c.owner;
    c.part.edgeContext = std::move(ctx);
}

// The chunks of a stock, each with the bricks it spans.
void layOut(Record& r, const Stock& s) {
    const kitstock::GridSpec& g = s.field().grid();
    r.grid = g;
    r.chunks.clear();
    const u32 cx = (g.bx() + kDisplayChunk - 1) / kDisplayChunk, cy = (g.by() + kDisplayChunk - 1) / kDisplayChunk,
              cz = (g.bz() + kDisplayChunk - 1) / kDisplayChunk;
    r.chunks.resize(std::size_t{cx} * cy * cz);
    const std::uint32_t nb[3] = {g.bx(), g.by(), g.bz()}, nc[3] = {cx, cy, cz};
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (u32 ck = 0; ck < cz; ++ck)
        for (u32 cj = 0; cj < cy; ++cj)
            for (u32 ci = 0; ci < cx; ++ci) {
                Chunk& c = r.chunks[(std::size_t{ck} * cy + cj) * cx + ci];
                const u32 at[3] = {ci, cj, ck};
                std::int64_t lo[3], hi[3];  // bricks of the chunk, [lo, hi)
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::int64_t{at[a]} * kDisplayChunk;
                    hi[a] = std::min<std::int64_t>(lo[a] + kDisplayChunk, nb[a]);
                }
                for (std::int64_t k = lo[2] - 1; k <= hi[2]; ++k)
                    for (std::int64_t j = lo[1] - 1; j <= hi[1]; ++j)
                        for (std::int64_t i = lo[0] - 1; i <= hi[0]; ++i) {
                            if (i < 0 || j < 0 || k < 0 || i >= nb[0] || j >= nb[1] || k >= nb[2]) continue;
                            const bool own = i >= lo[0] && i < hi[0] && j >= lo[1] && j < hi[1] && k >= lo[2] && k < hi[2];
                            (own ? c.bricks : c.ring)
                                .push_back(s.field().brickIndex(static_cast<u32>(i), static_cast<u32>(j), static_cast<u32>(k)));
                        }
                // The owner box from the chunk's first sample to the next chunk's
                // first, open to the outside at the grid's ends.
                const Vec3 from = g.samplePos(lo[0] * kitstock::kBrick, lo[1] * kitstock::kBrick, lo[2] * kitstock::kBrick);
                const Vec3 to = g.samplePos(hi[0] * kitstock::kBrick, hi[1] * kitstock::kBrick, hi[2] * kitstock::kBrick);
                for (int a = 0; a < 3; ++a) {
                    c.owner.min[a] = at[a] == 0 ? -kInf : from[a];
                    c.owner.max[a] = at[a] + 1 == nc[a] ? kInf : to[a];
                }
            }
    for (Chunk& c : r.chunks) {
        c.built.assign(c.bricks.size(), nullptr);
        c.ringBuilt.assign(c.ring.size(), nullptr);
    }
    r.palette.fill(0);
}

void updateStock(Record& r, const std::shared_ptr<Stock>& body) {
    Stock& s = *body;
    s.updateSurface();
    if (r.body.lock() == body && r.version == s.surfaceVersion() && !r.chunks.empty()) {
        bool same = true;
        for (u32 m = 1; m < 256 && same; ++m) same = r.palette[m] == s.materialValue(static_cast<std::uint8_t>(m));
        if (same) return;
    }
    if (r.chunks.empty() || !(r.grid == s.field().grid())) layOut(r, s);
    bool paletteChanged = false;
    for (u32 m = 1; m < 256; ++m) {
        const std::uint32_t v = s.materialValue(static_cast<std::uint8_t>(m));
        paletteChanged = paletteChanged || r.palette[m] != v;
        r.palette[m] = v;
    }
    bool any = false;
    for (Chunk& c : r.chunks) {
        bool changed = paletteChanged && c.part.triangleColours, around = false;
        for (std::size_t i = 0; i < c.bricks.size(); ++i) {
            std::shared_ptr<const SurfacePatch> p = s.sharedPatch(c.bricks[i]);
            if (p != c.built[i]) {
                c.built[i] = std::move(p);
                changed = true;
            }
        }
        for (std::size_t i = 0; i < c.ring.size(); ++i) {
            std::shared_ptr<const SurfacePatch> p = s.sharedPatch(c.ring[i]);
            if (p != c.ringBuilt[i]) {
                c.ringBuilt[i] = std::move(p);
                around = true;
            }
        }
        if (changed || !c.part.mesh) buildChunk(c, s);
        if (changed || around || !c.part.edgeContext) buildEdgeContext(c);
        any = any || changed || around;
    }
    if (any || r.surface.parts.empty()) gather(r);
    r.body = body;
    r.version = s.surfaceVersion();
}

void updatePlain(Record& r, const PrimitiveObj& p) {
    std::shared_ptr<const kitgeom::Mesh> mesh = primitivePlacedMesh(p);
    if (!r.chunks.empty()) {
        r.chunks.clear();
        r.body.reset();
        r.surface.parts.clear();
    }
    if (r.placed.lock() == mesh && !r.surface.parts.empty()) return;
    zgrender::SolidPart part;
    part.mesh = mesh;
    part.bounds = mesh->bounds();
    // A stock's surface is closed: open edges in its mesh are the borders of
    // the bricks it was meshed in.
    part.seamed = p.kind == kLiSolidStock;
    if (!p.triangleColours.empty() && p.triangleColours.size() == mesh->triangles.size()) {
        auto colours = std::make_shared<std::vector<std::uint32_t>>();
        colours->reserve(p.triangleColours.size());
        for (std::uint32_t c : p.triangleColours) colours->push_back(ownColour(c));
        part.triangleColours = std::move(colours);
    }
    r.surface.parts.clear();
    r.surface.bounds = part.bounds;
    if (!mesh->empty()) r.surface.parts.push_back(std::move(part));
    r.placed = mesh;
}

}  // namespace

const DisplaySurface* primitiveDisplay(LtPrim h, const PrimitiveObj& p) {
    if (p.building) return nullptr;
    Record& r = records()[{h.index, h.generation}];
    if (std::shared_ptr<Stock> body = primitiveStockBody(h); body && body->valid())
        updateStock(r, body);
    else
        updatePlain(r, p);
    return &r.surface;
}

void displayPurge() {
    std::erase_if(records(), [](const auto& kv) {
        LtPrim h;
        h.index = kv.first.first;
        h.generation = kv.first.second;
        return !kitState().prims.get(h);
    });
}

std::size_t displayRecords() { return records().size(); }

}  // namespace ZemoKit
