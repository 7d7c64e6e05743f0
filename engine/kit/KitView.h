// KitView.h - the kit calls of the view geometry: the types of the drawing
// side (handles, the host's window LtWindow, codes), background shaders,
// pinhole views (cameras), viewports seen through a view, line objects
// (polycurves, line styles, render-object groups, reference lists), ray
// picking of surfaces and vertices, and solid output. The drawables and
// images that render and save frames are in KitDrawable.h (engine/view).
//
// Who calls it: the engine (construction, every render, camera change, mouse
// event, pick and screenshot), the test host and the tests. Every call takes
// the kit mutex, so a render never races a solid move.
//
// Camera conventions of a view (pinhole from, to, up, projection, one double):
//  1. Projection 1 is orthographic: the double is the view size, the world
//     length across the smaller of the image's width and height.
//  2. Projection 2 is perspective: the double is the field-of-view angle in
//     degrees across the smaller image dimension.
//  3. Track moves eye and target together along the image's right (dx) and
//     down (dy) directions and along the line of sight (dz), so the scene
//     follows a mouse drag; orbit turns the eye about the target by dx degrees
//     about the up direction and dy degrees about the right direction, keeping
//     the distance; zoom divides the view size; move multiplies the eye's
//     distance to the target.
//  4. Pixels count from the image's top-left corner; a pick ray goes through
//     the pixel's centre.
//
// Every object a caller creates here is destroyed by the caller; stale or
// null handles are no-ops (as in the rest of the kit); kitViewLiveObjects()
// (KitDrawable.h) counts what is still alive.
#pragma once

#include "Kit.h"
#include "KitTypes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ZemoKit {

// Handles of the drawing side (index + generation, 0 = null).
template <class Tag>
struct ViewHandle {
    u32 index = 0;
    u32 generation = 0;
    explicit operator bool() const { return generation != 0; }
    auto operator<=>(const ViewHandle&) const = default;
};
using LtDrawable = ViewHandle<struct DrawableTag>;
using LtView = ViewHandle<struct ViewTag>;
using LtShader = ViewHandle<struct ShaderTag>;
using LtImage = ViewHandle<struct ImageTag>;
using LtLineStyle = ViewHandle<struct LineStyleTag>;
using LtPrimRefList = ViewHandle<struct PrimRefListTag>;
using LtPickedEntityList = ViewHandle<struct PickedListTag>;
using LtPick = ViewHandle<struct PickTag>;

// Object kinds of a kLtGenericPtr value naming a drawing-side object.
constexpr KitKind kKitKindShader = static_cast<KitKind>(0x101);
constexpr KitKind kKitKindLineStyle = static_cast<KitKind>(0x102);
constexpr KitKind kKitKindVertex = static_cast<KitKind>(0x103);
template <class H>
LtData viewObjectData(KitKind kind, H h) {
    LtData d;
    d.type = kLtGenericPtr;
    d.objectKind = kind;
    d.value.object.index = h.index;
    d.value.object.generation = h.generation;
    return d;
}
template <class H>
H viewObjectOf(const LtData& d, KitKind kind) {
    H h;
    if (d.type == kLtGenericPtr && d.objectKind == kind) {
        h.index = d.value.object.index;
        h.generation = d.value.object.generation;
    }
    return h;
}

// A finished frame as the drawable that drew it still holds it: its pixels
// are read back on the first ask. They can be read until the drawable draws
// its next frame; a frame still unread when its drawable is resized or
// destroyed is read then, so it keeps its pixels.
class LtFrame {
public:
    virtual ~LtFrame() = default;
    virtual u32 width() const = 0;
    virtual u32 height() const = 0;
    // The pixels, 3 bytes each (R, G, B), top row first; false (rgb left as
    // it was) once a later frame of the drawable has been drawn over it.
    virtual bool pixels(std::vector<u8>& rgb) const = 0;
};

// The host's drawing surface (the window handle of LiDrawableCreate): its
// size in pixels and the place a finished frame is shown.
class LtWindow {
public:
    virtual ~LtWindow() = default;
    virtual u32 width() const = 0;
    virtual u32 height() const = 0;
    // A finished frame, 3 bytes per pixel (R, G, B), top row first.
    virtual void present(const u8* rgb, u32 width, u32 height) = 0;
    // Offered first: a window that needs a frame's pixels only when someone
    // looks (an off-screen surface) takes the frame itself and answers true,
    // and present is not called for it. The default answers false.
    virtual bool presentFrame(const std::shared_ptr<const LtFrame>& frame) {
        (void)frame;
        return false;
    }
};

// ---- controls and codes ------------------------------------------------------------
constexpr u32 LI_RN_RENDERER_OPENGL = 1;        // LI_CONTROL_RN_RENDERER_TYPE value
constexpr u32 kMwShaderClassBackground = 0x50001;
constexpr u32 kLiDrawableBackground = 17;        // {kLtGenericPtr, shader}
constexpr u32 kLiDrawableFlagsDefault = 258;
constexpr u32 kLiDrawableFlagsFullRedraw = 259;
constexpr u32 kMwProjectionOrthographic = 1;
constexpr u32 kMwProjectionPerspective = 2;
// Render modes of LiDrawableRender.
constexpr u32 kLiRenderWireframe = 2;
constexpr u32 kLiRenderHiddenLine = 3;
constexpr u32 kLiRenderShaded = 4;
constexpr u32 kLiRenderShadedEdges = 5;
// Line-style properties, curve-segment property.
constexpr u32 kLiLineStyleColour = 1;   // {kLtColour}
constexpr u32 kLiLineStyleWidth = 3;    // {kLtEnum, pixels}
constexpr u32 kLiCurveSegmentStyle = 7; // {kLtGenericPtr, line style}
// Viewport property of a line object: how it is drawn.
constexpr u32 kLiViewportRenderStyle = 0x56000D;
// Picked entity types, pick result items.
constexpr u32 kLiEntityVertex = 4;
constexpr u32 kLiEntityFace = 32;
constexpr u32 kLiPickResultVertex = 6;   // {kLtGenericPtr, vertex}
constexpr u32 kLiPickResultType = 7;     // {kLtNat32, entity type}
constexpr u32 kLiPickResultFound = 10;   // {kLtNat32, 0 or 1}

// ---- shaders -----------------------------------------------------------------------
// Class kMwShaderClassBackground, name "graduated": a vertical two-colour
// gradient with arguments "top colour" and "bottom colour" ({kLtColour}).
LtShader MwShaderCreate(u32 shaderClass, std::string_view name);
LtStatus MwShaderSetArg(LtShader s, std::string_view arg, const LtData& value);
LtStatus MwShaderDestroy(LtShader s);

// ---- views -------------------------------------------------------------------------
// A new view: from (0, 0, 1000) to the origin, up +Y, perspective 30 degrees;
// its resolution is that of the latest drawable (640 x 480 without one).
LtView MwViewCreate();
LtStatus MwViewDestroy(LtView v);
LtStatus MwViewSetPinhole(LtView v, const LtVector& from, const LtVector& to, const LtVector& up, u32 projection,
                          double angleOrSize);
LtStatus MwViewGetPinhole(LtView v, LtVector* from, LtVector* to, LtVector* up, u32* projection,
                          double* angleOrSize);
LtStatus MwViewGetResolution(LtView v, u32* width, u32* height);
LtStatus MwViewTrack(LtView v, double dx, double dy, double dz);
LtStatus MwViewOrbit(LtView v, double dx, double dy);
LtStatus MwViewZoom(LtView v, double factor);
LtStatus MwViewMove(LtView v, double factor);
// Frames what the view shows within the box (the vertices of the solids its
// viewports show that lie in the box; the box's eight corners when there
// are none) for the engine's fit, which then halves an orthographic size and
// zooms out three steps of 1.1: the view that leaves frames their outline
// at kFitFill of the frame's width or height, whichever binds, centred. The
// line of sight keeps its direction; the eye turns to the middle of the
// outline. Orthographic: the size becomes 2 / 1.331 of the size that frames
// the outline so; perspective (at the view's own angle): the eye's distance
// becomes 1 / 1.331 of the distance that does, never so near that a framed
// point lies behind the eye.
inline constexpr double kFitFill = 0.9;
inline constexpr double kFitZoomOut = 1.331;  // three zoom-out steps of 1.1
LtStatus MwViewFit(LtView v, const std::array<float, 6>& bounds);

// A viewport of the session seen through the view.
LtViewport LiMWViewportCreate(LtSession s, LtView v);

// ---- line objects (the axes marker) ------------------------------------------------
// A polycurve primitive from {kLtDoublePtr, point}; lines added; ended. Its
// segments take a line style (kLiCurveSegmentStyle). A render-object group
// holds primitives of a reference list; a session solid of a group draws its
// members' lines at the solid's position.
LtPrim LiPrimitiveCreatePolycurve(u32 flags, const LtData& start);
LtStatus LiPolycurveAddLine(LtPrim polycurve, const LtData& end);
LtStatus LiPolycurveEnd(LtPrim polycurve);
// The curve segment handle is the polycurve and the segment number.
struct LtCurveSegment {
    LtPrim polycurve;
    u32 segment = 0;
    explicit operator bool() const { return static_cast<bool>(polycurve); }
};
LtCurveSegment LiPolycurveGetFirstCurveSegment(LtPrim polycurve);
LtStatus LiCurveSegmentSetProperty(LtCurveSegment s, u32 property, const LtData& value);
LtStatus LiCurveSegmentGetProperty(LtCurveSegment s, u32 property, LtData* value);
LtLineStyle LiLineStyleCreate();
LtStatus LiLineStyleSetProperty(LtLineStyle s, u32 property, const LtData& value);
LtStatus LiLineStyleDestroy(LtLineStyle s);
LtPrimRefList MwPrimitiveReferenceCreate();
LtStatus MwPrimitiveReferenceAppend(LtPrimRefList list, LtPrim p);
// withPrimitives 1: the listed primitives are destroyed too.
LtStatus MwPrimitiveReferenceDestroy(LtPrimRefList list, u32 withPrimitives);
LtPrim LiPrimitiveCreateRenObjGroup(LtPrimRefList list);
LtPrim LiRenObjGroupGetFirstRenObj(LtPrim group);
LtPrim LiRenObjGetNextInGroup(LtPrim member);
// Moves a session solid (a render object) to the world point.
LtStatus LiViRenderObjectSetPosition(LtSessionPrim sp, const LtPoint& p);

// ---- picking -----------------------------------------------------------------------
// An entity found by a pick: the session solid, its type (kLiEntityFace or
// kLiEntityVertex) and the triangle or vertex number.
struct LtPickedEntity {
    LtPickedEntityList list;
    u32 position = 0;
    explicit operator bool() const { return static_cast<bool>(list); }
};
struct LtEntity {
    LtSessionPrim solid;
    u32 type = 0;
    u32 index = 0;
    LtPoint position{};  // world: the hit point (face) or the vertex
};
// Picks the viewport's visible solids along the ray: entityType kLiEntityFace
// gives every surface hit, nearest first; kLiEntityVertex every mesh vertex
// within tolerance of the ray, nearest along the ray first. Null when nothing
// is hit.
LtPickedEntityList LiViSolidPick(LtViewport v, const LtPoint& origin, const LtPoint& direction, u32 mode,
                                 u32 entityType, double tolerance, u32 flags);
LtPickedEntity LiViPickedEntityListGetFirst(LtPickedEntityList list);
LtPickedEntity LiViPickedEntityListGetNext(LtPickedEntity e);
LtStatus LiViPickedEntityExpand(LtPickedEntity e, LtEntity* object, u32* type, double* distance);
LtStatus LiViPickedEntityListDestroy(LtPickedEntityList list);
LtSessionPrim LiViEntityGetSessionPrim(const LtEntity& object, u32 type);
// Picks one solid: result kLiPickResultFound is 1 when its surface is hit and
// the hit triangle's nearest corner lies within tolerance of the hit point
// (type kLiEntityVertex, vertex in kLiPickResultVertex), or when only a face
// is hit (type kLiEntityFace).
LtPick LiViPickSolid(LtSessionPrim sp, const LtPoint& origin, const LtPoint& direction, u32 mode,
                     double tolerance, u32 flags);
LtStatus LiViPickGetResult(LtPick pick, u32 item, LtData* value);
LtStatus LiViPickDestroy(LtPick pick);
// The world position of a vertex named by a kLiPickResultVertex value.
LtStatus LiBrVertexGetPosition(const LtData& vertex, LtPoint* position);

// ---- solid output ------------------------------------------------------------------
// Rounds the session solid's primitive to single-precision coordinates
// (mode 1 for text output, 2 for binary; both round the same way here).
LtStatus LiSOSolidPrepareSinglePrecision(LtSessionPrim sp, u32 mode);
// Makes the prepared form the primitive's own (it already is here).
LtStatus LiSOSolidStore(LtSessionPrim sp);

}  // namespace ZemoKit
