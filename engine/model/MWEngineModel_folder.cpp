// MWEngineModel_folder.cpp - a machine folder loaded in one call
// (MachineFolder.h).
//
// Who calls it: hosts, once per machine. Never: go on after a missing file or
// a model that cannot be used; every refusal names the folder or the file.
#include "MachineFolder.h"

#include "CfgText.h"
#include "KitGeomIo.h"

#include <filesystem>
#include <fstream>

namespace ZemoGph {

namespace {

namespace fs = std::filesystem;
using MachineTree::MCHTreeNode;

// The walk is pre-order, so a node comes before its children and siblings keep their order. A node
// with a negative Level is left out, but its children are still visited.
void collectNodes(MCHTreeNode* n, std::vector<MCHTreeNode*>& out) {
    if (!n) return;
    if (n->Level >= 0) out.push_back(n);
    for (auto& c : n->Nodes) collectNodes(c.get(), out);
}

// A stock node whose shape comes from nowhere but a model: no size keys.
bool stockNeedsModel(const MCHTreeNode& n) {
    // CreateCommands does not build a stock for an id place, so a missing model is no error there.
    if (!n.IsStock() || n.IsIdObject()) return false;
    for (const char* key : {"PLC_SX", "PLC_SY", "PLC_SZ", "CYL"})
        if (n.Cfg.ContainsKey(key)) return false;
    return true;
}

// Builds each node's solid from its STL model, triangle by triangle as a host
// does; the model of a node is DIR/models/COMPLETE_NAME.stl, else NAME.stl.
int loadModels(MWEngine& engine, const fs::path& dir,
               const std::function<void(std::string_view, std::string_view)>& warn) {
    // The pointers belong to the engine's tree, so the tree must keep its nodes while this list is
    // in use.
    const std::vector<MCHTreeNode*> nodes = MachineFolderNodes(engine);
    int models = 0;
    std::string current;
    // The callback holds references to locals of this call, so it must be gone before they are.
    // LogReset clears it on return and on a throw, and being declared later it is destroyed before
    // `current`.
    engine.ModelLog = [&current, &warn](std::string_view line) {
        if (warn) warn(current, line);
    };
    struct LogReset {
        MWEngine& e;
        ~LogReset() { e.ModelLog = nullptr; }
    } reset{engine};
    for (MCHTreeNode* n : nodes) {
        fs::path file = dir / "models" / (n->CompleteName + ".stl");
        // With an error code passed in, is_regular_file reports an unreadable path as false
        // instead of throwing, so the fallback name is still tried.
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) file = dir / "models" / (n->Name + ".stl");
        // A node without a Name gets no model, even if a file matches its CompleteName. Without
        // this test the fallback would look for a file called ".stl".
        if (n->Name.empty() || !fs::is_regular_file(file, ec)) {
            if (stockNeedsModel(*n))
                throw MachineFolderError((dir / "models" / (n->CompleteName + ".stl")).string() + ": stock " +
                                         n->CompleteName + " has no model file (nor " + (n->Name + ".stl") +
                                         ") and no size keys (PLC_SX, PLC_SY, PLC_SZ or CYL)");
            continue;
        }
        kitgeom::Mesh mesh;
        const kitgeom::GeomStatus st = kitgeom::readStlFile(file.string(), kitgeom::StlFormat::Auto, 0.0, mesh);
        // A file that reads without error but holds no triangle is refused too.
        if (st != kitgeom::GeomStatus::Ok || mesh.triangles.empty())
            throw MachineFolderError(file.string() + ": not a readable STL model");
        // The engine takes one model at a time: create, add the triangles, finish. The next node
        // must not start before FinishMachineModel has run.
        engine.CreateMachineModel();
        for (const kitgeom::Triangle& t : mesh.triangles) {
            const kitgeom::Vec3& a = mesh.vertices[t[0]];
            const kitgeom::Vec3& b = mesh.vertices[t[1]];
            const kitgeom::Vec3& c = mesh.vertices[t[2]];
            engine.AddTriangleToMachineModel(a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z);
        }
        // Set before FinishMachineModel, so that lines logged while it runs are reported under
        // this file's path.
        current = file.string();
        try {
            engine.FinishMachineModel(true, n->CompleteName);
        } catch (const ModelError& e) {
            throw MachineFolderError(file.string() + ": " + e.what());
        }
        ++models;
    }
    return models;
}

}  // namespace

// An engine without a tree gives an empty list. The pointers do not own the nodes.
std::vector<MCHTreeNode*> MachineFolderNodes(const MWEngine& engine) {
    std::vector<MCHTreeNode*> out;
    if (engine.mchTree) collectNodes(engine.mchTree->Root.get(), out);
    return out;
}

std::vector<std::string> MachineFolderColours(const std::string& dir) {
    std::vector<std::string> out;
    // A missing or unreadable colors.cfg is no error: the first getline fails and the list stays
    // empty.
    std::ifstream in(fs::path(dir) / "colors.cfg");
    for (std::string l; std::getline(in, l);) {
        // Files with CRLF line ends leave a "\r" on each line. It is removed before the emptiness
        // test, so a blank CRLF line is dropped as well.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

MachineFolderLoad LoadMachineFolder(MWEngine& engine, const std::string& dir,
                                    const std::vector<std::string>& colourLines,
                                    const std::function<void(std::string_view, std::string_view)>& warn) {
    const fs::path folder(dir);
    const fs::path cfg = folder / "machine.cfg";
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw MachineFolderError(dir + ": no such machine folder");
    if (!fs::is_regular_file(cfg, ec)) throw MachineFolderError(cfg.string() + ": no such file (the machine tree)");
    // Tested before the tree is used, because mchTree->Root is dereferenced below.
    if (!engine.mchTree) throw MachineFolderError(dir + ": the engine has no machine tree (disposed)");
    MachineFolderLoad load;
    try {
        // Colours come before the tree, since the tool builder looks up CUT_COL among the tree's
        // materials while the nodes are turned into objects.
        engine.DefineDefaultColours();
        engine.LoadColorsFromCfg(colourLines);
        engine.LoadMachineTreeFromCfg(cfg.string());
        if (engine.mchTree->Root->Nodes.empty()) throw MachineFolderError(cfg.string() + ": holds no node");
        // The models need the loaded nodes, so this follows LoadMachineTreeFromCfg.
        load.models = loadModels(engine, folder, warn);
        engine.CreateCopyFromObjects();
        engine.CheckUnassignedAxes();
        engine.CreateMachineAxes();
        engine.ProcessAfterLoadCommands();
    } catch (const MachineFolderError&) {
        // These errors already name their folder or file and pass unchanged. A CfgError gets the
        // path of machine.cfg put in front, and other exception types leave unwrapped.
        throw;
    } catch (const CfgError& e) {
        throw MachineFolderError(cfg.string() + ": " + e.what());
    }
    load.axes = engine.mchAxes.size();
    return load;
}

}  // namespace ZemoGph
