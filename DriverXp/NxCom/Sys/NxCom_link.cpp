// NxCom's link modes: the board window and the parallel ports as the shared
// protocols' accessors, the dual-port RAM test, and the read and write of
// one frame in each mode (mailbox words directly on a dual-port board, FPGA
// commands to the optical node on an FPGA board, the escaped nibble protocol
// on the parallel port).
//
// Callers: NxCom.cpp (the start's detection, every read and write request).
// Never: read a request buffer past its length (an odd frame's last word is
// padded with 0, never read from past the end); write anything of a frame
// while the CN still holds the mailbox; wait past 50 ms for the mailbox or
// past the stop flag.
#include "NxCom.h"

namespace {

constexpr ULONG kTestDelayReads = 8;

PDEVICE_EXTENSION extOf(void* ctx) { return static_cast<PDEVICE_EXTENSION>(ctx); }

UCHAR winRead8(void* ctx, u32 offset) { return READ_REGISTER_UCHAR(extOf(ctx)->WindowBase + offset); }
USHORT winRead16(void* ctx, u32 offset) {
    PDEVICE_EXTENSION ext = extOf(ctx);
    // Once the driver is stopping, an FPGA command in progress ends at its
    // next status read with a time-out (the stop flag ends every wait; the
    // window may already be unmapped, where the status would read all ones,
    // "issue again", for the whole bound of the command).
    if (offset == Board::kFpgaCommand && NxComStopped(ext)) return Board::kStatusDone | Board::kStatusTimeout;
    return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(ext->WindowBase + offset));
}
void winWrite8(void* ctx, u32 offset, u8 value) { WRITE_REGISTER_UCHAR(extOf(ctx)->WindowBase + offset, value); }
void winWrite16(void* ctx, u32 offset, u16 value) {
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(extOf(ctx)->WindowBase + offset), value);
}
// Milliseconds: the interrupt time (100 ns units) / 10,000.
u32 tickMs(void*) { return static_cast<u32>(KeQueryInterruptTime() / 10000u); }
bool stopped(void* ctx) { return NxComStopped(extOf(ctx)) != FALSE; }

u8 portRead8(void*, u16 port) { return READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(port))); }
void portWrite8(void*, u16 port, u8 value) {
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(port)), value);
}

}  // namespace

void NxComInitAccess(PDEVICE_EXTENSION ext) {
    ext->Window = Board::WindowAccess{ext, winRead8, winRead16, winWrite8, winWrite16, tickMs, stopped};
    ext->Ports = Lpt::PortAccess{ext, portRead8, portWrite8, tickMs, stopped};
}

BOOLEAN NxComStopped(PDEVICE_EXTENSION ext) { return __atomic_load_n(&ext->StopFlag, __ATOMIC_ACQUIRE) != 0; }

BOOLEAN TestDpRam(PDEVICE_EXTENSION ext) {
    return Board::dualPortPresent(ext->Window, kTestDelayReads, true) ? TRUE : FALSE;
}

// ---- mode 2: dual-port mailbox ------------------------------------------------------

NTSTATUS DPRead(PDEVICE_EXTENSION ext, PUCHAR buffer, ULONG* bytes) {
    Board::DualPortWords words(ext->Window);
    u32 n = 0;
    // Empty: the flag is left as it is; a bad size: the mailbox is released
    // with nothing delivered; a frame: copied whole, then released.
    const Board::RxResult r = Board::mailboxReceive(words, Board::kPcSide, buffer, &n);
    *bytes = r == Board::RxResult::kFrame ? n : 0;
    return STATUS_SUCCESS;
}

NTSTATUS DPWrite(PDEVICE_EXTENSION ext, const UCHAR* buffer, ULONG length, ULONG* bytes) {
    Board::DualPortWords words(ext->Window);
    // The mailbox still busy after 50 ms (or the driver stopping): success
    // with 0 bytes, which the library takes as a failed write.
    *bytes = Board::mailboxSend(words, Board::kPcSide, buffer, length, Board::kSendWaitMs) == Board::TxResult::kSent
                 ? length
                 : 0;
    return STATUS_SUCCESS;
}

// ---- mode 1: the FPGA board's mailbox on the optical node ---------------------------

NTSTATUS FBRRead(PDEVICE_EXTENSION ext, PUCHAR buffer, ULONG* bytes) {
    Board::FpgaWords words(ext->Window, ext->FpgaNode);
    u32 n = 0;
    const Board::RxResult r = Board::mailboxReceive(words, Board::kPcSide, buffer, &n);
    *bytes = 0;
    switch (r) {
        case Board::RxResult::kFrame: *bytes = n; return STATUS_SUCCESS;
        case Board::RxResult::kEmpty:
        case Board::RxResult::kRejected: return STATUS_SUCCESS;
        default: return STATUS_UNSUCCESSFUL;  // an FPGA error (the mailbox released when it was read)
    }
}

NTSTATUS FBRWrite(PDEVICE_EXTENSION ext, const UCHAR* buffer, ULONG length, ULONG* bytes) {
    Board::FpgaWords words(ext->Window, ext->FpgaNode);
    // Any FPGA error, or the mailbox busy past 50 ms: success with 0 bytes.
    *bytes = Board::mailboxSend(words, Board::kPcSide, buffer, length, Board::kSendWaitMs) == Board::TxResult::kSent
                 ? length
                 : 0;
    return STATUS_SUCCESS;
}

// ---- mode 3: the parallel port -----------------------------------------------------------

NTSTATUS LPTRead(PDEVICE_EXTENSION ext, PUCHAR buffer, ULONG* bytes) {
    u32 size = 0;
    // The transmit request, then one escaped frame. A byte time-out, the
    // zero-byte limit (both resynchronised), a bad frame or the stop flag
    // fail the read.
    const Lpt::RxStatus r = Lpt::requestFrame(ext->Ports, buffer, &size);
    *bytes = r == Lpt::RxStatus::kFrame ? size : 0;
    return r == Lpt::RxStatus::kFrame ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS LPTWrite(PDEVICE_EXTENSION ext, const UCHAR* buffer, ULONG length, ULONG* bytes) {
    // Up to 5 attempts, resynchronised after each failure.
    const bool sent = Lpt::sendFrame(ext->Ports, buffer, length);
    *bytes = sent ? length : 0;
    return sent ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
