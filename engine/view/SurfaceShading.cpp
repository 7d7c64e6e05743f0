// SurfaceShading.cpp - corner normals and the lights of a frame
// (SurfaceShading.h).
//
// Who calls it: the renderer, per part upload and per frame.
#include "SurfaceShading.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace zgrender {

using kitgeom::Vec3;

void cornerNormals(const kitgeom::Mesh& mesh, bool traced, std::vector<Vec3>& out) {
    constexpr double kDeg = 3.14159265358979323846 / 180.0;
    const std::size_t n = mesh.triangles.size(), nv = mesh.vertices.size();
    out.assign(n * 3, Vec3{});
    // Vertices by position, then the corners around each (CSR lists).
    std::unordered_map<Vec3, std::uint32_t, PositionHash, PositionEqual> byPosition;
    byPosition.reserve(nv);
    std::vector<std::uint32_t> id(nv);
    for (std::size_t i = 0; i < nv; ++i)
        id[i] = byPosition.try_emplace(mesh.vertices[i], static_cast<std::uint32_t>(byPosition.size())).first->second;
    std::vector<Vec3> face(n);
    std::vector<double> angle(n * 3, 0.0);
    std::vector<std::uint32_t> start(byPosition.size() + 1, 0);
    auto valid = [&](const kitgeom::Triangle& tri) { return tri[0] < nv && tri[1] < nv && tri[2] < nv; };
    for (std::size_t t = 0; t < n; ++t) {
        const kitgeom::Triangle& tri = mesh.triangles[t];
        if (!valid(tri)) continue;
        const Vec3 p[3] = {mesh.vertices[tri[0]], mesh.vertices[tri[1]], mesh.vertices[tri[2]]};
        face[t] = kitgeom::normalized(kitgeom::cross(p[1] - p[0], p[2] - p[0]));
        for (int k = 0; k < 3; ++k) {
            const Vec3 e1 = kitgeom::normalized(p[(k + 1) % 3] - p[k]), e2 = kitgeom::normalized(p[(k + 2) % 3] - p[k]);
            angle[t * 3 + static_cast<std::size_t>(k)] = std::acos(std::clamp(kitgeom::dot(e1, e2), -1.0, 1.0));
            ++start[id[tri[k]] + 1];
        }
    }
    for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
    std::vector<std::uint32_t> corners(start.back()), fill(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < n; ++t)
        if (valid(mesh.triangles[t]))
            for (int k = 0; k < 3; ++k)
                corners[fill[id[mesh.triangles[t][static_cast<std::size_t>(k)]]]++] = static_cast<std::uint32_t>(t * 3 + static_cast<std::size_t>(k));
    const double cosCrease = std::cos(kCreaseDegrees * kDeg), cosFlat = std::cos(kFlatDegrees * kDeg);
    const double flatAngle = kFlatAngleDegrees * kDeg;
    for (std::size_t t = 0; t < n; ++t) {
        const kitgeom::Triangle& tri = mesh.triangles[t];
        if (!valid(tri) || face[t] == Vec3{}) continue;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t v = id[tri[static_cast<std::size_t>(k)]];
            Vec3 sum;
            double flat = 0;
            for (std::uint32_t i = start[v]; i < start[v + 1]; ++i) {
                const Vec3& nf = face[corners[i] / 3];
                const double c = kitgeom::dot(nf, face[t]);
                if (c >= cosCrease) sum += nf * angle[corners[i]];
                if (c >= cosFlat) flat += angle[corners[i]];
            }
            const Vec3 s = kitgeom::normalized(sum);
            out[t * 3 + static_cast<std::size_t>(k)] = (traced && flat >= flatAngle) || s == Vec3{} ? face[t] : s;
        }
    }
}

Lights lightsFor(const Vec3& viewDirection, const Vec3& above) {
    const Vec3 front = -kitgeom::normalized(viewDirection);
    // The camera's right and up square to the line of sight; an up along the
    // line of sight gives way to world +Z, or +Y when that is along it too.
    Vec3 up = kitgeom::normalized(above);
    Vec3 right = kitgeom::cross(-front, up);
    if (kitgeom::length(right) < 1e-6) {
        up = std::abs(front.z) < 0.9 ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
        right = kitgeom::cross(-front, up);
    }
    right = kitgeom::normalized(right);
    Lights l;
    l.key = kitgeom::normalized(up * 2.2 + front * 1.0 - right * 0.7);
    l.fill = kitgeom::normalized(up * -0.4 + front * 0.8 + right * 0.1);
    l.ambientLevel = 0.45f;
    l.keyLevel = 0.55f;
    l.fillLevel = 0.4f;
    return l;
}

double shadeOf(const Lights& l, const Vec3& n) {
    const double s = l.ambientLevel + l.keyLevel * std::max(0.0, kitgeom::dot(n, l.key)) +
                     l.fillLevel * std::max(0.0, kitgeom::dot(n, l.fill));
    return std::min(s, 1.0);
}

}  // namespace zgrender
