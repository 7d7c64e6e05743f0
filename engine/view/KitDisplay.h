// KitDisplay.h - the surfaces the drawable draws, kept between frames: one
// part for an ordinary solid, one part per chunk of bricks for a stock that
// has a body, so a frame after a cut replaces only the chunks the cut touched
// and a frame after no change rebuilds nothing.
//
// Who calls it: the kit's drawing side (KitDrawable.cpp) on every rendered frame
// and scene query, under the kit mutex.
// Never: hold a stock body (holding it would make every cut copy the stock);
// hand out a part whose mesh changed in place (a changed part is a new mesh);
// keep a record of a primitive that no longer exists (purged every frame).
#pragma once

#include "KitState.h"
#include "KitStock.h"
#include "RenderScene.h"

#include <vector>

namespace ZemoKit {

struct DisplaySurface {
    std::vector<zgrender::SolidPart> parts;  // non-empty meshes only
    kitgeom::Aabb bounds;                    // of every part, the primitive's placed frame
};

// Bricks per chunk edge: a chunk of a stock spans kDisplayChunk^3 bricks.
inline constexpr u32 kDisplayChunk = kitstock::kChunkBricks;

// The primitive's surface as it is now, in its placed frame (solid transform
// applied); null for a primitive still being built.
const DisplaySurface* primitiveDisplay(LtPrim h, const PrimitiveObj& p);
// Drops the records of primitives that no longer exist.
void displayPurge();
// Records alive (tests).
std::size_t displayRecords();

}  // namespace ZemoKit
