// KitProfileSolid.cpp - the profile transform and extruded profile solids
// (KitProfileSolid.h), over the geometry core's extrusion.
//
// Who calls it: the engine's part-program places (one call per workpiece).
// Never: leave a profile half transformed (all points are checked first).
#include "KitProfileSolid.h"

#include "KitState.h"

#include <cmath>
#include <new>

namespace ZemoKit {

namespace {

constexpr double kPlaneTolerance = 1e-9;

// Maps one profile point, taken at z = 0, and accepts it if it stays in that plane. p comes by
// value, so callers may pass the same point as input and output; on failure out is untouched.
bool planar(const kitgeom::Transform& t, kitgeom::Vec2 p, kitgeom::Vec2& out) {
    const kitgeom::Vec3 q = t.applyPoint({p.x, p.y, 0});
    // The allowance grows with the coordinates because rounding error does: for (300, 200) it is
    // 1e-9 * 501, about 5e-7.
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || std::fabs(q.z) > kPlaneTolerance * (1 + std::fabs(p.x) + std::fabs(p.y)))
        return false;
    out = {q.x, q.y};
    return true;
}

}  // namespace

LtStatus LiProfileSetTransform(LtProfile profile, LtTransform transform) {
    KitLock lock(kitMutex());
    ProfileObj* o = kitState().profiles.get(profile);
    TransformObj* t = kitState().transforms.get(transform);
    if (!o || !t) return kLtStatusBadHandle;
    // The work is done on a copy, so a failure at a later segment leaves the stored profile
    // unchanged.
    kitgeom::Profile p = o->profile;
    if (!planar(t->t, p.start, p.start)) return kLtStatusBadArgument;
    for (kitgeom::ProfileSegment& s : p.segments) {
        if (s.kind == kitgeom::ProfileSegment::Kind::Line) {
            if (!planar(t->t, s.end, s.end)) return kLtStatusBadArgument;
        } else if (!planar(t->t, s.centre, s.centre)) {
            return kLtStatusBadArgument;
        }
    }
    // The in-plane part's determinant: negative when the plane is mirrored.
    const kitgeom::Vec3 ex = t->t.applyVector({1, 0, 0}), ey = t->t.applyVector({0, 1, 0});
    // Mirroring X gives ex = (-1, 0), ey = (0, 1) and det = -1; a 90 degree turn gives ex = (0,
    // 1), ey = (-1, 0) and det = 1, so its arcs keep their sign.
    const double det = ex.x * ey.y - ex.y * ey.x;
    if (det < 0)
        for (kitgeom::ProfileSegment& s : p.segments)
            if (s.kind == kitgeom::ProfileSegment::Kind::Arc) s.sweepDeg = -s.sweepDeg;
    o->profile = std::move(p);
    return kLtStatusSuccess;
}

LtPrim LiPrimitiveCreateExtrudedSolid(LtProfile profile, const LtPoint& extrusion, const LtPoint& u,
                                      const LtPoint& v, const LtPoint& origin, double tolerance, u32 kind) {
    KitLock lock(kitMutex());
    ProfileObj* o = kitState().profiles.get(profile);
    if (!o) return {};
    if (!finite3(extrusion) || !finite3(u) || !finite3(v) || !finite3(origin) || std::isnan(tolerance)) return {};
    try {
        auto mesh = kitgeom::makeExtruded(o->profile, toVec(extrusion), toVec(u), toVec(v), toVec(origin), tolerance);
        if (!mesh) return {};
        auto obj = std::unique_ptr<PrimitiveObj>(new (std::nothrow) PrimitiveObj);
        if (!obj) return {};
        obj->mesh = std::move(*mesh);
        obj->kind = kind;
        return kitState().prims.add(std::move(obj));
    } catch (...) {
        // An exception while building or registering ends as a null handle, the same answer as for
        // bad input.
        return {};
    }
}

}  // namespace ZemoKit
