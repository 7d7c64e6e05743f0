// Test fixture of machine model building: an engine without OpenGL on an
// off-screen surface in a folder of its own, with the kit held started
// across the engine's release so TearDown can prove that the engine left no
// kit object and no solid record behind. Helpers write a configuration file
// and hand cubes to the engine as the host does (triangle by triangle).
#pragma once

#include "KitGeomTypes.h"
#include "MWEngine.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

class ModelEngine : public ::testing::Test {
public:
    using Face = std::array<double, 9>;

protected:
    void SetUp() override {
        setenv("NX_GL", "none", 1);
        ZemoKit::MwSystemInitialise();
        surface = std::make_unique<ZemoGph::OffscreenSurface>(64, 48);
        engine = std::make_unique<ZemoGph::MWEngine>(*surface, false, 4, false);
        engine->DefineDefaultColours();
        engine->LoadColorsFromCfg({});
    }
    void TearDown() override {
        engine->Dispose();
        engine.reset();
        EXPECT_EQ(ZemoGph::SessionPrimData::liveRecords(), 0u) << "records left";
        EXPECT_EQ(ZemoKit::kitLiveObjectsTotal(), 0u) << "kit objects left";
        ZemoKit::MwSystemTerminate();
    }

    std::string writeCfg(const std::string& name, const std::vector<std::string>& lines) {
        const std::string path = env.root() + "/" + name;
        std::ofstream out(path);
        for (const auto& l : lines) out << l << "\n";
        return path;
    }
    void loadMachine(const std::vector<std::string>& lines) {
        engine->LoadMachineTreeFromCfg(writeCfg("machine.cfg", lines));
    }
    MachineTree::MCHTreeNode* node(const std::string& name) { return engine->mchTree->GetNodeWithName(name); }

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
    void addFaces(const std::vector<Face>& faces) {
        for (const Face& f : faces)
            engine->AddTriangleToMachineModel(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
    }
    // A box handed to the node as the host does.
    void modelBox(const std::string& nodeName, double x0, double y0, double z0, double d) {
        engine->CreateMachineModel();
        addFaces(boxFaces(x0, y0, z0, d, d, d));
        engine->FinishMachineModel(true, nodeName);
    }
    static std::vector<ZemoKit::LtSessionPrim> solidsOf(ZemoKit::LtAssembly a) {
        std::vector<ZemoKit::LtSessionPrim> out;
        for (auto s = ZemoKit::LiViAssemblyGetFirstSolid(a); s; s = ZemoKit::LiViSolidGetNextInAssembly(s))
            out.push_back(s);
        return out;
    }
    // Real (non-dummy) solids of the assembly.
    static std::vector<ZemoKit::LtSessionPrim> modelSolidsOf(ZemoKit::LtAssembly a) {
        std::vector<ZemoKit::LtSessionPrim> out;
        for (auto s : solidsOf(a)) {
            auto* r = ZemoGph::SessionPrimData::GetSessionPrimData(s);
            if (!r || !r->Dummy) out.push_back(s);
        }
        return out;
    }
    bool visibleInViewport(ZemoKit::LtSessionPrim sp) {
        ZemoKit::LtData d;
        if (ZemoKit::LiMWViewportGetSessPrimProperty(engine->Viewport, sp, ZemoKit::kLiPropViewportVisible, &d) !=
            ZemoKit::kLtStatusSuccess)
            return true;
        return d.value.boolean != 0;
    }
    static bool passive(ZemoKit::LtSessionPrim sp) {
        ZemoKit::LtData d;
        if (ZemoKit::LiSessionPrimGetProperty(sp, ZemoKit::kLiPropPassive, &d) != ZemoKit::kLtStatusSuccess)
            return false;
        return d.value.boolean != 0;
    }
    static ZemoKit::LtBounds boundsOf(ZemoKit::LtSessionPrim sp) {
        ZemoKit::LtBounds b{};
        ZemoGph::CommonFunctions::GetSessionSolidBounds(sp, b);
        return b;
    }

    nxtest::ScopedNxEnv env{"model"};
    std::unique_ptr<ZemoGph::OffscreenSurface> surface;
    std::unique_ptr<ZemoGph::MWEngine> engine;
};
