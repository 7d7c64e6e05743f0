// zgsim_machine.cpp - loading a machine folder and playing a cycle script
// (zgsim_machine.h).
//
// Who calls it: zgsim and the view benchmarks.
#include "zgsim_machine.h"

#include "KitGeomIo.h"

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

// Builds each node's solid from its STL model, triangle by triangle as a host does.
int loadModels(ZemoGph::MWEngine& engine, const fs::path& dir) {
    const std::vector<MCHTreeNode*> nodes = machineNodes(engine);
    int models = 0;
    for (MCHTreeNode* n : nodes) {
        fs::path file = dir / "models" / (n->CompleteName + ".stl");
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) file = dir / "models" / (n->Name + ".stl");
        if (n->Name.empty() || !fs::is_regular_file(file, ec)) continue;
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
        engine.FinishMachineModel(true, n->CompleteName);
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
