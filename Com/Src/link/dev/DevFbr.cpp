// The optical-fibre transport (channel type 2, "OpticalFibre"): data-link
// frames through the mailbox of the optical node behind an FPGA board, every
// mailbox word one FPGA read or write of the board's register pair, from
// user mode on systems before NT. One Driver record, DriverFBR; the FPGA
// commands, the node probe and the mailbox protocol are the board protocol's.
//
// Callers: the data-link engine, through the record's slots (as DriverDP:
// every polled step, under the global lock, so an FPGA command runs from its
// first register write to its status read with no other in between).
// Codes: 0, 4142 (not an FPGA board, no node answers), 4214 (read), 4215
// (write); the FPGA status errors are folded into these.
//
// Invariants:
//  1. DevInfo is non-zero exactly while the transport is usable (0xDF000, the
//     physical address of the mailbox base); every slot tests it first.
//  2. bConnectedLRBNode is 255 until the probe found a node.
//  3. A write never reads past the caller's frame (odd sizes padded with 0)
//     and refuses a frame over 1,006 bytes with nothing written.
// Never: touch the FPGA before the board type was found to be 11; wait
// longer than 50 ms for the CN to free the mailbox, or unboundedly for an
// FPGA status.
#include "BoardProtocolHw.h"
#include "Hardware.h"
#include "ComInternal.h"
#include "DataLink.h"
#include "NxErrors.h"

#include <atomic>

namespace {

constexpr u32 kMailboxPhys = 0xDF000;
constexpr u8 kFpgaBoardId = 11;

struct FbrState {
    Hw::HwWindow window;
    std::atomic<u32> closed{1};
    Board::WindowAccess access{};
    u8 bConnectedLRBNode = Board::kNoNode;
    bool addressesSet = false;
};
FbrState& fbr() {
    static FbrState s;
    return s;
}

u32 FBRInit(Driver* self) {
    FbrState& s = fbr();
    s.bConnectedLRBNode = Board::kNoNode;
    const s_ram* r = gProc.PRam;
    if (r == nullptr || r->bLRBId != kFpgaBoardId || r->LRBAddress < Hw::kLrbOffset) return kErrInitLrbError;
    s.window.windowPhys = r->LRBAddress - Hw::kLrbOffset;  // the registers at LRBAddress + 60, + 62
    s.window.stop = &s.closed;
    s.access = s.window.access();
    const u8 node = Board::probeNode(s.access);
    if (node == Board::kNoNode) return kErrInitLrbError;
    s.bConnectedLRBNode = node;
    s.addressesSet = true;
    s.closed.store(0);
    self->DevInfo = kMailboxPhys;
    return 0;
}

u32 FBROpen(Driver* self) {
    if (self->DevInfo == 0) return 0;
    FbrState& s = fbr();
    Board::FpgaWords mb(s.access, s.bConnectedLRBNode);
    return mb.write(Board::kTxReady, Board::kMailboxFree) ? 0 : kErrWriteDatalinkChannelError;
}

u32 FBRClose(Driver* self) {
    FbrState& s = fbr();
    self->DevInfo = 0;
    s.closed.store(1);
    if (s.addressesSet) {
        Board::FpgaWords mb(s.access, s.bConnectedLRBNode);
        mb.write(Board::kTxReady, Board::kMailboxFree);  // its error is of no use here
    }
    return 0;
}

u32 FBRCtrl(Driver* self, i32* pbCheckTimeout) {
    if (pbCheckTimeout) *pbCheckTimeout = 1;
    if (self->DevInfo == 0) return 0;
    FbrState& s = fbr();
    Board::FpgaWords mb(s.access, s.bConnectedLRBNode);
    u16 ready = 0;
    if (!mb.read(Board::kRxReady, &ready)) return 0;
    return ready == Board::kMailboxFull ? 1 : 0;
}

u32 FBRRead(Driver* self, TS_FRAME* pReceivedFrame, u32* pByteRead) {
    *pByteRead = 0;
    if (self->DevInfo == 0 || pReceivedFrame == nullptr) return kErrReadDatalinkChannelError;
    FbrState& s = fbr();
    Board::FpgaWords mb(s.access, s.bConnectedLRBNode);
    u32 n = 0;
    switch (Board::mailboxReceive(mb, Board::kPcSide, pReceivedFrame->Bytes, &n, true)) {
    case Board::RxResult::kEmpty:
        return 0;
    case Board::RxResult::kFrame:
        *pByteRead = n;
        return 0;
    default:
        return kErrReadDatalinkChannelError;
    }
}

u32 FBRWrite(Driver* self, const TS_FRAME* pSentFrame, u32* pByteWrite) {
    *pByteWrite = 0;
    if (self->DevInfo == 0 || pSentFrame == nullptr) return kErrWriteDatalinkChannelError;
    FbrState& s = fbr();
    const u32 size = frameSize(pSentFrame->Bytes);
    Board::FpgaWords mb(s.access, s.bConnectedLRBNode);
    if (Board::mailboxSend(mb, Board::kPcSide, pSentFrame->Bytes, size) != Board::TxResult::kSent)
        return kErrWriteDatalinkChannelError;
    *pByteWrite = size;
    return 0;
}

}  // namespace

Driver DriverFBR = makeDriver("OpticalFibre", 0, 300, 995,
                              {.DevInit = FBRInit, .DevOpen = FBROpen, .DevClose = FBRClose,
                               .DevCtrl = FBRCtrl, .DevRead = FBRRead, .DevWrite = FBRWrite});

