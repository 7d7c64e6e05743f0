// KitDrawable.h - the kit calls that draw and save frames: drawables on a
// host window (LtWindow, KitView.h) that render a viewport through its view,
// images of the last frame with their JPEG writer, and the stand-in's frame
// queries.
//
// Who calls it: the engine (construction, every render, pick through a
// pixel and screenshot), the test host and the tests. Every call takes the
// kit mutex, so a render never races a solid move.
// Every object a caller creates here is destroyed by the caller; stale or
// null handles are no-ops; kitViewLiveObjects() counts what is still alive
// on the whole drawing side.
#pragma once

#include "Kit.h"
#include "KitTypes.h"
#include "KitView.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ZemoKit {

// ---- drawables ---------------------------------------------------------------------
// The window is borrowed and must outlive the drawable. A drawable draws
// through the process's OpenGL (NX_GL); without one it keeps a black frame.
LtDrawable LiDrawableCreate(LtWindow* window, void* reserved, u32 flags);
LtStatus LiDrawableSetProperty(LtDrawable d, u32 property, const LtData& value);
// Draws the viewport's visible solids through its view into the drawable's
// frame and presents it; kLtStatusFailed when there is no OpenGL (the frame
// number still advances).
LtStatus LiDrawableRender(LtDrawable d, LtViewport v, u32 renderMode);
// The world ray through the pixel (x, y): origin and unit direction.
LtStatus LiDrawableProjectImageToWorld(LtDrawable d, LtViewport v, const std::array<double, 2>& pixel,
                                       LtPoint* origin, LtPoint* direction);
LtStatus LiDrawableDestroy(LtDrawable d);

// ---- images ------------------------------------------------------------------------
// A copy of the drawable's last frame.
LtImage LiImageCreateFromDrawable(LtDrawable d);
// Driver "lidrvjpg": baseline JPEG, RGB, quality 75; "lidrvpng": PNG, 8-bit
// RGB. Others: kLtStatusNotFound.
inline constexpr std::string_view kLiImageDriverJpeg = "lidrvjpg";
inline constexpr std::string_view kLiImageDriverPng = "lidrvpng";
LtStatus MwImageWriteToFile(LtImage image, LtFile file, std::string_view driver);
LtStatus MwImageDestroy(LtImage image);

// ---- stand-in extras ---------------------------------------------------------------
// The image's pixels (3 bytes each, top row first).
LtStatus kitImagePixels(LtImage image, u32* width, u32* height, std::vector<u8>* rgb);
// Frames rendered by the drawable (counted also without OpenGL).
u32 kitDrawableFrames(LtDrawable d);
// Triangles the drawable's last frame drew, and those of them it uploaded
// (0 and 0 without OpenGL).
LtStatus kitDrawableLastFrame(LtDrawable d, u64* triangles, u64* uploaded);
// Drawing-side objects still alive (drawables, views, shaders, images, line
// styles, reference lists, pick lists, picks, line objects).
u32 kitViewLiveObjects();
// The OpenGL in use: "egl", "osmesa" or "none".
std::string kitRenderBackend();
// Every solid the viewport would draw, as one mesh in world coordinates (the
// triangles a frame draws; line objects left out). Stocks: as drawn (their
// chunks), as the one compact surface of the whole stock that its stock
// files hold (the reference a frame's stock is measured against), or the
// stocks alone as drawn.
// OnlyStocksCompact and OnlyMachine give the two pieces of WholeCompact.
enum class SceneStocks : u32 { AsDrawn, WholeCompact, OnlyStocks, OnlyStocksCompact, OnlyMachine };
LtStatus kitViewportSceneMesh(LtViewport v, kitgeom::Mesh* out, SceneStocks stocks = SceneStocks::AsDrawn);
// The camera the drawable's next frame of the viewport draws through.
LtStatus kitDrawableSceneCamera(LtDrawable d, LtViewport v, std::array<float, 16>* view,
                                std::array<float, 16>* projection);

}  // namespace ZemoKit
