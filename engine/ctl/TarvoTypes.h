// TarvoTypes.h - the part-program manager's records as the engine sees them:
// tools, heads, devices, workpiece operations and the path entities of tool
// and workpiece shapes, with the value texts the engine writes into node
// configurations (the configuration grammar: numbers in the invariant
// culture, vectors x/y/z, cylinders diameter/length).
//
// Who uses it: the in-memory part-program manager fills them from its
// database file (load time and each database request of the host); the
// engine's part-program places read them each time an id place changes.
// Every number is held as a finite double checked when the database was read,
// so every text these records give parses again in the configuration.
// Never: hold a kit object, a tree node or anything of the engine.
#pragma once

#include "NxTypes.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZemoTrv {

// ---- path entities (tool and workpiece shapes) -------------------------------------

struct TarvoPathEntity {
    enum class Kind : u8 { G0, G1, G2, G3 };
    explicit TarvoPathEntity(Kind k) : kind(k) {}
    virtual ~TarvoPathEntity() = default;
    Kind kind;
    double X = 0, Y = 0;
};

struct TarvoPathG0 : TarvoPathEntity {
    TarvoPathG0() : TarvoPathEntity(Kind::G0) {}
};
struct TarvoPathG1 : TarvoPathEntity {
    TarvoPathG1() : TarvoPathEntity(Kind::G1) {}
};
// An arc to (X, Y) about the centre (I, J).
struct TarvoPathArc : TarvoPathEntity {
    explicit TarvoPathArc(Kind k) : TarvoPathEntity(k) {}
    double I = 0, J = 0;
};
struct TarvoPathG2 : TarvoPathArc {  // clockwise
    TarvoPathG2() : TarvoPathArc(Kind::G2) {}
};
struct TarvoPathG3 : TarvoPathArc {  // counter-clockwise
    TarvoPathG3() : TarvoPathArc(Kind::G3) {}
};

using TarvoShape = std::vector<std::shared_ptr<TarvoPathEntity>>;

struct TarvoDouble3dPoint {
    double X = 0, Y = 0, Z = 0;
};

// ---- tools and heads -------------------------------------------------------------------

// A tool of the tools database. The cutting part is a cylinder of Diameter
// and Length hanging down from the tool's reference (ZOffset along the tool
// axis); the optional no-cut part (shank) of NoCutDiameter and NoCutLength
// sits right above the cutting part; the optional holder is a model or a
// cylinder of HolderDiameter and HolderLength.
class TarvoTool {
public:
    i32 ID = 0;          // tool number
    i32 HolderID = 0;    // holder (magazine place) number, 0 = none
    std::string Model;            // model solid name in the tool buffer, "" = none
    std::string ToolHolderModel;  // holder model name, "" = none
    std::string Tollerance;       // kit tolerance text, "" = none
    double HolderLength = 0;
    double HolderDiameter = 0;
    double Diameter = 0;
    double Length = 0;
    double NoCutDiameter = 0;
    double NoCutLength = 0;
    double ZOffset = 0;
    std::shared_ptr<TarvoShape> Shape;  // null = none

    bool HasToolHolder() const;
    bool HasNoCutSolid() const;
    // "D/-L": the cutting part, or with noCut the shank.
    std::string GetCylValueForNodeCfg(bool noCut) const;
    // "D/-L" of the holder cylinder.
    std::string GetHolderCylValueForNodeCfg() const;
    // The offset along the tool axis ("OFSZ+"): the reference for the cutting
    // part, the reference plus the shank length for the shank.
    std::string GetZOffsetForNodeCfg(bool noCut) const;
};

// Where one tool sits on a head: offsets and rotation while it is the head's
// current tool.
struct TarvoHeadTool {
    i32 ToolID = 0;
    double Offset[3] = {0, 0, 0};      // of the tool node relative to the head
    double ToolOffset[3] = {0, 0, 0};  // of the tool along its own axes
    double Rotation[3] = {0, 0, 0};    // degrees
};

// A head (multi-tool unit) of the tools database: a model, a box or a
// cylinder, placed by its position and rotation; its tools in order.
class TarvoHead {
public:
    i32 ID = 0;
    i32 HolderID = 0;
    std::string Model;
    bool Box = false, Cyl = false;
    double Size[3] = {0, 0, 0};  // box x/y/z, or cylinder diameter, height, unused
    double Position[3] = {0, 0, 0};
    double Rotation[3] = {0, 0, 0};
    double ModelOffset[3] = {0, 0, 0};
    double ModelRotation[3] = {0, 0, 0};
    std::vector<TarvoHeadTool> Tools;

    bool IsBox() const { return Box; }
    bool IsCyl() const { return Cyl; }
    std::string GetBoxValueForNodeCfg() const;
    std::string GetCylValueForNodeCfg() const;
    std::string GetPositionForNodeCfg() const;
    std::string GetRotationForNodeCfg() const;
    std::string GetModelOffsetForNodeCfg() const;
    std::string GetModelRotationForNodeCfg() const;
};

// ---- devices ---------------------------------------------------------------------------

class TarvoDevice {
public:
    std::string ID;   // name of a node of the device-library tree
    i32 HolderID = 0;
    std::string Px = "0", Py = "0", Pz = "0", Rx = "0", Ry = "0", Rz = "0";
    std::map<std::string, std::string> Variables;  // name -> number text
    // The variable's number text, "0" when the device has none of that name.
    std::string GetVariableValue(const std::string& name) const;
};

// ---- workpiece operations ----------------------------------------------------------------

struct TarvoWorkPieceBase {
    enum class Kind : u8 { Piece, Swap, Split };
    explicit TarvoWorkPieceBase(Kind k) : kind(k) {}
    virtual ~TarvoWorkPieceBase() = default;
    Kind kind;
    i32 ID = 0;
    i32 HolderID = 0;
};

struct TarvoWorkPiece : TarvoWorkPieceBase {
    TarvoWorkPiece() : TarvoWorkPieceBase(Kind::Piece) {}
    std::string Dx = "0", Dy = "0", Dz = "0";
    std::string Px = "0", Py = "0", Pz = "0";
    std::string Rx = "0", Ry = "0", Rz = "0";
    std::shared_ptr<TarvoShape> Shape;  // null = a box of Dx, Dy, Dz
};

struct TarvoWorkPieceSwap : TarvoWorkPieceBase {
    TarvoWorkPieceSwap() : TarvoWorkPieceBase(Kind::Swap) {}
};

// The stocks with id oldID that the vertical ray through TestPoint hits take ID.
struct TarvoWorkPieceSplit : TarvoWorkPieceBase {
    TarvoWorkPieceSplit() : TarvoWorkPieceBase(Kind::Split) {}
    i32 oldID = 0;
    TarvoDouble3dPoint TestPoint;
};

}  // namespace ZemoTrv
