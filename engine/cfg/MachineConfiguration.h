// MachineConfiguration.h - the fields of one configuration line: the first
// field and an ordered list of KEY or KEY=VALUE fields, with one search
// cursor, the numeric reads of the engine's keys and the geometric operations
// that apply a node's offset, rotation and vector keys to kit solids.
//
// Who calls it: every node of a machine or library tree holds one (filled at
// load time); the model builders and object builders read it at load and at
// each rebuild; operator-panel lines use the same grammar.
//
// Line grammar (Create): the text is trimmed and split at every ","; the
// first field, trimmed, is FirstParameter; every further field is trimmed and
// split at every "=": no "=" gives the key with an empty value; otherwise the
// trimmed first piece is the key and the trimmed further pieces, joined with
// nothing between them, are the value. No quoting. Keys are case-sensitive and
// may repeat.
//
// Cursor rules (LastIndex, -1 before the first search):
//  1. TryGetValue, TryGetFirstValue, the numeric reads and the group reads
//     search from the start; TryGetNextValue from the cursor.
//  2. A search that finds a key leaves the cursor just after that field; one
//     that fails leaves it at the end (Count).
//  3. The variable walk puts the cursor on the field it found.
//  4. ContainsKey, GetValue, SetValue, AddOrSetValue, Remove and
//     RemoveIfNotVariable leave the cursor alone.
//
// Errors: a number that cannot be read throws CfgError naming the key, the
// text, the node (SetOrigin, else FirstParameter) and the line.
// Never: catch a caller's error, keep a kit object it did not make.
#pragma once

#include "CfgText.h"
#include "Kit.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ZemoGph {

class MachineConfiguration {
public:
    MachineConfiguration() = default;
    explicit MachineConfiguration(std::string_view line) { Create(line); }

    std::string FirstParameter;
    std::vector<std::string> Commands;
    std::vector<std::string> Values;

    // Fills FirstParameter, Commands and Values from a line (replacing them);
    // the cursor goes back to -1.
    void Create(std::string_view line);

    void Add(std::string_view key, std::string_view value);
    void AddOrSetValue(std::string_view key, std::string_view value = "");
    void SetValue(std::string_view key, std::string_view value);
    std::string GetValue(std::string_view key) const;
    bool ContainsKey(std::string_view key) const;
    void Remove(std::string_view key);
    void RemoveIfNotVariable(std::string_view key);

    bool TryGetValue(std::string_view key, std::string& value);
    bool TryGetFirstValue(std::string_view key, std::string& value);
    // A key present without a value gives the default.
    bool TryGetValue(std::string_view key, std::string& value, std::string_view defaultValue);
    bool TryGetNextValue(std::string_view key, std::string& value);

    // False (and 0) when absent; throws CfgError for a bad number.
    bool TryGetDoubleValue(std::string_view key, double& number);
    // A size in mm: as ToDouble, and CfgError (Overflow) beyond
    // CfgText::kMaxSizeMm either way.
    double ToSize(std::string_view key, std::string_view text) const;
    // 0 when absent or a variable reference; throws CfgError for a bad number.
    double TryGetDoubleValue(std::string_view key);
    // 16-bit integer; 0 when absent; throws CfgError for a bad or out-of-range one.
    i16 TryGetIntValue(std::string_view key);

    std::string SecondParameter() const { return Commands.empty() ? std::string() : Commands[0]; }
    bool IsEmpty() const { return Commands.empty(); }
    int Count() const { return static_cast<int>(Commands.size()); }
    std::string GetAsString() const;

    // A value holding a double quote is a variable reference.
    static bool IsVariable(std::string_view value) { return value.find('"') != std::string_view::npos; }
    bool FindFirstVariableValue(std::string& value);
    bool FindNextVariableValue(std::string& value);
    void SetActualVariableValue(std::string_view value);

    // x/y/z: false (outputs untouched) unless exactly three parts; a part that
    // is not a number throws CfgError (with the key given, for the message).
    bool SplitVectorValues(std::string_view text, double& x, double& y, double& z,
                           std::string_view key = "") const;

    bool GetOffsetValues(double& x, double& y, double& z, bool reset, bool usePositionVectors);
    bool GetOffsetValues(std::array<double, 3>& xyz, bool reset, bool usePositionVectors);
    bool GetAdditionalRotations(double& x, double& y, double& z);
    bool GetNoRotOffsets(double& x, double& y, double& z);
    bool GetFixedRotations(double& x, double& y, double& z);

    void SetSolidAxes(ZemoKit::LtSessionPrim solid);

    void SetAsModel();
    void SetAsCylinder(std::string_view value);
    void SetAsBox(std::string_view value);
    void SetModelOffsetAndRotation(std::string_view offsetText, std::string_view rotationText);
    void SetOffset(double x, double y, double z);
    void SetOffset(std::string_view x, std::string_view y, std::string_view z);
    void SetOffset(std::string_view xyz);
    void SetNoRotOffset(double x, double y, double z);
    void SetNoRotOffset(std::string_view xyz);
    void SetAdditionalRotation(std::string_view x, std::string_view y, std::string_view z);
    void SetAdditionalRotation(std::string_view xyz);
    void SetSizes(std::string_view x, std::string_view y, std::string_view z);
    void ClearOffset();
    void ClearNoRotOffset();
    void ClearAdditionalRotation();
    void AddOffsets(MachineConfiguration& other);

    void MoveSolidUsingOffsetsPlus(ZemoKit::LtPrim solid, bool inSolidFrame);
    void MoveTransformUsingOffsetsPlus(ZemoKit::LtTransform transform, bool inTransformFrame);
    void MoveSolidUsingModelOffsets(ZemoKit::LtPrim solid);
    void RotateSolidUsingAddAndFixRotations(ZemoKit::LtPrim solid);
    void RotateTransformUsingAddAndFixRotations(ZemoKit::LtTransform transform);
    void RotateSolidUsingModelRotation(ZemoKit::LtPrim solid);
    void RotateSessionSolid(ZemoKit::LtSessionPrim solid);
    void CalculateVectorsFromRotations();

    void Dispose();

    // ---- our additions ----
    // Where the line came from, for error messages (node name, 1-based line).
    void SetOrigin(std::string nodeName, int line) {
        originNode_ = std::move(nodeName);
        originLine_ = line;
    }
    int OriginLine() const { return originLine_; }
    // Number conversions of a value of this configuration that throw CfgError
    // naming the key, text, node and line (for the object builders).
    double ToDouble(std::string_view key, std::string_view text) const;
    i16 ToInt16(std::string_view key, std::string_view text) const;
    i32 ToInt32(std::string_view key, std::string_view text) const;
    int LastIndex() const { return lastIndex_; }
    // The "/"-separated parts of a value, in order (one part, the whole text,
    // when it has no "/"; empty parts kept).
    static std::vector<std::string> SplitParts(std::string_view text);
    // Every value of a repeated key, in line order (TryGetFirstValue, then
    // TryGetNextValue until it fails: the cursor ends at the end).
    std::vector<std::string> AllValues(std::string_view key);

private:
    int find(std::string_view key, int from) const;
    bool search(std::string_view key, int from, std::string& value);
    bool readGroup(const char* kx, const char* ky, const char* kz, double& x, double& y, double& z);
    [[noreturn]] void raise(CfgText::NumberStatus status, std::string_view key, std::string_view text) const;
    void setThree(const char* kx, const char* ky, const char* kz, std::string_view x, std::string_view y,
                  std::string_view z);
    bool setThreeFromText(const char* kx, const char* ky, const char* kz, std::string_view xyz);
    ZemoKit::LtVector floatTriple(const char* kx, const char* ky, const char* kz);

    int lastIndex_ = -1;
    std::string originNode_;
    int originLine_ = 0;
};

}  // namespace ZemoGph
