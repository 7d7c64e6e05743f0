// The board protocol, written once: the FPGA register commands, the FPGA
// address of a mailbox item, the optical node probe, the mailbox receive and
// send of either side (the PC's and the CN's), and the dual-port presence
// test. Everything runs over an accessor (8- and 16-bit reads and writes at a
// window offset, a millisecond clock, an optional stop request), so the
// user-mode transports, the NxCom driver, the board simulator and the CN
// stand-in use the same code over their own way of reaching the window.
//
// Callers: the dual-port and optical-fibre transports (every polled data-link
// step), the CN stand-in's board link (every frame), later the NxCom driver.
// How often: one FPGA command per mailbox word; a frame is up to 504 words.
//
// Invariants:
//  1. Every wait is bounded. An FPGA status that never shows "done", or that
//     asks for the command again without end, gives the time-out status 0x04
//     after at least kFpgaMinPolls status reads and kFpgaWaitMs ms (both, so a
//     thread that is only descheduled never times out a working board).
//  2. A frame is moved as ceil(size / 2) little-endian words; the byte after
//     an odd-sized frame is sent as 0 and never read from the caller's buffer.
//  3. A frame size outside 6 .. 1,006 is never delivered; a received one is
//     consumed (the ready flag is released) so the peer can send again; a
//     frame over 1,006 bytes is never sent.
//  4. A send writes nothing while the peer has not released the mailbox.
// Never: access the window other than through the accessor; run two FPGA
// commands interleaved (callers hold their lock for a whole command).
#pragma once

#include "NxTypes.h"

namespace Board {

// ---- window layout (offsets from the start of the 128 KB window) -------------

constexpr u32 kMailboxBase = 0x1F000;
// Mailbox items, offsets from the mailbox base.
constexpr u32 kRxTxDelay = 0x000;   // u8: reading it only delays the bus
constexpr u32 kRxReady = 0x020;     // u16: 0xFFFF = a frame from the CN waits
constexpr u32 kRxFrame = 0x022;     // 1,006 bytes: the frame from the CN
constexpr u32 kTxReady = 0x410;     // u16: 0xFFFF = a frame to the CN waits
constexpr u32 kTxFrame = 0x412;     // 1,006 bytes: the frame to the CN
constexpr u32 kMailboxBytes = 0x800;

constexpr u32 kBoardType1 = 0x1FE24;  // low nibbles: board type (0xB FPGA, 0xF none)
constexpr u32 kBoardType2 = 0x1FE25;
constexpr u32 kBoardType3 = 0x1FE26;
constexpr u32 kFpgaData = 0x1FE3C;     // DP_DataRegister
constexpr u32 kFpgaCommand = 0x1FE3E;  // DP_AddressRegister: command written, status read

constexpr u16 kMailboxFull = 0xFFFF;
constexpr u16 kMailboxFree = 0;
constexpr u32 kFrameMinBytes = 6;
constexpr u32 kFrameMaxBytes = 1006;
constexpr u32 kSendWaitMs = 50;  // the wait for the peer to free the mailbox

constexpr u8 kBoardTypeFpga = 0xB;
constexpr u8 kBoardTypeNone = 0xF;

// FPGA command and status bits.
constexpr u16 kFpgaWriteBit = 0x2000;
constexpr u16 kStatusDone = 0x01;
constexpr u16 kStatusCrc = 0x02;
constexpr u16 kStatusTimeout = 0x04;
constexpr u16 kStatusNak = 0x08;
constexpr u16 kStatusAgain = 0x20;
constexpr u16 kStatusFault = 0x80;
constexpr u16 kStatusErrorMask = 0x8E;

constexpr u32 kFpgaWaitMs = 10;
constexpr u32 kFpgaMinPolls = 1000;
constexpr u32 kFpgaNodes = 16;
constexpr u8 kNoNode = 255;

// ---- the accessor --------------------------------------------------------------

// How one user reaches the window. ctx is the user's own; offsets are window
// offsets (0 .. 0x1FFFF). tickMs is a wrapping millisecond clock. stop, when
// not null, ends the bounded waits early (a transport being closed, a driver
// being unloaded).
struct WindowAccess {
    void* ctx;
    u8 (*read8)(void* ctx, u32 offset);
    u16 (*read16)(void* ctx, u32 offset);
    void (*write8)(void* ctx, u32 offset, u8 value);
    void (*write16)(void* ctx, u32 offset, u16 value);
    u32 (*tickMs)(void* ctx);
    bool (*stop)(void* ctx);
};

// ---- FPGA commands -------------------------------------------------------------

// The FPGA address of the mailbox item at mailbox offset `mailboxOffset` on
// `node`: node | ((offset & 0x7FE) << 2).
constexpr u16 fpgaAddress(u8 node, u32 mailboxOffset) {
    return static_cast<u16>(node | ((mailboxOffset & 0x7FE) << 2));
}

// An FPGA read of `address`: the error (status & 0x8E; 0x04 when the board
// never answered), and on 0 the data register in *value (0 otherwise).
u16 fpgaRead(const WindowAccess& io, u16 address, u16* value);
// An FPGA write of `value` at `address`: the error as above.
u16 fpgaWrite(const WindowAccess& io, u16 address, u16 value);
// Counts of the commands this thread issued again after bit 5 (tests, bench).
u32 fpgaRepeatsThisThread();

// The node probe: the lowest node 0 .. 15 whose FPGA read at its own number
// answers without error, or kNoNode.
u8 probeNode(const WindowAccess& io);

// The board-type nibble at 0x1FE24 (the drivers' view).
u8 boardTypeNibble(const WindowAccess& io);

// The dual-port presence test: complement the word at RxReady, read RxTxDelay
// `delayReads` times, compare; with `restore` write the value found before
// back, delay again and compare again. True when every read-back matched.
bool dualPortPresent(const WindowAccess& io, u32 delayReads, bool restore);

// ---- the mailbox ---------------------------------------------------------------

// The words of one mailbox as a user reaches them: plain 16-bit accesses on
// a dual-port board, FPGA commands on an FPGA board, the node's RAM itself
// for the board simulator's CN side. Offsets are mailbox offsets.
class MailboxWords {
public:
    virtual ~MailboxWords() = default;
    virtual bool read(u32 offset, u16* value) = 0;   // false: the access failed
    virtual bool write(u32 offset, u16 value) = 0;
    virtual u32 tickMs() = 0;
    virtual bool stopped() { return false; }
};

// Plain window accesses at the mailbox base (never fail).
class DualPortWords final : public MailboxWords {
public:
    explicit DualPortWords(const WindowAccess& io) : io_(io) {}
    bool read(u32 offset, u16* value) override;
    bool write(u32 offset, u16 value) override;
    u32 tickMs() override { return io_.tickMs(io_.ctx); }
    bool stopped() override { return io_.stop != nullptr && io_.stop(io_.ctx); }

private:
    const WindowAccess& io_;
};

// FPGA reads and writes on one optical node (fail on any status error).
class FpgaWords final : public MailboxWords {
public:
    FpgaWords(const WindowAccess& io, u8 node) : io_(io), node_(node) {}
    bool read(u32 offset, u16* value) override { return fpgaRead(io_, fpgaAddress(node_, offset), value) == 0; }
    bool write(u32 offset, u16 value) override { return fpgaWrite(io_, fpgaAddress(node_, offset), value) == 0; }
    u32 tickMs() override { return io_.tickMs(io_.ctx); }
    bool stopped() override { return io_.stop != nullptr && io_.stop(io_.ctx); }

private:
    const WindowAccess& io_;
    u8 node_;
};

// Which half of the mailbox a side receives from and sends into.
struct MailboxSide {
    u32 inReady, inFrame, outReady, outFrame;
};
constexpr MailboxSide kPcSide{kRxReady, kRxFrame, kTxReady, kTxFrame};
constexpr MailboxSide kCnSide{kTxReady, kTxFrame, kRxReady, kRxFrame};

enum class RxResult : u8 {
    kEmpty,     // no frame waits (the flag was not full)
    kFrame,     // *bytes of a frame copied, the mailbox released
    kRejected,  // a size outside 6 .. 1,006: nothing copied, the mailbox released
    kError,     // an access failed (the mailbox released when it could be read)
};
// Takes one frame from the side's receive half into buf (at least 1,006
// bytes). With releaseWhenEmpty an empty mailbox is released all the same
// (the optical link's behaviour). *bytes is 0 unless kFrame. A failed
// release after a copy gives kError with *bytes still set.
RxResult mailboxReceive(MailboxWords& mb, const MailboxSide& side, u8* buf, u32* bytes,
                        bool releaseWhenEmpty = false);

enum class TxResult : u8 {
    kSent,     // the words copied and the flag set full
    kBusy,     // the peer did not free the mailbox in time (or a stop): nothing written
    kError,    // an access failed
    kTooLong,  // over 1,006 bytes: nothing written
};
// Sends `size` bytes of `frame` into the side's send half, waiting up to
// waitMs for the peer to free it. Reads exactly `size` bytes of `frame`.
TxResult mailboxSend(MailboxWords& mb, const MailboxSide& side, const u8* frame, u32 size,
                     u32 waitMs = kSendWaitMs);

}  // namespace Board
