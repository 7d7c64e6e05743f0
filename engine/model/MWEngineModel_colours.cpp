// MWEngineModel_colours.cpp - the engine's materials: colour lines
// ("Name=RRGGBB[/opacity]" or a preset metal word), the default colours, the
// clash material, and the material each machine or library node takes from
// its colour keys.
//
// Who calls it: the host at load time (DefineDefaultColours, then
// LoadColorsFromCfg with the lines of its colour file), the tree loaders
// (CreateAndAssingMaterials once per tree). Never per cycle.
// Colour lines are outside input: a colour text that does not parse gives
// grey 128, 128, 128; an opacity that is not a number raises CfgError (the
// load ends with a message naming the line), never undefined behaviour.
// Never: leave a kit material without an owner (each one belongs to exactly
// one NodeMaterial of the machine tree's table).
#include "ColourNames.h"
#include "MWEngine.h"

namespace ZemoGph {

using namespace ZemoKit;
using MachineTree::MCHTreeNode;

void MWEngine::AddMaterialFromString(const std::string& line) {
    if (!mchTree) return;
    // 1. Name before the first "="; the value part after it (the name itself
    //    when there is no "=" or nothing follows it).
    std::string name = line;
    std::string valuePart;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
        name = line.substr(0, eq);
        valuePart = line.substr(eq + 1);
    }
    if (valuePart.empty()) valuePart = name;
    // 2. Value and opacity text, split at the first "/".
    std::string value = valuePart;
    std::string opacityText;
    bool hasOpacity = false;
    const size_t slash = valuePart.find('/');
    if (slash != std::string::npos) {
        value = valuePart.substr(0, slash);
        opacityText = valuePart.substr(slash + 1);
        hasOpacity = true;
    }
    // 4. Nothing for an empty name or value.
    if (name.empty() || value.empty()) return;
    // 3. Transparency = 100 - opacity * 100, rounded (halves to even).
    i32 transparency = 0;
    if (hasOpacity) {
        double opacity = 0;
        if (CfgText::parseDouble(opacityText, opacity) != CfgText::NumberStatus::Ok)
            throw CfgError(CfgError::Kind::Format, "opacity", opacityText, name, 0);
        if (CfgText::roundToInt32(100.0 - opacity * 100.0, transparency) != CfgText::NumberStatus::Ok)
            throw CfgError(CfgError::Kind::Overflow, "opacity", opacityText, name, 0);
    }
    // 5. A preset metal, or a colour from RRGGBB.
    LtMaterial material;
    for (const ColourPreset& p : kColourPresets)
        if (value == p.word) material = MwMaterialCreate(kMwMaterialPreset, p.number);
    if (!material) {
        int r = 128, g = 128, b = 128;
        CommonFunctions::HexStringToRGB(value, r, g, b);
        material = MwMaterialCreate(kMwMaterialPlain, 0);
        MwMaterialSetColour(material, static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                            static_cast<float>(b) / 255.0f);
    }
    // 6. Replace the material of that name, or add a new one.
    auto it = mchTree->Materials.find(name);
    if (it != mchTree->Materials.end() && it->second)
        it->second->ReplaceColor(material, transparency);
    else
        mchTree->Materials[name] = std::make_shared<NodeMaterial>(material, transparency);
}

void MWEngine::DefineDefaultColours() {
    for (const char* line : kDefaultColourLines) AddMaterialFromString(line);
}

void MWEngine::LoadColorsFromCfg(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) AddMaterialFromString(line);
    SetClashMaterial();
}

void MWEngine::SetClashMaterial() {
    if (!mchTree) return;
    auto& table = mchTree->Materials;
    auto it = table.find("Clash");
    if (it == table.end() || !it->second) it = table.find("Red");
    if (it == table.end() || !it->second) {
        AddMaterialFromString("Red=FF0000");
        it = table.find("Red");
    }
    // The clash material borrows the kit material of the named one; the
    // record of its own is made once and only repointed afterwards.
    if (!mchTree->ClashMaterial) {
        mchTree->ClashMaterial = std::make_shared<NodeMaterial>(LtMaterial{}, 0);
    }
    mchTree->ClashMaterial->Material = it->second->Material;
    mchTree->ClashMaterial->Transparency = it->second->Transparency;
}

void MWEngine::CreateAndAssingMaterials(MCHTreeNode* root) {
    if (!root || !mchTree) return;
    auto& table = mchTree->Materials;
    auto lookUp = [&](const std::string& name) -> std::shared_ptr<NodeMaterial> {
        auto it = table.find(name);
        return it == table.end() ? nullptr : it->second;
    };
    auto addIfMissing = [&](const std::string& v) {
        if (!lookUp(v)) AddMaterialFromString(v);
    };
    // Depth first in file order, with an explicit stack (a deep file must not
    // exhaust the call stack).
    std::vector<MCHTreeNode*> stack{root};
    while (!stack.empty()) {
        MCHTreeNode* node = stack.back();
        stack.pop_back();
        MachineConfiguration& cfg = node->Cfg;
        std::string v;
        if (cfg.TryGetValue("COL", v)) {
            addIfMissing(v);
            node->Material = lookUp(v);
        } else if (cfg.ContainsKey("PCOL")) {
            if (node->Parent) node->Material = node->Parent->Material;
        } else if (cfg.TryGetValue("TCOL", v)) {
            if (v.find('/') == std::string::npos) v += "/0.5";
            addIfMissing(v);
            node->Material = lookUp(v);
        } else if (auto m = lookUp(cfg.FirstParameter)) {
            node->Material = m;
        }
        if (cfg.TryGetValue("CUT_COL", v)) addIfMissing(v);
        if (!node->Material) node->Material = lookUp("Default");
        if (cfg.TryGetValue("EDGES_COL", v) && node->Material) node->Material->SetEdgeColorFromString(v);
        for (auto it = node->Nodes.rbegin(); it != node->Nodes.rend(); ++it) stack.push_back(it->get());
    }
}

}  // namespace ZemoGph
