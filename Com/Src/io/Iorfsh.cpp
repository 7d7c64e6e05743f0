// I/O ring refresh: the ring transaction, the four refresh tables and the
// input and output passes with their error steps.
//
// Callers: the per-cycle exports RfshIOInput / RfshIOOutput (the PLC runtime,
// the LRB refresh server, every cycle), RfshIONode, the I/O table check and the
// PLC refresh declarations (IORfshDec, at start-up), the direct I/O calls (the
// transaction primitives).
//
// Invariants:
//  1. Every ring and LRB register access and every I/O word access of a pass
//     runs under the global lock, taken per row; generated chunks run inside it.
//  2. A wait for the ring's ready bit lasts at most kRingReadyTimeoutMs; a
//     ring that stays busy gives kIoErrRingOpen (fatal) and nothing more is
//     written to it in that transaction.
//  3. An operator message is composed under the row's lock into a fixed buffer
//     and posted after the lock is released.
//  4. A pass allocates nothing; a row's word number is below the I/O area's
//     element count (checked when the row is declared).
// Never: wait unbounded; post a message under the lock.
#include "Iorfsh.h"
#include "Edge.h"
#include "IorfshInternal.h"

#include "Hardware.h"

#include <cstdio>
#include <cstring>

// Moves I/O words between the hardware and the I/O area, row by row from four tables. IORfshDec
// appends rows to them, and the input and output passes walk a table up to its end mark, choosing
// by type code between a ring transaction and a board register. Each row's error word goes through
// shared steps that tolerate it, report it or declare it fatal. A fatal error sets IOGenErr, which
// then stops the passes and makes the output pass zero the board outputs, until InitIO clears it.
// The four tables also remember whether their last pass was clean, and that decides when messages
// repeat and when error words are cleared.
u32 IOGenErr = 0;

IoState gIo;

namespace {

const IoChunkHooks kNoChunks{};
IoChunkHooks gChunks{};

IoMessageSink gSink = nullptr;

void runHook(void (*fn)()) {
    if (fn) fn();
}

s_ram* ram() { return gProc.PRam; }

}  // namespace

// The record is copied, so the caller's own may go away afterwards. Empty slots stay null and
// runHook skips them.
void ioSetChunkHooks(const IoChunkHooks* hooks) { gChunks = hooks ? *hooks : kNoChunks; }
void ioSetMessageSink(IoMessageSink sink) { gSink = sink; }

void ioPostMessage(const char* text) {
    if (gSink) gSink(text, static_cast<u16>(kErrIoGenError));
    else WriteSysErr(0, text, static_cast<u16>(kErrIoGenError));
}

// ---- LRB registers -----------------------------------------------------------------

bool ioLrbMapped() {
    const s_ram* r = ram();
    return r && r->LRBAddress != 0;
}

u8 lrbRead8(u32 offset) {
    const u32 base = ioLrbMapped() ? ram()->LRBAddress : 0;
    return base ? Hw::read8(base + offset) : 0;
}
u16 lrbRead16(u32 offset) {
    const u32 base = ioLrbMapped() ? ram()->LRBAddress : 0;
    return base ? Hw::read16(base + offset) : 0;
}
void lrbWrite8(u32 offset, u8 value) {
    if (ioLrbMapped()) Hw::write8(ram()->LRBAddress + offset, value);
}
void lrbWrite16(u32 offset, u16 value) {
    if (ioLrbMapped()) Hw::write16(ram()->LRBAddress + offset, value);
}

void ResetLRBIO() {
    if (!ioLrbMapped()) return;
    lrbWrite8(kLrbOutByte, 0);
    lrbWrite8(kLrbAnalogOut8, 0);
    lrbWrite8(kLrbAnalogOut8 + 1, 0);
    for (u32 k = 0; k < 4; ++k) lrbWrite16(kLrbDigitalOut + 2 * k, 0);
}

// ---- the ring ----------------------------------------------------------------------

bool ioRingPresent() { return ioLrbMapped() && lrbRead16(kLrbIoAddress) != 0xFFFF; }

// Without a mapped register block there is nothing to poll, so this falls straight through to the
// timeout result. The status pointer may be null when only readiness matters.
u16 ringWaitStatus(u16* status) {
    u16 st = 0;
    if (ioLrbMapped()) {
        // The clock is first taken at the ninth read (i = 8) and then compared at every eighth
        // read after it (i = 16, 24, ...). A ring that answers within the first reads costs no
        // clock call.
        u32 start = 0;
        for (u32 i = 0;; ++i) {
            st = lrbRead16(kLrbIoAddress);
            if (st & kRingReady) {
                if (status) *status = st;
                return 0;
            }
            // The clock is asked only once the ring has not answered at once.
            if (i == 8) start = Win::tickCount();
            else if (i > 8 && (i & 7) == 0 && Win::tickDiff(Win::tickCount(), start) >= static_cast<i32>(kRingReadyTimeoutMs))
                break;
        }
    }
    // A timeout gives a made-up status with only the timeout bit, so a caller that looks at the
    // status alone still sees a failure.
    if (status) *status = kRingTimeout;
    return kIoErrRingOpen;
}

// A 0 from here means only that the transaction was issued. Its outcome is known after a later
// ringWaitStatus, and work may be done in between.
u16 ringStart(u16 data, u16 address) {
    if (const u16 e = ringWaitStatus(nullptr)) return e;
    lrbWrite16(kLrbIoData, data);
    lrbWrite16(kLrbIoAddress, address);
    return 0;
}

// The status is filled on both failing paths: here when the start is refused, and inside
// ringWaitStatus when the answer does not come.
u16 ringTransaction(u16 data, u16 address, u16* status) {
    if (const u16 e = ringStart(data, address)) {
        if (status) *status = kRingTimeout;
        return e;
    }
    return ringWaitStatus(status);
}

// The register holds the answer of the latest transaction, so read it after the ready wait and
// before another transaction is started.
u16 ringReadData() { return lrbRead16(kLrbIoData); }

namespace {

// Steps 2 to 7 of a transaction; write: value out, read: *value in.
u16 fpgaTransaction(u16 value, u16 address, u16* readValue, i32 bEnabPlcRefresh, bool write) {
    if (const u16 e = ringStart(write ? value : 0, address)) return e;
    // The chunk uses the time the ring needs to answer. The wait below starts its own clock, so
    // the chunk's run time does not count against the ring's limit.
    if (bEnabPlcRefresh) runHook(write ? gChunks.runWrite : gChunks.runRead);
    u16 status = 0;
    if (const u16 e = ringWaitStatus(&status)) return e;
    // The data is taken before the status is judged, because the follow-up transaction below
    // reuses the same register. The value is therefore stored even when an error is returned, and
    // callers must test the result first.
    if (!write && readValue) *readValue = ringReadData();
    // 0xAE covers the CRC, timeout, node absent, node fault and FPGA fault bits. The ready bit is
    // left out, so a plain 0x01 counts as good.
    if ((status & 0xAE) == 0) return 0;
    if (status & kRingNodeFault) {
        // The node reports a fault: read its status register.
        u16 st = 0;
        // Keeps the node and board bits, drops bits 5 to 7, 14 and 15, and sets bits 8 to 10. For
        // example 0x4123 becomes 0x0703.
        const u16 statusAddress = static_cast<u16>((address & 0x3F1F) | 0x0700);
        u16 s2 = 0;
        if (const u16 e = ringTransaction(write ? value : 0, statusAddress, &s2)) return e;
        st = ringReadData();
        // Bits 3 and 4 of the node's register move up to become kIoErrNodeFault (0x0100) and
        // kIoErrNodePower (0x0200): 0x18 gives 0x0300. The ring's own node fault bit 0x20 is
        // masked out, as it has no meaning in an I/O error word.
        u16 err = static_cast<u16>((status & 0x8E) | ((st & 0x18) << 5));
        if ((st & 7) == 7) err |= kIoErrBoardAbsent;
        return err;
    }
    // No translation is needed here: the remaining ring bits have the same values as the matching
    // kIoErr constants.
    return static_cast<u16>(status & 0x8E);
}

}  // namespace

u16 WriteFPGA(u16 value, u16 address, i32 bEnabPlcRefresh) {
    return fpgaTransaction(value, address, nullptr, bEnabPlcRefresh, true);
}

u16 ReadFPGA(u16 address, u16* value, i32 bEnabPlcRefresh) {
    return fpgaTransaction(0, address, value, bEnabPlcRefresh, false);
}

// The channel select and conversion of an AI/AHI word: up to 5 tries while the
// board answers busy (node fault), then the read; *value the word.
u16 ioAnalogRead(u16 address, u8 type, u16* value, i32 bEnabPlcRefresh) {
    // The channel travels in bits 8 to 10 of the address. With 0x0305, channel 3 is written to
    // 0x4305 and the result is read from 0x0005.
    const u16 channel = static_cast<u16>((address >> 8) & 7);
    u16 st = 0;
    for (int tries = 0; tries < 5; ++tries) {
        // No chunk runs during the select, whatever the caller asked for, so retries do not use up
        // chunks; the final read may run one.
        st = WriteFPGA(channel, static_cast<u16>(address | 0x4000), 0);
        if (st == 0)
            for (int i = 0; i < 12; ++i) (void)lrbRead8(kLrbAnalogDelay);
        if (!(st & kIoErrNodeFault)) break;
    }
    // When all tries ended busy, the node fault bit is still set and *value has not been written.
    // The input pass turns that bit into the converter busy error.
    if (st != 0) return st;
    u16 v = 0;
    // The channel bits are cleared again for the read. Only AI words are cut to 12 bits; AHI words
    // keep all 16.
    st = ReadFPGA(static_cast<u16>(address & 0xF8FF), &v, bEnabPlcRefresh);
    if (type == kIoAI) v &= 0x0FFF;
    *value = v;
    return st;
}

// ---- declaring a word --------------------------------------------------------------

i32 IORfshDec(u8 node, u8 board, u8 offset, u16 word, u16 entry, u8 type, i32 present, u32 plc) {
    if (node > 31 && node != 255) return -1;
    if (plc > 1) return -1;
    // The bound is skipped while no I/O area is known. Rows declared then are harmless to memory
    // because both passes return early when ioArea is null.
    if (word >= gIo.ioWords && gIo.ioWords != 0) return -1;
    // The first present board of a node supplies the entry that RfshIONode polls; later boards
    // leave it alone. Node 3 with board 2 gives 0x1703. Node 255 has to be kept out, since TabNode
    // has 32 slots.
    if (present && node != 255 && gIo.TabNode[node] == 0xFFFF)
        gIo.TabNode[node] = static_cast<u16>(node | (board << 11) | 0x0700);
    const u16 address = GetAddrNodo(node, board, offset, type, present ? 1 : 0);
    const char dir = GetIODirection(type);
    // Tables 0 and 1 are slow and fast inputs, 2 and 3 slow and fast outputs. A fast output row
    // thus goes to 2 + 1 = 3, the index RfshIOOutput uses.
    IoTable& t = gIo.tabs[(dir == 'Q' ? 2 : 0) + plc];
    if (t.count >= kTabRows) return -1;
    i32 hw = present ? 1 : 0;
    // A present slow MI word is also recorded as an analog channel, with room for two. Its place
    // is kept both as a byte offset (two per word) and as a pointer.
    if (type == kIoMI && present && plc == 0) {
        if (gIo.LRBAnalogInToRfsh >= 2) return -1;
        lrb_io& a = gIo.LRBAnalogIn[gIo.LRBAnalogInToRfsh];
        a.dwSharedOff = gIo.ioOffset + 2u * word;
        a.pSharedAddress = gIo.ioArea ? gIo.ioArea + word : nullptr;
        a.bNumIO = offset & 1;
        if (gIo.LRBAnalogInToRfsh == 0 && ram() && ram()->bLRBId != kNoBoardType && !CheckWinXP())
            lrbWrite8(kLrbAnalogSel, offset & 1);
        ++gIo.LRBAnalogInToRfsh;
    }
    if (type == kIoMI) hw = 0;  // filled by the LRB inputs thread
    t.rows[t.count] = tab_io{hw, entry, word, address, type};
    t.info[t.count] = IoRowInfo{node, board, offset};
    ++t.count;
    // The end mark moves behind the new row. The array has one row more than kTabRows, so the mark
    // still fits when the table is full.
    t.rows[t.count] = tab_io{0, 0, kTabEnd, 0, 0};
    return 0;
}

// ---- messages ----------------------------------------------------------------------

void WriteIOErrorMsg(IoMessage& m, bool input, bool fast, u16 err, u8 node, u8 board, u8 offset, u8 extra) {
    char* t = m.text;
    const size_t n = sizeof m.text;
    // Assumes there will be a message; the bus board branch below takes this back for errors it
    // has no text for.
    m.pending = true;
    const char* dir = input ? "Input" : "Output";
    // Board 255 stands for the LRB board itself. In each branch the first matching bit decides the
    // text, so the order of the tests is the priority when several bits are set.
    if (board == 255) {
        if (err & kIoErrBoardAbsent) std::snprintf(t, n, "LRB Error: Expansion Board Not Present!");
        else if (err & kIoErrConverterBusy) std::snprintf(t, n, "LRB Error: Analog Input Expansion Board Busy!");
        else if (err & kIoErrNo24V) std::snprintf(t, n, "LRB Error: Analog Output Expansion 24V Not Present!");
        else if (err & kIoErrOutputProtected) {
            static const char* const kGroups[4] = {"1-4", "5-8", "9-12", "13-16"};
            const char* g = "??";
            for (int b = 0; b < 4; ++b)
                if (extra & (1 << b)) {
                    // Only the lowest faulty group is named: extra = 6 has bits 1 and 2 set and
                    // gives "5-8".
                    g = kGroups[b];
                    break;
                }
            std::snprintf(t, n, "LRB Error: Digital Output M.OUT%d Bits%s Protected!", offset + 1, g);
        } else {
            std::snprintf(t, n, "Refresh %s %s : Unknown Error %d LRB IO %d.", dir, fast ? "Fast" : "Slow", err,
                          offset);
        }
        return;
    }
    char subject[40];
    if (node == 255) {
        std::snprintf(subject, sizeof subject, "Board %d", board);
        if (err & kIoErrBoardAbsent)
            std::snprintf(t, n, "BUS %s Board Not Present: %s.", dir, subject);
        else
            m.pending = false;
        return;
    }
    std::snprintf(subject, sizeof subject, "Node %d Board %d", node, board);
    if (err & kIoErrBoardAbsent) std::snprintf(t, n, "%s Board Not Present: %s.", dir, subject);
    else if (err & kIoErrConverterBusy) std::snprintf(t, n, "Analog Input Board Converter Busy: %s.", subject);
    else if (err & kIoErrNo24V) std::snprintf(t, n, "Analog Output Board 24V Not Present: %s.", subject);
    else if (err & kIoErrOutputProtected) std::snprintf(t, n, "Digital Output Protected: %s.", subject);
    else if (err & kIoErrNodePower) std::snprintf(t, n, "Node Power Supply Ko: Node %d.", node);
    else if (err & kIoErrFpga) std::snprintf(t, n, "FPGA Hardware Error: Node %d", node);
    else if (err & kIoErrInvalidType) std::snprintf(t, n, "Invalid Board Type: %s", subject);
    else if (err & kIoErrNodeAbsent) std::snprintf(t, n, "Node Not Present: Node %d", node);
    else if (err & kIoErrRingOpen) std::snprintf(t, n, "Timeout: Optical Ring Open!");
    else if (err & kIoErrCrc) std::snprintf(t, n, "CRC: Optical Ring Error!");
    else std::snprintf(t, n, "Refresh %s: Unknown Error %s.", dir, subject);
}

// ---- the passes ----------------------------------------------------------------------

namespace {

// Node in the high byte, board in the low one: node 3, board 5 gives 0x0305.
u16 errorAddress(const IoRowInfo& i) { return static_cast<u16>((i.node << 8) | i.board); }

// The common error steps: true when fatal (IOGenErr set, words and message done).
bool errorSteps(IoTable& t, u16& status, const IoRowInfo& info, bool input, bool fast, IoMessage& msg) {
    // A node power fault is tolerated for 10 ms from its first sighting. If first seen at tick
    // 1000, the bit is dropped at 1008 and is fatal from 1010 on. status is a reference, so the
    // caller sees the bit removed.
    if (status & kIoErrNodePower) {
        const u32 now = Win::tickCount();
        // Zero means that no fault is being timed, so a tick count of 0 is stored as 1.
        if (gIo.dErrAlimNodoTimeOut == 0) gIo.dErrAlimNodoTimeOut = now ? now : 1;
        if (Win::tickDiff(now, gIo.dErrAlimNodoTimeOut) < 10) status &= static_cast<u16>(~kIoErrNodePower);
    }
    bool fatal = (status & kIoFatalMask) != 0;
    // CRC errors are counted per table and the count is reset only by a clean pass, so the fourth
    // one since then is fatal.
    if (!fatal && (status & kIoErrCrc)) fatal = ++t.crc > 3;
    if (!fatal) return false;
    IOGenErr = status & kIoInputErrMask;
    // ioSetErrorWords takes the global lock while the pass already holds it for the row, so that
    // lock must stay re-entrant.
    ioSetErrorWords(errorAddress(info), static_cast<u16>(IOGenErr), info.offset);
    WriteIOErrorMsg(msg, input, fast, static_cast<u16>(IOGenErr), info.node, info.board, info.offset, 0);
    return true;
}

// The flag is cleared before posting because one buffer serves the whole pass; otherwise the next
// row would post the same text again.
void postIfPending(IoMessage& m) {
    if (!m.pending) return;
    m.pending = false;
    ioPostMessage(m.text);
}

u16* imageWord(u16 word) { return gIo.ioImage ? gIo.ioImage + word : nullptr; }

}  // namespace

NXAPI void RfshIOInput(int32_t bImageEnable, int32_t Plc) {
    edgeVoid([&] {
        // Rewinding comes before the early returns, so the input code starts from its beginning
        // even when this pass does nothing.
        if (Plc == 0) runHook(gChunks.rewindRead);
        if (gIo.ioArea == nullptr || (Plc != 0 && Plc != 1)) return;
        const bool fast = Plc == 1;
        // Clearing the flag keeps the fast pass away from the chunk hooks, whose progress belongs
        // to the slow pass.
        if (fast) bImageEnable = 0;
        IoTable& t = gIo.tabs[fast ? 1 : 0];
        if (IOGenErr) return;
        u16 group = 0;
        IoMessage msg;
        bool fatal = false;
        for (u32 r = 0; r < t.count && t.rows[r].wOfsMem != kTabEnd; ++r) {
            // The error can be set elsewhere while the lock is free between rows, so it is tested
            // again for each one. This exit skips the finishing hook and leaves the table's last
            // group as it was.
            if (IOGenErr) return;
            const tab_io& row = t.rows[r];
            const IoRowInfo& info = t.info[r];
            u16 value = 0, status = 0;
            {
                GlobalLock g;
                u16* area = gIo.ioArea + row.wOfsMem;
                // These rows read nothing from hardware. Taking the current area word as the value
                // lets the slow pass still carry it into the image.
                if (!row.bHwPresent || row.bRegType == kIoCI) {
                    value = *area;
                } else {
                    switch (row.bRegType) {
                    case kIoAI:
                    case kIoAHI: status = ioAnalogRead(row.wAdrNodoFPGA, row.bRegType, &value, bImageEnable); break;
                    case kIoMDI: value = lrbRead16(kLrbDigitalIn + 2 * (row.wAdrNodoFPGA & 3)); break;
                    case kIoEAI: case kIoEBI: case kIoECI: case kIoEDI: case kIoFI:
                    case kIoMI: case kIoMAI: case kIoBAI: case kIoXBI: case kIoLCI: value = 0; break;
                    default: status = ReadFPGA(row.wAdrNodoFPGA, &value, bImageEnable); break;
                    }
                }
                // Collected before errorSteps can drop a bit, so a tolerated error still marks the
                // pass as not clean.
                group |= status;
                // When errorSteps finds the error not fatal, the value is discarded and both area
                // and image keep the previous word.
                if (status & kIoInputErrMask) {
                    if (errorSteps(t, status, info, true, fast, msg)) {
                        fatal = true;
                    }
                } else if ((status & kIoErrNodeFault) && row.bRegType != kIoSI) {
                    if (row.bRegType == kIoAI || row.bRegType == kIoAHI)
                        status = static_cast<u16>((status & kIoInputErrMask) | kIoErrConverterBusy);
                    ioSetErrorWords(errorAddress(info), status, info.offset);
                    // Reported only if the table's previous pass was clean, so a lasting fault
                    // does not post a message every cycle.
                    if (t.lastGroup == 0)
                        WriteIOErrorMsg(msg, true, fast, status, info.node, info.board, info.offset, 0);
                } else {
                    if (!fast) {
                        if (u16* img = imageWord(row.wOfsMem)) *img = value;
                    }
                    *area = value;
                }
            }
            postIfPending(msg);
            // Leaving the loop only here lets the fatal message out first. The finishing hook and
            // the group update below still run.
            if (fatal) break;
        }
        if (bImageEnable) runHook(gChunks.finishRead);
        t.lastGroup = group;
        if (group == 0) t.crc = 0;
    });
}

NXAPI void RfshIOOutput(int32_t bImageEnable, int32_t Plc) {
    edgeVoid([&] {
        // When the pass cannot run, the board outputs are zeroed rather than left at their last
        // values.
        if (gIo.ioArea == nullptr || IOGenErr || (Plc != 0 && Plc != 1)) {
            GlobalLock g;
            ResetLRBIO();
            return;
        }
        const bool fast = Plc == 1;
        if (fast) bImageEnable = 0;
        IoTable& t = gIo.tabs[fast ? 3 : 2];
        const bool useImage = bImageEnable && gIo.ioImage != nullptr;
        if (!fast && gIo.lrbCncOk && gIo.lrbCncOkImage && useImage) {
            GlobalLock g;
            *gIo.lrbCncOk = *gIo.lrbCncOkImage;
        }
        // One chunk runs ahead of the first row. Each row takes its word before its own
        // transaction runs a chunk, so that chunk can only serve later rows.
        if (bImageEnable) {
            runHook(gChunks.rewindWrite);
            runHook(gChunks.runWrite);
        }
        u16 group = 0;
        IoMessage msg;
        bool fatal = false;
        for (u32 r = 0; r < t.count && t.rows[r].wOfsMem != kTabEnd; ++r) {
            if (IOGenErr) {
                GlobalLock g;
                ResetLRBIO();
                return;
            }
            const tab_io& row = t.rows[r];
            const IoRowInfo& info = t.info[r];
            u16 status = 0;
            u8 extra = 0;
            {
                GlobalLock g;
                u16* area = gIo.ioArea + row.wOfsMem;
                u16 value;
                if (useImage) {
                    // The image word is also copied to the I/O area, so the area shows what was
                    // sent, even for rows without hardware.
                    value = gIo.ioImage[row.wOfsMem];
                    *area = value;
                } else {
                    value = *area;
                }
                if (row.bHwPresent && row.bRegType != kIoCQ) {
                    switch (row.bRegType) {
                    case kIoMQ: lrbWrite8(kLrbAnalogOut8 + (row.wAdrNodoFPGA & 1), static_cast<u8>(value)); break;
                    case kIoMDQ: {
                        const u32 k = row.wAdrNodoFPGA & 3;
                        lrbWrite16(kLrbDigitalOut + 2 * k, value);
                        // Each output word has its own nibble in the error register. With k = 2
                        // and a register value of 0x0600 the shift by 8 gives extra = 6.
                        extra = static_cast<u8>((lrbRead16(kLrbDoutErrors) >> (4 * k)) & 0xF);
                        // Borrowing the node fault bit sends a protected output through the same
                        // steps as a ring fault; it becomes kIoErrOutputProtected below.
                        if (extra) status = kIoErrNodeFault;
                        break;
                    }
                    case kIoMAQ:
                        lrbWrite16((row.wAdrNodoFPGA & 1) ? kLrbAnalogOut12_1 : kLrbAnalogOut12_0, value);
                        break;
                    case kIoEAQ: case kIoXBQ: break;
                    default: status = WriteFPGA(value, row.wAdrNodoFPGA, bImageEnable); break;
                    }
                }
                group |= status;
                // Unlike the input mask, this one includes the node fault bit. That bit alone is
                // not fatal, so errorSteps returns false and the branch after it reports the
                // fault.
                if (status & kIoOutputErrMask) {
                    if (errorSteps(t, status, info, false, fast, msg)) {
                        fatal = true;
                    } else if (status & kIoErrNodeFault) {
                        const u8 type = row.bRegType;
                        // The general node fault is replaced by a cause that fits the type:
                        // missing 24V for ZQ, protected output for DQ, SQ and MDQ. Other types
                        // keep the node fault bit.
                        if (type == kIoZQ) status = static_cast<u16>((status & kIoInputErrMask) | kIoErrNo24V);
                        else if (type == kIoDQ || type == kIoSQ || type == kIoMDQ)
                            status = static_cast<u16>((status & kIoInputErrMask) | kIoErrOutputProtected);
                        ioSetErrorWords(errorAddress(info), status, info.offset);
                        if (t.lastGroup == 0)
                            WriteIOErrorMsg(msg, false, fast, status, info.node, info.board, info.offset, extra);
                    }
                }
            }
            postIfPending(msg);
            if (fatal) break;
        }
        if (bImageEnable) runHook(gChunks.finishWrite);
        t.lastGroup = group;
        if (group == 0) t.crc = 0;
        // Only the slow output pass clears the shared error words, and only when the last pass of
        // all four tables was clean. The power fault timer restarts here too, so a later fault
        // gets its full 10 ms again.
        if (!fast && gIo.tabs[0].lastGroup == 0 && gIo.tabs[1].lastGroup == 0 && gIo.tabs[2].lastGroup == 0 &&
            gIo.tabs[3].lastGroup == 0) {
            GlobalLock g;
            ioSetErrorWords(0, 0, 0);
            gIo.dErrAlimNodoTimeOut = 0;
        }
    });
}

NXAPI void RfshIONode(void) {
    edgeVoid([&] {
        if (IOGenErr) return;
        // One slot is visited per call, wrapping from 31 to 0, so a full round takes 32 calls.
        // Slots without a node use up their call without touching the ring.
        gIo.wCountRfshIONode = static_cast<u16>(gIo.wCountRfshIONode >= 31 ? 0 : gIo.wCountRfshIONode + 1);
        const u16 entry = gIo.TabNode[gIo.wCountRfshIONode];
        if (entry == 0xFFFF) return;
        GlobalLock g;
        // The transaction is started but not waited for; the next ringStart waits for ready before
        // it writes. Neither a refused start nor the status read here is reported.
        if (ringStart(0, static_cast<u16>((entry | 0x0700) & 0x3F1F)) == 0) (void)lrbRead16(kLrbIoAddress);
    });
}

NXAPI void RfshLRBInput(void) {}

// Taken without the lock, so values read during a running pass may belong to different moments.
IoRefreshStats ioRefreshStats() {
    IoRefreshStats s{};
    for (int i = 0; i < 4; ++i) {
        s.crcCount[i] = gIo.tabs[i].crc;
        s.groupStatus[i] = gIo.tabs[i].lastGroup;
        s.rows[i] = gIo.tabs[i].count;
    }
    s.dErrAlimNodoTimeOut = gIo.dErrAlimNodoTimeOut;
    return s;
}
