// What a killed program held goes back, end to end over UDP (this process a
// program of the control, the channel server program running the link,
// cnsim the CN, the killed programs nxprobe processes of the namespace):
//
//  - programs killed holding 25 packets each, 40 times in bursts of ten
//    (1,000 packets, more than the 800 of the pool): every one gets its
//    packets and a sync channel of its own, the pool is back at its figure
//    within seconds of each burst, and requests work afterwards;
//  - a program killed with replies waiting on the port of its own sync
//    channel (and one taken off it): the channel is closed, its port
//    emptied and the pool back at its figure;
//  - a live program holding packets for several periods of the watch keeps
//    every one of them;
//  - without a link (local mode, no channel server): programs killed holding
//    packets, one with replies on its private sync channel, give them back
//    through the watch of a program still running;
//  - the judgement of a holder: this process, a live child, the same child
//    under another start time (its id reused), a killed child not yet
//    reaped and one reaped.
#include "ChanInternal.h"
#include "MemPacket.h"
#include "PacketHolder.h"
#include "UdpLinkTest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every packet not in the free queue: its state, holder, port and command.
std::string notFree() {
    GlobalLock g;
    std::string out;
    const u16 made = madePackets(*gProc.PRam);
    for (u32 i = 0; i < made && i < kNumPackets; ++i) {
        s_packet* p = &gProc.PRam->packet_buf[i];
        if (packetState(p) == kPacketFree) continue;
        u8* h = handleOf(p);
        const u64 mark = loadMark(i);
        out += "packet " + std::to_string(i) + " state " + std::to_string(packetState(p)) + " holder " +
               std::to_string(static_cast<u32>(mark)) + (holderAlive(mark) ? " (alive)" : " (dead)") + " port " +
               std::to_string(packetPort(h)) + " command " + std::to_string(packetCommand(h)) + "\n";
    }
    return out;
}

constexpr int kKilledExit = 128 + SIGKILL;

class PacketReclaim : public nxtest::UdpLinkTest {
protected:
    void startLink(const char* tag) {
        newLink(tag);
        ASSERT_NO_FATAL_FAILURE(startCn({}, "OPENCHTIMEOUT=5000\n"));
        ASSERT_EQ(0u, init_board(nullptr, 7));
        ASSERT_NO_FATAL_FAILURE(requestsSucceed(0));
        Win::sleepMs(300);
        before_ = freePackets();
        ASSERT_GT(before_, 700u);
    }
    static u32 freePackets() {
        GlobalLock g;
        return gProc.PRam->n_packets;
    }
    // Polls until the pool holds at least its figure before, at most timeoutMs.
    bool poolBack(u32 timeoutMs) const {
        for (u32 t0 = Win::tickCount(); Win::tickCount() - t0 < timeoutMs; Win::sleepMs(20))
            if (freePackets() >= before_) return true;
        return freePackets() >= before_;
    }
    // Reads and writes of a dword of the CN on a sync channel of this thread's own.
    void requestsSucceed(u32 slot) {
        ASSERT_EQ(0u, ReserveComSyncChannel());
        const u32 addr = 0x00200000 + 4 * slot;
        for (u32 i = 0; i < 20; ++i) {
            u32 v = 0;
            ASSERT_EQ(0u, WriteRemoteMemDword(addr, i, 0));
            ASSERT_EQ(0u, ReadRemoteMemDword(addr, &v));
            ASSERT_EQ(i, v);
        }
        FreeComSyncChannel();
    }
    std::unique_ptr<nxtest::Proc> holdDie(std::vector<std::string> args, const std::string& name) {
        args.insert(args.begin(), "hold-die");
        return std::make_unique<nxtest::Proc>("nxprobe", args, env_->root() + "/" + name + ".out");
    }
    u32 before_ = 0;
};

TEST_F(PacketReclaim, ProgramsKilledHoldingPacketsGiveThemBackMoreTimesThanThePoolHolds) {
    ASSERT_NO_FATAL_FAILURE(startLink("reclaimkill"));
    constexpr u32 kKills = 40, kHeld = 25;  // 1,000 packets in all
    static_assert(kKills * kHeld > kNumPackets);
    for (u32 i = 0; i < kKills; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        auto p = holdDie({"--count", std::to_string(kHeld), "--slot", std::to_string(80 + i % 4)},
                         "kill" + std::to_string(i));
        const int code = p->wait(60000);
        ASSERT_EQ(static_cast<long>(kHeld), p->value("held")) << p->output();
        ASSERT_EQ(kKilledExit, code) << p->output();
        // In bursts of ten (fewer than the private sync channels, 250
        // packets): each burst is given back within seconds.
        if (i % 10 == 9) {
            ASSERT_TRUE(poolBack(10000)) << "free " << freePackets() << ", before " << before_ << "\n" << notFree();
        }
    }
    ASSERT_NO_FATAL_FAILURE(requestsSucceed(1));
}

TEST_F(PacketReclaim, AProgramKilledWithRepliesOnItsPortLeavesItsChannelClosedAndEmpty) {
    ASSERT_NO_FATAL_FAILURE(startLink("reclaimreply"));
    auto p = holdDie({"--count", "5", "--replies", "3", "--slot", "90"}, "replies");
    ASSERT_EQ(kKilledExit, p->wait(60000)) << p->output();
    ASSERT_EQ(3, p->value("replies")) << p->output();
    const long chan = p->value("sync_channel");
    ASSERT_GT(chan, static_cast<long>(kFirstComChannel)) << p->output();
    ASSERT_LE(chan, static_cast<long>(kLastComChannel));
    EXPECT_TRUE(poolBack(10000)) << "free " << freePackets() << ", before " << before_ << "\n" << notFree();
    {
        GlobalLock g;
        const s_chan& c = gProc.PRam->chan_array[chan];
        EXPECT_EQ(kStatusClosed, c.ChannelStatus);
        EXPECT_EQ(kTypeFree, c.ChannelType);
        EXPECT_EQ(0u, gProc.PRam->port_array[chan].packet_queue.head) << "replies left on the port";
    }
    // The channel opens again for the next program.
    auto next = holdDie({"--count", "1", "--hold", "0", "--slot", "91"}, "next");
    EXPECT_EQ(0, next->wait(60000)) << next->output();
    EXPECT_EQ(chan, next->value("sync_channel")) << next->output();
    ASSERT_NO_FATAL_FAILURE(requestsSucceed(2));
}

TEST_F(PacketReclaim, ALiveProgramHoldingPacketsLongerThanTheWatchKeepsThem) {
    ASSERT_NO_FATAL_FAILURE(startLink("reclaimlive"));
    auto p = holdDie({"--count", "25", "--replies", "2", "--hold", "4500", "--slot", "92"}, "live");
    EXPECT_EQ(0, p->wait(60000)) << p->output();
    EXPECT_EQ(25, p->value("kept")) << p->output();
    EXPECT_TRUE(poolBack(10000)) << "free " << freePackets() << ", before " << before_ << "\n" << notFree();
}

// Local mode: this process a program started without a link, whose live
// time-out thread runs the watch (its period shortened here); the killed
// programs nxprobe processes of the same namespace.
class PacketReclaimLocal : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("reclaimlocal");
        path_ = std::make_unique<nxtest::EnvFor>(nxtest::binOnPath());
        setLiveCheckPeriodMs(200);
        ASSERT_TRUE(NxProcessAttach());
        attached_ = true;
        ASSERT_EQ(0u, init_board(nullptr, 0));
        before_ = freePackets();
        ASSERT_EQ(static_cast<u32>(kNumPackets), before_);
    }
    void TearDown() override {
        if (attached_) {
            exit_board();
            NxProcessDetach();
        }
        setLiveCheckPeriodMs(10000);
        path_.reset();
        env_.reset();
    }
    static u32 freePackets() {
        GlobalLock g;
        return gProc.PRam->n_packets;
    }
    std::unique_ptr<nxtest::Proc> holdDie(std::vector<std::string> args, const std::string& name) {
        args.insert(args.begin(), {"hold-die", "--type", "0"});
        return std::make_unique<nxtest::Proc>("nxprobe", args, env_->root() + "/" + name + ".out");
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<nxtest::EnvFor> path_;
    bool attached_ = false;
    u32 before_ = 0;
};

TEST_F(PacketReclaimLocal, ProgramsKilledWithoutALinkGiveTheirPacketsAndChannelsBack) {
    constexpr u32 kKills = 10, kHeld = 25;
    long lastChannel = -1;
    for (u32 i = 0; i < kKills; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        std::vector<std::string> args = {"--count", std::to_string(kHeld)};
        if (i % 2 == 0) args.insert(args.end(), {"--replies", "3"});
        auto p = holdDie(args, "kill" + std::to_string(i));
        ASSERT_EQ(kKilledExit, p->wait(60000)) << p->output();
        ASSERT_EQ(static_cast<long>(kHeld), p->value("held")) << p->output();
        lastChannel = p->value("sync_channel");
    }
    // Within a few periods of the watch: every packet back, and the private
    // sync channel of the last program closed, its port empty.
    bool back = false;
    for (u32 t0 = Win::tickCount(); !back && Win::tickCount() - t0 < 5000; Win::sleepMs(20))
        back = freePackets() == before_;
    EXPECT_TRUE(back) << "free " << freePackets() << ", before " << before_ << "\n" << notFree();
    ASSERT_GE(lastChannel, static_cast<long>(kNumChannels + kFirstComChannel)) << "a client record of local mode";
    ASSERT_LT(lastChannel, static_cast<long>(kNumChanRecords));
    bool closed = false;
    for (u32 t0 = Win::tickCount(); !closed && Win::tickCount() - t0 < 5000; Win::sleepMs(20)) {
        GlobalLock g;
        const s_chan& c = gProc.PRam->chan_array[lastChannel];
        closed = c.ChannelStatus == kStatusClosed && c.ChannelType == kTypeFree &&
                 gProc.PRam->port_array[lastChannel].packet_queue.head == 0;
    }
    EXPECT_TRUE(closed) << "the killed program's channel " << lastChannel;
    // A live program keeps what it holds past several periods of the watch.
    auto live = holdDie({"--count", "25", "--replies", "2", "--hold", "1500"}, "live");
    EXPECT_EQ(0, live->wait(60000)) << live->output();
    EXPECT_EQ(25, live->value("kept")) << live->output();
    EXPECT_EQ(before_, freePackets());
}

// The holder's judgement, on processes of this test.
TEST(HolderMark, IsJudgedByProcessIdAndStartTime) {
    EXPECT_TRUE(holderAlive(0)) << "no holder named: nothing to free";
    const u64 self = holderMarkOf(Win::currentProcessId());
    ASSERT_NE(0u, self);
    EXPECT_TRUE(holderAlive(self));

    Win::Process child;
    ASSERT_EQ(0u, Win::spawnProcess("/bin/sleep", {"sleep", "30"}, &child));
    const u32 pid = static_cast<u32>(child.pid);
    u64 mark = 0;
    for (int i = 0; i < 100 && mark == 0; ++i, Win::sleepMs(5)) mark = holderMarkOf(pid);
    ASSERT_NE(0u, mark);
    struct Case {
        const char* what;
        u64 mark;
        bool alive;
    };
    const Case live[] = {
        {"a live process", mark, true},
        {"its id under another start time (reused)", mark ^ (u64{1} << 32), false},
    };
    for (const Case& c : live) EXPECT_EQ(c.alive, holderAlive(c.mark)) << c.what;

    ::kill(child.pid, SIGKILL);
    siginfo_t info {};
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT));
    EXPECT_FALSE(holderAlive(mark)) << "killed, not yet reaped";
    int status = 0;
    ASSERT_EQ(child.pid, ::waitpid(child.pid, &status, 0));
    EXPECT_FALSE(holderAlive(mark)) << "killed and reaped";
}

}  // namespace
