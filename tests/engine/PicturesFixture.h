// What the picture tests measure in a frame: PNG files read back (libpng),
// the background gradient the engine draws, and the box of the pixels that
// are not background.
// Used by PicturesView_test.cpp and PicturesZgsim_e2e_test.cpp.
#pragma once

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pictures {

struct Picture {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // top row first
    std::array<int, 3> at(unsigned x, unsigned y) const {
        const std::size_t i = (std::size_t{y} * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// An 8-bit RGB PNG file; false when it is not one.
inline bool readPng(const std::string& file, Picture& out) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    bool ok = png_image_begin_read_from_stdio(&image, f) != 0;
    if (ok) {
        image.format = PNG_FORMAT_RGB;
        out.width = image.width;
        out.height = image.height;
        out.rgb.assign(PNG_IMAGE_SIZE(image), 0);
        ok = png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
    }
    png_image_free(&image);
    std::fclose(f);
    return ok;
}

// The engine's background at row y of a frame h rows high: its vertical
// gradient from (253, 254, 255) at the top to (184, 189, 203) at the bottom.
inline std::array<int, 3> background(unsigned y, unsigned h) {
    const double t = 1.0 - (y + 0.5) / h;
    const int top[3] = {253, 254, 255}, bottom[3] = {184, 189, 203};
    std::array<int, 3> c{};
    for (int i = 0; i < 3; ++i) c[static_cast<std::size_t>(i)] = static_cast<int>(bottom[i] + (top[i] - bottom[i]) * t + 0.5);
    return c;
}

inline bool isBackground(const Picture& p, unsigned x, unsigned y, int tolerance = 4) {
    const auto c = p.at(x, y), b = background(y, p.height);
    for (int i = 0; i < 3; ++i)
        if (std::abs(c[static_cast<std::size_t>(i)] - b[static_cast<std::size_t>(i)]) > tolerance) return false;
    return true;
}

// The box of the pixels for which `keep` holds: [x0, x1] x [y0, y1], empty
// (x0 > x1) when there are none.
struct PixelBox {
    unsigned x0 = ~0u, y0 = ~0u, x1 = 0, y1 = 0;
    std::size_t count = 0;
    bool empty() const { return count == 0; }
    double widthShare(const Picture& p) const { return empty() ? 0 : double(x1 - x0 + 1) / p.width; }
    double heightShare(const Picture& p) const { return empty() ? 0 : double(y1 - y0 + 1) / p.height; }
    // The larger of the two shares: how much of the frame the box fills.
    double span(const Picture& p) const { return std::max(widthShare(p), heightShare(p)); }
};
template <class Keep>
PixelBox boxOf(const Picture& p, Keep keep) {
    PixelBox b;
    for (unsigned y = 0; y < p.height; ++y)
        for (unsigned x = 0; x < p.width; ++x)
            if (keep(x, y)) {
                b.x0 = std::min(b.x0, x);
                b.x1 = std::max(b.x1, x);
                b.y0 = std::min(b.y0, y);
                b.y1 = std::max(b.y1, y);
                ++b.count;
            }
    return b;
}
inline PixelBox foregroundBox(const Picture& p) {
    return boxOf(p, [&](unsigned x, unsigned y) { return !isBackground(p, x, y); });
}

}  // namespace pictures
