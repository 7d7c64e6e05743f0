// Frames leave in the order they were built, across the threads of a
// program and across programs: a thread kept from running between the lock
// and its write (here its write is held up) keeps back the frames another
// thread builds after it, so no frame reaches the wire long after later
// ones. A frame let out that late could be taken by the peer for the one
// that has its sequence number a window round later. The thread that builds
// the later frame leaves it in the write turn's outbox and does not wait
// (with the lock held) for the writer; only without an outbox does it wait.
// A writer that dies leaves the outbox to the next one, which writes it first.
#include "DataLinkHarness.h"
#include "../platform/PeerRun.h"
#include "TestEnv.h"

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
            w->cv.wait_for(g, std::chrono::milliseconds(5000), [w] { return w->open; });
        }
        w->seqs.push_back(frameSeq(f->Bytes));
        return 0;
    }
    void letGo() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    std::vector<u8> wire() {
        std::lock_guard<std::mutex> g(m);
        return seqs;
    }
    GatedWire() { drv = makeDriver("GATE", 0, 300, 995, {.DevWrite = write}, this); }
};

// The pool's lock with the write turn of a road: the pool's turn with its
// outbox, the pool's turn alone (no outbox), or the turn every process of the
// namespace shares (the library's named mutex and section).
enum class Turn { outbox, turnOnly, shared };

class TurnLock final : public DlLock {
public:
    TurnLock(DlLocalPool& pool, Turn road, DlSharedWriteTurn* shared = nullptr)
        : pool_(pool), road_(road), shared_(shared) {}
    void lock() override { pool_.lock(); }
    void unlock() override { pool_.unlock(); }
    void lockWrites() override { road_ == Turn::shared ? shared_->lock() : pool_.lockWrites(); }
    void unlockWrites() override { road_ == Turn::shared ? shared_->unlock() : pool_.unlockWrites(); }
    bool tryLockWrites() override { return road_ == Turn::shared ? shared_->tryLock() : pool_.tryLockWrites(); }
    DlWriteRing* writeRing() override {
        if (road_ == Turn::shared) return shared_->ring();
        return road_ == Turn::outbox ? pool_.writeRing() : nullptr;
    }

private:
    DlLocalPool& pool_;
    Turn road_;
    DlSharedWriteTurn* shared_;
};

// The channel server's engine and a program's engine over one shared state
// (as two processes have), both writing to one wire.
struct TwoEngines {
    DlLocalPool pool;
    ModelSink sink;
    RealClock clock;
    GatedWire wire;
    TurnLock lock;
    std::unique_ptr<DataLinkEngine> srv, prog;

    explicit TwoEngines(Turn road, DlSharedWriteTurn* shared = nullptr) : lock(pool, road, shared) {
        DlContext ctx = poolContext(pool, &wire.drv, &sink, &clock);
        ctx.lock = &lock;
        DlConfig server;  // the channel server's engine sets the shared state up
        server.polled = false;
        server.creation = true;
        server.initSync = false;
        server.openLogs = false;
        server.dataTimeoutMs = 5000;
        srv = std::make_unique<DataLinkEngine>(ctx, server);
        DlConfig program = server;  // a program's engine over the same state
        program.creation = false;
        prog = std::make_unique<DataLinkEngine>(ctx, program);
        sink.engine = prog.get();
        sink.pool = &pool;
    }
    bool start() {
        if (srv->start() != 0) return false;
        srv->AllocTxQueue(6, 60, nullptr);
        return true;
    }
    // A data packet of 40 bytes tagged tag, queued on channel 6.
    bool queue(u32 tag) {
        const u32 off = pool.take();
        if (off == 0) return false;
        s_packet* p = prog->packet(off);
        const std::vector<u8> payload = payloadOf(40, tag);
        framePutU16(p->data + 7, static_cast<u16>(payload.size() + 4));
        p->data[9] = 6;
        p->data[10] = 1;
        std::memcpy(p->data + 11, payload.data(), payload.size());
        return prog->QueueTxPacket(6, off) == 0;
    }
    ~TwoEngines() { srv->TerminateDataLink(); }
};

// Who builds the later frame while the first one's write is held up, and
// over which road: a thread of the same engine (a program's other thread) or
// the steps of another engine over the same state (as another process's
// would); with an outbox it leaves its frame there and goes on, without one
// it waits for the turn.
struct LaterBuilder {
    const char* name;
    bool sameEngine;
    Turn road;
    bool waits;
};

class DataLinkWriteOrder : public ::testing::TestWithParam<LaterBuilder> {};

TEST_P(DataLinkWriteOrder, AFrameBuiltLaterNeverOvertakesOneWhoseWriteIsHeldUp) {
    const LaterBuilder& c = GetParam();
    TwoEngines e(c.road);
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(e.queue(0));
    std::thread first([&] { e.prog->SendHere(); });  // frames seq 0, then its write is held up
    while (!e.wire.firstInside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        if (!e.queue(1)) ADD_FAILURE() << "no packet queued";
        if (c.sameEngine) e.prog->SendHere();  // frames seq 1 meanwhile
        else e.srv->StepHere();
        secondDone = true;
    });
    if (c.waits) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(secondDone.load()) << "without an outbox the later builder waits for the turn";
    } else {
        for (int k = 0; k < 2000 && !secondDone.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(secondDone.load()) << "the later builder waited for the writer";
        EXPECT_EQ(0u, e.wire.wire().size()) << "the later frame went out while the earlier one was held up";
    }
    e.wire.letGo();
    first.join();
    second.join();
    const std::vector<u8> seqs = e.wire.wire();
    ASSERT_EQ(2u, seqs.size());
    EXPECT_EQ(0, seqs[0]) << "a frame built later went out ahead of one held up in its write";
    EXPECT_EQ(1, seqs[1]);
    DlWriteRing* ring = e.lock.writeRing();
    if (ring != nullptr) {
        EXPECT_TRUE(ring->empty()) << "frames left in the outbox";
    }
}

INSTANTIATE_TEST_SUITE_P(Builders, DataLinkWriteOrder,
                         ::testing::Values(LaterBuilder{"sameEngine", true, Turn::outbox, false},
                                           LaterBuilder{"otherEngine", false, Turn::outbox, false},
                                           LaterBuilder{"sameEngineTurnOnly", true, Turn::turnOnly, true},
                                           LaterBuilder{"otherEngineTurnOnly", false, Turn::turnOnly, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// The turn is held by another process (nxplatpeer) that dies holding it: the
// frames built meanwhile wait in the shared outbox, with no wait for their
// builders, and the next writer (another engine) takes the abandoned turn
// and writes them, in order, before its own.
TEST(DataLinkWriteTurn, FramesLeftToAWriterThatDiedGoOutFirstWithTheNextWriter) {
    nxtest::ScopedNxEnv env{"wt"};
    ASSERT_EQ(0u, Win::nsAttach());
    {
        DlSharedWriteTurn turn;
        ASSERT_TRUE(turn.open());
        ASSERT_NE(nullptr, turn.ring());
        peer::Peer holder({"hold-mutex", "DataLinkWriteTurn", "turnheld"});
        ASSERT_EQ(0u, holder.startError());
        ASSERT_TRUE(peer::waitReady(env.root(), "turnheld"));
        {
            TwoEngines e(Turn::shared, &turn);
            e.wire.letGo();
            ASSERT_TRUE(e.start());
            DlWriteRing* ring = turn.ring();
            // Counts about to wrap, at the ring's last slot: the two frames
            // left there cross both ends.
            ring->appended = ring->written = 0xFFFFFFFFu;
            const u32 before = 0;
            for (u32 tag = 0; tag < 2; ++tag) {
                ASSERT_TRUE(e.queue(tag));
                const u32 t0 = Win::tickCount();
                e.prog->SendHere();
                EXPECT_LT(Win::tickCount() - t0, 1000u) << "a builder waited for the turn's holder";
            }
            EXPECT_EQ(0u, e.wire.wire().size()) << "a frame went out past the turn";
            EXPECT_EQ(before + 2, ring->appendedCount() - ring->writtenCount());
            holder.kill();
            ASSERT_TRUE(e.queue(2));
            e.srv->StepHere();
            const std::vector<u8> seqs = e.wire.wire();
            EXPECT_EQ((std::vector<u8>{0, 1, 2}), seqs) << "frames of the outbox lost or out of order";
            EXPECT_TRUE(ring->empty());
            EXPECT_TRUE(turn.tryLock()) << "the turn was not given back";
            turn.unlock();
        }
        turn.close();
    }
    Win::nsDetach();
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
}

// Counts of the shared outbox that no writer left (a section written over):
// the next writer drops what they cannot account for, writes its own frame
// and leaves the outbox empty, never writing slots as frames twice over.
struct BadCounts {
    const char* name;
    u32 appended, written;
};

class DataLinkWriteRingCounts : public ::testing::TestWithParam<BadCounts> {};

TEST_P(DataLinkWriteRingCounts, AreDroppedAndTheLinkGoesOn) {
    TwoEngines e(Turn::outbox);
    e.wire.letGo();
    ASSERT_TRUE(e.start());
    DlWriteRing* ring = e.lock.writeRing();
    ring->appended = GetParam().appended;
    ring->written = GetParam().written;
    ASSERT_TRUE(e.queue(0));
    e.prog->SendHere();
    EXPECT_EQ((std::vector<u8>{0}), e.wire.wire());
    EXPECT_TRUE(ring->empty());
    ASSERT_TRUE(e.queue(1));  // and the outbox works again
    e.prog->SendHere();
    EXPECT_EQ((std::vector<u8>{0, 1}), e.wire.wire());
}

INSTANTIATE_TEST_SUITE_P(Counts, DataLinkWriteRingCounts,
                         ::testing::Values(BadCounts{"aheadByMoreThanTheRing", 1000, 0},
                                           BadCounts{"writtenPastAppended", 5, 9},
                                           BadCounts{"farApart", 0x80000000u, 7}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
