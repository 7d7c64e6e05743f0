// GlRenderer.cpp - the drawable's OpenGL renderer: an off-screen frame buffer
// per drawable, the gradient background, faces lit by a key, a fill and an
// ambient light (SurfaceShading.h) with smooth normals where a surface is
// curved and per-triangle colours, feature edges, the four render styles, transparent
// solids blended back to front, line objects (the axes marker) on top, and
// the read-back of the finished frame, only when its pixels are asked for.
//
// Who calls it: the kit's LiDrawableRender, once per rendered frame, under
// the kit mutex; the read-back when a window, an image or a test takes the
// frame's pixels. GPU copies of meshes are kept per part mesh and dropped when
// the kit lets the mesh go (a changed part comes with a new mesh), so a frame
// uploads only the parts that changed since the last one; a solid's colour is
// a uniform, so colouring a solid (a clash) uploads nothing. A frame does no
// work in proportion to the triangles on the CPU side.
// Never: draw without the context guard; keep a GL name past the context.
#include "GlContext.h"
#include "RenderScene.h"
#include "SurfaceShading.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace zgrender {

namespace {

using kitgeom::Vec3;

// Every vertex carries its corner's normal (the face's own on a flat face,
// the surface's where it is curved), so the shade is found once per vertex
// and interpolated across the face: a flat face comes out even. A face
// turned from the eye (an open mesh seen from behind) is lit as its front;
// which way a face turns is judged by the line of sight, one test per vertex
// for the whole frame. The lights are those of lightsFor, the sum as
// shadeOf.
const char* kMeshVs = R"(#version 330 core
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec4 aColour;
uniform mat4 uMvp;
uniform mat3 uNormal;
uniform vec3 uKey;
uniform vec3 uFill;
uniform vec3 uLevels;    // ambient, key, fill
uniform vec3 uFront;     // towards the eye
uniform vec3 uColour;
out vec3 vColour;
void main() {
    gl_Position = uMvp * vec4(aPos, 1.0);
    vec3 n = uNormal * aNormal;
    n = dot(n, n) > 1e-12 ? normalize(n) : uFront;
    if (dot(n, uFront) < 0.0) n = -n;
    float s = uLevels.x + uLevels.y * max(dot(n, uKey), 0.0) + uLevels.z * max(dot(n, uFill), 0.0);
    vColour = mix(uColour, aColour.rgb, aColour.a) * min(s, 1.0);
}
)";
const char* kMeshFs = R"(#version 330 core
in vec3 vColour;
uniform float uAlpha;
out vec4 oColour;
void main() { oColour = vec4(vColour, uAlpha); }
)";
const char* kLineVs = R"(#version 330 core
layout(location = 0) in vec3 aPos;
uniform mat4 uMvp;
void main() { gl_Position = uMvp * vec4(aPos, 1.0); }
)";
const char* kLineFs = R"(#version 330 core
uniform vec3 uColour;
out vec4 oColour;
void main() { oColour = vec4(uColour, 1.0); }
)";
const char* kBackVs = R"(#version 330 core
out float vT;
void main() {
    vec2 p = vec2((gl_VertexID == 1) ? 3.0 : -1.0, (gl_VertexID == 2) ? 3.0 : -1.0);
    vT = (p.y + 1.0) * 0.5;
    gl_Position = vec4(p, 0.999, 1.0);
}
)";
const char* kBackFs = R"(#version 330 core
in float vT;
uniform vec3 uTop;
uniform vec3 uBottom;
out vec4 oColour;
void main() { oColour = vec4(mix(uBottom, uTop, clamp(vT, 0.0, 1.0)), 1.0); }
)";

Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
            r[c * 4 + row] = s;
        }
    return r;
}

Mat4 toMat4(const kitgeom::Transform& t) {
    Mat4 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[c * 4 + r] = static_cast<float>(t.linear.m[r][c]);
    m[12] = static_cast<float>(t.translation.x);
    m[13] = static_cast<float>(t.translation.y);
    m[14] = static_cast<float>(t.translation.z);
    m[15] = 1;
    return m;
}

// Inverse transpose of the linear part (normals), as a column-major 3x3.
std::array<float, 9> normalMatrix(const kitgeom::Transform& t) {
    kitgeom::Mat3 n = t.linear.inverse().transposed();
    std::array<float, 9> out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[c * 3 + r] = static_cast<float>(n.m[r][c]);
    return out;
}

// Feature edges of a part: where its faces meet at more than 30 degrees,
// and its open edges unless it is seamed (cut out of a closed surface). A
// seamed part's faces meet by vertex position, also across the pieces it was
// appended from; with a context, the neighbours' faces take part and only
// the edges whose midpoint lies in the context's box are drawn.
std::vector<float> featureEdges(const SolidPart& part) {
    struct EdgeFaces {
        std::int64_t a = -1, b = -1;
    };
    // Every mesh of the context, own first; vertices by position when seamed.
    std::vector<const kitgeom::Mesh*> meshes{part.mesh.get()};
    if (part.edgeContext)
        for (const auto& m : part.edgeContext->neighbours)
            if (m) meshes.push_back(m.get());
    std::vector<Vec3> points;
    std::vector<kitgeom::Triangle> faces;
    std::unordered_map<Vec3, std::uint32_t, PositionHash, PositionEqual> byPosition;
    for (const kitgeom::Mesh* m : meshes) {
        const auto base = static_cast<std::uint32_t>(points.size());
        std::vector<std::uint32_t> index(m->vertices.size());
        for (std::uint32_t i = 0; i < m->vertices.size(); ++i) {
            index[i] = base + i;
            if (part.seamed) index[i] = byPosition.try_emplace(m->vertices[i], base + i).first->second;
        }
        points.insert(points.end(), m->vertices.begin(), m->vertices.end());
        for (const kitgeom::Triangle& t : m->triangles) faces.push_back({index[t[0]], index[t[1]], index[t[2]]});
    }
    auto normal = [&](std::int64_t t) {
        const kitgeom::Triangle& f = faces[static_cast<std::size_t>(t)];
        return kitgeom::normalized(kitgeom::cross(points[f[1]] - points[f[0]], points[f[2]] - points[f[0]]));
    };
    std::unordered_map<std::uint64_t, EdgeFaces> edges;
    edges.reserve(faces.size() * 2);
    for (std::size_t t = 0; t < faces.size(); ++t) {
        const auto& tri = faces[t];
        for (int e = 0; e < 3; ++e) {
            std::uint32_t i = tri[e], j = tri[(e + 1) % 3];
            std::uint64_t key = (std::uint64_t{std::min(i, j)} << 32) | std::max(i, j);
            EdgeFaces& f = edges[key];
            if (f.a < 0) f.a = static_cast<std::int64_t>(t);
            else f.b = static_cast<std::int64_t>(t);
        }
    }
    const kitgeom::Aabb* owner = part.edgeContext && !part.edgeContext->owner.empty() ? &part.edgeContext->owner : nullptr;
    const std::size_t ownFaces = part.mesh->triangles.size();
    const double cosLimit = std::cos(30.0 * 3.14159265358979 / 180.0);
    std::vector<float> out;
    for (const auto& [key, f] : edges) {
        const Vec3& p = points[key >> 32];
        const Vec3& q = points[static_cast<std::uint32_t>(key)];
        if (owner) {
            const Vec3 mid = (p + q) * 0.5;
            bool inside = true;
            for (int a = 0; a < 3; ++a) inside = inside && mid[a] >= owner->min[a] && mid[a] < owner->max[a];
            if (!inside) continue;
        } else if (static_cast<std::size_t>(f.a) >= ownFaces) {
            continue;
        }
        bool feature = f.b < 0 && !part.seamed;
        if (f.b >= 0) feature = kitgeom::dot(normal(f.a), normal(f.b)) < cosLimit;
        if (!feature) continue;
        for (const Vec3* v : {&p, &q})
            out.insert(out.end(), {static_cast<float>(v->x), static_cast<float>(v->y), static_cast<float>(v->z)});
    }
    return out;
}

// Rows of glReadPixels top first (GL_MESA_pack_invert).
constexpr GLenum kPackInvertMesa = 0x8758;

// n RGBA pixels to RGB, four at a time through 32-bit words.
static_assert(std::endian::native == std::endian::little, "dropAlpha packs bytes little endian");
void dropAlpha(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n) {
    std::uint32_t i = 0;
    for (; i + 4 <= n; i += 4, src += 16, dst += 12) {
        std::uint32_t p[4], q[3];
        std::memcpy(p, src, 16);
        // Little endian: byte 0 is the lowest.
        q[0] = (p[0] & 0xFFFFFFu) | (p[1] << 24);
        q[1] = ((p[1] >> 8) & 0xFFFFu) | (p[2] << 16);
        q[2] = ((p[2] >> 16) & 0xFFu) | (p[3] << 8);
        std::memcpy(dst, q, 12);
    }
    for (; i < n; ++i, src += 4, dst += 3) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
    }
}

// The lights of one frame as the mesh shader takes them.
struct FrameLights {
    float key[3] = {}, fill[3] = {}, front[3] = {}, levels[3] = {};
};

class GlRenderer final : public Renderer {
public:
    explicit GlRenderer(GlContext& ctx) : ctx_(ctx) {}
    ~GlRenderer() override {
        GlContext::Guard guard(ctx_);
        if (!guard.ok()) return;
        const Gl& gl = ctx_.gl();
        for (auto& [key, m] : parts_) freePart(gl, m);
        for (auto& [key, b] : batches_) freeBatch(gl, b);
        freeTarget(gl);
        if (lineVao_) gl.glDeleteVertexArrays(1, &lineVao_);
        if (lineVbo_) gl.glDeleteBuffers(1, &lineVbo_);
        if (backVao_) gl.glDeleteVertexArrays(1, &backVao_);
        for (GLuint p : {meshProgram_, lineProgram_, backProgram_})
            if (p) gl.glDeleteProgram(p);
    }

    bool draw(const Scene& scene, std::uint32_t width, std::uint32_t height) override {
        if (width == 0 || height == 0 || width > 16384 || height > 16384) return false;
        GlContext::Guard guard(ctx_);
        if (!guard.ok()) return false;
        const Gl& gl = ctx_.gl();
        if (!ensurePrograms(gl) || !ensureTarget(gl, width, height)) return false;
        dropExpired(gl);
        ++frame_;
        triangles_ = 0;
        uploaded_ = 0;

        // Background: a vertical gradient, drawn once per size and colours
        // into a frame of its own and copied into the colour buffer a frame
        // is drawn in. Of the two colour buffers, the frame goes into the one
        // that does not hold the last frame (which stays as it was until this
        // one is drawn); the other gets its copy of the background while the
        // frame is being rasterised, ready for the next frame.
        gl.glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
        gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        gl.glDisable(GL_DEPTH_TEST);
        gl.glDisable(GL_BLEND);
        if (!ensureBackground(gl, scene)) return false;
        const int target = shown_ == 0 ? 1 : 0, spare = 1 - target;
        if (!backReady_[target]) copyBackground(gl, target);
        backReady_[target] = false;
        gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo_[target]);
        gl.glDepthMask(GL_TRUE);
        gl.glClear(GL_DEPTH_BUFFER_BIT);

        gl.glEnable(GL_DEPTH_TEST);
        gl.glDepthFunc(GL_LEQUAL);
        const Mat4 viewProj = multiply(scene.projection, scene.view);
        const bool faces = scene.style == RenderStyle::Shaded || scene.style == RenderStyle::ShadedWithEdges;
        const bool edges = scene.style != RenderStyle::Shaded;

        // Opaque solids first, then the transparent ones from the farthest in.
        std::vector<const SolidItem*> opaque, blended;
        for (const SolidItem& s : scene.solids) {
            if (s.parts.empty() || s.bounds.empty()) continue;
            (s.opacity < 0.999f && faces ? blended : opaque).push_back(&s);
        }
        auto depthOf = [&](const SolidItem* s) {
            Vec3 c = s->world.applyPoint(s->bounds.center());
            return kitgeom::dot(c - scene.eye, scene.viewDirection);
        };
        std::sort(blended.begin(), blended.end(),
                  [&](const SolidItem* a, const SolidItem* b) { return depthOf(a) > depthOf(b); });

        const Lights lights = lightsFor(scene.viewDirection, scene.above);
        FrameLights light;
        auto put = [](float* out, const Vec3& v) {
            out[0] = static_cast<float>(v.x);
            out[1] = static_cast<float>(v.y);
            out[2] = static_cast<float>(v.z);
        };
        put(light.key, lights.key);
        put(light.fill, lights.fill);
        put(light.front, -scene.viewDirection);
        light.levels[0] = lights.ambientLevel;
        light.levels[1] = lights.keyLevel;
        light.levels[2] = lights.fillLevel;
        // The lights are the frame's: set once, not per solid.
        gl.glUseProgram(meshProgram_);
        gl.glUniform3fv(mesh_.key, 1, light.key);
        gl.glUniform3fv(mesh_.fill, 1, light.fill);
        gl.glUniform3fv(mesh_.levels, 1, light.levels);
        gl.glUniform3fv(mesh_.front, 1, light.front);
        if (scene.style == RenderStyle::HiddenLine) {
            // Depth only: the faces hide the edges behind them.
            gl.glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            gl.glEnable(GL_POLYGON_OFFSET_FILL);
            gl.glPolygonOffset(1.0f, 1.0f);
            for (const SolidItem* s : opaque) drawFaces(gl, *s, viewProj, 1.0f, true);
            gl.glDisable(GL_POLYGON_OFFSET_FILL);
            gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
        if (faces) {
            // Faces are pushed back only where edges are drawn over them: the
            // push grows with a face's depth slope, and a sliver seen edge on
            // (a traced surface has many) would go behind what lies behind
            // it and show it through a pinhole.
            if (edges) {
                gl.glEnable(GL_POLYGON_OFFSET_FILL);
                gl.glPolygonOffset(1.0f, 1.0f);
            }
            for (const SolidItem* s : opaque) drawFaces(gl, *s, viewProj, 1.0f, true);
            gl.glDisable(GL_POLYGON_OFFSET_FILL);
        }
        if (edges) {
            if (scene.style == RenderStyle::Wireframe) gl.glDisable(GL_DEPTH_TEST);
            for (const SolidItem* s : opaque) drawEdges(gl, *s, viewProj);
            for (const SolidItem* s : blended) drawEdges(gl, *s, viewProj);
            gl.glEnable(GL_DEPTH_TEST);
        }
        if (!blended.empty()) {
            gl.glEnable(GL_BLEND);
            gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
            gl.glDepthMask(GL_FALSE);
            // Per solid: its far faces first, then its near ones.
            gl.glEnable(GL_CULL_FACE);
            for (const SolidItem* s : blended) {
                gl.glCullFace(GL_FRONT);
                drawFaces(gl, *s, viewProj, s->opacity, false);
                gl.glCullFace(GL_BACK);
                drawFaces(gl, *s, viewProj, s->opacity, false);
            }
            gl.glDisable(GL_CULL_FACE);
            gl.glDepthMask(GL_TRUE);
            gl.glDisable(GL_BLEND);
        }
        for (const LineItem& l : scene.lines) drawLines(gl, l, viewProj);

        // The frame is finished when the call returns; its pixels stay in
        // its colour buffer until the next frame is drawn and are read only
        // when asked.
        gl.glFlush();
        copyBackground(gl, spare);
        backReady_[spare] = true;
        gl.glFinish();
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        shown_ = target;
        dropUnusedBatches(gl);
        return true;
    }

    bool readBack(std::vector<std::uint8_t>& rgb) override {
        if (shown_ < 0) return false;
        GlContext::Guard guard(ctx_);
        if (!guard.ok()) return false;
        const Gl& gl = ctx_.gl();
        const std::uint32_t width = width_, height = height_;
        gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo_[shown_]);
        // Top row first in the frame (bottom row first in GL): as RGB rows
        // turned over by the driver where it can, else as RGBA (the frame
        // buffer's own layout) with the alpha bytes dropped here.
        const std::size_t row = std::size_t{width} * 3;
        rgb.resize(row * height);
        gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        if (ctx_.packInvert()) {
            gl.glPixelStorei(kPackInvertMesa, GL_TRUE);
            gl.glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGB, GL_UNSIGNED_BYTE,
                            rgb.data());
            gl.glPixelStorei(kPackInvertMesa, GL_FALSE);
        } else {
            std::vector<std::uint8_t>& back = readBack_;
            back.resize(std::size_t{width} * height * 4);
            gl.glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                            GL_UNSIGNED_BYTE, back.data());
            for (std::uint32_t y = 0; y < height; ++y)
                dropAlpha(&back[std::size_t{height - 1 - y} * width * 4], &rgb[std::size_t{y} * row], width);
        }
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return true;
    }

    std::uint64_t lastTriangles() const override { return triangles_; }
    std::uint64_t lastUploadedTriangles() const override { return uploaded_; }

private:
    // A vertex as uploaded: position, its corner's normal (unit, in
    // 1/32767) and colour (alpha 0: the solid's colour).
    struct Vertex {
        float p[3];
        std::int16_t n[4];
        std::uint8_t c[4];
    };
    static_assert(sizeof(Vertex) == 24);
    // The GPU copy of one part: its lit faces and, once asked for, its
    // feature edges.
    struct GpuPart {
        std::weak_ptr<const kitgeom::Mesh> mesh;
        std::weak_ptr<const std::vector<std::uint32_t>> colours;
        std::weak_ptr<const EdgeContext> edgeContext;  // the context the edges were found in
        GLuint vao = 0, vbo = 0, edgeVao = 0, edgeVbo = 0;
        GLsizei vertices = 0, edgeVertices = 0;
        bool edgesBuilt = false;
    };
    // The parts of one solid's surface copied one after the other into one
    // buffer, drawn in as few calls as the culling allows. Made again (a copy
    // between GPU buffers, no upload) when any part is another mesh or has
    // other colours than when it was made; dropped after a frame that did not
    // draw it.
    struct BatchPart {
        std::weak_ptr<const kitgeom::Mesh> mesh;
        std::weak_ptr<const std::vector<std::uint32_t>> colours;
        GLint first = 0;
        GLsizei vertices = 0;
        bool outward = false;
    };
    struct Batch {
        std::vector<BatchPart> parts;
        GLuint vao = 0, vbo = 0;
        std::uint64_t frame = 0;  // the last frame that drew it
    };
    struct MeshUniforms {
        GLint mvp = -1, normal = -1, key = -1, fill = -1, levels = -1, front = -1, alpha = -1, colour = -1;
    };
    struct LineUniforms {
        GLint mvp = -1, colour = -1;
    };
    struct BackUniforms {
        GLint top = -1, bottom = -1;
    };

    static GLuint compile(const Gl& gl, GLenum type, const char* src) {
        GLuint s = gl.glCreateShader(type);
        gl.glShaderSource(s, 1, &src, nullptr);
        gl.glCompileShader(s);
        GLint ok = 0;
        gl.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            char log[512] = {};
            gl.glGetShaderInfoLog(s, sizeof log, nullptr, log);
            std::fprintf(stderr, "LiEntryRenderOpenGL: shader error: %s\n", log);
            gl.glDeleteShader(s);
            return 0;
        }
        return s;
    }
    static GLuint link(const Gl& gl, const char* vs, const char* fs) {
        GLuint v = compile(gl, GL_VERTEX_SHADER, vs), f = compile(gl, GL_FRAGMENT_SHADER, fs);
        if (!v || !f) return 0;
        GLuint p = gl.glCreateProgram();
        gl.glAttachShader(p, v);
        gl.glAttachShader(p, f);
        gl.glLinkProgram(p);
        gl.glDeleteShader(v);
        gl.glDeleteShader(f);
        GLint ok = 0;
        gl.glGetProgramiv(p, GL_LINK_STATUS, &ok);
        if (!ok) {
            gl.glDeleteProgram(p);
            return 0;
        }
        return p;
    }
    bool ensurePrograms(const Gl& gl) {
        if (meshProgram_) return true;
        meshProgram_ = link(gl, kMeshVs, kMeshFs);
        lineProgram_ = link(gl, kLineVs, kLineFs);
        backProgram_ = link(gl, kBackVs, kBackFs);
        if (!meshProgram_ || !lineProgram_ || !backProgram_) return false;
        auto at = [&](const char* name) { return gl.glGetUniformLocation(meshProgram_, name); };
        mesh_ = {at("uMvp"),   at("uNormal"), at("uKey"),   at("uFill"),
                 at("uLevels"), at("uFront"), at("uAlpha"), at("uColour")};
        line_ = {gl.glGetUniformLocation(lineProgram_, "uMvp"), gl.glGetUniformLocation(lineProgram_, "uColour")};
        back_ = {gl.glGetUniformLocation(backProgram_, "uTop"), gl.glGetUniformLocation(backProgram_, "uBottom")};
        gl.glGenVertexArrays(1, &backVao_);
        gl.glGenVertexArrays(1, &lineVao_);
        gl.glGenBuffers(1, &lineVbo_);
        gl.glBindVertexArray(lineVao_);
        gl.glBindBuffer(GL_ARRAY_BUFFER, lineVbo_);
        gl.glEnableVertexAttribArray(0);
        gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
        gl.glBindVertexArray(0);
        return true;
    }
    // Two frame buffers of the size, each its own colour buffer, sharing
    // one depth buffer (cleared at the start of every frame).
    bool ensureTarget(const Gl& gl, std::uint32_t w, std::uint32_t h) {
        if (fbo_[0] && w == width_ && h == height_) return true;
        freeTarget(gl);
        gl.glGenFramebuffers(2, fbo_);
        gl.glGenRenderbuffers(2, colourRb_);
        gl.glGenRenderbuffers(1, &depthRb_);
        gl.glBindRenderbuffer(GL_RENDERBUFFER, depthRb_);
        gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, static_cast<GLsizei>(w),
                                 static_cast<GLsizei>(h));
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
            gl.glBindRenderbuffer(GL_RENDERBUFFER, colourRb_[i]);
            gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
            gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo_[i]);
            gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colourRb_[i]);
            gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depthRb_);
            ok = ok && gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        }
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (!ok) {
            freeTarget(gl);
            return false;
        }
        width_ = w;
        height_ = h;
        return true;
    }
    void freeTarget(const Gl& gl) {
        for (int i = 0; i < 2; ++i) {
            if (fbo_[i]) gl.glDeleteFramebuffers(1, &fbo_[i]);
            if (colourRb_[i]) gl.glDeleteRenderbuffers(1, &colourRb_[i]);
            fbo_[i] = colourRb_[i] = 0;
            backReady_[i] = false;
        }
        if (depthRb_) gl.glDeleteRenderbuffers(1, &depthRb_);
        if (backFbo_) gl.glDeleteFramebuffers(1, &backFbo_);
        if (backRb_) gl.glDeleteRenderbuffers(1, &backRb_);
        depthRb_ = backFbo_ = backRb_ = 0;
        width_ = height_ = 0;
        shown_ = -1;
    }
    // The background frame copied into colour buffer i.
    void copyBackground(const Gl& gl, int i) {
        gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, backFbo_);
        gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo_[i]);
        gl.glBlitFramebuffer(0, 0, static_cast<GLint>(width_), static_cast<GLint>(height_), 0, 0,
                             static_cast<GLint>(width_), static_cast<GLint>(height_), GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    // The background frame of the target's size in the scene's colours.
    bool ensureBackground(const Gl& gl, const Scene& scene) {
        if (backFbo_ && backTop_ == scene.backgroundTop && backBottom_ == scene.backgroundBottom) return true;
        if (!backFbo_) {
            gl.glGenFramebuffers(1, &backFbo_);
            gl.glGenRenderbuffers(1, &backRb_);
            gl.glBindRenderbuffer(GL_RENDERBUFFER, backRb_);
            gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
            gl.glBindFramebuffer(GL_FRAMEBUFFER, backFbo_);
            gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, backRb_);
            if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
                gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
                return false;
            }
        }
        gl.glBindFramebuffer(GL_FRAMEBUFFER, backFbo_);
        gl.glUseProgram(backProgram_);
        gl.glUniform3fv(back_.top, 1, scene.backgroundTop.data());
        gl.glUniform3fv(back_.bottom, 1, scene.backgroundBottom.data());
        gl.glBindVertexArray(backVao_);
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);
        backTop_ = scene.backgroundTop;
        backBottom_ = scene.backgroundBottom;
        backReady_[0] = backReady_[1] = false;
        return true;
    }
    // The solid's batch, up to date with its parts.
    Batch& batchOf(const Gl& gl, const SolidItem& s) {
        Batch& b = batches_[s.id];
        b.frame = frame_;
        std::size_t k = 0;
        bool same = b.vao != 0;
        for (const SolidPart& part : s.parts) {
            if (!same) break;
            if (!part.mesh || part.mesh->empty()) continue;
            same = k < b.parts.size() && b.parts[k].outward == part.outward && b.parts[k].mesh.lock() == part.mesh &&
                   b.parts[k].colours.lock() == part.triangleColours;
            ++k;
        }
        if (same && k == b.parts.size()) return b;
        b.parts.clear();
        GLsizei total = 0;
        for (const SolidPart& part : s.parts) {
            if (!part.mesh || part.mesh->empty()) continue;
            const GpuPart& m = gpuPart(gl, part);
            b.parts.push_back({part.mesh, part.triangleColours, total, m.vertices, part.outward});
            total += m.vertices;
        }
        if (!b.vao) {
            gl.glGenVertexArrays(1, &b.vao);
            gl.glGenBuffers(1, &b.vbo);
            gl.glBindVertexArray(b.vao);
            gl.glBindBuffer(GL_ARRAY_BUFFER, b.vbo);
            setVertexLayout(gl);
            gl.glBindVertexArray(0);
        }
        gl.glBindBuffer(GL_COPY_WRITE_BUFFER, b.vbo);
        gl.glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(total) * static_cast<GLsizeiptr>(sizeof(Vertex)),
                        nullptr, GL_STATIC_DRAW);
        std::size_t i = 0;
        for (const SolidPart& part : s.parts) {
            if (!part.mesh || part.mesh->empty()) continue;
            const BatchPart& bp = b.parts[i++];
            gl.glBindBuffer(GL_COPY_READ_BUFFER, parts_[part.mesh.get()].vbo);
            gl.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0,
                                   static_cast<GLintptr>(bp.first) * static_cast<GLintptr>(sizeof(Vertex)),
                                   static_cast<GLsizeiptr>(bp.vertices) * static_cast<GLsizeiptr>(sizeof(Vertex)));
        }
        gl.glBindBuffer(GL_COPY_READ_BUFFER, 0);
        gl.glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
        return b;
    }
    void dropUnusedBatches(const Gl& gl) {
        for (auto it = batches_.begin(); it != batches_.end();) {
            if (it->second.frame != frame_) {
                freeBatch(gl, it->second);
                it = batches_.erase(it);
            } else {
                ++it;
            }
        }
    }
    static void freeBatch(const Gl& gl, Batch& b) {
        if (b.vao) gl.glDeleteVertexArrays(1, &b.vao);
        if (b.vbo) gl.glDeleteBuffers(1, &b.vbo);
        b = Batch{};
    }
    // The vertex layout of the bound array buffer in the bound vertex array.
    static void setVertexLayout(const Gl& gl) {
        gl.glEnableVertexAttribArray(0);
        gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
        gl.glEnableVertexAttribArray(1);
        gl.glVertexAttribPointer(1, 3, GL_SHORT, GL_TRUE, sizeof(Vertex), reinterpret_cast<const void*>(12));
        gl.glEnableVertexAttribArray(2);
        gl.glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<const void*>(20));
    }
    static void freePart(const Gl& gl, GpuPart& m) {
        if (m.vao) gl.glDeleteVertexArrays(1, &m.vao);
        if (m.vbo) gl.glDeleteBuffers(1, &m.vbo);
        if (m.edgeVao) gl.glDeleteVertexArrays(1, &m.edgeVao);
        if (m.edgeVbo) gl.glDeleteBuffers(1, &m.edgeVbo);
        m = GpuPart{};
    }
    void dropExpired(const Gl& gl) {
        for (auto it = parts_.begin(); it != parts_.end();) {
            if (it->second.mesh.expired()) {
                freePart(gl, it->second);
                it = parts_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The part's GPU copy, uploaded when the part is new or its colours changed.
    GpuPart& gpuPart(const Gl& gl, const SolidPart& part) {
        GpuPart& m = parts_[part.mesh.get()];
        if (m.mesh.lock() != part.mesh) {
            freePart(gl, m);
            m.mesh = part.mesh;
        }
        if (m.vao && m.colours.lock() == part.triangleColours) return m;
        // Three vertices per triangle, each with its corner's normal and the
        // triangle's own colour (alpha 255) or none (alpha 0: the solid's).
        const kitgeom::Mesh& mesh = *part.mesh;
        const std::vector<std::uint32_t>* own = part.triangleColours.get();
        if (own && own->size() != mesh.triangles.size()) own = nullptr;
        cornerNormals(mesh, normals_);
        std::vector<Vertex>& data = upload_;
        data.clear();
        data.reserve(mesh.triangles.size() * 3);
        for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
            Vertex v{};
            if (own && ((*own)[t] & kOwnColour)) {
                const std::uint32_t c = (*own)[t];
                v.c[0] = static_cast<std::uint8_t>(c >> 16);
                v.c[1] = static_cast<std::uint8_t>(c >> 8);
                v.c[2] = static_cast<std::uint8_t>(c);
                v.c[3] = 255;
            }
            for (int k = 0; k < 3; ++k) {
                const Vec3& p = mesh.vertices[mesh.triangles[t][static_cast<std::size_t>(k)]];
                const Vec3& n = normals_[t * 3 + static_cast<std::size_t>(k)];
                v.p[0] = static_cast<float>(p.x);
                v.p[1] = static_cast<float>(p.y);
                v.p[2] = static_cast<float>(p.z);
                v.n[0] = static_cast<std::int16_t>(std::lround(std::clamp(n.x, -1.0, 1.0) * 32767));
                v.n[1] = static_cast<std::int16_t>(std::lround(std::clamp(n.y, -1.0, 1.0) * 32767));
                v.n[2] = static_cast<std::int16_t>(std::lround(std::clamp(n.z, -1.0, 1.0) * 32767));
                data.push_back(v);
            }
        }
        if (!m.vao) {
            gl.glGenVertexArrays(1, &m.vao);
            gl.glGenBuffers(1, &m.vbo);
        }
        gl.glBindVertexArray(m.vao);
        gl.glBindBuffer(GL_ARRAY_BUFFER, m.vbo);
        gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(Vertex)), data.data(),
                        GL_STATIC_DRAW);
        setVertexLayout(gl);
        gl.glBindVertexArray(0);
        m.vertices = static_cast<GLsizei>(mesh.triangles.size() * 3);
        m.colours = part.triangleColours;
        uploaded_ += mesh.triangles.size();
        return m;
    }
    // The solid's faces. An opaque draw (cullHidden) skips the back faces of
    // its outward parts, which the front faces of the same closed surface
    // hide: about half of a stock's triangles, and most of a frame's.
    void drawFaces(const Gl& gl, const SolidItem& s, const Mat4& viewProj, float alpha, bool cullHidden) {
        Mat4 mvp = multiply(viewProj, toMat4(s.world));
        std::array<float, 9> nm = normalMatrix(s.world);
        gl.glUseProgram(meshProgram_);
        gl.glUniformMatrix4fv(mesh_.mvp, 1, GL_FALSE, mvp.data());
        gl.glUniformMatrix3fv(mesh_.normal, 1, GL_FALSE, nm.data());
        gl.glUniform1f(mesh_.alpha, alpha);
        gl.glUniform3fv(mesh_.colour, 1, s.colour.data());
        // A mirroring placement turns the winding over.
        if (cullHidden) gl.glFrontFace(s.world.linear.determinant() < 0 ? GL_CW : GL_CCW);
        bool culling = false;
        auto cullAs = [&](bool cull) {
            if (cull == culling) return;
            culling = cull;
            if (cull) {
                gl.glEnable(GL_CULL_FACE);
                gl.glCullFace(GL_BACK);
            } else {
                gl.glDisable(GL_CULL_FACE);
            }
        };
        if (s.id && s.parts.size() > 1) {
            // One buffer: each run of parts culled alike in one call.
            const Batch& b = batchOf(gl, s);
            gl.glBindVertexArray(b.vao);
            for (std::size_t i = 0; i < b.parts.size();) {
                const bool cull = cullHidden && b.parts[i].outward;
                std::size_t j = i;
                GLsizei vertices = 0;
                for (; j < b.parts.size() && (cullHidden && b.parts[j].outward) == cull; ++j) vertices += b.parts[j].vertices;
                cullAs(cull);
                gl.glDrawArrays(GL_TRIANGLES, b.parts[i].first, vertices);
                triangles_ += static_cast<std::uint64_t>(vertices / 3);
                i = j;
            }
            if (culling) gl.glDisable(GL_CULL_FACE);
            if (cullHidden) gl.glFrontFace(GL_CCW);
            return;
        }
        for (const SolidPart& part : s.parts) {
            if (!part.mesh || part.mesh->empty()) continue;
            GpuPart& m = gpuPart(gl, part);
            cullAs(cullHidden && part.outward);
            gl.glBindVertexArray(m.vao);
            gl.glDrawArrays(GL_TRIANGLES, 0, m.vertices);
            triangles_ += static_cast<std::uint64_t>(m.vertices / 3);
        }
        if (culling) gl.glDisable(GL_CULL_FACE);
        if (cullHidden) gl.glFrontFace(GL_CCW);
    }
    void drawEdges(const Gl& gl, const SolidItem& s, const Mat4& viewProj) {
        Mat4 mvp = multiply(viewProj, toMat4(s.world));
        gl.glUseProgram(lineProgram_);
        gl.glUniformMatrix4fv(line_.mvp, 1, GL_FALSE, mvp.data());
        gl.glUniform3fv(line_.colour, 1, s.edgeColour.data());
        for (const SolidPart& part : s.parts) {
            if (!part.mesh || part.mesh->empty()) continue;
            GpuPart& m = gpuPart(gl, part);
            if (m.edgesBuilt && m.edgeContext.lock() != part.edgeContext) m.edgesBuilt = false;
            if (!m.edgesBuilt) {
                std::vector<float> e = featureEdges(part);
                if (!m.edgeVao) {
                    gl.glGenVertexArrays(1, &m.edgeVao);
                    gl.glGenBuffers(1, &m.edgeVbo);
                }
                gl.glBindVertexArray(m.edgeVao);
                gl.glBindBuffer(GL_ARRAY_BUFFER, m.edgeVbo);
                gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(e.size() * sizeof(float)), e.data(),
                                GL_STATIC_DRAW);
                gl.glEnableVertexAttribArray(0);
                gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
                gl.glBindVertexArray(0);
                m.edgeVertices = static_cast<GLsizei>(e.size() / 3);
                m.edgesBuilt = true;
                m.edgeContext = part.edgeContext;
            }
            gl.glBindVertexArray(m.edgeVao);
            gl.glDrawArrays(GL_LINES, 0, m.edgeVertices);
        }
    }
    void drawLines(const Gl& gl, const LineItem& l, const Mat4& viewProj) {
        if (l.points.size() < 2) return;
        std::vector<float> data;
        data.reserve(l.points.size() * 3);
        for (const Vec3& p : l.points)
            data.insert(data.end(), {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)});
        Mat4 mvp = multiply(viewProj, toMat4(l.world));
        if (l.onTop) gl.glDisable(GL_DEPTH_TEST);
        gl.glUseProgram(lineProgram_);
        gl.glUniformMatrix4fv(line_.mvp, 1, GL_FALSE, mvp.data());
        gl.glUniform3fv(line_.colour, 1, l.colour.data());
        gl.glBindVertexArray(lineVao_);
        gl.glBindBuffer(GL_ARRAY_BUFFER, lineVbo_);
        gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(float)), data.data(),
                        GL_STREAM_DRAW);
        gl.glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(l.points.size() / 2 * 2));
        gl.glEnable(GL_DEPTH_TEST);
    }

    GlContext& ctx_;
    GLuint meshProgram_ = 0, lineProgram_ = 0, backProgram_ = 0;
    GLuint backVao_ = 0, lineVao_ = 0, lineVbo_ = 0;
    GLuint fbo_[2] = {}, colourRb_[2] = {}, depthRb_ = 0;
    bool backReady_[2] = {};  // colour buffer i holds the background, nothing drawn over it
    int shown_ = -1;          // the colour buffer of the last finished frame, -1 none
    GLuint backFbo_ = 0, backRb_ = 0;  // the background frame
    std::array<float, 3> backTop_{}, backBottom_{};
    std::uint32_t width_ = 0, height_ = 0;
    MeshUniforms mesh_;
    LineUniforms line_;
    BackUniforms back_;
    std::unordered_map<const kitgeom::Mesh*, GpuPart> parts_;
    std::unordered_map<const void*, Batch> batches_;
    std::uint64_t frame_ = 0;  // frames drawn
    std::vector<Vertex> upload_;          // vertex data of the part being uploaded
    std::vector<Vec3> normals_;           // its corner normals
    std::vector<std::uint8_t> readBack_;  // the frame as read back
    std::uint64_t triangles_ = 0, uploaded_ = 0;
};

}  // namespace

GlInfo glInfo() {
    GlContext& c = GlContext::instance();
    return {c.available() ? c.backend() : "none", c.rendererName(), c.reason()};
}

std::unique_ptr<Renderer> createRenderer() {
    GlContext& c = GlContext::instance();
    if (!c.available()) {
        static bool told = false;
        if (!told) {
            told = true;
            std::fprintf(stderr, "LiEntryRenderOpenGL: no OpenGL context (%s); rendering is off\n",
                         c.reason().c_str());
        }
        return nullptr;
    }
    return std::make_unique<GlRenderer>(c);
}

namespace {

// The bare draw: `culled` leading triangles drawn with their back faces
// culled, the rest without, through one buffer and the given matrix.
double bareDraw(const kitgeom::Mesh& mesh, std::size_t culled, const Mat4* viewProj, std::uint32_t width,
                std::uint32_t height, int frames, bool readBack) {
    GlContext& c = GlContext::instance();
    GlContext::Guard guard(c);
    if (!guard.ok() || frames <= 0) return -1;
    const Gl& gl = c.gl();
    GLuint prog = 0;
    {
        const char* vs = "#version 330 core\nlayout(location=0) in vec3 p; uniform mat4 uMvp;"
                         "void main(){gl_Position=uMvp*vec4(p,1.0);}\n";
        const char* fs = "#version 330 core\nout vec4 o; void main(){o=vec4(0.6,0.6,0.6,1.0);}\n";
        GLuint v = gl.glCreateShader(GL_VERTEX_SHADER), f = gl.glCreateShader(GL_FRAGMENT_SHADER);
        gl.glShaderSource(v, 1, &vs, nullptr);
        gl.glShaderSource(f, 1, &fs, nullptr);
        gl.glCompileShader(v);
        gl.glCompileShader(f);
        prog = gl.glCreateProgram();
        gl.glAttachShader(prog, v);
        gl.glAttachShader(prog, f);
        gl.glLinkProgram(prog);
        gl.glDeleteShader(v);
        gl.glDeleteShader(f);
    }
    std::vector<float> data;
    data.reserve(mesh.triangles.size() * 9);
    for (const auto& t : mesh.triangles)
        for (std::uint32_t i : t)
            data.insert(data.end(), {static_cast<float>(mesh.vertices[i].x), static_cast<float>(mesh.vertices[i].y),
                                     static_cast<float>(mesh.vertices[i].z)});
    GLuint fbo, rb[2], vao, vbo;
    gl.glGenFramebuffers(1, &fbo);
    gl.glGenRenderbuffers(2, rb);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, rb[0]);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    gl.glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
    gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, static_cast<GLsizei>(width),
                             static_cast<GLsizei>(height));
    gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[0]);
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb[1]);
    gl.glGenVertexArrays(1, &vao);
    gl.glGenBuffers(1, &vbo);
    gl.glBindVertexArray(vao);
    gl.glBindBuffer(GL_ARRAY_BUFFER, vbo);
    gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(float)), data.data(),
                    GL_STATIC_DRAW);
    gl.glEnableVertexAttribArray(0);
    gl.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
    Mat4 mvp;
    if (viewProj) {
        mvp = *viewProj;
    } else {
        kitgeom::Aabb b = mesh.bounds();
        Vec3 c0 = b.center();
        double r = kitgeom::length(b.size()) * 0.5 + 1;
        mvp = multiply(orthographic(r * width / height, r, -r * 4, r * 4), lookAt(c0 + Vec3{-r, -r, r}, c0, {0, 0, 1}));
    }
    culled = std::min(culled, mesh.triangles.size());
    std::vector<std::uint8_t> rgba(readBack ? std::size_t{width} * height * 4 : 0);
    gl.glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    gl.glEnable(GL_DEPTH_TEST);
    gl.glUseProgram(prog);
    gl.glUniformMatrix4fv(gl.glGetUniformLocation(prog, "uMvp"), 1, GL_FALSE, mvp.data());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        if (culled > 0) {
            gl.glEnable(GL_CULL_FACE);
            gl.glCullFace(GL_BACK);
            gl.glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(culled * 3));
            gl.glDisable(GL_CULL_FACE);
        }
        gl.glDrawArrays(GL_TRIANGLES, static_cast<GLint>(culled * 3), static_cast<GLsizei>(data.size() / 3 - culled * 3));
        if (readBack)
            gl.glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                            rgba.data());
        else
            gl.glFinish();
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glDeleteVertexArrays(1, &vao);
    gl.glDeleteBuffers(1, &vbo);
    gl.glDeleteFramebuffers(1, &fbo);
    gl.glDeleteRenderbuffers(2, rb);
    gl.glDeleteProgram(prog);
    return ms;
}

}  // namespace

double bareDrawMs(const kitgeom::Mesh& mesh, std::uint32_t width, std::uint32_t height, int frames) {
    return bareDraw(mesh, 0, nullptr, width, height, frames, false);
}

double bareDrawMs(const kitgeom::Mesh& mesh, std::size_t culledTriangles, const Mat4& view, const Mat4& projection,
                  std::uint32_t width, std::uint32_t height, int frames, bool readBack) {
    const Mat4 viewProj = multiply(projection, view);
    return bareDraw(mesh, culledTriangles, &viewProj, width, height, frames, readBack);
}

Mat4 lookAt(const Vec3& eye, const Vec3& target, const Vec3& up) {
    Vec3 f = kitgeom::normalized(target - eye);
    Vec3 s = kitgeom::normalized(kitgeom::cross(f, up));
    Vec3 u = kitgeom::cross(s, f);
    Mat4 m{};
    m[0] = static_cast<float>(s.x); m[4] = static_cast<float>(s.y); m[8] = static_cast<float>(s.z);
    m[1] = static_cast<float>(u.x); m[5] = static_cast<float>(u.y); m[9] = static_cast<float>(u.z);
    m[2] = static_cast<float>(-f.x); m[6] = static_cast<float>(-f.y); m[10] = static_cast<float>(-f.z);
    m[12] = static_cast<float>(-kitgeom::dot(s, eye));
    m[13] = static_cast<float>(-kitgeom::dot(u, eye));
    m[14] = static_cast<float>(kitgeom::dot(f, eye));
    m[15] = 1;
    return m;
}

Mat4 orthographic(double hw, double hh, double n, double f) {
    Mat4 m{};
    m[0] = static_cast<float>(1 / hw);
    m[5] = static_cast<float>(1 / hh);
    m[10] = static_cast<float>(-2 / (f - n));
    m[14] = static_cast<float>(-(f + n) / (f - n));
    m[15] = 1;
    return m;
}

Mat4 perspective(double tw, double th, double n, double f) {
    Mat4 m{};
    m[0] = static_cast<float>(1 / tw);
    m[5] = static_cast<float>(1 / th);
    m[10] = static_cast<float>(-(f + n) / (f - n));
    m[11] = -1;
    m[14] = static_cast<float>(-2 * f * n / (f - n));
    return m;
}

}  // namespace zgrender
