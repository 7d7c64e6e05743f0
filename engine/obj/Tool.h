// Tool.h - a cutting tool of the simulation: a flat-end, ball-end or
// bull-nose tool from its sizes, or a polygon tool made from the node's
// model solid or from a profile handed over by a part-program place. The kit
// sweeps it through the stocks while it is selected.
//
// Who calls it: the engine's object builders (at load), the cycle (Create,
// CreateFromSolid, CreateFromProfile when it has no solid; Update when its
// sizes or position change), SetAssemblyVisible (SetVisible), the part-program
// places (profile tools).
// Ownership: the tool owns its primitive, session solid and record, and a
// profile handed to it until a solid is made from it.
// Never: make a solid for a length or radius of 0 or less, or while hidden;
// take the view lock except around the kit's enable and tool-select calls.
#pragma once

#include "RuntimeBaseObject.h"

namespace ZemoGph {

enum class ToolType : i32 { FlatEnd = 0, BallEnd = 1, BullNose = 2, Polygon = 3 };

class Tool : public RuntimeBaseObject {
public:
    explicit Tool(ZemoGph::ViewLock& viewLock);
    ~Tool() override;

    std::shared_ptr<NodeMaterial> CutMaterial;
    ToolType Type = ToolType::FlatEnd;
    double Radius = 0;
    double Length = 0;
    ZemoKit::LtProfile Profile;
    bool RevertZ = false;

    void Create(ZemoKit::LtViewport viewport, ZemoKit::LtSession session);
    // The node's model solid becomes a polygon tool of that shape, in its place.
    bool CreateFromSolid(ZemoKit::LtSession session);
    // The held profile becomes a profile tool (the profile is freed).
    bool CreateFromProfile(ZemoKit::LtSession session);
    void Update(ZemoKit::LtViewport viewport, ZemoKit::LtSession session);
    void SetVisible(ZemoKit::LtViewport viewport, ZemoKit::LtSession session, bool visible);
    // Sizes are diameter, unused, length: Radius = diameter / 2.
    void GetDynamicSize();
    void GetDynamicPosition();
    void DestroyTool();
    void Destroy() override;

    // The facet tolerance the tool's solid is given for its radius.
    double FacetTolerance() const;

private:
    void SetInteractType();
    void SetPosition();
    bool RestorePositionAndDirectionFromDummy(bool withPosition, bool withRotation, bool reverseZ);
    void UpdateNewToolProperties(bool setTolerance);
    void addTool(ZemoKit::LtSession session);
};

}  // namespace ZemoGph
