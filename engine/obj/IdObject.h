// IdObject.h - a place whose tool, head, workpiece or device is chosen by an
// id (a PLC value or a fixed number): its tree nodes and the objects it has
// built for the current id.
//
// Who uses it: the engine's object builders (at load) and the part-program
// places (each time the id changes). The objects it lists are shared with the
// engine's own lists; Dispose disposes them (each dispose is idempotent, so
// the engine's later dispose of the same object does nothing).
#pragma once

#include "MemoryAddress.h"
#include "RuntimeObject.h"
#include "Tool.h"

#include <memory>
#include <vector>

namespace MachineTree {
class MCHTreeNode;  // the machine tree's node (model/MCHTreeNode.h)
}

namespace ZemoGph {

class IdObject {
public:
    IdObject();
    ~IdObject();
    IdObject(const IdObject&) = delete;
    IdObject& operator=(const IdObject&) = delete;

    MachineTree::MCHTreeNode* Node = nullptr;        // borrowed from the tree
    MachineTree::MCHTreeNode* HolderNode = nullptr;  // borrowed
    MachineTree::MCHTreeNode* NoCutNode = nullptr;   // borrowed
    bool IsTool = false;
    bool IsToolOnToolChanger = false;
    bool IsStock = false;
    bool IsDevice = false;
    i32 StockArea = 0;
    std::vector<std::shared_ptr<Tool>> Tools;
    std::shared_ptr<RuntimeObject> Head;
    std::vector<std::shared_ptr<RuntimeObject>> NoCutTools;
    std::vector<std::shared_ptr<RuntimeObject>> ToolHolders;
    ZemoMem::MemoryAddress memAddress;
    i32 FixToolNr = 0;
    i32 FixHolderNr = 0;
    bool HasToCreateFix = false;

    // A fixed tool or holder number is set.
    bool IsFix() const { return FixToolNr > 0 || FixHolderNr > 0; }
    // Disposes and empties Tools, NoCutTools and ToolHolders.
    void Dispose();
};

}  // namespace ZemoGph
