// MCHTree.cpp - loading a machine configuration file into the tree, the
// COPY_FROM pass, subtree copies, material look-up and disposal.
//
// Who calls it: the engine at machine and library load (once each, before
// any cycle), and at release.
// Never: keep the file open past LoadFromCfg (it is read whole and closed
// before any node is made), fail on a missing file, recurse over the depth.
#include "MCHTree.h"

#include "CfgText.h"
#include "Win32.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace MachineTree {

using ZemoGph::CfgError;
using ZemoGph::CfgText;

MCHTree::MCHTree(ZemoGph::ViewLock* lock) : viewLock_(lock) {
    Root = std::make_unique<MCHTreeNode>(lock, nullptr, "ROOTNODE");
    lastAddedNode = Root.get();
    ClashMaterial = std::make_shared<ZemoGph::NodeMaterial>(ZemoKit::LtMaterial{}, 0);
}

MCHTree::~MCHTree() { Dispose(); }

void MCHTree::LoadFromCfg(const std::string& path) {
    const std::string host = Win::hostPath(path);
    if (!Win::fileExists(host)) return;
    std::string bytes;
    if (!CfgText::readFile(host, bytes)) throw CfgError(CfgError::Kind::Io, "", path, "", 0);
    LoadFromLines(CfgText::decodeLines(bytes));
}

void MCHTree::LoadFromLines(const std::vector<std::string>& lines, int firstLine) {
    int number = firstLine;
    for (const std::string& line : lines) {
        const std::string_view end = CfgText::trimEnd(line);
        const std::string_view both = CfgText::trimStart(end);
        const int level = static_cast<int>((CfgText::charCount(end) - CfgText::charCount(both)) / 2);
        AddNodeAtLevel(level, both, number++);
    }
}

void MCHTree::AddNodeAtLevel(int level, std::string_view text, int line) {
    while (level < lastAddedNode->Level) lastAddedNode = lastAddedNode->Parent;
    MCHTreeNode* parent = level == lastAddedNode->Level ? lastAddedNode->Parent : lastAddedNode;
    parent->Nodes.push_back(std::make_unique<MCHTreeNode>(viewLock_, parent, text, line));
    lastAddedNode = parent->Nodes.back().get();
}

void MCHTree::replaceCopyFrom(MCHTreeNode* node) {
    std::string target;
    if (!node->Cfg.TryGetValue("COPY_FROM", target)) return;
    MCHTreeNode* found = FindNodeWithName(target);
    if (!found) return;
    std::string cyl;
    if (found->Cfg.TryGetValue("CYL", cyl)) {
        node->Cfg.Add("CYL", cyl);
        node->Cfg.Remove("COPY_FROM");
    }
}

void MCHTree::ReplaceCopyFromCommand() {
    // Parents before children, in file order.
    std::vector<MCHTreeNode*> stack{Root.get()};
    while (!stack.empty()) {
        MCHTreeNode* n = stack.back();
        stack.pop_back();
        replaceCopyFrom(n);
        for (auto it = n->Nodes.rbegin(); it != n->Nodes.rend(); ++it) stack.push_back(it->get());
    }
}

void MCHTree::AddNodesToNode(MCHTreeNode* target, const MCHTreeNode* source) {
    if (!target || !source) return;
    // Take the texts of the source subtree first, so a target inside the
    // source subtree does not see its own copy.
    struct Item {
        std::string text;
        int depth;
    };
    std::vector<Item> items;
    std::vector<std::pair<const MCHTreeNode*, int>> stack{{source, 0}};
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        items.push_back({n->Cfg.GetAsString(), depth});
        for (auto it = n->Nodes.rbegin(); it != n->Nodes.rend(); ++it) stack.emplace_back(it->get(), depth + 1);
    }
    std::vector<MCHTreeNode*> parents{target};  // parents[d] holds the parent of depth d
    for (const Item& item : items) {
        parents.resize(static_cast<size_t>(item.depth) + 1);
        MCHTreeNode* parent = parents.back();
        parent->Nodes.push_back(std::make_unique<MCHTreeNode>(viewLock_, parent, item.text));
        parents.push_back(parent->Nodes.back().get());
    }
}

ZemoKit::LtMaterial MCHTree::GetMaterial(std::string_view name) const {
    auto it = Materials.find(name);
    return it == Materials.end() || !it->second ? ZemoKit::LtMaterial{} : it->second->Material;
}

void MCHTree::Dispose() {
    if (disposed_) return;
    disposed_ = true;
    if (ClashMaterial) {
        ClashMaterial->Material = {};  // borrowed from Materials
        ClashMaterial->Dispose();
    }
    for (auto& [name, material] : Materials)
        if (material) material->Dispose();
    Materials.clear();
    if (Root) Root->Dispose();
    lastAddedNode = Root.get();
}

size_t MCHTree::nodeCount() const {
    size_t count = 0;
    std::vector<const MCHTreeNode*> stack{Root.get()};
    while (!stack.empty()) {
        const MCHTreeNode* n = stack.back();
        stack.pop_back();
        for (const auto& c : n->Nodes) {
            ++count;
            stack.push_back(c.get());
        }
    }
    return count;
}

}  // namespace MachineTree
