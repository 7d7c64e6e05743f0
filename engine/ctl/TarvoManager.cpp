// TarvoManager.cpp - the in-memory part-program manager and the value texts
// of its records.
//
// Who calls it: the engine on each database request and id-place change.
// Never: throw to the engine; hand out a record another load replaces in
// place (loads build new records, so a record the engine holds stays whole).
#include "TarvoManager.h"

#include <algorithm>
#include <set>

namespace ZemoTrv {

// ---- record texts ----------------------------------------------------------------------

bool TarvoTool::HasToolHolder() const {
    // A model name alone counts as a holder. Without one, both dimensions must be positive, so a
    // diameter of 40 with length 0 gives no holder.
    return !ToolHolderModel.empty() || (HolderDiameter > 0 && HolderLength > 0);
}

bool TarvoTool::HasNoCutSolid() const { return NoCutDiameter > 0 && NoCutLength > 0; }

// The length is negated, so the cylinder extends from its origin towards negative Z: Diameter 10
// and Length 50 give the texts of 10 and -50 joined by a slash. noCut switches both values
// together, never just one.
std::string TarvoTool::GetCylValueForNodeCfg(bool noCut) const {
    const double d = noCut ? NoCutDiameter : Diameter;
    const double l = noCut ? NoCutLength : Length;
    return tarvoNumber(d) + "/" + tarvoNumber(-l);
}

std::string TarvoTool::GetHolderCylValueForNodeCfg() const {
    return tarvoNumber(HolderDiameter) + "/" + tarvoNumber(-HolderLength);
}

// The no-cut part sits above the cutting part, so its offset is raised by its own length: ZOffset
// 5 and NoCutLength 30 give 35 with noCut, 5 without.
std::string TarvoTool::GetZOffsetForNodeCfg(bool noCut) const {
    return tarvoNumber(noCut ? ZOffset + NoCutLength : ZOffset);
}

std::string TarvoHead::GetBoxValueForNodeCfg() const { return tarvoVector(Size); }
// Only the first two Size entries are used here, and unlike the tool cylinders the second keeps
// its sign.
std::string TarvoHead::GetCylValueForNodeCfg() const { return tarvoNumber(Size[0]) + "/" + tarvoNumber(Size[1]); }
std::string TarvoHead::GetPositionForNodeCfg() const { return tarvoVector(Position); }
std::string TarvoHead::GetRotationForNodeCfg() const { return tarvoVector(Rotation); }
std::string TarvoHead::GetModelOffsetForNodeCfg() const { return tarvoVector(ModelOffset); }
std::string TarvoHead::GetModelRotationForNodeCfg() const { return tarvoVector(ModelRotation); }

// An unknown name yields the text "0", so the caller cannot tell it from a variable stored as "0".
std::string TarvoDevice::GetVariableValue(const std::string& name) const {
    auto it = Variables.find(name);
    return it == Variables.end() ? std::string("0") : it->second;
}

// ---- loading -----------------------------------------------------------------------------

bool InMemoryTarvoManager::load(const std::string& file, TarvoDatabase& db) {
    // Callers pass a local database and touch their members only after true, so a failed load
    // leaves the earlier records as they were. Only the message is kept for LastError; the line
    // number is dropped.
    TarvoDatabaseError error;
    if (!loadTarvoDatabaseFile(file, db, error)) {
        lastError_ = error.message;
        return false;
    }
    lastError_.clear();
    return true;
}

void InMemoryTarvoManager::ClearHeadsAndTools() {
    tools_.clear();
    heads_.clear();
    // cursorHead_ is a raw pointer that does not keep its head alive. Left set, it could match a
    // new head allocated at the same address and continue with stale indexes.
    cursorHead_ = nullptr;
    actualValid_ = false;
}

bool InMemoryTarvoManager::LoadToolsDatabase(const std::string& file) {
    TarvoDatabase db;
    if (!load(file, db)) return false;
    // Ids are unique within one file; a tool or head of an earlier load with
    // the same id gives way to the new one.
    auto replace = [](auto& list, auto& incoming) {
        for (auto& n : incoming) {
            std::erase_if(list, [&](const auto& old) { return old->ID == n->ID; });
            list.push_back(n);
        }
    };
    // Ids are shared between tools and heads, so the ids of both kinds are gathered first: an
    // incoming tool 7 also removes an old head 7, which replace would miss as it compares within
    // one list.
    std::set<i32> ids;
    for (auto& t : db.tools) ids.insert(t->ID);
    for (auto& h : db.heads) ids.insert(h->ID);
    // Must run before the new records are appended, since they carry the same ids and would be
    // erased too.
    std::erase_if(tools_, [&](const auto& t) { return ids.count(t->ID) != 0; });
    std::erase_if(heads_, [&](const auto& h) { return ids.count(h->ID) != 0; });
    replace(tools_, db.tools);
    replace(heads_, db.heads);
    // The head under the cursor may just have been released, and its tools replaced, so the next
    // walk has to start over.
    cursorHead_ = nullptr;
    actualValid_ = false;
    return true;
}

void InMemoryTarvoManager::GetListOfStlModels(std::vector<std::string>& list) {
    list.clear();
    auto add = [&](const std::string& n) {
        // The linear search keeps the names in order of first appearance, which a set would lose.
        if (!n.empty() && std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
    };
    for (const auto& t : tools_) {
        add(t->Model);
        add(t->ToolHolderModel);
    }
    for (const auto& h : heads_) add(h->Model);
}

bool InMemoryTarvoManager::LoadVariablesDatabase(const std::string& file) {
    TarvoDatabase db;
    if (!load(file, db)) return false;
    // Merges into the stored variables: a known name takes the new value, and names absent from
    // the file stay.
    for (const auto& [name, value] : db.variables) variables_[name] = value;
    return true;
}

bool InMemoryTarvoManager::GetVariableValue(const std::string& name, double& value) {
    auto it = variables_.find(name);
    if (it == variables_.end()) return false;
    value = it->second;
    return true;
}

void InMemoryTarvoManager::ClearDevices() {
    devices_.clear();
    deviceCursor_ = 0;
}

bool InMemoryTarvoManager::LoadDevicesDatabase(const std::string& file) {
    TarvoDatabase db;
    if (!load(file, db)) return false;
    // Devices are appended without a check for duplicates, so loading a file twice lists its
    // devices twice unless ClearDevices runs in between. The cursor keeps its place.
    devices_.insert(devices_.end(), db.devices.begin(), db.devices.end());
    return true;
}

std::shared_ptr<TarvoDevice> InMemoryTarvoManager::GetFirstDevice() {
    deviceCursor_ = 0;
    return GetNextDevice();
}

std::shared_ptr<TarvoDevice> InMemoryTarvoManager::GetNextDevice() {
    if (deviceCursor_ >= devices_.size()) return nullptr;
    return devices_[deviceCursor_++];
}

// Stores nothing. A failed load also returns 0, so LastError is needed to tell it from area 0.
i32 InMemoryTarvoManager::GetWorkPieceStatesArea(const std::string& file) {
    TarvoDatabase db;
    if (!load(file, db)) return 0;
    return db.area;
}

bool InMemoryTarvoManager::LoadWorkPiecesStatesDatabase(i32 area, const std::string& file) {
    TarvoDatabase db;
    if (!load(file, db)) return false;
    // The area comes from the caller, not from the file. Operations are added behind those already
    // held for the step, in file order; ClearWorkPiecesStates has to run first if they are to be
    // replaced.
    for (auto& op : db.operations) areas_[area][op.step].push_back(op.operation);
    return true;
}

std::shared_ptr<TarvoWorkPieceBase> InMemoryTarvoManager::GetFirstWorkPieceOperation(i32 area, i32 step) {
    operationList_.clear();
    operationCursor_ = 0;
    auto a = areas_.find(area);
    if (a != areas_.end()) {
        auto s = a->second.find(step);
        // The walk runs over a copy of the step's list, so loading or clearing an area midway
        // neither changes nor invalidates it.
        if (s != a->second.end()) operationList_ = s->second;
    }
    return GetNextWorkPieceOperation();
}

std::shared_ptr<TarvoWorkPieceBase> InMemoryTarvoManager::GetNextWorkPieceOperation() {
    if (operationCursor_ >= operationList_.size()) return nullptr;
    return operationList_[operationCursor_++];
}

// ---- look-ups ----------------------------------------------------------------------------

bool InMemoryTarvoManager::GetToolOrHeadWithID(i32 id, std::shared_ptr<TarvoTool>& tool,
                                               std::shared_ptr<TarvoHead>& head) {
    // Both outputs are reset first, so a caller's old pointer cannot survive a miss. Tools are
    // searched before heads and win if records added by hand share an id.
    tool.reset();
    head.reset();
    for (const auto& t : tools_)
        if (t->ID == id) return (tool = t), true;
    for (const auto& h : heads_)
        if (h->ID == id) return (head = h), true;
    return false;
}

bool InMemoryTarvoManager::GetToolOrHeadWithHolderID(i32 id, std::shared_ptr<TarvoTool>& tool,
                                                     std::shared_ptr<TarvoHead>& head) {
    tool.reset();
    head.reset();
    // Zero and negative ids never match, even if a record's HolderID holds that same value.
    if (id <= 0) return false;
    for (const auto& t : tools_)
        if (t->HolderID == id) return (tool = t), true;
    for (const auto& h : heads_)
        if (h->HolderID == id) return (head = h), true;
    return false;
}

// Serves both the first and the next call. With ToolIDs 4, 9, 5 and no tool 9, the first call
// gives 4 and leaves the cursor at 1; the next skips 9, gives 5 with actual index 2 and cursor 3;
// a third returns null and ends the actual tool.
std::shared_ptr<TarvoTool> InMemoryTarvoManager::headToolFrom(const TarvoHead& head, std::size_t index) {
    // A head tool whose tool is not in the database is skipped.
    for (std::size_t i = index; i < head.Tools.size(); ++i) {
        for (const auto& t : tools_) {
            if (t->ID != head.Tools[i].ToolID) continue;
            headCursor_ = i + 1;
            actualIndex_ = i;
            actualValid_ = true;
            return t;
        }
    }
    headCursor_ = head.Tools.size();
    actualValid_ = false;
    return nullptr;
}

std::shared_ptr<TarvoTool> InMemoryTarvoManager::GetFirstToolOfHead(const TarvoHead& head) {
    cursorHead_ = &head;
    return headToolFrom(head, 0);
}

std::shared_ptr<TarvoTool> InMemoryTarvoManager::GetNextToolOfHead(const TarvoHead& head) {
    // Heads are told apart by address. Asking for another head restarts at its first tool, so
    // walks over two heads cannot be interleaved.
    if (cursorHead_ != &head) return GetFirstToolOfHead(head);
    return headToolFrom(head, headCursor_);
}

const TarvoHeadTool* InMemoryTarvoManager::actualHeadTool(const TarvoHead& head) const {
    // The index is checked again because the head's Tools may have shrunk since the cursor moved.
    if (cursorHead_ != &head || !actualValid_ || actualIndex_ >= head.Tools.size()) return nullptr;
    return &head.Tools[actualIndex_];
}

std::string InMemoryTarvoManager::GetActualToolOfHeadOffsetForNodeCfg(const TarvoHead& head) {
    static const double zero[3] = {0, 0, 0};
    const TarvoHeadTool* t = actualHeadTool(head);
    // Without an actual tool for this head the text is that of a zero vector, so the caller still
    // gets three numbers.
    return tarvoVector(t ? t->Offset : zero);
}

std::string InMemoryTarvoManager::GetActualToolOfHeadToolOffsetForNodeCfg(const TarvoHead& head) {
    static const double zero[3] = {0, 0, 0};
    const TarvoHeadTool* t = actualHeadTool(head);
    return tarvoVector(t ? t->ToolOffset : zero);
}

std::string InMemoryTarvoManager::GetActualToolOfHeadRotationForNodeCfg(const TarvoHead& head) {
    static const double zero[3] = {0, 0, 0};
    const TarvoHeadTool* t = actualHeadTool(head);
    return tarvoVector(t ? t->Rotation : zero);
}

void InMemoryTarvoManager::Dispose() {
    ClearHeadsAndTools();
    ClearVariables();
    ClearDevices();
    areas_.clear();
    // The copied list holds its own references, so clearing areas_ alone would keep those
    // operations alive. The operation cursor may stay as it is: on an empty list any position
    // yields null.
    operationList_.clear();
}

}  // namespace ZemoTrv
