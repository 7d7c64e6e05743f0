// SpecialFunctionObject.h - a PLC-triggered function of an assembly: count
// the solids that touch the stocks, switch collisions off and on, load or
// save the assembly's stock from or to a ".mw" file.
//
// Who uses it: the engine's object builders (at load: SetType and the
// addresses), the cycle (PerformAction when the read value changes). It owns
// no kit object.
//
// Collision enable keeps the groups it takes away per solid, so an assembly
// of several solids gets each solid's own groups back (CollisionGroupMemory1
// and CollisionGroupMemory2 hold the pair taken last, 0 once all are given
// back).
#pragma once

#include "CommonFunctions.h"
#include "Kit.h"
#include "MemoryAddress.h"

#include <string>
#include <string_view>
#include <vector>

namespace ZemoGph {

class Stock;

enum class SpecialFunctionType : i32 { None = 0, StocksTouch = 1, CollisionEnable = 2, LoadMW = 3, SaveMW = 4 };

class SpecialFunctionObject {
public:
    SpecialFunctionObject();

    ZemoKit::LtAssembly Assembly;
    SpecialFunctionType Type = SpecialFunctionType::None;
    bool NeedToWriteAddress = false;
    ZemoMem::MemoryAddress rAddress;
    ZemoMem::MemoryAddress wAddress;
    i32 CollisionGroupMemory1 = 0;
    i32 CollisionGroupMemory2 = 0;
    std::string FileName;

    // "STOCKS_TOUCH", "COLLISION_ENABLE", "LOAD_MW", "SAVE_MW"; any other text
    // leaves Type unchanged.
    void SetType(std::string_view text);
    // Runs the function for the stock (null: none). The lock is the view lock
    // for a load; null uses the stock's own.
    void PerformAction(Stock* stock, ZemoKit::LtViewport viewport, ZemoKit::LtSession session,
                       ZemoGph::ViewLock* lock);

private:
    // Adds to wAddress.ActVal the number of the assembly's solids touching the stock solid.
    void PerformStocksTouch(ZemoKit::LtSessionPrim stockSolid);
    // rAddress.ActVal 0: takes the groups away; 1: gives them back.
    void PerformCollisionEnable();

    struct SavedGroups {
        ZemoKit::LtSessionPrim solid;
        i32 group1 = 0, group2 = 0;
    };
    std::vector<SavedGroups> saved_;
};

}  // namespace ZemoGph
