// Fuzz target of the STL reader: any bytes, read as binary, ASCII and
// automatically detected, with and without welding, and welded as the kit's
// STL solid call welds an outside mesh (by its own scale). A mesh that is
// read must be valid, must survive a write and a read again with the same
// triangle count, and a failed read must leave no mesh; the scaled weld
// gives a valid mesh, closed whenever it says it closed it coarsely.
#include <cstdint>
#include <cstdlib>

#include "KitGeom.h"

using namespace kitgeom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    for (StlFormat f : {StlFormat::Binary, StlFormat::Ascii, StlFormat::Auto}) {
        for (double weld : {0.0, kWeldTolerance}) {
            Mesh m;
            const GeomStatus st = readStl(in, f, weld, m);
            if (st != GeomStatus::Ok) {
                if (!m.vertices.empty() || !m.triangles.empty()) std::abort();
                continue;
            }
            if (!m.isValid()) std::abort();
            if (weld == 0 && m.triangles.size() <= 20000) {
                bool coarse = false;
                const Mesh w = weldOutsideSoup(m.vertices, kWeldTolerance, &coarse);
                if (!w.isValid() || (coarse && !w.isClosed())) std::abort();
            }
            if (weld > 0 || m.triangles.size() > 2000) continue;
            // Round trip without welding: every triangle comes back.
            const auto bin = writeStl(m, true, "fuzz");
            Mesh again;
            if (readStl(bin, StlFormat::Binary, 0, again) != GeomStatus::Ok) std::abort();
            if (again.triangles.size() != m.triangles.size()) std::abort();
        }
    }
    return 0;
}
