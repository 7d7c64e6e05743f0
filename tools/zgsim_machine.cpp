// zgsim_machine.cpp - loading a machine folder and playing a cycle script
// (zgsim_machine.h).
//
// Who calls it: zgsim and the view benchmarks.
#include "zgsim_machine.h"

#include "KitGeomIo.h"

#include <cstdio>

#include <stdexcept>

namespace zgsim {

namespace {

namespace fs = std::filesystem;
using MachineTree::MCHTreeNode;

void collectNodes(MCHTreeNode* n, std::vector<MCHTreeNode*>& out) {
    if (!n) return;
    if (n->Level >= 0) out.push_back(n);
    for (auto& c : n->Nodes) collectNodes(c.get(), out);
}

// A stock node whose shape comes from nowhere but a model: no size keys.
bool stockNeedsModel(const MCHTreeNode& n) {
    if (!n.IsStock() || n.IsIdObject()) return false;
    for (const char* key : {"PLC_SX", "PLC_SY", "PLC_SZ", "CYL"})
        if (n.Cfg.ContainsKey(key)) return false;
    return true;
}

// Builds each node's solid from its STL model, triangle by triangle as a host
// does. A stock with neither sizes nor a model, or whose model the engine
// cannot use, is an error naming the node and the file; a repaired stock
// model is reported on stderr with its file.
int loadModels(ZemoGph::MWEngine& engine, const fs::path& dir) {
    const std::vector<MCHTreeNode*> nodes = machineNodes(engine);
    int models = 0;
    std::string current;
    engine.ModelLog = [&current](std::string_view line) {
        std::fprintf(stderr, "zgsim: %s: warning: %.*s\n", current.c_str(), static_cast<int>(line.size()), line.data());
    };
    struct LogReset {
        ZemoGph::MWEngine& e;
        ~LogReset() { e.ModelLog = nullptr; }
    } reset{engine};
    for (MCHTreeNode* n : nodes) {
        fs::path file = dir / "models" / (n->CompleteName + ".stl");
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) file = dir / "models" / (n->Name + ".stl");
        if (n->Name.empty() || !fs::is_regular_file(file, ec)) {
            if (stockNeedsModel(*n))
                throw std::runtime_error((dir / "models" / (n->CompleteName + ".stl")).string() + ": stock " +
                                         n->CompleteName + " has no model file (nor " + (n->Name + ".stl") +
                                         ") and no size keys (PLC_SX, PLC_SY, PLC_SZ or CYL)");
            continue;
        }
        kitgeom::Mesh mesh;
        const kitgeom::GeomStatus st = kitgeom::readStlFile(file.string(), kitgeom::StlFormat::Auto, 0.0, mesh);
        if (st != kitgeom::GeomStatus::Ok || mesh.triangles.empty())
            throw std::runtime_error(file.string() + ": not a readable STL model");
        engine.CreateMachineModel();
        for (const kitgeom::Triangle& t : mesh.triangles) {
            const kitgeom::Vec3& a = mesh.vertices[t[0]];
            const kitgeom::Vec3& b = mesh.vertices[t[1]];
            const kitgeom::Vec3& c = mesh.vertices[t[2]];
            engine.AddTriangleToMachineModel(a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z);
        }
        current = file.string();
        try {
            engine.FinishMachineModel(true, n->CompleteName);
        } catch (const ZemoGph::ModelError& e) {
            throw std::runtime_error(file.string() + ": " + e.what());
        }
        ++models;
    }
    return models;
}

}  // namespace

std::vector<MCHTreeNode*> machineNodes(const ZemoGph::MWEngine& engine) {
    std::vector<MCHTreeNode*> out;
    collectNodes(engine.mchTree->Root.get(), out);
    return out;
}

std::string nodeOfSolid(const std::vector<MCHTreeNode*>& nodes, ZemoKit::LtSessionPrim solid) {
    // Assemblies nest as the nodes do; the walk ends at the root (bounded by
    // the node count, whatever the kit answers).
    ZemoKit::LtAssembly a = solid ? ZemoKit::LiViSolidGetAssembly(solid) : ZemoKit::LtAssembly{};
    for (std::size_t up = 0; a && up <= nodes.size(); ++up, a = ZemoKit::LiViAssemblyGetParent(a))
        for (const MCHTreeNode* n : nodes)
            if (n->Assembly == a) return n->CompleteName;
    return "";
}

int loadMachine(ZemoGph::MWEngine& engine, const fs::path& dir, const std::vector<std::string>& colourLines) {
    engine.DefineDefaultColours();
    engine.LoadColorsFromCfg(colourLines);
    engine.LoadMachineTreeFromCfg((dir / "machine.cfg").string());
    const int models = loadModels(engine, dir);
    engine.CreateCopyFromObjects();
    engine.CheckUnassignedAxes();
    engine.CreateMachineAxes();
    engine.ProcessAfterLoadCommands();
    return models;
}

void playScript(const Script& script, std::vector<std::uint8_t>& image, const std::function<void()>& cycle) {
    for (const ScriptStep& step : script.steps) {
        if (step.kind == ScriptStep::Kind::Wait) {
            for (std::uint32_t k = 0; k < step.cycles; ++k) cycle();
            continue;
        }
        std::vector<std::int32_t> from(step.targets.size(), 0);
        for (std::size_t i = 0; i < step.targets.size(); ++i) readImage(image, step.targets[i].address, from[i]);
        for (std::uint32_t k = 1; k <= step.cycles; ++k) {
            for (std::size_t i = 0; i < step.targets.size(); ++i)
                writeImage(image, step.targets[i].address, rampValue(from[i], step.targets[i].value, k, step.cycles));
            cycle();
        }
    }
}

}  // namespace zgsim
