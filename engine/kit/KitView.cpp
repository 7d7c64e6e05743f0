// KitView.cpp - the kit's drawing side: drawables, shaders, views, viewports
// through a view, line objects, picking and images (KitView.h).
//
// Who calls it: the engine on every render, camera change, pick and
// screenshot; the tests. Everything runs under the kit mutex. The frame is
// drawn by the renderer of engine/render (OpenGL), given a plain scene; this
// file holds no GL.
// Never: follow a stale handle; keep a pointer into another kit object
// across calls (records refer to each other by handle); trust a window size.
#include "KitView.h"

#include "ImagePng.h"
#include "KitDisplay.h"
#include "KitState.h"
#include "KitGeomTree.h"
#include "RenderScene.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

#include <jpeglib.h>

namespace ZemoKit {

namespace {

using kitgeom::Vec3;

// A small registry of the drawing side (the core registries are by kind).
template <class T, class H>
class SideRegistry {
public:
    H add(std::unique_ptr<T> obj) {
        u32 index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            index = static_cast<u32>(slots_.size());
            slots_.push_back({});
        }
        slots_[index].obj = std::move(obj);
        ++live_;
        return H{index, slots_[index].generation};
    }
    T* get(H h) const {
        if (h.generation == 0 || h.index >= slots_.size()) return nullptr;
        return slots_[h.index].generation == h.generation ? slots_[h.index].obj.get() : nullptr;
    }
    bool erase(H h) {
        if (!get(h)) return false;
        auto& s = slots_[h.index];
        s.obj.reset();
        if (++s.generation == 0) s.generation = 1;
        free_.push_back(h.index);
        --live_;
        return true;
    }
    u32 live() const { return live_; }

private:
    struct Slot {
        std::unique_ptr<T> obj;
        u32 generation = 1;
    };
    std::vector<Slot> slots_;
    std::vector<u32> free_;
    u32 live_ = 0;
};

struct ShaderObj {
    std::string name;
    std::array<float, 3> top{1, 1, 1};
    std::array<float, 3> bottom{1, 1, 1};
};

struct DrawableObj {
    LtWindow* window = nullptr;
    u32 flags = 0;
    std::array<float, 3> top{0.2f, 0.2f, 0.2f};
    std::array<float, 3> bottom{0.2f, 0.2f, 0.2f};
    std::vector<u8> frame;  // RGB, top row first
    u32 width = 0, height = 0;
    u32 frames = 0;
    bool triedRenderer = false;
    std::unique_ptr<zgrender::Renderer> renderer;
};

struct ViewObj {
    LtVector from{0, 0, 1000};
    LtVector to{0, 0, 0};
    LtVector up{0, 1, 0};
    u32 projection = kMwProjectionPerspective;
    double angleOrSize = 30;
    u32 width = 640, height = 480;
};

struct ImageObj {
    u32 width = 0, height = 0;
    std::vector<u8> rgb;
};

struct LineStyleObj {
    std::array<float, 3> colour{0, 0, 0};
    i32 width = 1;
};

struct RefListObj {
    std::vector<LtPrim> prims;
};

struct PickedListObj {
    struct Item {
        LtEntity entity;
        double distance = 0;
    };
    std::vector<Item> items;
};

struct PickObj {
    bool found = false;
    u32 type = 0;
    LtPoint vertex{};
};

// A line object: a polycurve (points, one style per segment) or a group of
// line objects (members).
struct LineObj {
    bool group = false;
    bool ended = false;
    std::vector<Vec3> points;         // polycurve: the vertices of the curve
    std::vector<LtLineStyle> styles;  // one per segment
    std::vector<LtPrim> members;      // group
};

struct ViewState {
    SideRegistry<ShaderObj, LtShader> shaders;
    SideRegistry<DrawableObj, LtDrawable> drawables;
    SideRegistry<ViewObj, LtView> views;
    SideRegistry<ImageObj, LtImage> images;
    SideRegistry<LineStyleObj, LtLineStyle> lineStyles;
    SideRegistry<RefListObj, LtPrimRefList> refLists;
    SideRegistry<PickedListObj, LtPickedEntityList> pickLists;
    SideRegistry<PickObj, LtPick> picks;
    std::map<std::pair<u32, u32>, LtView> viewportViews;
    std::map<std::pair<u32, u32>, LineObj> lines;  // by primitive handle
    u32 lastWidth = 640, lastHeight = 480;
};

ViewState& vs() {
    static ViewState* s = new ViewState;
    return *s;
}
KitState& st() { return kitState(); }

template <class H>
std::pair<u32, u32> keyOf(H h) {
    return {h.index, h.generation};
}

// Line objects whose primitive the core has destroyed are dropped here.
void purgeLines() {
    auto& m = vs().lines;
    for (auto it = m.begin(); it != m.end();) {
        LtPrim p{it->first.first, it->first.second};
        if (!st().prims.get(p)) it = m.erase(it);
        else ++it;
    }
    auto& vv = vs().viewportViews;
    for (auto it = vv.begin(); it != vv.end();) {
        LtViewport v{it->first.first, it->first.second};
        if (!st().viewports.get(v)) it = vv.erase(it);
        else ++it;
    }
}

LineObj* lineOf(LtPrim p) {
    if (!st().prims.get(p)) return nullptr;
    auto it = vs().lines.find(keyOf(p));
    return it == vs().lines.end() ? nullptr : &it->second;
}

bool colourOf(const LtData& d, std::array<float, 3>* out) {
    if (d.type != kLtColour) return false;
    for (int i = 0; i < 3; ++i) {
        float c = d.value.colour[i];
        if (!std::isfinite(c)) return false;
        (*out)[i] = std::clamp(c, 0.0f, 1.0f);
    }
    return true;
}

// Camera frame of a view: eye, target, forward, right and up (unit).
struct Camera {
    Vec3 eye, target, forward, right, up;
    Vec3 upHint;  // the up the view was given
    double distance = 0;
    bool ortho = false;
    double angleOrSize = 0;
    u32 width = 0, height = 0;
    double halfW = 0, halfH = 0;  // ortho: world half extents; perspective: tangents
};

Vec3 vecOf(const LtVector& v) { return {v[0], v[1], v[2]}; }
LtVector floatsOf(const Vec3& v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

// Right and up of a line of sight; an up along the line is replaced.
void frameOf(const Vec3& forward, const Vec3& upHint, Vec3* right, Vec3* up) {
    Vec3 r = kitgeom::cross(forward, upHint);
    if (kitgeom::length(r) < 1e-9 * std::max(1.0, kitgeom::length(upHint))) {
        r = kitgeom::cross(forward, std::abs(forward.z) < 0.9 ? Vec3{0, 0, 1} : Vec3{0, 1, 0});
    }
    *right = kitgeom::normalized(r);
    *up = kitgeom::cross(*right, forward);
}

Camera cameraOf(const ViewObj& v) {
    Camera c;
    c.eye = vecOf(v.from);
    c.target = vecOf(v.to);
    Vec3 d = c.target - c.eye;
    c.distance = kitgeom::length(d);
    c.forward = c.distance > 0 ? d / c.distance : Vec3{0, 0, -1};
    c.upHint = vecOf(v.up);
    frameOf(c.forward, c.upHint, &c.right, &c.up);
    c.ortho = v.projection == kMwProjectionOrthographic;
    c.angleOrSize = v.angleOrSize;
    c.width = std::max<u32>(1, v.width);
    c.height = std::max<u32>(1, v.height);
    const double w = c.width, h = c.height, m = std::min(w, h);
    if (c.ortho) {
        double half = v.angleOrSize * 0.5;
        c.halfW = half * w / m;
        c.halfH = half * h / m;
    } else {
        double angle = std::clamp(v.angleOrSize, 0.01, 179.0);
        double t = std::tan(angle * 3.14159265358979323846 / 360.0);
        c.halfW = t * w / m;
        c.halfH = t * h / m;
    }
    return c;
}

void rayOf(const Camera& c, double px, double py, Vec3* origin, Vec3* dir) {
    double nx = (px + 0.5) / c.width * 2.0 - 1.0;
    double ny = 1.0 - (py + 0.5) / c.height * 2.0;
    if (c.ortho) {
        *origin = c.eye + c.right * (nx * c.halfW) + c.up * (ny * c.halfH);
        *dir = c.forward;
    } else {
        *origin = c.eye;
        *dir = kitgeom::normalized(c.forward + c.right * (nx * c.halfW) + c.up * (ny * c.halfH));
    }
}

bool visibleIn(const ViewportObj& v, LtSessionPrim sp) {
    auto it = v.hidden.find({sp.index, sp.generation});
    return it == v.hidden.end() || it->second;
}

// Lines of a line object (a group: of every member) in its own frame.
void collectLines(LtPrim p, std::vector<zgrender::LineItem>& out, const kitgeom::Transform& world, int depth) {
    LineObj* l = lineOf(p);
    if (!l || depth > 8) return;
    if (l->group) {
        for (LtPrim m : l->members) collectLines(m, out, world, depth + 1);
        return;
    }
    for (std::size_t s = 0; s + 1 < l->points.size(); ++s) {
        zgrender::LineItem item;
        item.points = {l->points[s], l->points[s + 1]};
        item.world = world;
        if (s < l->styles.size())
            if (const LineStyleObj* ls = vs().lineStyles.get(l->styles[s])) item.colour = ls->colour;
        out.push_back(std::move(item));
    }
}

// Every visible solid of the viewport, with its pose and colours.
void buildScene(const ViewportObj& vp, zgrender::Scene& scene) {
    const SessionObj* sess = st().sessions.get(vp.session);
    if (!sess) return;
    for (LtSessionPrim h : sess->prims) {
        const SessionPrimObj* sp = st().sessionPrims.get(h);
        if (!sp || !visibleIn(vp, h)) continue;
        const kitgeom::Transform world = sessionPrimWorld(*sp);
        if (lineOf(sp->prim)) {
            collectLines(sp->prim, scene.lines, world, 0);
            continue;
        }
        const PrimitiveObj* prim = st().prims.get(sp->prim);
        if (!prim || prim->building) continue;
        const DisplaySurface* surface = primitiveDisplay(sp->prim, *prim);
        if (!surface || surface->parts.empty()) continue;
        zgrender::SolidItem item;
        item.parts = surface->parts;
        item.bounds = surface->bounds;
        item.world = world;
        const MaterialObj* mat = st().materials.get(sp->visualMaterial);
        if (!mat) mat = st().materials.get(prim->material);
        if (mat) item.colour = {mat->rgb[0], mat->rgb[1], mat->rgb[2]};
        auto e = sp->visual.find(kLiVisualEdgeColour);
        if (e != sp->visual.end()) colourOf(e->second, &item.edgeColour);
        auto t = prim->visual.find(kLiPrimVisualTransparency);
        if (t != prim->visual.end() && t->second.type == kLtNat32)
            item.opacity = 1.0f - static_cast<float>(std::min<u32>(t->second.value.nat, 100)) / 100.0f;
        scene.solids.push_back(std::move(item));
    }
}

void setCamera(const Camera& c, zgrender::Scene& scene) {
    // Depth range from the solids' bounds along the line of sight.
    double nearD = std::numeric_limits<double>::infinity(), farD = -nearD;
    auto extend = [&](const kitgeom::Aabb& box) {
        if (box.empty()) return;
        Vec3 centre = box.center();
        double r = kitgeom::length(box.size()) * 0.5;
        double d = kitgeom::dot(centre - c.eye, c.forward);
        nearD = std::min(nearD, d - r);
        farD = std::max(farD, d + r);
    };
    for (const auto& s : scene.solids) extend(s.bounds.transformed(s.world));
    for (const auto& l : scene.lines)
        for (const Vec3& p : l.points) extend(kitgeom::Aabb::of(l.world.applyPoint(p), l.world.applyPoint(p)));
    if (!(nearD <= farD)) {
        nearD = 1;
        farD = std::max(10.0, c.distance * 2);
    }
    double span = std::max(farD - nearD, 1e-3);
    scene.view = zgrender::lookAt(c.eye, c.eye + c.forward, c.up);
    if (c.ortho) {
        scene.projection = zgrender::orthographic(c.halfW, c.halfH, nearD - span * 0.01 - 1, farD + span * 0.01 + 1);
    } else {
        double n = std::max(nearD * 0.9, std::max(farD, 1.0) * 1e-5);
        double f = std::max(farD * 1.05 + 1, n * 2);
        scene.projection = zgrender::perspective(c.halfW, c.halfH, n, f);
    }
    scene.eye = c.eye;
    scene.viewDirection = c.forward;
    scene.above = kitgeom::length(c.upHint) > 0 ? kitgeom::normalized(c.upHint) : c.up;
    scene.orthographic = c.ortho;
}

zgrender::RenderStyle styleOf(u32 mode) {
    switch (mode) {
    case kLiRenderWireframe: return zgrender::RenderStyle::Wireframe;
    case kLiRenderHiddenLine: return zgrender::RenderStyle::HiddenLine;
    case kLiRenderShaded: return zgrender::RenderStyle::Shaded;
    default: return zgrender::RenderStyle::ShadedWithEdges;
    }
}

u32 clampSize(u32 v) { return std::clamp<u32>(v, 1, 16384); }

LtStatus withView(LtView v, ViewObj** out) {
    *out = vs().views.get(v);
    return *out ? kLtStatusSuccess : kLtStatusBadHandle;
}

// A camera change that keeps the line of sight (track, move, fit) keeps
// the up the view was given, so the side it calls up (where the lights come
// from) stays; one that turns the camera (orbit) writes its new up.
void writePinhole(ViewObj& v, const Camera& c, bool turned = false) {
    v.from = floatsOf(c.eye);
    v.to = floatsOf(c.target);
    if (turned) v.up = floatsOf(c.up);
}

// Rotates v about the unit axis by degrees.
Vec3 turn(const Vec3& v, const Vec3& axis, double degrees) {
    return kitgeom::Mat3::rotationDeg(axis, degrees) * v;
}

}  // namespace

// ---- shaders -----------------------------------------------------------------------

LtShader MwShaderCreate(u32 shaderClass, std::string_view name) {
    KitLock lock(kitMutex());
    if (shaderClass != kMwShaderClassBackground || name != "graduated") return {};
    auto obj = std::make_unique<ShaderObj>();
    obj->name = std::string(name);
    return vs().shaders.add(std::move(obj));
}

LtStatus MwShaderSetArg(LtShader s, std::string_view arg, const LtData& value) {
    KitLock lock(kitMutex());
    ShaderObj* o = vs().shaders.get(s);
    if (!o) return kLtStatusBadHandle;
    std::array<float, 3>* slot = arg == "top colour" ? &o->top : arg == "bottom colour" ? &o->bottom : nullptr;
    if (!slot) return kLtStatusNotFound;
    return colourOf(value, slot) ? kLtStatusSuccess : kLtStatusBadArgument;
}

LtStatus MwShaderDestroy(LtShader s) {
    KitLock lock(kitMutex());
    return vs().shaders.erase(s) ? kLtStatusSuccess : kLtStatusBadHandle;
}

// ---- drawables ---------------------------------------------------------------------

LtDrawable LiDrawableCreate(LtWindow* window, void* /*reserved*/, u32 flags) {
    KitLock lock(kitMutex());
    if (!window) return {};
    auto obj = std::make_unique<DrawableObj>();
    obj->window = window;
    obj->flags = flags;
    obj->width = clampSize(window->width());
    obj->height = clampSize(window->height());
    obj->frame.assign(std::size_t{obj->width} * obj->height * 3, 0);
    vs().lastWidth = obj->width;
    vs().lastHeight = obj->height;
    return vs().drawables.add(std::move(obj));
}

LtStatus LiDrawableSetProperty(LtDrawable d, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    DrawableObj* o = vs().drawables.get(d);
    if (!o) return kLtStatusBadHandle;
    if (property != kLiDrawableBackground) return kLtStatusNotFound;
    const ShaderObj* s = vs().shaders.get(viewObjectOf<LtShader>(value, kKitKindShader));
    if (!s) return kLtStatusBadHandle;
    o->top = s->top;
    o->bottom = s->bottom;
    return kLtStatusSuccess;
}

LtStatus LiDrawableRender(LtDrawable d, LtViewport v, u32 renderMode) {
    KitLock lock(kitMutex());
    purgeLines();
    displayPurge();
    DrawableObj* o = vs().drawables.get(d);
    ViewportObj* vp = st().viewports.get(v);
    if (!o || !vp) return kLtStatusBadHandle;
    auto vit = vs().viewportViews.find(keyOf(v));
    ViewObj* view = vit == vs().viewportViews.end() ? nullptr : vs().views.get(vit->second);
    if (!view) return kLtStatusBadHandle;
    ++o->frames;
    // The window may have been resized since the last frame.
    const u32 w = clampSize(o->window->width()), h = clampSize(o->window->height());
    if (w != o->width || h != o->height) {
        o->width = w;
        o->height = h;
        o->frame.assign(std::size_t{w} * h * 3, 0);
    }
    view->width = w;
    view->height = h;
    if (!o->triedRenderer) {
        o->triedRenderer = true;
        o->renderer = zgrender::createRenderer();
    }
    if (!o->renderer) return kLtStatusFailed;
    zgrender::Scene scene;
    scene.backgroundTop = o->top;
    scene.backgroundBottom = o->bottom;
    scene.style = styleOf(renderMode);
    buildScene(*vp, scene);
    setCamera(cameraOf(*view), scene);
    if (!o->renderer->render(scene, w, h, o->frame)) return kLtStatusFailed;
    o->window->present(o->frame.data(), w, h);
    return kLtStatusSuccess;
}

LtStatus LiDrawableProjectImageToWorld(LtDrawable d, LtViewport v, const std::array<double, 2>& pixel,
                                       LtPoint* origin, LtPoint* direction) {
    KitLock lock(kitMutex());
    DrawableObj* o = vs().drawables.get(d);
    if (!o || !st().viewports.get(v)) return kLtStatusBadHandle;
    auto vit = vs().viewportViews.find(keyOf(v));
    ViewObj* view = vit == vs().viewportViews.end() ? nullptr : vs().views.get(vit->second);
    if (!view || !origin || !direction) return kLtStatusBadArgument;
    if (!std::isfinite(pixel[0]) || !std::isfinite(pixel[1])) return kLtStatusBadArgument;
    view->width = clampSize(o->window->width());
    view->height = clampSize(o->window->height());
    Vec3 org, dir;
    rayOf(cameraOf(*view), pixel[0], pixel[1], &org, &dir);
    *origin = toPoint(org);
    *direction = toPoint(dir);
    return kLtStatusSuccess;
}

LtStatus LiDrawableDestroy(LtDrawable d) {
    KitLock lock(kitMutex());
    return vs().drawables.erase(d) ? kLtStatusSuccess : kLtStatusBadHandle;
}

// ---- views -------------------------------------------------------------------------

LtView MwViewCreate() {
    KitLock lock(kitMutex());
    auto obj = std::make_unique<ViewObj>();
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
    Camera c = cameraOf(*o);
    // The scene follows the drag: the camera moves the other way.
    Vec3 shift = c.right * (-dx) + c.up * dy + c.forward * dz;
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
    Vec3 offset = c.eye - c.target;
    Vec3 up = c.up;
    offset = turn(offset, c.up, -dx);
    Vec3 right = turn(c.right, c.up, -dx);
    offset = turn(offset, right, -dy);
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
    c.eye = c.target + (c.eye - c.target) * factor;
    writePinhole(*o, c);
    return kLtStatusSuccess;
}

namespace {

// The points a fit frames: the vertices (world) of what the viewports seen
// through the view show that lie within the box; none when they show
// nothing there.
std::vector<Vec3> shownPointsWithin(LtView v, const kitgeom::Aabb& box) {
    std::vector<Vec3> out;
    const double slack = 1e-6 * std::max(1.0, kitgeom::length(box.size()));
    auto inside = [&](const Vec3& p) {
        for (int a = 0; a < 3; ++a)
            if (!(p[a] >= box.min[a] - slack && p[a] <= box.max[a] + slack)) return false;
        return true;
    };
    for (const auto& [key, view] : vs().viewportViews) {
        const ViewportObj* vp = view == v ? st().viewports.get(LtViewport{key.first, key.second}) : nullptr;
        if (!vp) continue;
        zgrender::Scene scene;
        buildScene(*vp, scene);
        for (const zgrender::SolidItem& s : scene.solids)
            for (const zgrender::SolidPart& part : s.parts)
                for (const Vec3& p : part.mesh->vertices)
                    if (const Vec3 w = s.world.applyPoint(p); inside(w)) out.push_back(w);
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
    if (b[0] > b[1] || b[2] > b[3] || b[4] > b[5]) return kLtStatusBadArgument;
    Camera c = cameraOf(*o);
    const kitgeom::Aabb box = kitgeom::Aabb::of({b[0], b[2], b[4]}, {b[1], b[3], b[5]});
    Vec3 centre = box.center();
    const double radius = std::max(0.5 * kitgeom::length(box.size()), 1e-3);
    std::vector<Vec3> points = shownPointsWithin(v, box);
    if (points.empty())
        for (int i = 0; i < 8; ++i) points.push_back({b[i & 1 ? 1 : 0], b[i & 2 ? 3 : 2], b[i & 4 ? 5 : 4]});
    // The centre moves across the line of sight to the middle of the
    // points' outline, so the outline is framed centred.
    double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[2] = {-lo[0], -lo[1]};
    for (const Vec3& p : points) {
        const double x = kitgeom::dot(p - centre, c.right), y = kitgeom::dot(p - centre, c.up);
        lo[0] = std::min(lo[0], x);
        hi[0] = std::max(hi[0], x);
        lo[1] = std::min(lo[1], y);
        hi[1] = std::max(hi[1], y);
    }
    centre += c.right * ((lo[0] + hi[0]) * 0.5) + c.up * ((lo[1] + hi[1]) * 0.5);
    // halfW and halfH of the camera are per unit of size (orthographic) or
    // the tangents of the half angles (perspective).
    const double unitW = c.halfW / (c.ortho ? o->angleOrSize : 1.0);
    const double unitH = c.halfH / (c.ortho ? o->angleOrSize : 1.0);
    if (c.ortho) {
        // The size whose frame holds every point at kFitFill.
        double size = 0;
        for (const Vec3& p : points) {
            const Vec3 d = p - centre;
            size = std::max({size, std::abs(kitgeom::dot(d, c.right)) / (kFitFill * unitW),
                             std::abs(kitgeom::dot(d, c.up)) / (kFitFill * unitH)});
        }
        o->angleOrSize = std::max(size, 2e-3) * 2 / kFitZoomOut;
        c.eye = centre - c.forward * std::max(c.distance, 2 * radius);
    } else {
        // A point at depth z behind the target, seen from the distance d,
        // shows at x / (d + z) of the tangent: it lies within kFitFill of the
        // frame from the distance |x| / (kFitFill * tangent) - z on. Nearer
        // points show larger, so the outline is centred again at that
        // distance, a few rounds.
        double d = 0, behind = 0;
        for (int round = 0; round < 4; ++round) {
            double framed = 0;
            behind = 0;
            for (const Vec3& p : points) {
                const Vec3 q = p - centre;
                const double x = kitgeom::dot(q, c.right), y = kitgeom::dot(q, c.up), z = kitgeom::dot(q, c.forward);
                framed = std::max({framed, std::abs(x) / (kFitFill * unitW) - z, std::abs(y) / (kFitFill * unitH) - z});
                behind = std::max(behind, -z);
            }
            d = std::max(framed, 1e-3 * radius);
            if (round == 3) break;
            double plo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
            double phi[2] = {-plo[0], -plo[1]};
            for (const Vec3& p : points) {
                const Vec3 q = p - centre;
                const double depth = d + kitgeom::dot(q, c.forward);
                const double x = kitgeom::dot(q, c.right) / depth, y = kitgeom::dot(q, c.up) / depth;
                plo[0] = std::min(plo[0], x);
                phi[0] = std::max(phi[0], x);
                plo[1] = std::min(plo[1], y);
                phi[1] = std::max(phi[1], y);
            }
            centre += c.right * ((plo[0] + phi[0]) * 0.5 * d) + c.up * ((plo[1] + phi[1]) * 0.5 * d);
        }
        c.eye = centre - c.forward * std::max(d / kFitZoomOut, behind * 1.05 + 1e-3 * radius);
    }
    c.target = centre;
    writePinhole(*o, c);
    return kLtStatusSuccess;
}

LtViewport LiMWViewportCreate(LtSession s, LtView v) {
    KitLock lock(kitMutex());
    if (!vs().views.get(v)) return {};
    LtViewport vp = LiMWViewportCreate(s);
    if (vp) vs().viewportViews[keyOf(vp)] = v;
    return vp;
}

// ---- line objects ------------------------------------------------------------------

namespace {

LtPrim addLinePrim(LineObj obj) {
    auto prim = std::unique_ptr<PrimitiveObj>(new (std::nothrow) PrimitiveObj);
    if (!prim) return {};
    LtPrim h = st().prims.add(std::move(prim));
    vs().lines[keyOf(h)] = std::move(obj);
    return h;
}

bool pointOf(const LtData& d, Vec3* out) {
    if (d.type != kLtDoublePtr || !d.value.doubles) return false;
    Vec3 p{d.value.doubles[0], d.value.doubles[1], d.value.doubles[2]};
    if (!kitgeom::isFinite(p)) return false;
    *out = p;
    return true;
}

}  // namespace

LtPrim LiPrimitiveCreatePolycurve(u32 /*flags*/, const LtData& start) {
    KitLock lock(kitMutex());
    purgeLines();
    LineObj l;
    Vec3 p;
    if (!pointOf(start, &p)) return {};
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
    l->points.push_back(p);
    l->styles.emplace_back();
    return kLtStatusSuccess;
}

LtStatus LiPolycurveEnd(LtPrim polycurve) {
    KitLock lock(kitMutex());
    LineObj* l = lineOf(polycurve);
    if (!l || l->group) return kLtStatusBadHandle;
    l->ended = true;
    return kLtStatusSuccess;
}

LtCurveSegment LiPolycurveGetFirstCurveSegment(LtPrim polycurve) {
    KitLock lock(kitMutex());
    LineObj* l = lineOf(polycurve);
    if (!l || l->group || l->styles.empty()) return {};
    return LtCurveSegment{polycurve, 0};
}

LtStatus LiCurveSegmentSetProperty(LtCurveSegment s, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    LineObj* l = lineOf(s.polycurve);
    if (!l || l->group || s.segment >= l->styles.size()) return kLtStatusBadHandle;
    if (property != kLiCurveSegmentStyle) return kLtStatusNotFound;
    LtLineStyle style = viewObjectOf<LtLineStyle>(value, kKitKindLineStyle);
    if (!vs().lineStyles.get(style)) return kLtStatusBadHandle;
    l->styles[s.segment] = style;
    return kLtStatusSuccess;
}

LtStatus LiCurveSegmentGetProperty(LtCurveSegment s, u32 property, LtData* value) {
    KitLock lock(kitMutex());
    LineObj* l = lineOf(s.polycurve);
    if (!l || l->group || s.segment >= l->styles.size()) return kLtStatusBadHandle;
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
    o->prims.push_back(p);
    return kLtStatusSuccess;
}

LtStatus MwPrimitiveReferenceDestroy(LtPrimRefList list, u32 withPrimitives) {
    KitLock lock(kitMutex());
    RefListObj* o = vs().refLists.get(list);
    if (!o) return kLtStatusBadHandle;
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
    for (LtPrim p : o->prims)
        if (lineOf(p)) g.members.push_back(p);
    return addLinePrim(std::move(g));
}

LtPrim LiRenObjGroupGetFirstRenObj(LtPrim group) {
    KitLock lock(kitMutex());
    LineObj* g = lineOf(group);
    if (!g || !g->group) return {};
    for (LtPrim m : g->members)
        if (st().prims.get(m)) return m;
    return {};
}

LtPrim LiRenObjGetNextInGroup(LtPrim member) {
    KitLock lock(kitMutex());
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
        if (!sp || !visibleIn(*vp, h) || lineOf(sp->prim)) continue;
        const PrimitiveObj* prim = st().prims.get(sp->prim);
        if (!prim || prim->building) continue;
        const kitgeom::Transform pose = sessionPrimWorld(*sp);
        if (entityType == kLiEntityFace) {
            auto tree = primitiveTree(*prim);
            if (!tree || tree->empty()) continue;
            if (auto hit = kitgeom::pickRay({tree.get(), pose}, o, d)) {
                list->items.push_back({{h, kLiEntityFace, hit->triangle, toPoint(hit->point)}, hit->distance});
            }
        } else if (entityType == kLiEntityVertex) {
            auto mesh = primitivePlacedMesh(*prim);
            for (u32 i = 0; i < mesh->vertices.size(); ++i) {
                Vec3 w = pose.applyPoint(mesh->vertices[i]);
                double s = kitgeom::dot(w - o, d);
                if (s < 0) continue;
                if (kitgeom::length(w - (o + d * s)) <= tolerance)
                    list->items.push_back({{h, kLiEntityVertex, i, toPoint(w)}, s});
            }
        }
    }
    if (list->items.empty()) return {};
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
    return st().sessionPrims.get(object.solid) ? object.solid : LtSessionPrim{};
}

LtPick LiViPickSolid(LtSessionPrim h, const LtPoint& origin, const LtPoint& direction, u32 /*mode*/,
                     double tolerance, u32 /*flags*/) {
    KitLock lock(kitMutex());
    const SessionPrimObj* sp = st().sessionPrims.get(h);
    if (!sp) return {};
    const PrimitiveObj* prim = st().prims.get(sp->prim);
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
                if (std::isfinite(tolerance) && hit->vertexDistance <= tolerance) {
                    pick->type = kLiEntityVertex;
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
    if (mode != 1 && mode != 2) return kLtStatusBadArgument;
    primitiveSync(*prim);
    for (Vec3& v : prim->mesh.vertices)
        v = {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    prim->invalidate();
    return kLtStatusSuccess;
}

LtStatus LiSOSolidStore(LtSessionPrim h) {
    KitLock lock(kitMutex());
    return st().sessionPrims.get(h) ? kLtStatusSuccess : kLtStatusBadHandle;
}

// ---- images ------------------------------------------------------------------------

LtImage LiImageCreateFromDrawable(LtDrawable d) {
    KitLock lock(kitMutex());
    const DrawableObj* o = vs().drawables.get(d);
    if (!o) return {};
    auto img = std::make_unique<ImageObj>();
    img->width = o->width;
    img->height = o->height;
    img->rgb = o->frame;
    return vs().images.add(std::move(img));
}

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg reports errors through a callback that must not return.
[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
void jpegQuiet(j_common_ptr, int) {}

// Baseline RGB JPEG of the frame. Only plain values live in this frame, so
// the error jump skips no destructor.
bool encodeJpeg(std::FILE* out, const u8* rgb, u32 width, u32 height) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegQuiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t{cinfo.next_scanline} * width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

LtStatus MwImageWriteToFile(LtImage image, LtFile file, std::string_view driver) {
    KitLock lock(kitMutex());
    const ImageObj* img = vs().images.get(image);
    FileObj* f = st().files.get(file);
    if (!img || !f || !f->stream) return kLtStatusBadHandle;
    const bool png = driver == kLiImageDriverPng;
    if (driver != kLiImageDriverJpeg && !png) return kLtStatusNotFound;
    if (img->width == 0 || img->height == 0 || img->rgb.size() < std::size_t{img->width} * img->height * 3)
        return kLtStatusBadArgument;
    const bool ok = png ? encodePng(f->stream, img->rgb.data(), img->width, img->height)
                        : encodeJpeg(f->stream, img->rgb.data(), img->width, img->height);
    std::fflush(f->stream);
    return ok && !std::ferror(f->stream) ? kLtStatusSuccess : kLtStatusFailed;
}

LtStatus MwImageDestroy(LtImage image) {
    KitLock lock(kitMutex());
    return vs().images.erase(image) ? kLtStatusSuccess : kLtStatusBadHandle;
}

LtStatus kitImagePixels(LtImage image, u32* width, u32* height, std::vector<u8>* rgb) {
    KitLock lock(kitMutex());
    const ImageObj* img = vs().images.get(image);
    if (!img) return kLtStatusBadHandle;
    if (width) *width = img->width;
    if (height) *height = img->height;
    if (rgb) *rgb = img->rgb;
    return kLtStatusSuccess;
}

u32 kitDrawableFrames(LtDrawable d) {
    KitLock lock(kitMutex());
    const DrawableObj* o = vs().drawables.get(d);
    return o ? o->frames : 0;
}

LtStatus kitDrawableLastFrame(LtDrawable d, u64* triangles, u64* uploaded) {
    KitLock lock(kitMutex());
    const DrawableObj* o = vs().drawables.get(d);
    if (!o) return kLtStatusBadHandle;
    if (!triangles || !uploaded) return kLtStatusBadArgument;
    *triangles = o->renderer ? o->renderer->lastTriangles() : 0;
    *uploaded = o->renderer ? o->renderer->lastUploadedTriangles() : 0;
    return kLtStatusSuccess;
}

u32 kitViewLiveObjects() {
    KitLock lock(kitMutex());
    purgeLines();
    const ViewState& v = vs();
    return v.shaders.live() + v.drawables.live() + v.views.live() + v.images.live() + v.lineStyles.live() +
           v.refLists.live() + v.pickLists.live() + v.picks.live() + static_cast<u32>(v.lines.size());
}

std::string kitRenderBackend() { return zgrender::glInfo().backend; }

LtStatus kitViewportSceneMesh(LtViewport v, kitgeom::Mesh* out) {
    KitLock lock(kitMutex());
    const ViewportObj* vp = st().viewports.get(v);
    if (!vp) return kLtStatusBadHandle;
    if (!out) return kLtStatusBadArgument;
    zgrender::Scene scene;
    buildScene(*vp, scene);
    out->vertices.clear();
    out->triangles.clear();
    for (const zgrender::SolidItem& s : scene.solids)
        for (const zgrender::SolidPart& part : s.parts) {
            const auto base = static_cast<u32>(out->vertices.size());
            for (const Vec3& p : part.mesh->vertices) out->vertices.push_back(s.world.applyPoint(p));
            for (const kitgeom::Triangle& t : part.mesh->triangles)
                out->triangles.push_back({t[0] + base, t[1] + base, t[2] + base});
        }
    return kLtStatusSuccess;
}

}  // namespace ZemoKit
