// Kit.h - the simulation kit stand-in: the kit calls the engine makes, under
// the kit's own call names so each call can be found where the engine uses it.
//
// Who calls it: the engine's modules (start-up once per engine, loading at
// machine load, solid moves and property changes every simulation cycle), the
// probe and the tests. Geometry comes from the geometry core (kitgeom); this
// layer owns handles, sessions, assemblies, axes, materials and files.
//
// Why C++ functions in a namespace and not extern "C": the calls take typed
// arguments (typed handles, std::array points, string views) that have no C
// form, and nothing looks the kit up by symbol name; the namespace `ZemoKit`
// keeps the kit's names apart from the engine's own (`ZemoGph`).
//
// Rules every call keeps:
//  1. A null or stale handle is a no-op: the call answers kLtStatusBadHandle,
//     a null handle, false or zeros, and changes nothing.
//  2. One recursive kit mutex is held by every call that touches kit state,
//     so an axis move on one thread cannot race a bounds read or a render on
//     another. A call never blocks on anything but that mutex.
//  3. Nothing throws out of a kit call; allocation failure gives
//     kLtStatusNoMemory or a null handle.
//  4. Each composition of a transform acts after the earlier ones, in the
//     world frame (T' = Op * T).
//  5. Placement: an assembly's world pose is its parent's world pose times its
//     own local pose (its machine axes' motions applied before its base pose);
//     a solid in an assembly keeps its pose relative to the assembly; adding or
//     removing a solid, and re-parenting an assembly, keep world placement.
//  6. Every object the caller creates is destroyed by the caller; the live
//     counters (kitLiveObjects) let tests prove nothing is left. A session
//     owns its session solids, assemblies, axes, viewports and clash lists and
//     destroys them with itself; primitives, profiles, transforms, materials
//     and files belong to the caller.
#pragma once

#include "KitTypes.h"

#include <string>
#include <string_view>
#include <vector>

namespace kitgeom {
struct Mesh;
struct MeshRepair;
struct Transform;
}  // namespace kitgeom

namespace ZemoKit {

// ---- system ----------------------------------------------------------------------
// MwSystemInitialise / MwSystemTerminate are counted: several engines in one
// process share one kit; the last terminate ends it and frees whatever the
// callers left (the live counters are read before that).
LtStatus MwSystemInitialise();
// Starts the kit core (first call) and every installed module not yet started,
// in installation order; the first module that refuses stops the pass and its
// status is answered (it stays installed and unstarted).
LtStatus MwSystemStart();
LtStatus MwSystemTerminate();
LtStatus MwInstallModule(MwModuleEntry entry);
LtStatus MwControlSet(u32 code, const LtData& value);
LtStatus MwControlGet(u32 code, LtData* value);  // kLtStatusNotFound for a control never set
LtStatus MwCallBackSet(u32 code, LiDiagnosticCallback callback);
LtStatus MwThreadRegister();
LtStatus MwThreadUnregister();

// Module entries, in the order the engine installs them.
LtStatus MwEntryMemory(LtNat32 info, LtData* value);
LtStatus MwEntryDriver(LtNat32 info, LtData* value);
LtStatus MwEntryView(LtNat32 info, LtData* value);
LtStatus MwEntryGeometry(LtNat32 info, LtData* value);
LtStatus MwEntryTransforms(LtNat32 info, LtData* value);
LtStatus MwEntryShader(LtNat32 info, LtData* value);
LtStatus MwEntryDriverLwi(LtNat32 info, LtData* value);
LtStatus MwEntryDriverBmp(LtNat32 info, LtData* value);
LtStatus MwEntryDriverPng(LtNat32 info, LtData* value);
LtStatus MwEntryDriverTga(LtNat32 info, LtData* value);
LtStatus MwEntryDriverTif(LtNat32 info, LtData* value);
LtStatus MwEntryDriverJPG(LtNat32 info, LtData* value);
LtStatus LiEntryMachineWorks(LtNat32 info, LtData* value);
LtStatus LiEntryRender(LtNat32 info, LtData* value);
LtStatus LiEntryRenderOpenGL(LtNat32 info, LtData* value);
LtStatus LiEntryMachineWorksBRep(LtNat32 info, LtData* value);
LtStatus LiEntryMWProfileOperations(LtNat32 info, LtData* value);
LtStatus LiEntryMachineWorksClash(LtNat32 info, LtData* value);
LtStatus LiEntryMachineWorksGouge(LtNat32 info, LtData* value);
LtStatus LiEntryMWPickingOperations(LtNat32 info, LtData* value);
LtStatus LiEntryVisicut(LtNat32 info, LtData* value);
LtStatus LiEntryVisicut5Axis(LtNat32 info, LtData* value);
LtStatus LiEntryVisicutKinematics(LtNat32 info, LtData* value);
LtStatus LiEntrySolidOperations(LtNat32 info, LtData* value);
LtStatus LiEntryMWSolidClosing(LtNat32 info, LtData* value);
LtStatus LiEntrySamplecutBase(LtNat32 info, LtData* value);
LtStatus LiEntryMWUtilities(LtNat32 info, LtData* value);

// ---- files -------------------------------------------------------------------------
// Names go through the path layer ('\' -> '/', a leading ".\" stays relative).
// Mode kMwFileRead opens an existing file, kMwFileWrite creates or truncates.
LtFile MwFileOpen(std::string_view name, u32 mode);
LtStatus MwFileClose(LtFile file);

// ---- diagnostic messages -----------------------------------------------------------
// Reads the texts of messages 1, 2, 3 and 5 from the messages file: 0, or
// kLtStatusFileNotOpened, or kLtStatusNoMemory. Format of a message line: the
// number in decimal (leading zeros allowed), blanks, the text to the line end.
LtStatus MwTranslateDiagnosticInitialise(std::string_view fileName);
LtStatus MwTranslateDiagnosticTerminate();
// The kept text of a message number (with its line end); false when none.
bool MwTranslateDiagnosticText(u32 number, std::string* text);

// ---- transforms --------------------------------------------------------------------
LtTransform MwTransformCreate();  // identity
LtStatus MwTransformDestroy(LtTransform t);
LtStatus MwTransformTranslate(LtTransform t, const LtPoint& d);
LtStatus MwTransformRotateAxisByDegrees(LtTransform t, const LtPoint& point, const LtPoint& axis, double degrees);
// Rotation by the matrix whose columns are x, y, z (a frame's axes).
LtStatus MwTransformRotateMatrix(LtTransform t, const LtPoint& x, const LtPoint& y, const LtPoint& z);
// Directions turn by the rotation part only; points also move.
LtStatus MwTransformVector(LtVector* out, const LtVector& in, LtTransform t);
LtStatus MwTransformDoubleVector(LtPoint* out, const LtPoint& in, LtTransform t);
LtStatus MwTransformDoublePoint(LtPoint* out, const LtPoint& in, LtTransform t);

// ---- materials ---------------------------------------------------------------------
// MwMaterialCreate(kMwMaterialPlain, 0): a grey colour material;
// MwMaterialCreate(kMwMaterialPreset, n): preset n = 1 iron, 2 gold, 3 brass,
// 4 silver, 5 copper, 6 steel. Materials are reference counted: a primitive or
// session solid that uses one holds a reference, and MwMaterialDestroy drops
// only the creator's, so a material in use lives until its last user lets go.
LtMaterial MwMaterialCreate(u32 materialClass, u32 preset);
LtStatus MwMaterialDestroy(LtMaterial m);
LtStatus MwMaterialSetColour(LtMaterial m, float red, float green, float blue);
LtStatus MwMaterialGetProperty(LtMaterial m, u32 property, LtData* value);  // kMwMaterialColour

// ---- profiles ----------------------------------------------------------------------
using LtPoint2 = std::array<double, 2>;  // profile plane: (radial x, axial z) for revolution
LtProfile LiProfileCreate(const LtPoint2& start);
LtStatus LiProfileAddLine(LtProfile p, const LtPoint2& end, u32 flags);
LtStatus LiProfileAddArc(LtProfile p, const LtPoint2& centre, double sweepDegrees, u32 flags);
LtStatus LiProfileClose(LtProfile p, u32 mode);
LtStatus LiProfileDestroy(LtProfile p);

// ---- primitives --------------------------------------------------------------------
// Sizes of 0, negative, NaN or infinite give no solid (a null handle).
LtPrim LiPrimitiveCreateBoxSolid(const LtBounds& bounds, u32 kind);
LtPrim LiPrimitiveCreateRotatedSolid(LtProfile profile, const LtPoint& axisPoint, const LtPoint& axisDir,
                                     double tolerance, u32 kind);
// Tools: tip at the origin, axis +Z, kind kLiSolidTool. The facet tolerance is
// the engine's rule for the radius until LiViSolidSetFacetTolerance changes it.
LtPrim LiPrimitiveCreateFlatEndTool(double length, double radius);
LtPrim LiPrimitiveCreateBallEndTool(double length, double radius);
LtPrim LiPrimitiveCreateBullNoseTool(double length, double radius, double cornerRadius);
LtPrim LiPrimitiveCreatePolygonTool(LtPrim solid, u32 flags, double a, double b);
LtPrim LiPrimitiveCreateTool(LtProfile profile, u32 flags, double a, double b);
// Triangle solids: faces are collected, then welded and closed at the end.
LtPrim LiPrimitiveCreateTriangleSolid(u32 kind);
LtStatus LiTriangleSolidAddFace(LtPrim p, const LtPoint& a, const LtPoint& b, const LtPoint& c);
LtStatus LiTriangleSolidEnd(LtPrim p);
LtPrim MwPrimitiveCopy(LtPrim p, LtTransform t);  // t null: an exact copy
LtStatus MwPrimitiveDestroy(LtPrim p);
LtStatus LiPrimitiveSetSolidType(LtPrim p, u32 kind);
// A copy of the primitive's solid transform; null when it has none.
LtTransform LiPrimitiveCopySolidTransform(LtPrim p);
LtStatus LiPrimitiveSetSolidTransform(LtPrim p, LtTransform t);
LtStatus LiPrimitiveGetSolidProperty(LtPrim p, u32 property, LtData* value);  // kLiPropBounds
LtStatus LiPrimitiveSetVisualProperty(LtPrim p, u32 property, const LtData& value);
LtStatus LiPrimitiveGetVisualProperty(LtPrim p, u32 property, LtData* value);
LtStatus MwPrimitiveSetMaterial(LtPrim p, LtMaterial m);

// ---- STL and stored solids ---------------------------------------------------------
LtPrim LiMWUSolidCreateFromSTLFile(LtFile file, bool binary, u32 kind, u32 flags, double weldTolerance,
                                   double scale);
LtStatus LiMWUSolidSaveToSTLFile(LtFile file, bool binary, LtPrim p, std::string_view solidName);
LtStatus LiSessionPrimSave(LtSessionPrim sp, LtFile file);
LtPrim LiPrimitiveSolidRestore(LtFile file);

// ---- sessions ----------------------------------------------------------------------
LtSession LiSessionCreate(u32 type);
LtStatus LiSessionDestroy(LtSession s);
LtStatus LiSessionSetProperty(LtSession s, u32 property, const LtData& value);
LtStatus LiSessionGetProperty(LtSession s, u32 property, LtData* value);  // kLiPropBounds: all solids
LtSessionPrim LiSessionAddPrim(LtSession s, LtPrim p);
LtStatus LiSessionRemovePrim(LtSessionPrim sp);
LtStatus LiSessionPrimSetProperty(LtSessionPrim sp, u32 property, const LtData& value);
LtStatus LiSessionPrimGetProperty(LtSessionPrim sp, u32 property, LtData* value);
LtStatus LiSessionPrimSetVisualProperty(LtSessionPrim sp, u32 property, const LtData& value);
LtStatus LiSessionPrimGetVisualProperty(LtSessionPrim sp, u32 property, LtData* value);
LtStatus LiSessionPrimSetInteractType(LtSessionPrim sp, u32 otherKind, u32 interaction);
LtStatus LiSessionPrimGetInteractType(LtSessionPrim sp, u32 otherKind, u32* interaction);

// Viewports: visibility of each session solid per viewport (visible by default).
LtViewport LiMWViewportCreate(LtSession s);
LtStatus LiMWViewportDestroy(LtViewport v);
LtStatus LiMWViewportSetSessPrimProperty(LtViewport v, LtSessionPrim sp, u32 property, const LtData& value);
LtStatus LiMWViewportGetSessPrimProperty(LtViewport v, LtSessionPrim sp, u32 property, LtData* value);

// ---- session solids ----------------------------------------------------------------
LtStatus LiViSolidSetEnabled(LtSessionPrim sp, u32 enabled);
LtStatus LiViSolidGetEnabled(LtSessionPrim sp, u32* enabled);
// Selects (1) or deselects (0) a tool solid as a cutting tool; 0 = success.
LtStatus LiViToolSelect(LtSessionPrim sp, u32 select);
LtStatus LiViToolGetSelected(LtSessionPrim sp, u32* selected);
LtStatus LiViToolSetPosition(LtSessionPrim sp, const LtPoint& p);
LtStatus LiViToolSetAxis(LtSessionPrim sp, const LtPoint& z);
LtStatus LiViSolidSetFacetTolerance(LtSessionPrim sp, double tolerance);
LtStatus LiViSolidGetFacetTolerance(LtSessionPrim sp, double* tolerance);
LtStatus LiViSolidTranslate(LtSessionPrim sp, const LtPoint& d);
// World position and axes (X, Z) of the solid's frame.
LtStatus LiViSolidGetPosition(LtSessionPrim sp, LtPoint* p);
LtStatus LiViSolidSetPosition(LtSessionPrim sp, const LtPoint& p);
LtStatus LiViSolidGetAxes(LtSessionPrim sp, LtPoint* x, LtPoint* z);
// Z is normalised, X made perpendicular to it; parallel or zero axes are refused.
LtStatus LiViSolidSetAxes(LtSessionPrim sp, const LtPoint& x, const LtPoint& z);
LtAssembly LiViSolidGetAssembly(LtSessionPrim sp);
LtSessionPrim LiViSolidGetNextInAssembly(LtSessionPrim sp);
// True when the two solids touch or intersect now (within the larger of their
// soft clash tolerances, when set).
bool LiViSolidPairClash(LtSessionPrim a, LtSessionPrim b);

// ---- assemblies --------------------------------------------------------------------
LtAssembly LiViAssemblyCreate(LtSession s);
// Solids in it leave it (keeping world placement); child assemblies become
// top-level (keeping world placement); its machine axes are destroyed.
LtStatus LiViAssemblyDestroy(LtAssembly a);
// Null parent: top level. A parent in another session, or one that would make
// a cycle, is refused. World placement is kept.
LtStatus LiViAssemblySetParent(LtAssembly a, LtAssembly parent);
LtAssembly LiViAssemblyGetParent(LtAssembly a);
LtStatus LiViAssemblyAddSolid(LtAssembly a, LtSessionPrim sp);
LtStatus LiViAssemblyRemoveSolid(LtAssembly a, LtSessionPrim sp);
LtSessionPrim LiViAssemblyGetFirstSolid(LtAssembly a);
LtAssembly LiViAssemblyGetFirstChild(LtAssembly a);
LtAssembly LiViAssemblyGetNextChild(LtAssembly child);  // the next sibling
// Bounds of the assembly's own solids (flags 0), or with those of every
// assembly below it (kLiBoundsWithChildren): a centre taken from flags 0 does
// not move when a child axis moves. All zeros and kLtStatusNotFound when empty.
constexpr u32 kLiBoundsWithChildren = 1;
LtStatus LiViAssemblyGetBounds(LtAssembly a, LtBounds* bounds, u32 flags);
// World pose of an assembly (kit extension for the renderer and tests).
LtStatus kitAssemblyWorldPose(LtAssembly a, kitgeom::Transform* pose);

// ---- machine axes ------------------------------------------------------------------
// An axis moves its assembly: linear along the direction, rotary by degrees
// about the line through origin along direction. Both are taken in the
// assembly parent's frame at creation, so a parent's motion carries the axis.
// The assembly's placement at creation is the one at the initial value.
LtMachineAxis LiViLinearAxisCreate(LtAssembly a, LtSessionPrim sp, const LtPoint& direction, double lower,
                                   double upper, double initial);
LtMachineAxis LiViRotaryAxisCreate(LtAssembly a, LtSessionPrim sp, const LtPoint& origin,
                                   const LtPoint& direction, u32 flags, double lower, double upper,
                                   double initial);
LtStatus LiViMachineAxisDestroy(LtMachineAxis x);
// Values beyond the limits are clamped and answer kLtStatusLimit. SetValue
// puts the axis there (the next cut starts from there, nothing is swept on
// the way); Move moves it (the next cut sweeps from the value of the last).
LtStatus LiViMachineAxisSetValue(LtMachineAxis x, double value);
LtStatus LiViMachineAxisMove(LtMachineAxis x, double value, u32 flags);
LtStatus LiViMachineAxisGetValue(LtMachineAxis x, double* value);

// ---- stand-in extras: meshes, counters, fault injection, trace ---------------------
// The world mesh of a session solid / the primitive's own mesh (with its
// solid transform applied).
LtStatus kitSessionPrimWorldMesh(LtSessionPrim sp, kitgeom::Mesh* out);
LtStatus kitPrimitiveMesh(LtPrim p, kitgeom::Mesh* out);
// What reading made of an outside mesh (a triangle solid at its end, an STL
// solid): whether it was welded coarsely or had gaps closed to be closed,
// how many edges were open before, and whether it is closed now. A
// primitive made otherwise answers a closed, unrepaired mesh when its mesh
// is closed.
LtStatus kitPrimitiveLoadRepair(LtPrim p, kitgeom::MeshRepair* out);
LtStatus kitTransformGet(LtTransform t, kitgeom::Transform* out);
u32 kitMaterialUsers(LtMaterial m);  // references held by primitives and solids
bool kitMaterialAlive(LtMaterial m);

u32 kitLiveObjects(KitKind kind);
u32 kitLiveObjectsTotal();

// Makes the start of the named module entry (or "MwSystemInitialise",
// "MwSystemStart" for the core) answer `status` until cleared with an empty
// name. The environment variable ZEMOKIT_FAIL_MODULE ("name" or
// "name:status") sets the same at MwSystemInitialise.
void kitFailModuleStart(std::string_view entryName, LtStatus status = kLtStatusModuleFailed);
std::vector<std::string> kitInstalledModules();
std::vector<std::string> kitStartedModules();
bool kitIsStarted();
const char* kitModuleName(MwModuleEntry entry);  // "" for an unknown entry
LiDiagnosticCallback kitDiagnosticCallback();
u32 kitRegisteredThreads();

// A trace of the system calls since MwSystemInitialise (install, start,
// control, callback, file open and close), one line each, for tests.
std::vector<std::string> kitSystemTrace();

}  // namespace ZemoKit
