// The board protocol over an accessor (see BoardProtocol.h).
//
// Callers: the board transports, the CN stand-in's board link, the drivers.
// How often: every mailbox word and every FPGA command.
// Never: leave a wait unbounded; read past the caller's frame.
#include "BoardProtocol.h"

namespace Board {
namespace {

// Builds FPGA commands and whole mailbox frames out of single 16-bit accesses. fpgaRead and
// fpgaWrite both run through command(), which writes, polls and repeats within one shared time
// limit. mailboxReceive and mailboxSend see just a MailboxWords, so the same loops serve direct
// window accesses and FPGA commands. On each side the ready flag passes ownership of the frame
// area, so it is checked first and changed last. The repeat count is kept per thread and needs no
// lock.
thread_local u32 tRepeats = 0;

// Reads the status until "done", bounded (invariant 1). *polls carries the
// count of status reads over the repeats of one command.
u16 waitDone(const WindowAccess& io, u32 startMs, u32* polls) {
    for (;;) {
        const u16 st = io.read16(io.ctx, kFpgaCommand);
        ++*polls;
        if (st & kStatusDone) return st;
        // The clock is asked once in 64 polls, because it costs a call through the accessor. With
        // a minimum of 1000 polls the first count that can time out is 1024. The unsigned
        // difference stays right when the clock wraps.
        if (*polls >= kFpgaMinPolls && (*polls & 63) == 0 && io.tickMs(io.ctx) - startMs >= kFpgaWaitMs)
            return 0;  // never done
    }
}

bool overBound(const WindowAccess& io, u32 startMs, u32 polls) {
    return polls >= kFpgaMinPolls && io.tickMs(io.ctx) - startMs >= kFpgaWaitMs;
}

// One command: data then command, repeated while the status asks for it.
u16 command(const WindowAccess& io, u16 data, u16 cmd) {
    const u32 start = io.tickMs(io.ctx);
    u32 polls = 0;
    for (;;) {
        io.write16(io.ctx, kFpgaData, data);
        io.write16(io.ctx, kFpgaCommand, cmd);
        const u16 st = waitDone(io, start, &polls);
        // Zero can only mean a time-out here, since a status returned by waitDone has the done bit
        // set.
        if (st == 0) return kStatusTimeout;
        // The mask drops the done bit: 0x81 gives 0x80, and 0x01 gives 0, which callers take as
        // success.
        if (!(st & kStatusAgain)) return st & kStatusErrorMask;
        ++tRepeats;
        // A board that answers done and again on the first poll leaves waitDone before its time
        // check, so the repeats need this check of their own.
        if (overBound(io, start, polls)) return kStatusTimeout;
    }
}

}  // namespace

u16 fpgaRead(const WindowAccess& io, u16 address, u16* value) {
    const u16 e = command(io, 0, address);
    const u16 v = e == 0 ? io.read16(io.ctx, kFpgaData) : 0;
    if (value) *value = v;
    return e;
}

u16 fpgaWrite(const WindowAccess& io, u16 address, u16 value) {
    return command(io, value, static_cast<u16>(address | kFpgaWriteBit));
}

u32 fpgaRepeatsThisThread() { return tRepeats; }

u8 probeNode(const WindowAccess& io) {
    for (u32 node = 0; node < kFpgaNodes; ++node) {
        u16 v = 0;
        if (fpgaRead(io, static_cast<u16>(node), &v) == 0) return static_cast<u8>(node);
    }
    return kNoNode;
}

u8 boardTypeNibble(const WindowAccess& io) { return io.read8(io.ctx, kBoardType1) & 0x0F; }

bool dualPortPresent(const WindowAccess& io, u32 delayReads, bool restore) {
    const u32 at = kMailboxBase + kRxReady;
    const u16 found = io.read16(io.ctx, at);
    // The complement differs from the old word in every bit, so an unchanged word can't pass. A
    // flag found as 0 becomes 0xFFFF, which means full, and stays so unless restore is set.
    const u16 probe = static_cast<u16>(~found);
    io.write16(io.ctx, at, probe);
    for (u32 i = 0; i < delayReads; ++i) io.read8(io.ctx, kMailboxBase + kRxTxDelay);
    bool same = io.read16(io.ctx, at) == probe;
    if (restore) {
        io.write16(io.ctx, at, found);
        for (u32 i = 0; i < delayReads; ++i) io.read8(io.ctx, kMailboxBase + kRxTxDelay);
        same = same && io.read16(io.ctx, at) == found;
    }
    return same;
}

bool DualPortWords::read(u32 offset, u16* value) {
    *value = io_.read16(io_.ctx, kMailboxBase + offset);
    return true;
}

bool DualPortWords::write(u32 offset, u16 value) {
    io_.write16(io_.ctx, kMailboxBase + offset, value);
    return true;
}

RxResult mailboxReceive(MailboxWords& mb, const MailboxSide& side, u8* buf, u32* bytes, bool releaseWhenEmpty) {
    *bytes = 0;
    u16 ready = 0;
    if (!mb.read(side.inReady, &ready)) return RxResult::kError;
    if (ready != kMailboxFull) {
        if (releaseWhenEmpty && !mb.write(side.inReady, kMailboxFree)) return RxResult::kError;
        return RxResult::kEmpty;
    }
    u16 sizeWord = 0;
    if (!mb.read(side.inFrame + 2, &sizeWord)) {
        mb.write(side.inReady, kMailboxFree);
        return RxResult::kError;
    }
    // Ten bits can hold up to 1023, so the upper bound below is still needed to protect buf.
    const u32 size = sizeWord & 0x3FFu;
    if (size < kFrameMinBytes || size > kFrameMaxBytes) {
        return mb.write(side.inReady, kMailboxFree) ? RxResult::kRejected : RxResult::kError;
    }
    for (u32 i = 0; i < size; i += 2) {
        u16 w = 0;
        if (!mb.read(side.inFrame + i, &w)) {
            mb.write(side.inReady, kMailboxFree);
            return RxResult::kError;
        }
        buf[i] = static_cast<u8>(w);
        // A frame of 7 bytes takes four words and fills buf[0] to buf[7], while *bytes reports 7.
        if (i + 1 < kFrameMaxBytes) buf[i + 1] = static_cast<u8>(w >> 8);  // the whole last word
    }
    *bytes = size;
    // The release comes after the last word is copied, because the peer may overwrite the frame as
    // soon as the flag is free.
    return mb.write(side.inReady, kMailboxFree) ? RxResult::kFrame : RxResult::kError;
}

TxResult mailboxSend(MailboxWords& mb, const MailboxSide& side, const u8* frame, u32 size, u32 waitMs) {
    if (size > kFrameMaxBytes) return TxResult::kTooLong;
    const u32 start = mb.tickMs();
    for (;;) {
        u16 ready = 0;
        if (!mb.read(side.outReady, &ready)) return TxResult::kError;
        if (ready == kMailboxFree) break;
        // This is reached after a look at the flag, so a free mailbox is used even with waitMs 0
        // or a stop pending.
        if (mb.stopped() || mb.tickMs() - start > waitMs) return TxResult::kBusy;
    }
    for (u32 i = 0; i < size; i += 2) {
        const u16 hi = i + 1 < size ? frame[i + 1] : 0;  // an odd size: the pad byte is 0
        if (!mb.write(side.outFrame + i, static_cast<u16>(frame[i] | (hi << 8)))) return TxResult::kError;
    }
    // Setting the flag last means the peer never finds it full over a half-written frame.
    return mb.write(side.outReady, kMailboxFull) ? TxResult::kSent : TxResult::kError;
}

}  // namespace Board
