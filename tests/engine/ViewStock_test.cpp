// Stock files and collision screenshots: the file-name table, byte-exact STL
// layouts, STL and ".mw" output and input of the stocks (numbering, skipped
// stocks, bad files), the image number written to the PLC, and screenshot
// names with the dated folder (decoded as JPEG here).
#include "ViewFixture.h"

#include "KitGeomIo.h"
#include "KitGeomBuild.h"
#include "KitGeomTypes.h"

#include <jpeglib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

using ZemoGph::MWEngine;
using ZemoGph::Stock;
using namespace ZemoKit;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened gives an empty vector, not an error, so callers check
// the size or compare the content.
std::vector<u8> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void writeBytes(const std::string& path, const std::vector<u8>& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
std::string golden(const char* name) { return std::string(VIEW_TEST_DATA) + "/" + name; }

// Decodes a JPEG file: width, height and RGB pixels; false when it is not one.
bool decodeJpeg(const std::string& path, u32* w, u32* h, std::vector<u8>* rgb) {
    std::vector<u8> data = bytesOf(path);
    // This test has to come before libjpeg sees the data: the standard error handler ends the
    // whole process on a fatal error. A missing file arrives here as empty data and is turned away
    // too.
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    // libjpeg reads straight from this buffer and makes no copy, so data must live until the
    // decompressor is destroyed.
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // The output colours must be chosen between reading the header and starting; the output width
    // and height are valid only after the start.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    *w = cinfo.output_width;
    *h = cinfo.output_height;
    rgb->resize(std::size_t{*w} * *h * 3);
    // jpeg_read_scanlines advances output_scanline itself, so the row pointer is worked out anew
    // from it each time. All rows must be read before jpeg_finish_decompress.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb->data() + std::size_t{cinfo.output_scanline} * *w * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

TEST(ViewStockNames, FileNameTable) {
    struct Case {
        const char* name;
        int nr, count;
        const char* want;
    };
    // A single stock keeps the name as it is. With more, trailing digits and underscores are cut
    // from the stem and _nr is added, so part_7 becomes part_1 and not part_7_1; a stem made of
    // nothing else, 2024_, leaves just _2. The extension starts at the last dot after the last
    // slash of either kind, so the dot in dir.v2 does not count.
    const Case cases[] = {
        {"part.stl", 1, 1, "part.stl"},
        {"part.stl", 1, 2, "part_1.stl"},
        {"part.stl", 2, 2, "part_2.stl"},
        {"part_7.stl", 1, 2, "part_1.stl"},
        {"part_7.stl", 2, 2, "part_2.stl"},
        {"part12_.mw", 3, 3, "part_3.mw"},
        {"part", 2, 2, "part_2"},
        {"part_9", 1, 3, "part_1"},
        {"C:\\dir.v2\\part", 2, 2, "C:\\dir.v2\\part_2"},
        {"C:\\dir.v2\\stock3.stl", 1, 2, "C:\\dir.v2\\stock_1.stl"},
        {"a/b.c/2024_", 2, 2, "a/b.c/_2"},
        {"x.tar.stl", 2, 2, "x.tar_2.stl"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MWEngine::PrepareStockFileName(c.name, c.nr, c.count), c.want) << c.name << " " << c.nr;
}

// The order is day, month, year, with two digits for the first two; only the second date can tell
// day and month apart.
TEST(ViewStockNames, DateFolder) {
    EXPECT_EQ(MWEngine::DateFolderName(3, 3, 2024), "03-03-2024");
    EXPECT_EQ(MWEngine::DateFolderName(31, 12, 1999), "31-12-1999");
}

class ViewStock : public ViewEngine {
protected:
    void SetUp() override {
        ViewEngine::SetUp();
        make(true);
        // An empty file name makes the engine write stock1, stock2 and so on into the current
        // folder, so that folder must be the test's own.
        fs::current_path(env.root());
    }
    void TearDown() override {
        // The fixture's references go first, so that no stock is kept alive by the test while the
        // base class disposes the engine and checks that the live counts are zero.
        stocks.clear();
        fs::current_path(oldCwd);
        ViewEngine::TearDown();
    }
    // A box stock in an assembly of its own; without a solid when asked.
    std::shared_ptr<Stock> addStock(double size, bool withSolid = true) {
        auto s = std::make_shared<Stock>(engine->viewLock);
        s->Dx = s->Dy = s->Dz = size;
        s->SetAssembly(LiViAssemblyCreate(engine->Session));
        // Without Create the stock has an assembly but no solid: output must skip it, while input
        // may still fill it.
        if (withSolid) s->Create(engine->Viewport, engine->Session);
        engine->Stocks.push_back(s);
        stocks.push_back(s);
        return s;
    }
    std::string path(const std::string& name) const { return env.root() + "/" + name; }

    // Taken when the fixture is constructed, before SetUp changes the current folder.
    fs::path oldCwd = fs::current_path();
    std::vector<std::shared_ptr<Stock>> stocks;
};

TEST_F(ViewStock, OneTriangleGoldenFilesRoundTripByteExact) {
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "ascii");
        const std::string in = golden(binary ? "one_triangle_bin.stl" : "one_triangle_ascii.stl");
        LtFile f = MwFileOpen(in, kMwFileRead);
        ASSERT_TRUE(f);
        // A lone triangle is an open surface. This direct call accepts it, whereas
        // LoadStocksFromSTL leaves a stock without a solid for the same file.
        LtPrim p = LiMWUSolidCreateFromSTLFile(f, binary, 2, 0, 0.01, 1.0);
        MwFileClose(f);
        ASSERT_TRUE(p);
        const std::string out = path("copy.stl");
        LtFile o = MwFileOpen(out, kMwFileWrite);
        ASSERT_TRUE(o);
        EXPECT_EQ(LiMWUSolidSaveToSTLFile(o, binary, p, "stock"), kLtStatusSuccess);
        MwFileClose(o);
        MwPrimitiveDestroy(p);
        EXPECT_EQ(bytesOf(out), bytesOf(in));
    }
}

// STL output counts only the stocks it writes: the 40 mm box becomes stock1 and the 20 mm box,
// third in the list, becomes stock2.
TEST_F(ViewStock, StlOutputNumbersTheStocksWithSolidsAndReadsBackClosed) {
    addStock(40);
    addStock(30, false);
    addStock(20);
    engine->OutputStocksAsSTL(true, "");
    EXPECT_TRUE(fs::exists(path("stock1.stl")));
    EXPECT_TRUE(fs::exists(path("stock2.stl")));
    EXPECT_FALSE(fs::exists(path("stock3.stl")));
    for (auto& s : stocks) EXPECT_FALSE(s->Locked);
    // The binary layout: "stock" and zeros, the count fitting the size.
    std::vector<u8> b = bytesOf(path("stock1.stl"));
    ASSERT_GE(b.size(), 84u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 5), "stock");
    EXPECT_TRUE(std::all_of(b.begin() + 5, b.begin() + 80, [](u8 c) { return c == 0; }));
    // The triangle count is stored low byte first after the 80 byte header. The top byte is
    // widened to u32 before the shift, since shifting it as an int could run into the sign bit.
    const u32 n = b[80] | b[81] << 8 | b[82] << 16 | u32(b[83]) << 24;
    // Each triangle takes 50 bytes: twelve 4 byte floats and a 2 byte attribute. Twelve triangles
    // would make 84 + 600 = 684 bytes.
    EXPECT_EQ(b.size(), 84u + 50u * n);
    // Read without welding, the written stock is closed.
    kitgeom::Mesh m;
    ASSERT_EQ(kitgeom::readStlFile(path("stock1.stl"), kitgeom::StlFormat::Binary, 0, m), kitgeom::GeomStatus::Ok);
    // STL repeats the corners for every triangle, so neighbours share no vertices until equal
    // points are joined; only then does the closed check mean anything.
    kitgeom::weldVertices(m, 1e-6);
    EXPECT_TRUE(m.isClosed());
    EXPECT_NEAR(m.volume(), 40.0 * 40 * 40, 40.0 * 40 * 40 * 0.05);

    // The folder run does not exist yet, so this call can write nothing. It must leave the stocks
    // fit for the second call, which succeeds; the backslash is taken as a folder separator.
    engine->OutputStocksAsSTL(false, "run\\cut.stl");  // 3 stocks: numbered by the counter
    fs::create_directories(path("run"));
    engine->OutputStocksAsSTL(false, "run\\cut.stl");
    EXPECT_TRUE(fs::exists(path("run/cut_1.stl")));
    EXPECT_TRUE(fs::exists(path("run/cut_2.stl")));
    std::vector<u8> t = bytesOf(path("run/cut_1.stl"));
    EXPECT_EQ(std::string(t.begin(), t.begin() + 12), "solid stock\n");

    // Read back: each stock with an assembly gets the file of its number.
    // (The reader merges points closer than 0.01 mm, which the dense surface
    // of a cut stock does not survive yet: the files read here are the
    // coarse surfaces of boxes.)
    kitgeom::Mesh cube = *kitgeom::makeBox(kitgeom::Aabb::of({0, 0, 0}, {25, 25, 25}));
    kitgeom::writeStlFile(path("stock1.stl"), cube, true, "stock");
    kitgeom::writeStlFile(path("stock2.stl"), cube, true, "stock");
    // Input numbers by place in the list, unlike output: stock2.stl goes to the second stock,
    // which had no solid. The third finds no file and loses the solid it had.
    engine->LoadStocksFromSTL(true, "");
    ASSERT_TRUE(stocks[0]->SessionSolid);
    ASSERT_TRUE(stocks[1]->SessionSolid) << "stock2.stl";
    EXPECT_FALSE(stocks[2]->SessionSolid) << "no stock3.stl: left without a solid";
    kitgeom::Mesh back;
    ASSERT_EQ(kitSessionPrimWorldMesh(stocks[0]->SessionSolid, &back), kLtStatusSuccess);
    EXPECT_TRUE(back.isClosed());
    for (auto& s : stocks) EXPECT_FALSE(s->Locked);
}

TEST_F(ViewStock, BadStlFilesGiveNoSolidAndLeakNothing) {
    auto s = addStock(40);
    // A binary count that disagrees with the size, an open surface, garbage.
    std::vector<u8> lying = bytesOf(golden("one_triangle_bin.stl"));
    // Byte 80 is the low byte of the count. Seven triangles would need 84 + 350 = 434 bytes, far
    // more than the file's single triangle takes.
    lying[80] = 7;
    writeBytes(path("lying.stl"), lying);
    writeBytes(path("open.stl"), bytesOf(golden("one_triangle_bin.stl")));
    writeBytes(path("junk.stl"), {1, 2, 3});
    // The count includes the stock's first solid. That one is dropped when loading fails, so the
    // number may fall below this but must not rise above it.
    const u32 before = kitLiveObjects(KitKind::Primitive);
    for (const char* name : {"lying.stl", "open.stl", "junk.stl", "missing.stl"}) {
        SCOPED_TRACE(name);
        engine->LoadStocksFromSTL(true, name);
        EXPECT_FALSE(s->SessionSolid);
        EXPECT_FALSE(s->Locked);
        EXPECT_LE(kitLiveObjects(KitKind::Primitive), before) << "no primitive left behind";
    }
}

// Here a number is the stock's place in the list, so the one without a solid leaves a gap at 2 and
// each file finds its own stock again on input.
TEST_F(ViewStock, MwOutputNumbersEveryStockAndRestores) {
    addStock(40);
    addStock(30, false);
    addStock(20);
    engine->OutputStocksAsMW("");
    EXPECT_TRUE(fs::exists(path("stock1.mw")));
    EXPECT_FALSE(fs::exists(path("stock2.mw")));
    EXPECT_TRUE(fs::exists(path("stock3.mw")));
    LtBounds b1{};
    ZemoGph::CommonFunctions::GetSessionSolidBounds(stocks[0]->SessionSolid, b1);
    engine->LoadStocksFromMW("");
    ASSERT_TRUE(stocks[0]->SessionSolid);
    EXPECT_FALSE(stocks[1]->SessionSolid);
    ASSERT_TRUE(stocks[2]->SessionSolid);
    LtBounds b2{};
    ZemoGph::CommonFunctions::GetSessionSolidBounds(stocks[0]->SessionSolid, b2);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(b2[i], b1[i], 1e-6);

    // A truncated file gives no solid and no crash.
    std::vector<u8> whole = bytesOf(path("stock1.mw"));
    whole.resize(whole.size() / 2);
    writeBytes(path("stock1.mw"), whole);
    engine->LoadStocksFromMW("");
    // The failed read clears the solid the stock still had, and the stocks after it are loaded all
    // the same.
    EXPECT_FALSE(stocks[0]->SessionSolid);
    EXPECT_TRUE(stocks[2]->SessionSolid);
}

TEST_F(ViewStock, ScreenShotNamesAndTheDatedFolder) {
    box({-100, 100, -100, 100, -100, 100}, 1, 0, 0);
    topView(400);
    engine->MemoryManager->LoadMemoryImage(std::vector<u8>(64, 0));
    engine->SetCollisionsData(path("shots\\col"), 4, "MW10", false);
    EXPECT_TRUE(engine->ScreenShotsEnabled);
    EXPECT_TRUE(engine->CollisionIndex.Enabled);
    EXPECT_EQ(engine->CollisionIndex.ActVal, 4);
    fs::create_directories(path("shots"));
    // The picture is taken from the last frame, so one must be drawn before saving.
    engine->Display();
    // The index is raised before it is used: starting from 4, the file is col5.jpg and 5 is the
    // value written to the PLC.
    engine->SaveScreenShotToFile();
    engine->WriteCollisionIndex();
    EXPECT_EQ(engine->GetCollisionIndex(), 5);
    const auto& mem = *engine->MemoryManager->ReadMemory;
    // MW10 is the 16 bit word at bytes 10 and 11, with the low byte first.
    EXPECT_EQ(mem[10] | mem[11] << 8, 5);
    u32 w = 0, h = 0;
    std::vector<u8> rgb;
    // Without OpenGL nothing was drawn: no picture is written for the number.
    EXPECT_EQ(decodeJpeg(path("shots/col5.jpg"), &w, &h, &rgb), viewHasGl());
    if (viewHasGl()) {
        EXPECT_EQ(w, kWidth);
        EXPECT_EQ(h, kHeight);
        // JPEG is lossy, so the tolerances are wider than those for a frame read directly.
        expectNear3(pixel(rgb, w, 80, 60), {255, 0, 0}, 30);
        expectNear3(pixel(rgb, w, 2, 2), {253, 254, 255}, 12);
    }

    const MWEngine::Date day{3, 3, 2024};
    MWEngine::SetScreenShotDateForTest(&day);
    // With the last argument true the date is added to the given name to form a folder, which the
    // engine creates, and the file is named by the number alone.
    engine->SetCollisionsData(path("shots\\col"), 5, "MW10", true);
    engine->SaveScreenShotToFile();
    // The fixed date is static, not part of one engine, so it is taken back at once to keep it
    // from reaching later tests.
    MWEngine::SetScreenShotDateForTest(nullptr);
    EXPECT_EQ(decodeJpeg(path("shots/col03-03-2024/6.jpg"), &w, &h, &rgb), viewHasGl());
    EXPECT_EQ(engine->GetCollisionIndex(), 6);

    // A file that cannot be created: nothing written, the number still advances.
    engine->SetCollisionsData(path("nowhere\\col"), 6, "MW10", false);
    engine->SaveScreenShotToFile();
    engine->WriteCollisionIndex();
    EXPECT_FALSE(fs::exists(path("nowhere")));
    EXPECT_EQ(mem[10], 7);

    // An empty name turns the screenshots off and an unreadable address turns the index off. The
    // memory then still holds 7 although the index was set to 0.
    engine->SetCollisionsData("", 0, "not an address", false);
    EXPECT_FALSE(engine->ScreenShotsEnabled);
    EXPECT_FALSE(engine->CollisionIndex.Enabled);
    engine->WriteCollisionIndex();  // no address: nothing written
    EXPECT_EQ(mem[10], 7);
}

}  // namespace
