// KitView.cpp - the kit's view geometry: shaders, views and their cameras
// (pinholes, track, orbit, zoom, fit), viewports through a view, line
// objects, picking and the solid output calls (KitView.h). The drawables and
// images that render and save frames are the drawing side's (engine/view).
//
// Who calls it: the engine on every render, camera change, pick and
// screenshot; the tests. Everything runs under the kit mutex. No GL here.
// Never: follow a stale handle; keep a pointer into another kit object
// across calls (records refer to each other by handle); trust a window size.
#include "KitView.h"

#include "KitState.h"
#include "KitViewState.h"
#include "KitGeomTree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace ZemoKit {

using namespace kitview;

namespace {

KitState& st() { return kitState(); }

Vec3 vecOf(const LtVector& v) { return {v[0], v[1], v[2]}; }
// The pinhole is stored in floats while the camera sums run in doubles, so each write back rounds:
// a world coordinate near 16777216 can no longer hold a step of 1.
LtVector floatsOf(const Vec3& v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

// Right and up of a line of sight; an up along the line is replaced.
void frameOf(const Vec3& forward, const Vec3& upHint, Vec3* right, Vec3* up) {
    // Forward is a unit vector, so the length of the cross product is the up's length times the
    // sine of the angle between them. The test catches a zero up as well as one along the line.
    // Example: forward (0,0,-1) with up (0,0,1) gives zero, |z| is 1, so (0,1,0) steps in; right
    // becomes (1,0,0) and up (0,1,0).
    Vec3 r = kitgeom::cross(forward, upHint);
    if (kitgeom::length(r) < 1e-9 * std::max(1.0, kitgeom::length(upHint))) {
        r = kitgeom::cross(forward, std::abs(forward.z) < 0.9 ? Vec3{0, 0, 1} : Vec3{0, 1, 0});
    }
    *right = kitgeom::normalized(r);
    *up = kitgeom::cross(*right, forward);
}

// Callers test the returned status as a condition, which works because success is the zero value.
// The pointer goes to null on a stale handle and is good only while the lock is held and the view
// is not erased.
LtStatus withView(LtView v, ViewObj** out) {
    *out = vs().views.get(v);
    return *out ? kLtStatusSuccess : kLtStatusBadHandle;
}

// A camera change that keeps the line of sight (track, move, fit) keeps
// the up the view was given, so the side it calls up (where the lights come
// from) stays; one that turns the camera (orbit) writes its new up.
void writePinhole(ViewObj& v, const Camera& c, bool turned = false) {
    // Of the camera, just the eye, the target and, when turned, the up go back to the view. A
    // change to the angle, the size or the half extents of the Camera would be lost here, so zoom
    // and fit write angleOrSize to the view themselves.
    v.from = floatsOf(c.eye);
    v.to = floatsOf(c.target);
    if (turned) v.up = floatsOf(c.up);
}

// Rotates v about the unit axis by degrees.
Vec3 turn(const Vec3& v, const Vec3& axis, double degrees) {
    return kitgeom::Mat3::rotationDeg(axis, degrees) * v;
}

}  // namespace

namespace kitview {

// Made on first use and left allocated to the end of the process, so no static destructor can pull
// it away from late callers.
ViewState& vs() {
    static ViewState* s = new ViewState;
    return *s;
}

// Line objects whose primitive the core has destroyed are dropped here.
void purgeLines() {
    auto& m = vs().lines;
    for (auto it = m.begin(); it != m.end();) {
        // The key is a whole handle, index and generation, so the record is looked up for the very
        // primitive it was made for.
        LtPrim p{it->first.first, it->first.second};
        if (!st().prims.get(p)) it = m.erase(it);
        else ++it;
    }
    // The same sweep for the viewport to view links. It looks at the viewport alone: a link whose
    // view was destroyed stays until its viewport goes, so readers must still resolve the view
    // handle.
    auto& vv = vs().viewportViews;
    for (auto it = vv.begin(); it != vv.end();) {
        LtViewport v{it->first.first, it->first.second};
        if (!st().viewports.get(v)) it = vv.erase(it);
        else ++it;
    }
}

// Null for a solid, for a stale handle and for a line whose primitive is gone but whose record has
// not been purged yet. Fit and picking use it as the test that tells line objects from solids.
LineObj* lineOf(LtPrim p) {
    if (!st().prims.get(p)) return nullptr;
    auto it = vs().lines.find(keyOf(p));
    return it == vs().lines.end() ? nullptr : &it->second;
}

bool colourOf(const LtData& d, std::array<float, 3>* out) {
    if (d.type != kLtColour) return false;
    for (int i = 0; i < 3; ++i) {
        // Infinity and NaN are refused, as clamp would not turn a NaN into a colour; finite values
        // are pulled into range, so 1.5 is stored as 1.
        float c = d.value.colour[i];
        if (!std::isfinite(c)) return false;
        (*out)[i] = std::clamp(c, 0.0f, 1.0f);
    }
    return true;
}

// Derives the working camera from the stored pinhole. Nothing is cached: each caller gets a fresh
// copy, and a change to it reaches the view only through writePinhole.
Camera cameraOf(const ViewObj& v) {
    Camera c;
    c.eye = vecOf(v.from);
    c.target = vecOf(v.to);
    Vec3 d = c.target - c.eye;
    c.distance = kitgeom::length(d);
    // With the eye on the target there is no line of sight to normalise; looking down -z avoids a
    // division by zero and keeps the frame valid.
    c.forward = c.distance > 0 ? d / c.distance : Vec3{0, 0, -1};
    c.upHint = vecOf(v.up);
    frameOf(c.forward, c.upHint, &c.right, &c.up);
    c.ortho = v.projection == kMwProjectionOrthographic;
    c.angleOrSize = v.angleOrSize;
    // A view may have a zero width or height; at least 1 keeps the divisions here and in rayOf
    // defined.
    c.width = std::max<u32>(1, v.width);
    c.height = std::max<u32>(1, v.height);
    // The angle or size belongs to the shorter side of the window, and the longer side shows more.
    // Example: orthographic size 10 at 800 x 400 gives half 5 and m 400, so halfW is 10 and halfH
    // 5.
    const double w = c.width, h = c.height, m = std::min(w, h);
    if (c.ortho) {
        double half = v.angleOrSize * 0.5;
        c.halfW = half * w / m;
        c.halfH = half * h / m;
    } else {
        // The stored angle can be wider than a tangent can serve, so it is limited here. Dividing
        // by 360 instead of 180 takes the half angle in radians: 90 degrees gives t = tan(45) = 1,
        // and at 800 x 400 halfW 2 and halfH 1.
        double angle = std::clamp(v.angleOrSize, 0.01, 179.0);
        double t = std::tan(angle * 3.14159265358979323846 / 360.0);
        c.halfW = t * w / m;
        c.halfH = t * h / m;
    }
    return c;
}

void rayOf(const Camera& c, double px, double py, Vec3* origin, Vec3* dir) {
    // Half a pixel is added to aim at the pixel's centre. At width 4, px 0 gives 0.5 / 4 * 2 - 1 =
    // -0.75 and px 3 gives 0.75. Rows count downwards while up is positive, hence the flipped sign
    // for ny.
    double nx = (px + 0.5) / c.width * 2.0 - 1.0;
    double ny = 1.0 - (py + 0.5) / c.height * 2.0;
    // Orthographic rays are parallel and start at different places on the plane through the eye;
    // perspective rays share the eye and differ in direction. Both directions have length 1, so a
    // distance along the ray is a world length.
    if (c.ortho) {
        *origin = c.eye + c.right * (nx * c.halfW) + c.up * (ny * c.halfH);
        *dir = c.forward;
    } else {
        *origin = c.eye;
        *dir = kitgeom::normalized(c.forward + c.right * (nx * c.halfW) + c.up * (ny * c.halfH));
    }
}

// The map's value is true for shown and false for hidden, against what its name suggests, and a
// solid with no entry is shown.
bool visibleIn(const ViewportObj& v, LtSessionPrim sp) {
    auto it = v.hidden.find({sp.index, sp.generation});
    return it == v.hidden.end() || it->second;
}

// Lines are counted by map entries, so a line whose primitive was destroyed still counts until the
// next purgeLines. The viewport links are not part of the sum.
u32 viewRecordsLive() {
    const ViewState& v = vs();
    return v.shaders.live() + v.views.live() + v.lineStyles.live() + v.refLists.live() + v.pickLists.live() +
           v.picks.live() + static_cast<u32>(v.lines.size());
}

}  // namespace kitview

// ---- shaders -----------------------------------------------------------------------

LtShader MwShaderCreate(u32 shaderClass, std::string_view name) {
    KitLock lock(kitMutex());
    // The graduated background is the one shader there is; another class or name yields the null
    // handle and leaves no record behind.
    if (shaderClass != kMwShaderClassBackground || name != "graduated") return {};
    auto obj = std::make_unique<ShaderObj>();
    obj->name = std::string(name);
    return vs().shaders.add(std::move(obj));
}

LtStatus MwShaderSetArg(LtShader s, std::string_view arg, const LtData& value) {
    KitLock lock(kitMutex());
    ShaderObj* o = vs().shaders.get(s);
    if (!o) return kLtStatusBadHandle;
    // The name is resolved before the value is looked at, so an unknown argument reports not found
    // even when its value is bad too.
    std::array<float, 3>* slot = arg == "top colour" ? &o->top : arg == "bottom colour" ? &o->bottom : nullptr;
    if (!slot) return kLtStatusNotFound;
    return colourOf(value, slot) ? kLtStatusSuccess : kLtStatusBadArgument;
}

LtStatus MwShaderDestroy(LtShader s) {
    KitLock lock(kitMutex());
    return vs().shaders.erase(s) ? kLtStatusSuccess : kLtStatusBadHandle;
}

// ---- views -------------------------------------------------------------------------

LtView MwViewCreate() {
    KitLock lock(kitMutex());
    auto obj = std::make_unique<ViewObj>();
    // A new view takes the last size kept in the shared state, so it has a resolution before one
    // is set on it.
    obj->width = vs().lastWidth;
    obj->height = vs().lastHeight;
    return vs().views.add(std::move(obj));
}

LtStatus MwViewDestroy(LtView v) {
    KitLock lock(kitMutex());
    return vs().views.erase(v) ? kLtStatusSuccess : kLtStatusBadHandle;
}

LtStatus MwViewSetPinhole(LtView v, const LtVector& from, const LtVector& to, const LtVector& up, u32 projection,
                          double angleOrSize) {
    KitLock lock(kitMutex());
    ViewObj* o;
    if (LtStatus s = withView(v, &o)) return s;
    // Every argument is checked before the first field is written, so a refused call leaves the
    // old pinhole whole. An up along the line of sight or an eye on the target is accepted here;
    // cameraOf and frameOf find a replacement when they derive the camera.
    for (const LtVector* p : {&from, &to, &up})
        for (float c : *p)
            if (!std::isfinite(c)) return kLtStatusBadArgument;
    if (projection != kMwProjectionOrthographic && projection != kMwProjectionPerspective) return kLtStatusBadArgument;
    if (!std::isfinite(angleOrSize) || angleOrSize <= 0) return kLtStatusBadArgument;
    o->from = from;
    o->to = to;
    o->up = up;
    o->projection = projection;
    o->angleOrSize = angleOrSize;
    return kLtStatusSuccess;
}

LtStatus MwViewGetPinhole(LtView v, LtVector* from, LtVector* to, LtVector* up, u32* projection,
                          double* angleOrSize) {
    KitLock lock(kitMutex());
    ViewObj* o;
    if (LtStatus s = withView(v, &o)) return s;
    // Each output may be null when the caller has no use for it. The values are those stored, so
    // the up is the given one and need not be perpendicular to the line of sight.
    if (from) *from = o->from;
    if (to) *to = o->to;
    if (up) *up = o->up;
    if (projection) *projection = o->projection;
    if (angleOrSize) *angleOrSize = o->angleOrSize;
    return kLtStatusSuccess;
}

LtStatus MwViewGetResolution(LtView v, u32* width, u32* height) {
    KitLock lock(kitMutex());
    ViewObj* o;
    if (LtStatus s = withView(v, &o)) return s;
    if (width) *width = o->width;
    if (height) *height = o->height;
    return kLtStatusSuccess;
}

LtStatus MwViewTrack(LtView v, double dx, double dy, double dz) {
    KitLock lock(kitMutex());
    ViewObj* o;
    if (LtStatus s = withView(v, &o)) return s;
    if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(dz)) return kLtStatusBadArgument;
    // The shifts are world lengths along the camera's own axes. With dx 2 the eye and target go 2
    // to the left and the scene appears 2 further right; a positive dy lifts the camera, so the
    // scene sinks.
    Camera c = cameraOf(*o);
    // The scene follows the drag: the camera moves the other way.
    Vec3 shift = c.right * (-dx) + c.up * dy + c.forward * dz;
    // Both ends get the same shift, which keeps the direction and the distance.
    c.eye += shift;
    c.target += shift;
    writePinhole(*o, c);
    return kLtStatusSuccess;
}

LtStatus MwViewOrbit(LtView v, double dx, double dy) {
    KitLock lock(kitMutex());
    ViewObj* o;
    if (LtStatus s = withView(v, &o)) return s;
    if (!std::isfinite(dx) || !std::isfinite(dy)) return kLtStatusBadArgument;
    Camera c = cameraOf(*o);
    // The orbit turns the eye's offset and leaves the target alone, so the distance to it stays
    // the same.
    Vec3 offset = c.eye - c.target;
    Vec3 up = c.up;
    // First dx degrees about the camera's up. The right axis takes the same turn, so that it stays
    // perpendicular to the new offset; dy about the old right would swing the eye askew.
    offset = turn(offset, c.up, -dx);
    Vec3 right = turn(c.right, c.up, -dx);
    offset = turn(offset, right, -dy);
    // The up follows the second turn and is stored. Keeping the old up would make it run along the
    // line of sight when the eye passes over the top, and the picture would jump to the
    // replacement up.
    up = turn(up, right, -dy);
    c.eye = c.target + offset;
    c.up = up;
    writePinhole(*o, c, true);
    return kLtStatusSuccess;
}

LtStatus MwViewZoom(LtView v, double factor) {
    KitLock lock(kitMutex());
    ViewObj* o;
    if (LtStatus s = withView(v, &o)) return s;
    if (!std::isfinite(factor) || factor <= 0) return kLtStatusBadArgument;
    // A factor above 1 enlarges: size 10 with factor 2 becomes 5. In perspective the angle itself
    // is divided, not its tangent, so 60 degrees becomes 30 and the picture grows about 2.15
    // times. The limits are those cameraOf applies, so the stored angle and the one used agree.
    if (o->projection == kMwProjectionOrthographic) o->angleOrSize /= factor;
    else o->angleOrSize = std::clamp(o->angleOrSize / factor, 0.01, 179.0);
    return kLtStatusSuccess;
}

LtStatus MwViewMove(LtView v, double factor) {
    KitLock lock(kitMutex());
    ViewObj* o;
    if (LtStatus s = withView(v, &o)) return s;
    if (!std::isfinite(factor) || factor <= 0) return kLtStatusBadArgument;
    Camera c = cameraOf(*o);
    // Scales the distance to the target: 0.5 halves it. The positive factor keeps the eye on its
    // side of the target. In an orthographic view the scale of the picture does not change, as
    // that depends on the size.
    c.eye = c.target + (c.eye - c.target) * factor;
    writePinhole(*o, c);
    return kLtStatusSuccess;
}

namespace {

// The points a fit frames: the vertices (world) of the solids that the
// viewports seen through the view show, where they lie within the box.
std::vector<Vec3> shownPointsWithin(LtView v, const kitgeom::Aabb& box) {
    std::vector<Vec3> out;
    // The slack grows with the box, so vertices lying on its faces are not lost to rounding of the
    // float bounds: a diagonal of 100 allows 1e-4.
    const double slack = 1e-6 * std::max(1.0, kitgeom::length(box.size()));
    auto inside = [&](const Vec3& p) {
        // Written as a negated range test so that a NaN coordinate fails it and the point is left
        // out.
        for (int a = 0; a < 3; ++a)
            if (!(p[a] >= box.min[a] - slack && p[a] <= box.max[a] + slack)) return false;
        return true;
    };
    // Links are matched by view handle, and the viewport and its session are then resolved anew. A
    // solid seen in two viewports of the view adds its vertices twice, which does not matter to a
    // fit that takes minima and maxima.
    for (const auto& [key, view] : vs().viewportViews) {
        const ViewportObj* vp = view == v ? st().viewports.get(LtViewport{key.first, key.second}) : nullptr;
        const SessionObj* sess = vp ? st().sessions.get(vp->session) : nullptr;
        if (!sess) continue;
        for (LtSessionPrim h : sess->prims) {
            const SessionPrimObj* sp = st().sessionPrims.get(h);
            // Hidden solids and line objects do not count, nor do primitives still being built.
            if (!sp || !visibleIn(*vp, h) || lineOf(sp->prim)) continue;
            const PrimitiveObj* prim = st().prims.get(sp->prim);
            if (!prim || prim->building) continue;
            // The mesh is in the primitive's coordinates and the box in world ones, so each vertex
            // is placed by the solid's pose before the test.
            const kitgeom::Transform world = sessionPrimWorld(*sp);
            for (const Vec3& p : primitivePlacedMesh(*prim)->vertices)
                if (const Vec3 w = world.applyPoint(p); inside(w)) out.push_back(w);
        }
    }
    return out;
}

}  // namespace

LtStatus MwViewFit(LtView v, const std::array<float, 6>& b) {
    KitLock lock(kitMutex());
    ViewObj* o;
    if (LtStatus s = withView(v, &o)) return s;
    for (float x : b)
        if (!std::isfinite(x)) return kLtStatusBadArgument;
    // The bounds come as pairs of low and high for x, y and z. Equal values pass, so a flat box or
    // a single point can be fitted.
    if (b[0] > b[1] || b[2] > b[3] || b[4] > b[5]) return kLtStatusBadArgument;
    Camera c = cameraOf(*o);
    const kitgeom::Aabb box = kitgeom::Aabb::of({b[0], b[2], b[4]}, {b[1], b[3], b[5]});
    Vec3 centre = box.center();
    // Half the diagonal, with a floor that keeps the eye off the target when the box is a point.
    const double radius = std::max(0.5 * kitgeom::length(box.size()), 1e-3);
    std::vector<Vec3> points = shownPointsWithin(v, box);
    // With no vertex in the box, its eight corners are framed instead, so there is always
    // something to measure. The bits of i pick low or high per axis: i = 5 takes b[1], b[2] and
    // b[5].
    if (points.empty())
        for (int i = 0; i < 8; ++i) points.push_back({b[i & 1 ? 1 : 0], b[i & 2 ? 3 : 2], b[i & 4 ? 5 : 4]});
    // The centre moves across the line of sight to the middle of the
    // points' outline, so the outline is framed centred.
    auto outline = [&](double depthFrom, double lo[2], double hi[2]) {
        // The lambda sees centre by reference, so a later call measures from the centre as it has
        // moved by then. Starting from infinities lets the first point set all four limits.
        lo[0] = lo[1] = std::numeric_limits<double>::infinity();
        hi[0] = hi[1] = -lo[0];
        for (const Vec3& p : points) {
            const Vec3 q = p - centre;
            // Parallel projection without a distance, perspective from it.
            const double scale = depthFrom > 0 ? 1 / (depthFrom + kitgeom::dot(q, c.forward)) : 1.0;
            const double x = kitgeom::dot(q, c.right) * scale, y = kitgeom::dot(q, c.up) * scale;
            lo[0] = std::min(lo[0], x);
            hi[0] = std::max(hi[0], x);
            lo[1] = std::min(lo[1], y);
            hi[1] = std::max(hi[1], y);
        }
    };
    double lo[2], hi[2];
    outline(0, lo, hi);
    // With lo -2 and hi 6 across, the centre moves 2 to the right and the outline then reaches 4
    // to each side. Its depth along the line of sight does not change.
    centre += c.right * ((lo[0] + hi[0]) * 0.5) + c.up * ((lo[1] + hi[1]) * 0.5);
    // halfW and halfH of the camera are per unit of size (orthographic) or
    // the tangents of the half angles (perspective).
    const double unitW = c.halfW / (c.ortho ? o->angleOrSize : 1.0);
    // Dividing by the current size makes the result independent of the zoom the view had before.
    // The perspective tangents are used as they are, because a fit keeps the angle and changes the
    // distance.
    const double unitH = c.halfH / (c.ortho ? o->angleOrSize : 1.0);
    if (c.ortho) {
        // The size whose frame holds every point at kFitFill.
        double size = 0;
        for (const Vec3& p : points) {
            const Vec3 q = p - centre;
            // The axis that needs more room decides, over all points, so both width and height fit
            // whatever the window's shape.
            size = std::max({size, std::abs(kitgeom::dot(q, c.right)) / (kFitFill * unitW),
                             std::abs(kitgeom::dot(q, c.up)) / (kFitFill * unitH)});
        }
        o->angleOrSize = std::max(size, 2e-3) * 2 / kFitZoomOut;
        // Distance has no effect on the scale of a parallel view, so the old one is kept unless it
        // is under twice the radius, which would bring the eye close to the box or into it.
        c.eye = centre - c.forward * std::max(c.distance, 2 * radius);
    } else {
        // A point at depth z behind the target, seen from the distance d,
        // shows at x / (d + z) of the tangent: it lies within kFitFill of the
        // frame from the distance |x| / (kFitFill * tangent) - z on. Nearer
        // points show larger, so the outline is centred again at that
        // distance, a few rounds.
        double d = 0, behind = 0;
        // Four distances but three recentrings: the last round stops after computing d, so the
        // distance used belongs to the final centre.
        for (int round = 0; round < 4; ++round) {
            double framed = 0;
            behind = 0;
            for (const Vec3& p : points) {
                const Vec3 q = p - centre;
                const double x = kitgeom::dot(q, c.right), y = kitgeom::dot(q, c.up), z = kitgeom::dot(q, c.forward);
                // Example with kFitFill * unitW at 0.5, x = 2 and z = 1: 2 / 0.5 - 1 = 3, and from
                // there the point shows at 2 / (3 + 1) = 0.5, just on the limit. The largest
                // distance any point asks for wins.
                framed = std::max({framed, std::abs(x) / (kFitFill * unitW) - z, std::abs(y) / (kFitFill * unitH) - z});
                // Despite its name this is how far the nearest point stands out from the centre
                // towards the eye, since z grows away from the eye.
                behind = std::max(behind, -z);
            }
            d = std::max(framed, 1e-3 * radius);
            if (round == 3) break;
            outline(d, lo, hi);
            // The outline seen from d is in tangents, so its middle is multiplied by d to give a
            // world shift at the centre's depth. Example: lo -0.1, hi 0.3 and d 10 move the centre
            // by 1.
            centre += c.right * ((lo[0] + hi[0]) * 0.5 * d) + c.up * ((lo[1] + hi[1]) * 0.5 * d);
        }
        // A larger kFitZoomOut brings the eye nearer, so the second term sets a lower limit that
        // holds it in front of the nearest point: with behind 10 and radius 10 the eye stays at
        // least 10.51 away.
        c.eye = centre - c.forward * std::max(d / kFitZoomOut, behind * 1.05 + 1e-3 * radius);
    }
    // The target becomes the framed middle, so a later orbit turns about what the fit shows. The
    // up is left as given.
    c.target = centre;
    writePinhole(*o, c);
    return kLtStatusSuccess;
}

LtViewport LiMWViewportCreate(LtSession s, LtView v) {
    KitLock lock(kitMutex());
    // The view is checked before the viewport is made, so a stale view leaves no viewport behind.
    if (!vs().views.get(v)) return {};
    LtViewport vp = LiMWViewportCreate(s);
    // The link is kept beside the viewport in the view state, as a handle. This is what
    // shownPointsWithin searches to learn what a view shows.
    if (vp) vs().viewportViews[keyOf(vp)] = v;
    return vp;
}

// ---- line objects ------------------------------------------------------------------

namespace {

LtPrim addLinePrim(LineObj obj) {
    // A line object is two records under one handle: a primitive with no geometry, which gives it
    // a place and lifetime in the core, and the LineObj with its points or members. lineOf needs
    // both.
    auto prim = std::unique_ptr<PrimitiveObj>(new (std::nothrow) PrimitiveObj);
    if (!prim) return {};
    LtPrim h = st().prims.add(std::move(prim));
    vs().lines[keyOf(h)] = std::move(obj);
    return h;
}

bool pointOf(const LtData& d, Vec3* out) {
    // The pointer must lead to three doubles. They are copied here, so the caller's array is not
    // needed after the call.
    if (d.type != kLtDoublePtr || !d.value.doubles) return false;
    Vec3 p{d.value.doubles[0], d.value.doubles[1], d.value.doubles[2]};
    if (!kitgeom::isFinite(p)) return false;
    *out = p;
    return true;
}

}  // namespace

LtPrim LiPrimitiveCreatePolycurve(u32 /*flags*/, const LtData& start) {
    KitLock lock(kitMutex());
    // Records of destroyed lines are swept before a new one is added, which keeps the map from
    // growing with dead entries.
    purgeLines();
    LineObj l;
    Vec3 p;
    if (!pointOf(start, &p)) return {};
    // The start point has no style, so a polycurve holds one point more than it has segments.
    l.points.push_back(p);
    return addLinePrim(std::move(l));
}

LtStatus LiPolycurveAddLine(LtPrim polycurve, const LtData& end) {
    KitLock lock(kitMutex());
    LineObj* l = lineOf(polycurve);
    if (!l || l->group) return kLtStatusBadHandle;
    if (l->ended) return kLtStatusFailed;
    Vec3 p;
    if (!pointOf(end, &p)) return kLtStatusBadArgument;
    // Point and style are added together: segment i runs from points[i] to points[i + 1] and is
    // drawn with styles[i]. The new style is a default handle until one is set.
    l->points.push_back(p);
    l->styles.emplace_back();
    return kLtStatusSuccess;
}

LtStatus LiPolycurveEnd(LtPrim polycurve) {
    KitLock lock(kitMutex());
    LineObj* l = lineOf(polycurve);
    if (!l || l->group) return kLtStatusBadHandle;
    // Closes the curve to further lines; styles can still be set. Ending it a second time succeeds
    // and changes nothing.
    l->ended = true;
    return kLtStatusSuccess;
}

LtCurveSegment LiPolycurveGetFirstCurveSegment(LtPrim polycurve) {
    KitLock lock(kitMutex());
    LineObj* l = lineOf(polycurve);
    // A segment is named by the curve's handle and an index, so a curve with a start point alone
    // has no first segment to give.
    if (!l || l->group || l->styles.empty()) return {};
    return LtCurveSegment{polycurve, 0};
}

LtStatus LiCurveSegmentSetProperty(LtCurveSegment s, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    LineObj* l = lineOf(s.polycurve);
    if (!l || l->group || s.segment >= l->styles.size()) return kLtStatusBadHandle;
    if (property != kLiCurveSegmentStyle) return kLtStatusNotFound;
    LtLineStyle style = viewObjectOf<LtLineStyle>(value, kKitKindLineStyle);
    // The style must be live when it is set, but the segment keeps just its handle: later changes
    // to the style apply to each segment that refers to it, and destroying it leaves those handles
    // stale.
    if (!vs().lineStyles.get(style)) return kLtStatusBadHandle;
    l->styles[s.segment] = style;
    return kLtStatusSuccess;
}

LtStatus LiCurveSegmentGetProperty(LtCurveSegment s, u32 property, LtData* value) {
    KitLock lock(kitMutex());
    LineObj* l = lineOf(s.polycurve);
    if (!l || l->group || s.segment >= l->styles.size()) return kLtStatusBadHandle;
    // A null output is answered like an unknown property. A segment without a style succeeds and
    // returns the default handle.
    if (property != kLiCurveSegmentStyle || !value) return kLtStatusNotFound;
    *value = viewObjectData(kKitKindLineStyle, l->styles[s.segment]);
    return kLtStatusSuccess;
}

LtLineStyle LiLineStyleCreate() {
    KitLock lock(kitMutex());
    return vs().lineStyles.add(std::make_unique<LineStyleObj>());
}

LtStatus LiLineStyleSetProperty(LtLineStyle s, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    LineStyleObj* o = vs().lineStyles.get(s);
    if (!o) return kLtStatusBadHandle;
    if (property == kLiLineStyleColour) return colourOf(value, &o->colour) ? kLtStatusSuccess : kLtStatusBadArgument;
    if (property == kLiLineStyleWidth) {
        if (value.type != kLtEnum) return kLtStatusBadArgument;
        // Out of range widths are limited, not refused: 0 becomes 1 and 40 becomes 16.
        o->width = std::clamp(value.value.enumValue, 1, 16);
        return kLtStatusSuccess;
    }
    return kLtStatusNotFound;
}

LtStatus LiLineStyleDestroy(LtLineStyle s) {
    KitLock lock(kitMutex());
    return vs().lineStyles.erase(s) ? kLtStatusSuccess : kLtStatusBadHandle;
}

LtPrimRefList MwPrimitiveReferenceCreate() {
    KitLock lock(kitMutex());
    return vs().refLists.add(std::make_unique<RefListObj>());
}

LtStatus MwPrimitiveReferenceAppend(LtPrimRefList list, LtPrim p) {
    KitLock lock(kitMutex());
    RefListObj* o = vs().refLists.get(list);
    if (!o) return kLtStatusBadHandle;
    if (!st().prims.get(p)) return kLtStatusBadHandle;
    // The list refers to primitives and does not own them; they may be destroyed while still
    // listed, so users of the list check each handle again.
    o->prims.push_back(p);
    return kLtStatusSuccess;
}

LtStatus MwPrimitiveReferenceDestroy(LtPrimRefList list, u32 withPrimitives) {
    KitLock lock(kitMutex());
    RefListObj* o = vs().refLists.get(list);
    if (!o) return kLtStatusBadHandle;
    // The loop reads the list's record, so the list is erased after it. The purge comes last, when
    // the primitives are gone and their line records can be recognised as dead.
    if (withPrimitives)
        for (LtPrim p : o->prims) MwPrimitiveDestroy(p);
    vs().refLists.erase(list);
    purgeLines();
    return kLtStatusSuccess;
}

LtPrim LiPrimitiveCreateRenObjGroup(LtPrimRefList list) {
    KitLock lock(kitMutex());
    purgeLines();
    RefListObj* o = vs().refLists.get(list);
    if (!o) return {};
    LineObj g;
    g.group = true;
    // Entries that are not line objects are passed over without an error, and a list with none
    // gives an empty group. The handles are copied, so the reference list can be destroyed
    // afterwards if its primitives are kept.
    for (LtPrim p : o->prims)
        if (lineOf(p)) g.members.push_back(p);
    return addLinePrim(std::move(g));
}

LtPrim LiRenObjGroupGetFirstRenObj(LtPrim group) {
    KitLock lock(kitMutex());
    LineObj* g = lineOf(group);
    if (!g || !g->group) return {};
    // Destroyed members stay listed in the group, so the first one still alive is returned.
    for (LtPrim m : g->members)
        if (st().prims.get(m)) return m;
    return {};
}

LtPrim LiRenObjGetNextInGroup(LtPrim member) {
    KitLock lock(kitMutex());
    // A member holds no link to its group, so the live groups are searched for it. The member
    // itself need not be alive: its place in the list is enough to carry on, which lets a caller
    // destroy each one as it walks.
    for (auto& [key, l] : vs().lines) {
        if (!l.group || !st().prims.get(LtPrim{key.first, key.second})) continue;
        auto it = std::find(l.members.begin(), l.members.end(), member);
        if (it == l.members.end()) continue;
        for (++it; it != l.members.end(); ++it)
            if (st().prims.get(*it)) return *it;
        return {};
    }
    return {};
}

LtStatus LiViRenderObjectSetPosition(LtSessionPrim sp, const LtPoint& p) { return LiViSolidSetPosition(sp, p); }

// ---- picking -----------------------------------------------------------------------

LtPickedEntityList LiViSolidPick(LtViewport v, const LtPoint& origin, const LtPoint& direction, u32 /*mode*/,
                                 u32 entityType, double tolerance, u32 /*flags*/) {
    KitLock lock(kitMutex());
    const ViewportObj* vp = st().viewports.get(v);
    // A unit direction makes the reported distances world lengths. The test below also turns away
    // a zero direction, which has no ray.
    if (!vp) return {};
    const Vec3 o = toVec(origin);
    const Vec3 d = kitgeom::normalized(toVec(direction));
    if (!kitgeom::isFinite(o) || !kitgeom::isFinite(d) || kitgeom::length(d) == 0) return {};
    if (!std::isfinite(tolerance) || tolerance < 0) tolerance = 0;
    const SessionObj* sess = st().sessions.get(vp->session);
    if (!sess) return {};
    auto list = std::make_unique<PickedListObj>();
    for (LtSessionPrim h : sess->prims) {
        const SessionPrimObj* sp = st().sessionPrims.get(h);
        // What the viewport does not show cannot be picked, by the same tests the fit uses.
        if (!sp || !visibleIn(*vp, h) || lineOf(sp->prim)) continue;
        const PrimitiveObj* prim = st().prims.get(sp->prim);
        if (!prim || prim->building) continue;
        const kitgeom::Transform pose = sessionPrimWorld(*sp);
        if (entityType == kLiEntityFace) {
            auto tree = primitiveTree(*prim);
            if (!tree || tree->empty()) continue;
            // A face pick adds at most one item per solid, with the triangle's index as the
            // entity.
            if (auto hit = kitgeom::pickRay({tree.get(), pose}, o, d)) {
                list->items.push_back({{h, kLiEntityFace, hit->triangle, toPoint(hit->point)}, hit->distance});
            }
        } else if (entityType == kLiEntityVertex) {
            auto mesh = primitivePlacedMesh(*prim);
            for (u32 i = 0; i < mesh->vertices.size(); ++i) {
                Vec3 w = pose.applyPoint(mesh->vertices[i]);
                // s is the distance along the ray to the point nearest the vertex; a negative one
                // lies behind the origin. Example: from (0,0,0) along (0,0,-1), the vertex
                // (0.1,0,-5) has s = 5 and is 0.1 off the ray, so a tolerance of 0.2 takes it.
                // Faces in front are not considered, so covered vertices are listed too.
                double s = kitgeom::dot(w - o, d);
                if (s < 0) continue;
                if (kitgeom::length(w - (o + d * s)) <= tolerance)
                    list->items.push_back({{h, kLiEntityVertex, i, toPoint(w)}, s});
            }
        }
    }
    // A miss returns the null handle, so there is no list to destroy.
    if (list->items.empty()) return {};
    // Nearest first, as the walk from GetFirst expects; being stable, it leaves items at equal
    // distance in session order.
    std::stable_sort(list->items.begin(), list->items.end(),
                     [](const auto& a, const auto& b) { return a.distance < b.distance; });
    return vs().pickLists.add(std::move(list));
}

LtPickedEntity LiViPickedEntityListGetFirst(LtPickedEntityList list) {
    KitLock lock(kitMutex());
    const PickedListObj* o = vs().pickLists.get(list);
    if (!o || o->items.empty()) return {};
    return {list, 0};
}

LtPickedEntity LiViPickedEntityListGetNext(LtPickedEntity e) {
    KitLock lock(kitMutex());
    const PickedListObj* o = vs().pickLists.get(e.list);
    // A position in a list is its handle and an index, and the end is a null entity. Once the list
    // is destroyed its handle no longer resolves and the walk ends the same way.
    if (!o || e.position + 1 >= o->items.size()) return {};
    return {e.list, e.position + 1};
}

LtStatus LiViPickedEntityExpand(LtPickedEntity e, LtEntity* object, u32* type, double* distance) {
    KitLock lock(kitMutex());
    const PickedListObj* o = vs().pickLists.get(e.list);
    if (!o || e.position >= o->items.size()) return kLtStatusBadHandle;
    const auto& item = o->items[e.position];
    if (object) *object = item.entity;
    if (type) *type = item.entity.type;
    if (distance) *distance = item.distance;
    return kLtStatusSuccess;
}

LtStatus LiViPickedEntityListDestroy(LtPickedEntityList list) {
    KitLock lock(kitMutex());
    return vs().pickLists.erase(list) ? kLtStatusSuccess : kLtStatusBadHandle;
}

LtSessionPrim LiViEntityGetSessionPrim(const LtEntity& object, u32 /*type*/) {
    KitLock lock(kitMutex());
    // The picked entity holds a handle to its solid, which may have been destroyed since the pick.
    return st().sessionPrims.get(object.solid) ? object.solid : LtSessionPrim{};
}

LtPick LiViPickSolid(LtSessionPrim h, const LtPoint& origin, const LtPoint& direction, u32 /*mode*/,
                     double tolerance, u32 /*flags*/) {
    KitLock lock(kitMutex());
    const SessionPrimObj* sp = st().sessionPrims.get(h);
    if (!sp) return {};
    const PrimitiveObj* prim = st().prims.get(sp->prim);
    // Unlike LiViSolidPick, a miss still returns a record, with found unset. The null handle means
    // the solid's handle was stale, so each other result has to be destroyed by the caller. No
    // viewport is involved, so hidden solids are tested too.
    auto pick = std::make_unique<PickObj>();
    const Vec3 o = toVec(origin);
    const Vec3 d = kitgeom::normalized(toVec(direction));
    if (prim && !prim->building && kitgeom::isFinite(o) && kitgeom::isFinite(d) && kitgeom::length(d) > 0) {
        auto tree = primitiveTree(*prim);
        const kitgeom::Transform pose = sessionPrimWorld(*sp);
        if (tree && !tree->empty()) {
            if (auto hit = kitgeom::pickRay({tree.get(), pose}, o, d)) {
                pick->found = true;
                pick->type = kLiEntityFace;
                // The ray has to hit a face first; the hit is then reported as a vertex when the
                // nearest one is within tolerance. A tolerance that is not finite leaves it a
                // face.
                if (std::isfinite(tolerance) && hit->vertexDistance <= tolerance) {
                    pick->type = kLiEntityVertex;
                    // The world position is copied into the pick, so it does not follow the solid
                    // if that moves later.
                    pick->vertex = toPoint(pose.applyPoint(tree->mesh()->vertices[hit->nearestVertex]));
                }
            }
        }
    }
    return vs().picks.add(std::move(pick));
}

LtStatus LiViPickGetResult(LtPick pick, u32 item, LtData* value) {
    KitLock lock(kitMutex());
    const PickObj* p = vs().picks.get(pick);
    if (!p) return kLtStatusBadHandle;
    if (!value) return kLtStatusBadArgument;
    switch (item) {
    case kLiPickResultFound: *value = LtData::ofNat32(p->found ? 1 : 0); return kLtStatusSuccess;
    case kLiPickResultType: *value = LtData::ofNat32(p->type); return kLtStatusSuccess;
    case kLiPickResultVertex:
        // The vertex is handed out as the pick's own handle under another kind, and
        // LiBrVertexGetPosition turns it back. It is therefore good only until LiViPickDestroy.
        if (p->type != kLiEntityVertex) return kLtStatusNotFound;
        *value = viewObjectData(kKitKindVertex, pick);
        return kLtStatusSuccess;
    default: return kLtStatusNotFound;
    }
}

LtStatus LiViPickDestroy(LtPick pick) {
    KitLock lock(kitMutex());
    return vs().picks.erase(pick) ? kLtStatusSuccess : kLtStatusBadHandle;
}

LtStatus LiBrVertexGetPosition(const LtData& vertex, LtPoint* position) {
    KitLock lock(kitMutex());
    const PickObj* p = vs().picks.get(viewObjectOf<LtPick>(vertex, kKitKindVertex));
    if (!p || p->type != kLiEntityVertex) return kLtStatusBadHandle;
    if (!position) return kLtStatusBadArgument;
    *position = p->vertex;
    return kLtStatusSuccess;
}

// ---- solid output ------------------------------------------------------------------

LtStatus LiSOSolidPrepareSinglePrecision(LtSessionPrim h, u32 mode) {
    KitLock lock(kitMutex());
    const SessionPrimObj* sp = st().sessionPrims.get(h);
    PrimitiveObj* prim = sp ? st().prims.get(sp->prim) : nullptr;
    if (!prim || prim->building) return kLtStatusBadHandle;
    // Both accepted modes do the same rounding.
    if (mode != 1 && mode != 2) return kLtStatusBadArgument;
    // The mesh is brought up to date before its vertices are changed, and invalidated after, so
    // that data derived from the old positions is not used again. The rounding is done on the
    // primitive, so other solids that share it change as well: 0.1 becomes about 0.10000000149.
    primitiveSync(*prim);
    for (Vec3& v : prim->mesh.vertices)
        v = {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    prim->invalidate();
    return kLtStatusSuccess;
}

LtStatus LiSOSolidStore(LtSessionPrim h) {
    KitLock lock(kitMutex());
    // Only checks the handle; nothing is written here.
    return st().sessionPrims.get(h) ? kLtStatusSuccess : kLtStatusBadHandle;
}

}  // namespace ZemoKit
