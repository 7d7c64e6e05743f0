// The network transport's two threads, in process: a transport whose owner
// counts what it is handed, a server thread in DevCtrl as DLServer runs it,
// and a socket playing the CN. Wake-ups (packets queued) and datagrams back
// to back: every datagram reaches the owner once and in order, every wake-up
// is served, and the close ends both threads at once, the server thread
// woken from its wait before the semaphore is closed.
#include "DevNet.h"
#include "UdpHarness.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct Owner {
    std::atomic<u32> frames{0};      // deliver calls
    std::atomic<u32> postSteps{0};   // frameQueued calls for anything but a frame just delivered
    std::atomic<u32> outOfOrder{0};  // a frame whose number is not the next one
    std::atomic<u32> next{0};
    bool framePending = false;       // receiver thread only: deliver, then its frameQueued
};

// An ack frame whose sequence byte carries n (what the owner checks).
void sendNumbered(int fd, u16 port, u32 n) {
    TS_FRAME f{};
    frameSetWord(f.Bytes, 7, 3, fk_ack);
    frameSetSeq(f.Bytes, static_cast<u8>(n & 127u));
    sealFrame(&f);
    udpt::sendToLoopback(fd, port, f.Bytes, 7);
}

bool waitFor(const std::atomic<u32>& a, const std::atomic<u32>& b, u32 want) {
    const u32 t0 = Win::tickCount();
    while (a.load() + b.load() < want) {
        if (Win::tickCount() - t0 > 10000) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(UdpHandOver, EveryFrameOnceInOrderAndEveryWakeUpServed) {
    nxtest::ScopedNxEnv env("udpho");
    ASSERT_EQ(Win::nsAttach(), 0u);
    {
        u16 cnPort = 0;
        const int cn = udpt::loopbackSocket(&cnPort);
        NetTransport t;
        Owner o;
        t.config.localPort = 0;
        t.config.remotePort = cnPort;
        t.hooks.owner = &o;
        t.hooks.timedReceive = true;
        t.hooks.lowestTimeout = [](void*) -> u32 { return 200; };
        t.hooks.deliver = [](void* p, const u8* frame, u32) {
            auto* own = static_cast<Owner*>(p);
            if (frameSeq(frame) != (own->next.load() & 127u)) own->outOfOrder.fetch_add(1);
            own->next.fetch_add(1);
            own->framePending = true;
            own->frames.fetch_add(1);
        };
        t.hooks.frameQueued = [](void* p) {
            auto* own = static_cast<Owner*>(p);
            if (!own->framePending) own->postSteps.fetch_add(1);
            own->framePending = false;
        };
        Driver d = makeNetDriver(&t);
        ASSERT_EQ(t.init(), 0u);
        ASSERT_EQ(t.open(&d), 0u);
        const u16 me = t.boundPort();

        // The server thread's loop: DevCtrl, then (in the engine) a step.
        std::atomic<bool> stop{false};
        std::atomic<u32> serverWoken{0};
        std::thread server([&] {
            while (!stop.load()) {
                i32 check = -1;
                t.ctrl(&d, &check);
                if (check == 0) serverWoken.fetch_add(1);
            }
        });

        // Back to back, as a client that reads in a loop: a wake-up (a packet
        // queued), then the CN's answer, each waited for. Then a pause long
        // enough for every spin to give up, and again.
        const std::atomic<u32> none{0};
        constexpr u32 kRounds = 400;
        for (u32 i = 0; i < kRounds; ++i) {
            const u32 before = o.postSteps.load() + serverWoken.load();
            EXPECT_NE(t.resume(), 0u);
            ASSERT_TRUE(waitFor(o.postSteps, serverWoken, before + 1)) << "a wake-up was not served, round " << i;
            sendNumbered(cn, me, i);
            ASSERT_TRUE(waitFor(o.frames, none, i + 1)) << "a frame was not delivered, round " << i;
            if (i % 100 == 99) Win::sleepMs(5);
        }
        Win::sleepMs(20);
        EXPECT_EQ(o.frames.load(), kRounds);
        EXPECT_EQ(o.outOfOrder.load(), 0u);
        EXPECT_EQ(t.counters.accepted.load(), kRounds);

        // The close ends the receiver and a server thread in its wait.
        const u32 t0 = Win::tickCount();
        stop.store(true);
        EXPECT_EQ(t.close(&d), 0u);
        server.join();
        EXPECT_LT(Win::tickCount() - t0, 2000u);
        EXPECT_FALSE(t.isOpen());
        ::close(cn);
    }
    Win::nsDetach();
}

}  // namespace
