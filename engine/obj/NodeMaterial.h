// NodeMaterial.h - a material as the engine uses it: an owned kit material,
// its transparency and the edge display of the solids that use it.
//
// Who uses it: the tree's material table (filled from colour lines at load),
// the nodes and simulated objects that colour their solids with it (at each
// solid creation), the clash colouring.
// Ownership: the kit material is destroyed with the NodeMaterial unless the
// owner set Material to null first (the clash material borrows one). The kit
// keeps a material alive while a primitive or solid still uses it, so
// replacing or disposing a material never takes it from a solid in use.
#pragma once

#include "Kit.h"

#include <string_view>

namespace ZemoGph {

class NodeMaterial {
public:
    NodeMaterial(ZemoKit::LtMaterial material, i32 transparency);
    ~NodeMaterial();
    NodeMaterial(const NodeMaterial&) = delete;
    NodeMaterial& operator=(const NodeMaterial&) = delete;

    ZemoKit::LtMaterial Material;
    i32 Transparency = 0;  // percent, 0 = opaque
    i32 rrEdge = 0, ggEdge = 0, bbEdge = 0;
    bool ShowEdges = false;
    double EdgesTollerance = 0;

    // RRGGBB (grey 128 on a bad text) into the edge colour; shows the edges.
    void SetEdgeColorFromString(std::string_view text);
    // Destroys the held kit material (when any) and holds the new one.
    void ReplaceColor(ZemoKit::LtMaterial material, i32 transparency);
    void SetSolidMaterial(ZemoKit::LtPrim primitive);
    void SetSessionSolidEdgesColour(ZemoKit::LtSessionPrim solid);
    void SetToolCutMaterial(ZemoKit::LtSessionPrim solid);
    void Dispose();
};

}  // namespace ZemoGph
