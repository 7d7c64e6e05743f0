// MachineFolder.h - a machine folder loaded into an engine in one call, as a
// host does it: the colours, the machine tree of DIR/machine.cfg, each node's
// model from DIR/models, the copies, the unassigned axes, the kit's machine
// axes and the after-load commands.
//
// Who calls it: hosts (zgsim, the examples, a user's own program), once per
// machine, after the engine is constructed and before the first cycle.
// Never: leave a missing or broken folder unreported (the engine's own
// LoadMachineTreeFromCfg reads a missing file as an empty tree, as the
// managed engine did; this call refuses it).
#pragma once

#include "MWEngine.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ZemoGph {

// Why a machine folder could not be loaded; what() names the folder or file
// and what was wrong with it.
class MachineFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MachineFolderLoad {
    int models = 0;       // nodes that got their model from DIR/models
    std::size_t axes = 0;  // the machine axes made (engine.mchAxes)
};

// Loads the folder dir into engine. colourLines are the colour lines (the
// lines of DIR/colors.cfg, or none for the default colours only). warn, when
// set, hears each model the engine repaired (file, the engine's line).
// Throws MachineFolderError when dir is no folder, DIR/machine.cfg is missing,
// unreadable or holds no node, a configuration value does not parse, a model
// file is not a usable STL solid, or a stock has neither a model nor sizes.
MachineFolderLoad LoadMachineFolder(MWEngine& engine, const std::string& dir,
                                    const std::vector<std::string>& colourLines,
                                    const std::function<void(std::string_view file, std::string_view line)>& warn = {});

// Every node of the engine's machine tree below its root, in tree order.
std::vector<MachineTree::MCHTreeNode*> MachineFolderNodes(const MWEngine& engine);

// The lines of DIR/colors.cfg as LoadColorsFromCfg takes them; none when the
// file is missing.
std::vector<std::string> MachineFolderColours(const std::string& dir);

}  // namespace ZemoGph
