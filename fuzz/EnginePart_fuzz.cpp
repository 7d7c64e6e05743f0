// Fuzz target of the part-program database file: any bytes are parsed; a
// database that reads is handed to the in-memory manager, every value text it
// gives the engine must come back unchanged through a configuration line
// (no text may add or split a field), and every short shape becomes a
// profile and a revolved solid without fault.
#include "MWEngine.h"
#include "TarvoDatabase.h"
#include "TarvoManager.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void roundTrip(const std::string& key, const std::string& text) {
    ZemoGph::MachineConfiguration cfg("N");
    cfg.Add(key, text);
    ZemoGph::MachineConfiguration back(cfg.GetAsString());
    if (back.Count() != 1 || back.GetValue(key) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ZemoTrv::TarvoDatabase db;
    ZemoTrv::TarvoDatabaseError error;
    if (!ZemoTrv::parseTarvoDatabase(text, db, error)) {
        if (!db.tools.empty() || !db.operations.empty() || error.message.empty()) std::abort();
        return 0;
    }
    ZemoTrv::InMemoryTarvoManager m;
    for (auto& t : db.tools) {
        m.AddTool(t);
        roundTrip("CYL", t->GetCylValueForNodeCfg(false));
        roundTrip("CYL", t->GetCylValueForNodeCfg(true));
        roundTrip("CYL", t->GetHolderCylValueForNodeCfg());
        roundTrip("OFSZ+", t->GetZOffsetForNodeCfg(false));
        if (!t->Tollerance.empty()) roundTrip("TOLLERANCE", t->Tollerance);
        if (t->Shape && t->Shape->size() <= 64) {
            ZemoKit::LtProfile p = ZemoGph::MWEngine::CreateProfileFromTarvoShape(t->Shape.get(), false);
            ZemoKit::LtPrim s = ZemoKit::LiPrimitiveCreateRotatedSolid(p, {0, 0, 0}, {0, 0, -1}, 0.1, 2);
            ZemoKit::MwPrimitiveDestroy(s);
            ZemoKit::LiProfileDestroy(p);
        }
    }
    for (auto& h : db.heads) {
        m.AddHead(h);
        roundTrip("BOX", h->GetBoxValueForNodeCfg());
        roundTrip("CYL", h->GetCylValueForNodeCfg());
        roundTrip("OFSX+", h->GetPositionForNodeCfg());
        for (auto t = m.GetFirstToolOfHead(*h); t; t = m.GetNextToolOfHead(*h)) {
            roundTrip("OFSX+", m.GetActualToolOfHeadOffsetForNodeCfg(*h));
            roundTrip("ADD_ROT_X", m.GetActualToolOfHeadRotationForNodeCfg(*h));
        }
    }
    for (auto& d : db.devices) {
        roundTrip("OFSX+", d->Px);
        for (const auto& [name, value] : d->Variables) roundTrip("OFSX", d->GetVariableValue(name));
    }
    for (auto& op : db.operations) m.AddWorkPieceOperation(db.area, op.step, op.operation);
    std::size_t n = 0;
    for (auto op = m.GetFirstWorkPieceOperation(db.area, 1); op; op = m.GetNextWorkPieceOperation()) ++n;
    (void)n;
    return 0;
}
