// End-to-end tests of the simulation host: zgsim runs the demo machine's
// scripts as a separate process (started through the platform layer) and its
// report, stock files and screenshots are checked against what the cuts and
// the crash must give.
#include "Procs.h"
#include "TestEnv.h"
#include "Win32.h"
#include "KitGeomIo.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kMachine = ZGSIM_DEMO_MACHINE;

class ZgsimRun : public ::testing::Test {
protected:
    // zgsim run to its end as a process of its own.
    nxtest::ToolRun zgsim(const std::vector<std::string>& args) {
        nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/zgsim", args, env.root() + "/zgsim", 900000);
        if (r.timedOut) ADD_FAILURE() << "zgsim did not end";
        return r;
    }
    nxtest::ToolRun demo(const std::string& script, const std::string& outDir) {
        return zgsim({"--machine", kMachine, "--script", kMachine + "/" + script, "--out", outDir, "--index", "MW30",
                      "--size", "640x480"});
    }
    // The number that follows `before` in the text.
    static double number(const std::string& text, const std::string& before) {
        const size_t at = text.find(before);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no \"" << before << "\" in:\n" << text;
            return NAN;
        }
        return std::strtod(text.c_str() + at + before.size(), nullptr);
    }
    // Names in the folder that start with prefix and end with suffix.
    static std::vector<std::string> filesMatching(const std::string& dir, const std::string& prefix,
                                                  const std::string& suffix) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix))
                out.push_back(n);
        }
        return out;
    }
    // A stock file read back welded: closed, with its volume.
    static void expectClosedStock(const std::string& file, double volume, double tolerance) {
        kitgeom::Mesh mesh;
        ASSERT_EQ(kitgeom::readStlFile(file, kitgeom::StlFormat::Binary, 1e-6, mesh), kitgeom::GeomStatus::Ok) << file;
        EXPECT_TRUE(mesh.isClosed()) << file;
        EXPECT_NEAR(mesh.volume(), volume, tolerance) << file;
    }

    nxtest::ScopedNxEnv env{"zgsim"};
};

// Pixels of the clash colour (red) in a JPEG.
long redPixels(const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return -1;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    std::vector<unsigned char> row(static_cast<size_t>(cinfo.output_width) * 3);
    long red = 0;
    while (cinfo.output_scanline < cinfo.output_height) {
        unsigned char* p = row.data();
        jpeg_read_scanlines(&cinfo, &p, 1);
        for (size_t x = 0; x < cinfo.output_width; ++x)
            if (row[3 * x] > 150 && row[3 * x + 1] < 80 && row[3 * x + 2] < 80) ++red;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return red;
}

constexpr double kStockVolume = 100.0 * 60.0 * 25.0;
constexpr double kPi = std::numbers::pi;
// A flat tool of radius r along a straight path of length l, depth d.
constexpr double slotVolume(double r, double l, double d) { return (2 * r * l + kPi * r * r) * d; }

TEST_F(ZgsimRun, PocketRemovesItsVolumeWithoutCollision) {
    const std::string out = env.root() + "/pocket";
    const nxtest::ToolRun r = demo("pocket.zgs", out);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("collisions: none"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("collision index MW30 = 0"), std::string::npos) << r.out;
    // The centre runs round a 30 x 10 rectangle (and along its middle) with radius 5, 5 deep.
    const double analytic = (30.0 * 10.0 + 2 * 5.0 * (30.0 + 10.0) + kPi * 25.0) * 5.0;
    EXPECT_NEAR(number(r.out, "removed "), analytic, analytic * 0.01) << r.out;
    EXPECT_TRUE(filesMatching(out, "collision", ".jpg").empty());
    expectClosedStock(out + "/stock.stl", kStockVolume - analytic, kStockVolume * 0.005);
    EXPECT_GT(fs::file_size(out + "/final.jpg"), 0u);
}

TEST_F(ZgsimRun, CrashWritesOneScreenshotInTheClashColour) {
    const std::string out = env.root() + "/crash";
    const nxtest::ToolRun r = demo("crash.zgs", out);
    ASSERT_EQ(r.code, 0) << r.err;
    // The tool enters the clamp a cycle before the nose, which then stays in
    // it for several cycles: two collisions, one image each.
    EXPECT_EQ(filesMatching(out, "collision", ".jpg"), (std::vector<std::string>{"collision1.jpg", "collision2.jpg"}));
    EXPECT_NE(r.out.find("collisions: 2,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("collision index MW30 = 2"), std::string::npos) << r.out;
    // The clashing solids are red in the collision image, and no longer at the end.
    const long during = redPixels(out + "/collision1.jpg");
    const long after = redPixels(out + "/final.jpg");
    EXPECT_GT(during, 200) << "clash colour in the collision image";
    EXPECT_LT(after * 10, during) << "the clash colour is gone once the head is out";
}

TEST_F(ZgsimRun, SlotSplitsTheStockIntoTwoClosedStocks) {
    const std::string out = env.root() + "/slot";
    const nxtest::ToolRun r = demo("slot.zgs", out);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("stocks: 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("collisions: none"), std::string::npos) << r.out;
    // A slot 10 wide through the whole 60 x 25 section leaves two halves of 45 x 60 x 25.
    const double half = 45.0 * 60.0 * 25.0;
    expectClosedStock(out + "/stock_1.stl", half, half * 0.01);
    expectClosedStock(out + "/stock_2.stl", half, half * 0.01);
    EXPECT_FALSE(fs::exists(out + "/stock.stl"));
}

TEST_F(ZgsimRun, ToolChangeCutsWithTheNewTool) {
    // The new tool is tool 2 of the demo's tool database: diameter 16.
    const std::string out = env.root() + "/toolchange";
    const nxtest::ToolRun r = demo("toolchange.zgs", out);
    ASSERT_EQ(r.code, 0) << r.err;
    const double first = slotVolume(5, 30, 4);
    const double withNew = first + slotVolume(8, 30, 4);
    const double withOld = 2 * first;
    const double removed = number(r.out, "removed ");
    EXPECT_NEAR(removed, withNew, withNew * 0.01) << r.out;
    EXPECT_GT(std::fabs(removed - withOld), withNew * 0.1);
    expectClosedStock(out + "/stock.stl", kStockVolume - withNew, kStockVolume * 0.005);
}

TEST_F(ZgsimRun, ErrorsGiveTheirExitCodeAndSayWhat) {
    const std::string dir = env.root();
    std::ofstream(dir + "/bad.zgs") << "wait 1\nmove MD0=1 in 2 laps\n";
    std::ofstream(dir + "/ok.zgs") << "wait 1\n";
    // A machine whose model is not an STL.
    fs::create_directories(dir + "/broken/models");
    std::ofstream(dir + "/broken/machine.cfg") << "BED,COL=Red\n";
    std::ofstream(dir + "/broken/models/BED.stl") << "solid x\n facet normal 0 0 1\n outer loop\n vertex 1 2\n";
    // A configuration with a number that does not parse.
    fs::create_directories(dir + "/badcfg");
    std::ofstream(dir + "/badcfg/machine.cfg") << "BED,COL=Red\n  T1,TOOL,CYL=ten/-60\n";

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"--machine", dir + "/nowhere", "--script", dir + "/ok.zgs", "--out", dir + "/o1"}, 6, "no machine"},
        {{"--machine", kMachine, "--script", dir + "/bad.zgs", "--out", dir + "/o2"}, 3, "bad.zgs:2:"},
        {{"--machine", kMachine, "--script", dir + "/missing.zgs", "--out", dir + "/o3"}, 3, "cannot read"},
        {{"--machine", dir + "/broken", "--script", dir + "/ok.zgs", "--out", dir + "/o4"}, 4, "BED.stl"},
        {{"--machine", dir + "/badcfg", "--script", dir + "/ok.zgs", "--out", dir + "/o5"}, 4, "machine.cfg"},
        {{"--machine", kMachine, "--script", dir + "/ok.zgs"}, 2, "usage"},
        {{"--machine", kMachine, "--script", dir + "/ok.zgs", "--out", dir + "/o6", "--size", "0x0"}, 2, "--size"},
        {{"--machine", kMachine, "--script", dir + "/ok.zgs", "--out", dir + "/o7", "--index", "MQ1"}, 2, "--index"},
    };
    for (const Case& c : cases) {
        const nxtest::ToolRun r = zgsim(c.args);
        EXPECT_EQ(r.code, c.exitCode) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
