// SurfaceShading.h - how the renderer lights a surface: the normal of every
// triangle corner (smooth where the surface is curved, the face's own where
// it is flat or folds) and the three lights of a frame (a key light from
// above and in front, a fill light, ambient), taken from the camera.
//
// Who calls it: the renderer (engine/render/GlRenderer.cpp): the corner
// normals once per part upload (a part's mesh never changes in place), the
// lights once per frame. Plain C++, no OpenGL.
// Never: let a flat face take a normal other than its own (a large flat
// triangle would show a gradient), or leave a corner without a unit normal
// when its face has one.
#pragma once

#include "KitGeomTypes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zgrender {

// Vertices meet by position (bit for bit), also across the pieces a mesh was
// appended from.
struct PositionHash {
    std::size_t operator()(const kitgeom::Vec3& v) const {
        std::uint64_t h = 1469598103934665603ull;
        for (double c : {v.x, v.y, v.z}) {
            std::uint64_t b;
            std::memcpy(&b, &c, sizeof b);
            h = (h ^ b) * 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};
struct PositionEqual {
    bool operator()(const kitgeom::Vec3& a, const kitgeom::Vec3& b) const {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }
};

// The normal of a corner of face f at vertex v is the mean of the normals of
// the faces around v that lie within kCreaseDegrees of f's, each weighted by
// its angle at v times its area: a fold sharper than that keeps its edge, a
// surface made of facets less than that apart is drawn smooth (the angles
// make a plane count the same however it is cut into triangles), and a
// large flat triangle keeps its own normal to its corners (the small facets
// along the border of a flat face, where a surface traced from a field
// meets an edge, move it by their share of the area only), so a flat face
// is lit evenly.
inline constexpr double kCreaseDegrees = 35;

// One unit normal per triangle corner, out[3 t + k] for corner k of triangle
// t; the zero vector for a degenerate triangle.
void cornerNormals(const kitgeom::Mesh& mesh, std::vector<kitgeom::Vec3>& out);

// The lights of a frame, in world directions (unit, towards the light):
//  1. key: from above (the camera's up as the view gives it: world +Z for
//     a machine), in front (towards the eye) and from the left, so that a
//     horizontal face is lit at least as well as a vertical one in the
//     views a machine is looked at in, and the two vertical faces of an iso
//     view differ;
//  2. fill: from below, the right and in front, as strong, so a face turned
//     from the key is not lost;
//  3. ambient, a little over half the colour.
// A face turned to the eye (in a top, front or side view) is lit at full
// colour; a face's colour is its material colour times
// ambient + key * max(0, n.key) + fill * max(0, n.fill), at most 1.
struct Lights {
    kitgeom::Vec3 key, fill;
    float ambientLevel = 0, keyLevel = 0, fillLevel = 0;
};
// viewDirection: unit, world, from the eye into the scene; above: the
// camera's up as the view gives it (need not be square to the line of sight).
Lights lightsFor(const kitgeom::Vec3& viewDirection, const kitgeom::Vec3& above);
// The shade factor of a face with unit normal n turned to the eye (the
// renderer's shader computes the same).
double shadeOf(const Lights& l, const kitgeom::Vec3& n);

}  // namespace zgrender
