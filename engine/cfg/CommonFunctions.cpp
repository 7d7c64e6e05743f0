// CommonFunctions.cpp - the engine's common geometry and text helpers.
//
// Who calls it: every engine module; stateless, so any thread may call it
// (the kit calls it makes take the kit's own lock).
// Never: throw (HexStringToRGB falls back to grey), follow a null handle, or
// leave a transform it made or copied undestroyed.
#include "CommonFunctions.h"

#include "SessionPrimData.h"

#include <cmath>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

// An exact comparison, used to skip moves and turns that change nothing. Tiny values still count
// as a move, and NaN is not zero.
bool isZero3(double x, double y, double z) { return x == 0 && y == 0 && z == 0; }

// Right-handed: z cross x gives y, so (0,0,1) and (1,0,0) yield (0,1,0). GetSessionSolidAxes
// relies on that argument order.
Point3 cross(const Point3& a, const Point3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The primitive's transform, copied, or a new one when it has none.
LtTransform copyOrNewTransform(LtPrim solid) {
    // Either way the caller owns the handle and must end it, which the callers here do through
    // setBackAndDestroy.
    LtTransform t = LiPrimitiveCopySolidTransform(solid);
    return t ? t : MwTransformCreate();
}

// The second half of every solid edit in this file: copy the transform, change the copy, set it
// back. The handle is dead after this call.
void setBackAndDestroy(LtPrim solid, LtTransform t) {
    LiPrimitiveSetSolidTransform(solid, t);
    MwTransformDestroy(t);
}

// Turns do not commute, so the order X, Y, Z is part of the result. The pivot is the origin, not
// the centre of the solid.
void rotateXYZ(LtTransform t, double rx, double ry, double rz) {
    const LtPoint o{0, 0, 0};
    MwTransformRotateAxisByDegrees(t, o, {1, 0, 0}, rx);
    MwTransformRotateAxisByDegrees(t, o, {0, 1, 0}, ry);
    MwTransformRotateAxisByDegrees(t, o, {0, 0, 1}, rz);
}

// True when the solid carries a record with the dummy flag.
bool isDummy(LtSessionPrim s) {
    // A solid without a live record is not a dummy, so hasRealSolid counts it as real.
    SessionPrimData* r = SessionPrimData::GetSessionPrimData(s);
    return r && r->Dummy;
}

bool hasRealSolid(LtAssembly a) {
    for (LtSessionPrim s = LiViAssemblyGetFirstSolid(a); s; s = LiViSolidGetNextInAssembly(s))
        if (!isDummy(s)) return true;
    return false;
}

}  // namespace

// ---- text ----------------------------------------------------------------------

std::string CommonFunctions::ExtractStringFromString(std::string& text, std::string_view separator) {
    // An empty separator counts as not found; find would match it at position 0, and a character
    // would be cut off for nothing.
    std::size_t i = separator.empty() ? std::string::npos : text.find(separator);
    if (i == std::string::npos) {
        // Without a separator the whole text is handed out. The clear is needed because a
        // moved-from string has no guaranteed content, and callers may test for empty text to end
        // a loop.
        std::string all = std::move(text);
        text.clear();
        return all;
    }
    std::string head = text.substr(0, i);
    // With "/" as separator, "a/b" returns "a" and leaves "b"; the next call returns "b" and
    // leaves the text empty.
    text.erase(0, i + 1);
    return head;
}

std::string CommonFunctions::ExtractStringFromOptions(std::string& text) { return ExtractStringFromString(text, "/"); }

// The counterpart of ExtractStringFromOptions: here the text keeps the part before the first slash
// and the rest is returned, later slashes included. "A/B/C" returns "B/C" and leaves "A". Without
// a slash the text stays as it is.
std::string CommonFunctions::ExtractOptionFromString(std::string& text) {
    std::size_t i = text.find('/');
    if (i == std::string::npos) return "";
    std::string option = text.substr(i + 1);
    text.resize(i);
    return option;
}

void CommonFunctions::HexStringToRGB(std::string_view text, int& red, int& green, int& blue) {
    // The grey is set first, so each early return below leaves a complete colour.
    red = green = blue = 128;
    if (text.size() < 6) return;
    // The last six characters count, so a leading "#" or an extra pair of digits in front is
    // ignored.
    if (text.size() > 6) text = text.substr(text.size() - 6);
    int v[6];
    for (int i = 0; i < 6; ++i)
        if ((v[i] = hexValue(text[i])) < 0) return;
    // All six digits are known to be good before any channel is written, so a bad digit cannot
    // leave a half-changed colour. "FF8000" gives 255, 128, 0.
    red = v[0] * 16 + v[1];
    green = v[2] * 16 + v[3];
    blue = v[4] * 16 + v[5];
}

// ---- vectors --------------------------------------------------------------------

void CommonFunctions::RotateVectorAroundX(Point3& v, double angle) {
    double c = std::cos(angle * kDegToRad), s = std::sin(angle * kDegToRad);
    // Both results are computed before either is stored, since each needs the old y and z. An
    // angle of +90 turns (0,1,0) into (0,0,-1).
    double y = v[1] * c + v[2] * s, z = v[2] * c - v[1] * s;
    v[1] = y;
    v[2] = z;
}

void CommonFunctions::RotateVectorAroundY(Point3& v, double angle) {
    double c = std::cos(angle * kDegToRad), s = std::sin(angle * kDegToRad);
    // An angle of +90 turns (1,0,0) into (0,0,-1) and (0,0,1) into (1,0,0).
    double x = v[0] * c + v[2] * s, z = v[2] * c - v[0] * s;
    v[0] = x;
    v[2] = z;
}

void CommonFunctions::RotateVectorAroundZ(Point3& v, double angle) {
    double c = std::cos(angle * kDegToRad), s = std::sin(angle * kDegToRad);
    // An angle of +90 turns (1,0,0) into (0,-1,0).
    double x = v[0] * c + v[1] * s, y = v[1] * c - v[0] * s;
    v[0] = x;
    v[1] = y;
}

// Applies the axis-angle rotation matrix. The axis must have length 1; it is not normalised here,
// and another length would distort the vector. With axis (1,0,0), +90 turns (0,1,0) into (0,0,1),
// the opposite sense to RotateVectorAroundX, so the two are not interchangeable.
void CommonFunctions::RotateVectorAroundAxis(Point3& v, const Point3& axis, double angle) {
    double c = std::cos(angle * kDegToRad), s = std::sin(angle * kDegToRad), t = 1 - c;
    // Axis and vector are read into locals before v is written, so v may be the axis itself.
    double ax = axis[0], ay = axis[1], az = axis[2];
    double x = v[0], y = v[1], z = v[2];
    v[0] = (t * ax * ax + c) * x + (t * ax * ay - s * az) * y + (t * ax * az + s * ay) * z;
    v[1] = (t * ax * ay + s * az) * x + (t * ay * ay + c) * y + (t * ay * az - s * ax) * z;
    v[2] = (t * ax * az - s * ay) * x + (t * ay * az + s * ax) * y + (t * az * az + c) * z;
}

void CommonFunctions::Rotate3VectorsAround3Axes(Point3& u, Point3& v, Point3& w, const Point3& axisA,
                                                const Point3& axisB, const Point3& axisC, double angleA,
                                                double angleB, double angleC) {
    // Copies first: the axes may be the vectors being turned.
    const Point3 axes[3] = {axisA, axisB, axisC};
    // The turns run in the order A, B, C about the axes as they were on entry: the turn about A
    // does not carry axis B or C along.
    const double angles[3] = {angleA, angleB, angleC};
    for (int i = 0; i < 3; ++i) {
        if (angles[i] == 0) continue;
        RotateVectorAroundAxis(u, axes[i], angles[i]);
        RotateVectorAroundAxis(v, axes[i], angles[i]);
        RotateVectorAroundAxis(w, axes[i], angles[i]);
    }
}

// The order X, Y, Z matters, as each turn acts on the result of the one before. The axes are the
// fixed coordinate axes, not the vectors being turned.
void CommonFunctions::RotateVectorsAroundXYZ(Point3& u, Point3& v, Point3& w, double angleX, double angleY,
                                             double angleZ) {
    if (angleX != 0) {
        RotateVectorAroundX(u, angleX);
        RotateVectorAroundX(v, angleX);
        RotateVectorAroundX(w, angleX);
    }
    if (angleY != 0) {
        RotateVectorAroundY(u, angleY);
        RotateVectorAroundY(v, angleY);
        RotateVectorAroundY(w, angleY);
    }
    if (angleZ != 0) {
        RotateVectorAroundZ(u, angleZ);
        RotateVectorAroundZ(v, angleZ);
        RotateVectorAroundZ(w, angleZ);
    }
}

// The vector is not normalised, so distance is a length only for a unit vector; otherwise it is a
// multiple of v. From (1,0,0) along (0,0,1) by 5 gives (1,0,5).
void CommonFunctions::MoveDoublePointOnDoubleVector(Point3& p, const Point3& v, double distance) {
    for (int i = 0; i < 3; ++i) p[i] += v[i] * distance;
}

void CommonFunctions::MoveDoublePointOnDoubleVectors(Point3& p, const Point3& u, const Point3& v, const Point3& w,
                                                     double du, double dv, double dw) {
    // p changes before v and w are read, so it must not be the same object as either of them.
    MoveDoublePointOnDoubleVector(p, u, du);
    MoveDoublePointOnDoubleVector(p, v, dv);
    MoveDoublePointOnDoubleVector(p, w, dw);
}

double CommonFunctions::CalculateArcAngle(double sx, double sy, double ex, double ey, double cx, double cy,
                                          bool clockwise) {
    double aStart = std::atan2(sy - cy, sx - cx);
    double aEnd = std::atan2(ey - cy, ex - cx);
    // atan2 jumps at half a turn, so the end is lifted by a full turn when it lies behind the
    // start. From (1,0) to (0,-1) around (0,0), the angles are 0 and -90 degrees, and the
    // counter-clockwise sweep becomes 270.
    if (!clockwise) {
        if (aEnd < aStart) aEnd += kFullTurn;
    } else {
        // Clockwise sweeps come out negative: from (1,0) to (0,1) around (0,0), the start is
        // lifted to 360 degrees and the result is 90 - 360 = -270.
        if (aStart < aEnd) aStart += kFullTurn;
    }
    // Equal start and end directions give 0, not a full circle, so a caller that means a full
    // circle has to recognise that case itself.
    double sweep = aEnd - aStart;
    while (sweep > kFullTurn) sweep -= kFullTurn;
    while (sweep < -kFullTurn) sweep += kFullTurn;
    return sweep * kRadToDeg;
}

// ---- primitives and transforms ------------------------------------------------

void CommonFunctions::MoveSolid(LtPrim solid, double x, double y, double z) {
    // With no solid or no movement the kit is not called at all, so no transform is copied or set.
    if (!solid || isZero3(x, y, z)) return;
    LtTransform t = copyOrNewTransform(solid);
    MwTransformTranslate(t, {x, y, z});
    setBackAndDestroy(solid, t);
}

// Changes the caller's transform in place; the caller keeps it and destroys it.
void CommonFunctions::MoveTransform(LtTransform t, double x, double y, double z) {
    if (isZero3(x, y, z)) return;
    MwTransformTranslate(t, {x, y, z});
}

void CommonFunctions::RotateSolid(LtPrim solid, double rx, double ry, double rz) {
    // Three zero angles leave the solid's transform untouched, with no copy made. Otherwise the
    // turns are added to the transform it already has.
    if (!solid || isZero3(rx, ry, rz)) return;
    LtTransform t = copyOrNewTransform(solid);
    rotateXYZ(t, rx, ry, rz);
    setBackAndDestroy(solid, t);
}

void CommonFunctions::RotateTransform(LtTransform t, double rx, double ry, double rz) {
    if (isZero3(rx, ry, rz)) return;
    rotateXYZ(t, rx, ry, rz);
}

void CommonFunctions::TranslateSolidCenterToZero(LtPrim solid) {
    Point3 shift;
    TranslateSolidCenterToZero(solid, shift);
}

void CommonFunctions::TranslateSolidCenterToZero(LtPrim solid, Point3& shift) {
    shift = {0, 0, 0};
    if (!solid) return;
    LtBounds b{};
    // d points at the storage of b, so the property call fills b directly.
    LtData d = LtData::ofDoubles(b.data());
    LiPrimitiveGetSolidProperty(solid, kLiPropBounds, &d);
    // The bounds come in pairs per axis, and the shift is minus the middle of each pair: -10 and
    // 30 in x give -10. The caller receives the translation applied, so it can undo it or repeat
    // it elsewhere.
    shift = {-(b[1] + b[0]) * 0.5, -(b[3] + b[2]) * 0.5, -(b[5] + b[4]) * 0.5};
    LtTransform t = copyOrNewTransform(solid);
    MwTransformTranslate(t, shift);
    setBackAndDestroy(solid, t);
}

// Adds the centre of the assembly to the transform the solid already has, so a second call moves
// it again. An assembly without solids has centre zero.
void CommonFunctions::TranslateSolidToParentCenter(LtPrim solid, LtAssembly assembly) {
    if (!solid || !assembly) return;
    Point3 c{0, 0, 0};
    GetAssemblyCenter(assembly, c);
    LtTransform t = copyOrNewTransform(solid);
    MwTransformTranslate(t, c);
    setBackAndDestroy(solid, t);
}

void CommonFunctions::TranslateTransformToParentCenter(LtTransform t, LtAssembly assembly) {
    if (!t || !assembly) return;
    Point3 c{0, 0, 0};
    GetAssemblyCenter(assembly, c);
    MwTransformTranslate(t, c);
}

void CommonFunctions::RotateSolidAsParent(LtPrim solid, LtAssembly assembly) {
    if (!solid || !assembly) return;
    // The orientation comes from the first solid of the assembly. When there is none,
    // GetSessionSolidAxes answers the coordinate axes, and the matrix is the identity.
    Point3 x, y, z;
    GetSessionSolidAxes(LiViAssemblyGetFirstSolid(assembly), x, y, z);
    LtTransform t = copyOrNewTransform(solid);
    MwTransformRotateMatrix(t, x, y, z);
    setBackAndDestroy(solid, t);
}

void CommonFunctions::RotateTransformAsParent(LtTransform t, LtAssembly assembly) {
    if (!t || !assembly) return;
    Point3 x, y, z;
    // The boolean result is not needed, because the axes are filled in on failure too.
    GetSessionSolidAxes(LiViAssemblyGetFirstSolid(assembly), x, y, z);
    MwTransformRotateMatrix(t, x, y, z);
}

LtPrim CommonFunctions::GetPrimFromSessionSolid(LtSessionPrim solid) {
    LtData d;
    // A failed query answers a null primitive, which ReleaseGraphicSolid skips.
    if (LiSessionPrimGetProperty(solid, kLiPropPrimitive, &d) != kLtStatusSuccess) return {};
    return d.asObject<LtPrim>();
}

// ---- assemblies -------------------------------------------------------------------

void CommonFunctions::GetAssemblyCenter(LtAssembly assembly, Point3& centre) {
    // A null assembly leaves centre as the caller had it, so the callers here set it to zero
    // beforehand.
    if (!assembly) return;
    // An assembly without solids has no bounds to take a middle from; its centre is defined as
    // zero.
    if (!LiViAssemblyGetFirstSolid(assembly)) {
        centre = {0, 0, 0};
        return;
    }
    LtBounds b{};
    LiViAssemblyGetBounds(assembly, &b, 0);
    centre = {(b[1] + b[0]) * 0.5, (b[3] + b[2]) * 0.5, (b[5] + b[4]) * 0.5};
}

void CommonFunctions::AddAssemblyCenterToPosition(LtAssembly assembly, Point3& position) {
    if (!assembly) return;
    Point3 c{0, 0, 0};
    GetAssemblyCenter(assembly, c);
    for (int i = 0; i < 3; ++i) position[i] += c[i];
}

// Uses the bounds of the first dummy solid instead of those of the whole assembly. Without a dummy
// the position stays unchanged.
void CommonFunctions::AddAssemblyDummyCenterToPosition(LtAssembly assembly, Point3& position) {
    LtSessionPrim dummy = GetDummyObjectFromAssembly(assembly);
    if (!dummy) return;
    Point3 c;
    GetSessionSolidBoundsCenter(dummy, c);
    for (int i = 0; i < 3; ++i) position[i] += c[i];
}

void CommonFunctions::AddParentAssemblyCenterToPosition(LtAssembly assembly, Point3& position,
                                                        bool useFirstRealSolid) {
    if (!useFirstRealSolid) {
        AddAssemblyDummyCenterToPosition(assembly, position);
        return;
    }
    if (!assembly) return;
    // The fallback when neither the assembly nor an ancestor has a real solid: the given
    // assembly's own centre is used.
    LtAssembly chosen = assembly;
    for (LtAssembly a = assembly; a; a = LiViAssemblyGetParent(a))
        if (hasRealSolid(a)) {
            chosen = a;
            break;
        }
    // The centre added is that of the whole chosen assembly, not of the real solid that made it
    // the choice.
    AddAssemblyCenterToPosition(chosen, position);
}

void CommonFunctions::AddNotEmptyParentAssemblyCenterToPosition(LtAssembly assembly, Point3& position) {
    // The search stops at the nearest assembly with a solid, even if none of its solids is a
    // dummy; the position then stays unchanged and no higher ancestor is tried.
    for (LtAssembly a = assembly; a; a = LiViAssemblyGetParent(a))
        if (LiViAssemblyGetFirstSolid(a)) {
            AddAssemblyDummyCenterToPosition(a, position);
            return;
        }
}

bool CommonFunctions::IsEmptyOrDummyOnlyAssembly(LtAssembly assembly) {
    // Null counts as empty, so callers need no test of their own.
    if (!assembly) return true;
    return !hasRealSolid(assembly);
}

LtSessionPrim CommonFunctions::GetDummyObjectFromAssembly(LtAssembly assembly) {
    for (LtSessionPrim s = LiViAssemblyGetFirstSolid(assembly); s; s = LiViSolidGetNextInAssembly(s))
        if (isDummy(s)) return s;
    return {};
}

LtSessionPrim CommonFunctions::GetFixtureSolidFromAssembly(LtAssembly assembly) {
    for (LtSessionPrim s = LiViAssemblyGetFirstSolid(assembly); s; s = LiViSolidGetNextInAssembly(s)) {
        SessionPrimData* r = SessionPrimData::GetSessionPrimData(s);
        // A solid without a record counts as a fixture; one with a record must be neither dummy,
        // tool nor stock.
        if (!r || (!r->Dummy && !r->IsTool && !r->IsStock)) return s;
    }
    return {};
}

LtSessionPrim CommonFunctions::GetParentAssemblySessionSolid(LtAssembly assembly) {
    // The walk starts at the assembly itself, so the answer may be one of its own solids rather
    // than a parent's.
    for (LtAssembly a = assembly; a; a = LiViAssemblyGetParent(a))
        if (LtSessionPrim s = LiViAssemblyGetFirstSolid(a)) return s;
    return {};
}

// Answers the parent of the assembly that holds the solid, not that assembly; null when the solid
// is in none.
LtAssembly CommonFunctions::GetParentAssemblyOfSessionSolid(LtSessionPrim solid) {
    LtAssembly a = LiViSolidGetAssembly(solid);
    return a ? LiViAssemblyGetParent(a) : LtAssembly{};
}

// ---- session solids -----------------------------------------------------------------

bool CommonFunctions::GetSessionSolidAxes(LtSessionPrim solid, Point3& x, Point3& y, Point3& z) {
    // On failure the coordinate axes are filled in, so callers may use x, y and z without testing
    // the result.
    if (!solid || LiViSolidGetAxes(solid, &x, &z) != kLtStatusSuccess) {
        x = {1, 0, 0};
        y = {0, 1, 0};
        z = {0, 0, 1};
        return false;
    }
    // The kit supplies x and z alone; y completes the right-handed set and has unit length only if
    // those two are perpendicular unit vectors.
    y = cross(z, x);
    return true;
}

bool CommonFunctions::GetSessionSolidAxesAndPosition(LtSessionPrim solid, Point3& x, Point3& y, Point3& z,
                                                     Point3& p) {
    bool ok = GetSessionSolidAxes(solid, x, y, z);
    // If the axes succeed and the position fails, the result is false but x, y and z still hold
    // the real axes.
    if (!ok || LiViSolidGetPosition(solid, &p) != kLtStatusSuccess) {
        p = {0, 0, 0};
        return false;
    }
    return true;
}

bool CommonFunctions::GetSessionSolidPosition(LtSessionPrim solid, double& x, double& y, double& z) {
    LtPoint p{0, 0, 0};
    bool ok = solid && LiViSolidGetPosition(solid, &p) == kLtStatusSuccess;
    // Cleared again after a failed call, so the caller receives zeros whatever the call left in p.
    if (!ok) p = {0, 0, 0};
    x = p[0];
    y = p[1];
    z = p[2];
    return ok;
}

void CommonFunctions::GetSessionSolidBounds(LtSessionPrim solid, LtBounds& bounds) {
    // Zero bounds stand for no solid or a failed query, so the centre and the volume derived from
    // them are zero as well.
    bounds = {};
    if (!solid) return;
    LtData d = LtData::ofDoubles(bounds.data());
    if (LiSessionPrimGetProperty(solid, kLiPropBounds, &d) != kLtStatusSuccess) bounds = {};
}

void CommonFunctions::GetSessionSolidBoundsCenter(LtSessionPrim solid, std::array<float, 3>& centre) {
    LtBounds b;
    GetSessionSolidBounds(solid, b);
    // Entries 2i and 2i + 1 belong to axis i: for i = 1, the middle of b[2] and b[3].
    for (int i = 0; i < 3; ++i) centre[i] = static_cast<float>((b[2 * i + 1] + b[2 * i]) * 0.5);
}

// Goes through the float overload on purpose or not, the effect is that the centre has float
// precision: near 100000 the steps are 1/128. GetAssemblyCenter keeps full doubles.
void CommonFunctions::GetSessionSolidBoundsCenter(LtSessionPrim solid, Point3& centre) {
    std::array<float, 3> c;
    GetSessionSolidBoundsCenter(solid, c);
    for (int i = 0; i < 3; ++i) centre[i] = c[i];
}

double CommonFunctions::GetSessionSolidBoundsVolume(LtSessionPrim solid) {
    LtBounds b;
    GetSessionSolidBounds(solid, b);
    // The volume of the bounding box, not of the solid: extents of 10, 20 and 5 give 1000.
    return (b[1] - b[0]) * (b[3] - b[2]) * (b[5] - b[4]);
}

void CommonFunctions::SetSessionPrimePassiveMode(LtSessionPrim solid, bool passive) {
    // Sets the kit's property alone; the Passive field of the solid's SessionPrimData is not
    // written here.
    LiSessionPrimSetProperty(solid, kLiPropPassive, LtData::ofBoolean(passive));
}

void CommonFunctions::SetSoftClashTollerance(LtSessionPrim solid, double tolerance) {
    LiSessionPrimSetProperty(solid, kLiPropSoftClashTolerance, LtData::ofDouble(tolerance));
}

void CommonFunctions::ReleaseGraphicSolid(ViewLock& lock, LtSessionPrim& solid, LtAssembly assembly) {
    // The primitive is looked up through the solid, so this must come before the release. Any copy
    // of the primitive's handle held elsewhere is stale afterwards.
    LtPrim primitive = GetPrimFromSessionSolid(solid);
    ReleaseGraphicSolid(lock, solid, primitive, assembly);
}

void CommonFunctions::ReleaseGraphicSolid(ViewLock& lock, LtSessionPrim& solid, LtPrim& primitive,
                                          LtAssembly assembly) {
    // The two handles are handled independently: a null solid still lets the primitive be
    // destroyed, and the other way round.
    if (solid) {
        if (assembly) LiViAssemblyRemoveSolid(assembly, solid);
        LtData kind;
        // The type is checked before the number is read from the value. The query needs a solid
        // that still exists, so it comes ahead of the removal.
        bool isTool = LiSessionPrimGetProperty(solid, kLiPropSolidKind, &kind) == kLtStatusSuccess &&
                      kind.type == kLtNat32 && kind.value.nat == kLiSolidTool;
        {
            // The lock covers just the switching off and is released before the record is deleted.
            std::lock_guard<ViewLock> g(lock);
            if (isTool)
                LiViToolSelect(solid, 0);
            else
                LiViSolidSetEnabled(solid, 0);
        }
        // The record's destructor detaches it from the solid, so it has to run while the solid
        // still exists. Deleting null, for a solid without a record, does nothing.
        delete SessionPrimData::GetSessionPrimData(solid);
        // No clash list may keep the handle of a solid that is gone.
        SessionPrimData::purgeSolidFromAllRecords(solid);
        // Clearing the caller's handle afterwards makes a repeated release skip this block.
        LiSessionRemovePrim(solid);
        solid = {};
    }
    if (primitive) {
        // Comes last, after the session solid made from it is gone.
        MwPrimitiveDestroy(primitive);
        primitive = {};
    }
}

}  // namespace ZemoGph
