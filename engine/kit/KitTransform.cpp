// KitTransform.cpp - kit transforms: create, translate, rotate about an axis by
// degrees, rotate by a frame's matrix, and transform vectors and points.
//
// Who calls it: the engine's solid movers (load time and every rebuild of a
// simulated object). Each operation acts after the earlier ones, in the world
// frame (T' = Op * T), as the geometry core's Transform does.
// Never: accept a non-finite value (the transform stays as it was).
#include "KitState.h"

#include <new>

namespace ZemoKit {

namespace {
TransformObj* transformOf(LtTransform t) { return kitState().transforms.get(t); }
}  // namespace

LtTransform MwTransformCreate() {
    KitLock lock(kitMutex());
    auto obj = std::unique_ptr<TransformObj>(new (std::nothrow) TransformObj);
    if (!obj) return {};
    return kitState().transforms.add(std::move(obj));
}

LtStatus MwTransformDestroy(LtTransform t) {
    KitLock lock(kitMutex());
    return kitState().transforms.take(t) ? kLtStatusSuccess : kLtStatusBadHandle;
}

LtStatus MwTransformTranslate(LtTransform t, const LtPoint& d) {
    KitLock lock(kitMutex());
    TransformObj* o = transformOf(t);
    if (!o) return kLtStatusBadHandle;
    if (!finite3(d)) return kLtStatusBadArgument;
    o->t.translate(toVec(d));
    return kLtStatusSuccess;
}

LtStatus MwTransformRotateAxisByDegrees(LtTransform t, const LtPoint& point, const LtPoint& axis, double degrees) {
    KitLock lock(kitMutex());
    TransformObj* o = transformOf(t);
    if (!o) return kLtStatusBadHandle;
    if (!finite3(point) || !finite3(axis) || !std::isfinite(degrees)) return kLtStatusBadArgument;
    if (kitgeom::lengthSq(toVec(axis)) == 0) return kLtStatusBadArgument;
    kitgeom::Vec3 p = toVec(point);
    o->t.translate(-p);
    o->t.rotateAxisDeg(toVec(axis), degrees);
    o->t.translate(p);
    return kLtStatusSuccess;
}

LtStatus MwTransformRotateMatrix(LtTransform t, const LtPoint& x, const LtPoint& y, const LtPoint& z) {
    KitLock lock(kitMutex());
    TransformObj* o = transformOf(t);
    if (!o) return kLtStatusBadHandle;
    if (!finite3(x) || !finite3(y) || !finite3(z)) return kLtStatusBadArgument;
    o->t.rotateMatrix(toVec(x), toVec(y), toVec(z));
    return kLtStatusSuccess;
}

LtStatus MwTransformVector(LtVector* out, const LtVector& in, LtTransform t) {
    KitLock lock(kitMutex());
    TransformObj* o = transformOf(t);
    if (!o) return kLtStatusBadHandle;
    if (!out) return kLtStatusBadArgument;
    kitgeom::Vec3 v = o->t.applyVector({in[0], in[1], in[2]});
    *out = {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    return kLtStatusSuccess;
}

LtStatus MwTransformDoubleVector(LtPoint* out, const LtPoint& in, LtTransform t) {
    KitLock lock(kitMutex());
    TransformObj* o = transformOf(t);
    if (!o) return kLtStatusBadHandle;
    if (!out) return kLtStatusBadArgument;
    *out = toPoint(o->t.applyVector(toVec(in)));
    return kLtStatusSuccess;
}

LtStatus MwTransformDoublePoint(LtPoint* out, const LtPoint& in, LtTransform t) {
    KitLock lock(kitMutex());
    TransformObj* o = transformOf(t);
    if (!o) return kLtStatusBadHandle;
    if (!out) return kLtStatusBadArgument;
    *out = toPoint(o->t.applyPoint(toVec(in)));
    return kLtStatusSuccess;
}

LtStatus kitTransformGet(LtTransform t, kitgeom::Transform* out) {
    KitLock lock(kitMutex());
    TransformObj* o = transformOf(t);
    if (!o) return kLtStatusBadHandle;
    if (out) *out = o->t;
    return kLtStatusSuccess;
}

}  // namespace ZemoKit
