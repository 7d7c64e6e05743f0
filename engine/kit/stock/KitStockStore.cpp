// KitStockStore.cpp - the stock in the ".mw" stored-solid container: the
// export surface (for readers that only want a mesh) and the field in a
// section of its own, restored exactly.
//
// Field section (kStockFieldSection), all integers little-endian:
//   offset size   field
//   0      4      magic "ZGSF"
//   4      4      layout version (1)
//   8      8      cell size, f64 (finite, > 0)
//   16     24     grid origin, 3 f64 (finite)
//   40     12     samples per axis nx, ny, nz (u32, multiples of 8, > 0)
//   52     4      flags (bit 0: split detection)
//   56     4      stored brick count M
//   60     4      palette entry count P (<= 256)
//   64     4P     palette, u32 each
//   ..     B      brick states, one byte per brick in grid order: 0 Empty,
//                 1 Full, 2 Stored (B = nx*ny*nz / 512)
//   ..     1024M  stored bricks in grid order: 512 i8 distances (-127..127,
//                 never 0), then 512 u8 material ids
// The section is outside input: every size is checked against the data and
// the memory cap before anything is allocated; any fault gives Corrupt (or
// TooLarge) and no stock.
//
// Who calls it: the kit's save and restore of stocks (operator requests and
// the PLC's save and load functions). Never per cycle.
#include <cmath>
#include <cstring>

#include "KitStock.h"

namespace kitstock {
namespace {

constexpr char kFieldMagic[4] = {'Z', 'G', 'S', 'F'};
constexpr std::uint32_t kFieldVersion = 1;
constexpr std::size_t kFieldHeaderBytes = 64;

void putU32(std::vector<std::uint8_t>& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putF64(std::vector<std::uint8_t>& o, double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 0; i < 8; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
double getF64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

}  // namespace

void Stock::setMaterialValue(std::uint8_t id, std::uint32_t value) {
    if (palette_.size() <= id) palette_.resize(std::size_t{id} + 1, 0);
    palette_[id] = value;
}

std::uint32_t Stock::materialValue(std::uint8_t id) const { return id < palette_.size() ? palette_[id] : 0; }

bool Stock::sameState(const Stock& o) const {
    return field_ == o.field_ && palette_ == o.palette_ && splitDetection_ == o.splitDetection_;
}

std::vector<std::uint8_t> Stock::encodeField() const {
    std::vector<std::uint8_t> out;
    encodeField(out);
    return out;
}

void Stock::encodeField(std::vector<std::uint8_t>& out) const {
    out.clear();
    if (!valid()) return;
    const GridSpec& g = field_.grid();
    out.reserve(kFieldHeaderBytes + 4 * palette_.size() + g.brickCount() + field_.storedBricks() * 2 * kBrickSamples);
    for (char c : kFieldMagic) out.push_back(static_cast<std::uint8_t>(c));
    putU32(out, kFieldVersion);
    putF64(out, g.cell);
    putF64(out, g.origin.x);
    putF64(out, g.origin.y);
    putF64(out, g.origin.z);
    putU32(out, g.nx);
    putU32(out, g.ny);
    putU32(out, g.nz);
    putU32(out, splitDetection_ ? 1u : 0u);
    const std::uint64_t nb = g.brickCount();
    std::uint32_t stored = 0;
    for (std::uint64_t b = 0; b < nb; ++b) stored += field_.brick(b) != nullptr;
    putU32(out, stored);
    putU32(out, static_cast<std::uint32_t>(palette_.size()));
    for (std::uint32_t v : palette_) putU32(out, v);
    // States and bricks are written in place (the kit writes the field after
    // every cut that changes a stock, so this runs at memory speed).
    std::size_t pos = out.size();
    out.resize(pos + nb + std::size_t{stored} * 2 * kBrickSamples);
    for (std::uint64_t b = 0; b < nb; ++b) out[pos++] = field_.isEmpty(b) ? 0 : (field_.isFull(b) ? 1 : 2);
    for (std::uint64_t b = 0; b < nb; ++b) {
        const Field::Brick* br = field_.brick(b);
        if (!br) continue;
        std::memcpy(out.data() + pos, br->q.data(), kBrickSamples);
        std::memcpy(out.data() + pos + kBrickSamples, br->mat.data(), kBrickSamples);
        pos += 2 * kBrickSamples;
    }
}

StockStatus Stock::decodeField(std::span<const std::uint8_t> d, Stock& out, std::uint64_t cap) {
    out = Stock{};
    if (d.size() < kFieldHeaderBytes || std::memcmp(d.data(), kFieldMagic, 4) != 0) return StockStatus::Corrupt;
    if (getU32(d.data() + 4) != kFieldVersion) return StockStatus::Corrupt;
    GridSpec g;
    g.cell = getF64(d.data() + 8);
    g.origin = {getF64(d.data() + 16), getF64(d.data() + 24), getF64(d.data() + 32)};
    g.nx = getU32(d.data() + 40);
    g.ny = getU32(d.data() + 44);
    g.nz = getU32(d.data() + 48);
    const std::uint32_t flags = getU32(d.data() + 52), stored = getU32(d.data() + 56), nPal = getU32(d.data() + 60);
    if (!(std::isfinite(g.cell) && g.cell > 0) || !kitgeom::isFinite(g.origin)) return StockStatus::Corrupt;
    if (g.nx == 0 || g.ny == 0 || g.nz == 0 || g.nx % kBrick || g.ny % kBrick || g.nz % kBrick) return StockStatus::Corrupt;
    if (g.nx > (1u << 20) || g.ny > (1u << 20) || g.nz > (1u << 20)) return StockStatus::Corrupt;
    if (flags > 1 || nPal > 256) return StockStatus::Corrupt;
    const std::uint64_t nb = g.brickCount();
    if (worstCaseBytes(g) > cap) return StockStatus::TooLarge;
    if (stored > nb) return StockStatus::Corrupt;
    const std::uint64_t need = kFieldHeaderBytes + 4ull * nPal + nb + std::uint64_t{stored} * 2 * kBrickSamples;
    if (need != d.size()) return StockStatus::Corrupt;
    std::size_t pos = kFieldHeaderBytes;
    Stock s;
    for (std::uint32_t i = 0; i < nPal; ++i, pos += 4) s.palette_.push_back(getU32(d.data() + pos));
    const std::uint8_t* states = d.data() + pos;
    pos += static_cast<std::size_t>(nb);
    std::uint64_t seen = 0;
    for (std::uint64_t b = 0; b < nb; ++b) {
        if (states[b] > 2) return StockStatus::Corrupt;
        seen += states[b] == 2;
    }
    if (seen != stored) return StockStatus::Corrupt;
    Field f(g);
    Field::Brick br;
    for (std::uint64_t b = 0; b < nb; ++b) {
        if (states[b] == 1) f.setFull(b);
        if (states[b] != 2) continue;
        for (int l = 0; l < kBrickSamples; ++l) {
            const auto q = static_cast<std::int8_t>(d[pos + l]);
            if (q == 0 || q < -kQMax) return StockStatus::Corrupt;
            br.q[l] = q;
        }
        std::memcpy(br.mat.data(), d.data() + pos + kBrickSamples, kBrickSamples);
        pos += 2 * kBrickSamples;
        f.materialise(b) = br;
    }
    if (!f.checkInvariants()) return StockStatus::Corrupt;
    s.field_ = std::move(f);
    s.splitDetection_ = flags & 1;
    s.markAllDirty();
    out = std::move(s);
    return StockStatus::Ok;
}

kitgeom::StoredSolid Stock::toStored(bool withMesh) const {
    kitgeom::StoredSolid st;
    st.solidKind = kStockSolidKind;
    if (!valid()) return st;
    st.extraSections.push_back({kStockFieldSection, encodeField()});
    if (!withMesh) return st;
    ExportMesh em = exportMesh();
    st.mesh = std::move(em.mesh);
    if (!palette_.empty()) {
        st.triangleColours.reserve(em.materials.size());
        for (std::uint8_t m : em.materials) st.triangleColours.push_back(materialValue(m));
    }
    return st;
}

StockStatus Stock::fromStored(const kitgeom::StoredSolid& stored, Stock& out, std::uint64_t cap) {
    out = Stock{};
    for (const kitgeom::StoredSection& s : stored.extraSections)
        if (s.type == kStockFieldSection) return decodeField(s.bytes, out, cap);
    // A solid stored without a field (a model or STL solid): made from its mesh.
    StockOptions opt;
    opt.memoryCapBytes = cap;
    return makeFromMesh(stored.mesh, opt, out);
}

StockStatus Stock::restore(std::span<const std::uint8_t> data, Stock& out, std::uint64_t cap) {
    out = Stock{};
    kitgeom::StoredSolid st;
    if (kitgeom::readStored(data, st) != kitgeom::GeomStatus::Ok) return StockStatus::Corrupt;
    return fromStored(st, out, cap);
}

}  // namespace kitstock
