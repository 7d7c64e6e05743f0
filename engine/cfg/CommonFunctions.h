// CommonFunctions.h - static helpers every part of the engine uses: option
// text splitting, hex colours, vector turns and moves, arc angles, kit
// primitive and transform movers, assembly walks, session-solid getters and
// setters, and the release of kit solids.
//
// Who calls it: every engine module (load time, each rebuild of a simulated
// object, every cycle for positions). Nothing here keeps state.
// Conventions: vectors and points are three doubles; angles passed in are
// degrees; bounds are the kit's six doubles (x min, x max, y min, y max,
// z min, z max). A null kit handle is allowed everywhere and makes the call do
// nothing (or answer the stated default).
#pragma once

#include "Kit.h"

#include <array>
#include <mutex>
#include <string>
#include <string_view>

namespace ZemoGph {

using Point3 = std::array<double, 3>;
using ViewLock = std::recursive_mutex;

class CommonFunctions {
public:
    static constexpr double kDegToRad = 0.017453292519943295;
    static constexpr double kRadToDeg = 57.29577951308232;
    static constexpr double kFullTurn = 6.283185307179586;

    // ---- text ----
    // Text before the first separator; `text` keeps what follows the
    // separator's first character. Without a separator: all of it, `text` empty.
    static std::string ExtractStringFromString(std::string& text, std::string_view separator);
    static std::string ExtractStringFromOptions(std::string& text);  // separator "/"
    // Text after the first "/", `text` keeps the part before it; without "/":
    // "" and `text` unchanged.
    static std::string ExtractOptionFromString(std::string& text);
    // RRGGBB (the last 6 characters of a longer text); any failure gives
    // 128, 128, 128.
    static void HexStringToRGB(std::string_view text, int& red, int& green, int& blue);

    // ---- vectors and points (changed in place) ----
    static void RotateVectorAroundX(Point3& v, double angle);
    static void RotateVectorAroundY(Point3& v, double angle);
    static void RotateVectorAroundZ(Point3& v, double angle);
    // Rodrigues rotation about the axis as given (not normalised).
    static void RotateVectorAroundAxis(Point3& v, const Point3& axis, double angle);
    static void Rotate3VectorsAround3Axes(Point3& u, Point3& v, Point3& w, const Point3& axisA, const Point3& axisB,
                                          const Point3& axisC, double angleA, double angleB, double angleC);
    static void RotateVectorsAroundXYZ(Point3& u, Point3& v, Point3& w, double angleX, double angleY, double angleZ);
    static void MoveDoublePointOnDoubleVector(Point3& p, const Point3& v, double distance);
    static void MoveDoublePointOnDoubleVectors(Point3& p, const Point3& u, const Point3& v, const Point3& w,
                                               double du, double dv, double dw);
    // Sweep of an arc in degrees: [0, 360) counter-clockwise, (-360, 0] clockwise.
    static double CalculateArcAngle(double sx, double sy, double ex, double ey, double cx, double cy,
                                    bool clockwise);

    // ---- primitives and transforms ----
    static void MoveSolid(ZemoKit::LtPrim solid, double x, double y, double z);
    static void MoveTransform(ZemoKit::LtTransform t, double x, double y, double z);
    static void RotateSolid(ZemoKit::LtPrim solid, double rx, double ry, double rz);
    static void RotateTransform(ZemoKit::LtTransform t, double rx, double ry, double rz);
    static void TranslateSolidCenterToZero(ZemoKit::LtPrim solid);
    static void TranslateSolidCenterToZero(ZemoKit::LtPrim solid, Point3& shift);
    static void TranslateSolidToParentCenter(ZemoKit::LtPrim solid, ZemoKit::LtAssembly assembly);
    static void TranslateTransformToParentCenter(ZemoKit::LtTransform t, ZemoKit::LtAssembly assembly);
    static void RotateSolidAsParent(ZemoKit::LtPrim solid, ZemoKit::LtAssembly assembly);
    static void RotateTransformAsParent(ZemoKit::LtTransform t, ZemoKit::LtAssembly assembly);
    static ZemoKit::LtPrim GetPrimFromSessionSolid(ZemoKit::LtSessionPrim solid);

    // ---- assemblies ----
    static void GetAssemblyCenter(ZemoKit::LtAssembly assembly, Point3& centre);
    static void AddAssemblyCenterToPosition(ZemoKit::LtAssembly assembly, Point3& position);
    static void AddAssemblyDummyCenterToPosition(ZemoKit::LtAssembly assembly, Point3& position);
    static void AddParentAssemblyCenterToPosition(ZemoKit::LtAssembly assembly, Point3& position,
                                                  bool useFirstRealSolid);
    static void AddNotEmptyParentAssemblyCenterToPosition(ZemoKit::LtAssembly assembly, Point3& position);
    static bool IsEmptyOrDummyOnlyAssembly(ZemoKit::LtAssembly assembly);
    static ZemoKit::LtSessionPrim GetDummyObjectFromAssembly(ZemoKit::LtAssembly assembly);
    static ZemoKit::LtSessionPrim GetFixtureSolidFromAssembly(ZemoKit::LtAssembly assembly);
    static ZemoKit::LtSessionPrim GetParentAssemblySessionSolid(ZemoKit::LtAssembly assembly);
    static ZemoKit::LtAssembly GetParentAssemblyOfSessionSolid(ZemoKit::LtSessionPrim solid);

    // ---- session solids ----
    static bool GetSessionSolidAxes(ZemoKit::LtSessionPrim solid, Point3& x, Point3& y, Point3& z);
    static bool GetSessionSolidAxesAndPosition(ZemoKit::LtSessionPrim solid, Point3& x, Point3& y, Point3& z,
                                               Point3& p);
    static bool GetSessionSolidPosition(ZemoKit::LtSessionPrim solid, double& x, double& y, double& z);
    static void GetSessionSolidBounds(ZemoKit::LtSessionPrim solid, ZemoKit::LtBounds& bounds);
    // Each coordinate (max + min) * 0.5 held in single precision.
    static void GetSessionSolidBoundsCenter(ZemoKit::LtSessionPrim solid, std::array<float, 3>& centre);
    static void GetSessionSolidBoundsCenter(ZemoKit::LtSessionPrim solid, Point3& centre);
    static double GetSessionSolidBoundsVolume(ZemoKit::LtSessionPrim solid);
    static void SetSessionPrimePassiveMode(ZemoKit::LtSessionPrim solid, bool passive);
    static void SetSoftClashTollerance(ZemoKit::LtSessionPrim solid, double tolerance);

    // Removes the solid from its assembly and its session: a tool is deselected,
    // any other solid disabled (under the lock); its record is freed and it
    // leaves every other record's clash list; the caller's handle becomes null.
    // The first form also destroys the solid's primitive.
    static void ReleaseGraphicSolid(ViewLock& lock, ZemoKit::LtSessionPrim& solid, ZemoKit::LtAssembly assembly);
    static void ReleaseGraphicSolid(ViewLock& lock, ZemoKit::LtSessionPrim& solid, ZemoKit::LtPrim& primitive,
                                    ZemoKit::LtAssembly assembly);
};

}  // namespace ZemoGph
