// RenderScene.h - what the kit's drawable hands the renderer for one frame:
// the camera as two matrices, the background gradient, the render style, and
// one item per visible solid or line object. Plain values, no OpenGL.
//
// Who uses it: the kit's drawing side (KitDrawable.cpp) fills a scene on
// every LiDrawableRender; the GL renderer (GlRenderer.cpp) draws it. The
// scene is built and drawn under the kit mutex, once per rendered frame.
// Never: hold a kit handle here (the renderer knows nothing of the kit), or
// let a mesh change while a frame that uses it is drawn (meshes are shared
// read-only; the kit replaces a changed mesh by a new one), or build a part
// anew for a frame when nothing in it changed (that would upload it again).
#pragma once

#include "KitGeomTypes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zgrender {

using Mat4 = std::array<float, 16>;  // column-major, as OpenGL takes it

// Render styles of the drawable (the kit's render modes 2..5).
enum class RenderStyle : std::uint32_t {
    Wireframe = 2,        // feature edges only, hidden ones included
    HiddenLine = 3,       // feature edges, hidden ones removed
    Shaded = 4,           // lit faces
    ShadedWithEdges = 5,  // lit faces and their feature edges
};

// What a part's feature edges depend on beyond its own triangles: the
// triangles around it (of the neighbouring parts, met by vertex position) and
// the box whose edges the part draws (an edge whose midpoint lies in
// [min, max) on every axis; empty: every edge), so an edge along the border of
// two parts is drawn once, by one of them.
struct EdgeContext {
    std::vector<std::shared_ptr<const kitgeom::Mesh>> neighbours;
    kitgeom::Aabb owner;
};

// One piece of a solid's surface as the kit keeps it between frames. The
// renderer keeps the GPU copy of a part for as long as the kit holds the same
// mesh: a part that changed comes as a new mesh, an unchanged one costs no
// upload. A stock's surface comes in many parts (one per chunk of its grid),
// so a cut replaces only the parts it touched.
struct SolidPart {
    std::shared_ptr<const kitgeom::Mesh> mesh;  // in the solid's own frame
    // Null, or one value per triangle: kOwnColour | 0xRRGGBB for a triangle
    // with a colour of its own, 0 for one drawn in the solid's colour.
    std::shared_ptr<const std::vector<std::uint32_t>> triangleColours;
    kitgeom::Aabb bounds;  // of the mesh
    // The part is cut out of a closed surface: its open edges are seams with
    // the neighbouring parts, not edges of the solid.
    bool seamed = false;
    // The part is a piece of a closed surface whose triangles wind counter-
    // clockwise seen from outside (a stock's own surface): its back faces
    // are never seen from outside, so an opaque draw skips them.
    bool outward = false;
    // Null, or the context its feature edges are found in; a new context
    // (another object) makes the renderer find them again, faces untouched.
    std::shared_ptr<const EdgeContext> edgeContext;
};
inline constexpr std::uint32_t kOwnColour = 0xFF000000u;

struct SolidItem {
    // The solid's surface as the kit keeps it between frames (null: none):
    // the renderer draws the parts of one surface from one buffer of its own.
    const void* id = nullptr;
    std::vector<SolidPart> parts;
    kitgeom::Aabb bounds;      // of every part, own frame
    kitgeom::Transform world;  // own frame -> world
    std::array<float, 3> colour{0.5f, 0.5f, 0.5f};
    std::array<float, 3> edgeColour{0.1f, 0.1f, 0.1f};
    float opacity = 1.0f;  // below 1: drawn blended, back to front
};

struct LineItem {
    std::vector<kitgeom::Vec3> points;  // pairs: segment i runs points[2i] -> points[2i+1]
    kitgeom::Transform world;
    std::array<float, 3> colour{0, 0, 0};
    bool onTop = true;  // drawn without depth test (markers)
};

struct Scene {
    Mat4 view{};        // world -> eye
    Mat4 projection{};  // eye -> clip
    kitgeom::Vec3 eye;  // world position of the eye (perspective) or a point on the eye plane
    kitgeom::Vec3 viewDirection{0, 0, -1};  // unit, world
    kitgeom::Vec3 above{0, 0, 1};           // the camera's up as the view gives it (world): the key light's side
    bool orthographic = false;
    std::array<float, 3> backgroundTop{0.2f, 0.2f, 0.2f};
    std::array<float, 3> backgroundBottom{0.2f, 0.2f, 0.2f};
    RenderStyle style = RenderStyle::ShadedWithEdges;
    std::vector<SolidItem> solids;
    std::vector<LineItem> lines;
};

// One renderer per drawable: its off-screen frame buffer and the GPU copies
// of the meshes it has drawn.
class Renderer {
public:
    virtual ~Renderer() = default;
    // Draws the scene into a width x height frame and returns when the frame
    // is finished; it stays in the frame buffer until the next draw. False
    // when nothing could be drawn: the last frame is then left as it was,
    // unless the size changed (it is then gone).
    virtual bool draw(const Scene& scene, std::uint32_t width, std::uint32_t height) = 0;
    // The last frame drawn, read back into rgb (3 bytes per pixel, top row
    // first). False when there is none (rgb is left as it was).
    virtual bool readBack(std::vector<std::uint8_t>& rgb) = 0;
    // Both in one.
    bool render(const Scene& scene, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& rgb) {
        return draw(scene, width, height) && readBack(rgb);
    }
    // Triangles drawn by the last render, and those of them it had to upload
    // (for benchmarks and tests).
    virtual std::uint64_t lastTriangles() const = 0;
    virtual std::uint64_t lastUploadedTriangles() const = 0;
};

// Which OpenGL the process uses: NX_GL = "egl" (default), "osmesa" or "none".
// One display per process, chosen at the first call; the text names the
// backend in use ("egl", "osmesa" or "none") and why when it is none.
struct GlInfo {
    std::string backend;
    std::string renderer;  // GL_RENDERER text, "" without a context
    std::string reason;    // why there is no context
};
GlInfo glInfo();

// A renderer on the process's OpenGL, or null when there is none (NX_GL=none
// or no context could be made); the first null answer writes one notice to
// stderr naming the render module.
std::unique_ptr<Renderer> createRenderer();

// Bare draw for benchmarks: uploads the triangles once, then draws them n
// times with the simplest shader, each frame cleared and finished as a
// rendered frame is (its pixels left in the frame buffer, as a frame's are
// until someone asks for them); answers the milliseconds per frame, or a
// negative value without a context.
double bareDrawMs(const kitgeom::Mesh& mesh, std::uint32_t width, std::uint32_t height, int frames);
// The same through the given camera (world -> eye, eye -> clip), the first
// culledTriangles triangles with their back faces culled (as a frame culls a
// closed stock's), the rest without; with readBack, each frame is read back
// as RGBA in place of the finish.
double bareDrawMs(const kitgeom::Mesh& mesh, std::size_t culledTriangles, const Mat4& view, const Mat4& projection,
                  std::uint32_t width, std::uint32_t height, int frames, bool readBack = false);

// Matrices of the camera (look-at, orthographic, perspective).
Mat4 lookAt(const kitgeom::Vec3& eye, const kitgeom::Vec3& target, const kitgeom::Vec3& up);
Mat4 orthographic(double halfWidth, double halfHeight, double nearZ, double farZ);
Mat4 perspective(double tanHalfWidth, double tanHalfHeight, double nearZ, double farZ);

}  // namespace zgrender
