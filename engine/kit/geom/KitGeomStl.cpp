// KitGeomStl.cpp - STL reading (binary and ASCII, with welding) and writing,
// plus the whole-file helpers of the geometry core.
//
// Who calls it: the kit's STL calls (model geometry at load time, stock files
// on operator request). Input is outside data: the binary count is checked
// against the data size before anything is allocated, the ASCII parser never
// reads past the buffer, every number must be finite, and any error leaves
// the output mesh empty.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "KitGeomBuild.h"
#include "KitGeomIo.h"

namespace kitgeom {

namespace {

constexpr std::size_t kBinHeader = 84;
// One record is 12 bytes of normal, 36 bytes of corners and 2 attribute bytes.
constexpr std::size_t kBinRecord = 50;
// The ASCII reader parses doubles, so it needs this bound to refuse numbers that the binary form
// could not have carried.
constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

// Assembles the value byte by byte, least significant first, so neither the host's byte order nor
// the alignment of p matters: bytes 2, 1, 0, 0 give 258. The caller must have four readable bytes
// at p.
std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
// Copies the bit pattern instead of converting the number, so NaN and infinity can come out and
// the caller has to test for them.
float getF32(const std::uint8_t* p) {
    const std::uint32_t u = getU32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putF32(std::vector<std::uint8_t>& out, float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    putU32(out, u);
}

// Exact test, unlike the "at least" test of checkBinaryHeader: 12 triangles need 84 + 12 * 50 =
// 684 bytes, and 685 is no match. The 64-bit product cannot overflow for any u32 count.
bool binarySizeMatches(std::span<const std::uint8_t> d) {
    if (d.size() < kBinHeader) return false;
    const std::uint64_t n = getU32(d.data() + 80);
    return kBinHeader + n * kBinRecord == d.size();
}

// Builds the mesh from binary records as they arrive (whole buffer or file
// chunks), welding on the fly so no intermediate soup is kept.
class BinaryBuilder {
public:
    // Reserves room for the announced count up front, so the count must have passed
    // checkBinaryHeader before a builder is made.
    BinaryBuilder(std::uint64_t count, double weldTol)
        : welder_(weldTol, static_cast<std::size_t>(count) * 3), weld_(weldTol > 0) {
        tris_.reserve(static_cast<std::size_t>(count));
    }
    // Records of kBinRecord bytes each.
    GeomStatus records(const std::uint8_t* p, std::size_t n) {
        for (std::size_t r = 0; r < n; ++r, p += kBinRecord) {
            Triangle t;
            for (int k = 0; k < 3; ++k) {
                // Skips the record's stored normal (bytes 0..11); corner k starts at byte 12 + 12
                // * k, so the last one ends at byte 47 and the attribute bytes 48 and 49 are never
                // looked at.
                const std::uint8_t* q = p + 12 + 12 * k;
                const Vec3 v{getF32(q), getF32(q + 4), getF32(q + 8)};
                // Tested before the welder sees the point, so a NaN or infinite coordinate never
                // takes part in welding.
                if (!isFinite(v)) return GeomStatus::BadNumber;
                t[k] = welder_.add(v);
            }
            // Welding can give two corners the same index: {4, 7, 7} has no area left and is
            // dropped. Without welding every record is kept, so the triangle count equals the
            // file's count.
            if (!weld_ || (t[0] != t[1] && t[1] != t[2] && t[0] != t[2])) tris_.push_back(t);
            else dropped_ = true;
        }
        return GeomStatus::Ok;
    }
    // Moves the collected data out, so it is the last call on a builder. The corners of a dropped
    // triangle were already added to the welder and may now belong to no triangle, hence the
    // compaction in that case only.
    void finish(Mesh& out) {
        out.vertices = welder_.takeKept();
        out.triangles = std::move(tris_);
        if (dropped_) compactVertices(out);
    }

private:
    Welder welder_;
    bool weld_;
    bool dropped_ = false;
    std::vector<Triangle> tris_;
};

// The size test comes first because the count is read from bytes 80..83 of the header. Data longer
// than the count needs is accepted: count 3 needs 234 bytes, and 240 pass as well.
GeomStatus checkBinaryHeader(std::uint64_t size, const std::uint8_t* header, std::uint64_t& count) {
    if (size < kBinHeader) return GeomStatus::Truncated;
    count = getU32(header + 80);
    if (count > kMaxStlTriangles) return GeomStatus::BadCount;
    if (kBinHeader + count * kBinRecord > size) return GeomStatus::Truncated;
    return GeomStatus::Ok;
}

// Cursor over ASCII STL text; every read is bounded by the end of the data.
class Lexer {
public:
    // Keeps only pointers into d, so the data must outlive the lexer and every word it returned.
    explicit Lexer(std::span<const std::uint8_t> d)
        : p_(reinterpret_cast<const char*>(d.data())), end_(p_ + d.size()) {}

    // Skips white space first, so trailing blanks or newlines count as the end. It consumes
    // nothing else.
    bool atEnd() {
        skipSpace();
        return p_ == end_;
    }
    // The next word (up to white space); empty at the end.
    std::string_view word() {
        skipSpace();
        const char* s = p_;
        while (p_ != end_ && !isSpace(*p_)) ++p_;
        return {s, static_cast<std::size_t>(p_ - s)};
    }
    // Compares without regard to ASCII case; kw itself must be lower case, as only the file's word
    // is folded. The word is consumed even when it does not match, so a caller cannot try a second
    // keyword on it.
    bool keyword(const char* kw) {
        std::string_view w = word();
        const std::size_t n = std::strlen(kw);
        if (w.size() != n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            char c = w[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kw[i]) return false;
        }
        return true;
    }
    // A number in C form; false when the word is not one (NaN/inf are refused
    // by the caller's finiteness check).
    bool number(double& v) {
        std::string_view w = word();
        if (w.empty()) return false;
        const char* b = w.data();
        if (*b == '+') ++b;  // from_chars does not take a leading plus
        // from_chars ignores the process locale, so "." is the decimal point everywhere. The whole
        // word has to be used up: "1.5x" stops at the x and is refused. A number outside the range
        // of double is refused here too.
        auto r = std::from_chars(b, w.data() + w.size(), v);
        return r.ec == std::errc() && r.ptr == w.data() + w.size();
    }
    // Stops on the newline without consuming it; the next read skips it as white space.
    void skipLine() {
        while (p_ != end_ && *p_ != '\n') ++p_;
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
    void skipSpace() {
        while (p_ != end_ && isSpace(*p_)) ++p_;
    }
    const char* p_;
    const char* end_;
};

// Appends three points per facet to soup, which the caller passes in empty. On an error soup keeps
// the points read so far, and readStl returns before using them.
GeomStatus readAscii(std::span<const std::uint8_t> d, std::vector<Vec3>& soup) {
    Lexer lx(d);
    if (!lx.keyword("solid")) return GeomStatus::BadSyntax;
    // The name is free text and could contain words such as "facet", so it must not reach the
    // keyword parser.
    lx.skipLine();  // the solid's name, possibly empty
    for (;;) {
        if (lx.atEnd()) return GeomStatus::Truncated;  // no "endsolid"
        std::string_view w = lx.word();
        std::string lower(w);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Reading ends here, so a name after "endsolid" or any further text is ignored. A solid
        // without facets is accepted and yields no points.
        if (lower == "endsolid") return GeomStatus::Ok;
        if (lower != "facet") return GeomStatus::BadSyntax;
        if (!lx.keyword("normal")) return GeomStatus::BadSyntax;
        // The normal must parse as three numbers to keep the syntax in step, but its values are
        // not used.
        double n[3];
        for (double& x : n)
            if (!lx.number(x)) return GeomStatus::BadSyntax;
        if (!lx.keyword("outer") || !lx.keyword("loop")) return GeomStatus::BadSyntax;
        for (int k = 0; k < 3; ++k) {
            if (!lx.keyword("vertex")) return GeomStatus::BadSyntax;
            Vec3 v;
            if (!lx.number(v.x) || !lx.number(v.y) || !lx.number(v.z)) return GeomStatus::BadSyntax;
            // STL is single precision: a value no float can hold is refused too.
            if (!isFinite(v) || std::fabs(v.x) > kFloatMax || std::fabs(v.y) > kFloatMax ||
                std::fabs(v.z) > kFloatMax)
                return GeomStatus::BadNumber;
            soup.push_back(v);
        }
        if (!lx.keyword("endloop") || !lx.keyword("endfacet")) return GeomStatus::BadSyntax;
        // The text announces no count, so the limit is applied as the facets arrive.
        if (soup.size() / 3 > kMaxStlTriangles) return GeomStatus::BadCount;
    }
}

// Looks only at the first five characters after leading blanks. A binary header may also begin
// with "solid", so callers test the size match first.
bool looksAscii(std::span<const std::uint8_t> d) {
    std::size_t i = 0;
    while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
    static const char kSolid[] = "solid";
    // i never exceeds d.size(), so the subtraction cannot wrap, and d[i + k] below stays inside
    // the data.
    if (d.size() - i < 5) return false;
    for (int k = 0; k < 5; ++k) {
        char c = static_cast<char>(d[i + k]);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSolid[k]) return false;
    }
    return true;
}

// "%G" of a double in the C form whatever the process locale: the shortest
// of fixed and exponent form at 6 significant digits, upper-case exponent.
void appendG(std::string& s, double v) {
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    for (char* c = buf; c != r.ptr; ++c)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    s.append(buf, r.ptr);
}

// Closes the file on every early return of the functions below.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

GeomStatus readStl(std::span<const std::uint8_t> data, StlFormat format, double weldTol, Mesh& out) {
    out = Mesh{};
    bool binary = format == StlFormat::Binary;
    // An exact size match wins over the word "solid". Data that is neither goes to the binary
    // path, so an empty buffer is reported as Truncated rather than BadSyntax.
    if (format == StlFormat::Auto) binary = binarySizeMatches(data) || !looksAscii(data);
    if (binary) {
        std::uint64_t n = 0;
        // data.data() is read only once the size test has passed, so a short buffer is fine here.
        const GeomStatus st = checkBinaryHeader(data.size(), data.data(), n);
        if (st != GeomStatus::Ok) return st;
        BinaryBuilder b(n, weldTol);
        const GeomStatus rs = b.records(data.data() + kBinHeader, static_cast<std::size_t>(n));
        if (rs != GeomStatus::Ok) return rs;
        // out is filled only after all records were accepted; any earlier return leaves the empty
        // mesh set at the top.
        b.finish(out);
        return GeomStatus::Ok;
    }
    std::vector<Vec3> soup;
    const GeomStatus st = readAscii(data, soup);
    if (st != GeomStatus::Ok) return st;
    if (weldTol > 0) {
        out = weldSoup(soup, weldTol);
    } else {
        out.vertices = std::move(soup);
        out.triangles.reserve(out.vertices.size() / 3);
        // Each run of three points becomes one triangle, so point 3 * t + k is corner k of
        // triangle t.
        for (std::uint32_t i = 0; i + 2 < out.vertices.size(); i += 3) out.triangles.push_back({i, i + 1, i + 2});
    }
    return GeomStatus::Ok;
}

GeomStatus readStlFile(const std::string& path, StlFormat format, double weldTol, Mesh& out) {
    out = Mesh{};
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return GeomStatus::IoError;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return GeomStatus::IoError;
    const long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return GeomStatus::IoError;
    std::uint8_t header[kBinHeader] = {};
    // Fewer than 84 bytes is not an error yet: a very short ASCII file is legal and may still be
    // chosen below.
    const std::size_t got = std::fread(header, 1, kBinHeader, f.get());
    const std::span<const std::uint8_t> head(header, got);
    bool binary = format == StlFormat::Binary;
    if (format == StlFormat::Auto) {
        // The same test as binarySizeMatches, but against the file's size, as only the header is
        // in memory.
        const bool sizeMatches = got == kBinHeader && kBinHeader + std::uint64_t{getU32(header + 80)} * kBinRecord ==
                                                          static_cast<std::uint64_t>(size);
        binary = sizeMatches || !looksAscii(head);
    }
    if (!binary) {
        // Text files are small: read whole and parse with bounds checks.
        std::vector<std::uint8_t> data;
        const GeomStatus st = readWholeFile(path, data);
        if (st != GeomStatus::Ok) return st;
        return readStl(data, StlFormat::Ascii, weldTol, out);
    }
    std::uint64_t n = 0;
    // With a short header, got stands in for the size, which makes the check answer Truncated
    // instead of using a count that was not fully read.
    const GeomStatus st = checkBinaryHeader(got < kBinHeader ? got : static_cast<std::uint64_t>(size), header, n);
    if (st != GeomStatus::Ok) return st;
    // Stream the records through one small buffer.
    BinaryBuilder b(n, weldTol);
    // A buffer of 16384 * 50 = 819200 bytes. A file of 40000 triangles is read in runs of 16384,
    // 16384 and 7232.
    constexpr std::size_t kChunkRecords = 16384;
    std::vector<std::uint8_t> buf(kChunkRecords * kBinRecord);
    for (std::uint64_t done = 0; done < n;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkRecords, n - done));
        // The size was checked earlier, but the read itself can still come up short, for instance
        // when it fails midway.
        if (std::fread(buf.data(), kBinRecord, want, f.get()) != want) return GeomStatus::Truncated;
        const GeomStatus rs = b.records(buf.data(), want);
        if (rs != GeomStatus::Ok) return rs;
        done += want;
    }
    b.finish(out);
    return GeomStatus::Ok;
}

// Indexes mesh.vertices without a range check, so every triangle index must be valid on entry.
std::vector<std::uint8_t> writeStl(const Mesh& mesh, bool binary, std::string_view solidName) {
    std::vector<std::uint8_t> out;
    if (binary) {
        out.reserve(kBinHeader + mesh.triangles.size() * kBinRecord);
        out.assign(80, 0);
        // A name longer than 80 bytes is cut; a shorter one leaves the zero bytes behind it.
        std::memcpy(out.data(), solidName.data(), std::min<std::size_t>(solidName.size(), 80));
        putU32(out, static_cast<std::uint32_t>(mesh.triangles.size()));
        for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
            // The normal is computed from the mesh, so one stored in a file that was read earlier
            // does not survive a round trip.
            const Vec3 n = mesh.triangleNormal(t);
            putF32(out, static_cast<float>(n.x));
            putF32(out, static_cast<float>(n.y));
            putF32(out, static_cast<float>(n.z));
            for (std::uint32_t i : mesh.triangles[t]) {
                const Vec3& v = mesh.vertices[i];
                putF32(out, static_cast<float>(v.x));
                putF32(out, static_cast<float>(v.y));
                putF32(out, static_cast<float>(v.z));
            }
            // The two attribute bytes complete the 50-byte record; without them every later record
            // would be read out of step.
            out.push_back(0);
            out.push_back(0);
        }
        return out;
    }
    std::string s = "solid ";
    s.append(solidName);
    s += '\n';
    // Ends the line itself, so it serves both the "facet normal" and the "vertex" lines. The text
    // keeps six significant digits, fewer than the binary form can hold.
    auto vec = [&](const Vec3& v) {
        // Single precision, as the binary variant.
        appendG(s, static_cast<float>(v.x));
        s += ' ';
        appendG(s, static_cast<float>(v.y));
        s += ' ';
        appendG(s, static_cast<float>(v.z));
        s += '\n';
    };
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        s += "   facet normal ";
        vec(mesh.triangleNormal(t));
        s += "      outer loop\n";
        for (std::uint32_t i : mesh.triangles[t]) {
            s += "         vertex ";
            vec(mesh.vertices[i]);
        }
        s += "      endloop\n   endfacet\n";
    }
    s += "endsolid\n";
    out.assign(s.begin(), s.end());
    return out;
}

GeomStatus writeStlFile(const std::string& path, const Mesh& mesh, bool binary, std::string_view solidName) {
    // Checked before the file is opened, so an invalid mesh does not overwrite an existing file.
    if (!mesh.isValid()) return GeomStatus::BadArgument;
    return writeWholeFile(path, writeStl(mesh, binary, solidName));
}

GeomStatus readWholeFile(const std::string& path, std::vector<std::uint8_t>& out, std::uint64_t maxBytes) {
    out.clear();
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return GeomStatus::IoError;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return GeomStatus::IoError;
    const long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return GeomStatus::IoError;
    // Must come before the resize, so that an oversized file costs no memory.
    if (static_cast<std::uint64_t>(size) > maxBytes) return GeomStatus::BadCount;
    out.resize(static_cast<std::size_t>(size));
    if (size > 0 && std::fread(out.data(), 1, out.size(), f.get()) != out.size()) {
        // A partial read is thrown away, so out holds either the whole file or nothing.
        out.clear();
        return GeomStatus::IoError;
    }
    return GeomStatus::Ok;
}

// Opening with "wb" empties an existing file at once, so a later failure leaves it truncated or
// partly written.
GeomStatus writeWholeFile(const std::string& path, std::span<const std::uint8_t> data) {
    FilePtr f(std::fopen(path.c_str(), "wb"));
    if (!f) return GeomStatus::IoError;
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size()) return GeomStatus::IoError;
    // Buffered data may reach the disk only on closing, so a full disk can show up here first.
    // release() hands over the handle so that it is not closed a second time.
    if (std::fclose(f.release()) != 0) return GeomStatus::IoError;
    return GeomStatus::Ok;
}

}  // namespace kitgeom
