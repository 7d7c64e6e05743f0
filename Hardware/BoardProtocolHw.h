// The board protocol's accessors over the simulated board of this namespace:
// the window seen from the PC (every access through the window accessor, so
// the register model, the trace and the board lock apply) and the mailbox of
// an optical node seen from the CN's side of the link (the node's RAM itself,
// one word per board-lock hold).
//
// Callers: the library's dual-port and optical-fibre transports, the CN
// stand-in's board link, the tests and benchmarks.
// Never: reach the window other than through Hardware.h.
#pragma once

#include "BoardProtocol.h"

#include <atomic>

namespace Hw {

// The window at physical base `windowPhys` (the base the memory-key device
// gives, normally kWindowPhys); `stop`, when not null, ends bounded waits
// while it reads nonzero.
struct HwWindow {
    u32 windowPhys = 0xC0000;
    const std::atomic<u32>* stop = nullptr;
    Board::WindowAccess access() const;
};

// The CN's side of one optical node's mailbox RAM (false when the node or the
// window is missing).
class NodeRamWords final : public Board::MailboxWords {
public:
    explicit NodeRamWords(u8 node, const std::atomic<u32>* stop = nullptr) : node_(node), stop_(stop) {}
    bool read(u32 offset, u16* value) override;
    bool write(u32 offset, u16 value) override;
    u32 tickMs() override;
    bool stopped() override { return stop_ != nullptr && stop_->load() != 0; }

private:
    u8 node_;
    const std::atomic<u32>* stop_;
};

}  // namespace Hw
