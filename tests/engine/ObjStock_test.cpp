// Stocks: box and cylinder, interaction, the poses of CreateFromSolid and
// CreateFromPrim, the ".mw" save and load with their failures, the special
// functions that use them, and the model-solid cache.
#include "ObjFixture.h"
#include "SpecialFunctionObject.h"
#include "StlBuffer.h"
#include "Stock.h"
#include "TestEnv.h"

#include <cctype>
#include <filesystem>
#include <fstream>

using namespace ZemoKit;
using ZemoGph::SessionPrimData;
using ZemoGph::Stock;

namespace {

// Adds a scoped environment to the kit. GoogleTest builds a new fixture for each test, so every
// test here gets its own environment object and files written through file() do not outlive its
// handling.
class ObjStock : public ObjKit {
protected:
    // Sizes of zero are fine for the tests that take the shape from a model solid or a primitive.
    // They matter when Create has to build the box or cylinder itself.
    std::unique_ptr<Stock> stock(double dx, double dy, double dz) {
        auto s = std::make_unique<Stock>(viewLock);
        s->Dx = dx;
        s->Dy = dy;
        s->Dz = dz;
        return s;
    }
    // Just joins the path. Nothing is created on disk, so a test can also name files and folders
    // that do not exist.
    std::string file(const char* name) const { return env.root() + "/" + name; }
    nxtest::ScopedNxEnv env{"obj"};
};

}  // namespace

TEST_F(ObjStock, BoxAndCylinder) {
    auto box = stock(10, 20, 30);
    // Centring acts on its own axis alone: X becomes -5 to 5 while Y and Z still start at 0.
    box->Cx = true;
    box->Create(viewport, session);
    ASSERT_TRUE(box->SessionSolid);
    expectBounds(bounds(box->SessionSolid), {-5, 5, 0, 20, 0, 30});
    LtData kind;
    LiSessionPrimGetProperty(box->SessionSolid, kLiPropSolidKind, &kind);
    EXPECT_EQ(kind.value.nat, kLiSolidStock);

    auto cyl = stock(40, 40, 30);  // the builder gives a cylinder both diameters
    cyl->IsCylinder = true;
    // The flag must reach the kit as the split detection property of the new solid, which is read
    // back below.
    cyl->CheckSplit = true;
    cyl->Create(viewport, session);
    ASSERT_TRUE(cyl->SessionSolid);
    expectBounds(bounds(cyl->SessionSolid), {0, 40, 0, 40, 0, 30}, 0.25);
    LtData split;
    ASSERT_EQ(LiSessionPrimGetProperty(cyl->SessionSolid, kLiPropSplitDetection, &split), kLtStatusSuccess);
    EXPECT_EQ(split.value.boolean, 1);

    // A single zero size is enough for Create to make no solid.
    auto none = stock(10, 0, 10);
    none->Create(viewport, session);
    EXPECT_FALSE(none->SessionSolid);
}

// As with runtime objects, one group above zero turns collisions on. A stock without groups is set
// to IGNORE against fixtures and other stocks.
TEST_F(ObjStock, InteractionFollowsTheCollisionGroups) {
    struct Case {
        i32 g1, g2;
        u32 want;
    } cases[] = {{0, 0, LI_MW_INTERACT_IGNORE}, {2, 0, LI_MW_INTERACT_CLASH_CONTINUE}, {0, 1, LI_MW_INTERACT_CLASH_CONTINUE}};
    for (const Case& c : cases) {
        auto s = stock(10, 10, 10);
        s->CollisionGroup1 = c.g1;
        s->CollisionGroup2 = c.g2;
        s->Create(viewport, session);
        SessionPrimData* r = SessionPrimData::GetSessionPrimData(s->SessionSolid);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->IsStock);
        EXPECT_FALSE(r->IsTool);
        EXPECT_EQ(interaction(s->SessionSolid, kLiSolidFixture), c.want);
        EXPECT_EQ(interaction(s->SessionSolid, kLiSolidStock), c.want);
        // The rule between stock and tool stays unset whatever the groups are, so collision groups
        // do not change how the two meet.
        EXPECT_EQ(interaction(s->SessionSolid, kLiSolidTool), LI_MW_INTERACT_UNKNOWN);
    }
}

// Also with the node's dummy geometry in the assembly: the stock lands on
// the model's own place, not on a shifted assembly centre.
TEST_F(ObjStock, CreateFromSolidTakesTheModelsPlace) {
    LtAssembly a = assembly();
    // The dummy lies in the same assembly as the model. CreateFromSolid has to pass it over when
    // it looks for the shape to take.
    dummy(a, {0, 0, 0});
    LtSessionPrim model = modelSolid(a, {0, 10, 0, 20, 0, 5});
    LiViSolidSetPosition(model, {100, 50, 0});  // the model's solid is placed away from its primitive's frame
    // Measured beforehand, because the model leaves the assembly during the call. The place is x
    // 100 to 110, y 50 to 70 and z 0 to 5.
    const LtBounds place = bounds(model);
    // All sizes are zero, so a solid can come from the model alone and not from the stock's own
    // box.
    auto s = stock(0, 0, 0);
    s->SetAssembly(a);
    ASSERT_TRUE(s->CreateFromSolid(viewport, session));
    ASSERT_TRUE(s->SessionSolid);
    expectBounds(bounds(s->SessionSolid), place, 1e-5);
    EXPECT_TRUE(inAssembly(a, s->SessionSolid));
    // The model must leave the assembly, or the same shape would be there twice, once as model and
    // once as stock.
    EXPECT_FALSE(inAssembly(a, model));
    EXPECT_TRUE(SessionPrimData::GetSessionPrimData(s->SessionSolid)->IsStock);
    LtData kind;
    LiSessionPrimGetProperty(s->SessionSolid, kLiPropSolidKind, &kind);
    EXPECT_EQ(kind.value.nat, kLiSolidStock);

    // This stock has usable sizes but its assembly holds no model. The call answers false and does
    // not fall back to building a box.
    auto none = stock(1, 1, 1);
    none->SetAssembly(assembly());
    EXPECT_FALSE(none->CreateFromSolid(viewport, session));
}

TEST_F(ObjStock, CreateFromPrimTakesTheSourcePose) {
    auto source = stock(10, 10, 10);
    source->Create(viewport, session);
    // The source is turned a quarter about Z, so its X runs along world Y and its Y along world
    // -X. The part of 2 by 3 by 4 placed at (10, 20, 0) therefore covers x 7 to 10, y 20 to 22 and
    // z 0 to 4.
    LiViSolidSetAxes(source->SessionSolid, {0, 1, 0}, {0, 0, 1});
    LiViSolidSetPosition(source->SessionSolid, {10, 20, 0});
    LtAssembly a = assembly();
    auto part = stock(0, 0, 0);
    part->CopyPropsFrom(*source);
    part->SetAssembly(a);
    // The primitive is made as a fixture on purpose: the check on the kind below shows that the
    // part becomes a stock regardless.
    LtPrim p = LiPrimitiveCreateBoxSolid({0, 2, 0, 3, 0, 4}, kLiSolidFixture);
    // On success the part takes over the primitive and will free it, so the test does not destroy
    // it.
    ASSERT_TRUE(part->CreateFromPrim(viewport, session, p, source->SessionSolid));
    LtPoint x, z;
    LiViSolidGetAxes(part->SessionSolid, &x, &z);
    expectPoint(x, {0, 1, 0});
    expectPoint(z, {0, 0, 1});
    expectPoint(position(part->SessionSolid), {10, 20, 0});
    expectBounds(bounds(part->SessionSolid), {10 - 3, 10, 20, 22, 0, 4});
    EXPECT_TRUE(inAssembly(a, part->SessionSolid));
    LtData kind;
    LiSessionPrimGetProperty(part->SessionSolid, kLiPropSolidKind, &kind);
    EXPECT_EQ(kind.value.nat, kLiSolidStock);

    auto loose = stock(0, 0, 0);
    // Without a source solid there is no pose to copy, and the part stays at the origin.
    ASSERT_TRUE(loose->CreateFromPrim(viewport, session, LiPrimitiveCreateBoxSolid({0, 1, 0, 1, 0, 1}, 1), {}));
    expectPoint(position(loose->SessionSolid), {0, 0, 0});
    EXPECT_FALSE(loose->CreateFromPrim(viewport, session, {}, {}));
    LtPrim orphan = LiPrimitiveCreateBoxSolid({0, 1, 0, 1, 0, 1}, 1);
    // The session is missing here. A refused call does not take the primitive over, which keeps
    // ownership clear for the caller.
    EXPECT_FALSE(loose->CreateFromPrim(viewport, {}, orphan, {}));
    MwPrimitiveDestroy(orphan);  // refused: still the caller's
}

TEST_F(ObjStock, SaveAndLoadRoundTrip) {
    LtAssembly a = assembly();
    auto s = stock(10, 20, 30);
    s->SetAssembly(a);
    // The position address puts the box at x 5 to 15, so the round trip has to keep a placement as
    // well as a shape.
    s->RuntimePosition.X.Enabled = true;
    s->RuntimePosition.X.ActVal = 5;
    s->Create(viewport, session);
    const LtBounds before = bounds(s->SessionSolid);
    const std::string name = file("stock1.mw");
    EXPECT_TRUE(s->SaveToMWFile(name));
    // Locked must be false again once the call returns, after a good save or load as well as after
    // a failed one.
    EXPECT_FALSE(s->Locked);
    LtSessionPrim old = s->SessionSolid;

    EXPECT_TRUE(s->LoadFromMWFile(name, session, viewLock));
    EXPECT_FALSE(s->Locked);
    ASSERT_TRUE(s->SessionSolid);
    EXPECT_NE(s->SessionSolid, old);
    // The loaded solid must lie exactly where the old one did. Applying the position of 5 a second
    // time would give x 10 to 20.
    expectBounds(bounds(s->SessionSolid), before, 1e-5);
    EXPECT_TRUE(inAssembly(a, s->SessionSolid));
    EXPECT_TRUE(SessionPrimData::GetSessionPrimData(s->SessionSolid)->IsStock);
    LtData kind;
    LiSessionPrimGetProperty(s->SessionSolid, kLiPropSolidKind, &kind);
    EXPECT_EQ(kind.value.nat, kLiSolidStock);
    // Both the save and the load have to close the file they opened.
    EXPECT_EQ(kitLiveObjects(KitKind::File), 0u);
}

TEST_F(ObjStock, SaveFailuresAnswerFalse) {
    auto s = stock(10, 10, 10);
    EXPECT_FALSE(s->SaveToMWFile(file("none.mw")));  // no solid
    EXPECT_FALSE(s->Locked);
    s->Create(viewport, session);
    EXPECT_FALSE(s->SaveToMWFile(file("missing-folder/stock.mw")));  // cannot be opened for writing
    EXPECT_FALSE(s->Locked);
    EXPECT_FALSE(s->SaveToMWFile(env.root()));  // a folder
    EXPECT_FALSE(s->Locked);
    // The save must not create the missing folder or leave a partial file.
    EXPECT_FALSE(std::filesystem::exists(file("missing-folder/stock.mw")));
    EXPECT_EQ(kitLiveObjects(KitKind::File), 0u);
}

TEST_F(ObjStock, LoadFailuresReleaseTheSolidAndAnswerFalse) {
    LtAssembly a = assembly();
    // The null pointer and the empty string are different cases: the first writes no file at all,
    // the second writes a file of zero length.
    struct Case {
        const char* name;
        const char* content;  // null: no file
    } cases[] = {{"missing.mw", nullptr}, {"garbage.mw", "not a stored solid"}, {"empty.mw", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the load reads it.
        if (c.content) std::ofstream(file(c.name), std::ios::binary) << c.content;
        auto s = stock(10, 10, 10);
        s->SetAssembly(a);
        s->Create(viewport, session);
        ASSERT_TRUE(s->SessionSolid);
        EXPECT_FALSE(s->LoadFromMWFile(file(c.name), session, viewLock));
        EXPECT_FALSE(s->SessionSolid);  // released before the file was looked at
        EXPECT_FALSE(s->Solid);
        EXPECT_FALSE(s->Locked);
        // The object's own sizes survive the failed load, so Update can build the box of 10 by 10
        // by 10 again.
        s->Update(viewport, session);  // the cycle makes it again
        EXPECT_TRUE(s->SessionSolid);
    }
    auto loose = stock(10, 10, 10);
    loose->Create(viewport, session);
    // Without an assembly the load is refused before anything is released, so unlike in the loop
    // above the stock keeps its solid.
    EXPECT_FALSE(loose->LoadFromMWFile(file("missing.mw"), session, viewLock));  // no assembly
    EXPECT_TRUE(loose->SessionSolid);
    EXPECT_EQ(kitLiveObjects(KitKind::File), 0u);
}

TEST_F(ObjStock, SpecialFunctionsSaveAndLoad) {
    LtAssembly a = assembly();
    auto s = stock(10, 10, 10);
    s->SetAssembly(a);
    s->Create(viewport, session);
    ZemoGph::SpecialFunctionObject save, load;
    save.SetType("SAVE_MW");
    load.SetType("LOAD_MW");
    // Both functions use the same path, so the load reads what the save has just written.
    save.FileName = load.FileName = file("sf.mw");
    save.PerformAction(s.get(), viewport, session, &viewLock);
    EXPECT_TRUE(std::filesystem::exists(save.FileName));
    // The load makes a new session solid, and the hidden state has to be applied to it again or
    // the stock would reappear in the viewport.
    s->Visible = false;
    // The load is given no lock here, while the save above gets the fixture's.
    load.PerformAction(s.get(), viewport, session, nullptr);
    ASSERT_TRUE(s->SessionSolid);
    LtData v;
    LiMWViewportGetSessPrimProperty(viewport, s->SessionSolid, kLiPropViewportVisible, &v);
    EXPECT_EQ(v.value.boolean, 0);  // a hidden stock stays hidden
}

TEST_F(ObjStock, ReleaseToUpdateClearsTheLinkDisplacement) {
    LtAssembly a = assembly();
    LtSessionPrim d = dummy(a, {0, 0, 0});
    SessionPrimData* r = SessionPrimData::GetSessionPrimData(d);
    // Writes the displacement straight into the dummy's record, as a link would have left it, so
    // no parent or axis is needed.
    r->LinkOffset = {0, 0, 50};
    auto s = stock(10, 10, 10);
    s->SetAssembly(a);
    s->DummySolid = d;
    s->Create(viewport, session);
    expectPoint(position(s->SessionSolid), {0, 0, 50});
    // The displacement lives in the dummy's record and not in the stock's solid, so it survives
    // the rebuild unless repositioning is asked for.
    s->RepositionOnUpdate = false;
    s->Update(viewport, session);
    expectPoint(position(s->SessionSolid), {0, 0, 50});
    s->RepositionOnUpdate = true;
    s->Update(viewport, session);
    expectPoint(position(s->SessionSolid), {0, 0, 0});
}

// The first stock is disposed twice and the second is just destroyed. The counts are read after
// the block because the second one's release happens at its closing brace.
TEST_F(ObjStock, DisposeLeavesNothing) {
    {
        auto s = stock(10, 10, 10);
        s->IsCylinder = true;
        s->Create(viewport, session);
        s->Dispose();
        s->Dispose();
        auto t = stock(5, 5, 5);
        t->Create(viewport, session);
    }
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 0u);
    EXPECT_EQ(kitLiveObjects(KitKind::SessionPrim), 0u);
    EXPECT_EQ(SessionPrimData::liveRecords(), 0u);
}

TEST_F(ObjStock, StlBufferNamesAreCaseInsensitive) {
    ZemoGph::StlBuffer buffer;
    EXPECT_FALSE(buffer.Get("HEAD"));  // empty
    LtPrim head = LiPrimitiveCreateBoxSolid({0, 1, 0, 1, 0, 1}, kLiSolidFixture);
    // Once Add answers true the primitive belongs to the buffer, and the test no longer frees it.
    EXPECT_TRUE(buffer.Add("Head", head));
    EXPECT_EQ(buffer.Get("HEAD"), head);
    EXPECT_EQ(buffer.Get("head"), head);
    LtPrim second = LiPrimitiveCreateBoxSolid({0, 2, 0, 2, 0, 2}, kLiSolidFixture);
    EXPECT_FALSE(buffer.Add("head", second));  // not stored: the caller frees it
    EXPECT_EQ(buffer.Get("Head"), head);
    // Names are stored in upper case, which is why any spelling finds the entry and why the
    // refused second one adds no name.
    EXPECT_EQ(buffer.FileNames, (std::vector<std::string>{"HEAD"}));
    MwPrimitiveDestroy(second);

    // An STL file by name.
    const std::string stl = file("Part.stl");
    LtFile f = MwFileOpen(stl, kMwFileWrite);
    LtPrim shape = LiPrimitiveCreateBoxSolid({0, 3, 0, 4, 0, 5}, kLiSolidFixture);
    ASSERT_EQ(LiMWUSolidSaveToSTLFile(f, true, shape, "part"), kLtStatusSuccess);
    // The file must be closed before the buffer reads it, so that all of its content has been
    // written.
    MwFileClose(f);
    MwPrimitiveDestroy(shape);
    EXPECT_TRUE(buffer.Add(stl));
    // The path itself serves as the name, so adding the same file again is refused like any other
    // duplicate.
    EXPECT_FALSE(buffer.Add(stl));
    EXPECT_FALSE(buffer.Add(file("missing.stl")));
    std::string other = stl;
    // The cast to unsigned char is required: toupper has undefined behaviour for negative values,
    // which a plain char can hold.
    for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    LtPrim read = buffer.Get(other);
    ASSERT_TRUE(read);
    LtBounds b{};
    // d points at the storage of b, so the property call below writes the six bounds straight into
    // it.
    LtData d = LtData::ofDoubles(b.data());
    LiPrimitiveGetSolidProperty(read, kLiPropBounds, &d);
    expectBounds(b, {0, 3, 0, 4, 0, 5}, 1e-5);
    // Just the head and the STL part are stored. The duplicate and the missing file must not leave
    // empty entries.
    EXPECT_EQ(buffer.Solids.size(), 2u);

    buffer.Clear();
    EXPECT_FALSE(buffer.Get("HEAD"));
    // Clear frees the primitives as well as the names. The count reaches zero because the test has
    // destroyed the two primitives it still owned itself.
    EXPECT_EQ(kitLiveObjects(KitKind::Primitive), 0u);
    EXPECT_TRUE(buffer.Add("head", LiPrimitiveCreateBoxSolid({0, 1, 0, 1, 0, 1}, kLiSolidFixture)));
}  // the buffer's destruction frees the last one
