// Clashes at the machine's pace, through the simulation cycle:
//  - the accuracy of a tool's clash: flat and ball tools of radius 0.5 to
//    100 mm driven into a jaw along X, Y, Z and a diagonal; the position at
//    which the cycle first reports the clash against the exact contact of
//    the true tool shape (within 0.05 mm, never later). The table is printed.
//  - the rapid-move contact of those tools with a stock: where the cut
//    first removes material against the true first touch (within 0.05 mm).
//  - a stock resting on its table: never a clash in the same collision
//    group; in another group a clash exactly at contact, kept while the tool
//    cuts elsewhere, ended when the cut takes away what touched.
//  - sizes no machine has are refused with the key, node and line.
#include "KitGeomBuild.h"
#include "KitGeomTree.h"
#include "SimFixture.h"

#include <cmath>
#include <cstdio>

using namespace ZemoKit;
using ZemoGph::CfgError;

namespace {

enum class Approach { X, Y, Z, Diagonal };
const char* approachName(Approach a) {
    switch (a) {
    case Approach::X: return "X";
    case Approach::Y: return "Y";
    case Approach::Z: return "Z";
    case Approach::Diagonal: return "XZ diagonal";
    }
    return "";
}

struct AccuracyRow {
    double radius;
    Approach approach;
    bool ball;
    double exact = 0, reported = 0;  // path parameter s of the contact, mm along each moving axis
    double errorMm() const { return (exact - reported) * (approach == Approach::Diagonal ? std::sqrt(2.0) : 1.0); }
};

// A machine of three linear axes carrying one tool (tip at the axes'
// position, group 2) and a jaw (group 1) whose faces the tool is driven to.
class PaceClash : public SimEngine {
protected:
    // The tool's tip along the approach, at path parameter s (mm).
    static std::array<double, 3> tipAt(const AccuracyRow& r, double s) {
        const double R = r.radius;
        switch (r.approach) {
        case Approach::X: return {-R - 1 + s, 0, -R - 10};
        case Approach::Y: return {0, -R - 1 + s, -R - 10};
        case Approach::Z: return {0, 0, 1 - s};
        case Approach::Diagonal: return {-R - 1 + s, 0, 1 - s};
        }
        return {};
    }
    // The exact contact of the true tool shape with the jaw, as s.
    static double exactContact(const AccuracyRow& r) {
        if (r.approach != Approach::Diagonal || !r.ball) return 1;
        // The ball's centre runs along x = -w, z = w towards the jaw's edge.
        return 1 + r.radius * (1 - 1 / std::sqrt(2.0));
    }
    void loadJaw(const AccuracyRow& r) {
        const double big = 400;
        std::array<double, 6> jaw{};
        switch (r.approach) {
        case Approach::X:
        case Approach::Diagonal: jaw = {0, -big / 2, -big, big, big, big}; break;
        case Approach::Y: jaw = {-big / 2, 0, -big, big, big, big}; break;
        case Approach::Z: jaw = {-big / 2, -big / 2, -big, big, big, big}; break;
        }
        char tool[128];
        std::snprintf(tool, sizeof tool, "        T1,TOOL,CYL=%.17g/%.17g,COLLISION=2%s", 2 * r.radius, 2 * r.radius + 30,
                      r.ball ? ",BALLEND_TOOL" : "");
        const std::array<double, 3> start = tipAt(r, -5);
        std::vector<u8> img(64, 0);
        for (int i = 0; i < 3; ++i) putD(img, 4 * i, mm(start[i]));
        loadMachine(*engine,
                    writeCfg("jaw.cfg", {"Frame", "  Jaw,COLLISION=1", "  X,PLC_R=MD0/PX/1000", "    Y,PLC_R=MD4/PY/1000",
                                         "      Z,PLC_R=MD8/PZ/1000", tool}),
                    {{"Frame_Jaw", jaw}}, std::move(img));
        engine->DoSimulation();
    }
    bool clashAt(const AccuracyRow& r, double s) {
        const std::array<double, 3> p = tipAt(r, s);
        for (int i = 0; i < 3; ++i) putD(image(), 4 * i, mm(p[i]));
        engine->DoSimulation();
        return listed(solidOf("Frame_Jaw"), engine->Tools.at(0)->SessionSolid);
    }
};

}  // namespace

TEST_F(PaceClash, ToolClashAccuracyTable) {
    std::vector<AccuracyRow> rows;
    for (double radius : {0.5, 5.0, 40.0, 100.0})
        for (Approach a : {Approach::X, Approach::Y, Approach::Z, Approach::Diagonal})
            for (bool ball : {false, true}) rows.push_back({radius, a, ball});
    for (AccuracyRow& r : rows) {
        SCOPED_TRACE(::testing::Message() << "radius " << r.radius << ", " << approachName(r.approach)
                                          << (r.ball ? ", ball" : ", flat"));
        engine->Dispose();
        engine = makeEngine(*surface);
        loadJaw(r);
        ASSERT_EQ(engine->Tools.size(), 1u);
        ASSERT_TRUE(engine->Tools[0]->SessionSolid);
        r.exact = exactContact(r);
        double lo = r.exact - 0.5, hi = r.exact + 0.5;
        ASSERT_FALSE(clashAt(r, lo));
        ASSERT_TRUE(clashAt(r, hi));
        while (hi - lo > 0.0015) {
            const double mid = std::round((lo + hi) / 2 * 1000) / 1000;  // the axes count micrometres
            if (mid <= lo || mid >= hi) break;
            (clashAt(r, mid) ? hi : lo) = mid;
        }
        r.reported = hi;
        EXPECT_LE(std::fabs(r.errorMm()), 0.05);
        EXPECT_GE(r.errorMm(), -0.0015) << "reported after the true shape touched";
    }
    std::printf("\nTool clash accuracy (contact along the approach, mm)\n");
    std::printf("%-8s %-12s %-5s %12s %12s %10s\n", "radius", "approach", "tool", "exact", "reported", "error");
    for (const AccuracyRow& r : rows)
        std::printf("%-8.1f %-12s %-5s %12.4f %12.4f %10.4f\n", r.radius, approachName(r.approach), r.ball ? "ball" : "flat",
                    r.exact, r.reported, r.errorMm());
}

TEST(ToolClashShape, HoldsTheTrueToolAndKeepsWithinTheChordBound) {
    const double chord = 0.004;  // the kit's own: the shape keeps within 0.01 mm
    for (kitgeom::ToolKind kind : {kitgeom::ToolKind::FlatEnd, kitgeom::ToolKind::BallEnd, kitgeom::ToolKind::BullNose})
        for (double radius : {0.5, 5.0, 40.0, 100.0}) {
            SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << ", radius " << radius);
            const kitgeom::ToolShape shape{kind, 2 * radius + 30, radius, kind == kitgeom::ToolKind::BullNose ? radius / 4 : radius};
            const auto mesh = kitgeom::makeToolClashShape(shape, chord);
            ASSERT_TRUE(mesh);
            const auto tool = kitstock::CutTool::fromShape(shape);
            ASSERT_TRUE(tool);
            double worst = 0;
            for (const kitgeom::Vec3& v : mesh->vertices) {
                const double d = tool->distance(v);
                EXPECT_GE(d, -1e-9) << "a corner of the clash shape inside the tool";
                worst = std::max(worst, d);
            }
            EXPECT_LE(worst, 0.01);
            // Points just inside the true side surface lie in the clash shape.
            const double c = kind == kitgeom::ToolKind::FlatEnd ? 0 : shape.cornerRadius;
            const kitgeom::MeshTree tree(*mesh);
            for (int i = 1; i < 40; ++i)
                for (int j = 0; j < 7; ++j) {
                    const double z = shape.length * i / 40, a = 0.9 * j + 0.1 * i;
                    const double rho = z >= c ? radius : (radius - c) + std::sqrt(c * c - (c - z) * (c - z));
                    const kitgeom::Vec3 p{rho * std::cos(a) * (1 - 1e-9), rho * std::sin(a) * (1 - 1e-9), z};
                    EXPECT_TRUE(kitgeom::containsPoint({&tree, {}}, p)) << "z " << z << ", angle " << a;
                }
        }
}

TEST(ToolClashShape, OfAProfileToolHoldsItWithinTheChordBound) {
    // A corner of radius 2 on a shank of radius 5, 20 long, open to the axis.
    kitgeom::Profile profile;
    profile.start = {0, 0};
    profile.lineTo({3, 0});
    profile.arcAbout({3, 2}, 90);
    profile.lineTo({5, 20});
    profile.lineTo({0, 20});
    const auto mesh = kitgeom::makeProfileToolClashShape(profile, 0.004);
    ASSERT_TRUE(mesh);
    const auto tool = kitstock::CutTool::fromProfile(profile, 1e-4);
    ASSERT_TRUE(tool);
    for (const kitgeom::Vec3& v : mesh->vertices) {
        const double d = tool->distance(v);
        EXPECT_GE(d, -1e-4) << "a corner of the clash shape inside the tool";
        EXPECT_LE(d, 0.01);
    }
    const kitgeom::MeshTree tree(*mesh);
    for (int i = 1; i < 40; ++i) {
        const double z = 20.0 * i / 40, a = 0.37 * i;
        const double rho = z >= 2 ? 5 : 3 + std::sqrt(4 - (2 - z) * (2 - z));
        EXPECT_TRUE(kitgeom::containsPoint({&tree, {}}, {rho * std::cos(a) * (1 - 1e-9), rho * std::sin(a) * (1 - 1e-9), z}))
            << "z " << z;
    }
}

namespace {

// The rapid-move contact: a stock (40 x 40 x 20 at the origin, rapid signal
// MB30 on) approached by a tool in steps of 5 um; the first cycle whose cut
// reports the contact against the true tool's first touch.
class RapidContact : public SimEngine {
protected:
    static std::array<double, 3> tipAt(const AccuracyRow& r, double s) {
        const double R = r.radius;
        if (r.approach == Approach::Z) return {20, 20, 21 - s};
        return {-R - 1 + s, 20, r.ball ? 10 - R : 5};
    }
    void put(const AccuracyRow& r, double s) {
        const std::array<double, 3> p = tipAt(r, s);
        for (int i = 0; i < 3; ++i) putD(image(), 4 * i, mm(p[i]));
        engine->DoSimulation();
    }
};

}  // namespace

TEST_F(RapidContact, RapidContactAccuracyTable) {
    std::vector<AccuracyRow> rows;
    for (double radius : {0.5, 5.0, 40.0, 100.0})
        for (Approach a : {Approach::X, Approach::Z})
            for (bool ball : {false, true}) rows.push_back({radius, a, ball});
    for (AccuracyRow& r : rows) {
        SCOPED_TRACE(::testing::Message() << "radius " << r.radius << ", " << approachName(r.approach)
                                          << (r.ball ? ", ball" : ", flat"));
        engine->Dispose();
        engine = makeEngine(*surface);
        std::vector<u8> img(64, 0);
        img[30] = 1;  // a rapid move
        const std::array<double, 3> start = tipAt(r, -5);
        for (int i = 0; i < 3; ++i) putD(img, 4 * i, mm(start[i]));
        loadMachine(*engine, writeCfg("rapid.cfg", rapidLines("PLC_SX=40,PLC_SY=40,PLC_SZ=20", r.radius, r.ball)), {},
                    std::move(img));
        engine->DoSimulation();
        const LtSessionPrim stock = engine->Stocks.at(0)->SessionSolid;
        ASSERT_TRUE(stock);
        r.exact = 1;
        // The machine starts where the image put it: nothing is swept from
        // the axes' zero on the first move.
        const double full = kitStockOf(stock)->volume();
        put(r, r.exact - 0.2);
        ASSERT_FALSE(listed(stock, stock));
        ASSERT_EQ(kitStockOf(stock)->volume(), full);
        r.reported = -1;
        for (int k = 0; k <= 80; ++k) {
            const double s = r.exact - 0.2 + 0.005 * k;
            put(r, s);
            if (listed(stock, stock)) {
                r.reported = s;
                break;
            }
        }
        ASSERT_GE(r.reported, 0) << "no contact reported";
        EXPECT_LE(std::fabs(r.errorMm()), 0.05);
    }
    std::printf("\nRapid-move contact accuracy (contact along the approach, mm)\n");
    std::printf("%-8s %-12s %-5s %12s %12s %10s\n", "radius", "approach", "tool", "exact", "reported", "error");
    for (const AccuracyRow& r : rows)
        std::printf("%-8.1f %-12s %-5s %12.4f %12.4f %10.4f\n", r.radius, approachName(r.approach), r.ball ? "ball" : "flat",
                    r.exact, r.reported, r.errorMm());
}

namespace {

// A table top at z = 0 and the stock (40 x 30 x 10) lifted by `gap` above it;
// the mill's tool (diameter 8, no collision group) cuts the stock.
class StockOnTable : public SimEngine {
protected:
    void load(int stockGroup, double gap, std::array<double, 6> table = {-50, -50, -20, 100, 100, 20}) {
        char ofs[64];
        std::snprintf(ofs, sizeof ofs, ",OFSZ=%.17g", gap);
        loadMachine(*engine,
                    writeCfg("table.cfg", {"Base", "  Table,COLLISION=1", "  X,PLC_R=MD0/PX/1000", "    Y,PLC_R=MD4/PY/1000",
                                           "      Z,PLC_R=MD8/PZ/1000", "        T1,TOOL,CYL=8/30,OFSZ=50",
                                           "  Part,STOCK,PLC_SX=40,PLC_SY=30,PLC_SZ=10,COLLISION=" +
                                               std::to_string(stockGroup) + (gap != 0 ? ofs : "")}),
                    {{"Base_Table", table}}, std::vector<u8>(64, 0));
        moveTo(100, 100, 60);
        table_ = solidOf("Base_Table");
        stock_ = engine->Stocks.at(0)->SessionSolid;
        ASSERT_TRUE(table_ && stock_);
    }
    bool clashing() const { return listed(stock_, table_) && listed(table_, stock_); }
    LtSessionPrim table_, stock_;
};

struct RestCase {
    int group;
    double gap;
    bool clash;
};

class StockRest : public StockOnTable, public ::testing::WithParamInterface<RestCase> {};

}  // namespace

TEST_P(StockRest, SameGroupNeverClashesAnotherClashesExactlyAtContact) {
    const RestCase& c = GetParam();
    load(c.group, c.gap);
    EXPECT_EQ(clashing(), c.clash);
    // Cycles that cut the stock (a slot along its top) keep the answer.
    startAt(-10, 15, 8);
    feedTo(-10, 15, 8, 50, 15, 8, 1);
    EXPECT_EQ(clashing(), c.clash);
    EXPECT_FALSE(engine->ScreenShotRequest);
}

INSTANTIATE_TEST_SUITE_P(Table, StockRest,
                         ::testing::Values(RestCase{1, 0, false},     // resting, the table's group
                                           RestCase{1, -0.5, false},  // even sunk into it
                                           RestCase{2, 0, true},      // resting, another group: contact
                                           RestCase{2, 0.02, false},  // just clear of it
                                           RestCase{2, -0.02, true}));

TEST_F(StockOnTable, ALastingContactAsksForOneScreenshotAndEndsWhenTheCutTakesWhatTouched) {
    // A pad of 4 x 4 under the stock's corner.
    load(2, 0, {0, 0, -10, 4, 4, 10});
    EXPECT_TRUE(clashing());
    engine->SetCollisionsData(path("shots/"), 0, "", false);
    std::filesystem::create_directories(path("shots"));
    startAt(30, 20, 8);
    feedTo(30, 20, 8, 30, 10, 8, 1);  // cut far from the pad
    EXPECT_TRUE(clashing());
    EXPECT_TRUE(jpegsIn(path("shots")).empty()) << "the contact was there before";
    // A plunge at the pad's centre through the stock takes every bit of
    // material over the pad (radius 4 over a 4 x 4 square).
    startAt(2, 2, 12);
    feedTo(2, 2, 12, 2, 2, -1, 1);
    EXPECT_FALSE(clashing());
    EXPECT_TRUE(jpegsIn(path("shots")).empty());
}

namespace {

struct AbsurdSize {
    const char* line;  // the third line of the configuration
    const char* key;
    const char* node;
};

class AbsurdSizes : public SimEngine, public ::testing::WithParamInterface<AbsurdSize> {};

}  // namespace

TEST_P(AbsurdSizes, AreRefusedWithTheKeyNodeAndLine) {
    const AbsurdSize& c = GetParam();
    const std::string cfg = writeCfg("absurd.cfg", {"Base", "  Head", std::string("    ") + c.line});
    try {
        engine->LoadMachineTreeFromCfg(cfg);
        ADD_FAILURE() << "accepted: " << c.line;
    } catch (const CfgError& e) {
        EXPECT_EQ(e.kind(), CfgError::Kind::Overflow);
        EXPECT_EQ(e.key(), c.key);
        EXPECT_EQ(e.node(), c.node);
        EXPECT_EQ(e.line(), 3);
    }
    EXPECT_TRUE(engine->Tools.empty() || !engine->Tools[0]->SessionSolid);
}

INSTANTIATE_TEST_SUITE_P(Table, AbsurdSizes,
                         ::testing::Values(AbsurdSize{"T1,TOOL,CYL=1e300/60", "CYL", "Base_Head_T1"},
                                           AbsurdSize{"T1,TOOL,CYL=10/-1e300", "CYL", "Base_Head_T1"},
                                           AbsurdSize{"T1,TOOL,CYL=200001/60", "CYL", "Base_Head_T1"},
                                           AbsurdSize{"T1,TOOL,PLC_SX=1e300,PLC_SZ=60", "PLC_SX", "Base_Head_T1"},
                                           AbsurdSize{"P,STOCK,PLC_SX=10,PLC_SY=10,PLC_SZ=1e300", "PLC_SZ", "Base_Head_P"},
                                           AbsurdSize{"P,STOCK,CYL=1e300/10", "CYL", "Base_Head_P"}));

TEST_F(SimEngine, TheLargestSizeAMachineHasIsTaken) {
    loadMachine(*engine, writeCfg("big.cfg", {"Base", "  X,PLC_R=MD0/PX/1000", "    T1,TOOL,CYL=20/100000"}), {},
                std::vector<u8>(64, 0));
    engine->DoSimulation();
    ASSERT_EQ(engine->Tools.size(), 1u);
    EXPECT_EQ(engine->Tools[0]->Length, 100000);
    EXPECT_TRUE(engine->Tools[0]->SessionSolid);
}
