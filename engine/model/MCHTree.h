// MCHTree.h - the tree of one machine configuration file (or of the device
// library): the root, the named materials and the clash material, loading
// from a file, look-ups by complete name and subtree copies.
//
// Who uses it: the engine keeps one for the machine (with the view lock) and
// one for the library (no lock). Loaded once before any cycle runs; read at
// load time and when devices are placed; disposed at the engine's release.
//
// File grammar (LoadFromCfg): one node per line, lines ended by CR, LF or
// CR LF; text decoded as UTF-8 or by its byte-order mark (CfgText). Level =
// leading white-space characters of the line (after its end is trimmed) / 2,
// rounded down (a tab is one character). A line at the level of the node
// read before it (after stepping up through that node's ancestors while the
// level is smaller than theirs) becomes its sibling; a deeper one becomes its
// child; the comparison is with the tree depth of that node, not with its
// indentation. A blank line is a level-0 node with an empty name. A second
// load continues from the last node of the first.
// Never: fail on a missing file (the tree stays as it was), leave a file open.
#pragma once

#include "MCHTreeNode.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace MachineTree {

class MCHTree {
public:
    explicit MCHTree(ZemoGph::ViewLock* lock);
    ~MCHTree();
    MCHTree(const MCHTree&) = delete;
    MCHTree& operator=(const MCHTree&) = delete;

    std::unique_ptr<MCHTreeNode> Root;
    std::map<std::string, std::shared_ptr<ZemoGph::NodeMaterial>, std::less<>> Materials;
    std::shared_ptr<ZemoGph::NodeMaterial> ClashMaterial;

    // Reads the file at the path (a Windows form is mapped to this system);
    // throws CfgError (Io) only for a file that exists and cannot be read.
    void LoadFromCfg(const std::string& path);
    // The same grammar over lines already in memory (first line numbered firstLine).
    void LoadFromLines(const std::vector<std::string>& lines, int firstLine = 1);
    // Replaces "COPY_FROM" by the "CYL" of the node it names, over the whole tree.
    void ReplaceCopyFromCommand();
    // Copies the source node and its subtree under the target (texts only).
    void AddNodesToNode(MCHTreeNode* target, const MCHTreeNode* source);
    MCHTreeNode* GetNodeWithName(std::string_view name) const { return Root->GetNodeWithName(name); }
    MCHTreeNode* FindNodeWithName(std::string_view name) const { return Root->FindNodeWithName(name); }
    // The kit material of that name, or null.
    ZemoKit::LtMaterial GetMaterial(std::string_view name) const;
    void Dispose();

    // Number of nodes below the root (for tools and tests).
    size_t nodeCount() const;

private:
    void AddNodeAtLevel(int level, std::string_view text, int line);
    void replaceCopyFrom(MCHTreeNode* node);

    ZemoGph::ViewLock* viewLock_ = nullptr;
    MCHTreeNode* lastAddedNode = nullptr;
    bool disposed_ = false;
};

}  // namespace MachineTree
