// The mailbox side of the board model (see MailboxModel.h).
//
// Callers: the window accessor, under the board lock, for every access.
// Never: touch memory outside the model; keep state outside the window file.
#include "MailboxModel.h"

#include "BoardProtocol.h"

namespace Hw {
namespace {

// Answers window accesses for boards whose mailbox is not plain shared memory, and returns false
// for those it leaves to the caller. On an FPGA board a data write only fills a latch; the command
// write that follows does the whole transfer at once, and status reads merely delay showing its
// result. So data must be written before a write command, and read after a read command.
constexpr u32 kFpgaData = Board::kFpgaData;
constexpr u32 kFpgaCommand = Board::kFpgaCommand;
constexpr u32 kMailboxFirst = Board::kMailboxBase;
constexpr u32 kMailboxEnd = Board::kMailboxBase + Board::kMailboxBytes;

bool take(u32& counter) {
    if (counter == 0) return false;
    --counter;
    return true;
}

void startCommand(MailboxModel& m, u16 cmd) {
    ++m.commands;
    m.lastCommand = cmd;
    m.busy = 1;
    m.pollsLeft = m.latencyPolls;
    u16 st = Board::kStatusDone;
    const bool again = take(m.againNext);
    if (again) {
        st |= Board::kStatusAgain;
        ++m.repeats;
    }
    // One error counter at most is used per command: with faultNext and crcNext both 1, the first
    // command faults and the second gets the CRC error.
    if (take(m.faultNext)) st |= Board::kStatusFault;
    else if (take(m.crcNext)) st |= Board::kStatusCrc;
    else if (take(m.timeoutNext)) st |= Board::kStatusTimeout;
    else if (take(m.nakNext)) st |= Board::kStatusNak;
    FpgaNode& node = m.nodes[cmd & (kFpgaModelNodes - 1)];
    if (!node.present) st |= Board::kStatusTimeout;
    // Any extra status bit skips the transfer, so dataOut keeps the previous read's word.
    if (st == Board::kStatusDone) {
        // The mask drops the write bit and keeps at + 1 inside the RAM: 0x2403 gives node 3,
        // offset 0x100.
        const u32 at = (static_cast<u32>(cmd) >> 2) & 0x7FE;
        if (cmd & Board::kFpgaWriteBit) {
            node.ram[at] = static_cast<u8>(m.dataLatch);
            node.ram[at + 1] = static_cast<u8>(m.dataLatch >> 8);
            ++node.writes;
        } else {
            m.dataOut = static_cast<u16>(node.ram[at] | (node.ram[at + 1] << 8));
            ++node.reads;
        }
    }
    m.status = st;
}

u16 statusRead(MailboxModel& m) {
    if (!m.busy) return m.status;
    // Tested before the countdown, so pollsLeft stands still until neverDone is cleared.
    if (m.neverDone) return 0;
    if (m.pollsLeft) {
        --m.pollsLeft;
        return 0;
    }
    m.busy = 0;
    return m.status;
}

}  // namespace

bool mailboxModelAccess(MailboxModel& m, u32 offset, u32 bytes, bool write, u32* value) {
    if (m.kind == kBoardDualPort) return false;
    // An access overlapping the range by even one byte is claimed whole.
    if (offset < kMailboxEnd && offset + bytes > kMailboxFirst) {
        if (!write) *value = bytes == 1 ? 0xFFu : bytes == 2 ? 0xFFFFu : 0xFFFFFFFFu;  // no RAM there
        return true;
    }
    if (m.kind != kBoardFpga || bytes != 2) return false;
    if (offset == kFpgaData) {
        if (write) m.dataLatch = static_cast<u16>(*value);
        else *value = m.dataOut;
        return true;
    }
    if (offset == kFpgaCommand) {
        if (write) startCommand(m, static_cast<u16>(*value));
        else *value = statusRead(m);
        return true;
    }
    return false;
}

}  // namespace Hw
