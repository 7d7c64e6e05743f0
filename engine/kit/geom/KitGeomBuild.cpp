// KitGeomBuild.cpp - primitive builders: profiles cut into chords, boxes,
// solids of revolution, extruded prisms, cutting tools and triangle solids.
//
// Who calls it: the kit's system layer when the engine makes a primitive
// (load time, tool changes, stock rebuilds). Cost is linear in the number of
// facets; ear clipping of an extruded profile is quadratic in its points.
// It must never crash on bad sizes: every entry point checks its numbers and
// answers nullopt.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "KitGeomBuild.h"

namespace kitgeom {

namespace {

// Turns 2D profiles and a few numbers into triangle meshes. A profile's arcs are first flattened
// into chords; the points are then either spun about an axis by revolvePoints or capped by ear
// clipping and extruded. Tools are profiles with radius in x and height in y, so they take the
// revolve path, either with chords inside the arcs or, for clash shapes, with tangent polygons
// outside convex arcs. Ready-made triangles are welded and oriented instead. Profiles may run in
// either sense, because the builders settle the facing of the triangles from the sign of the mesh
// volume.
constexpr double kPi = std::numbers::pi;
constexpr double kDegToRad = 0.017453292519943295;

bool finite2(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }


// Removes consecutive repeats and a last point repeating the first.
void dedupeRing(std::vector<Vec2>& p, double eps) {
    // Each point is compared with the last one kept, not with its neighbour in the input, so a run
    // of tiny steps still yields a point once it has moved more than eps. The closing loop drops
    // points from the back, so the start point survives.
    std::vector<Vec2> r;
    r.reserve(p.size());
    for (const Vec2& q : p)
        if (r.empty() || std::hypot(q.x - r.back().x, q.y - r.back().y) > eps) r.push_back(q);
    while (r.size() > 1 && std::hypot(r.front().x - r.back().x, r.front().y - r.back().y) <= eps) r.pop_back();
    p.swap(r);
}

// The largest absolute coordinate, measured from the origin and not across the outline. Callers
// multiply it by a small factor to get tolerances that follow the size of the data; it is 0 for an
// empty list.
double ringScale(const std::vector<Vec2>& p) {
    double s = 0;
    for (const Vec2& q : p) s = std::max({s, std::fabs(q.x), std::fabs(q.y)});
    return s;
}

// Ear clipping of a simple polygon given counter-clockwise. Collinear corners
// are clipped as flat ears only when no proper ear is left, so every outline
// edge stays an edge of the triangulation (the cap matches the side walls).
bool triangulate(const std::vector<Vec2>& p, std::vector<Triangle>& out) {
    const std::size_t n = p.size();
    if (n < 3) return false;
    std::vector<std::uint32_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint32_t>(i);
    // Compared with cross products, which are areas, so it grows with the square of the scale:
    // coordinates up to 100 give 1e-12 * 10000 = 1e-8.
    const double eps = 1e-12 * std::max(1.0, ringScale(p) * ringScale(p));

    auto inside = [&](Vec2 a, Vec2 b, Vec2 c, Vec2 q) {
        // Points on the border count as inside, so an ear whose cut would run through another
        // outline vertex is refused.
        return cross2(a, b, q) >= -eps && cross2(b, c, q) >= -eps && cross2(c, a, q) >= -eps;
    };
    auto earOk = [&](std::size_t k, bool allowFlat) {
        const std::size_t m = idx.size();
        const Vec2 a = p[idx[(k + m - 1) % m]], b = p[idx[k]], c = p[idx[(k + 1) % m]];
        const double cr = cross2(a, b, c);
        if (allowFlat ? cr < -eps : cr <= eps) return false;
        for (std::size_t j = 0; j < m; ++j) {
            if (j == k || j == (k + m - 1) % m || j == (k + 1) % m) continue;
            const Vec2 q = p[idx[j]];
            // A ring may touch itself, so a different index can hold the same coordinates as a
            // corner of the ear. Such a point must not block the ear.
            if ((q == a) || (q == b) || (q == c)) continue;
            if (inside(a, b, c, q)) return false;
        }
        return true;
    };
    std::size_t guard = 0;
    while (idx.size() > 3) {
        bool clipped = false;
        // Pass 0 takes only true left turns and pass 1 also flat corners. After each clip the
        // search starts again at pass 0, because removing a corner can turn a neighbour into a
        // proper ear.
        for (int pass = 0; pass < 2 && !clipped; ++pass) {
            for (std::size_t k = 0; k < idx.size(); ++k) {
                if (!earOk(k, pass == 1)) continue;
                const std::size_t m = idx.size();
                out.push_back({idx[(k + m - 1) % m], idx[k], idx[(k + 1) % m]});
                idx.erase(idx.begin() + static_cast<std::ptrdiff_t>(k));
                clipped = true;
                break;
            }
        }
        // With no ear left the outline cannot be cut up, for example because it crosses itself.
        // Triangles already written stay in out, so the caller must discard it on false.
        if (!clipped || ++guard > n) return false;
    }
    out.push_back({idx[0], idx[1], idx[2]});
    return true;
}

// A unit vector perpendicular to d.
Vec3 perpendicular(const Vec3& d) {
    // Expects d to be a unit vector. The axis along which d is smallest is taken, so ref is never
    // near parallel to d and the difference keeps a length of at least about 0.8. For d = (0, 0,
    // 1) the result is (1, 0, 0).
    const Vec3 ref = std::fabs(d.x) <= std::fabs(d.y) && std::fabs(d.x) <= std::fabs(d.z) ? Vec3{1, 0, 0}
                     : std::fabs(d.y) <= std::fabs(d.z)                                   ? Vec3{0, 1, 0}
                                                                                          : Vec3{0, 0, 1};
    return normalized(ref - d * dot(ref, d));
}

// Points of a side profile whose y (height) never exceeds `top`; the piece
// crossing `top` is cut there.
std::vector<Vec2> clipBelow(const std::vector<Vec2>& pts, double top) {
    std::vector<Vec2> r;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (pts[i].y <= top) {
            r.push_back(pts[i]);
            continue;
        }
        // The strict test avoids a repeat: a previous point exactly at top is already in the
        // result. It also keeps b.y - a.y above zero. A first point above top has no piece to cut
        // and leaves the result empty.
        if (i > 0 && pts[i - 1].y < top) {
            const Vec2 a = pts[i - 1], b = pts[i];
            const double t = (top - a.y) / (b.y - a.y);
            r.push_back({a.x + (b.x - a.x) * t, top});
        }
        // Everything after the first point above top is dropped, even points that come down again.
        break;
    }
    return r;
}

}  // namespace

// ----------------------------------------------------------------- Profile --

Vec2 Profile::lastPoint() const {
    Vec2 p = start;
    for (const ProfileSegment& s : segments) {
        if (s.kind == ProfileSegment::Kind::Line) {
            p = s.end;
        } else {
            // The arc's end is its start turned about the centre, so no radius is stored and no
            // flattening is needed. From (2, 0) about (0, 0) by 90 degrees the end is (0, 2).
            const double a = s.sweepDeg * kDegToRad, c = std::cos(a), sn = std::sin(a);
            const double dx = p.x - s.centre.x, dy = p.y - s.centre.y;
            p = {s.centre.x + dx * c - dy * sn, s.centre.y + dx * sn + dy * c};
        }
    }
    return p;
}

// Bad numbers give one chord, never zero, so callers can divide by the result.
int arcSegments(double radius, double sweepDeg, double tol) {
    const double sweep = std::fabs(sweepDeg);
    if (!(radius > 0) || !(tol > 0) || !std::isfinite(sweep) || !std::isfinite(radius)) return 1;
    // A chord spanning the angle s strays r * (1 - cos(s / 2)) from its arc; solved for s this is
    // the step. Radius 10 and tolerance 0.1 give 0.283 radians, so a 90 degree sweep needs 1.571 /
    // 0.283 = 5.55, rounded up to 6 chords. A tolerance as large as the radius would leave the
    // acos formula's useful range, hence the half turn.
    double step = tol >= radius ? kPi : 2.0 * std::acos(1.0 - tol / radius);  // radians per chord
    step = std::max(step, 2.0 * kPi / kMaxSegmentsPerTurn);
    // The 1e-9 keeps a quotient that is whole but for rounding from gaining an extra chord.
    const double n = std::ceil(sweep * kDegToRad / step - 1e-9);
    // The limit per turn is scaled to the sweep. Holding the sweep to 3600 degrees, the most
    // flatten accepts, bounds the value before the cast to int.
    const double cap = std::ceil(kMaxSegmentsPerTurn * std::min(sweep, 3600.0) / 360.0);
    return static_cast<int>(std::clamp(n, 1.0, std::max(1.0, cap)));
}

// p follows the exact curve while pts collects what is drawn; the two differ after an arc
// flattened outside. enclosingTurn is 0 for plain chords, or the ring's turning sense as
// profileTurn gives it.
std::optional<std::vector<Vec2>> Profile::flatten(double chordTol, int enclosingTurn) const {
    if (!(chordTol > 0) || !std::isfinite(chordTol) || !finite2(start)) return std::nullopt;
    std::vector<Vec2> pts{start};
    Vec2 p = start;
    for (const ProfileSegment& s : segments) {
        if (s.kind == ProfileSegment::Kind::Line) {
            if (!finite2(s.end)) return std::nullopt;
            p = s.end;
            pts.push_back(p);
            continue;
        }
        if (!finite2(s.centre) || !std::isfinite(s.sweepDeg) || std::fabs(s.sweepDeg) > 3600) return std::nullopt;
        const double dx = p.x - s.centre.x, dy = p.y - s.centre.y, r = std::hypot(dx, dy);
        // An arc that starts on its own centre or has no sweep adds no point and leaves p where it
        // is.
        if (r == 0 || s.sweepDeg == 0) continue;
        const int n = arcSegments(r, s.sweepDeg, chordTol);
        const double a0 = std::atan2(dy, dx), da = s.sweepDeg * kDegToRad / n;
        // Tangent polygon: the edges between the pushed vertices touch the arc.
        const bool outside = enclosingTurn != 0 && (s.sweepDeg > 0) == (enclosingTurn > 0);
        // At this radius the middle of each edge lies on the arc. Radius 10 in steps of 15 degrees
        // gives 10 / cos(7.5 degrees) = 10.086.
        const double ro = outside ? r / std::cos(da / 2) : r;
        // The arc's start was pushed by the piece before it and must move out to the same radius,
        // or the first edge would cut through the arc.
        if (outside) pts.back() = {s.centre.x + ro * std::cos(a0), s.centre.y + ro * std::sin(a0)};
        for (int i = 1; i <= n; ++i) {
            const double a = a0 + da * i;
            pts.push_back({s.centre.x + ro * std::cos(a), s.centre.y + ro * std::sin(a)});
        }
        // The next piece starts from the arc's true end.
        p = {s.centre.x + r * std::cos(a0 + da * n), s.centre.y + r * std::sin(a0 + da * n)};
    }
    return pts;
}

Aabb Profile::bounds2d() const {
    Aabb b;
    double scale = std::max(std::fabs(start.x), std::fabs(start.y));
    for (const ProfileSegment& s : segments) scale = std::max({scale, std::fabs(s.end.x), std::fabs(s.end.y)});
    auto pts = flatten(std::max(scale, 1.0) * 1e-3);
    if (pts)
        for (const Vec2& q : *pts) b.extend(Vec3{q.x, q.y, 0});
    return b;
}

// -------------------------------------------------------------- primitives --

std::optional<Mesh> makeBox(const Aabb& bounds) {
    const Vec3 lo = bounds.min, hi = bounds.max;
    if (!isFinite(lo) || !isFinite(hi) || !(hi.x > lo.x) || !(hi.y > lo.y) || !(hi.z > lo.z)) return std::nullopt;
    Mesh m;
    // Bits 0, 1 and 2 of the number choose the high x, y and z, so vertex 5 is (hi.x, lo.y, hi.z).
    // The triangle table below relies on this numbering.
    for (int i = 0; i < 8; ++i) m.vertices.push_back({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    // Outward, counter-clockwise seen from outside.
    m.triangles = {{0, 2, 3}, {0, 3, 1},   // z min
                   {4, 5, 7}, {4, 7, 6},   // z max
                   {0, 1, 5}, {0, 5, 4},   // y min
                   {2, 6, 7}, {2, 7, 3},   // y max
                   {0, 4, 6}, {0, 6, 2},   // x min
                   {1, 3, 7}, {1, 7, 5}};  // x max
    return m;
}

namespace {

// The solid of revolution of flattened profile points about the axis (see
// makeRevolved). enclosing: every ring becomes the polygon circumscribed
// about its circle, so the mesh holds the true solid of revolution of the
// points wherever its cross-sections reach the axis.
std::optional<Mesh> revolvePoints(std::vector<Vec2> pts, bool closed, const Vec3& axisPoint, const Vec3& axisDir,
                                  double tol, bool enclosing) {
    const double scale = ringScale(pts);
    // Also turns away an empty list, on which the front() and back() calls below would be invalid.
    if (!(scale > 0)) return std::nullopt;
    const double eps = scale * 1e-9;
    bool anyNeg = false, anyPos = false;
    for (Vec2& q : pts) {
        // Points within eps of the axis are set to exactly 0, because the later steps recognise an
        // axis point by x == 0.
        if (std::fabs(q.x) <= eps) q.x = 0;
        anyNeg |= q.x < 0;
        anyPos |= q.x > 0;
    }
    if (anyNeg && anyPos) return std::nullopt;  // the profile crosses the axis
    // A profile on the negative side sweeps the same solid, so it is mirrored to give positive
    // radii. That reverses the ring's sense, which the volume test at the end settles.
    if (anyNeg)
        for (Vec2& q : pts) q.x = -q.x;
    // An open profile is closed through the axis.
    const bool endsAtStart = std::hypot(pts.back().x - pts.front().x, pts.back().y - pts.front().y) <= eps;
    // The line (r, 0), (r, h) gains (0, h) and (0, 0), and these edges become the top and bottom
    // discs. An end already on the axis needs no extra point.
    if (!closed && !endsAtStart) {
        const Vec2 first = pts.front(), last = pts.back();
        if (last.x != 0) pts.push_back({0, last.y});
        if (first.x != 0) pts.push_back({0, first.y});
    }
    dedupeRing(pts, eps);
    if (pts.size() < 3 || std::fabs(loopArea(pts)) <= eps * scale) return std::nullopt;

    double maxR = 0;
    for (const Vec2& q : pts) maxR = std::max(maxR, q.x);
    // The widest ring sets the count for all rings, so their vertices pair up one to one and
    // narrow rings are finer than tol asks.
    const int nSeg = std::max(kMinSegmentsPerTurn, arcSegments(maxR, 360.0, tol));
    // Moves ring vertices out until the middles of the polygon's sides touch the true circle; with
    // 24 segments the factor is 1.0086.
    const double ringOut = enclosing ? 1.0 / std::cos(kPi / nSeg) : 1.0;

    const Vec3 d = normalized(axisDir);
    // e1, e2 and d form a right-handed frame, so the vertices of a ring run counter-clockwise
    // about the axis.
    const Vec3 e1 = perpendicular(d);
    const Vec3 e2 = cross(d, e1);
    Mesh m;
    // Index of each profile point's first vertex. A point on the axis has one vertex, any other
    // point has nSeg in a row.
    std::vector<std::uint32_t> base(pts.size());
    for (std::size_t k = 0; k < pts.size(); ++k) {
        base[k] = static_cast<std::uint32_t>(m.vertices.size());
        const Vec3 onAxis = axisPoint + d * pts[k].y;
        if (pts[k].x == 0) {
            m.vertices.push_back(onAxis);
            continue;
        }
        const double r = pts[k].x * ringOut;
        for (int j = 0; j < nSeg; ++j) {
            const double a = 2 * kPi * j / nSeg;
            m.vertices.push_back(onAxis + e1 * (r * std::cos(a)) + e2 * (r * std::sin(a)));
        }
    }
    // The modulo takes j == nSeg back to vertex 0, so the last strip shares the first strip's
    // vertices and no seam is left open. An axis point gives the same vertex for each j.
    auto vid = [&](std::size_t k, int j) { return pts[k].x == 0 ? base[k] : base[k] + static_cast<std::uint32_t>(j % nSeg); };
    for (std::size_t k = 0; k < pts.size(); ++k) {
        const std::size_t k2 = (k + 1) % pts.size();
        // An edge lying along the axis sweeps no surface.
        if (pts[k].x == 0 && pts[k2].x == 0) continue;
        for (int j = 0; j < nSeg; ++j) {
            const std::uint32_t a = vid(k, j), b = vid(k2, j), c = vid(k2, j + 1), e = vid(k, j + 1);
            // Each quad is split in two. Where one end is on the axis two of its corners are the
            // same vertex, and the tests drop the empty half. A cylinder of n segments thus gets
            // 2n side triangles and n for each disc.
            if (a != b && b != c && a != c) m.triangles.push_back({a, b, c});
            if (a != c && c != e && a != e) m.triangles.push_back({a, c, e});
        }
    }
    // The signed volume is negative when the faces point inwards, which depends on the sense in
    // which the profile was drawn.
    const double v = m.volume();
    if (!(std::fabs(v) > 0) || !std::isfinite(v)) return std::nullopt;
    if (v < 0) m.flipAll();
    return m;
}

// The turning sense of the profile's ring (closed through the axis when it
// is open): +1 counter-clockwise, -1 clockwise, 0 for no area or bad data.
int profileTurn(const Profile& profile) {
    // The first flattening only yields the size; the second uses a thousandth of the larger
    // extent. The 1e-9 floor keeps that tolerance positive, as flatten requires, when the extent
    // is zero.
    const Aabb b = profile.bounds2d();
    if (b.empty()) return 0;
    auto pts = profile.flatten(std::max({b.max.x - b.min.x, b.max.y - b.min.y, 1e-9}) * 1e-3);
    if (!pts || pts->size() < 2) return 0;
    if (!profile.closed) {
        pts->push_back({0, pts->back().y});
        pts->push_back({0, pts->front().y});
    }
    const double a = loopArea(*pts);
    return a > 0 ? 1 : (a < 0 ? -1 : 0);
}

}  // namespace

std::optional<Mesh> makeRevolved(const Profile& profile, const Vec3& axisPoint, const Vec3& axisDir,
                                 double chordTol) {
    if (!isFinite(axisPoint) || !isFinite(axisDir) || lengthSq(axisDir) == 0) return std::nullopt;
    if (!std::isfinite(chordTol)) return std::nullopt;
    // Flatten once coarsely to learn the size, then at the real tolerance.
    double tol = chordTol;
    // A tolerance of zero or less asks for the default, a fixed fraction of the largest radius. A
    // profile lying wholly on the axis has no radius to scale from and is refused.
    if (!(tol > 0)) {
        double s = 0;
        auto probe = profile.flatten(1.0);
        if (!probe) return std::nullopt;
        for (const Vec2& q : *probe) s = std::max(s, std::fabs(q.x));
        if (!(s > 0)) return std::nullopt;
        tol = s * kDefaultRelativeTolerance;
    }
    auto flat = profile.flatten(tol);
    if (!flat) return std::nullopt;
    return revolvePoints(std::move(*flat), profile.closed, axisPoint, axisDir, tol, false);
}

std::optional<Mesh> makeExtruded(const Profile& profile, const Vec3& extrusion, const Vec3& u, const Vec3& v,
                                 const Vec3& origin, double chordTol) {
    if (!isFinite(extrusion) || !isFinite(u) || !isFinite(v) || !isFinite(origin)) return std::nullopt;
    const Vec3 n = cross(u, v);
    // The extrusion must leave the plane of u and v, or the solid would be flat. Written as a
    // negated greater-than, the test also refuses a zero extrusion. u and v need not be unit
    // vectors; their lengths scale the profile.
    if (!(std::fabs(dot(n, extrusion)) > 1e-12 * length(n) * length(extrusion)) || lengthSq(n) == 0)
        return std::nullopt;
    double tol = chordTol;
    if (!std::isfinite(tol)) return std::nullopt;
    if (!(tol > 0)) {
        auto probe = profile.flatten(1.0);
        if (!probe) return std::nullopt;
        // The floor keeps the tolerance above zero when the probe finds no extent, since flatten
        // refuses zero.
        tol = std::max(ringScale(*probe), 1e-6) * kDefaultRelativeTolerance;
    }
    auto flat = profile.flatten(tol);
    if (!flat) return std::nullopt;
    std::vector<Vec2> pts = std::move(*flat);
    const double scale = ringScale(pts);
    // profile.closed is not read here: the last point is joined to the first in either case, so a
    // repeated end point has to go.
    dedupeRing(pts, scale * 1e-9);
    if (pts.size() < 3 || !(std::fabs(loopArea(pts)) > 1e-12 * scale * scale)) return std::nullopt;
    // triangulate needs a counter-clockwise ring.
    if (loopArea(pts) < 0) std::reverse(pts.begin(), pts.end());
    std::vector<Triangle> cap;
    if (!triangulate(pts, cap)) return std::nullopt;

    const auto np = static_cast<std::uint32_t>(pts.size());
    Mesh m;
    // The bottom ring takes the numbers 0 to np - 1 and the top ring follows in the same order, so
    // vertex i + np is above vertex i.
    for (const Vec2& q : pts) m.vertices.push_back(origin + u * q.x + v * q.y);
    for (const Vec2& q : pts) m.vertices.push_back(origin + u * q.x + v * q.y + extrusion);
    for (const Triangle& t : cap) {
        m.triangles.push_back({t[0], t[2], t[1]});                 // bottom, facing away
        m.triangles.push_back({t[0] + np, t[1] + np, t[2] + np});  // top
    }
    // The walls run along the outline edges in the sense opposite to the caps, so neighbouring
    // faces agree. A square gives 4 cap and 8 wall triangles.
    for (std::uint32_t i = 0; i < np; ++i) {
        const std::uint32_t j = (i + 1) % np;
        m.triangles.push_back({i, j, j + np});
        m.triangles.push_back({i, j + np, i + np});
    }
    const double vol = m.volume();
    if (!(std::fabs(vol) > 0) || !std::isfinite(vol)) return std::nullopt;
    // An extrusion running against the cross product of u and v turns the whole mesh inside out;
    // flipping every face puts that right.
    if (vol < 0) m.flipAll();
    return m;
}

std::optional<Mesh> makeCylinder(double radius, double height, double cx, double cy, double chordTol) {
    if (!(radius > 0) || !(height > 0) || !std::isfinite(radius) || !std::isfinite(height)) return std::nullopt;
    // Only the side line is given; the discs come from the closing through the axis in
    // revolvePoints. The centre is checked by makeRevolved.
    Profile p;
    p.start = {radius, 0};
    p.lineTo({radius, height});
    return makeRevolved(p, {cx, cy, 0}, {0, 0, 1}, chordTol);
}

// ------------------------------------------------------------------- tools --

bool ToolShape::valid() const {
    // A corner radius larger than the tool radius passes, as profile() and exactVolume() limit it.
    // Polygon tools are refused because they have no outline of this form; they come from a mesh
    // through makePolygonTool.
    return std::isfinite(length) && std::isfinite(radius) && std::isfinite(cornerRadius) && length > 0 &&
           radius > 0 && cornerRadius >= 0 && kind != ToolKind::Polygon;
}

// The outline runs from the tip at the origin outwards, up the side and back to the axis at the
// top. Radius 5, corner 2 and length 20 give (0, 0), (3, 0), an arc about (3, 2) to (5, 2), then
// (5, 20) and (0, 20). An invalid shape gives a profile without segments.
Profile ToolShape::profile() const {
    Profile p;
    if (!valid()) return p;
    const double r = radius, l = length;
    double c = kind == ToolKind::FlatEnd ? 0 : (kind == ToolKind::BallEnd ? r : std::min(cornerRadius, r));
    p.start = {0, 0};
    if (c > 0) {
        if (c < r) p.lineTo({r - c, 0});
        double sweep = 90;
        // Stops the arc at height l. With c = 5 and l = 2 the sweep is 90 + asin(-0.6) = 53.13
        // degrees, which ends at 5 - 5 * cos(53.13) = 2.
        if (l < c) sweep = 90 + std::asin((l - c) / c) / kDegToRad;
        p.arcAbout({r - c, c}, sweep);
        if (l > c) p.lineTo({r, l});
    } else {
        p.lineTo({r, 0});
        p.lineTo({r, l});
    }
    p.lineTo({0, l});
    return p;
}

double ToolShape::exactVolume() const {
    if (!valid()) return 0;
    const double r = radius, l = length;
    const double c = kind == ToolKind::FlatEnd ? 0 : (kind == ToolKind::BallEnd ? r : std::min(cornerRadius, r));
    if (c == 0) return kPi * r * r * l;
    const double a = r - c;
    // The corner zone has the radius a + w(z), w being the quarter circle's width; the three terms
    // integrate a * a, 2 * a * w and w * w over its height. A plain cylinder is added above. A
    // ball of radius 3 and length 3 gives 18 pi.
    if (l >= c) return kPi * (a * a * c + a * kPi * c * c / 2 + 2 * c * c * c / 3) + kPi * r * r * (l - c);
    // Shorter than the corner: integrate the radius profile (Simpson).
    const int n = 20000;
    // Simpson's rule needs an even n for its weights of 4 and 2. The max keeps rounding from
    // putting a negative number under the root.
    auto area = [&](double z) {
        const double w = c - z;
        const double rr = a + std::sqrt(std::max(0.0, c * c - w * w));
        return kPi * rr * rr;
    };
    double s = area(0) + area(l);
    for (int i = 1; i < n; ++i) s += area(l * i / n) * (i % 2 ? 4 : 2);
    return s * l / (3 * n);
}

// A positive tolerance is a fraction of the radius and the result is a length. Without one, the
// fraction drops from a tenth to a hundredth at radius 50, so radius 49 gives 4.9 but radius 50
// gives 0.5.
double toolFacetTolerance(double radius, double tolerance) {
    if (tolerance > 0) return radius * tolerance;
    return radius < 50 ? radius * 0.1 : radius * 0.01;
}

namespace {

// A revolved tool's side cut at the shank top (a corner taller than the tool)
// and revolved; see makeTool and makeToolClashShape.
std::optional<Mesh> revolveTool(const ToolShape& shape, double tol, bool enclosing) {
    const Profile p = shape.profile();
    auto flat = p.flatten(tol, enclosing ? profileTurn(p) : 0);
    if (!flat) return std::nullopt;
    std::vector<Vec2> side = clipBelow(*flat, shape.length);
    if (side.empty()) return std::nullopt;
    // Rounding can put the end of a shortened corner arc just above the length. clipBelow then
    // cuts there and drops the final axis point, so the top is closed again here.
    if (side.back().x != 0) side.push_back({0, shape.length});
    return revolvePoints(std::move(side), false, {0, 0, 0}, {0, 0, 1}, tol, enclosing);
}

}  // namespace

std::optional<Mesh> makeTool(const ToolShape& shape, double facetTol) {
    if (!shape.valid() || !std::isfinite(facetTol)) return std::nullopt;
    // facetTol is a length, unlike the fraction toolFacetTolerance takes; zero or less selects the
    // default for the radius.
    return revolveTool(shape, facetTol > 0 ? facetTol : toolFacetTolerance(shape.radius, 0), false);
}

std::optional<Mesh> makeToolClashShape(const ToolShape& shape, double chordMm) {
    if (!shape.valid() || !(chordMm > 0) || !std::isfinite(chordMm)) return std::nullopt;
    return revolveTool(shape, chordMm, true);
}

std::optional<Mesh> makeProfileToolClashShape(const Profile& profile, double chordMm) {
    if (!(chordMm > 0) || !std::isfinite(chordMm)) return std::nullopt;
    const int turn = profileTurn(profile);
    // Without a turning sense flatten could not tell bulges from hollows, so a profile without
    // area is refused.
    if (turn == 0) return std::nullopt;
    auto flat = profile.flatten(chordMm, turn);
    if (!flat) return std::nullopt;
    return revolvePoints(std::move(*flat), profile.closed, {0, 0, 0}, {0, 0, 1}, chordMm, true);
}

std::optional<Mesh> makeFlatEndTool(double length, double radius, double facetTol) {
    return makeTool({ToolKind::FlatEnd, length, radius, 0}, facetTol);
}
std::optional<Mesh> makeBallEndTool(double length, double radius, double facetTol) {
    return makeTool({ToolKind::BallEnd, length, radius, radius}, facetTol);
}
std::optional<Mesh> makeBullNoseTool(double length, double radius, double cornerRadius, double facetTol) {
    return makeTool({ToolKind::BullNose, length, radius, cornerRadius}, facetTol);
}

std::optional<Mesh> makePolygonTool(const Mesh& solid) {
    // The validity check comes first because the loop below uses the triangles' indices without
    // checking them.
    if (solid.empty() || !solid.isValid()) return std::nullopt;
    std::vector<Vec3> soup;
    soup.reserve(solid.triangles.size() * 3);
    // The mesh is taken apart into loose corners, three per triangle, so that welding decides
    // afresh which vertices are shared.
    for (const Triangle& t : solid.triangles)
        for (std::uint32_t i : t) soup.push_back(solid.vertices[i]);
    Mesh m = weldOutsideSoup(soup);
    removeNoise(m);
    if (m.empty()) return std::nullopt;
    (void)makeConsistent(m);
    return m;
}

std::optional<Mesh> makeProfileTool(const Profile& profile, double chordTol) {
    return makeRevolved(profile, {0, 0, 0}, {0, 0, 1}, chordTol);
}

// ---------------------------------------------------------- triangle soup --

void TriangleSoup::addFace(const Vec3& a, const Vec3& b, const Vec3& c) {
    // A face with a non-finite corner is counted and not stored, so points_ always holds whole
    // triples.
    if (!isFinite(a) || !isFinite(b) || !isFinite(c)) {
        ++dropped_;
        return;
    }
    points_.push_back(a);
    points_.push_back(b);
    points_.push_back(c);
}

// The stored faces are not changed, so end may be called again with another tolerance. On
// Degenerate, out has already been overwritten while repair is left as it was.
GeomStatus TriangleSoup::end(double closeTol, Mesh& out, MeshRepair* repair) const {
    MeshRepair r;
    out = weldOutsideSoup(points_, kWeldTolerance, &r.coarseWeld);
    removeNoise(out);
    if (out.empty()) return GeomStatus::Degenerate;
    // Counted before any gap is closed, whereas r.closed is read at the end, so a repaired mesh
    // can report open edges and still be closed.
    r.openEdges = edgeReport(out).boundaryEdges;
    if (closeTol > 0 && std::isfinite(closeTol) && !out.isClosed()) (void)closeGaps(out, closeTol);
    if (out.empty()) return GeomStatus::Degenerate;
    const std::vector<Triangle> before = out.triangles;
    (void)makeConsistent(out);
    // Flips are found by comparing triangles position by position, which only makes sense while
    // their number is unchanged; otherwise this loop adds nothing to the count.
    if (out.triangles.size() == before.size())
        for (std::size_t i = 0; i < before.size(); ++i)
            if (out.triangles[i] != before[i]) ++r.flippedFaces;
    r.faces = out.triangles.size();
    r.closed = out.isClosed();
    if (repair) *repair = r;
    return GeomStatus::Ok;
}

}  // namespace kitgeom
