// The dual-port and optical-fibre transports' slots against the board model,
// in one process that plays the board itself: the library attached before
// NT (NX_PRE_NT=1), the board detected from the window, the records reached
// through the transport table as the data link reaches them.
#include "BoardTestRig.h"

#include "ComInternal.h"
#include "DataLink.h"
#include "NxErrors.h"
#include "Vars.h"

#include <cstdlib>
#include <cstring>

namespace {

using boardtest::WindowRig;

class Transport : public ::testing::Test {
protected:
    // A board of `kind` with board-type nibble `type`, the library attached
    // and the board detected.
    void start(Hw::BoardKind kind, u8 type, u8 node = 0) {
        setenv("NX_PRE_NT", "1", 1);
        rig_ = std::make_unique<WindowRig>(kind, node);
        ASSERT_TRUE(rig_->ok());
        Hw::write8(Hw::kLrbPhys + 0x26, static_cast<u8>(0xF0 | type));
        Hw::write8(Hw::kLrbPhys + 0x25, 0xFF);
        Hw::write8(Hw::kLrbPhys + 0x24, 0xFF);
        ASSERT_TRUE(NxProcessAttach());
        attached_ = true;
        InitLRBAddress(0);
    }
    void TearDown() override {
        for (Driver* d : {pDriversCList[2], pDriversCList[3]})
            if (d->DevInfo) d->DevClose(d);
        if (attached_) NxProcessDetach();
        rig_.reset();
        unsetenv("NX_PRE_NT");
    }
    u32 commands() {
        u32 n = 0;
        rig_->model([&](Hw::MailboxModel& m) { n = m.commands; });
        return n;
    }
    static TS_FRAME frame(u32 size, u8 fill) {
        TS_FRAME f;
        std::memset(f.Bytes, fill, sizeof f.Bytes);
        f.Bytes[2] = static_cast<u8>(size);
        f.Bytes[3] = static_cast<u8>(size >> 8);
        return f;
    }
    WindowRig& rig() { return *rig_; }

    std::unique_ptr<WindowRig> rig_;
    bool attached_ = false;
};

// Both transports behave alike on the mailbox; these run on each.
struct Road {
    const char* name;
    u32 type;  // channel type
    Hw::BoardKind kind;
    u8 boardType;
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }
const Road kRoads[] = {{"DualPort", 3, Hw::kBoardDualPort, 3}, {"OpticalFibre", 2, Hw::kBoardFpga, 11}};

class BothRoads : public Transport, public ::testing::WithParamInterface<Road> {
protected:
    Driver* open() {
        start(GetParam().kind, GetParam().boardType, 2);
        Driver* d = pDriversCList[GetParam().type];
        EXPECT_STREQ(GetParam().name, d->Name);
        EXPECT_EQ(0u, d->DevInit(d));
        EXPECT_EQ(0xDF000u, d->DevInfo);
        EXPECT_EQ(0u, d->DevOpen(d));
        return d;
    }
};

TEST_P(BothRoads, OpenFreesTheTransmitFlagAndFramesCrossBothWays) {
    start(GetParam().kind, GetParam().boardType, 2);
    Driver* d = pDriversCList[GetParam().type];
    ASSERT_EQ(0u, d->DevInit(d));
    rig().cn().write(Board::kTxReady, Board::kMailboxFull);  // left by an earlier user
    ASSERT_EQ(0u, d->DevOpen(d));
    EXPECT_EQ(Board::kMailboxFree, rig().cnWord(Board::kTxReady));

    TS_FRAME out = frame(7, 0xEE);  // odd: the byte after it is not sent
    u32 n = 0;
    ASSERT_EQ(0u, d->DevWrite(d, &out, &n));
    EXPECT_EQ(7u, n);
    EXPECT_EQ(Board::kMailboxFull, rig().cnWord(Board::kTxReady));
    EXPECT_EQ(0x00EE, rig().cnWord(Board::kTxFrame + 6)) << "last word padded with 0";

    i32 check = 0;
    EXPECT_EQ(0u, d->DevCtrl(d, &check));
    EXPECT_EQ(1, check);
    const TS_FRAME in = frame(9, 0x42);
    ASSERT_EQ(Board::TxResult::kSent, Board::mailboxSend(rig().cn(), Board::kCnSide, in.Bytes, 9));
    EXPECT_EQ(1u, d->DevCtrl(d, &check));
    TS_FRAME got{};
    ASSERT_EQ(0u, d->DevRead(d, &got, &n));
    EXPECT_EQ(9u, n);
    EXPECT_EQ(0, std::memcmp(in.Bytes, got.Bytes, 9));
    EXPECT_EQ(Board::kMailboxFree, rig().cnWord(Board::kRxReady));
}

TEST_P(BothRoads, RejectedSizesAndRefusedWrites) {
    Driver* d = open();
    // A received frame of 5 or 1,007 bytes: 4214, nothing delivered, the mailbox free.
    for (u16 size : {5, 1007}) {
        rig().cn().write(Board::kRxFrame + 2, size);
        rig().cn().write(Board::kRxReady, Board::kMailboxFull);
        TS_FRAME got{};
        u32 n = 77;
        EXPECT_EQ(kErrReadDatalinkChannelError, d->DevRead(d, &got, &n)) << size;
        EXPECT_EQ(0u, n);
        EXPECT_EQ(Board::kMailboxFree, rig().cnWord(Board::kRxReady));
    }
    // A frame whose size word says more than 1,006 bytes is not sent.
    rig().cn().write(Board::kTxFrame, 0x5A5A);
    TS_FRAME big = frame(1010, 0x11);
    u32 n = 5;
    EXPECT_EQ(kErrWriteDatalinkChannelError, d->DevWrite(d, &big, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0x5A5A, rig().cnWord(Board::kTxFrame));
    EXPECT_EQ(Board::kMailboxFree, rig().cnWord(Board::kTxReady));
    // A transmit flag the CN never frees: 4215 after 50 ms, nothing written.
    rig().cn().write(Board::kTxReady, Board::kMailboxFull);
    TS_FRAME f = frame(20, 0x33);
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(kErrWriteDatalinkChannelError, d->DevWrite(d, &f, &n));
    EXPECT_GE(Win::tickCount() - t0, 50u);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0x5A5A, rig().cnWord(Board::kTxFrame));
}

TEST_P(BothRoads, AClosedTransportAnswersReadAndWriteErrors) {
    Driver* d = open();
    EXPECT_EQ(0u, d->DevClose(d));
    EXPECT_EQ(0u, d->DevInfo);
    TS_FRAME f = frame(8, 0);
    u32 n = 1;
    EXPECT_EQ(kErrReadDatalinkChannelError, d->DevRead(d, &f, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(kErrWriteDatalinkChannelError, d->DevWrite(d, &f, &n));
    i32 check = 0;
    EXPECT_EQ(0u, d->DevCtrl(d, &check));
}

INSTANTIATE_TEST_SUITE_P(Roads, BothRoads, ::testing::ValuesIn(kRoads),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Transport, DualPortEmptyMailboxIsLeftUntouched) {
    start(Hw::kBoardDualPort, 3);
    Driver* d = pDriversCList[3];
    ASSERT_EQ(0u, d->DevInit(d));
    rig().cn().write(Board::kRxReady, 0x1234);
    TS_FRAME f{};
    u32 n = 3;
    EXPECT_EQ(0u, d->DevRead(d, &f, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0x1234, rig().cnWord(Board::kRxReady));
}

TEST_F(Transport, DualPortWithoutBoardMemoryFailsInit) {
    setenv("NX_PRE_NT", "1", 1);
    nxtest::ScopedNxEnv env("board");
    ASSERT_TRUE(NxProcessAttach());  // no boardsim: the memory-key device answers nothing
    attached_ = true;
    Driver* d = pDriversCList[3];
    EXPECT_EQ(kErrInitLrbError, d->DevInit(d));
    EXPECT_EQ(0u, d->DevInfo);
    NxProcessDetach();
    attached_ = false;
}

TEST_F(Transport, OpticalFibreEmptyMailboxIsReleasedAndErrorsFold) {
    start(Hw::kBoardFpga, 11, 4);
    Driver* d = pDriversCList[2];
    ASSERT_EQ(0u, d->DevInit(d));
    rig().cn().write(Board::kRxReady, 0x1234);
    TS_FRAME f{};
    u32 n = 3;
    EXPECT_EQ(0u, d->DevRead(d, &f, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0u, rig().cnWord(Board::kRxReady));
    // An FPGA error on any word is a read or write error.
    rig().model([](Hw::MailboxModel& m) { m.nakNext = 1; });
    EXPECT_EQ(kErrReadDatalinkChannelError, d->DevRead(d, &f, &n));
    rig().model([](Hw::MailboxModel& m) { m.faultNext = 1; });
    TS_FRAME w = frame(8, 1);
    EXPECT_EQ(kErrWriteDatalinkChannelError, d->DevWrite(d, &w, &n));
    rig().model([](Hw::MailboxModel& m) { m.crcNext = 1; });
    EXPECT_EQ(kErrWriteDatalinkChannelError, d->DevOpen(d));
    i32 check = 0;
    rig().model([](Hw::MailboxModel& m) { m.timeoutNext = 1; });
    EXPECT_EQ(0u, d->DevCtrl(d, &check));
}

TEST_F(Transport, OpticalFibreNeedsAnFpgaBoardAndANode) {
    // Board type 3: refused before any FPGA command.
    start(Hw::kBoardFpga, 3, 1);
    Driver* d = pDriversCList[2];
    EXPECT_EQ(kErrInitLrbError, d->DevInit(d));
    EXPECT_EQ(0u, commands());
    EXPECT_EQ(0u, d->DevInfo);
    // An FPGA board whose nodes all fail to answer.
    Hw::write8(Hw::kLrbPhys + 0x26, 0xFB);
    InitLRBAddress(0);
    rig().model([](Hw::MailboxModel& m) { m.nodes[1].present = 0; });
    EXPECT_EQ(kErrInitLrbError, d->DevInit(d));
    EXPECT_EQ(16u, commands()) << "one probe read per node";
    EXPECT_EQ(0u, d->DevInfo);
}

}  // namespace
