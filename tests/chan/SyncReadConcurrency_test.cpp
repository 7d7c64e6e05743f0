// Reads on the sync channels in local mode while several threads of this
// process and several processes (nxprobe mem-read) read at once, each on a
// sync channel of its own: every read answers the area's own bytes. And the
// time-outs of a request, a wait on a channel and a wait for a free packet
// still fire when they are armed, although a request that is answered at once
// never reads the clock.
#include "AreaAddress.h"
#include "ChanInternal.h"
#include "ComFixture.h"
#include "MemPacket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr u32 kArea0 = 65536;  // the size nxprobe's channel start-up maps

class SyncRead : public nxtest::ComFixture {
protected:
    void SetUp() override {
        startEnv("syncread");
        area_ = attachLocal(kArea0);
        ASSERT_NE(nullptr, area_);
        // nxprobe fills the area with the same bytes (generator seed 3).
        std::mt19937 g(3);
        for (u32 i = 0; i < kArea0; ++i) area_[i] = static_cast<u8>(g() >> 24);
    }
    void TearDown() override {
        reapProbes();
        EXPECT_EQ(kNumPackets, gProc.PRam->n_packets) << "a packet was lost";
        NxProcessDetach();
        expectNamespaceGone();
    }
    u32 dwordAt(u32 off) const {
        u32 v;
        std::memcpy(&v, area_ + off, 4);
        return v;
    }
    u8* area_ = nullptr;
};

TEST_F(SyncRead, EveryThreadAndProcessReadsTheAreasOwnBytes) {
    constexpr u32 kThreads = 4, kReads = 3000;
    for (u32 ch : {50u, 51u, 52u})
        spawn({"mem-read", "--chan", std::to_string(ch), "--count", std::to_string(kReads), "--bytes", "4"});
    // The threads go on reading until every process has ended, so their
    // reads and the processes' overlap.
    std::atomic<bool> probesRunning{true};
    std::atomic<u32> wrong{0}, failed{0}, notOwn{0};
    std::vector<std::thread> readers;
    for (u32 t = 0; t < kThreads; ++t)
        readers.emplace_back([&, t] {
            if (ReserveComSyncChannel() != 0 || chanIdOf(threadState().hTlsComSync) == kFirstComChannel) {
                notOwn.fetch_add(1);
                return;
            }
            for (u32 i = 0; i < kReads || probesRunning.load(); ++i) {
                const u32 off = ((i * 97u + t * 13u) % (kArea0 / 4 - 1)) * 4;
                u32 v = 0;
                if (ReadRemoteMemDword(makeAreaAddress(0, off), &v) != 0) failed.fetch_add(1);
                else if (v != dwordAt(off)) wrong.fetch_add(1);
            }
            FreeComSyncChannel();
        });
    for (auto& p : procs_) EXPECT_EQ(0, exitOf(p)) << "a reading process saw an error";
    probesRunning.store(false);
    for (auto& r : readers) r.join();
    EXPECT_EQ(0u, notOwn.load()) << "a reader without a sync channel of its own";
    EXPECT_EQ(0u, failed.load());
    EXPECT_EQ(0u, wrong.load());
}

// A time-out that is armed still ends its wait: in each case nothing ever
// comes, and the call gives 4102 after about its time-out.
TEST_F(SyncRead, ArmedTimeOutsStillFire) {
    // Channel 3 served by this process: a request to it is queued for the
    // server and never answered.
    u32 server = 0, client = 0;
    ASSERT_EQ(0u, OpenServerChannel(3, 0, &server));
    ASSERT_EQ(0u, OpenClientChannel(3, 0, 4, 2000, &client));
    std::vector<u8*> taken;
    struct Case {
        const char* what;
        u32 timeoutMs;
        std::function<u32()> call;
    };
    const Case cases[] = {
        {"a request nobody answers", 200,
         [&] {
             u8* p = nullptr;
             if (pend_free_packet(&p, 2000, 0) != 0) return 0u;
             u8* r = nullptr;
             u32 len = 0;
             ChannelLock cl(client);
             return Send_Receive_FromSyncChannel(client, p, 8, &r, &len, 200);
         }},
        {"a wait on a channel nothing is sent to", 150,
         [&] {
             u8* r = nullptr;
             u32 len = 0;
             return PendFromChannel(client, &r, &len, 150);
         }},
        {"a wait for a free packet with the pool empty", 100,
         [&] {
             u8* h = nullptr;
             while (accept_free_packet(&h, 0) == 0) taken.push_back(h);
             return pend_free_packet(&h, 100, 0);
         }},
    };
    for (const Case& c : cases) {
        const u32 t0 = Win::tickCount();
        EXPECT_EQ(kErrTimeoutExpired, c.call()) << c.what;
        const u32 took = Win::tickCount() - t0;
        EXPECT_GE(took + 2, c.timeoutMs) << c.what;
        EXPECT_LT(took, c.timeoutMs + 3000) << c.what;
    }
    for (u8* h : taken) release_packet(h);
    u8* q = nullptr;
    while (accept_from_port(server, &q) == 0) release_packet(q);
    EXPECT_EQ(0u, CloseClientChannel(client, 2000));
    EXPECT_EQ(0u, CloseServerChannel(server));
}

}  // namespace
