// Soak of the data link: 10,000 messages over eight instances through a pipe
// that loses, repeats, reorders and corrupts frames from a seeded generator,
// compared with an in-order model: every message arrives exactly once and in
// order. Also the link under loss while it synchronises, and two threaded
// engines on the real clock.
#include "DataLinkHarness.h"
#include "NxErrors.h"

#include <gtest/gtest.h>

#include <thread>

using namespace dltest;

namespace {

// Messages use channels 1 to 8; channel 0 carries none of them.
constexpr u32 kChannels = 8;
constexpr u32 kFirst = 1;

// The model for one direction. next[ch] is both the tag of the channel's next message and the
// number accepted so far, so no payloads need to be kept for the comparison.
struct Traffic {
    u32 total;
    u32 next[kNumChannels] = {};
    u32 queued = 0;
    std::mt19937 rng;
    Traffic(u32 n, u32 seed) : total(n), rng(seed) {}
    // Queues messages while the link takes them.
    void feed(Side& s, u32 maxNow) {
        for (u32 k = 0; k < maxNow && queued < total; ++k) {
            const u32 ch = kFirst + rng() % kChannels;
            const u32 len = rng() % (s.info().MaxDataSize + 1);
            // The tag fills the first four bytes and check() reads it back, so shorter random
            // lengths are raised to 4.
            const u32 e = s.send(ch, payloadOf(len < 4 ? 4 : len, next[ch]));
            // A full queue is normal here. The attempt is used up but next[ch] stays, so the
            // refused tag goes out with a later message and leaves no gap.
            if (e == kErrTooManyPortRequest || e == kErrOutOfQueueSpace) continue;
            ASSERT_EQ(0u, e);
            ++next[ch];
            ++queued;
        }
    }
    // A plain total, in which a repeated message would count too; check() is what tells them
    // apart.
    u32 delivered(Side& to) {
        u32 n = 0;
        for (u32 ch = kFirst; ch < kFirst + kChannels; ++ch) n += static_cast<u32>(to.sink.got[ch].size());
        return n;
    }
    // Equal counts together with tag k at place k rule out loss, repetition and reordering. Tags
    // 0, 1, 1 fail on the count when two were sent, and 0, 2, 1 fail at k = 1.
    void check(Side& to) {
        for (u32 ch = kFirst; ch < kFirst + kChannels; ++ch) {
            ASSERT_EQ(next[ch], to.sink.got[ch].size()) << "channel " << ch;
            for (u32 k = 0; k < next[ch]; ++k) {
                u32 tag;
                std::memcpy(&tag, to.sink.got[ch][k].data(), 4);
                ASSERT_EQ(k, tag) << "channel " << ch;
            }
        }
    }
};

void soak(u8 version, u32 seed) {
    Link l(cfgA(version), cfgB(version), seed);
    for (u32 ch = kFirst; ch < kFirst + kChannels; ++ch) l.a.sink.credit[ch] = l.b.sink.credit[ch] = 16;
    l.start();
    l.run(20, 1);
    ASSERT_TRUE(l.synced());
    l.listInstances(kFirst, kChannels, 16);
    const Faults f{0.05, 0.03, 0.05, 0.03};
    // Faults start only after the link has synchronised, and in both directions, so
    // acknowledgements suffer as well as data.
    l.ab.faults = f;
    l.ba.faults = f;
    Traffic ab(10000, seed), ba(2000, seed + 1);
    u32 rounds = 0;
    // The round limit turns a stuck link into a failed check instead of an endless loop.
    while ((ab.delivered(l.b) < ab.total || ba.delivered(l.a) < ba.total) && rounds < 400000) {
        ab.feed(l.a, 4);
        ba.feed(l.b, 1);
        l.round(1);
        ++rounds;
    }
    l.run(2000, 1);  // late duplicates and acks settle
    ab.check(l.b);
    ba.check(l.a);
    EXPECT_TRUE(l.synced());
    EXPECT_EQ("", l.a.eng->checkInvariants());
    EXPECT_EQ("", l.b.eng->checkInvariants());
    EXPECT_EQ(0u, l.a.pool.badReleases() + l.b.pool.badReleases());
    // Every packet must be home again, which holds only once the settling rounds above have let
    // the last acknowledgements through.
    EXPECT_EQ(kNumPackets, l.a.pool.freeCount());
    EXPECT_EQ(kNumPackets, l.b.pool.freeCount());
    // Shows that the faults really struck; otherwise the soak could pass without any recovery
    // having taken place.
    EXPECT_GT(l.a.info().Stats.Timeouts + l.a.info().Stats.DataLost, 0);
    EXPECT_GT(l.a.info().Stats.CksumAcksRecd + l.a.info().Stats.CksumDataRecd + l.b.info().Stats.CksumDataRecd, 0);
}

TEST(DataLinkSoak, TenThousandMessagesVersion3) { soak(3, 11); }
TEST(DataLinkSoak, TenThousandMessagesVersion1) { soak(1, 23); }

TEST(DataLinkSoak, SynchronisationUnderLoss) {
    Link l(cfgA(), cfgB(), 5);
    // Set before start(), unlike in soak(), so the synchronisation frames themselves are hit.
    l.ab.faults = {0.3, 0.1, 0.1, 0.1};
    l.ba.faults = {0.3, 0.1, 0.1, 0.1};
    l.start();
    for (u32 k = 0; k < 20000 && !l.synced(); ++k) l.round(1);
    l.run(1000, 1);
    EXPECT_TRUE(l.synced());
    l.listInstances(2, 1);
    for (u32 k = 0; k < 40; ++k) ASSERT_EQ(0u, l.a.send(2, payloadOf(16, k)));
    for (u32 k = 0; k < 40000 && l.b.sink.got[2].size() < 40; ++k) l.round(1);
    ASSERT_EQ(40u, l.b.sink.got[2].size());
}

// Two threaded engines, each with its own DLServer thread, on the real clock:
// the engines pace themselves through LowestTimeout and the wake-ups.
TEST(DataLinkSoak, ThreadedEnginesOnTheRealClock) {
    RealClock clock;
    Pipe ab(3), ba(4);
    DlConfig ca = cfgA(), cb = cfgB();
    // The engines run on their own threads here, so nothing calls round().
    ca.polled = cb.polled = false;
    // The pipes are crossed between the two sides. They and the clock are declared first and
    // therefore outlive the sides that use them.
    Side a(clock, &ba, &ab, ca), b(clock, &ab, &ba, cb);
    ab.faults = {0.02, 0.01, 0.02, 0.01};
    ba.faults = {0.02, 0.01, 0.02, 0.01};
    ASSERT_EQ(0u, a.eng->start());
    ASSERT_EQ(0u, b.eng->start());
    ASSERT_EQ(0u, a.eng->startServer());
    ASSERT_EQ(0u, b.eng->startServer());
    for (int k = 0; k < 2000 && !a.eng->GetDataLinkReady(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(a.eng->GetDataLinkReady());
    a.eng->AllocTxQueue(3, 60, nullptr);
    b.eng->AllocTxQueue(3, 60, nullptr);
    u32 sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (true) {
        size_t got;
        {
            // The receiving engine's thread fills the sink meanwhile, so its size is read under
            // the mutex, which is released before the next send.
            std::lock_guard<std::mutex> g(b.sink.m);
            got = b.sink.got[3].size();
        }
        if (got >= 500) break;
        // On timeout the loop just ends, and the count of 500 checked below reports the failure.
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) break;
        if (sent < 500) {
            const u32 e = a.send(3, payloadOf(100, sent));
            // A refused send leaves sent alone, so the same tag is tried again on the next pass.
            if (e == 0) ++sent;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Both links are ended before the results are read, since the reads below take no lock.
    a.eng->TerminateDataLink();
    b.eng->TerminateDataLink();
    EXPECT_FALSE(a.end.closedWhileInside.load());
    EXPECT_FALSE(b.end.closedWhileInside.load());
    EXPECT_EQ(1u, a.end.closes.load());
    ASSERT_EQ(500u, b.sink.got[3].size());
    for (u32 k = 0; k < 500; ++k) {
        u32 tag;
        std::memcpy(&tag, b.sink.got[3][k].data(), 4);
        ASSERT_EQ(k, tag);
    }
}

}  // namespace
