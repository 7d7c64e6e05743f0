// Direct and fast I/O against boardsim as its own process: one transaction per
// call, the area and image words kept equal to what was written, the codes of
// bad descriptors and handles, the state after a fatal refresh error, fast
// writes of two threads during refresh passes with no ring protocol violation,
// and the operator messages (texts, and in "cnerr").
#include "BoardsimHarness.h"
#include "IorfshInternal.h"

#include <atomic>
#include <thread>

namespace iotest {
namespace {

// Entries: 0 DI IW0, 1 DQ QW1, 2 DI IW2 simulated, 3 DQ QW3 simulated,
// 4 DQ QW4 (board 3), 5 MI IW5, 6 AI IW6, 7 DI IW7 on node 5 (absent later).
constexpr const char* kTable =
    "DI IW0 3 1 0\n"
    "DQ QW1 3 2 0\n"
    "DI IW2 3 1 1,SIM\n"
    "DQ QW3 3 2 1,SIM\n"
    "DQ QW4 3 3 0\n"
    "MI IW5 NONE NONE 0\n"
    "AI IW6 3 4 1\n"
    "DI IW7 5 1 0\n";

// Fixture that plugs the boards named in kTable into the simulator, starts the I/O side and loads
// the table, so each test begins with every entry's board present.
class IoDirect : public IoRig {
protected:
    void SetUp() override {
        IoRig::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before sim_ is used.
        if (HasFatalFailure()) return;
        // The arguments begin with node and board, and have to agree with kTable. Simulated
        // entries 2 and 3 name the same boards as the real entries 0 and 1.
        sim_->must("board 3 1 6");
        sim_->must("board 3 2 5");
        sim_->must("board 3 3 5");
        sim_->must("board 3 4 4");
        sim_->must("board 5 1 6");
        start();
        ASSERT_EQ(0u, table(kTable));
    }
};

TEST_F(IoDirect, ReadsAndWritesGoThroughTheRing) {
    sim_->must("in 3 1 0 0x4321");
    u16 v = 0;
    // ioReg takes the table entry first and the word in the I/O area second. In this table both
    // numbers are the same for matching pairs, and the bad-descriptor test mixes them on purpose.
    s_reg in = ioReg(0, 0);
    EXPECT_EQ(0u, IORead(&in, &v));
    EXPECT_EQ(0x4321, v);
    EXPECT_EQ(0u, RF_IORead(&in, &v));

    s_reg out = ioReg(1, 1);
    EXPECT_EQ(0u, IOWrite(&out, 0x00F0));
    // The reply gives the output word in decimal and then the number of writes it has had: 0x00F0
    // is 240, written once.
    EXPECT_EQ("ok 240 1", sim_->cmd("out 3 2 0"));
    EXPECT_EQ(0x00F0, area(1));
    EXPECT_EQ(0x00F0, image(1));

    // Set: the image from its own value, the area from its own; the ring gets the area word.
    image(1) = 0x0100;
    // Area and image are made to differ first, so the two results show which source each one used:
    // the image goes from 0x0100 to 0x010F, the area from 0x00F0 to 0x00FF. The ring gets 255, the
    // area's word.
    EXPECT_EQ(0u, IOSet(&out, 0x000F));
    EXPECT_EQ(0x010F, image(1));
    EXPECT_EQ(0x00FF, area(1));
    EXPECT_EQ("ok 255 2", sim_->cmd("out 3 2 0"));
    // Clearing 0x00F0 takes the area from 0x00FF to 0x000F. The image stays 0x010F because none of
    // those bits were set in it.
    EXPECT_EQ(0u, IOReset(&out, 0x00F0));
    EXPECT_EQ(0x000F, area(1));
    EXPECT_EQ(0x010F, image(1));

    // The analog input selects channel 1 and reads it.
    sim_->must("in 3 4 1 0x1FFF");
    s_reg ai = ioReg(6, 6);
    EXPECT_EQ(0u, IORead(&ai, &v));
    // Only the low twelve bits of the converter word come through: 0x1FFF is read as 0x0FFF.
    EXPECT_EQ(0x0FFF, v);
    EXPECT_EQ(0u, Hw::violationCount());
}

// One refused call: the table entry and area word for the descriptor, whether it is a write or a
// read, and the code expected back.
struct CodeCase {
    const char* what;
    u32 entry, word;
    bool write;
    u32 code;
};

TEST_F(IoDirect, BadDescriptorsGiveTheirCodes) {
    // The first two rows use valid entries in the wrong direction. In the others, io_in_redir_tab
    // used as an index is already out of range, and word 64 is outside the area even though entry
    // 0 is valid.
    const CodeCase cases[] = {
        {"write to an input", 0, 0, true, kErrInvalidResourceType},
        {"read of an output", 1, 1, false, kErrInvalidResourceType},
        {"entry at the table's end", io_in_redir_tab, 0, false, kErrResNotFound},
        {"entry far beyond", 5000, 0, true, kErrResNotFound},
        {"word outside the I/O area", 0, 64, false, kErrResNotFound},
    };
    for (const CodeCase& c : cases) {
        s_reg r = ioReg(c.entry, c.word);
        u16 v = 0x5555;
        // Word 0 is compared before and after, so a refused call that still stored something there
        // would show.
        const u16 before = area(0);
        EXPECT_EQ(c.code, c.write ? IOWrite(&r, 1) : IORead(&r, &v)) << c.what;
        EXPECT_EQ(before, area(0)) << c.what;
    }
    s_reg odd = ioReg(0, 0);
    // Offsets count bytes, so adding 1 points into the middle of a word, which is refused like an
    // unknown resource.
    odd.iOff += 1;
    u16 v = 0;
    EXPECT_EQ(kErrResNotFound, IORead(&odd, &v));
    EXPECT_EQ(kErrResNotFound, IORead(nullptr, &v));
    s_fast_io h{};
    s_reg mi = ioReg(5, 5);
    // An MI entry has no fast handle, although its descriptor is within range.
    EXPECT_EQ(kErrInvalidResourceType, GetFastIOReg(&mi, &h));
}

TEST_F(IoDirect, SimulatedWordsStayInTheArea) {
    area(2) = 0x0777;
    // With the ring open, an access that went to it could not succeed quietly, so the zero codes
    // below show that simulated entries never use it.
    sim_->must("ringopen on");
    u16 v = 0;
    s_reg sim = ioReg(2, 2);
    EXPECT_EQ(0u, IORead(&sim, &v));
    EXPECT_EQ(0x0777, v);

    s_fast_io h{};
    s_reg q = ioReg(3, 3);
    ASSERT_EQ(0u, GetFastIOReg(&q, &h));
    // A node address of 0xFFFF marks the handle of a simulated word; the fast calls on it work on
    // memory alone.
    EXPECT_EQ(0xFFFF, h.wAdrNodoFPGA);
    const u32 before = transactions();
    EXPECT_EQ(0u, FastIOWrite(&h, 0x1234));
    EXPECT_EQ(0x1234, area(3));
    EXPECT_EQ(0x1234, image(3));
    // The first mask sets and the second clears: 0x1234 with 0x0001 set is 0x1235, and with 0x1000
    // cleared it is 0x0235.
    EXPECT_EQ(0u, FastIODrive(&h, 0x0001, 0x1000));
    EXPECT_EQ(0x0235, area(3));
    u32 r = 0;
    EXPECT_EQ(0u, FastIORead(&h, &r));
    EXPECT_EQ(0x0235u, r);
    // The transaction count confirms it directly: the write, the drive and the read added none.
    EXPECT_EQ(before, transactions());
}

TEST_F(IoDirect, FastCallsReachTheRing) {
    s_fast_io out{}, in{}, absent{};
    s_reg q = ioReg(1, 1), i = ioReg(0, 0), a = ioReg(7, 7);
    ASSERT_EQ(0u, GetFastIOReg(&q, &out));
    ASSERT_EQ(0u, GetFastIOReg(&i, &in));
    // This handle is taken while node 5 is still present; the node is switched off only later, so
    // the failure comes from the read and not from getting the handle.
    ASSERT_EQ(0u, GetFastIOReg(&a, &absent));
    EXPECT_EQ(0u, FastIOWrite(&out, 0xABCD));
    EXPECT_EQ(0u, FastIOReset(&out, 0x000D));
    EXPECT_EQ(0u, FastIOSet(&out, 0x0001));
    u32 v = 0;
    sim_->must("in 3 1 0 0x0102");
    EXPECT_EQ(0u, FastIORead(&in, &v));  // also waits for the writes before it
    EXPECT_EQ(0x0102u, v);
    // 0xABCD without 0x000D is 0xABC0, and with bit 0 set 0xABC1, which is 43969. The 3 shows that
    // write, reset and set each reached the board as a write of their own.
    EXPECT_EQ("ok 43969 3", sim_->cmd("out 3 2 0"));

    sim_->must("node 5 off");
    // The 99 makes it visible that a failed read stores 0 instead of leaving the caller's old
    // value.
    v = 99;
    EXPECT_EQ(kErrIoGenError, FastIORead(&absent, &v));
    EXPECT_EQ(0u, v);

    // A handle that does not point into this process's I/O area is refused.
    s_fast_io bad = in;
    u16 elsewhere = 0;
    // Only the memory pointer is changed; the rest of the handle stays valid, so the refusal comes
    // from the pointer check alone.
    bad.wpMemSH = &elsewhere;
    EXPECT_EQ(kErrResNotFound, FastIOWrite(&bad, 1));
    EXPECT_EQ(kErrResNotFound, FastIORead(&bad, &v));
    EXPECT_EQ(0u, Hw::violationCount());
}

TEST_F(IoDirect, AfterAFatalErrorOnlySimulatedWordsAreServed) {
    sim_->must("ringopen on");
    // An input pass over the open ring sets IOGenErr, the shared error that the later direct and
    // fast calls return.
    RfshIOInput(1, 0);
    ASSERT_EQ(static_cast<u32>(kIoErrRingOpen), IOGenErr);
    // The ring is closed again before the calls, so the codes below come from the stored error and
    // not from a new ring fault.
    sim_->must("ringopen off");
    s_fast_io h{};
    s_reg i = ioReg(0, 0), q = ioReg(1, 1), sq = ioReg(3, 3), si = ioReg(2, 2);
    // Getting a handle for a real output still works after the fatal error; it is the use of the
    // handle that fails.
    ASSERT_EQ(0u, GetFastIOReg(&q, &h));
    u32 v = 0;
    EXPECT_EQ(IOGenErr, FastIOWrite(&h, 1));
    EXPECT_EQ(IOGenErr, FastIORead(&h, &v));
    u16 w = 0;
    EXPECT_EQ(IOGenErr, IORead(&i, &w));
    EXPECT_EQ(IOGenErr, IOWrite(&q, 3));
    area(2) = 42;
    EXPECT_EQ(0u, IORead(&si, &w));
    EXPECT_EQ(42, w);
    EXPECT_EQ(0u, IOWrite(&sq, 8));
    EXPECT_EQ(8, area(3));
}

TEST_F(IoDirect, FastWritesOfTwoThreadsDuringPassesBreakNoTransaction) {
    // Longer commands widen the time in which the writers and the refresh passes could collide.
    sim_->must("latency 2");
    s_fast_io a{}, b{};
    // The writers use different words on different boards, so what they share with each other and
    // with the passes is the ring.
    s_reg qa = ioReg(1, 1), qb = ioReg(4, 4);
    ASSERT_EQ(0u, GetFastIOReg(&qa, &a));
    ASSERT_EQ(0u, GetFastIOReg(&qb, &b));
    // Clearing here limits the count at the end to what happens while the threads run.
    Hw::violationsClear();
    std::atomic<bool> stop{false};
    std::atomic<u32> errors{0};
    auto writer = [&](const s_fast_io* h) {
        for (u32 n = 0; !stop.load(); ++n)
            if (FastIOWrite(h, n & 0xFFFF) != 0) errors.fetch_add(1);
    };
    // No ASSERT may stand between here and the joins: it would return early and destroy joinable
    // threads, which ends the whole process.
    std::thread t1(writer, &a), t2(writer, &b);
    for (int pass = 0; pass < 200; ++pass) {
        RfshIOInput(1, 0);
        RfshIOOutput(0, 0);
    }
    // The flag has to be set before the joins, as the writers loop until they see it.
    stop = true;
    t1.join();
    t2.join();
    EXPECT_EQ(0u, errors.load());
    EXPECT_EQ(0u, IOGenErr);
    EXPECT_EQ(0u, Hw::violationCount());
    // Guards against an empty success: no errors and no violations mean little unless there was
    // real traffic.
    EXPECT_GT(Hw::traceTotal(), 1000u);
}

// Drives the LRB registers directly instead of through the I/O calls, to show that the model
// reports overlapping accesses. Without this, the zero violation counts in the other tests would
// prove nothing.
TEST_F(IoDirect, WithoutTheLockTheModelSeesTheViolations) {
    // What the lock prevents: a second command while the first one runs.
    sim_->must("latency 5");
    Hw::violationsClear();
    const u32 lrb = Hw::kLrbPhys;
    Hw::write16(lrb + kLrbIoData, 1);
    (void)Hw::read16(lrb + kLrbIoAddress);  // status between data and address
    // This is the first command and is allowed; the latency keeps it running through the three
    // accesses that follow.
    Hw::write16(lrb + kLrbIoAddress, 0x4203);
    Hw::write16(lrb + kLrbIoData, 2);       // data while busy
    Hw::write16(lrb + kLrbIoAddress, 0x4203);  // command while busy
    (void)Hw::read16(lrb + kLrbIoData);     // data read while busy
    const std::vector<Hw::Violation> v = Hw::violations();
    // Six accesses give four violations: the first data write and the first command are in order.
    ASSERT_EQ(4u, v.size());
    EXPECT_EQ(Hw::kStatusBeforeAddress, v[0].kind);
    EXPECT_EQ(Hw::kDataWriteWhileBusy, v[1].kind);
    EXPECT_EQ(Hw::kCommandWhileBusy, v[2].kind);
    EXPECT_EQ(Hw::kDataReadWhileBusy, v[3].kind);
    EXPECT_EQ("ok 4 3 2 1 4", sim_->cmd("violations"));
    // The trace holds the same accesses, newest last.
    const std::vector<Hw::TraceEntry> t = Hw::traceSnapshot();
    ASSERT_GE(t.size(), 6u);
    // Start-up traffic is in the trace as well, so only its last six entries are compared.
    const Hw::TraceEntry* last = &t[t.size() - 6];
    const u8 kinds[6] = {Hw::kTraceMemWrite, Hw::kTraceMemRead, Hw::kTraceMemWrite,
                         Hw::kTraceMemWrite, Hw::kTraceMemWrite, Hw::kTraceMemRead};
    const u32 addrs[6] = {lrb + kLrbIoData, lrb + kLrbIoAddress, lrb + kLrbIoAddress,
                          lrb + kLrbIoData, lrb + kLrbIoAddress, lrb + kLrbIoData};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(kinds[i], last[i].kind) << i;
        EXPECT_EQ(addrs[i], last[i].address) << i;
        EXPECT_EQ(2, last[i].bytes) << i;
        if (i > 0) {
            // Consecutive sequence numbers show that no other access was traced between these six.
            EXPECT_EQ(last[i - 1].seq + 1, last[i].seq) << i;
        }
    }
    // Entry 2 is the first command, so its value has to be the address word written there.
    EXPECT_EQ(0x4203u, last[2].value);
}

TEST_F(IoDirect, RefreshAddressOfARegister) {
    s_reg r = ioReg(0, 3);
    // Word 3 starts at byte 6, counted from the I/O area's offset within the refresh memory.
    EXPECT_EQ(gProc.prfsh_cram[0] + ioOff_ + 6, get_rfsh_io_addr(&r));
    // MaxImageOffSet is itself out of range: an offset equal to it already gives a null pointer.
    r.iOff = gProc.PRam->MaxImageOffSet;
    EXPECT_EQ(nullptr, get_rfsh_io_addr(&r));
}

TEST_F(IoDirect, TheFatalMessageReachesCnerr) {
    ioSetMessageSink(nullptr);  // the real ring
    sim_->must("crc 4");
    // The pass count matches the 4 given to the crc line above; the fatal code is checked only
    // after the last pass.
    for (int i = 0; i < 4; ++i) RfshIOInput(1, 0);
    ASSERT_EQ(static_cast<u32>(kIoErrCrc), IOGenErr);
    // Starting at 0xFF shows that the 0 expected at the end was stored by ReadSysErr.
    u8 task = 0xFF;
    char text[128] = {};
    u16 code = 0;
    ASSERT_EQ(0u, ReadSysErr(0, &task, text, &code));
    EXPECT_STREQ("CRC: Optical Ring Error!", text);
    EXPECT_EQ(4192, code);
    EXPECT_EQ(0, task);
}

TEST_F(IoDirect, PanelValuesAreBoundedByTheirVariables) {
    // Looks up a variable's offset by name. It uses EXPECT because ASSERT needs a function
    // returning void, so an unknown name is reported and the offset comes back as 0 unless
    // GetOffset set it.
    auto offsetOf = [](const char* name) {
        long off = 0, siz = 0;
        u32 max = 0;
        u16 ot = 0, mt = 0;
        int br = 0;
        EXPECT_EQ(0u, GetOffset(name, &ot, &off, &siz, &max, &mt, &br)) << name;
        return static_cast<u32>(off);
    };
    const u32 ext = offsetOf("EXTBTN"), guard = offsetOf("GUARD");
    // The guard word only detects an overrun if it lies directly behind EXTBTN, four words or 8
    // bytes on; with another layout the rest would prove nothing, so the test stops here.
    ASSERT_EQ(ext + 8, guard);  // GUARD follows the 4 words of EXTBTN
    u8* area0 = gProc.prfsh_cram[0];
    *reinterpret_cast<u16*>(area0 + guard) = 0xBEEF;
    // Sixteen values are offered for four words. The first four arrive as 1 to 4; a fifth would
    // overwrite the 0xBEEF in GUARD.
    const u16 buttons[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    u8 enab = 0x33;
    UpdateKeyInfo(0x5A, 0, 0, 0, buttons, 0, 0, 0, 0, &enab);
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(k + 1, reinterpret_cast<u16*>(area0 + ext)[k]);
    EXPECT_EQ(0xBEEF, *reinterpret_cast<u16*>(area0 + guard));
    EXPECT_EQ(0x5A, area0[offsetOf("FUNCBTN")]);
    EXPECT_EQ(0x33, enab);  // no "ENABFBTN": left as it was
}

// The texts of the operator messages, one row per case.
struct MsgCase {
    // These choose the wording: input or output in most texts, and fast or slow only in the
    // unknown-error texts for the LRB.
    bool input, fast;
    u16 err;
    // Node 255 means no ring node: with an ordinary board number the text names a BUS board, and
    // with board 255 as well the LRB's own I/O. There, offset picks the connector (1 is M.OUT2)
    // and extra the group of four bits.
    u8 node, board, offset, extra;
    const char* text;  // null: no message
};

TEST(IoMessages, TextsByBoardAndBit) {
    const MsgCase cases[] = {
        {true, false, 0x8000, 3, 1, 0, 0, "Input Board Not Present: Node 3 Board 1."},
        {false, false, 0x8000, 3, 1, 0, 0, "Output Board Not Present: Node 3 Board 1."},
        {true, false, 0x1000, 3, 1, 0, 0, "Analog Input Board Converter Busy: Node 3 Board 1."},
        {false, false, 0x0800, 2, 0, 0, 0, "Analog Output Board 24V Not Present: Node 2 Board 0."},
        {false, false, 0x0400, 2, 0, 0, 0, "Digital Output Protected: Node 2 Board 0."},
        {true, false, 0x0200, 7, 1, 0, 0, "Node Power Supply Ko: Node 7."},
        {true, false, 0x0080, 7, 1, 0, 0, "FPGA Hardware Error: Node 7"},
        {true, false, 0x0010, 7, 1, 0, 0, "Invalid Board Type: Node 7 Board 1"},
        {true, false, 0x0008, 7, 1, 0, 0, "Node Not Present: Node 7"},
        {true, false, 0x0004, 7, 1, 0, 0, "Timeout: Optical Ring Open!"},
        {true, false, 0x0002, 7, 1, 0, 0, "CRC: Optical Ring Error!"},
        {true, false, 0x8002, 7, 1, 0, 0, "Input Board Not Present: Node 7 Board 1."},
        {false, false, 0x0100, 4, 2, 0, 0, "Refresh Output: Unknown Error Node 4 Board 2."},
        {true, false, 0x8000, 255, 2, 0, 0, "BUS Input Board Not Present: Board 2."},
        {false, false, 0x8000, 255, 2, 0, 0, "BUS Output Board Not Present: Board 2."},
        {true, false, 0x0002, 255, 2, 0, 0, nullptr},
        {true, false, 0x8000, 255, 255, 0, 0, "LRB Error: Expansion Board Not Present!"},
        {true, false, 0x1000, 255, 255, 0, 0, "LRB Error: Analog Input Expansion Board Busy!"},
        {false, false, 0x0800, 255, 255, 0, 0, "LRB Error: Analog Output Expansion 24V Not Present!"},
        {false, false, 0x0400, 255, 255, 1, 0x2, "LRB Error: Digital Output M.OUT2 Bits5-8 Protected!"},
        {false, false, 0x0400, 255, 255, 0, 0xC, "LRB Error: Digital Output M.OUT1 Bits9-12 Protected!"},
        {false, false, 0x0400, 255, 255, 3, 0, "LRB Error: Digital Output M.OUT4 Bits?? Protected!"},
        {false, true, 0x0002, 255, 255, 2, 0, "Refresh Output Fast : Unknown Error 2 LRB IO 2."},
        {true, false, 0x0008, 255, 255, 1, 0, "Refresh Input Slow : Unknown Error 8 LRB IO 1."},
    };
    for (const MsgCase& c : cases) {
        // A new message for each case keeps the pending flag of one row from hiding a missing
        // message, or faking one, in the next.
        IoMessage m;
        WriteIOErrorMsg(m, c.input, c.fast, c.err, c.node, c.board, c.offset, c.extra);
        if (c.text == nullptr) {
            EXPECT_FALSE(m.pending) << c.err;
        } else {
            EXPECT_TRUE(m.pending) << c.text;
            EXPECT_STREQ(c.text, m.text);
        }
    }
}

}  // namespace
}  // namespace iotest
