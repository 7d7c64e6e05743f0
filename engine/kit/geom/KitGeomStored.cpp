// KitGeomStored.cpp - the ".mw" stored-solid container: a versioned,
// little-endian file of checksummed sections (layout in KitGeomIo.h).
//
// Who calls it: the kit's save and restore calls for stocks and model files
// (operator requests and load time). Reading is outside input: the header,
// table and every section are checked against the data size and their
// checksums before anything is allocated from a count; a bad file gives a
// status and an empty result, never a crash. Writing then reading gives back
// exactly the same solid (doubles are stored bit for bit).
#include <cstring>

#include "KitGeomIo.h"

namespace kitgeom {

namespace {

// readStored compares these four bytes before it looks at anything else, so data that is empty or
// shorter than four bytes also ends as BadMagic, not Truncated.
constexpr std::uint8_t kMagic[4] = {'Z', 'G', 'M', 'W'};
// Two 32-bit fields and two 64-bit counts: 4 + 4 + 8 + 8 = 24. It has to change together with the
// puts in writeStored and the read offsets in readStored.
constexpr std::uint32_t kInfoBytes = 24;

// Shifting out the lowest byte first makes the result independent of the host's byte order:
// 0x01020304 is stored as 04 03 02 01.
void putU32(std::vector<std::uint8_t>& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<std::uint8_t>& o, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Stores the bit pattern, not a converted number, so -0 and the last mantissa bit survive the
// round trip.
void putF64(std::vector<std::uint8_t>& o, double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    putU64(o, u);
}
// Overwrites bytes that already exist and does no bounds check: at + 4 must not exceed o.size().
// writeStored uses it to fill the header and table space it set aside.
void setU32(std::vector<std::uint8_t>& o, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void setU64(std::vector<std::uint8_t>& o, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) o[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Each byte is widened to unsigned before the shift; a plain uint8_t would promote to int, and a
// top byte of 0x80 or more would run into the sign bit. The caller guarantees four readable bytes.
std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t getU64(const std::uint8_t* p) { return std::uint64_t{getU32(p)} | std::uint64_t{getU32(p + 4)} << 32; }
double getF64(const std::uint8_t* p) {
    const std::uint64_t u = getU64(p);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

// One decoded row of the section table. The offset counts from the start of the file, not from the
// end of the table.
struct Entry {
    std::uint32_t type, crc;
    std::uint64_t offset, size;
};

}  // namespace

// The inversion at entry and exit lets the result for one block be passed as the seed for the
// next, giving the same value as one run over both. Empty data returns the seed unchanged.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t seed) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Runs the eight single-bit steps ahead of time for each byte value, so the loop over
            // the data needs one lookup per byte.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = ~seed;
    for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

bool StoredSolid::operator==(const StoredSolid& o) const {
    if (solidKind != o.solidKind || flags != o.flags || triangleColours != o.triangleColours) return false;
    if (mesh.triangles != o.mesh.triangles || mesh.vertices.size() != o.mesh.vertices.size()) return false;
    // Bit-exact comparison (so NaN-free data compares by value, -0 differs from 0).
    if (!mesh.vertices.empty() &&
        std::memcmp(mesh.vertices.data(), o.mesh.vertices.data(), mesh.vertices.size() * sizeof(Vec3)) != 0)
        return false;
    // Extra sections are compared by position, so the same sections in a different order make two
    // solids unequal.
    if (extraSections.size() != o.extraSections.size()) return false;
    for (std::size_t i = 0; i < extraSections.size(); ++i)
        if (extraSections[i].type != o.extraSections[i].type || extraSections[i].bytes != o.extraSections[i].bytes)
            return false;
    return true;
}

// Builds all section bodies first, because the table in front of them needs their number, sizes
// and checksums. A mesh with 8 vertices and 12 triangles gives bodies of 24, 192 and 144 bytes,
// plus 48 if it has colours.
std::vector<std::uint8_t> writeStored(const StoredSolid& solid) {
    std::vector<StoredSection> secs;
    {
        StoredSection info{StoredSection::Info, {}};
        putU32(info.bytes, solid.solidKind);
        putU32(info.bytes, solid.flags);
        putU64(info.bytes, solid.mesh.vertices.size());
        putU64(info.bytes, solid.mesh.triangles.size());
        secs.push_back(std::move(info));
        StoredSection v{StoredSection::Vertices, {}};
        v.bytes.reserve(solid.mesh.vertices.size() * 24);
        for (const Vec3& p : solid.mesh.vertices) {
            putF64(v.bytes, p.x);
            putF64(v.bytes, p.y);
            putF64(v.bytes, p.z);
        }
        secs.push_back(std::move(v));
        StoredSection t{StoredSection::Triangles, {}};
        t.bytes.reserve(solid.mesh.triangles.size() * 12);
        for (const Triangle& tr : solid.mesh.triangles)
            for (std::uint32_t i : tr) putU32(t.bytes, i);
        secs.push_back(std::move(t));
        // Colours are left out unless there is exactly one per triangle, since readStored refuses
        // a colour section of any other size. writeStoredFile reports such a mismatch before it
        // gets here.
        if (!solid.triangleColours.empty() && solid.triangleColours.size() == solid.mesh.triangles.size()) {
            StoredSection c{StoredSection::TriangleColours, {}};
            for (std::uint32_t x : solid.triangleColours) putU32(c.bytes, x);
            secs.push_back(std::move(c));
        }
    }
    for (const StoredSection& s : solid.extraSections)
        if (s.type >= StoredSection::FirstForeign) secs.push_back(s);

    // Header and table space is reserved as zeros so that section offsets are final from the
    // start; the fields are patched in place afterwards.
    std::vector<std::uint8_t> out(kStoredHeaderBytes + secs.size() * kSectionEntryBytes, 0);
    std::memcpy(out.data(), kMagic, 4);
    setU32(out, 4, kStoredVersion);
    setU32(out, 8, kStoredHeaderBytes);
    setU32(out, 12, static_cast<std::uint32_t>(secs.size()));
    for (std::size_t i = 0; i < secs.size(); ++i) {
        const std::size_t e = kStoredHeaderBytes + i * kSectionEntryBytes;
        setU32(out, e, secs[i].type);
        setU32(out, e + 4, crc32(secs[i].bytes));
        // The current end of the buffer is where this body will begin, so the offset must be
        // recorded before the insert below.
        setU64(out, e + 8, out.size());
        setU64(out, e + 16, secs[i].bytes.size());
        out.insert(out.end(), secs[i].bytes.begin(), secs[i].bytes.end());
    }
    // The last three fields go in a fixed order: total size, table checksum, header checksum. The
    // header checksum covers bytes 0 to 27, which include the other two, so any later change to
    // them would make the file unreadable.
    setU64(out, 16, out.size());
    setU32(out, 24,
           crc32({out.data() + kStoredHeaderBytes, secs.size() * std::size_t{kSectionEntryBytes}}));
    setU32(out, 28, crc32({out.data(), 28}));
    return out;
}

// Parses into a local solid and moves it to out only at the end, so each early return leaves out
// empty. The checks run from the outside in: header, table, section bodies, then values.
GeomStatus readStored(std::span<const std::uint8_t> d, StoredSolid& out) {
    out = StoredSolid{};
    if (d.size() < 4 || std::memcmp(d.data(), kMagic, 4) != 0) return GeomStatus::BadMagic;
    if (d.size() < kStoredHeaderBytes) return GeomStatus::Truncated;
    // Checked before any other header field is used, so a damaged version or count is reported as
    // a bad checksum and not misread.
    if (getU32(d.data() + 28) != crc32(d.subspan(0, 28))) return GeomStatus::BadChecksum;
    const std::uint32_t version = getU32(d.data() + 4);
    if (version != kStoredVersion) return GeomStatus::BadVersion;
    const std::uint32_t headerBytes = getU32(d.data() + 8);
    const std::uint32_t nSec = getU32(d.data() + 12);
    const std::uint64_t fileSize = getU64(d.data() + 16);
    if (headerBytes != kStoredHeaderBytes) return GeomStatus::BadVersion;
    // Data shorter than the recorded size was cut off; extra bytes after the end are refused too.
    if (fileSize != d.size()) return fileSize > d.size() ? GeomStatus::Truncated : GeomStatus::BadCount;
    if (nSec > kMaxSections) return GeomStatus::BadCount;
    // Computed in 64 bits so that the product of count and entry size cannot wrap where size_t is
    // 32 bits.
    const std::uint64_t tableEnd = std::uint64_t{kStoredHeaderBytes} + std::uint64_t{nSec} * kSectionEntryBytes;
    if (tableEnd > d.size()) return GeomStatus::Truncated;
    const auto table = d.subspan(kStoredHeaderBytes, static_cast<std::size_t>(tableEnd - kStoredHeaderBytes));
    if (getU32(d.data() + 24) != crc32(table)) return GeomStatus::BadChecksum;

    std::vector<Entry> entries;
    for (std::uint32_t i = 0; i < nSec; ++i) {
        const std::uint8_t* e = table.data() + std::size_t{i} * kSectionEntryBytes;
        Entry en{getU32(e), getU32(e + 4), getU64(e + 8), getU64(e + 16)};
        // The offset is checked first so that the subtraction cannot wrap, and the size is
        // compared with what remains instead of adding the two. With 1000 bytes of data, offset
        // 900 and size 2^64 - 1, a sum would wrap to 899 and pass. An empty section may sit
        // exactly at the end.
        if (en.offset < tableEnd || en.offset > d.size() || en.size > d.size() - en.offset) return GeomStatus::BadCount;
        if (crc32(d.subspan(static_cast<std::size_t>(en.offset), static_cast<std::size_t>(en.size))) != en.crc)
            return GeomStatus::BadChecksum;
        entries.push_back(en);
    }
    auto bytesOf = [&](const Entry& e) {
        return d.subspan(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.size));
    };
    // These point into entries, so nothing may be added to that vector from here on.
    const Entry* info = nullptr;
    const Entry* verts = nullptr;
    const Entry* tris = nullptr;
    const Entry* cols = nullptr;
    StoredSolid s;
    for (const Entry& e : entries) {
        // Picks the pointer that this section type should fill; null means the type is not one of
        // the four known here.
        const Entry** slot = e.type == StoredSection::Info        ? &info
                             : e.type == StoredSection::Vertices  ? &verts
                             : e.type == StoredSection::Triangles ? &tris
                             : e.type == StoredSection::TriangleColours ? &cols
                                                                        : nullptr;
        if (slot) {
            if (*slot) return GeomStatus::BadSyntax;  // a section twice
            *slot = &e;
        } else if (e.type >= StoredSection::FirstForeign) {
            // Foreign sections are copied unread and keep their file order; unlike the known
            // types, one type may occur several times.
            auto b = bytesOf(e);
            s.extraSections.push_back({e.type, {b.begin(), b.end()}});
        }
        // Other unknown types below FirstForeign belong to later layouts of
        // this module: skipped.
    }
    if (!info || !verts || !tris) return GeomStatus::BadSyntax;
    if (info->size != kInfoBytes) return GeomStatus::BadCount;
    const std::uint8_t* ip = d.data() + info->offset;
    s.solidKind = getU32(ip);
    s.flags = getU32(ip + 4);
    const std::uint64_t nv = getU64(ip + 8), nt = getU64(ip + 16);
    // Counts against the section sizes before any allocation.
    if (nv > 0xFFFFFFFFull || nt > 0xFFFFFFFFull) return GeomStatus::BadCount;
    // With counts below 2^32 the products stay far inside 64 bits. An exact match ties each resize
    // below to bytes really present: 3 vertices need a section of 72 bytes.
    if (verts->size != nv * 24 || tris->size != nt * 12) return GeomStatus::BadCount;
    if (cols && cols->size != nt * 4) return GeomStatus::BadCount;

    s.mesh.vertices.resize(static_cast<std::size_t>(nv));
    const std::uint8_t* vp = d.data() + verts->offset;
    for (std::size_t i = 0; i < nv; ++i, vp += 24) {
        Vec3& v = s.mesh.vertices[i];
        v = {getF64(vp), getF64(vp + 8), getF64(vp + 16)};
        // A matching checksum only shows that the bytes are as written, so NaN and infinity are
        // still refused here.
        if (!isFinite(v)) return GeomStatus::BadNumber;
    }
    s.mesh.triangles.resize(static_cast<std::size_t>(nt));
    const std::uint8_t* tp = d.data() + tris->offset;
    for (std::size_t i = 0; i < nt; ++i, tp += 12) {
        Triangle& t = s.mesh.triangles[i];
        t = {getU32(tp), getU32(tp + 4), getU32(tp + 8)};
        // Later code indexes vertices without checking, as triOf does. With no vertices, any
        // triangle fails here.
        if (t[0] >= nv || t[1] >= nv || t[2] >= nv) return GeomStatus::BadCount;
    }
    if (cols) {
        s.triangleColours.resize(static_cast<std::size_t>(nt));
        const std::uint8_t* cp = d.data() + cols->offset;
        for (std::size_t i = 0; i < nt; ++i) s.triangleColours[i] = getU32(cp + 4 * i);
    }
    out = std::move(s);
    return GeomStatus::Ok;
}

// Stricter than writeStored: an invalid mesh or a wrong number of colours is refused before the
// file is touched.
GeomStatus writeStoredFile(const std::string& path, const StoredSolid& solid) {
    if (!solid.mesh.isValid()) return GeomStatus::BadArgument;
    if (!solid.triangleColours.empty() && solid.triangleColours.size() != solid.mesh.triangles.size())
        return GeomStatus::BadArgument;
    return writeWholeFile(path, writeStored(solid));
}

GeomStatus readStoredFile(const std::string& path, StoredSolid& out) {
    // Cleared before the file is read, so a failed read does not leave the caller with an earlier
    // solid.
    out = StoredSolid{};
    std::vector<std::uint8_t> data;
    const GeomStatus st = readWholeFile(path, data);
    if (st != GeomStatus::Ok) return st;
    return readStored(data, out);
}

}  // namespace kitgeom
