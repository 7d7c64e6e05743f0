// KitStockParts.cpp - connected pieces of a stock (count, split, extract,
// unsplit) and the clash of a posed solid against the stock.
//
// Who calls it: the kit's split calls after a cut that reported a split (only
// for stocks with split detection on), and its clash calls for every pair of
// solids that may touch in a cycle; the cut path's split check after every
// cut that changed a split-detecting stock. The pieces come from the
// labelling of KitStockLabel.h; the check labels only a box around what the
// cuts changed while that can decide.
// It must never read outside the grid and never change the stock while
// counting or splitting it (only unsplit replaces the field).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "KitStock.h"
#include "KitStockLabel.h"

namespace kitstock {
namespace {

constexpr std::uint32_t kNone = PartLabels::kNone;

// Margins (in bricks) of the boxes the split check tries around the changed
// bricks before it labels the whole grid.
constexpr std::uint32_t kCheckMargins[] = {1, 3};

}  // namespace

void Stock::noteChangedBrick(std::uint64_t b) {
    const GridSpec& g = field_.grid();
    const std::uint32_t c[3] = {static_cast<std::uint32_t>(b % g.bx()), static_cast<std::uint32_t>((b / g.bx()) % g.by()),
                                static_cast<std::uint32_t>(b / (std::uint64_t{g.bx()} * g.by()))};
    for (int a = 0; a < 3; ++a) {
        changedLo_[a] = std::min(changedLo_[a], c[a]);
        changedHi_[a] = std::max(changedHi_[a], c[a] + 1);
    }
}

std::size_t Stock::labelledPartCount() const {
    if (!valid()) return 0;
    return labelParts(field_, BrickBox::whole(field_.grid())).count;
}

std::size_t Stock::partCount() const {
    if (!valid()) return 0;
    const bool unchanged = changedLo_[0] >= changedHi_[0];
    if (knownParts_ != kPartsUnknown && unchanged) return knownParts_;
    return labelledPartCount();
}

std::size_t Stock::refreshPartCount() {
    if (!valid()) return 0;
    const GridSpec& g = field_.grid();
    const BrickBox changed{{changedLo_[0], changedLo_[1], changedLo_[2]}, {changedHi_[0], changedHi_[1], changedHi_[2]}};
    if (knownParts_ != kPartsUnknown && changed.empty()) return knownParts_;
    const BrickBox whole = BrickBox::whole(g);
    std::size_t parts = kPartsUnknown;
    if (knownParts_ == 1) {
        for (std::uint32_t margin : kCheckMargins) {
            BrickBox box;
            for (int a = 0; a < 3; ++a) {
                box.lo[a] = changed.lo[a] > margin ? changed.lo[a] - margin : 0;
                box.hi[a] = std::min(changed.hi[a] + margin, whole.hi[a]);
            }
            if (box == whole) break;
            const PartLabels L = labelParts(field_, box);
            std::size_t reaching = 0, enclosed = 0;
            for (std::size_t p = 0; p < L.count; ++p) {
                if (L.touchesMargin[p]) ++reaching;
                else ++enclosed;
            }
            // One piece reaches the margin: it is one with all the material
            // beyond the box. A piece that does not reach it lies wholly in
            // the box, a part of its own (a chip cut free).
            if (reaching == 1) {
                parts = 1 + enclosed;
                break;
            }
            // No piece reaches the margin, or several that may meet beyond
            // the box: a wider box, then the whole grid.
            if (reaching == 0) break;
        }
    }
    if (parts == kPartsUnknown) {
        parts = labelledPartCount();
        ++splitChecks_.full;
    } else {
        ++splitChecks_.boxed;
    }
    knownParts_ = parts;
    for (int a = 0; a < 3; ++a) {
        changedLo_[a] = ~0u;
        changedHi_[a] = 0;
    }
    return parts;
}

std::vector<Stock> Stock::split() const {
    std::vector<Stock> parts;
    if (!valid()) return parts;
    const GridSpec& g = field_.grid();
    const PartLabels L = labelParts(field_, BrickBox::whole(g));
    const std::size_t count = L.count;
    // Volumes summed in grid order (bricks, then samples).
    std::vector<double> volumes(count, 0.0);
    const double qPerCell = kQMax / kBandCells;
    for (std::uint64_t b = 0; b < g.brickCount(); ++b) {
        if (L.first[b] == kNone) continue;
        if (field_.isFull(b)) {
            volumes[L.label[L.first[b]]] += kBrickSamples;
            continue;
        }
        const Field::Brick* br = field_.brick(b);
        for (int l = 0; l < kBrickSamples; ++l)
            if (br->q[l] < 0) volumes[L.pieceOf(b, l)] += fillFraction(br->q[l], qPerCell);
    }
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return volumes[a] > volumes[b]; });
    // rank[c]: where piece c goes in the answer.
    std::vector<std::uint32_t> rank(count);
    for (std::uint32_t r = 0; r < count; ++r) rank[order[r]] = r;
    std::vector<Field> fields;
    fields.reserve(count);
    for (std::size_t c = 0; c < count; ++c) fields.emplace_back(g);
    // One pass over the grid fills every piece: an inside sample goes to its
    // own piece, an outside sample near the surface to each piece that has
    // an inside sample among its 26 neighbours.
    std::vector<std::uint32_t> present;             // pieces met in the brick
    std::array<std::uint64_t, kBrickSamples> in{};  // per sample: bit of each present piece that keeps it
    Field::Brick data;
    for (std::uint32_t bk = 0; bk < g.bz(); ++bk)
        for (std::uint32_t bj = 0; bj < g.by(); ++bj)
            for (std::uint32_t bi = 0; bi < g.bx(); ++bi) {
                const std::uint64_t b = field_.brickIndex(bi, bj, bk);
                if (field_.isEmpty(b)) continue;
                if (field_.isFull(b)) {
                    fields[rank[L.label[L.first[b]]]].setFull(b);
                    continue;
                }
                const Field::Brick* br = field_.brick(b);
                present.clear();
                bool many = false;
                auto bitOf = [&](std::uint32_t piece) -> std::uint64_t {
                    auto it = std::find(present.begin(), present.end(), piece);
                    if (it == present.end()) {
                        if (present.size() == 64) {
                            many = true;
                            return 0;
                        }
                        it = present.insert(present.end(), piece);
                    }
                    return std::uint64_t{1} << (it - present.begin());
                };
                for (int l = 0; l < kBrickSamples && !many; ++l) {
                    const std::int8_t q = br->q[l];
                    in[static_cast<std::size_t>(l)] = 0;
                    if (q < 0) {
                        in[static_cast<std::size_t>(l)] = bitOf(L.pieceOf(b, l));
                    } else if (q < kQMax) {
                        const std::int64_t i = std::int64_t{bi} * kBrick + l % kBrick, j = std::int64_t{bj} * kBrick + (l / kBrick) % kBrick,
                                           k = std::int64_t{bk} * kBrick + l / (kBrick * kBrick);
                        for (int n = 0; n < 27; ++n) {
                            if (n == 13) continue;
                            const std::uint32_t c = L.pieceAt(i + n % 3 - 1, j + (n / 3) % 3 - 1, k + n / 9 - 1);
                            if (c != kNone) in[static_cast<std::size_t>(l)] |= bitOf(c);
                        }
                    }
                }
                if (many) {
                    // More than 64 pieces meet in one brick: one piece at a time.
                    for (std::uint32_t c = 0; c < count; ++c) {
                        bool any = false;
                        for (int l = 0; l < kBrickSamples; ++l) {
                            const std::int8_t q = br->q[l];
                            bool keep = false;
                            if (q < 0) {
                                keep = L.pieceOf(b, l) == c;
                            } else if (q < kQMax) {
                                const std::int64_t i = std::int64_t{bi} * kBrick + l % kBrick,
                                                   j = std::int64_t{bj} * kBrick + (l / kBrick) % kBrick,
                                                   k = std::int64_t{bk} * kBrick + l / (kBrick * kBrick);
                                for (int n = 0; n < 27 && !keep; ++n)
                                    if (n != 13 && L.pieceAt(i + n % 3 - 1, j + (n / 3) % 3 - 1, k + n / 9 - 1) == c) keep = true;
                            }
                            data.q[l] = keep ? q : static_cast<std::int8_t>(kQMax);
                            data.mat[l] = keep ? br->mat[l] : 0;
                            any = any || keep;
                        }
                        if (any) fields[rank[c]].store(b, data);
                    }
                    continue;
                }
                for (std::size_t p = 0; p < present.size(); ++p) {
                    const std::uint64_t bit = std::uint64_t{1} << p;
                    for (int l = 0; l < kBrickSamples; ++l) {
                        const bool keep = (in[static_cast<std::size_t>(l)] & bit) != 0;
                        data.q[l] = keep ? br->q[l] : static_cast<std::int8_t>(kQMax);
                        data.mat[l] = keep ? br->mat[l] : 0;
                    }
                    fields[rank[present[p]]].store(b, data);
                }
            }
    for (Field& f : fields) {
        Stock part(std::move(f));
        part.palette_ = palette_;
        part.splitDetection_ = splitDetection_;
        part.knownParts_ = 1;  // the inside samples of one piece, and only those
        parts.push_back(std::move(part));
    }
    return parts;
}

Stock Stock::extractPart(std::size_t k) const {
    std::vector<Stock> parts = split();
    if (k >= parts.size()) return Stock{};
    return std::move(parts[k]);
}

StockStatus Stock::unsplit(std::span<const Stock* const> parts) {
    const GridSpec g = field_.grid();
    for (const Stock* p : parts)
        if (!p || !(p->field_.grid() == g)) return StockStatus::Mismatch;
    if (!valid()) return StockStatus::NoStock;
    Field f(g);
    Field::Brick data;
    for (std::uint64_t b = 0; b < g.brickCount(); ++b) {
        bool full = false, any = false;
        for (const Stock* p : parts) {
            full = full || p->field_.isFull(b);
            any = any || !p->field_.isEmpty(b);
        }
        if (full) {
            f.setFull(b);
            continue;
        }
        if (!any) continue;
        data.q.fill(static_cast<std::int8_t>(kQMax));
        data.mat.fill(0);
        for (const Stock* p : parts) {
            const Field::Brick* br = p->field_.brick(b);
            if (!br) continue;
            for (int l = 0; l < kBrickSamples; ++l)
                if (br->q[l] < data.q[l]) {
                    data.q[l] = br->q[l];
                    data.mat[l] = br->mat[l];
                }
        }
        f.store(b, data);
    }
    field_ = std::move(f);
    markAllDirty();
    // One piece stays one piece; a union of several is labelled when asked.
    forgetPartCount();
    if (parts.empty()) knownParts_ = 0;
    else if (parts.size() == 1 && parts[0]->partCount() == 1) knownParts_ = 1;
    for (int a = 0; a < 3; ++a) {
        changedLo_[a] = ~0u;
        changedHi_[a] = 0;
    }
    return StockStatus::Ok;
}

// ------------------------------------------------------------------ clash --

bool Stock::clash(const kitgeom::MeshTree& solid, const Transform& pose, double tolerance) const {
    return clashWithin(solid, pose, tolerance, field_.materialBounds());
}

double Stock::clashTolerance(double tolerance) const {
    // One quantisation step more: the field stores a distance of zero as one
    // step, so a solid resting on a face reads that far from it.
    return std::clamp(std::isfinite(tolerance) ? tolerance : 0.0, 0.0, field_.band() - field_.grid().cell) +
           field_.distanceOf(1);
}

bool Stock::clashesAt(const Vec3& p, double tolerance) const {
    return valid() && kitgeom::isFinite(p) && field_.sample(p) <= clashTolerance(tolerance);
}

bool Stock::clashWithin(const kitgeom::MeshTree& solid, const Transform& pose, double tolerance, const Aabb& mb,
                        Vec3* witness) const {
    if (!valid() || solid.empty() || !solid.mesh()) return false;
    const double h = field_.grid().cell;
    const double tol = clashTolerance(tolerance);
    if (mb.empty() || !solid.bounds().transformed(pose).overlaps(mb, tol)) return false;
    const Mesh& m = *solid.mesh();
    // Each triangle is searched for a point as near the material as the
    // tolerance asks, subdividing where the field is not linear over it: a
    // part whose centre lies farther than its reach (the trilinear field
    // changes by at most sqrt(3) per mm) or over which the field is linear
    // (its least value then lies at a corner) is done; parts are subdivided
    // down to kClashResolutionMm, so a face, an edge or a corner touching the
    // material is found within that of its true contact.
    constexpr double kClashResolutionMm = 0.005;
    constexpr double kLinearMm = 0.001;
    const double lipschitz = std::sqrt(3.0) * 1.0001;
    struct Part {
        Vec3 a, b, c;
        double fa, fb, fc;
        int depth;
    };
    std::vector<Part> stack;
    const double sharpBelow = tol + 0.5 * h;
    const auto field = [this, sharpBelow](const Vec3& p) { return field_.sampleSharp(p, sharpBelow); };
    for (const kitgeom::Triangle& t : m.triangles) {
        const Vec3 a = pose.applyPoint(m.vertices[t[0]]), b = pose.applyPoint(m.vertices[t[1]]),
                   c = pose.applyPoint(m.vertices[t[2]]);
        Aabb tb;
        tb.extend(a);
        tb.extend(b);
        tb.extend(c);
        if (!tb.overlaps(mb, tol)) continue;
        stack.clear();
        stack.push_back({a, b, c, field(a), field(b), field(c), 0});
        while (!stack.empty()) {
            const Part q = stack.back();
            stack.pop_back();
            const Vec3* corners[3] = {&q.a, &q.b, &q.c};
            const double fs[3] = {q.fa, q.fb, q.fc};
            for (int k = 0; k < 3; ++k)
                if (fs[k] <= tol) {
                    if (witness) *witness = *corners[k];
                    return true;
                }
            const Vec3 mid = (q.a + q.b + q.c) / 3.0;
            const double reach = std::fmax(kitgeom::length(q.a - mid),
                                           std::fmax(kitgeom::length(q.b - mid), kitgeom::length(q.c - mid)));
            const double fm = field(mid);
            if (fm <= tol) {
                if (witness) *witness = mid;
                return true;
            }
            if (fm - lipschitz * reach > sharpBelow) continue;
            const Vec3 ab = (q.a + q.b) * 0.5, bc = (q.b + q.c) * 0.5, ca = (q.c + q.a) * 0.5;
            const double fab = field(ab), fbc = field(bc), fca = field(ca);
            const double fmin = std::fmin(fab, std::fmin(fbc, fca));
            if (fmin <= tol) {
                if (witness) *witness = fab <= tol ? ab : (fbc <= tol ? bc : ca);
                return true;
            }
            if (reach < kClashResolutionMm || q.depth >= 24) continue;
            const bool linear = std::fabs(fab - 0.5 * (q.fa + q.fb)) <= kLinearMm &&
                                std::fabs(fbc - 0.5 * (q.fb + q.fc)) <= kLinearMm &&
                                std::fabs(fca - 0.5 * (q.fc + q.fa)) <= kLinearMm &&
                                std::fabs(fm - (q.fa + q.fb + q.fc) / 3.0) <= kLinearMm;
            // Linear over a part no larger than a cell (the field is trilinear
            // per cell, so a larger part may hide a fold between its samples).
            if (linear && reach <= h) continue;
            stack.push_back({q.a, ab, ca, q.fa, fab, fca, q.depth + 1});
            stack.push_back({ab, q.b, bc, fab, q.fb, fbc, q.depth + 1});
            stack.push_back({ca, bc, q.c, fca, fbc, q.fc, q.depth + 1});
            stack.push_back({ab, bc, ca, fab, fbc, fca, q.depth + 1});
        }
    }
    // The solid may hold the whole stock without touching its surface.
    if (solid.closed()) {
        const GridSpec& g = field_.grid();
        for (std::uint64_t b = 0; b < g.brickCount(); ++b) {
            if (field_.isEmpty(b)) continue;
            const std::uint32_t bi = static_cast<std::uint32_t>(b % g.bx()), bj = static_cast<std::uint32_t>((b / g.bx()) % g.by()),
                                bk = static_cast<std::uint32_t>(b / (std::uint64_t{g.bx()} * g.by()));
            const Field::Brick* br = field_.brick(b);
            for (int l = 0; l < kBrickSamples; ++l) {
                if (br && br->q[l] >= 0) continue;
                const Vec3 p = g.samplePos(std::int64_t{bi} * kBrick + l % kBrick, std::int64_t{bj} * kBrick + (l / kBrick) % kBrick,
                                           std::int64_t{bk} * kBrick + l / (kBrick * kBrick));
                return kitgeom::containsPoint(kitgeom::PosedTree{&solid, pose}, p);
            }
        }
    }
    return false;
}

SweptClash Stock::clashSwept(const kitgeom::MeshTree& solid, const PoseFn& pose, double tolerance,
                             std::uint32_t maxSubSteps, const Aabb* materialBounds) const {
    SweptClash r;
    if (!valid() || !pose || solid.empty()) return r;
    const Aabb mb = materialBounds ? *materialBounds : field_.materialBounds();
    if (mb.empty()) return r;
    const Aabb lb = solid.bounds();
    double path = 0, stepMax = 0;
    Transform prev = pose(0);
    Aabb swept = lb.transformed(prev);
    for (int j = 1; j <= 16; ++j) {
        const Transform cur = pose(j / 16.0);
        double worst = 0;
        for (int c = 0; c < 8; ++c) {
            const Vec3 p{c & 1 ? lb.max.x : lb.min.x, c & 2 ? lb.max.y : lb.min.y, c & 4 ? lb.max.z : lb.min.z};
            worst = std::fmax(worst, kitgeom::length(cur.applyPoint(p) - prev.applyPoint(p)));
        }
        path += worst;
        stepMax = std::fmax(stepMax, worst);
        swept.extend(lb.transformed(cur));
        prev = cur;
    }
    if (!std::isfinite(path)) return r;
    // Between two of those poses a point moves at most stepMax.
    const double gap = (std::isfinite(tolerance) ? std::fmax(tolerance, 0.0) : 0.0) + stepMax;
    if (!swept.overlaps(mb, gap)) return r;
    const auto n = static_cast<std::uint32_t>(
        std::clamp(std::ceil(path / field_.grid().cell), 1.0, double(std::max<std::uint32_t>(1, maxSubSteps))));
    for (std::uint32_t i = 0; i <= n; ++i) {
        const double s = double(i) / n;
        Vec3 witness{std::numeric_limits<double>::quiet_NaN(), 0, 0};
        if (clashWithin(solid, pose(s), tolerance, mb, i == n ? &witness : nullptr)) {
            if (!r.clash) r.firstS = s;
            r.clash = true;
            if (i == n) {
                r.atEnd = true;
                r.witnessed = kitgeom::isFinite(witness);
                if (r.witnessed) r.witness = witness;
            }
            else i = n - 1;  // the end pose is still evaluated
        }
    }
    return r;
}

}  // namespace kitstock
