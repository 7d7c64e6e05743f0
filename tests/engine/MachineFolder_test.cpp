// A machine folder loaded in one call (LoadMachineFolder): the demo machine
// gives its models and axes; a missing or broken folder is refused with an
// error that names the folder or the file and what is wrong, never a machine
// of 0 axes.
#include "MachineFolder.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed when the statement ends and a loader can read it
// straight away. Binary mode keeps each \n a single byte.
void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The returned axis count is checked beside engine.mchAxes, so the summary cannot drift from what
// the engine really holds. The colours come from a separate read of the same folder; the counts
// alone would not show that this read came back empty.
TEST(MachineFolder, TheDemoLoadsWithItsModelsAndAxes) {
    nxtest::ScopedNxEnv env("mfolder");
    ZemoGph::OffscreenSurface surface(64, 48);
    ZemoGph::MWEngine engine(surface, false, 1, false);
    const std::string dir = std::string(NX_SOURCE_DIR) + "/demo/mill3";
    const ZemoGph::MachineFolderLoad load = ZemoGph::LoadMachineFolder(engine, dir, ZemoGph::MachineFolderColours(dir));
    EXPECT_EQ(7, load.models);
    EXPECT_EQ(3u, load.axes);
    EXPECT_EQ(3u, engine.mchAxes.size());
    EXPECT_FALSE(ZemoGph::MachineFolderColours(dir).empty());
    engine.Dispose();
}

TEST(MachineFolder, AMissingOrBrokenFolderIsAnErrorNamingIt) {
    nxtest::ScopedNxEnv env("mfolder");
    const fs::path root = env.root();
    // The nocfg folder serves two cases: as a folder that lacks machine.cfg and, through its
    // colors.cfg, as a path that exists but is no folder.
    writeText(root / "nocfg" / "colors.cfg", "Bed=808080\n");
    writeText(root / "empty" / "machine.cfg", "");
    writeText(root / "badstl" / "machine.cfg", "BED,COL=Bed\n");
    writeText(root / "badstl" / "models" / "BED.stl", "solid nothing here\nthis is no facet\n");
    writeText(root / "nostockmodel" / "machine.cfg", "BED\n  STOCK1,STOCK\n");
    writeText(root / "badvalue" / "machine.cfg", "BED,PLC_R=MD0/PX/1000\n  T1,TOOL,CYL=ten/-60\n");
    struct Case {
        const char* what;
        fs::path dir;
        // Usually a full path, but for nostockmodel it is the node name: the indented STOCK1 under
        // BED becomes BED_STOCK1.
        std::string names;  // what() holds this
        const char* why;    // and this
    } cases[] = {
        {"no such folder", root / "nowhere", (root / "nowhere").string(), "no such machine folder"},
        {"a file, not a folder", root / "nocfg" / "colors.cfg", (root / "nocfg" / "colors.cfg").string(),
         "no such machine folder"},
        {"no machine.cfg", root / "nocfg", (root / "nocfg" / "machine.cfg").string(), "no such file"},
        {"an empty machine.cfg", root / "empty", (root / "empty" / "machine.cfg").string(), "holds no node"},
        {"a model that is no STL solid", root / "badstl", (root / "badstl" / "models" / "BED.stl").string(),
         "not a readable STL model"},
        {"a stock without model or sizes", root / "nostockmodel", "BED_STOCK1", "no model file"},
        {"a value that does not parse", root / "badvalue", (root / "badvalue" / "machine.cfg").string(), "CYL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh engine per case keeps whatever a refused load leaves behind out of the next one.
        ZemoGph::OffscreenSurface surface(64, 48);
        ZemoGph::MWEngine engine(surface, false, 1, false);
        try {
            ZemoGph::LoadMachineFolder(engine, c.dir.string(), {});
            ADD_FAILURE() << "loaded, with " << engine.mchAxes.size() << " axes";
        } catch (const ZemoGph::MachineFolderError& e) {
            const std::string w = e.what();
            EXPECT_NE(std::string::npos, w.find(c.names)) << w;
            EXPECT_NE(std::string::npos, w.find(c.why)) << w;
        }
        // Stands after the catch, so the engine is disposed whether the load threw or not.
        engine.Dispose();
    }
}

}  // namespace
