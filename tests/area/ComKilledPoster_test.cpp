// A waiter whose poster was killed before it posted: the poster queued the
// packet and lowered the waiter count under the global lock, and died before
// it left the lock (its post is made only then). The waiter, in this process,
// must find the packet within seconds, well inside its own time-out, in each
// of the three waits: one port, several ports, the free pool.
#include "ComFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Wait { kPort, kMultiPort, kPool };

struct KilledPosterCase {
    const char* name;
    Wait wait;
};

class ComKilledPoster : public nxtest::ComFixture, public ::testing::WithParamInterface<KilledPosterCase> {
protected:
    void SetUp() override {
        startEnv("comkillpost");
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxOpenOrBuildQueues());
    }
    void TearDown() override {
        reapProbes();
        detachAndExpectNamespaceGone();
    }
};

TEST_P(ComKilledPoster, TheWaiterFindsThePacketWithinSeconds) {
    constexpr u32 kPort = 7, kOtherPort = 9, kWaitMs = 30000;
    s_ram& ram = *gProc.PRam;
    const bool pool = GetParam().wait == Wait::kPool;
    // The pool case: one packet left, the poster's.
    std::vector<u8*> all;
    if (pool) {
        u8* h = nullptr;
        while (accept_free_packet(&h, 0) == 0) all.push_back(h);
        ASSERT_EQ(0u, release_packet(all.back()));
        all.pop_back();
    }
    Win::Handle taken = Win::createEvent("poster_taken", true, false);
    Win::Handle go = Win::createEvent("poster_go", true, false);
    std::vector<std::string> args = {"post-die", "--signal", "poster_taken", "--until", "poster_go"};
    if (pool) args.push_back("--pool");
    else args.insert(args.end(), {"--port", std::to_string(kPort)});
    Win::Process& poster = spawn(args);
    ASSERT_EQ(Win::kWaitObject0, Win::waitOne(taken, 20000)) << "the poster has its packet";

    std::atomic<bool> done{false};
    std::atomic<u32> result{~0u};
    u8* got = nullptr;
    std::thread waiter([&] {
        u32 index = 0;
        const u8 ports[] = {kOtherPort, kPort};
        switch (GetParam().wait) {
        case Wait::kPort: result = pend_from_port(kPort, &got, kWaitMs); break;
        case Wait::kMultiPort: result = pend_from_multiport(2, ports, &index, &got, kWaitMs); break;
        case Wait::kPool: result = pend_free_packet(&got, kWaitMs, 0); break;
        }
        done = true;
    });
    const s_packet_queue& q = pool ? ram.free_packets_queue : ram.port_array[kPort].packet_queue;
    EXPECT_TRUE(eventually([&] { return q.suspended == 1; })) << "the waiter is counted";
    Win::setEvent(go);
    int code = 0;
    EXPECT_EQ(Win::kWaitObject0, Win::waitProcess(poster, 20000, &code));
    const u32 died = Win::tickCount();
    while (!done.load() && Win::tickCount() - died < kWaitMs + 5000) Win::sleepMs(10);
    const u32 afterDeath = Win::tickCount() - died;
    waiter.join();
    EXPECT_EQ(0u, result.load());
    EXPECT_LT(afterDeath, 3000u) << "the waiter slept on past its packet";
    if (got) {
        EXPECT_EQ(0u, release_packet(got));
    }
    for (u8* h : all) EXPECT_EQ(0u, release_packet(h));
    {
        GlobalLock g;
        EXPECT_EQ(0, q.suspended);
        EXPECT_EQ(0, ram.port_array[kOtherPort].packet_queue.suspended);
    }
    Win::closeHandle(taken);
    Win::closeHandle(go);
}

INSTANTIATE_TEST_SUITE_P(Waits, ComKilledPoster,
                         ::testing::Values(KilledPosterCase{"Port", Wait::kPort},
                                           KilledPosterCase{"MultiPort", Wait::kMultiPort},
                                           KilledPosterCase{"Pool", Wait::kPool}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
