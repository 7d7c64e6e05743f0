// Fuzz target of the engine's colour lines: the bytes split into lines, each
// read as a colour line by an engine without OpenGL. A line may be refused
// only with CfgError; every material it leaves, and the clash material, must
// hold a live kit material.
#include "MWEngine.h"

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
    std::vector<std::string> lines;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size() && lines.size() < 64) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const std::string& line : lines) {
        try {
            engine->AddMaterialFromString(line);
        } catch (const ZemoGph::CfgError&) {
        }
    }
    try {
        engine->SetClashMaterial();
    } catch (const ZemoGph::CfgError&) {
    }
    auto& table = engine->mchTree->Materials;
    for (auto& [name, m] : table) {
        if (!m || !ZemoKit::kitMaterialAlive(m->Material)) __builtin_trap();
    }
    if (!engine->mchTree->ClashMaterial || !ZemoKit::kitMaterialAlive(engine->mchTree->ClashMaterial->Material))
        __builtin_trap();
    // Back to the default colours for the next input.
    static const char* const kKeep[] = {"Default", "Black", "White", "Red", "Green", "Blue", "Yellow"};
    for (auto it = table.begin(); it != table.end();) {
        bool keep = false;
        for (const char* k : kKeep) keep = keep || it->first == k;
        if (keep) {
            ++it;
            continue;
        }
        it->second->Dispose();
        it = table.erase(it);
    }
    engine->DefineDefaultColours();
    engine->SetClashMaterial();
    return 0;
}
