// MCHTreeNode.cpp - nodes of the machine tree: construction from a line,
// look-ups, the kit axis, and the release of assemblies and children.
//
// Who calls it: MCHTree while loading; the builders at load time; the
// engine's release path. Look-ups walk with an explicit stack.
// Never: take a null view lock, spin on a solid that will not leave its
// assembly, recurse over the tree depth.
#include "MCHTreeNode.h"

#include "SessionPrimData.h"

#include <mutex>

namespace MachineTree {

using namespace ZemoKit;
using ZemoGph::CommonFunctions;
using ZemoGph::SessionPrimData;

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool findMatches(std::string_view completeName, std::string_view name) {
    if (completeName == name) return true;
    const size_t star = name.find('*');
    if (star == std::string_view::npos) return false;
    if (star == 0) return endsWith(completeName, name.substr(1));
    return endsWith(completeName, name);
}

// Pre-order walk of the descendants of `from` (not `from` itself), in file
// order; the first node the predicate accepts.
template <class Pred>
MCHTreeNode* walkDescendants(const MCHTreeNode* from, Pred pred) {
    std::vector<const MCHTreeNode*> stack;
    for (auto it = from->Nodes.rbegin(); it != from->Nodes.rend(); ++it) stack.push_back(it->get());
    while (!stack.empty()) {
        const MCHTreeNode* n = stack.back();
        stack.pop_back();
        if (pred(*n)) return const_cast<MCHTreeNode*>(n);
        for (auto it = n->Nodes.rbegin(); it != n->Nodes.rend(); ++it) stack.push_back(it->get());
    }
    return nullptr;
}

// Takes the solid out of the clash lists of the solids it clashes with,
// giving each its own material back when its list became empty; then
// empties the solid's own list and restores its material.
void resetClashColours(SessionPrimData& record) {
    for (const LtSessionPrim other : record.SolidsInClash) {
        SessionPrimData* o = SessionPrimData::GetSessionPrimData(other);
        if (o && o->RemoveSolidFromClashList(record.SessionSolid) && o->SolidsInClash.empty())
            LiSessionPrimSetVisualProperty(other, kLiVisualMaterial, o->MaterialValue);
    }
    record.SolidsInClash.clear();
    LiSessionPrimSetVisualProperty(record.SessionSolid, kLiVisualMaterial, record.MaterialValue);
}

}  // namespace

MCHTreeNode::MCHTreeNode(ZemoGph::ViewLock* lock, MCHTreeNode* parent, std::string_view text, int line)
    : Parent(parent), viewLock_(lock), line_(line) {
    Cfg.Create(text);
    Name = Cfg.FirstParameter;
    BoundingBox.Clear();
    if (parent) {
        Level = parent->Level + 1;
        CompleteName = Level == 0 ? Name : parent->CompleteName + "_" + Name;
    }
    Cfg.SetOrigin(CompleteName.empty() ? Name : CompleteName, line);
}

MCHTreeNode::~MCHTreeNode() { Dispose(); }

MCHTreeNode* MCHTreeNode::GetNodeWithName(std::string_view name) const {
    if (name.empty()) return nullptr;
    return walkDescendants(this, [&](const MCHTreeNode& n) { return n.CompleteName == name; });
}

MCHTreeNode* MCHTreeNode::FindNodeWithName(std::string_view name) const {
    return walkDescendants(this, [&](const MCHTreeNode& n) { return findMatches(n.CompleteName, name); });
}

bool MCHTreeNode::IsRuntimeObject() const {
    const bool shaped = Cfg.ContainsKey("PLC_SX") || Cfg.ContainsKey("PLC_SY") || Cfg.ContainsKey("PLC_SZ") ||
                        Cfg.ContainsKey("CYL");
    return shaped && !Cfg.ContainsKey("STOCK") && !Cfg.ContainsKey("TOOL");
}

void MCHTreeNode::CreateAxis(LtAssembly assembly, LtSessionPrim solid) {
    if (!MchAxis) return;
    ZemoGph::MCHAxis& axis = *MchAxis;
    const LtPoint direction{axis.Vx, axis.Vy, axis.Vz};
    if (axis.Linear)
        axis.Axis = LiViLinearAxisCreate(assembly, solid, direction, -99999.0, 99999.0, 0.0);
    else
        axis.Axis = LiViRotaryAxisCreate(assembly, solid, LtPoint{axis.Ox, axis.Oy, axis.Oz}, direction, 0, -99999.0,
                                         99999.0, 0.0);
    if (axis.Axis) LiViMachineAxisSetValue(axis.Axis, axis.GetPos());
}

void MCHTreeNode::releaseSolid(LtSessionPrim& solid, LtAssembly assembly) {
    if (viewLock_) {
        CommonFunctions::ReleaseGraphicSolid(*viewLock_, solid, assembly);
    } else {
        // No view lock (library tree): nothing to lock, so a private mutex
        // no other thread sees stands in for it.
        ZemoGph::ViewLock none;
        CommonFunctions::ReleaseGraphicSolid(none, solid, assembly);
    }
}

void MCHTreeNode::deleteAssemblySolidsWith(LtAssembly assembly,
                                          const std::function<void(LtSessionPrim&)>& release) {
    LtSessionPrim previous;
    while (LtSessionPrim solid = LiViAssemblyGetFirstSolid(assembly)) {
        // A solid still first after its release did not leave the assembly:
        // stop rather than loop for ever.
        if (solid == previous) break;
        previous = solid;
        if (SessionPrimData* record = SessionPrimData::GetSessionPrimData(solid)) resetClashColours(*record);
        release(solid);
    }
}

void MCHTreeNode::DeleteAssemblySolids(LtAssembly assembly) {
    deleteAssemblySolidsWith(assembly, [&](LtSessionPrim& solid) { releaseSolid(solid, assembly); });
}

void MCHTreeNode::DeleteAllNodes() {
    // Equivalent of: for each child, last to first: release its assembly,
    // dispose it (its configuration, then its own children, likewise).
    std::vector<MCHTreeNode*> stack{this};
    while (!stack.empty()) {
        MCHTreeNode* n = stack.back();
        if (n->Nodes.empty()) {
            stack.pop_back();
            if (!stack.empty()) stack.back()->Nodes.pop_back();  // n was its parent's last child
            continue;
        }
        MCHTreeNode* child = n->Nodes.back().get();
        if (child->Assembly) {
            DeleteAssemblySolids(child->Assembly);
            LiViAssemblyDestroy(child->Assembly);
            child->Assembly = {};
        }
        child->Cfg.Dispose();
        stack.push_back(child);
    }
}

void MCHTreeNode::Dispose() {
    Cfg.Dispose();
    DeleteAllNodes();
}

}  // namespace MachineTree
