// Node objects from configuration keys: kind precedence, the axis-text
// table, tool, stock and runtime-object keys, visible and linked objects,
// stock and device holders, special functions, and library base addresses.
#include "ModelFixture.h"

using namespace ZemoKit;
using ZemoGph::ToolType;

// ---- kind precedence -------------------------------------------------------------------

struct KindCase {
    // One configuration line; the node in it must be called N, because the loop looks it up by
    // that name.
    const char* line;
    // Expected lengths of the engine's lists after the load; axes also says whether the node
    // itself must hold an axis.
    size_t ids, tools, stocks, runtime, axes;
};

TEST_F(ModelEngine, KindPrecedenceOfNodeKeys) {
    // Rows put competing keys on one node. An ID key wins over TOOL and STOCK, those two win over
    // the axis that PLC_R would make, and PLC_SX turns the node into a runtime object although
    // PLC_R=MW2/PX alone gives an axis. Keep a tool with a Z address as the last row: the check
    // after the loop reads the engine which that row leaves behind.
    const KindCase cases[] = {
        {"N,TOOL,PLC_ID=MW0", 1, 0, 0, 0, 0},
        {"N,HOLDER_ID=MW0,STOCK,PLC_R=MW2/PX", 1, 0, 0, 0, 0},
        {"N,PLC_R=MW2/X,STOCK", 0, 0, 1, 0, 0},
        {"N,PLC_R=MW2/PX", 0, 0, 0, 0, 1},
        {"N,VAR_R=\"V\"/PY", 0, 0, 0, 0, 1},
        {"N,PLC_SX=MW0,PLC_R=MW2/PX", 0, 0, 0, 1, 0},
        {"N,CYL=10/20,TOOL", 0, 1, 0, 0, 0},
        {"N,TOOL,PLC_R=MW2/Z", 0, 1, 0, 0, 0},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The lists are compared by absolute length, so a row needs an engine of its own. Dispose
        // comes before the reset, as in TearDown, and the surface is kept for the next engine.
        engine->Dispose();
        engine.reset();
        engine = std::make_unique<ZemoGph::MWEngine>(*surface, false, 4, false);
        engine->DefineDefaultColours();
        loadMachine({c.line});
        EXPECT_EQ(engine->IdObjects.size(), c.ids);
        EXPECT_EQ(engine->Tools.size(), c.tools);
        EXPECT_EQ(engine->Stocks.size(), c.stocks);
        EXPECT_EQ(engine->RuntimeObjects.size(), c.runtime);
        EXPECT_EQ(engine->mchAxes.size(), c.axes);
        // The list and the node must agree: N holds an axis exactly when one was registered.
        EXPECT_EQ(static_cast<bool>(node("N")->MchAxis), c.axes == 1);
    }
    // A stock's position follows its PLC_R addresses.
    EXPECT_TRUE(engine->Tools.at(0)->RuntimePosition.Z.Enabled);
}

// ---- axis text -------------------------------------------------------------------------

struct AxisCase {
    // The axis text: an address or a quoted variable name, then the motion, then optional offsets
    // and a divisor.
    const char* value;
    const char* extra;  // further keys of the node
    bool isVar;
    // False when the text gives no axis; the number columns of such a row are then not compared.
    bool made;
    bool linear;
    double vx, vy, vz;
    double ox, oy, oz;
    // Expected divisor, 1 when the text names neither a divisor nor a range.
    double kdiv;
    double zero;
};

TEST_F(ModelEngine, AxisTextTable) {
    // In the first row CX10 sets Ox to 10 and the bare 0.001 becomes Kdiv. VECTORY replaces the
    // unit Y direction of RY by 0/0.6/0.8, and ROTZ or ROTY supplies the zero position of the
    // matching rotation. The unknown motion QQ still makes a linear axis, but with a zero
    // direction, whereas a missing motion or the single letter P makes none.
    const AxisCase cases[] = {
        {"MW10/PZ/CX10/0.001", "", false, true, true, 0, 0, 1, 10, 0, 0, 0.001, 0},
        {"MW10/PX/CY-2.5/CZ3", "", false, true, true, 1, 0, 0, 0, -2.5, 3, 1, 0},
        {"\"Var1\"/RZ", "ROTZ=15", true, true, false, 0, 0, 1, 0, 0, 0, 1, 15},
        {"MW10/RY", "VECTORY=0/0.6/0.8,ROTY=-90", false, true, false, 0, 0.6, 0.8, 0, 0, 0, 1, -90},
        {"MW10/PX0:100", "", false, true, true, 1, 0, 0, 0, 0, 0, 32767, 0},
        {"MW10/QQ", "", false, true, true, 0, 0, 0, 0, 0, 0, 1, 0},
        {"MW10", "", false, false, true, 0, 0, 0, 0, 0, 0, 1, 0},
        {"MW10/P", "", false, false, true, 0, 0, 0, 0, 0, 0, 1, 0},
    };
    for (const AxisCase& c : cases) {
        SCOPED_TRACE(c.value);
        // The filler key X stands in when a row has no further keys, so the text does not end in a
        // bare comma.
        ZemoGph::MachineConfiguration cfg(std::string("N,") + (c.extra[0] ? c.extra : "X"));
        // The rows share one engine and their axes pile up, so growth is checked instead of the
        // total.
        const size_t before = engine->mchAxes.size();
        auto axis = engine->AddAxisFromString(c.value, cfg, c.isVar);
        ASSERT_EQ(static_cast<bool>(axis), c.made);
        EXPECT_EQ(engine->mchAxes.size(), before + (c.made ? 1 : 0));
        if (!axis) continue;
        EXPECT_EQ(axis->Linear, c.linear);
        EXPECT_NEAR(axis->Vx, c.vx, 1e-12);
        EXPECT_NEAR(axis->Vy, c.vy, 1e-12);
        EXPECT_NEAR(axis->Vz, c.vz, 1e-12);
        EXPECT_NEAR(axis->Ox, c.ox, 1e-12);
        EXPECT_NEAR(axis->Oy, c.oy, 1e-12);
        EXPECT_NEAR(axis->Oz, c.oz, 1e-12);
        EXPECT_NEAR(axis->memAddress.Kdiv, c.kdiv, 1e-12);
        EXPECT_NEAR(axis->ZeroPos, c.zero, 1e-12);
        EXPECT_EQ(axis->IsFromVariable, c.isVar);
        // An axis is driven by a variable or by a memory address, not both: the variable form
        // keeps its name without the quotes and leaves the address disabled.
        if (c.isVar) {
            EXPECT_EQ(axis->VariableName, "Var1");
            EXPECT_FALSE(axis->memAddress.Enabled);
        } else {
            EXPECT_TRUE(axis->memAddress.Enabled);
            EXPECT_EQ(axis->memAddress.Address, 10u);
        }
    }
    // A third part that is neither an offset nor a number is an error, unlike the unknown motion
    // QQ, which is accepted.
    ZemoGph::MachineConfiguration cfg("N,X");
    EXPECT_THROW(engine->AddAxisFromString("MW10/PX/abc", cfg, false), ZemoGph::CfgError);
}

TEST_F(ModelEngine, LibraryAxisAddsA32BitBaseAddress) {
    // 40000 + 10 = 40010 no longer fits a signed 16-bit number, and 100010 below does not fit an
    // unsigned one either.
    ZemoGph::MachineConfiguration cfg("N,LIBRARY_OBJECT,BASE_ADDRESS=40000");
    auto axis = engine->AddAxisFromString("MW10/PX", cfg, false);
    ASSERT_TRUE(axis);
    EXPECT_EQ(axis->memAddress.Address, 40010u);
    ZemoGph::MachineConfiguration big("N,LIBRARY_OBJECT,BASE_ADDRESS=100000");
    EXPECT_EQ(engine->AddAxisFromString("MW10/PX", big, false)->memAddress.Address, 100010u);
    // Outside the library the key is not used.
    ZemoGph::MachineConfiguration plain("N,BASE_ADDRESS=40000");
    EXPECT_EQ(engine->AddAxisFromString("MW10/PX", plain, false)->memAddress.Address, 10u);
}

// ---- tools, stocks, runtime objects ------------------------------------------------------

TEST_F(ModelEngine, ToolKeys) {
    // CYL gives diameter and length: 40 becomes radius 20, and -100 becomes length 100 with the
    // minus kept as the Z prefix flag. In T2 the 10 after the address is a divisor, while
    // PLC_SZ=80 is a constant size.
    loadMachine({"T1,TOOL,CYL=40/-100,BALLEND_TOOL,COLLISION=2,HIDDEN_NO_COLLISION,CUT_COL=00FFFF,TOLL=0.2",
                 "T2,TOOL,PLC_SX=MW4/10,PLC_SZ=80,BULLNOSE_TOOL,POFS", "T3,TOOL,PLC_SX=12,HIDDEN_NO_COLLISION"});
    auto& t1 = *engine->Tools.at(0);
    EXPECT_DOUBLE_EQ(t1.Radius, 20);
    EXPECT_DOUBLE_EQ(t1.Length, 100);
    EXPECT_TRUE(t1.RuntimeSizes.Z.NegPrefix);
    EXPECT_EQ(t1.Type, ToolType::BallEnd);
    EXPECT_EQ(t1.CollisionGroup1, 2);
    EXPECT_TRUE(t1.HiddenNoCollision);
    EXPECT_DOUBLE_EQ(t1.Tollerance, 0.2);
    ASSERT_TRUE(t1.CutMaterial);
    // The tool must share the tree's material entry for this colour text. The assert before it
    // keeps two empty materials from passing as equal.
    EXPECT_EQ(t1.CutMaterial, engine->mchTree->Materials["00FFFF"]);
    EXPECT_EQ(t1.Assembly, node("T1")->Assembly);
    auto& t2 = *engine->Tools.at(1);
    EXPECT_TRUE(t2.RuntimeSizes.X.Enabled);
    EXPECT_DOUBLE_EQ(t2.RuntimeSizes.X.Kdiv, 10);
    EXPECT_DOUBLE_EQ(t2.Length, 80);
    EXPECT_EQ(t2.Type, ToolType::BullNose);
    EXPECT_TRUE(t2.UseParentCenter);
    auto& t3 = *engine->Tools.at(2);
    EXPECT_DOUBLE_EQ(t3.Radius, 6);
    EXPECT_FALSE(t3.HiddenNoCollision);  // only with a collision group
}

TEST_F(ModelEngine, StockKeys) {
    // STOCK=MW2 carries the reload address. Neither PLC_SX nor PLC_SZ has a minus, so the X and Z
    // prefix flags come from RIGHT_REF_X and UP_REF_Z. The ID lies above the 16-bit range on
    // purpose of the check below.
    loadMachine({"S1,STOCK=MW2,PLC_SX=MW4,PLC_SY=20,PLC_SZ=30,RIGHT_REF_X,UP_REF_Z,ID=70000,REMOVE_CHIP,CHECK_SPLIT,"
                 "NO_REPOS_ON_UPDATE,RAPID_COLLISION=MB9,COLLISION=1,CLASH_TOLL=0.5",
                 "S2,STOCK,CYL=-50/20,REMOVE_CHIP=12.5/x,COL=FF0000"});
    auto& s1 = *engine->Stocks.at(0);
    EXPECT_TRUE(s1.Reload.Enabled);
    EXPECT_EQ(s1.Reload.Address, 2u);
    EXPECT_TRUE(s1.RuntimeSizes.X.Enabled);
    EXPECT_TRUE(s1.RuntimeSizes.X.NegPrefix);
    EXPECT_TRUE(s1.RuntimeSizes.Z.NegPrefix);
    EXPECT_DOUBLE_EQ(s1.Dy, 20);
    EXPECT_DOUBLE_EQ(s1.Dz, 30);
    EXPECT_EQ(s1.ID, 70000);
    EXPECT_TRUE(s1.RemoveChip);
    // REMOVE_CHIP without a value switches the function on and leaves the limit at 0.
    EXPECT_DOUBLE_EQ(s1.RemoveChipMaxPercent, 0);
    EXPECT_TRUE(s1.CheckSplit);
    EXPECT_FALSE(s1.RepositionOnUpdate);
    EXPECT_TRUE(s1.RapidCollisions.Enabled);
    EXPECT_DOUBLE_EQ(s1.ClashTollerance, 0.5);
    EXPECT_DOUBLE_EQ(s1.Material->EdgesTollerance, 80);
    auto& s2 = *engine->Stocks.at(1);
    EXPECT_TRUE(s2.IsCylinder);
    EXPECT_DOUBLE_EQ(s2.Dx, 50);
    EXPECT_DOUBLE_EQ(s2.Dy, 50);
    EXPECT_DOUBLE_EQ(s2.Dz, 20);
    // The single diameter -50 fills both Dx and Dy, so its minus must reach both flags.
    EXPECT_TRUE(s2.RuntimeSizes.X.NegPrefix && s2.RuntimeSizes.Y.NegPrefix);
    EXPECT_FALSE(s2.RuntimeSizes.Z.NegPrefix);
    EXPECT_DOUBLE_EQ(s2.RemoveChipMaxPercent, 12.5);
    EXPECT_DOUBLE_EQ(s2.ClashTollerance, 0);
}

TEST_F(ModelEngine, StockWithBadConstantSizeEndsTheLoadWithAMessage) {
    // The text is neither an address nor a number. TearDown still runs after the throw, so the
    // abandoned load must leave no kit object or record either.
    EXPECT_THROW(loadMachine({"S,STOCK,PLC_SX=ten"}), ZemoGph::CfgError);
}

TEST_F(ModelEngine, RuntimeObjectKeys) {
    // BOX supplies the three sizes even though PLC_SX names an address. The 0:100 behind X in
    // PLC_R enables a position range as well as the position.
    loadMachine({"R1,PLC_SX=MW0,BOX=10/-20/30,PLC_S_CENTER=XZ,MODEL_OFSX=4,MODEL_ROTZ=90,UPDATE=MW6,"
                 "PLC_R=MW8/X0:100,FIX_ROTX=10"});
    auto& r = *engine->RuntimeObjects.at(0);
    EXPECT_DOUBLE_EQ(r.Dx, 10);
    EXPECT_DOUBLE_EQ(r.Dy, 20);
    EXPECT_DOUBLE_EQ(r.Dz, 30);
    EXPECT_TRUE(r.RuntimeSizes.Y.NegPrefix);
    EXPECT_TRUE(r.Cx && r.Cy);  // a box is centred in X and Y
    EXPECT_DOUBLE_EQ(r.MPosX, 4);
    EXPECT_DOUBLE_EQ(r.MRotZ, 90);
    EXPECT_TRUE(r.Reload.Enabled);
    EXPECT_TRUE(r.RuntimePosition.X.Enabled);
    EXPECT_TRUE(r.PositionRanges.X.Enabled);
    EXPECT_DOUBLE_EQ(r.Rx, 10);
    EXPECT_TRUE(r.UseAdditionalRotations);
}

// ---- visible, linked, holders, special functions ---------------------------------------

TEST_F(ModelEngine, HoldersAndLinks) {
    // H2 and D2 repeat the numbers of H1 and D1, and the first node keeps the entry. DEVICE_HOLDER
    // reads as number, base address, length and base collision, with 0 stored for a base that is
    // left out.
    loadMachine({"Gripper", "Part,PLC_L=MW2/Gripper,PLC_L=MW4/Nowhere,PLC_V=MW6", "H1,STOCK_HOLDER=5",
                 "H2,STOCK_HOLDER=5", "D1,DEVICE_HOLDER=3/MW100/200", "D2,DEVICE_HOLDER=3", "D3,DEVICE_HOLDER=4/MW8/2/7"});
    ASSERT_EQ(engine->LinkedObjects.size(), 1u);  // the one with a missing target is dropped
    auto& link = *engine->LinkedObjects[0];
    EXPECT_EQ(link.Assembly, node("Part")->Assembly);
    EXPECT_EQ(link.NewParentAssembly, node("Gripper")->Assembly);
    // Part stands at the top level, so the parent to return to is the root.
    EXPECT_EQ(link.OriginalParentAssembly, engine->mchTree->Root->Assembly);
    EXPECT_EQ(link.memAddress.Address, 2u);
    ASSERT_EQ(engine->VisibleObjects.size(), 1u);
    EXPECT_EQ(engine->VisibleObjects[0]->Assembly, node("Part")->Assembly);
    EXPECT_EQ(engine->StocksHolders.at(5), node("H1"));
    EXPECT_EQ(engine->DevicesHolders.at(3), node("D1"));
    EXPECT_EQ(engine->DevicesHolders.at(4), node("D3"));
    EXPECT_EQ(node("D1")->Cfg.GetValue("BASE_ADDRESS"), "100");
    EXPECT_EQ(node("D1")->Cfg.GetValue("BASE_COLLISION"), "0");
    // D1 starts at 100 with length 200, and the end address 100 + 200 = 300 counts as in use too.
    EXPECT_TRUE(engine->MemoryManager->IsAddressInUse(300));
    EXPECT_EQ(node("D2")->Cfg.GetValue("BASE_ADDRESS"), "0");
    EXPECT_EQ(node("D3")->Cfg.GetValue("BASE_COLLISION"), "7");
}

TEST_F(ModelEngine, SpecialFunctionObjects) {
    // PLC_F may be repeated on a node, and the objects keep the order of the keys. The leading R
    // or W of an address decides its Write flag, and the quoted part becomes the file name.
    loadMachine({"F,HIDDEN,PLC_F=LOAD_MW/RMW2/WMW4/\"part.mw\",PLC_F=COLLISION_ENABLE/RMB6"});
    modelBox("F", 0, 0, 0, 1);
    ASSERT_EQ(engine->SpecialFunctionObjects.size(), 2u);
    auto& a = *engine->SpecialFunctionObjects[0];
    EXPECT_EQ(a.Type, ZemoGph::SpecialFunctionType::LoadMW);
    EXPECT_TRUE(a.rAddress.Enabled);
    EXPECT_FALSE(a.rAddress.Write);
    EXPECT_TRUE(a.wAddress.Enabled);
    EXPECT_TRUE(a.wAddress.Write);
    EXPECT_EQ(a.FileName, "part.mw");
    EXPECT_EQ(a.Assembly, node("F")->Assembly);
    EXPECT_EQ(engine->SpecialFunctionObjects[1]->Type, ZemoGph::SpecialFunctionType::CollisionEnable);
}

TEST_F(ModelEngine, LibraryAxesComeAndGo) {
    // The two leading spaces make Arm a child of Dev, hence its name Dev_Arm in the lookup. Hold
    // has a PLC_R too, but as a device holder it gets no axis, which leaves two.
    engine->LoadLibraryTreeFromCfg(writeCfg("lib.cfg", {"Dev,PLC_R=MW0/PX", "  Arm,VAR_R=\"A\"/RZ", "Hold,DEVICE_HOLDER=1,PLC_R=MW2/PX"}));
    engine->CreateLibraryCommands(engine->libTree->Root.get());
    EXPECT_EQ(engine->mchAxes.size(), 2u);
    EXPECT_TRUE(engine->libTree->GetNodeWithName("Dev_Arm")->MchAxis->IsFromVariable);
    EXPECT_FALSE(engine->libTree->GetNodeWithName("Hold")->MchAxis);
    // Removal must clear both sides, the engine's list and the node's own reference, while the
    // nodes stay in the library tree.
    engine->RemoveLibraryCommands(engine->libTree->Root.get());
    EXPECT_TRUE(engine->mchAxes.empty());
    EXPECT_FALSE(engine->libTree->GetNodeWithName("Dev")->MchAxis);
}
