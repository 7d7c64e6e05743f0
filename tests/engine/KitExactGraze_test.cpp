// Kit calls of the cut path against exact geometry: a machine solid that is
// not a tool (a head) moving 1,000 or 2,000 mm in one cycle past a jaw, the
// two grazing edge on edge with an interference of 0.01 mm over a few
// hundredths of the move's length, is caught; 0.01 mm clear is not a clash.
#include "KitCut.h"
#include "KitFixture.h"

#include <cmath>

namespace {

using namespace ZemoKit;

class KitExactGraze : public KitStarted {
protected:
    void TearDown() override {
        if (session) LiSessionDestroy(session);
        for (LtPrim p : prims) MwPrimitiveDestroy(p);
        KitStarted::TearDown();
    }
    // A cube of 20 mm turned 45 degrees about Y (an edge along Y lowest and
    // highest), its centre at c.
    LtSessionPrim diamond(const LtPoint& c) {
        LtPrim p = LiPrimitiveCreateBoxSolid({-10, 10, -10, 10, -10, 10}, kLiSolidFixture);
        prims.push_back(p);
        LtSessionPrim sp = LiSessionAddPrim(session, p);
        const double k = std::sqrt(0.5);
        LiViSolidSetAxes(sp, {k, 0, -k}, {k, 0, k});
        LiViSolidSetPosition(sp, c);
        return sp;
    }
    LtSession session = LiSessionCreate(1);
    std::vector<LtPrim> prims;
};

TEST_F(KitExactGraze, ALongSingleCycleMoveIsSampledByDistance) {
    const double half = 10 * std::sqrt(2.0);  // centre to the lowest and highest edge
    struct Case {
        double travel;       // mm in the one cycle
        double interference;  // negative: clear by that much
        bool clash;
    } cases[] = {{1000, 0.01, true}, {2000, 0.01, true}, {2000, 0.05, true}, {2000, -0.01, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.travel << " mm, interference " << c.interference);
        LtSessionPrim jaw = diamond({0.37, 5, 0});
        // The head's lowest edge passes c.interference below the jaw's highest.
        LtSessionPrim head = diamond({-c.travel / 2, 5.3, 2 * half - c.interference});
        LtAssembly a = LiViAssemblyCreate(session);
        LiViAssemblyAddSolid(a, head);
        LtMachineAxis x = LiViLinearAxisCreate(a, head, {1, 0, 0}, -1e6, 1e6, 0);
        LiSessionPrimSetInteractType(head, kLiSolidFixture, LI_MW_INTERACT_CLASH_CONTINUE);
        LiViPerformCut(session);
        EXPECT_TRUE(kitCutClashes(session).empty());
        LiViMachineAxisMove(x, c.travel, 0);  // past the jaw in one cycle
        const u32 r = LiViPerformCut(session);
        EXPECT_EQ((r & kLiCutResultClash) != 0, c.clash);
        const auto list = kitCutClashes(session);
        ASSERT_EQ(list.size(), c.clash ? 1u : 0u);
        if (c.clash) {
            EXPECT_FALSE(list[0].atEnd);
        }
        LiSessionRemovePrim(head);
        LiSessionRemovePrim(jaw);
    }
}

}  // namespace
