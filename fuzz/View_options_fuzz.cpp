// Fuzz target of the named-view options a host takes from its user (zgsim's
// --view and --zoom): any text is a known view name or refused, and a zoom
// text is a finite number above 0 and at most the largest zoom, or refused;
// never a crash. An accepted name is one of the listed names.
#include "ViewPresets.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ZemoGph::ViewPreset preset{};
    if (ZemoGph::parseViewPreset(text, preset)) {
        const std::string names = std::string("|") + ZemoGph::kViewPresetNames + "|";
        if (text.empty() || names.find("|" + std::string(text) + "|") == std::string::npos) std::abort();
    }
    double zoom = -1;
    if (ZemoGph::parseViewZoom(text, zoom)) {
        if (!std::isfinite(zoom) || !(zoom > 0) || zoom > ZemoGph::kMaxViewZoom) std::abort();
    } else if (zoom != -1) {
        std::abort();  // a refused text leaves the value alone
    }
    return 0;
}
