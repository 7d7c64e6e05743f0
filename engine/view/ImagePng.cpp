// ImagePng.cpp - the PNG image driver (ImagePng.h).
//
// Who calls it: MwImageWriteToFile, once per screenshot file.
// libpng reports errors by a long jump back to the setjmp below; only plain
// values and libpng's own structures live in this frame, so the jump skips
// no destructor, and png_destroy_write_struct frees what libpng holds.
#include "ImagePng.h"

#include <png.h>

namespace ZemoKit {

namespace {

void pngQuiet(png_structp, png_const_charp) {}

}  // namespace

bool encodePng(std::FILE* out, const u8* rgb, u32 width, u32 height) {
    if (!out || !rgb || width == 0 || height == 0) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, pngQuiet);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (u32 y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rgb + std::size_t{y} * width * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace ZemoKit
