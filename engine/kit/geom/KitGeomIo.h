// KitGeomIo.h - file formats of the geometry core: STL meshes (ASCII and
// binary, read and write) and the ".mw" stored-solid container.
//
// Who calls it: the kit's system layer when the engine loads model geometry,
// saves or restores stocks, and writes stock STL files (load time and operator
// requests; never per cycle).
// It must never trust a file: every count is checked against the data size
// before anything is allocated, every number is checked finite, and malformed
// input gives a status and no mesh - never a crash, an exception or a hang.
//
// ".mw" container, layout version 1, all integers little-endian:
//
//   offset size  field
//   0      4     magic "ZGMW"
//   4      4     layout version (1)
//   8      4     header size in bytes (32)
//   12     4     section count n (at most kMaxSections)
//   16     8     total file size in bytes
//   24     4     CRC-32 of the section table
//   28     4     CRC-32 of bytes 0..27
//   32     24*n  section table, one entry per section (below)
//
// Each section table entry (kSectionEntryBytes = 24):
//   0  u32 type     (StoredSection::Type; unknown types are kept, not read)
//   4  u32 crc32    of the section's bytes
//   8  u64 offset   from the file start, >= end of the table
//   16 u64 size     in bytes; offset + size <= file size
//
// Sections of a solid: Info (u32 solid kind, u32 flags, u64 vertex count,
// u64 triangle count), Vertices (3 f64 per vertex, bit exact), Triangles
// (3 u32 per triangle), and optionally TriangleColours (u32 per triangle).
// Other components (the stock's field) add sections of their own types.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KitGeomTypes.h"

namespace kitgeom {

// ------------------------------------------------------------------ STL -----

enum class StlFormat : std::uint8_t { Ascii, Binary, Auto };

// Most triangles one STL file may hold (a larger announced count is refused
// before allocation; about 2.5 GB of binary data).
inline constexpr std::uint64_t kMaxStlTriangles = 50'000'000;

// Reads STL from memory. Binary: an 80-byte header, a u32 count, 50 bytes per
// triangle; the count must fit the data (84 + 50 * count <= size; trailing
// bytes are ignored). ASCII: "solid", facets of "facet normal", "outer loop",
// three "vertex x y z", "endloop", "endfacet", then "endsolid" (keywords in
// any case, numbers in C form). Auto: binary when the size matches the count,
// else ASCII. The points are welded within weldTol (<= 0: no welding, every
// triangle keeps its own three vertices); triangles that collapse are dropped.
// On any error `out` is left empty.
GeomStatus readStl(std::span<const std::uint8_t> data, StlFormat format, double weldTol, Mesh& out);
GeomStatus readStlFile(const std::string& path, StlFormat format, double weldTol, Mesh& out);

// Writes STL: binary with the solid name in the 80-byte header padded with
// zero bytes, the count and one 50-byte record per triangle (unit normal and
// three corners as 32-bit floats, attribute 0); ASCII as "solid <name>",
// facets indented by 3, 6 and 9 blanks with numbers in the "%G" form (always
// "." as decimal point), and "endsolid".
std::vector<std::uint8_t> writeStl(const Mesh& mesh, bool binary, std::string_view solidName);
GeomStatus writeStlFile(const std::string& path, const Mesh& mesh, bool binary, std::string_view solidName);

// --------------------------------------------------------- stored solids ----

inline constexpr std::uint32_t kStoredVersion = 1;
inline constexpr std::uint32_t kStoredHeaderBytes = 32;
inline constexpr std::uint32_t kSectionEntryBytes = 24;
inline constexpr std::uint32_t kMaxSections = 64;

// One section of the container, as raw bytes (kept through a read/write
// round trip when this module does not know its type).
struct StoredSection {
    enum Type : std::uint32_t {
        Info = 1,
        Vertices = 2,
        Triangles = 3,
        TriangleColours = 4,
        FirstForeign = 0x100,  // types from here are other components' (e.g. the stock field)
    };
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
};

struct StoredSolid {
    std::uint32_t solidKind = 0;  // the kit's kind (1 stock, 2 fixture, 4 tool, ...)
    std::uint32_t flags = 0;
    Mesh mesh;
    std::vector<std::uint32_t> triangleColours;  // empty or one per triangle (else not written)
    std::vector<StoredSection> extraSections;    // types >= FirstForeign (others not written), in file order

    bool operator==(const StoredSolid& o) const;
};

std::vector<std::uint8_t> writeStored(const StoredSolid& solid);
// Reads a container; every section offset, size and count is checked against
// the data before allocation; checksums verified. On error `out` is reset.
GeomStatus readStored(std::span<const std::uint8_t> data, StoredSolid& out);
GeomStatus writeStoredFile(const std::string& path, const StoredSolid& solid);
GeomStatus readStoredFile(const std::string& path, StoredSolid& out);

// Whole file into memory; IoError when it cannot be opened or read; a file
// larger than maxBytes gives BadCount.
GeomStatus readWholeFile(const std::string& path, std::vector<std::uint8_t>& out,
                         std::uint64_t maxBytes = (std::uint64_t{4} << 30));
GeomStatus writeWholeFile(const std::string& path, std::span<const std::uint8_t> data);

// CRC-32 (IEEE 802.3, reflected, as zlib).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t seed = 0);

}  // namespace kitgeom
