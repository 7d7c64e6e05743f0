// Test fixture of the simulation cycle: an engine on an off-screen surface
// in a folder of its own (OpenGL as NX_GL says, EGL by default: a collision
// picture is written only from a drawn frame), a
// machine given as configuration lines and boxes handed over triangle by
// triangle as the host does, the after-load steps, and a PLC memory image
// written through little-endian helpers. TearDown proves that the engine left
// no kit object and no solid record behind.
//
// The small mill most tests use (millimetres; axes in micrometres, MD0 X,
// MD4 Y, MD8 Z, divider 1000):
//
//   Base     table box x -50..80, y -30..40, z -25..-5, group 1
//   X/Y/Z    linear axes carrying the head, made at 0 unless told
//   Head     spindle box x -10..10, y -10..10, z 80..110, group 2
//   T1       flat tool, diameter 4, length 30; its tip is at (X, Y, Z + 50)
//   Part     stock box 31 x 10 x 10 at the origin (group as the keys say)
//
// moveTo and feedTo take the tool tip's position.
#pragma once

#include "KitCut.h"
#include "KitStock.h"
#include "KitView.h"
#include "MWEngine.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

class SimEngine : public ::testing::Test {
public:
    using Face = std::array<double, 9>;

protected:
    void SetUp() override {
        if (!std::getenv("NX_GL")) setenv("NX_GL", "egl", 1);
        ZemoKit::MwSystemInitialise();
        engine = makeEngine(*surface);
    }
    void TearDown() override {
        if (second) second->Dispose();
        second.reset();
        engine->Dispose();
        engine.reset();
        EXPECT_EQ(ZemoGph::SessionPrimData::liveRecords(), 0u) << "records left";
        EXPECT_EQ(ZemoKit::kitLiveObjectsTotal(), 0u) << "kit objects left";
        ZemoKit::MwSystemTerminate();
    }

    static std::unique_ptr<ZemoGph::MWEngine> makeEngine(ZemoGph::OffscreenSurface& s) {
        auto e = std::make_unique<ZemoGph::MWEngine>(s, false, 0, false);
        e->DefineDefaultColours();
        e->LoadColorsFromCfg({"Clash=FF00FF"});
        return e;
    }

    std::string path(const std::string& name) const { return env.root() + "/" + name; }
    std::string writeCfg(const std::string& name, const std::vector<std::string>& lines) {
        std::ofstream out(path(name));
        for (const auto& l : lines) out << l << "\n";
        return path(name);
    }

    // The twelve outward faces of an axis-aligned box.
    static std::vector<Face> boxFaces(double x0, double y0, double z0, double dx, double dy, double dz) {
        const double x1 = x0 + dx, y1 = y0 + dy, z1 = z0 + dz;
        const double v[8][3] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0},
                                {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
        const int q[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {3, 0, 4, 7}};
        std::vector<Face> faces;
        for (const auto& f : q) {
            const int t[2][3] = {{f[0], f[1], f[2]}, {f[0], f[2], f[3]}};
            for (const auto& tri : t)
                faces.push_back({v[tri[0]][0], v[tri[0]][1], v[tri[0]][2], v[tri[1]][0], v[tri[1]][1], v[tri[1]][2],
                                 v[tri[2]][0], v[tri[2]][1], v[tri[2]][2]});
        }
        return faces;
    }
    static void modelBox(ZemoGph::MWEngine& e, const std::string& nodeName, double x0, double y0, double z0, double dx,
                         double dy, double dz) {
        e.CreateMachineModel();
        for (const Face& f : boxFaces(x0, y0, z0, dx, dy, dz))
            e.AddTriangleToMachineModel(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
        e.FinishMachineModel(true, nodeName);
    }

    // Machine lines to the engine, then the host's after-load steps; the
    // memory image (zeros unless given) is loaded before the axes are made,
    // so the axes start at its values.
    static void loadMachine(ZemoGph::MWEngine& e, const std::string& cfgPath,
                            const std::vector<std::tuple<std::string, std::array<double, 6>>>& boxes,
                            std::vector<u8> image) {
        e.LoadMachineTreeFromCfg(cfgPath);
        for (const auto& [name, b] : boxes) modelBox(e, name, b[0], b[1], b[2], b[3], b[4], b[5]);
        e.CreateCopyFromObjects();
        e.CheckUnassignedAxes();
        e.MemoryManager->LoadMemoryImage(std::move(image));
        e.CreateMachineAxes();
        e.ProcessAfterLoadCommands();
    }

    static std::vector<std::string> millLines(const std::string& partKeys) {
        return {"Base,COLLISION=1",
                "  X,PLC_R=MD0/PX/1000",
                "    Y,PLC_R=MD4/PY/1000",
                "      Z,PLC_R=MD8/PZ/1000",
                "        Head,COLLISION=2",
                "          T1,TOOL,CYL=4/30,COLLISION=2,OFSZ=50",
                "  Part,STOCK,PLC_SX=31,PLC_SY=10,PLC_SZ=10" + partKeys};
    }
    // A stock (its size keys given) with the rapid signal MB30 and a tool
    // of that radius (ball or flat end) on X, Y, Z (MD0, MD4, MD8 in um;
    // the Z value is the tool's tip).
    static std::vector<std::string> rapidLines(const std::string& stockSizes, double radius, bool ball) {
        char tool[128];
        std::snprintf(tool, sizeof tool, "        T1,TOOL,CYL=%.17g/%.17g%s", 2 * radius, 2 * radius + 30,
                      ball ? ",BALLEND_TOOL" : "");
        return {"Frame", "  Part,STOCK," + stockSizes + ",RAPID_COLLISION=MB30", "  X,PLC_R=MD0/PX/1000",
                "    Y,PLC_R=MD4/PY/1000", "      Z,PLC_R=MD8/PZ/1000", tool};
    }
    static std::vector<std::tuple<std::string, std::array<double, 6>>> millBoxes() {
        return {{"Base", {-50, -30, -25, 130, 70, 20}}, {"Base_X_Y_Z_Head", {-10, -10, 80, 20, 20, 30}}};
    }
    // The mill, its axes made at the given values (mm), plus more lines and
    // boxes; the first cycle makes the objects.
    void loadMill(const std::string& partKeys, std::array<double, 3> axes = {0, 0, 0},
                  std::vector<std::string> extra = {},
                  std::vector<std::tuple<std::string, std::array<double, 6>>> extraBoxes = {}) {
        std::vector<std::string> lines = millLines(partKeys);
        lines.insert(lines.end(), extra.begin(), extra.end());
        auto boxes = millBoxes();
        boxes.insert(boxes.end(), extraBoxes.begin(), extraBoxes.end());
        std::vector<u8> image(64, 0);
        for (int i = 0; i < 3; ++i) putD(image, 4 * i, mm(axes[i]));
        loadMachine(*engine, writeCfg("mill.cfg", lines), boxes, std::move(image));
        engine->DoSimulation();
    }
    // A rapid to above (x, y), then down to the tip position (x, y, z).
    void startAt(double x, double y, double z) {
        moveTo(x, y, 50);
        moveTo(x, y, z);
    }

    static i32 mm(double v) { return static_cast<i32>(std::lround(v * 1000)); }
    static void putD(std::vector<u8>& image, std::size_t at, i32 v) { std::memcpy(image.data() + at, &v, 4); }
    static void putB(std::vector<u8>& image, std::size_t at, u8 v) { image[at] = v; }
    std::vector<u8>& image() { return *engine->MemoryManager->ReadMemory; }
    // Moves the tool tip to (x, y, z) mm and runs one cycle.
    void moveTo(double x, double y, double z) {
        putD(image(), 0, mm(x));
        putD(image(), 4, mm(y));
        putD(image(), 8, mm(z - 50));
        engine->DoSimulation();
    }
    // A straight feed in steps of at most `step` mm, one cycle per step.
    void feedTo(double x0, double y0, double z0, double x1, double y1, double z1, double step) {
        const double len = std::hypot(x1 - x0, y1 - y0, z1 - z0);
        const int n = std::max(1, static_cast<int>(std::ceil(len / step)));
        for (int i = 1; i <= n; ++i) {
            const double s = double(i) / n;
            moveTo(x0 + (x1 - x0) * s, y0 + (y1 - y0) * s, z0 + (z1 - z0) * s);
        }
    }

    MachineTree::MCHTreeNode* node(const std::string& name) { return engine->mchTree->GetNodeWithName(name); }
    static std::vector<ZemoKit::LtSessionPrim> modelSolidsOf(ZemoKit::LtAssembly a) {
        std::vector<ZemoKit::LtSessionPrim> out;
        for (auto s = ZemoKit::LiViAssemblyGetFirstSolid(a); s; s = ZemoKit::LiViSolidGetNextInAssembly(s)) {
            auto* r = ZemoGph::SessionPrimData::GetSessionPrimData(s);
            if (!r || !r->Dummy) out.push_back(s);
        }
        return out;
    }
    ZemoKit::LtSessionPrim solidOf(const std::string& nodeName) {
        auto v = modelSolidsOf(node(nodeName)->Assembly);
        return v.empty() ? ZemoKit::LtSessionPrim{} : v[0];
    }
    static ZemoGph::SessionPrimData* record(ZemoKit::LtSessionPrim sp) {
        return ZemoGph::SessionPrimData::GetSessionPrimData(sp);
    }
    static bool listed(ZemoKit::LtSessionPrim in, ZemoKit::LtSessionPrim what) {
        auto* r = record(in);
        return r && std::find(r->SolidsInClash.begin(), r->SolidsInClash.end(), what) != r->SolidsInClash.end();
    }
    // The material the solid is shown with.
    static ZemoKit::LtMaterial shownMaterial(ZemoKit::LtSessionPrim sp) {
        ZemoKit::LtData d;
        if (ZemoKit::LiSessionPrimGetVisualProperty(sp, ZemoKit::kLiVisualMaterial, &d) != ZemoKit::kLtStatusSuccess)
            return {};
        return d.asObject<ZemoKit::LtMaterial>();
    }
    ZemoKit::LtMaterial clashMaterial() const { return engine->mchTree->ClashMaterial->Material; }
    static double stockVolume(ZemoKit::LtSessionPrim sp) {
        auto s = ZemoKit::kitStockOf(sp);
        return s ? s->volume() : -1;
    }
    static double boundsVolume(ZemoKit::LtSessionPrim sp) {
        return ZemoGph::CommonFunctions::GetSessionSolidBoundsVolume(sp);
    }
    u32 frames() const { return ZemoKit::kitDrawableFrames(engine->Drawable); }
    std::vector<std::string> jpegsIn(const std::string& dir) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".jpg") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    nxtest::ScopedNxEnv env{"sim"};
    std::unique_ptr<ZemoGph::OffscreenSurface> surface = std::make_unique<ZemoGph::OffscreenSurface>(64, 48);
    std::unique_ptr<ZemoGph::MWEngine> engine;
    std::unique_ptr<ZemoGph::OffscreenSurface> secondSurface;
    std::unique_ptr<ZemoGph::MWEngine> second;
};
