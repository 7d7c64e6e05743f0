// KitGeomTree.h - an AABB tree over a mesh's triangles and the queries the kit
// needs of posed meshes: pair clash (intersection, or distance below a soft
// tolerance), picking (nearest ray hit) and point containment.
//
// Who calls it: the kit's system layer; pair clash and picking run every
// simulation cycle for the pairs of solids that may touch, so a query never
// allocates per triangle and visits only the nodes whose boxes can touch.
// The tree holds a pointer to its mesh: the mesh must outlive the tree and
// must not change while the tree is used (rebuild after a change; no refit).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "KitGeomTypes.h"

namespace kitgeom {

class MeshTree {
public:
    MeshTree() = default;
    explicit MeshTree(const Mesh& mesh) { build(mesh); }
    void build(const Mesh& mesh);

    const Mesh* mesh() const { return mesh_; }
    Aabb bounds() const { return nodes_.empty() ? Aabb{} : nodes_[0].box; }
    bool empty() const { return nodes_.empty(); }
    // The mesh was closed when the tree was built (containment is only asked
    // of closed meshes).
    bool closed() const { return closed_; }

    struct Node {
        Aabb box;
        std::uint32_t first = 0;  // leaf: first index into order(); inner: left child node
        std::uint32_t count = 0;  // leaf: number of triangles (> 0); inner: 0
        std::uint32_t right = 0;  // inner: right child node
    };
    const std::vector<Node>& nodes() const { return nodes_; }
    const std::vector<std::uint32_t>& order() const { return order_; }

private:
    const Mesh* mesh_ = nullptr;
    bool closed_ = false;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> order_;  // triangle indices, grouped by leaf
};

// A mesh with its pose (local -> world).
struct PosedTree {
    const MeshTree* tree = nullptr;
    Transform pose;
};

struct ClashResult {
    bool clash = false;
    // The pair of triangles that first showed the clash (when clash came from
    // the surfaces; both -1 when one solid lies wholly inside the other).
    std::int64_t triangleA = -1;
    std::int64_t triangleB = -1;
};

// True when the two posed solids touch, intersect, or lie one inside the
// other; with tolerance > 0 also when they are closer than tolerance. Touching
// within 1e-9 counts as touching.
ClashResult pairClash(const PosedTree& a, const PosedTree& b, double tolerance = 0);

// Smallest distance between the two posed surfaces, searched only up to
// maxDistance (answers nullopt when they are farther apart; 0 when they cross).
std::optional<double> surfaceDistance(const PosedTree& a, const PosedTree& b, double maxDistance);

struct PickHit {
    double distance = 0;        // world distance from the ray origin to the hit
    std::uint32_t triangle = 0;
    Vec3 point;                 // world
    std::uint32_t nearestVertex = 0;  // the hit triangle's corner nearest the hit point
    double vertexDistance = 0;        // world distance from the hit point to that corner
};

// Nearest hit of the ray origin + s * unit(direction), s in [0, maxDistance],
// against the posed mesh (both faces of a triangle count).
std::optional<PickHit> pickRay(const PosedTree& target, const Vec3& origin, const Vec3& direction,
                               double maxDistance = std::numeric_limits<double>::infinity());

// True when the world point lies inside the posed closed mesh (ray parity,
// voted over three directions).
bool containsPoint(const PosedTree& target, const Vec3& point);

// Triangle-level primitives (world coordinates), exposed for tests and for the
// stock model.
bool trianglesIntersect(const Vec3& a0, const Vec3& a1, const Vec3& a2, const Vec3& b0, const Vec3& b1,
                        const Vec3& b2);
double triangleDistance(const Vec3& a0, const Vec3& a1, const Vec3& a2, const Vec3& b0, const Vec3& b1,
                        const Vec3& b2);
// Ray parameter s >= 0 of the hit on triangle (p0, p1, p2), nullopt for none.
std::optional<double> rayTriangle(const Vec3& origin, const Vec3& dir, const Vec3& p0, const Vec3& p1,
                                  const Vec3& p2);

}  // namespace kitgeom
