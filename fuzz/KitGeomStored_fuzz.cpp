// Fuzz target of the ".mw" stored-solid reader: a solid that is read must be
// valid and must write back to bytes that read as the same solid; a refused
// file must leave an empty result.
#include <cstdint>
#include <cstdlib>

#include "KitGeom.h"

using namespace kitgeom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StoredSolid s;
    const GeomStatus st = readStored({data, size}, s);
    if (st != GeomStatus::Ok) {
        if (!s.mesh.vertices.empty() || !s.mesh.triangles.empty() || !s.extraSections.empty()) std::abort();
        return 0;
    }
    if (!s.mesh.isValid()) std::abort();
    if (!s.triangleColours.empty() && s.triangleColours.size() != s.mesh.triangles.size()) std::abort();
    StoredSolid again;
    if (readStored(writeStored(s), again) != GeomStatus::Ok || !(again == s)) std::abort();
    return 0;
}
