// Kit calls of the cut path: the cut along interpolated machine axes (linear
// and rotary), cut colour and contact, split request, split / extract /
// unsplit through handles, ".mw" save and restore of a cut stock, the export
// surface of an extracted stock, swept stock clash, bad handles, and no kit
// object or stock body left after teardown.
#include "KitCut.h"
#include "KitFixture.h"
#include "KitStock.h"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

namespace {

using namespace ZemoKit;
constexpr double kPi = std::numbers::pi;

class KitCut : public KitStarted {
protected:
    void TearDown() override {
        if (session) LiSessionDestroy(session);
        for (LtPrim p : prims) MwPrimitiveDestroy(p);
        for (LtMaterial m : materials) MwMaterialDestroy(m);
        EXPECT_EQ(kitCutLiveBodies(), 0u);
        KitStarted::TearDown();
    }

    LtPrim keep(LtPrim p) {
        EXPECT_TRUE(p);
        prims.push_back(p);
        return p;
    }
    // A box stock 0..dx x 0..dy x 0..dz, in the session.
    LtSessionPrim addStock(double dx, double dy, double dz) {
        LtPrim p = keep(LiPrimitiveCreateBoxSolid({0, dx, 0, dy, 0, dz}, kLiSolidStock));
        return LiSessionAddPrim(session, p);
    }
    // A selected flat-end tool of radius r, tip at `tip`, axis +Z.
    LtSessionPrim addTool(double r, const LtPoint& tip) {
        LtPrim p = keep(LiPrimitiveCreateFlatEndTool(60, r));
        LtSessionPrim sp = LiSessionAddPrim(session, p);
        EXPECT_EQ(LiViToolSelect(sp, 1), kLtStatusSuccess);
        LiViToolSetPosition(sp, tip);
        return sp;
    }
    // The solid in an assembly of its own moved by a linear axis.
    LtMachineAxis linearAxis(LtSessionPrim sp, const LtPoint& dir) {
        LtAssembly a = LiViAssemblyCreate(session);
        LiViAssemblyAddSolid(a, sp);
        return LiViLinearAxisCreate(a, sp, dir, -1000, 1000, 0);
    }
    double volumeOf(LtSessionPrim sp) {
        auto s = kitStockOf(sp);
        return s ? s->volume() : -1;
    }
    bool contactOf(LtSessionPrim sp) {
        LtData d;
        EXPECT_EQ(LiSessionPrimGetProperty(sp, kLiPropContact, &d), kLtStatusSuccess);
        return d.type == kLtBoolean && d.value.boolean != 0;
    }
    std::string tempPath(const char* name) {
        return (std::filesystem::path(testing::TempDir()) / (std::string(name) + std::to_string(::getpid()))).string();
    }

    LtSession session = LiSessionCreate(1);
    std::vector<LtPrim> prims;
    std::vector<LtMaterial> materials;
};

TEST_F(KitCut, LinearAxisMoveRemovesThePlungeAndTheSlot) {
    LtSessionPrim stock = addStock(100, 100, 50);
    LtSessionPrim tool = addTool(5, {20, 50, 45});
    LtMachineAxis x = linearAxis(tool, {1, 0, 0});
    const double full = volumeOf(stock);  // the uncut field (its edges bevelled by up to half a cell)

    // First cut: the tool where it stands (a plunge of 5 mm).
    LiViPerformCut(session);
    const double plunge = kPi * 25 * 5;
    EXPECT_NEAR(full - volumeOf(stock), plunge, plunge * 0.01);
    EXPECT_TRUE(contactOf(stock));

    // 30 mm along X: the slot between the two plunges.
    LiViMachineAxisMove(x, 30, 0);
    LiViPerformCut(session);
    const double removed = plunge + 30 * 10 * 5;
    EXPECT_NEAR(full - volumeOf(stock), removed, removed * 0.01);
    EXPECT_TRUE(contactOf(stock));

    // No motion: nothing more is removed, and the contact flag drops.
    LiViPerformCut(session);
    EXPECT_NEAR(full - volumeOf(stock), removed, removed * 0.01);
    EXPECT_FALSE(contactOf(stock));

    // The axis stays where it was put, and the primitive's surface is the cut stock's.
    double v = 0;
    LiViMachineAxisGetValue(x, &v);
    EXPECT_EQ(v, 30);
    kitgeom::Mesh mesh;
    ASSERT_EQ(kitSessionPrimWorldMesh(stock, &mesh), kLtStatusSuccess);
    EXPECT_NEAR(mesh.volume(), volumeOf(stock), volumeOf(stock) * 0.001);
}

TEST_F(KitCut, RotaryTableSweepsAnArcNotAChord) {
    // Stock on a table turning about the vertical axis through its centre; a
    // fixed tool 30 mm off the axis, 5 mm deep.
    LtSessionPrim stock = addStock(100, 100, 50);
    LtAssembly table = LiViAssemblyCreate(session);
    LiViAssemblyAddSolid(table, stock);
    LtMachineAxis c = LiViRotaryAxisCreate(table, stock, {50, 50, 0}, {0, 0, 1}, 0, -360, 360, 0);
    addTool(5, {80, 50, 45});
    const double full = volumeOf(stock);
    LiViPerformCut(session);
    LiViMachineAxisMove(c, 90, 0);
    LiViPerformCut(session);
    // Annular sector of radii 25..35 over a quarter turn, plus the two half-disc ends.
    const double want = (kPi / 4 * (35 * 35 - 25 * 25) + kPi * 25) * 5;
    EXPECT_NEAR(full - volumeOf(stock), want, want * 0.01);
}

TEST_F(KitCut, CutColourOnlyWhereMaterialWasRemovedAndOnlySelectedToolsOfEnabledStocksCut) {
    LtSessionPrim stock = addStock(60, 60, 30);
    LtSessionPrim tool = addTool(4, {30, 30, 27});
    LtMaterial red = MwMaterialCreate(kMwMaterialPlain, 0);
    materials.push_back(red);
    MwMaterialSetColour(red, 1, 0, 0);
    ASSERT_EQ(LiSessionPrimSetProperty(tool, kLiPropCutMaterial, LtData::ofObject(red)), kLtStatusSuccess);
    const double full = volumeOf(stock);

    LiViSolidSetEnabled(stock, 0);
    LiViPerformCut(session);
    EXPECT_DOUBLE_EQ(volumeOf(stock), full);
    LiViSolidSetEnabled(stock, 1);
    LiViToolSelect(tool, 0);
    LiViPerformCut(session);
    EXPECT_DOUBLE_EQ(volumeOf(stock), full);
    LiViToolSelect(tool, 1);
    LiViPerformCut(session);
    EXPECT_NEAR(full - volumeOf(stock), kPi * 16 * 3, kPi * 16 * 3 * 0.01);

    auto s = kitStockOf(stock);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->materialValue(1), 0xFF0000u);
    // Red only at the pocket: within the distance band (two cells) and one
    // cell of the tool's reach; every other triangle keeps the stock's own id.
    kitstock::Stock copy = *s;
    const kitstock::SurfacePatch dm = copy.displayMesh();
    std::size_t red1 = 0;
    for (std::size_t t = 0; t < dm.materials.size(); ++t) {
        if (dm.materials[t] != 1) continue;
        ++red1;
        kitgeom::Vec3 c;
        for (std::uint32_t v : dm.mesh.triangles[t]) c += dm.mesh.vertices[v] / 3.0;
        EXPECT_LE(std::hypot(c.x - 30, c.y - 30), 4 + 1.5);
        EXPECT_GE(c.z, 27 - 1.5);
    }
    EXPECT_GT(red1, 0u);
}

TEST_F(KitCut, SlotThroughTheStockAsksForASplitAndPartsKeepTheVolume) {
    LtSessionPrim stock = addStock(80, 40, 20);
    ASSERT_EQ(LiSessionPrimSetProperty(stock, kLiPropSplitDetection, LtData::ofBoolean(true)), kLtStatusSuccess);
    LtSessionPrim tool = addTool(3, {30, -10, -1});
    LtMachineAxis y = linearAxis(tool, {0, 1, 0});
    EXPECT_EQ(LiViPerformCut(session) & kLiCutResultSplit, 0u);  // outside the stock
    LiViMachineAxisMove(y, 60, 0);
    const u32 r = LiViPerformCut(session);
    EXPECT_NE(r & kLiCutResultSplit, 0u);

    u32 n = 0;
    ASSERT_EQ(LiViSolidGetNumParts(stock, &n), kLtStatusSuccess);
    ASSERT_EQ(n, 2u);
    const double total = volumeOf(stock);
    LtSessionPrim parts[2];
    EXPECT_EQ(LiViSolidSplit(stock, parts, 1), kLtStatusBadArgument);  // too small an array
    ASSERT_EQ(LiViSolidSplit(stock, parts, 2), kLtStatusSuccess);
    const double v0 = volumeOf(parts[0]), v1 = volumeOf(parts[1]);
    EXPECT_GE(v0, v1);  // largest first
    EXPECT_NEAR(v0 + v1, total, total * 1e-9);
    // Part bounds: the larger piece is on the +X side of the slot (x 33..80).
    double b[6];
    LtData bd = LtData::ofDoubles(b);
    ASSERT_EQ(LiSessionPrimGetProperty(parts[0], kLiPropBounds, &bd), kLtStatusSuccess);
    EXPECT_NEAR(b[0], 33, 1);
    EXPECT_NEAR(b[1], 80, 0.5);

    // The engine's split: the small part leaves as a new primitive, the large one is merged back.
    LtPrim chip = keep(LiPrimitiveSolidExtract(parts[1]));
    LiSessionRemovePrim(parts[1]);
    ASSERT_EQ(LiViSolidUnsplit(stock), kLtStatusSuccess);
    EXPECT_NEAR(volumeOf(stock), v0, v0 * 1e-9);
    u32 after = 0;
    LiViSolidGetNumParts(stock, &after);
    EXPECT_EQ(after, 1u);
    EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), 2u);  // the stock and the tool: parts are freed
    LtSessionPrim newStock = LiSessionAddPrim(session, chip);
    EXPECT_NEAR(volumeOf(newStock), v1, v1 * 1e-9);
}

TEST_F(KitCut, UnsplitWithEveryPartRemovedLeavesNoMaterial) {
    LtSessionPrim stock = addStock(40, 40, 10);
    LtSessionPrim parts[1];
    ASSERT_EQ(LiViSolidSplit(stock, parts, 1), kLtStatusSuccess);
    LiSessionRemovePrim(parts[0]);
    ASSERT_EQ(LiViSolidUnsplit(stock), kLtStatusSuccess);
    EXPECT_EQ(volumeOf(stock), 0);
    u32 n = 9;
    LiViSolidGetNumParts(stock, &n);
    EXPECT_EQ(n, 0u);
}

TEST_F(KitCut, CutStockSavedAndRestoredThroughTheKitIsTheSameSolid) {
    LtSessionPrim stock = addStock(50, 50, 20);
    LtSessionPrim tool = addTool(4, {10, 25, 16});
    LtMaterial blue = MwMaterialCreate(kMwMaterialPlain, 0);
    materials.push_back(blue);
    MwMaterialSetColour(blue, 0, 0, 1);
    LiSessionPrimSetProperty(tool, kLiPropCutMaterial, LtData::ofObject(blue));
    LtMachineAxis x = linearAxis(tool, {1, 0, 0});
    LiViPerformCut(session);
    LiViMachineAxisMove(x, 25, 0);
    LiViPerformCut(session);

    const std::string path = tempPath("cut.mw");
    LtFile out = MwFileOpen(path, kMwFileWrite);
    ASSERT_TRUE(out);
    ASSERT_EQ(LiSessionPrimSave(stock, out), kLtStatusSuccess);
    MwFileClose(out);
    // The file carries the cut colour per triangle for readers that take only meshes.
    kitgeom::StoredSolid stored;
    ASSERT_EQ(kitgeom::readStoredFile(path, stored), kitgeom::GeomStatus::Ok);
    EXPECT_NE(std::count(stored.triangleColours.begin(), stored.triangleColours.end(), 0x0000FFu), 0);

    LtFile in = MwFileOpen(path, kMwFileRead);
    ASSERT_TRUE(in);
    LtPrim restored = keep(LiPrimitiveSolidRestore(in));
    MwFileClose(in);
    std::filesystem::remove(path);
    LtSessionPrim again = LiSessionAddPrim(session, restored);
    auto a = kitStockOf(stock), b = kitStockOf(again);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->sameState(*b));
}

TEST_F(KitCut, ExtractedStockHasAClosedExportSurfaceForStl) {
    LtSessionPrim stock = addStock(40, 30, 20);
    LtSessionPrim tool = addTool(5, {20, -10, 10});
    LtMachineAxis y = linearAxis(tool, {0, 1, 0});
    LiViPerformCut(session);
    LiViMachineAxisMove(y, 25, 0);
    LiViPerformCut(session);
    LtPrim p = keep(LiPrimitiveSolidExtract(stock));
    kitgeom::Mesh m;
    ASSERT_EQ(kitPrimitiveMesh(p, &m), kLtStatusSuccess);
    EXPECT_TRUE(m.isClosed());
    EXPECT_TRUE(m.isConsistent());
    EXPECT_NEAR(m.volume(), volumeOf(stock), volumeOf(stock) * 0.01);

    const std::string path = tempPath("cut.stl");
    LtFile f = MwFileOpen(path, kMwFileWrite);
    ASSERT_EQ(LiMWUSolidSaveToSTLFile(f, true, p, "stock"), kLtStatusSuccess);
    MwFileClose(f);
    EXPECT_EQ(std::filesystem::file_size(path), 84 + 50 * m.triangles.size());
    std::filesystem::remove(path);
}

TEST_F(KitCut, FixturePassingThroughTheStockIsASweptClashOnlyWhenSetToClash) {
    LtSessionPrim stock = addStock(50, 50, 20);
    LtPrim fp = keep(LiPrimitiveCreateBoxSolid({-30, -20, 20, 30, 5, 15}, kLiSolidFixture));
    LtSessionPrim fixture = LiSessionAddPrim(session, fp);
    LtMachineAxis x = linearAxis(fixture, {1, 0, 0});
    LiViPerformCut(session);
    LiViMachineAxisMove(x, 120, 0);  // from left of the stock, through it, to its right
    EXPECT_EQ(LiViPerformCut(session) & kLiCutResultClash, 0u);  // interaction not set
    EXPECT_TRUE(kitCutClashes(session).empty());

    LiSessionPrimSetInteractType(stock, kLiSolidFixture, LI_MW_INTERACT_CLASH_CONTINUE);
    LiViMachineAxisMove(x, 0, 0);
    EXPECT_NE(LiViPerformCut(session) & kLiCutResultClash, 0u);
    auto list = kitCutClashes(session);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].stock, stock);
    EXPECT_EQ(list[0].other, fixture);
    EXPECT_FALSE(list[0].atEnd);
    EXPECT_FALSE(LiViSolidPairClash(stock, fixture));

    // Ending inside the stock: a clash at the end too.
    LiViMachineAxisMove(x, 50, 0);
    LiViPerformCut(session);
    list = kitCutClashes(session);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].atEnd);
}

TEST_F(KitCut, NullStaleAndWrongHandlesChangeNothing) {
    LtSessionPrim stock = addStock(10, 10, 10);
    LtPrim fp = keep(LiPrimitiveCreateBoxSolid({20, 30, 0, 10, 0, 10}, kLiSolidFixture));
    LtSessionPrim fixture = LiSessionAddPrim(session, fp);
    LtSessionPrim gone = LiSessionAddPrim(session, fp);
    LiSessionRemovePrim(gone);
    u32 n = 7;
    LtSessionPrim parts[4];
    const double full = volumeOf(stock);
    EXPECT_EQ(LiViPerformCut({}), 0u);
    EXPECT_EQ(LiViSolidGetNumParts(gone, &n), kLtStatusBadHandle);
    EXPECT_EQ(LiViSolidGetNumParts(stock, nullptr), kLtStatusBadArgument);
    EXPECT_EQ(LiViSolidGetNumParts(fixture, &n), kLtStatusBadArgument);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(LiViSolidSplit(gone, parts, 4), kLtStatusBadHandle);
    EXPECT_EQ(LiViSolidSplit(fixture, parts, 4), kLtStatusBadArgument);
    EXPECT_EQ(LiViSolidSplit(stock, nullptr, 4), kLtStatusBadArgument);
    EXPECT_EQ(LiViSolidUnsplit(gone), kLtStatusBadHandle);
    EXPECT_EQ(LiViSolidUnsplit(stock), kLtStatusSuccess);  // never split: unchanged
    EXPECT_DOUBLE_EQ(volumeOf(stock), full);
    EXPECT_FALSE(LiPrimitiveSolidExtract(gone));
    EXPECT_FALSE(kitStockOf(fixture));
    keep(LiPrimitiveSolidExtract(fixture));  // a plain copy of another solid
    EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), 2u);
}

TEST_F(KitCut, SplitLeftUnmergedIsFreedWithItsStock) {
    LtSessionPrim stock = addStock(20, 20, 20);
    LtSessionPrim parts[1];
    ASSERT_EQ(LiViSolidSplit(stock, parts, 1), kLtStatusSuccess);
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 2u);
    LiSessionRemovePrim(stock);
    EXPECT_EQ(kitCutLiveBodies(), 1u);  // the stock's primitive still holds its body
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 1u);
    EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), 0u);
}

}  // namespace
