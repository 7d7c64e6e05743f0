// Two data-link engines in one process, joined by an in-memory pipe that
// loses, repeats, reorders and corrupts frames from a seeded generator, with a
// manual clock. Side A plays the PC, side B the CN (B never starts a
// synchronisation). Each side has a private pool and a model sink that
// records what the channel layer would receive.
#pragma once

#include "DataLink.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

namespace dltest {

struct ManualClock final : DlClock {
    std::atomic<u32> t{100000};
    u32 now() override { return t.load(); }
};

struct RealClock final : DlClock {
    u32 now() override {
        using namespace std::chrono;
        return static_cast<u32>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
};

struct Faults {
    double loss = 0, dup = 0, reorder = 0, corrupt = 0;
};

// One direction of the link.
class Pipe {
public:
    explicit Pipe(u32 seed = 1) : rng_(seed) {}
    Faults faults;
    // Frames for which dropIf answers true are lost (scripted losses).
    std::function<bool(const u8* frame)> dropIf;
    u32 written = 0;
    // Frames become readable delayMs after they were written (by clock).
    DlClock* clock = nullptr;
    u32 delayMs = 0;

    void push(const u8* f, u32 n) {
        std::lock_guard<std::mutex> g(m_);
        ++written;
        if (dropIf && dropIf(f)) return;
        if (chance(faults.loss)) return;
        Item v{std::vector<u8>(f, f + n), dueTime()};
        if (chance(faults.corrupt)) v.bytes[pick(n)] ^= static_cast<u8>(1u << pick(8));
        const int copies = chance(faults.dup) ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            if (!q_.empty() && chance(faults.reorder)) {
                const u32 depth = q_.size() < 4 ? static_cast<u32>(q_.size()) : 4u;
                q_.insert(q_.end() - static_cast<long>(1 + pick(depth)), v);
            } else
                q_.push_back(v);
        }
        cv_.notify_all();
    }
    bool pop(u8* out, u32* n) {
        std::lock_guard<std::mutex> g(m_);
        if (!readyLocked()) return false;
        std::vector<u8>& v = q_.front().bytes;
        std::memcpy(out, v.data(), v.size());
        *n = static_cast<u32>(v.size());
        q_.pop_front();
        return true;
    }
    // Puts raw bytes in as they are (no faults).
    void inject(const std::vector<u8>& v) {
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(Item{v, dueTime()});
        cv_.notify_all();
    }
    // Nothing readable now.
    bool empty() {
        std::lock_guard<std::mutex> g(m_);
        return !readyLocked();
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m_);
        return q_.size();
    }
    // Waits until a frame is queued or the time runs out (threaded transports).
    bool waitFor(u32 ms, const std::atomic<u32>& wakes, u32 seenWakes) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms),
                            [&] { return !q_.empty() || wakes.load() != seenWakes; });
    }
    void notify() {
        std::lock_guard<std::mutex> g(m_);
        cv_.notify_all();
    }
    std::vector<std::vector<u8>> frames() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::vector<u8>> r;
        for (auto& i : q_) r.push_back(i.bytes);
        return r;
    }

private:
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    u32 pick(u32 n) { return n == 0 ? 0 : std::uniform_int_distribution<u32>(0, n - 1)(rng_); }
    std::mutex m_;
    std::condition_variable cv_;
    struct Item {
        std::vector<u8> bytes;
        u32 due;
    };
    u32 dueTime() const { return clock ? clock->now() + delayMs : 0; }
    bool readyLocked() const {
        return !q_.empty() && (clock == nullptr || static_cast<i32>(clock->now() - q_.front().due) >= 0);
    }
    std::deque<Item> q_;
    std::mt19937 rng_;
};

// What a channel layer would see.
class ModelSink final : public DlChannelSink {
public:
    DataLinkEngine* engine = nullptr;
    DlPool* pool = nullptr;
    i32 credit[kNumChannels];
    std::vector<std::vector<u8>> got[kNumChannels];  // payloads by port
    std::function<bool(u32 port)> refuse;            // true: refuse this delivery
    std::function<bool(u32 port)> hold;              // true: leave it with the engine
    u32 refused = 0, held = 0;
    std::vector<std::pair<i32, u32>> errors;
    u32 comError = 0;
    std::mutex m;

    ModelSink() {
        for (auto& c : credit) c = 60;
    }
    u32 deliver(u8* h, u32) override {
        const u32 port = h[-2];
        const u32 off = engine->offsetOfHandle(h);
        bool refusedNow;
        {
            std::lock_guard<std::mutex> g(m);
            if (hold && hold(port)) {
                ++held;
                return kDlDeliverHeld;
            }
            refusedNow = refuse && refuse(port);
            if (refusedNow) {
                ++refused;
            } else {
                const u32 len = frameGetU16(h - 4);
                got[port].emplace_back(h, h + (len - 4));
            }
        }
        pool->release(off);  // outside m: the engine may hold the pool's lock around setChannelsError
        return refusedNow ? 1 : 0;
    }
    bool takeTxCredit(u32 ch) override {
        std::lock_guard<std::mutex> g(m);
        if (credit[ch] <= 0) return false;
        --credit[ch];
        return true;
    }
    void giveTxCredit(u32 ch) override {
        std::lock_guard<std::mutex> g(m);
        ++credit[ch];
    }
    void setLiveTimeout(u32, u32) override {}
    void setChannelsError(i32 ch, u32 e) override {
        std::lock_guard<std::mutex> g(m);
        errors.emplace_back(ch, e);
    }
    void setComErrorCode(u32 c) override { comError = c; }
};

// A transport over two pipes. Polled: DevCtrl answers whether a frame waits.
// Threaded: DevCtrl waits for a frame or a wake-up up to LowestTimeout and the
// frames are handed to the engine by DevCtrl itself before it returns
// (standing in for a receiver thread).
struct PipeEnd {
    Driver drv{};
    Pipe* in = nullptr;
    Pipe* out = nullptr;
    bool threaded = false;
    DataLinkEngine* engine = nullptr;
    std::atomic<u32> wakes{0};
    std::atomic<u32> insideCtrl{0};
    std::atomic<bool> closedWhileInside{false};
    std::atomic<u32> closes{0};
    u32 failWriteAt = 0;  // the n-th write fails (0: none)
    u32 writes = 0;

    static PipeEnd* of(Driver* d) { return static_cast<PipeEnd*>(d->Ctx); }
    static u32 ctrl(Driver* d, i32* pb) {
        PipeEnd* e = of(d);
        if (!e->threaded) {
            *pb = 1;
            return e->in->empty() ? 0 : 1;
        }
        e->insideCtrl.fetch_add(1);
        const u32 seen = e->wakes.load();
        const u32 wait = e->engine->LowestTimeout();
        bool woken = e->in->waitFor(wait > 200 ? 200 : wait, e->wakes, seen);
        *pb = woken ? 0 : 1;
        // Handed over as a receiver thread hands them: each frame once.
        TS_FRAME f;
        for (u32 n = 0; e->in->pop(f.Bytes, &n);) e->engine->QueueRxFrames(f.Bytes, n);
        e->insideCtrl.fetch_sub(1);
        return 0;
    }
    static u32 read(Driver* d, TS_FRAME* f, u32* n) {
        *n = 0;
        return of(d)->in->pop(f->Bytes, n) ? 0 : 1;
    }
    static u32 write(Driver* d, const TS_FRAME* f, u32* n) {
        PipeEnd* e = of(d);
        ++e->writes;
        if (e->failWriteAt != 0 && e->writes == e->failWriteAt) return 1;
        *n = frameSize(f->Bytes);
        e->out->push(f->Bytes, *n);
        return 0;
    }
    static u32 resume(Driver* d) {
        PipeEnd* e = of(d);
        e->wakes.fetch_add(1);
        e->in->notify();
        return 1;
    }
    static u32 close(Driver* d) {
        PipeEnd* e = of(d);
        if (e->insideCtrl.load() != 0) e->closedWhileInside = true;
        e->closes.fetch_add(1);
        return 0;
    }
    PipeEnd(Pipe* i, Pipe* o, u32 limits, bool thr) : in(i), out(o), threaded(thr) {
        drv = makeDriver("PIPE", 0, 300, limits,
                         {.DevClose = close, .DevCtrl = ctrl, .DevResume = thr ? resume : nullptr, .DevRead = read,
                          .DevWrite = write},
                         this);
    }
};

// An engine's context over a pool of this process, whose lock it takes.
inline DlContext poolContext(DlLocalPool& pool, Driver* driver, DlChannelSink* sink, DlClock* clock) {
    DlContext ctx;
    ctx.base = pool.base();
    ctx.driver = driver;
    ctx.pool = &pool;
    ctx.sink = sink;
    ctx.lock = &pool;
    ctx.clock = clock;
    return ctx;
}

struct Side {
    DlLocalPool pool;
    ModelSink sink;
    PipeEnd end;
    std::unique_ptr<DataLinkEngine> eng;

    Side(DlClock& clock, Pipe* in, Pipe* out, DlConfig cfg, u32 limits = 995)
        : end(in, out, limits, !cfg.polled) {
        DlContext ctx = poolContext(pool, &end.drv, &sink, &clock);
        cfg.openLogs = cfg.openLogs && cfg.debugMask != 0;
        eng = std::make_unique<DataLinkEngine>(ctx, cfg);
        sink.engine = eng.get();
        sink.pool = &pool;
        end.engine = eng.get();
    }
    // Queues one data packet of the payload on the channel: the engine's code.
    u32 send(u32 ch, const std::vector<u8>& payload) {
        const u32 off = pool.take();
        if (off == 0) return 0xFFFFFFFFu;
        s_packet* p = eng->packet(off);
        framePutU16(p->data + 7, static_cast<u16>(payload.size() + 4));
        p->data[9] = static_cast<u8>(ch);
        p->data[10] = 1;
        if (!payload.empty()) std::memcpy(p->data + 11, payload.data(), payload.size());
        return eng->QueueTxPacket(ch, off);
    }
    TS_DATALINK_INFO& info() { return eng->info(); }
};

inline DlConfig cfgA(u8 version = 3) {
    DlConfig c;
    c.version = version;
    c.initSync = true;
    c.openLogs = false;
    return c;
}
inline DlConfig cfgB(u8 version = 3) {
    DlConfig c = cfgA(version);
    c.initSync = false;  // the CN never starts a synchronisation at boot
    return c;
}

// Two sides joined by two pipes.
struct Link {
    ManualClock clock;
    Pipe ab, ba;
    Side a, b;
    explicit Link(DlConfig ca = cfgA(), DlConfig cb = cfgB(), u32 seed = 1, u32 limits = 995)
        : ab(seed), ba(seed * 7919u + 1), a(clock, &ba, &ab, ca, limits), b(clock, &ab, &ba, cb, limits) {}
    void start() {
        a.eng->start();
        b.eng->start();
    }
    // One round: a step of each side, then the clock moves on by dtMs.
    void round(u32 dtMs = 1) {
        a.eng->DataLink();
        b.eng->DataLink();
        clock.t += dtMs;
    }
    void run(u32 rounds, u32 dtMs = 1) {
        for (u32 k = 0; k < rounds; ++k) round(dtMs);
    }
    bool synced() {
        return a.info().Synconized == 1 && a.info().SyncRequest == 0 && b.info().Synconized == 1 &&
               b.info().SyncRequest == 0;
    }
    // Listed instances on both sides (the channel layer does it when a channel opens).
    void listInstances(u32 first, u32 count, u32 ring = 60) {
        for (u32 c = first; c < first + count; ++c) {
            a.eng->AllocTxQueue(c, ring, nullptr);
            b.eng->AllocTxQueue(c, ring, nullptr);
        }
    }
};

inline std::vector<u8> payloadOf(u32 n, u32 tag) {
    std::vector<u8> v(n);
    for (u32 k = 0; k < n; ++k) v[k] = static_cast<u8>(tag * 31u + k * 7u);
    if (n >= 4) std::memcpy(v.data(), &tag, 4);
    return v;
}

}  // namespace dltest
