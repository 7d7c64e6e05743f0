// The host programs never call a machine safe that they did not simulate as
// configured, each run as a process of its own on a copy of the demo mill:
// every input the engine cannot honour is judged alike by zgcfg (exit 1) and
// zgsim (exit 4, the machine unbuilt) with its file, line, node and key, and a
// repair is warned; a tool whose visibility value reads 0 is hidden from the
// first cycle and removes nothing; a hidden tool is not drawn and comes back
// where its axes put it; a stock too large for the stock memory is refused
// with its figures and accepted with more memory; no picture is claimed
// without a drawn frame; a used output folder shows one run.
#include "PicturesFixture.h"
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>


namespace fs = std::filesystem;

namespace {

const std::string kDemo = ZGSIM_DEMO_MACHINE;

// A box from (0, 0, 0) to (x, y, z) as ASCII STL, 12 faces turned outward;
// `flip` lists faces written the wrong way round, `shiftX` moves the points of
// the +X side (faces 2 and 3) that far along X, opening a slit.
std::string boxStl(double x, double y, double z, const std::set<int>& flip = {}, double shiftX = 0,
                   const char* firstPoint = nullptr) {
    const double p[8][3] = {{0, 0, 0}, {x, 0, 0}, {x, y, 0}, {0, y, 0}, {0, 0, z}, {x, 0, z}, {x, y, z}, {0, y, z}};
    const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {1, 2, 6}, {1, 6, 5}, {4, 5, 6}, {4, 6, 7},
                          {0, 4, 7}, {0, 7, 3}, {0, 1, 5}, {0, 5, 4}, {3, 7, 6}, {3, 6, 2}};
    std::ostringstream s;
    s << "solid box\n";
    for (int t = 0; t < 12; ++t) {
        s << "facet normal 0 0 0\nouter loop\n";
        for (int k = 0; k < 3; ++k) {
            const int c = f[t][flip.count(t) ? 2 - k : k];
            const double px = p[c][0] + ((t == 2 || t == 3) ? shiftX : 0);
            if (t == 0 && k == 0 && firstPoint)
                s << "vertex " << firstPoint << "\n";
            else
                s << "vertex " << px << " " << p[c][1] << " " << p[c][2] << "\n";
        }
        s << "endloop\nendfacet\n";
    }
    s << "endsolid box\n";
    return s.str();
}

class Truth : public ::testing::Test {
public:
    nxtest::ToolRun run(const std::string& tool, const std::vector<std::string>& args) {
        nxtest::ToolRun r =
            nxtest::runTool(nxtest::binDir() + "/" + tool, args, env.root() + "/" + tool + std::to_string(++runs_), 900000);
        if (r.timedOut) ADD_FAILURE() << tool << " did not end";
        return r;
    }
    nxtest::ToolRun zgsim(const std::string& machine, const std::string& script, const std::string& out,
                          std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--machine", machine, "--script", script, "--out", out, "-q"};
        args.insert(args.end(), more.begin(), more.end());
        return run("zgsim", args);
    }
    // A copy of the demo mill.
    std::string demoCopy() {
        const std::string dir = env.root() + "/mill" + std::to_string(++copies_);
        fs::copy(kDemo, dir, fs::copy_options::recursive);
        return dir;
    }
    std::string write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void replace(const std::string& path, const std::string& from, const std::string& to) {
        std::string text = read(path);
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    nxtest::ScopedNxEnv env{"truth"};
    int runs_ = 0, copies_ = 0;
};

// Every input of the case table, judged alike by zgcfg and zgsim: the exit
// codes and the words both print.
TEST_F(Truth, EveryInputTheEngineCannotHonourIsSaidByBothPrograms) {
    struct Case {
        const char* what;
        std::function<void(Truth&, const std::string&)> change;
        bool error;
        const char* says;
    };
    const std::string junk = [] {
        std::string b;
        for (int i = 0; i < 600; ++i) b += static_cast<char>((i * 37 + 11) & 0xFF);
        return b;
    }();
    const Case cases[] = {
        {"a fixture's model file is missing",
         [](Truth&, const std::string& d) { fs::remove(d + "/models/BED_TABLE_CLAMP.stl"); }, true,
         "machine.cfg:3: error: node \"BED_TABLE_CLAMP\", key \"COLLISION\": the node has no model file"},
        {"a NUL byte inside a node name",
         [](Truth&, const std::string& d) { replace(d + "/machine.cfg", "CLAMP,", std::string("CLA\0MP,", 7)); }, true,
         "machine.cfg:3: error: the line holds the control character 0x00"},
        {"machine.cfg of binary junk",
         [&](Truth& t, const std::string& d) { t.write(d + "/machine.cfg", junk); }, true,
         "machine.cfg:1: error: the line holds the control character"},
        {"a tool of length 0",
         [](Truth&, const std::string& d) { replace(d + "/machine.cfg", "CYL=10/-60", "CYL=10/0"); }, true,
         "machine.cfg:8: error: node \"BED_BRIDGE_CARRIAGE_HEAD_T1\", key \"CYL\": \"10/0\": a size must be above 0"},
        {"an offset beyond the machine's reach",
         [](Truth&, const std::string& d) { replace(d + "/machine.cfg", "OFSZ=-125,COL=Tool,CUT_COL=Cut1", "OFSZ=1e9,COL=Tool,CUT_COL=Cut1"); },
         true, "key \"OFSZ\": \"1e9\" places the node beyond the machine's reach (100000 mm from its origin)"},
        {"an axis address outside the memory image",
         [](Truth&, const std::string& d) { replace(d + "/machine.cfg", "MD0/PX", "MD4294967290/PX"); }, true,
         "machine.cfg:5: error: node \"BED_BRIDGE\", key \"PLC_R\": \"MD4294967290\": the address lies outside the "
         "memory image"},
        {"a colour that is not RRGGBB",
         [](Truth&, const std::string& d) { replace(d + "/colors.cfg", "Table=8890A0", "Table=GGGGGG"); }, false,
         "colors.cfg:2: warning: colour \"Table\": \"GGGGGG\" is neither RRGGBB nor a preset metal: it is drawn grey"},
        {"an opacity of 7",
         [](Truth&, const std::string& d) { replace(d + "/colors.cfg", "Table=8890A0", "Table=8890A0/7"); }, true,
         "colors.cfg:2: error: colour \"Table\": the opacity 7 is outside 0 (clear) to 1 (opaque)"},
        {"a model point at 1e30",
         [](Truth& t, const std::string& d) {
             t.write(d + "/models/BED_TABLE_CLAMP.stl", boxStl(20, 20, 20, {}, 0, "1e30 0 0"));
         },
         true,
         "BED_TABLE_CLAMP.stl:4: error: node \"BED_TABLE_CLAMP\", triangle 1: the point (1E+30, 0, 0) lies beyond the "
         "machine's reach"},
        {"a stock mesh with one face flipped",
         [](Truth& t, const std::string& d) { t.write(d + "/models/BED_TABLE_STOCK1.stl", boxStl(100, 60, 25, {5})); },
         false, "BED_TABLE_STOCK1.stl: warning: node \"BED_TABLE_STOCK1\", the model was repaired: 1 of 12 faces were turned over"},
        {"a stock mesh with half its faces flipped",
         [](Truth& t, const std::string& d) {
             t.write(d + "/models/BED_TABLE_STOCK1.stl", boxStl(100, 60, 25, {0, 1, 2, 3, 4, 5}));
         },
         false, "the model was repaired: 6 of 12 faces were turned over"},
        {"a stock mesh with every face flipped",
         [](Truth& t, const std::string& d) {
             t.write(d + "/models/BED_TABLE_STOCK1.stl", boxStl(100, 60, 25, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
         },
         false, "the model was repaired: 12 of 12 faces were turned over"},
        {"a fixture mesh with a 0.26 mm slit",
         [](Truth& t, const std::string& d) { t.write(d + "/models/BED_TABLE_CLAMP.stl", boxStl(20, 20, 20, {}, 0.26)); },
         false, "BED_TABLE_CLAMP.stl: warning: node \"BED_TABLE_CLAMP\", the model was repaired: "},
        {"a tool database line the engine refuses",
         [](Truth& t, const std::string& d) { t.write(d + "/tools.db", "TOOL 2 d=16 l=60\nTOOL 3 d=abc\n"); }, true,
         "tools.db:2: error: "},
    };
    const std::string script = write(env.root() + "/wait.zgs", "wait 1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = demoCopy();
        c.change(*this, dir);
        const nxtest::ToolRun check = run("zgcfg", {dir + "/machine.cfg"});
        EXPECT_EQ(check.code, c.error ? 1 : 0) << check.err;
        EXPECT_NE(check.err.find(c.says), std::string::npos) << check.err;
        const nxtest::ToolRun sim = zgsim(dir, script, env.root() + "/out" + std::to_string(copies_), {"--size", "64x48"});
        EXPECT_EQ(sim.code, c.error ? 4 : (sim.code == 5 ? 5 : 0)) << sim.err;
        EXPECT_NE(sim.err.find(c.says), std::string::npos) << sim.err;
        if (c.error) {
            EXPECT_NE(sim.err.find("the machine is not built"), std::string::npos) << sim.err;
            EXPECT_EQ(sim.out.find("collisions: none"), std::string::npos) << sim.out;
        }
    }
}

// The demo's tool T1 is shown while MB20 is not 0: a script that never writes
// MB20 has it hidden from the first cycle, and it removes nothing.
TEST_F(Truth, AToolWhoseVisibilityReadsZeroFromTheStartRemovesNothing) {
    const char* pocket = "move MD0=-15000 MD4=-5000 in 2 cycles\nmove MD8=-20000 in 2 cycles\n"
                         "move MD0=15000 in 3 cycles\nmove MD8=0 in 2 cycles\n";
    const std::string hidden = write(env.root() + "/hidden.zgs", pocket);
    const std::string shown = write(env.root() + "/shown.zgs", std::string("move MB20=1\n") + pocket);
    const nxtest::ToolRun h = zgsim(kDemo, hidden, env.root() + "/h", {"--size", "64x48"});
    ASSERT_TRUE(h.code == 0 || h.code == 5) << h.err;
    EXPECT_NE(h.out.find("radius 5.000 length 60.000 hidden"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("removed 0.000 mm3"), std::string::npos) << h.out;
    const nxtest::ToolRun s = zgsim(kDemo, shown, env.root() + "/s", {"--size", "64x48"});
    ASSERT_TRUE(s.code == 0 || s.code == 5) << s.err;
    EXPECT_NE(s.out.find("radius 5.000 length 60.000 shown"), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("removed 0.000 mm3"), std::string::npos) << s.out;
}

// The tool's colour (FF9A1F, shaded) in a PNG picture: the count of its
// pixels and their mean column and row.
struct ToolPixels {
    long count = -1;
    double x = 0, y = 0;
};
ToolPixels toolPixels(const std::string& file) {
    ToolPixels out;
    pictures::Picture p;
    if (!pictures::readPng(file, p)) return out;
    out.count = 0;
    pictures::boxOf(p, [&](unsigned x, unsigned y) {
        const auto c = p.at(x, y);
        if (!(c[0] > 180 && c[1] > 90 && c[1] < 190 && c[2] < 90 && c[0] - c[1] > 50)) return false;
        ++out.count;
        out.x += x;
        out.y += y;
        return true;
    });
    if (out.count > 0) out.x /= static_cast<double>(out.count), out.y /= static_cast<double>(out.count);
    return out;
}

// A hidden tool is not drawn; shown again after its axes moved, it is drawn
// where they put it (as a tool never hidden on the same moves).
TEST_F(Truth, AHiddenToolIsNotDrawnAndComesBackWhereItsAxesPutIt) {
    const std::string always = write(env.root() + "/always.zgs", "move MB20=1\nmove MD0=30000 in 2 cycles\nwait 1\n");
    const std::string hidden =
        write(env.root() + "/hidden.zgs", "move MB20=1\nwait 1\nmove MB20=0\nmove MD0=30000 in 2 cycles\nwait 1\n");
    const std::string back = write(env.root() + "/back.zgs",
                                   "move MB20=1\nwait 1\nmove MB20=0\nmove MD0=30000 in 2 cycles\nmove MB20=1\nwait 1\n");
    const std::vector<std::string> view{"--size", "320x240", "--image", "png"};
    const nxtest::ToolRun a = zgsim(kDemo, always, env.root() + "/a", view);
    if (a.code == 5) GTEST_SKIP() << "no OpenGL in this run: " << a.err;
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(zgsim(kDemo, hidden, env.root() + "/b", view).code, 0);
    ASSERT_EQ(zgsim(kDemo, back, env.root() + "/c", view).code, 0);
    const ToolPixels shown = toolPixels(env.root() + "/a/final.png");
    const ToolPixels gone = toolPixels(env.root() + "/b/final.png");
    const ToolPixels again = toolPixels(env.root() + "/c/final.png");
    ASSERT_GT(shown.count, 30);
    EXPECT_EQ(gone.count, 0);
    EXPECT_NEAR(static_cast<double>(again.count), static_cast<double>(shown.count), 0.2 * shown.count);
    EXPECT_NEAR(again.x, shown.x, 2.0);
    EXPECT_NEAR(again.y, shown.y, 2.0);
}

// A stock whose grid at its cell needs more than the stock memory is refused
// with its size, cell and the memory it needs; with more memory it runs at
// that cell, which the report states.
TEST_F(Truth, ABigStockIsRefusedWithItsFiguresAndAcceptedWithMoreMemory) {
    const std::string dir = env.root() + "/big";
    write(dir + "/machine.cfg", "BED\n  S,STOCK,PLC_SX=400,PLC_SY=400,PLC_SZ=100,TOLLERANCE=0.5\n");
    const std::string script = write(env.root() + "/wait.zgs", "wait 1\n");
    const nxtest::ToolRun refused = zgsim(dir, script, env.root() + "/o1", {"--stock-memory", "64", "--size", "64x48"});
    EXPECT_EQ(refused.code, 4) << refused.err;
    EXPECT_NE(refused.err.find("zgsim: stock BED_S: 400.000 x 400.000 x 100.000 mm at a cell of 0.500 mm needs "),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("more than the stock memory of 64.0 MiB: it is not cut"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("the machine is not simulated"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("collisions: none"), std::string::npos) << refused.out;
    const nxtest::ToolRun accepted = zgsim(dir, script, env.root() + "/o2", {"--stock-memory", "512", "--size", "64x48"});
    EXPECT_TRUE(accepted.code == 0 || accepted.code == 5) << accepted.err;
    EXPECT_NE(accepted.out.find("  BED_S: 400.000 x 400.000 x 100.000 mm, cell 0.500 mm, grid at most "),
              std::string::npos)
        << accepted.out;
    EXPECT_NE(accepted.out.find(" of 512.0 MiB stock memory"), std::string::npos) << accepted.out;
    // A coarser cell asked for by the stock's tolerance fits the smaller memory.
    write(dir + "/machine.cfg", "BED\n  S,STOCK,PLC_SX=400,PLC_SY=400,PLC_SZ=100,TOLLERANCE=2\n");
    const nxtest::ToolRun coarse = zgsim(dir, script, env.root() + "/o3", {"--stock-memory", "64", "--size", "64x48"});
    EXPECT_TRUE(coarse.code == 0 || coarse.code == 5) << coarse.err;
    EXPECT_NE(coarse.out.find("cell 2.000 mm"), std::string::npos) << coarse.out;
}

// Without OpenGL no frame is drawn: no picture is written or claimed, exit 5.
TEST_F(Truth, NoPictureIsClaimedWithoutADrawnFrame) {
    const std::string out = env.root() + "/nogl";
    nxtest::ToolRun r;
    {
        nxtest::EnvFor gl(std::map<std::string, std::string>{{"NX_GL", "none"}});
        r = zgsim(kDemo, kDemo + "/crash.zgs", out, {"--size", "64x48"});
    }
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_NE(r.err.find("no picture could be drawn"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("screenshot:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("image 1 (no picture)"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out + "/final.jpg"));
    EXPECT_FALSE(fs::exists(out + "/collision1.jpg"));
    EXPECT_TRUE(fs::exists(out + "/stock.stl"));
}

// A run into a used output folder removes what a run writes there first, and
// nothing else.
TEST_F(Truth, ARunIntoAUsedOutputFolderLeavesOnlyItsOwnFiles) {
    const std::string out = env.root() + "/used";
    for (const char* old : {"collision7.jpg", "collision12.png", "final.png", "stock_3.stl", "stock.stl"})
        write(out + "/" + old, "old");
    write(out + "/notes.txt", "mine");
    write(out + "/collision.txt", "mine");
    const std::string script = write(env.root() + "/wait.zgs", "wait 1\n");
    const nxtest::ToolRun r = zgsim(kDemo, script, out, {"--size", "64x48"});
    ASSERT_TRUE(r.code == 0 || r.code == 5) << r.err;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    std::set<std::string> expected{"notes.txt", "collision.txt", "stock.stl"};
    if (r.code == 0) expected.insert("final.jpg");
    EXPECT_EQ(names, expected);
    EXPECT_NE(read(out + "/stock.stl"), "old");
}

// The demo's crash: its tool is in the head's collision group, so the clash
// reported first is the tool's, in the cycle it enters the clamp.
TEST_F(Truth, TheDemoCrashReportsTheToolsClashFirst) {
    const nxtest::ToolRun r = zgsim(kDemo, kDemo + "/crash.zgs", env.root() + "/crash", {"--size", "64x48"});
    ASSERT_TRUE(r.code == 0 || r.code == 5) << r.err;
    const std::size_t tool = r.out.find("clash between \"BED_TABLE_CLAMP\" and \"BED_BRIDGE_CARRIAGE_HEAD_T1\"");
    const std::size_t head = r.out.find("clash between \"BED_TABLE_CLAMP\" and \"BED_BRIDGE_CARRIAGE_HEAD\",");
    ASSERT_NE(tool, std::string::npos) << r.out;
    ASSERT_NE(head, std::string::npos) << r.out;
    EXPECT_LT(tool, head) << r.out;
}

}  // namespace
