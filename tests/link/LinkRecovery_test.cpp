// The data link after a one-sided reset, two engines in one process over the
// in-memory pipe with a manual clock (side A the library with its recovery,
// side B the CN): a peer that restarted, a stray sync that reset side A
// alone and a peer that went silent are each followed by a synchronisation
// of A's and working traffic, within the bounds the time-outs give; a lossy,
// reordering, repeating link is never taken for one; a frame of a version
// outside the table, or of a lower version outside a synchronisation, is a
// bad frame.
#include "DataLinkHarness.h"
#include "NxErrors.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace dltest;

namespace {

DlConfig cfgLibrary(u8 version = 3) {
    DlConfig c = cfgA(version);
    c.recoverPeerReset = true;
    return c;
}

// Side B as it comes back after a restart: a fresh engine over an emptied pool.
void restartPeer(Side& b) {
    const DlContext ctx = b.eng->context();
    const DlConfig cfg = b.eng->config();
    b.eng.reset();
    b.pool.reset();
    b.eng = std::make_unique<DataLinkEngine>(ctx, cfg);
    b.sink.engine = b.eng.get();
    b.end.engine = b.eng.get();
    ASSERT_EQ(0u, b.eng->start());
}

// A header-only frame as the peer would send it.
std::vector<u8> controlFrame(u8 version, u8 kind, u8 seq = 0, u8 ack = 127, u8 inst = 0) {
    TS_FRAME f{};
    const u32 size = frameHeaderBytes(version);
    frameSetWord(f.Bytes, size, version, kind);
    frameSetSeq(f.Bytes, seq);
    frameSetAck(f.Bytes, ack);
    if (version != 1) frameSetInst(f.Bytes, inst);
    sealFrame(&f);
    return std::vector<u8>(f.Bytes, f.Bytes + size);
}

// Messages tagged from firstTag on channel ch, n of them, from a to b; true
// when all arrived within the rounds.
bool carries(Link& l, u32 ch, u32 n, u32 firstTag, u32 rounds = 4000) {
    const size_t before = l.b.sink.got[ch].size();
    for (u32 k = 0; k < n; ++k)
        if (l.a.send(ch, payloadOf(40, firstTag + k)) != 0) return false;
    for (u32 r = 0; r < rounds && l.b.sink.got[ch].size() < before + n; ++r) l.round(5);
    if (l.b.sink.got[ch].size() != before + n) return false;
    for (u32 k = 0; k < n; ++k) {
        u32 tag;
        std::memcpy(&tag, l.b.sink.got[ch][before + k].data(), 4);
        if (tag != firstTag + k) return false;
    }
    return true;
}

// Steps until side A has marked its channels with a link reset once more than
// `resets`; the simulated ms that took, or ~0u.
u32 msUntilReset(Link& l, size_t resets, u32 limitMs) {
    const u32 t0 = l.clock.now();
    while (l.a.sink.errors.size() <= resets) {
        if (l.clock.now() - t0 > limitMs) return ~0u;
        l.round(5);
    }
    return l.clock.now() - t0;
}

enum class OneSided { kPeerRestart, kStraySync };

class OneSidedReset : public ::testing::TestWithParam<OneSided> {};

TEST_P(OneSidedReset, IsFollowedBySynchronisationAndWorkingTraffic) {
    Link l(cfgLibrary(), cfgB(), 5);
    l.start();
    l.run(20);
    ASSERT_TRUE(l.synced());
    l.listInstances(1, 2);
    // Both sides well into their sequence numbers.
    ASSERT_TRUE(carries(l, 1, 45, 0));
    ASSERT_TRUE(carries(l, 2, 3, 0));
    const size_t resets = l.a.sink.errors.size();
    if (GetParam() == OneSided::kPeerRestart) {
        ASSERT_NO_FATAL_FAILURE(restartPeer(l.b));
    } else {
        l.ba.inject(controlFrame(3, fk_sync));
        l.run(3);
        ASSERT_EQ(resets + 1, l.a.sink.errors.size()) << "the stray sync resets side A";
        EXPECT_EQ(0, l.a.info().DataLinkInstance[1].NextFrameToSend);
        // A answers the sync with one of its own, which side B takes: both
        // sides start their windows again, with no second reset on A.
        l.run(40, 5);
        ASSERT_TRUE(l.synced());
        EXPECT_EQ(0, l.b.info().DataLinkInstance[1].FrameExpected) << "side B kept its old windows";
        EXPECT_EQ(resets + 1, l.a.sink.errors.size());
        l.a.eng->AllocTxQueue(1, 60, nullptr);  // the channel opened again
    }
    if (GetParam() == OneSided::kPeerRestart) {
        const size_t before = l.a.sink.errors.size();
        // The next message finds the peer out of step: A synchronises within a
        // few retransmission time-outs (300 ms each here) and the messages after
        // it arrive. The one caught in the reset is the channel layer's to repeat.
        ASSERT_EQ(0u, l.a.send(1, payloadOf(40, 1000)));
        const u32 took = msUntilReset(l, before, 10000);
        ASSERT_NE(~0u, took) << "no synchronisation after the one-sided reset";
        EXPECT_LE(took, 4 * l.a.info().TimeoutInterval);
    }
    l.run(200, 5);
    ASSERT_TRUE(l.synced());
    l.listInstances(1, 2);
    EXPECT_TRUE(carries(l, 1, 20, 2000));
    EXPECT_TRUE(carries(l, 2, 20, 2000));
    EXPECT_EQ("", l.a.eng->checkInvariants());
    EXPECT_EQ(0u, l.a.pool.badReleases() + l.b.pool.badReleases());
}

INSTANTIATE_TEST_SUITE_P(Cases, OneSidedReset, ::testing::Values(OneSided::kPeerRestart, OneSided::kStraySync));

// A stray sync when side B's receive window on a channel stands where a
// fresh window of A's would make an old acknowledgement of B's name A's next
// frame (B expects frame 1 or 2: its acknowledgements say 0 or 1): that frame
// still arrives, and so do the ones after it.
TEST(LinkRecovery, AStraySyncNeverLetsAnOldAcknowledgementTakeANewFrame) {
    for (u32 sentBefore : {1u, 2u, 129u}) {
        SCOPED_TRACE(sentBefore);
        Link l(cfgLibrary(), cfgB(), 11);
        l.start();
        l.run(20);
        ASSERT_TRUE(l.synced());
        l.listInstances(1, 1);
        for (u32 k = 0; k < sentBefore; k += 40) ASSERT_TRUE(carries(l, 1, std::min(40u, sentBefore - k), k));
        l.ba.inject(controlFrame(3, fk_sync));
        l.run(40, 5);
        ASSERT_TRUE(l.synced());
        l.listInstances(1, 1);  // the channel opened again
        EXPECT_TRUE(carries(l, 1, 3, 500)) << "a frame after the stray sync was lost";
        EXPECT_EQ("", l.a.eng->checkInvariants());
        EXPECT_EQ(0u, l.a.pool.badReleases() + l.b.pool.badReleases());
    }
}

// The side that never starts a synchronisation (the CN) with its peer gone:
// it resends its frames only as long as the library would to a silent peer,
// then takes the link as down (its side reset) and sends nothing more; the
// peer back, the peer's synchronisation brings the link up again.
TEST(LinkRecovery, TheSideThatWaitsForASyncFallsSilentWhenItsPeerHasGone) {
    DlConfig cb = cfgB();
    cb.linkDownOnSilence = true;
    Link l(cfgLibrary(), cb, 13);
    l.start();
    l.run(20);
    ASSERT_TRUE(l.synced());
    l.listInstances(1, 1);
    ASSERT_TRUE(carries(l, 1, 5, 0));
    // A is gone: nothing passes either way.
    l.ba.dropIf = [](const u8*) { return true; };
    l.ab.dropIf = [](const u8*) { return true; };
    const size_t resetsB = l.b.sink.errors.size();
    ASSERT_EQ(0u, l.b.send(1, payloadOf(40, 9)));
    const u32 t0 = l.clock.now();
    while (l.b.sink.errors.size() == resetsB && l.clock.now() - t0 < 20000) l.round(5);
    ASSERT_GT(l.b.sink.errors.size(), resetsB) << "B never took its silent peer as gone";
    EXPECT_LE(l.clock.now() - t0, 10 * l.b.info().TimeoutInterval);
    const u32 writes = l.b.end.writes;
    l.run(2000, 5);
    EXPECT_EQ(writes, l.b.end.writes) << "B still sends to a peer that has gone";
    EXPECT_EQ(0, l.b.info().DataLinkInstance[1].nBuffered);
    l.ba.dropIf = nullptr;
    l.ab.dropIf = nullptr;
    // A back: the link comes up again (by a sync of A's where the two
    // sides' windows differ) and carries traffic.
    for (u32 r = 0; r < 4000 && !l.synced(); ++r) l.round(5);
    l.run(200, 5);
    ASSERT_TRUE(l.synced());
    l.listInstances(1, 1);
    EXPECT_TRUE(carries(l, 1, 10, 300));
    EXPECT_EQ("", l.b.eng->checkInvariants());
    EXPECT_EQ(0u, l.a.pool.badReleases() + l.b.pool.badReleases());
}

TEST(LinkRecovery, ASilentPeerGetsASynchronisationAfterItsTimeouts) {
    Link l(cfgLibrary(), cfgB(), 7);
    l.start();
    l.run(20);
    ASSERT_TRUE(l.synced());
    l.listInstances(1, 1);
    ASSERT_TRUE(carries(l, 1, 5, 0));
    const size_t before = l.a.sink.errors.size();
    l.ab.dropIf = [](const u8*) { return true; };
    ASSERT_EQ(0u, l.a.send(1, payloadOf(40, 99)));
    const u32 took = msUntilReset(l, before, 20000);
    ASSERT_NE(~0u, took) << "a peer silent for good was never resynchronised";
    const u32 t = l.a.info().TimeoutInterval;
    EXPECT_GE(took, 7 * t) << "seven lost resends are loss, not a silent peer";
    EXPECT_LE(took, 9 * t + 50);
    // The sync is resent until the peer answers again.
    l.run(400, 5);
    EXPECT_EQ(0, l.a.info().Synconized);
    l.ab.dropIf = nullptr;
    l.run(200, 5);
    ASSERT_TRUE(l.synced());
    l.listInstances(1, 1);
    EXPECT_TRUE(carries(l, 1, 10, 500));
}

class LossyLink : public ::testing::TestWithParam<u32> {};

TEST_P(LossyLink, IsNeverTakenForAReset) {
    Link l(cfgLibrary(), cfgB(), GetParam());
    for (u32 ch = 1; ch <= 4; ++ch) l.a.sink.credit[ch] = l.b.sink.credit[ch] = 16;
    l.start();
    l.run(20);
    ASSERT_TRUE(l.synced());
    l.listInstances(1, 4, 16);
    const size_t resets = l.a.sink.errors.size();
    const Faults f{0.10, 0.05, 0.10, 0.03};
    l.ab.faults = f;
    l.ba.faults = f;
    constexpr u32 kEach = 1500;
    u32 sentAB[5] = {}, sentBA[5] = {};
    auto arrived = [&](Side& s, u32 ch) { return static_cast<u32>(s.sink.got[ch].size()); };
    for (u32 r = 0; r < 600000; ++r) {
        bool done = true;
        for (u32 ch = 1; ch <= 4; ++ch) {
            if (sentAB[ch] < kEach && l.a.send(ch, payloadOf(4 + (r * 37) % 900, sentAB[ch])) == 0) ++sentAB[ch];
            if (sentBA[ch] < kEach / 5 && l.b.send(ch, payloadOf(8, sentBA[ch])) == 0) ++sentBA[ch];
            done = done && arrived(l.b, ch) == kEach && arrived(l.a, ch) == kEach / 5;
        }
        if (done) break;
        l.round(1);
    }
    for (u32 ch = 1; ch <= 4; ++ch) {
        ASSERT_EQ(kEach, arrived(l.b, ch)) << ch;
        ASSERT_EQ(kEach / 5, arrived(l.a, ch)) << ch;
        for (u32 k = 0; k < kEach; ++k) {
            u32 tag;
            std::memcpy(&tag, l.b.sink.got[ch][k].data(), 4);
            ASSERT_EQ(k, tag) << ch;
        }
    }
    EXPECT_EQ(resets, l.a.sink.errors.size()) << "the lossy link was resynchronised";
    EXPECT_GT(l.a.info().Stats.Timeouts, 20);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossyLink, ::testing::Values(13u, 29u, 41u, 97u));

// Frames of another version arriving in a synchronised version-3 session.
struct VersionCase {
    const char* name;
    std::vector<u8> frame;
    bool bad;       // counted as a bad frame, answered with naks
    u8 versionAfter;
};

class VersionOutsideSync : public ::testing::TestWithParam<int> {};

TEST_P(VersionOutsideSync, ChangesTheSessionOnlyBySynchronisation) {
    Link l(cfgLibrary(), cfgB(), 3);
    l.start();
    l.run(20);
    ASSERT_TRUE(l.synced());
    l.listInstances(1, 1);
    ASSERT_TRUE(carries(l, 1, 3, 0));
    // Acks that would acknowledge what is outstanding, in each layout.
    const u8 ack = l.a.info().DataLinkInstance[0].NextFrameToSend;
    const std::vector<VersionCase> cases = {
        {"ack of version 0", controlFrame(0, fk_ack, 0, ack), true, 3},
        {"ack of version 1", controlFrame(1, fk_ack, 0, ack), true, 3},
        {"nak of version 2", controlFrame(2, fk_nak, 0, ack), true, 3},
        {"sync of version 0", controlFrame(0, fk_sync), true, 3},
        {"sync of version 2", controlFrame(2, fk_sync), false, 2},
    };
    const VersionCase& c = cases[static_cast<size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    const i32 badBefore = l.a.info().Stats.CksumAcksRecd + l.a.info().Stats.CksumDataRecd;
    const size_t resets = l.a.sink.errors.size();
    const size_t waiting = l.ab.size();
    l.ba.inject(c.frame);
    l.a.eng->DataLink();
    const i32 bad = l.a.info().Stats.CksumAcksRecd + l.a.info().Stats.CksumDataRecd - badBefore;
    EXPECT_EQ(c.versionAfter, l.a.info().DataLinkVersion);
    if (c.bad) {
        EXPECT_EQ(frameKind(c.frame.data()) == fk_ack ? 1 : 0, bad);
        const auto sent = l.ab.frames();
        ASSERT_GT(sent.size(), waiting);
        EXPECT_EQ(fk_nak, frameKind(sent.back().data())) << "a bad frame is answered with a nak";
        EXPECT_EQ(resets, l.a.sink.errors.size()) << "a bad frame resets nothing";
    } else {
        EXPECT_EQ(resets + 1, l.a.sink.errors.size()) << "the peer's sync resets the link";
    }
    l.a.eng->AllocTxQueue(1, 60, nullptr);  // the channel (opened again after a reset)
    // A message on the link: the peer, which never sent that sync, is out of
    // step in version and is brought to A's by A's own synchronisation.
    ASSERT_EQ(0u, l.a.send(1, payloadOf(40, 77)));
    for (u32 r = 0; r < 8000 && !(l.synced() && l.b.info().DataLinkVersion == l.a.info().DataLinkVersion &&
                                  l.a.info().DataLinkInstance[1].nBuffered == 0);
         ++r)
        l.round(5);
    ASSERT_TRUE(l.synced());
    EXPECT_EQ(c.versionAfter, l.a.info().DataLinkVersion);
    EXPECT_EQ(c.versionAfter, l.b.info().DataLinkVersion);
    l.listInstances(1, 1);
    EXPECT_TRUE(carries(l, 1, 10, 100));
    l.run(100, 5);
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionOutsideSync, ::testing::Range(0, 5));

}  // namespace
