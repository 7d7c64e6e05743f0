// Stock split on the mill: two slots cut the 31 mm stock into parts of
// 10, 10 and 3 mm (bounding-box volumes 1000, 1000 and 300 mm3, so the
// small part is 30 percent of the largest). The first slot is cut with
// split detection off, so the second one splits the stock into three parts
// at once; the table gives what each setting keeps, removes and makes.
// Also: stock files of a cut stock across two engines.
#include "SimFixture.h"

using namespace ZemoKit;

namespace {

struct SplitCase {
    const char* name;
    bool removeChip;
    double percent;
    bool checkSplit;
    // Bounding-box volumes of the stocks afterwards, in list order (mm3).
    std::vector<double> volumes;
    // Pieces of material the first stock holds afterwards (parts merged back
    // stay apart); every new stock is one piece.
    u32 firstPieces = 1;
};

class SimSplit : public SimEngine, public ::testing::WithParamInterface<SplitCase> {
protected:
    void cutTwoSlots(ZemoGph::Stock& stock, bool detect) {
        LiSessionPrimSetProperty(stock.SessionSolid, kLiPropSplitDetection, LtData::ofBoolean(false));
        startAt(12, -5, -2);
        moveTo(12, 15, -2);  // x 10..14: one slot
        moveTo(26, 15, -2);
        LiSessionPrimSetProperty(stock.SessionSolid, kLiPropSplitDetection, LtData::ofBoolean(detect));
        moveTo(26, -5, -2);  // x 24..28: the second slot
    }
};

}  // namespace

TEST_P(SimSplit, PartsAreKeptRemovedOrMadeNewStocks) {
    const SplitCase& c = GetParam();
    loadMill("");
    auto stock = engine->Stocks.at(0);
    stock->RemoveChip = c.removeChip;
    stock->RemoveChipMaxPercent = c.percent;
    stock->CheckSplit = c.checkSplit;
    stock->ID = 42;
    cutTwoSlots(*stock, true);
    ASSERT_EQ(engine->Stocks.size(), c.volumes.size());
    for (std::size_t i = 0; i < c.volumes.size(); ++i) {
        const auto& s = engine->Stocks[i];
        ASSERT_TRUE(s->SessionSolid) << "stock " << i;
        EXPECT_NEAR(boundsVolume(s->SessionSolid), c.volumes[i], c.volumes[i] * 0.08) << "stock " << i;
        EXPECT_EQ(s->ID, 42) << "a new stock copies the old one's properties";
        EXPECT_EQ(s->Assembly, stock->Assembly);
        u32 parts = 0;
        EXPECT_EQ(LiViSolidGetNumParts(s->SessionSolid, &parts), kLtStatusSuccess);
        EXPECT_EQ(parts, i == 0 ? c.firstPieces : 1u) << "stock " << i;
    }
    // A later cycle does not split again.
    moveTo(26, -5, 30);
    EXPECT_EQ(engine->Stocks.size(), c.volumes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimSplit,
    ::testing::Values(
        // Chip removal at 50 percent: the 30 percent part goes, the equal one stays.
        SplitCase{"chip50", true, 50, false, {24 * 10 * 10}, 2},
        // Percentage 0: every part but the largest goes.
        SplitCase{"chip0", true, 0, false, {1000}},
        // Split checking alone: part 0 stays, new stocks from part 2, then part 1.
        SplitCase{"check", false, 0, true, {1000, 300, 1000}},
        // Both: the chip goes, the other part becomes a new stock.
        SplitCase{"both", true, 50, true, {1000, 1000}},
        // Neither: the parts merge back.
        SplitCase{"neither", false, 0, false, {31 * 10 * 10}, 3}),
    [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

TEST_F(SimEngine, AClashWithWhatTheSplitRemovedRaisesNoCollisionAndEnds) {
    // A clamp (group 2) presses on the stock's last 3 mm; the stock is group 1.
    loadMill(",COLLISION=1,REMOVE_CHIP=50", {0, 0, 0}, {"Clamp,COLLISION=2"},
             {{"Clamp", {29, 2, 9.5, 6, 6, 5}}});
    engine->SetCollisionsData(path("shots/"), 0, "MW40", false);
    std::filesystem::create_directories(path("shots"));
    const LtSessionPrim clamp = solidOf("Clamp");
    startAt(12, 15, -2);  // a moving cycle: the clash is seen and lasts
    const LtSessionPrim stock = engine->Stocks.at(0)->SessionSolid;
    ASSERT_TRUE(listed(stock, clamp));
    ASSERT_EQ(jpegsIn(path("shots")).size(), 1u);
    moveTo(26, 15, -2);
    moveTo(26, -5, -2);  // the slot frees the chip under the clamp, which is removed
    EXPECT_EQ(engine->Stocks.size(), 1u);
    EXPECT_FALSE(listed(stock, clamp));
    EXPECT_FALSE(listed(clamp, stock));
    EXPECT_NE(shownMaterial(clamp), clashMaterial()) << "its own colour back";
    EXPECT_TRUE(engine->DynamicCollisionList.empty());
    EXPECT_EQ(jpegsIn(path("shots")).size(), 1u) << "no new collision";
}

TEST_F(SimEngine, MwStockFilesKeepTheCutVolumeExactlyAcrossTwoEngines) {
    loadMill("");
    startAt(-5, 5, 6);
    feedTo(-5, 5, 6, 36, 5, 6, 5);
    const LtSessionPrim cut = engine->Stocks.at(0)->SessionSolid;
    const double volume = stockVolume(cut);
    ASSERT_LT(volume, 3100 - 100);
    engine->OutputStocksAsMW(path("part.mw"));
    ASSERT_TRUE(std::filesystem::exists(path("part.mw")));

    secondSurface = std::make_unique<ZemoGph::OffscreenSurface>(64, 48);
    second = makeEngine(*secondSurface);
    std::vector<u8> image(64, 0);
    loadMachine(*second, writeCfg("mill2.cfg", millLines("")), millBoxes(), image);
    second->DoSimulation();
    second->LoadStocksFromMW(path("part.mw"));
    const LtSessionPrim restored = second->Stocks.at(0)->SessionSolid;
    ASSERT_TRUE(restored);
    EXPECT_EQ(stockVolume(restored), volume);
    second->DoSimulation();  // the restored stock is kept by the cycle
    EXPECT_EQ(second->Stocks.at(0)->SessionSolid, restored);
    EXPECT_EQ(stockVolume(restored), volume);
}
