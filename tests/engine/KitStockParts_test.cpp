// Stock model: parts (count, split, extract, unsplit), the export surface's
// topology, the display patches, save and restore, and clash.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "KitStock.h"

namespace {

using kitgeom::Aabb;
using kitgeom::ToolKind;
using kitgeom::Transform;
using kitgeom::Vec3;
using kitstock::CutTool;
using kitstock::Stock;
using kitstock::StockStatus;

// Checks what can be read back out of a cut stock: its surfaces, its separate parts, its saved
// bytes and its clashes with other solids. The tests build a block at the origin, cut it with
// cached flat tools, and then compare the results of different calls with each other or with
// counts known from geometry. One shared helper judges whether an export surface is closed,
// consistently oriented and of the expected topology, and the part tests apply it to split pieces
// too. Several tests go on with the same stock, so the order of cuts and merges matters.
Transform at(double x, double y, double z) { return Transform::translationOf({x, y, z}); }

Stock box(double dx, double dy, double dz) {
    Stock s;
    EXPECT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {dx, dy, dz}), {}, s), StockStatus::Ok);
    return s;
}

const CutTool& flat(double r) {
    // Tools are built once per radius and kept for the whole run. References into a std::map stay
    // valid when more entries are added, so a returned tool can be held while others are made.
    static std::map<double, CutTool> tools;
    auto it = tools.find(r);
    if (it == tools.end()) it = tools.emplace(r, *CutTool::fromShape({ToolKind::FlatEnd, 60, r, 0})).first;
    return it->second;
}

// Euler characteristic V - E + F of an indexed mesh.
long euler(const kitgeom::Mesh& m) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (const auto& t : m.triangles)
        for (int e = 0; e < 3; ++e) edges.insert(std::minmax(t[e], t[(e + 1) % 3]));
    return long(m.vertices.size()) - long(edges.size()) + long(m.triangles.size());
}

void expectSoundSurface(const Stock& s, long wantEuler) {
    const kitstock::ExportMesh em = s.exportMesh();
    // ASSERT leaves only this helper, not the calling test; it stops the checks below from running
    // on an empty mesh.
    ASSERT_FALSE(em.mesh.empty());
    const kitgeom::EdgeReport rep = kitgeom::edgeReport(em.mesh);
    EXPECT_EQ(rep.boundaryEdges, 0u);
    EXPECT_EQ(rep.nonManifoldEdges, 0u);
    EXPECT_EQ(rep.inconsistentEdges, 0u);
    EXPECT_TRUE(em.mesh.isClosed());
    EXPECT_TRUE(em.mesh.isConsistent());
    EXPECT_EQ(euler(em.mesh), wantEuler);
    EXPECT_NEAR(em.mesh.volume(), s.volume(), s.volume() * 0.01);  // outward, same solid
    EXPECT_EQ(em.materials.size(), em.mesh.triangles.size());
}

TEST(KitStockSurface, ExportIsClosedConsistentAndOfTheRightTopology) {
    struct Case {
        const char* name;
        int cuts;  // 0 fresh, 1 pocket, 2 hole through, 3 slot through
        // Each closed surface adds 2 and each hole through it takes 2 away: a pocket stays at 2, a
        // through hole gives 0, and a slot that leaves two pieces gives 4.
        long euler;
    } cases[] = {{"fresh box", 0, 2}, {"pocket", 1, 2}, {"hole through", 2, 0}, {"slot through", 3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stock s = box(40, 30, 10);
        if (c.cuts == 1) s.cutLinear(flat(4), at(10, 15, 6), at(30, 15, 6), 1);
        // The tip ends at z = -2, below the bottom face, so the hole opens on both sides instead
        // of leaving a floor.
        if (c.cuts == 2) s.cutLinear(flat(4), at(20, 15, 12), at(20, 15, -2), 1);
        // Running from y = -5 to 35 carries the tool past both sides of the 30 mm block, so no
        // bridge is left to join the halves.
        if (c.cuts == 3) s.cutLinear(flat(3), at(20, -5, -2), at(20, 35, -2), 1);
        expectSoundSurface(s, c.euler);
    }
    // A cylinder and a rotary cut stay sound too.
    Stock cyl;
    ASSERT_EQ(Stock::makeCylinder(12, 20, 12, 12, {}, cyl), StockStatus::Ok);
    // The tool's axis runs on the cylinder's rim and cuts 5 mm down over 200 degrees. That leaves
    // a step in the edge but no hole, so the Euler number is still 2.
    cyl.cut(flat(3), [](double s) {
        Transform r;
        r.translate({-12, -12, 0}).rotateAxisDeg({0, 0, 1}, 200 * s).translate({12, 12, 0});
        return r * at(24, 12, 15);
    }, 2);
    expectSoundSurface(cyl, 2);
}

TEST(KitStockSurface, DisplayPatchesMergeFlatFacesAndFollowCuts) {
    Stock s = box(60, 40, 20);
    const kitstock::SurfacePatch all = s.displayMesh();
    const kitstock::ExportMesh em = s.exportMesh();
    // Same surface, far fewer triangles on the flat faces.
    EXPECT_NEAR(all.mesh.area(), em.mesh.area(), em.mesh.area() * 1e-6);
    EXPECT_LT(all.mesh.triangles.size() * 3, em.mesh.triangles.size());
    // This must be empty before the cut, so that the list returned after it holds only the patches
    // that cut changed.
    EXPECT_TRUE(s.updateSurface().empty());  // nothing changed since
    s.cutLinear(flat(5), at(20, 20, 17), at(30, 20, 17), 4);
    const std::vector<std::uint64_t> redone = s.updateSurface();
    EXPECT_FALSE(redone.empty());
    // The upper bound shows that a short cut redoes its neighbourhood and not the whole surface.
    EXPECT_LT(redone.size(), 80u);
    const kitstock::SurfacePatch after = s.displayMesh();
    EXPECT_NEAR(after.mesh.area(), s.exportMesh().mesh.area(), em.mesh.area() * 1e-6);
    EXPECT_NE(std::count(after.materials.begin(), after.materials.end(), 4), 0);
}

TEST(KitStockParts, SlotThroughGivesTwoPartsThatSplitAndMergeBack) {
    Stock s = box(60, 40, 10);
    s.setSplitDetection(true);
    EXPECT_EQ(s.partCount(), 1u);
    // The pocket stops halfway through the 10 mm block, so it removes material without parting it.
    const kitstock::CutResult pocket = s.cutLinear(flat(3), at(20, 10, 5), at(20, 30, 5), 1);
    EXPECT_FALSE(pocket.splitDetected);
    // A slot through the whole stock at x = 40 leaves a larger and a smaller piece.
    const kitstock::CutResult slot = s.cutLinear(flat(3), at(40, -5, -2), at(40, 45, -2), 1);
    // The slot takes x = 37 to 43, leaving pieces of 37 and 17 mm. The bounds of 41 and 39 used
    // below leave room for the grid on either side.
    EXPECT_TRUE(slot.splitDetected);
    ASSERT_EQ(s.partCount(), 2u);
    const double total = s.volume();
    std::vector<Stock> parts = s.split();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_GT(parts[0].volume(), parts[1].volume());  // largest first
    EXPECT_NEAR(parts[0].volume() + parts[1].volume(), total, total * 1e-9);
    EXPECT_LT(parts[0].materialBounds().max.x, 41);
    EXPECT_GT(parts[1].materialBounds().min.x, 39);
    for (const Stock& p : parts) {
        EXPECT_EQ(p.partCount(), 1u);
        EXPECT_TRUE(p.field().checkInvariants());
        expectSoundSurface(p, 2);
    }
    const Stock chip = s.extractPart(1);
    EXPECT_NEAR(chip.volume(), parts[1].volume(), 1e-9);
    // Part numbers start at 0 in the order split returns them, so with two parts index 2 is out of
    // range and gives an invalid stock.
    EXPECT_FALSE(s.extractPart(2).valid());
    // Unsplit of both pieces gives the same surface and volume back.
    const kitstock::ExportMesh before = s.exportMesh();
    // Only pointers are passed, so the pieces in parts must stay alive and unchanged through both
    // merges.
    const Stock* both[] = {&parts[0], &parts[1]};
    ASSERT_EQ(s.unsplit(both), StockStatus::Ok);
    EXPECT_NEAR(s.volume(), total, total * 1e-9);
    EXPECT_EQ(s.exportMesh().mesh.triangles.size(), before.mesh.triangles.size());
    EXPECT_EQ(s.partCount(), 2u);
    // Unsplit of the kept piece alone drops the chip.
    const Stock* keep[] = {&parts[0]};
    // Unsplit replaces the contents of s with the given pieces instead of adding to them, which is
    // why leaving one out removes it.
    ASSERT_EQ(s.unsplit(keep), StockStatus::Ok);
    EXPECT_EQ(s.partCount(), 1u);
    EXPECT_NEAR(s.volume(), parts[0].volume(), 1e-9);
    // Pieces of another grid are refused.
    Stock other = box(10, 10, 10);
    const Stock* wrong[] = {&other};
    EXPECT_EQ(s.unsplit(wrong), StockStatus::Mismatch);
    // Without split detection the cut does not count parts.
    Stock quiet = box(60, 40, 10);
    // The same slot does sever this block; the flag stays false because detection is off unless it
    // is asked for.
    EXPECT_FALSE(quiet.cutLinear(flat(3), at(40, -5, -2), at(40, 45, -2), 1).splitDetected);
}

TEST(KitStockStore, SaveAndRestoreIsExact) {
    Stock s = box(50, 40, 15);
    s.setSplitDetection(true);
    s.setMaterialValue(3, 0x00FF8000);
    s.cutLinear(flat(4), at(10, 10, 12), at(40, 30, 12), 3);
    // A slanted move given as a pose function, from above the block down into it, so the saved
    // field holds more than one level cut.
    s.cut(flat(2), [](double t) { return kitstock::interpolatePose(at(5, 35, 20), at(45, 5, 8), t); }, 3);
    const std::vector<std::uint8_t> bytes = s.save();
    Stock r;
    ASSERT_EQ(Stock::restore(bytes, r), StockStatus::Ok);
    EXPECT_TRUE(r.sameState(s));
    EXPECT_TRUE(r.splitDetection());
    EXPECT_EQ(r.materialValue(3), 0x00FF8000u);
    const kitstock::ExportMesh a = s.exportMesh(), b = r.exportMesh();
    EXPECT_EQ(a.mesh.vertices, b.mesh.vertices);
    EXPECT_EQ(a.mesh.triangles, b.mesh.triangles);
    EXPECT_EQ(a.materials, b.materials);
    // Saving the restored stock must give the same bytes, so the encoding depends only on the
    // state and not on how it was reached.
    EXPECT_EQ(r.save(), bytes);
    // The stored solid can carry the mesh for readers without the field.
    kitgeom::StoredSolid st;
    ASSERT_EQ(kitgeom::readStored(kitgeom::writeStored(s.toStored(true)), st), kitgeom::GeomStatus::Ok);
    EXPECT_EQ(st.triangleColours.size(), st.mesh.triangles.size());
    Stock viaMesh;
    ASSERT_EQ(Stock::fromStored(st, viaMesh), StockStatus::Ok);
    // The container also carries the mesh here, yet the state must match exactly, so the stock has
    // to come from the stored field and not from remeshing.
    EXPECT_TRUE(viaMesh.sameState(s));
    EXPECT_EQ(st.solidKind, kitstock::kStockSolidKind);
    EXPECT_EQ(st.mesh.triangles.size(), a.mesh.triangles.size());
    // A stored model solid without a field becomes a stock from its mesh.
    kitgeom::StoredSolid model;
    model.mesh = *kitgeom::makeBox(Aabb::of({0, 0, 0}, {10, 10, 10}));
    Stock fromModel;
    ASSERT_EQ(Stock::fromStored(model, fromModel), StockStatus::Ok);
    EXPECT_NEAR(fromModel.volume(), 1000, 10);
}

TEST(KitStockStore, CorruptFieldsGiveNoStock) {
    Stock s = box(20, 20, 10);
    s.cutLinear(flat(3), at(5, 5, 8), at(15, 15, 8), 1);
    const std::vector<std::uint8_t> field = s.encodeField();
    Stock r;
    ASSERT_EQ(Stock::decodeField(field, r, kitstock::kDefaultMemoryCapBytes), StockStatus::Ok);
    EXPECT_TRUE(r.sameState(s));
    // Each case spoils one byte or shortens the data, so every check has to catch its fault alone.
    // The offsets are tied to the encoded layout and must move with it.
    struct Case {
        const char* name;
        std::size_t offset;  // byte changed (or size cut when value < 0)
        int value;
        StockStatus want;
    } cases[] = {
        {"magic", 0, 'X', StockStatus::Corrupt},
        {"version", 4, 9, StockStatus::Corrupt},
        {"cell NaN", 15, 0xFF, StockStatus::Corrupt},
        {"nx not a brick multiple", 40, 7, StockStatus::Corrupt},
        {"huge nz", 51, 0x0F, StockStatus::Corrupt},
        {"flags", 52, 6, StockStatus::Corrupt},
        {"stored count", 56, 0xFF, StockStatus::Corrupt},
        {"brick state", 64 + 3, 9, StockStatus::Corrupt},
        {"zero distance", field.size() - 1024, 0, StockStatus::Corrupt},
        {"distance -128", field.size() - 1020, 0x80, StockStatus::Corrupt},
        {"truncated", field.size() - 1, -1, StockStatus::Corrupt},
        {"header only", 40, -1, StockStatus::Corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bad = field;
        // A negative value means truncation: the offset is then the new length, not a position.
        if (c.value < 0) bad.resize(c.offset);
        else bad[c.offset] = static_cast<std::uint8_t>(c.value);
        Stock out;
        EXPECT_EQ(Stock::decodeField(bad, out, kitstock::kDefaultMemoryCapBytes), c.want);
        EXPECT_FALSE(out.valid());
    }
    // The memory cap is checked before anything is allocated.
    Stock out;
    // The field is intact and decoded above under the default cap, so only the limit of 1000 bytes
    // can cause this refusal.
    EXPECT_EQ(Stock::decodeField(field, out, 1000), StockStatus::TooLarge);
    // A container whose checksum fails gives no stock.
    std::vector<std::uint8_t> bytes = s.save();
    // Flipping a bit changes the byte whatever it held, which storing a fixed value would not
    // ensure.
    bytes[bytes.size() / 2] ^= 0x40;
    EXPECT_EQ(Stock::restore(bytes, out), StockStatus::Corrupt);
    EXPECT_FALSE(out.valid());
    EXPECT_EQ(Stock::restore({}, out), StockStatus::Corrupt);
}

TEST(KitStockClash, PosedSolidsAtRestAndDuringMoves) {
    Stock s = box(40, 40, 20);
    const kitgeom::Mesh holder = *kitgeom::makeBox(Aabb::of({-5, -5, 0}, {5, 5, 10}));
    const kitgeom::MeshTree tree(holder);
    // The holder is a 10 mm cube whose origin lies in its bottom face, and the block's top is at
    // 20. A pose at z = 20.3 leaves a gap of 0.3, which counts as a clash at tolerance 0.45 but
    // not at 0.2.
    struct Case {
        const char* name;
        Transform pose;
        double tolerance;
        bool want;
    } cases[] = {
        {"above", at(20, 20, 21), 0, false},
        {"above within tolerance", at(20, 20, 20.3), 0.45, true},
        {"above beyond tolerance", at(20, 20, 20.3), 0.2, false},
        {"dipping in", at(20, 20, 18), 0, true},
        {"beside", at(-6, 20, 5), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.clash(tree, c.pose, c.tolerance), c.want);
    }
    // A small solid wholly inside, and a large one holding the whole stock.
    const kitgeom::Mesh smallMesh = *kitgeom::makeBox(Aabb::of({-1, -1, -1}, {1, 1, 1}));
    const kitgeom::MeshTree small(smallMesh);
    // Here and in the next case the two surfaces never cross, so a test of surfaces alone would
    // miss the overlap.
    EXPECT_TRUE(s.clash(small, at(20, 20, 10), 0));
    const kitgeom::Mesh bigMesh = *kitgeom::makeBox(Aabb::of({-100, -100, -100}, {100, 100, 100}));
    const kitgeom::MeshTree big(bigMesh);
    EXPECT_TRUE(s.clash(big, at(20, 20, 10), 0));
    // Cut material no longer clashes.
    s.cutLinear(flat(8), at(20, 20, 12), at(20, 20, 12), 1);
    EXPECT_FALSE(s.clash(tree, at(20, 20, 13), 0));
    // A pass through the stock with both ends clear: clash during, not at the end.
    const kitstock::SweptClash sw = s.clashSwept(tree, [](double t) { return kitstock::interpolatePose(at(-10, 5, 5), at(50, 5, 5), t); });
    EXPECT_TRUE(sw.clash);
    EXPECT_FALSE(sw.atEnd);
    // The holder's front face meets the block when its origin is at x = -5, which is s = 5 / 60 =
    // 0.083. By x = 50 its rear face is at 45, past the block's end at 40.
    EXPECT_GT(sw.firstS, 0);
    EXPECT_LT(sw.firstS, 0.5);
    // This move stops at x = 10 with the holder still in the material, so the clash is also there
    // at the end.
    const kitstock::SweptClash end = s.clashSwept(tree, [](double t) { return kitstock::interpolatePose(at(-10, 5, 5), at(10, 5, 5), t); });
    EXPECT_TRUE(end.atEnd);
    EXPECT_FALSE(s.clashSwept(tree, [](double t) { return kitstock::interpolatePose(at(-10, 5, 30), at(50, 5, 30), t); }).clash);
}

}  // namespace
