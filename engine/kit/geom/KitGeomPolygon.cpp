// KitGeomPolygon.cpp - ear clipping of a plane polygon with holes
// (KitGeomPolygon.h).
//
// Who calls it: the stock's compact surface, once per flat region of a
// stock file. Holes are joined to the outer loop one at a time, the hole
// reaching farthest in +x first, by a bridge from its rightmost point to a
// point of the loop it sees along +x; the joined loop is clipped ear by ear.
// Every step that meets a case it cannot settle (no visible point, a bridge
// that would cross an edge, no ear left) gives up: the caller keeps its own
// triangles. The result is checked against the polygon's area, so a wrong
// bridge never passes as a triangulation.
#include "KitGeomPolygon.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kitgeom {

namespace {

struct Node {
    Vec2 p;
    std::uint32_t id;
};

// The open segments ab and cd cross at a point inside both.
bool crossesInside(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d, double eps) {
    const double d1 = cross2(a, b, c), d2 = cross2(a, b, d), d3 = cross2(c, d, a), d4 = cross2(c, d, b);
    return ((d1 > eps && d2 < -eps) || (d1 < -eps && d2 > eps)) && ((d3 > eps && d4 < -eps) || (d3 < -eps && d4 > eps));
}

// q lies strictly inside the open segment ab (within eps of the line).
bool onSegment(const Vec2& a, const Vec2& b, const Vec2& q, double eps) {
    if (std::fabs(cross2(a, b, q)) > eps) return false;
    const double t = (q.x - a.x) * (b.x - a.x) + (q.y - a.y) * (b.y - a.y);
    const double l2 = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y);
    return t > 0 && t < l2;
}

// The bridge m-p is usable: it crosses no edge of the loops and passes
// through no point of them.
bool bridgeClear(const Vec2& m, const Vec2& p, const std::vector<Node>& poly,
                 const std::vector<std::vector<Node>>& holes, double eps) {
    auto clearOf = [&](const std::vector<Node>& l) {
        for (std::size_t i = 0, n = l.size(); i < n; ++i) {
            const Vec2& a = l[i].p;
            const Vec2& b = l[(i + 1) % n].p;
            if (crossesInside(m, p, a, b, eps)) return false;
            if (!(a == m) && !(a == p) && onSegment(m, p, a, eps)) return false;
        }
        return true;
    };
    if (!clearOf(poly)) return false;
    for (const auto& h : holes)
        if (!clearOf(h)) return false;
    return true;
}

// Joins `hole` to `poly` by a bridge from the hole's rightmost point.
bool joinHole(std::vector<Node>& poly, const std::vector<Node>& hole, const std::vector<std::vector<Node>>& later,
              double eps) {
    std::size_t mi = 0;
    for (std::size_t i = 1; i < hole.size(); ++i)
        if (hole[i].p.x > hole[mi].p.x || (hole[i].p.x == hole[mi].p.x && hole[i].p.y < hole[mi].p.y)) mi = i;
    const Vec2 m = hole[mi].p;
    // Nearest point of the loop on the ray from m along +x.
    double bestX = std::numeric_limits<double>::infinity();
    std::size_t bestEdge = poly.size();
    const std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Vec2& a = poly[i].p;
        const Vec2& b = poly[(i + 1) % n].p;
        if ((a.y > m.y) == (b.y > m.y) && a.y != m.y && b.y != m.y) continue;
        double x;
        if (a.y == b.y) {
            if (a.y != m.y) continue;
            x = std::fmin(a.x >= m.x ? a.x : INFINITY, b.x >= m.x ? b.x : INFINITY);
        } else {
            x = a.x + (m.y - a.y) / (b.y - a.y) * (b.x - a.x);
        }
        if (x >= m.x && x < bestX) {
            bestX = x;
            bestEdge = i;
        }
    }
    if (bestEdge == n) return false;
    const Vec2 hit{bestX, m.y};
    const std::size_t ia = bestEdge, ib = (bestEdge + 1) % n;
    std::size_t pi;
    if (poly[ia].p == hit) pi = ia;
    else if (poly[ib].p == hit) pi = ib;
    else {
        pi = poly[ia].p.x > poly[ib].p.x ? ia : ib;
        // A point of the loop inside the triangle (m, hit, p) would hide p:
        // take the one nearest the ray in angle instead.
        const Vec2 p = poly[pi].p;
        const double orient = cross2(m, hit, p) >= 0 ? 1.0 : -1.0;
        double bestSlope = std::numeric_limits<double>::infinity(), bestDist = bestSlope;
        for (std::size_t j = 0; j < n; ++j) {
            const Vec2 q = poly[j].p;
            if (j == pi || !(q.x > m.x)) continue;
            if (orient * cross2(m, hit, q) < -eps || orient * cross2(hit, p, q) < -eps || orient * cross2(p, m, q) < -eps)
                continue;
            const double slope = std::fabs(q.y - m.y) / (q.x - m.x);
            const double dist = (q.x - m.x) * (q.x - m.x) + (q.y - m.y) * (q.y - m.y);
            if (slope < bestSlope || (slope == bestSlope && dist < bestDist)) {
                bestSlope = slope;
                bestDist = dist;
                pi = j;
            }
        }
    }
    if (!bridgeClear(m, poly[pi].p, poly, later, eps)) return false;
    std::vector<Node> joined;
    joined.reserve(poly.size() + hole.size() + 2);
    joined.insert(joined.end(), poly.begin(), poly.begin() + static_cast<std::ptrdiff_t>(pi) + 1);
    for (std::size_t k = 0; k <= hole.size(); ++k) joined.push_back(hole[(mi + k) % hole.size()]);
    joined.push_back(poly[pi]);
    joined.insert(joined.end(), poly.begin() + static_cast<std::ptrdiff_t>(pi) + 1, poly.end());
    poly = std::move(joined);
    return true;
}

bool clipEars(const std::vector<Node>& poly, double eps, std::vector<std::array<std::uint32_t, 3>>& out) {
    const std::size_t n = poly.size();
    if (n < 3) return false;
    std::vector<std::uint32_t> prev(n), next(n);
    for (std::size_t i = 0; i < n; ++i) {
        prev[i] = static_cast<std::uint32_t>((i + n - 1) % n);
        next[i] = static_cast<std::uint32_t>((i + 1) % n);
    }
    std::vector<std::uint8_t> convex(n), alive(n, 1);
    auto turn = [&](std::uint32_t i) { return cross2(poly[prev[i]].p, poly[i].p, poly[next[i]].p); };
    std::vector<std::uint32_t> concave;  // the only points that can lie in an ear
    for (std::uint32_t i = 0; i < n; ++i) {
        convex[i] = turn(i) > eps;
        if (!convex[i]) concave.push_back(i);
    }
    auto isEar = [&](std::uint32_t i) {
        if (!convex[i]) return false;
        const Vec2 a = poly[prev[i]].p, b = poly[i].p, c = poly[next[i]].p;
        for (std::uint32_t j : concave) {
            if (!alive[j] || convex[j] || j == prev[i] || j == i || j == next[i]) continue;
            const Vec2 q = poly[j].p;
            if (q == a || q == b || q == c) continue;
            if (cross2(a, b, q) >= -eps && cross2(b, c, q) >= -eps && cross2(c, a, q) >= -eps) return false;
        }
        return true;
    };
    std::size_t remaining = n, stall = 0;
    std::uint32_t i = 0;
    while (remaining > 3) {
        if (isEar(i)) {
            out.push_back({poly[prev[i]].id, poly[i].id, poly[next[i]].id});
            const std::uint32_t a = prev[i], c = next[i];
            next[a] = c;
            prev[c] = a;
            alive[i] = 0;
            --remaining;
            for (std::uint32_t k : {a, c}) {
                const bool was = convex[k];
                convex[k] = turn(k) > eps;
                if (was && !convex[k]) concave.push_back(k);
            }
            i = a;
            stall = 0;
        } else {
            i = next[i];
            if (++stall > remaining) return false;
        }
    }
    if (!(turn(i) > eps)) return false;
    out.push_back({poly[prev[i]].id, poly[i].id, poly[next[i]].id});
    return true;
}

}  // namespace

bool triangulatePolygon(std::span<const std::vector<Vec2>> loops, double eps,
                        std::vector<std::array<std::uint32_t, 3>>& out) {
    out.clear();
    if (loops.empty() || !(eps >= 0)) return false;
    std::vector<Node> poly;
    std::vector<std::vector<Node>> holes;
    double area = 0;
    std::uint32_t base = 0, points = 0;
    for (const auto& l : loops) {
        if (l.size() < 3) return false;
        const double a = loopArea(l);
        std::vector<Node> nodes;
        nodes.reserve(l.size());
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (!std::isfinite(l[i].x) || !std::isfinite(l[i].y)) return false;
            nodes.push_back({l[i], base + static_cast<std::uint32_t>(i)});
        }
        base += static_cast<std::uint32_t>(l.size());
        if (a > 0) {
            if (!poly.empty()) return false;  // two outer loops: not one polygon
            poly = std::move(nodes);
        } else if (a < 0) {
            holes.push_back(std::move(nodes));
        } else {
            return false;
        }
        area += a;
        points += static_cast<std::uint32_t>(l.size());
    }
    if (poly.empty() || !(area > 0)) return false;
    // Holes reaching farthest in +x first: each bridge then meets only loops
    // already joined.
    auto maxX = [](const std::vector<Node>& h) {
        double m = -std::numeric_limits<double>::infinity();
        for (const Node& v : h) m = std::fmax(m, v.p.x);
        return m;
    };
    std::sort(holes.begin(), holes.end(), [&](const auto& a, const auto& b) { return maxX(a) > maxX(b); });
    for (std::size_t h = 0; h < holes.size(); ++h) {
        const std::vector<std::vector<Node>> later(holes.begin() + static_cast<std::ptrdiff_t>(h) + 1, holes.end());
        if (!joinHole(poly, holes[h], later, eps)) return false;
    }
    if (!clipEars(poly, eps, out) || out.size() != points + 2 * holes.size() - 2) {
        out.clear();
        return false;
    }
    // The triangles cover the polygon once: their area is the polygon's.
    std::vector<Vec2> at;
    at.reserve(points);
    for (const auto& l : loops) at.insert(at.end(), l.begin(), l.end());
    double sum = 0;
    for (const auto& t : out) {
        const double a = 0.5 * cross2(at[t[0]], at[t[1]], at[t[2]]);
        if (!(a > 0)) {
            out.clear();
            return false;
        }
        sum += a;
    }
    if (std::fabs(sum - area) > 1e-9 * area + static_cast<double>(points) * eps) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace kitgeom
