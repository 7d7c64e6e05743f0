// KitTypes.h - the value types of the simulation kit's call interface: the
// tagged kit value `_data`, the handles of kit objects, the status codes and
// the control, callback and property codes the engine passes.
//
// Who uses it: every caller of the kit (the engine's modules, the tools, the
// tests) and the kit itself. Plain values only; nothing here allocates.
//
// Handles: every kit object is named by a handle {index, generation} into a
// registry of its kind. Generation 0 is the null handle. Destroying an object
// bumps its slot's generation, so an old copy of the handle (a stale handle)
// no longer resolves: every call given a null or stale handle does nothing and
// answers kLtStatusBadHandle (or a null handle, or false).
#pragma once

#include "NxTypes.h"

#include <array>
#include <compare>

namespace ZemoKit {

using LtStatus = u32;
using LtNat32 = u32;
using LtBitfield = u32;

// ---- statuses ----------------------------------------------------------------
// 0 is success; the rest say why a call did nothing.
constexpr LtStatus kLtStatusSuccess = 0;
constexpr LtStatus kLtStatusFailed = 1;          // the operation could not complete
constexpr LtStatus kLtStatusFileNotOpened = 2;   // a file that cannot be opened
constexpr LtStatus kLtStatusBadArgument = 3;     // a value out of its domain (size <= 0, NaN, ...)
constexpr LtStatus kLtStatusBadHandle = 4;       // a null or stale handle, or one of the wrong kind
constexpr LtStatus kLtStatusNotFound = 5;        // no such control, property or value
constexpr LtStatus kLtStatusNoMemory = 6;        // working memory could not be had
constexpr LtStatus kLtStatusNotInitialised = 7;  // the call needs MwSystemInitialise first
constexpr LtStatus kLtStatusModuleFailed = 8;    // a module refused to start
constexpr LtStatus kLtStatusLimit = 9;           // a value was clamped to a machine-axis limit
constexpr LtStatus kLtStatusBadFile = 10;        // a file's content could not be read

// ---- kit value ------------------------------------------------------------------
// Type codes of `_data`.
constexpr u32 kLtNat32 = 2;        // natural number (u32)
constexpr u32 kLtDouble = 4;       // double
constexpr u32 kLtEnum = 5;         // enumerated code (i32)
constexpr u32 kLtBoolean = 6;      // 0 or 1
constexpr u32 kLtColour = 7;       // three floats 0..1: red, green, blue
constexpr u32 kLtGenericPtr = 11;  // handle of a kit object, or a caller's pointer
constexpr u32 kLtDoublePtr = 15;   // pointer to doubles (three: a point; six: bounds)
constexpr u32 kLtBitfield = 39;    // 32-bit bit set

// Object kinds a kLtGenericPtr value can name (`_data::objectKind`).
enum class KitKind : u32 {
    Pointer = 0,  // a raw pointer of the caller (user data); not a kit object
    File,
    Transform,
    Material,
    Primitive,
    Profile,
    Session,
    SessionPrim,
    Assembly,
    MachineAxis,
    Viewport,
    Count
};

// A handle: index into the registry of its kind and the slot's generation.
template <KitKind K>
struct KitHandle {
    u32 index = 0;
    u32 generation = 0;  // 0 = null
    static constexpr KitKind kKind = K;
    explicit operator bool() const { return generation != 0; }
    bool isNull() const { return generation == 0; }
    auto operator<=>(const KitHandle&) const = default;
};

using LtFile = KitHandle<KitKind::File>;                  // an open stream
using LtTransform = KitHandle<KitKind::Transform>;        // a transform
using LtMaterial = KitHandle<KitKind::Material>;          // a material
using LtPrim = KitHandle<KitKind::Primitive>;             // `_prim*`: a solid primitive
using LtProfile = KitHandle<KitKind::Profile>;            // a planar profile
using LtSession = KitHandle<KitKind::Session>;            // a machining session
using LtSessionPrim = KitHandle<KitKind::SessionPrim>;    // `_LtSessionPrim*`: a solid in a session
using LtAssembly = KitHandle<KitKind::Assembly>;          // an assembly of session solids
using LtMachineAxis = KitHandle<KitKind::MachineAxis>;    // a linear or rotary machine axis
using LtViewport = KitHandle<KitKind::Viewport>;          // a viewport of a session

// `_data`: a 32-bit type code and a value. For kLtGenericPtr, objectKind says
// which kind of kit object `object` names, or KitKind::Pointer for `pointer`.
// For kLtDoublePtr the caller owns the doubles; a property read writes into them.
struct _data {
    u32 type = 0;
    KitKind objectKind = KitKind::Pointer;
    union {
        u32 nat;          // kLtNat32, kLtBitfield
        i32 enumValue;    // kLtEnum
        i32 boolean;      // kLtBoolean
        double dbl;       // kLtDouble
        float colour[3];  // kLtColour
        void* pointer;    // kLtGenericPtr with KitKind::Pointer
        double* doubles;  // kLtDoublePtr
        struct {
            u32 index;
            u32 generation;
        } object;  // kLtGenericPtr naming a kit object
    } value{};

    static _data ofNat32(u32 v) { _data d; d.type = kLtNat32; d.value.nat = v; return d; }
    static _data ofBitfield(u32 v) { _data d; d.type = kLtBitfield; d.value.nat = v; return d; }
    static _data ofDouble(double v) { _data d; d.type = kLtDouble; d.value.dbl = v; return d; }
    static _data ofEnum(i32 v) { _data d; d.type = kLtEnum; d.value.enumValue = v; return d; }
    static _data ofBoolean(bool v) { _data d; d.type = kLtBoolean; d.value.boolean = v ? 1 : 0; return d; }
    static _data ofColour(float r, float g, float b) {
        _data d; d.type = kLtColour; d.value.colour[0] = r; d.value.colour[1] = g; d.value.colour[2] = b; return d;
    }
    static _data ofPointer(void* p) { _data d; d.type = kLtGenericPtr; d.value.pointer = p; return d; }
    static _data ofDoubles(double* p) { _data d; d.type = kLtDoublePtr; d.value.doubles = p; return d; }
    template <KitKind K>
    static _data ofObject(KitHandle<K> h) {
        _data d;
        d.type = kLtGenericPtr;
        d.objectKind = K;
        d.value.object.index = h.index;
        d.value.object.generation = h.generation;
        return d;
    }
    // The handle of kind K this value names; null when it names another kind.
    template <class H>
    H asObject() const {
        H h;
        if (type == kLtGenericPtr && objectKind == H::kKind) {
            h.index = value.object.index;
            h.generation = value.object.generation;
        }
        return h;
    }
    void* asPointer() const { return type == kLtGenericPtr && objectKind == KitKind::Pointer ? value.pointer : nullptr; }
};
using LtData = _data;

// Points, vectors and bounds as the kit's calls pass them.
using LtPoint = std::array<double, 3>;   // a point or a direction (double precision)
using LtVector = std::array<float, 3>;   // the kit's single-precision vector
using LtBounds = std::array<double, 6>;  // x min, x max, y min, y max, z min, z max

// ---- control, callback and module codes ------------------------------------
constexpr u32 LI_CONTROL_MESSAGES_FILE = 0x10001;        // {kLtGenericPtr, stream}
constexpr u32 LI_CONTROL_DEBUG = 0x10004;                // {kLtNat32, level}
constexpr u32 LI_CONTROL_FREE_LIST_PAGE_SIZE = 0x10009;  // {kLtNat32, bytes}
constexpr u32 LI_CONTROL_DRIVER_MODE = 0x1A0011;         // {kLtBitfield, mode}
constexpr u32 LI_CONTROL_RN_RENDERER_TYPE = 0x970001;    // {kLtEnum, renderer}

constexpr u32 LI_CALL_DIAGNOSTIC = 0x10001;

// Information codes the kit passes to a module entry.
constexpr LtNat32 kMwModuleStart = 1;      // start the module; answer 0 or a status
constexpr LtNat32 kMwModuleName = 2;       // value->pointer = the entry's name (const char*)
constexpr LtNat32 kMwModuleTerminate = 3;  // the kit ends

using MwModuleEntry = LtStatus (*)(LtNat32 info, LtData* value);
// LI_CALL_DIAGNOSTIC: module, number, severity, argument count; the arguments.
using LiDiagnosticCallback = void (*)(u32, u32, u32, u32, LtData*);

// ---- solids ---------------------------------------------------------------------
// Solid kinds (the kit's numbering): 1 stock, 2 fixture, 4 cutting tool.
constexpr u32 kLiSolidStock = 1;
constexpr u32 kLiSolidFixture = 2;
constexpr u32 kLiSolidTool = 4;

// Interaction of a solid with solids of another kind.
enum LiMWInteractType : u32 {
    LI_MW_INTERACT_UNKNOWN = 0,
    LI_MW_INTERACT_CUT = 1,
    LI_MW_INTERACT_CLASH_STOP = 2,
    LI_MW_INTERACT_CLASH_CONTINUE = 3,
    LI_MW_INTERACT_CLASH_CUT = 4,
    LI_MW_INTERACT_IGNORE = 5,
};

// Session-solid properties (LiSessionPrimSet/GetProperty).
constexpr u32 kLiPropUserData = 0x560001;         // {kLtGenericPtr, caller's pointer}
constexpr u32 kLiPropBounds = 0x560002;           // read: {kLtDoublePtr, six doubles}
constexpr u32 kLiPropCutMaterial = 0x560004;      // {kLtGenericPtr, material}
constexpr u32 kLiPropPrimitive = 0x560006;        // read: {kLtGenericPtr, primitive}
constexpr u32 kLiPropSolidKind = 0x56000B;        // read: {kLtNat32, kind}
constexpr u32 kLiPropViewportVisible = 0x560019;  // per viewport: {kLtBoolean}
constexpr u32 kLiPropRenderStyle = 0x56000D;      // per viewport: {kLtEnum}
constexpr u32 kLiPropCylinderFlag = 0x580004;     // {kLtBoolean}
constexpr u32 kLiPropSplitDetection = 0x580005;   // {kLtBoolean}
constexpr u32 kLiPropPassive = 0x580010;          // {kLtBoolean}
constexpr u32 kLiPropSoftClashTolerance = 0x580014;  // {kLtDouble}
// Session properties (LiSessionSetProperty).
constexpr u32 kLiSessionTouchIsClash = 0x560009;  // {kLtBoolean}

// Visual properties of a session solid (LiSessionPrimSetVisualProperty).
constexpr u32 kLiVisualEdgeColour = 3;  // {kLtColour}
constexpr u32 kLiVisualMaterial = 5;    // {kLtGenericPtr, material}
// Visual properties of a primitive (LiPrimitiveSetVisualProperty).
constexpr u32 kLiPrimVisualEdgeTolerance = 2;  // {kLtDouble}
constexpr u32 kLiPrimVisualEdgeSmooth = 6;     // {kLtBoolean}
constexpr u32 kLiPrimVisualEdges = 8;          // {kLtBoolean}
constexpr u32 kLiPrimVisualTransparency = 15;  // {kLtNat32, percent}

// Material properties (MwMaterialGetProperty) and creation classes.
constexpr u32 kMwMaterialColour = 2;    // {kLtColour}
constexpr u32 kMwMaterialPlain = 1;     // MwMaterialCreate(1, 0): a colour material
constexpr u32 kMwMaterialPreset = 3;    // MwMaterialCreate(3, n): preset n (1..6)

// File modes of MwFileOpen.
constexpr u32 kMwFileRead = 1;   // an existing file, binary, for reading
constexpr u32 kMwFileWrite = 2;  // created or truncated, binary, for writing

}  // namespace ZemoKit
