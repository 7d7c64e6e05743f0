// Stock.h - a workpiece of the simulation: a box, a cylinder, the node's model
// solid, a part of a split stock or a solid restored from a stock file. The
// kit's cut removes material from it; it can be saved to and restored from a
// ".mw" stored-solid file.
//
// Who calls it: the engine's object builders (at load), the cycle (Create or
// CreateFromSolid when it has no solid, Update on a size or reload change,
// UpdatePosition on a move, CreateFromPrim for split parts), the stock file
// functions (SaveToMWFile, LoadFromMWFile), the special functions.
// Ownership: the stock owns its primitive, session solid and record.
// Locked is true only while a file is written or read; the cycle leaves a
// locked stock alone.
// Never: make a solid with a size of 0 or less; report a file that was not
// written or read as done; take the view lock except around the kit's
// disable call and a file restore.
#pragma once

#include "MemoryAddress.h"
#include "RuntimeBaseObject.h"

#include <string>
#include <string_view>

namespace ZemoGph {

class Stock : public RuntimeBaseObject {
public:
    explicit Stock(ZemoGph::ViewLock& viewLock);
    ~Stock() override;

    double Dx = 0, Dy = 0, Dz = 0;
    bool Cx = false, Cy = false, Cz = false;
    bool IsCylinder = false;
    bool RepositionOnUpdate = true;
    ZemoMem::MemoryAddress Reload;
    ZemoMem::MemoryAddress RapidCollisions;
    bool CheckSplit = false;
    bool RemoveChip = false;
    double RemoveChipMaxPercent = 0;
    // The cell the kit samples the stock at, in mm: its "TOLLERANCE" (or
    // "TOLL") where the node gives one; 0 = the kit's default cell.
    double CellMm = 0;

    void Create(ZemoKit::LtViewport viewport, ZemoKit::LtSession session);
    // The node's model solid becomes the stock, in the model's place.
    bool CreateFromSolid(ZemoKit::LtViewport viewport, ZemoKit::LtSession session);
    // The primitive (taken over) becomes the stock, posed as the source solid.
    bool CreateFromPrim(ZemoKit::LtViewport viewport, ZemoKit::LtSession session, ZemoKit::LtPrim primitive,
                        ZemoKit::LtSessionPrim sourceSolid);
    // The restored primitive (taken over, its stored kind kept) becomes the stock.
    bool RestoreFromMW(ZemoKit::LtSession session, ZemoKit::LtPrim primitive);
    void Update(ZemoKit::LtViewport viewport, ZemoKit::LtSession session);
    void UpdatePosition();
    void ReleaseToUpdate();
    void GetDynamicSize();
    void GetDynamicPosition();
    // ID, material, assembly, parent assembly, dummy and the split settings.
    void CopyPropsFrom(const Stock& other);
    // True when the solid was written to the file; false without a solid,
    // when the file cannot be opened for writing, or when writing failed.
    bool SaveToMWFile(std::string_view fileName);
    // Releases the current solid, then restores it from the file; true only
    // when a solid was read and installed. False without an assembly, for a
    // missing or unreadable file (the stock is then left without a solid).
    bool LoadFromMWFile(std::string_view fileName, ZemoKit::LtSession session, ZemoGph::ViewLock& lock);
    void DestroyStock();
    void Destroy() override;

private:
    void SetInteractType();
    void SetChipRemoval();
    void SetPosition();
    void UpdateNewSolidProperties();
    void PerformPositionAlignment(Point3& p, const Point3& x, const Point3& y, const Point3& z) const;
    Extent extent() const { return {{Dx, Dy, Dz}, {Cx, Cy, Cz}}; }
    void install(ZemoKit::LtSession session);
};

}  // namespace ZemoGph
