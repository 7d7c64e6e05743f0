// ViewPresets.h - the named views a host offers its user: the whole machine
// fitted along the default line of sight, iso, front, top and side views of
// the whole machine, and the stocks framed from above and in front so that
// a cut in their top shows; each optionally zoomed.
//
// Who calls it: the simulation host zgsim (its --view and --zoom options)
// and the tests, after the first cycle has built the stocks. Runs on the
// host's thread; camera changes go through the engine's view calls and the
// view lock.
// Never: change the camera on a bad name or zoom (the host reports those);
// frame the stocks when there are none (the whole machine is fitted then).
#pragma once

#include "MWEngine.h"

#include <string_view>

namespace ZemoGph {

enum class ViewPreset { Fit, Stock, Iso, Front, Top, Side };

// The names, as a host lists them: "fit|stock|iso|front|top|side".
extern const char* const kViewPresetNames;

// The preset of a name (exact, lower case); false for any other text.
bool parseViewPreset(std::string_view text, ViewPreset& out);

// A zoom factor: a plain decimal number (invariant culture) above 0 and at
// most kMaxViewZoom; false for any other text.
inline constexpr double kMaxViewZoom = 1000;
bool parseViewZoom(std::string_view text, double& out);

// Puts the camera on the preset and fits it (the engine's fit: the fitted
// bounds fill about 90 % of the frame's width or height), then divides the
// view's size (orthographic) or the eye's distance to its target
// (perspective) by zoom: zoom 2 shows things twice as large. Answers false
// when the stock view found no stock with a solid and the whole machine was
// fitted instead.
bool applyViewPreset(MWEngine& engine, ViewPreset preset, double zoom);

}  // namespace ZemoGph
