// Machine model building: colour lines, node materials, collision keys of
// solids, solid cleaning, dummies, rotary axis origins, after-load keys,
// library offsets, copies between nodes, hand-over of the solid being built,
// and teardown.
#include "ModelFixture.h"

#include "KitGeomBuild.h"

#include <cmath>

using namespace ZemoKit;
using ZemoGph::NodeMaterial;
using ZemoGph::SessionPrimData;

namespace {

// Reads the colour back from the kit's material, not from the engine's record, so a test sees what
// was really applied. The components run from 0 to 1: a hex byte of 0x80 comes back as 128/255.
std::array<float, 3> colourOf(LtMaterial m) {
    LtData d;
    MwMaterialGetProperty(m, kMwMaterialColour, &d);
    return {d.value.colour[0], d.value.colour[1], d.value.colour[2]};
}

}  // namespace

// ---- colour lines ------------------------------------------------------------------

struct ColourCase {
    const char* line;
    const char* name;  // nullptr: nothing is added
    int r, g, b;       // -1: a preset (not checked)
    // In percent, the complement of the opacity after the slash: 0.25 gives 75, and a line without
    // a slash gives 0.
    int transparency;
};

// The odd rows fix how a bad line is read. Too few digits (12) or none give the grey 128,128,128;
// of eight digits the last six count, so AB112233 gives 11, 22, 33; a line without = is both name
// and colour; a line with no name before the = adds nothing.
TEST_F(ModelEngine, ColourLineTable) {
    const ColourCase cases[] = {
        {"Steel=STEEL/0.25", "Steel", -1, 0, 0, 75},
        {"X1=12", "X1", 128, 128, 128, 0},
        {"X2=AB112233", "X2", 0x11, 0x22, 0x33, 0},
        {"X3=", "X3", 128, 128, 128, 0},
        {"=FF0000", nullptr, 0, 0, 0, 0},
        {"FFA000", "FFA000", 0xFF, 0xA0, 0x00, 0},
        {"T=00FF00/0.5", "T", 0, 255, 0, 50},
        {"U=0000FF/1", "U", 0, 0, 255, 0},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Taken before the call because a nameless line leaves no key to look up: an unchanged
        // count is the proof that it was dropped.
        const size_t before = engine->mchTree->Materials.size();
        engine->AddMaterialFromString(c.line);
        if (!c.name) {
            EXPECT_EQ(engine->mchTree->Materials.size(), before);
            continue;
        }
        auto it = engine->mchTree->Materials.find(c.name);
        ASSERT_NE(it, engine->mchTree->Materials.end());
        EXPECT_EQ(it->second->Transparency, c.transparency);
        ASSERT_TRUE(kitMaterialAlive(it->second->Material));
        // Preset rows carry -1 in r and skip the colour check; their name, transparency and live
        // material are still checked.
        if (c.r >= 0) {
            const auto rgb = colourOf(it->second->Material);
            EXPECT_FLOAT_EQ(rgb[0], c.r / 255.0f);
            EXPECT_FLOAT_EQ(rgb[1], c.g / 255.0f);
            EXPECT_FLOAT_EQ(rgb[2], c.b / 255.0f);
        }
    }
    // A second line of one name replaces the colour of the same record.
    auto record = engine->mchTree->Materials["X1"];
    // Nodes hold a pointer to the record they use, so a changed colour reaches them only if the
    // record stays the same object. Opacity 0.1 gives transparency 90.
    engine->AddMaterialFromString("X1=FF0000/0.1");
    EXPECT_EQ(engine->mchTree->Materials["X1"], record);
    EXPECT_EQ(record->Transparency, 90);
    EXPECT_FLOAT_EQ(colourOf(record->Material)[0], 1.0f);
    // An opacity that is not a number is refused with a message, not guessed.
    EXPECT_THROW(engine->AddMaterialFromString("Bad=FF0000/x"), ZemoGph::CfgError);
}

// The clash material starts as the kit material of Red and moves to that of a colour line named
// Clash once one is loaded. The kit handles are compared, not the records around them.
TEST_F(ModelEngine, DefaultColoursAndClashMaterial) {
    for (const char* n : {"Default", "Black", "White", "Red", "Green", "Blue", "Yellow"})
        EXPECT_TRUE(engine->mchTree->Materials.count(n)) << n;
    EXPECT_EQ(engine->mchTree->ClashMaterial->Material, engine->mchTree->Materials["Red"]->Material);
    engine->LoadColorsFromCfg({"Clash=FF00FF"});
    EXPECT_EQ(engine->mchTree->ClashMaterial->Material, engine->mchTree->Materials["Clash"]->Material);
}

// ---- node materials ------------------------------------------------------------------

TEST_F(ModelEngine, NodeMaterialTable) {
    // Two leading spaces make B a child of A, so its full name is A_B, and PCOL gives it the very
    // record of its parent. Blue has no colour key and takes the material of its own name; Nothing
    // matches no material and falls back to Default.
    loadMachine({"A,COL=FF0000", "  B,PCOL", "C,TCOL=00FF00", "D,TCOL=0000FF/0.2", "Blue", "Nothing,X=1",
                 "E,COL=STEEL,EDGES_COL=102030", "F,CUT_COL=ABCDEF"});
    auto& m = engine->mchTree->Materials;
    EXPECT_EQ(node("A")->Material, m["FF0000"]);
    EXPECT_EQ(node("A_B")->Material, node("A")->Material);
    // TCOL without an opacity means one half, and the opacity becomes part of the key. The count
    // comes first because operator[] on a missing key would insert an empty entry and hide the
    // failure.
    ASSERT_TRUE(m.count("00FF00/0.5"));
    EXPECT_EQ(node("C")->Material, m["00FF00/0.5"]);
    EXPECT_EQ(m["00FF00/0.5"]->Transparency, 50);
    // Opacity 0.2 leaves a transparency of 80.
    EXPECT_EQ(node("D")->Material->Transparency, 80);
    EXPECT_EQ(node("Blue")->Material, m["Blue"]);
    EXPECT_EQ(node("Nothing")->Material, m["Default"]);
    EXPECT_TRUE(node("E")->Material->ShowEdges);
    // The first byte of EDGES_COL=102030.
    EXPECT_EQ(node("E")->Material->rrEdge, 0x10);
    // CUT_COL registers its colour among the materials but does not colour the node, which keeps
    // Default.
    EXPECT_TRUE(m.count("ABCDEF"));
    EXPECT_EQ(node("F")->Material, m["Default"]);
}

// ---- collision keys -------------------------------------------------------------------

struct CollisionCase {
    const char* line;
    // Group numbers after the base has been added; 0 means the solid is in no group.
    i32 group1, group2;
    bool parent, passive, hidden;  // hidden: "HIDE" added and solid not shown
};

// A bare COLLISION means group 1, and 3/x is read up to the slash. Bases are added to their own
// group: N5 gives 2 + 10 = 12 and 4 + 1 = 5. N6 has the same base of 10 but is a DEVICE_HOLDER, so
// its group stays 2. PARENT_COLLISION also hides the solid unless SHOW is there, and a node with
// no collision key gets a passive solid.
TEST_F(ModelEngine, CollisionKeyTable) {
    const CollisionCase cases[] = {
        {"N0", 0, 0, false, true, false},
        {"N1,COLLISION", 1, 0, false, false, false},
        {"N2,COLLISION=3/x", 3, 0, false, false, false},
        {"N3,PARENT_COLLISION", 1, 0, true, false, true},
        {"N4,PARENT_COLLISION,SHOW", 1, 0, true, false, false},
        {"N5,COLLISION=2,BASE_COLLISION=10,SECOND_COLLISION=4,BASE_SECOND_COLLISION=1", 12, 5, false, false, false},
        {"N6,COLLISION=2,BASE_COLLISION=10,DEVICE_HOLDER=1", 2, 0, false, false, false},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    loadMachine(lines);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The line is parsed again to get the bare node name, so the table need not state it
        // twice.
        const std::string name = ZemoGph::MachineConfiguration(c.line).FirstParameter;
        modelBox(name, 0, 0, 0, 10);
        auto solids = modelSolidsOf(node(name)->Assembly);
        ASSERT_EQ(solids.size(), 1u);
        SessionPrimData* r = SessionPrimData::GetSessionPrimData(solids[0]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->CollisionGroup1, c.group1);
        EXPECT_EQ(r->CollisionGroup2, c.group2);
        EXPECT_EQ(r->ParentCollision, c.parent);
        EXPECT_EQ(r->Passive, c.passive);
        // The flag is checked twice, in the engine's record and in the kit, since the two are
        // stored apart and must agree.
        EXPECT_EQ(passive(solids[0]), c.passive);
        EXPECT_EQ(node(name)->Cfg.ContainsKey("HIDE"), c.hidden);
        EXPECT_EQ(visibleInViewport(solids[0]), !c.hidden);
        // The box runs from 0 to 10, so a centre of 5 shows that the node's bounding box was
        // updated when the solid was placed.
        EXPECT_NEAR(node(name)->BoundingBox.Xc, 5, 1e-6);
    }
    // A name no node has: the solid is destroyed (the teardown count proves it).
    modelBox("NoSuchNode", 0, 0, 0, 1);
    EXPECT_FALSE(engine->CreateModel);
}

// ---- cleaning ------------------------------------------------------------------------

struct CleanCase {
    const char* name;
    std::vector<ModelEngine::Face> faces;
    // What CheckAndCleanSolid must return: true when the faces can be brought to one closed solid,
    // false when the solid is refused.
    bool ok;
};

// Accepted inputs must all end as the same cube: 12 triangles and a volume of 10 x 10 x 10 = 1000.
// The degenerate case goes from 14 triangles to 12, and the tiny shell from 24 to 12. A missing
// side or two shells that cut into each other cannot be settled this way and are refused.
TEST_F(ModelEngine, CleaningTable) {
    auto cube = boxFaces(0, 0, 0, 10, 10, 10);
    auto open = cube;
    open.pop_back();
    open.pop_back();  // one side missing
    auto overlapping = cube;
    for (const auto& f : boxFaces(5, 5, 5, 10, 10, 10)) overlapping.push_back(f);
    auto degenerate = cube;
    degenerate.push_back({0, 0, 0, 5, 0, 0, 10, 0, 0});  // a face of no area on an edge
    degenerate.push_back(cube[0]);                       // a repeated face
    auto tinyShell = cube;
    for (const auto& f : boxFaces(50, 50, 50, 0.05, 0.05, 0.05)) tinyShell.push_back(f);
    auto inverted = cube;
    // A face holds three corners of three numbers. Swapping the second corner (3 to 5) with the
    // third (6 to 8) reverses its winding, so the cube is still closed but its normals point
    // inward; cleaning must turn it round to give a positive volume.
    for (auto& f : inverted) {
        std::swap(f[3], f[6]);
        std::swap(f[4], f[7]);
        std::swap(f[5], f[8]);
    }
    const CleanCase cases[] = {
        {"closed cube", cube, true},        {"open cube", open, false},
        {"overlapping shells", overlapping, false}, {"degenerate faces", degenerate, true},
        {"tiny shell", tinyShell, true},    {"inside out", inverted, true},
    };
    for (const CleanCase& c : cases) {
        SCOPED_TRACE(c.name);
        LtPrim p = LiPrimitiveCreateTriangleSolid(2);
        for (const auto& f : c.faces) LiTriangleSolidAddFace(p, {f[0], f[1], f[2]}, {f[3], f[4], f[5]}, {f[6], f[7], f[8]});
        LiTriangleSolidEnd(p);
        kitgeom::Mesh before;
        ASSERT_EQ(kitPrimitiveMesh(p, &before), kLtStatusSuccess);
        // Kept to show that a refused solid is still under the same handle. After a success the
        // test relies on no particular handle and uses whatever p names then.
        const LtPrim original = p;
        EXPECT_EQ(engine->CheckAndCleanSolid(p), c.ok);
        kitgeom::Mesh after;
        ASSERT_EQ(kitPrimitiveMesh(p, &after), kLtStatusSuccess);
        if (c.ok) {
            EXPECT_TRUE(after.isClosed());
            EXPECT_TRUE(after.isConsistent());
            EXPECT_NEAR(after.volume(), 1000.0, 1e-6);
            EXPECT_EQ(after.triangles.size(), 12u);
        } else {
            // Left exactly as it was, still the caller's.
            EXPECT_EQ(p, original);
            EXPECT_EQ(after.triangles.size(), before.triangles.size());
        }
        // The solid belongs to the caller after either outcome, so it is destroyed here for
        // refused cases too.
        MwPrimitiveDestroy(p);
    }
}

// Both nodes get the same faces, a cube of 10 and a speck at 50, and differ only in the CLEAN key.
// Part must end at 10, while Raw still reaches 50.05; without Raw, a speck lost somewhere else
// would pass as cleaning.
TEST_F(ModelEngine, CleanKeyRepairsTheSolidBeforeItIsPlaced) {
    loadMachine({"Part,CLEAN,COLLISION", "Raw,COLLISION"});
    auto tiny = boxFaces(0, 0, 0, 10, 10, 10);
    for (const auto& f : boxFaces(50, 50, 50, 0.05, 0.05, 0.05)) tiny.push_back(f);
    for (const char* name : {"Part", "Raw"}) {
        engine->CreateMachineModel();
        addFaces(tiny);
        engine->FinishMachineModel(true, name);
    }
    EXPECT_NEAR(node("Part")->BoundingBox.XMax, 10, 1e-6);
    EXPECT_GT(node("Raw")->BoundingBox.XMax, 49);
}

// ---- dummies -------------------------------------------------------------------------

TEST_F(ModelEngine, DummiesOfToolsAndEmptyAxisNodes) {
    // The four lines cover a tool, a tool with a visible dummy, an axis node without a solid and a
    // plain node without one. After CheckUnassignedAxes each of them must own a dummy.
    loadMachine({"Spindle,TOOL,CYL=10/50", "Seen,TOOL,DUMMY_VISIBLE", "Axis,PLC_R=MW0/PX", "Plain,COL=Red"});
    engine->CheckUnassignedAxes();
    for (const char* name : {"Spindle", "Seen", "Axis", "Plain"}) {
        SCOPED_TRACE(name);
        LtSessionPrim d = ZemoGph::CommonFunctions::GetDummyObjectFromAssembly(node(name)->Assembly);
        ASSERT_TRUE(d);
        SessionPrimData* r = SessionPrimData::GetSessionPrimData(d);
        EXPECT_TRUE(r->Dummy && r->Passive);
        EXPECT_TRUE(passive(d));
        const bool seen = std::string(name) == "Seen";
        EXPECT_EQ(visibleInViewport(d), seen);
        const LtBounds b = boundsOf(d);
        // A visible dummy is large enough to be seen, 41 wide and 201 high; the others are unit
        // cubes.
        EXPECT_NEAR(b[1] - b[0], seen ? 41.0 : 1.0, 1e-9);
        EXPECT_NEAR(b[5] - b[4], seen ? 201.0 : 1.0, 1e-9);
        // Asked again, the same dummy.
        EXPECT_EQ(engine->GetOrCreateDummyGeometry(node(name)->Assembly, nullptr, node(name)->Cfg, false), d);
    }
    EXPECT_EQ(engine->Tools.size(), 2u);
    // Tools keep the order of the configuration lines, so the first entry is Spindle, and its
    // DummySolid is the one found in the assembly.
    EXPECT_EQ(engine->Tools[0]->DummySolid, ZemoGph::CommonFunctions::GetDummyObjectFromAssembly(node("Spindle")->Assembly));
}

TEST_F(ModelEngine, DummyTransformAppliesToTheNextDummyOnly) {
    loadMachine({"A,TOOL", "B,TOOL"});
    // The tools already have dummies: make new ones on fresh assemblies.
    LtAssembly a = LiViAssemblyCreate(engine->Session);
    LtAssembly b = LiViAssemblyCreate(engine->Session);
    // The transform is a one-time setting: the next dummy uses it and the engine clears the
    // handle. A unit dummy centred on the origin starts at -0.5, so the first one starts at 5 -
    // 0.5 = 4.5 and the second at -0.5 again.
    engine->CreateDummyTransform = MwTransformCreate();
    MwTransformTranslate(engine->CreateDummyTransform, {5, 6, 7});
    ZemoGph::MachineConfiguration cfg("X");
    LtSessionPrim da = engine->GetOrCreateDummyGeometry(a, nullptr, cfg, false);
    LtSessionPrim db = engine->GetOrCreateDummyGeometry(b, nullptr, cfg, false);
    EXPECT_FALSE(engine->CreateDummyTransform);
    EXPECT_NEAR(boundsOf(da)[0], 4.5, 1e-9);
    EXPECT_NEAR(boundsOf(db)[0], -0.5, 1e-9);
    // These assemblies were made by the test and hang on no node, so their dummies are released
    // here, before the assemblies themselves are destroyed.
    for (LtSessionPrim s : {da, db}) {
        LtSessionPrim copy = s;
        ZemoGph::CommonFunctions::ReleaseGraphicSolid(engine->viewLock, copy, LiViSolidGetAssembly(s));
    }
    LiViAssemblyDestroy(a);
    LiViAssemblyDestroy(b);
}

// ---- axes ----------------------------------------------------------------------------

TEST_F(ModelEngine, RotaryAxisOriginAtBoundingBoxCentre) {
    // CX1 shifts the origin by 1 from the centre of the box in X. The box starts at 10, 20, 30
    // with an edge of 10, so its centre is 15, 25, 35 and the origin becomes 16, 25, 35. The boxes
    // must be placed before CreateMachineAxes, which needs them to find that centre.
    loadMachine({"Table,PLC_R=MW10/RZ/CX1", "Slide,PLC_R=MW12/PX"});
    modelBox("Table", 10, 20, 30, 10);
    modelBox("Slide", 0, 0, 0, 4);
    std::vector<u8> image(64, 0);
    // Byte 10 is where MW10 points and the bytes around it are zero, so the axis must start with
    // an actual value of 90.
    image[10] = 90;
    engine->MemoryManager->LoadMemoryImage(image);
    engine->CheckUnassignedAxes();
    engine->CreateMachineAxes();
    EXPECT_TRUE(engine->AxesCreated);
    auto& table = *node("Table")->MchAxis;
    EXPECT_FALSE(table.Linear);
    EXPECT_NEAR(table.Ox, 16, 1e-9);
    EXPECT_NEAR(table.Oy, 25, 1e-9);
    EXPECT_NEAR(table.Oz, 35, 1e-9);
    EXPECT_TRUE(table.Axis);
    EXPECT_EQ(table.memAddress.ActVal, 90);
    auto& slide = *node("Slide")->MchAxis;
    EXPECT_NEAR(slide.Ox, 0, 1e-9);  // a linear axis keeps its origin
    EXPECT_TRUE(slide.Axis);
    EXPECT_EQ(engine->mchAxes.size(), 2u);
}

// ---- after loading -------------------------------------------------------------------

TEST_F(ModelEngine, AfterLoadKeys) {
    // Base is the parent of three nodes, each with one key, so an effect that leaks to a sibling
    // or to the parent shows up. Base_Moved goes from 0 to 5 in X and to -2 in Z; Base_Centred
    // starts at 10 to 20 and ends centred on 0.
    loadMachine({"Base", "  Moved,OFSX=5,OFSZ=-2", "  Centred,CENTER_TO_ZERO", "  Hidden,HIDE", "Empty,HIDE,PLC_V=MW0"});
    modelBox("Base", 0, 0, 0, 100);
    modelBox("Base_Moved", 0, 0, 0, 10);
    modelBox("Base_Centred", 10, 10, 10, 10);
    modelBox("Base_Hidden", 0, 0, 0, 10);
    engine->ProcessAfterLoadCommands();
    // Uses at(), so a node that lost its solid throws instead of reading past the end of a
    // temporary vector.
    auto first = [&](const char* n) { return modelSolidsOf(node(n)->Assembly).at(0); };
    EXPECT_NEAR(boundsOf(first("Base_Moved"))[0], 5, 1e-9);
    EXPECT_NEAR(boundsOf(first("Base_Moved"))[4], -2, 1e-9);
    const LtBounds c = boundsOf(first("Base_Centred"));
    EXPECT_NEAR((c[0] + c[1]) / 2, 0, 1e-9);
    EXPECT_NEAR((c[4] + c[5]) / 2, 0, 1e-9);
    EXPECT_FALSE(visibleInViewport(first("Base_Hidden")));
    EXPECT_TRUE(visibleInViewport(first("Base")));
    // A node without solids: only the hiding applies, and nothing breaks.
    EXPECT_TRUE(modelSolidsOf(node("Empty")->Assembly).empty());
    // Showing again brings the hidden solid back.
    engine->SetAssemblyVisible(node("Base")->Assembly, true);
    EXPECT_TRUE(visibleInViewport(first("Base_Hidden")));
}

// HIDDEN belongs to the solid and outlasts a call that shows its assembly, unlike HIDE, which such
// a call undoes.
TEST_F(ModelEngine, HiddenSolidStaysHiddenWhenItsAssemblyIsShown) {
    loadMachine({"Box,HIDDEN,COLLISION,HIDDEN_NO_COLLISION"});
    modelBox("Box", 0, 0, 0, 10);
    LtSessionPrim s = modelSolidsOf(node("Box")->Assembly).at(0);
    engine->SetAssemblyVisible(node("Box")->Assembly, false);
    EXPECT_FALSE(visibleInViewport(s));
    EXPECT_TRUE(passive(s));  // hidden and no collision while hidden
    engine->SetAssemblyVisible(node("Box")->Assembly, true);
    EXPECT_FALSE(visibleInViewport(s));
}

// ---- library -------------------------------------------------------------------------

TEST_F(ModelEngine, LibraryOffsetsReachDescendants) {
    // Offsets add up down the tree. Dev moves itself and both descendants by 10 in X, and Part
    // moves itself and Pin by 1 in Z, so Pin ends at 10 and 1 without a key of its own. Other has
    // a quoted variable as its offset, which has no value yet: the solid stays put and the key is
    // kept.
    engine->LoadLibraryTreeFromCfg(writeCfg("lib.cfg", {"Dev,OFSX=10", "  Part,OFSZ=1", "    Pin", "Other,OFSY=\"V\""}));
    // The top node Dev is marked as relative to its parent and the nested Part is not, while
    // LIBRARY_OBJECT reaches down to Pin but leaves the root alone.
    EXPECT_TRUE(engine->libTree->GetNodeWithName("Dev")->Cfg.ContainsKey("RELATIVE_TO_PARENT"));
    EXPECT_FALSE(engine->libTree->GetNodeWithName("Dev_Part")->Cfg.ContainsKey("RELATIVE_TO_PARENT"));
    EXPECT_TRUE(engine->libTree->GetNodeWithName("Dev_Part_Pin")->Cfg.ContainsKey("LIBRARY_OBJECT"));
    EXPECT_FALSE(engine->libTree->Root->Cfg.ContainsKey("LIBRARY_OBJECT"));
    // Each solid is the same cube with a corner at the origin, so the lower bounds read later are
    // the offsets themselves.
    for (const char* name : {"Dev", "Dev_Part", "Dev_Part_Pin", "Other"}) {
        engine->CreateLibraryModel();
        for (const auto& f : boxFaces(0, 0, 0, 2, 2, 2))
            engine->AddTriangleToLibraryModel(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
        engine->FinishLibraryModel(true, name);
    }
    // A second solid under a name already cached is not kept (and not leaked).
    engine->CreateLibraryModel();
    for (const auto& f : boxFaces(0, 0, 0, 1, 1, 1))
        engine->AddTriangleToLibraryModel(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
    engine->FinishLibraryModel(true, "Dev");
    EXPECT_FALSE(engine->LibraryCreateModel);
    engine->ProcessAfterLibraryLoadCommands();
    // The kit writes through d into b, and b is returned by value. Each call asks the cached solid
    // afresh, which the check after the second pass depends on.
    auto bounds = [&](const char* n) {
        LtBounds b{};
        LtData d = LtData::ofDoubles(b.data());
        LiPrimitiveGetSolidProperty(engine->stlLibBuffer->Get(n), kLiPropBounds, &d);
        return b;
    };
    EXPECT_NEAR(bounds("Dev")[0], 10, 1e-9);
    EXPECT_NEAR(bounds("Dev")[4], 0, 1e-9);
    EXPECT_NEAR(bounds("Dev_Part")[0], 10, 1e-9);
    EXPECT_NEAR(bounds("Dev_Part")[4], 1, 1e-9);
    EXPECT_NEAR(bounds("Dev_Part_Pin")[0], 10, 1e-9);
    EXPECT_NEAR(bounds("Dev_Part_Pin")[4], 1, 1e-9);
    EXPECT_NEAR(bounds("Other")[2], 0, 1e-9);
    // The offsets are used once: a variable reference stays for the part program.
    EXPECT_FALSE(engine->libTree->GetNodeWithName("Dev")->Cfg.ContainsKey("OFSX"));
    EXPECT_TRUE(engine->libTree->GetNodeWithName("Other")->Cfg.ContainsKey("OFSY"));
    // Run again on purpose: OFSX is gone from Dev, so Pin must stay at 10. An offset left in place
    // would take it to 20.
    engine->ProcessAfterLibraryLoadCommands();
    EXPECT_NEAR(bounds("Dev_Part_Pin")[0], 10, 1e-9);
}

// ---- hand-over of the solid being built ------------------------------------------------

TEST_F(ModelEngine, SolidBeingBuiltIsHandedOverOnce) {
    loadMachine({"A,COLLISION", "B,COPY_FROM=A"});
    // Taken after the machine is loaded, so the difference counts just the solids being built. Two
    // starts in a row must leave one more, not two.
    const u32 prims = kitLiveObjects(KitKind::Primitive);
    // An unfinished solid is destroyed when the next one starts.
    engine->CreateMachineModel();
    addFaces(boxFaces(0, 0, 0, 1, 1, 1));
    engine->CreateMachineModel();
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), prims + 1);
    addFaces(boxFaces(0, 0, 0, 3, 3, 3));
    engine->FinishMachineModel(true, "A");
    EXPECT_FALSE(engine->CreateModel);
    // A later finish without a new solid adds nothing.
    EXPECT_FALSE(engine->FinishMachineModel(node("A")));
    // Must follow the finish of A, or there would be nothing to copy. B ending at 3 proves that it
    // got the finished cube and not the abandoned one of size 1.
    engine->CreateCopyFromObjects();
    engine->CheckUnassignedAxes();
    EXPECT_EQ(modelSolidsOf(node("A")->Assembly).size(), 1u);
    EXPECT_EQ(modelSolidsOf(node("B")->Assembly).size(), 1u);
    EXPECT_NEAR(node("B")->BoundingBox.XMax, 3, 1e-6);
    // A missing solid file leaves no solid, and the finish fails cleanly.
    engine->CreateMachineModel(env.root() + "/missing.mw");
    EXPECT_FALSE(engine->CreateModel);
    engine->FinishMachineModel(false, "A");
    EXPECT_EQ(modelSolidsOf(node("A")->Assembly).size(), 1u);
}

// Two loops are possible here: A names itself as source, and B names its own child. A must not
// double its solid. B gets copies of the two solids of B_C, which keeps its own two and receives
// none back.
TEST_F(ModelEngine, CopyFromItselfEnds) {
    loadMachine({"A,COLLISION,COPY_FROM=A", "B,COPY_FROM=B_C", "  C"});
    modelBox("A", 0, 0, 0, 2);
    modelBox("B_C", 0, 0, 0, 2);
    modelBox("B_C", 5, 0, 0, 2);
    engine->CreateCopyFromObjects();
    EXPECT_EQ(modelSolidsOf(node("A")->Assembly).size(), 1u);
    EXPECT_EQ(modelSolidsOf(node("B")->Assembly).size(), 2u);
    EXPECT_EQ(modelSolidsOf(node("B_C")->Assembly).size(), 2u);
}

// ---- teardown ------------------------------------------------------------------------

TEST_F(ModelEngine, TeardownOfAFullMachineLeavesNoKitObject) {
    // One line or more for each kind of object the engine tracks, so that teardown has to release
    // all of them. PLC_SX stands on three lines but gives a single runtime object, since the tool
    // and the stock have lists of their own. The keys PLC_V, PLC_L and PLC_F stand on Door alone,
    // which therefore enters three lists.
    loadMachine({"Base,COLLISION", "  X,PLC_R=MW0/PX", "    Spindle,TOOL,PLC_SX=MW4,CYL=10/50",
                 "    Part,STOCK,PLC_SX=10,PLC_SY=10,PLC_SZ=10,COLLISION", "  Guard,PLC_SX=MW8,PLC_SY=5,PLC_SZ=5",
                 "  Door,PLC_V=MW12,PLC_L=MW14/Base_X,PLC_F=STOCKS_TOUCH/RMW16/WMW18", "  Holder,DEVICE_HOLDER=2/MW20/4"});
    modelBox("Base", 0, 0, 0, 100);
    modelBox("Base_Door", 0, 0, 0, 10);
    // Same order as a real load: copies first, then dummies for nodes still empty, then the axes,
    // then the after-load keys, which act on the solids placed so far.
    engine->CreateCopyFromObjects();
    engine->CheckUnassignedAxes();
    engine->CreateMachineAxes();
    engine->ProcessAfterLoadCommands();
    EXPECT_EQ(engine->Tools.size(), 1u);
    EXPECT_EQ(engine->Stocks.size(), 1u);
    EXPECT_EQ(engine->RuntimeObjects.size(), 1u);
    EXPECT_EQ(engine->VisibleObjects.size(), 1u);
    EXPECT_EQ(engine->LinkedObjects.size(), 1u);
    EXPECT_EQ(engine->SpecialFunctionObjects.size(), 1u);
    EXPECT_EQ(engine->mchAxes.size(), 1u);
    EXPECT_TRUE(node("Base_X")->MchAxis->Axis);
    // A last solid handed over just before the end goes with its node.
    engine->CreateMachineModel();
    addFaces(boxFaces(0, 0, 0, 1, 1, 1));
    engine->FinishMachineModel(true, "Base");
    // The counts below cover the whole kit, so Dispose has to come first: the session, its
    // materials and the last solid given to Base must be gone too.
    engine->Dispose();
    EXPECT_EQ(SessionPrimData::liveRecords(), 0u);
    EXPECT_EQ(kitLiveObjectsTotal(), 0u);
}
