// MCHTreeNode.h - one line of a machine configuration file as a node of the
// machine tree: its name, complete name, level, fields, children, and the kit
// assembly, material and machine axis the engine gives it.
//
// Who uses it: MCHTree builds nodes while loading; the model and object
// builders walk them at load time; look-ups by complete name run at load and
// when part-program devices are placed.
// Invariants:
//  1. Level is -1 for the root and the parent's Level + 1 otherwise.
//  2. CompleteName is "" for the root, Name at level 0, else the parent's
//     CompleteName + "_" + Name.
//  3. Nodes own their children; Parent is null only for the root.
// Never: recurse over the depth of the tree (walks and destruction use an
// explicit stack, so a deep file cannot exhaust the stack), lock a null view
// lock (the library tree has none), loop while a solid refuses to leave its
// assembly.
#pragma once

#include "BoxExtents.h"
#include "CommonFunctions.h"
#include "MCHAxis.h"
#include "MachineConfiguration.h"
#include "NodeMaterial.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace MachineTree {

class MCHTreeNode {
public:
    // lock: the engine's view lock, or null (library tree). line: 1-based line
    // of the file the text came from, 0 when none (for error messages).
    MCHTreeNode(ZemoGph::ViewLock* lock, MCHTreeNode* parent, std::string_view text, int line = 0);
    ~MCHTreeNode();
    MCHTreeNode(const MCHTreeNode&) = delete;
    MCHTreeNode& operator=(const MCHTreeNode&) = delete;

    MCHTreeNode* Parent = nullptr;
    std::string Name;
    ZemoGph::MachineConfiguration Cfg;
    std::string CompleteName;
    i32 Level = -1;
    ZemoKit::LtAssembly Assembly;
    std::shared_ptr<ZemoGph::NodeMaterial> Material;
    std::shared_ptr<ZemoGph::MCHAxis> MchAxis;
    ZemoGph::BoxExtents BoundingBox;
    std::vector<std::unique_ptr<MCHTreeNode>> Nodes;

    // Depth first in file order; a child is compared before its children.
    MCHTreeNode* GetNodeWithName(std::string_view name) const;
    MCHTreeNode* FindNodeWithName(std::string_view name) const;

    // Makes the kit axis of MchAxis (nothing without one) and sets it to GetPos().
    void CreateAxis(ZemoKit::LtAssembly assembly, ZemoKit::LtSessionPrim solid);
    // Releases every solid of the assembly (resetting the clash colours of
    // the solids in each one's clash list first).
    void DeleteAssemblySolids(ZemoKit::LtAssembly assembly);
    // Children last to first: their assemblies' solids released, the
    // assemblies destroyed, the children disposed (with their own children).
    void DeleteAllNodes();

    bool IsStock() const { return Cfg.ContainsKey("STOCK"); }
    bool IsTool() const { return Cfg.ContainsKey("TOOL"); }
    bool IsRuntimeObject() const;
    bool IsIdObject() const { return Cfg.ContainsKey("PLC_ID") || Cfg.ContainsKey("HOLDER_ID"); }

    void Dispose();

    ZemoGph::ViewLock* viewLock() const { return viewLock_; }
    int SourceLine() const { return line_; }

    // The release loop of DeleteAssemblySolids with the release step given
    // (the step must take the solid out of the assembly; when it does not,
    // the loop stops instead of spinning on the same solid).
    static void deleteAssemblySolidsWith(ZemoKit::LtAssembly assembly,
                                         const std::function<void(ZemoKit::LtSessionPrim&)>& release);

private:
    void releaseSolid(ZemoKit::LtSessionPrim& solid, ZemoKit::LtAssembly assembly);

    ZemoGph::ViewLock* viewLock_ = nullptr;
    int line_ = 0;
};

// Visits node and its descendants parents first, in file order.
template <class F>
void depthFirst(MCHTreeNode* root, F&& visit) {
    if (!root) return;
    std::vector<MCHTreeNode*> stack{root};
    while (!stack.empty()) {
        MCHTreeNode* n = stack.back();
        stack.pop_back();
        visit(n);
        for (auto it = n->Nodes.rbegin(); it != n->Nodes.rend(); ++it) stack.push_back(it->get());
    }
}

}  // namespace MachineTree
