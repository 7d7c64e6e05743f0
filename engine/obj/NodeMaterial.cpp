// NodeMaterial.cpp - the engine's material record (see NodeMaterial.h).
// Called at load time and at each solid creation; never destroys a kit
// material it does not hold, never twice.
#include "NodeMaterial.h"

#include "CommonFunctions.h"

namespace ZemoGph {

using namespace ZemoKit;

NodeMaterial::NodeMaterial(LtMaterial material, i32 transparency) : Material(material), Transparency(transparency) {}

NodeMaterial::~NodeMaterial() { Dispose(); }

// The parts are kept as 0 to 255 and scaled only when SetSessionSolidEdgesColour hands them to the
// kit.
void NodeMaterial::SetEdgeColorFromString(std::string_view text) {
    int r = 128, g = 128, b = 128;
    CommonFunctions::HexStringToRGB(text, r, g, b);
    rrEdge = r;
    ggEdge = g;
    bbEdge = b;
    ShowEdges = true;
}

void NodeMaterial::ReplaceColor(LtMaterial material, i32 transparency) {
    // The inequality test lets a caller change only the transparency: passing the material already
    // held must not destroy the handle stored again below.
    if (Material && Material != material) MwMaterialDestroy(Material);
    Material = material;
    Transparency = transparency;
}

void NodeMaterial::SetSolidMaterial(LtPrim primitive) {
    if (!primitive) return;
    MwPrimitiveSetMaterial(primitive, Material);
    // At 0 nothing is written, so a primitive that was given a transparency earlier keeps it; the
    // edge settings below work the same way.
    if (Transparency > 0)
        LiPrimitiveSetVisualProperty(primitive, kLiPrimVisualTransparency,
                                     LtData::ofNat32(static_cast<u32>(Transparency)));
    if (ShowEdges) {
        LiPrimitiveSetVisualProperty(primitive, kLiPrimVisualEdges, LtData::ofBoolean(true));
        if (EdgesTollerance > 0) {
            LiPrimitiveSetVisualProperty(primitive, kLiPrimVisualEdgeTolerance, LtData::ofDouble(EdgesTollerance));
            LiPrimitiveSetVisualProperty(primitive, kLiPrimVisualEdgeSmooth, LtData::ofBoolean(false));
        }
    }
}

void NodeMaterial::SetSessionSolidEdgesColour(LtSessionPrim solid) {
    if (!solid) return;
    // Dividing by 255.0 maps 0 to 255 onto 0 to 1, so 128 gives about 0.502; an integer division
    // would turn everything below 255 into 0.
    LiSessionPrimSetVisualProperty(solid, kLiVisualEdgeColour,
                                   LtData::ofColour(static_cast<float>(rrEdge / 255.0),
                                                    static_cast<float>(ggEdge / 255.0),
                                                    static_cast<float>(bbEdge / 255.0)));
}

void NodeMaterial::SetToolCutMaterial(LtSessionPrim solid) {
    if (!solid) return;
    LiSessionPrimSetProperty(solid, kLiPropCutMaterial, LtData::ofObject(Material));
}

// Clearing the handle makes a second call harmless, which matters because the destructor calls
// this again after an explicit Dispose.
void NodeMaterial::Dispose() {
    if (Material) MwMaterialDestroy(Material);
    Material = {};
}

}  // namespace ZemoGph
