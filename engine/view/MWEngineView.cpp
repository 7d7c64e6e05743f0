// MWEngineView.cpp - the engine's view and camera: view texts, the default
// camera, fit and zoom, projection and render mode, rendering, mouse pan and
// orbit, the view origin by point or by pick, the selected points, thread
// registration and the memory-model forwarders.
//
// Who calls it: the host on user input (camera, mouse, picks), every idle
// cycle (Display/Refresh), the cycle (a deferred projection change).
// Every camera change, render and pick runs under the view lock.
// Never: change the camera on a bad view text; catch a format error.
#include "MWEngine.h"

#include <charconv>
#include <cmath>
#include <mutex>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

using Guard = std::lock_guard<ViewLock>;
constexpr double kPi = 3.14159265358979323846;

// Empty pieces are kept, so "1,,3" gives three parts and "" gives one empty part. SetView can
// therefore check the count first and leave an empty number to parseInvariant, which throws.
std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = s.find(',', start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

// A number in the invariant culture: blanks around it, an optional sign, "."
// as the decimal point, an exponent. Anything else is a format error.
double parseInvariant(const std::string& text) {
    std::size_t b = text.find_first_not_of(" \t\r\n");
    std::size_t e = text.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) throw ViewFormatError("empty number in a view text");
    std::string_view t(text.data() + b, e - b + 1);
    // from_chars accepts a leading minus but no plus, so one plus is taken off here.
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') throw ViewFormatError("bad number in a view text: " + text);
    double v = 0;
    // The whole text must be used up, so "12abc" fails although from_chars reads 12 from it. It
    // also accepts "inf" and "nan", which the isfinite test turns away.
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
        throw ViewFormatError("bad number in a view text: " + text);
    return v;
}

// Writes the shortest text that reads back to the same value, with "." in every locale: 0.1f gives
// "0.1". That form fits well within 64 characters, so the error code is not looked at.
template <class T>
std::string invariant(T v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string joined(const LtVector& v) { return invariant(v[0]) + "," + invariant(v[1]) + "," + invariant(v[2]); }

}  // namespace

// ---- view texts and camera -----------------------------------------------------------

void MWEngine::SetView(const LtVector& from, const LtVector& to, const LtVector& vup, double fov) {
    // The projection comes from OrthographicView, so fov has to be in the matching unit: degrees
    // for perspective, a length in world units for orthographic.
    Guard g(viewLock);
    MwViewSetPinhole(View, from, to, vup, OrthographicView ? kMwProjectionOrthographic : kMwProjectionPerspective,
                     fov);
    MoveXYZAxes(to);
}

// A wrong number of parts, or a field of view that is empty, zero or negative, returns quietly
// with the camera as it was. A malformed number throws ViewFormatError to the caller.
void MWEngine::SetView(const std::string& sfrom, const std::string& sto, const std::string& svup,
                       const std::string& sfov) {
    auto f = splitComma(sfrom), t = splitComma(sto), u = splitComma(svup);
    const double fov = sfov.empty() ? 0.0 : parseInvariant(sfov);
    if (f.size() != 3 || t.size() != 3 || u.size() != 3 || !(fov > 0)) return;
    LtVector from, to, up;
    // All nine numbers are parsed before the camera is set, so a throw halfway leaves the old view
    // whole.
    for (int i = 0; i < 3; ++i) {
        from[i] = static_cast<float>(parseInvariant(f[i]));
        to[i] = static_cast<float>(parseInvariant(t[i]));
        up[i] = static_cast<float>(parseInvariant(u[i]));
    }
    SetView(from, to, up, fov);
}

void MWEngine::GetView(std::string& sfrom, std::string& sto, std::string& svup, std::string& sfov) {
    LtVector from{}, to{}, up{};
    u32 projection = 0;
    double fov = 0;
    MwViewGetPinhole(View, &from, &to, &up, &projection, &fov);
    sfrom = joined(from);
    sto = joined(to);
    svup = joined(up);
    sfov = invariant(fov);
}

// On success b holds minimum and maximum pairs for x, y and z in turn. Callers must not use b when
// this returns false, which happens without a session or when the query fails.
bool MWEngine::sessionBounds(LtBounds& b) const {
    if (!Session) return false;
    LtData d = LtData::ofDoubles(b.data());
    return LiSessionGetProperty(Session, kLiPropBounds, &d) == kLtStatusSuccess;
}

void MWEngine::ResetToDefaultView() {
    LtVector up{0, 0, 1};
    LtVector from{-1000, -1000, 1000};
    LtVector to{0, 0, 0};
    // An empty session has no bounds: it keeps the fixed camera too.
    LtBounds b{};
    if (sessionBounds(b)) {
        // Looks at the centre of the box from its low x and low y side, slightly above. Bounds
        // 0..100, 0..200, 0..50 give the target (50, 100, 25) and the eye (0, -100, 30).
        const double cx = (b[0] + b[1]) * 0.5, cy = (b[2] + b[3]) * 0.5, cz = (b[4] + b[5]) * 0.5;
        to = {static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(cz)};
        from = {static_cast<float>(cx - 0.5 * (b[1] - b[0])), static_cast<float>(cy - (b[3] - b[2])),
                static_cast<float>(cz + 0.1 * (b[5] - b[4]))};
    }
    // The last argument is a width in world units for orthographic and an angle in degrees for
    // perspective.
    SetView(from, to, up, OrthographicView ? 5000.0 : 30.0);
}

void MWEngine::ViewFit() {
    LtBounds b{};
    if (!sessionBounds(b)) return;  // nothing to fit
    FitView(b);
}

void MWEngine::FitView(const LtBounds& b) {
    std::array<float, 6> fb;
    for (int i = 0; i < 6; ++i) fb[i] = static_cast<float>(b[i]);
    {
        Guard g(viewLock);
        MwViewFit(View, fb);
    }
    LtVector from{}, to{}, up{};
    u32 projection = 0;
    double fov = 0;
    MwViewGetPinhole(View, &from, &to, &up, &projection, &fov);
    // The fit's own field is not kept: orthographic takes half of it, perspective goes back to 30
    // degrees with the eye where the fit left it. The zoom below then applies three more steps of
    // 1.1.
    fov = projection == kMwProjectionOrthographic ? fov / 2 : 30.0;
    {
        Guard g(viewLock);
        MwViewSetPinhole(View, from, to, up, projection, fov);
    }
    ViewZoom(360);
}

// The two projections take opposite exponents: a delta of 240 gives 1.1^-2 = 0.826 for
// orthographic and 1.1^2 = 1.21 for perspective. The division is on integers, so a delta under 120
// either way gives a factor of 1.
void MWEngine::ViewZoom(int delta) {
    Guard g(viewLock);
    if (OrthographicView) MwViewZoom(View, std::pow(1.1, delta / -120));
    else MwViewMove(View, std::pow(1.1, delta / 120));
}

void MWEngine::SetOrthographic(bool mode) {
    OrthographicView = mode;
    // During a simulation only the wish is recorded, and the camera stays untouched until the
    // request is served.
    if (Simulating) {
        OrthographicViewChangeRequest = true;
        return;
    }
    // The reset comes first because its SetView hands the new projection to the view, and FitView
    // then reads it back to choose the field.
    ResetToDefaultView();
    ViewFit();
}

// Changes only the stored mode, which the next Display passes on. An unknown number falls back to
// shaded with edges.
void MWEngine::SetRenderMode(int mode) {
    switch (mode) {
    case 0: RenderMode = kLiRenderShadedEdges; break;
    case 1: RenderMode = kLiRenderShaded; break;
    case 2: RenderMode = kLiRenderWireframe; break;
    case 3: RenderMode = kLiRenderHiddenLine; break;
    default: RenderMode = kLiRenderShadedEdges; break;
    }
}

void MWEngine::Display() {
    // Held for the whole render, so no camera change under the same lock can land in the middle of
    // a frame.
    Guard g(viewLock);
    LiDrawableRender(Drawable, Viewport, RenderMode);
}

void MWEngine::Refresh() {
    if (!Simulating) Display();
}

void MWEngine::SetTouchIsClash(bool mode) { LiSessionSetProperty(Session, kLiSessionTouchIsClash, LtData::ofBoolean(mode)); }

// ---- mouse ---------------------------------------------------------------------------

void MWEngine::SetPanning() {
    ViewPanning = true;
    ViewRotating = false;
}

void MWEngine::SetRotating() {
    ViewRotating = true;
    ViewPanning = false;
}

void MWEngine::ClearMouseEvent() { ViewPanning = ViewRotating = false; }

void MWEngine::DoMouseEvent(int delta_x, int delta_y) {
    if (ViewPanning) {
        Guard g(viewLock);
        LtVector from{}, to{}, up{};
        u32 projection = 0;
        double fov = 0;
        MwViewGetPinhole(View, &from, &to, &up, &projection, &fov);
        u32 w = 0, h = 0;
        MwViewGetResolution(View, &w, &h);
        // At least 1, so a view with no size yet does not divide by zero.
        const double m = std::max<u32>(1, std::min(w, h));
        double s;
        // World length of one pixel at the target's depth, so the target follows the mouse.
        // Perspective with 30 degrees, distance 1000 and a shorter side of 600 gives 0.268 * 1000
        // * 2 / 600 = 0.89; orthographic with a field of 5000 and a side of 500 gives 10.
        if (projection == kMwProjectionPerspective) {
            const float dx = from[0] - to[0], dy = from[1] - to[1], dz = from[2] - to[2];
            const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
            s = std::tan(fov * kPi / 180.0 * 0.5) * d * 2 / m;
        } else {
            s = fov / m;
        }
        MwViewTrack(View, delta_x * s, delta_y * s, 0);
        // Tracking has moved the target, so the camera is read again before the axes are placed on
        // it.
        MwViewGetPinhole(View, &from, &to, &up, &projection, &fov);
        MoveXYZAxes(to);
        // Display takes viewLock again while this thread still holds it, so the lock must allow
        // re-entry. During a simulation the camera moves but nothing is drawn here.
        Refresh();
    } else if (ViewRotating) {
        Guard g(viewLock);
        MwViewOrbit(View, static_cast<double>(delta_x), static_cast<double>(delta_y));
        Refresh();
    }
}

// ---- view origin and selected points ---------------------------------------------------

void MWEngine::lookAtPoint(const LtVector& p) {
    // Only the target changes; the eye stays, so the camera turns towards p. This takes no lock
    // itself: both callers already hold viewLock.
    LtVector from{}, to{}, up{};
    u32 projection = 0;
    double fov = 0;
    MwViewGetPinhole(View, &from, &to, &up, &projection, &fov);
    MoveXYZAxes(p);
    MwViewSetPinhole(View, from, p, up, projection, fov);
}

void MWEngine::SetViewOrigin(double x, double y, double z) {
    SelectedPoints[0].Set(x, y, z);
    Guard g(viewLock);
    lookAtPoint({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
}

void MWEngine::SetViewOrigin(int x, int y, bool find_vertex) {
    Guard g(viewLock);
    LtVector from{}, to{}, up{};
    u32 projection = 0;
    double fov = 0;
    MwViewGetPinhole(View, &from, &to, &up, &projection, &fov);
    LtPoint origin{}, direction{};
    if (LiDrawableProjectImageToWorld(Drawable, Viewport, {static_cast<double>(x), static_cast<double>(y)}, &origin,
                                      &direction) != kLtStatusSuccess)
        return;
    // The ray must hit a face even when a vertex is wanted, because that hit supplies the solid
    // and the depth for the vertex search. From here on the list has to be destroyed at the end.
    LtPickedEntityList list = LiViSolidPick(Viewport, origin, direction, 3, kLiEntityFace, 0.0, 1);
    if (!list) return;
    LtEntity entity;
    u32 type = 0;
    double distance = 0;
    LiViPickedEntityExpand(LiViPickedEntityListGetFirst(list), &entity, &type, &distance);
    bool hit = false;
    LtPoint point{};
    if (!find_vertex) {
        if (type == kLiEntityFace) {
            const double len = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] +
                                         direction[2] * direction[2]);
            // Dividing by the length makes the step independent of how long direction is: origin z
            // 100, direction z -2 and distance 40 give z 60.
            for (int i = 0; i < 3; ++i) {
                const float n = static_cast<float>(direction[i] / len);
                point[i] = origin[i] + n * distance;
            }
            hit = true;
        }
    } else {
        u32 w = 0, h = 0;
        MwViewGetResolution(View, &w, &h);
        // Search radius around the ray. For perspective it is ten pixels' share of the angle at
        // the hit's depth: 30 degrees, height 600 and distance 1000 give tan(0.5 degrees) * 1000 =
        // 8.7. For orthographic it is a fortieth of the field, so 5000 gives 125.
        const double t = projection == kMwProjectionPerspective
                             ? std::tan(fov * 10.0 / std::max<u32>(1, h) * kPi / 180.0) * distance
                             : fov / 40.0;
        // The solid under the pixel is tried first, so its own vertex wins over one of a
        // neighbour.
        LtSessionPrim sp = LiViEntityGetSessionPrim(entity, type);
        LtPick pick = LiViPickSolid(sp, origin, direction, 2, t, 64);
        LtData found, kind, vertex;
        if (LiViPickGetResult(pick, kLiPickResultFound, &found) == kLtStatusSuccess && found.value.nat != 0 &&
            LiViPickGetResult(pick, kLiPickResultType, &kind) == kLtStatusSuccess && kind.value.nat == kLiEntityVertex &&
            LiViPickGetResult(pick, kLiPickResultVertex, &vertex) == kLtStatusSuccess)
            hit = LiBrVertexGetPosition(vertex, &point) == kLtStatusSuccess;
        LiViPickDestroy(pick);
        if (!hit) {
            // Second try with the same radius, over the viewport's solids and not just the one
            // hit.
            LtPickedEntityList vertices = LiViSolidPick(Viewport, origin, direction, 3, kLiEntityVertex, t, 1);
            if (vertices) {
                LtEntity v;
                u32 vtype = 0;
                double vdist = 0;
                if (LiViPickedEntityExpand(LiViPickedEntityListGetFirst(vertices), &v, &vtype, &vdist) ==
                        kLtStatusSuccess &&
                    vtype == kLiEntityVertex) {
                    point = v.position;
                    hit = true;
                }
                LiViPickedEntityListDestroy(vertices);
            }
        }
    }
    // A miss leaves both the camera and point 0 as they were.
    if (hit) {
        lookAtPoint({static_cast<float>(point[0]), static_cast<float>(point[1]), static_cast<float>(point[2])});
        SelectedPoints[0].Set(point[0], point[1], point[2]);
    }
    LiViPickedEntityListDestroy(list);
}

// Only points 1 and 2 can be read here; for another number x, y and z keep the caller's values.
// Point 0 holds the last view origin that was set.
void MWEngine::GetSelectedPoint(int nr, double& x, double& y, double& z) const {
    if (nr == 1 || nr == 2) SelectedPoints[static_cast<std::size_t>(nr)].Get(x, y, z);
}

void MWEngine::SetSelectedPoint(int nr, double x, double y, double z) {
    if (nr == 1 || nr == 2) SelectedPoints[static_cast<std::size_t>(nr)].Set(x, y, z);
}

void MWEngine::SetSelectedPointFromActual(int nr, double& x, double& y, double& z) {
    if (nr != 1 && nr != 2) return;
    // Copies the current view origin into point nr, then returns its coordinates through x, y and
    // z.
    SelectedPoints[static_cast<std::size_t>(nr)] = SelectedPoints[0];
    SelectedPoints[0].Get(x, y, z);
}

// ---- threads and memory model -----------------------------------------------------------

void MWEngine::ThreadRegister() { MwThreadRegister(); }
void MWEngine::ThreadUnregister() { MwThreadUnregister(); }
// The engine keeps no copy of these settings, so MemoryManager must exist before this call and the
// two below.
void MWEngine::SetMemoryModel(int model, bool use_hex) { MemoryManager->SetMemoryModel(model, use_hex); }
int MWEngine::GetMemoryModel() { return MemoryManager->GetMemoryModel(); }
bool MWEngine::IsHexAddresses() { return MemoryManager->IsHexAddresses(); }

}  // namespace ZemoGph
