// Fuzz target of the stock ".mw" input: the bytes as a stored-solid file,
// restored through the kit as the engine's stock loading does; a restored
// solid must be valid and must save and restore again.
#include "Kit.h"
#include "KitGeomTypes.h"
#include "support/MemFile.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ZemoKit;
    static const bool started = (MwSystemInitialise(), MwSystemStart(), true);
    (void)started;
    static fuzzfile::MemFile stored("view_mw");
    stored.assign(data, size);
    const std::string& name = stored.path();
    LtFile file = MwFileOpen(name, kMwFileRead);
    LtPrim p = LiPrimitiveSolidRestore(file);
    MwFileClose(file);
    if (p) {
        kitgeom::Mesh m;
        if (kitPrimitiveMesh(p, &m) != kLtStatusSuccess || !m.isValid()) __builtin_trap();
        LtSession s = LiSessionCreate(1);
        LtSessionPrim sp = LiSessionAddPrim(s, p);
        LtFile out = MwFileOpen(name, kMwFileWrite);
        LiSessionPrimSave(sp, out);
        MwFileClose(out);
        LtFile again = MwFileOpen(name, kMwFileRead);
        LtPrim q = LiPrimitiveSolidRestore(again);
        MwFileClose(again);
        if (!q) __builtin_trap();
        MwPrimitiveDestroy(q);
        LiSessionDestroy(s);
        MwPrimitiveDestroy(p);
    }
    if (kitLiveObjects(KitKind::Primitive) != 0) __builtin_trap();
    return 0;
}
