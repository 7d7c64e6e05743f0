// GlContext.h - the process's one OpenGL context and the GL entry points the
// renderer uses, loaded through the context's own proc-address call.
//
// Who calls it: the renderer only (GlRenderer.cpp), on every rendered frame
// (a guard makes the context current on the calling thread and releases it
// afterwards, so any registered host thread may render).
// Backends: NX_GL=egl (default): EGL on the Mesa surfaceless platform with a
// desktop GL 3.3 core context, drawing into frame buffer objects; NX_GL=osmesa:
// an OSMesa core context (made current on a 1 x 1 buffer, drawing into frame
// buffer objects too); NX_GL=none: no context. One display per process,
// opened at the first use and kept until the process ends.
// Never: call a GL function without a ContextGuard held, or from two threads
// at once (the guard holds the context mutex).
#pragma once

#include <GL/glcorearb.h>

#include <mutex>
#include <string>

namespace zgrender {

#define ZG_GL_FUNCTIONS(X)                                                   \
    X(PFNGLGETSTRINGPROC, glGetString)                                       \
    X(PFNGLGETERRORPROC, glGetError)                                         \
    X(PFNGLVIEWPORTPROC, glViewport)                                         \
    X(PFNGLCLEARCOLORPROC, glClearColor)                                     \
    X(PFNGLCLEARPROC, glClear)                                               \
    X(PFNGLENABLEPROC, glEnable)                                             \
    X(PFNGLDISABLEPROC, glDisable)                                           \
    X(PFNGLDEPTHMASKPROC, glDepthMask)                                       \
    X(PFNGLDEPTHFUNCPROC, glDepthFunc)                                       \
    X(PFNGLBLENDFUNCPROC, glBlendFunc)                                       \
    X(PFNGLPOLYGONOFFSETPROC, glPolygonOffset)                               \
    X(PFNGLCOLORMASKPROC, glColorMask)                                       \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                                     \
    X(PFNGLREADPIXELSPROC, glReadPixels)                                     \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                   \
    X(PFNGLFINISHPROC, glFinish)                                             \
    X(PFNGLFLUSHPROC, glFlush)                                               \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                           \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                           \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                     \
    X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                         \
    X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                         \
    X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                   \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)           \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)             \
    X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                   \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                           \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                           \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                     \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                     \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                     \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                     \
    X(PFNGLCOPYBUFFERSUBDATAPROC, glCopyBufferSubData)                       \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                               \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                   \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)           \
    X(PFNGLCREATESHADERPROC, glCreateShader)                                 \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                                 \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                               \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                   \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                         \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                               \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                                 \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                   \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                 \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                       \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                                 \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                               \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                     \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                     \
    X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                         \
    X(PFNGLUNIFORMMATRIX3FVPROC, glUniformMatrix3fv)                         \
    X(PFNGLUNIFORM3FVPROC, glUniform3fv)                                     \
    X(PFNGLUNIFORM1FPROC, glUniform1f)                                       \
    X(PFNGLCULLFACEPROC, glCullFace)                                         \
    X(PFNGLFRONTFACEPROC, glFrontFace)                                       \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv)                                   \
    X(PFNGLGETSTRINGIPROC, glGetStringi)                                     \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)

// The loaded entry points (valid while a ContextGuard is held).
struct Gl {
#define ZG_GL_MEMBER(type, name) type name = nullptr;
    ZG_GL_FUNCTIONS(ZG_GL_MEMBER)
#undef ZG_GL_MEMBER
};

class GlContext {
public:
    // The process's context; available() is false for NX_GL=none or when no
    // context could be made (reason() says why).
    static GlContext& instance();
    bool available() const { return available_; }
    const std::string& backend() const { return backend_; }
    const std::string& reason() const { return reason_; }
    const std::string& rendererName() const { return renderer_; }
    // glReadPixels can hand rows over top first (GL_MESA_pack_invert).
    bool packInvert() const { return packInvert_; }
    const Gl& gl() const { return gl_; }

    // Makes the context current on this thread for the guard's life.
    class Guard {
    public:
        explicit Guard(GlContext& c);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool ok() const { return ok_; }

    private:
        GlContext& c_;
        std::unique_lock<std::recursive_mutex> lock_;
        bool ok_ = false;
        bool made_ = false;
    };

private:
    GlContext();
    bool openEgl();
    bool openOsMesa();
    bool makeCurrent();
    void release();
    bool loadFunctions(void* (*getProc)(const char*));

    std::recursive_mutex mutex_;
    int depth_ = 0;  // nesting of guards on the owning thread
    bool available_ = false;
    std::string backend_;
    std::string reason_;
    std::string renderer_;
    bool packInvert_ = false;
    Gl gl_;
    // Backend state (opaque here so no window-system header leaks out).
    void* eglDisplay_ = nullptr;
    void* eglContext_ = nullptr;
    void* osmesaContext_ = nullptr;
    unsigned char osmesaBuffer_[16] = {};
};

}  // namespace zgrender
