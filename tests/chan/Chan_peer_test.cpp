// Channels over a data link, against a scripted peer installed through the
// data-link seam: the open handshake with a refusal and its retry, the request
// cap of protocol version 1, a link reset in the middle of a request, a late
// reply after a time-out, an open that times out after the peer accepted, and
// the freeze of the channels in polled mode.
#include "ChanInternal.h"
#include "CnPeer.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The freeze holds all 120 channel locks at once, past the thread sanitizer's
// deadlock detector's limit of locks held by one thread; its race detection
// stays on.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }

namespace {

using nxtest::PeerRequest;

// The CN's side of every channel, scripted by the test (CnPeer.h records
// every packet). Replies are delivered as the data link would deliver
// received frames: at once, or later from the peer's own thread (threaded
// mode) or from the link steps (polled mode).
class ScriptedPeer final : public nxtest::CnPeer {
public:
    using Script = std::function<void(ScriptedPeer&, const PeerRequest&)>;

    explicit ScriptedPeer(bool polledLink) {
        polledMode = polledLink;
        serve = [](u32, u8*, u32 length, u32) { return length; };  // data echoed
        if (!polledMode) thread_ = std::thread([this] {
            while (!stop_) {
                deliverDue();
                Win::sleepMs(1);
            }
        });
    }
    ~ScriptedPeer() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lk(m_);
        due_.clear();
    }

    Script script;  // null: accept every open and close, echo data

    // Accepts every open, close and time-out, echoes data.
    void defaultScript(const PeerRequest& s) { answer(s); }
    // Sends a packet to the channel now (delayMs 0) or later.
    void reply(u32 channel, u8 cmd, std::vector<u8> payload = {}, u32 delayMs = 0) {
        if (delayMs == 0) {
            deliver(channel, cmd, payload);
            return;
        }
        std::lock_guard<std::mutex> lk(m_);
        due_.push_back({Win::tickCount() + delayMs, channel, cmd, std::move(payload)});
    }

private:
    struct Due {
        u32 at;
        u32 channel;
        u8 cmd;
        std::vector<u8> payload;
    };
    u32 onPacket(const PeerRequest& s) override {
        if (script) script(*this, s);
        else defaultScript(s);
        return 0;
    }
    void onStep() override { deliverDue(); }
    void deliverDue() {
        std::vector<Due> now;
        {
            std::lock_guard<std::mutex> lk(m_);
            for (auto it = due_.begin(); it != due_.end();)
                if (Win::tickReached(Win::tickCount(), it->at)) {
                    now.push_back(std::move(*it));
                    it = due_.erase(it);
                } else {
                    ++it;
                }
        }
        for (auto& d : now) deliver(d.channel, d.cmd, d.payload);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<Due> due_;
};

class ChanPeer : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("chanpeer");
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\n");
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxChannelsStartUp(0));
    }
    void useLink(bool polledMode) {
        peer_ = std::make_unique<ScriptedPeer>(polledMode);
        setDataLinkSeam(peer_.get());
        gProc.PrivateCOM_ComunicationChannel = polledMode ? 6 : 7;
    }
    void TearDown() override {
        gProc.PrivateCOM_ComunicationChannel = 0;
        setDataLinkSeam(nullptr);
        peer_.reset();
        for (u32 r = 0; r < kNumChannels; ++r)
            if (chanRec(r).ChannelType == kTypeClient) {
                FreeChannel(r);
                chanRec(r).ChannelType = chanRec(r).ChannelStatus = chanRec(r).ChannelError = 0;
            }
        PoolReport rep = poolReport();
        EXPECT_EQ(kNumPackets, rep.nPackets);
        EXPECT_EQ(0u, rep.queuedOnPorts);
        NxProcessDetach();
        env_.reset();
    }
    u8* packet() {
        u8* h = nullptr;
        EXPECT_EQ(0u, pend_free_packet(&h, 2000, 0));
        return h;
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(ChanPeer, RefusedOpenIsRetriedAfterOneSecond) {
    useLink(false);
    int opens = 0;
    peer_->script = [&](ScriptedPeer& p, const PeerRequest& s) {
        if (s.cmd == ch_open) p.reply(s.channel, ++opens == 1 ? ch_nack : ch_op_ack);
        else p.defaultScript(s);
    };
    u32 h = 0;
    ASSERT_EQ(0u, OpenClientChannel(5, 0, 4, 5000, &h));
    EXPECT_EQ(5u, h);
    auto o = peer_->seenOf(ch_open);
    ASSERT_EQ(2u, o.size());
    EXPECT_GE(Win::tickDiff(o[1].tick, o[0].tick), 900);
    EXPECT_EQ(0, chanRec(5).ChannelError) << "the nack's error is cleared by the open";
    EXPECT_EQ(0u, CloseClientChannel(h, 1000));
}

TEST_F(ChanPeer, OpenCarriesTheRequestCountCappedInVersionOne) {
    useLink(false);
    struct Case {
        u32 version, requests, carried;
    } cases[] = {{3, 60, 60}, {2, 60, 60}, {1, 60, 30}, {1, 30, 30}, {1, 4, 4}};
    for (const Case& c : cases) {
        peer_->ver = c.version;
        peer_->clear();
        u32 h = 0;
        ASSERT_EQ(0u, OpenClientChannel(6, 1, c.requests, 1000, &h));
        auto o = peer_->seenOf(ch_open);
        ASSERT_EQ(1u, o.size());
        ASSERT_EQ(5u, o[0].payload.size());
        EXPECT_EQ(1, o[0].payload[0]) << "mode";
        EXPECT_EQ(c.carried, getU32(o[0].payload.data() + 1)) << c.version << " " << c.requests;
        EXPECT_EQ(static_cast<i32>(c.requests), chanRec(6).MaxAvailableRequest);
        EXPECT_EQ(0u, CloseClientChannel(h, 1000));
    }
}

TEST_F(ChanPeer, LinkResetDuringARequestGives4208AndReopensTheChannel) {
    useLink(false);
    peer_->script = [](ScriptedPeer& p, const PeerRequest& s) {
        if (s.cmd == ch_data) SetChannelsError(static_cast<i32>(s.channel), kErrLinkReset);
        else p.defaultScript(s);
    };
    u32 h = 0;
    ASSERT_EQ(0u, OpenClientChannel(7, 0, 4, 1000, &h));
    u8* r = nullptr;
    u32 len = 0;
    EXPECT_EQ(kErrDatalinkChannelResyncronized, Send_Receive_FromSyncChannel(h, packet(), 8, &r, &len, 2000));
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ(2u, peer_->seenOf(ch_open).size()) << "opened again";
    EXPECT_EQ(kStatusOpen, chanRec(7).ChannelStatus);
    EXPECT_EQ(0, chanRec(7).ChannelError);
    // The repeated request goes through.
    peer_->script = nullptr;
    u8* q = packet();
    q[0] = 0x42;
    ASSERT_EQ(0u, Send_Receive_FromSyncChannel(h, q, 1, &r, &len, 2000));
    EXPECT_EQ(0x42, r[0]);
    release_packet(r);
    EXPECT_EQ(0u, CloseClientChannel(h, 1000));
}

// A link reset that comes between the CN's acknowledgement of an open and
// the opener's taking it voids the acknowledgement (the reset closed the
// channel on the CN's side): the channel is opened again, not left open on
// one side only. An open acknowledgement that then comes for the open
// channel is nobody's reply: the next request gets its own, and a time-out
// setting after it still gets its ch_ack. Parameter: the acknowledgement
// (ch_op_ack or ch_ack).
class ChanPeerOpenAck : public ChanPeer, public ::testing::WithParamInterface<u8> {};

TEST_P(ChanPeerOpenAck, OpenAcknowledgedBeforeALinkResetIsOpenedAgain) {
    useLink(false);
    const u8 ack = GetParam();
    int opens = 0;
    peer_->script = [&](ScriptedPeer& p, const PeerRequest& s) {
        if (s.cmd == ch_open && ++opens == 1) {
            p.reply(s.channel, ack);
            SetChannelsError(static_cast<i32>(s.channel), kErrLinkReset);
            p.reply(s.channel, ack, {}, 50);  // the open repeated by the link, answered late
        } else {
            p.defaultScript(s);
        }
    };
    u32 h = 0;
    ASSERT_EQ(0u, OpenClientChannel(10, 0, 4, 1000, &h));
    EXPECT_EQ(2u, peer_->seenOf(ch_open).size()) << "opened again after the reset";
    EXPECT_EQ(kStatusOpen, chanRec(10).ChannelStatus);
    EXPECT_EQ(0, chanRec(10).ChannelError);
    Win::sleepMs(150);  // the late acknowledgement has come
    u8* q = packet();
    q[0] = 0x5A;
    ASSERT_EQ(0u, SendToChannel(h, q, 1));
    u8* r = nullptr;
    u32 len = 0;
    ASSERT_EQ(0u, PendFromChannel(h, &r, &len, 2000)) << "the late open acknowledgement taken as the reply";
    EXPECT_EQ(0x5A, r[0]);
    release_packet(r);
    EXPECT_EQ(0u, SetChannelTimeout(h, 200, 2000)) << "the time-out setting's ch_ack is kept";
    EXPECT_EQ(200u, chanRec(10).ChannelLiveTime);
    EXPECT_EQ(0u, CloseClientChannel(h, 1000));
}

INSTANTIATE_TEST_SUITE_P(Ack, ChanPeerOpenAck, ::testing::Values(u8{ch_op_ack}, u8{ch_ack}),
                         [](const ::testing::TestParamInfo<u8>& i) {
                             return std::string(i.param == ch_ack ? "ChAck" : "ChOpAck");
                         });

TEST_F(ChanPeer, ReplyArrivingAfterATimeOutIsNotTakenForTheNextOne) {
    useLink(false);
    int n = 0;
    peer_->script = [&](ScriptedPeer& p, const PeerRequest& s) {
        if (s.cmd == ch_data) {
            const int k = ++n;  // the first reply comes late
            p.reply(s.channel, ch_data, {static_cast<u8>(0xA0 + k)}, k == 1 ? 300 : 0);
        }
        else p.defaultScript(s);
    };
    u32 h = 0;
    ASSERT_EQ(0u, OpenClientChannel(8, 0, 4, 1000, &h));
    u8* r = nullptr;
    u32 len = 0;
    EXPECT_EQ(kErrTimeoutExpired, Send_Receive_FromSyncChannel(h, packet(), 1, &r, &len, 100));
    Win::sleepMs(500);  // the late reply is on the port now
    ASSERT_EQ(0u, Send_Receive_FromSyncChannel(h, packet(), 1, &r, &len, 2000));
    EXPECT_EQ(0xA2, r[0]) << "the stale reply was delivered as this one's";
    release_packet(r);
    EXPECT_EQ(0u, CloseClientChannel(h, 1000));
}

TEST_F(ChanPeer, OpenThatTimesOutTellsThePeerToCloseOnce) {
    useLink(false);
    peer_->script = [](ScriptedPeer&, const PeerRequest&) {};  // accepts nothing it says
    u32 h = 0;
    EXPECT_EQ(kErrTimeoutExpired, OpenClientChannel(9, 0, 4, 200, &h));
    EXPECT_EQ(kNoChannel, h);
    const auto seen = peer_->packets();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(ch_open, seen[0].cmd);
    EXPECT_EQ(ch_close, seen[1].cmd);
    EXPECT_EQ(0, chanRec(9).ChannelType);
}

TEST_F(ChanPeer, PolledModeDrivesTheLinkAndFreezeReturns) {
    useLink(true);
    peer_->script = [](ScriptedPeer& p, const PeerRequest& s) {
        if (s.cmd == ch_data) p.reply(s.channel, ch_data, s.payload, 20);  // on a later step
        else p.defaultScript(s);
    };
    u32 h = 0, a = 0;
    ASSERT_EQ(0u, OpenClientChannel(10, 0, 4, 1000, &h));
    u8* r = nullptr;
    u32 len = 0;
    u8* q = packet();
    q[0] = 9;
    ASSERT_EQ(0u, Send_Receive_FromSyncChannel(h, q, 1, &r, &len, 2000));
    EXPECT_EQ(9, r[0]);
    release_packet(r);
    EXPECT_GT(peer_->steps.load(), 0u);
    EXPECT_LT(peer_->steps.load(), 200u) << "idle polled waits sleep between steps";
    // An asynchronous channel whose owner never closes: the freeze gives up
    // waiting after the open-channel time-out (300 ms here).
    ASSERT_EQ(0u, OpenClientChannel(11, 1, 4, 1000, &a));
    const u32 start = Win::tickCount();
    EXPECT_EQ(0u, FreezeChannels());
    EXPECT_LT(Win::tickCount() - start, 5000u);
    EXPECT_EQ(kErrPeerClose, chanRec(11).ChannelError);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        ChannelLock cl(10);
        entered = true;
    });
    Win::sleepMs(50);
    EXPECT_FALSE(entered.load()) << "frozen channels are locked";
    EXPECT_EQ(0u, UnFreezeChannels());
    other.join();
    EXPECT_TRUE(entered.load());
    q = packet();
    EXPECT_EQ(kErrRequestChannelClosure, SendToChannel(a, q, 1)) << "the owner is asked to close";
    Win::sleepMs(50);
    FreeChannel(a);
    EXPECT_EQ(0u, CloseClientChannel(a, 1000));
    EXPECT_EQ(0u, CloseClientChannel(h, 1000));
}

TEST_F(ChanPeer, PacketForAFreeRecordIsAnsweredWithANack) {
    useLink(false);
    GlobalLock g;
    u8* q = packet();
    packetPort(q) = 20;
    packetCommand(q) = ch_data;
    putU16(q - 4, 5);
    EXPECT_EQ(0u, SendToFreeChannel(q));
    auto n = peer_->seenOf(ch_nack);
    ASSERT_EQ(1u, n.size());
    EXPECT_EQ(0u, n[0].channel) << "through instance 0";
    EXPECT_TRUE(n[0].payload.empty());
    q = packet();
    packetCommand(q) = ch_nack;
    EXPECT_EQ(0u, SendToFreeChannel(q)) << "a nack is not answered";
    EXPECT_EQ(1u, peer_->seenOf(ch_nack).size());
}

}  // namespace
