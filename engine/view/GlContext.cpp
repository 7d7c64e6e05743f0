// GlContext.cpp - the process's one OpenGL context over EGL surfaceless or
// OSMesa, chosen by NX_GL, and the loader of the GL entry points.
//
// Who calls it: the renderer, once per frame (Guard). Opened lazily at the
// first use; never closed (the display lives as long as the process, so a
// second engine in the process reuses it).
// Never: throw; leave a context current on a thread after its guard ends.
#include "GlContext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/osmesa.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zgrender {

namespace {

void* eglProc(const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); }
void* osmesaProc(const char* name) { return reinterpret_cast<void*>(OSMesaGetProcAddress(name)); }

}  // namespace

// The first call runs the constructor, and so opens the backend; initialisation of a
// function-local static is thread safe, so threads arriving together wait for that one opening.
GlContext& GlContext::instance() {
    static GlContext* c = new GlContext;  // never destroyed: drivers may run exit handlers late
    return *c;
}

// Ends in one of two states: available_ true with the entry points loaded, or backend_ "none" with
// reason_ filled in.
GlContext::GlContext() {
    const char* env = std::getenv("NX_GL");
    // An empty NX_GL counts as unset. The match is exact and case sensitive, so "EGL" ends in the
    // rejection below.
    std::string choice = env && *env ? env : "egl";
    if (choice == "none") {
        backend_ = "none";
        reason_ = "NX_GL=none";
        return;
    }
    bool ok = false;
    if (choice == "osmesa") {
        ok = openOsMesa();
    } else if (choice == "egl") {
        ok = openEgl();
    } else {
        backend_ = "none";
        reason_ = "NX_GL=" + choice + " is not egl, osmesa or none";
        return;
    }
    // The open call has already put its own name in backend_, so it is overwritten here, while its
    // reason_ is kept. A context handle may be stored by now, but with available_ false a Guard
    // returns before using it.
    if (!ok) {
        backend_ = "none";
        return;
    }
    available_ = true;
    // Opening left no context current, so it is bound again for these queries. If that fails,
    // renderer_ stays empty and packInvert_ false, yet available_ stays true.
    if (makeCurrent()) {
        const GLubyte* r = gl_.glGetString(GL_RENDERER);
        renderer_ = r ? reinterpret_cast<const char*>(r) : "";
        GLint n = 0;
        // A core profile does not offer the extensions as one string, so they are read by index
        // until the name is found.
        gl_.glGetIntegerv(GL_NUM_EXTENSIONS, &n);
        for (GLint i = 0; i < n && !packInvert_; ++i) {
            const GLubyte* e = gl_.glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
            packInvert_ = e && std::string_view(reinterpret_cast<const char*>(e)) == "GL_MESA_pack_invert";
        }
        release();
    }
}

bool GlContext::openEgl() {
    backend_ = "egl";
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
        reason_ = "EGL has no eglGetPlatformDisplayEXT";
        return false;
    }
    EGLDisplay dpy = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor)) {
        reason_ = "the EGL surfaceless display could not be opened";
        return false;
    }
    // The bound API is per-thread state that starts as OpenGL ES, so this must come before
    // eglCreateContext to get a desktop context.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        reason_ = "EGL has no desktop OpenGL";
        return false;
    }
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    if (ctx == EGL_NO_CONTEXT) {
        reason_ = "no OpenGL 3.3 core context on the EGL display";
        return false;
    }
    eglDisplay_ = dpy;
    eglContext_ = ctx;
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
        reason_ = "the EGL context could not be made current";
        return false;
    }
    bool loaded = loadFunctions(eglProc);
    // A context can be current on only one thread at a time; left bound here, it would make a
    // Guard on another thread fail.
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    return loaded;
}

bool GlContext::openOsMesa() {
    backend_ = "osmesa";
    const int attrs[] = {OSMESA_FORMAT, OSMESA_RGBA, OSMESA_DEPTH_BITS, 24, OSMESA_PROFILE, OSMESA_CORE_PROFILE,
                         OSMESA_CONTEXT_MAJOR_VERSION, 3, OSMESA_CONTEXT_MINOR_VERSION, 3, 0};
    OSMesaContext ctx = OSMesaCreateContextAttribs(attrs, nullptr);
    if (!ctx) {
        reason_ = "no OSMesa OpenGL 3.3 core context";
        return false;
    }
    osmesaContext_ = ctx;
    // One RGBA pixel of unsigned bytes takes 4 bytes, which osmesaBuffer_ (16 bytes) holds.
    if (!OSMesaMakeCurrent(ctx, osmesaBuffer_, GL_UNSIGNED_BYTE, 1, 1)) {
        reason_ = "the OSMesa context could not be made current";
        return false;
    }
    bool loaded = loadFunctions(osmesaProc);
    OSMesaMakeCurrent(nullptr, nullptr, 0, 0, 0);
    return loaded;
}

// Needs the context current. Loading goes on past a missing entry, so reason_ names the last one
// missing: without glClear and glFinish it reports glFinish.
bool GlContext::loadFunctions(void* (*getProc)(const char*)) {
    bool ok = true;
#define ZG_GL_LOAD(type, name)                                      \
    gl_.name = reinterpret_cast<type>(getProc(#name));              \
    if (!gl_.name) {                                                \
        ok = false;                                                 \
        reason_ = std::string("the GL entry point ") + #name + " is missing"; \
    }
    ZG_GL_FUNCTIONS(ZG_GL_LOAD)
#undef ZG_GL_LOAD
    return ok;
}

// The non-null handle selects the backend; the constructor opens at most one, so the two never
// compete.
bool GlContext::makeCurrent() {
    if (eglContext_)
        return eglMakeCurrent(static_cast<EGLDisplay>(eglDisplay_), EGL_NO_SURFACE, EGL_NO_SURFACE,
                              static_cast<EGLContext>(eglContext_)) == EGL_TRUE;
    if (osmesaContext_)
        return OSMesaMakeCurrent(static_cast<OSMesaContext>(osmesaContext_), osmesaBuffer_, GL_UNSIGNED_BYTE, 1,
                                 1) == GL_TRUE;
    return false;
}

void GlContext::release() {
    if (eglContext_)
        eglMakeCurrent(static_cast<EGLDisplay>(eglDisplay_), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    else if (osmesaContext_)
        OSMesaMakeCurrent(nullptr, nullptr, 0, 0, 0);
}

// The lock is taken before available_ and depth_ are read, and is held for the guard's life even
// when ok() is false. The mutex is recursive, so guards may nest on one thread while other threads
// wait.
GlContext::Guard::Guard(GlContext& c) : c_(c), lock_(c.mutex_) {
    if (!c_.available_) return;
    // Only the outermost guard binds: depth_ goes 0 to 1 with makeCurrent, and a nested guard
    // takes it from 1 to 2 without. On the way out, 2 to 1 releases nothing and 1 to 0 calls
    // release.
    if (c_.depth_ == 0) {
        if (!c_.makeCurrent()) return;
        made_ = true;
    }
    ++c_.depth_;
    ok_ = true;
}

GlContext::Guard::~Guard() {
    // A guard that failed never raised depth_, so it must not lower it.
    if (!ok_) return;
    // lock_ is destroyed after this body, so the context is released before another thread can
    // enter.
    if (--c_.depth_ == 0 && made_) c_.release();
}

}  // namespace zgrender
