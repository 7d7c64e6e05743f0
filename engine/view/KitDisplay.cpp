// KitDisplay.cpp - surfaces kept between frames (KitDisplay.h).
//
// Who calls it: KitDrawable.cpp, on every frame, under the kit mutex.
//
// An ordinary solid: one part, its placed mesh and per-triangle colours,
// rebuilt when the primitive's placed mesh is a new one. A stock with a body:
// one part per chunk of kDisplayChunk^3 bricks, each drawn as the chunk's
// compact surface (Stock::chunkSurface: flat regions merged across its
// bricks, the merge the stock files use, with the chunk's borders kept so
// neighbouring chunks share their border vertices). A part is made again
// when the stock answers another surface for its chunk (it merges a chunk
// again only when a patch of its bricks or of those around it was replaced,
// and keeps the surface when the merge gives the same one), or when the
// colour of a cut material changed; its edge context (the chunks around it)
// when one of those has a new mesh, which finds its edges again but uploads
// no face. Nothing is looked at while the stock's surface version and
// identity stay the same.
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
    // The chunk's compact surface the part was made from.
    std::shared_ptr<const SurfacePatch> built;
    // Its neighbours' meshes when its edges were found.
    std::vector<std::shared_ptr<const kitgeom::Mesh>> neighboursBuilt;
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

// A changed part is a new mesh (the renderer keeps a mesh's upload, colours included).
void buildChunk(Chunk& c, const Stock& s) {
    auto mesh = std::make_shared<kitgeom::Mesh>();
    auto colours = std::make_shared<std::vector<std::uint32_t>>();
    bool own = false;
    if (const SurfacePatch* p = c.built.get()) {
        *mesh = p->mesh;
        colours->reserve(p->materials.size());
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

void buildEdgeContext(Chunk& c, const kitstock::SurfaceChunk& layout, const std::vector<Chunk>& all) {
    auto ctx = std::make_shared<zgrender::EdgeContext>();
    c.neighboursBuilt.clear();
    for (std::size_t n : layout.neighbours) {
        const auto& m = all[n].part.mesh;
        c.neighboursBuilt.push_back(m);
        if (m && !m->empty()) ctx->neighbours.push_back(m);
    }
    ctx->owner = layout.owner;
    c.part.edgeContext = std::move(ctx);
}

void updateStock(Record& r, const std::shared_ptr<Stock>& body) {
    Stock& s = *body;
    s.updateSurface();
    if (r.body.lock() == body && r.version == s.surfaceVersion() && !r.chunks.empty()) {
        bool same = true;
        for (u32 m = 1; m < 256 && same; ++m) same = r.palette[m] == s.materialValue(static_cast<std::uint8_t>(m));
        if (same) return;
    }
    const std::vector<kitstock::SurfaceChunk>& layout = s.chunks();
    if (r.chunks.size() != layout.size() || !(r.grid == s.field().grid())) {
        r.grid = s.field().grid();
        r.chunks.assign(layout.size(), {});
        r.palette.fill(0);
    }
    bool paletteChanged = false;
    for (u32 m = 1; m < 256; ++m) {
        const std::uint32_t v = s.materialValue(static_cast<std::uint8_t>(m));
        paletteChanged = paletteChanged || r.palette[m] != v;
        r.palette[m] = v;
    }
    bool any = false;
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
        Chunk& c = r.chunks[i];
        std::shared_ptr<const SurfacePatch> now = s.chunkSurface(i);
        const bool changed = now != c.built || (paletteChanged && c.part.triangleColours);
        if (!changed && c.part.mesh) continue;
        c.built = std::move(now);
        buildChunk(c, s);
        any = true;
    }
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
        Chunk& c = r.chunks[i];
        bool around = !c.part.edgeContext || c.neighboursBuilt.size() != layout[i].neighbours.size();
        for (std::size_t k = 0; k < layout[i].neighbours.size() && !around; ++k)
            around = c.neighboursBuilt[k] != r.chunks[layout[i].neighbours[k]].part.mesh;
        if (around) {
            buildEdgeContext(c, layout[i], r.chunks);
            any = true;
        }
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
