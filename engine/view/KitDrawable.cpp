// KitDrawable.cpp - the kit's drawing side: drawables that draw a viewport's
// visible solids and line objects through the GL renderer into a frame and
// present it (its pixels read back only when a window, an image or a test
// asks for them), images of the last frame and their JPEG writer, and the
// stand-in's frame queries (KitDrawable.h).
//
// Who calls it: the engine on every render, pick through a pixel and
// screenshot; the tests. Everything runs under the kit mutex. The renderer
// is given a plain scene (RenderScene.h); this file holds no GL.
// Never: follow a stale handle; trust a window size; let a libjpeg error
// return into the encoder.
#include "KitDrawable.h"

#include "ImagePng.h"
#include "KitDisplay.h"
#include "KitState.h"
#include "KitStock.h"
#include "KitViewState.h"
#include "RenderScene.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <memory>

#include <jpeglib.h>

namespace ZemoKit {

using namespace kitview;

namespace {

KitState& st() { return kitState(); }

// One drawn frame: its pixels stay in the renderer (`source`) until they
// are asked for, then are kept here. The source is cleared when the renderer
// draws over the frame or goes; a frame that a window took and nobody read
// is read back first when its drawable is resized or destroyed (a new frame
// of the same size replaces it in the window).
struct FramePixels {
    u32 width = 0, height = 0;
    std::vector<u8> rgb;  // RGB, top row first, once read
    bool read = false;
    zgrender::Renderer* source = nullptr;
    bool lent = false;  // a window holds it

    bool fetch() {
        if (read) return true;
        if (!source || !source->readBack(rgb)) return false;
        read = true;
        return true;
    }
    // The renderer is about to lose the frame.
    void detach(bool keep) {
        if (keep && lent) fetch();
        source = nullptr;
    }
};

class DrawnFrame final : public LtFrame {
public:
    explicit DrawnFrame(std::shared_ptr<FramePixels> p) : p_(std::move(p)) {}
    u32 width() const override { return p_->width; }
    u32 height() const override { return p_->height; }
    bool pixels(std::vector<u8>& rgb) const override {
        KitLock lock(kitMutex());
        if (!p_->fetch()) return false;
        rgb = p_->rgb;
        return true;
    }

private:
    std::shared_ptr<FramePixels> p_;
};

struct DrawableObj {
    LtWindow* window = nullptr;
    u32 flags = 0;
    std::array<float, 3> top{0.2f, 0.2f, 0.2f};
    std::array<float, 3> bottom{0.2f, 0.2f, 0.2f};
    std::shared_ptr<FramePixels> frame;  // the last frame drawn, null before the first
    u32 width = 0, height = 0;
    u32 frames = 0;
    bool drawn = false;  // the last render drew `frame` (an image of it is a picture)
    bool triedRenderer = false;
    std::unique_ptr<zgrender::Renderer> renderer;

    ~DrawableObj() {
        if (frame) frame->detach(true);
    }
};

struct ImageObj {
    u32 width = 0, height = 0;
    std::vector<u8> rgb;
};

struct DrawState {
    SideRegistry<DrawableObj, LtDrawable> drawables;
    SideRegistry<ImageObj, LtImage> images;
};

DrawState& ds() {
    static DrawState* s = new DrawState;
    return *s;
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

// Every visible solid of the viewport, with its pose and colours (and, when
// asked, the stock body of each, null for other solids).
void buildScene(const ViewportObj& vp, zgrender::Scene& scene,
                std::vector<std::shared_ptr<kitstock::Stock>>* bodies = nullptr) {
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
        item.id = surface;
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
        if (bodies) {
            std::shared_ptr<kitstock::Stock> body = primitiveStockBody(sp->prim);
            bodies->push_back(body && body->valid() ? std::move(body) : nullptr);
        }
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

}  // namespace

// ---- drawables ---------------------------------------------------------------------

LtDrawable LiDrawableCreate(LtWindow* window, void* /*reserved*/, u32 flags) {
    KitLock lock(kitMutex());
    if (!window) return {};
    auto obj = std::make_unique<DrawableObj>();
    obj->window = window;
    obj->flags = flags;
    obj->width = clampSize(window->width());
    obj->height = clampSize(window->height());
    vs().lastWidth = obj->width;
    vs().lastHeight = obj->height;
    return ds().drawables.add(std::move(obj));
}

LtStatus LiDrawableSetProperty(LtDrawable d, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    DrawableObj* o = ds().drawables.get(d);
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
    DrawableObj* o = ds().drawables.get(d);
    ViewportObj* vp = st().viewports.get(v);
    if (!o || !vp) return kLtStatusBadHandle;
    auto vit = vs().viewportViews.find(keyOf(v));
    ViewObj* view = vit == vs().viewportViews.end() ? nullptr : vs().views.get(vit->second);
    if (!view) return kLtStatusBadHandle;
    ++o->frames;
    o->drawn = false;
    // The window may have been resized since the last frame.
    const u32 w = clampSize(o->window->width()), h = clampSize(o->window->height());
    if (w != o->width || h != o->height) {
        o->width = w;
        o->height = h;
        if (o->frame) o->frame->detach(true);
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
    if (!o->renderer->draw(scene, w, h)) return kLtStatusFailed;
    if (o->frame) o->frame->detach(false);
    auto frame = std::make_shared<FramePixels>();
    frame->width = w;
    frame->height = h;
    frame->source = o->renderer.get();
    o->frame = frame;
    o->drawn = true;
    // A window that looks only now and then takes the frame as it stands;
    // any other is given its pixels now.
    frame->lent = o->window->presentFrame(std::make_shared<DrawnFrame>(frame));
    if (!frame->lent) {
        if (!frame->fetch()) return kLtStatusFailed;
        o->window->present(frame->rgb.data(), w, h);
    }
    return kLtStatusSuccess;
}

LtStatus LiDrawableProjectImageToWorld(LtDrawable d, LtViewport v, const std::array<double, 2>& pixel,
                                       LtPoint* origin, LtPoint* direction) {
    KitLock lock(kitMutex());
    DrawableObj* o = ds().drawables.get(d);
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
    return ds().drawables.erase(d) ? kLtStatusSuccess : kLtStatusBadHandle;
}

// ---- images ------------------------------------------------------------------------

LtImage LiImageCreateFromDrawable(LtDrawable d) {
    KitLock lock(kitMutex());
    const DrawableObj* o = ds().drawables.get(d);
    // No image of a frame that was not drawn (no renderer, or its render
    // failed): a blank frame is no picture of the machine.
    if (!o || !o->drawn || !o->frame || !o->frame->fetch()) return {};
    auto img = std::make_unique<ImageObj>();
    img->width = o->frame->width;
    img->height = o->frame->height;
    img->rgb = o->frame->rgb;
    return ds().images.add(std::move(img));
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
    const ImageObj* img = ds().images.get(image);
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
    return ds().images.erase(image) ? kLtStatusSuccess : kLtStatusBadHandle;
}

LtStatus kitImagePixels(LtImage image, u32* width, u32* height, std::vector<u8>* rgb) {
    KitLock lock(kitMutex());
    const ImageObj* img = ds().images.get(image);
    if (!img) return kLtStatusBadHandle;
    if (width) *width = img->width;
    if (height) *height = img->height;
    if (rgb) *rgb = img->rgb;
    return kLtStatusSuccess;
}

u32 kitDrawableFrames(LtDrawable d) {
    KitLock lock(kitMutex());
    const DrawableObj* o = ds().drawables.get(d);
    return o ? o->frames : 0;
}

LtStatus kitDrawableLastFrame(LtDrawable d, u64* triangles, u64* uploaded) {
    KitLock lock(kitMutex());
    const DrawableObj* o = ds().drawables.get(d);
    if (!o) return kLtStatusBadHandle;
    if (!triangles || !uploaded) return kLtStatusBadArgument;
    *triangles = o->renderer ? o->renderer->lastTriangles() : 0;
    *uploaded = o->renderer ? o->renderer->lastUploadedTriangles() : 0;
    return kLtStatusSuccess;
}

u32 kitViewLiveObjects() {
    KitLock lock(kitMutex());
    purgeLines();
    return viewRecordsLive() + ds().drawables.live() + ds().images.live();
}

std::string kitRenderBackend() { return zgrender::glInfo().backend; }

LtStatus kitDrawableSceneCamera(LtDrawable d, LtViewport v, std::array<float, 16>* viewMatrix,
                                std::array<float, 16>* projection) {
    KitLock lock(kitMutex());
    DrawableObj* o = ds().drawables.get(d);
    ViewportObj* vp = st().viewports.get(v);
    if (!o || !vp) return kLtStatusBadHandle;
    if (!viewMatrix || !projection) return kLtStatusBadArgument;
    auto vit = vs().viewportViews.find(keyOf(v));
    ViewObj* view = vit == vs().viewportViews.end() ? nullptr : vs().views.get(vit->second);
    if (!view) return kLtStatusBadHandle;
    view->width = clampSize(o->window->width());
    view->height = clampSize(o->window->height());
    zgrender::Scene scene;
    buildScene(*vp, scene);
    setCamera(cameraOf(*view), scene);
    *viewMatrix = scene.view;
    *projection = scene.projection;
    return kLtStatusSuccess;
}

LtStatus kitViewportSceneMesh(LtViewport v, kitgeom::Mesh* out, SceneStocks stocks) {
    KitLock lock(kitMutex());
    const ViewportObj* vp = st().viewports.get(v);
    if (!vp) return kLtStatusBadHandle;
    if (!out) return kLtStatusBadArgument;
    zgrender::Scene scene;
    std::vector<std::shared_ptr<kitstock::Stock>> bodies;
    buildScene(*vp, scene, &bodies);
    out->vertices.clear();
    out->triangles.clear();
    auto append = [&](const kitgeom::Mesh& m, const kitgeom::Transform& world) {
        const auto base = static_cast<u32>(out->vertices.size());
        for (const Vec3& p : m.vertices) out->vertices.push_back(world.applyPoint(p));
        for (const kitgeom::Triangle& t : m.triangles) out->triangles.push_back({t[0] + base, t[1] + base, t[2] + base});
    };
    try {
        for (std::size_t i = 0; i < scene.solids.size(); ++i) {
            const zgrender::SolidItem& s = scene.solids[i];
            const bool stock = bodies[i] != nullptr;
            const bool onlyStocks = stocks == SceneStocks::OnlyStocks || stocks == SceneStocks::OnlyStocksCompact;
            if ((onlyStocks && !stock) || (stocks == SceneStocks::OnlyMachine && stock)) continue;
            if (stock && (stocks == SceneStocks::WholeCompact || stocks == SceneStocks::OnlyStocksCompact)) {
                append(bodies[i]->compactMesh().mesh, s.world);
                continue;
            }
            for (const zgrender::SolidPart& part : s.parts) append(*part.mesh, s.world);
        }
    } catch (...) {
        return kLtStatusNoMemory;
    }
    return kLtStatusSuccess;
}

}  // namespace ZemoKit
