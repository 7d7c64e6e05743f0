// Picking of the view origin: a pixel on the background, on a face and on a
// corner, through the same camera the renderer draws with.
#include "ViewFixture.h"

using namespace ZemoKit;

namespace {

class ViewPick : public ViewEngine {
protected:
    void SetUp() override {
        ViewEngine::SetUp();
        make(true);
        box({-100, 100, -100, 100, -100, 100}, 0.8f, 0.2f, 0.2f);
        topView(400);  // 0.3 pixels per mm; the box covers x 54..106 of 160, y 30..90 of 120
    }
    // The pixel whose centre looks at world (x, y) from above.
    static std::pair<int, int> pixelAt(double x, double y) {
        const double halfW = 200.0 * kWidth / kHeight, halfH = 200.0;
        return {static_cast<int>(std::floor((x / halfW + 1) * 0.5 * kWidth)),
                static_cast<int>(std::floor((1 - y / halfH) * 0.5 * kHeight))};
    }
};

TEST_F(ViewPick, BackgroundChangesNothing) {
    Pinhole before = pinhole();
    for (bool vertex : {false, true}) {
        engine->SetViewOrigin(3, 3, vertex);
        Pinhole after = pinhole();
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(after.to[i], before.to[i]);
        double x = 9, y = 9, z = 9;
        engine->SetSelectedPointFromActual(1, x, y, z);
        EXPECT_EQ(x, 0);
        EXPECT_EQ(z, 0);
    }
}

TEST_F(ViewPick, FaceTurnsTheCameraToTheHit) {
    auto [px, py] = pixelAt(40, -30);
    engine->SetViewOrigin(px, py, false);
    Pinhole p = pinhole();
    EXPECT_NEAR(p.to[2], 100, 1e-3) << "the top face";
    EXPECT_NEAR(p.to[0], 40, 2.0);
    EXPECT_NEAR(p.to[1], -30, 2.0);
    EXPECT_FLOAT_EQ(p.from[2], 1000) << "the eye stays";
    double x = 0, y = 0, z = 0;
    engine->SetSelectedPointFromActual(1, x, y, z);
    EXPECT_NEAR(z, 100, 1e-3);
    EXPECT_NEAR(x, p.to[0], 1e-3);
    LtPoint marker{};
    LiViSolidGetPosition(engine->XYZ_AxesSessionSolids, &marker);
    EXPECT_NEAR(marker[2], 100, 1e-3);
}

TEST_F(ViewPick, CornerWithinToleranceSnapsToTheVertex) {
    // Tolerance: size / 40 = 10 mm; the pixel next to the corner is 2 mm away.
    auto [px, py] = pixelAt(97, 97);
    engine->SetViewOrigin(px, py, true);
    Pinhole p = pinhole();
    EXPECT_NEAR(p.to[0], 100, 1e-3);
    EXPECT_NEAR(p.to[1], 100, 1e-3);
    EXPECT_NEAR(p.to[2], 100, 1e-3);
    // Far from any corner, a vertex pick finds nothing and changes nothing.
    auto [cx, cy] = pixelAt(0, 0);
    engine->SetViewOrigin(cx, cy, true);
    Pinhole q = pinhole();
    EXPECT_FLOAT_EQ(q.to[0], p.to[0]);
    EXPECT_FLOAT_EQ(q.to[2], p.to[2]);
}

TEST_F(ViewPick, HiddenSolidsAreNotPicked) {
    // A second, hidden solid of the same box in the same place.
    LtSessionPrim sp = LiSessionAddPrim(engine->Session, prims.front());
    LiMWViewportSetSessPrimProperty(engine->Viewport, sp, kLiPropViewportVisible, LtData::ofBoolean(false));
    LtPoint origin{0, 0, 1000}, dir{0, 0, -1};
    LtPickedEntityList list = LiViSolidPick(engine->Viewport, origin, dir, 3, kLiEntityFace, 0, 1);
    ASSERT_TRUE(list);
    LtEntity e;
    u32 type = 0;
    double d = 0;
    int hits = 0;
    for (LtPickedEntity it = LiViPickedEntityListGetFirst(list); it; it = LiViPickedEntityListGetNext(it)) {
        LiViPickedEntityExpand(it, &e, &type, &d);
        EXPECT_NE(e.solid, sp);
        ++hits;
    }
    EXPECT_EQ(hits, 1) << "the visible box only";
    LiViPickedEntityListDestroy(list);
    LiSessionRemovePrim(sp);
}

}  // namespace
