// KitStockCut.cpp - cutting tools as signed distances, and the cut: a
// straight move of a flat, ball or bull-nose tool (along its axis, across
// it, or both: a ramp) removes its exact swept volume in one pass; any
// other move is divided into sub-steps no longer than a cell and every
// sub-step pose removes the tool's volume from the field. After a cut that
// removed nothing, whether the tool ended touching the material.
//
// Who calls it: the kit's cut of every simulation cycle, once per selected
// tool and enabled stock. The cost of one cut is the volume the tool's band
// sweeps through non-empty bricks; it never depends on earlier cuts (bricks
// cut to air are released, samples already in air are skipped with one
// compare). It must never write outside the grid and never loop without
// bound (the sub-step count is capped).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "KitStock.h"

namespace kitstock {
namespace {

inline double fmax2(double a, double b) { return a > b ? a : b; }
inline double fmin2(double a, double b) { return a < b ? a : b; }

double sdBox2(double px, double py, double hx, double hy) {
    const double qx = std::fabs(px) - hx, qy = std::fabs(py) - hy;
    const double ox = fmax2(qx, 0.0), oy = fmax2(qy, 0.0);
    return std::sqrt(ox * ox + oy * oy) + fmin2(fmax2(qx, qy), 0.0);
}

double segmentDistance(double px, double py, const kitgeom::Vec2& a, const kitgeom::Vec2& b) {
    const double ex = b.x - a.x, ey = b.y - a.y, wx = px - a.x, wy = py - a.y;
    const double ll = ex * ex + ey * ey;
    const double t = ll > 0 ? std::clamp((wx * ex + wy * ey) / ll, 0.0, 1.0) : 0.0;
    return std::sqrt((wx - ex * t) * (wx - ex * t) + (wy - ey * t) * (wy - ey * t));
}

// The volume a flat, ball or bull-nose tool sweeps on a straight move with
// both a lateral and an axial component (a ramp), as a signed distance.
// In the frame of the higher end pose, turned so the lateral travel runs
// along +X, the tool is a core (the horizontal disc of radius r - c carried
// up the axis from the height c) widened by a ball of radius c, so the swept
// body is the swept core widened by c. The swept core is the intersection of
// three convex sets: the vertical prism over the stadium of the lateral
// travel, the region above the oblique cylinder the core's bottom disc
// traces (the ramp's floor), and the half-space above the lower end's
// bottom. Inside, its distance is the largest of the three distances (the
// floor's taken to its tangent plane, exact to second order with curvature
// radius at least r); outside, the least distance to the core over the move,
// found by a golden-section search (the distance is convex along the move).
class RampSweep {
public:
    RampSweep(double radius, double corner, double length, const Transform& higher, const Vec3& travel,
              double cutoff)
        : inv_(higher.inverse()), a_(std::fmax(radius - corner, 0.0)), c_(corner), r_(radius),
          len_(length), cutoff_(cutoff) {
        dh_ = std::sqrt(travel.x * travel.x + travel.y * travel.y);
        ux_ = travel.x / dh_;
        uy_ = travel.y / dh_;
        tz_ = travel.z;
        m_ = tz_ / dh_;
        const double move = std::sqrt(dh_ * dh_ + tz_ * tz_);
        // Enough golden-section steps for 0.1 um along the whole move.
        iterations_ = static_cast<int>(std::ceil(std::log(1e-4 / fmax2(move, 1e-4)) / std::log(0.6180339887))) + 1;
        iterations_ = std::clamp(iterations_, 1, 60);
    }

    // Per sample: exact outside within the cutoff, tangent-plane exact inside.
    double operator()(const Vec3& p) const { return eval(p, false); }
    // Per brick: never deeper than the true depth (a brick is cleared whole
    // only when it lies in the tool).
    double safe(const Vec3& p) const { return eval(p, true); }

private:
    double eval(const Vec3& p, bool safeInside) const {
        const Vec3 q = inv_.applyPoint(p);
        const double X = q.x * ux_ + q.y * uy_, Y = q.y * ux_ - q.x * uy_, Z = q.z;
        const double dx = X - std::clamp(X, 0.0, dh_);
        const double sd1 = std::sqrt(dx * dx + Y * Y) - a_;
        const double sd3 = (c_ + m_ * dh_) - Z;
        double lb = fmax2(sd1, sd3);
        if (std::fabs(Y) < a_) {
            const double w = std::sqrt(a_ * a_ - Y * Y);
            if (w > 1e-12 * a_) {
                const double gy = m_ * Y / w;
                const double sd2 = (c_ + m_ * (X + w) - Z) / std::sqrt(1 + m_ * m_ + gy * gy);
                lb = fmax2(lb, sd2);
            }
        }
        double core;
        if (lb > 0 && lb - c_ >= cutoff_) {
            core = lb;  // far outside: a lower bound is enough
        } else if (lb > 0 || safeInside) {
            core = search(X, Y, Z);
            if (lb > 0) core = fmax2(core, lb);
        } else {
            core = lb;
        }
        double d = core - c_;
        // The top: the highest of the tops over the move at (X, Y).
        const double rw = std::sqrt(fmax2(r_ * r_ - Y * Y, 0.0));
        const double top = len_ + m_ * std::clamp(X - rw, 0.0, dh_);
        return fmax2(d, Z - top);
    }

    // Least signed distance to the core over the move.
    double search(double X, double Y, double Z) const {
        auto at = [&](double s) {
            const double ex = X - s * dh_;
            const double dr = std::sqrt(ex * ex + Y * Y) - a_;
            const double dz = (c_ + s * tz_) - Z;
            const double ox = fmax2(dr, 0.0), oz = fmax2(dz, 0.0);
            return std::sqrt(ox * ox + oz * oz) + fmin2(fmax2(dr, dz), 0.0);
        };
        // Before the point's lateral position both terms fall along the move.
        double lo = std::clamp(X / dh_, 0.0, 1.0), hi = 1.0;
        constexpr double kG = 0.6180339887498949;
        double x1 = hi - kG * (hi - lo), x2 = lo + kG * (hi - lo);
        double f1 = at(x1), f2 = at(x2);
        for (int i = 0; i < iterations_; ++i) {
            if (f1 <= f2) {
                hi = x2;
                x2 = x1;
                f2 = f1;
                x1 = hi - kG * (hi - lo);
                f1 = at(x1);
            } else {
                lo = x1;
                x1 = x2;
                f1 = f2;
                x2 = lo + kG * (hi - lo);
                f2 = at(x2);
            }
        }
        return fmin2(fmin2(f1, f2), fmin2(at(lo), at(hi)));
    }

    Transform inv_;
    double a_, c_, r_, len_, cutoff_;
    double dh_ = 0, ux_ = 1, uy_ = 0, tz_ = 0, m_ = 0;
    int iterations_ = 30;
};

}  // namespace

std::optional<CutTool> CutTool::fromShape(const kitgeom::ToolShape& shape) {
    if (!shape.valid() || shape.kind == kitgeom::ToolKind::Polygon) return std::nullopt;
    CutTool t;
    t.kind_ = Kind::Revolved;
    t.radius_ = shape.radius;
    t.length_ = shape.length;
    switch (shape.kind) {
        case kitgeom::ToolKind::FlatEnd: t.corner_ = 0; break;
        case kitgeom::ToolKind::BallEnd: t.corner_ = shape.radius; break;
        default: t.corner_ = std::clamp(shape.cornerRadius, 0.0, shape.radius); break;
    }
    t.bounds_ = Aabb::of({-t.radius_, -t.radius_, 0}, {t.radius_, t.radius_, t.length_});
    return t;
}

std::optional<CutTool> CutTool::fromProfile(const kitgeom::Profile& profile, double chordTol) {
    double rmax = std::fabs(profile.start.x);
    const Aabb pb = profile.bounds2d();
    if (!pb.empty()) rmax = fmax2(std::fabs(pb.min.x), std::fabs(pb.max.x));
    if (!(rmax > 0) || !std::isfinite(rmax)) return std::nullopt;
    if (!(chordTol > 0)) chordTol = kitgeom::kDefaultRelativeTolerance * rmax;
    auto pts = profile.flatten(chordTol);
    if (!pts || pts->size() < 2) return std::nullopt;
    std::vector<kitgeom::Vec2> poly;
    for (const kitgeom::Vec2& p : *pts) poly.push_back({std::fabs(p.x), p.y});
    if (poly.size() > 1 && poly.front() == poly.back()) poly.pop_back();
    // Closed through the axis, as the revolved tool solid is.
    if (!profile.closed) {
        if (poly.front().x != 0) poly.insert(poly.begin(), kitgeom::Vec2{0, poly.front().y});
        if (poly.back().x != 0) poly.push_back({0, poly.back().y});
    }
    if (poly.size() < 3) return std::nullopt;
    CutTool t;
    t.kind_ = Kind::Polygon2d;
    t.poly_ = std::move(poly);
    double zmin = std::numeric_limits<double>::infinity(), zmax = -zmin, area2 = 0;
    for (std::size_t i = 0; i < t.poly_.size(); ++i) {
        const kitgeom::Vec2 a = t.poly_[i], b = t.poly_[(i + 1) % t.poly_.size()];
        t.polyAxis_.push_back(a.x == 0 && b.x == 0);
        zmin = fmin2(zmin, a.y);
        zmax = fmax2(zmax, a.y);
        area2 += a.x * b.y - b.x * a.y;
    }
    if (area2 == 0 || !(zmax > zmin)) return std::nullopt;
    // A profile that is a plain cylinder standing on its tip (the tools of a
    // tool database) is a flat-end tool: swept exactly, like one.
    const bool cylinder = zmin == 0 && std::all_of(t.poly_.begin(), t.poly_.end(), [&](const kitgeom::Vec2& v) {
        return (v.x == 0 || v.x == rmax) && (v.y == zmin || v.y == zmax);
    });
    if (cylinder) {
        std::optional<CutTool> flat = fromShape({kitgeom::ToolKind::FlatEnd, zmax, rmax, 0});
        if (flat) return flat;
    }
    t.radius_ = rmax;
    t.bounds_ = Aabb::of({-rmax, -rmax, zmin}, {rmax, rmax, zmax});
    return t;
}

std::optional<CutTool> CutTool::fromMesh(const Mesh& solid, double cellMm) {
    Stock s;
    StockOptions opt;
    opt.cellMm = cellMm;
    if (Stock::makeFromMesh(solid, opt, s) != StockStatus::Ok) return std::nullopt;
    CutTool t;
    t.kind_ = Kind::Grid;
    t.grid_ = std::make_shared<const Field>(s.field());
    t.bounds_ = solid.bounds();
    return t;
}

double CutTool::revolvedDistance(double rho, double z, double l) const {
    const double r = radius_, c = corner_;
    double d = sdBox2(rho, z - l * 0.5, r - c, l * 0.5);
    if (l > c) d = fmin2(d, sdBox2(rho, z - (c + l) * 0.5, r, (l - c) * 0.5));
    if (c > 0) d = fmin2(d, std::sqrt((rho - (r - c)) * (rho - (r - c)) + (z - c) * (z - c)) - c);
    return fmax2(d, z - l);
}

double CutTool::distance(const Vec3& p) const {
    switch (kind_) {
        case Kind::Revolved: return revolvedDistance(std::sqrt(p.x * p.x + p.y * p.y), p.z, length_);
        case Kind::Polygon2d: {
            const double rho = std::sqrt((p.x) * (p.x) + (p.y) * (p.y)), z = p.z;
            double best = std::numeric_limits<double>::infinity();
            bool inside = false;
            const std::size_t n = poly_.size();
            for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
                const kitgeom::Vec2 a = poly_[j], b = poly_[i];
                if ((a.y > z) != (b.y > z) && rho < (b.x - a.x) * (z - a.y) / (b.y - a.y) + a.x) inside = !inside;
                if (!polyAxis_[j]) best = fmin2(best, segmentDistance(rho, z, a, b));
            }
            return inside ? -best : best;
        }
        case Kind::Grid: return grid_->sample(p);
    }
    return std::numeric_limits<double>::infinity();
}

Transform interpolatePose(const Transform& a, const Transform& b, double s) {
    Transform r;
    r.translation = a.translation + (b.translation - a.translation) * s;
    const kitgeom::Mat3 rel = b.linear * a.linear.transposed();
    const auto& m = rel.m;
    const double tr = m[0][0] + m[1][1] + m[2][2];
    const double cosA = std::clamp((tr - 1) * 0.5, -1.0, 1.0);
    const double angle = std::acos(cosA);
    if (angle < 1e-12) {
        r.linear = a.linear;
        return r;
    }
    Vec3 axis{m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1]};
    if (std::sin(angle) < 1e-6) {  // a half turn: the axis from the diagonal
        int i = 0;
        if (m[1][1] > m[i][i]) i = 1;
        if (m[2][2] > m[i][i]) i = 2;
        Vec3 ax;
        ax[i] = std::sqrt(fmax2((m[i][i] + 1) * 0.5, 0.0));
        for (int j = 0; j < 3; ++j)
            if (j != i) ax[j] = m[i][j] / (2 * ax[i]);
        axis = ax;
    }
    r.linear = kitgeom::Mat3::rotationDeg(axis, s * angle * 180.0 / std::numbers::pi) * a.linear;
    return r;
}

void Stock::markChanged(std::uint64_t b, unsigned low) {
    const GridSpec& g = field_.grid();
    const std::uint64_t bi = b % g.bx(), bj = (b / g.bx()) % g.by(), bk = b / (std::uint64_t{g.bx()} * g.by());
    for (unsigned m = 0; m < 8; ++m) {
        if ((m & low) != m) continue;
        if (((m & 1) && bi == 0) || ((m & 2) && bj == 0) || ((m & 4) && bk == 0)) continue;
        const std::uint64_t nb = field_.brickIndex(static_cast<std::uint32_t>(bi - (m & 1)),
                                                   static_cast<std::uint32_t>(bj - ((m >> 1) & 1)),
                                                   static_cast<std::uint32_t>(bk - ((m >> 2) & 1)));
        if (!dirty_[nb]) {
            dirty_[nb] = 1;
            dirtyList_.push_back(nb);
        }
    }
}

template <class Dist, class BrickDist>
void Stock::removeOver(const Aabb& reach, const Dist& dist, const BrickDist& brickDist, std::uint8_t cutMaterial,
                       CutResult& res, std::vector<std::uint64_t>& changed) {
    const GridSpec& g = field_.grid();
    const double h = g.cell, band = g.band();
    const double qPerCell = kQMax / kBandCells;
    const double cellVol = h * h * h;
    const double half = 0.5 * (kBrick - 1);
    const double brickRadius = half * std::sqrt(3.0) * h;
    if (reach.empty() || !kitgeom::isFinite(reach.min) || !kitgeom::isFinite(reach.max)) return;
    std::int64_t lo[3], hi[3];
    const std::uint32_t dims[3] = {g.nx, g.ny, g.nz};
    for (int a = 0; a < 3; ++a) {
        const double l = std::ceil((reach.min[a] - band - g.origin[a]) / h);
        const double u = std::floor((reach.max[a] + band - g.origin[a]) / h);
        if (u < 0 || l > dims[a] - 1.0) return;
        lo[a] = static_cast<std::int64_t>(fmax2(l, 0.0));
        hi[a] = static_cast<std::int64_t>(fmin2(u, dims[a] - 1.0));
        if (lo[a] > hi[a]) return;
    }
    for (std::int64_t bk = lo[2] / kBrick; bk <= hi[2] / kBrick; ++bk)
        for (std::int64_t bj = lo[1] / kBrick; bj <= hi[1] / kBrick; ++bj)
            for (std::int64_t bi = lo[0] / kBrick; bi <= hi[0] / kBrick; ++bi) {
                const std::uint64_t b = field_.brickIndex(static_cast<std::uint32_t>(bi), static_cast<std::uint32_t>(bj),
                                                          static_cast<std::uint32_t>(bk));
                if (field_.isEmpty(b)) continue;
                const Vec3 c{g.origin.x + (bi * kBrick + half) * h, g.origin.y + (bj * kBrick + half) * h,
                             g.origin.z + (bk * kBrick + half) * h};
                const double tc = brickDist(c);
                ++res.distanceEvaluations;
                if (tc - brickRadius >= band) continue;
                if (field_.isFull(b) && tc + brickRadius <= -band) {
                    // The whole brick lies deep in the tool: it becomes air.
                    res.removedVolume += kBrickSamples * cellVol;
                    res.samplesChanged += kBrickSamples;
                    res.contact = true;
                    field_.setEmpty(b);
                    markChanged(b, 7);
                    noteChangedBrick(b);
                    continue;
                }
                // A Full brick is stored only once a sample of it changes.
                Field::Brick* br = field_.brickMut(b);
                const int li0 = static_cast<int>(std::max<std::int64_t>(lo[0] - bi * kBrick, 0));
                const int li1 = static_cast<int>(std::min<std::int64_t>(hi[0] - bi * kBrick, kBrick - 1));
                const int lj0 = static_cast<int>(std::max<std::int64_t>(lo[1] - bj * kBrick, 0));
                const int lj1 = static_cast<int>(std::min<std::int64_t>(hi[1] - bj * kBrick, kBrick - 1));
                const int lk0 = static_cast<int>(std::max<std::int64_t>(lo[2] - bk * kBrick, 0));
                const int lk1 = static_cast<int>(std::min<std::int64_t>(hi[2] - bk * kBrick, kBrick - 1));
                unsigned low = 0;
                const std::uint64_t changedBefore = res.samplesChanged;
                for (int lk = lk0; lk <= lk1; ++lk)
                    for (int lj = lj0; lj <= lj1; ++lj) {
                        Vec3 p = g.samplePos(bi * kBrick + li0, bj * kBrick + lj, bk * kBrick + lk);
                        int l = Field::localIndex(li0, lj, lk);
                        for (int li = li0; li <= li1; ++li, ++l, p.x += h) {
                            ++res.samplesVisited;
                            const std::int8_t q = br ? br->q[l] : static_cast<std::int8_t>(-kQMax);
                            if (q == kQMax) continue;
                            const double t = dist(p);
                            ++res.distanceEvaluations;
                            if (t >= band) continue;
                            if (const double sum = field_.distanceOf(q) + t; sum < nearestSum_) {
                                nearestSum_ = sum;
                                nearestAt_ = p;
                            }
                            const std::int8_t qv = field_.quantise(-t);
                            if (qv <= q) continue;
                            if (!br) br = &field_.materialise(b);
                            res.removedVolume += (fillFraction(q, qPerCell) - fillFraction(qv, qPerCell)) * cellVol;
                            if (q < 0) res.contact = true;
                            br->q[l] = qv;
                            br->mat[l] = cutMaterial;
                            ++res.samplesChanged;
                            low |= (li == 0 ? 1u : 0u) | (lj == 0 ? 2u : 0u) | (lk == 0 ? 4u : 0u);
                        }
                    }
                if (res.samplesChanged != changedBefore) {
                    markChanged(b, low);
                    changed.push_back(b);
                }
            }
}

CutResult Stock::cut(const CutTool& tool, const PoseFn& pose, std::uint8_t cutMaterial, const CutOptions& opt) {
    CutResult res;
    contact_ = false;
    nearestSum_ = std::numeric_limits<double>::infinity();
    if (!valid() || !pose) return res;
    const double h = field_.grid().cell;

    // Path of the tool box's farthest-moving corner over 16 probes; the
    // probes also tell whether the move is straight with a fixed orientation.
    const Aabb lb = tool.localBounds();
    Vec3 corners[8];
    for (int c = 0; c < 8; ++c)
        corners[c] = {c & 1 ? lb.max.x : lb.min.x, c & 2 ? lb.max.y : lb.min.y, c & 4 ? lb.max.z : lb.min.z};
    constexpr int kProbes = 16;
    double path = 0;
    const Transform A = pose(0), B = pose(1);
    const Vec3 D = B.translation - A.translation;
    bool straight = tool.sweepsExactly() && opt.exactStraightMoves && A.isRigid(1e-6);
    Transform prev = A;
    for (int j = 1; j <= kProbes; ++j) {
        const double s = static_cast<double>(j) / kProbes;
        const Transform cur = j == kProbes ? B : pose(s);
        double worst = 0;
        for (const Vec3& c : corners) worst = fmax2(worst, kitgeom::length(cur.applyPoint(c) - prev.applyPoint(c)));
        path += worst;
        if (!(cur.linear == A.linear) ||
            kitgeom::length(cur.translation - (A.translation + D * s)) > 1e-9 * (1 + kitgeom::length(D)))
            straight = false;
        prev = cur;
    }
    if (!std::isfinite(path) || !kitgeom::isFinite(A.translation) || !kitgeom::isFinite(B.translation)) return res;
    std::vector<std::uint64_t> changed;
    // A cut that fails part-way (working memory) may have changed bricks it
    // did not get to note: the part count is forgotten and the surface redone.
    struct OnFailure {
        Stock& s;
        bool armed = true;
        ~OnFailure() {
            if (!armed) return;
            s.forgetPartCount();
            try {
                s.markAllDirty();
            } catch (...) {
            }
        }
    } onFailure{*this};

    // Straight moves of convex revolved tools: one exact pass. Across the
    // axis the swept solid is the tool with its radial distance measured to
    // the path segment; along the axis it is the lower tool lengthened by
    // the travel; both at once (a ramp), RampSweep.
    const Vec3 dl = A.linear.transposed() * D;  // travel in the tool frame
    const double travel = kitgeom::length(dl);
    const double axial = dl.z, perp = std::sqrt(dl.x * dl.x + dl.y * dl.y);
    if (straight && travel > 0 && std::fabs(axial) > 1e-9 * travel && perp > 1e-9 * travel) {
        // A ramp: the exact swept body from the higher end pose down.
        res.exactSweep = true;
        res.subSteps = 1;
        Aabb reach = lb.transformed(A);
        reach.extend(lb.transformed(B));
        const bool down = axial < 0;
        const RampSweep sweep(tool.radius(), tool.cornerRadius(), tool.localBounds().max.z, down ? A : B,
                              down ? dl : dl * -1.0, field_.grid().band());
        removeOver(reach, sweep, [&](const Vec3& p) { return sweep.safe(p); }, cutMaterial, res, changed);
    } else if (straight && travel > 0) {
        res.exactSweep = true;
        res.subSteps = 1;
        const Transform invA = A.inverse();
        Aabb reach = lb.transformed(A);
        reach.extend(lb.transformed(B));
        if (std::fabs(axial) <= 1e-9 * travel) {
            const double ux = dl.x, uy = dl.y, ll = ux * ux + uy * uy, len = tool.localBounds().max.z;
            const auto across = [&tool, invA, ux, uy, ll, len](const Vec3& p) {
                const Vec3 q = invA.applyPoint(p);
                const double s = std::clamp((q.x * ux + q.y * uy) / ll, 0.0, 1.0);
                const double rx = q.x - ux * s, ry = q.y - uy * s;
                return tool.revolvedDistance(std::sqrt(rx * rx + ry * ry), q.z, len);
            };
            removeOver(reach, across, cutMaterial, res, changed);
        } else {
            const Transform lowPose = axial < 0 ? B : A;
            const Transform invLow = lowPose.inverse();
            const double len = tool.localBounds().max.z + std::fabs(axial);
            const auto along = [&tool, invLow, len](const Vec3& p) {
                const Vec3 q = invLow.applyPoint(p);
                return tool.revolvedDistance(std::sqrt(q.x * q.x + q.y * q.y), q.z, len);
            };
            removeOver(reach, along, cutMaterial, res, changed);
        }
    } else {
        // Sub-steps, one per cell of the path, capped.
        double steps = std::ceil(path / h);
        const std::uint32_t maxSteps = std::max<std::uint32_t>(1, opt.maxSubSteps);
        if (steps > maxSteps) {
            steps = maxSteps;
            res.capped = true;
        }
        const auto n = static_cast<std::uint32_t>(steps);
        for (std::uint32_t step = (n == 0 || !opt.includeStart) ? std::min<std::uint32_t>(1, n) : 0; step <= n; ++step) {
            const Transform P = n == 0 ? B : pose(static_cast<double>(step) / n);
            ++res.subSteps;
            const Transform inv = P.inverse();
            removeOver(lb.transformed(P), [&](const Vec3& p) { return tool.distance(inv.applyPoint(p)); }, cutMaterial,
                       res, changed);
        }
    }
    // Release bricks that are all air now (invariant 4).
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (std::uint64_t b : changed) {
        noteChangedBrick(b);
        const Field::Brick* br = field_.brick(b);
        if (br && std::all_of(br->q.begin(), br->q.end(), [](std::int8_t v) { return v == kQMax; })) field_.setEmpty(b);
    }
    onFailure.armed = false;
    contact_ = res.contact;
    res.touched = res.contact;
    // Without removal, the tool touches when its end pose comes that near
    // the material (searched from the nearest sample and from the tip).
    if (!res.contact && path > 0 && nearestSum_ < field_.band()) {
        const Transform invB = B.inverse();
        const auto atEnd = [&tool, &invB](const Vec3& p) { return tool.distance(invB.applyPoint(p)); };
        res.gap = std::fmin(touchGap(atEnd, nearestAt_), touchGap(atEnd, B.translation));
        res.touched = res.gap <= opt.touchMm;
    }
    if (splitDetection_ && res.samplesChanged > 0) res.splitDetected = refreshPartCount() > 1;
    return res;
}

double Stock::touchGap(const std::function<double(const Vec3&)>& tool, const Vec3& start) const {
    const double h = field_.grid().cell;
    auto gradient = [](const auto& f, const Vec3& x, double e) {
        return Vec3{f(x + Vec3{e, 0, 0}) - f(x - Vec3{e, 0, 0}), f(x + Vec3{0, e, 0}) - f(x - Vec3{0, e, 0}),
                    f(x + Vec3{0, 0, e}) - f(x - Vec3{0, 0, e})} /
               (2 * e);
    };
    const auto field = [this](const Vec3& x) { return field_.sample(x); };
    // Onto the tool's surface along its distance's gradient.
    auto project = [&](Vec3 x) {
        for (int i = 0; i < 3; ++i) {
            const double t = tool(x);
            const Vec3 n = gradient(tool, x, 1e-4);
            const double l = kitgeom::length(n);
            if (!(l > 1e-9) || std::fabs(t) < 1e-7) break;
            x = x - n * (t / l);
        }
        return x;
    };
    Vec3 x = project(start);
    double best = field(x);
    // Down the field's gradient along the surface, the step adapting.
    double step = 0.5 * h;
    for (int i = 0; i < 60 && step > 1e-5; ++i) {
        const Vec3 gs = gradient(field, x, 1e-3 * h);
        Vec3 n = gradient(tool, x, 1e-4);
        const double nl = kitgeom::length(n);
        if (nl > 1e-9) n = n / nl;
        const Vec3 tang = gs - n * kitgeom::dot(gs, n);
        const double tl = kitgeom::length(tang);
        if (!(tl > 1e-9)) break;
        const Vec3 y = project(x - tang * (step / tl));
        const double fy = field(y);
        if (fy < best) {
            best = fy;
            x = y;
            step = std::fmin(step * 1.5, h);
        } else {
            step *= 0.5;
        }
    }
    return best;
}

CutResult Stock::cutLinear(const CutTool& tool, const Transform& from, const Transform& to, std::uint8_t cutMaterial,
                           const CutOptions& opt) {
    return cut(tool, [&](double s) { return interpolatePose(from, to, s); }, cutMaterial, opt);
}

}  // namespace kitstock
