// Test fixture of the operator controls: the model-building engine (no
// OpenGL, its own folder, TearDown proves nothing of the kit is left) with a
// PLC memory image of 64 bytes loaded, helpers to read and write the image
// and to walk the host's listings, and an orthographic top view for clicks.
#pragma once

#include "ModelFixture.h"

#include <cstring>

class CtlEngine : public ModelEngine {
protected:
    static constexpr u32 kViewWidth = 160;
    static constexpr u32 kViewHeight = 120;
    static constexpr double kViewSize = 400;  // mm seen over the view's height

    void SetUp() override {
        ModelEngine::SetUp();
        engine->MemoryManager->LoadMemoryImage(std::vector<u8>(64, 0));
    }

    // A new engine with an orthographic view on a 160 x 120 surface, looking
    // straight down -Z at the origin, kViewSize mm high.
    void makeTopViewEngine() {
        engine->Dispose();
        engine.reset();
        surface = std::make_unique<ZemoGph::OffscreenSurface>(kViewWidth, kViewHeight);
        engine = std::make_unique<ZemoGph::MWEngine>(*surface, true, 4, false);
        engine->DefineDefaultColours();
        engine->LoadColorsFromCfg({});
        engine->MemoryManager->LoadMemoryImage(std::vector<u8>(64, 0));
    }
    void topView() { engine->SetView({0, 0, 1000}, {0, 0, 0}, {0, 1, 0}, kViewSize); }
    // The pixel whose centre looks at world (x, y) from above.
    static std::pair<int, int> pixelAt(double x, double y) {
        const double halfH = kViewSize / 2, halfW = halfH * kViewWidth / kViewHeight;
        return {static_cast<int>(std::floor((x / halfW + 1) * 0.5 * kViewWidth)),
                static_cast<int>(std::floor((1 - y / halfH) * 0.5 * kViewHeight))};
    }
    void clickAt(double x, double y) {
        const auto [px, py] = pixelAt(x, y);
        engine->PerformClickObjectEvent(px, py);
    }

    std::vector<u8>& image() { return *engine->MemoryManager->ReadMemory; }
    u8 byteAt(std::size_t i) { return image().at(i); }
    bool bitAt(std::size_t i, int bit) { return (image().at(i) >> bit) & 1; }
    i32 dwordAt(std::size_t i) {
        i32 v = 0;
        std::memcpy(&v, image().data() + i, 4);
        return v;
    }
    void fill(u8 v) { std::fill(image().begin(), image().end(), v); }

    // One button as the host lists it.
    struct Listed {
        std::string text;
        int tag = 0;
        int panel = 0;
        ZemoGph::CommandButtonType type = ZemoGph::CommandButtonType::Button;
        bool status = false;
    };
    std::vector<Listed> listButtons() {
        std::vector<Listed> out;
        Listed l;
        for (bool ok = engine->GetFirstCommandButton(l.text, l.tag, l.panel, l.type); ok;
             ok = engine->GetNextCommandButton(l.text, l.tag, l.panel, l.type))
            out.push_back(l);
        return out;
    }
    std::vector<Listed> listLights() {
        std::vector<Listed> out;
        Listed l;
        for (bool ok = engine->GetFirstLightButton(l.text, l.tag, l.panel, l.type, l.status); ok;
             ok = engine->GetNextLightButton(l.text, l.tag, l.panel, l.type, l.status))
            out.push_back(l);
        return out;
    }
    int lastTag() const { return static_cast<int>(engine->CommandButtons.size()); }

    static ZemoGph::MouseButtonEventArgs mouse(bool left, bool right) {
        using S = ZemoGph::MouseButtonState;
        return {left ? S::Pressed : S::Released, right ? S::Pressed : S::Released};
    }
};
