// KitProfileSolid.h - the kit's profile transform and extruded profile
// solids (the part-program workpieces from a shape).
//
// Who calls it: the engine's part-program places, when a workpiece with a
// shape is made (one call per workpiece).
// Never: accept a non-finite value or a transform that takes the profile out
// of its plane (the profile stays as it was).
#pragma once

#include "Kit.h"

namespace ZemoKit {

// Applies the transform to the profile's points and arc centres in its plane
// (z = 0); a transform that mirrors the plane reverses the arcs' sense. Fails
// (kLtStatusBadArgument) for a transform that moves points out of the plane.
LtStatus LiProfileSetTransform(LtProfile profile, LtTransform transform);

// A prism of the closed profile placed at origin + x*u + y*v, swept along
// extrusion; null for bad data, a self-touching profile or an extrusion in
// the profile's plane.
LtPrim LiPrimitiveCreateExtrudedSolid(LtProfile profile, const LtPoint& extrusion, const LtPoint& u,
                                      const LtPoint& v, const LtPoint& origin, double tolerance, u32 kind);

}  // namespace ZemoKit
