// End to end, the pictures of the simulation host: zgsim runs the demo
// machine's pocket, slot and crash as a process of its own and its PNG
// pictures are measured: the stock view frames the stock with the pocket or
// the slot plain and no pinholes through it, the fitted view the whole
// machine with its tool standing out, zoom scales the picture, collision
// screenshots follow --image; bad view options are usage errors.
#include "PicturesFixture.h"
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kMachine = ZGSIM_DEMO_MACHINE;

class PicturesZgsim : public ::testing::Test {
protected:
    nxtest::ToolRun zgsim(const std::vector<std::string>& args) {
        nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/zgsim", args, env.root() + "/zgsim", 900000);
        if (r.timedOut) ADD_FAILURE() << "zgsim did not end";
        return r;
    }
    // The demo's script run into its own folder with the extra options; the
    // final picture read back.
    pictures::Picture run(const std::string& script, const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--machine", kMachine, "--script", kMachine + "/" + script, "--out", out};
        args.insert(args.end(), extra.begin(), extra.end());
        const nxtest::ToolRun r = zgsim(args);
        EXPECT_EQ(r.code, 0) << r.err;
        pictures::Picture p;
        EXPECT_TRUE(pictures::readPng(out + "/final.png", p)) << out;
        return p;
    }
    nxtest::ScopedNxEnv env{"pictures"};
};

// The demo's stock (D8C890) and its cut faces (40A040), lit.
bool isStock(const pictures::Picture& p, unsigned x, unsigned y) {
    const auto c = p.at(x, y);
    return c[0] > c[2] + 30 && c[1] > c[2] + 20 && std::abs(c[0] - c[1]) < 40;
}
bool isCut(const pictures::Picture& p, unsigned x, unsigned y) {
    const auto c = p.at(x, y);
    return c[1] > c[0] + 40 && c[1] > c[2] + 40;
}
// The demo's tool (FF9A1F), lit: orange, far from the grey-blue background.
bool isTool(const pictures::Picture& p, unsigned x, unsigned y) {
    const auto c = p.at(x, y);
    return c[0] > c[1] + 40 && c[1] > c[2] + 40;
}
// Pinholes: single pixels of something else inside the stock (what lies
// behind it showing through).
std::size_t pinholes(const pictures::Picture& p) {
    auto part = [&](unsigned x, unsigned y) { return isStock(p, x, y) || isCut(p, x, y); };
    return pictures::boxOf(p, [&](unsigned x, unsigned y) {
               return x > 0 && y > 0 && x + 1 < p.width && y + 1 < p.height && !part(x, y) && part(x - 1, y) &&
                      part(x + 1, y) && part(x, y - 1) && part(x, y + 1);
           }).count;
}

TEST_F(PicturesZgsim, TheStockViewShowsThePocketAndTheFitTheWholeMachine) {
    const pictures::Picture stock = run("pocket.zgs", env.root() + "/stock", {"--view", "stock", "--image", "png"});
    ASSERT_EQ(stock.width, 800u);
    ASSERT_EQ(stock.height, 600u);
    const pictures::PixelBox framed =
        pictures::boxOf(stock, [&](unsigned x, unsigned y) { return isStock(stock, x, y) || isCut(stock, x, y); });
    EXPECT_GE(framed.span(stock), 0.8) << framed.widthShare(stock) << " x " << framed.heightShare(stock);
    const std::size_t cut = pictures::boxOf(stock, [&](unsigned x, unsigned y) { return isCut(stock, x, y); }).count;
    EXPECT_GT(cut, std::size_t{800} * 600 / 50) << "the pocket is plain";
    EXPECT_EQ(pinholes(stock), 0u);

    const pictures::Picture whole = run("pocket.zgs", env.root() + "/fit", {"--image", "png"});
    const pictures::PixelBox machine = pictures::foregroundBox(whole);
    EXPECT_GE(machine.span(whole), 0.8) << machine.widthShare(whole) << " x " << machine.heightShare(whole);
    EXPECT_GT(machine.x0, 0u);
    EXPECT_LT(machine.y1, whole.height - 1);
    const std::size_t cutWhole = pictures::boxOf(whole, [&](unsigned x, unsigned y) { return isCut(whole, x, y); }).count;
    EXPECT_GT(cut, cutWhole * 10) << "the stock view shows the pocket far larger";
    const std::size_t tool = pictures::boxOf(whole, [&](unsigned x, unsigned y) { return isTool(whole, x, y); }).count;
    EXPECT_GT(tool, 150u) << "the tool stands out from the background";
    EXPECT_FALSE(fs::exists(env.root() + "/fit/final.jpg"));

    // Zoom 0.5: the stock about half as large.
    const pictures::Picture half = run("pocket.zgs", env.root() + "/half", {"--view", "stock", "--zoom", "0.5", "--image", "png"});
    const pictures::PixelBox small =
        pictures::boxOf(half, [&](unsigned x, unsigned y) { return isStock(half, x, y) || isCut(half, x, y); });
    EXPECT_NEAR(small.widthShare(half), framed.widthShare(stock) / 2, framed.widthShare(stock) * 0.15);
}

TEST_F(PicturesZgsim, TheStockViewShowsTheSlot) {
    const pictures::Picture p = run("slot.zgs", env.root() + "/slot", {"--view", "stock", "--image", "png"});
    const pictures::PixelBox stocks =
        pictures::boxOf(p, [&](unsigned x, unsigned y) { return isStock(p, x, y) || isCut(p, x, y); });
    EXPECT_GE(stocks.span(p), 0.8);
    const std::size_t cut = pictures::boxOf(p, [&](unsigned x, unsigned y) { return isCut(p, x, y); }).count;
    EXPECT_GT(cut, std::size_t{800} * 600 / 100) << "the slot's walls are plain";
    EXPECT_EQ(pinholes(p), 0u);
    // Down the middle row, stock, then the slot (its wall or the table
    // between the halves), then stock again.
    int runs = 0;
    bool inStock = false;
    for (unsigned x = 0; x < p.width; ++x) {
        const bool s = isStock(p, x, p.height / 2);
        if (s && !inStock) ++runs;
        inStock = s;
    }
    EXPECT_GE(runs, 2) << "the two halves apart";
}

TEST_F(PicturesZgsim, CollisionScreenshotsAsPng) {
    const std::string out = env.root() + "/crash";
    const nxtest::ToolRun r = zgsim({"--machine", kMachine, "--script", kMachine + "/crash.zgs", "--out", out,
                                     "--image", "png", "--size", "320x240"});
    ASSERT_EQ(r.code, 0) << r.err;
    pictures::Picture shot;
    ASSERT_TRUE(pictures::readPng(out + "/collision1.png", shot));
    EXPECT_EQ(shot.width, 320u);
    EXPECT_EQ(shot.height, 240u);
    const std::size_t red = pictures::boxOf(shot, [&](unsigned x, unsigned y) {
                                const auto c = shot.at(x, y);
                                return c[0] > 150 && c[1] < 80 && c[2] < 80;
                            }).count;
    EXPECT_GT(red, 100u) << "the clash colour";
    EXPECT_FALSE(fs::exists(out + "/collision1.jpg"));
    // The tool's clash (image 1) comes a cycle before the head's (image 2).
    EXPECT_NE(r.out.find("last image " + out + "/collision2.png"), std::string::npos) << r.out;
}

TEST_F(PicturesZgsim, BadViewOptionsAreUsageErrors) {
    const std::string dir = env.root();
    std::ofstream(dir + "/ok.zgs") << "wait 1\n";
    const std::vector<std::string> base = {"--machine", kMachine, "--script", dir + "/ok.zgs", "--out", dir + "/o"};
    struct Case {
        std::vector<std::string> extra;
        const char* says;
    };
    const Case cases[] = {
        {{"--zoom", "0"}, "--zoom"},      {{"--zoom", "-2"}, "--zoom"},     {{"--zoom", "abc"}, "--zoom"},
        {{"--zoom", "nan"}, "--zoom"},    {{"--zoom", "5000"}, "--zoom"},   {{"--zoom"}, "--zoom"},
        {{"--view", "left"}, "--view"},   {{"--view"}, "--view"},           {{"--image", "gif"}, "--image"},
        {{"--image", "PNG"}, "--image"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const nxtest::ToolRun r = zgsim(args);
        EXPECT_EQ(r.code, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir + "/o")) << "nothing is written on a usage error";
}

}  // namespace
