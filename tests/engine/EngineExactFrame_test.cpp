// The idle frame as a window receives it: after the demo mill's pocket, the
// frames an off-screen surface reads back only when asked are, pixel for
// pixel, the frames a window that takes every frame's pixels is given, and
// every idle frame is the same picture (whichever colour buffer it was drawn
// in); a frame handed out unread keeps its pixels across a resize and the
// drawable's end, and a frame drawn over answers none rather than another
// frame's; a cut after the stock was drawn shows as it does in a frame drawn
// from scratch.
#include "KitDrawable.h"
#include "MWEngine.h"
#include "MachineFolder.h"
#include "TestEnv.h"
#include "zgsim_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kDemo = ZGSIM_DEMO_MACHINE;
constexpr u32 kW = 320, kH = 240;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A window that wants every frame's pixels as it is drawn.
class EagerWindow final : public ZemoKit::LtWindow {
public:
    u32 width() const override { return kW; }
    u32 height() const override { return kH; }
    void present(const u8* rgb, u32 w, u32 h) override { frames.emplace_back(rgb, rgb + std::size_t{w} * h * 3); }
    std::vector<std::vector<u8>> frames;
};

// A window that keeps every frame it is handed, unread.
class KeepingWindow final : public ZemoKit::LtWindow {
public:
    u32 width() const override { return w; }
    u32 height() const override { return h; }
    void present(const u8*, u32, u32) override { ++copies; }
    bool presentFrame(const std::shared_ptr<const ZemoKit::LtFrame>& f) override {
        frames.push_back(f);
        return true;
    }
    u32 w = kW, h = kH;
    int copies = 0;
    std::vector<std::shared_ptr<const ZemoKit::LtFrame>> frames;
};

std::vector<u8> pixelsOf(const ZemoKit::LtFrame& f) {
    std::vector<u8> rgb;
    EXPECT_TRUE(f.pixels(rgb));
    return rgb;
}

// The demo mill on the window, the pocket played; the idle frames after it.
class ExactFrame : public ::testing::Test {
protected:
    void SetUp() override {
        ZemoGph::OffscreenSurface probe(8, 8);
        ZemoGph::MWEngine e(probe, false, 1, false);
        e.Display();
        if (ZemoKit::kitRenderBackend() == "none") GTEST_SKIP() << "no OpenGL in this run";
        e.Dispose();
    }
    std::unique_ptr<ZemoGph::MWEngine> pocket(ZemoKit::LtWindow& window) {
        auto engine = std::make_unique<ZemoGph::MWEngine>(window, false, 1, false);
        zgsim::loadMachine(*engine, kDemo, ZemoGph::MachineFolderColours(kDemo));
        zgsim::Script script;
        zgsim::ScriptError error;
        EXPECT_TRUE(zgsim::parseScript(readText(kDemo + "/pocket.zgs"), script, error)) << error.message;
        engine->MemoryManager->LoadMemoryImage(std::vector<std::uint8_t>(
            std::max<std::uint64_t>({engine->MemoryManager->UsedImageBytes(), script.imageBytes, 256}), 0));
        engine->DoSimulation();
        engine->ResetToDefaultView();
        engine->ViewFit();
        zgsim::playScript(script, *engine->MemoryManager->ReadMemory, [&] { engine->DoSimulation(); });
        return engine;
    }
    // A groove along X below the pocket's floor, one cycle per 10 mm (the
    // demo's axes: X, Y, Z in um at image offsets 0, 4, 8).
    static void put(ZemoGph::MWEngine& engine, std::size_t at, std::int32_t v) {
        std::memcpy(engine.MemoryManager->ReadMemory->data() + at, &v, 4);
    }
    // Then up and home.
    static void groove(ZemoGph::MWEngine& engine) {
        put(engine, 4, 5000);
        put(engine, 8, -23000);
        for (int x = -40; x <= 40; x += 10) {
            put(engine, 0, x * 1000);
            engine.DoSimulation();
        }
        put(engine, 8, 0);
        engine.DoSimulation();
        put(engine, 0, 0);
        put(engine, 4, 0);
        engine.DoSimulation();
    }
    nxtest::ScopedNxEnv env{"exframe"};
};

TEST_F(ExactFrame, IdleFramesAfterThePocketAreWhatAWindowTakingEveryFrameGets) {
    constexpr int kIdle = 5;
    EagerWindow eager;
    {
        auto engine = pocket(eager);
        eager.frames.clear();
        for (int i = 0; i < kIdle; ++i) engine->DoSimulation();
        // Zoomed out, twice: the second frame goes into the colour buffer
        // that held the larger picture, which must not show through.
        engine->ViewZoom(360);
        engine->DoSimulation();
        engine->DoSimulation();
        engine->Dispose();
    }
    ASSERT_EQ(eager.frames.size(), static_cast<std::size_t>(kIdle + 2));
    EXPECT_NE(eager.frames[kIdle], eager.frames[0]);
    EXPECT_EQ(eager.frames[kIdle + 1], eager.frames[kIdle]) << "the zoomed frame drawn over the larger one";

    ZemoGph::OffscreenSurface surface(kW, kH);
    std::vector<std::vector<u8>> lazy;
    {
        auto engine = pocket(surface);
        // Frames read as they come, one left unread, and the last read only
        // after the engine is gone.
        for (int i = 0; i < kIdle; ++i) {
            engine->DoSimulation();
            if (i == 0) {
                ZemoKit::LtImage img = ZemoKit::LiImageCreateFromDrawable(engine->Drawable);
                std::vector<u8> rgb;
                ASSERT_EQ(ZemoKit::kitImagePixels(img, nullptr, nullptr, &rgb), ZemoKit::kLtStatusSuccess);
                ZemoKit::MwImageDestroy(img);
                EXPECT_EQ(rgb, surface.lastFrame()) << "the image is the frame the window shows";
            }
            if (i != 2 && i != kIdle - 1) lazy.push_back(surface.lastFrame());
        }
        engine->Dispose();
    }
    lazy.push_back(surface.lastFrame());
    {
        auto engine = pocket(surface);
        engine->ViewZoom(360);
        engine->DoSimulation();
        EXPECT_EQ(surface.lastFrame(), eager.frames[kIdle]) << "the zoomed frame read on demand";
        engine->Dispose();
    }
    ASSERT_EQ(lazy.size(), static_cast<std::size_t>(kIdle - 1));

    const std::vector<u8>& first = eager.frames.front();
    ASSERT_EQ(first.size(), std::size_t{kW} * kH * 3);
    // A picture of the machine, not a blank or a background alone.
    std::set<u32> colours;
    for (std::size_t p = 0; p + 2 < first.size(); p += 3)
        colours.insert(u32{first[p]} << 16 | u32{first[p + 1]} << 8 | first[p + 2]);
    EXPECT_GT(colours.size(), 50u);
    for (int i = 1; i < kIdle; ++i) EXPECT_EQ(eager.frames[static_cast<std::size_t>(i)], first) << "eager idle frame " << i;
    for (std::size_t i = 0; i < lazy.size(); ++i) EXPECT_EQ(lazy[i], first) << "frame read on demand " << i;
}

TEST_F(ExactFrame, ACutAfterTheStockWasDrawnShowsAsInAFrameDrawnFromScratch) {
    ZemoGph::OffscreenSurface surface(kW, kH);
    auto engine = pocket(surface);
    engine->DoSimulation();
    engine->DoSimulation();
    // The groove, then the machine back home and drawn: the stock drawn
    // before is brought up to date.
    groove(*engine);
    engine->DoSimulation();
    u64 drawn = 0, uploaded = 0;
    ZemoKit::kitDrawableLastFrame(engine->Drawable, &drawn, &uploaded);
    EXPECT_GT(uploaded, 0u) << "the groove changed the stock";
    const std::vector<u8> after = surface.lastFrame();
    // The same scene once the stock was out of one frame: drawn from scratch.
    ASSERT_FALSE(engine->Stocks.empty());
    const ZemoKit::LtAssembly stock = engine->Stocks.front()->Assembly;
    engine->SetAssemblyVisible(stock, false);
    engine->DoSimulation();
    EXPECT_NE(surface.lastFrame(), after) << "the stock out of the frame";
    engine->SetAssemblyVisible(stock, true);
    engine->DoSimulation();
    ASSERT_EQ(after.size(), std::size_t{kW} * kH * 3);
    EXPECT_EQ(surface.lastFrame(), after);
    engine->Dispose();
}

TEST_F(ExactFrame, AFrameKeepsItsPixelsUntilDrawnOverAndAcrossAResizeAndTheEnd) {
    KeepingWindow window;
    auto engine = pocket(window);
    window.frames.clear();
    engine->DoSimulation();
    engine->DoSimulation();
    ASSERT_EQ(window.frames.size(), 2u);
    EXPECT_EQ(window.copies, 0) << "a window that takes frames is given no copies";
    // The first frame was drawn over by the second: it answers nothing.
    std::vector<u8> stale{1, 2, 3};
    EXPECT_FALSE(window.frames[0]->pixels(stale));
    EXPECT_EQ(stale, (std::vector<u8>{1, 2, 3}));
    const std::vector<u8> second = pixelsOf(*window.frames[1]);
    ASSERT_EQ(second.size(), std::size_t{kW} * kH * 3);

    // A third frame, left unread, then the window grows: the next frame is
    // drawn at the new size and the third keeps its own pixels.
    engine->DoSimulation();
    window.w = kW * 2;
    window.h = kH * 2;
    engine->DoSimulation();
    ASSERT_EQ(window.frames.size(), 4u);
    EXPECT_EQ(window.frames[2]->width(), kW);
    EXPECT_EQ(pixelsOf(*window.frames[2]), second);
    EXPECT_EQ(window.frames[3]->width(), kW * 2);

    // The last frame, unread when the engine ends, keeps its pixels.
    engine->Dispose();
    EXPECT_EQ(pixelsOf(*window.frames[3]).size(), std::size_t{kW} * kH * 12);
}

}  // namespace
