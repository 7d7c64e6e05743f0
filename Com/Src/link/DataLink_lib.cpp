// The process's data link: the engine bound to the shared state in s_ram, the
// shared packet pool, the channel layer, the global lock and the tick count;
// its start-up from the COM settings, its installation as the data-link seam,
// and the data-link exports.
//
// Callers: start-up (InitDataLink once per process, TerminateDataLink at
// exit_board), the CN-reset path (ForceSync), the transports' receiver
// threads (the hooks: one deliver per frame, LowestTimeout), the polled step
// (QueueRxFrames), user programs (the exports).
// Never: answer from a data link that is not installed in this process (the
// exports then answer 0, null or 995).
#include "ChanInternal.h"
#include "Edge.h"
#include "ComInternal.h"
#include "DataLink.h"
#include "PacketHolder.h"
#include "DevNet.h"
#include "QrEnv.h"

#include <memory>

namespace {

class LibPool final : public DlPool {
public:
    u32 take() override {
        u8* h = nullptr;
        if (accept_free_packet(&h, kHighPriority) != 0) return 0;
        s_packet* p = packetFromHandle(h);
        if (p == nullptr) return 0;
        markHandedOver(p);  // the link's, whichever process steps it
        return offsetOf(p);
    }
    void release(u32 off) override {
        if (s_packet* p = packetAt(off)) release_packet(handleOf(p));
    }
    u32 freeCount() override { return gProc.PRam ? gProc.PRam->n_packets : 0; }
};

class LibSink final : public DlChannelSink {
public:
    u32 deliver(u8* h, u32 tick) override {
        GlobalLock g;  // one take for the check and the hand-over (both nest in it)
        if (mustWaitForRoom(h)) return kDlDeliverHeld;
        const u32 port = packetPort(h);
        const i32 type = port < kNumChannels ? chanRec(port).ChannelType : kTypeFree;
        if (type == kTypeClient) return SendToClientChannel(h, tick);
        if (type == kTypeServer) return SendToServerChannel(h, tick);
        return SendToFreeChannel(h);
    }
    bool takeTxCredit(u32 ch) override {
        GlobalLock g;
        s_chan& c = chanRec(ch);
        if (c.nAvailableTxPacket <= 0) return false;
        --c.nAvailableTxPacket;
        return true;
    }
    void giveTxCredit(u32 ch) override {
        GlobalLock g;
        ++chanRec(ch).nAvailableTxPacket;
        if (tHeld_ > 0 && ch < 64) tOwed_ |= u64{1} << ch;
        else creditReturned(ch);
    }
    void holdWakes() override { ++tHeld_; }
    void releaseWakes() override {
        if (tHeld_ == 0 || --tHeld_ != 0) return;
        for (u64 owed = tOwed_; owed != 0; owed &= owed - 1) creditReturned(static_cast<u32>(__builtin_ctzll(owed)));
        tOwed_ = 0;
    }
    void setLiveTimeout(u32 ch, u32 tick) override { SetChannelLiveTimeout(ch, tick); }
    void setChannelsError(i32 ch, u32 error) override { SetChannelsError(ch, error); }
    // A refusal of the CN fails the channel server's start-up under way; one
    // that comes later (the session was set up) is no start-up's result, so
    // no later start-up takes it.
    static inline thread_local u32 tHeld_ = 0;  // holdWakes depth of this thread
    static inline thread_local u64 tOwed_ = 0;  // channels whose senders are owed a wake-up
    void setComErrorCode(u32 code) override {
        // Written under the lock, read without it by a start-up still waiting.
        GlobalLock g;
        if (gProc.PRam->bServerStartUp != 1) return;
        __atomic_store_n(&gProc.PRam->ComErrorCode, code, __ATOMIC_RELEASE);
    }
};

class LibLock final : public DlLock {
public:
    void lock() override { iodintr(); }
    void unlock() override { iorintr(0); }
    bool afterUnlock(void (*work)(void*), void* ctx) override { return workAfterGlobalLock(work, ctx); }
    // The write turn of every process on a threaded transport: frames built
    // under the global lock in one process and written after it must not be
    // overtaken by frames another process builds meanwhile. Over a polled
    // transport every write is made under the global lock: no turn (closed).
    void lockWrites() override {
        if (writes.isOpen()) writes.lock();
    }
    void unlockWrites() override {
        if (writes.isOpen()) writes.unlock();
    }
    bool tryLockWrites() override { return !writes.isOpen() || writes.tryLock(); }
    DlWriteRing* writeRing() override { return writes.ring(); }
    DlSharedWriteTurn writes;
};

class TickClock final : public DlClock {
public:
    u32 now() override { return Win::tickCount(); }
};

u32 settingMs(const char* key, i32 def) {
    const i32 v = ENVGetProfileInt("COM", key, def);
    return v < 0 ? static_cast<u32>(def) : static_cast<u32>(v);
}

// A version of the table (1 to 3); any other value offers the default.
u8 settingVersion() {
    const i32 v = ENVGetProfileInt("COM", "DATALINK_VERSION", 3);
    return static_cast<u8>(v < 1 || v > 3 ? 3 : v);
}

struct ProcDataLink {
    LibPool pool;
    LibSink sink;
    LibLock lock;
    TickClock clock;
    std::unique_ptr<DataLinkEngine> engine;  // owned; changed by start-up and shut-down only
    // What every other thread reads (the transports' receivers call back into
    // the link while start-up is still storing the engine).
    std::atomic<DataLinkEngine*> live{nullptr};
};

ProcDataLink& proc() {
    static ProcDataLink p;
    return p;
}

DataLinkEngine* live() { return proc().live.load(std::memory_order_acquire); }

}  // namespace

DataLinkEngine* processDataLink() { return live(); }

static void closeWriteTurn(ProcDataLink& p) { p.lock.writes.close(); }

namespace {
constexpr const char* kWriteTurnName = "DataLinkWriteTurn";
constexpr const char* kWriteRingName = "DataLinkWriteRing";
}  // namespace

bool DlSharedWriteTurn::open() {
    if (isOpen()) return true;
    Win::Handle m = Win::createMutex(kWriteTurnName, false);
    if (m == nullptr) return false;
    bool created = false;
    Win::Handle map = Win::createMapping(kWriteRingName, sizeof(DlWriteRing), &created);
    void* view = map != nullptr ? Win::mapView(map) : nullptr;
    if (view == nullptr && map != nullptr) {
        Win::closeHandle(map);
        map = nullptr;
    }
    ringMap_ = map;
    ring_.store(static_cast<DlWriteRing*>(view), std::memory_order_release);
    mutex_.store(m, std::memory_order_release);
    return true;
}

// No thread of this process uses the turn any more (the engine has stopped).
void DlSharedWriteTurn::close() {
    if (DlWriteRing* r = ring_.exchange(nullptr)) Win::unmapView(r);
    if (ringMap_ != nullptr) Win::closeHandle(ringMap_);
    ringMap_ = nullptr;
    if (Win::Handle m = mutex_.exchange(nullptr)) Win::closeHandle(m);
}

void DlSharedWriteTurn::lock() { Win::waitOne(mutex_.load(std::memory_order_acquire), Win::kInfinite); }
void DlSharedWriteTurn::unlock() { Win::releaseMutex(mutex_.load(std::memory_order_acquire)); }

// A mutex its holder's death left abandoned is taken all the same.
bool DlSharedWriteTurn::tryLock() {
    const u32 r = Win::waitOne(mutex_.load(std::memory_order_acquire), 0);
    return r == Win::kWaitObject0 || r == Win::kWaitAbandoned;
}

u32 InitDataLinkWith(Driver* driver, bool polled, u32 bCreationFlag) {
    if (driver == nullptr) return kErrInvalidRemoteChannel;
    if (gProc.PRam == nullptr) return kErrNotInizializedResource;
    ProcDataLink& p = proc();
    if (p.engine) TerminateDataLink();  // a transport already chosen is closed first
    DlContext ctx;
    ctx.base = reinterpret_cast<u8*>(gProc.PRam);
    ctx.driver = driver;
    ctx.pool = &p.pool;
    ctx.sink = &p.sink;
    ctx.lock = &p.lock;
    ctx.clock = &p.clock;
    // A waiting thread of a program other than the channel server reads its
    // reply off its copy of the server's socket.
    if (driver == &DriverNET && bCreationFlag == 0) ctx.ownReceive = &libraryNetTransport();
    DlConfig cfg;
    cfg.polled = polled;
    cfg.creation = bCreationFlag != 0;
    cfg.version = settingVersion();
    cfg.initSync = ENVGetProfileInt("COM", "INITSYNC", 1) != 0;
    cfg.dataTimeoutMs = settingMs("DATATIMEOUT", 0);
    cfg.syncTimeoutMs = settingMs("SYNCTIMEOUT", 0);
    cfg.ackTimeoutMs = settingMs("ACKTIMEOUT", 0);
    cfg.debugMask = static_cast<u32>(ENVGetProfileInt("COM", "DBG_INFO", 0));
    cfg.waitInitSyncMs = settingMs("WAITINITSYNC", 0);
    cfg.waitEndSyncMs = settingMs("WAITENDSYNC", 10);
    cfg.recoverPeerReset = true;
    if (!polled) p.lock.writes.open();
    auto engine = std::make_unique<DataLinkEngine>(ctx, cfg);
    u32 e = engine->start();
    if (e != 0) {
        closeWriteTurn(p);
        return e;
    }
    p.engine = std::move(engine);
    p.live.store(p.engine.get(), std::memory_order_release);
    setDataLinkSeam(p.engine.get());
    if (!cfg.creation) {
        ShareDataLinkTransport();
        return 0;
    }
    return p.engine->startServer();
}

void ShareDataLinkTransport() {
    DataLinkEngine* e = live();
    if (e != nullptr && !e->config().creation && e->context().driver == &DriverNET) libraryNetTransport().holdsCopy();
}

u32 InitDataLink(u32 iDriver, u32 bCreationFlag) {
    if (iDriver < 1 || iDriver >= kNumDrivers) return kErrInvalidRemoteChannel;
    Driver* d = pDriversCList[iDriver];
    if (iDriver == 9) {
        d->DevLimits = 512;
        d->DevTimeout = 300;
    }
    const u32 e = InitDataLinkWith(d, driverIsPolled(iDriver), bCreationFlag);
    return e;
}

void TerminateDataLink() {
    ProcDataLink& p = proc();
    if (!p.engine) return;
    setDataLinkSeam(nullptr);
    p.live.store(nullptr, std::memory_order_release);
    p.engine->TerminateDataLink();
    p.engine.reset();
    closeWriteTurn(p);
}

bool AwaitDataLinkReady(u32 timeoutMs) {
    DataLinkEngine* e = live();
    return e != nullptr && e->awaitReady(timeoutMs);
}

u32 ReleaseDataLink() { return 1; }

u32 DataLink() {
    DataLinkEngine* e = live();
    return e ? e->DataLink() : 1;
}

bool CanCallDataLink() {
    DataLinkEngine* e = live();
    return e && e->config().polled;
}

void ForceSync(u32 bSync, u32 bSetVer) {
    if (DataLinkEngine* e = live()) e->ForceSync(bSync != 0, bSetVer != 0, settingVersion());
}

void QueueRxFrames() {
    if (DataLinkEngine* e = live()) e->QueueRxFrames();
}

void QueueRxFrames(const u8* frame, u32 n) {
    if (DataLinkEngine* e = live()) e->QueueRxFrames(frame, n);
}

u32 LowestTimeout() {
    DataLinkEngine* e = live();
    return e ? e->LowestTimeout() : 0xFFFFFFFFu;
}

TransportHooks processDataLinkHooks() {
    TransportHooks h;
    h.deliver = [](void*, const u8* frame, u32 n) { QueueRxFrames(frame, n); };
    h.lowestTimeout = [](void*) { return LowestTimeout(); };
    return h;
}

TransportHooks processDataLinkStepHooks() {
    TransportHooks h = processDataLinkHooks();
    h.frameQueued = [](void*) {
        if (DataLinkEngine* e = live()) e->StepHere();
    };
    h.timedReceive = true;
    h.sendHere = [](void*) {
        DataLinkEngine* e = live();
        return e != nullptr && e->SendHere();
    };
    h.receivedHere = [](void*) {
        if (DataLinkEngine* e = live()) e->ReceiveHere();
    };
    h.earliestDeadline = [](void*) {
        DataLinkEngine* e = live();
        return e != nullptr ? e->EarliestDeadline() : 0u;
    };
    return h;
}

// ---- exports ----------------------------------------------------------------------------

NXAPI uint32_t GetMaxChannelDataSize(void) {
    return edgeValue(0, [&]() -> uint32_t {
        DataLinkEngine* e = live();
        return e ? e->maxDataSize() : kMaxPacketPayload;
    });
}

NXAPI uint32_t GetDataLinkReady(void) {
    return edgeValue(0, [&]() -> uint32_t {
        if (gProc.PrivateCOM_ComunicationChannel == 0) return 1;
        DataLinkEngine* e = live();
        return e && e->GetDataLinkReady() ? 1 : 0;
    });
}

NXAPI void EnablePrintDebugInfo(uint32_t dMask) {
    edgeVoid([&] {
        if (DataLinkEngine* e = live()) e->EnablePrintDebugInfo(dMask);
    });
}

NXAPI TS_DATALINK_INFO* GetDataLinkInfo(void) {
    return edgeValue(nullptr, [&]() -> TS_DATALINK_INFO* {
        DataLinkEngine* e = live();
        return e ? &e->info() : nullptr;
    });
}

NXAPI uint32_t GetTotalBytesSent(void) {
    return edgeValue(0, [&]() -> uint32_t {
        DataLinkEngine* e = live();
        return e ? e->info().Stats.TotalBytesSent : 0;
    });
}

NXAPI uint32_t GetTotalBytesReceived(void) {
    return edgeValue(0, [&]() -> uint32_t {
        DataLinkEngine* e = live();
        return e ? e->info().Stats.TotalBytesReceived : 0;
    });
}
