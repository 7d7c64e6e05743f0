// KitGeomPolygon.h - triangulation of a plane polygon with holes (ear
// clipping after joining each hole to the outer loop by a bridge).
//
// Who calls it: the stock's compact surface (KitStockFlat.cpp), once per flat
// region when a stock file is written. Never per cycle.
// It must never emit a triangle of no area, a triangle outside the polygon or
// two that overlap: the result is checked (count, orientation, area) and a
// polygon it cannot triangulate is answered false, so the caller keeps the
// triangles it had.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "KitGeomBuild.h"

namespace kitgeom {

// The loops of one polygon: one outer loop counter-clockwise and any number
// of holes clockwise, each without repeating its first point. Point i of
// loop k is numbered (points of loops 0..k-1) + i.
// Answers false (and leaves `out` empty) when the loops are not one polygon
// with holes in that orientation, or no valid triangulation was found.
// `eps` is the smallest cross product counted as a turn (collinear points
// within it are never the tip of a triangle).
bool triangulatePolygon(std::span<const std::vector<Vec2>> loops, double eps,
                        std::vector<std::array<std::uint32_t, 3>>& out);

}  // namespace kitgeom
