// KitGeomTypes.cpp - matrices, transforms, boxes and the basic mesh measures
// (bounds, volume, closedness, consistency) of the geometry core.
//
// Who calls it: every part of the kit; transforms and bounds every cycle,
// mesh measures at load and clean time. Never allocates in the transform and
// box code; the edge checks sort one key per edge (O(n log n)).
#include "KitGeomTypes.h"

#include <algorithm>

namespace kitgeom {

// Does the matrix, transform, box and mesh arithmetic behind the geometry types. Transform builds
// on Mat3: its rotations multiply from the left, its inverse goes through the matrix inverse, and
// a box or mesh is moved by applying a Transform. The mesh measures read the triangle list.
// Volume, area and normals index the vertices unchecked, so isValid() has to hold first, while the
// edge checks compare indices alone and ignore positions. No state is kept between calls.
const char* geomStatusText(GeomStatus s) {
    switch (s) {
        case GeomStatus::Ok: return "ok";
        case GeomStatus::BadArgument: return "bad argument";
        case GeomStatus::Truncated: return "data truncated";
        case GeomStatus::BadCount: return "count does not match the data";
        case GeomStatus::BadNumber: return "coordinate is not a finite number";
        case GeomStatus::BadSyntax: return "syntax error";
        case GeomStatus::BadMagic: return "not a file of this kind";
        case GeomStatus::BadVersion: return "unsupported layout version";
        case GeomStatus::BadChecksum: return "checksum mismatch";
        case GeomStatus::IoError: return "file cannot be opened, read or written";
        case GeomStatus::NotClosed: return "mesh is not closed";
        case GeomStatus::Degenerate: return "result has no volume";
        case GeomStatus::Failed: return "operation failed";
    }
    // Reached by a number cast to GeomStatus that matches no enumerator.
    return "unknown status";
}

// ------------------------------------------------------------------ Mat3 ----

Mat3 Mat3::fromColumns(const Vec3& c0, const Vec3& c1, const Vec3& c2) {
    Mat3 r;
    for (int i = 0; i < 3; ++i) {
        r.m[i][0] = c0[i];
        r.m[i][1] = c1[i];
        r.m[i][2] = c2[i];
    }
    return r;
}

Mat3 Mat3::rotationDeg(const Vec3& axis, double angleDeg) {
    Vec3 a = normalized(axis);
    // An axis with a NaN component also ends here, because normalized() turns it into the zero
    // vector.
    if (lengthSq(a) == 0 || !std::isfinite(angleDeg)) return {};
    const double rad = angleDeg * 0.017453292519943295;
    const double c = std::cos(rad), s = std::sin(rad), t = 1 - c;
    Mat3 r;
    // Rodrigues' formula. For axis Z and 90 degrees, c = 0, s = 1 and t = 1, so the first column
    // becomes (0, 1, 0): X turns onto Y.
    r.m = {{{t * a.x * a.x + c, t * a.x * a.y - s * a.z, t * a.x * a.z + s * a.y},
            {t * a.x * a.y + s * a.z, t * a.y * a.y + c, t * a.y * a.z - s * a.x},
            {t * a.x * a.z - s * a.y, t * a.y * a.z + s * a.x, t * a.z * a.z + c}}};
    return r;
}

Mat3 Mat3::operator*(const Mat3& o) const {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = m[i][0] * o.m[0][j] + m[i][1] * o.m[1][j] + m[i][2] * o.m[2][j];
    return r;
}

Mat3 Mat3::transposed() const {
    Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = m[j][i];
    return r;
}

double Mat3::determinant() const {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Mat3 Mat3::inverse(bool* ok) const {
    const double d = determinant();
    // Only an exact zero counts as singular; a tiny determinant still divides. A caller that
    // passes no ok cannot tell this fallback from a true identity.
    if (d == 0 || !std::isfinite(d)) {
        if (ok) *ok = false;
        return {};
    }
    Mat3 r;
    // Adjugate over determinant: entry [i][j] takes the cofactor of [j][i], hence the swapped
    // indices. For diag(2, 4, 5), d = 40 and this entry is 20 / 40 = 0.5.
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / d;
    r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / d;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / d;
    r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / d;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / d;
    r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / d;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / d;
    r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / d;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / d;
    if (ok) *ok = true;
    return r;
}

// ------------------------------------------------------------- Transform ----

Transform Transform::inverse() const {
    Transform r;
    r.linear = linear.inverse();
    // Solves world = L * p + t for p, giving L^-1 * world - L^-1 * t. With a singular linear part,
    // L^-1 is the identity and the result only shifts by -t.
    r.translation = -(r.linear * translation);
    return r;
}

Transform& Transform::rotate(const Mat3& r) {
    linear = r * linear;
    // The offset turns too, since the rotation is about the world origin: 90 degrees about Z takes
    // translation (10, 0, 0) to (0, 10, 0).
    translation = r * translation;
    return *this;
}

Transform& Transform::rotateAxisDeg(const Vec3& axis, double angleDeg) {
    return rotate(Mat3::rotationDeg(axis, angleDeg));
}

Transform& Transform::rotateMatrix(const Vec3& xAxis, const Vec3& yAxis, const Vec3& zAxis) {
    return rotate(Mat3::fromColumns(xAxis, yAxis, zAxis));
}

bool Transform::isRigid(double tol) const {
    // The product holds the dot products of the columns, so it is the identity exactly when they
    // are unit length and perpendicular. The tolerance applies to these products: a scale of 1 + e
    // shows up as about 2e.
    Mat3 p = linear.transposed() * linear;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(p.m[i][j] - (i == j ? 1.0 : 0.0)) > tol) return false;
    // Mirrors such as diag(1, 1, -1) pass the loop and are rejected here, as are NaN entries,
    // whose comparisons above are all false.
    return linear.determinant() > 0;
}

// ------------------------------------------------------------------ Aabb ----

Aabb Aabb::transformed(const Transform& t) const {
    // Without this, the centre of an empty box would be infinity minus infinity, a NaN.
    if (empty()) return {};
    // Centre/extent form: the new half-size is |linear| * half-size.
    const Vec3 c = t.applyPoint(center());
    const Vec3 h = (max - min) * 0.5;
    Vec3 e;
    for (int i = 0; i < 3; ++i)
        e[i] = std::fabs(t.linear.m[i][0]) * h.x + std::fabs(t.linear.m[i][1]) * h.y +
               std::fabs(t.linear.m[i][2]) * h.z;
    // Half-size (2, 1, 1) turned 45 degrees about Z gives e.x = 0.707 * 2 + 0.707 * 1 = 2.12. The
    // result encloses the turned box, so repeated turns can make it grow.
    return of(c - e, c + e);
}

// ------------------------------------------------------------------ Mesh ----

Aabb Mesh::bounds() const {
    // Vertices that no triangle uses don't count, and out-of-range indices are skipped. Without
    // triangles the box stays empty.
    Aabb b;
    for (const Triangle& t : triangles)
        for (std::uint32_t i : t)
            if (i < vertices.size()) b.extend(vertices[i]);
    return b;
}

double Mesh::volume() const {
    // Sums six times the signed volume of the tetrahedron from the origin to each triangle. On a
    // closed, consistent mesh the parts outside cancel, so the origin may lie anywhere.
    double v = 0;
    for (const Triangle& t : triangles) v += dot(vertices[t[0]], cross(vertices[t[1]], vertices[t[2]]));
    return v / 6.0;
}

double Mesh::area() const {
    double a = 0;
    for (const Triangle& t : triangles)
        a += length(cross(vertices[t[1]] - vertices[t[0]], vertices[t[2]] - vertices[t[0]]));
    return a * 0.5;
}

namespace {

// Directed edge key: (from << 32) | to.
std::vector<std::uint64_t> directedEdges(const Mesh& m) {
    std::vector<std::uint64_t> e;
    e.reserve(m.triangles.size() * 3);
    for (const Triangle& t : m.triangles)
        for (int k = 0; k < 3; ++k) e.push_back((std::uint64_t{t[k]} << 32) | t[(k + 1) % 3]);
    return e;
}

}  // namespace

bool Mesh::isClosed() const {
    if (triangles.empty()) return false;
    std::vector<std::uint64_t> e;
    e.reserve(triangles.size() * 3);
    for (const Triangle& t : triangles)
        for (int k = 0; k < 3; ++k) {
            std::uint64_t a = t[k], b = t[(k + 1) % 3];
            // Smaller index first, so 3->7 and 7->3 give the same key.
            if (a > b) std::swap(a, b);
            e.push_back((a << 32) | b);
        }
    std::sort(e.begin(), e.end());
    for (std::size_t i = 0; i < e.size();) {
        std::size_t j = i;
        while (j < e.size() && e[j] == e[i]) ++j;
        // After sorting, equal keys form one run per edge. A run of 1 is an open border, 3 or more
        // a branching edge. Coincident vertices with different indices don't match, so an unwelded
        // mesh is not closed.
        if (j - i != 2) return false;
        i = j;
    }
    return true;
}

bool Mesh::isConsistent() const {
    std::vector<std::uint64_t> e = directedEdges(*this);
    std::sort(e.begin(), e.end());
    // An open mesh can pass, and so does an empty one. An edge with three triangles fails, as two
    // of them must share a direction.
    return std::adjacent_find(e.begin(), e.end()) == e.end();
}

bool Mesh::isValid() const {
    for (const Vec3& v : vertices)
        if (!isFinite(v)) return false;
    for (const Triangle& t : triangles)
        for (std::uint32_t i : t)
            if (i >= vertices.size()) return false;
    return true;
}

Vec3 Mesh::triangleNormal(std::size_t t) const {
    const Triangle& tr = triangles[t];
    return normalized(cross(vertices[tr[1]] - vertices[tr[0]], vertices[tr[2]] - vertices[tr[0]]));
}

void Mesh::transform(const Transform& t) {
    for (Vec3& v : vertices) v = t.applyPoint(v);
    // A mirror reverses the winding seen from outside; flipping back keeps normals outward and the
    // sign of volume().
    if (t.linear.determinant() < 0) flipAll();
}

void Mesh::append(const Mesh& other) {
    // Taken before the insert: with 8 vertices here, the other mesh's triangle {0, 1, 2} becomes
    // {8, 9, 10}. The combined vertex count must fit 32 bits.
    const auto base = static_cast<std::uint32_t>(vertices.size());
    vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
    for (const Triangle& t : other.triangles) triangles.push_back({t[0] + base, t[1] + base, t[2] + base});
}

void Mesh::flipAll() {
    // Swapping two corners reverses all three edges, which negates normals and volume(); a second
    // call restores the mesh.
    for (Triangle& t : triangles) std::swap(t[1], t[2]);
}

}  // namespace kitgeom
