// ViewPresets.cpp - the named views (ViewPresets.h).
//
// Who calls it: zgsim and the tests, once after the first cycle.
#include "ViewPresets.h"

#include "Stock.h"

#include <charconv>
#include <cmath>
#include <mutex>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

// Each view of the whole machine or of its stocks: from where the eye looks
// at the framed box's centre (a direction, world) and the camera's up.
struct PresetRow {
    const char* name;
    ViewPreset preset;
    double from[3];
    float up[3];
};
constexpr PresetRow kPresets[] = {
    {"fit", ViewPreset::Fit, {0, 0, 0}, {0, 0, 1}},  // the engine's default camera
    {"stock", ViewPreset::Stock, {-0.6, -1, 1.4}, {0, 0, 1}},
    {"iso", ViewPreset::Iso, {-1, -1, 1}, {0, 0, 1}},
    {"front", ViewPreset::Front, {0, -1, 0}, {0, 0, 1}},
    {"top", ViewPreset::Top, {0, 0, 1}, {0, 1, 0}},
    {"side", ViewPreset::Side, {1, 0, 0}, {0, 0, 1}},
};

bool solidBounds(LtSessionPrim sp, LtBounds& b) {
    LtData d = LtData::ofDoubles(b.data());
    return sp && LiSessionPrimGetProperty(sp, kLiPropBounds, &d) == kLtStatusSuccess && b[0] <= b[1];
}

// The box around every stock that has a solid; false when none has.
bool stockBounds(const MWEngine& engine, LtBounds& out) {
    bool any = false;
    for (const auto& s : engine.Stocks) {
        LtBounds b{};
        if (!s || !solidBounds(s->SessionSolid, b)) continue;
        if (!any) out = b;
        for (int a = 0; a < 3; ++a) {
            out[2 * a] = std::min(out[2 * a], b[2 * a]);
            out[2 * a + 1] = std::max(out[2 * a + 1], b[2 * a + 1]);
        }
        any = true;
    }
    return any;
}

bool sessionBounds(const MWEngine& engine, LtBounds& b) {
    LtData d = LtData::ofDoubles(b.data());
    return LiSessionGetProperty(engine.Session, kLiPropBounds, &d) == kLtStatusSuccess && b[0] <= b[1];
}

// The eye on the row's direction from the box's centre, then the fit.
void lookAndFit(MWEngine& engine, const PresetRow& row, const LtBounds& b) {
    const double c[3] = {(b[0] + b[1]) * 0.5, (b[2] + b[3]) * 0.5, (b[4] + b[5]) * 0.5};
    const double diagonal = std::hypot(b[1] - b[0], b[3] - b[2], b[5] - b[4]);
    const double len = std::hypot(row.from[0], row.from[1], row.from[2]);
    const double away = std::max(diagonal, 1.0) * 2 / len;
    LtVector from, to;
    for (int i = 0; i < 3; ++i) {
        from[static_cast<std::size_t>(i)] = static_cast<float>(c[i] + row.from[i] * away);
        to[static_cast<std::size_t>(i)] = static_cast<float>(c[i]);
    }
    engine.SetView(from, to, {row.up[0], row.up[1], row.up[2]}, engine.OrthographicView ? 5000.0 : 30.0);
    engine.FitView(b);
}

}  // namespace

const char* const kViewPresetNames = "fit|stock|iso|front|top|side";

bool parseViewPreset(std::string_view text, ViewPreset& out) {
    for (const PresetRow& r : kPresets)
        if (text == r.name) {
            out = r.preset;
            return true;
        }
    return false;
}

bool parseViewZoom(std::string_view text, double& out) {
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    if (!std::isfinite(v) || !(v > 0) || v > kMaxViewZoom) return false;
    out = v;
    return true;
}

bool applyViewPreset(MWEngine& engine, ViewPreset preset, double zoom) {
    const PresetRow* row = &kPresets[0];
    for (const PresetRow& r : kPresets)
        if (r.preset == preset) row = &r;
    bool framed = true;
    LtBounds b{};
    if (preset == ViewPreset::Stock && !stockBounds(engine, b)) {
        framed = false;
        row = &kPresets[0];
    }
    if (row->preset == ViewPreset::Fit) {
        engine.ResetToDefaultView();
        engine.ViewFit();
    } else if (row->preset == ViewPreset::Stock || sessionBounds(engine, b)) {
        lookAndFit(engine, *row, b);
    }
    if (zoom > 0 && std::isfinite(zoom) && zoom != 1) {
        std::lock_guard<ViewLock> g(engine.viewLock);
        if (engine.OrthographicView) MwViewZoom(engine.View, zoom);
        else MwViewMove(engine.View, 1 / zoom);
    }
    return framed;
}

}  // namespace ZemoGph
