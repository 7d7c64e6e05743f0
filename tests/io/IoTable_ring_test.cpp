// The table check against the optical ring of boardsim (its own process):
// present entries confirmed by their boards' type ids (with the id
// adjustments), counts of confirmed inputs and outputs, the status bytes and
// the slow refresh rows of a good table; a wrong type id, an absent node, an
// empty slot, a power fault and a hanging ring each failing with its error
// word; and a system without a board, where every entry is simulated.
#include "BoardsimHarness.h"

using iotest::IoRig;

namespace {

class IoTableRing : public IoRig {
protected:
    void TearDown() override {
        ioForgetRedirTable();
        IoRig::TearDown();
    }
};

TEST_F(IoTableRing, BoardsOnTheRingConfirmTheirEntries) {
    sim_->must("board 3 1 6");   // digital input
    sim_->must("board 3 2 5");   // digital output
    sim_->must("board 4 0 16");  // axis 5 V: an XQ entry reads 16 and takes it as 17
    sim_->must("board 5 0 8");   // 16+16: at offset 1 the id 8 stands for SQ
    sim_->must("board 6 1 40");  // vibration channels: 40 on a board other than 3 is CVQ
    start();
    ASSERT_TRUE(ioRingPresent());
    const u32 before = transactions();
    u16 n = 0;
    ASSERT_EQ(0u, dcomp_tab_io(write("ring.tab",
                                     "DI  IW0 3 1 0\n"
                                     "DQ  QW1 3 2 0\n"
                                     "XQ  QW2 4 0 1\n"
                                     "SI  IW3 5 0 0\n"
                                     "SQ  QW4 5 0 1\n"
                                     "CVQ QW5 6 1 0\n"
                                     "LMI IW6 7 0 0\n"    // takes its own code: no board asked
                                     "CI  IW7 9 0 0\n"    // never checked
                                     "DI  IW8 3 1 1,SIM\n")
                                   .c_str(),
                               &n, nullptr));
    EXPECT_EQ(9u, n);
    EXPECT_EQ(0u, IOGenErr);
    EXPECT_EQ(3u, InputInRedirTab);   // IW0, IW3, IW6
    EXPECT_EQ(4u, OutputInRedirTab);  // QW1, QW2, QW4, QW5
    EXPECT_EQ(6u, transactions() - before);  // one node status read per ring board asked
    EXPECT_EQ(kIoDI | 0x80, get_status_io_phis(0));
    EXPECT_EQ(kIoCVQ | 0x80, get_status_io_phis(5));
    EXPECT_EQ(255, get_status_io_phis(9));
    const IoRefreshStats s = ioRefreshStats();
    EXPECT_EQ(5u, s.rows[0]);  // slow inputs: IW0, IW3, IW6, IW7, IW8
    EXPECT_EQ(4u, s.rows[2]);  // slow outputs
    EXPECT_EQ(0u, sim_->num("violations"));
}

TEST_F(IoTableRing, FailingBoardsGiveTheirErrorWords) {
    sim_->must("board 3 1 6");
    sim_->must("board 8 0 6");
    sim_->must("power 8 0 on");
    sim_->must("node 9 off");
    start();
    struct Row {
        const char* line;
        u16 error;
        u32 code;
    };
    const Row rows[] = {
        {"DQ QW1 3 1 1\n", kIoErrInvalidType, kErrIncompleteIoRing},  // the board there is an input
        {"DI IW1 3 5 0\n", kIoErrBoardAbsent, kErrIncompleteIoRing},  // no board in that slot
        {"DI IW1 8 0 0\n", kIoErrNodePower, kErrIncompleteIoRing},
        {"DI IW1 9 0 0\n", 0x0009, kErrIncompleteIoRing},             // node absent: the whole ring status
        {"MDQ QW1 NONE NONE 0\n", kIoErrBoardAbsent, kErrIncompleteIoRing},
        {"XBI IW1 NONE 1 0\n", kIoErrBoardAbsent, kErrIncompleteIoRing},
    };
    for (const Row& r : rows) {
        InitIO();
        ASSERT_EQ(0u, IOGenErr);
        EXPECT_EQ(r.code, table(std::string("DI IW0 3 1 0\n") + r.line)) << r.line;
        EXPECT_EQ(r.error, IOGenErr) << r.line;
        EXPECT_EQ(2u, io_in_redir_tab) << r.line;  // installed all the same
        EXPECT_EQ(r.error, shared("IOGENERR")) << r.line;
        EXPECT_EQ(io_int_tab[1].node << 8 | io_int_tab[1].board, shared("IOERRADDR")) << r.line;
        // Sticky until InitIO.
        EXPECT_EQ(r.code, table("DI IW0 3 1 0\n")) << r.line;
    }
}

TEST_F(IoTableRing, AHangingRingIsReportedOpenInBoundedTime) {
    sim_->must("board 3 1 6");
    start();
    sim_->must("hang on");
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(kErrIncompleteIoRing, table("DI IW0 3 1 0\n"));
    EXPECT_EQ(kIoErrRingOpen, IOGenErr);
    EXPECT_LT(Win::tickCount() - t0, 5000u);
    sim_->must("hang off");
}

class IoTableNoBoard : public IoTableRing {
protected:
    int boardType() const override { return 15; }
};

TEST_F(IoTableNoBoard, EveryEntryIsSimulatedAndAccepted) {
    start();
    EXPECT_EQ(15, gProc.PRam->bLRBId);
    u16 n = 0;
    ASSERT_EQ(0u, dcomp_tab_io(write("sim.tab", "DI IW0 3 1 0\nDQ QW1 3 2 0,NPR\nMDI IW2 NONE NONE 1\n").c_str(), &n,
                               nullptr));
    EXPECT_EQ(3u, n);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(0u, io_int_tab[i].HwPresent) << i;
    EXPECT_EQ(0u, InputInRedirTab + OutputInRedirTab);
    EXPECT_EQ(kIoMDI | 0x80, get_status_io_phis(2));
}

class IoTableFpga : public IoTableRing {};

TEST_F(IoTableFpga, AnLrbAnalogInputIsLeftToTheInputsThread) {
    start();
    ASSERT_EQ(11, gProc.PRam->bLRBId);
    ASSERT_EQ(0u, table("MI IW0 NONE NONE 1\n"));
    EXPECT_EQ(0u, io_int_tab[0].HwPresent);  // present, filled by the LRB inputs thread
    EXPECT_EQ(kIoMI | 0x80, get_status_io_phis(0));
    InitIO();
    EXPECT_EQ(kErrIncompleteIoRing, table("MI IW0 NONE NONE 3\nMQ QW1 NONE NONE 0\n"));
    EXPECT_EQ(kIoErrBoardAbsent, IOGenErr);  // the LRB's own outputs are never found present
}

}  // namespace
