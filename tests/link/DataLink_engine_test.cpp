// The data-link engine: two engines in one process over an in-memory pipe
// with a manual clock (side A the PC, side B the CN).
#include "DataLinkHarness.h"
#include "NxErrors.h"

#include <gtest/gtest.h>

using namespace dltest;

namespace {

bool isData(const u8* f) { return frameKind(f) == fk_data; }

void expectInOrder(Side& s, u32 ch, u32 n, u32 firstTag = 0) {
    ASSERT_EQ(n, s.sink.got[ch].size()) << "channel " << ch;
    for (u32 k = 0; k < n; ++k) {
        u32 tag;
        std::memcpy(&tag, s.sink.got[ch][k].data(), 4);
        EXPECT_EQ(firstTag + k, tag) << "channel " << ch << " message " << k;
    }
}

TEST(DataLinkEngine, StartUpAndHandshake) {
    Link l;
    l.start();
    EXPECT_EQ(1, l.a.info().SyncRequest);
    EXPECT_EQ(0, l.b.info().SyncRequest);
    EXPECT_EQ(1, l.b.info().Synconized);  // the CN side starts synchronised
    EXPECT_EQ(300u, l.a.info().TimeoutInterval);
    EXPECT_EQ(50u, l.a.info().AuxTimeoutInterval);
    EXPECT_EQ(300u, l.a.info().SyncTimeoutInterval);
    l.a.eng->DataLink();  // sync_request: reset and send the sync
    EXPECT_EQ(0, l.a.info().Synconized);
    ASSERT_EQ(1u, l.ab.size());
    const std::vector<u8> sync = l.ab.frames()[0];
    const std::vector<u8> want = {0x53, 0x69, 0x07, 0x6C, 0x00, 0x7F, 0x00};
    EXPECT_EQ(want, sync);
    EXPECT_EQ(1u, l.a.sink.errors.size());  // every channel marked with error 3
    EXPECT_EQ(-1, l.a.sink.errors[0].first);
    EXPECT_EQ(3u, l.a.sink.errors[0].second);
    l.run(5);
    EXPECT_TRUE(l.synced());
    EXPECT_EQ(1, l.a.info().DataLinkInstance[0].AckExpected);
    EXPECT_EQ(1, l.b.info().DataLinkInstance[0].FrameExpected);
    EXPECT_FALSE(l.b.sink.errors.empty());  // the CN side was reset by the sync
    EXPECT_EQ(1, l.a.info().Stats.DataNotLost);
    EXPECT_EQ("", l.a.eng->checkInvariants());
}

TEST(DataLinkEngine, InitSyncZeroStartsSynchronisedAndIdleStepsSendNothing) {
    Link l(cfgB(), cfgB());
    l.start();
    EXPECT_TRUE(l.synced());
    l.run(2000, 7);  // long idle, timers stopped: no frame, no ack time-out
    EXPECT_EQ(0u, l.ab.written + l.ba.written);
    EXPECT_EQ(0, l.a.info().Stats.AckTimeouts);
}

TEST(DataLinkEngine, FullWindowBlocksUntilAcknowledged) {
    Link l;
    l.start();
    l.run(5);
    ASSERT_TRUE(l.synced());
    l.listInstances(3, 1);
    l.a.sink.credit[3] = 100;
    // B does not step: A fills its window and stops.
    for (u32 k = 0; k < 70; ++k) {
        ASSERT_EQ(0u, l.a.send(3, payloadOf(20, k)));
        l.a.eng->DataLink();
    }
    for (int k = 0; k < 200; ++k) l.a.eng->DataLink();
    s_datalink_instance& i = l.a.info().DataLinkInstance[3];
    EXPECT_EQ(64, i.nBuffered);
    EXPECT_EQ(0, i.NetworkLayerStatus);
    EXPECT_EQ(6, i.nTxPackets);
    EXPECT_EQ(64u, l.ab.size());
    l.run(400, 1);
    expectInOrder(l.b, 3, 70);
    EXPECT_EQ(0, l.a.info().DataLinkInstance[3].nBuffered);
    EXPECT_EQ(1, l.a.info().DataLinkInstance[3].NetworkLayerStatus);
    EXPECT_EQ(0, l.a.info().Stats.Timeouts);
}

TEST(DataLinkEngine, LostMidWindowFrameRecoveredByNak) {
    Link l;
    l.start();
    l.run(5);
    l.listInstances(2, 1);
    bool dropped = false;
    l.ab.dropIf = [&](const u8* f) {
        if (isData(f) && frameInst(f) == 2 && frameSeq(f) == 3 && !dropped) return dropped = true;
        return false;
    };
    for (u32 k = 0; k < 10; ++k) ASSERT_EQ(0u, l.a.send(2, payloadOf(8, k)));
    l.run(100, 1);  // well inside the 300 ms time-out
    EXPECT_TRUE(dropped);
    expectInOrder(l.b, 2, 10);
    EXPECT_EQ(0, l.a.info().Stats.Timeouts);
    EXPECT_EQ(1, l.a.info().Stats.DataLost);
    EXPECT_EQ(1, l.b.info().Stats.AcksLost);
    EXPECT_GE(l.a.info().Stats.DataRetransmitted, 1);
}

TEST(DataLinkEngine, LostLastFrameRecoveredByTimeout) {
    Link l;
    l.start();
    l.run(5);
    l.listInstances(2, 1);
    bool dropped = false;
    l.ab.dropIf = [&](const u8* f) {
        if (isData(f) && frameSeq(f) == 3 && !dropped) return dropped = true;
        return false;
    };
    for (u32 k = 0; k < 4; ++k) ASSERT_EQ(0u, l.a.send(2, payloadOf(8, k)));
    l.run(100, 1);
    EXPECT_EQ(3u, l.b.sink.got[2].size());
    EXPECT_EQ(0, l.a.info().Stats.Timeouts);
    l.run(300, 2);
    expectInOrder(l.b, 2, 4);
    EXPECT_EQ(1, l.a.info().Stats.Timeouts);
}

TEST(DataLinkEngine, DuplicatesAreDeliveredOnce) {
    Link l;
    l.start();
    l.run(5);
    l.listInstances(4, 1);
    l.ab.faults.dup = 1.0;
    l.ba.faults.dup = 1.0;
    for (u32 k = 0; k < 50; ++k) ASSERT_EQ(0u, l.a.send(4, payloadOf(30, k)));
    l.run(600, 1);
    expectInOrder(l.b, 4, 50);
}

TEST(DataLinkEngine, RefusedDeliveriesAreRedeliveredInOrder) {
    Link l;
    l.start();
    l.run(5);
    l.listInstances(6, 1);
    u32 refusals = 3;
    l.b.sink.refuse = [&](u32 port) { return port == 6 && refusals > 0 && refusals-- > 0; };
    for (u32 k = 0; k < 20; ++k) ASSERT_EQ(0u, l.a.send(6, payloadOf(12, k)));
    l.run(2000, 1);
    EXPECT_EQ(3u, l.b.sink.refused);
    expectInOrder(l.b, 6, 20);
    EXPECT_EQ(0u, l.b.pool.badReleases());
    EXPECT_EQ(kNumPackets, l.b.pool.freeCount());
}

struct VersionCase {
    u8 a, b, want;
    u32 cap;
};

class DataLinkVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DataLinkVersions, NegotiatedToTheLowerAndCarriesData) {
    const VersionCase c = GetParam();
    Link l(cfgA(c.a), cfgB(c.b));
    l.start();
    l.run(2000, 1);
    ASSERT_TRUE(l.synced());
    EXPECT_EQ(c.want, l.a.info().DataLinkVersion);
    EXPECT_EQ(c.want, l.b.info().DataLinkVersion);
    EXPECT_EQ(c.cap, l.a.info().MaxDataSize);
    l.listInstances(1, 3);
    for (u32 k = 0; k < 30; ++k) {
        ASSERT_EQ(0u, l.a.send(1 + k % 3, payloadOf(l.a.info().MaxDataSize, k / 3)));
        ASSERT_EQ(0u, l.b.send(1 + k % 3, payloadOf(5, k / 3)));
    }
    l.run(1000, 1);
    for (u32 ch = 1; ch <= 3; ++ch) {
        expectInOrder(l.b, ch, 10);
        expectInOrder(l.a, ch, 10);
        EXPECT_EQ(l.a.info().MaxDataSize, l.b.sink.got[ch][0].size());
    }
    // Credits came back to the channels that spent them.
    for (u32 ch = 1; ch <= 3; ++ch) {
        EXPECT_EQ(60, l.a.sink.credit[ch]);
        EXPECT_EQ(60, l.b.sink.credit[ch]);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DataLinkVersions,
                         ::testing::Values(VersionCase{3, 3, 3, 995}, VersionCase{3, 2, 2, 962},
                                           VersionCase{3, 1, 1, 962}, VersionCase{2, 3, 2, 962},
                                           VersionCase{1, 3, 1, 962}));

TEST(DataLinkEngine, MaxDataSizeRisesAgainAtAHigherVersion) {
    Link l(cfgA(3), cfgB(2));
    l.start();
    l.run(2000, 1);
    ASSERT_TRUE(l.synced());
    EXPECT_EQ(962u, l.a.info().MaxDataSize);
    l.b.info().DataLinkVersion = 3;  // the CN is updated
    l.a.eng->ForceSync(true, true, 3);
    l.run(100, 1);
    ASSERT_TRUE(l.synced());
    EXPECT_EQ(3, l.a.info().DataLinkVersion);
    EXPECT_EQ(995u, l.a.info().MaxDataSize);
    // A serial-sized transport stays at its own limit in every version.
    Link s(cfgA(3), cfgB(3), 1, 256);
    s.start();
    s.run(10);
    EXPECT_EQ(256u, s.a.info().MaxDataSize);
}

TEST(DataLinkEngine, ResetReturnsEveryPacketAndMarksChannels) {
    Link l;
    l.start();
    l.run(5);
    l.listInstances(1, 2);
    // Out-of-order frames held by B: frame 0 of channel 1 is lost for good.
    l.ab.dropIf = [](const u8* f) { return isData(f) && frameInst(f) == 1 && frameSeq(f) == 0; };
    l.a.sink.credit[1] = 100;
    for (u32 k = 0; k < 70; ++k) {
        ASSERT_EQ(0u, l.a.send(1, payloadOf(10, k)));
        l.a.eng->DataLink();
    }
    for (u32 k = 0; k < 10; ++k) ASSERT_EQ(0u, l.a.send(2, payloadOf(10, k)));
    for (int k = 0; k < 100; ++k) l.a.eng->DataLink();
    for (u32 k = 0; k < 5; ++k) ASSERT_EQ(0u, l.a.send(1, payloadOf(10, 70 + k)));  // wait in the ring
    for (int k = 0; k < 30; ++k) l.b.eng->DataLink();  // B holds frames in InBuf, A has queued acks
    for (int k = 0; k < 3; ++k) l.b.send(2, payloadOf(10, k));
    EXPECT_GT(l.a.eng->packetsHeld(), 60u);
    EXPECT_GT(l.b.eng->packetsHeld(), 10u);
    const size_t errorsBefore = l.a.sink.errors.size();
    l.ab.dropIf = nullptr;
    l.a.eng->ForceSync(true, false);
    l.a.eng->DataLink();
    EXPECT_EQ(0u, l.a.eng->packetsHeld());
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
    ASSERT_EQ(errorsBefore + 1, l.a.sink.errors.size());
    EXPECT_EQ(std::make_pair(-1, 3u), l.a.sink.errors.back());
    l.run(200, 1);
    EXPECT_TRUE(l.synced());
    EXPECT_EQ(0u, l.b.eng->packetsHeld());
    EXPECT_EQ(kNumPackets, l.b.pool.freeCount());
    EXPECT_EQ(0u, l.a.pool.badReleases() + l.b.pool.badReleases());
    // Counters were cleared by the reset, version and mask kept.
    EXPECT_EQ(3, l.a.info().DataLinkVersion);
}

TEST(DataLinkEngine, ConnNakSetsConnectionDenied) {
    Link l;
    l.start();
    l.run(5);
    TS_FRAME f{};
    frameSetWord(f.Bytes, 7, 3, fk_conn_nak);
    sealFrame(&f);
    l.ba.inject(std::vector<u8>(f.Bytes, f.Bytes + 7));
    l.run(3);
    EXPECT_EQ(kErrConnectionDenied, l.a.sink.comError);
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
}

TEST(DataLinkEngine, BadFramesAreCountedAndAnsweredWithNaks) {
    Link l;
    l.start();
    l.run(5);
    const i32 naksBefore = static_cast<i32>(l.ab.written);
    // A good CRC on a data frame whose channel byte is 60.
    TS_FRAME f{};
    f.Bytes[6] = 2;
    framePutU16(f.Bytes + 7, 5);
    f.Bytes[9] = 60;
    f.Bytes[10] = 1;
    frameSetWord(f.Bytes, 12, 3, fk_data);
    sealFrame(&f);
    l.ba.inject(std::vector<u8>(f.Bytes, f.Bytes + 12));
    l.b.eng->DataLink();
    l.a.eng->DataLink();
    EXPECT_EQ(1, l.a.info().Stats.CksumDataRecd);
    EXPECT_EQ(0u, l.a.sink.got[60 % kNumChannels].size());
    EXPECT_GT(static_cast<i32>(l.ab.written), naksBefore);  // a nak went out
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
}

TEST(DataLinkEngine, QueueAndAllocationLimits) {
    Link l;
    l.start();
    EXPECT_EQ(kErrOutOfQueueSpace, l.a.eng->AllocTxQueue(5, 61, nullptr));
    EXPECT_EQ(0u, l.a.eng->AllocTxQueue(5, 2, nullptr));
    l.a.sink.credit[5] = 3;
    EXPECT_EQ(0u, l.a.send(5, payloadOf(4, 0)));
    EXPECT_EQ(0u, l.a.send(5, payloadOf(4, 1)));
    EXPECT_EQ(kErrOutOfQueueSpace, l.a.send(5, payloadOf(4, 2)));  // ring of 2 full
    EXPECT_EQ(1, l.a.sink.credit[5]);                              // credit given back
    l.a.sink.credit[5] = 0;
    EXPECT_EQ(kErrTooManyPortRequest, l.a.send(5, payloadOf(4, 3)));
    EXPECT_EQ(kNumPackets - 2, l.a.pool.freeCount());
    // Reallocation reports unacknowledged frames and returns waiting packets.
    u32 unacked = 99;
    EXPECT_EQ(0u, l.a.eng->AllocTxQueue(5, 10, &unacked));
    EXPECT_EQ(0u, unacked);
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
}

TEST(DataLinkEngine, TimersFireAcrossTheTickWrap) {
    Link l;
    l.clock.t = 0xFFFFFFFFu - 150;
    l.start();
    l.run(5);
    l.listInstances(2, 1);
    bool dropped = false;
    l.ab.dropIf = [&](const u8* f) {
        if (isData(f) && frameSeq(f) == 1 && !dropped) return dropped = true;
        return false;
    };
    for (u32 k = 0; k < 2; ++k) ASSERT_EQ(0u, l.a.send(2, payloadOf(8, k)));
    l.run(600, 1);  // the time-out falls after the wrap
    expectInOrder(l.b, 2, 2);
    EXPECT_EQ(1, l.a.info().Stats.Timeouts);
    EXPECT_LT(l.clock.t.load(), 1000u);
}

TEST(DataLinkEngine, FailedWriteIsRecordedAndRecovered) {
    Link l;
    l.start();
    l.run(5);
    l.listInstances(2, 1);
    l.a.end.failWriteAt = l.a.end.writes + 1;
    ASSERT_EQ(0u, l.a.send(2, payloadOf(8, 0)));
    l.run(400, 1);
    EXPECT_STREQ("Error writing frames from peer", l.a.info().LastFatalErrorMsg);
    expectInOrder(l.b, 2, 1);
}

TEST(DataLinkEngine, FullReceiveQueueIsAFatalError) {
    Link l(cfgB(), cfgB());
    l.start();
    TS_FRAME f{};
    frameSetWord(f.Bytes, 7, 3, fk_ack);
    sealFrame(&f);
    for (int k = 0; k < 299; ++k) {
        l.ba.inject(std::vector<u8>(f.Bytes, f.Bytes + 7));
        l.a.eng->QueueRxFrames();
    }
    EXPECT_EQ(299, l.a.info().nRxFrames);
    l.ba.inject(std::vector<u8>(f.Bytes, f.Bytes + 7));
    l.a.eng->QueueRxFrames();
    EXPECT_STREQ("Out of RxQueue space. Increase RxQueue and re-make.", l.a.info().LastFatalErrorMsg);
    EXPECT_EQ(299, l.a.info().nRxFrames);
    for (int k = 0; k < 400; ++k) l.a.eng->DataLink();
    EXPECT_EQ(0, l.a.info().nRxFrames);
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
}

TEST(DataLinkEngine, ThreadedWaitNeverSleepsOnWork) {
    DlConfig c = cfgB();
    c.polled = false;
    Link l(c, cfgB());
    l.start();
    EXPECT_EQ(25u, l.a.info().AuxTimeoutInterval);
    EXPECT_TRUE(l.a.eng->GetDataLinkReady());
    EXPECT_EQ(0xFFFFFFFFu, l.a.eng->LowestTimeout());
    l.listInstances(3, 1);
    ASSERT_EQ(0u, l.a.send(3, payloadOf(4, 0)));
    EXPECT_EQ(0u, l.a.eng->LowestTimeout());  // an instance may send
    l.a.eng->DataLink();  // sends the frame
    l.a.eng->DataLink();  // finds its retransmission deadline (and waits in DevCtrl until then)
    const u32 left = l.a.eng->LowestTimeout();
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 300u);
    TS_FRAME f{};
    frameSetWord(f.Bytes, 7, 3, fk_ack);
    sealFrame(&f);
    l.ba.inject(std::vector<u8>(f.Bytes, f.Bytes + 7));
    l.a.eng->QueueRxFrames();
    EXPECT_EQ(0u, l.a.eng->LowestTimeout());  // a frame waits
    l.a.eng->ForceSync(true, false);
    EXPECT_FALSE(l.a.eng->GetDataLinkReady());
}

}  // namespace

// ---- pace of a link with many channels in flight ------------------------------------------

// Two threaded engines stepped only when they have something to do, as their
// server threads are: a frame waits on the line or in the receive queue, a
// packet may be sent, or a deadline has passed (LowestTimeout 0). When neither
// has anything to do the manual clock jumps to the earlier deadline, so the
// virtual time of a round is the time the link spent waiting for its timers.
// Side B echoes every packet it receives on the packet's own channel.
struct PacedEcho {
    Link l;
    u32 first, count;
    std::vector<size_t> echoed;
    u32 steps = 0;

    PacedEcho(u32 firstChannel, u32 channels) : l(threaded(), threaded()), first(firstChannel), count(channels) {
        l.start();
        l.listInstances(first, count);
        echoed.assign(kNumChannels, 0);
    }
    static DlConfig threaded() {
        DlConfig c = cfgB();
        c.polled = false;
        return c;
    }
    static bool busy(Side& s, Pipe& in) { return !in.empty() || s.eng->LowestTimeout() == 0; }
    void echoNew() {
        for (u32 ch = first; ch < first + count; ++ch)
            while (echoed[ch] < l.b.sink.got[ch].size()) ASSERT_EQ(0u, l.b.send(ch, l.b.sink.got[ch][echoed[ch]++]));
    }
    // One request on each channel, run until every reply is back; answers the
    // virtual ms the round took.
    u32 round(u32 tag) {
        std::vector<size_t> before(kNumChannels);
        for (u32 ch = first; ch < first + count; ++ch) {
            before[ch] = l.a.sink.got[ch].size();
            EXPECT_EQ(0u, l.a.send(ch, payloadOf(16, tag * 64 + ch)));
        }
        const u32 t0 = l.clock.t.load();
        auto done = [&] {
            for (u32 ch = first; ch < first + count; ++ch)
                if (l.a.sink.got[ch].size() == before[ch]) return false;
            return true;
        };
        for (u32 guard = 0; !done() && guard < 100000; ++guard) {
            const bool a = busy(l.a, l.ba), b = busy(l.b, l.ab);
            if (a) {
                l.a.eng->DataLink();
                ++steps;
            }
            if (b) {
                l.b.eng->DataLink();
                ++steps;
                echoNew();
            }
            if (!a && !b) {
                const u32 wait = std::min(l.a.eng->LowestTimeout(), l.b.eng->LowestTimeout());
                if (wait == 0xFFFFFFFFu) break;  // nothing pending at all: the round is stuck
                l.clock.t += wait;
            }
        }
        EXPECT_TRUE(done()) << count << " channels, round " << tag;
        return l.clock.t.load() - t0;
    }
};

// Requests on many channels in flight at once are carried as soon as they are
// queued: no round waits for a delayed-ack or retransmission timer, and the
// steps per request do not grow with the number of channels.
TEST(DataLinkEngine, ManyChannelsInFlightWaitForNoTimer) {
    u32 stepsPerRequestOne = 0;
    for (u32 n : {1u, 4u, 8u, 20u}) {
        PacedEcho e(10, n);
        e.round(0);  // first round
        const u32 steps0 = e.steps;
        u32 waitedMs = 0;
        for (u32 r = 1; r <= 20; ++r) waitedMs += e.round(r);
        const u32 perRequest = (e.steps - steps0) / (20 * n);
        EXPECT_EQ(0u, waitedMs) << n << " channels";
        if (n == 1) stepsPerRequestOne = perRequest;
        EXPECT_LE(perRequest, stepsPerRequestOne + 1) << n << " channels";
        EXPECT_EQ(0, e.l.a.info().Stats.Timeouts);
        EXPECT_EQ(0, e.l.b.info().Stats.Timeouts);
        EXPECT_EQ("", e.l.a.eng->checkInvariants());
    }
}
