// Fuzz target: a machine configuration file as bytes. Decodes it, builds the
// tree, runs the COPY_FROM pass and the look-ups, rebuilds each line with
// GetAsString (which must read back to the same fields) and reads every node's
// numeric keys, which may only fail with CfgError.
#include "MCHTree.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using MachineTree::MCHTree;
using MachineTree::MCHTreeNode;
using ZemoGph::CfgError;
using ZemoGph::MachineConfiguration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    MCHTree tree(nullptr);
    tree.LoadFromLines(ZemoGph::CfgText::decodeLines(bytes));
    tree.ReplaceCopyFromCommand();
    std::vector<MCHTreeNode*> stack{tree.Root.get()};
    while (!stack.empty()) {
        MCHTreeNode* n = stack.back();
        stack.pop_back();
        MachineConfiguration again(n->Cfg.GetAsString());
        if (again.GetAsString() != n->Cfg.GetAsString()) std::abort();
        tree.FindNodeWithName(n->CompleteName);
        tree.FindNodeWithName("*" + n->Name);
        for (const char* key : {"OFSX", "ROTZ", "BASE_ADDRESS", "VECTORX", "COLLISION"}) {
            try {
                double d = 0, x = 0, y = 0, z = 0;
                n->Cfg.TryGetDoubleValue(key, d);
                n->Cfg.TryGetIntValue(key);
                n->Cfg.SplitVectorValues(n->Cfg.GetValue(key), x, y, z, key);
                n->Cfg.GetOffsetValues(x, y, z, true, true);
                n->Cfg.CalculateVectorsFromRotations();
            } catch (const CfgError&) {
            }
        }
        std::string v;
        for (bool more = n->Cfg.FindFirstVariableValue(v); more; more = n->Cfg.FindNextVariableValue(v))
            n->Cfg.SetActualVariableValue("1");
        for (auto& c : n->Nodes) stack.push_back(c.get());
    }
    if (!tree.Root->Nodes.empty()) tree.AddNodesToNode(tree.Root->Nodes.back().get(), tree.Root->Nodes.front().get());
    return 0;
}
