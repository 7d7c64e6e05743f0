// Fuzz target of the stock STL input: the bytes as a file, read through the
// kit's STL reader in both variants with the engine's arguments, then the
// solid check the engine applies before it uses a loaded stock.
#include "Kit.h"
#include "KitGeomTypes.h"

#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ZemoKit;
    static const bool started = (MwSystemInitialise(), MwSystemStart(), true);
    (void)started;
    static const std::string name = "/tmp/view_stl_fuzz_" + std::to_string(::getpid()) + ".stl";
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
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
