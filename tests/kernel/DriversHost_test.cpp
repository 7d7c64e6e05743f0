// nxdrvhost end to end: boardsim plays the board, the host (a process of
// its own, started with the service start handshake) serves NxCom.sys's link
// as a device socket of the namespace, and the test talks to it through the
// device wire; cnsim --board-link at the mailbox's far end answers a link
// frame. Also: a failing DriverEntry, a device already served, malformed
// headers, and a stop while a request waits inside the driver.
#include "BoardsimHarness.h"
#include "DeviceWireClient.h"
#include "UdpHarness.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using DevWireClient::Connection;
using DevWireClient::HostProcess;

constexpr u32 kOk = 0;
constexpr u32 kUnsuccessful = 0xC0000001u;

class DriverHost : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("drvhost");
        board_ = std::make_unique<iotest::Boardsim>(env_->root());
        ASSERT_TRUE(board_->ok()) << "boardsim did not start";
    }
    void TearDown() override {
        cn_.reset();
        if (host_) {
            EXPECT_EQ(0, host_->stop()) << log();
        }
        host_.reset();
        if (board_) {
            EXPECT_EQ(0, board_->stop());
        }
        board_.reset();
        EXPECT_TRUE(udpt::namespaceGone(env_->ns())) << "namespace left behind";
        env_.reset();
    }
    bool startHost(HostProcess& h) {
        return h.start(nxtest::binDir() + "/nxdrvhost", nxtest::binDir() + "/NxCom.sys", env_->root() + "/host.log");
    }
    void startHost() {
        host_ = std::make_unique<HostProcess>();
        ASSERT_TRUE(startHost(*host_)) << log();
        ASSERT_EQ(kOk, host_->status()) << log();
    }
    std::string log() const { return nxtest::slurp(env_->root() + "/host.log"); }
    u16 mbword(u32 off) { return static_cast<u16>(board_->num("mbword " + std::to_string(off))); }
    void mbset(u32 off, u32 v) { board_->must("mbset " + std::to_string(off) + " " + std::to_string(v)); }
    bool waitWord(u32 off, u16 v) {
        for (int i = 0; i < 2500; ++i) {
            if (mbword(off) == v) return true;
            Win::sleepMs(2);
        }
        return false;
    }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<iotest::Boardsim> board_;
    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<nxtest::Proc> cn_;
};

TEST_F(DriverHost, EachConnectionIsAFileOfTheDriver) {
    board_->must("boardkind dualport");
    startHost();
    Connection a, b;
    ASSERT_TRUE(a.open(env_->ns(), "NxCom"));
    EXPECT_EQ(kOk, a.createStatus());
    mbset(0x410, 0xFFFF);
    ASSERT_TRUE(b.open(env_->ns(), "NXCOM")) << "the link name is case-insensitive";
    EXPECT_EQ(0, mbword(0x410)) << "CREATE resets TxReady";

    auto r = a.read(1005);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(0xC0000023u, r.status);
    EXPECT_EQ(0u, r.information);
    r = a.read(1006);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(kOk, r.status);
    EXPECT_TRUE(r.data.empty());

    // A frame from the CN: 9 bytes (odd), the size word at offset 2.
    const u8 frame[10] = {0x11, 0x22, 9, 0, 0x55, 0x66, 0x77, 0x88, 0x99, 0};
    for (u32 i = 0; i < 10; i += 2) mbset(0x022 + i, static_cast<u32>(frame[i] | (frame[i + 1] << 8)));
    mbset(0x020, 0xFFFF);
    r = b.read(1006);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(kOk, r.status);
    ASSERT_EQ(9u, r.information);
    ASSERT_EQ(9u, r.data.size());
    EXPECT_EQ(0, std::memcmp(frame, r.data.data(), 9));
    EXPECT_EQ(0, mbword(0x020)) << "the mailbox is released";

    const u8 probe3[6] = {0xA5, 3, 0, 0, 0, 0};
    const u8 probe2[6] = {0xA5, 2, 0, 0, 0, 0};
    EXPECT_EQ(kOk, a.write(probe3, 6).status);
    EXPECT_EQ(kUnsuccessful, a.write(probe2, 6).status);
    const u8 seven[7] = {1, 2, 7, 0, 5, 6, 7};
    auto w = a.write(seven, 7);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(7u, w.information);
    EXPECT_EQ(0xFFFF, mbword(0x410));
    EXPECT_EQ(0x0007, mbword(0x418)) << "the last word padded with 0";
    b.close();
    EXPECT_TRUE(waitWord(0x410, 0)) << "CLOSE resets TxReady";
}

TEST_F(DriverHost, AMalformedHeaderEndsOnlyItsConnection) {
    board_->must("boardkind dualport");
    startHost();
    struct Bad {
        u32 magic, major, length;
    };
    for (Bad bad : {Bad{0x12345678u, 3, 8}, Bad{DevWire::kRequestMagic, DevWire::kMjDeviceControl, 8},
                    Bad{DevWire::kRequestMagic, DevWire::kMjCreate, 0},
                    Bad{DevWire::kRequestMagic, DevWire::kMjWrite, DevWire::kMaxRequestBytes + 1}}) {
        Connection c;
        ASSERT_TRUE(c.open(env_->ns(), "NxCom"));
        const DevWire::DevRequest q{bad.magic, bad.major, bad.length, 0};
        ASSERT_TRUE(c.sendRaw(&q, sizeof q));
        EXPECT_TRUE(c.closedByPeer()) << std::hex << bad.magic << " " << bad.major << " " << bad.length;
    }
    // A client that goes away in the middle of a write's data.
    {
        Connection c;
        ASSERT_TRUE(c.open(env_->ns(), "NxCom"));
        const DevWire::DevRequest q{DevWire::kRequestMagic, DevWire::kMjWrite, 100, 0};
        ASSERT_TRUE(c.sendRaw(&q, sizeof q));
        ASSERT_TRUE(c.sendRaw("abc", 3));
    }
    Connection ok;
    ASSERT_TRUE(ok.open(env_->ns(), "NxCom"));
    const auto r = ok.read(1006);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(kOk, r.status);
}

TEST_F(DriverHost, AFailingDriverEntryReportsItsStatusAndServesNothing) {
    board_->must("boardkind fpga");  // an FPGA board whose nodes all stay silent
    board_->must("typebyte 1 11");   // the nibble the driver reads (0x1FE24)
    HostProcess h;
    ASSERT_TRUE(startHost(h)) << log();
    EXPECT_EQ(kUnsuccessful, h.status());
    EXPECT_EQ(1, h.wait(10000));
    Connection c;
    EXPECT_FALSE(c.open(env_->ns(), "NxCom"));
}

TEST_F(DriverHost, ADeviceAlreadyServedInTheNamespaceIsRefused) {
    board_->must("boardkind dualport");
    startHost();
    HostProcess second;
    ASSERT_TRUE(startHost(second)) << log();
    EXPECT_EQ(0xC0000035u, second.status()) << "STATUS_OBJECT_NAME_COLLISION";
    EXPECT_EQ(1, second.wait(10000));
    Connection c;
    ASSERT_TRUE(c.open(env_->ns(), "NxCom")) << "the first host still serves";
    EXPECT_TRUE(c.read(1006).ok);
}

TEST_F(DriverHost, AStopEndsAWaitingRequestThroughTheDriversStopFlag) {
    board_->must("boardkind none");  // parallel mode, no peer on the port
    startHost();
    Connection idle, busy;
    ASSERT_TRUE(idle.open(env_->ns(), "NxCom"));
    ASSERT_TRUE(busy.open(env_->ns(), "NxCom"));
    DevWireClient::Reply r;
    std::thread reader([&] { r = busy.read(1006); });
    Win::sleepMs(100);  // the read is asking a CN that never answers
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(0, host_->stop(15000)) << log();
    reader.join();
    // Without the stop flag the read's transmit-request attempts and their
    // resynchronisations would run for some 20 s.
    EXPECT_LT(Win::tickCount() - t0, 8000u);
    ASSERT_TRUE(r.ok) << "the request in flight still gets its reply";
    EXPECT_EQ(kUnsuccessful, r.status);
    EXPECT_EQ(0u, r.information);
    EXPECT_TRUE(idle.closedByPeer());
    host_.reset();
}

// A client that sends request after request and reads no reply: the host's
// replies to it are bounded (it is dropped), and a stop takes under a second.
TEST_F(DriverHost, AClientThatReadsNoReplyIsDroppedAndTheStopIsQuick) {
    startHost();
    Connection greedy, other;
    ASSERT_TRUE(greedy.open(env_->ns(), "NxCom"));
    ASSERT_TRUE(other.open(env_->ns(), "NxCom"));
    std::atomic<u32> sent{0};
    std::thread flood([&] {
        const DevWire::DevRequest req{DevWire::kRequestMagic, DevWire::kMjRead, 1006, 0};
        for (u32 i = 0; i < 20000 && greedy.sendRaw(&req, sizeof req); ++i) sent.fetch_add(1);
    });
    Win::sleepMs(3000);  // past the bound of a reply the greedy client does not read
    EXPECT_TRUE(other.read(1006).ok) << "another client is still served";
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(0, host_->stop(15000)) << log();
    EXPECT_LT(Win::tickCount() - t0, 1000u) << log();
    flood.join();
    EXPECT_GT(sent.load(), 0u);
    host_.reset();
}

// ---- a link frame through the host to the CN stand-in and back --------------------------

u16 crc16(const u8* p, u32 n) {
    u16 crc = 0;
    for (u32 i = 0; i < n; ++i) {
        crc = static_cast<u16>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b) crc = static_cast<u16>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

class DriverHostLink : public DriverHost, public ::testing::WithParamInterface<const char*> {};

TEST_P(DriverHostLink, TheCnAnswersASyncFrameThroughTheHost) {
    board_->must(std::string("boardkind ") + GetParam());
    if (std::string(GetParam()) == "fpga") board_->must("typebyte 1 11");  // the nibble at 0x1FE24
    board_->must("fpganode 2 on");
    board_->must("fpgalatency 2");
    startHost();
    cn_ = std::make_unique<nxtest::Proc>(
        "cnsim", std::vector<std::string>{"--board-link", "--control", env_->root() + "/cn.ctl", "--ready",
                                          env_->root() + "/cn.ready"},
        env_->root() + "/cn.out");
    ASSERT_TRUE(nxtest::waitFile(env_->root() + "/cn.ready")) << cn_->output();
    Connection c;
    ASSERT_TRUE(c.open(env_->ns(), "NxCom"));
    // A synchronisation request of link version 3: 7 bytes, kind 3, Inst 0.
    u8 sync[7] = {0, 0, 7, static_cast<u8>((3 << 2) | (3 << 5)), 0, 0x7F, 0};
    const u16 crc = crc16(sync + 2, 5);
    sync[0] = static_cast<u8>(crc);
    sync[1] = static_cast<u8>(crc >> 8);
    auto w = c.write(sync, 7);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(7u, w.information) << "the CN's side takes frames from the mailbox";
    DevWireClient::Reply r;
    for (int i = 0; i < 5000; ++i) {
        r = c.read(1006);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(kOk, r.status);
        if (r.information) break;
        Win::sleepMs(2);
    }
    ASSERT_GE(r.data.size(), 7u) << cn_->output();
    const u32 size = (r.data[2] | (r.data[3] << 8)) & 0x3FF;
    ASSERT_EQ(r.data.size(), size);
    EXPECT_EQ(crc16(r.data.data() + 2, size - 2), static_cast<u16>(r.data[0] | (r.data[1] << 8))) << "a sound frame";
    EXPECT_EQ(1, r.data[3] >> 5) << "the CN acknowledges the synchronisation";
    EXPECT_EQ(0, r.data[6]) << "on instance 0";
}

INSTANTIATE_TEST_SUITE_P(Boards, DriverHostLink, ::testing::Values("dualport", "fpga"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
