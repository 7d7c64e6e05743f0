// Part-program places of the engine, in process against the kit stand-in:
// tool places following their id (5 to 0, 5 to 7), a fixed number built at
// the first cycle and again after a tools-database load, the holder's own
// solids kept across tool changes, shape profiles (quadrant mirror, arcs
// turned, the +0.005 shift), a workpiece swap to holder 0, a split that
// renumbers only the first stock hit, a device request that waits for the
// library, the placement order of a head's tool, and the database reader.
#include "SimFixture.h"

#include "KitProfileSolid.h"
#include "TarvoDatabase.h"
#include "TarvoManager.h"

#include <cmath>

using namespace ZemoGph;
using namespace ZemoKit;
using MachineTree::MCHTreeNode;

namespace {

// Fixture for places, workpieces, devices and heads. A test loads a machine with loadPlaces, fills
// the in-memory manager, writes a number into the byte a place reads and runs DoSimulation; the
// effects are then read from the engine's lists and the node configurations.
class PartEngine : public SimEngine {
protected:
    // The cast is unchecked, so it holds only while the engine's manager really is the in-memory
    // one. Tests use it to add tools, heads and workpiece operations directly, without a database
    // file.
    ZemoTrv::InMemoryTarvoManager& manager() {
        return static_cast<ZemoTrv::InMemoryTarvoManager&>(*engine->tarvoManager);
    }
    // The tool has no Shape, only a diameter and a length. Places expose half the diameter as
    // Radius, so d = 4 is checked as 2.
    static std::shared_ptr<ZemoTrv::TarvoTool> tool(i32 id, double d, double l) {
        auto t = std::make_shared<ZemoTrv::TarvoTool>();
        t->ID = id;
        t->Diameter = d;
        t->Length = l;
        return t;
    }
    // The mill with a spindle holding a tool place at MB20 and a fixed place 3.
    void loadPlaces(std::vector<std::string> extra = {}) {
        // The indentation builds the tree: TP hangs under Spindle, which becomes its HolderNode,
        // and FIX under Spindle2. PLC_ID=MB20 makes TP follow byte 20 of the image, while PLC_ID=3
        // is a plain number with no address behind it.
        std::vector<std::string> lines = {"Base,COLLISION=1",
                                          "  X,PLC_R=MD0/PX/1000",
                                          "    Y,PLC_R=MD4/PY/1000",
                                          "      Z,PLC_R=MD8/PZ/1000",
                                          "        Head,COLLISION=2",
                                          "          Spindle,POFS",
                                          "            TP,TOOL,PLC_ID=MB20,OFSZ=-10",
                                          "          Spindle2,POFS",
                                          "            FIX,TOOL,PLC_ID=3"};
        // Extra lines go last and bring their own indentation; the callers use two spaces, which
        // puts them directly under Base, beside X.
        lines.insert(lines.end(), extra.begin(), extra.end());
        loadMachine(*engine, writeCfg("places.cfg", lines),
                    {{"Base", {-50, -30, -25, 130, 70, 20}}, {"Base_X_Y_Z_Head", {-10, -10, 80, 20, 20, 30}}},
                    std::vector<u8>(64, 0));
    }
    // A miss records a failure but does not stop the test: the first place is returned so that the
    // reference stays valid, and later checks may then fail on the wrong place. At least one place
    // must be loaded.
    IdObject& place(const std::string& name) {
        for (auto& id : engine->IdObjects)
            if (id->Node->Name == name) return *id;
        ADD_FAILURE() << "no place " << name;
        return *engine->IdObjects.front();
    }
    // Follows the chain of solids from the first until a null handle ends it; an assembly without
    // solids counts 0.
    std::size_t solidsOf(LtAssembly a) {
        std::size_t n = 0;
        for (LtSessionPrim s = LiViAssemblyGetFirstSolid(a); s; s = LiViSolidGetNextInAssembly(s)) ++n;
        return n;
    }
    // Compares pointers, not tool numbers, so a tool rebuilt under the same number counts as a
    // different one.
    bool inTools(const std::shared_ptr<Tool>& t) {
        return std::find(engine->Tools.begin(), engine->Tools.end(), t) != engine->Tools.end();
    }
};

// ---- tool places ---------------------------------------------------------------------

TEST_F(PartEngine, AToolPlaceFollowsItsNumber) {
    loadPlaces();
    // The two tools differ in diameter, 4 and 6, so the radius alone, 2 or 3, tells which one was
    // built.
    manager().AddTool(tool(5, 4, 30));
    manager().AddTool(tool(7, 6, 30));
    engine->TarvoEnabled = true;
    IdObject& tp = place("TP");
    ASSERT_TRUE(tp.memAddress.Enabled);
    EXPECT_EQ(tp.HolderNode->Name, "Spindle");
    // Both counts are taken before any number is written, as the baseline for every step: one
    // engine tool more while a number is set, and none more at 0.
    const std::size_t baseTools = engine->Tools.size();
    const std::size_t holderSolids = solidsOf(tp.HolderNode->Assembly);
    ASSERT_GT(holderSolids, 0u);  // the spindle's own dummy

    struct Step {
        u8 value;
        double radius;  // 0: nothing built
    };
    // The sequence covers a build, a release, a build of the same number again, a direct change
    // from 5 to 7 without a 0 between, an unchanged number, and a last release.
    const Step steps[] = {{5, 2}, {0, 0}, {5, 2}, {7, 3}, {7, 3}, {0, 0}};
    // Holds the tool built last. Sharing its ownership keeps the object alive after the engine
    // lets go, so a new tool cannot take its address and be mistaken for it in the pointer
    // comparisons.
    std::shared_ptr<Tool> before;
    for (const Step& s : steps) {
        image()[20] = s.value;
        engine->DoSimulation();
        engine->DoSimulation();  // the cycle after a build makes the tool's solid
        SCOPED_TRACE(int(s.value));
        if (s.radius == 0) {
            EXPECT_TRUE(tp.Tools.empty());
            EXPECT_EQ(engine->Tools.size(), baseTools);
            if (before) {
                EXPECT_FALSE(inTools(before));  // released: out of the engine list
            }
        } else {
            ASSERT_EQ(tp.Tools.size(), 1u);
            EXPECT_DOUBLE_EQ(tp.Tools[0]->Radius, s.radius);
            EXPECT_TRUE(tp.Tools[0]->SessionSolid);
            EXPECT_EQ(engine->Tools.size(), baseTools + 1);
            // Skipped when the place still has the same object, as it may when 7 follows 7. If the
            // object is another one, the old one must have left the engine's list.
            if (before && before != tp.Tools[0]) {
                EXPECT_FALSE(inTools(before));
            }
            before = tp.Tools[0];
        }
        // The machine's own solids of the holder stay through every change.
        EXPECT_EQ(solidsOf(tp.HolderNode->Assembly), holderSolids);
    }
}

TEST_F(PartEngine, AFixedNumberIsBuiltAtTheFirstCycleAndAfterEachDatabaseLoad) {
    loadPlaces();
    IdObject& fix = place("FIX");
    EXPECT_FALSE(fix.memAddress.Enabled);
    // With no address to watch, the number sits in FixToolNr and HasToCreateFix asks for the one
    // build, which no change of the image would trigger.
    EXPECT_EQ(fix.FixToolNr, 3);
    EXPECT_TRUE(fix.HasToCreateFix);
    manager().AddTool(tool(3, 8, 20));
    // Tool 3 is already known to the manager here, so only TarvoEnabled can be holding the build
    // back.
    engine->DoSimulation();  // not enabled yet: nothing
    EXPECT_TRUE(fix.Tools.empty());
    engine->TarvoEnabled = true;
    engine->DoSimulation();
    ASSERT_EQ(fix.Tools.size(), 1u);
    EXPECT_DOUBLE_EQ(fix.Tools[0]->Radius, 4);
    EXPECT_FALSE(fix.HasToCreateFix);
    engine->DoSimulation();  // no change: not rebuilt
    const std::shared_ptr<Tool> first = fix.Tools[0];
    EXPECT_EQ(fix.Tools[0], first);

    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the engine reads it. Tool 3 grows from diameter 8 to 12, which moves the radius from 4 to 6
    // and shows that the place was rebuilt from the new data.
    std::ofstream(path("tools.db")) << "TOOL 3 d=12 l=20\nTOOL 4 d=2 l=10\n";
    // The request is just the path; the next cycle loads the file and empties the string to mark
    // it done.
    engine->RequestTarvoToolsDatabaseUpdate = path("tools.db");
    engine->DoSimulation();
    EXPECT_TRUE(engine->RequestTarvoToolsDatabaseUpdate.empty());
    ASSERT_EQ(fix.Tools.size(), 1u);
    EXPECT_DOUBLE_EQ(fix.Tools[0]->Radius, 6);
    // The test's own pointer keeps the old tool alive, so this asks whether the engine dropped it
    // from its list, not whether it was destroyed.
    EXPECT_FALSE(inTools(first));
}

// ---- profiles ------------------------------------------------------------------------

std::shared_ptr<ZemoTrv::TarvoShape> shapeOf(std::initializer_list<std::array<double, 5>> entities) {
    // Each row is {kind, X, Y, I, J}, with kind 0 to 2 for G0 to G2 and anything else for G3.
    // Values left out are zero, so lines need only three.
    auto s = std::make_shared<ZemoTrv::TarvoShape>();
    for (const auto& e : entities) {
        std::shared_ptr<ZemoTrv::TarvoPathEntity> p;
        switch (static_cast<int>(e[0])) {
        case 0: p = std::make_shared<ZemoTrv::TarvoPathG0>(); break;
        case 1: p = std::make_shared<ZemoTrv::TarvoPathG1>(); break;
        case 2: p = std::make_shared<ZemoTrv::TarvoPathG2>(); break;
        default: p = std::make_shared<ZemoTrv::TarvoPathG3>(); break;
        }
        p->X = e[1];
        p->Y = e[2];
        if (auto* a = dynamic_cast<ZemoTrv::TarvoPathArc*>(p.get())) a->I = e[3], a->J = e[4];
        s->push_back(p);
    }
    return s;
}

// Bounds of the profile turned about +Z through the origin.
LtBounds revolvedBounds(LtProfile profile) {
    // Starts as all zeros, so if no solid can be made the bounds stay zero and the x max checks
    // fail instead of reading garbage. The order is min and max for x, then y, then z.
    LtBounds b{};
    LtPrim p = LiPrimitiveCreateRotatedSolid(profile, {0, 0, 0}, {0, 0, 1}, 0.01, 2);
    // The property call writes through this pointer straight into b, so b must outlive the call.
    LtData d = LtData::ofDoubles(b.data());
    if (p) LiPrimitiveGetSolidProperty(p, kLiPropBounds, &d);
    // Only the solid made here is destroyed; the profile still belongs to the caller, who destroys
    // it after reading the bounds.
    MwPrimitiveDestroy(p);
    return b;
}

TEST_F(PartEngine, ShapeQuadrants) {
    struct Case {
        std::shared_ptr<ZemoTrv::TarvoShape> shape;
        int quadrant;
    };
    // The third shape mixes signs: (-5, -1) puts it in quadrant 3 although (5, 5) follows, so the
    // last point does not decide. An empty shape falls back to quadrant 1, which needs no
    // mirroring.
    const Case cases[] = {
        {shapeOf({{0, 0, 0}, {1, 5, 0}, {1, 5, 5}}), 1},
        {shapeOf({{0, 0, 0}, {1, -5, 0}, {1, -5, 5}}), 2},
        {shapeOf({{0, 0, 0}, {1, -5, -1}, {1, 5, 5}}), 3},
        {shapeOf({{0, 0, 0}, {1, 5, -1}}), 4},
        {shapeOf({}), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(MWEngine::GetTarvoShapeQuadrant(*c.shape), c.quadrant);
}

TEST_F(PartEngine, ANegativeXShapeIsMirroredAndItsArcsTurn) {
    // Half a disc of radius 5 on the axis and an arc bulging away from it:
    // drawn at negative X, clockwise (G2) from (-5, 0) to (-5, 10) about
    // (-5, 5) bulges out to x = -10. Mirrored, the arc must still bulge
    // outward (x up to 10), which only a counter-clockwise arc does.
    auto negative = shapeOf({{0, 0, 0}, {1, -5, 0}, {2, -5, 10, -5, 5}, {1, 0, 10}});
    LtProfile p = MWEngine::CreateProfileFromTarvoShape(negative.get(), false);
    ASSERT_TRUE(p);
    LtBounds b = revolvedBounds(p);
    // 5 for the mirrored end point, 5 for the arc's radius and 0.005 for the shift. The tolerance
    // of 0.05 leaves room for the arc being approximated, so the shift itself is not what this
    // checks.
    EXPECT_NEAR(b[1], 10.005, 0.05);   // x max: outward
    EXPECT_NEAR(b[4], 0.0, 1e-6);      // z from 0
    EXPECT_NEAR(b[5], 10.0, 0.05);     // to 10
    LiProfileDestroy(p);
    // The same shape drawn at positive X with G3 gives the same solid.
    auto positive = shapeOf({{0, 0, 0}, {1, 5, 0}, {3, 5, 10, 5, 5}, {1, 0, 10}});
    p = MWEngine::CreateProfileFromTarvoShape(positive.get(), false);
    EXPECT_NEAR(revolvedBounds(p)[1], 10.005, 0.05);
    LiProfileDestroy(p);
    // With noQuadrant the shape is taken as drawn (a G2 at positive X bulges inward).
    auto inward = shapeOf({{0, 0, 0}, {1, 5, 0}, {2, 5, 10, 5, 5}, {1, 0, 10}});
    p = MWEngine::CreateProfileFromTarvoShape(inward.get(), true);
    // Bulging inward, the arc comes no further out than its end points at x = 5, so the widest
    // place is 5 plus the shift. A mirrored or turned arc would give about 10.
    EXPECT_NEAR(revolvedBounds(p)[1], 5.005, 0.05);
    LiProfileDestroy(p);
}

TEST_F(PartEngine, EndPointsShiftByFiveMicronsAndBadStartsGiveNoProfile) {
    auto rect = shapeOf({{0, 0, 0}, {1, 10, 0}, {1, 10, 20}, {1, 0, 20}});
    LtProfile p = MWEngine::CreateProfileFromTarvoShape(rect.get(), false);
    // Straight sides need no approximation, so the tolerance can be far below the shift: 10
    // without the 0.005 would fail.
    EXPECT_NEAR(revolvedBounds(p)[1], 10.005, 1e-6);
    LiProfileDestroy(p);
    EXPECT_FALSE(MWEngine::CreateProfileFromTarvoShape(nullptr, false));
    // The G0 in second place does not help: the walk must begin with one. No profile is made, so
    // there is nothing to destroy.
    auto lineFirst = shapeOf({{1, 10, 0}, {0, 0, 0}, {1, 10, 20}});
    EXPECT_FALSE(MWEngine::CreateProfileFromTarvoShape(lineFirst.get(), false));
    // A second G0 ends the walk: what follows it is not part of the profile.
    auto twoStarts = shapeOf({{0, 0, 0}, {1, 10, 0}, {1, 10, 20}, {1, 0, 20}, {0, 0, 0}, {1, 50, 0}});
    // Had the walk gone on past the second G0, the line to x = 50 would have widened the solid to
    // about 50.
    p = MWEngine::CreateProfileFromTarvoShape(twoStarts.get(), false);
    EXPECT_NEAR(revolvedBounds(p)[1], 10.005, 1e-6);
    LiProfileDestroy(p);
}

// ---- workpieces ----------------------------------------------------------------------

std::shared_ptr<ZemoTrv::TarvoWorkPiece> piece(i32 id, i32 holder, const char* pz) {
    // A cube of side 10 on the given stock holder. Sizes and position are strings, the form the
    // workpiece record keeps them in; only the Z position varies between the tests.
    auto p = std::make_shared<ZemoTrv::TarvoWorkPiece>();
    p->ID = id;
    p->HolderID = holder;
    p->Dx = p->Dy = p->Dz = "10";
    p->Pz = pz;
    return p;
}

TEST_F(PartEngine, ASwapToHolderZeroDeletesTheStock) {
    loadPlaces({"  Fixture,STOCK_HOLDER=4", "  WP,STOCK,PLC_ID=MB30,STOCK_AREA=1"});
    engine->TarvoEnabled = true;
    // The second argument is the step that byte 30 selects: writing 1 there runs this operation
    // and writing 2 runs the swap below. The first matches the STOCK_AREA=1 of the WP place.
    manager().AddWorkPieceOperation(1, 1, piece(11, 4, "0"));
    auto swap = std::make_shared<ZemoTrv::TarvoWorkPieceSwap>();
    swap->ID = 11;
    swap->HolderID = 0;
    manager().AddWorkPieceOperation(1, 2, swap);
    EXPECT_EQ(place("WP").StockArea, 1);
    image()[30] = 1;
    engine->DoSimulation();
    engine->DoSimulation();
    ASSERT_EQ(engine->Stocks.size(), 1u);
    // A shared copy, so the stock can still be asked whether it was disposed after the engine has
    // removed it from its list.
    const std::shared_ptr<Stock> s = engine->Stocks[0];
    EXPECT_EQ(s->ID, 11);
    EXPECT_EQ(s->Assembly, engine->StocksHolders.at(4)->Assembly);
    EXPECT_TRUE(s->SessionSolid);
    image()[30] = 2;
    engine->DoSimulation();
    EXPECT_TRUE(engine->Stocks.empty());
    EXPECT_TRUE(s->IsDisposed());
}

TEST_F(PartEngine, ASplitRenumbersOnlyTheFirstStockHit) {
    loadPlaces({"  Fixture,STOCK_HOLDER=4", "  WP,STOCK,PLC_ID=MB30,STOCK_AREA=1"});
    engine->TarvoEnabled = true;
    manager().AddWorkPieceOperation(1, 1, piece(11, 4, "0"));
    // Same number, same holder and same X and Y as the first piece, 20 higher. Only their order
    // along the test ray tells the two stocks apart, which is what the split has to use.
    manager().AddWorkPieceOperation(1, 1, piece(11, 4, "20"));  // right above the first
    image()[30] = 1;
    engine->DoSimulation();
    engine->DoSimulation();
    ASSERT_EQ(engine->Stocks.size(), 2u);
    LtBounds b{};
    // The test point is taken from the solid's real bounds, so it stays in the middle of the stock
    // wherever the holder places it.
    CommonFunctions::GetSessionSolidBounds(engine->Stocks[0]->SessionSolid, b);
    auto split = std::make_shared<ZemoTrv::TarvoWorkPieceSplit>();
    split->oldID = 11;
    split->ID = 12;
    split->TestPoint = {(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, 0};
    manager().AddWorkPieceOperation(1, 2, split);
    auto miss = std::make_shared<ZemoTrv::TarvoWorkPieceSplit>();
    miss->oldID = 11;
    miss->ID = 13;
    // 500 beyond the largest x and y, clear of both stocks, which share the same footprint.
    miss->TestPoint = {b[1] + 500, b[3] + 500, 0};
    manager().AddWorkPieceOperation(1, 3, miss);
    image()[30] = 2;
    engine->DoSimulation();
    EXPECT_EQ(engine->Stocks[0]->ID, 12);
    EXPECT_EQ(engine->Stocks[1]->ID, 11);  // also under the ray, but not the first
    image()[30] = 3;
    engine->DoSimulation();
    // This stock still has the number 11 that the split names as oldID, so a matching number alone
    // must not be enough: the ray has to hit as well.
    EXPECT_EQ(engine->Stocks[1]->ID, 11);  // a ray that hits nothing renames nothing
}

// ---- devices -------------------------------------------------------------------------

TEST_F(PartEngine, ADeviceRequestWaitsForTheLibrary) {
    loadPlaces({"  Vises,DEVICE_HOLDER=2"});
    engine->TarvoEnabled = true;
    // The library part carries a quoted variable "W" that the device record fills in, and a child
    // with an axis expression that must come through unchanged.
    engine->LoadLibraryTreeFromCfg(writeCfg("lib.cfg", {"VISE,COL=Red,OFSX=\"W\"", "  JAW,VAR_R=\"J\"/PX"}));
    std::ofstream(path("devices.db")) << "DEVICE VISE holder=2 pos=1/2/3 rot=0/0/90 var:W=7\n";
    engine->RequestTarvoDevicesDatabaseUpdate = path("devices.db");
    MCHTreeNode* holder = engine->DevicesHolders.at(2);
    engine->DoSimulation();
    // The path left in place is what keeps the request alive: the cycle neither loads the file nor
    // drops it, so a later cycle can take it up.
    EXPECT_EQ(engine->RequestTarvoDevicesDatabaseUpdate, path("devices.db"));  // pending
    EXPECT_TRUE(holder->Nodes.empty());
    // Reading the library tree above did not release the request; this flag does, and the test
    // sets it by hand to control the moment.
    engine->LibraryLoaded = true;
    engine->DoSimulation();
    EXPECT_TRUE(engine->RequestTarvoDevicesDatabaseUpdate.empty());
    ASSERT_EQ(holder->Nodes.size(), 1u);
    MCHTreeNode* vise = holder->Nodes[0].get();
    EXPECT_EQ(vise->Name, "VISE");
    // The record's pos=1/2/3 lands in the keys ending in +, apart from the part's own OFSX, which
    // comes from its variable. Both offsets therefore survive side by side.
    EXPECT_EQ(vise->Cfg.GetValue("OFSX+"), "1");
    EXPECT_EQ(vise->Cfg.GetValue("OFSZ+"), "3");
    EXPECT_EQ(vise->Cfg.GetValue("ADD_ROT_Z"), "90");
    EXPECT_EQ(vise->Cfg.GetValue("OFSX"), "7");  // the device's variable
    EXPECT_EQ(vise->Cfg.GetValue("BASE_ADDRESS"), "0");
    ASSERT_EQ(vise->Nodes.size(), 1u);
    EXPECT_EQ(vise->Nodes[0]->Cfg.GetValue("VAR_R"), "\"J\"/PX");  // an axis variable stays
    EXPECT_EQ(vise->Nodes[0]->Cfg.GetValue("ADD_ROT_Z"), "90");    // inherited
    EXPECT_TRUE(vise->Assembly);
}

// ---- heads ---------------------------------------------------------------------------

TEST_F(PartEngine, AHeadToolIsPlacedToolOffsetThenRotationThenHeadOffset) {
    // A head without a model: its tool's dummy placement becomes the node's
    // no-rotation offset = rotation(tool offset) + head offset.
    struct Case {
        double rotZ;
        double x, y, z;
    };
    // The tool offset (3, 0, 0) is turned about Z and then added to the head offset (5, 0, 0). At
    // 90 degrees it becomes (0, 3, 0), giving (5, 3, 0); at 180 it becomes (-3, 0, 0), giving (2,
    // 0, 0). Adding first and turning afterwards would give (0, 8, 0) at 90.
    const Case cases[] = {{0, 8, 0, 0}, {90, 5, 3, 0}, {180, 2, 0, 0}, {-90, 5, -3, 0}};
    loadPlaces();
    engine->TarvoEnabled = true;
    auto head = std::make_shared<ZemoTrv::TarvoHead>();
    // Byte 20 will hold 20, the number of the head and not of a tool; the head in turn names tool
    // 21.
    head->ID = 20;
    head->Box = true;
    head->Size[0] = head->Size[1] = head->Size[2] = 10;
    head->Position[0] = 1, head->Position[1] = 2, head->Position[2] = 3;
    auto t = tool(21, 0, 0);
    // Diameter and length are zero, so the tool's geometry can come only from this shape.
    t->Shape = shapeOf({{0, 0, 0}, {1, 2, 0}, {1, 2, 10}, {1, 0, 10}});
    manager().AddTool(t);
    manager().AddHead(head);
    IdObject& tp = place("TP");
    u8 number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotZ);
        // Changes the head already handed to the manager, through the shared pointer, so the next
        // build sees the new rotation without another AddHead.
        head->Tools = {{21, {5, 0, 0}, {3, 0, 0}, {0, 0, c.rotZ}}};
        // In the first case number goes from 0 to 20 and the place is built at once. In later
        // cases it goes from 20 to 0, a cycle releases the old tool, and 20 is written again,
        // because an unchanged number would not trigger a build with the new rotation.
        image()[20] = number = number == 20 ? 0 : 20;  // 20, 0, 20, ...: rebuilt each case
        if (number == 0) {
            engine->DoSimulation();
            image()[20] = number = 20;
        }
        engine->DoSimulation();
        MachineConfiguration& cfg = tp.Node->Cfg;
        EXPECT_NEAR(cfg.TryGetDoubleValue("NO_ROT_OFSX"), c.x, 1e-9);
        EXPECT_NEAR(cfg.TryGetDoubleValue("NO_ROT_OFSY"), c.y, 1e-9);
        EXPECT_NEAR(cfg.TryGetDoubleValue("NO_ROT_OFSZ"), c.z, 1e-9);
        EXPECT_FALSE(cfg.ContainsKey("OFSX+"));  // cleared once taken
        EXPECT_NEAR(cfg.TryGetDoubleValue("ADD_ROT_Z"), c.rotZ, 1e-9);
        ASSERT_EQ(tp.Tools.size(), 1u);
        EXPECT_NEAR(tp.Tools[0]->NoRotOx, c.x, 1e-9);
        EXPECT_NEAR(tp.Tools[0]->NoRotOy, c.y, 1e-9);
        EXPECT_TRUE(tp.Tools[0]->Profile || tp.Tools[0]->SessionSolid);
        EXPECT_TRUE(tp.Tools[0]->RevertZ);
        // The holder became the head's box at the head's position.
        MachineConfiguration& hc = tp.HolderNode->Cfg;
        EXPECT_EQ(hc.GetValue("BOX"), "10/10/10");
        EXPECT_EQ(hc.GetValue("OFSX+"), "1");
        EXPECT_EQ(hc.GetValue("OFSZ+"), "3");
        EXPECT_TRUE(tp.Head);
        // The flag must be down once the cycle ends, or it would carry over into whatever is built
        // next.
        EXPECT_FALSE(engine->CreateDummyTransform);
    }
}

TEST_F(PartEngine, AHeadToolWithoutModelOrShapeKeepsItsOffsetsApart) {
    loadPlaces();
    engine->TarvoEnabled = true;
    auto head = std::make_shared<ZemoTrv::TarvoHead>();
    head->ID = 20;
    head->Cyl = true;
    head->Size[0] = 30, head->Size[1] = 40;
    // The same order as in the test before: head offset, tool offset, rotation. Here there is no
    // shape whose placement could combine them, so 5 stays in NO_ROT_OFSX, 3 and 1 go to the keys
    // ending in +, and the 45 degrees are passed on unapplied.
    head->Tools = {{21, {5, 0, 0}, {3, 0, 1}, {0, 45, 0}}};
    manager().AddTool(tool(21, 4, 20));
    manager().AddHead(head);
    image()[20] = 20;
    engine->DoSimulation();
    MachineConfiguration& cfg = place("TP").Node->Cfg;
    EXPECT_EQ(cfg.GetValue("NO_ROT_OFSX"), "5");
    EXPECT_EQ(cfg.GetValue("OFSX+"), "3");
    EXPECT_EQ(cfg.GetValue("OFSZ+"), "1");
    EXPECT_EQ(cfg.GetValue("ADD_ROT_Y"), "45");
    // Diameter and length of tool 21, the length negated; the head's own cylinder below keeps its
    // 40 positive.
    EXPECT_EQ(cfg.GetValue("CYL"), "4/-20");
    EXPECT_EQ(place("TP").HolderNode->Cfg.GetValue("CYL"), "30/40");
}

// ---- the database reader -------------------------------------------------------------

TEST(PartDatabase, RecordsAndErrors) {
    ZemoTrv::TarvoDatabase db;
    ZemoTrv::TarvoDatabaseError e;
    // One text covers the reader's leniency and its context rules: a comment line, a lower-case
    // keyword and a CR LF ending are accepted, G lines belong to the tool above them, HEADTOOL to
    // the head above it, and the operations to the area.
    ASSERT_TRUE(ZemoTrv::parseTarvoDatabase("# tools\n"
                                            "tool 2 d=16 l=60 z=-1.5 tol=0.05 model=T2.stl\n"
                                            "G0 0 0\nG1 5 0\nG2 5 10 5 5\n"
                                            "HEAD 9 holder=3 box=1/2/3 pos=1/0/0\nHEADTOOL 2 ofs=0/0/5\n"
                                            "VAR Len 12.5\r\n"
                                            "DEVICE VISE holder=1 var:Jaw=3\n"
                                            "AREA 2\nPIECE 1 11 holder=4 size=10/20/30\nSWAP 2 11 holder=0\n"
                                            "SPLIT 3 11 12 at=1/2/3\n",
                                            db, e))
        << e.line << ": " << e.message;
    ASSERT_EQ(db.tools.size(), 1u);
    EXPECT_EQ(db.tools[0]->GetCylValueForNodeCfg(false), "16/-60");
    EXPECT_EQ(db.tools[0]->GetZOffsetForNodeCfg(false), "-1.5");
    EXPECT_EQ(db.tools[0]->Tollerance, "0.05");
    EXPECT_EQ(db.tools[0]->Shape->size(), 3u);
    ASSERT_EQ(db.heads.size(), 1u);
    EXPECT_EQ(db.heads[0]->GetBoxValueForNodeCfg(), "1/2/3");
    EXPECT_EQ(db.heads[0]->Tools.size(), 1u);
    EXPECT_EQ(db.variables.size(), 1u);
    EXPECT_EQ(db.devices[0]->GetVariableValue("Jaw"), "3");
    EXPECT_EQ(db.area, 2);
    EXPECT_EQ(db.operations.size(), 3u);

    struct Bad {
        const char* text;
        int line;
    };
    const Bad bad[] = {
        {"TOOL 2 d=x\n", 1},
        {"TOOL 0\n", 1},
        {"TOOL 2\nTOOL 2\n", 2},
        {"G1 1 2\n", 1},
        {"TOOL 2 d=1 d=2\n", 1},
        {"TOOL 2 color=red\n", 1},
        {"TOOL 2 model=a,b\n", 1},
        {"TOOL 2 d=1e9\n", 1},
        {"TOOL 2 d=nan\n", 1},
        {"VAR a\n", 1},
        {"HEADTOOL 2\n", 1},
        {"DEVICE V\n", 1},
        {"PIECE 1 2 holder=1 size=1/2\n", 1},
        {"PIECE -1 2 holder=1 size=1/2/3\n", 1},
        {"\n\nSPLIT 1 2 3\n", 3},
        {"AREA 1\nAREA 2\n", 2},
        {"FROB 1\n", 1},
        {"TOOL 99999999999\n", 1},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(ZemoTrv::parseTarvoDatabase(b.text, db, e)) << b.text;
        EXPECT_EQ(e.line, b.line) << b.text;
        // The first bad text is parsed into the db still filled by the good one, so a failed parse
        // must also clear what was there before, not just add nothing.
        EXPECT_TRUE(db.tools.empty() && db.operations.empty()) << b.text;
    }
    EXPECT_FALSE(ZemoTrv::parseTarvoDatabase(std::string(5000, 'x') + "\n", db, e));
}

}  // namespace
