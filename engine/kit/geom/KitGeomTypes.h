// KitGeomTypes.h - the value types of the geometry core of the simulation kit:
// points and vectors, 3x3 matrices, affine transforms, axis-aligned boxes,
// indexed triangle meshes and the status codes every geometry call answers.
//
// Who calls it: the kit's system layer (engine/kit/), the stock model and the
// engine's renderer, on every cycle (transforms, bounds) and at load time
// (meshes). Everything here is a plain value: no handles, no global state, no
// OpenGL, nothing that throws on bad input.
//
// Conventions (all of the geometry core):
//  1. Lengths are millimetres, angles passed in are degrees.
//  2. A Transform maps local coordinates to world coordinates:
//     world = linear * local + translation.
//  3. Every operation applied to an existing transform acts AFTER the earlier
//     ones and in the world frame: T' = Op * T. So translate(-c), rotate(R),
//     translate(+c) turns an object about the point c.
//  4. A mesh is closed when every undirected edge has exactly two triangles,
//     and consistent when those two triangles run the edge in opposite
//     directions. Primitives are closed, consistent and outward oriented
//     (counter-clockwise seen from outside, so volume() > 0).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kitgeom {

// Status of every geometry call that can fail; 0 is success.
enum class GeomStatus : std::uint32_t {
    Ok = 0,
    BadArgument = 1,   // size 0, negative, NaN or infinite; null input
    Truncated = 2,     // the data ends before what its header announces
    BadCount = 3,      // a count disagrees with the data size, or is too large
    BadNumber = 4,     // a coordinate that is not a finite number
    BadSyntax = 5,     // text that does not follow the format
    BadMagic = 6,      // not a file of this kind
    BadVersion = 7,    // a layout version we cannot read
    BadChecksum = 8,   // the stored checksum does not match the content
    IoError = 9,       // the file could not be opened, read or written
    NotClosed = 10,    // the operation needs a closed mesh
    Degenerate = 11,   // the result would have no volume or no triangles
    Failed = 12,       // the operation could not complete (e.g. a repair)
};

// Text of a status, for logs and test messages.
const char* geomStatusText(GeomStatus s);

struct Vec3 {
    double x = 0, y = 0, z = 0;

    constexpr Vec3() = default;
    constexpr Vec3(double ax, double ay, double az) : x(ax), y(ay), z(az) {}

    constexpr double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    double& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }

    constexpr Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vec3 operator-() const { return {-x, -y, -z}; }
    constexpr Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
    constexpr Vec3 operator/(double s) const { return {x / s, y / s, z / s}; }
    Vec3& operator+=(const Vec3& o) { x += o.x; y += o.y; z += o.z; return *this; }
    Vec3& operator-=(const Vec3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    Vec3& operator*=(double s) { x *= s; y *= s; z *= s; return *this; }
    constexpr bool operator==(const Vec3& o) const = default;
};

constexpr Vec3 operator*(double s, const Vec3& v) { return v * s; }
constexpr double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
constexpr Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double length(const Vec3& v) { return std::sqrt(dot(v, v)); }
constexpr double lengthSq(const Vec3& v) { return dot(v, v); }
// Unit vector along v; the zero vector stays zero.
inline Vec3 normalized(const Vec3& v) {
    double l = length(v);
    return l > 0 ? v / l : Vec3{};
}
inline bool isFinite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
// Component-wise minimum / maximum (a NaN in b is ignored).
inline Vec3 vmin(const Vec3& a, const Vec3& b) {
    return {b.x < a.x ? b.x : a.x, b.y < a.y ? b.y : a.y, b.z < a.z ? b.z : a.z};
}
inline Vec3 vmax(const Vec3& a, const Vec3& b) {
    return {b.x > a.x ? b.x : a.x, b.y > a.y ? b.y : a.y, b.z > a.z ? b.z : a.z};
}

// Row-major 3x3 matrix: m[row][col]; applied to column vectors.
struct Mat3 {
    std::array<std::array<double, 3>, 3> m{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

    static Mat3 identity() { return {}; }
    // The matrix whose columns are the three vectors (a local frame's axes).
    static Mat3 fromColumns(const Vec3& c0, const Vec3& c1, const Vec3& c2);
    // Rotation by angleDeg about the axis through the origin (right hand rule);
    // the axis is normalised; a zero axis gives the identity.
    static Mat3 rotationDeg(const Vec3& axis, double angleDeg);

    Vec3 column(int c) const { return {m[0][c], m[1][c], m[2][c]}; }
    Vec3 operator*(const Vec3& v) const {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
                m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }
    Mat3 operator*(const Mat3& o) const;
    Mat3 transposed() const;
    double determinant() const;
    // Inverse; a singular matrix gives the identity and ok = false.
    Mat3 inverse(bool* ok = nullptr) const;
    bool operator==(const Mat3& o) const = default;
};

// Affine transform local -> world (rule 2). Kit transforms are rigid (rotations
// and translations); affine ones are carried but distances (clash tolerance)
// are measured in the frame of the first mesh of a query.
struct Transform {
    Mat3 linear;
    Vec3 translation;

    static Transform identity() { return {}; }
    static Transform translationOf(const Vec3& t) { Transform r; r.translation = t; return r; }
    static Transform rotationOf(const Mat3& r) { Transform x; x.linear = r; return x; }

    Vec3 applyPoint(const Vec3& p) const { return linear * p + translation; }
    Vec3 applyVector(const Vec3& v) const { return linear * v; }

    // Composition: (a * b) applies b first, then a.
    Transform operator*(const Transform& b) const {
        Transform r;
        r.linear = linear * b.linear;
        r.translation = linear * b.translation + translation;
        return r;
    }
    Transform inverse() const;

    // Rule 3: each adds an operation after the existing ones, in the world frame.
    Transform& translate(const Vec3& d) { translation += d; return *this; }
    // Rotation about an axis through the world origin by degrees.
    Transform& rotateAxisDeg(const Vec3& axis, double angleDeg);
    // Rotation by the matrix whose columns are X, Y, Z (a frame's axes).
    Transform& rotateMatrix(const Vec3& xAxis, const Vec3& yAxis, const Vec3& zAxis);
    Transform& rotate(const Mat3& r);

    bool isRigid(double tol = 1e-9) const;
    bool operator==(const Transform& o) const = default;
};

// Axis-aligned box; a new box is empty (min > max) and extend() fills it.
struct Aabb {
    Vec3 min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity()};
    Vec3 max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity()};

    static Aabb of(const Vec3& lo, const Vec3& hi) { Aabb b; b.min = lo; b.max = hi; return b; }
    bool empty() const { return !(min.x <= max.x && min.y <= max.y && min.z <= max.z); }
    void extend(const Vec3& p) { min = vmin(min, p); max = vmax(max, p); }
    void extend(const Aabb& b) { if (!b.empty()) { extend(b.min); extend(b.max); } }
    Aabb united(const Aabb& b) const { Aabb r = *this; r.extend(b); return r; }
    Vec3 center() const { return (min + max) * 0.5; }
    Vec3 size() const { return empty() ? Vec3{} : max - min; }
    double volume() const { Vec3 s = size(); return s.x * s.y * s.z; }
    bool contains(const Vec3& p) const {
        return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y && p.z >= min.z && p.z <= max.z;
    }
    // True when the boxes overlap or are within gap of each other.
    bool overlaps(const Aabb& b, double gap = 0) const {
        return !empty() && !b.empty() && min.x <= b.max.x + gap && b.min.x <= max.x + gap &&
               min.y <= b.max.y + gap && b.min.y <= max.y + gap && min.z <= b.max.z + gap &&
               b.min.z <= max.z + gap;
    }
    // Bounds of this box's eight corners under t (an empty box stays empty).
    Aabb transformed(const Transform& t) const;
    // The kit's six-double order: x min, x max, y min, y max, z min, z max.
    std::array<double, 6> toKitOrder() const { return {min.x, max.x, min.y, max.y, min.z, max.z}; }
    static Aabb fromKitOrder(const std::array<double, 6>& b) { return of({b[0], b[2], b[4]}, {b[1], b[3], b[5]}); }
};

using Triangle = std::array<std::uint32_t, 3>;

// Indexed triangle mesh. Invariant: every index < vertices.size().
struct Mesh {
    std::vector<Vec3> vertices;
    std::vector<Triangle> triangles;

    bool empty() const { return triangles.empty(); }
    Aabb bounds() const;
    // Signed volume by the divergence theorem; > 0 for a closed, outward mesh.
    double volume() const;
    double area() const;
    // Every undirected edge is used by exactly two triangles.
    bool isClosed() const;
    // Every edge used by two triangles is run in opposite directions by them
    // (no edge is run twice the same way).
    bool isConsistent() const;
    // Indices in range, coordinates finite.
    bool isValid() const;
    Vec3 triangleNormal(std::size_t t) const;  // unit, zero for a degenerate one
    void transform(const Transform& t);          // in place; flips winding when det < 0
    void append(const Mesh& other);
    void flipAll();
};

}  // namespace kitgeom
