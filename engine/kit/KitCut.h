// KitCut.h - the kit calls of the cut path: the cut of the selected tools
// through the enabled stocks of a session, the stock's contact flag, split,
// extract and unsplit of a stock's parts, and the stock clashes the cut found.
//
// Who calls it: the engine's simulation cycle (LiViPerformCut after every
// axis move, the part calls when the cut asks for a split), its stock files
// (extract) and the tests. A stock session solid is a solid of kind 1; its
// body is a kitstock::Stock that the kit makes on first use from the
// primitive (from the stock field section of a restored ".mw" solid when it
// has one, else from its mesh) and keeps beside the primitive.
//
// After a call that changes a stock's body, the primitive is brought up to
// date - its mesh becomes the stock's display surface (with the cut colours
// per triangle; only the bricks the cuts touched are re-meshed) and its
// stored sections carry the field - so every other kit call (render, bounds,
// pair clash, STL and ".mw" output, copy) sees the cut stock without knowing
// about bodies. The cut itself only marks the primitive: the surface is
// written when one of those calls first needs it, so a run of cuts without a
// render pays for one re-mesh.
//
// It must never: follow a stale handle; cut a disabled solid; let a tool that
// is not selected cut; leave a part solid or part primitive behind after
// LiViSolidUnsplit.
#pragma once

#include "Kit.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kitstock {
class Stock;
enum class StockStatus : std::uint32_t;
}

namespace ZemoKit {

// Stock session-solid property, read only: {kLtBoolean} a tool that moved in
// the last cut touched the stock: it removed material or came within
// kitstock::kTouchMm of it (so a plunge reads as one lasting contact).
constexpr u32 kLiPropContact = 0x580018;

// Bits of the LiViPerformCut result.
constexpr u32 kLiCutResultClash = 0x400;   // a stock clashed during the move (kitCutClashes)
constexpr u32 kLiCutResultSplit = 0x1000;  // a split-detecting stock is now in parts
// The pass stopped on an error (working memory could not be had): the other
// bits and the clash list hold what it found before it stopped; the machine
// axes are at their current values and the next pass starts from them.
constexpr u32 kLiCutResultFailed = 0x80000000;

// Cuts every enabled stock of the session with every selected, enabled tool,
// along the motion of the machine axes since the last cut (the axis values
// interpolated linearly, the kinematic chain composed at every pose), checks
// the stocks against the fixtures and stocks they are set to clash with, and
// the fixtures and selected tools against each other (LI_MW_INTERACT_CLASH_*,
// either side; passive solids take no part). Answers the result bits; 0 for
// a null or stale session; kLiCutResultFailed added when the pass failed.
u32 LiViPerformCut(LtSession s);

// Connected pieces of material of a stock solid.
LtStatus LiViSolidGetNumParts(LtSessionPrim sp, u32* parts);
// Fills parts[0..n-1] (n = LiViSolidGetNumParts, largest volume first) with
// new session solids, one per piece, placed as the stock; count must be at
// least n. The stock itself is unchanged until LiViSolidUnsplit.
LtStatus LiViSolidSplit(LtSessionPrim sp, LtSessionPrim* parts, u32 count);
// The stock becomes the union of the parts of its last split that are still
// in the session (none: no material); every part solid and primitive of that
// split is freed. A stock that was not split is left as it is.
LtStatus LiViSolidUnsplit(LtSessionPrim sp);
// A new primitive (the caller's) holding a copy of the solid: for a stock,
// its watertight export surface, cut colours and field; otherwise a copy of
// the solid's primitive.
LtPrim LiPrimitiveSolidExtract(LtSessionPrim sp);

// ---- kit extensions for the cycle, the renderer and the tests --------------------
// One clash of the last LiViPerformCut of a session: a stock with a fixture
// or stock, or two of the machine's own solids (fixtures and selected tools
// set to clash with each other; `stock` then names the first of the pair).
struct KitCutClash {
    LtSessionPrim stock;
    LtSessionPrim other;
    bool atEnd = false;  // still in clash at the end of the move
};
// Clashes found by the last cut of the session (the clash list the cycle
// reads when the result has kLiCutResultClash).
std::vector<KitCutClash> kitCutClashes(LtSession s);
// Whether a pair of solids may clash at all (the owner's collision rules):
// a pair the filter refuses is never tested and never listed. Without a
// filter every pair set to clash is tested. Called under the kit mutex
// during LiViPerformCut; it must not destroy kit objects.
using KitClashFilter = std::function<bool(LtSessionPrim a, LtSessionPrim b)>;
void kitSessionSetClashFilter(LtSession s, KitClashFilter filter);
// The stock body of a stock session solid (made on demand), shared read-only;
// null for another solid or a stale handle.
std::shared_ptr<const kitstock::Stock> kitStockOf(LtSessionPrim sp);
// The most memory one stock's grid may take (its worst case, every brick
// stored); a stock whose grid at its cell would need more gets no body and
// is never cut (kitStockGrid tells the owner). Set before the stocks are
// first used; kitstock::kDefaultMemoryCapBytes until then.
void kitSetStockMemoryCap(std::uint64_t bytes);
std::uint64_t kitStockMemoryCap();
// A stock solid's grid: its size, the cell it is sampled at (the facet
// tolerance its owner gave it with LiViSolidSetFacetTolerance before its
// first use, else kitstock::kDefaultCellMm) and the memory it takes at most.
// status TooLarge: the grid would need `bytes`, above the cap.
struct KitStockGrid {
    bool stock = false;  // false for another solid or a stale handle
    kitstock::StockStatus status{};  // Ok (0) unless stock says otherwise
    double sizeMm[3] = {0, 0, 0};
    double cellMm = 0;
    std::uint64_t bytes = 0;
    std::uint64_t capBytes = 0;
};
KitStockGrid kitStockGrid(LtSessionPrim sp);
// Stock bodies and part records still held (after stale ones are dropped).
u32 kitCutLiveBodies();
// Makes the next `passes` LiViPerformCut passes of any session fail as when
// working memory runs out, after the stocks were cut and before their
// clashes are checked (0 clears it).
void kitFailCutPasses(u32 passes);

}  // namespace ZemoKit
