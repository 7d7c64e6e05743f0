// Fuzz target of boardsim's mailbox and FPGA control lines and of the board
// protocol over what they leave: every input is cut into lines, each
// answered by the mailbox side's parser (board kind, node table, injected
// errors, mailbox words planted as the CN would); then the PC's side probes
// the nodes, takes a frame from the mailbox and sends one back, so any size
// word, flag or error the lines left is exercised. Waits that only a board
// that never answers reaches are shortened (the bound itself is tested
// elsewhere). The window lives in a namespace of the target's own.
#include "BoardProtocolHw.h"
#include "MailboxModel.h"
#include "boardsim.h"
#include "support/BoardsimFuzz.h"

#include "Win32.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boardfuzz::createWindow("brdfuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool taken = boardfuzz::forEachLine(data, size, [](const std::string& line) {
        std::string reply;
        if (boardsim::mailboxCommand(line, &reply) && reply.empty()) std::abort();
    });
    if (!taken) return 0;
    u32 kind = 0;
    Hw::withMailboxModel([&](Hw::MailboxModel& m) {
        kind = m.kind;
        m.neverDone = 0;
        if (m.againNext > 4) m.againNext = 4;
        if (m.latencyPolls > 8) m.latencyPolls = 8;
    });
    Hw::HwWindow w;
    const Board::WindowAccess io = w.access();
    u8 buf[Board::kFrameMaxBytes];
    u32 n = 0;
    if (kind == Hw::kBoardFpga) {
        const u8 node = Board::probeNode(io);
        if (node != Board::kNoNode) {
            Board::FpgaWords mb(io, node);
            if (Board::mailboxReceive(mb, Board::kPcSide, buf, &n, true) == Board::RxResult::kFrame &&
                (n < Board::kFrameMinBytes || n > Board::kFrameMaxBytes))
                std::abort();
            Board::mailboxSend(mb, Board::kPcSide, buf, n, 0);
        }
    } else {
        (void)Board::dualPortPresent(io, 2, true);
        Board::DualPortWords mb(io);
        if (Board::mailboxReceive(mb, Board::kPcSide, buf, &n) == Board::RxResult::kFrame &&
            (n < Board::kFrameMinBytes || n > Board::kFrameMaxBytes))
            std::abort();
        Board::mailboxSend(mb, Board::kPcSide, buf, n, 0);
    }
    // Each input starts from a fresh board.
    Hw::withMailboxModel([](Hw::MailboxModel& m) { m = Hw::MailboxModel{}; });
    for (u32 off = 0; off < Board::kMailboxBytes; off += 2) Hw::write16(Hw::kWindowPhys + Board::kMailboxBase + off, 0);
    return 0;
}
