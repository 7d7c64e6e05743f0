// Pictures after cutting: a frame drawn after cuts, with the stock's surface
// brought up to date chunk by chunk between frames, equals the frame drawn
// from the same stock rebuilt whole (saved and restored); a brick cut again
// shows its new surface; an idle frame uploads nothing and a small cut
// uploads only the chunks it touched; skipping the hidden faces of a closed
// surface leaves the picture as it is, mirrored or not. Run on EGL and on
// OSMesa.
#include "KitGeomBuild.h"
#include "RenderScene.h"
#include "SimFixture.h"
#include "ViewFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using Frame = std::vector<u8>;

constexpr u32 kW = 320, kH = 240;

class EnginePaceView : public SimEngine {
protected:
    EnginePaceView() { surface = std::make_unique<ZemoGph::OffscreenSurface>(kW, kH); }
    void SetUp() override {
        SimEngine::SetUp();
        if (!viewHasGl()) GTEST_SKIP() << "no OpenGL in this binary";
        loadMill("");
        // An oblique view of the stock (x 0..31, y 0..10, z 0..10) from above.
        engine->SetView({-25, -35, 45}, {15.5f, 5, 4}, {0, 0, 1}, 30);
    }
    Frame draw() {
        engine->Display();
        return surface->lastFrame();
    }
    ZemoKit::LtSessionPrim stockSolid() const {
        return engine->Stocks.empty() || !engine->Stocks[0] ? ZemoKit::LtSessionPrim{} : engine->Stocks[0]->SessionSolid;
    }
    // The last frame's triangles drawn and uploaded.
    std::pair<u64, u64> lastFrame() const {
        u64 drawn = 0, uploaded = 0;
        ZemoKit::kitDrawableLastFrame(engine->Drawable, &drawn, &uploaded);
        return {drawn, uploaded};
    }
    // The picture of the stock saved and restored whole, in the same engine,
    // with the camera and tool where they are.
    Frame rebuilt(const std::string& name) {
        engine->OutputStocksAsMW(path(name));
        engine->LoadStocksFromMW(path(name));
        return draw();
    }
    // A rapid out of the stock, a plunge to z and a feed along x, drawn every
    // few cycles, then the tool lifted clear.
    void slot(double y, double z, double x0, double x1, int drawEvery) {
        startAt(x0, y, 20);
        moveTo(x0, y, z);
        const int n = static_cast<int>((x1 - x0) / 0.5);
        for (int i = 1; i <= n; ++i) {
            moveTo(x0 + (x1 - x0) * i / n, y, z);
            if (drawEvery > 0 && i % drawEvery == 0) draw();
        }
        moveTo(x1, y, 30);
    }
};

// Pixels whose channels differ by more than `tol`.
std::size_t differing(const Frame& a, const Frame& b, int tol) {
    EXPECT_EQ(a.size(), b.size());
    std::size_t n = 0;
    for (std::size_t p = 0; p + 2 < std::min(a.size(), b.size()); p += 3)
        for (int c = 0; c < 3; ++c)
            if (std::abs(int(a[p + c]) - int(b[p + c])) > tol) {
                ++n;
                break;
            }
    return n;
}

std::array<int, 3> at(const Frame& f, u32 x, u32 y) {
    const std::size_t i = (std::size_t{y} * kW + x) * 3;
    return {f[i], f[i + 1], f[i + 2]};
}

constexpr std::size_t kPixels = std::size_t{kW} * kH;
// At most 0.05 % of the pixels may differ (edges drawn in another order).
constexpr std::size_t kTolerated = kPixels / 2000;

TEST_F(EnginePaceView, AfterCutsTheFrameEqualsAFullRebuildOfTheStock) {
    const Frame uncut = draw();
    ASSERT_TRUE(stockSolid());
    // Two slots and a cross slot, frames drawn in between so the surface
    // is brought up to date many times.
    slot(3, 7, -5, 36, 4);
    slot(7, 8, -5, 36, 7);
    slot(5, 6, 10, 20, 1);
    const Frame cut = draw();
    EXPECT_GT(differing(uncut, cut, 8), kPixels / 100) << "the cuts show";
    const Frame whole = rebuilt("after_cuts.mw");
    EXPECT_LE(differing(cut, whole, 8), kTolerated);
    // The restored stock cut further is drawn from its body again, chunk by chunk.
    slot(5, 4, 25, 36, 3);
    const Frame again = draw();
    EXPECT_LE(differing(again, rebuilt("cut_again.mw"), 8), kTolerated);
}

TEST_F(EnginePaceView, ABrickCutAgainShowsItsNewSurface) {
    slot(5, 8, -5, 36, 0);
    const Frame shallow = draw();
    // The same bricks cut deeper.
    slot(5, 4, -5, 36, 0);
    const Frame deep = draw();
    EXPECT_GT(differing(shallow, deep, 8), kPixels / 200) << "the deeper slot shows";
    EXPECT_LE(differing(deep, rebuilt("deeper.mw"), 8), kTolerated);
}

TEST_F(EnginePaceView, AnIdleFrameUploadsNothingAndACutOnlyTheChunksItTouched) {
    slot(5, 8, -5, 36, 0);
    draw();
    const auto [drawn, uploaded] = lastFrame();
    ASSERT_GT(drawn, 0u);
    EXPECT_GT(uploaded, 0u) << "the cut surface was uploaded";
    for (int i = 0; i < 3; ++i) {
        engine->DoSimulation();  // idle: no axis moved, one render
        EXPECT_EQ(lastFrame().first, drawn);
        EXPECT_EQ(lastFrame().second, 0u) << "idle frame " << i;
    }
    // A small plunge at the stock's end touches one chunk of three.
    startAt(1, 2, 20);
    moveTo(1, 2, 9);
    moveTo(1, 2, 30);
    draw();
    const auto [drawn2, uploaded2] = lastFrame();
    EXPECT_GT(uploaded2, 0u);
    // The chunks it did not touch keep their triangles on the GL side: the
    // whole surface less the plunge's chunk (flat faces of few triangles
    // now that the box's edges are sharp, so their share is below a third).
    EXPECT_LT(uploaded2, drawn2 * 3 / 4) << "only the touched chunks";
    EXPECT_GT(drawn2 - uploaded2, drawn2 / 5) << "the untouched chunks were not uploaded again";
    // Colouring the stock (a clash colour) uploads nothing either.
    ZemoKit::LiSessionPrimSetVisualProperty(stockSolid(), ZemoKit::kLiVisualMaterial,
                                            ZemoKit::LtData::ofObject(clashMaterial()));
    draw();
    EXPECT_EQ(lastFrame().second, 0u);
}

TEST_F(EnginePaceView, ACutStockDrawnWithEdgesShowsNoBrickBorders) {
    // A plunge at one end gives the stock its body (surface meshed brick by
    // brick); the tool then waits far off.
    startAt(1, 2, 20);
    moveTo(1, 2, 8);
    moveTo(1, 2, 30);
    moveTo(-40, -40, 30);
    // Straight down on the top face (z = 10) with faces and edges drawn:
    // about 9 pixels a millimetre, the image centre at x 15.5, y 5.
    engine->SetView({15.5f, 5, 60}, {15.5f, 5, 0}, {0, 1, 0}, 30);
    const Frame top = draw();
    // Across x 12..28 mm at y = 5: 4 bricks of 4 mm, an unbroken face.
    const auto face = at(top, 200, 120);
    for (u32 x = 130; x <= 270; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x));
        expectNear3(at(top, x, 120), face, 6);
    }
}

TEST_F(EnginePaceView, AClashColourShowsOnTheUncutFacesOfACutStock) {
    slot(5, 8, -5, 36, 0);
    const Frame plain = draw();
    ZemoKit::LiSessionPrimSetVisualProperty(stockSolid(), ZemoKit::kLiVisualMaterial,
                                            ZemoKit::LtData::ofObject(clashMaterial()));
    const Frame clash = draw();
    EXPECT_GT(differing(plain, clash, 30), kPixels / 100);
}

// A box whose faces each have a colour of their own, drawn as a closed,
// outward surface (its back faces skipped) and as an ordinary solid, from
// around it and placed plain or mirrored: the same picture. Skipping the
// wrong side would show the far faces' colours.
TEST(EnginePaceHiddenFaces, SkippingThemLeavesThePictureAsItIs) {
    if (!viewHasGl()) GTEST_SKIP() << "no OpenGL in this binary";
    std::unique_ptr<zgrender::Renderer> renderer = zgrender::createRenderer();
    ASSERT_TRUE(renderer);
    const kitgeom::Aabb bounds = kitgeom::Aabb::of({-10, -6, -4}, {10, 6, 4});
    auto mesh = std::make_shared<kitgeom::Mesh>(*kitgeom::makeBox(bounds));
    auto colours = std::make_shared<std::vector<std::uint32_t>>();
    for (std::size_t t = 0; t < mesh->triangles.size(); ++t) {
        const kitgeom::Vec3 n = mesh->triangleNormal(t);
        const int face = n.x > 0.5 ? 0 : n.x < -0.5 ? 1 : n.y > 0.5 ? 2 : n.y < -0.5 ? 3 : n.z > 0.5 ? 4 : 5;
        static constexpr std::uint32_t kFace[6] = {0xE04040, 0x40E040, 0x4040E0, 0xE0E040, 0x40E0E0, 0xE040E0};
        colours->push_back(zgrender::kOwnColour | kFace[face]);
    }
    kitgeom::Transform mirrored;
    mirrored.linear.m[0][0] = -1;
    const std::vector<kitgeom::Vec3> eyes = {{60, -40, 30}, {-50, -50, 40}, {0, 0, 70},  {0, 0, -70},
                                             {70, 0, 0},    {-30, 60, -20}, {45, 45, 45}, {-45, -45, -45}};
    for (const kitgeom::Transform& world : {kitgeom::Transform::identity(), mirrored})
        for (const kitgeom::Vec3& eye : eyes) {
            SCOPED_TRACE("eye " + std::to_string(eye.x) + " " + std::to_string(eye.y) + " " + std::to_string(eye.z) +
                         (world.linear.determinant() < 0 ? ", mirrored" : ""));
            zgrender::Scene scene;
            scene.style = zgrender::RenderStyle::Shaded;
            const kitgeom::Vec3 up = std::abs(eye.x) + std::abs(eye.y) < 1 ? kitgeom::Vec3{0, 1, 0} : kitgeom::Vec3{0, 0, 1};
            scene.view = zgrender::lookAt(eye, {0, 0, 0}, up);
            scene.projection = zgrender::orthographic(16.0 * kW / kH, 16, 1, 300);
            scene.eye = eye;
            scene.viewDirection = kitgeom::normalized(-eye);
            scene.orthographic = true;
            Frame frames[2];
            for (int outward = 0; outward < 2; ++outward) {
                zgrender::SolidItem item;
                zgrender::SolidPart part;
                part.mesh = mesh;
                part.triangleColours = colours;
                part.bounds = mesh->bounds();
                part.outward = outward == 1;
                item.parts = {part};
                item.bounds = part.bounds;
                item.world = world;
                scene.solids = {item};
                ASSERT_TRUE(renderer->render(scene, kW, kH, frames[outward]));
            }
            EXPECT_GT(differing(frames[0], Frame(frames[0].size(), 51), 8), kPixels / 20) << "the box shows";
            // Along the box's edges a far face meets a near one at the same
            // depth and either may win a pixel; the wrong side skipped would
            // change whole faces (thousands of pixels).
            EXPECT_LE(differing(frames[0], frames[1], 8), std::size_t{kW + kH});
        }
}

}  // namespace
