// The simulated board's mailbox side: the board kind (dual-port, FPGA or no
// board), the optical nodes behind an FPGA board's data/command register
// pair, each with its own mailbox RAM, and the errors the FPGA can be made to
// answer. It lives in the board window file beside the I/O ring model and
// runs inside the window accessor under the board lock.
//
// Board kinds and what the PC sees:
//   dual-port (0, the default)  the window's mailbox range is RAM shared with
//                               the CN; the FPGA register pair is plain memory
//   no board (1)                the mailbox range reads 0xFF and drops
//                               writes, so the dual-port test fails
//   FPGA (2)                    the mailbox range as for no board; the pair at
//                               0x1FE3C / 0x1FE3E runs FPGA commands on nodes
//
// FPGA command model (DP_DataRegister = D, DP_AddressRegister = A):
//   write D: latches the data. write A: starts a command, computed at once
//   from the model (node = A & 7, mailbox offset = (A >> 2) & 0x7FE, A & 0x2000
//   = write). Reads of A answer 0 (not done) for latencyPolls reads, then the
//   status; read D gives the data of the last read command.
//   Injected errors, each used by one command: again (status 0x21, no
//   effect; together with an error the error bits too), crc 0x03, timeout
//   0x05, nak 0x09, fault 0x81; neverDone: no status ever shows done. An
//   absent node answers time-out (0x05).
//   Nodes: 8 (0 .. 7). Node numbers 8 .. 15 share bit 3 of the address with
//   bit 1 of the mailbox offset; the model decodes such an address as
//   offset bit 1 of node (number & 7).
//
// Callers: Hardware.cpp (the hook of the window accessor), boardsim (the
// settings), the CN stand-in's board link (the node RAM), the tests.
// Never: index a node or the RAM with an unchecked number; act outside the
// board lock.
#pragma once

#include "NxTypes.h"

#include <functional>

namespace Hw {

enum BoardKind : u32 { kBoardDualPort = 0, kBoardNone = 1, kBoardFpga = 2 };

constexpr u32 kFpgaModelNodes = 8;
constexpr u32 kNodeRamBytes = 0x800;  // one mailbox

struct FpgaNode {
    u32 present;
    u32 reads, writes;  // commands served
    u8 ram[kNodeRamBytes];
};

struct MailboxModel {
    u32 kind;            // BoardKind
    // FPGA settings.
    u32 latencyPolls;    // status reads answered "not done" per command
    u32 againNext;       // the next N commands ask to be issued again
    u32 crcNext, timeoutNext, nakNext, faultNext;
    u32 neverDone;       // no command ever completes
    // FPGA command state.
    u32 pollsLeft;
    u32 busy;            // a command runs (its status not read yet)
    u16 dataLatch;       // the last data written
    u16 dataOut;         // what a data read gives
    u16 status;          // the running or last command's status
    u16 lastCommand;
    u32 commands;        // commands started
    u32 repeats;         // commands that answered "again"
    FpgaNode nodes[kFpgaModelNodes];
};

// The window accessor's hook: true when the access at window offset `offset`
// belongs to the mailbox model (then *value holds what a read gives); false
// leaves it to the plain memory and the ring model.
bool mailboxModelAccess(MailboxModel& m, u32 offset, u32 bytes, bool write, u32* value);

// Runs fn on the mailbox model under the board lock; false without a window.
bool withMailboxModel(const std::function<void(MailboxModel&)>& fn);

}  // namespace Hw
