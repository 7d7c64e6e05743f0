// The CN stand-in's link: the project's data-link engine over a UDP transport
// of its own, on a private packet pool, and the CN's side of the channels:
// every channel it serves listens, answers ch_open with ch_op_ack, ch_close
// with ch_cl_ack, ch_settmo with ch_ack, and hands ch_data to its service.
// After a link reset every channel listens again. The CN never starts a
// synchronisation at boot; it answers the library's. When the PC side stops
// answering (its oldest frame's time-outs go unanswered as long as the
// library waits before it resynchronises), the link is down: the CN drops
// its frames, resets its side and keeps silent until the next sync.
//
// How the CN's engine is paced (built for speed; the library keeps its
// server thread): over UDP the transport's receiver thread runs the engine's
// steps itself as soon as it has queued the frames one receive took, until
// nothing is left to do, so a request is answered in the thread that
// received it, with no hand-over to another thread (over a serial line the
// receiver wakes the timer thread instead). A timer thread sleeps on the
// transport's wake-up until the earliest deadline (delayed acks, retransmissions, the sync) or a wake-up
// (a resynchronisation asked by a control command) and steps then. Both run
// steps under the engine's lock (the engine runs in its locked mode), so
// steps never overlap. Packets queued inside a step wake nobody: the thread
// that steps goes on until the engine has nothing left; a receiver that
// started a timer earlier than the timer thread's wait wakes it.
//
// Callers: cnsim.cpp (start, control commands), the engine's steps (deliver,
// once per packet), the transport's receiver thread (the fault hook and the
// steps, once per datagram), the timer thread.
// Never: keep a packet it was handed without queueing or releasing it; wait
// inside a step (the engine's DevCtrl never waits here).
#include "cnsim.h"
#include "cnsim_lpt.h"

#include "ChanInternal.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace cnsim {

namespace {

const char* const kCommandNames[] = {"ch_null", "ch_data", "ch_open", "ch_close", "ch_ack",
                                     "ch_nack", "ch_wt_rst", "ch_op_ack", "ch_cl_ack", "ch_settmo"};

const char* commandName(u8 c) { return c < 10 ? kCommandNames[c] : "?"; }

// The channels whose opens the CN answers: the default channels (remote
// services 0, file system 1, flash 5), the sync channels 41-59 and every
// channel of a service.
bool servesChannel(u32 ch) {
    return ch == 0 || ch == 1 || ch == 5 || (ch >= 41 && ch <= 59) || serviceFor(ch) != nullptr;
}

enum class ChanState : u8 { kListening, kOpen };

class SteadyClock final : public DlClock {
public:
    u32 now() override { return Win::tickCount(); }
};

class CnImpl;

// Set while this thread runs steps: a wake-up asked from inside a step is not
// needed, the thread goes on stepping until nothing is left.
thread_local bool tDraining = false;
constexpr u32 kMaxDrainSteps = 4096;
constexpr u32 kTimerComputing = 0;  // the timer thread is about to choose its wait

class CnSink final : public DlChannelSink {
public:
    explicit CnSink(CnImpl& cn) : cn_(cn) {}
    u32 deliver(u8* handle, u32 tick) override;
    bool takeTxCredit(u32) override { return true; }
    void giveTxCredit(u32) override {}
    void setLiveTimeout(u32, u32) override {}
    void setChannelsError(i32 ch, u32 error) override;
    void setComErrorCode(u32) override {}

private:
    CnImpl& cn_;
};

class CnImpl final : public Cn {
public:
    explicit CnImpl(const Options& o) : opt_(o), sink_(*this), rng_(o.seed) {
        faults.connNak.store(o.connNak);
        net_.config.localPort = o.localPort;
        net_.config.remotePort = o.peerPort;
        net_.config.remoteHost = o.peerHost;
        // The CN is a machine of its own: here its stand-in runs at the
        // priority of any program, so it takes no processor ahead of the
        // peers the benchmarks' references talk to.
        net_.config.receiverPriority = 0;
        net_.hooks.owner = this;
        net_.hooks.deliver = [](void* self, const u8* frame, u32 n) {
            static_cast<CnImpl*>(self)->engine_->QueueRxFrames(frame, n);
        };
        // Asked only by the transports' DevCtrl, the timer thread's wait.
        net_.hooks.lowestTimeout = [](void* self) { return static_cast<CnImpl*>(self)->timerWaitMs(); };
        net_.hooks.onDatagram = [](void* self, const u8* d, u32 n) {
            return static_cast<CnImpl*>(self)->onDatagram(d, n);
        };
        net_.hooks.frameQueued = [](void* self) { static_cast<CnImpl*>(self)->frameQueued(); };
        transport_ = makeNetDriver(&net_);
        if (!o.ptyLink.empty()) {
            TransportHooks h;
            h.owner = this;
            h.deliver = net_.hooks.deliver;
            h.lowestTimeout = net_.hooks.lowestTimeout;
            // Over the serial line the receiver only wakes the timer thread,
            // which steps: a write that stalls reopens the port and so joins
            // the receiver, which must not be the thread writing.
            serial_ = SerialLink::create(o.ptyLink, h, o.baudRate, &serialError_);
            if (serial_) transport_ = *serial_->driver();
        }
        if (o.boardLink) {
            board_ = BoardLink::create(net_.hooks, &boardError_);
            if (board_) transport_ = *board_->driver();
        }
        if (o.lptLink) {
            lpt_ = LptLink::create(net_.hooks, &lptError_);
            if (lpt_) transport_ = *lpt_->driver();
        }
        driver_ = pacedDriver();
        if (!o.transcriptPath.empty()) transcript_ = std::fopen(o.transcriptPath.c_str(), "w");
        for (auto& s : state_) s = ChanState::kListening;
    }

    ~CnImpl() override {
        stop();
        if (transcript_) std::fclose(transcript_);
    }

    u32 start() {
        if (!opt_.ptyLink.empty() && !serial_) return kErrOpenDatalinkChannelError;
        if (opt_.boardLink && !board_) return boardError_ ? boardError_ : kErrOpenDatalinkChannelError;
        if (opt_.lptLink && !lpt_) return lptError_ ? lptError_ : kErrOpenDatalinkChannelError;
        DlContext ctx;
        ctx.base = pool_.base();
        ctx.driver = &driver_;
        ctx.pool = &pool_;
        ctx.sink = &sink_;
        ctx.lock = &pool_;
        ctx.clock = &clock_;
        DlConfig cfg;
        cfg.polled = true;       // every step under the lock: two threads step
        cfg.ackTimeoutMs = 25;   // the delayed ack of a threaded transport
        cfg.creation = true;
        cfg.version = opt_.version;
        cfg.initSync = false;  // the CN never starts a synchronisation at boot
        // A PC side gone silent: the link is down, its frames are dropped and
        // the CN waits for the next sync instead of resending for ever.
        cfg.linkDownOnSilence = true;
        cfg.openLogs = false;
        cfg.waitEndSyncMs = 0;
        cfg.dataTimeoutMs = opt_.dataTimeoutMs;
        engine_ = std::make_unique<DataLinkEngine>(ctx, cfg);
        u32 e = engine_->start();
        if (e == 0) {
            try {
                timerStop_.store(false);
                timer_ = std::thread([this] { timerLoop(); });
            } catch (...) {
                e = kErrInstallLptserverError;
            }
        }
        if (e == 0) started_ = true;
        return e;
    }

    u16 boundPort() override { return net_.boundPort(); }

    void resync() override { engine_->ForceSync(true, false, opt_.version); }

    bool sendStray(u8 kind, u8 version) override {
        if (serial_ || board_ || lpt_) return false;
        if (version == 0xFF) {
            std::lock_guard<DlLocalPool> g(pool_);
            version = engine_->info().DataLinkVersion;
        }
        TS_FRAME f{};
        const u32 size = frameHeaderBytes(version);
        frameSetWord(f.Bytes, size, version, kind);
        frameSetSeq(f.Bytes, 0);
        frameSetAck(f.Bytes, 127);
        if (version != 1) frameSetInst(f.Bytes, 0);
        sealFrame(&f);
        return net_.sendRaw(f.Bytes, size) == 0;
    }

    std::string stats() override {
        // A copy under the engine's lock: steps change the counters meanwhile.
        TS_DATALINK_STATS s;
        u32 version, freePackets;
        {
            std::lock_guard<DlLocalPool> g(pool_);
            s = engine_->info().Stats;
            version = engine_->info().DataLinkVersion;
            freePackets = pool_.freeCount();
        }
        char line[512];
        std::snprintf(line, sizeof line,
                      "opens %u closes %u requests %u replies %u naks %u resets %u dropped %u "
                      "refused %u reply_failures %u frames_in %u frames_out %u version %u "
                      "data_sent %d retransmitted %d timeouts %d free_packets %u held %u",
                      counters.opens.load(), counters.closes.load(), counters.requests.load(),
                      counters.replies.load(), counters.naks.load(), counters.resets.load(),
                      counters.dropped.load(), counters.refused.load(), counters.replyFailures.load(),
                      board_ ? board_->counters.accepted.load()
                      : serial_ ? serial_->counters().framesQueued.load() : net_.counters.accepted.load(),
                      board_ ? board_->counters.sent.load()
                      : serial_ ? serial_->counters().framesSent.load() : net_.counters.sent.load(),
                      version, s.DataSent, s.DataRetransmitted, s.Timeouts, freePackets,
                      counters.held.load());
        return line;
    }

    void stop() override {
        if (!started_) return;
        started_ = false;
        timerStop_.store(true);
        transport_.DevResume(&transport_);
        if (timer_.joinable()) timer_.join();
        engine_->TerminateDataLink();  // closes the transport: the receiver ends
    }

    // The CN's side of one channel packet (engine's server thread).
    u32 deliver(u8* h, u32) {
        const u32 ch = packetPort(h);
        const u8 cmd = packetCommand(h);
        const u32 len = payloadLength(h);
        const u32 off = engine_->offsetOfHandle(h);
        if (!roomForAnswer(ch, cmd)) {
            counters.held.fetch_add(1);
            return kDlDeliverHeld;
        }
        note("rx", ch, cmd, len);
        switch (cmd) {
        case ch_open:
            if (ch < kNumChannels && servesChannel(ch)) {
                // The instance carries the channel's replies: give it a ring.
                engine_->AllocTxQueue(ch, kDlMaxTxQueue, nullptr);
                state_[ch] = ChanState::kOpen;
                counters.opens.fetch_add(1);
                return reply(off, h, ch, ch_op_ack, 0);
            }
            return reply(off, h, ch, ch_nack, 0);
        case ch_close:
            if (ch < kNumChannels && state_[ch] == ChanState::kOpen) {
                state_[ch] = ChanState::kListening;
                counters.closes.fetch_add(1);
                return reply(off, h, ch, ch_cl_ack, 0);
            }
            return reply(off, h, ch, ch_nack, 0);
        case ch_settmo:
            return reply(off, h, ch, ch < kNumChannels && state_[ch] == ChanState::kOpen ? ch_ack : ch_nack, 0);
        case ch_data: {
            counters.requests.fetch_add(1);
            const Service* s = serviceFor(ch);
            if (ch >= kNumChannels || state_[ch] != ChanState::kOpen || s == nullptr ||
                faults.nakData.load()) {
                counters.naks.fetch_add(1);
                return reply(off, h, ch, ch_nack, 0);
            }
            Request r{ch, h, len, engine_->info().MaxDataSize};
            const u32 n = s->serve(r);
            if (n == kDropReply) {
                counters.dropped.fetch_add(1);
                note("drop", ch, cmd, len);
                pool_.release(off);
                return 0;
            }
            if (n == kNoReply) {
                counters.naks.fetch_add(1);
                return reply(off, h, ch, ch_nack, 0);
            }
            counters.replies.fetch_add(1);
            return reply(off, h, ch, ch_data, n);
        }
        default:
            pool_.release(off);  // acks and naks of the client need no answer
            return 0;
        }
    }

    void linkReset() {
        counters.resets.fetch_add(1);
        for (auto& s : state_) s = ChanState::kListening;
        note("reset", 0, 0, 0);
    }

private:
    // The engine's record: the transport's slots, but a DevCtrl that never
    // waits (frames are queued by the receiver) and a DevResume that wakes the
    // timer thread only when asked from outside a step.
    static Driver& inner(Driver* self) { return static_cast<CnImpl*>(self->Ctx)->transport_; }
    Driver pacedDriver() {
        Driver d = transport_;
        d.Ctx = this;
        d.DevInit = [](Driver* self) { Driver& t = inner(self); return t.DevInit ? t.DevInit(&t) : 0u; };
        d.DevReset = [](Driver* self) { Driver& t = inner(self); return t.DevReset ? t.DevReset(&t) : 0u; };
        d.DevOpen = [](Driver* self) { Driver& t = inner(self); return t.DevOpen ? t.DevOpen(&t) : 0u; };
        d.DevClose = [](Driver* self) { Driver& t = inner(self); return t.DevClose ? t.DevClose(&t) : 0u; };
        d.DevCtrl = [](Driver*, i32* pbCheckTimeout) {
            if (pbCheckTimeout) *pbCheckTimeout = 1;
            return 0u;
        };
        d.DevResume = [](Driver* self) {
            if (tDraining) return 1u;
            Driver& t = inner(self);
            return t.DevResume ? t.DevResume(&t) : 1u;
        };
        d.DevRead = [](Driver* self, TS_FRAME* f, u32* n) {
            Driver& t = inner(self);
            return t.DevRead ? t.DevRead(&t, f, n) : 0u;
        };
        d.DevWrite = [](Driver* self, const TS_FRAME* f, u32* n) {
            Driver& t = inner(self);
            return t.DevWrite ? t.DevWrite(&t, f, n) : 0u;
        };
        d.DevWriteMany = transport_.DevWriteMany == nullptr
                             ? nullptr
                             : +[](Driver* self, const TS_FRAME* const* f, u32 n, u32* written) {
                                   Driver& t = inner(self);
                                   return t.DevWriteMany(&t, f, n, written);
                               };
        return d;
    }

    // Steps until the engine has nothing left to do now (at least one). The
    // frames they build go out together after the steps (one batch write
    // for the answers to the frames one receive took); one thread drains
    // at a time, so frames leave in the order they were built.
    void drain() {
        if (tDraining) {
            drainSteps();
            return;
        }
        std::lock_guard<std::mutex> g(drainM_);
        tDraining = true;
        engine_->BatchWrites([](void* self) { static_cast<CnImpl*>(self)->drainSteps(); }, this);
        tDraining = false;
    }
    void drainSteps() {
        engine_->DataLink();
        for (u32 k = 0; k < kMaxDrainSteps && engine_->LowestTimeout() == 0; ++k) engine_->DataLink();
    }

    // The receiver thread, after each queued frame.
    void frameQueued() {
        drain();
        // A deadline earlier than the timer thread's wait (or a wait being
        // chosen right now, or none at all) wakes it, so it sleeps again
        // until the new one.
        const u32 left = engine_->LowestTimeout();
        if (left == Win::kInfinite) return;
        const u32 due = Win::tickCount() + left;
        const u32 waitUntil = timerDue_.load();
        if (waitUntil == kTimerComputing || timerIdle_.load() || static_cast<i32>(due - waitUntil) < 0)
            transport_.DevResume(&transport_);
    }

    // Sleeps in the transport's own DevCtrl (its wake-up semaphore, up to the
    // earliest deadline; it also reopens a broken socket), then steps.
    //
    // The wait is the one published in timerDue_ (and timerIdle_), which
    // DevCtrl asks for (timerWaitMs), never a deadline looked up again when
    // the wait begins: a receiver decides from the published one whether to
    // wake this thread (frameQueued). A deadline looked up later could have
    // gone meanwhile (the frame acknowledged), leaving a wait without end,
    // while a receiver that then started a new one (the next answer's
    // retransmission timer) found it later than the published wait and left
    // this thread asleep: the answer, once lost, would never be sent again.
    // A late look at the published wait only shortens it.
    void timerLoop() {
        while (!timerStop_.load()) {
            timerDue_.store(kTimerComputing);
            const u32 left = engine_->LowestTimeout();
            timerIdle_.store(left == Win::kInfinite);
            u32 due = left == Win::kInfinite ? Win::tickCount() + 0x7FFFFFFFu : Win::tickCount() + left;
            if (due == kTimerComputing) due = 1;
            timerDue_.store(due);
            if (const u32 lag = faults.timerLagMs.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(lag));
            i32 check = 1;
            if (transport_.DevCtrl) transport_.DevCtrl(&transport_, &check);
            else Win::sleepMs(left < 20 ? left : 20);
            if (timerStop_.load()) break;
            drain();
        }
    }

    // The timer thread's wait as it published it: what is left of it, 0 while
    // it is being chosen, no limit when there is no deadline.
    u32 timerWaitMs() const {
        const u32 due = timerDue_.load();
        if (due == kTimerComputing) return 0;
        if (timerIdle_.load()) return Win::kInfinite;
        const i32 left = static_cast<i32>(due - Win::tickCount());
        return left > 0 ? static_cast<u32>(left) : 0;
    }

    // Whether the answer to a packet of this command can be queued now. A
    // request is never taken (and so never acknowledged) while its answer
    // could not be sent: with the channel's transmit ring full it stays with
    // the engine, which offers it again once the ring has framed a packet.
    // An instance without a ring (a channel never opened) gets one, so its
    // ch_nack goes out too.
    bool roomForAnswer(u32 ch, u8 cmd) {
        if (cmd != ch_open && cmd != ch_close && cmd != ch_settmo && cmd != ch_data) return true;
        const u32 inst = ch < kNumChannels ? ch : 0;
        bool sized = false;
        if (engine_->TxRoom(inst, &sized) > 0) return true;
        if (sized) return cmd == ch_open && ch < kNumChannels && servesChannel(ch);  // open sizes it anew
        engine_->AllocTxQueue(inst, kDlMaxTxQueue, nullptr);
        return true;
    }

    u32 reply(u32 off, u8* h, u32 ch, u8 cmd, u32 len) {
        putU16(h - 4, static_cast<u16>(len + 4));
        packetPort(h) = static_cast<u8>(ch);
        packetCommand(h) = cmd;
        note("tx", ch, cmd, len);
        if (engine_->QueueTxPacket(ch < kNumChannels ? ch : 0, off) != 0)
            counters.replyFailures.fetch_add(1);
        return 0;
    }

    bool onDatagram(const u8* d, u32 n) {
        if (faults.connNak.load()) {
            sendConnNak(frameVer(d));
            counters.refused.fetch_add(1);
            return false;
        }
        u32 k = faults.dropNext.load();
        while (k > 0 && !faults.dropNext.compare_exchange_weak(k, k - 1)) {
        }
        if (k > 0) {
            counters.dropped.fetch_add(1);
            return false;
        }
        const u32 pct = faults.dropPercent.load();
        if (pct > 0) {
            std::lock_guard<std::mutex> g(rngMutex_);
            if (rng_() % 100 < pct) {
                counters.dropped.fetch_add(1);
                return false;
            }
        }
        if (u32 ms = faults.delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        (void)n;
        return true;
    }

    void sendConnNak(u8 peerVersion) {
        TS_FRAME f{};
        const u8 ver = peerVersion <= 7 ? peerVersion : opt_.version;
        const u32 size = frameHeaderBytes(ver);
        frameSetWord(f.Bytes, size, ver, fk_conn_nak);
        sealFrame(&f);
        net_.sendRaw(f.Bytes, size);
    }

    void note(const char* dir, u32 ch, u8 cmd, u32 len) {
        if (!transcript_) return;
        std::lock_guard<std::mutex> g(transcriptMutex_);
        std::fprintf(transcript_, "T=%u %s ch=%u %s len=%u\n", Win::tickCount(), dir, ch,
                     commandName(cmd), len);
        std::fflush(transcript_);
    }

    Options opt_;
    DlLocalPool pool_;
    CnSink sink_;
    SteadyClock clock_;
    NetTransport net_;
    std::unique_ptr<SerialLink> serial_;
    std::unique_ptr<BoardLink> board_;
    u32 boardError_ = 0;
    std::unique_ptr<LptLink> lpt_;
    u32 lptError_ = 0;
    u32 serialError_ = 0;
    Driver transport_{};  // the transport's own record
    Driver driver_{};     // the engine's record over it (pacedDriver)
    std::unique_ptr<DataLinkEngine> engine_;
    std::thread timer_;
    std::atomic<bool> timerStop_{false};
    std::atomic<u32> timerDue_{kTimerComputing};  // tick the timer thread waits until
    std::atomic<bool> timerIdle_{false};          // with it: there is no deadline, it waits for a wake-up
    ChanState state_[kNumChannels];
    bool started_ = false;
    std::FILE* transcript_ = nullptr;
    std::mutex transcriptMutex_;
    std::mutex drainM_;  // the thread that drains (receiver or timer)
    std::mutex rngMutex_;
    std::mt19937 rng_;
};

u32 CnSink::deliver(u8* handle, u32 tick) { return cn_.deliver(handle, tick); }

void CnSink::setChannelsError(i32 ch, u32 error) {
    if (ch == -1 && error == 3) cn_.linkReset();
}

}  // namespace

std::unique_ptr<Cn> makeCn(const Options& o, u32* error) {
    auto cn = std::make_unique<CnImpl>(o);
    *error = cn->start();
    if (*error != 0) return nullptr;
    return cn;
}

}  // namespace cnsim
