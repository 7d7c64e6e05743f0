// Fuzz target: the stock's stored field section and the ".mw" container
// around it. A field that decodes must encode to the same bytes, and its
// surface must be closed, plain and compact alike, with one volume.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <span>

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
        }
    }
    kitstock::Stock r;
    (void)kitstock::Stock::restore(in, r, kCap);
    return 0;
}
