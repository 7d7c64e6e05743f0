// Pictures a machine builder can read: the fitted machine fills the frame
// (measured from the rendered pixels against the background, at several
// frame sizes and aspect ratios, in both projections and in the named
// views), zoom scales it; horizontal faces are lit at least as well as
// vertical ones and the faces of an iso view are told apart; curved
// surfaces are drawn smooth and folds keep their edges; screenshots as PNG
// hold the frame's pixels exactly. Run on EGL and on OSMesa.
#include "KitGeomBuild.h"
#include "PicturesFixture.h"
#include "SurfaceShading.h"
#include "ViewFixture.h"
#include "ViewPresets.h"

#include <cmath>
#include <filesystem>
#include <map>

using namespace ZemoKit;
using pictures::Picture;

namespace {

constexpr double kPi = 3.14159265358979323846;

class PicturesView : public ViewEngine {
protected:
    void SetUp() override {
        ViewEngine::SetUp();
        if (!viewHasGl()) GTEST_SKIP() << "no OpenGL in this binary";
    }
    // A gantry-like machine: bed, table, column, an arm over the table and a
    // head hanging from it; its outline is far from its bounding box's.
    void machine() {
        box({-300, 300, -200, 200, -100, 0}, 0.31f, 0.34f, 0.38f);
        box({-200, 200, -150, 150, 0, 40}, 0.55f, 0.56f, 0.63f);
        box({-290, -190, 100, 180, 0, 500}, 0.44f, 0.47f, 0.5f);
        box({-290, 100, 100, 180, 420, 500}, 0.44f, 0.47f, 0.5f);
        box({30, 90, 60, 140, 200, 420}, 0.78f, 0.78f, 0.78f);
        box({-40, 40, -30, 30, 40, 70}, 0.85f, 0.78f, 0.56f);
    }
    Picture frame(u32 w, u32 h) {
        engine->Display();
        Picture p;
        p.width = w;
        p.height = h;
        p.rgb = surface->lastFrame();
        EXPECT_EQ(p.rgb.size(), std::size_t{w} * h * 3);
        return p;
    }
    // The frame of the given size after `place` set the camera (the view
    // learns the frame's size from a first render).
    // Ends the engine and its solids, for another one in the same test.
    void restart() {
        engine->Dispose();
        engine.reset();
        for (LtPrim p : prims) MwPrimitiveDestroy(p);
        for (LtMaterial m : materials) MwMaterialDestroy(m);
        prims.clear();
        materials.clear();
    }
    template <class Place>
    Picture framed(u32 w, u32 h, Place place) {
        surface->resize(w, h);
        engine->Display();
        place();
        return frame(w, h);
    }
};

// The machine is framed whole: it fills at least 80 % of the frame's width
// or height and touches no border, roughly centred.
void expectFramed(const Picture& p, const std::string& what) {
    SCOPED_TRACE(what);
    const pictures::PixelBox b = pictures::foregroundBox(p);
    ASSERT_FALSE(b.empty());
    EXPECT_GE(b.span(p), 0.8) << "spans " << b.widthShare(p) << " x " << b.heightShare(p);
    EXPECT_GT(b.x0, 0u);
    EXPECT_GT(b.y0, 0u);
    EXPECT_LT(b.x1, p.width - 1);
    EXPECT_LT(b.y1, p.height - 1);
    const double cx = (b.x0 + b.x1) * 0.5 / p.width, cy = (b.y0 + b.y1) * 0.5 / p.height;
    EXPECT_NEAR(cx, 0.5, 0.1);
    EXPECT_NEAR(cy, 0.5, 0.1);
}

TEST_F(PicturesView, TheFittedMachineFillsTheFrameAtEverySizeAndProjection) {
    const std::pair<u32, u32> sizes[] = {{800, 600}, {600, 800}, {320, 240}, {1024, 256}, {256, 1024}};
    for (bool ortho : {false, true}) {
        make(ortho, 1);
        machine();
        for (auto [w, h] : sizes) {
            const Picture p = framed(w, h, [&] {
                engine->ResetToDefaultView();
                engine->ViewFit();
            });
            expectFramed(p, std::to_string(w) + "x" + std::to_string(h) + (ortho ? " orthographic" : " perspective"));
        }
        restart();
    }
}

TEST_F(PicturesView, NamedViewsFrameTheMachineAndZoomScalesIt) {
    make(false, 1);
    machine();
    using ZemoGph::ViewPreset;
    const std::pair<const char*, ViewPreset> views[] = {{"fit", ViewPreset::Fit},     {"iso", ViewPreset::Iso},
                                                        {"front", ViewPreset::Front}, {"top", ViewPreset::Top},
                                                        {"side", ViewPreset::Side}};
    std::map<std::string, Picture> seen;
    for (auto [name, preset] : views) {
        seen[name] = framed(800, 600, [&] { EXPECT_TRUE(ZemoGph::applyViewPreset(*engine, preset, 1)); });
        expectFramed(seen[name], name);
    }
    EXPECT_NE(seen["front"].rgb, seen["side"].rgb);
    EXPECT_NE(seen["top"].rgb, seen["iso"].rgb);
    // Without stocks the stock view fits the whole machine and says so.
    const Picture stock = framed(800, 600, [&] { EXPECT_FALSE(ZemoGph::applyViewPreset(*engine, ViewPreset::Stock, 1)); });
    EXPECT_EQ(stock.rgb, seen["fit"].rgb);
    // Zoom 0.5 shows it about half as large, zoom 2 about twice (cut off).
    const double whole = pictures::foregroundBox(seen["fit"]).heightShare(seen["fit"]);
    const Picture half = framed(800, 600, [&] { ZemoGph::applyViewPreset(*engine, ViewPreset::Fit, 0.5); });
    EXPECT_NEAR(pictures::foregroundBox(half).heightShare(half), whole / 2, whole * 0.1);
    const Picture twice = framed(800, 600, [&] { ZemoGph::applyViewPreset(*engine, ViewPreset::Fit, 2); });
    EXPECT_EQ(pictures::foregroundBox(twice).heightShare(twice), 1.0);
}

TEST(PicturesViewNames, PresetAndZoomTexts) {
    ZemoGph::ViewPreset p{};
    for (const char* good : {"fit", "stock", "iso", "front", "top", "side"}) EXPECT_TRUE(ZemoGph::parseViewPreset(good, p)) << good;
    for (const char* bad : {"", "Fit", "iso ", "left", "fit,top"}) EXPECT_FALSE(ZemoGph::parseViewPreset(bad, p)) << bad;
    double z = 0;
    const std::pair<const char*, double> good[] = {{"1", 1}, {"2.5", 2.5}, {"0.25", 0.25}, {"1000", 1000}};
    for (auto [text, value] : good) {
        EXPECT_TRUE(ZemoGph::parseViewZoom(text, z)) << text;
        EXPECT_EQ(z, value);
    }
    for (const char* bad : {"", "0", "-1", "abc", "2x", "nan", "inf", "1e3", "1000.5", " 2", "+2", "0.0"})
        EXPECT_FALSE(ZemoGph::parseViewZoom(bad, z)) << bad;
}

// The mean colour of each face of the box [lo, hi] as the frame shows it:
// every pixel whose ray enters the box through a face, away from the
// face's border, by face (0 -x, 1 +x, 2 -y, 3 +y, 4 -z, 5 +z).
std::map<int, double> faceShades(ZemoGph::MWEngine& e, const Picture& p, const kitgeom::Vec3& lo, const kitgeom::Vec3& hi) {
    std::map<int, double> sum, count;
    for (u32 y = 0; y < p.height; ++y)
        for (u32 x = 0; x < p.width; ++x) {
            LtPoint o{}, d{};
            LiDrawableProjectImageToWorld(e.Drawable, e.Viewport, {double(x), double(y)}, &o, &d);
            double tin = -1e300, tout = 1e300;
            int face = -1;
            for (int a = 0; a < 3; ++a) {
                if (std::abs(d[a]) < 1e-12) continue;
                double t0 = (lo[a] - o[a]) / d[a], t1 = (hi[a] - o[a]) / d[a];
                int f = 2 * a;
                if (t0 > t1) {
                    std::swap(t0, t1);
                    f = 2 * a + 1;
                }
                if (t0 > tin) {
                    tin = t0;
                    face = f;
                }
                tout = std::min(tout, t1);
            }
            if (face < 0 || tin > tout) continue;
            // Away from the face's border: 10 % of its size on each side.
            bool inner = true;
            for (int a = 0; a < 3; ++a) {
                if (a == face / 2) continue;
                const double c = o[a] + d[a] * tin, m = (hi[a] - lo[a]) * 0.1;
                inner = inner && c > lo[a] + m && c < hi[a] - m;
            }
            if (!inner) continue;
            const auto c = p.at(x, y);
            sum[face] += (c[0] + c[1] + c[2]) / 3.0;
            count[face] += 1;
        }
    std::map<int, double> out;
    for (auto [f, n] : count)
        if (n >= 50) out[f] = sum[f] / n;
    return out;
}

TEST_F(PicturesView, HorizontalFacesAreLitAtLeastAsWellAsVerticalOnes) {
    const kitgeom::Vec3 lo{-100, -60, 0}, hi{100, 60, 80};
    // Looking down 24, 35 (iso) and 50 degrees, from the front left and
    // from the front right, in both projections.
    struct Case {
        bool ortho;
        LtVector from;
    };
    std::vector<Case> cases;
    for (bool ortho : {false, true})
        for (LtVector from : {LtVector{-0.5f, -1, 0.5f}, LtVector{-1, -1, 1}, LtVector{-0.6f, -1, 1.4f}, LtVector{1, -0.7f, 1}})
            cases.push_back({ortho, from});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ortho ? "orthographic" : "perspective") + " from " + std::to_string(c.from[0]) + " " +
                     std::to_string(c.from[1]) + " " + std::to_string(c.from[2]));
        make(c.ortho, 1);
        box({lo.x, hi.x, lo.y, hi.y, lo.z, hi.z}, 0.8f, 0.8f, 0.8f);
        const Picture p = framed(320, 240, [&] {
            engine->SetView({c.from[0] * 500, c.from[1] * 500, 40 + c.from[2] * 500}, {0, 0, 40}, {0, 0, 1},
                            c.ortho ? 500.0 : 30.0);
            engine->ViewFit();
        });
        const std::map<int, double> shade = faceShades(*engine, p, lo, hi);
        ASSERT_TRUE(shade.count(5)) << "the top shows";
        std::vector<double> vertical;
        for (int f = 0; f < 4; ++f)
            if (shade.count(f)) vertical.push_back(shade.at(f));
        ASSERT_FALSE(vertical.empty());
        for (double v : vertical) {
            EXPECT_GE(shade.at(5), v * 0.98) << "top " << shade.at(5) << ", side " << v;
            EXPECT_LT(shade.at(5) / v, 1.3) << "top " << shade.at(5) << ", side " << v;
        }
        // Two vertical faces in one view are told apart.
        if (vertical.size() == 2) {
            EXPECT_GT(std::abs(vertical[0] - vertical[1]), 0.04 * shade.at(5));
        }
        restart();
    }
}

// A face turned to the eye shows its full colour, in each of the axis views.
TEST_F(PicturesView, AFaceTurnedToTheEyeShowsItsColour) {
    make(true, 1);
    box({-100, 100, -100, 100, -100, 100}, 0.2f, 0.6f, 1.0f);
    for (ZemoGph::ViewPreset v : {ZemoGph::ViewPreset::Front, ZemoGph::ViewPreset::Top, ZemoGph::ViewPreset::Side}) {
        const Picture p = framed(160, 120, [&] { ZemoGph::applyViewPreset(*engine, v, 1); });
        expectNear3(p.at(80, 60), {51, 153, 255}, 2);
    }
}

kitgeom::Vec3 radial(const kitgeom::Vec3& p) { return kitgeom::normalized({p.x, p.y, 0}); }
double degreesBetween(const kitgeom::Vec3& a, const kitgeom::Vec3& b) {
    return std::acos(std::clamp(kitgeom::dot(kitgeom::normalized(a), kitgeom::normalized(b)), -1.0, 1.0)) * 180 / kPi;
}

// A cylinder wall as a field traces it: planar quads (two triangles each)
// between rings of vertices, n around, several rings high, each quad's
// vertices its own (appended pieces meet by position).
kitgeom::Mesh tracedWall(int n, int rings, double r) {
    kitgeom::Mesh m;
    auto at = [&](int i, int k) {
        const double a = 2 * kPi * (i % n) / n;
        return kitgeom::Vec3{r * std::cos(a), r * std::sin(a), 2.0 * k};
    };
    for (int k = 0; k < rings; ++k)
        for (int i = 0; i < n; ++i) {
            const auto b = static_cast<u32>(m.vertices.size());
            m.vertices.insert(m.vertices.end(), {at(i, k), at(i + 1, k), at(i + 1, k + 1), at(i, k + 1)});
            m.triangles.push_back({b, b + 1, b + 2});
            m.triangles.push_back({b, b + 2, b + 3});
        }
    return m;
}

TEST(PicturesNormals, CurvedSurfacesAreSmoothFoldsAndFlatFacesKeepTheirNormals) {
    std::vector<kitgeom::Vec3> normals;
    // A wall of 24 facets (15 degrees apart): every corner takes the
    // surface's normal, the radial direction at its vertex.
    const kitgeom::Mesh wall = tracedWall(24, 4, 20);
    zgrender::cornerNormals(wall, normals);
    ASSERT_EQ(normals.size(), wall.triangles.size() * 3);
    for (std::size_t t = 0; t < wall.triangles.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            const kitgeom::Vec3& p = wall.vertices[wall.triangles[t][static_cast<std::size_t>(k)]];
            EXPECT_LT(degreesBetween(normals[t * 3 + static_cast<std::size_t>(k)], radial(p)), 0.5) << "triangle " << t;
        }
    // A box: every corner keeps its face's normal (folds of 90 degrees).
    const kitgeom::Mesh box = *kitgeom::makeBox(kitgeom::Aabb::of({0, 0, 0}, {30, 20, 10}));
    zgrender::cornerNormals(box, normals);
    for (std::size_t t = 0; t < box.triangles.size(); ++t)
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_LT(degreesBetween(normals[t * 3 + k], box.triangleNormal(t)), 1e-6);
        }
    // A large flat face (two triangles) whose border meets a strip of small
    // facets tilted 20 degrees (within the crease angle), as a traced face
    // meets a rounded edge: the flat face keeps its own normal (within a
    // tenth of a degree), the strip is smoothed.
    kitgeom::Mesh flat;
    flat.vertices = {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {0, 100, 0}};
    flat.triangles = {{0, 1, 2}, {0, 2, 3}};
    const double dz = std::tan(20 * kPi / 180);
    for (int i = 0; i < 10; ++i) {
        const auto b = static_cast<u32>(flat.vertices.size());
        const double y0 = 10.0 * i, y1 = 10.0 * (i + 1);
        flat.vertices.insert(flat.vertices.end(), {{100, y0, 0}, {101, y0, -dz}, {101, y1, -dz}, {100, y1, 0}});
        flat.triangles.push_back({b, b + 1, b + 2});
        flat.triangles.push_back({b, b + 2, b + 3});
    }
    zgrender::cornerNormals(flat, normals);
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 3; ++k) {
            EXPECT_LT(degreesBetween(normals[static_cast<std::size_t>(t * 3 + k)], {0, 0, 1}), 0.1);
        }
    // Degenerate triangles give no normal and take none from their neighbours.
    kitgeom::Mesh sliver;
    sliver.vertices = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    sliver.triangles = {{0, 1, 2}};
    zgrender::cornerNormals(sliver, normals);
    for (const auto& n : normals) EXPECT_EQ(n, kitgeom::Vec3{});
}

// A coarse cylinder (12 facets, 30 degrees apart) drawn lit: across its
// wall the shade changes little from one pixel to the next (no facet
// steps) yet much over the whole wall; its flat top is one even shade.
TEST_F(PicturesView, ACurvedWallIsDrawnSmoothAndAFlatFaceEven) {
    std::unique_ptr<zgrender::Renderer> renderer = zgrender::createRenderer();
    ASSERT_TRUE(renderer);
    auto mesh = std::make_shared<kitgeom::Mesh>(*kitgeom::makeCylinder(50, 60, 0, 0, 50 * (1 - std::cos(kPi / 12))));
    ASSERT_LE(mesh->triangles.size(), 60u) << "a coarse cylinder";
    constexpr u32 w = 320, h = 240;
    zgrender::Scene scene;
    scene.style = zgrender::RenderStyle::Shaded;
    scene.backgroundTop = {253 / 255.0f, 254 / 255.0f, 1.0f};  // the engine's gradient
    scene.backgroundBottom = {184 / 255.0f, 189 / 255.0f, 203 / 255.0f};
    const kitgeom::Vec3 eye{0, -300, 150}, target{0, 0, 30};
    scene.view = zgrender::lookAt(eye, target, {0, 0, 1});
    scene.projection = zgrender::orthographic(80.0 * w / h, 80, 1, 1000);
    scene.eye = eye;
    scene.viewDirection = kitgeom::normalized(target - eye);
    scene.orthographic = true;
    zgrender::SolidItem item;
    zgrender::SolidPart part;
    part.mesh = mesh;
    part.bounds = mesh->bounds();
    item.parts = {part};
    item.bounds = part.bounds;
    item.colour = {0.8f, 0.8f, 0.8f};
    scene.solids = {item};
    Picture p;
    p.width = w;
    p.height = h;
    ASSERT_TRUE(renderer->render(scene, w, h, p.rgb));
    // The pixel a world point shows at.
    auto pixelOf = [&](const kitgeom::Vec3& q) {
        const zgrender::Mat4& v = scene.view;
        const zgrender::Mat4& pr = scene.projection;
        double e[4], c[4];
        for (int r = 0; r < 4; ++r) e[r] = v[0 * 4 + r] * q.x + v[1 * 4 + r] * q.y + v[2 * 4 + r] * q.z + v[3 * 4 + r];
        for (int r = 0; r < 4; ++r) c[r] = pr[0 * 4 + r] * e[0] + pr[1 * 4 + r] * e[1] + pr[2 * 4 + r] * e[2] + pr[3 * 4 + r] * e[3];
        return std::pair<u32, u32>{static_cast<u32>((c[0] / c[3] + 1) * 0.5 * w), static_cast<u32>((1 - c[1] / c[3]) * 0.5 * h)};
    };
    // Across the wall at half its height, between its silhouettes.
    const auto [wx, wy] = pixelOf({0, -50, 30});
    int step = 0, lowest = 255, highest = 0, shown = 0;
    for (u32 x = 1; x + 1 < w; ++x) {
        if (pictures::isBackground(p, x - 1, wy) || pictures::isBackground(p, x + 2, wy)) continue;
        const auto a = p.at(x, wy), b = p.at(x + 1, wy);
        step = std::max(step, std::abs(a[0] - b[0]));
        lowest = std::min(lowest, a[0]);
        highest = std::max(highest, a[0]);
        ++shown;
    }
    EXPECT_GT(shown, 120) << "the wall at row " << wy << " (x " << wx << ")";
    EXPECT_LE(step, 3) << "no facet steps on the wall";
    EXPECT_GT(highest - lowest, 20) << "the light changes across the wall";
    // Down the top from its far rim to its centre: one shade.
    const auto [cx, cy] = pixelOf({0, 0, 60});
    const auto [bx, by] = pixelOf({0, 40, 60});
    ASSERT_LT(by, cy);
    const auto centre = p.at(cx, cy);
    for (u32 y = by; y <= cy; ++y) expectNear3(p.at(bx, y), centre, 1);
    EXPECT_NEAR(centre[0], 204, 2) << "the top, lit from above, at its full colour";
}

TEST_F(PicturesView, PngScreenshotsHoldTheFramesPixels) {
    make(false, 0);
    machine();
    ZemoGph::applyViewPreset(*engine, ZemoGph::ViewPreset::Iso, 1);
    engine->Display();
    const std::vector<u8> shown = surface->lastFrame();
    const std::string png = env.root() + "/shot.png";
    LtImage image = LiImageCreateFromDrawable(engine->Drawable);
    LtFile f = MwFileOpen(png, kMwFileWrite);
    ASSERT_TRUE(f);
    EXPECT_EQ(MwImageWriteToFile(image, f, kLiImageDriverPng), kLtStatusSuccess);
    EXPECT_EQ(MwImageWriteToFile(image, f, "lidrvgif"), kLtStatusNotFound);
    MwFileClose(f);
    MwImageDestroy(image);
    Picture back;
    ASSERT_TRUE(pictures::readPng(png, back));
    EXPECT_EQ(back.width, kWidth);
    EXPECT_EQ(back.height, kHeight);
    EXPECT_EQ(back.rgb, shown) << "lossless";
    // The engine's collision screenshots follow the host's choice.
    engine->ScreenShotFormat = ZemoGph::ImageFormat::Png;
    engine->SetCollisionsData(env.root() + "/col", 6, "", false);
    engine->SaveScreenShotToFile();
    Picture shot;
    ASSERT_TRUE(pictures::readPng(env.root() + "/col7.png", shot));
    EXPECT_EQ(shot.rgb, shown);
    EXPECT_FALSE(std::filesystem::exists(env.root() + "/col7.jpg"));
}

}  // namespace
