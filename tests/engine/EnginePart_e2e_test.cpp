// End to end through the simulation host: zgsim (a separate process started
// through the platform layer) runs the demo machine's tool-change script, and
// the spindle's tool place builds its tool from the tool database - the
// demo's own, one in a copy of the machine, one given with --db - and cuts
// with it: the removed volume follows the database tool's radius.
#include "KitGeomIo.h"
#include "Procs.h"
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kMachine = PART_DEMO_MACHINE;
constexpr double kStockVolume = 100.0 * 60.0 * 25.0;
// A flat tool of radius r along a straight path of length l, depth d.
constexpr double slotVolume(double r, double l, double d) { return (2 * r * l + std::numbers::pi * r * r) * d; }

class PartE2e : public ::testing::Test {
protected:
    // zgsim run to its end as a process of its own.
    nxtest::ToolRun zgsim(const std::vector<std::string>& args) {
        nxtest::ToolRun r = nxtest::runTool(nxtest::binDir() + "/zgsim", args, env.root() + "/zgsim", 900000);
        if (r.timedOut) ADD_FAILURE() << "zgsim did not end";
        return r;
    }
    static double number(const std::string& text, const std::string& before) {
        const size_t at = text.find(before);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no \"" << before << "\" in:\n" << text;
            return NAN;
        }
        return std::strtod(text.c_str() + at + before.size(), nullptr);
    }
    static void expectClosedStock(const std::string& file, double volume, double tolerance) {
        kitgeom::Mesh mesh;
        ASSERT_EQ(kitgeom::readStlFile(file, kitgeom::StlFormat::Binary, 1e-6, mesh), kitgeom::GeomStatus::Ok) << file;
        EXPECT_TRUE(mesh.isClosed()) << file;
        EXPECT_NEAR(mesh.volume(), volume, tolerance) << file;
    }

    nxtest::ScopedNxEnv env{"partE2e"};
};

}  // namespace

TEST_F(PartE2e, ToolChangeBuildsTheDatabaseToolAndCutsWithIt) {
    // Tool 1 (diameter 10) is in the configuration; the spindle's tool place
    // takes tool 2 from the database: diameter 16 in the demo's tools.db, and
    // 12 in a copy of the machine whose database says so.
    const std::string copy = env.root() + "/mill";
    fs::copy(kMachine, copy, fs::copy_options::recursive);
    std::ofstream(copy + "/tools.db") << "# tool 2 made smaller\nTOOL 2 d=12 l=60 z=0\n";
    struct Case {
        std::string machine, db;
        double radius;
    };
    const Case cases[] = {{kMachine, "", 8.0}, {copy, "", 6.0}, {kMachine, copy + "/tools.db", 6.0}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = env.root() + "/toolchange" + std::to_string(++n);
        std::vector<std::string> args = {"--machine", c.machine, "--script", kMachine + "/toolchange.zgs", "--out", out,
                                         "--size", "320x240"};
        if (!c.db.empty()) args.insert(args.end(), {"--db", c.db});
        const nxtest::ToolRun r = zgsim(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const double first = slotVolume(5, 30, 4);
        const double withNew = first + slotVolume(c.radius, 30, 4);
        const double removed = number(r.out, "removed ");
        EXPECT_NEAR(removed, withNew, withNew * 0.01) << c.machine << " " << c.db << "\n" << r.out;
        EXPECT_NE(r.out.find("SPINDLE_TPLACE: number 2, 1 tools"), std::string::npos) << r.out;
        char radius[64];
        std::snprintf(radius, sizeof radius, "radius %.3f length 60.000 shown", c.radius);
        EXPECT_NE(r.out.find(radius), std::string::npos) << r.out;
        expectClosedStock(out + "/stock.stl", kStockVolume - withNew, kStockVolume * 0.005);
    }
}

TEST_F(PartE2e, ABadDatabaseNamesItsLineAndRunsNothing) {
    const std::string db = env.root() + "/bad.db";
    std::ofstream(db) << "TOOL 2 d=16 l=60\nTOOL 3 d=six\n";
    const nxtest::ToolRun r = zgsim({"--machine", kMachine, "--script", kMachine + "/toolchange.zgs", "--out",
                                 env.root() + "/o", "--db", db});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("bad.db:2:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("cycles:"), std::string::npos) << r.out;
}

