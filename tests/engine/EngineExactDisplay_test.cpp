// What the picture draws of a cut stock against what its stock file holds:
// after the demo mill's scripts the stock is drawn as compact per chunk as
// the file (at most twice its triangles), the chunks meet without cracks or
// T-junctions (the drawn surface, welded by position, is closed with every
// edge used once each way) and enclose the file's volume; and the stock file
// of two slots cut by two tools of two cut colours is as compact as the same
// slots cut in one colour.
#include "KitDrawable.h"
#include "KitGeomTypes.h"
#include "MWEngine.h"
#include "MachineFolder.h"
#include "Procs.h"
#include "TestEnv.h"
#include "zgsim_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDemo = ZGSIM_DEMO_MACHINE;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Vertices equal in position become one, so the surface is seen across the
// chunks it was drawn in.
kitgeom::Mesh welded(const kitgeom::Mesh& m) {
    kitgeom::Mesh out;
    std::map<std::tuple<double, double, double>, std::uint32_t> at;
    std::vector<std::uint32_t> id(m.vertices.size());
    for (std::size_t i = 0; i < m.vertices.size(); ++i) {
        const kitgeom::Vec3& p = m.vertices[i];
        auto [it, fresh] = at.try_emplace({p.x + 0.0, p.y + 0.0, p.z + 0.0}, static_cast<std::uint32_t>(out.vertices.size()));
        if (fresh) out.vertices.push_back(p);
        id[i] = it->second;
    }
    for (const kitgeom::Triangle& t : m.triangles) out.triangles.push_back({id[t[0]], id[t[1]], id[t[2]]});
    return out;
}

// Directed edges without exactly one opposite: a crack or a T-junction
// shows as an edge used once (its opposite is split on the other side).
std::size_t unmatchedEdges(const kitgeom::Mesh& m) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
    for (const kitgeom::Triangle& t : m.triangles)
        for (int e = 0; e < 3; ++e) ++uses[{t[e], t[(e + 1) % 3]}];
    std::size_t bad = 0;
    for (const auto& [edge, n] : uses) {
        auto back = uses.find({edge.second, edge.first});
        if (n != 1 || back == uses.end() || back->second != 1) ++bad;
    }
    return bad;
}

class ExactDisplay : public ::testing::TestWithParam<const char*> {
protected:
    nxtest::ScopedNxEnv env{"exdisp"};
};

TEST_P(ExactDisplay, StockDrawnAsCompactAsItsFileWithoutCracks) {
    ZemoGph::OffscreenSurface surface{320, 240};
    ZemoGph::MWEngine engine(surface, false, 1, false);
    zgsim::loadMachine(engine, kDemo, ZemoGph::MachineFolderColours(kDemo));
    zgsim::Script script;
    zgsim::ScriptError error;
    ASSERT_TRUE(zgsim::parseScript(readText(kDemo + "/" + GetParam() + ".zgs"), script, error)) << error.message;
    engine.MemoryManager->LoadMemoryImage(std::vector<std::uint8_t>(
        std::max<std::uint64_t>({engine.MemoryManager->UsedImageBytes(), script.imageBytes, 256}), 0));
    engine.DoSimulation();
    zgsim::playScript(script, *engine.MemoryManager->ReadMemory, [&] { engine.DoSimulation(); });
    engine.DoSimulation();

    using ZemoKit::SceneStocks;
    kitgeom::Mesh drawn, file;
    ASSERT_EQ(ZemoKit::kitViewportSceneMesh(engine.Viewport, &drawn, SceneStocks::OnlyStocks), ZemoKit::kLtStatusSuccess);
    ASSERT_EQ(ZemoKit::kitViewportSceneMesh(engine.Viewport, &file, SceneStocks::OnlyStocksCompact),
              ZemoKit::kLtStatusSuccess);
    ASSERT_GT(file.triangles.size(), 0u);
    std::printf("%s: stock drawn as %zu triangles, its file %zu\n", GetParam(), drawn.triangles.size(),
                file.triangles.size());
    EXPECT_LE(drawn.triangles.size(), 2 * file.triangles.size());
    EXPECT_EQ(unmatchedEdges(welded(drawn)), 0u);
    // Merging moves no surface: what is drawn encloses what the file does.
    EXPECT_NEAR(drawn.volume(), file.volume(), std::fabs(file.volume()) * 1e-9);
    engine.Dispose();
}

INSTANTIATE_TEST_SUITE_P(DemoScripts, ExactDisplay, ::testing::Values("pocket", "toolchange", "slot"));

// STL stock files hold no colours: the slots two tools cut in two cut
// colours come out as compact as the same slots cut in one colour, apart
// (the demo's tool change) and with the second slot's floor meeting the
// first one's at the same depth.
struct FileCase {
    const char* name;
    const char* secondSlotY;  // MD4 of the second slot, um
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ExactStockFile : public ::testing::TestWithParam<FileCase> {
protected:
    nxtest::ScopedNxEnv env{"exfile"};
};

TEST_P(ExactStockFile, TwoToolsColoursAsCompactAsOne) {
    const FileCase& c = GetParam();
    std::string script = readText(kDemo + "/toolchange.zgs");
    const std::size_t at = script.find("MD4=12000");
    ASSERT_NE(at, std::string::npos);
    script.replace(at, std::strlen("MD4=12000"), std::string("MD4=") + c.secondSlotY);
    auto run = [&](const std::string& name, bool oneColour) -> std::size_t {
        const std::string machine = env.root() + "/" + name;
        fs::copy(kDemo, machine, fs::copy_options::recursive);
        std::ofstream(machine + "/cut.zgs", std::ios::binary) << script;
        if (oneColour) {
            std::string cfg = readText(machine + "/machine.cfg");
            const std::size_t cut = cfg.find("CUT_COL=Cut2");
            EXPECT_NE(cut, std::string::npos);
            cfg.replace(cut, std::strlen("CUT_COL=Cut2"), "CUT_COL=Cut1");
            std::ofstream(machine + "/machine.cfg", std::ios::binary) << cfg;
        }
        const nxtest::ToolRun r = nxtest::runTool(
            nxtest::binDir() + "/zgsim",
            {"--machine", machine, "--script", machine + "/cut.zgs", "--out", machine + "/out", "--size", "64x48", "-q"},
            env.root() + "/run_" + name, 900000);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        std::ifstream in(machine + "/out/stock.stl", std::ios::binary);
        char header[84] = {};
        in.read(header, 84);
        std::uint32_t n = 0;
        std::memcpy(&n, header + 80, 4);
        return n;
    };
    const std::size_t two = run("two_colours", false), one = run("one_colour", true);
    std::printf("%s: stock file of %zu triangles in two cut colours, %zu in one\n", c.name, two, one);
    EXPECT_GT(one, 0u);
    EXPECT_LE(two, one);
}

INSTANTIATE_TEST_SUITE_P(Slots, ExactStockFile,
                         ::testing::Values(FileCase{"apart", "12000"}, FileCase{"floors_meeting", "-4000"}),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

}  // namespace
