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

void cornerNormals(const kitgeom::Mesh& mesh, std::vector<Vec3>& out) {
    const std::size_t n = mesh.triangles.size(), nv = mesh.vertices.size();
    out.assign(n * 3, Vec3{});
    // Vertices by position, then the corners around each (CSR lists).
    std::unordered_map<Vec3, std::uint32_t, PositionHash, PositionEqual> byPosition;
    byPosition.reserve(nv);
    std::vector<std::uint32_t> id(nv);
    for (std::size_t i = 0; i < nv; ++i)
        id[i] = byPosition.try_emplace(mesh.vertices[i], static_cast<std::uint32_t>(byPosition.size())).first->second;
    auto valid = [&](const kitgeom::Triangle& tri) { return tri[0] < nv && tri[1] < nv && tri[2] < nv; };
    std::vector<Vec3> area(n), unit(n);  // area-weighted and unit face normals
    std::vector<double> angle(n * 3, 0.0);  // at each corner
    std::vector<std::uint32_t> start(byPosition.size() + 1, 0);
    for (std::size_t t = 0; t < n; ++t) {
        const kitgeom::Triangle& tri = mesh.triangles[t];
        if (!valid(tri)) continue;
        const Vec3 p[3] = {mesh.vertices[tri[0]], mesh.vertices[tri[1]], mesh.vertices[tri[2]]};
        area[t] = kitgeom::cross(p[1] - p[0], p[2] - p[0]);
        unit[t] = kitgeom::normalized(area[t]);
        for (std::size_t k = 0; k < 3; ++k) {
            const Vec3 e1 = kitgeom::normalized(p[(k + 1) % 3] - p[k]), e2 = kitgeom::normalized(p[(k + 2) % 3] - p[k]);
            angle[t * 3 + k] = std::acos(std::clamp(kitgeom::dot(e1, e2), -1.0, 1.0));
            ++start[id[tri[k]] + 1];
        }
    }
    for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
    std::vector<std::uint32_t> corners(start.back()), fill(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < n; ++t)
        if (valid(mesh.triangles[t]))
            for (std::size_t k = 0; k < 3; ++k)
                corners[fill[id[mesh.triangles[t][k]]]++] = static_cast<std::uint32_t>(t * 3 + k);
    const double cosCrease = std::cos(kCreaseDegrees * 3.14159265358979323846 / 180.0);
    for (std::size_t t = 0; t < n; ++t) {
        const kitgeom::Triangle& tri = mesh.triangles[t];
        if (!valid(tri) || unit[t] == Vec3{}) continue;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint32_t v = id[tri[k]];
            Vec3 sum;
            for (std::uint32_t i = start[v]; i < start[v + 1]; ++i) {
                const std::uint32_t f = corners[i] / 3;
                if (kitgeom::dot(unit[f], unit[t]) >= cosCrease) sum += area[f] * angle[corners[i]];
            }
            const Vec3 s = kitgeom::normalized(sum);
            out[t * 3 + k] = s == Vec3{} ? unit[t] : s;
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
    l.key = kitgeom::normalized(up * 0.74 + front * 0.45 - right * 0.5);
    l.fill = kitgeom::normalized(up * -0.56 + front * 0.27 + right * 0.36);
    l.ambientLevel = 0.55f;
    l.keyLevel = 0.56f;
    l.fillLevel = 0.56f;
    return l;
}

double shadeOf(const Lights& l, const Vec3& n) {
    const double s = l.ambientLevel + l.keyLevel * std::max(0.0, kitgeom::dot(n, l.key)) +
                     l.fillLevel * std::max(0.0, kitgeom::dot(n, l.fill));
    return std::min(s, 1.0);
}

}  // namespace zgrender
