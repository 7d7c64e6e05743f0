// TarvoManager.h - the part-program manager the engine asks for tools,
// heads, part-program variables, library devices and workpiece steps; an
// interface, and InMemoryTarvoManager, which holds them in memory and reads
// them from database files of our line format (TarvoDatabase.h).
//
// Who calls it: the engine (its field tarvoManager) when the host requests a
// database load and whenever an id place changes; hosts that hold their own
// databases put another implementation behind the interface.
// Cursors: GetFirstDevice/GetNextDevice, GetFirstWorkPieceOperation/
// GetNextWorkPieceOperation and GetFirstToolOfHead/GetNextToolOfHead each
// keep one cursor; a first call restarts it. The head's "actual tool" (the
// one the GetActualToolOfHead... texts describe) is the tool the head cursor
// gave last.
// Never: throw to the engine (a file that cannot be read or parsed loads
// nothing and LastError says why), keep a record the engine can change.
#pragma once

#include "TarvoDatabase.h"
#include "TarvoTypes.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZemoTrv {

class TarvoManager {
public:
    virtual ~TarvoManager() = default;

    virtual void ClearHeadsAndTools() = 0;
    virtual bool LoadToolsDatabase(const std::string& file) = 0;
    // The model names the tools, holders and heads use (each once).
    virtual void GetListOfStlModels(std::vector<std::string>& list) = 0;

    virtual bool LoadVariablesDatabase(const std::string& file) = 0;
    virtual void ClearVariables() = 0;
    virtual bool GetVariableValue(const std::string& name, double& value) = 0;

    virtual void ClearDevices() = 0;
    virtual bool LoadDevicesDatabase(const std::string& file) = 0;
    virtual std::shared_ptr<TarvoDevice> GetFirstDevice() = 0;
    virtual std::shared_ptr<TarvoDevice> GetNextDevice() = 0;

    virtual i32 GetWorkPieceStatesArea(const std::string& file) = 0;
    virtual void ClearWorkPiecesStates(i32 area) = 0;
    virtual bool LoadWorkPiecesStatesDatabase(i32 area, const std::string& file) = 0;
    virtual std::shared_ptr<TarvoWorkPieceBase> GetFirstWorkPieceOperation(i32 area, i32 step) = 0;
    virtual std::shared_ptr<TarvoWorkPieceBase> GetNextWorkPieceOperation() = 0;

    // True when found; exactly one of tool and head is then set.
    virtual bool GetToolOrHeadWithID(i32 id, std::shared_ptr<TarvoTool>& tool,
                                     std::shared_ptr<TarvoHead>& head) = 0;
    virtual bool GetToolOrHeadWithHolderID(i32 id, std::shared_ptr<TarvoTool>& tool,
                                           std::shared_ptr<TarvoHead>& head) = 0;
    virtual std::shared_ptr<TarvoTool> GetFirstToolOfHead(const TarvoHead& head) = 0;
    virtual std::shared_ptr<TarvoTool> GetNextToolOfHead(const TarvoHead& head) = 0;
    virtual std::string GetActualToolOfHeadOffsetForNodeCfg(const TarvoHead& head) = 0;
    virtual std::string GetActualToolOfHeadToolOffsetForNodeCfg(const TarvoHead& head) = 0;
    virtual std::string GetActualToolOfHeadRotationForNodeCfg(const TarvoHead& head) = 0;

    // ---- our additions ----
    // Why the last load failed ("" after a load that worked).
    virtual std::string LastError() const = 0;
    virtual void Dispose() {}
};

class InMemoryTarvoManager final : public TarvoManager {
public:
    void ClearHeadsAndTools() override;
    bool LoadToolsDatabase(const std::string& file) override;
    void GetListOfStlModels(std::vector<std::string>& list) override;
    bool LoadVariablesDatabase(const std::string& file) override;
    void ClearVariables() override { variables_.clear(); }
    bool GetVariableValue(const std::string& name, double& value) override;
    void ClearDevices() override;
    bool LoadDevicesDatabase(const std::string& file) override;
    std::shared_ptr<TarvoDevice> GetFirstDevice() override;
    std::shared_ptr<TarvoDevice> GetNextDevice() override;
    i32 GetWorkPieceStatesArea(const std::string& file) override;
    void ClearWorkPiecesStates(i32 area) override { areas_.erase(area); }
    bool LoadWorkPiecesStatesDatabase(i32 area, const std::string& file) override;
    std::shared_ptr<TarvoWorkPieceBase> GetFirstWorkPieceOperation(i32 area, i32 step) override;
    std::shared_ptr<TarvoWorkPieceBase> GetNextWorkPieceOperation() override;
    bool GetToolOrHeadWithID(i32 id, std::shared_ptr<TarvoTool>& tool, std::shared_ptr<TarvoHead>& head) override;
    bool GetToolOrHeadWithHolderID(i32 id, std::shared_ptr<TarvoTool>& tool,
                                   std::shared_ptr<TarvoHead>& head) override;
    std::shared_ptr<TarvoTool> GetFirstToolOfHead(const TarvoHead& head) override;
    std::shared_ptr<TarvoTool> GetNextToolOfHead(const TarvoHead& head) override;
    std::string GetActualToolOfHeadOffsetForNodeCfg(const TarvoHead& head) override;
    std::string GetActualToolOfHeadToolOffsetForNodeCfg(const TarvoHead& head) override;
    std::string GetActualToolOfHeadRotationForNodeCfg(const TarvoHead& head) override;
    std::string LastError() const override { return lastError_; }
    void Dispose() override;

    // ---- for tests and hosts that build the records themselves ----
    void AddTool(std::shared_ptr<TarvoTool> tool) { tools_.push_back(std::move(tool)); }
    void AddHead(std::shared_ptr<TarvoHead> head) { heads_.push_back(std::move(head)); }
    void SetVariable(const std::string& name, double value) { variables_[name] = value; }
    void AddDevice(std::shared_ptr<TarvoDevice> device) { devices_.push_back(std::move(device)); }
    void AddWorkPieceOperation(i32 area, i32 step, std::shared_ptr<TarvoWorkPieceBase> op) {
        areas_[area][step].push_back(std::move(op));
    }
    std::size_t toolCount() const { return tools_.size(); }

private:
    bool load(const std::string& file, TarvoDatabase& db);
    const TarvoHeadTool* actualHeadTool(const TarvoHead& head) const;
    std::shared_ptr<TarvoTool> headToolFrom(const TarvoHead& head, std::size_t index);

    std::vector<std::shared_ptr<TarvoTool>> tools_;
    std::vector<std::shared_ptr<TarvoHead>> heads_;
    std::map<std::string, double> variables_;
    std::vector<std::shared_ptr<TarvoDevice>> devices_;
    std::size_t deviceCursor_ = 0;
    std::map<i32, std::map<i32, std::vector<std::shared_ptr<TarvoWorkPieceBase>>>> areas_;
    std::vector<std::shared_ptr<TarvoWorkPieceBase>> operationList_;
    std::size_t operationCursor_ = 0;
    const TarvoHead* cursorHead_ = nullptr;
    std::size_t headCursor_ = 0;     // next index into cursorHead_->Tools
    std::size_t actualIndex_ = 0;    // index of the tool given last
    bool actualValid_ = false;
    std::string lastError_;
};

}  // namespace ZemoTrv
