// The I/O ring refresh against boardsim as its own process: values through
// the ring into the I/O area and the PLC image, the error steps (CRC count,
// power-fault grace, converter busy, ring time-out), the state after a fatal
// error, board detection through the memory-key device, and a pass without
// allocation.
#include "BoardsimHarness.h"
#include "IorfshInternal.h"

#include <atomic>
#include <chrono>
#include <new>

// Counting operator new of this test binary (IoRing_alloc_test.cpp).
extern std::atomic<bool> gCountNew;
// The counter only goes up while gCountNew is set and is not cleared with the flag, so a test has
// to zero it itself.
extern std::atomic<u32> gNews;

namespace iotest {
namespace {

// Node 3: a DI board at board 1, a DQ board at board 2, an AI board at board 4.
constexpr const char* kTable =
    "DI IW0 3 1 0\n"
    "DQ QW1 3 2 0\n"
    "DI IW2 3 1 1,SIM\n"
    "DI IW3 3 1 2\n";

// Boards are plugged into boardsim first, then the library starts, then the table is loaded. A
// test that needs another table calls board(), start() and table() itself.
class IoRing : public IoRig {
protected:
    // The arguments are node, board and type, so type 6 goes with the DI board, 5 with the DQ
    // board and 4 with the AI board. kTable relies on this layout.
    void board() {
        sim_->must("board 3 1 6");
        sim_->must("board 3 2 5");
        sim_->must("board 3 4 4");
    }
    // A failed ASSERT here only leaves this helper. The test body goes on, so a refused table
    // shows up as one failure here and further ones in the test.
    void startWithTable(const char* text = kTable) {
        board();
        start();
        ASSERT_EQ(0u, table(text));
    }
};

// No node board is plugged in: finding the ring board does not depend on what hangs on the ring.
TEST_F(IoRing, BoardDetectedThroughTheMemoryKey) {
    start();
    EXPECT_EQ(11, gProc.PRam->bLRBId);
    EXPECT_EQ(Hw::kLrbPhys, gProc.PRam->LRBAddress);
    EXPECT_TRUE(ioRingPresent());
}

TEST_F(IoRing, ValuesReachTheAreaAndTheImage) {
    startWithTable();
    sim_->must("in 3 1 0 0x1234");
    sim_->must("in 3 1 2 0x0042");
    area(2) = 77;  // simulated: the area's word is the truth
    // The first argument says whether the PLC image takes part. With 1 the words read go on from
    // the area to the image, including the simulated IW2, whose 77 never came from a board.
    RfshIOInput(1, 0);
    EXPECT_EQ(0x1234, area(0));
    EXPECT_EQ(0x1234, image(0));
    EXPECT_EQ(0x0042, area(3));
    EXPECT_EQ(77, image(2));

    image(1) = 0x55AA;
    RfshIOOutput(1, 0);
    // The answer holds the output word in decimal and the number of writes it has had: 0x55AA is
    // 21930, written once. The later 0x0F0F is 3855 with a count of 2.
    EXPECT_EQ("ok 21930 1", sim_->cmd("out 3 2 0"));
    EXPECT_EQ(0x55AA, area(1));

    // Without the image the area's word goes out and the image is not read.
    area(1) = 0x0F0F;
    RfshIOOutput(0, 0);
    EXPECT_EQ("ok 3855 2", sim_->cmd("out 3 2 0"));
    // The image still holds the word from the pass before, so the pass without the image neither
    // sent it nor changed it.
    EXPECT_EQ(0x55AA, image(1));
    EXPECT_EQ(0u, IOGenErr);
    EXPECT_TRUE(caught().empty());
    EXPECT_EQ(0u, Hw::violationCount());
}

TEST_F(IoRing, OneChunkRunsDuringEachSlowTransaction) {
    startWithTable();
    // Static, so that the lambdas can use them without a capture. Statics keep their values when
    // the test is repeated in one process, hence the reset on the next line.
    static int rewinds, chunks, finishes;
    rewinds = chunks = finishes = 0;
    IoChunkHooks h{};
    h.rewindRead = [] { ++rewinds; };
    h.runRead = [] { ++chunks; };
    h.finishRead = [] { ++finishes; };
    ioSetChunkHooks(&h);
    RfshIOInput(1, 0);
    EXPECT_EQ(1, rewinds);
    // kTable has three DI entries, but IW2 is marked SIM and starts no transaction, which leaves
    // IW0 and IW3.
    EXPECT_EQ(2, chunks);  // two present ring inputs
    EXPECT_EQ(1, finishes);
    RfshIOInput(0, 0);  // no image: rewind only
    EXPECT_EQ(2, rewinds);
    EXPECT_EQ(2, chunks);
    EXPECT_EQ(1, finishes);
}

TEST_F(IoRing, ThreeCrcErrorsStaySilentTheFourthIsFatal) {
    startWithTable();
    sim_->must("in 3 1 0 100");
    RfshIOInput(1, 0);
    ASSERT_EQ(100, area(0));
    // The input changes before the errors begin. Finding 100 in the area afterwards therefore
    // proves that the failed read was dropped, not that the same value was read again.
    sim_->must("in 3 1 0 200");
    for (int pass = 0; pass < 3; ++pass) {
        sim_->must("crc 1");
        RfshIOInput(1, 0);
        EXPECT_EQ(100, area(0)) << pass;  // the old word kept
        EXPECT_EQ(0u, IOGenErr);
    }
    EXPECT_TRUE(caught().empty());
    sim_->must("crc 1");
    RfshIOInput(1, 0);
    EXPECT_EQ(static_cast<u32>(kIoErrCrc), IOGenErr);
    ASSERT_EQ(1u, caught().size());
    EXPECT_EQ("CRC: Optical Ring Error!", caught()[0]);
    EXPECT_EQ(2, shared("IOGENERR"));
    // The node is in the high byte and the board in the low byte: node 3, board 1 gives 0x0301.
    EXPECT_EQ((3 << 8) | 1, shared("IOERRADDR"));
}

TEST_F(IoRing, ACleanPassResetsTheCrcCount) {
    startWithTable();
    // Three rounds make nine errors in all. A count that ran on across the clean pass would reach
    // the fatal fourth error in the second round.
    for (int round = 0; round < 3; ++round) {
        sim_->must("crc 3");
        for (int pass = 0; pass < 3; ++pass) RfshIOInput(1, 0);
        RfshIOInput(1, 0);  // clean
        EXPECT_EQ(0, ioRefreshStats().crcCount[0]);
    }
    EXPECT_EQ(0u, IOGenErr);
    EXPECT_TRUE(caught().empty());
}

TEST_F(IoRing, NodePowerFaultHasAGraceThenIsFatal) {
    startWithTable();
    sim_->must("in 3 1 0 5");
    RfshIOInput(1, 0);
    sim_->must("in 3 1 0 6");
    sim_->must("power 3 1 on");
    // This pass has to fall within the grace: the fault is already on, yet it stays silent and the
    // area keeps 5 although the input is now 6.
    RfshIOInput(1, 0);
    EXPECT_EQ(0u, IOGenErr);
    EXPECT_EQ(5, area(0));
    EXPECT_TRUE(caught().empty());
    // Long enough for the grace to run out, so the next pass that meets the same fault is fatal.
    Win::sleepMs(30);
    RfshIOInput(1, 0);
    EXPECT_EQ(static_cast<u32>(kIoErrNodePower), IOGenErr);
    ASSERT_EQ(1u, caught().size());
    EXPECT_EQ("Node Power Supply Ko: Node 3.", caught()[0]);
}

TEST_F(IoRing, AnAnalogBoardThatStaysBusyIsReportedOnce) {
    board();
    start();
    ASSERT_EQ(0u, table("AI IW4 3 4 2\n"));
    sim_->must("busy 3 4 forever");
    // A marker value: it must survive the pass, because a converter that stays busy delivers no
    // word.
    area(4) = 9;
    const u32 before = transactions();
    RfshIOInput(1, 0);
    // No data read follows the fifth busy status, otherwise the difference would be above 10.
    EXPECT_EQ(10u, transactions() - before);  // 5 selects, each with its status read
    EXPECT_EQ(9, area(4));
    EXPECT_EQ(0u, IOGenErr);
    ASSERT_EQ(1u, caught().size());
    EXPECT_EQ("Analog Input Board Converter Busy: Node 3 Board 4.", caught()[0]);
    // The error is only in the shared words. IOGenErr stays 0, so later passes still try the
    // board.
    EXPECT_EQ(0x1000, shared("IOGENERR"));
    EXPECT_EQ((3 << 8) | 4, shared("IOERRADDR"));
    EXPECT_EQ(2, shared("IOERROFFS"));
    RfshIOInput(1, 0);  // still failing: no second message
    EXPECT_EQ(1u, caught().size());

    // Busy for two selects: the third try selects channel 2 and reads it.
    sim_->must("busy 3 4 2");
    sim_->must("in 3 4 2 0xFABC");
    RfshIOInput(1, 0);
    // The top digit of 0xFABC is set to show the cut: 0xFABC & 0x0FFF is 0x0ABC.
    EXPECT_EQ(0x0ABC, area(4));  // AI keeps 12 bits
}

TEST_F(IoRing, AfterAFatalErrorOnlyTheOutputsReset) {
    startWithTable();
    sim_->must("ringopen on");
    RfshIOInput(1, 0);
    EXPECT_EQ(static_cast<u32>(kIoErrRingOpen), IOGenErr);
    ASSERT_EQ(1u, caught().size());
    EXPECT_EQ("Timeout: Optical Ring Open!", caught()[0]);
    // The ring works again from here on. What the next passes leave out is due to the stored error
    // and not to the ring.
    sim_->must("ringopen off");

    // Both output registers get a value other than zero, so that the zeros read back below must
    // come from the refresh calls.
    Hw::write16(Hw::kLrbPhys + kLrbDigitalOut, 0xFFFF);
    Hw::write8(Hw::kLrbPhys + kLrbAnalogOut8, 0x77);
    const u32 before = transactions();
    RfshIOOutput(1, 0);
    RfshIOInput(1, 0);
    RfshIONode();
    EXPECT_EQ(before, transactions());
    EXPECT_EQ(0, Hw::read16(Hw::kLrbPhys + kLrbDigitalOut));
    EXPECT_EQ(0, Hw::read8(Hw::kLrbPhys + kLrbAnalogOut8));
    EXPECT_EQ(1u, caught().size());

    // The next start-up of the I/O clears it.
    InitIO();
    EXPECT_EQ(0u, IOGenErr);
}

TEST_F(IoRing, ARingThatNeverAnswersGivesTheTimeOutWord) {
    startWithTable();
    sim_->must("hang on");
    const auto t0 = std::chrono::steady_clock::now();
    RfshIOInput(1, 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(ms.count(), 2000);  // bounded, and nowhere near a stall
    EXPECT_EQ(static_cast<u32>(kIoErrRingOpen), IOGenErr);
    ASSERT_EQ(1u, caught().size());
    EXPECT_EQ("Timeout: Optical Ring Open!", caught()[0]);
    // The time-out path must release the global lock as well. If it kept it, the next user of the
    // lock would be stuck behind a dead ring.
    EXPECT_TRUE(probeGlobalLock(1000));  // the lock was given back
}

TEST_F(IoRing, AProtectedOutputIsReportedNotFatal) {
    startWithTable();
    sim_->must("fault 3 2 on");
    RfshIOOutput(1, 0);
    EXPECT_EQ(0u, IOGenErr);
    ASSERT_EQ(1u, caught().size());
    EXPECT_EQ("Digital Output Protected: Node 3 Board 2.", caught()[0]);
    // The protected output is visible here and in the message while IOGenErr is 0. The two must
    // not be taken for the same variable.
    EXPECT_EQ(0x0400, shared("IOGENERR"));
    RfshIOOutput(1, 0);
    EXPECT_EQ(1u, caught().size());
    // Clean passes of all four tables clear the shared words.
    sim_->must("fault 3 2 off");
    RfshIOInput(1, 0);
    RfshIOInput(0, 1);
    RfshIOOutput(0, 1);
    RfshIOOutput(1, 0);
    EXPECT_EQ(0, shared("IOGENERR"));
}

TEST_F(IoRing, AnAbsentBoardIsFatal) {
    startWithTable();
    // The board goes away after the table was accepted, so it is the refresh itself that has to
    // notice.
    sim_->must("board 3 1 none");
    RfshIOInput(1, 0);
    EXPECT_EQ(static_cast<u32>(kIoErrBoardAbsent), IOGenErr);
    ASSERT_EQ(1u, caught().size());
    EXPECT_EQ("Input Board Not Present: Node 3 Board 1.", caught()[0]);
}

TEST_F(IoRing, APassAllocatesNothing) {
    startWithTable();
    RfshIOInput(1, 0);  // warm up
    RfshIOOutput(1, 0);
    // Zeroed before the flag is set, so the loop starts from a known count.
    gNews = 0;
    gCountNew = true;
    for (int i = 0; i < 50; ++i) {
        RfshIOInput(1, 0);
        RfshIOOutput(1, 0);
        RfshIONode();
    }
    // Cleared before the check, so that allocations made by the test framework itself are not
    // counted.
    gCountNew = false;
    EXPECT_EQ(0u, gNews.load());
}

TEST_F(IoRing, TheNodeStatusReadIsStartedAndNotAwaited) {
    startWithTable();
    sim_->must("latency 3");
    const u32 before = transactions();
    // Each call deals with one node and moves on, so 32 calls cover nodes 0 to 31. Only node 3
    // costs a transaction.
    for (int i = 0; i < 32; ++i) RfshIONode();  // a full round: node 3 once
    EXPECT_EQ(1u, transactions() - before);
    RfshIOInput(1, 0);  // the next transaction waits for it
    EXPECT_EQ(0u, IOGenErr);
    EXPECT_EQ(0u, Hw::violationCount());
}

TEST_F(IoRing, TheLrbInputsThreadConvertsAndStops) {
    start();
    ASSERT_EQ(0u, table("MI IW6 NONE NONE 1\n"));
    InstallRfshPCLRBInputsThread();
    EXPECT_EQ(1, gProc.PRam->bRfshLRBInputsThread);
    InstallRfshPCLRBInputsThread();  // once per system
    u32 conversions = 0;
    // Polls for at most 200 times 20 ms, about 4 seconds, and stops as soon as three conversions
    // are seen.
    for (int i = 0; i < 200 && conversions < 3; ++i) {
        Win::sleepMs(20);
        const std::string r = sim_->cmd("stats");
        // The 12 skips the length of "conversions=", so strtoul starts at the first digit.
        conversions = static_cast<u32>(std::strtoul(r.c_str() + r.find("conversions=") + 12, nullptr, 10));
    }
    EXPECT_GE(conversions, 3u);
    EXPECT_EQ(1, Hw::read8(Hw::kLrbPhys + kLrbAnalogSel));  // offset 1 selects channel 1
    const auto t0 = std::chrono::steady_clock::now();
    TerminateRfshPCLRBInputsThread();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(0, gProc.PRam->bRfshLRBInputsThread);
}

TEST_F(IoRing, DeclarationsAreBounded) {
    start();
    EXPECT_EQ(-1, IORfshDec(32, 0, 0, 0, 0, kIoDI, 1, 0));  // node above 31
    // Word 64 is the first one outside: the I/O area here has words 0 to 63.
    EXPECT_EQ(-1, IORfshDec(3, 0, 0, 64, 0, kIoDI, 1, 0));  // word beyond "IO"
    // MI inputs have no place on the ring, so 255 for node and board is accepted here although a
    // DI node above 31 is refused.
    EXPECT_EQ(0, IORfshDec(255, 255, 0, 1, 0, kIoMI, 1, 0));
    EXPECT_EQ(0, IORfshDec(255, 255, 1, 2, 1, kIoMI, 1, 0));
    EXPECT_EQ(-1, IORfshDec(255, 255, 2, 3, 2, kIoMI, 1, 0));  // a third MI channel
}

TEST_F(IoRing, WithoutAnIoVariableNothingIsTouched) {
    board();
    start("word IOGENERR;\nword OTHER 8;\n");
    // The declaration itself is accepted without an "IO" variable. It is the refresh, reset and
    // read calls that have to cope with its absence.
    EXPECT_EQ(0, IORfshDec(3, 1, 0, 0, 0, kIoDI, 1, 0));
    const u32 before = transactions();
    RfshIOInput(1, 0);
    RfshIOOutput(1, 0);
    EXPECT_EQ(before, transactions());
    EXPECT_EQ(kErrResNotFound, _PlcResetIO());
    s_reg r = ioReg(0, 0);
    u16 v = 0;
    EXPECT_EQ(kErrResNotFound, IORead(&r, &v));
    s_fast_io h{};
    EXPECT_EQ(kErrResNotFound, GetFastIOReg(&r, &h));
}

TEST_F(IoRing, ResetZeroesEveryWordAndWritesTheOutputs) {
    startWithTable();
    // The + 1 gives word 0 a value other than zero too, so that every word has something to lose.
    for (u32 w = 0; w < 64; ++w) area(w) = image(w) = static_cast<u16>(w + 1);
    EXPECT_EQ(0u, _PlcResetIO());
    for (u32 w = 0; w < 64; ++w) {
        EXPECT_EQ(0, area(w)) << w;
        EXPECT_EQ(0, image(w)) << w;
    }
    // The value 0 alone would prove nothing, since an output never written also reads 0. The count
    // of 1 shows that the reset wrote it.
    EXPECT_EQ("ok 0 1", sim_->cmd("out 3 2 0"));
}

TEST(Boardsim, ACommandFileSetsTheBoardAndABadLineEndsIt) {
    nxtest::ScopedNxEnv env("bsim");
    const std::string good = env.root() + "/good.cmd", bad = env.root() + "/bad.cmd";
    std::ofstream(good) << "# a board\nboard 3 1 6\n\nin 3 1 0 77\n";
    // Board 9 is out of range. The same line sent as a command gets a usage error below, but in a
    // commands file it ends the program.
    std::ofstream(bad) << "board 3 1 6\nboard 3 9 6\n";
    {
        Boardsim sim(env.root(), {"--commands", good, "--latency", "2"});
        ASSERT_TRUE(sim.ok());
        EXPECT_EQ("ok 0 0", sim.cmd("out 3 1 0"));
        EXPECT_EQ("error unknown command", sim.cmd("frobnicate"));
        // rfind with position 0 matches only at the start, so this checks the beginning of the
        // answer and leaves the rest open.
        EXPECT_EQ(0u, sim.cmd("board 3 9 6").rfind("error usage", 0));
        EXPECT_EQ(0, sim.stop());
    }
    // Started directly and not through Boardsim, because this process is expected to end by itself
    // and its exit code is what counts.
    Win::Process p;
    ASSERT_EQ(0u, Win::spawnProcess(nxtest::binDir() + "/boardsim", {"boardsim", "--commands", bad,
                                                                     "--control", env.root() + "/b.ctl"}, &p));
    int code = -1;
    ASSERT_EQ(Win::kWaitObject0, Win::waitProcess(p, 10000, &code));
    EXPECT_EQ(1, code) << "a bad commands file is a failure, not a usage error";
    // A start that fails must not leave shared memory files behind in this namespace.
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
}

TEST(Boardsim, EndsWithTheProcessThatStartedIt) {
    nxtest::ScopedNxEnv env("bsim");
    const std::string ctl = env.root() + "/p.ctl", ready = env.root() + "/p.ready";
    // A shell starts boardsim watching the shell, and ends.
    const std::string script = "\"$0\" --parent $$ --control " + ctl + " --ready " + ready +
                               " & while [ ! -e " + ready + " ]; do sleep 0.05; done";
    Win::Process sh;
    // With sh -c the first argument after the script becomes $0, here the path of boardsim. The
    // script waits for the ready file, so boardsim is up before the shell, its parent, ends.
    ASSERT_EQ(0u, Win::spawnProcess("/bin/sh", {"sh", "-c", script, nxtest::binDir() + "/boardsim"}, &sh));
    int code = -1;
    ASSERT_EQ(Win::kWaitObject0, Win::waitProcess(sh, 10000, &code));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // boardsim is a child of the shell and cannot be waited for here. Its end is seen by the
        // control file and the shared memory files both being gone, within about 5 seconds.
        gone = !Win::fileExists(ctl) && nxtest::shmFilesOf(env.ns()).empty();
        if (!gone) Win::sleepMs(10);
    }
    EXPECT_TRUE(gone) << "boardsim outlived its parent";
}

// Board type 15: no registers, every entry simulated, no transaction.
class IoRingNoBoard : public IoRing {
protected:
    // The same tests run with this type in place of the usual board, so table() must accept kTable
    // without a ring.
    int boardType() const override { return 15; }
};

TEST_F(IoRingNoBoard, EveryEntryIsSimulated) {
    startWithTable();
    EXPECT_EQ(15, gProc.PRam->bLRBId);
    EXPECT_EQ(0u, gProc.PRam->LRBAddress);
    ASSERT_NE(nullptr, io_int_tab);
    for (u32 i = 0; i < io_in_redir_tab; ++i) EXPECT_EQ(0u, io_int_tab[i].HwPresent) << i;
    area(0) = 11;
    RfshIOInput(1, 0);
    // Simulated entries still go from the area to the image, only without a transaction.
    EXPECT_EQ(11, image(0));
    EXPECT_EQ(0u, transactions());
}

// Without boardsim the pre-NT start-up finds no board, as it always did.
class IoRingNoSim : public IoRig {
protected:
    int boardType() const override { return -1; }
};

TEST_F(IoRingNoSim, NoWindowNoBoard) {
    start();
    EXPECT_EQ(15, gProc.PRam->bLRBId);
    EXPECT_EQ(0u, gProc.PRam->LRBAddress);
    EXPECT_FALSE(ioRingPresent());
    // There is no window behind the registers. These two calls pass if they return without
    // touching one.
    RfshIOInput(1, 0);
    RfshIOOutput(1, 0);
}

// On the NT road the library maps no window: the ring is inert.
class IoRingNt : public IoRig {
protected:
    bool preNt() const override { return false; }
};

TEST_F(IoRingNt, TheRingIsInert) {
    start();
    EXPECT_EQ(0u, gProc.PRam->LRBAddress);
    EXPECT_FALSE(ioRingPresent());
}

}  // namespace
}  // namespace iotest
