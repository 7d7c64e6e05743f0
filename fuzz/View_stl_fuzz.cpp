// Fuzz target of the stock STL input: the bytes as a file, read through the
// kit's STL reader in both variants with the engine's arguments, then the
// solid check the engine applies before it uses a loaded stock.
#include "Kit.h"
#include "KitGeomTypes.h"
#include "support/MemFile.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ZemoKit;
    static const bool started = (MwSystemInitialise(), MwSystemStart(), true);
    (void)started;
    static fuzzfile::MemFile stored("view_stl");
    stored.assign(data, size);
    const std::string& name = stored.path();
    for (bool binary : {true, false}) {
        LtFile file = MwFileOpen(name, kMwFileRead);
        LtPrim p = LiMWUSolidCreateFromSTLFile(file, binary, 2, 0, 0.01, 1.0);
        MwFileClose(file);
        kitgeom::Mesh m;
        if (kitPrimitiveMesh(p, &m) == kLtStatusSuccess && !m.isValid()) __builtin_trap();
        MwPrimitiveDestroy(p);
    }
    if (kitLiveObjects(KitKind::Primitive) != 0) __builtin_trap();
    return 0;
}
