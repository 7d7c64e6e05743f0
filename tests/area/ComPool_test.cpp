// The packet pool, the port queues and the block transfer: exhaustion, priority
// waiters across processes, refusal of foreign or twice-released handles, waits
// made while the global lock is held, routing codes, multi-port waits, fragment
// placement, a 1,000,000-byte transfer between processes and a 4-process stress.
#include "ComFixture.h"
#include "PacketHolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the pool, the ports and the block transfer in a fresh namespace for each test, partly
// with helper processes that share its memory. Many tests empty the pool with takeAll, so that a
// wait or a release has a known effect, then give the packets back and end with expectPoolWhole,
// which finds a packet that was lost or queued twice. Helpers are awaited through events, exit
// codes or the waiter counts in shared memory before the next step relies on them. Tests that
// change shared records directly put them back before they end.
class ComPool : public nxtest::ComFixture {
protected:
    void SetUp() override {
        startEnv("compool");
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxOpenOrBuildQueues());
    }
    // Helpers are reaped first, as the next call expects nothing of the namespace to be left.
    void TearDown() override {
        reapProbes();
        detachAndExpectNamespaceGone();
    }

    // Takes without waiting until the pool refuses. The caller then owns all handles returned and
    // has to give them back with releaseAll.
    std::vector<u8*> takeAll() {
        std::vector<u8*> all;
        u8* h = nullptr;
        while (accept_free_packet(&h, 0) == 0) all.push_back(h);
        return all;
    }
    void releaseAll(std::vector<u8*>& hs) {
        for (u8* h : hs) EXPECT_EQ(0u, release_packet(h));
        hs.clear();
    }
    // Holds only while nobody owns a packet and no port has one queued. The counter, the walk
    // through the free queue and the number of distinct packets are checked apart, because a
    // packet linked twice or dropped need not show in the counter.
    void expectPoolWhole() {
        PoolReport r = poolReport();
        EXPECT_EQ(800u, r.nPackets);
        EXPECT_EQ(800u, r.totalPackets);
        EXPECT_EQ(800u, r.freeWalk);
        EXPECT_EQ(800u, r.distinct);
        EXPECT_TRUE(r.statesOk);
        EXPECT_EQ(0u, r.queuedOnPorts);
    }
    s_packet_queue& freeQ() { return gProc.PRam->free_packets_queue; }
};

TEST_F(ComPool, FreshPoolHas800DistinctPacketsAndNamedSemaphores) {
    expectPoolWhole();
    EXPECT_EQ(0xAA, gProc.PRam->HeadRamReady);
    // Semaphore names go in pairs, normal then high priority: 0 and 1 for the free queue, 2p + 2
    // and 2p + 3 for port p, so port 7 has 16 and 17. The 241 below is what this gives for port
    // 119, the last before the refused 120.
    EXPECT_STREQ("S_GEN0", freeQ().SemName);
    EXPECT_STREQ("S_GEN1", freeQ().h_SemName);
    EXPECT_STREQ("S_GEN16", gProc.PRam->port_array[7].packet_queue.SemName);
    EXPECT_STREQ("S_GEN17", gProc.PRam->port_array[7].packet_queue.h_SemName);
    EXPECT_EQ(241, gProc.NumSemaphore);
}

TEST_F(ComPool, ExhaustionGives4178ThenTimedWaitGives4102) {
    std::vector<u8*> all = takeAll();
    ASSERT_EQ(800u, all.size());
    EXPECT_EQ(800u, std::set<u8*>(all.begin(), all.end()).size());
    EXPECT_EQ(0u, gProc.PRam->n_packets);
    // Starts as a non-null value, so that the null seen after the refusal must come from the call.
    u8* h = reinterpret_cast<u8*>(1);
    EXPECT_EQ(kErrEmptyQueue, accept_free_packet(&h, 0));
    EXPECT_EQ(nullptr, h);
    u32 t0 = Win::tickCount();
    EXPECT_EQ(kErrTimeoutExpired, pend_free_packet(&h, 50, 0));
    i32 took = Win::tickDiff(Win::tickCount(), t0);
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(0, freeQ().suspended) << "a timed-out waiter leaves the count";
    releaseAll(all);
    expectPoolWhole();
}

TEST_F(ComPool, ReleaseWakesTheHighPriorityWaiterOfAnotherProcessFirst) {
    std::vector<u8*> all = takeAll();
    Win::Process& normal = spawn({"pend", "--priority", "0", "--timeout", "25000"});
    // The normal waiter must be counted before the other starts. It is then the older of the two,
    // and only priority can explain the high one being served first.
    ASSERT_TRUE(eventually([&] { return freeQ().suspended == 1; }));
    Win::Process& high = spawn({"pend", "--priority", "128", "--timeout", "25000"});
    ASSERT_TRUE(eventually([&] { return freeQ().h_suspended == 1; }));

    u8* one = all.back();
    all.pop_back();
    ASSERT_EQ(0u, release_packet(one));
    EXPECT_EQ(0, exitOf(high, 10000)) << "the high-priority waiter takes the packet";
    EXPECT_TRUE(Win::processAlive(normal)) << "the normal waiter is still waiting";
    one = all.back();
    all.pop_back();
    ASSERT_EQ(0u, release_packet(one));
    EXPECT_EQ(0, exitOf(normal, 10000));
    EXPECT_EQ(0, freeQ().suspended);
    EXPECT_EQ(0, freeQ().h_suspended);
    releaseAll(all);
    // 800 less the one packet each helper took and did not release.
    EXPECT_EQ(798u, gProc.PRam->n_packets) << "the two helpers kept their packets";
}

TEST_F(ComPool, ForeignAndTwiceReleasedHandlesGive4190AndLeaveThePoolIntact) {
    u8* h = nullptr;
    ASSERT_EQ(0u, accept_free_packet(&h, 0));
    u8 outside[32] = {};
    // Null, one byte off a real handle, 11 bytes before it, an address in this test's own stack,
    // and one past the end of the shared area.
    u8* cases[] = {nullptr, h + 1, h - 11, outside + 11,
                   reinterpret_cast<u8*>(gProc.PRam) + sizeof(s_ram) + 11};
    for (u8* bad : cases) EXPECT_EQ(kErrNullPacket, release_packet(bad));
    EXPECT_EQ(0u, release_packet(h));
    EXPECT_EQ(kErrNullPacket, release_packet(h)) << "second release";
    EXPECT_EQ(kErrNullPacket, send_to_port(0, 0, 3, h, 1, 0)) << "a free packet is not ours to send";
    EXPECT_EQ(kErrNullPacket, release_packet(handleOf(&gProc.PRam->packet_buf[500])))
        << "a packet already in the free queue";
    expectPoolWhole();
}

// A holder killed in the middle of a queue change: the take that finds the
// lock abandoned makes the queues whole again, so that no packet is lost and
// none is handed out twice (every one of the 800 can be taken, once).
// Parameter: the change left half made (nxprobe abandon --half).
class ComPoolHalfMade : public ComPool, public ::testing::WithParamInterface<std::string> {
protected:
    // A free queue of three made packets, then a helper that leaves the
    // change half made under the lock and dies holding it.
    void holderDiesInTheChange() {
        constexpr u32 kPort = 9;
        u8* warm[3] = {};
        for (u8*& h : warm) ASSERT_EQ(0u, accept_free_packet(&h, 0));
        for (u8* h : warm) ASSERT_EQ(0u, release_packet(h));
        Win::Handle locked = Win::createEvent("hm_locked", true, false);
        Win::Process& p = spawn({"abandon", "--half", GetParam(), "--port", std::to_string(kPort), "--signal",
                                 "hm_locked", "--self-kill"});
        ASSERT_EQ(Win::kWaitObject0, Win::waitOne(locked, 10000));
        int code = 0;
        // The signal comes before the helper kills itself, so its end is awaited too. Otherwise
        // the caller could meet a lock that is still held instead of an abandoned one.
        ASSERT_EQ(Win::kWaitObject0, Win::waitProcess(p, 10000, &code));
        Win::closeHandle(locked);
    }
    // Call it only after the lock has been taken once since the death, as that take does the
    // mending. The counts are compared first; then every packet is taken, where a lost one would
    // make the list shorter than 800 and one linked twice would make the set smaller than the
    // list.
    void expectQueuesMended() {
        PoolReport r = poolReport();
        EXPECT_TRUE(r.statesOk);
        EXPECT_EQ(0u, r.queuedOnPorts);
        EXPECT_EQ(kNumPackets, r.nPackets);
        EXPECT_EQ(kNumPackets, r.freeWalk);
        std::vector<u8*> all = takeAll();
        EXPECT_EQ(kNumPackets, all.size());
        EXPECT_EQ(kNumPackets, std::set<u8*>(all.begin(), all.end()).size());
        releaseAll(all);
        expectPoolWhole();
    }
};

TEST_P(ComPoolHalfMade, AbandonedLockMendsTheQueuesAndLosesNoPacket) {
    // A failed ASSERT in the helper method only leaves that method, so the macro is needed to stop
    // the test here.
    ASSERT_NO_FATAL_FAILURE(holderDiesInTheChange());
    EXPECT_EQ(-1, iodintr()) << "the take after the holder died reports abandonment";
    iorintr(0);
    expectQueuesMended();
}

// The first take after the holder's death is a program's attach, made
// before the program has mapped the shared area: the queues are mended all
// the same, before anyone else takes the lock.
TEST_P(ComPoolHalfMade, AbandonedLockTakenFirstByAProgramsAttachIsMendedThere) {
    ASSERT_NO_FATAL_FAILURE(holderDiesInTheChange());
    EXPECT_EQ(0, exitOf(spawn({"try-lock", "--timeout", "2000"})));
    // 1 and not -1: the abandonment is reported to one take only, and the helper's attach had it.
    EXPECT_EQ(1, iodintr()) << "the program's attach took the abandoned lock first";
    iorintr(0);
    expectQueuesMended();
}

INSTANTIATE_TEST_SUITE_P(Holder, ComPoolHalfMade,
                         ::testing::Values("take", "release", "tail", "unlink", "make"),
                         [](const auto& i) { return i.param; });

// Programs that take, post, take back and release packets as fast as they
// can, killed at random moments, 1,600 kills in all: whatever each held or
// had half moved when it died comes back (from the queues mended at the
// abandoned lock's next take, from the watch of dead holders, and from the
// ports emptied), and no packet is lost or given out twice.
TEST_F(ComPool, ProgramsKilledAtRandomMomentsOfTheirQueueChangesLoseNoPacket) {
    constexpr u32 kRounds = 400, kWorkers = 4;
    // The fixed seed repeats the pauses of 3 to 12 ms, though where a worker is when it is killed
    // still depends on scheduling.
    std::mt19937 gen(45);
    for (u32 round = 0; round < kRounds; ++round) {
        std::vector<Win::Process*> workers;
        for (u32 i = 0; i < kWorkers; ++i)
            workers.push_back(&spawn({"stress-worker", "--index", std::to_string(i), "--procs",
                                      std::to_string(kWorkers), "--iters", "1000000", "--seed",
                                      std::to_string(round + 1)}));
        Win::sleepMs(3 + gen() % 10);
        for (Win::Process* w : workers) {
            Win::killProcess(*w);
            int code = 0;
            // Each worker must really be gone before the reclaim below looks for dead holders.
            Win::waitProcess(*w, 10000, &code);
        }
        // What they held and what they left queued, back for the next round
        // (the first take of the lock after a kill mends the queues).
        reclaimDeadHolders(0);
        ASSERT_EQ(0u, free_all_port());
    }
    expectPoolWhole();
    std::vector<u8*> all = takeAll();
    EXPECT_EQ(kNumPackets, all.size());
    EXPECT_EQ(kNumPackets, std::set<u8*>(all.begin(), all.end()).size());
    releaseAll(all);
}

TEST_F(ComPool, WaitWhileHoldingTheLockNestedGivesTheLockUpAndRestoresIt) {
    std::vector<u8*> all = takeAll();
    std::atomic<bool> waiting{false};
    std::atomic<u32> result{0}, levelAfter{0};
    std::thread t([&] {
        iodintr();
        iodintr();
        waiting = true;
        u8* h = nullptr;
        // With the pool empty this waits its full 3 seconds. Both lock levels are given up for
        // that time and taken again before the call returns, so the level read next is 2.
        result = pend_free_packet(&h, 3000, 0);
        levelAfter = lockState().hTlsINTLev;
        waiting = false;
        Win::sleepMs(300);  // still holding, level 2
        iorintr(0);
        iorintr(0);
    });
    while (!waiting) Win::sleepMs(5);
    // Time for the thread to get from setting its flag into the wait.
    Win::sleepMs(50);
    // The helper's limit of 2 seconds ends before the thread's wait of 3, so success means that
    // the lock was free during the wait and not after it.
    EXPECT_EQ(0, exitOf(spawn({"try-lock", "--timeout", "2000"}))) << "the waiter holds no lock";
    while (waiting) Win::sleepMs(5);
    // Has to fall within the 300 ms for which the thread keeps the lock after its wait.
    EXPECT_FALSE(probeGlobalLock(100)) << "the lock is held again after the wait";
    t.join();
    EXPECT_EQ(kErrTimeoutExpired, result.load());
    EXPECT_EQ(2u, levelAfter.load());
    releaseAll(all);
}

TEST_F(ComPool, ManyTimedOutWaitersNeverLeaveTheCountsBelowZero) {
    std::vector<u8*> all = takeAll();
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i)
        waiters.emplace_back([&, i] {
            while (!stop) {
                u8* h = nullptr;
                // The six threads cover each time-out of 1, 2 and 3 ms once at each priority, so
                // that releases and time-outs keep meeting. A packet won is given back at once, or
                // the loop below could not get one again.
                if (pend_free_packet(&h, 1 + i % 3, i % 2 ? kHighPriority : 0) == 0) release_packet(h);
            }
        });
    // Each round frees one packet and takes one back, perhaps a different one after a waiter has
    // had it. The counts are read under the lock, where no waiter is halfway through changing
    // them.
    for (int round = 0; round < 300; ++round) {
        release_packet(all.back());
        all.pop_back();
        u8* h = nullptr;
        while (accept_free_packet(&h, 0) != 0) Win::sleepMs(0);
        all.push_back(h);
        GlobalLock g;
        ASSERT_LE(freeQ().suspended, 6);
        ASSERT_LE(freeQ().h_suspended, 6);
    }
    stop = true;
    for (auto& t : waiters) t.join();
    EXPECT_EQ(0, freeQ().suspended);
    EXPECT_EQ(0, freeQ().h_suspended);
    releaseAll(all);
    expectPoolWhole();
}

TEST_F(ComPool, SendToPortChecksPortAndLengthAndAlwaysTakesThePacketOver) {
    struct Case {
        u32 board, port, length, code;
    } cases[] = {
        {0, 120, 1, kErrInvalidPortNumber},
        {0, 3, 996, kErrInvalidPacketLength},
        {0, 3, 0xFFFFFFFFu, kErrInvalidPacketLength},
        {1, 3, 10, kErrPortNotReady},   // local mode, free record
        {1, 63, 10, kErrPortNotReady},  // client record, partner channels not ready
    };
    // Makes record 63 look like a client's for the last case; it is set back after the loop.
    gProc.PRam->chan_array[63].ChannelType = 1;
    for (const Case& c : cases) {
        u8* h = nullptr;
        ASSERT_EQ(0u, accept_free_packet(&h, 0));
        EXPECT_EQ(c.code, send_to_port(0, c.board, c.port, h, c.length, 0)) << c.port << " " << c.length;
        // The loop never releases the packet itself: send_to_port owns it from the call on, even
        // when it refuses. A release by the caller would be the second one.
        EXPECT_EQ(800u, gProc.PRam->n_packets) << "released on failure";
    }
    gProc.PRam->chan_array[63].ChannelType = 0;
    // With a channel number set, the refusal no longer comes from local mode but from the record,
    // which has no channel.
    gProc.PrivateCOM_ComunicationChannel = 7;
    u8* h = nullptr;
    ASSERT_EQ(0u, accept_free_packet(&h, 0));
    EXPECT_EQ(kErrPortNotReady, send_to_port(0, 1, 3, h, 10, 0)) << "no channel on the record";
    gProc.PrivateCOM_ComunicationChannel = 0;
    expectPoolWhole();
}

TEST_F(ComPool, PortQueueKeepsOrderLengthAndReceiveCredit) {
    s_chan& c = gProc.PRam->chan_array[5];
    c.ChannelType = 1;
    // The credit starts at 3 and grows by one for each packet received, so it ends at 6. The look
    // through enquiry_port adds nothing.
    c.nAvailableRxPacket = 3;
    for (u8 i = 0; i < 3; ++i) {
        u8* h = nullptr;
        ASSERT_EQ(0u, accept_free_packet(&h, 0));
        h[0] = i;
        ASSERT_EQ(0u, send_to_port(0, 0, 5, h, 1 + i, 0));
    }
    u8* h = nullptr;
    // Only looks: the first packet stays queued, and the loop's first wait gets the same 0 again.
    ASSERT_EQ(0u, enquiry_port(5, &h));
    EXPECT_EQ(0, h[0]);
    for (u8 i = 0; i < 3; ++i) {
        ASSERT_EQ(0u, pend_from_port(5, &h, 1000));
        EXPECT_EQ(i, h[0]);
        u16 len = 0;
        EXPECT_EQ(0u, get_packet_len(h, &len));
        // The stored length is 4 more than the length given to send_to_port, so payloads of 1, 2
        // and 3 bytes give 5, 6 and 7.
        EXPECT_EQ(5 + i, len);
        EXPECT_EQ(5, h[-2]);
        release_packet(h);
    }
    EXPECT_EQ(6, c.nAvailableRxPacket);
    EXPECT_EQ(kErrEmptyQueue, accept_from_port(5, &h));
    EXPECT_EQ(kErrTimeoutExpired, pend_from_port(5, &h, 30));
    EXPECT_EQ(kErrInvalidPortNumber, pend_from_port(120, &h, 30));
    c.ChannelType = 0;
    expectPoolWhole();
}

TEST_F(ComPool, MultiPortWaitReportsTheListIndex) {
    const u8 ports[] = {3, 7};
    u8* h = nullptr;
    u32 index = 99;
    ASSERT_EQ(0u, accept_free_packet(&h, 0));
    ASSERT_EQ(0u, send_to_port(0, 0, 7, h, 1, 0));
    EXPECT_EQ(0u, pend_from_multiport(2, ports, &index, &h, 1000));
    // The position in the list, not the port number: port 7 is the second entry.
    EXPECT_EQ(1u, index);
    release_packet(h);

    // The delay lets the wait begin with both queues empty, so this covers being woken and not
    // just finding a packet.
    Win::Process& sender = spawn({"port-send", "--port", "7", "--count", "1", "--delay", "200"});
    EXPECT_EQ(0u, pend_from_multiport(2, ports, &index, &h, 10000)) << "woken from another process";
    EXPECT_EQ(1u, index);
    release_packet(h);
    EXPECT_EQ(0, exitOf(sender));
    EXPECT_EQ(kErrTimeoutExpired, pend_from_multiport(2, ports, &index, &h, 30));
    // One bad port refuses the whole list. The counts checked below show that neither this nor the
    // time-out leaves the waiter counted on a port.
    const u8 bad[] = {3, 120};
    EXPECT_EQ(kErrInvalidPortNumber, pend_from_multiport(2, bad, &index, &h, 30));
    EXPECT_EQ(0, gProc.PRam->port_array[3].packet_queue.suspended);
    EXPECT_EQ(0, gProc.PRam->port_array[7].packet_queue.suspended);
    expectPoolWhole();
}

TEST_F(ComPool, AwakePortUnderTheLockNeverWaitsForAPacket) {
    u8* h = nullptr;
    EXPECT_EQ(0u, AwakePort(9, 0));
    ASSERT_EQ(0u, accept_from_port(9, &h));
    EXPECT_EQ(5, h[-1]) << "an empty ch_nack";
    u16 len = 0;
    get_packet_len(h, &len);
    EXPECT_EQ(4, len);
    release_packet(h);

    std::vector<u8*> all = takeAll();
    u32 t0 = Win::tickCount();
    {
        GlobalLock g;
        // A wait for a packet would have to give up the lock that the caller holds, so an empty
        // pool must be reported at once.
        EXPECT_EQ(kErrEmptyQueue, AwakePort(9, 0));
    }
    EXPECT_LT(Win::tickDiff(Win::tickCount(), t0), 1000);
    releaseAll(all);
    expectPoolWhole();
}

TEST_F(ComPool, SendDataCutsAMillionBytesInto1012Fragments) {
    std::vector<u8> data(1000000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + 3);
    std::atomic<u32> fragments{0}, lastFlags{0}, flagged{0}, lastBytes{0};
    // Reads while the block is being sent, because 1012 fragments are more than the 800 packets of
    // the pool and have to be reused on the way. The time-out lets the thread end if the sender
    // fails.
    std::thread reader([&] {
        for (;;) {
            u8* h = nullptr;
            if (pend_from_port(4, &h, 10000) != 0) return;
            // The low four bits are flags and the rest is the byte count: the last fragment's word
            // is 121 * 16 + 1 = 1937.
            u16 w = getU16(h);
            ++fragments;
            if (w & 0xF) ++flagged;
            lastFlags = w & 0xF;
            lastBytes = w >> 4;
            release_packet(h);
            if (w & 0xF) return;
        }
    });
    EXPECT_EQ(0u, send_data(0, 0, 4, data.data(), 1000000));
    reader.join();
    // A full fragment carries 989 bytes: 1011 of them make 999,879, and the last takes the
    // remaining 121. With the 6 header bytes a full one is 995 long, just under the 996 that
    // send_to_port refuses.
    EXPECT_EQ(1012u, fragments.load());
    EXPECT_EQ(1u, flagged.load());
    EXPECT_EQ(1u, lastFlags.load());
    EXPECT_EQ(121u, lastBytes.load());
    EXPECT_EQ(kErrInvalidDataLength, send_data(0, 0, 4, data.data(), 1000001));
    expectPoolWhole();
}

TEST_F(ComPool, ReceiveDataDropsTheFragmentPastTheMaximumAndEndsAtTheLast) {
    std::vector<u8> data(1000000, 0x11), got(999999 + 16, 0xEE);
    std::thread sender([&] { EXPECT_EQ(0u, send_data(0, 0, 6, data.data(), 1000000)); });
    u32 len = 0;
    EXPECT_EQ(0u, receive_data(6, got.data(), &len, 999999, 10000));
    sender.join();
    // The last fragment would cover 999,879 to 1,000,000, one byte past the maximum, and is
    // dropped whole rather than cut. Its last flag still ends the call, which returns 0 with the
    // shorter length.
    EXPECT_EQ(1000000u - 121u, len);
    EXPECT_EQ(0xEE, got[999879]) << "the dropped fragment wrote nothing";
    EXPECT_EQ(0xEE, got[999999]);
    expectPoolWhole();
}

TEST_F(ComPool, HostileFragmentsAreDroppedWithoutWritingOutside) {
    struct Frag {
        u32 length;   // send_to_port length (payload bytes)
        u16 word;     // flags | n_bytes << 4
        u32 offset;
    } frags[] = {
        {6 + 100, 100 << 4, 0xFFFFFFF0u},  // offset + size wraps in 32 bits
        {6 + 10, 900 << 4, 0},             // more bytes than the packet carries
        {3, 0, 0},                         // too short for a header
        {6 + 8, 8 << 4, 60},               // past the maximum of 64
        {6 + 4, 4 << 4, 10},               // fine
        {6 + 2, (2 << 4) | 1, 20},         // fine, last
    };
    for (const Frag& f : frags) {
        u8* h = nullptr;
        ASSERT_EQ(0u, accept_free_packet(&h, 0));
        // Fills the payload with a value the buffer does not hold, so that any byte copied to a
        // wrong place shows.
        std::memset(h, 0xAB, kMaxPacketPayload);
        putU16(h, f.word);
        putU32(h + 2, f.offset);
        ASSERT_EQ(0u, send_to_port(0, 0, 8, h, f.length, 0));
    }
    // Twice the maximum given to receive_data, so that a write past 64 lands in memory the loop
    // below checks.
    std::vector<u8> buf(64 + 64, 0);
    u32 len = 0;
    EXPECT_EQ(0u, receive_data(8, buf.data(), &len, 64, 1000));
    // The sum of the bytes accepted, 4 + 2, and not the end of the furthest fragment, which is 22.
    EXPECT_EQ(6u, len);
    for (size_t i = 0; i < buf.size(); ++i) {
        bool written = (i >= 10 && i < 14) || (i >= 20 && i < 22);
        EXPECT_EQ(written ? 0xAB : 0, buf[i]) << i;
    }
    // The first call used up all six fragments, the dropped ones included, so nothing is left on
    // the port.
    EXPECT_EQ(kErrTimeoutExpired, receive_data(8, buf.data(), &len, 64, 30));
    expectPoolWhole();
}

TEST_F(ComPool, EmptyBlockIsOneLastFragment) {
    u8 buf[4];
    // Starts at 5 to show that an empty block sets the length to 0. The receiver still needs one
    // fragment, as only the last flag ends its wait.
    u32 len = 5;
    std::thread sender([&] { EXPECT_EQ(0u, send_data(0, 0, 2, nullptr, 0)); });
    EXPECT_EQ(0u, receive_data(2, buf, &len, sizeof buf, 5000));
    sender.join();
    EXPECT_EQ(0u, len);
    expectPoolWhole();
}

TEST_F(ComPool, MillionBytesBetweenProcessesArriveWhole) {
    // nxprobe transfer: its own receiver process, in this namespace.
    EXPECT_EQ(0, exitOf(spawn({"transfer", "--bytes", "1000000", "--port", "11", "--seed", "7"}), 90000));
    expectPoolWhole();
}

TEST_F(ComPool, FourProcessStressEndsWith800DistinctFreePackets) {
    EXPECT_EQ(0, exitOf(spawn({"stress", "--procs", "4", "--iters", "150", "--seed", "3"}), 110000));
    expectPoolWhole();
    // A whole pool does not show a waiter that is still counted, so this is checked on its own.
    EXPECT_EQ(0u, poolReport().waiters);
}

}  // namespace
