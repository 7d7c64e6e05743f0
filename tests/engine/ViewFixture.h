// Test fixture of the engine's view side: an engine on an off-screen surface
// in a root folder of its own, with the kit held started across the engine's
// release so the live counters show what the engine itself left behind.
// Each view test binary picks its OpenGL (egl, osmesa or none) before any
// test runs (ViewGl_*.cpp); kViewTestGl names it.
#pragma once

#include "KitView.h"
#include "MWEngine.h"
#include "RenderScene.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

extern const char* const kViewTestGl;

inline bool viewHasGl() { return std::string(kViewTestGl) != "none"; }

class ViewEngine : public ::testing::Test {
protected:
    static constexpr u32 kWidth = 160;
    static constexpr u32 kHeight = 120;

    void SetUp() override {
        ZemoKit::MwSystemInitialise();
        surface = std::make_unique<ZemoGph::OffscreenSurface>(kWidth, kHeight);
    }
    void TearDown() override {
        if (engine) engine->Dispose();
        engine.reset();
        for (ZemoKit::LtPrim p : prims) ZemoKit::MwPrimitiveDestroy(p);
        for (ZemoKit::LtMaterial m : materials) ZemoKit::MwMaterialDestroy(m);
        EXPECT_EQ(ZemoKit::kitLiveObjectsTotal(), 0u) << "kit objects left";
        EXPECT_EQ(ZemoKit::kitViewLiveObjects(), 0u) << "drawing-side objects left";
        ZemoKit::MwSystemTerminate();
    }
    ZemoGph::MWEngine& make(bool ortho, int renderMode = 0) {
        engine = std::make_unique<ZemoGph::MWEngine>(*surface, ortho, renderMode, false);
        return *engine;
    }
    // A box solid in the engine's session, coloured.
    ZemoKit::LtSessionPrim box(const ZemoKit::LtBounds& b, float r, float g, float bl) {
        ZemoKit::LtPrim p = ZemoKit::LiPrimitiveCreateBoxSolid(b, ZemoKit::kLiSolidFixture);
        ZemoKit::LtMaterial m = ZemoKit::MwMaterialCreate(ZemoKit::kMwMaterialPlain, 0);
        ZemoKit::MwMaterialSetColour(m, r, g, bl);
        ZemoKit::MwPrimitiveSetMaterial(p, m);
        prims.push_back(p);
        materials.push_back(m);
        return ZemoKit::LiSessionAddPrim(engine->Session, p);
    }
    // Looks straight down -Z at the origin with the given orthographic size.
    void topView(double size) { engine->SetView({0, 0, 1000}, {0, 0, 0}, {0, 1, 0}, size); }

    struct Pinhole {
        ZemoKit::LtVector from{}, to{}, up{};
        u32 projection = 0;
        double fov = 0;
    };
    Pinhole pinhole() const {
        Pinhole p;
        ZemoKit::MwViewGetPinhole(engine->View, &p.from, &p.to, &p.up, &p.projection, &p.fov);
        return p;
    }
    static double distance(const Pinhole& p) {
        double s = 0;
        for (int i = 0; i < 3; ++i) s += (p.from[i] - p.to[i]) * double(p.from[i] - p.to[i]);
        return std::sqrt(s);
    }
    // Pixel (x, y) of an RGB frame, top row first.
    static std::array<int, 3> pixel(const std::vector<u8>& rgb, u32 width, u32 x, u32 y) {
        const std::size_t i = (std::size_t{y} * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }

    nxtest::ScopedNxEnv env{"view"};
    std::unique_ptr<ZemoGph::OffscreenSurface> surface;
    std::unique_ptr<ZemoGph::MWEngine> engine;
    std::vector<ZemoKit::LtPrim> prims;
    std::vector<ZemoKit::LtMaterial> materials;
};

inline void expectNear3(const std::array<int, 3>& got, const std::array<int, 3>& want, int tol) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "channel " << i;
}
