// The channel server's default channels (remote services 0, flash 5, file
// system 1, sync channel 41), opened in one exchange with the CN (label
// com-pace). The CN here is the in-process peer, which answers the opens
// only once all four have arrived: opens sent one after another would each
// wait out COM/OPENCHTIMEOUT for an answer that never comes. One refused open
// gives the code of its step, the steps before it keep their channels, and
// the channels after it are closed again, as if the steps had run one after
// another up to the refusal.
#include "CnPeer.h"
#include "InitCom.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace {

constexpr u32 kNone = 0xFFFFFFFFu;  // no channel refused
constexpr u32 kDefaultIds[] = {0, 5, 1, 41};

// Holds the answers to the opens until four opens have come, then answers
// them all: op_ack, or ch_nack for the refused channel.
class GatheringPeer : public nxtest::CnPeer {
public:
    u32 refused = kNone;

protected:
    u32 onPacket(const nxtest::PeerRequest& r) override {
        if (r.cmd != ch_open) return answer(r);
        pending_.push_back(r.channel);
        if (pending_.size() < 4) return 0;
        for (u32 ch : pending_) deliver(ch, ch == refused ? ch_nack : ch_op_ack);
        pending_.clear();
        return 0;
    }

private:
    std::vector<u32> pending_;
};

class DefaultChannels : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("defch");
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\n");
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxChannelsStartUp(0));
        peer_ = std::make_unique<GatheringPeer>();
        setDataLinkSeam(peer_.get());
        gProc.PrivateCOM_ComunicationChannel = 7;
        // The local start-up left server records on the sync channels: with a
        // link the CN serves them.
        freeRecords();
        for (u32* slot : slots()) *slot = kNoChannel;
    }
    void freeRecords() {
        for (u32 r = 0; r < kNumChanRecords; ++r) {
            FreeChannel(r);
            chanRec(r).ChannelType = chanRec(r).ChannelStatus = chanRec(r).ChannelError = 0;
        }
    }
    void TearDown() override {
        gProc.PrivateCOM_ComunicationChannel = 0;
        setDataLinkSeam(nullptr);
        peer_.reset();
        freeRecords();
        PoolReport rep = poolReport();
        EXPECT_EQ(kNumPackets, rep.nPackets) << "every packet back in the pool";
        NxProcessDetach();
        EXPECT_TRUE(nxtest::shmFilesOf(env_->ns()).empty()) << "namespace left behind";
        env_.reset();
    }
    // The shared ids of channels 0, 5, 1 and 41, in the order they are opened.
    std::vector<u32*> slots() {
        s_ram& r = *gProc.PRam;
        return {&r.hPortPrivate, &r.hPortProgFlash, &r.hPortRemoteFileSystem, &r.hPortComSync};
    }
    std::set<u32> closesSent() {
        std::set<u32> out;
        for (const auto& p : peer_->seenOf(ch_close)) out.insert(p.channel);
        return out;
    }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<GatheringPeer> peer_;
};

TEST_F(DefaultChannels, OpenedInOneExchangeAndAFailureEndsTheStepsAsOneAfterAnother) {
    const struct {
        u32 refused;
        u32 code;
        u32 kept;  // the steps before the refusal: their channels stay open
    } cases[] = {
        {kNone, 0, 4},
        {0, kErrInstallKrasServerError, 0},
        {5, kErrInstallProgramFlashServerError, 1},
        {1, kErrInstallFileTransferServerError, 2},
        {41, kErrTimeoutExpired, 3},  // the sync channel's step gives the open's own code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("refused " + std::to_string(c.refused));
        peer_->refused = c.refused;
        peer_->clear();
        const u32 t0 = Win::tickCount();
        EXPECT_EQ(c.code, InitDefaultChannel());
        // A refused open waits out its 300 ms; the others were answered at once.
        EXPECT_LT(Win::tickCount() - t0, 1500u);
        EXPECT_EQ(4u, peer_->seenOf(ch_open).size());
        std::set<u32> closedAgain;
        for (u32 i = 0; i < 4; ++i) {
            const u32 id = kDefaultIds[i];
            const u32 slot = *slots()[i];
            const s_chan& rec = chanRec(id);
            if (i < c.kept) {
                EXPECT_EQ(id, slot) << "channel " << id;
                EXPECT_EQ(kStatusOpen, rec.ChannelStatus) << "channel " << id;
            } else {
                EXPECT_EQ(kNoChannel, slot) << "channel " << id;
                EXPECT_EQ(kStatusClosed, rec.ChannelStatus) << "channel " << id;
                EXPECT_EQ(kTypeFree, rec.ChannelType) << "channel " << id;
                // An open the CN accepted is closed with it again.
                if (id != c.refused) closedAgain.insert(id);
            }
        }
        // The refused open, given up, tells the CN once too.
        if (c.refused != kNone) closedAgain.insert(c.refused);
        EXPECT_EQ(closedAgain, closesSent());
        // The next case starts from no default channel.
        for (u32 i = 0; i < c.kept; ++i) EXPECT_EQ(0u, CloseClientChannel(kDefaultIds[i], 300));
        for (u32* slot : slots()) *slot = kNoChannel;
    }
}

}  // namespace
