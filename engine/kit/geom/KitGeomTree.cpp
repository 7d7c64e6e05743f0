// KitGeomTree.cpp - AABB tree over a mesh and its queries: pair clash with a
// soft tolerance, surface distance, ray picking, point containment and the
// self-intersection count of the cleaning helpers.
//
// Who calls it: the kit's clash and pick calls every simulation cycle, the
// cleaning calls at load time. Queries use a small fixed stack of node pairs
// (no allocation per triangle) and visit only nodes whose boxes can touch.
// Triangle tests are exact up to kTouch: surfaces closer than that touch.
#include <algorithm>
#include <cmath>

#include "KitGeomBuild.h"
#include "KitGeomTree.h"

namespace kitgeom {

namespace {

// Nodes with more triangles than this are split in build.
constexpr std::uint32_t kLeafSize = 4;
// An absolute length in the units of the mesh, so it does not grow or shrink with model size.
constexpr double kTouch = 1e-9;

struct Tri {
    Vec3 a, b, c;
};

Tri triOf(const Mesh& m, std::uint32_t t) {
    const Triangle& x = m.triangles[t];
    return {m.vertices[x[0]], m.vertices[x[1]], m.vertices[x[2]]};
}
// Poses the corners on the fly, so a tree can be tested under any pose without being rebuilt.
Tri triOf(const Mesh& m, std::uint32_t t, const Transform& x) {
    const Tri r = triOf(m, t);
    return {x.applyPoint(r.a), x.applyPoint(r.b), x.applyPoint(r.c)};
}

// 2D helpers on the plane dropped along axis `drop`.
struct P2 {
    double x, y;
};
// The axis pairs are cyclic (yz, zx, xy), so the winding seen in 2D has the same sign as the
// normal's component along the dropped axis.
P2 proj(const Vec3& v, int drop) {
    return drop == 0 ? P2{v.y, v.z} : (drop == 1 ? P2{v.z, v.x} : P2{v.x, v.y});
}
// Twice the signed area of abc, positive when counter-clockwise. The result is an area, which is
// why callers scale their length tolerance before comparing.
double orient(P2 a, P2 b, P2 c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }
bool onSegment(P2 a, P2 b, P2 p, double eps) {
    return std::min(a.x, b.x) - eps <= p.x && p.x <= std::max(a.x, b.x) + eps && std::min(a.y, b.y) - eps <= p.y &&
           p.y <= std::max(a.y, b.y) + eps;
}
bool segmentsCross2(P2 p, P2 q, P2 a, P2 b, double eps) {
    const double d1 = orient(a, b, p), d2 = orient(a, b, q), d3 = orient(p, q, a), d4 = orient(p, q, b);
    // A proper crossing needs the ends of each segment clearly on opposite sides of the other. The
    // four tests below pick up ends that lie on the other segment, including collinear overlap.
    if (((d1 > eps && d2 < -eps) || (d1 < -eps && d2 > eps)) && ((d3 > eps && d4 < -eps) || (d3 < -eps && d4 > eps)))
        return true;
    if (std::fabs(d1) <= eps && onSegment(a, b, p, eps)) return true;
    if (std::fabs(d2) <= eps && onSegment(a, b, q, eps)) return true;
    if (std::fabs(d3) <= eps && onSegment(p, q, a, eps)) return true;
    if (std::fabs(d4) <= eps && onSegment(p, q, b, eps)) return true;
    return false;
}
bool inTri2(P2 a, P2 b, P2 c, P2 p, double eps) {
    double o = orient(a, b, c);
    // Swapping two corners makes the triangle counter-clockwise, so one sign test serves both
    // windings.
    if (o < 0) std::swap(b, c);
    return orient(a, b, p) >= -eps && orient(b, c, p) >= -eps && orient(c, a, p) >= -eps;
}

// Dropping the axis with the largest normal component keeps the projected triangle as large as
// possible; it cannot collapse to a line unless the triangle itself does. Ties go to the earlier
// axis.
int dominantAxis(const Vec3& n) {
    const double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    return ax >= ay && ax >= az ? 0 : (ay >= az ? 1 : 2);
}

// Closed segment p-q against closed triangle t (touching counts).
bool segmentTouchesTriangle(const Vec3& p, const Vec3& q, const Tri& t) {
    const Vec3 nRaw = cross(t.b - t.a, t.c - t.a);
    const double nl = length(nRaw);
    if (!(nl > 0)) return false;  // degenerate triangle: its edges are tested from the other side
    const Vec3 n = nRaw / nl;
    // Signed distances of both ends from the triangle's plane. If both are beyond kTouch on the
    // same side, the segment cannot reach it.
    const double dp = dot(n, p - t.a), dq = dot(n, q - t.a);
    if ((dp > kTouch && dq > kTouch) || (dp < -kTouch && dq < -kTouch)) return false;
    const int drop = dominantAxis(n);
    const P2 a = proj(t.a, drop), b = proj(t.b, drop), c = proj(t.c, drop);
    // 2D tolerance: kTouch in length times the triangle's scale in area units.
    const double scale = std::max({length(t.b - t.a), length(t.c - t.a), length(p - q), 1e-30});
    const double eps2 = kTouch * scale;
    // A segment lying in the plane has no single crossing point, so the test moves to 2D: either
    // end inside the triangle, or the segment crossing one of its edges.
    if (std::fabs(dp) <= kTouch && std::fabs(dq) <= kTouch) {
        const P2 p2 = proj(p, drop), q2 = proj(q, drop);
        return inTri2(a, b, c, p2, eps2) || inTri2(a, b, c, q2, eps2) || segmentsCross2(p2, q2, a, b, eps2) ||
               segmentsCross2(p2, q2, b, c, eps2) || segmentsCross2(p2, q2, c, a, eps2);
    }
    Vec3 x;
    // An end that lies on the plane is used directly; otherwise the crossing is interpolated. With
    // dp = 3 and dq = -1 it lies 3 / 4 of the way from p to q.
    if (std::fabs(dp) <= kTouch) x = p;
    else if (std::fabs(dq) <= kTouch) x = q;
    else x = p + (q - p) * (dp / (dp - dq));
    return inTri2(a, b, c, proj(x, drop), eps2);
}

// Closest point of triangle abc to p (after the well-known region test).
Vec3 closestOnTriangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    // The tests go through corner a, corner b, edge ab, corner c, edge ac and edge bc, and what is
    // left is the face. The order matters because later tests reuse earlier dot products and
    // assume the earlier regions are ruled out.
    if (d1 <= 0 && d2 <= 0) return a;
    const Vec3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    // For a = (0,0,0), b = (4,0,0), c = (0,4,0) and p = (2,-1,0): d1 = 8, d2 = -4, d3 = -8, d4 =
    // -4, so vc = -64 and the result is a + ab * 8/16 = (2,0,0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
    const Vec3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const double den = va + vb + vc;
    if (!(std::fabs(den) > 0)) return a;  // degenerate triangle
    // The three areas divided by their sum are barycentric weights; the weight of a is implied by
    // the other two.
    const double v = vb / den, w = vc / den;
    return a + ab * v + ac * w;
}

// Squared distance between segments p1-q1 and p2-q2.
double segmentDistanceSq(const Vec3& p1, const Vec3& q1, const Vec3& p2, const Vec3& q2) {
    const Vec3 d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
    const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
    double s = 0, t = 0;
    // Segments of almost no length are treated as points, which avoids dividing by a or e below.
    if (a <= 1e-300 && e <= 1e-300) return lengthSq(r);
    if (a <= 1e-300) {
        t = std::clamp(f / e, 0.0, 1.0);
    } else {
        const double c = dot(d1, r);
        if (e <= 1e-300) {
            s = std::clamp(-c / a, 0.0, 1.0);
        } else {
            const double b = dot(d1, d2), den = a * e - b * b;
            // Parallel segments have no unique closest pair, so s = 0 is taken and t follows from
            // it.
            s = den > 0 ? std::clamp((b * f - c * e) / den, 0.0, 1.0) : 0.0;
            t = (b * s + f) / e;
            // When t leaves the segment it is clamped and s is solved again for that end. For
            // (0,0,0)-(2,0,0) against (3,1,0)-(3,3,0), s clamps to 1, t comes out as -0.5 and
            // becomes 0, s stays 1, and the squared distance is 2.
            if (t < 0) {
                t = 0;
                s = std::clamp(-c / a, 0.0, 1.0);
            } else if (t > 1) {
                t = 1;
                s = std::clamp((b - c) / a, 0.0, 1.0);
            }
        }
    }
    return lengthSq((p1 + d1 * s) - (p2 + d2 * t));
}

// Two triangles that meet have an edge of one touching the other, so six edge tests cover it. Both
// directions are needed: a small triangle may pierce a large one without the large one's edges
// touching it.
bool triTouch(const Tri& x, const Tri& y) {
    return segmentTouchesTriangle(x.a, x.b, y) || segmentTouchesTriangle(x.b, x.c, y) ||
           segmentTouchesTriangle(x.c, x.a, y) || segmentTouchesTriangle(y.a, y.b, x) ||
           segmentTouchesTriangle(y.b, y.c, x) || segmentTouchesTriangle(y.c, y.a, x);
}

double triDistance(const Tri& x, const Tri& y) {
    // The point and edge distances below miss an edge that passes through the other's interior, so
    // contact must be ruled out first.
    if (triTouch(x, y)) return 0;
    double best = std::numeric_limits<double>::infinity();
    const Vec3 xs[3] = {x.a, x.b, x.c}, ys[3] = {y.a, y.b, y.c};
    // The closest points of two separate triangles are either a corner against a face or an edge
    // against an edge: 6 corner tests and 9 edge pairs. Squares are compared so that one root at
    // the end is enough.
    for (const Vec3& p : xs) best = std::min(best, lengthSq(p - closestOnTriangle(p, y.a, y.b, y.c)));
    for (const Vec3& p : ys) best = std::min(best, lengthSq(p - closestOnTriangle(p, x.a, x.b, x.c)));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            best = std::min(best, segmentDistanceSq(xs[i], xs[(i + 1) % 3], ys[j], ys[(j + 1) % 3]));
    return std::sqrt(best);
}

double boxDistance(const Aabb& a, const Aabb& b) {
    double s = 0;
    for (int i = 0; i < 3; ++i) {
        // Per axis at most one of the two differences is positive, and overlap counts as 0. Gaps
        // of 3 in x and 4 in y give a distance of 5.
        const double g = std::max({0.0, a.min[i] - b.max[i], b.min[i] - a.max[i]});
        s += g * g;
    }
    return std::sqrt(s);
}

// Slab test: entry parameter of the ray into the box within [0, tmax].
bool rayBox(const Aabb& b, const Vec3& o, const Vec3& invD, double tmax, double& tEnter) {
    // The interval [t0, t1] shrinks slab by slab, and the ray misses once it is empty. Starting at
    // 0 drops boxes behind the origin, and an origin inside the box gives tEnter = 0.
    double t0 = 0, t1 = tmax;
    for (int i = 0; i < 3; ++i) {
        double ta = (b.min[i] - o[i]) * invD[i], tb = (b.max[i] - o[i]) * invD[i];
        // A zero direction component has an infinite inverse, and 0 * infinity is NaN when the
        // origin lies exactly on a slab face. Comparisons with NaN would spoil the interval, so
        // position alone decides here.
        if (std::isnan(ta) || std::isnan(tb)) {  // ray parallel on the slab's face
            if (o[i] < b.min[i] || o[i] > b.max[i]) return false;
            continue;
        }
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1) return false;
    }
    tEnter = t0;
    return true;
}

Vec3 inverseDir(const Vec3& d) {
    // Handles zero explicitly so that -0 also gives positive infinity.
    auto inv = [](double v) { return v == 0 ? std::numeric_limits<double>::infinity() : 1.0 / v; };
    return {inv(d.x), inv(d.y), inv(d.z)};
}

// Box of tree B posed in A's frame (an oriented box when bToA is rigid)
// against a box of A, by the separating-axis test with a gap; affine poses
// fall back to the transformed axis-aligned box.
class BoxPairTest {
public:
    explicit BoxPairTest(const Transform& bToA) : t_(bToA), rigid_(bToA.isRigid(1e-6)) {
        // The small addition widens each projected radius a little, so rounding on nearly parallel
        // edges cannot report a separation that is not there.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) absR_[i][j] = std::fabs(t_.linear.m[i][j]) + 1e-12;
    }
    // True when box a (A frame) and box b (B frame) may be within gap.
    bool mayTouch(const Aabb& a, const Aabb& b, double gap, double* distanceLowerBound = nullptr) const {
        if (!rigid_) {
            const Aabb bb = b.transformed(t_);
            if (distanceLowerBound) *distanceLowerBound = boxDistance(a, bb);
            return a.overlaps(bb, gap);
        }
        const Vec3 ca = a.center(), ha = (a.max - a.min) * 0.5;
        const Vec3 hb = (b.max - b.min) * 0.5;
        // From here on everything is in A's frame: tv runs from the centre of a to the centre of
        // b, and column j of R is B's axis j.
        const Vec3 tv = t_.applyPoint(b.center()) - ca;
        const auto& R = t_.linear.m;
        double worst = 0;  // largest separation found on any axis
        // Face normals of A. The separation is the centre distance minus both radii: 5 apart with
        // radii 1 and 1 gives 3. A negative value means overlap on that axis and leaves worst at
        // 0.
        for (int i = 0; i < 3; ++i) {
            const double rb = hb.x * absR_[i][0] + hb.y * absR_[i][1] + hb.z * absR_[i][2];
            worst = std::max(worst, std::fabs(tv[i]) - ha[i] - rb);
        }
        // Face normals of B, using the columns of R.
        for (int j = 0; j < 3; ++j) {
            const double ra = ha.x * absR_[0][j] + ha.y * absR_[1][j] + ha.z * absR_[2][j];
            const double tj = tv.x * R[0][j] + tv.y * R[1][j] + tv.z * R[2][j];
            worst = std::max(worst, std::fabs(tj) - ra - hb[j]);
        }
        // The nine edge-edge axes are tried only while the cheaper face axes have not already
        // separated the boxes.
        for (int i = 0; i < 3 && worst <= gap; ++i) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
            for (int j = 0; j < 3; ++j) {
                const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
                // Axis e_i x b_j, of length sqrt(1 - R_ij^2).
                const double len = std::sqrt(std::max(0.0, 1 - R[i][j] * R[i][j]));
                // Nearly parallel edges give an axis of almost no length; dividing by it would
                // magnify rounding, and the face normals already cover that case.
                if (len < 1e-6) continue;
                const double ra = ha[i1] * absR_[i2][j] + ha[i2] * absR_[i1][j];
                const double rb = hb[j1] * absR_[i][j2] + hb[j2] * absR_[i][j1];
                const double tl = tv[i2] * R[i1][j] - tv[i1] * R[i2][j];
                // The cross product is not a unit vector, so the separation is divided by its
                // length to compare with gap as a true distance.
                worst = std::max(worst, (std::fabs(tl) - ra - rb) / len);
            }
        }
        if (distanceLowerBound) *distanceLowerBound = worst;
        return worst <= gap;
    }

private:
    Transform t_;
    bool rigid_;
    double absR_[3][3];
};

// Descends two trees together. `visit(ia, ib)` tests a leaf pair and answers
// true to stop. `gap()` is the distance below which a pair still matters.
template <class Gap, class Visit>
bool descendPairs(const MeshTree& ta, const MeshTree& tb, const Transform& bToA, Gap gap, Visit visit) {
    if (ta.empty() || tb.empty()) return false;
    const auto& na = ta.nodes();
    const auto& nb = tb.nodes();
    const BoxPairTest test(bToA);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
    // Only a starting size; deeper trees make the stack grow.
    stack.reserve(128);
    stack.push_back({0, 0});
    while (!stack.empty()) {
        const auto [ia, ib] = stack.back();
        stack.pop_back();
        const MeshTree::Node& a = na[ia];
        const MeshTree::Node& b = nb[ib];
        // gap() is asked again for each pair, so surfaceDistance prunes more as its best distance
        // shrinks.
        if (!test.mayTouch(a.box, b.box, gap())) continue;
        const bool aLeaf = a.count > 0, bLeaf = b.count > 0;
        if (aLeaf && bLeaf) {
            if (visit(ia, ib)) return true;
            continue;
        }
        // A leaf cannot be split, so the other node is; between two inner nodes the larger one is
        // split, which shrinks the boxes fastest. Since a pair of leaves is handled above, bLeaf
        // here implies that a has children.
        const bool splitA = bLeaf || (!aLeaf && a.box.volume() >= b.box.volume());
        if (splitA) {
            stack.push_back({a.right, ib});
            stack.push_back({a.first, ib});
        } else {
            stack.push_back({ia, b.right});
            stack.push_back({ia, b.first});
        }
    }
    return false;
}

}  // namespace

// --------------------------------------------------------------- building --

void MeshTree::build(const Mesh& mesh) {
    // Only the address is kept: the mesh must outlive the tree, and the tree must be built again
    // after the mesh changes.
    mesh_ = &mesh;
    nodes_.clear();
    order_.clear();
    closed_ = false;
    const std::size_t n = mesh.triangles.size();
    // An empty or invalid mesh leaves the tree without nodes, and the queries then answer as if
    // there were nothing to hit.
    if (n == 0 || !mesh.isValid()) return;
    closed_ = mesh.isClosed();
    order_.resize(n);
    std::vector<Vec3> centre(n);
    std::vector<Aabb> box(n);
    for (std::uint32_t t = 0; t < n; ++t) {
        order_[t] = t;
        const Tri x = triOf(mesh, t);
        box[t].extend(x.a);
        box[t].extend(x.b);
        box[t].extend(x.c);
        centre[t] = box[t].center();
    }
    nodes_.reserve(2 * n / kLeafSize + 2);
    struct Job {
        std::uint32_t node, begin, end;
    };
    std::vector<Job> jobs;
    nodes_.push_back({});
    jobs.push_back({0, 0, static_cast<std::uint32_t>(n)});
    // Each job owns the range [begin, end) of order_. Splitting only reorders inside that range,
    // so leaves end up as contiguous runs and no triangle is lost or repeated.
    while (!jobs.empty()) {
        const Job j = jobs.back();
        jobs.pop_back();
        Aabb b, cb;
        for (std::uint32_t i = j.begin; i < j.end; ++i) {
            b.extend(box[order_[i]]);
            cb.extend(centre[order_[i]]);
        }
        nodes_[j.node].box = b;
        if (j.end - j.begin <= kLeafSize) {
            // In a leaf, first indexes order_; in an inner node it is the left child's index in
            // nodes_. A count of 0 tells the two apart.
            nodes_[j.node].first = j.begin;
            nodes_[j.node].count = j.end - j.begin;
            continue;
        }
        const Vec3 s = cb.size();
        // Splits along the axis on which the triangle centres spread most.
        const int axis = s.x >= s.y && s.x >= s.z ? 0 : (s.y >= s.z ? 1 : 2);
        // The split is by count, not position, so both halves are non-empty even if all centres
        // coincide, and depth stays logarithmic. Five triangles split into 2 and 3.
        const std::uint32_t mid = j.begin + (j.end - j.begin) / 2;
        std::nth_element(order_.begin() + j.begin, order_.begin() + mid, order_.begin() + j.end,
                         [&](std::uint32_t x, std::uint32_t y) { return centre[x][axis] < centre[y][axis]; });
        // Children are reached by index throughout, because push_back may move the array and leave
        // a reference to the parent dangling.
        const auto left = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({});
        nodes_.push_back({});
        nodes_[j.node].first = left;
        nodes_[j.node].right = left + 1;
        nodes_[j.node].count = 0;
        jobs.push_back({left, j.begin, mid});
        jobs.push_back({left + 1, mid, j.end});
    }
}

// ---------------------------------------------------------- triangle tests --

bool trianglesIntersect(const Vec3& a0, const Vec3& a1, const Vec3& a2, const Vec3& b0, const Vec3& b1,
                        const Vec3& b2) {
    return triTouch({a0, a1, a2}, {b0, b1, b2});
}

double triangleDistance(const Vec3& a0, const Vec3& a1, const Vec3& a2, const Vec3& b0, const Vec3& b1,
                        const Vec3& b2) {
    return triDistance({a0, a1, a2}, {b0, b1, b2});
}

std::optional<double> rayTriangle(const Vec3& o, const Vec3& d, const Vec3& p0, const Vec3& p1, const Vec3& p2) {
    const Vec3 e1 = p1 - p0, e2 = p2 - p0, pv = cross(d, e2);
    const double det = dot(e1, pv);
    // A ray parallel to the triangle, or a triangle without area, gives a determinant near zero
    // and counts as a miss.
    if (std::fabs(det) < 1e-300) return std::nullopt;
    const double inv = 1.0 / det;
    const Vec3 tv = o - p0;
    const double u = dot(tv, pv) * inv;
    // The small slack lets a ray through a shared edge hit at least one neighbour instead of
    // slipping between them; it may hit both. Hits on either side of the triangle count.
    if (u < -1e-12 || u > 1 + 1e-12) return std::nullopt;
    const Vec3 qv = cross(tv, e1);
    const double v = dot(d, qv) * inv;
    if (v < -1e-12 || u + v > 1 + 1e-12) return std::nullopt;
    const double s = dot(e2, qv) * inv;
    // s is measured in lengths of d, so it is a distance only when d has unit length. Negative
    // values lie behind the origin.
    if (s < 0) return std::nullopt;
    return s;
}

// ----------------------------------------------------------------- queries --

std::optional<double> surfaceDistance(const PosedTree& a, const PosedTree& b, double maxDistance) {
    // Written as a negated comparison so that a NaN limit is refused too.
    if (!a.tree || !b.tree || a.tree->empty() || b.tree->empty() || !(maxDistance >= 0)) return std::nullopt;
    // Working in A's frame means that only B's triangles need transforming. The distance is
    // therefore in A's units, equal to world units when A's pose is rigid.
    const Transform bToA = a.pose.inverse() * b.pose;
    const Mesh& ma = *a.tree->mesh();
    const Mesh& mb = *b.tree->mesh();
    // Starting at the limit makes it both the pruning gap and the acceptance bound. A pair at
    // exactly maxDistance still counts, and nothing within it gives no value.
    double best = maxDistance;
    bool found = false;
    descendPairs(
        *a.tree, *b.tree, bToA, [&] { return best; },
        [&](std::uint32_t ia, std::uint32_t ib) {
            const auto& na = a.tree->nodes()[ia];
            const auto& nb = b.tree->nodes()[ib];
            for (std::uint32_t j = 0; j < nb.count; ++j) {
                const Tri tb = triOf(mb, b.tree->order()[nb.first + j], bToA);
                for (std::uint32_t i = 0; i < na.count; ++i) {
                    const double dd = triDistance(triOf(ma, a.tree->order()[na.first + i]), tb);
                    if (dd <= best) {
                        best = dd;
                        found = true;
                        // Nothing can be closer than contact, so the whole descent stops.
                        if (dd == 0) return true;
                    }
                }
            }
            return false;
        });
    if (!found) return std::nullopt;
    return best;
}

ClashResult pairClash(const PosedTree& a, const PosedTree& b, double tolerance) {
    ClashResult r;
    if (!a.tree || !b.tree || a.tree->empty() || b.tree->empty()) return r;
    // NaN, infinite, zero and negative tolerances all mean plain contact.
    const double tol = std::isfinite(tolerance) && tolerance > 0 ? tolerance : 0;
    const Transform bToA = a.pose.inverse() * b.pose;
    const Mesh& ma = *a.tree->mesh();
    const Mesh& mb = *b.tree->mesh();
    const bool hit = descendPairs(
        *a.tree, *b.tree, bToA, [&] { return tol + kTouch; },
        [&](std::uint32_t ia, std::uint32_t ib) {
            const auto& na = a.tree->nodes()[ia];
            const auto& nb = b.tree->nodes()[ib];
            for (std::uint32_t j = 0; j < nb.count; ++j) {
                const std::uint32_t tbi = b.tree->order()[nb.first + j];
                const Tri tb = triOf(mb, tbi, bToA);
                Aabb bb;
                bb.extend(tb.a);
                bb.extend(tb.b);
                bb.extend(tb.c);
                for (std::uint32_t i = 0; i < na.count; ++i) {
                    const std::uint32_t tai = a.tree->order()[na.first + i];
                    const Tri ta = triOf(ma, tai);
                    Aabb ab;
                    ab.extend(ta.a);
                    ab.extend(ta.b);
                    ab.extend(ta.c);
                    // Comparing the boxes of the two triangles first spares most leaf pairs the
                    // far costlier exact test.
                    if (!ab.overlaps(bb, tol + kTouch)) continue;
                    // Without a tolerance the yes-or-no contact test is enough; the full distance
                    // is computed only when a gap has to be measured.
                    const bool c = tol > 0 ? triDistance(ta, tb) <= tol + kTouch : triTouch(ta, tb);
                    if (c) {
                        r.triangleA = tai;
                        r.triangleB = tbi;
                        return true;
                    }
                }
            }
            return false;
        });
    if (hit) {
        r.clash = true;
        return r;
    }
    // No surface contact: one closed solid may still hold the other.
    if (!a.tree->bounds().overlaps(b.tree->bounds().transformed(bToA))) return r;
    // With no surface contact, a connected solid lies wholly inside or wholly outside the other,
    // so one of its vertices decides. Only a closed mesh has an inside. No triangle pair is
    // recorded for this kind of clash.
    if (a.tree->closed() && containsPoint(a, b.pose.applyPoint(mb.vertices[mb.triangles[0][0]]))) r.clash = true;
    else if (b.tree->closed() && containsPoint(b, a.pose.applyPoint(ma.vertices[ma.triangles[0][0]]))) r.clash = true;
    return r;
}

std::optional<PickHit> pickRay(const PosedTree& target, const Vec3& origin, const Vec3& direction,
                               double maxDistance) {
    if (!target.tree || target.tree->empty() || !isFinite(origin) || !isFinite(direction)) return std::nullopt;
    const Vec3 dw = normalized(direction);
    // A zero direction has no line to follow, and the negated comparison also refuses a NaN limit.
    if (lengthSq(dw) == 0 || !(maxDistance >= 0)) return std::nullopt;
    const Transform inv = target.pose.inverse();
    // Affine maps keep the line parameter, so s stays a world distance.
    const Vec3 o = inv.applyPoint(origin), d = inv.applyVector(dw), invD = inverseDir(d);
    const Mesh& m = *target.tree->mesh();
    const auto& nodes = target.tree->nodes();
    double best = maxDistance;
    // Wider than a triangle index and signed, so -1 can mean no hit without clashing with a real
    // triangle.
    std::int64_t bestTri = -1;
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const std::uint32_t ni = stack.back();
        stack.pop_back();
        const MeshTree::Node& n = nodes[ni];
        double tEnter;
        // Passing the best hit so far as the far limit skips boxes that begin behind it.
        if (!rayBox(n.box, o, invD, best, tEnter)) continue;
        if (n.count == 0) {
            stack.push_back(n.right);
            stack.push_back(n.first);
            continue;
        }
        for (std::uint32_t i = 0; i < n.count; ++i) {
            const std::uint32_t t = target.tree->order()[n.first + i];
            const Tri x = triOf(m, t);
            const auto s = rayTriangle(o, d, x.a, x.b, x.c);
            // A hit at exactly maxDistance is accepted; between equal distances, the triangle
            // tested last is kept.
            if (s && *s <= best) {
                best = *s;
                bestTri = t;
            }
        }
    }
    if (bestTri < 0) return std::nullopt;
    PickHit h;
    h.distance = best;
    h.triangle = static_cast<std::uint32_t>(bestTri);
    h.point = origin + dw * best;
    h.vertexDistance = std::numeric_limits<double>::infinity();
    for (std::uint32_t vi : m.triangles[h.triangle]) {
        // Corners are posed into the world before measuring, so the nearest vertex is right even
        // when the pose scales unevenly.
        const double dd = length(target.pose.applyPoint(m.vertices[vi]) - h.point);
        if (dd < h.vertexDistance) {
            h.vertexDistance = dd;
            h.nearestVertex = vi;
        }
    }
    return h;
}

// Counts surface crossings along a ray: an odd number means inside. This only makes sense for a
// closed mesh, which the function does not check; pairClash asks closed() first.
bool containsPoint(const PosedTree& target, const Vec3& point) {
    if (!target.tree || target.tree->empty() || !isFinite(point)) return false;
    const Transform inv = target.pose.inverse();
    const Vec3 o = inv.applyPoint(point);
    if (!target.tree->bounds().contains(o)) return false;
    const Mesh& m = *target.tree->mesh();
    const auto& nodes = target.tree->nodes();
    // Directions chosen off every axis and diagonal, so edges are rarely hit.
    static const Vec3 kDirs[3] = {normalized({0.5773, 0.5571, 0.5970}), normalized({-0.3217, 0.8112, -0.4883}),
                                  normalized({0.7071, -0.1234, -0.6963})};
    int inside = 0;
    std::vector<std::uint32_t> stack;
    // The directions are used in the mesh's own frame without posing, since an affine map does not
    // change how often a line crosses the surface.
    for (const Vec3& d : kDirs) {
        const Vec3 invD = inverseDir(d);
        std::size_t hits = 0;
        stack.assign(1, 0);
        while (!stack.empty()) {
            const MeshTree::Node& n = nodes[stack.back()];
            stack.pop_back();
            double tEnter;
            // No far limit here: every crossing must be counted, not just the nearest.
            if (!rayBox(n.box, o, invD, std::numeric_limits<double>::infinity(), tEnter)) continue;
            if (n.count == 0) {
                stack.push_back(n.right);
                stack.push_back(n.first);
                continue;
            }
            for (std::uint32_t i = 0; i < n.count; ++i) {
                const Tri x = triOf(m, target.tree->order()[n.first + i]);
                if (rayTriangle(o, d, x.a, x.b, x.c)) ++hits;
            }
        }
        inside += static_cast<int>(hits & 1);
    }
    // Majority of three rays. A ray through a shared edge may count two triangles for one crossing
    // and flip its parity, and the other two then outvote it.
    return inside >= 2;
}

// Walks the tree against itself so that each unordered pair of triangles is tested at most once.
// Invalid meshes give an empty tree and thus 0.
std::size_t countSelfIntersections(const Mesh& mesh) {
    MeshTree tree(mesh);
    if (tree.empty()) return 0;
    const auto& nodes = tree.nodes();
    const auto& order = tree.order();
    std::size_t count = 0;
    auto sharesVertex = [&](std::uint32_t x, std::uint32_t y) {
        for (std::uint32_t i : mesh.triangles[x])
            for (std::uint32_t j : mesh.triangles[y])
                if (i == j) return true;
        return false;
    };
    auto test = [&](std::uint32_t x, std::uint32_t y) {
        // Neighbours always touch at their common corner, so they are left out. The match is by
        // vertex index: corners with equal positions but separate indices do count as contact.
        if (x == y || sharesVertex(x, y)) return;
        if (triTouch(triOf(mesh, x), triOf(mesh, y))) ++count;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [i, j] = stack.back();
        stack.pop_back();
        const MeshTree::Node& a = nodes[i];
        const MeshTree::Node& b = nodes[j];
        // A node paired with itself is always opened without a box test. Starting q at p + 1 keeps
        // a leaf from testing a pair twice.
        if (i == j) {
            if (a.count > 0) {
                for (std::uint32_t p = 0; p < a.count; ++p)
                    for (std::uint32_t q = p + 1; q < a.count; ++q) test(order[a.first + p], order[a.first + q]);
            } else {
                stack.push_back({a.first, a.first});
                stack.push_back({a.right, a.right});
                // The two children are paired in one order only; adding (right, first) would count
                // each of those intersections twice.
                stack.push_back({a.first, a.right});
            }
            continue;
        }
        // Two different nodes on the stack never share triangles, so if their boxes are apart by
        // more than kTouch the whole pair can be dropped.
        if (!a.box.overlaps(b.box, kTouch)) continue;
        if (a.count > 0 && b.count > 0) {
            for (std::uint32_t p = 0; p < a.count; ++p)
                for (std::uint32_t q = 0; q < b.count; ++q) test(order[a.first + p], order[b.first + q]);
        } else if (b.count > 0 || (a.count == 0 && a.box.volume() >= b.box.volume())) {
            stack.push_back({a.first, j});
            stack.push_back({a.right, j});
        } else {
            stack.push_back({i, b.first});
            stack.push_back({i, b.right});
        }
    }
    return count;
}

}  // namespace kitgeom
