// Tests of the geometry core's files: STL round trips (ASCII and binary) and
// their exact written form, a corpus of bad STL data, and the ".mw" container
// (exact round trip, foreign sections kept, every corruption refused).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "KitGeom.h"

using namespace kitgeom;

namespace {

// Lets a string literal stand in for file contents, so the malformed inputs below can be written
// as readable text. The copy follows the string's own length, so a zero byte inside it would be
// kept.
std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Overwrites four bytes in place, low byte first, and never grows the buffer, so at + 4 must not
// exceed its size. Writing 13 at offset 80 stores 0D 00 00 00.
void putU32At(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Reads the byte order putU32At writes. Each byte is widened to an unsigned 32-bit value before
// shifting, so a top byte of 0x80 or more cannot shift into the sign bit of an int. The caller
// keeps at + 4 within the data.
std::uint32_t u32At(const std::vector<std::uint8_t>& d, std::size_t at) {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
}
// The low word comes first, and the high word is widened before its shift by 32, which would be
// undefined on a 32-bit value.
std::uint64_t u64At(const std::vector<std::uint8_t>& d, std::size_t at) {
    return std::uint64_t{u32At(d, at)} | std::uint64_t{u32At(d, at + 4)} << 32;
}

// A file in a folder of this test's own, removed at the end.
class TempDir {
public:
    TempDir() {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place and returns that same buffer. Assigning to path_ copies the name before the
        // array goes out of scope.
        char tmpl[] = "/tmp/kitgeomXXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Every coordinate is exactly representable in single precision, so STL storage does not shift the
// corners. As a box it has 8 vertices and 12 triangles, the counts the tests below rely on.
Mesh sampleMesh() {
    Mesh m = *makeBox(Aabb::of({-1.5, 0.25, 2}, {3, 4.75, 1e6}));
    return m;
}

}  // namespace

// ------------------------------------------------------------------ STL ----

TEST(KitGeomStl, RoundTripsBothFormats) {
    const Mesh src = *makeBallEndTool(40, 8, 0.05);
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "ascii");
        const auto data = writeStl(src, binary, "stock");
        Mesh back;
        ASSERT_EQ(readStl(data, binary ? StlFormat::Binary : StlFormat::Ascii, kWeldTolerance, back), GeomStatus::Ok);
        EXPECT_EQ(back.triangles.size(), src.triangles.size());
        // STL repeats all three corners in each triangle, so the source's vertex count comes back
        // only if welding merges the copies. The closed and consistent checks need the same shared
        // indices.
        EXPECT_EQ(back.vertices.size(), src.vertices.size());
        EXPECT_TRUE(back.isClosed());
        EXPECT_TRUE(back.isConsistent());
        // The bound is relative because coordinates are rounded when written to STL, so the volume
        // cannot match exactly.
        EXPECT_NEAR(back.volume(), src.volume(), src.volume() * 1e-5);
        Mesh autoRead;
        ASSERT_EQ(readStl(data, StlFormat::Auto, kWeldTolerance, autoRead), GeomStatus::Ok);
        EXPECT_EQ(autoRead.triangles.size(), src.triangles.size());
        // Without welding every triangle keeps its own corners.
        Mesh raw;
        ASSERT_EQ(readStl(data, StlFormat::Auto, 0, raw), GeomStatus::Ok);
        EXPECT_EQ(raw.vertices.size(), src.triangles.size() * 3);
    }
}

TEST(KitGeomStl, BinaryLayout) {
    const Mesh m = sampleMesh();
    const auto d = writeStl(m, true, "stock");
    // An 80-byte header and a 4-byte count make 84. Each record is 50 bytes: twelve floats (normal
    // and three corners) and a 2-byte attribute. For the box's 12 triangles that is 684 bytes.
    ASSERT_EQ(d.size(), 84u + 50u * 12u);
    EXPECT_EQ(std::memcmp(d.data(), "stock", 5), 0);
    for (int i = 5; i < 80; ++i) EXPECT_EQ(d[i], 0) << i;
    EXPECT_EQ(u32At(d, 80), 12u);
    for (std::size_t t = 0; t < 12; ++t) {
        const std::size_t rec = 84 + 50 * t;
        EXPECT_EQ(d[rec + 48], 0);
        EXPECT_EQ(d[rec + 49], 0);
        float n[3];
        // Copied out rather than read through a float pointer, since records are not aligned: the
        // second one starts at 134, which is not a multiple of 4.
        std::memcpy(n, &d[rec], 12);
        EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0, 1e-6);
    }
}

TEST(KitGeomStl, AsciiLayout) {
    Mesh m;
    // The large x value forces exponent notation (1.5E+06) while 0.5 stays plain. The edges' cross
    // product is (0, 0, 750000), so the written normal 0 0 1 shows that it is normalised.
    m.vertices = {{0, 0, 0}, {1500000, 0, 0}, {0, 0.5, 0}};
    m.triangles = {{0, 1, 2}};
    const auto d = writeStl(m, false, "stock");
    const std::string text(d.begin(), d.end());
    EXPECT_EQ(text,
              "solid stock\n"
              "   facet normal 0 0 1\n"
              "      outer loop\n"
              "         vertex 0 0 0\n"
              "         vertex 1.5E+06 0 0\n"
              "         vertex 0 0.5 0\n"
              "      endloop\n"
              "   endfacet\n"
              "endsolid\n");
}

TEST(KitGeomStl, AutoReadsBinaryThatStartsWithSolid) {
    // The name fills the start of the binary header, so the data opens with the same word as an
    // ASCII file. Auto therefore cannot decide on that keyword alone.
    auto d = writeStl(sampleMesh(), true, "solid of a careless exporter");
    Mesh m;
    ASSERT_EQ(readStl(d, StlFormat::Auto, kWeldTolerance, m), GeomStatus::Ok);
    EXPECT_EQ(m.triangles.size(), 12u);
    EXPECT_EQ(m.vertices.size(), 8u);
}

TEST(KitGeomStl, AsciiAcceptsItsVariants) {
    // Covers leading blanks, mixed case, a CRLF line end, a name with spaces, a plus sign, an
    // exponent, a zero normal and a whole facet on one line. The two triangles lie at z = 0 and z
    // = 1, so welding cannot join them.
    const std::string text =
        "  SOLID  name with spaces\r\n"
        "facet normal 0 0 0 outer loop vertex 0 0 0 vertex +1 0 0 vertex 0 1e0 0 endloop endfacet\n"
        "Facet Normal 0 0 1\nOuter Loop\nVertex 0 0 1\nVertex 1 0 1\nVertex 0 1 1\nEndLoop\nEndFacet\n"
        "endsolid name\n";
    Mesh m;
    ASSERT_EQ(readStl(bytesOf(text), StlFormat::Ascii, kWeldTolerance, m), GeomStatus::Ok);
    EXPECT_EQ(m.triangles.size(), 2u);
}

// Bad data of every kind gives a status and no mesh.
TEST(KitGeomStl, BadCorpusGivesNoMesh) {
    const auto good = writeStl(sampleMesh(), true, "stock");
    auto truncated = good;
    // Keeps 5 of the 12 records while the header still announces 12.
    truncated.resize(84 + 50 * 5);
    auto hugeCount = good;
    putU32At(hugeCount, 80, 0xFFFFFFFFu);
    auto overCount = good;
    // One more than the 12 records present. This plausible count is reported as Truncated, whereas
    // the huge count above gives BadCount.
    putU32At(overCount, 80, 13);
    auto nanCoord = good;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Skips two records and the 12-byte normal of the third, then one float, so this hits the y of
    // that triangle's first corner.
    std::memcpy(&nanCoord[84 + 50 * 2 + 16], &nan, 4);
    auto infCoord = good;
    const float inf = std::numeric_limits<float>::infinity();
    std::memcpy(&infCoord[84 + 12], &inf, 4);
    const std::string facet = "facet normal 0 0 1 outer loop vertex 0 0 0 vertex 1 0 0 vertex 0 1 0 endloop endfacet\n";

    // The expected statuses draw fine lines. 1e300 fits a double but not a float and is BadNumber,
    // while 1e999 overflows even a double and is BadSyntax. Text that ends between facets is
    // Truncated, but a cut inside a facet is BadSyntax. The good binary fails as ASCII because its
    // header starts with "stock", not "solid".
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        StlFormat format;
        GeomStatus expected;
    } cases[] = {
        {"empty binary", {}, StlFormat::Binary, GeomStatus::Truncated},
        {"short header", std::vector<std::uint8_t>(40, 0), StlFormat::Binary, GeomStatus::Truncated},
        {"truncated records", truncated, StlFormat::Binary, GeomStatus::Truncated},
        {"huge count", hugeCount, StlFormat::Binary, GeomStatus::BadCount},
        {"count past the data", overCount, StlFormat::Binary, GeomStatus::Truncated},
        {"NaN coordinate", nanCoord, StlFormat::Binary, GeomStatus::BadNumber},
        {"infinite coordinate", infCoord, StlFormat::Auto, GeomStatus::BadNumber},
        {"empty ascii", {}, StlFormat::Ascii, GeomStatus::BadSyntax},
        {"no solid keyword", bytesOf("facet normal 0 0 1\n"), StlFormat::Ascii, GeomStatus::BadSyntax},
        {"no endsolid", bytesOf("solid x\n" + facet), StlFormat::Ascii, GeomStatus::Truncated},
        {"cut inside a facet", bytesOf("solid x\nfacet normal 0 0 1 outer loop vertex 0 0"), StlFormat::Ascii,
         GeomStatus::BadSyntax},
        {"two vertices", bytesOf("solid x\nfacet normal 0 0 1 outer loop vertex 0 0 0 vertex 1 0 0 endloop endfacet\nendsolid\n"),
         StlFormat::Ascii, GeomStatus::BadSyntax},
        {"nan vertex", bytesOf("solid x\nfacet normal 0 0 1 outer loop vertex nan 0 0 vertex 1 0 0 vertex 0 1 0 endloop endfacet\nendsolid\n"),
         StlFormat::Ascii, GeomStatus::BadNumber},
        {"inf vertex", bytesOf("solid x\nfacet normal 0 0 1 outer loop vertex inf 0 0 vertex 1 0 0 vertex 0 1 0 endloop endfacet\nendsolid\n"),
         StlFormat::Ascii, GeomStatus::BadNumber},
        {"beyond single precision", bytesOf("solid x\nfacet normal 0 0 1 outer loop vertex 1e300 0 0 vertex 1 0 0 vertex 0 1 0 endloop endfacet\nendsolid\n"),
         StlFormat::Ascii, GeomStatus::BadNumber},
        {"overflowing number", bytesOf("solid x\nfacet normal 0 0 1 outer loop vertex 1e999 0 0 vertex 1 0 0 vertex 0 1 0 endloop endfacet\nendsolid\n"),
         StlFormat::Ascii, GeomStatus::BadSyntax},
        {"comma decimal", bytesOf("solid x\nfacet normal 0 0 1 outer loop vertex 0,5 0 0 vertex 1 0 0 vertex 0 1 0 endloop endfacet\nendsolid\n"),
         StlFormat::Ascii, GeomStatus::BadSyntax},
        {"garbage word", bytesOf("solid x\n" + facet + "banana\nendsolid\n"), StlFormat::Ascii, GeomStatus::BadSyntax},
        {"binary read as ascii", good, StlFormat::Ascii, GeomStatus::BadSyntax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh m;
        m.vertices.push_back({1, 2, 3});  // must be cleared
        // The second read sits in the failure message, which gtest evaluates only when the
        // comparison fails, so m normally holds the result of a single read.
        EXPECT_EQ(readStl(c.data, c.format, kWeldTolerance, m), c.expected) << geomStatusText(readStl(c.data, c.format, kWeldTolerance, m));
        EXPECT_TRUE(m.vertices.empty());
        EXPECT_TRUE(m.triangles.empty());
    }
}

TEST(KitGeomStl, Files) {
    TempDir dir;
    const Mesh src = *makeFlatEndTool(20, 5, 0.1);
    ASSERT_EQ(writeStlFile(dir.file("t.stl"), src, true, "stock"), GeomStatus::Ok);
    Mesh back;
    ASSERT_EQ(readStlFile(dir.file("t.stl"), StlFormat::Binary, kWeldTolerance, back), GeomStatus::Ok);
    EXPECT_EQ(back.triangles.size(), src.triangles.size());
    // back still holds the mesh from the successful read, so the next check proves that a failed
    // open clears the output too.
    EXPECT_EQ(readStlFile(dir.file("missing.stl"), StlFormat::Binary, kWeldTolerance, back), GeomStatus::IoError);
    EXPECT_TRUE(back.empty());
    // The parent folders do not exist, and the writer is expected to report that rather than
    // create them.
    EXPECT_EQ(writeStlFile(dir.file("no/such/dir.stl"), src, true, "stock"), GeomStatus::IoError);
}

// --------------------------------------------------------- stored solids ---

namespace {

StoredSolid sampleStored() {
    StoredSolid s;
    s.solidKind = 1;
    s.flags = 0x5;
    s.mesh = *makeBullNoseTool(30, 6, 1.5, 0.05);
    // Values that only survive a bit-exact store.
    s.mesh.vertices[0] = {0.1, -0.0, 1.0 / 3.0};
    // The next double after 2 differs only in its last bit, so a detour through float or short
    // decimal text would lose it.
    s.mesh.vertices[1].x = std::nextafter(2.0, 3.0);
    for (std::size_t i = 0; i < s.mesh.triangles.size(); ++i) s.triangleColours.push_back(static_cast<std::uint32_t>(i % 3));
    // One section has a payload and one is empty, and the higher kind number comes first, so
    // neither zero length nor unsorted kinds may upset the store.
    s.extraSections.push_back({StoredSection::FirstForeign + 7, {1, 2, 3, 4, 5}});
    s.extraSections.push_back({StoredSection::FirstForeign, {}});
    return s;
}

}  // namespace

TEST(KitGeomStored, RoundTripIsExact) {
    const StoredSolid src = sampleStored();
    const auto data = writeStored(src);
    StoredSolid back;
    ASSERT_EQ(readStored(data, back), GeomStatus::Ok);
    EXPECT_TRUE(back == src);
    // Needed beside the equality check, because -0.0 == 0.0 and a lost sign would go unnoticed
    // there.
    EXPECT_EQ(std::signbit(back.mesh.vertices[0].y), true);
    // And again: the bytes are a function of the solid.
    EXPECT_EQ(writeStored(back), data);
    // Without optional parts.
    StoredSolid plain;
    plain.mesh = *makeBox(Aabb::of({0, 0, 0}, {1, 1, 1}));
    // back is reused while it still holds the full sample, so colours or foreign sections left
    // over from the earlier read would break the comparison with plain.
    ASSERT_EQ(readStored(writeStored(plain), back), GeomStatus::Ok);
    EXPECT_TRUE(back == plain);
    // Through a file.
    TempDir dir;
    ASSERT_EQ(writeStoredFile(dir.file("stock1.mw"), src), GeomStatus::Ok);
    ASSERT_EQ(readStoredFile(dir.file("stock1.mw"), back), GeomStatus::Ok);
    EXPECT_TRUE(back == src);
    EXPECT_EQ(readStoredFile(dir.file("stock2.mw"), back), GeomStatus::IoError);
}

// Every single changed byte and every truncation is refused (the checksums
// cover header, table and sections), and the output is left empty.
TEST(KitGeomStored, EveryCorruptionIsRefused) {
    StoredSolid small;
    small.mesh = *makeBox(Aabb::of({0, 0, 0}, {1, 1, 1}));
    small.triangleColours.assign(12, 9);
    small.extraSections.push_back({StoredSection::FirstForeign, {42}});
    const auto good = writeStored(small);
    for (std::size_t i = 0; i < good.size(); ++i) {
        auto bad = good;
        // XOR with a nonzero value changes the byte whatever it was, so no round of the loop tests
        // an intact file.
        bad[i] ^= 0x5A;
        StoredSolid out;
        // A preset value, so the zero expected below shows that readStored resets the output and
        // does not merely leave it untouched.
        out.solidKind = 77;
        ASSERT_NE(readStored(bad, out), GeomStatus::Ok) << "byte " << i;
        ASSERT_TRUE(out.mesh.empty());
        ASSERT_EQ(out.solidKind, 0u);
    }
    for (std::size_t n = 0; n < good.size(); ++n) {
        StoredSolid out;
        ASSERT_NE(readStored(std::span(good.data(), n), out), GeomStatus::Ok) << "length " << n;
    }
    auto longer = good;
    // Surplus data is refused as well: the file must have exactly the expected length.
    longer.push_back(0);
    StoredSolid out;
    EXPECT_EQ(readStored(longer, out), GeomStatus::BadCount);
    // Only five bytes long, yet expected as BadMagic, so the magic must be judged before the
    // header's length.
    EXPECT_EQ(readStored(bytesOf("MWXB\x06"), out), GeomStatus::BadMagic);
}

// A file whose checksums are right but whose counts are not (as a hostile
// writer could make) is refused before anything is allocated from the count.
TEST(KitGeomStored, CountsAreCheckedAgainstSizes) {
    StoredSolid s;
    s.mesh = *makeBox(Aabb::of({0, 0, 0}, {1, 1, 1}));
    auto d = writeStored(s);
    // Locate the Info section through the table and patch its counts.
    const std::uint32_t nSec = u32At(d, 12);
    // Zero can mean "not found" because offset 0 belongs to the file header, never to a section.
    std::size_t infoAt = 0, infoEntry = 0;
    for (std::uint32_t i = 0; i < nSec; ++i) {
        const std::size_t e = kStoredHeaderBytes + i * kSectionEntryBytes;
        if (u32At(d, e) == StoredSection::Info) {
            infoAt = static_cast<std::size_t>(u64At(d, e + 8));
            infoEntry = e;
        }
    }
    ASSERT_NE(infoAt, 0u);
    // Recomputes the checksums from the inside out. The section's checksum is stored in its table
    // entry, the table's at header offset 24, and the header's at 28 over the 28 bytes before it.
    // In another order an outer checksum would cover a stale inner one, and the read would fail
    // before reaching the counts.
    auto reseal = [&](std::vector<std::uint8_t>& x) {
        putU32At(x, infoEntry + 4, crc32(std::span(x.data() + infoAt, 24)));
        putU32At(x, 24, crc32(std::span(x.data() + kStoredHeaderBytes, nSec * kSectionEntryBytes)));
        putU32At(x, 28, crc32(std::span(x.data(), 28)));
    };
    // The box really has 8 vertices and 12 triangles. The cases try huge counts, then counts off
    // by one. The last writes the true values back and must succeed, which proves that the
    // patching and resealing are sound and that the refusals come from the counts.
    struct Case {
        std::uint64_t vertices, triangles;
        GeomStatus expected;
    } cases[] = {{0xFFFFFFFFFFull, 12, GeomStatus::BadCount},
                 {8, 0xFFFFFFFFull, GeomStatus::BadCount},
                 {9, 12, GeomStatus::BadCount},
                 {8, 11, GeomStatus::BadCount},
                 {8, 12, GeomStatus::Ok}};
    for (const Case& c : cases) {
        auto x = d;
        // Each count is 64 bits, written as two halves with the low one first. 0xFFFFFFFFFF
        // becomes 0xFFFFFFFF and then 0xFF.
        putU32At(x, infoAt + 8, static_cast<std::uint32_t>(c.vertices));
        putU32At(x, infoAt + 12, static_cast<std::uint32_t>(c.vertices >> 32));
        putU32At(x, infoAt + 16, static_cast<std::uint32_t>(c.triangles));
        putU32At(x, infoAt + 20, static_cast<std::uint32_t>(c.triangles >> 32));
        reseal(x);
        StoredSolid out;
        EXPECT_EQ(readStored(x, out), c.expected) << c.vertices << " " << c.triangles;
    }
    // A triangle index past the vertices.
    auto x = d;
    // Takes the third table entry to be the triangle section. The assertion after it stops the
    // test if the writer's section order changes, before unrelated bytes get patched.
    const std::size_t triEntry = kStoredHeaderBytes + 2 * kSectionEntryBytes;
    ASSERT_EQ(u32At(x, triEntry), StoredSection::Triangles);
    const std::size_t triAt = static_cast<std::size_t>(u64At(x, triEntry + 8));
    // With 8 vertices the valid indices are 0 to 7, so 8 is the smallest bad one. The section
    // checksum then covers 12 triangles of three 4-byte indices, 144 bytes.
    putU32At(x, triAt, 8);
    putU32At(x, triEntry + 4, crc32(std::span(x.data() + triAt, 12 * 12)));
    putU32At(x, 24, crc32(std::span(x.data() + kStoredHeaderBytes, nSec * kSectionEntryBytes)));
    putU32At(x, 28, crc32(std::span(x.data(), 28)));
    StoredSolid out;
    EXPECT_EQ(readStored(x, out), GeomStatus::BadCount);
    // Another layout version.
    auto v2 = d;
    // The version lies in the header, outside the table and sections, so only the header checksum
    // has to be redone.
    putU32At(v2, 4, 2);
    putU32At(v2, 28, crc32(std::span(v2.data(), 28)));
    EXPECT_EQ(readStored(v2, out), GeomStatus::BadVersion);
}

// The standard check value for CRC-32. The tests above seal their data with the same crc32 the
// format uses, so a consistent mistake in it would pass them; this fixed value catches it.
TEST(KitGeomStored, Crc32KnownValue) {
    const std::string s = "123456789";
    EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())), 0xCBF43926u);
}
