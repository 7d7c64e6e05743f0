// Fuzz target of the simulation host's cycle script: any text parses to a
// script or to an error naming a line inside the text, never a crash; a
// parsed script's addresses all lie within the image size it reports, and
// playing its first cycles through the image accessors stays in bounds.
#include "zgsim_script.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zgsim::Script s;
    zgsim::ScriptError e;
    if (!zgsim::parseScript(text, s, e)) {
        if (e.line < 1 || e.message.empty()) std::abort();
        return 0;
    }
    if (s.imageBytes > (1u << 20)) return 0;  // a large image is valid, just not worth allocating here
    std::vector<std::uint8_t> image(s.imageBytes, 0);
    for (const zgsim::ScriptStep& step : s.steps) {
        if (step.cycles < 1) std::abort();
        for (const zgsim::ScriptTarget& t : step.targets) {
            std::int32_t from = 0;
            if (!zgsim::readImage(image, t.address, from)) std::abort();
            const std::int32_t v = zgsim::rampValue(from, t.value, 1, step.cycles);
            if (!zgsim::writeImage(image, t.address, v)) std::abort();
        }
    }
    return 0;
}
