// The board protocol's accessors over the simulated board (see
// BoardProtocolHw.h). Called for every mailbox word; never holds the board
// lock across two accesses.
#include "BoardProtocolHw.h"

#include "Hardware.h"
#include "MailboxModel.h"
#include "Win32.h"

namespace Hw {
namespace {

// Lets the board protocol run on the simulated board in two ways. HwWindow::access() hands out a
// table of small callbacks that add the window's physical base and use the ordinary board
// accessors, while NodeRamWords goes straight to a node's RAM inside the mailbox model, under the
// board lock.
u32 base(void* ctx) { return static_cast<const HwWindow*>(ctx)->windowPhys; }
u8 rd8(void* ctx, u32 off) { return read8(base(ctx) + off); }
u16 rd16(void* ctx, u32 off) { return read16(base(ctx) + off); }
void wr8(void* ctx, u32 off, u8 v) { write8(base(ctx) + off, v); }
void wr16(void* ctx, u32 off, u16 v) { write16(base(ctx) + off, v); }
u32 tick(void*) { return Win::tickCount(); }
bool stopped(void* ctx) {
    const auto* s = static_cast<const HwWindow*>(ctx)->stop;
    return s != nullptr && s->load() != 0;
}

}  // namespace

Board::WindowAccess HwWindow::access() const {
    // The table keeps a pointer to this object as its context, so the HwWindow must outlive every
    // copy of the table. The callbacks cast it back to const and change nothing in it.
    return Board::WindowAccess{const_cast<HwWindow*>(this), rd8, rd16, wr8, wr16, tick, stopped};
}

bool NodeRamWords::read(u32 offset, u16* value) {
    bool ok = false;
    *value = 0;
    // The limit leaves room for the high byte at offset + 1.
    if (node_ >= kFpgaModelNodes || offset > kNodeRamBytes - 2) return false;
    withMailboxModel([&](MailboxModel& m) {
        const FpgaNode& n = m.nodes[node_];
        if (!n.present) return;
        *value = static_cast<u16>(n.ram[offset] | (n.ram[offset + 1] << 8));
        // Set only inside the callback, so a missing board or an absent node both give false with
        // *value 0.
        ok = true;
    });
    return ok;
}

bool NodeRamWords::write(u32 offset, u16 value) {
    bool ok = false;
    if (node_ >= kFpgaModelNodes || offset > kNodeRamBytes - 2) return false;
    withMailboxModel([&](MailboxModel& m) {
        FpgaNode& n = m.nodes[node_];
        if (!n.present) return;
        n.ram[offset] = static_cast<u8>(value);
        n.ram[offset + 1] = static_cast<u8>(value >> 8);
        ok = true;
    });
    return ok;
}

u32 NodeRamWords::tickMs() { return Win::tickCount(); }

}  // namespace Hw
