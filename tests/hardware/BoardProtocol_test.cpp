// The board protocol against the board model: the mailbox of both board
// kinds (sizes, rejection, odd sizes, the send wait, an empty mailbox), the
// FPGA commands (repeats on bit 5, error bits, a board that never answers),
// the node probe, the dual-port presence test and the register trace.
#include "BoardTestRig.h"

#include <cstring>
#include <vector>

namespace {

using boardtest::WindowRig;
using Board::RxResult;
using Board::TxResult;

// Test frame with a byte pattern that steps by 7, so neighbouring bytes differ and a shifted or
// swapped copy shows up. From four bytes on, bytes 2 and 3 carry the low ten bits of the size, low
// byte first: 1006 is 0x3EE and is stored as EE 03.
std::vector<u8> frameOf(u32 size, u8 seed) {
    std::vector<u8> f(size);
    for (u32 i = 0; i < size; ++i) f[i] = static_cast<u8>(seed + 7 * i);
    if (size >= 4) {
        f[2] = static_cast<u8>(size);
        f[3] = static_cast<u8>((size >> 8) & 0x03);
    }
    return f;
}

// Plants a frame for the PC as the CN would, with a size word of its own.
void plantForPc(WindowRig& r, u32 sizeWord, u32 words) {
    // The size word is independent of the number of words planted, so it can contradict them. It
    // sits at byte 2; the first word of the frame is left as it was.
    r.cn().write(Board::kRxFrame + 2, static_cast<u16>(sizeWord));
    for (u32 i = 2; i < words; ++i) r.cn().write(Board::kRxFrame + 2 * i, static_cast<u16>(i));
    // The flag goes last, since it is what announces the frame to the receiver.
    r.cn().write(Board::kRxReady, Board::kMailboxFull);
}

// The parameter is the board kind: every Mailbox test runs over the dual-port window and again
// over the FPGA commands, with the same results expected.
class Mailbox : public ::testing::TestWithParam<Hw::BoardKind> {};

TEST_P(Mailbox, FramesOfEverySizeCrossBothWaysWordForWord) {
    WindowRig r(GetParam(), 3);
    ASSERT_TRUE(r.ok());
    // Both limits, 6 and 1006, and odd sizes near each of them and in between.
    for (u32 size : {6u, 7u, 8u, 101u, 1005u, 1006u}) {
        SCOPED_TRACE(size);
        // Exactly `size` bytes of the caller's: a read past it is caught by ASan.
        const std::vector<u8> src = frameOf(size, static_cast<u8>(size));
        std::unique_ptr<u8[]> exact(new u8[size]);
        std::memcpy(exact.get(), src.data(), size);
        ASSERT_EQ(TxResult::kSent, Board::mailboxSend(r.pc(), Board::kPcSide, exact.get(), size));
        EXPECT_EQ(Board::kMailboxFull, r.cnWord(Board::kTxReady));
        if (size & 1) {
            // The whole 16-bit word is compared with a single byte: for size 7 the word at offset
            // 6 must hold byte 6 in its low half and 0 in its high half.
            EXPECT_EQ(src[size - 1], r.cnWord(Board::kTxFrame + size - 1)) << "pad byte is 0";
        }
        u8 got[Board::kFrameMaxBytes];
        u32 n = 0;
        ASSERT_EQ(RxResult::kFrame, Board::mailboxReceive(r.cn(), Board::kCnSide, got, &n));
        EXPECT_EQ(size, n);
        EXPECT_EQ(0, std::memcmp(src.data(), got, size));
        // Receiving must free the flag, or the send of the next round would find the mailbox busy.
        EXPECT_EQ(Board::kMailboxFree, r.cnWord(Board::kTxReady));

        ASSERT_EQ(TxResult::kSent, Board::mailboxSend(r.cn(), Board::kCnSide, src.data(), size));
        u8 back[Board::kFrameMaxBytes];
        // The fill makes the zero expected behind an odd frame provably written by the receive. A
        // caller's buffer therefore needs room for the size rounded up to even.
        std::memset(back, 0xAA, sizeof back);
        ASSERT_EQ(RxResult::kFrame, Board::mailboxReceive(r.pc(), Board::kPcSide, back, &n));
        EXPECT_EQ(size, n);
        EXPECT_EQ(0, std::memcmp(src.data(), back, size));
        if (size & 1) {
            EXPECT_EQ(0, back[size]) << "an odd frame moves its last word whole";
        }
        EXPECT_EQ(Board::kMailboxFree, r.cnWord(Board::kRxReady));
    }
}

TEST_P(Mailbox, SizeOutsideSixTo1006IsRejectedAndTheMailboxFreed) {
    WindowRig r(GetParam());
    ASSERT_TRUE(r.ok());
    // The values just outside the range, zero, and the largest ten-bit size. 0xFC05 masked with
    // 0x3FF is 5, so it is too short as well.
    for (u32 sizeWord : {0u, 5u, 1007u, 1023u, 0xFC05u /* high bits ignored: 5 */}) {
        SCOPED_TRACE(sizeWord);
        plantForPc(r, sizeWord, 8);
        u8 buf[Board::kFrameMaxBytes];
        std::memset(buf, 0xAA, sizeof buf);
        // A nonzero start shows that the length is reset even when the frame is rejected; the 0xAA
        // fill shows that the buffer is not touched.
        u32 n = 99;
        EXPECT_EQ(RxResult::kRejected, Board::mailboxReceive(r.pc(), Board::kPcSide, buf, &n));
        EXPECT_EQ(0u, n);
        EXPECT_EQ(0xAA, buf[0]);
        // A rejected frame must not keep the mailbox occupied, or no later frame could get
        // through.
        EXPECT_EQ(Board::kMailboxFree, r.cnWord(Board::kRxReady));
    }
    // The high bits of the size word are not part of the size.
    plantForPc(r, 0xFC00u | 8u, 4);
    // Counterpart to 0xFC05: with the same high bits set, the low ten bits give 8, which matches
    // the four words planted and is accepted.
    u8 buf[Board::kFrameMaxBytes];
    u32 n = 0;
    EXPECT_EQ(RxResult::kFrame, Board::mailboxReceive(r.pc(), Board::kPcSide, buf, &n));
    EXPECT_EQ(8u, n);
}

TEST_P(Mailbox, FrameOver1006IsRefusedWithNothingWritten) {
    WindowRig r(GetParam());
    ASSERT_TRUE(r.ok());
    // A marker in the transmit area: it would be overwritten if the send copied anything before
    // checking the length.
    r.cn().write(Board::kTxFrame, 0x5A5A);
    const std::vector<u8> big = frameOf(1007, 1);
    EXPECT_EQ(TxResult::kTooLong, Board::mailboxSend(r.pc(), Board::kPcSide, big.data(), 1007));
    EXPECT_EQ(Board::kMailboxFree, r.cnWord(Board::kTxReady));
    EXPECT_EQ(0x5A5A, r.cnWord(Board::kTxFrame));
}

TEST_P(Mailbox, StuckTransmitFlagFailsAfter50msWithNothingWritten) {
    WindowRig r(GetParam());
    ASSERT_TRUE(r.ok());
    // The CN side fills the flag and does not clear it, so the send has to run into its wait
    // limit.
    r.cn().write(Board::kTxReady, Board::kMailboxFull);
    r.cn().write(Board::kTxFrame, 0x5A5A);
    const std::vector<u8> f = frameOf(20, 3);
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(TxResult::kBusy, Board::mailboxSend(r.pc(), Board::kPcSide, f.data(), 20));
    // The unsigned difference stays right if the tick counter wraps. The upper bound is wide so
    // that a loaded machine does not fail the test.
    const u32 took = Win::tickCount() - t0;
    EXPECT_GE(took, 50u);
    EXPECT_LT(took, 5000u);
    EXPECT_EQ(0x5A5A, r.cnWord(Board::kTxFrame));
    EXPECT_EQ(Board::kMailboxFull, r.cnWord(Board::kTxReady));
}

TEST_P(Mailbox, EmptyMailboxDeliversNothing) {
    WindowRig r(GetParam());
    ASSERT_TRUE(r.ok());
    r.cn().write(Board::kRxReady, 0x1234);  // anything but full: no frame
    u8 buf[Board::kFrameMaxBytes];
    u32 n = 9;
    EXPECT_EQ(RxResult::kEmpty, Board::mailboxReceive(r.pc(), Board::kPcSide, buf, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0x1234, r.cnWord(Board::kRxReady)) << "left untouched";
    // The extra argument frees the mailbox although no frame was found; the result is still
    // kEmpty.
    EXPECT_EQ(RxResult::kEmpty, Board::mailboxReceive(r.pc(), Board::kPcSide, buf, &n, true));
    EXPECT_EQ(Board::kMailboxFree, r.cnWord(Board::kRxReady)) << "released on request";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Mailbox, ::testing::Values(Hw::kBoardDualPort, Hw::kBoardFpga),
                         [](const auto& i) { return i.param == Hw::kBoardFpga ? "Fpga" : "DualPort"; });

// ---- FPGA commands ---------------------------------------------------------------

TEST(BoardFpga, MailboxAddressesOfANode) {
    // The node number occupies the low three bits, with the position in the mailbox above them:
    // 0x0082 ends in 2 for node 2, and 0x1FFF is node 7 with 0x3FF above it.
    struct Case {
        u8 node;
        u32 offset;
        u16 address;
    } cases[] = {{0, 0x000, 0x0000}, {5, 0x000, 0x0005}, {2, Board::kRxReady, 0x0082},
                 {2, Board::kTxReady, 0x1042}, {1, Board::kRxFrame + 4, 0x0099}, {7, Board::kTxFrame + 1004, 0x1FFF}};
    for (const Case& c : cases) EXPECT_EQ(c.address, Board::fpgaAddress(c.node, c.offset)) << int(c.node) << " " << c.offset;
}

TEST(BoardFpga, BitFiveRepeatsTheCommandAlsoWithErrorBits) {
    WindowRig r(Hw::kBoardFpga, 1);
    ASSERT_TRUE(r.ok());
    r.cn().write(0x100, 0xBEEF);
    r.model([](Hw::MailboxModel& m) { m.againNext = 3; });
    // The repeat counter keeps running for the whole thread, so only differences from a value
    // taken beforehand mean anything.
    u32 before = Board::fpgaRepeatsThisThread();
    u16 v = 0;
    EXPECT_EQ(0, Board::fpgaRead(r.access(), Board::fpgaAddress(1, 0x100), &v));
    EXPECT_EQ(0xBEEF, v);
    EXPECT_EQ(3u, Board::fpgaRepeatsThisThread() - before);
    // "Again" together with a CRC error: repeated, and the repeat succeeds.
    r.model([](Hw::MailboxModel& m) { m.againNext = 1; m.crcNext = 1; });
    before = Board::fpgaRepeatsThisThread();
    EXPECT_EQ(0, Board::fpgaWrite(r.access(), Board::fpgaAddress(1, 0x102), 0x1234));
    EXPECT_EQ(1u, Board::fpgaRepeatsThisThread() - before);
    EXPECT_EQ(0x1234, r.cnWord(0x102));
    u32 commands = 0;
    r.model([&](Hw::MailboxModel& m) { commands = m.commands; });
    // Four commands for the read (three repeats and the one that counts) and two for the write.
    // Accesses made through the CN side are not in this count.
    EXPECT_EQ(6u, commands);
}

// Each counter makes the model fail one command with the given bit, so it is armed again between
// the read and the write.
TEST(BoardFpga, ErrorBitsAreReportedAndTheCommandHasNoEffect) {
    WindowRig r(Hw::kBoardFpga, 0);
    ASSERT_TRUE(r.ok());
    struct Case {
        const char* name;
        u32 Hw::MailboxModel::*field;
        u16 error;
    } cases[] = {{"crc", &Hw::MailboxModel::crcNext, 0x02},
                 {"timeout", &Hw::MailboxModel::timeoutNext, 0x04},
                 {"nak", &Hw::MailboxModel::nakNext, 0x08},
                 {"fault", &Hw::MailboxModel::faultNext, 0x80}};
    r.cn().write(0x200, 0x7777);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r.model([&](Hw::MailboxModel& m) { m.*c.field = 1; });
        // Starts nonzero to show that a failed read hands back 0 and not the old content of the
        // variable.
        u16 v = 0xFFFF;
        EXPECT_EQ(c.error, Board::fpgaRead(r.access(), Board::fpgaAddress(0, 0x200), &v));
        EXPECT_EQ(0, v);
        r.model([&](Hw::MailboxModel& m) { m.*c.field = 1; });
        EXPECT_EQ(c.error, Board::fpgaWrite(r.access(), Board::fpgaAddress(0, 0x200), 0x1111));
        // The value planted before the loop must outlive every failed write.
        EXPECT_EQ(0x7777, r.cnWord(0x200));
    }
    // An absent node answers time-out.
    u16 v = 0;
    // The rig was built with node 0, so nothing sits at node 4.
    EXPECT_EQ(0x04, Board::fpgaRead(r.access(), Board::fpgaAddress(4, 0x200), &v));
}

TEST(BoardFpga, ABoardThatNeverAnswersGivesTimeoutBounded) {
    WindowRig r(Hw::kBoardFpga, 0);
    ASSERT_TRUE(r.ok());
    // Two ways to hang: a command that does not finish, and one that finishes but keeps asking to
    // be repeated. The second shows that the repeats are limited by time too, since each single
    // command does complete.
    for (int kind = 0; kind < 2; ++kind) {
        r.model([&](Hw::MailboxModel& m) {
            m.neverDone = kind == 0;
            m.againNext = kind == 1 ? 1000000000u : 0;  // asks again without end
        });
        const u32 t0 = Win::tickCount();
        u16 v = 0;
        EXPECT_EQ(Board::kStatusTimeout, Board::fpgaRead(r.access(), 0, &v)) << kind;
        const u32 took = Win::tickCount() - t0;
        // The lower bound catches giving up too early, the upper one a wait that runs on.
        EXPECT_GE(took, Board::kFpgaWaitMs);
        EXPECT_LT(took, 5000u);
    }
}

TEST(BoardFpga, ProbeFindsTheLowestNodeThatAnswers) {
    WindowRig r(Hw::kBoardFpga, 5);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(5, Board::probeNode(r.access()));
    // A second node below the first: the probe must now return 3 although 5 still answers.
    r.model([](Hw::MailboxModel& m) { m.nodes[3].present = 1; });
    EXPECT_EQ(3, Board::probeNode(r.access()));
    r.model([](Hw::MailboxModel& m) { m.nodes[3].present = m.nodes[5].present = 0; });
    EXPECT_EQ(Board::kNoNode, Board::probeNode(r.access()));
    // A node that answers with an error does not count.
    r.model([](Hw::MailboxModel& m) { m.nodes[0].present = m.nodes[2].present = 1; m.nakNext = 1; });
    // The probe starts at node 0, which uses up the single NAK, so node 2 is the first to answer
    // without an error.
    EXPECT_EQ(2, Board::probeNode(r.access()));
}

TEST(BoardFpga, CommandsAreTracedInRegisterOrder) {
    WindowRig r(Hw::kBoardFpga, 0);
    ASSERT_TRUE(r.ok());
    // One unfinished poll before completion, which fixes the number of accesses at five.
    r.model([](Hw::MailboxModel& m) { m.latencyPolls = 1; });
    // Drops whatever building the rig has traced, so that the snapshot holds this read alone.
    Hw::traceClear();
    u16 v = 0;
    ASSERT_EQ(0, Board::fpgaRead(r.access(), 0x0080, &v));
    const auto t = Hw::traceSnapshot();
    ASSERT_EQ(5u, t.size());
    // The rows give kind, address and value in order. The data register is written before the
    // command that starts the cycle, and is read only after a poll has returned the done bit.
    const u32 data = Hw::kWindowPhys + Board::kFpgaData, cmd = Hw::kWindowPhys + Board::kFpgaCommand;
    const u32 want[5][3] = {{Hw::kTraceMemWrite, data, 0}, {Hw::kTraceMemWrite, cmd, 0x80},
                            {Hw::kTraceMemRead, cmd, 0}, {Hw::kTraceMemRead, cmd, 1}, {Hw::kTraceMemRead, data, 0}};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(want[i][0], t[i].kind) << i;
        EXPECT_EQ(want[i][1], t[i].address) << i;
        EXPECT_EQ(want[i][2], t[i].value) << i;
        // Both registers are accessed as whole 16-bit words.
        EXPECT_EQ(2, t[i].bytes) << i;
    }
}

// ---- presence and board type --------------------------------------------------

TEST(BoardPresence, DualPortTestPassesOnlyOverMailboxRam) {
    // Only the dual-port board has plain memory at the mailbox; the FPGA window and an empty slot
    // must both fail the test.
    struct Case {
        Hw::BoardKind kind;
        bool present;
    } cases[] = {{Hw::kBoardDualPort, true}, {Hw::kBoardFpga, false}, {Hw::kBoardNone, false}};
    for (const Case& c : cases) {
        WindowRig r(c.kind);
        ASSERT_TRUE(r.ok());
        // A known value, written straight to the window past the board layer, from which the
        // content left behind can be predicted.
        Hw::write16(Hw::kWindowPhys + Board::kMailboxBase + Board::kRxReady, 0x1234);
        EXPECT_EQ(c.present, Board::dualPortPresent(r.access(), 8, false)) << c.kind;
        EXPECT_EQ(c.present, Board::dualPortPresent(r.access(), 8, true)) << c.kind;
        if (c.present) {
            // The complement of 0x1234 is 0xEDCB. The second call puts back what it found, which
            // by then is the complement and not 0x1234, so the order of the two calls matters.
            EXPECT_EQ(0xEDCB, Hw::read16(Hw::kWindowPhys + Board::kMailboxBase + Board::kRxReady))
                << "the first test leaves the complement, the second restores it";
        }
    }
}

}  // namespace
