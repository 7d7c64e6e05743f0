// NxCom.sys in the in-process bed against the board model: the mode picked
// at start, the board-type probe, the read sizes, frames read and written in
// the mailbox modes (odd sizes, the busy mailbox, the long write refused),
// FPGA errors, the transmit flag reset by CREATE and CLOSE, the unload while
// a request waits, and the parallel mode against a CN peer thread.
#include "DriversBed.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using drvtest::BoardSetup;
using drvtest::frameOf;
using drvtest::NxComBed;

constexpr NTSTATUS kOk = STATUS_SUCCESS;

// ---- start: mode selection and the probe table --------------------------------------

struct ProbeCase {
    const char* name;
    BoardSetup board;
    u8 acceptedType;  // the channel-type byte the probe accepts in this mode
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as ProbeCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
const ProbeCase kProbeCases[] = {
    {"DualPortIsMode2", BoardSetup::kDualPort, 3},
    {"FpgaNibbleIsMode1", BoardSetup::kFpga, 2},
    {"NeitherIsMode3", BoardSetup::kNone, 1},
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

// Ten probe writes go out per mode, types 0 to 4 at two lengths, and exactly two may succeed. With
// the FPGA board those are {0xA5, 2} and the same padded with zeros to 6 bytes.
TEST_P(Probe, OnlyTheModesOwnChannelTypeAnswers) {
    NxComBed bed(GetParam().board);
    ASSERT_TRUE(bed.ok());
    ASSERT_EQ(kOk, bed.load());
    NTSTATUS st;
    auto f = bed.open(&st);
    ASSERT_TRUE(f) << std::hex << st;
    for (u8 type = 0; type <= 4; ++type) {
        // Both lengths must be taken as probes. From 7 bytes on a write counts as a frame, as the
        // seven-byte test below shows.
        for (u32 len : {2u, 6u}) {
            std::vector<u8> probe(len, 0);
            probe[0] = 0xA5;
            probe[1] = type;
            const Kern::IoResult r = f->write(probe.data(), len);
            EXPECT_EQ(type == GetParam().acceptedType ? kOk : STATUS_UNSUCCESSFUL, r.status)
                << "type " << int(type) << " len " << len;
            // An accepted probe also reports 0 bytes, so the status alone carries the answer.
            EXPECT_EQ(0u, r.information);
        }
        // The type here runs through the accepted one too, so in that round only the first byte
        // can be the reason for the refusal.
        const u8 wrong[6] = {0xA4, type, 0, 0, 0, 0};
        EXPECT_EQ(STATUS_UNSUCCESSFUL, f->write(wrong, 6).status) << "0xA4 never answers";
    }
    const u8 one[1] = {0xA5};
    EXPECT_EQ(STATUS_UNSUCCESSFUL, f->write(one, 1).status) << "one byte holds no type";
    EXPECT_EQ(STATUS_UNSUCCESSFUL, f->write(nullptr, 0).status);
    // The probe never reaches the mailbox.
    if (GetParam().board != BoardSetup::kNone) {
        // Checked only where the case has a board with a mailbox. A probe mistaken for a frame
        // would have left this flag full.
        EXPECT_EQ(Board::kMailboxFree, bed.cnWord(Board::kTxReady));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Probe, ::testing::ValuesIn(kProbeCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(NxComStart, FpgaBoardWithoutAnAnsweringNodeFailsAndLeavesNothing) {
    NxComBed bed(BoardSetup::kFpgaNoNode);
    ASSERT_TRUE(bed.ok());
    // The bed's load() expects the image itself to load, so the status seen here is the one the
    // driver's start returned and not a missing file.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, bed.load());
    EXPECT_EQ(0u, Kern::liveDeviceObjects());
    EXPECT_EQ(0u, Kern::liveMappings());
    EXPECT_TRUE(Kern::symbolicLinks().empty());
    // Starts as success so that the check below proves the failed open wrote its own status.
    NTSTATUS st = kOk;
    EXPECT_FALSE(bed.open(&st));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, st);
}

TEST(NxComStart, TheDualPortTestPutsBackTheWordItFound) {
    NxComBed bed(BoardSetup::kDualPort);
    ASSERT_TRUE(bed.ok());
    // An arbitrary word, planted before the load. A driver that wrote back a fixed flag value
    // after its test would not reproduce it.
    bed.setCnWord(Board::kRxReady, 0x1234);
    ASSERT_EQ(kOk, bed.load());
    EXPECT_EQ(0x1234, bed.cnWord(Board::kRxReady));
}

TEST(NxComStart, TheDeviceAndItsLinkCarryTheDriversNames) {
    NxComBed bed(BoardSetup::kDualPort);
    ASSERT_TRUE(bed.ok());
    ASSERT_EQ(kOk, bed.load());
    EXPECT_EQ(std::vector<std::string>{"NxCom"}, Kern::symbolicLinks());
    auto f = bed.open();
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<ULONG>(FILE_DEVICE_UNKNOWN), f->deviceObject()->DeviceType);
    // With buffered I/O the driver works on a system copy of the caller's data, so the information
    // count decides how many bytes of a read come back.
    EXPECT_NE(0u, f->deviceObject()->Flags & DO_BUFFERED_IO);
    NTSTATUS st;
    EXPECT_TRUE(Kern::DeviceFile::open("\\DosDevices\\NXCOM", &st)) << "link names are case-insensitive";
}

// ---- reads and writes in the mailbox modes -------------------------------------------------

class Mailbox : public ::testing::TestWithParam<BoardSetup> {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the tests may use bed_ and
    // file_ without checking them.
    void SetUp() override {
        bed_ = std::make_unique<NxComBed>(GetParam());
        ASSERT_TRUE(bed_->ok());
        ASSERT_EQ(kOk, bed_->load());
        file_ = bed_->open();
        ASSERT_TRUE(file_);
    }
    void TearDown() override {
        // The file goes before the bed, because an open file keeps the device object alive and the
        // bed's destructor expects none to be left. After a failed SetUp both resets act on null
        // pointers, which does nothing.
        file_.reset();
        bed_.reset();
    }
    std::unique_ptr<NxComBed> bed_;
    std::unique_ptr<Kern::DeviceFile> file_;
};

// The driver judges the buffer's length and not the waiting frame's: 40 bytes would fit easily
// into 1005, yet the read is refused until there is room for 1006.
TEST_P(Mailbox, ReadNeedsRoomForTheLargestFrame) {
    const std::vector<u8> frame = frameOf(40, 1);
    bed_->plantFrame(frame, 40);
    std::vector<u8> buf(1006);
    Kern::IoResult r = file_->read(buf.data(), 1005);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, r.status);
    EXPECT_EQ(0u, r.information);
    EXPECT_EQ(Board::kMailboxFull, bed_->cnWord(Board::kRxReady)) << "a refused read leaves the frame";
    r = file_->read(buf.data(), 1006);
    EXPECT_EQ(kOk, r.status);
    ASSERT_EQ(40u, r.information);
    EXPECT_EQ(0, std::memcmp(frame.data(), buf.data(), 40));
    EXPECT_EQ(Board::kMailboxFree, bed_->cnWord(Board::kRxReady));
    r = file_->read(buf.data(), 1006);
    EXPECT_EQ(kOk, r.status) << "no frame waits: success with 0 bytes";
    EXPECT_EQ(0u, r.information);
}

TEST_P(Mailbox, FrameSizesOutsideTheMailboxAreDroppedAndTheMailboxFreed) {
    std::vector<u8> buf(1006);
    // 5 and 1007 are near the edges of the accepted range, and 1023 is the largest value the
    // ten-bit size field can hold.
    for (u16 sizeWord : {u16(2), u16(5), u16(1007), u16(1023)}) {
        SCOPED_TRACE(sizeWord);
        // plantFrame writes the size word after the bytes, so it replaces the 8 that frameOf
        // stored. The mailbox then holds eight real bytes under a false size.
        bed_->plantFrame(frameOf(8, 3), sizeWord);
        const Kern::IoResult r = file_->read(buf.data(), 1006);
        EXPECT_EQ(kOk, r.status);
        EXPECT_EQ(0u, r.information);
        // The flag has to be cleared for a dropped frame as well, or the same bad frame would be
        // met again by the next read.
        EXPECT_EQ(Board::kMailboxFree, bed_->cnWord(Board::kRxReady));
    }
}

TEST_P(Mailbox, OddFramesComeWholeAndGoWithAZeroPad) {
    for (u32 size : {7u, 9u, 1005u, 1006u}) {
        SCOPED_TRACE(size);
        // The seed follows the size, so each round carries other bytes and data left from the
        // round before can't pass the comparison.
        const std::vector<u8> in = frameOf(size, static_cast<u8>(size));
        bed_->plantFrame(in, static_cast<u16>(size));
        std::vector<u8> buf(1006);
        const Kern::IoResult r = file_->read(buf.data(), 1006);
        ASSERT_EQ(kOk, r.status);
        ASSERT_EQ(size, r.information);
        EXPECT_EQ(0, std::memcmp(in.data(), buf.data(), size));

        // A write of exactly `size` bytes: the system buffer holds no more,
        // so reading past it would be a sanitizer finding.
        for (u32 i = 0; i < 504; ++i) bed_->setCnWord(Board::kTxFrame + 2 * i, 0xEEEE);
        // One seed further than the frame just read, so the write check can't be satisfied by the
        // received bytes.
        const std::vector<u8> out = frameOf(size, static_cast<u8>(size + 1));
        const Kern::IoResult w = file_->write(out.data(), size);
        ASSERT_EQ(kOk, w.status);
        EXPECT_EQ(size, w.information);
        EXPECT_EQ(Board::kMailboxFull, bed_->cnWord(Board::kTxReady));
        // Rounds up to whole words: 7 bytes take 4 words, and 1005 and 1006 bytes both take 503.
        const u32 words = (size + 1) / 2;
        for (u32 i = 0; i < words; ++i) {
            // The last word of an odd frame has no second byte and must carry 0 there. For 7
            // bytes, word 3 is out[6] in the low half and 0 in the high half.
            const u16 hi = 2 * i + 1 < size ? out[2 * i + 1] : 0;
            EXPECT_EQ(static_cast<u16>(out[2 * i] | (hi << 8)), bed_->cnWord(Board::kTxFrame + 2 * i)) << "word " << i;
        }
        // 1005 and 1006 bytes fill all 503 words of the frame area, so there is no frame word
        // behind them to compare.
        if (words < 503) {
            EXPECT_EQ(0xEEEE, bed_->cnWord(Board::kTxFrame + 2 * words)) << "nothing past the frame";
        }
        // The test takes the frame in the CN's place. With the flag still full, the next round's
        // write would wait and then report 0 bytes.
        bed_->setCnWord(Board::kTxReady, Board::kMailboxFree);
    }
}

TEST_P(Mailbox, SevenByteWriteCopiesFourWordsAndKeepsTheSizeFieldOfASixByteFrame) {
    // A 6-byte frame sent as 7 bytes (so it is not taken for a probe) reaches
    // the CN with its own size field.
    std::vector<u8> f = frameOf(7, 9);
    // frameOf stored 7 here. The driver must pass the bytes on unchanged, so the size field and
    // the length of the write may differ.
    f[2] = 6;
    // Marks the four words the write should fill and one more behind them as a guard.
    for (u32 i = 0; i < 5; ++i) bed_->setCnWord(Board::kTxFrame + 2 * i, 0xEEEE);
    const Kern::IoResult w = file_->write(f.data(), 7);
    EXPECT_EQ(kOk, w.status);
    EXPECT_EQ(7u, w.information);
    EXPECT_EQ(6, bed_->cnWord(Board::kTxFrame + 2) & 0x3FF);
    // With seed 9 the last byte is 9 + 13 * 6 = 87, so the word must read 0x0057, with nothing of
    // the 0xEEEE marker left in its high half.
    EXPECT_EQ(f[6], bed_->cnWord(Board::kTxFrame + 6)) << "the fourth word, padded with 0";
    EXPECT_EQ(0xEEEE, bed_->cnWord(Board::kTxFrame + 8)) << "a fifth word is not written";
}

// 1007 is one byte over the limit. Refused whole means that neither a cut-off frame nor the full
// flag may reach the CN.
TEST_P(Mailbox, WriteLongerThanTheMailboxIsRefusedWhole) {
    for (u32 i = 0; i < 504; ++i) bed_->setCnWord(Board::kTxFrame + 2 * i, 0xEEEE);
    const std::vector<u8> big = frameOf(1007, 5);
    const Kern::IoResult r = file_->write(big.data(), 1007);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, r.status);
    EXPECT_EQ(0u, r.information);
    EXPECT_EQ(Board::kMailboxFree, bed_->cnWord(Board::kTxReady));
    // ASSERT stops at the first changed word, where EXPECT could report 503 failures for one
    // fault.
    for (u32 i = 0; i < 503; ++i) ASSERT_EQ(0xEEEE, bed_->cnWord(Board::kTxFrame + 2 * i)) << "word " << i;
}

TEST_P(Mailbox, BusyMailboxGivesZeroBytesAfterTheWaitAndWritesNothing) {
    bed_->setCnWord(Board::kTxReady, Board::kMailboxFull);
    bed_->setCnWord(Board::kTxFrame, 0xEEEE);
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<u8> f = frameOf(20, 2);
    const Kern::IoResult r = file_->write(f.data(), 20);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // A timeout is no error to the caller: the status is success, and only the count of 0 tells
    // that nothing was sent.
    EXPECT_EQ(kOk, r.status);
    EXPECT_EQ(0u, r.information);
    // Only a lower bound is checked, since a loaded machine may stretch the wait by any amount.
    EXPECT_GE(ms, 50) << "the mailbox is waited for 50 ms";
    EXPECT_EQ(0xEEEE, bed_->cnWord(Board::kTxFrame));
}

TEST_P(Mailbox, CreateAndCloseResetTheTransmitFlag) {
    bed_->setCnWord(Board::kTxReady, Board::kMailboxFull);
    {
        // file_ stays open throughout, so the resets seen here belong to each single open and
        // close and not just to the first and the last.
        auto second = bed_->open();
        ASSERT_TRUE(second);
        EXPECT_EQ(Board::kMailboxFree, bed_->cnWord(Board::kTxReady)) << "CREATE";
        // Filled again, since CREATE has just freed it and the effect of CLOSE couldn't be seen
        // otherwise.
        bed_->setCnWord(Board::kTxReady, Board::kMailboxFull);
    }
    EXPECT_EQ(Board::kMailboxFree, bed_->cnWord(Board::kTxReady)) << "CLOSE";
}

TEST_P(Mailbox, UnloadDuringAWaitingWriteEndsItAtOnceAndFreesNothingUnderIt) {
    bed_->setCnWord(Board::kTxReady, Board::kMailboxFull);  // the CN never takes the frame
    const u64 unmappedBefore = Kern::unmappedRegisterAccesses();
    // Values the finished write is not expected to give, so the checks after the join show that
    // the writer thread really stored a result.
    Kern::IoResult r{STATUS_PENDING, 99};
    const std::vector<u8> f = frameOf(30, 4);
    std::atomic<bool> done{false};
    std::thread writer;
    // The write waits 50 ms for the mailbox; on a loaded machine this thread
    // may not run within that time, so an attempt whose write ended first is
    // made again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        done.store(false);
        writer = std::thread([&] {
            r = file_->write(f.data(), 30);
            done.store(true);
        });
        while (Kern::requestsInFlight() == 0 && !done.load()) std::this_thread::yield();
        // A request in flight may not have touched the board yet. Eight more traced accesses show
        // that the write has got as far as its polling before the unload is made.
        const u32 traced = Hw::traceTotal();
        while (Hw::traceTotal() < traced + 8 && !done.load()) std::this_thread::yield();  // it polls TxReady
        // Leaves the loop with the thread still joinable, which is how the check below tells a
        // caught write from twenty missed ones.
        if (!done.load()) break;
        // Needed before the next attempt: assigning to a std::thread that is still joinable ends
        // the process.
        writer.join();
    }
    if (!writer.joinable()) FAIL() << "every write ended before the unload could be made (machine too slow?)";
    bed_->unload();
    // The unload has unmapped the window and deleted the device while the
    // write still ran: the device lives on until the write has completed.
    writer.join();
    EXPECT_EQ(kOk, r.status);
    EXPECT_EQ(0u, r.information);
    EXPECT_LE(Kern::unmappedRegisterAccesses() - unmappedBefore, 16u)
        << "the stop flag ended the wait, not the 50 ms";
    // The driver is gone, but file_ still refers to the device object. A later write must
    // therefore be refused with a status and not run into unloaded code.
    EXPECT_EQ(1u, Kern::liveDeviceObjects()) << "the open file still holds the device";
    const Kern::IoResult after = file_->write(f.data(), 30);
    EXPECT_EQ(STATUS_DELETE_PENDING, after.status);
    file_.reset();
    EXPECT_EQ(0u, Kern::liveDeviceObjects());
}

// BoardSetup::kNone is left out because it selects the parallel mode, which has no mailbox to
// plant frames in.
INSTANTIATE_TEST_SUITE_P(Boards, Mailbox, ::testing::Values(BoardSetup::kDualPort, BoardSetup::kFpga),
                         [](const auto& i) { return i.param == BoardSetup::kDualPort ? "DualPort" : "Fpga"; });

// ---- FPGA errors ---------------------------------------------------------------------------

class FpgaErrors : public ::testing::Test {
protected:
    void SetUp() override {
        bed_ = std::make_unique<NxComBed>(BoardSetup::kFpga);
        ASSERT_TRUE(bed_->ok());
        ASSERT_EQ(kOk, bed_->load());
        file_ = bed_->open();
        ASSERT_TRUE(file_);
    }
    void TearDown() override {
        file_.reset();
        bed_.reset();
    }
    std::unique_ptr<NxComBed> bed_;
    std::unique_ptr<Kern::DeviceFile> file_;
};

TEST_F(FpgaErrors, AFailedFlagReadFailsTheReadAndLeavesTheMailbox) {
    bed_->plantFrame(frameOf(12, 1), 12);
    // The error hits one command only: the second read below succeeds without the model being set
    // again.
    bed_->model([](Hw::MailboxModel& m) { m.crcNext = 1; });
    std::vector<u8> buf(1006);
    Kern::IoResult r = file_->read(buf.data(), 1006);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, r.status);
    EXPECT_EQ(0u, r.information);
    EXPECT_EQ(Board::kMailboxFull, bed_->cnWord(Board::kRxReady));
    r = file_->read(buf.data(), 1006);
    EXPECT_EQ(kOk, r.status);
    EXPECT_EQ(12u, r.information) << "the frame is still there for the next read";
}

TEST_F(FpgaErrors, FpgaErrorsInAWriteGiveZeroBytesAndRepeatsAreTransparent) {
    const std::vector<u8> f = frameOf(16, 7);
    bed_->model([](Hw::MailboxModel& m) { m.nakNext = 1; });
    Kern::IoResult r = file_->write(f.data(), 16);
    // A write hides the board error behind success with 0 bytes, the same answer as for a busy
    // mailbox, while a failed flag read makes the read itself fail.
    EXPECT_EQ(kOk, r.status);
    EXPECT_EQ(0u, r.information);
    bed_->model([](Hw::MailboxModel& m) { m.againNext = 5; });
    r = file_->write(f.data(), 16);
    EXPECT_EQ(kOk, r.status);
    EXPECT_EQ(16u, r.information) << "bit 5 repeats the command";
    EXPECT_EQ(Board::kMailboxFull, bed_->cnWord(Board::kTxReady));
}

TEST_F(FpgaErrors, AFailedTransmitFlagResetFailsTheOpen) {
    bed_->model([](Hw::MailboxModel& m) { m.faultNext = 1; });
    NTSTATUS st = kOk;
    EXPECT_FALSE(bed_->open(&st));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, st);
    // Only the open fails. The driver stays loaded with its one device.
    EXPECT_EQ(1u, Kern::liveDeviceObjects());
}

// ---- the parallel mode -----------------------------------------------------------------------

TEST(NxComParallel, FramesCrossThePortBothWays) {
    NxComBed bed(BoardSetup::kNone);
    ASSERT_TRUE(bed.ok());
    ASSERT_EQ(kOk, bed.load());
    // Declared after the bed, whose port space it uses, and before the file. Destruction runs the
    // other way: the file closes while the peer still answers, then the peer's thread ends, then
    // the bed goes.
    drvtest::LptCn cn;
    auto f = bed.open();
    ASSERT_TRUE(f);
    std::vector<u8> out = frameOf(24, 0xF0);  // holds the bytes that go escaped
    out[10] = 0xF5;
    out[11] = 0xF1;
    const Kern::IoResult w = f->write(out.data(), 24);
    EXPECT_EQ(kOk, w.status);
    EXPECT_EQ(24u, w.information);
    // The CN takes the last byte at the strobe's last edge, after the write returned.
    auto got = cn.received();
    // Polls for at least 5 s in steps of 1 ms before giving up. received() returns a copy made
    // under the lock, so it has to be fetched anew each time.
    for (int i = 0; i < 5000 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got = cn.received();
    }
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(out, got[0]);

    const std::vector<u8> in = frameOf(33, 0xEE);
    // Queued before the read, because the peer answers a transmit request with a bare 7-byte
    // header when its queue is empty.
    cn.queue(in);
    std::vector<u8> buf(1006);
    const Kern::IoResult r = f->read(buf.data(), 1006);
    EXPECT_EQ(kOk, r.status);
    ASSERT_EQ(33u, r.information);
    EXPECT_EQ(0, std::memcmp(in.data(), buf.data(), 33));
}

TEST(NxComParallel, UnloadEndsAReadThatWaitsForAnAbsentPeer) {
    // No LptCn is created in this test, so nothing answers on the port and the read can only wait.
    NxComBed bed(BoardSetup::kNone);
    ASSERT_TRUE(bed.ok());
    ASSERT_EQ(kOk, bed.load());
    auto f = bed.open();
    ASSERT_TRUE(f);
    Kern::IoResult r{STATUS_PENDING, 99};
    std::thread reader([&] {
        std::vector<u8> buf(1006);
        r = f->read(buf.data(), 1006);
    });
    while (Kern::requestsInFlight() == 0) std::this_thread::yield();
    // The in-flight count shows only that the request has begun. The pause gives it time to get
    // into its wait for the peer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = std::chrono::steady_clock::now();
    bed.unload();
    reader.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The interrupted read fails, unlike the mailbox write ended by an unload, which reports
    // success with 0 bytes.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, r.status);
    EXPECT_EQ(0u, r.information);
    // Without the stop flag the ten transmit-request attempts with their
    // resynchronisations would take some 20 s.
    EXPECT_LT(ms, 5000);
}

}  // namespace
