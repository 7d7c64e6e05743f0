// Rendering: the gradient background and a known solid at the expected
// pixels, the render styles, transparency, the marker, and rendering without
// OpenGL (frames still counted, nothing drawn).
#include "ViewFixture.h"

using namespace ZemoKit;

namespace {

std::vector<u8> frameOf(LtDrawable d, u32* w, u32* h) {
    LtImage img = LiImageCreateFromDrawable(d);
    std::vector<u8> rgb;
    kitImagePixels(img, w, h, &rgb);
    MwImageDestroy(img);
    return rgb;
}

TEST_F(ViewEngine, BackendIsTheOneAsked) {
    make(false);
    engine->Display();
    EXPECT_EQ(kitRenderBackend(), kViewTestGl) << zgrender::glInfo().reason;
}

TEST_F(ViewEngine, GradientAndABoxAtTheExpectedPixels) {
    if (!viewHasGl()) GTEST_SKIP() << "no OpenGL in this run";
    make(true);
    box({-100, 100, -100, 100, -100, 100}, 1, 0, 0);
    topView(400);
    engine->Display();
    u32 w = 0, h = 0;
    std::vector<u8> rgb = frameOf(engine->Drawable, &w, &h);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    EXPECT_EQ(surface->presented(), 1u);
    EXPECT_EQ(surface->lastFrame(), rgb);
    // Top and bottom rows: the two colours of the gradient; the middle between.
    expectNear3(pixel(rgb, w, 2, 0), {253, 254, 255}, 2);
    expectNear3(pixel(rgb, w, 2, h - 1), {184, 189, 203}, 2);
    expectNear3(pixel(rgb, w, 2, h / 2), {(253 + 184) / 2, (254 + 189) / 2, (255 + 203) / 2}, 3);
    // The box's top face faces the eye: full red in the middle; the box spans
    // x 50..110 and y 30..90.
    expectNear3(pixel(rgb, w, 80, 60), {255, 0, 0}, 2);
    expectNear3(pixel(rgb, w, 60, 40), {255, 0, 0}, 2);
    expectNear3(pixel(rgb, w, 44, 60), {(253 + 184) / 2, (254 + 189) / 2, (255 + 203) / 2}, 3);
    expectNear3(pixel(rgb, w, 116, 60), {(253 + 184) / 2, (254 + 189) / 2, (255 + 203) / 2}, 3);
    // The edge of the face is drawn dark in the default style.
    auto edge = pixel(rgb, w, 80, 30);
    EXPECT_LT(edge[0], 100);
}

TEST_F(ViewEngine, RenderStylesDrawWhatTheyName) {
    if (!viewHasGl()) GTEST_SKIP() << "no OpenGL in this run";
    make(true);
    box({-100, 100, -100, 100, -100, 100}, 1, 0, 0);
    engine->SetView({300, -400, 500}, {0, 0, 0}, {0, 0, 1}, 500);
    struct Case {
        int host;
        bool faceFilled;
    };
    for (Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}}) {
        SCOPED_TRACE(c.host);
        engine->SetRenderMode(c.host);
        engine->Display();
        u32 w = 0, h = 0;
        std::vector<u8> rgb = frameOf(engine->Drawable, &w, &h);
        auto centre = pixel(rgb, w, w / 2, h / 2);
        if (c.faceFilled) EXPECT_GT(centre[0], centre[2] + 60) << "a lit red face";
        else EXPECT_GT(centre[2], 180) << "background behind the edges";
        // Edges somewhere in every style but plain shading.
        int dark = 0;
        for (u32 i = 0; i < w * h; ++i)
            if (rgb[i * 3] < 80 && rgb[i * 3 + 1] < 80 && rgb[i * 3 + 2] < 80) ++dark;
        if (c.host == 1) EXPECT_EQ(dark, 0);
        else EXPECT_GT(dark, 50);
    }
}

TEST_F(ViewEngine, TransparentSolidsBlendOverWhatIsBehind) {
    if (!viewHasGl()) GTEST_SKIP() << "no OpenGL in this run";
    make(true, 1);
    box({-100, 100, -100, 100, -100, 0}, 0, 0, 1);  // blue, below
    LtSessionPrim glass = box({-50, 50, -50, 50, 10, 20}, 1, 1, 1);
    (void)glass;
    LiPrimitiveSetVisualProperty(prims.back(), kLiPrimVisualTransparency, LtData::ofNat32(50));
    topView(400);
    engine->Display();
    u32 w = 0, h = 0;
    std::vector<u8> rgb = frameOf(engine->Drawable, &w, &h);
    // Two white layers at 50 % (far face, then near face) over blue: 3/4 white.
    auto c = pixel(rgb, w, 80, 60);
    EXPECT_NEAR(c[0], 191, 6);
    EXPECT_NEAR(c[2], 255, 3);
    auto side = pixel(rgb, w, 62, 40);  // blue only
    EXPECT_LT(side[0], 10);
}

TEST_F(ViewEngine, MarkerIsDrawnOnlyWhenVisible) {
    if (!viewHasGl()) GTEST_SKIP() << "no OpenGL in this run";
    make(true, 1);
    topView(4);  // the marker spans +-1 mm: half the view
    engine->Display();
    u32 w = 0, h = 0;
    std::vector<u8> hidden = frameOf(engine->Drawable, &w, &h);
    engine->SetXYZAxesVisible(true);
    engine->Display();
    std::vector<u8> shown = frameOf(engine->Drawable, &w, &h);
    // The X axis runs across the middle rows in its reddish colour, Y up the
    // middle columns in its greenish one (the line may land on either pixel
    // beside the centre line).
    auto reddish = [&](u32 x, u32 y) { auto p = pixel(shown, w, x, y); return p[0] > 200 && p[1] < 100; };
    auto greenish = [&](u32 x, u32 y) { auto p = pixel(shown, w, x, y); return p[1] > 200 && p[0] < 100; };
    EXPECT_TRUE(reddish(w / 2 + 20, h / 2 - 1) || reddish(w / 2 + 20, h / 2));
    EXPECT_TRUE(greenish(w / 2 - 1, h / 2 - 20) || greenish(w / 2, h / 2 - 20));
    EXPECT_NE(hidden, shown);
}

TEST_F(ViewEngine, WithoutOpenGLFramesStillCount) {
    if (viewHasGl()) GTEST_SKIP() << "OpenGL present in this run";
    make(false);
    box({-100, 100, -100, 100, -100, 100}, 1, 0, 0);
    engine->Display();
    engine->Refresh();
    engine->Simulating = true;
    engine->Refresh();  // does not render
    EXPECT_EQ(kitDrawableFrames(engine->Drawable), 2u);
    EXPECT_EQ(surface->presented(), 0u);
    // Nothing was drawn, so there is no image to take of it.
    EXPECT_FALSE(LiImageCreateFromDrawable(engine->Drawable));
}

TEST_F(ViewEngine, RefreshDoesNotRenderWhileSimulating) {
    make(false);
    engine->Refresh();
    engine->Simulating = true;
    engine->Refresh();
    engine->Simulating = false;
    engine->Refresh();
    EXPECT_EQ(kitDrawableFrames(engine->Drawable), 2u);
}

}  // namespace
