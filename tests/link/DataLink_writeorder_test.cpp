// Frames leave in the order they were built, across the threads of a
// program: a thread kept from running between the lock and its write (here
// its write is held up) keeps back the frames another thread builds after
// it, so no frame reaches the wire long after later ones. A frame let out
// that late could be taken by the peer for the one that has its sequence
// number a window round later.
#include "DataLinkHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace dltest;

// A transport whose first data frame's write stays in the kernel until the
// test lets it go (or a bound passes); the wire is the order writes ended.
struct GatedWire {
    Driver drv{};
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> firstInside{false};
    bool firstSeen = false;
    std::vector<u8> seqs;  // data frames, in wire order

    static GatedWire* of(Driver* d) { return static_cast<GatedWire*>(d->Ctx); }
    static u32 write(Driver* d, const TS_FRAME* f, u32* n) {
        GatedWire* w = of(d);
        *n = frameSize(f->Bytes);
        if (frameKind(f->Bytes) != fk_data) return 0;
        std::unique_lock<std::mutex> g(w->m);
        if (!w->firstSeen) {
            w->firstSeen = true;
            w->firstInside = true;
            w->cv.wait_for(g, std::chrono::milliseconds(300), [w] { return w->open; });
        }
        w->seqs.push_back(frameSeq(f->Bytes));
        return 0;
    }
    void letGo() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    GatedWire() { drv = makeDriver("GATE", 0, 300, 995, {.DevWrite = write}, this); }
};

// Who builds the later frame while the first one's write is held up: a
// thread of the same engine (a program's other thread: it hands its frame to
// the writing thread), or the steps of another engine over the same state
// (as another process would: it waits for the turn).
struct LaterBuilder {
    const char* name;
    bool sameEngine;
};

class DataLinkWriteOrder : public ::testing::TestWithParam<LaterBuilder> {};

TEST_P(DataLinkWriteOrder, AFrameBuiltLaterNeverOvertakesOneWhoseWriteIsHeldUp) {
    DlLocalPool pool;
    ModelSink sink;
    RealClock clock;
    GatedWire wire;
    const DlContext ctx = poolContext(pool, &wire.drv, &sink, &clock);
    DlConfig server;  // the channel server's engine sets the shared state up
    server.polled = false;
    server.creation = true;
    server.initSync = false;
    server.openLogs = false;
    server.dataTimeoutMs = 5000;
    DataLinkEngine srv(ctx, server);
    ASSERT_EQ(0u, srv.start());
    DlConfig program = server;  // a program's engine over the same state
    program.creation = false;
    DataLinkEngine prog(ctx, program);
    sink.engine = &prog;
    sink.pool = &pool;
    srv.AllocTxQueue(6, 60, nullptr);
    const auto queue = [&](u32 tag) {
        const u32 off = pool.take();
        ASSERT_NE(0u, off);
        s_packet* p = prog.packet(off);
        const std::vector<u8> payload = payloadOf(40, tag);
        framePutU16(p->data + 7, static_cast<u16>(payload.size() + 4));
        p->data[9] = 6;
        p->data[10] = 1;
        std::memcpy(p->data + 11, payload.data(), payload.size());
        ASSERT_EQ(0u, prog.QueueTxPacket(6, off));
    };
    queue(0);
    std::thread first([&] { prog.SendHere(); });  // frames seq 0, then its write is held up
    while (!wire.firstInside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread second([&] {
        queue(1);
        if (GetParam().sameEngine) prog.SendHere();  // frames seq 1 meanwhile
        else srv.StepHere();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wire.letGo();
    first.join();
    second.join();
    std::lock_guard<std::mutex> g(wire.m);
    ASSERT_EQ(2u, wire.seqs.size());
    EXPECT_EQ(0, wire.seqs[0]) << "a frame built later went out ahead of one held up in its write";
    EXPECT_EQ(1, wire.seqs[1]);
    srv.TerminateDataLink();
}

INSTANTIATE_TEST_SUITE_P(Builders, DataLinkWriteOrder,
                         ::testing::Values(LaterBuilder{"sameEngine", true}, LaterBuilder{"otherEngine", false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
