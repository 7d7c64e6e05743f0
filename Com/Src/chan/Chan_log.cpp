// Channels, table set-up and watch: building the channel table, the per-process
// live time-out thread, the channel log "C:\Chan.log", and the start-up helper
// that programs and tests run until the start-up module exists.
//
// Callers: start-up and shut-down (once per process), every record change (the
// log, when enabled), the live thread (every 10,000 ms; in a process started in
// local mode it also gives back what dead processes held).
//
// Invariants:
//  1. One live thread per process; TerminateChannels stops and joins it and
//     may be called any number of times (askLiveThreadToEnd asks it to end
//     ahead, without waiting).
//  2. Live deadlines are compared wrap-safe on the 32-bit tick.
//  3. The log is written under the global lock, so lines of one process never
//     interleave.
// Never: write the log from a process that did not create it.
#include "ChanInternal.h"
#include "PacketHolder.h"

#include "QrEnv.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

const char kChanLogHeading[] = "Time            Chan  Stat  Err.  Tx-Q  Rx-Q  Pend-Q Op.Time\r\n\r\n";

namespace {

std::atomic<std::FILE*> gLog{nullptr};
std::atomic<u32> gLivePeriodMs{10000};
std::mutex gThreadMutex;  // start and stop of the live thread
std::thread gLiveThread;
Win::Handle gLiveSemaphore = nullptr;
bool gChannelsInitialised = false;

void stamp(char* buf, size_t n, u32 record) {
    const u32 t = Win::tickCount();
    std::snprintf(buf, n, "T=%2d:%2.2d:%2.2d.%3.3d, CH=%2.2d", static_cast<int>(t / 3600000u),
                  static_cast<int>(t / 60000u % 60u), static_cast<int>(t / 1000u % 60u),
                  static_cast<int>(t % 1000u), static_cast<int>(record));
}

void liveThread(Win::Handle sem) {
    for (;;) {
        checkChannelsLiveTimeout();
        if (watchesDeadHoldersHere()) reclaimDeadHolders(kDeadChannelCloseMs);
        u32 r = Win::waitOne(sem, gLivePeriodMs.load());
        if (r != Win::kWaitTimeout || Win::stopRequested()) break;  // posted (or broken), or a stop
    }
}

}  // namespace

void setLiveCheckPeriodMs(u32 periodMs) { gLivePeriodMs = periodMs == 0 ? 1 : periodMs; }

void checkChannelsLiveTimeout() {
    if (gProc.PRam == nullptr) return;
    for (u32 r = 0; r < kNumChanRecords; ++r) {
        GlobalLock g;
        const s_chan& c = chanRec(r);
        if (c.ChannelLiveTime != 0 && c.ChannelStatus != kStatusClosed &&
            Win::tickDiff(Win::tickCount(), c.ChannelLiveTimeOut) > 0)
            SetChannelError(r, kErrLinkReset);
    }
}

// ---- log -----------------------------------------------------------------------------

// The log file: opened, written and closed under the global lock; the look
// before a record line takes the lock only when a log may be open (atomic:
// a close may run in another thread meanwhile, the look under the lock
// decides).
namespace {
std::FILE* logFile() { return gLog.load(std::memory_order_relaxed); }
}  // namespace

void chanLogOpen() {
    GlobalLock g;
    if (logFile() != nullptr) return;
    if ((ENVGetProfileInt("COM", "DBG_INFO", 0) & 4) == 0) return;
    std::FILE* f = std::fopen(Win::hostPath("C:\\Chan.log").c_str(), "wb");
    if (f == nullptr) return;
    std::fputs(kChanLogHeading, f);
    std::fflush(f);
    gLog.store(f, std::memory_order_relaxed);
}

void chanLogClose() {
    GlobalLock g;
    if (std::FILE* f = logFile()) std::fclose(f);
    gLog.store(nullptr, std::memory_order_relaxed);
}

void chanLogRecord(u32 record) {
    if (logFile() == nullptr || !validRecord(record)) return;
    GlobalLock g;
    std::FILE* f = logFile();
    if (f == nullptr) return;
    u32 v[6] = {};
    GetChannelStatus(record, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    char st[64];
    stamp(st, sizeof st, record);
    std::fprintf(f, "\r\n%s   %02d    %02d    %02d    %02d     %02d    %05d", st,
                 static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                 static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]));
    std::fflush(f);
}

void chanLogText(u32 record, const char* text) {
    if (logFile() == nullptr) return;
    GlobalLock g;
    std::FILE* f = logFile();
    if (f == nullptr) return;
    char st[64];
    stamp(st, sizeof st, record);
    std::fprintf(f, "\r\n%s   %s", st, text);
    std::fflush(f);
}

// ---- table set-up -------------------------------------------------------------------------

u32 InitChannels(u32 clear) {
    if (gProc.PRam == nullptr) return kErrNotInizializedResource;
    {
        GlobalLock g;
        if (clear == 1) {
            for (u32 r = 0; r < kNumChanRecords; ++r) {
                chanRec(r) = s_chan{};
                chanRec(r).ChannelId = r;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lk(gThreadMutex);
        if (!gLiveThread.joinable()) {
            gLiveSemaphore = Win::createSemaphore(nullptr, 0, 10);
            if (gLiveSemaphore == nullptr) return kErrComGenError;
            gLiveThread = std::thread(liveThread, gLiveSemaphore);
        }
    }
    if (clear == 1) chanLogOpen();
    return 0;
}

void askLiveThreadToEnd() {
    std::lock_guard<std::mutex> lk(gThreadMutex);
    if (gLiveThread.joinable() && gLiveSemaphore) Win::releaseSemaphore(gLiveSemaphore, 1, nullptr);
}

void TerminateChannels() {
    watchDeadHoldersHere(false);
    {
        std::lock_guard<std::mutex> lk(gThreadMutex);
        if (gLiveThread.joinable()) {
            // Asked already (askLiveThreadToEnd), it has mostly ended by now;
            // the post is counted either way (the semaphore holds up to 10).
            Win::releaseSemaphore(gLiveSemaphore, 1, nullptr);
            gLiveThread.join();
        }
        if (gLiveSemaphore) Win::closeHandle(gLiveSemaphore);
        gLiveSemaphore = nullptr;
        gChannelsInitialised = false;
    }
    chanLogClose();
}

u32 nxChannelsStartUp(u32 area0Bytes) {
    if (gProc.PRam == nullptr) return kErrNotInizializedResource;
    bool first = false;
    {
        GlobalLock g;
        if (!gChannelsInitialised) {
            first = gProc.PRam->HeadRamReady != 0xAA;
            if (first) {
                gProc.PRam->hPortPrivate = kNoChannel;
                gProc.PRam->hPortProgFlash = kNoChannel;
                gProc.PRam->hPortRemoteFileSystem = kNoChannel;
                gProc.PRam->hPortComSync = kNoChannel;
            }
            u32 e = nxOpenOrBuildQueues();
            if (e == 0) e = InitChannels(first ? 1 : 0);
            if (e != 0) return e;
            gChannelsInitialised = true;
        }
        if (area0Bytes != 0 && gProc.PRam->MaxRamSharedOffSet == 0)
            gProc.PRam->MaxRamSharedOffSet = area0Bytes;
    }
    InitSyncChannelsCriticalSection();
    if (area0Bytes != 0 && CreateVirtualShared(0) != 0) return kErrInvalidVirtualSharedId;
    if (first && localMode()) return OpenComunicationChannels();
    return 0;
}
