// The split check after a cut and the failed cut pass.
//  - The labelling of the stock's pieces against a plain per-sample flood
//    fill, over a table of cut shapes.
//  - Seeded random cut sequences: after every cut the kept part count (the
//    check in a box around the change) equals a full labelling of the grid,
//    also after the split pieces are merged back or kept apart, and the box
//    decides most checks.
//  - A cut pass that fails is reported to the caller with what it found
//    before it stopped; the engine logs it and the cycle goes on.
#include "KitFixture.h"
#include "SimFixture.h"

#include <random>

namespace {

using kitgeom::Aabb;
using kitgeom::ToolKind;
using kitgeom::Transform;
using kitstock::CutTool;
using kitstock::Field;
using kitstock::Stock;
using kitstock::StockStatus;
using namespace ZemoKit;

Transform at(double x, double y, double z) { return Transform::translationOf({x, y, z}); }

Stock box(double dx, double dy, double dz) {
    Stock s;
    EXPECT_EQ(Stock::makeBox(Aabb::of({0, 0, 0}, {dx, dy, dz}), {}, s), StockStatus::Ok);
    return s;
}

CutTool tool(ToolKind kind, double r, double length = 40) {
    return *CutTool::fromShape({kind, length, r, kind == ToolKind::BullNose ? r / 4 : 0});
}

// Pieces by a flood fill over single samples: inside samples joined along
// the edges of the six tetrahedra of a cube (the seven offsets and their
// opposites).
std::size_t floodFillParts(const Stock& s) {
    const Field& f = s.field();
    const kitstock::GridSpec& g = f.grid();
    const std::int64_t nx = g.nx, ny = g.ny, nz = g.nz;
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(nx * ny * nz), 0);
    static const int kOff[7][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    auto inside = [&](std::int64_t i, std::int64_t j, std::int64_t k) { return f.qOrOutside(i, j, k) < 0; };
    auto idx = [&](std::int64_t i, std::int64_t j, std::int64_t k) { return static_cast<std::size_t>((k * ny + j) * nx + i); };
    std::size_t parts = 0;
    std::vector<std::array<std::int64_t, 3>> stack;
    for (std::int64_t k = 0; k < nz; ++k)
        for (std::int64_t j = 0; j < ny; ++j)
            for (std::int64_t i = 0; i < nx; ++i) {
                if (seen[idx(i, j, k)] || !inside(i, j, k)) continue;
                ++parts;
                seen[idx(i, j, k)] = 1;
                stack.push_back({i, j, k});
                while (!stack.empty()) {
                    const auto p = stack.back();
                    stack.pop_back();
                    for (const auto& o : kOff)
                        for (int sign : {1, -1}) {
                            const std::int64_t a = p[0] + sign * o[0], b = p[1] + sign * o[1], c = p[2] + sign * o[2];
                            if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
                            if (seen[idx(a, b, c)] || !inside(a, b, c)) continue;
                            seen[idx(a, b, c)] = 1;
                            stack.push_back({a, b, c});
                        }
                }
            }
    return parts;
}

struct Move {
    ToolKind kind;
    double r;
    double x0, y0, z0, x1, y1, z1;
};

struct LabelCase {
    const char* name;
    std::vector<Move> moves;
    std::size_t parts;
};

class LabelTable : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelTable, PiecesAreThoseOfAFloodFillOverSamples) {
    const LabelCase& c = GetParam();
    Stock s = box(30, 20, 10);
    for (const Move& m : c.moves) s.cutLinear(tool(m.kind, m.r), at(m.x0, m.y0, m.z0), at(m.x1, m.y1, m.z1), 1);
    EXPECT_EQ(s.labelledPartCount(), c.parts);
    EXPECT_EQ(floodFillParts(s), c.parts);
    EXPECT_EQ(s.partCount(), c.parts);
    const std::vector<Stock> pieces = s.split();
    ASSERT_EQ(pieces.size(), c.parts);
    double total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(floodFillParts(pieces[i]), 1u) << "piece " << i;
        if (i > 0) {
            EXPECT_GE(pieces[i - 1].volume(), pieces[i].volume()) << "largest first";
        }
        total += pieces[i].volume();
    }
    // The pieces share the stock's inside samples; only the thin layer of
    // outside samples next to the surface is taken per piece.
    EXPECT_NEAR(total, s.volume(), 1e-3 * (1 + s.volume()));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LabelTable,
    ::testing::Values(
        LabelCase{"uncut", {}, 1},
        LabelCase{"pocket", {{ToolKind::FlatEnd, 3, 10, 10, 5, 20, 10, 5}}, 1},
        LabelCase{"slotThrough", {{ToolKind::FlatEnd, 1.5, 12, -5, -1, 12, 25, -1}}, 2},
        LabelCase{"twoSlots", {{ToolKind::FlatEnd, 1.5, 8, -5, -1, 8, 25, -1}, {ToolKind::BallEnd, 1.5, 20, 25, -2, 20, -5, -2}}, 3},
        // A diagonal slot leaves two wedges.
        LabelCase{"diagonal", {{ToolKind::FlatEnd, 1, -3, -3, -1, 33, 23, -1}}, 2},
        // A square ring through the bottom frees the column inside it.
        LabelCase{"column",
                  {{ToolKind::FlatEnd, 1, 10, 6, -1, 20, 6, -1},
                   {ToolKind::FlatEnd, 1, 20, 6, -1, 20, 14, -1},
                   {ToolKind::FlatEnd, 1, 20, 14, -1, 10, 14, -1},
                   {ToolKind::FlatEnd, 1, 10, 14, -1, 10, 6, -1}},
                  2},
        // A slot that stops 1 mm short of the far side keeps one piece.
        LabelCase{"bridge", {{ToolKind::FlatEnd, 1.5, 15, -5, -1, 15, 17.5, -1}}, 1},
        LabelCase{"gone", {{ToolKind::FlatEnd, 30, 15, 10, -1, 15, 10, -1}}, 0}),
    [](const ::testing::TestParamInfo<LabelCase>& i) { return std::string(i.param.name); });

// Random moves over an 80 x 60 x 10 box: cuts at random depths and heights,
// and every fourth one a slot right through it.
constexpr double kDx = 80, kDy = 60, kDz = 10;

Move randomMove(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    const ToolKind kinds[] = {ToolKind::FlatEnd, ToolKind::BallEnd, ToolKind::BullNose};
    Move m{kinds[rng() % 3], 0.6 + 2.4 * u(rng), 0, 0, 0, 0, 0, 0};
    if (rng() % 4 == 0) {
        const bool alongY = rng() % 2;
        const double c = alongY ? 2 + (kDx - 4) * u(rng) : 2 + (kDy - 4) * u(rng);
        const double z = -1 - u(rng);
        if (alongY) m = {m.kind, m.r, c, -5, z, c + 4 * (u(rng) - 0.5), kDy + 5, z};
        else m = {m.kind, m.r, -5, c, z, kDx + 5, c + 4 * (u(rng) - 0.5), z};
        return m;
    }
    m.x0 = -3 + (kDx + 6) * u(rng);
    m.y0 = -3 + (kDy + 6) * u(rng);
    m.z0 = -1 + (kDz + 2) * u(rng);
    const double len = 12 * u(rng);
    const double a = 6.283185307179586 * u(rng);
    m.x1 = m.x0 + len * std::cos(a);
    m.y1 = m.y0 + len * std::sin(a);
    m.z1 = rng() % 3 == 0 ? m.z0 - 3 * u(rng) : m.z0;
    return m;
}

TEST(EnginePaceSplit, KeptPartCountEqualsAFullLabellingOverRandomCutSequences) {
    std::uint64_t boxed = 0, wasted = 0, splits = 0;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        Stock s = box(kDx, kDy, kDz);
        // Odd seeds merge back only the largest piece after a split (the
        // stock is one piece again); even seeds keep every piece in it.
        const bool keepLargest = seed % 2 == 1;
        for (int step = 0; step < 80 && s.labelledPartCount() > 0; ++step) {
            const Move m = randomMove(rng);
            const kitstock::CutResult r = s.cutLinear(tool(m.kind, m.r), at(m.x0, m.y0, m.z0), at(m.x1, m.y1, m.z1), 1);
            const std::uint64_t fullBefore = s.splitChecks().full;
            const std::size_t kept = s.refreshPartCount();
            // A full labelling that found the stock still in one piece,
            // other than the stock's first count.
            if (keepLargest && step > 0 && kept == 1 && s.splitChecks().full != fullBefore) ++wasted;
            const std::size_t labelled = s.labelledPartCount();
            ASSERT_EQ(kept, labelled) << "step " << step << (r.samplesChanged ? "" : " (nothing cut)");
            ASSERT_EQ(s.partCount(), labelled);
            if (step % 10 == 0) {
                ASSERT_EQ(floodFillParts(s), labelled) << "step " << step;
            }
            if (labelled > 1) {
                ++splits;
                std::vector<Stock> pieces = s.split();
                ASSERT_EQ(pieces.size(), labelled);
                std::vector<const Stock*> back;
                if (keepLargest) {
                    back.push_back(&pieces[0]);
                } else {
                    for (const Stock& p : pieces) back.push_back(&p);
                }
                ASSERT_EQ(s.unsplit(back), StockStatus::Ok);
                ASSERT_EQ(s.refreshPartCount(), back.size());
                ASSERT_EQ(s.labelledPartCount(), back.size());
            }
        }
        if (keepLargest) boxed += s.splitChecks().boxed;
    }
    EXPECT_GT(splits, 10u) << "the sequences split the stock";
    EXPECT_GT(boxed, 10 * wasted) << "a stock in one piece is checked in a box around the change";
}

TEST(EnginePaceSplit, ACutInsideABigStockIsCheckedInABoxAroundIt) {
    Stock s = box(200, 100, 40);
    EXPECT_EQ(s.refreshPartCount(), 1u);  // the first count labels the grid
    const CutTool t = tool(ToolKind::FlatEnd, 5);
    s.cutLinear(t, at(50, 50, 37), at(60, 50, 37), 1);
    EXPECT_EQ(s.refreshPartCount(), 1u);
    // A square ring right through the stock frees the column inside it: a
    // part of its own, found in the box.
    const CutTool ring = tool(ToolKind::FlatEnd, 1, 60);
    const double corners[5][2] = {{146, 46}, {154, 46}, {154, 54}, {146, 54}, {146, 46}};
    for (int i = 0; i < 4; ++i) {
        s.cutLinear(ring, at(corners[i][0], corners[i][1], -1), at(corners[i + 1][0], corners[i + 1][1], -1), 1);
        EXPECT_EQ(s.refreshPartCount(), i < 3 ? 1u : 2u) << "side " << i;
    }
    EXPECT_EQ(s.labelledPartCount(), 2u);
    EXPECT_EQ(s.splitChecks().boxed, 5u);
    EXPECT_EQ(s.splitChecks().full, 1u);
    // A stock already in parts is labelled whole.
    s.cutLinear(tool(ToolKind::FlatEnd, 5, 60), at(100, -10, -1), at(100, 110, -1), 1);  // right through
    EXPECT_EQ(s.refreshPartCount(), 3u);
    EXPECT_EQ(s.splitChecks().full, 2u);
    // No change: the kept count is answered as it is.
    EXPECT_EQ(s.refreshPartCount(), 3u);
    EXPECT_EQ(s.splitChecks().full, 2u);
}

// ---- the failed cut pass --------------------------------------------------------------

class KitFailedCut : public KitStarted {
protected:
    void TearDown() override {
        kitFailCutPasses(0);
        if (session) LiSessionDestroy(session);
        for (LtPrim p : prims) MwPrimitiveDestroy(p);
        EXPECT_EQ(kitCutLiveBodies(), 0u);
        KitStarted::TearDown();
    }
    LtPrim keep(LtPrim p) {
        prims.push_back(p);
        return p;
    }
    double volumeOf(LtSessionPrim sp) {
        auto s = kitStockOf(sp);
        return s ? s->volume() : -1;
    }
    LtSession session = LiSessionCreate(1);
    std::vector<LtPrim> prims;
};

TEST_F(KitFailedCut, IsReportedWithWhatThePassFoundAndTheNextPassGoesOn) {
    LtSessionPrim stock = LiSessionAddPrim(session, keep(LiPrimitiveCreateBoxSolid({0, 40, 0, 20, 0, 10}, kLiSolidStock)));
    ASSERT_EQ(LiSessionPrimSetProperty(stock, kLiPropSplitDetection, LtData::ofBoolean(true)), kLtStatusSuccess);
    LtSessionPrim tool = LiSessionAddPrim(session, keep(LiPrimitiveCreateFlatEndTool(60, 2)));
    ASSERT_EQ(LiViToolSelect(tool, 1), kLtStatusSuccess);
    LiViToolSetPosition(tool, {20, -10, -1});
    LtAssembly a = LiViAssemblyCreate(session);
    LiViAssemblyAddSolid(a, tool);
    LtMachineAxis y = LiViLinearAxisCreate(a, tool, {0, 1, 0}, -1000, 1000, 0);
    EXPECT_EQ(LiViPerformCut(session), 0u);
    const double full = volumeOf(stock);

    // The slot right through fails after the stock was cut: the failure is
    // reported beside the split the pass had found.
    LiViMachineAxisMove(y, 40, 0);
    kitFailCutPasses(1);
    const u32 r = LiViPerformCut(session);
    EXPECT_NE(r & kLiCutResultFailed, 0u);
    EXPECT_NE(r & kLiCutResultSplit, 0u);
    const double afterSlot = volumeOf(stock);
    EXPECT_NEAR(full - afterSlot, 4 * 20 * 10, 4 * 20 * 10 * 0.03);
    double v = 0;
    LiViMachineAxisGetValue(y, &v);
    EXPECT_EQ(v, 40) << "the axis stays where it was put";
    u32 n = 0;
    ASSERT_EQ(LiViSolidGetNumParts(stock, &n), kLtStatusSuccess);
    EXPECT_EQ(n, 2u);
    kitgeom::Mesh mesh;
    ASSERT_EQ(kitSessionPrimWorldMesh(stock, &mesh), kLtStatusSuccess);
    EXPECT_NEAR(mesh.volume(), afterSlot, afterSlot * 0.01) << "the surface shows the cut";

    // The next pass starts where the failed one ended and succeeds.
    const u32 again = LiViPerformCut(session);
    EXPECT_EQ(again & kLiCutResultFailed, 0u);
    EXPECT_EQ(volumeOf(stock), afterSlot);
    LiViMachineAxisMove(y, 0, 0);
    EXPECT_EQ(LiViPerformCut(session) & kLiCutResultFailed, 0u);
}

TEST_F(KitFailedCut, AStaleSessionIsNoFailure) { EXPECT_EQ(LiViPerformCut({}), 0u); }

using EnginePaceSplitCycle = SimEngine;

TEST_F(EnginePaceSplitCycle, AFailedCutIsLoggedAndTheCycleGoesOn) {
    loadMill("");
    std::vector<std::string> log;
    engine->FaultLog = [&](std::string_view line) { log.emplace_back(line); };
    auto stock = engine->Stocks.at(0);
    stock->CheckSplit = true;
    LiSessionPrimSetProperty(stock->SessionSolid, kLiPropSplitDetection, LtData::ofBoolean(true));
    startAt(12, -5, -2);
    const double full = stockVolume(stock->SessionSolid);
    ASSERT_EQ(engine->CutFailures, 0u);
    // The slot through the part fails after the stocks were cut.
    kitFailCutPasses(1);
    const u32 framesBefore = frames();
    moveTo(12, 15, -2);
    EXPECT_EQ(engine->CutFailures, 1u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("LiViPerformCut failed"), std::string::npos) << log[0];
    EXPECT_EQ(engine->SimIdle, 0);
    EXPECT_EQ(frames(), framesBefore) << "a moving cycle does not render";
    // What the pass found before it stopped is used: the split made a new stock.
    ASSERT_EQ(engine->Stocks.size(), 2u);
    EXPECT_LT(stockVolume(engine->Stocks[0]->SessionSolid), full);
    // The cycle goes on: the next moves cut and split as before, nothing more is logged.
    moveTo(26, 15, -2);
    moveTo(26, -5, -2);
    EXPECT_EQ(engine->Stocks.size(), 3u);
    EXPECT_EQ(engine->CutFailures, 1u);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(EnginePaceSplitCycle, AfterASplitEveryCutIsCheckedInABoxAroundIt) {
    // The mill with a 120 x 60 x 20 stock that splits off new stocks.
    std::vector<std::string> lines = millLines("");
    lines.back() = "  Part,STOCK,PLC_SX=120,PLC_SY=60,PLC_SZ=20,CHECK_SPLIT";
    std::vector<u8> image(64, 0);
    loadMachine(*engine, writeCfg("big.cfg", lines), millBoxes(), std::move(image));
    engine->DoSimulation();
    ASSERT_EQ(engine->Stocks.size(), 1u);
    ASSERT_TRUE(engine->Stocks[0]->CheckSplit);
    startAt(10, -5, -2);
    moveTo(10, 65, -2);  // right through: the 8 mm end becomes a stock of its own
    ASSERT_EQ(engine->Stocks.size(), 2u);
    const LtSessionPrim big = engine->Stocks[0]->SessionSolid;
    const auto before = kitStockOf(big)->splitChecks();
    // A pocket in the large part, one cycle per millimetre.
    startAt(40, 20, 17);
    feedTo(40, 20, 17, 80, 20, 17, 1);
    feedTo(80, 20, 17, 80, 40, 17, 1);
    const auto after = kitStockOf(big)->splitChecks();
    EXPECT_EQ(after.full, before.full) << "no full labelling while the stock stays in one piece";
    EXPECT_GE(after.boxed, before.boxed + 55);
    EXPECT_EQ(engine->Stocks.size(), 2u);
    u32 parts = 0;
    EXPECT_EQ(LiViSolidGetNumParts(big, &parts), kLtStatusSuccess);
    EXPECT_EQ(parts, 1u);
}

}  // namespace
