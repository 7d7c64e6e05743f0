// Fuzz target: the stock's stored field section and the ".mw" container
// around it. A field that decodes must encode to the same bytes, and its
// surface must be closed, plain, compact and drawn chunk by chunk alike,
// with one volume.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <span>

#include "KitGeomBuild.h"
#include "KitStock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    constexpr std::uint64_t kCap = std::uint64_t{16} << 20;
    kitstock::Stock s;
    if (kitstock::Stock::decodeField(in, s, kCap) == kitstock::StockStatus::Ok) {
        const std::vector<std::uint8_t> again = s.encodeField();
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
        if (s.field().grid().brickCount() <= 512) {
            const kitstock::ExportMesh em = s.exportMesh();
            if (!em.mesh.empty() && !em.mesh.isClosed()) std::abort();
            const kitstock::ExportMesh cm = s.compactMesh();
            if (cm.mesh.empty() != em.mesh.empty()) std::abort();
            if (!cm.mesh.empty() && (!cm.mesh.isClosed() || !cm.mesh.isConsistent())) std::abort();
            const double v = em.mesh.volume();
            if (std::fabs(cm.mesh.volume() - v) > 1e-5 * em.mesh.area() * s.cellMm() + 1e-6 * (std::fabs(v) + 1)) std::abort();
            // The drawn surface, chunk by chunk: welded where chunks meet it is
            // closed and consistent (no crack, no T-junction) with the same volume.
            const kitstock::SurfacePatch chunked = s.chunkedMesh();
            std::vector<kitgeom::Vec3> soup;
            for (const kitgeom::Triangle& t : chunked.mesh.triangles)
                for (std::uint32_t i : t) soup.push_back(chunked.mesh.vertices[i]);
            const kitgeom::Mesh w = kitgeom::weldSoup(soup, 0.25 * s.vertexGap());
            if (chunked.mesh.empty() != em.mesh.empty()) std::abort();
            if (!w.empty() && (!w.isClosed() || !w.isConsistent())) std::abort();
            if (std::fabs(chunked.mesh.volume() - v) > 1e-5 * em.mesh.area() * s.cellMm() + 1e-6 * (std::fabs(v) + 1))
                std::abort();
        }
    }
    kitstock::Stock r;
    (void)kitstock::Stock::restore(in, r, kCap);
    return 0;
}
