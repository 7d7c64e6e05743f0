// KitCut.cpp - the kit calls of the cut path over the stock model: the cut of
// every cycle, contact, the stock's parts (split, extract, unsplit) and the
// stock clashes found along the move.
//
// Who calls it: the engine's simulation cycle after every axis move (the cut
// and the clash pass, under the view lock), its stock split when the cut asks
// for one, its stock files (extract) - all through the kit mutex.
// Never: cut with a tool that is not selected or a disabled solid; leave the
// machine axes at an interpolated value (they are put back at the end of
// every pass, also when a step fails); keep a body, part or tool for an
// object that no longer exists (stale records are dropped on every call);
// answer a pass that failed part-way as a clean one (kLiCutResultFailed is
// added to what it found).
//
// Bodies: a stock primitive (kind 1) gets its body, a kitstock::Stock, on the
// first call that needs it, keyed by the primitive's handle. The stock frame
// is the primitive's placed frame (its solid transform applied), so the pose
// of a tool in the stock is  W(stock solid)^-1 * W(tool solid) * T(tool),
// where T is the tool primitive's solid transform for analytic and profile
// tools (their shape is given in the primitive's own frame) and identity for
// tools sampled from their placed mesh.
//
// Clashes: a pair the owner's clash filter refuses (the engine's collision
// groups) is never tested. A stock and a solid that kept their relative
// placement since the last pass are answered from it (a cut only removes
// material: no clash stays none, a clash holds while the point that showed
// it still touches), so a stock resting on its table costs nothing per
// cycle. Tools clash as their true revolved shape (primitiveClashTree).
//
// Motion: a session remembers the value of every machine axis at its last
// cut. A pass moves all axes together from those values to the current ones
// (linear interpolation of the axis values, the kinematic chain composed at
// each pose), so a rotary axis sweeps an arc and a straight move of linear
// axes is swept exactly by the stock model.
#include "KitCut.h"

#include "KitStock.h"
#include "KitState.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <new>
#include <optional>

namespace ZemoKit {

namespace {

using kitgeom::Transform;
using kitstock::CutTool;
using kitstock::Stock;
using kitstock::StockStatus;
using Key = std::pair<u32, u32>;

template <class H>
Key keyOf(H h) {
    return {h.index, h.generation};
}

struct Body {
    std::shared_ptr<Stock> stock;      // null: the primitive cannot be made a stock (kept so it is not retried)
    std::map<Key, std::uint8_t> cutIds;  // cut material -> material id in the stock
    // Changes whenever the body is replaced (made, merged back); a cut, which
    // only removes material, keeps it.
    std::uint64_t epoch = 0;
};

struct SplitRecord {
    std::vector<LtSessionPrim> parts;
    std::vector<LtPrim> prims;
};

struct ToolEntry {
    std::shared_ptr<const CutTool> tool;
    double cell = 0;      // sampled tools only: the stock cell they were sampled at
    bool sampled = false;
    std::size_t triangles = 0;
};

// The last answer for a pair of machine solids, kept while the pair does not
// move relative to itself.
struct PairAnswer {
    Transform relative;  // pose of the second solid in the first one's frame
    bool clash = false;
};

// The last answer for a stock and a solid it is set to clash with, kept while
// the two do not move relative to each other and the stock is only cut.
struct StockPairAnswer {
    Transform relative;  // pose of the solid in the stock's frame
    std::uint64_t epoch = 0;                       // of the stock's body
    std::shared_ptr<const kitgeom::MeshTree> tree;  // of the solid
    double tolerance = 0;
    bool clash = false;  // at the end of the move
    // A point of the solid (stock frame) that showed the clash: while it
    // still touches the cut stock, the clash holds without a new test.
    bool witnessed = false;
    kitgeom::Vec3 witness;
};

struct SessionCut {
    std::map<Key, double> lastAxis;
    std::map<std::pair<Key, Key>, Transform> lastPose;  // (tool solid, stock solid) -> end pose of the last cut
    std::set<std::pair<Key, Key>> touching;  // (tool solid, stock solid) pairs that touched on their last cut
    std::vector<KitCutClash> clashes;
    std::map<std::pair<Key, Key>, PairAnswer> machinePairs;      // pairs met in the last pass only
    std::map<std::pair<Key, Key>, StockPairAnswer> stockPairs;  // (stock, solid) met in the last pass only
    KitClashFilter filter;
};

struct CutState {
    std::map<Key, Body> bodies;         // by stock primitive
    std::map<Key, SplitRecord> splits;  // by stock session solid
    std::map<Key, SessionCut> sessions;
    std::map<Key, ToolEntry> tools;     // by tool primitive
    u32 failPasses = 0;                 // kitFailCutPasses
    std::uint64_t epochs = 0;
};

CutState& cs() {
    static CutState s;
    return s;
}

std::uint64_t newEpoch() { return ++cs().epochs; }

bool pairAllowed(const SessionCut& sc, LtSessionPrim a, LtSessionPrim b) { return !sc.filter || sc.filter(a, b); }

KitState& st() { return kitState(); }

template <class H>
H handleOf(const Key& k) {
    H h;
    h.index = k.first;
    h.generation = k.second;
    return h;
}

bool isPartSolid(LtSessionPrim sp) {
    for (const auto& [k, rec] : cs().splits)
        if (std::find(rec.parts.begin(), rec.parts.end(), sp) != rec.parts.end()) return true;
    return false;
}

void freeSplit(SplitRecord& rec) {
    for (LtSessionPrim p : rec.parts) destroySessionPrim(p);
    for (LtPrim p : rec.prims) destroyPrimitive(p);
    rec.parts.clear();
    rec.prims.clear();
}

// Drops the records of objects that no longer exist.
void purge() {
    CutState& c = cs();
    for (auto it = c.splits.begin(); it != c.splits.end();) {
        if (st().sessionPrims.get(handleOf<LtSessionPrim>(it->first))) {
            ++it;
            continue;
        }
        freeSplit(it->second);
        it = c.splits.erase(it);
    }
    std::erase_if(c.bodies, [](const auto& kv) { return !st().prims.get(handleOf<LtPrim>(kv.first)); });
    std::erase_if(c.tools, [](const auto& kv) { return !st().prims.get(handleOf<LtPrim>(kv.first)); });
    std::erase_if(c.sessions, [](const auto& kv) { return !st().sessions.get(handleOf<LtSession>(kv.first)); });
}

std::uint32_t packColour(const float rgb[3]) {
    auto c = [](float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return c(rgb[0]) << 16 | c(rgb[1]) << 8 | c(rgb[2]);
}

std::uint32_t materialColour(LtMaterial m) {
    static const float grey[3] = {0.5f, 0.5f, 0.5f};
    const MaterialObj* o = st().materials.get(m);
    return packColour(o ? o->rgb : grey);
}

// An axis-aligned box: every vertex on a corner of the bounds and the volume
// of the bounds.
bool isAxisBox(const kitgeom::Mesh& m) {
    const kitgeom::Aabb b = m.bounds();
    if (b.empty()) return false;
    for (const kitgeom::Vec3& v : m.vertices)
        for (int a = 0; a < 3; ++a)
            if (v[a] != b.min[a] && v[a] != b.max[a]) return false;
    const kitgeom::Vec3 d = b.max - b.min;
    const double vol = d.x * d.y * d.z;
    return vol > 0 && std::fabs(m.volume() - vol) <= 1e-9 * vol;
}

// The memory a stock's grid may take at most (kitSetStockMemoryCap).
std::uint64_t stockMemoryCap = kitstock::kDefaultMemoryCapBytes;

// The cell a stock primitive asks for: the facet tolerance its owner set
// (LiViSolidSetFacetTolerance), else the kit's default.
double stockCellOf(const PrimitiveObj& p) { return p.stockCellMm > 0 ? p.stockCellMm : kitstock::kDefaultCellMm; }

// A stock from a primitive: its stored field, else its mesh, at the cell it
// asks for. A grid over the memory cap makes no body: the cell is never
// coarsened behind the owner's back (kitStockGrid says why).
std::shared_ptr<Stock> makeBody(const PrimitiveObj& p) {
    auto s = std::make_shared<Stock>();
    for (const kitgeom::StoredSection& sec : p.extraSections)
        if (sec.type == kitstock::kStockFieldSection)
            return Stock::decodeField(sec.bytes, *s, std::max(stockMemoryCap, kitstock::kDefaultMemoryCapBytes)) ==
                           StockStatus::Ok
                       ? s
                       : nullptr;
    const kitgeom::Mesh& mesh = *primitivePlacedMesh(p);
    kitstock::StockOptions opt;
    opt.cellMm = stockCellOf(p);
    opt.memoryCapBytes = stockMemoryCap;
    const StockStatus r = isAxisBox(mesh) ? Stock::makeBox(mesh.bounds(), opt, *s) : Stock::makeFromMesh(mesh, opt, *s);
    return r == StockStatus::Ok ? s : nullptr;
}

Body* bodyOf(LtPrim h) {
    PrimitiveObj* p = st().prims.get(h);
    if (!p || p->kind != kLiSolidStock || p->building) return nullptr;
    auto [it, fresh] = cs().bodies.try_emplace(keyOf(h));
    if (fresh) {
        try {
            it->second.stock = makeBody(*p);
        } catch (...) {
            cs().bodies.erase(it);
            return nullptr;
        }
        if (it->second.stock) it->second.stock->setMaterialValue(0, materialColour(p->material));
        it->second.epoch = newEpoch();
    }
    return it->second.stock ? &it->second : nullptr;
}

// The display surface: every chunk's compact surface (what the picture
// draws), appended.
void displaySurface(Stock& s, kitgeom::Mesh& mesh, std::vector<std::uint8_t>& mats) {
    kitstock::SurfacePatch all = s.chunkedMesh();
    mesh = std::move(all.mesh);
    mats = std::move(all.materials);
}

// Brings the primitive up to date with its body: display surface (or the
// compact surface of stock files) in the primitive's own frame, colours per triangle when
// some surface is cut, and the field section.
void syncPrimitive(PrimitiveObj& p, Stock& s, bool exportSurface) {
    thread_local std::vector<std::uint8_t> mats;
    if (exportSurface) {
        kitstock::ExportMesh em = s.compactMesh();
        p.mesh = std::move(em.mesh);
        mats = std::move(em.materials);
    } else {
        displaySurface(s, p.mesh, mats);
    }
    if (p.solidTransform) p.mesh.transform(p.solidTransform->inverse());
    s.setMaterialValue(0, materialColour(p.material));
    p.triangleColours.clear();
    if (std::any_of(mats.begin(), mats.end(), [](std::uint8_t m) { return m != 0; })) {
        p.triangleColours.reserve(mats.size());
        for (std::uint8_t m : mats) p.triangleColours.push_back(s.materialValue(m));
    }
    auto sec = std::find_if(p.extraSections.begin(), p.extraSections.end(),
                            [](const kitgeom::StoredSection& x) { return x.type == kitstock::kStockFieldSection; });
    if (sec == p.extraSections.end()) sec = p.extraSections.insert(p.extraSections.end(), {kitstock::kStockFieldSection, {}});
    s.encodeField(sec->bytes);
    p.invalidate();
    p.staleBody.reset();
}

// The cutting shape of a tool primitive and the tool frame in the solid's frame.
const CutTool* toolOf(LtPrim h, const PrimitiveObj& p, double cell, Transform* local) {
    ToolEntry& e = cs().tools[keyOf(h)];
    const bool analytic = p.isTool && p.tool.kind != kitgeom::ToolKind::Polygon && p.tool.valid();
    const bool profile = !analytic && p.toolProfile.has_value();
    *local = (analytic || profile) ? p.solidTransform.value_or(Transform{}) : Transform{};
    const bool sampled = !analytic && !profile;
    if (e.tool && (!sampled || (e.cell == cell && e.triangles == p.mesh.triangles.size()))) return e.tool.get();
    std::optional<CutTool> t;
    if (analytic) t = CutTool::fromShape(p.tool);
    else if (profile) t = CutTool::fromProfile(*p.toolProfile);
    else t = CutTool::fromMesh(*primitivePlacedMesh(p), cell);
    if (!t) {
        cs().tools.erase(keyOf(h));
        return nullptr;
    }
    e.tool = std::make_shared<const CutTool>(std::move(*t));
    e.cell = cell;
    e.sampled = sampled;
    e.triangles = p.mesh.triangles.size();
    return e.tool.get();
}

bool clashes(u32 interaction) {
    return interaction == LI_MW_INTERACT_CLASH_STOP || interaction == LI_MW_INTERACT_CLASH_CONTINUE ||
           interaction == LI_MW_INTERACT_CLASH_CUT;
}

bool samePose(const Transform& a, const Transform& b) {
    if (kitgeom::length(a.translation - b.translation) > 1e-9) return false;
    for (int c = 0; c < 3; ++c)
        if (kitgeom::length(a.linear.column(c) - b.linear.column(c)) > 1e-12) return false;
    return true;
}

// The machine axes of a session moved together from their values at the last
// cut to the current ones; put back at the end value on destruction.
class AxisSweep {
public:
    AxisSweep(const SessionObj& so, SessionCut& sc) : sc_(sc) {
        for (LtAssembly a : so.assemblies)
            if (const AssemblyObj* ao = st().assemblies.get(a))
                for (LtMachineAxis x : ao->axes)
                    if (MachineAxisObj* xo = st().axes.get(x)) {
                        auto it = sc.lastAxis.find(keyOf(x));
                        // Before the session's first cut an axis has moved from where it was
                        // made; an axis put somewhere since the last cut starts there.
                        const double from = xo->placed ? xo->placedAt : it == sc.lastAxis.end() ? xo->initial : it->second;
                        xo->placed = false;
                        moves_.push_back({x, xo, from, xo->value});
                    }
    }
    ~AxisSweep() {
        at(1);
        sc_.lastAxis.clear();
        for (const Move& m : moves_) sc_.lastAxis[keyOf(m.handle)] = m.to;
    }
    AxisSweep(const AxisSweep&) = delete;
    AxisSweep& operator=(const AxisSweep&) = delete;
    void at(double s) {
        for (const Move& m : moves_) m.axis->value = s >= 1 ? m.to : m.from + (m.to - m.from) * s;
    }

private:
    struct Move {
        LtMachineAxis handle;
        MachineAxisObj* axis;
        double from, to;
    };
    SessionCut& sc_;
    std::vector<Move> moves_;
};

// Sample spacing of the machine clash pass along the path of a solid's
// bounding-box corners (finer for a moving tool, so that a tool grazing an
// edge is caught), and the most samples one move gets.
constexpr double kMachineClashStepMm = 1.0;
constexpr double kToolClashStepMm = 0.1;
constexpr double kMachineClashMaxSamples = 1024;
// Least step of a pair's clash search along the move, and the most steps
// one pair takes in one move (a pair sliding that close over a long move).
constexpr double kGrazeStepMm = 0.01;
constexpr std::uint32_t kPairClashMaxSteps = 20000;

// The machine's own solids - enabled, not passive fixtures and selected
// tools - that are set to clash with one another (LI_MW_INTERACT_CLASH_*,
// either side): a pair that touches anywhere along the move is listed,
// atEnd when it still touches at the end. Each moving pair is sampled by
// distance (conservative advancement on its surface gap), not by count. A pair that did not move relative to itself since the
// last pass is answered from that pass, so solids carried together (a tool in
// its spindle) cost nothing cycle after cycle.
u32 machineClashes(const SessionObj& so, SessionCut& sc, AxisSweep& sweep) {
    struct Solid {
        LtSessionPrim sp;
        const SessionPrimObj* o;
        u32 kind;
        std::shared_ptr<const kitgeom::MeshTree> tree;
        std::vector<Transform> poses;  // one pose when the solid did not move
        kitgeom::Aabb swept;
        double path = 0;  // longest path of a corner of its bounds over the move, mm
    };
    std::vector<Solid> solids;
    for (LtSessionPrim sp : so.prims) {
        const SessionPrimObj* o = st().sessionPrims.get(sp);
        const PrimitiveObj* p = o ? st().prims.get(o->prim) : nullptr;
        if (!p || !o->enabled || o->passive || p->building || isPartSolid(sp)) continue;
        if (p->kind != kLiSolidFixture && !(p->kind == kLiSolidTool && o->toolSelected)) continue;
        solids.push_back({sp, o, p->kind, nullptr, {}, {}, 0});
    }
    if (solids.size() < 2) {
        sc.machinePairs.clear();
        return 0;
    }
    const auto canClash = [](const Solid& a, const Solid& b) {
        return clashes(a.o->interact[b.kind & 7]) || clashes(b.o->interact[a.kind & 7]);
    };
    // Poses at the start and the end; samples from the longest corner path.
    sweep.at(0);
    for (Solid& x : solids) x.poses.push_back(sessionPrimWorld(*x.o));
    sweep.at(1);
    double samples = 0;
    for (Solid& x : solids) {
        const Transform end = sessionPrimWorld(*x.o);
        if (samePose(x.poses[0], end)) continue;
        x.tree = primitiveClashTree(*st().prims.get(x.o->prim));
        const kitgeom::Aabb lb = x.tree->bounds();
        double path = 0;
        Transform prev = x.poses[0];
        for (int j = 1; j <= 4; ++j) {
            sweep.at(j / 4.0);
            const Transform cur = sessionPrimWorld(*x.o);
            double worst = 0;
            for (int c = 0; c < 8; ++c) {
                const kitgeom::Vec3 q{c & 1 ? lb.max.x : lb.min.x, c & 2 ? lb.max.y : lb.min.y, c & 4 ? lb.max.z : lb.min.z};
                worst = std::fmax(worst, kitgeom::length(cur.applyPoint(q) - prev.applyPoint(q)));
            }
            path += worst;
            prev = cur;
        }
        const double step = x.kind == kLiSolidTool ? kToolClashStepMm : kMachineClashStepMm;
        if (std::isfinite(path)) samples = std::fmax(samples, std::ceil(path / step));
        x.path = std::isfinite(path) ? path : 0;
        x.poses.push_back(end);  // marks the solid as moving until the samples are taken
    }
    const auto n = static_cast<std::uint32_t>(std::clamp(samples, 1.0, kMachineClashMaxSamples));
    for (Solid& x : solids) {
        if (x.poses.size() == 1) continue;
        x.poses.resize(1);
        for (std::uint32_t i = 1; i <= n; ++i) {
            sweep.at(double(i) / n);
            x.poses.push_back(sessionPrimWorld(*x.o));
        }
    }
    sweep.at(1);
    for (Solid& x : solids) {
        if (!x.tree) x.tree = primitiveClashTree(*st().prims.get(x.o->prim));
        for (const Transform& t : x.poses) x.swept.extend(x.tree->bounds().transformed(t));
    }
    u32 result = 0;
    std::map<std::pair<Key, Key>, PairAnswer> answers;
    for (std::size_t i = 0; i < solids.size(); ++i)
        for (std::size_t j = i + 1; j < solids.size(); ++j) {
            const Solid& a = solids[i];
            const Solid& b = solids[j];
            if (a.tree->empty() || b.tree->empty() || !canClash(a, b) || !pairAllowed(sc, a.sp, b.sp)) continue;
            const double tol = std::max(a.o->softClashTolerance, b.o->softClashTolerance);
            if (!a.swept.overlaps(b.swept, tol)) continue;
            const auto poseA = [&](std::uint32_t k) { return a.poses[a.poses.size() == 1 ? 0 : k]; };
            const auto poseB = [&](std::uint32_t k) { return b.poses[b.poses.size() == 1 ? 0 : k]; };
            const std::uint32_t last = (a.poses.size() == 1 && b.poses.size() == 1) ? 0 : n;
            const Transform relEnd = poseA(last).inverse() * poseB(last);
            const bool rigid = samePose(poseA(0).inverse() * poseB(0), relEnd);
            const auto key = std::make_pair(keyOf(a.sp), keyOf(b.sp));
            bool clash = false, atEnd = false;
            auto cached = sc.machinePairs.find(key);
            if (rigid && cached != sc.machinePairs.end() && samePose(cached->second.relative, relEnd)) {
                clash = atEnd = cached->second.clash;
            } else if (last == 0) {
                clash = atEnd = kitgeom::pairClash({a.tree.get(), poseA(0)}, {b.tree.get(), poseB(0)}, tol).clash;
            } else {
                // Sampled by distance: from each pose the pair moves on by
                // its gap (it cannot touch sooner; no less than
                // kGrazeStepMm), so no interference of that depth is missed
                // whatever the move's length.
                const double speed = 1.05 * (a.path + b.path);  // mm per unit of the move, bounded
                const auto posesAt = [&](double t) -> std::pair<Transform, Transform> {
                    if (t <= 0) return {poseA(0), poseB(0)};
                    if (t >= 1) return {poseA(last), poseB(last)};
                    sweep.at(t);
                    return {a.poses.size() == 1 ? a.poses[0] : sessionPrimWorld(*a.o),
                            b.poses.size() == 1 ? b.poses[0] : sessionPrimWorld(*b.o)};
                };
                double t = 0;
                for (std::uint32_t count = 0;; ++count) {
                    const auto [pa, pb] = posesAt(t);
                    if (kitgeom::pairClash({a.tree.get(), pa}, {b.tree.get(), pb}, tol).clash) {
                        clash = true;
                        if (t >= 1) {
                            atEnd = true;
                            break;
                        }
                        t = 1;  // the end pose is still evaluated
                        continue;
                    }
                    if (t >= 1 || !(speed > 0)) break;
                    const double ahead = (1 - t) * speed;
                    const auto gap = kitgeom::surfaceDistance({a.tree.get(), pa}, {b.tree.get(), pb}, ahead + tol);
                    if (!gap) break;  // farther apart than the rest of the move can bring them
                    const double stepMm = std::max(*gap - tol, kGrazeStepMm);
                    t = count + 1 >= kPairClashMaxSteps ? 1.0 : std::min(1.0, t + stepMm / speed);
                }
                sweep.at(1);
            }
            answers[key] = {relEnd, atEnd};
            if (!clash) continue;
            sc.clashes.push_back({a.sp, b.sp, atEnd});
            result |= kLiCutResultClash;
        }
    sc.machinePairs = std::move(answers);
    return result;
}

// Marks the stock primitive's surface and field section for rewriting.
void markStale(const SessionPrimObj& o, const Body& body) {
    if (PrimitiveObj* p = st().prims.get(o.prim)) {
        p->staleBody = body.stock;
        p->invalidate();
    }
}

// A cut that fails may have changed the stock before it stopped: its
// surface and field section are rewritten then.
class StaleOnFailure {
public:
    StaleOnFailure(const SessionPrimObj& o, const Body& b) : o_(o), b_(b) {}
    ~StaleOnFailure() {
        if (armed_) markStale(o_, b_);
    }
    StaleOnFailure(const StaleOnFailure&) = delete;
    StaleOnFailure& operator=(const StaleOnFailure&) = delete;
    void dismiss() { armed_ = false; }

private:
    const SessionPrimObj& o_;
    const Body& b_;
    bool armed_ = true;
};

// The pass; `result` holds the bits found so far when it throws.
void performCut(LtSession s, u32& result) {
    SessionObj* so = st().sessions.get(s);
    if (!so) return;
    SessionCut& sc = cs().sessions[keyOf(s)];
    sc.clashes.clear();
    std::vector<LtSessionPrim> tools, stocks, others;
    for (LtSessionPrim sp : so->prims) {
        const SessionPrimObj* o = st().sessionPrims.get(sp);
        const PrimitiveObj* p = o ? st().prims.get(o->prim) : nullptr;
        if (!p || !o->enabled || p->building || isPartSolid(sp)) continue;
        if (p->kind == kLiSolidTool) {
            if (o->toolSelected) tools.push_back(sp);
        } else {
            if (p->kind == kLiSolidStock) stocks.push_back(sp);
            if ((p->kind == kLiSolidStock || p->kind == kLiSolidFixture) && !o->passive) others.push_back(sp);
        }
    }
    AxisSweep sweep(*so, sc);
    std::vector<char> cutChanged(stocks.size(), 0);
    for (std::size_t si = 0; si < stocks.size(); ++si) {
        const LtSessionPrim ssp = stocks[si];
        SessionPrimObj* so1 = st().sessionPrims.get(ssp);
        Body* body = bodyOf(so1->prim);
        if (!body) continue;
        // A reader may hold the body (kitStockOf): cut a copy of it then.
        if (body->stock.use_count() > 1) body->stock = std::make_shared<Stock>(*body->stock);
        Stock& stock = *body->stock;
        bool contact = false, changed = false;
        stock.setSplitDetection(false);  // the part count is taken once, after every tool
        StaleOnFailure guard(*so1, *body);
        for (LtSessionPrim tsp : tools) {
            const SessionPrimObj* to = st().sessionPrims.get(tsp);
            const PrimitiveObj* tp = st().prims.get(to->prim);
            if (so1->interact[kLiSolidTool] == LI_MW_INTERACT_IGNORE || to->interact[kLiSolidStock] == LI_MW_INTERACT_IGNORE)
                continue;
            Transform local;
            const CutTool* tool = toolOf(to->prim, *tp, stock.cellMm(), &local);
            if (!tool) continue;
            std::uint8_t id = 0;
            if (const MaterialObj* m = st().materials.get(to->cutMaterial)) {
                auto [it, fresh] = body->cutIds.try_emplace(keyOf(to->cutMaterial), std::uint8_t{0});
                if (fresh) it->second = static_cast<std::uint8_t>(std::min<std::size_t>(body->cutIds.size(), 255));
                id = it->second;
                stock.setMaterialValue(id, packColour(m->rgb));
            }
            const kitstock::PoseFn pose = [&](double t) {
                sweep.at(t);
                return sessionPrimWorld(*so1).inverse() * (sessionPrimWorld(*to) * local);
            };
            kitstock::CutOptions opt;
            const auto pair = std::make_pair(keyOf(tsp), keyOf(ssp));
            auto last = sc.lastPose.find(pair);
            opt.includeStart = last == sc.lastPose.end() || !samePose(last->second, pose(0));
            if (sc.touching.count(pair)) opt.touchMm = kitstock::releaseTouchMm(stock.cellMm());
            const kitstock::CutResult r = stock.cut(*tool, pose, id, opt);
            contact = contact || r.touched;
            if (r.touched) sc.touching.insert(pair);
            else sc.touching.erase(pair);
            changed = changed || r.samplesChanged > 0;
            sc.lastPose[pair] = pose(1);
        }
        const bool detect = so1->properties.count(kLiPropSplitDetection) &&
                            so1->properties[kLiPropSplitDetection].value.boolean != 0;
        stock.setSplitDetection(detect);
        if (changed && detect && stock.refreshPartCount() > 1) result |= kLiCutResultSplit;
        so1->properties[kLiPropContact] = LtData::ofBoolean(contact);
        cutChanged[si] = changed;
        // The surface and the field section are written when first needed.
        guard.dismiss();
        if (changed) markStale(*so1, *body);
    }
    if (cs().failPasses > 0) {
        --cs().failPasses;
        throw std::bad_alloc();
    }
    // Clash of each stock with the fixtures and stocks it is set to clash
    // with. A pair that kept its relative placement since the last pass is
    // answered from that pass: a cut only removes material, so no clash stays
    // none, and a clash holds while its witness point still touches.
    std::map<std::pair<Key, Key>, StockPairAnswer> stockAnswers;
    for (std::size_t si = 0; si < stocks.size(); ++si) {
        const LtSessionPrim ssp = stocks[si];
        const SessionPrimObj* so1 = st().sessionPrims.get(ssp);
        const Body* body = bodyOf(so1->prim);
        if (!body) continue;
        std::optional<kitgeom::Aabb> material;  // taken once, for the solids that need a test
        for (LtSessionPrim osp : others) {
            if (osp == ssp) continue;
            const SessionPrimObj* oo = st().sessionPrims.get(osp);
            const PrimitiveObj* op = st().prims.get(oo->prim);
            if (!clashes(so1->interact[op->kind & 7]) && !clashes(oo->interact[kLiSolidStock])) continue;
            if (!pairAllowed(sc, ssp, osp)) continue;
            auto tree = primitiveTree(*op);
            if (tree->empty()) continue;
            const kitstock::PoseFn pose = [&](double t) {
                sweep.at(t);
                return sessionPrimWorld(*so1).inverse() * sessionPrimWorld(*oo);
            };
            const double tol = std::max(so1->softClashTolerance, oo->softClashTolerance);
            const Transform relEnd = pose(1);
            const bool rigid = samePose(pose(0), relEnd) && samePose(pose(0.5), relEnd);
            const auto key = std::make_pair(keyOf(ssp), keyOf(osp));
            StockPairAnswer answer;
            answer.relative = relEnd;
            answer.epoch = body->epoch;
            answer.tree = tree;
            answer.tolerance = tol;
            bool clash = false, decided = false;
            auto cached = sc.stockPairs.find(key);
            if (rigid && cached != sc.stockPairs.end()) {
                const StockPairAnswer& c = cached->second;
                if (c.epoch == body->epoch && c.tree == tree && c.tolerance == tol && samePose(c.relative, relEnd) &&
                    (!c.clash || !cutChanged[si] || (c.witnessed && body->stock->clashesAt(c.witness, tol)))) {
                    decided = true;
                    clash = answer.clash = c.clash;
                    answer.witnessed = c.witnessed;
                    answer.witness = c.witness;
                }
            }
            if (!decided) {
                if (!material) material = body->stock->materialBounds();
                const kitstock::SweptClash r =
                    body->stock->clashSwept(*tree, pose, tol, kitstock::kDefaultMaxSubSteps, &*material);
                clash = r.clash;
                answer.clash = r.atEnd;
                answer.witnessed = r.witnessed;
                answer.witness = r.witness;
            }
            // Ending where the last pass ended, in a clash there: the pair
            // touched at the start of this move (before its cut), so it is
            // listed as a clash of the move - the owner sees the contact end.
            if (!clash && cached != sc.stockPairs.end() && cached->second.clash &&
                samePose(cached->second.relative, pose(0)))
                clash = true;
            stockAnswers[key] = std::move(answer);
            if (!clash) continue;
            sc.clashes.push_back({ssp, osp, stockAnswers[key].clash});
            result |= kLiCutResultClash;
        }
    }
    sc.stockPairs = std::move(stockAnswers);
    result |= machineClashes(*so, sc, sweep);
}

}  // namespace

void primitiveSync(const PrimitiveObj& p) {
    if (p.staleBody.expired()) return;
    const std::shared_ptr<Stock> body = p.staleBody.lock();
    p.staleBody.reset();
    if (!body) return;
    // The record lives in the registry as a mutable object; readers hand it
    // over as const only because the mesh they read is derived state.
    syncPrimitive(const_cast<PrimitiveObj&>(p), *body, false);
}

u32 LiViPerformCut(LtSession s) {
    KitLock lock(kitMutex());
    u32 result = 0;
    try {
        purge();
        performCut(s, result);
        return result;
    } catch (...) {
        return result | kLiCutResultFailed;
    }
}

LtStatus LiViSolidGetNumParts(LtSessionPrim sp, u32* parts) {
    KitLock lock(kitMutex());
    const SessionPrimObj* o = st().sessionPrims.get(sp);
    if (!o) return kLtStatusBadHandle;
    if (!parts) return kLtStatusBadArgument;
    try {
        purge();
        Body* b = bodyOf(o->prim);
        if (!b) return kLtStatusBadArgument;
        *parts = static_cast<u32>(b->stock->partCount());
        return kLtStatusSuccess;
    } catch (...) {
        return kLtStatusNoMemory;
    }
}

LtStatus LiViSolidSplit(LtSessionPrim sp, LtSessionPrim* parts, u32 count) {
    KitLock lock(kitMutex());
    SessionPrimObj* o = st().sessionPrims.get(sp);
    if (!o) return kLtStatusBadHandle;
    if (!parts) return kLtStatusBadArgument;
    try {
        purge();
        Body* b = bodyOf(o->prim);
        if (!b) return kLtStatusBadArgument;
        std::vector<Stock> pieces = b->stock->split();
        if (count < pieces.size()) return kLtStatusBadArgument;
        // A split not yet merged back is dropped first.
        if (auto it = cs().splits.find(keyOf(sp)); it != cs().splits.end()) {
            freeSplit(it->second);
            cs().splits.erase(it);
        }
        o = st().sessionPrims.get(sp);
        const PrimitiveObj* src = st().prims.get(o->prim);
        const Transform world = sessionPrimWorld(*o);
        const LtSession session = o->session;
        const LtMaterial material = src->material;
        const std::optional<Transform> solidTransform = src->solidTransform;
        const LtMaterial visual = o->visualMaterial;
        SplitRecord rec;
        for (Stock& piece : pieces) {
            auto obj = std::make_unique<PrimitiveObj>();
            obj->kind = kLiSolidStock;
            obj->solidTransform = solidTransform;
            LtPrim ph = st().prims.add(std::move(obj));
            rec.prims.push_back(ph);
            PrimitiveObj* pp = st().prims.get(ph);
            materialAssign(&pp->material, material);
            Body& pb = cs().bodies[keyOf(ph)];
            pb.stock = std::make_shared<Stock>(std::move(piece));
            pb.cutIds = b->cutIds;
            pb.epoch = newEpoch();
            syncPrimitive(*pp, *pb.stock, false);
            LtSessionPrim part = LiSessionAddPrim(session, ph);
            if (!part) {
                freeSplit(rec);
                return kLtStatusNoMemory;
            }
            rec.parts.push_back(part);
            SessionPrimObj* po = st().sessionPrims.get(part);
            po->pose = world;
            po->enabled = false;  // a part is not cut; it lives until the stock is merged back
            materialAssign(&po->visualMaterial, visual);
        }
        for (std::size_t i = 0; i < rec.parts.size(); ++i) parts[i] = rec.parts[i];
        cs().splits[keyOf(sp)] = std::move(rec);
        return kLtStatusSuccess;
    } catch (...) {
        return kLtStatusNoMemory;
    }
}

LtStatus LiViSolidUnsplit(LtSessionPrim sp) {
    KitLock lock(kitMutex());
    SessionPrimObj* o = st().sessionPrims.get(sp);
    if (!o) return kLtStatusBadHandle;
    try {
        purge();
        auto it = cs().splits.find(keyOf(sp));
        if (it == cs().splits.end()) return kLtStatusSuccess;
        SplitRecord rec = std::move(it->second);
        cs().splits.erase(it);
        Body* b = bodyOf(o->prim);
        LtStatus status = kLtStatusSuccess;
        if (b) {
            std::vector<const Stock*> alive;
            for (std::size_t i = 0; i < rec.parts.size(); ++i) {
                if (!st().sessionPrims.get(rec.parts[i])) continue;
                auto pb = cs().bodies.find(keyOf(rec.prims[i]));
                if (pb != cs().bodies.end() && pb->second.stock) alive.push_back(pb->second.stock.get());
            }
            // Copy first: an in-place union would change the body shared with readers of kitStockOf.
            auto merged = std::make_shared<Stock>(*b->stock);
            if (merged->unsplit(alive) == StockStatus::Ok) {
                b->stock = std::move(merged);
                b->epoch = newEpoch();
                if (PrimitiveObj* p = st().prims.get(o->prim)) syncPrimitive(*p, *b->stock, false);
            } else {
                status = kLtStatusFailed;
            }
        } else {
            status = kLtStatusBadArgument;
        }
        freeSplit(rec);
        return status;
    } catch (...) {
        return kLtStatusNoMemory;
    }
}

LtPrim LiPrimitiveSolidExtract(LtSessionPrim sp) {
    KitLock lock(kitMutex());
    const SessionPrimObj* o = st().sessionPrims.get(sp);
    if (!o) return {};
    const LtPrim src = o->prim;
    try {
        purge();
        Body* b = bodyOf(src);
        if (!b) return MwPrimitiveCopy(src, {});
        const PrimitiveObj* p = st().prims.get(src);
        auto obj = std::make_unique<PrimitiveObj>();
        obj->kind = p->kind;
        obj->solidTransform = p->solidTransform;
        obj->visual = p->visual;
        const LtMaterial material = p->material;
        auto copy = std::make_shared<Stock>(*b->stock);
        const std::map<Key, std::uint8_t> ids = b->cutIds;
        LtPrim h = st().prims.add(std::move(obj));
        PrimitiveObj* np = st().prims.get(h);
        materialAssign(&np->material, material);
        syncPrimitive(*np, *copy, true);
        Body& nb = cs().bodies[keyOf(h)];
        nb.stock = std::move(copy);
        nb.cutIds = ids;
        nb.epoch = newEpoch();
        return h;
    } catch (...) {
        return {};
    }
}

std::vector<KitCutClash> kitCutClashes(LtSession s) {
    KitLock lock(kitMutex());
    auto it = cs().sessions.find(keyOf(s));
    if (it == cs().sessions.end() || !st().sessions.get(s)) return {};
    std::vector<KitCutClash> out;
    for (const KitCutClash& c : it->second.clashes)
        if (st().sessionPrims.get(c.stock) && st().sessionPrims.get(c.other)) out.push_back(c);
    return out;
}

std::shared_ptr<const Stock> kitStockOf(LtSessionPrim sp) {
    KitLock lock(kitMutex());
    const SessionPrimObj* o = st().sessionPrims.get(sp);
    if (!o) return nullptr;
    try {
        Body* b = bodyOf(o->prim);
        return b ? b->stock : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void kitSetStockMemoryCap(std::uint64_t bytes) {
    KitLock lock(kitMutex());
    stockMemoryCap = bytes;
}

std::uint64_t kitStockMemoryCap() {
    KitLock lock(kitMutex());
    return stockMemoryCap;
}

KitStockGrid kitStockGrid(LtSessionPrim sp) {
    KitLock lock(kitMutex());
    KitStockGrid out;
    const SessionPrimObj* o = st().sessionPrims.get(sp);
    const PrimitiveObj* p = o ? st().prims.get(o->prim) : nullptr;
    if (!p || p->kind != kLiSolidStock || p->building) return out;
    out.stock = true;
    out.capBytes = stockMemoryCap;
    try {
        const kitgeom::Aabb b = primitivePlacedMesh(*p)->bounds();
        if (!b.empty())
            for (int a = 0; a < 3; ++a) out.sizeMm[a] = b.max[a] - b.min[a];
        out.cellMm = stockCellOf(*p);
        if (const auto it = cs().bodies.find(keyOf(o->prim)); it != cs().bodies.end() && it->second.stock) {
            out.cellMm = it->second.stock->cellMm();
            out.bytes = kitstock::worstCaseBytes(it->second.stock->field().grid());
            out.status = StockStatus::Ok;
            return out;
        }
        kitstock::StockOptions opt;
        opt.cellMm = out.cellMm;
        opt.memoryCapBytes = ~std::uint64_t{0};
        kitstock::GridSpec g;
        out.status = Stock::makeGrid(b, opt, g);
        if (out.status == StockStatus::Ok) {
            out.bytes = kitstock::worstCaseBytes(g);
            if (out.bytes > stockMemoryCap) out.status = StockStatus::TooLarge;
        } else if (out.status == StockStatus::TooLarge) {
            // More samples along an axis than a grid holds: the bricks it would take.
            kitstock::GridSpec one;
            one.nx = one.ny = one.nz = kitstock::kBrick;
            double bricks = 1;
            for (int a = 0; a < 3; ++a) bricks *= std::ceil(out.sizeMm[a] / out.cellMm / kitstock::kBrick + 1);
            out.bytes = bricks * static_cast<double>(kitstock::worstCaseBytes(one)) >= 1.8e19
                            ? ~std::uint64_t{0}
                            : static_cast<std::uint64_t>(bricks * static_cast<double>(kitstock::worstCaseBytes(one)));
        }
    } catch (...) {
        out.status = StockStatus::BadMesh;
    }
    return out;
}

void kitFailCutPasses(u32 passes) {
    KitLock lock(kitMutex());
    cs().failPasses = passes;
}

void kitSessionSetClashFilter(LtSession s, KitClashFilter filter) {
    KitLock lock(kitMutex());
    if (!st().sessions.get(s)) return;
    cs().sessions[keyOf(s)].filter = std::move(filter);
}

std::shared_ptr<Stock> primitiveStockBody(LtPrim h) {
    const PrimitiveObj* p = st().prims.get(h);
    if (!p || p->kind != kLiSolidStock || p->building) return nullptr;
    auto it = cs().bodies.find(keyOf(h));
    return it == cs().bodies.end() ? nullptr : it->second.stock;
}

u32 kitCutLiveBodies() {
    KitLock lock(kitMutex());
    purge();
    return static_cast<u32>(cs().bodies.size() + cs().splits.size());
}

}  // namespace ZemoKit
