// The keyboard driver NxKbd.sys of the build in the in-process bed, over a
// board window of the case's own: reads of every length (board type byte,
// samples, key rows), key rows through the FPGA select register (two column
// reads, deselect; rows 8 to 15 give 0) and from the dual-port RAM, the
// dual-port presence test leaving RxReady as it was, the sampling thread
// (channel 0 first, channels alternating, refreshed while the board changes,
// stopped by the unload), serialised key rows under concurrent readers.
#include "BoardTestRig.h"
#include "KernelHost.h"
#include "boardsim.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using boardtest::WindowRig;
// Select writes and column reads share this one address, so the trace test can pick out the whole
// key scan by it.
constexpr u32 kKeyReg = Hw::kLrbPhys + 0x30;
constexpr u32 kSelChan = Hw::kLrbPhys + 0x2B;

enum class Board { kFpga, kDualPort, kNone };

class KbdBed {
public:
    explicit KbdBed(Board b) : rig_(b == Board::kFpga ? Hw::kBoardFpga : b == Board::kDualPort ? Hw::kBoardDualPort
                                                                                                : Hw::kBoardNone) {
        // The low nibble marks the board: 0xFB gives 0xB for the FPGA. The other boards hold 3
        // there, yet a one-byte read answers 0x0F for them, so that answer is not this nibble.
        Hw::write8(Hw::kLrbPhys + 0x24, b == Board::kFpga ? 0xFB : 0xF3);
    }
    ~KbdBed() {
        // File first, then driver: the counts below can reach zero only when no open file holds
        // the device and the unload has ended its thread and mapping.
        file_.reset();
        driver_.reset();
        EXPECT_EQ(0u, Kern::liveDeviceObjects()) << "a device object was left";
        EXPECT_EQ(0u, Kern::liveMappings()) << "the window was left mapped";
        EXPECT_EQ(0u, Kern::liveSystemThreads()) << "the sampling thread was left";
    }
    bool ok() const { return rig_.ok(); }
    // Returns success only if both the driver's start and the open of its device succeeded, since
    // the open overwrites st. After a failed start file_ stays null.
    NTSTATUS load() {
        NTSTATUS st = STATUS_UNSUCCESSFUL;
        std::string error;
        driver_ = Kern::LoadedDriver::loadImage(nxtest::binDir() + "/NxKbd.sys", "NxKbd", &st, &error);
        EXPECT_TRUE(driver_ != nullptr) << error;
        if (NT_SUCCESS(st)) file_ = Kern::DeviceFile::open("NxKbd", &st);
        return st;
    }
    // Needs a successful load() and no unload() since, as file_ is used without a check.
    Kern::IoResult read(void* out, u32 n) { return file_->read(out, n); }
    std::vector<u8> rows() {
        // Filled with a value that occurs in no expected row, so a byte the driver did not write
        // can't pass for a zero row.
        std::vector<u8> r(16, 0xEE);
        const Kern::IoResult res = read(r.data(), 16);
        EXPECT_EQ(STATUS_SUCCESS, res.status);
        EXPECT_EQ(16u, res.information);
        return r;
    }
    std::pair<u16, u16> samples() {
        u8 b[4] = {};
        EXPECT_EQ(STATUS_SUCCESS, read(b, 4).status);
        // Each sample is a 16-bit word with its low byte first: bytes 0x11, 0x00, 0x22, 0x00 give
        // the pair 0x11 and 0x22.
        return {static_cast<u16>(b[0] | b[1] << 8), static_cast<u16>(b[2] | b[3] << 8)};
    }
    void unload() {
        // The file is closed first, so nothing keeps the device object alive past the unload.
        file_.reset();
        if (driver_) driver_->unload();
    }
    Kern::DeviceFile& file() { return *file_; }

private:
    // Declared first and so destroyed last: the board window must outlive the driver that has it
    // mapped.
    WindowRig rig_;
    std::unique_ptr<Kern::LoadedDriver> driver_;
    std::unique_ptr<Kern::DeviceFile> file_;
};

void setRows(const std::vector<u8>& rows) {
    for (u32 r = 0; r < rows.size(); ++r) ASSERT_TRUE(Hw::setKeyRow(r, rows[r]));
}
// All sixteen values differ and none is 0. A row read from the wrong place shows up, and a 0 can
// only mean that the row was not reached.
const std::vector<u8> kRows = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF1,
                               0x81, 0x42, 0x24, 0x18, 0xFF, 0x01, 0x80, 0x7E};

// Waits (bounded, generously) until pred holds.
template <class P>
bool eventually(P pred, int ms = 5000) {
    // 5000 ms make 1000 rounds with a sleep of at least 5 ms each. The call after the loop gives
    // pred a last chance once the final sleep is over.
    for (int i = 0; i < ms / 5; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

struct SizeCase {
    Board board;
    u32 length;
    NTSTATUS status;
    u32 information;
    int firstByte;  // -1: not checked
};

class KbdReads : public ::testing::TestWithParam<SizeCase> {};

TEST_P(KbdReads, LengthGivesItsReplyOrBufferTooSmall) {
    const SizeCase c = GetParam();
    KbdBed bed(c.board);
    ASSERT_TRUE(bed.ok());
    ASSERT_EQ(STATUS_SUCCESS, bed.load());
    // One byte more than asked for, so length 0 still passes a real pointer and buf[0] exists for
    // the check below.
    std::vector<u8> buf(c.length + 1, 0xEE);
    const Kern::IoResult r = bed.read(buf.data(), c.length);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.information, r.information);
    if (c.firstByte >= 0) {
        EXPECT_EQ(c.firstByte, buf[0]);
    }
}

// The length must match exactly 1, 4 or 16. Even 17 and 1006, which would have room for any reply,
// are refused as too small.
INSTANTIATE_TEST_SUITE_P(
    Keys, KbdReads,
    ::testing::Values(SizeCase{Board::kFpga, 1, STATUS_SUCCESS, 1, 0x0B}, SizeCase{Board::kDualPort, 1, STATUS_SUCCESS, 1, 0x0F},
                      SizeCase{Board::kNone, 1, STATUS_SUCCESS, 1, 0x0F}, SizeCase{Board::kFpga, 4, STATUS_SUCCESS, 4, -1},
                      SizeCase{Board::kFpga, 16, STATUS_SUCCESS, 16, -1}, SizeCase{Board::kNone, 16, STATUS_SUCCESS, 16, 0},
                      SizeCase{Board::kFpga, 2, STATUS_BUFFER_TOO_SMALL, 0, -1},
                      SizeCase{Board::kFpga, 0, STATUS_BUFFER_TOO_SMALL, 0, -1},
                      SizeCase{Board::kDualPort, 3, STATUS_BUFFER_TOO_SMALL, 0, -1},
                      SizeCase{Board::kFpga, 17, STATUS_BUFFER_TOO_SMALL, 0, -1},
                      SizeCase{Board::kNone, 1006, STATUS_BUFFER_TOO_SMALL, 0, -1}),
    [](const ::testing::TestParamInfo<SizeCase>& i) {
        // The names must be unique within the suite and hold only letters, digits and underscores;
        // board and length together give, for example, FpgaLength16.
        const char* b = i.param.board == Board::kFpga ? "Fpga" : i.param.board == Board::kDualPort ? "DualPort" : "None";
        return std::string(b) + "Length" + std::to_string(i.param.length);
    });

TEST(KbdDriver, FpgaRowsGoThroughTheSelectRegisterAndRowsEightToFifteenGiveZero) {
    KbdBed bed(Board::kFpga);
    ASSERT_TRUE(bed.ok());
    setRows(kRows);
    ASSERT_EQ(STATUS_SUCCESS, bed.load());
    // Cleared after the load, so that accesses from the driver's start do not count as part of the
    // scan.
    Hw::traceClear();
    std::vector<u8> want(kRows.begin(), kRows.begin() + 8);
    want.resize(16, 0);
    EXPECT_EQ(want, bed.rows()) << "rows 0-7 as set (one read late is skipped), 8-15 unreachable";
    // Row 3: select 0x08, two column reads, deselect.
    std::vector<Hw::TraceEntry> keyAccesses;
    // The sampling thread runs meanwhile and its accesses are traced as well. Filtering by address
    // keeps only the key scan.
    for (const Hw::TraceEntry& e : Hw::traceSnapshot())
        if (e.address == kKeyReg) keyAccesses.push_back(e);
    // All sixteen rows are scanned with four accesses each, the unreachable ones too, which makes
    // 64. The exact count is also what allows indexing by row below.
    ASSERT_EQ(16u * 4, keyAccesses.size());
    // Row 3 starts at entry 12: select, two reads, deselect. Only the second read is compared with
    // the row's value, because the first comes one read too early.
    const Hw::TraceEntry* row3 = &keyAccesses[4 * 3];
    EXPECT_EQ(Hw::kTraceMemWrite, row3[0].kind);
    EXPECT_EQ(0x08u, row3[0].value);
    EXPECT_EQ(Hw::kTraceMemRead, row3[1].kind);
    EXPECT_EQ(Hw::kTraceMemRead, row3[2].kind);
    EXPECT_EQ(0x78u, row3[2].value);
    EXPECT_EQ(Hw::kTraceMemWrite, row3[3].kind);
    EXPECT_EQ(0u, row3[3].value);
    // Row 9's select byte is the low byte of 1 << 9: nothing is raised.
    EXPECT_EQ(0u, keyAccesses[4 * 9].value);
}

TEST(KbdDriver, DualPortRowsComeFromTheMailboxRamAndTheBoardTypeReadsFifteen) {
    KbdBed bed(Board::kDualPort);
    ASSERT_TRUE(bed.ok());
    setRows(kRows);
    ASSERT_EQ(STATUS_SUCCESS, bed.load());
    // All sixteen rows come back here, while the FPGA path reaches only the first eight.
    EXPECT_EQ(kRows, bed.rows());
    u8 t = 0;
    ASSERT_EQ(1u, bed.read(&t, 1).information);
    EXPECT_EQ(0x0F, t) << "a dual-port board answers 15 though its keys are read";
    EXPECT_EQ(std::make_pair(u16{0}, u16{0}), bed.samples()) << "no analog sampling on a dual-port board";
}

TEST(KbdDriver, NoBoardReadsZeroRowsAndStartsNoThread) {
    KbdBed bed(Board::kNone);
    ASSERT_TRUE(bed.ok());
    // The rows are set to non-zero values, so the zeros read below come from the driver's mode and
    // not from an idle keyboard.
    setRows(kRows);
    ASSERT_EQ(STATUS_SUCCESS, bed.load());
    EXPECT_EQ(std::vector<u8>(16, 0), bed.rows());
    EXPECT_EQ(0u, Kern::liveSystemThreads());
    const auto t0 = std::chrono::steady_clock::now();
    bed.unload();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "no thread to wait for";
}

TEST(KbdDriver, PresenceTestLeavesAWaitingFrameFlagAsItFoundIt) {
    // Two opposite values, each with a freshly loaded driver: a presence test that left a fixed
    // value behind would fail for one of them.
    for (u16 flag : {u16{0xFFFF}, u16{0x0000}}) {
        SCOPED_TRACE(flag);
        KbdBed bed(Board::kDualPort);
        ASSERT_TRUE(bed.ok());
        Hw::write16(Hw::kWindowPhys + 0x1F020, flag);
        ASSERT_EQ(STATUS_SUCCESS, bed.load());
        EXPECT_EQ(flag, Hw::read16(Hw::kWindowPhys + 0x1F020)) << "a CN frame neither faked nor dropped";
        EXPECT_EQ(1u, Kern::liveSystemThreads()) << "dual-port mode runs the thread";
    }
}

TEST(KbdDriver, FirstConversionMeasuresChannelZeroWhateverTheConverterHeld) {
    KbdBed bed(Board::kFpga);
    ASSERT_TRUE(bed.ok());
    Hw::withModel([](Hw::RingModel& m) {
        m.analogIn[0] = 0x11;
        m.analogIn[1] = 0x22;
    });
    // Written before the load, so the driver finds the converter on the wrong channel when its
    // thread starts.
    Hw::write8(kSelChan, 1);  // the converter was left on channel 1
    ASSERT_EQ(STATUS_SUCCESS, bed.load());
    std::pair<u16, u16> s{};
    ASSERT_TRUE(eventually([&] {
        s = bed.samples();
        // Both samples read 0 until a conversion has been stored, and both inputs are non-zero, so
        // the first non-zero value marks the first conversion.
        return s.first != 0 || s.second != 0;
    }));
    // A conversion started without selecting the channel first would have stored channel 1's 0x22
    // here.
    EXPECT_EQ(0x11, s.first) << "the first sample stored as channel 0 was measured on channel 0";
    ASSERT_TRUE(eventually([&] { return bed.samples().second != 0; }));
    EXPECT_EQ(std::make_pair(u16{0x11}, u16{0x22}), bed.samples());
}

TEST(KbdDriver, SamplesAlternateAndFollowTheBoard) {
    KbdBed bed(Board::kFpga);
    ASSERT_TRUE(bed.ok());
    Hw::withModel([](Hw::RingModel& m) {
        m.analogIn[0] = 0x40;
        m.analogIn[1] = 0x80;
    });
    // Makes a conversion last for 30 delay reads in the model, so a driver that fetched its result
    // sooner would be counted in busyReads.
    Hw::withKeyModel([](Hw::KeyModel& k) { k.analogDelayReads = 30; });
    ASSERT_EQ(STATUS_SUCCESS, bed.load());
    ASSERT_TRUE(eventually([&] { return bed.samples() == std::make_pair(u16{0x40}, u16{0x80}); }));
    // Both inputs change while the thread runs, so the next wait can end only after each channel
    // has been converted again.
    Hw::withModel([](Hw::RingModel& m) {
        m.analogIn[0] = 0x41;
        m.analogIn[1] = 0xFE;
    });
    ASSERT_TRUE(eventually([&] { return bed.samples() == std::make_pair(u16{0x41}, u16{0xFE}); }));
    u32 c0 = 0, c1 = 0, busy = 1;
    Hw::withKeyModel([&](Hw::KeyModel& k) {
        c0 = k.conversionsByChannel[0];
        c1 = k.conversionsByChannel[1];
        busy = k.busyReads;
    });
    // Channel 0 has delivered both 0x40 and 0x41 by now, which takes two conversions at least.
    EXPECT_GE(c0, 2u);
    // The smaller count is taken from the larger because the counters are unsigned: 5 - 6 would
    // wrap to a huge number. A difference of 1 is normal when the snapshot falls between the two
    // channels.
    EXPECT_LE(c0 > c1 ? c0 - c1 : c1 - c0, 1u) << "the channels alternate";
    EXPECT_EQ(0u, busy) << "30 delay reads cover the conversion";
    // About one conversion every 10 ms: in one second well over ten, far below a thousand.
    const u32 before = c0 + c1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // c0 now holds the sum of both channels, to be compared with before. At one conversion every
    // 10 ms it grows by about 100, so the wide limits leave room for a slow machine.
    Hw::withKeyModel([&](Hw::KeyModel& k) { c0 = k.conversionsByChannel[0] + k.conversionsByChannel[1]; });
    EXPECT_GT(c0 - before, 10u);
    EXPECT_LT(c0 - before, 1000u);
}

TEST(KbdDriver, UnloadEndsTheSamplingThread) {
    KbdBed bed(Board::kFpga);
    ASSERT_TRUE(bed.ok());
    ASSERT_EQ(STATUS_SUCCESS, bed.load());
    // Shows that the thread was running, without which the zero after the unload would prove
    // nothing.
    EXPECT_EQ(1u, Kern::liveSystemThreads());
    const auto t0 = std::chrono::steady_clock::now();
    bed.unload();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(0u, Kern::liveSystemThreads());
    EXPECT_EQ(0u, Kern::liveMappings());
}

TEST(KbdDriver, ConcurrentReadersGetWholeRows) {
    KbdBed bed(Board::kFpga);
    ASSERT_TRUE(bed.ok());
    setRows(kRows);
    ASSERT_EQ(STATUS_SUCCESS, bed.load());
    std::vector<u8> want(kRows.begin(), kRows.begin() + 8);
    want.resize(16, 0);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            NTSTATUS st = STATUS_UNSUCCESSFUL;
            // Each thread opens a file of its own, so the four readers meet only in the driver,
            // which has to keep their scans apart.
            auto f = Kern::DeviceFile::open("NxKbd", &st);
            if (!f) {
                ++bad;
                return;
            }
            for (int i = 0; i < 100; ++i) {
                std::vector<u8> r(16);
                // One scan selects a row and then reads it through a shared register. If two scans
                // mixed, a reader would get the column bits of another's row, and r would differ
                // from want.
                if (f->read(r.data(), 16).information != 16 || r != want) ++bad;
            }
        });
    // All readers must have ended before bad is judged and before the bed goes, since they use its
    // driver.
    for (auto& t : ts) t.join();
    EXPECT_EQ(0, bad.load());
}

TEST(KbdDriver, CleanupAndCloseOfEveryFileSucceed) {
    KbdBed bed(Board::kFpga);
    ASSERT_TRUE(bed.ok());
    ASSERT_EQ(STATUS_SUCCESS, bed.load());
    for (int i = 0; i < 3; ++i) {
        NTSTATUS st = STATUS_UNSUCCESSFUL;
        // The lower-case name must find the device as well. The bed's own file stays open
        // meanwhile, so each of these is a further file on the same device.
        auto f = Kern::DeviceFile::open("nxkbd", &st);
        ASSERT_TRUE(f) << st;
        EXPECT_EQ(STATUS_SUCCESS, st);
        // Sends the cleanup request by itself to see its status. The file is then closed at the
        // end of each round, and a device left behind would show in the bed's destructor.
        EXPECT_EQ(STATUS_SUCCESS, f->request(IRP_MJ_CLEANUP, nullptr, 0).status);
    }
}

}  // namespace
