// The engine's camera: default view in both projections, the zoom steps, the
// render modes, view texts in the invariant culture under a comma-decimal
// locale, bad texts, pan and orbit invariants, the deferred projection change
// and the selected points.
#include "ViewFixture.h"

#include <clocale>
#include <locale>

using ZemoGph::MWEngine;
using ZemoGph::ViewFormatError;
using namespace ZemoKit;

namespace {

// The fourth text GetView returns means a different thing in each projection: the size of the view
// in orthographic (5000), the opening angle in degrees in perspective (30).
TEST_F(ViewEngine, DefaultCameraInBothProjections) {
    for (bool ortho : {false, true}) {
        SCOPED_TRACE(ortho ? "orthographic" : "perspective");
        make(ortho);
        std::string from, to, up, fov;
        engine->GetView(from, to, up, fov);
        EXPECT_EQ(from, "-1000,-1000,1000");
        EXPECT_EQ(to, "0,0,0");
        EXPECT_EQ(up, "0,0,1");
        EXPECT_EQ(fov, ortho ? "5000" : "30");
        EXPECT_EQ(pinhole().projection, ortho ? kMwProjectionOrthographic : kMwProjectionPerspective);
        LtData visible;
        ASSERT_EQ(LiMWViewportGetSessPrimProperty(engine->Viewport, engine->XYZ_AxesSessionSolids,
                                                  kLiPropViewportVisible, &visible),
                  kLtStatusSuccess);
        EXPECT_EQ(visible.value.boolean, 0) << "the marker starts hidden";
        engine->SetXYZAxesVisible(true);
        LiMWViewportGetSessPrimProperty(engine->Viewport, engine->XYZ_AxesSessionSolids, kLiPropViewportVisible,
                                        &visible);
        EXPECT_EQ(visible.value.boolean, 1);
        // make() builds the new engine before the pointer lets go of the old one, so without this
        // release two engines would share the surface in the second round.
        engine->Dispose();
        engine.reset();
    }
}

// The camera aims at the centre of the session's bounds, here (100, 50, 25). The eye is set off
// from it by half the x size, the whole y size and a tenth of the z size, which gives (0, -50,
// 30). The view size stays at its default and is not fitted to the box.
TEST_F(ViewEngine, ResetToDefaultViewLooksAtTheSessionBounds) {
    make(true);
    box({0, 200, 0, 100, 0, 50}, 1, 0, 0);
    engine->ResetToDefaultView();
    Pinhole p = pinhole();
    EXPECT_FLOAT_EQ(p.to[0], 100);
    EXPECT_FLOAT_EQ(p.to[1], 50);
    EXPECT_FLOAT_EQ(p.to[2], 25);
    EXPECT_FLOAT_EQ(p.from[0], 100 - 0.5 * 200);
    EXPECT_FLOAT_EQ(p.from[1], 50 - 100);
    EXPECT_FLOAT_EQ(p.from[2], 25 + 0.1 * 50);
    EXPECT_DOUBLE_EQ(p.fov, 5000);
}

// Each case is measured as a ratio to the camera just before it, so the zooms may pile up from
// case to case without a reset.
TEST_F(ViewEngine, ZoomSteps) {
    struct Case {
        int delta;
        double factor;  // of the view size (orthographic) or the eye distance (perspective)
    };
    // Only whole steps of 120 count, cut towards zero: 119 gives none, 239 gives one, -240 gives
    // two backwards. Each step multiplies by 1.1, so 360 gives 1.1 * 1.1 * 1.1 = 1.331. A positive
    // delta therefore shows more of the scene.
    const Case cases[] = {{119, 1.0}, {-119, 1.0}, {120, 1.1}, {239, 1.1}, {-240, 1 / 1.21}, {360, 1.331}, {0, 1.0}};
    for (bool ortho : {true, false}) {
        make(ortho);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (ortho ? "ortho " : "persp ") << c.delta);
            Pinhole before = pinhole();
            engine->ViewZoom(c.delta);
            Pinhole after = pinhole();
            if (ortho) {
                EXPECT_NEAR(after.fov / before.fov, c.factor, 1e-9);
            } else {
                // In perspective the zoom moves the eye along the line of sight; the angle and the
                // target must stay, or the picture would shift or distort.
                EXPECT_NEAR(distance(after) / distance(before), c.factor, 1e-4);
                EXPECT_DOUBLE_EQ(after.fov, before.fov);
                for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(after.to[i], before.to[i]);
            }
        }
        engine->Dispose();
        engine.reset();
    }
}

TEST_F(ViewEngine, RenderModeTable) {
    make(false);
    // Host modes outside 0..3, negative ones included, fall back to the kit mode of host mode 0.
    const std::pair<int, u32> cases[] = {{0, 5}, {1, 4}, {2, 2}, {3, 3}, {4, 5}, {7, 5}, {-1, 5}};
    for (auto [host, kit] : cases) {
        engine->SetRenderMode(host);
        EXPECT_EQ(engine->RenderMode, kit) << "host mode " << host;
    }
    // The constructor must send its mode through the same table as SetRenderMode: host mode 1
    // becomes 4.
    MWEngine constructed(*surface, false, 1, true);
    EXPECT_EQ(constructed.RenderMode, 4u);
}

// Comma as the decimal point in the C++ and (when the system has one) the C locale.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

// Holds both process-wide locales on a decimal comma for the length of a scope. The C++ and C
// locales are separate settings, and number code may follow either one, so both are changed and
// both are put back.
class ScopedCommaLocale {
public:
    // std::locale::global returns the locale it replaces, which old_ keeps for the destructor. The
    // new locale owns the facet and deletes it, so there is no delete here.
    ScopedCommaLocale() : old_(std::locale::global(std::locale(std::locale::classic(), new CommaDecimal))) {
        // With a null name setlocale only asks. The text it returns may be overwritten by the next
        // setlocale call, hence the copy in oldC_ before the loop.
        const char* old = std::setlocale(LC_NUMERIC, nullptr);
        oldC_ = old ? old : "C";
        // A name that is not installed makes setlocale return null and changes nothing, so the
        // first one present wins. With none present cLocale_ stays false and only the C++ side is
        // tested.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "it_IT.UTF-8"})
            if (std::setlocale(LC_NUMERIC, name)) {
                cLocale_ = true;
                break;
            }
    }
    ~ScopedCommaLocale() {
        // Setting a named C++ locale also sets the whole C locale, so LC_NUMERIC must be restored
        // after it, not before.
        std::locale::global(old_);
        std::setlocale(LC_NUMERIC, oldC_.c_str());
    }
    bool cLocale() const { return cLocale_; }

private:
    std::locale old_;
    std::string oldC_;
    bool cLocale_ = false;
};

TEST_F(ViewEngine, ViewTextsRoundTripUnderACommaDecimalLocale) {
    make(false);
    ScopedCommaLocale comma;
    // The values carry fractions on purpose: code that followed the locale would stop reading 45.5
    // at the point, or write it back as 45,5, which could not be told from a separator in the
    // vector texts.
    engine->SetView("1.5,2,3", "-0.25,0,10", "0,0,1", "45.5");
    std::string from, to, up, fov;
    engine->GetView(from, to, up, fov);
    EXPECT_EQ(from, "1.5,2,3");
    EXPECT_EQ(to, "-0.25,0,10");
    EXPECT_EQ(up, "0,0,1");
    EXPECT_EQ(fov, "45.5");
    // Blanks and a plus sign are part of the invariant number form.
    engine->SetView(" 7 , +8,9", "0,0,0", "0,1,0", "12");
    engine->GetView(from, to, up, fov);
    // What comes back is the plain form of the numbers, not the text that was passed in.
    EXPECT_EQ(from, "7,8,9");
    if (!comma.cLocale()) GTEST_LOG_(INFO) << "no comma-decimal C locale here; the C++ locale was checked";
}

// There are two kinds of refusal. A wrong count of numbers, or a field of view that is empty, zero
// or negative, is ignored silently; text that is not a finite number throws. In both, the view set
// first must survive.
TEST_F(ViewEngine, BadViewTextsChangeNothingOrThrow) {
    make(false);
    // This view shares no eye, target or angle with the cases below, so even a half-applied text
    // would show up in the comparison.
    engine->SetView("1,2,3", "4,5,6", "0,0,1", "40");
    std::string f0, t0, u0, v0;
    engine->GetView(f0, t0, u0, v0);
    struct Case {
        const char *from, *to, *up, *fov;
        bool throws;
    };
    const Case cases[] = {
        {"1,2", "0,0,0", "0,0,1", "30", false},        // two numbers only
        {"1,2,3,4", "0,0,0", "0,0,1", "30", false},    // four
        {"9,9,9", "0,0,0", "0,0,1", "", false},        // no field of view
        {"9,9,9", "0,0,0", "0,0,1", "0", false},       // zero
        {"9,9,9", "0,0,0", "0,0,1", "-5", false},      // negative
        {"9,x,9", "0,0,0", "0,0,1", "30", true},       // a bad number
        {"9,9,9", "0,0,0", "0,0,1", "3o", true},       // a bad field of view
        {"9,9,9", "0,0,0", "0,0,1", "1,5", true},      // comma decimal is not invariant
        {"9,,9", "0,0,0", "0,0,1", "30", true},        // an empty number
        {"9,9,9", "0,0,0", "0,0,1", "nan", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " | " << c.fov);
        if (c.throws) EXPECT_THROW(engine->SetView(c.from, c.to, c.up, c.fov), ViewFormatError);
        else EXPECT_NO_THROW(engine->SetView(c.from, c.to, c.up, c.fov));
        std::string f, t, u, v;
        engine->GetView(f, t, u, v);
        EXPECT_EQ(f, f0);
        EXPECT_EQ(t, t0);
        EXPECT_EQ(v, v0);
    }
}

TEST_F(ViewEngine, PanKeepsTheLineOfSightAndOrbitKeepsTheDistance) {
    for (bool ortho : {true, false}) {
        SCOPED_TRACE(ortho ? "orthographic" : "perspective");
        make(ortho);
        engine->SetView({-300, -400, 500}, {10, 20, 30}, {0, 0, 1}, ortho ? 800 : 35);
        Pinhole a = pinhole();
        // A drag has no meaning until SetPanning or SetRotating has chosen one; the eye must not
        // move before that.
        engine->DoMouseEvent(30, 40);  // no mode yet: nothing
        Pinhole b = pinhole();
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(b.from[i], a.from[i]);
        engine->SetPanning();
        engine->DoMouseEvent(30, -20);
        Pinhole c = pinhole();
        double moved = 0;
        for (int i = 0; i < 3; ++i) {
            // Panning shifts eye and target by the same vector, so their difference is unchanged.
            EXPECT_NEAR(c.from[i] - c.to[i], a.from[i] - a.to[i], 1e-2) << "eye-to-target vector";
            moved += (c.to[i] - a.to[i]) * double(c.to[i] - a.to[i]);
        }
        // A drag of d pixels moves the scene by d * (world per pixel).
        const double m = std::min(kWidth, kHeight);
        // The shorter side of the surface, 120 pixels, spans the view. In orthographic a pixel is
        // 800 / 120 = 6.67 units, so this 36.06 pixel drag moves about 240. In perspective the
        // span is taken at the target's distance, 702.4: 2 * tan(17.5 degrees) * 702.4 / 120 =
        // 3.69 units per pixel. Dividing by 360 turns the full angle in degrees into half of it in
        // radians.
        const double perPixel = ortho ? 800 / m : std::tan(35 * M_PI / 360) * distance(a) * 2 / m;
        EXPECT_NEAR(std::sqrt(moved), std::hypot(30, 20) * perPixel, 1e-2 * perPixel);
        // The marker follows the target.
        LtPoint marker{};
        LiViSolidGetPosition(engine->XYZ_AxesSessionSolids, &marker);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(marker[i], c.to[i], 1e-3);

        engine->SetRotating();
        // The two drag modes exclude each other: choosing rotation ends panning.
        EXPECT_FALSE(engine->ViewPanning);
        engine->DoMouseEvent(25, 10);
        Pinhole d = pinhole();
        EXPECT_NEAR(distance(d), distance(c), 1e-2);
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(d.to[i], c.to[i]);
        // The checks above would also pass if the drag did nothing, so this one asks for a real
        // movement.
        EXPECT_GT(std::abs(d.from[0] - c.from[0]) + std::abs(d.from[2] - c.from[2]), 1.0) << "the eye moved";

        engine->ClearMouseEvent();
        // A large drag after the mode is cleared would be plain to see if either mode were still
        // active.
        engine->DoMouseEvent(100, 100);
        Pinhole e = pinhole();
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(e.from[i], d.from[i]);
        engine->Dispose();
        engine.reset();
    }
}

TEST_F(ViewEngine, ProjectionChangeWaitsWhileSimulating) {
    make(false);
    box({-50, 50, -50, 50, -50, 50}, 0, 1, 0);
    engine->Simulating = true;
    Pinhole before = pinhole();
    // During a simulation only the wish is recorded, in the two flags; the camera keeps its
    // projection and size.
    engine->SetOrthographic(true);
    EXPECT_TRUE(engine->OrthographicView);
    EXPECT_TRUE(engine->OrthographicViewChangeRequest);
    Pinhole same = pinhole();
    EXPECT_EQ(same.projection, before.projection);
    EXPECT_DOUBLE_EQ(same.fov, before.fov);
    engine->Simulating = false;
    // OrthographicView is already true here, so SetOrthographic must not return early just because
    // the value is unchanged: this second call is what applies the waiting change.
    engine->SetOrthographic(true);
    Pinhole now = pinhole();
    EXPECT_EQ(now.projection, kMwProjectionOrthographic);
    // Fit along the default line of sight (from (-50, -100, 10) to the
    // centre): the size that frames the box's corners at 90 % of the frame's
    // width or height, whichever binds.
    const kitgeom::Vec3 f = kitgeom::normalized({50, 100, -10});
    const kitgeom::Vec3 right = kitgeom::normalized(kitgeom::cross(f, {0, 0, 1}));
    const kitgeom::Vec3 up = kitgeom::cross(right, f);
    // The box is centred on the origin, so its corners serve directly as offsets from the target.
    double size = 0;
    for (double x : {-50.0, 50.0})
        for (double y : {-50.0, 50.0})
            for (double z : {-50.0, 50.0}) {
                const kitgeom::Vec3 q{x, y, z};
                // A corner may reach 0.45 of the size above or below the centre, and 0.45 * 160 /
                // 120 of it to either side. Here the sides ask for about 111.8 and the height for
                // about 123.9, so the height binds.
                size = std::max({size, std::abs(kitgeom::dot(q, right)) * kHeight / (0.45 * kWidth),
                                 std::abs(kitgeom::dot(q, up)) / 0.45});
            }
    EXPECT_NEAR(now.fov, size, 1e-3 * size);
}

TEST_F(ViewEngine, SelectedPointsAreOneAndTwo) {
    make(false);
    // Written as doubles because the same name, given two integers and a flag, picks at a pixel
    // instead. The point becomes the camera's target and also the "actual" point read further
    // down.
    engine->SetViewOrigin(1.0, 2.0, 3.0);
    Pinhole p = pinhole();
    EXPECT_FLOAT_EQ(p.to[0], 1);
    EXPECT_FLOAT_EQ(p.to[2], 3);
    engine->SetSelectedPoint(2, 7, 8, 9);
    engine->SetSelectedPoint(0, 5, 5, 5);  // ignored
    engine->SetSelectedPoint(3, 5, 5, 5);  // ignored
    double x = -1, y = -1, z = -1;
    // Numbers other than 1 and 2 must leave the output arguments alone, which the -1 put in
    // beforehand makes visible.
    for (int nr : {0, 3, -1}) {
        engine->GetSelectedPoint(nr, x, y, z);
        EXPECT_EQ(x, -1);
        engine->SetSelectedPointFromActual(nr, x, y, z);
        EXPECT_EQ(z, -1);
    }
    engine->GetSelectedPoint(2, x, y, z);
    EXPECT_EQ(y, 8);
    // x, y and z hold 7, 8 and 9 from the call above. They are outputs only: point 1 and the
    // arguments both receive the actual point (1, 2, 3).
    engine->SetSelectedPointFromActual(1, x, y, z);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(z, 3);
    engine->GetSelectedPoint(1, x, y, z);
    EXPECT_EQ(y, 2);
}

TEST_F(ViewEngine, DisposeTwiceLeavesNothing) {
    make(true);
    // A runtime object and a tool held by the engine's lists and by an id place.
    auto a = LiViAssemblyCreate(engine->Session);
    auto ro = std::make_shared<ZemoGph::RuntimeObject>(engine->viewLock);
    ro->Dx = ro->Dy = ro->Dz = 20;
    ro->SetAssembly(a);
    ro->Create(engine->Viewport, engine->Session);
    ASSERT_TRUE(ro->SessionSolid);
    auto tool = std::make_shared<ZemoGph::Tool>(engine->viewLock);
    tool->Radius = 5;
    tool->Length = 40;
    tool->SetAssembly(a);
    tool->Create(engine->Viewport, engine->Session);
    engine->RuntimeObjects.push_back(ro);
    engine->Tools.push_back(tool);
    // The same head and tool are now reachable by two ways, the engine's lists and this id object,
    // and must still be released only once.
    auto id = std::make_shared<ZemoGph::IdObject>();
    id->Head = ro;
    id->Tools.push_back(tool);
    engine->IdObjects.push_back(id);
    auto stock = std::make_shared<ZemoGph::Stock>(engine->viewLock);
    stock->Dx = stock->Dy = stock->Dz = 30;
    stock->SetAssembly(a);
    stock->Create(engine->Viewport, engine->Session);
    engine->Stocks.push_back(stock);
    engine->Display();
    engine->Dispose();
    // The test's own pointers are still alive here, so the zero counts below prove that Dispose
    // released the kit objects itself and did not leave it to the destructors.
    engine->Dispose();
    EXPECT_TRUE(engine->IsDisposed());
    EXPECT_EQ(kitLiveObjectsTotal(), 0u);
    EXPECT_EQ(kitViewLiveObjects(), 0u);
    EXPECT_EQ(ZemoGph::SessionPrimData::liveRecords(), 0u);
    EXPECT_TRUE(ro->IsDisposed());
}

TEST_F(ViewEngine, OtherThreadsRegister) {
    make(false);
    const u32 before = kitRegisteredThreads();
    // A thread registers before it uses the engine and unregisters before it ends, and the count
    // must follow by exactly one each way.
    std::thread t([&] {
        engine->ThreadRegister();
        EXPECT_EQ(kitRegisteredThreads(), before + 1);
        engine->SetViewOrigin(4.0, 5.0, 6.0);
        engine->ThreadUnregister();
    });
    t.join();
    EXPECT_EQ(kitRegisteredThreads(), before);
    // Reading the camera without a lock is fine only after the join, which puts the thread's
    // writes before this read.
    EXPECT_FLOAT_EQ(pinhole().to[1], 5);
}

}  // namespace
