// The dual-port transport (channel type 3, "DualPort"): data-link frames
// through the mailbox in the board's dual-port RAM, reached directly from
// user mode on systems before NT. One Driver record, DriverDP, in the
// transport table; the mailbox protocol itself is the board protocol's.
//
// Callers: the data-link engine, through the record's slots: DevInit once per
// process that uses the link, DevOpen and DevClose in the channel server,
// DevCtrl / DevRead / DevWrite in every polled step (any thread of any
// process, always under the global lock, so one mailbox user at a time).
// Codes: 0, 4142 (no board memory), 4214 (read), 4215 (write).
//
// Invariants:
//  1. DevInfo is non-zero exactly while the transport is usable (the linear
//     address of the mailbox base); every slot tests it first.
//  2. A write never reads past the caller's frame: an odd size is sent with
//     its last word padded with 0; a frame over 1,006 bytes is refused (4215)
//     and nothing is written.
// Never: wait longer than 50 ms for the CN to free the mailbox; sleep in
// that wait (it spins, as the step holds the global lock for a short time).
#include "BoardProtocolHw.h"
#include "ComInternal.h"
#include "DataLink.h"
#include "NxCom3x.h"
#include "NxErrors.h"
#include "Win32.h"

#include <atomic>

namespace {

struct DpState {
    Hw::HwWindow window;        // the window of the mailbox's board
    std::atomic<u32> closed{1}; // ends the transmit wait when the transport closes
    Board::WindowAccess access{};
    bool pointersSet = false;   // the mailbox pointers were set once
};
DpState& dp() {
    static DpState s;
    return s;
}

u32 DPInit(Driver* self) {
    const u32 mailbox = GetDpBaseAddress();
    if (mailbox == 0) return kErrInitLrbError;
    DpState& s = dp();
    s.window.windowPhys = mailbox - Board::kMailboxBase;
    s.window.stop = &s.closed;
    s.access = s.window.access();
    s.pointersSet = true;
    s.closed.store(0);
    self->DevInfo = mailbox;
    return 0;
}

u32 DPOpen(Driver* self) {
    if (self->DevInfo != 0) {
        Board::DualPortWords mb(dp().access);
        mb.write(Board::kTxReady, Board::kMailboxFree);
    }
    return 0;
}

u32 DPClose(Driver* self) {
    DpState& s = dp();
    self->DevInfo = 0;
    s.closed.store(1);
    if (s.pointersSet) {
        Board::DualPortWords mb(s.access);
        mb.write(Board::kTxReady, Board::kMailboxFree);
    }
    return 0;
}

u32 DPCtrl(Driver* self, i32* pbCheckTimeout) {
    if (pbCheckTimeout) *pbCheckTimeout = 1;
    if (self->DevInfo != 0) {
        Board::DualPortWords mb(dp().access);
        u16 ready = 0;
        mb.read(Board::kRxReady, &ready);
        if (ready == Board::kMailboxFull) return 1;
    }
    Win::sleepMs(0);  // nothing waits: give up the rest of the time slice
    return 0;
}

u32 DPRead(Driver* self, TS_FRAME* pReceivedFrame, u32* pByteRead) {
    *pByteRead = 0;
    if (self->DevInfo == 0 || pReceivedFrame == nullptr) return kErrReadDatalinkChannelError;
    Board::DualPortWords mb(dp().access);
    u32 n = 0;
    switch (Board::mailboxReceive(mb, Board::kPcSide, pReceivedFrame->Bytes, &n)) {
    case Board::RxResult::kEmpty:
        return 0;
    case Board::RxResult::kFrame:
        *pByteRead = n;
        return 0;
    default:
        return kErrReadDatalinkChannelError;
    }
}

u32 DPWrite(Driver* self, const TS_FRAME* pSentFrame, u32* pByteWrite) {
    *pByteWrite = 0;
    if (self->DevInfo == 0 || pSentFrame == nullptr) return kErrWriteDatalinkChannelError;
    const u32 size = frameSize(pSentFrame->Bytes);
    Board::DualPortWords mb(dp().access);
    if (Board::mailboxSend(mb, Board::kPcSide, pSentFrame->Bytes, size) != Board::TxResult::kSent)
        return kErrWriteDatalinkChannelError;
    *pByteWrite = size;
    return 0;
}

}  // namespace

Driver DriverDP = makeDriver("DualPort", 0, 300, 995,
                             {.DevInit = DPInit, .DevOpen = DPOpen, .DevClose = DPClose,
                              .DevCtrl = DPCtrl, .DevRead = DPRead, .DevWrite = DPWrite});
