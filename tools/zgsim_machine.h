// zgsim_machine.h - a machine folder loaded into an engine as the managed
// host does it, and a cycle script played on the engine's memory image.
//
// Who calls it: zgsim (the simulation host) and the view benchmarks that run
// the demo machine in-process.
// Never: run a cycle before the memory image is loaded (the caller loads it
// between loadMachine and playScript); stop silently on a bad model file
// (it throws std::runtime_error naming the file).
#pragma once

#include "MWEngine.h"
#include "zgsim_script.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zgsim {

// Colours, machine tree of DIR/machine.cfg, the node models of DIR/models
// (ASCII or binary STL, by complete name, else by name), copies, unassigned
// axes, kit axes and the after-load commands. Answers the number of models.
int loadMachine(ZemoGph::MWEngine& engine, const std::filesystem::path& dir,
                const std::vector<std::string>& colourLines);

// Every node of the machine tree below its root, in tree order.
std::vector<MachineTree::MCHTreeNode*> machineNodes(const ZemoGph::MWEngine& engine);

// The complete name of the node a session solid belongs to: the node whose
// assembly holds it, else the nearest one above; "" when none does.
std::string nodeOfSolid(const std::vector<MachineTree::MCHTreeNode*>& nodes, ZemoKit::LtSessionPrim solid);

// Plays the script on the image: every move ramps its addresses over its
// cycles, every wait runs its cycles; `cycle` runs one engine cycle.
void playScript(const Script& script, std::vector<std::uint8_t>& image, const std::function<void()>& cycle);

}  // namespace zgsim
