// Clash evaluation of the cycle: a fixed block and a block on a linear
// slide, with collision groups from the table; a lasting clash asks for one
// screenshot only; a contact seen only during the move is painted for that
// cycle's screenshot and reset at its end; screenshots off still consume
// the request; the tool driven into a machine part is seen.
#include "SimFixture.h"

#include <fstream>

using namespace ZemoKit;

namespace {

// Fixed: box x 0..10; Mover: box x -30..-20 on the slide MD20 (um). A slide
// position of 25 mm makes them overlap by 5 mm; 45 mm takes the mover
// through the fixed block to x 15..25.
class SimClash : public SimEngine {
protected:
    void loadBlocks(const std::string& fixedGroups, const std::string& moverGroups) {
        loadMachine(*engine,
                    writeCfg("blocks.cfg", {"Fixed," + fixedGroups, "Slide,PLC_R=MD20/PX/1000", "  Mover," + moverGroups}),
                    {{"Fixed", {0, 0, 0, 10, 10, 10}}, {"Slide_Mover", {-30, 0, 0, 10, 10, 10}}},
                    std::vector<u8>(64, 0));
        engine->DoSimulation();
        fixed = solidOf("Fixed");
        mover = solidOf("Slide_Mover");
        ASSERT_TRUE(fixed && mover);
    }
    void slideTo(double x) {
        putD(image(), 20, mm(x));
        engine->DoSimulation();
    }
    LtSessionPrim fixed, mover;
};

struct GroupCase {
    const char* fixed;
    const char* mover;
    bool clash;
};

class SimGroups : public SimClash, public ::testing::WithParamInterface<GroupCase> {};

}  // namespace

TEST_P(SimGroups, CollisionGroupsDecideWhichPairsClash) {
    const GroupCase& c = GetParam();
    loadBlocks(c.fixed, c.mover);
    slideTo(25);
    EXPECT_EQ(listed(fixed, mover), c.clash);
    EXPECT_EQ(listed(mover, fixed), c.clash);
    EXPECT_EQ(shownMaterial(mover) == clashMaterial(), c.clash);
    EXPECT_FALSE(engine->ScreenShotRequest) << "consumed by the cycle";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimGroups,
    ::testing::Values(GroupCase{"COLLISION=1", "COLLISION=1", false},  // the same group
                      GroupCase{"COLLISION=1", "COLLISION=2", true},
                      GroupCase{"COLLISION=0,SECOND_COLLISION=3", "COLLISION=0,SECOND_COLLISION=4", true},
                      GroupCase{"COLLISION=0,SECOND_COLLISION=3", "COLLISION=0,SECOND_COLLISION=3", false},
                      GroupCase{"COLLISION=1,SECOND_COLLISION=5", "COLLISION=1,SECOND_COLLISION=6", true},
                      GroupCase{"COLLISION=1", "COLLISION=0,SECOND_COLLISION=1", false},  // a zero group
                      GroupCase{"COLLISION=1", "PARENT_COLLISION=2,SHOW", true}));

TEST_F(SimClash, ALastingClashAsksForOneScreenshotOnly) {
    loadBlocks("COLLISION=1", "COLLISION=2");
    engine->SetCollisionsData(path("shots/col"), 4, "MW40", false);
    std::filesystem::create_directories(path("shots"));
    slideTo(25);
    EXPECT_EQ(jpegsIn(path("shots")), std::vector<std::string>{"col5.jpg"});
    for (double x : {26.0, 27.0, 28.0}) slideTo(x);  // still in clash
    EXPECT_EQ(jpegsIn(path("shots")).size(), 1u);
    EXPECT_EQ(engine->GetCollisionIndex(), 5);
    i16 index = 0;
    std::memcpy(&index, image().data() + 40, 2);
    EXPECT_EQ(index, 5) << "the image number reaches the PLC";
    // Leaving: seen during the move, not at its end, and it was a lasting
    // clash: it ends, no new collision.
    slideTo(0);
    EXPECT_FALSE(listed(fixed, mover));
    EXPECT_NE(shownMaterial(fixed), clashMaterial());
    EXPECT_NE(shownMaterial(mover), clashMaterial());
    EXPECT_EQ(jpegsIn(path("shots")).size(), 1u);
    EXPECT_TRUE(engine->DynamicCollisionList.empty());
}

TEST_F(SimClash, AContactOnlyDuringTheMoveIsSeenAndPaintedForThatCycle) {
    loadBlocks("COLLISION=1", "COLLISION=2");
    const LtMaterial ownFixed = record(fixed)->Material, ownMover = record(mover)->Material;
    ASSERT_TRUE(ownFixed && ownMover);
    // The cycle's steps by hand, to look at the colours before the reset.
    putD(image(), 20, mm(45));
    ASSERT_TRUE(engine->UpdateAxes());
    const u32 result = LiViPerformCut(engine->Session);
    ASSERT_TRUE(result & kLiCutResultClash);
    EXPECT_TRUE(engine->PerformClash());
    EXPECT_EQ(shownMaterial(fixed), clashMaterial());
    EXPECT_EQ(shownMaterial(mover), clashMaterial());
    EXPECT_EQ(engine->DynamicCollisionList.size(), 2u);
    EXPECT_FALSE(listed(fixed, mover)) << "not a lasting clash";
    engine->ResetDynamicCollisionColors();
    EXPECT_EQ(shownMaterial(fixed), ownFixed);
    EXPECT_EQ(shownMaterial(mover), ownMover);
    EXPECT_FALSE(record(fixed)->DynamicCollision);
    EXPECT_TRUE(engine->DynamicCollisionList.empty());

    // The same through the cycle: one screenshot, colours gone at the end.
    engine->SetCollisionsData(path("shots/"), 0, "", false);
    std::filesystem::create_directories(path("shots"));
    slideTo(0);
    EXPECT_EQ(jpegsIn(path("shots")), std::vector<std::string>{"1.jpg"});
    EXPECT_EQ(shownMaterial(fixed), ownFixed);
    EXPECT_TRUE(engine->DynamicCollisionList.empty());
    EXPECT_FALSE(engine->ScreenShotRequest);
}

TEST_F(SimClash, WithScreenshotsOffTheRequestIsStillConsumed) {
    loadBlocks("COLLISION=1", "COLLISION=2");
    engine->SetCollisionsData("", 0, "MW40", false);
    slideTo(25);
    EXPECT_TRUE(listed(fixed, mover));
    EXPECT_FALSE(engine->ScreenShotRequest);
    EXPECT_EQ(engine->GetCollisionIndex(), 0);
    EXPECT_TRUE(jpegsIn(env.root()).empty());
}

TEST_F(SimEngine, TheToolDrivenIntoAClampIsAClash) {
    loadMill(",COLLISION=1", {0, 0, 0}, {"Clamp,COLLISION=1"}, {{"Clamp", {40, 0, 0, 10, 10, 20}}});
    const LtSessionPrim tool = engine->Tools.at(0)->SessionSolid;
    const LtSessionPrim clamp = solidOf("Clamp");
    ASSERT_TRUE(tool && clamp);
    startAt(45, -10, 15);
    EXPECT_FALSE(listed(clamp, tool));
    moveTo(45, 5, 15);  // into the clamp
    EXPECT_TRUE(listed(clamp, tool));
    EXPECT_TRUE(listed(tool, clamp));
    EXPECT_EQ(shownMaterial(tool), clashMaterial());
}
