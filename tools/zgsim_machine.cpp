// zgsim_machine.cpp - loading a machine folder and playing a cycle script
// (zgsim_machine.h).
//
// Who calls it: zgsim and the view benchmarks.
#include "zgsim_machine.h"

#include "MachineFolder.h"

#include <cstdio>

#include <stdexcept>

namespace zgsim {

namespace fs = std::filesystem;
using MachineTree::MCHTreeNode;

std::vector<MCHTreeNode*> machineNodes(const ZemoGph::MWEngine& engine) { return ZemoGph::MachineFolderNodes(engine); }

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
    const auto warn = [](std::string_view file, std::string_view line) {
        std::fprintf(stderr, "zgsim: %.*s: warning: %.*s\n", static_cast<int>(file.size()), file.data(),
                     static_cast<int>(line.size()), line.data());
    };
    return ZemoGph::LoadMachineFolder(engine, dir.string(), colourLines, warn).models;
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
