// Fuzz target of the operator-panel lines the host hands to the engine: the
// bytes split into lines, each read as a panel line (and as a click-object
// address text) by an engine without OpenGL over a small PLC image; then every
// listing, execute, setting and mouse call runs over tags in and out of range.
// A line may be refused only with CfgError; the lists must stay consistent
// (every light button is a button, tags name their button) and nothing may
// be written outside the image.
#include "MWEngine.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ZemoGph::OffscreenSurface surface(8, 8);
    static ZemoGph::MWEngine* engine = [] {
        setenv("NX_GL", "none", 1);
        auto* e = new ZemoGph::MWEngine(surface, false, 4, false);
        e->DefineDefaultColours();
        return e;
    }();
    engine->MemoryManager->LoadMemoryImage(std::vector<u8>(64, 0));
    std::vector<std::string> lines;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size() && lines.size() < 64) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    int panel = 0;
    for (const std::string& line : lines) {
        const size_t before = engine->CommandButtons.size();
        const size_t lightsBefore = engine->LightButtons.size();
        try {
            engine->AddCommandButtonFromString(line, ++panel);
        } catch (const ZemoGph::CfgError&) {
            // A refused line adds nothing.
            if (engine->CommandButtons.size() != before || engine->LightButtons.size() != lightsBefore)
                __builtin_trap();
        }
        if (engine->CommandButtons.size() > before + 1) __builtin_trap();
        engine->AddClickObjectFromNode(line, nullptr);
    }
    // Listings: tags are 1-based positions that name the listed button.
    std::string label;
    int tag = 0, p = 0;
    ZemoGph::CommandButtonType type{};
    bool status = false;
    size_t n = 0;
    for (bool ok = engine->GetFirstCommandButton(label, tag, p, type); ok;
         ok = engine->GetNextCommandButton(label, tag, p, type), ++n)
        if (tag != static_cast<int>(n) + 1 || engine->CommandButtons[n]->Function != label) __builtin_trap();
    if (n != engine->CommandButtons.size()) __builtin_trap();
    size_t lights = 0;
    for (bool ok = engine->GetFirstLightButton(label, tag, p, type, status); ok;
         ok = engine->GetNextLightButton(label, tag, p, type, status), ++lights)
        if (tag < 1 || static_cast<size_t>(tag) > n ||
            engine->CommandButtons[tag - 1] != engine->LightButtons[lights])
            __builtin_trap();
    if (lights != engine->LightButtons.size()) __builtin_trap();
    // Every operation over every tag and a few outside the list.
    const int value = size ? static_cast<int>(static_cast<int8_t>(data[0])) * 1000003 : 50;
    const ZemoGph::MouseButtonEventArgs both{ZemoGph::MouseButtonState::Pressed, ZemoGph::MouseButtonState::Pressed};
    const ZemoGph::MouseButtonEventArgs right{ZemoGph::MouseButtonState::Released, ZemoGph::MouseButtonState::Pressed};
    std::vector<int> tags{0, -1, INT_MIN, INT_MAX, static_cast<int>(n) + 1};
    for (size_t i = 1; i <= n; ++i) tags.push_back(static_cast<int>(i));
    for (int t : tags) {
        const bool valid = t >= 1 && static_cast<size_t>(t) <= n;
        if (engine->ExecuteCommandButton(t) != valid) __builtin_trap();
        if (engine->ExecuteCommandButton(t, value) != valid) __builtin_trap();
        if (engine->ExecuteCommandButtonMouseDown(t, both) != valid) __builtin_trap();
        if (engine->ExecuteCommandButtonMouseDown(t, right) != valid) __builtin_trap();
        if (engine->ExecuteCommandButtonMouseUp(t, right) != valid) __builtin_trap();
    }
    engine->DoSimulation();
    if (engine->MemoryManager->ReadMemory->size() != 64) __builtin_trap();
    engine->DestroyCommandButtons();
    engine->DestroyClickObjects();
    engine->LightButtonsChanged = false;
    return 0;
}
