// Library start-up and shut-down: init_board, InitComunicationChannel,
// exit_board, the channel server's registration and default channels, the
// start of the two server programs and their exit handshake.
//
// Callers: the control's programs (init_board once, exit_board at the end or
// at process detach), the channel server program ("ZoVarozu.exe": registers,
// then init_board), the LRB refresh server ("RAVAVAD.EXE": polls its exit
// request). Runs once per start-up; nothing here is on a per-request path.
//
// Start-up of one process (InitComunicationChannel):
//
//   fresh area --(first process, global lock)--> pool, ports, channels built,
//       "WaitingServerEvent" reset, channel server started --> HeadRamReady 0xAA
//   HeadRamReady 0xAA --(later process)--> pool, ports, channels opened
//   channel server closing --(any process)--> its successor started at once
//       behind the start gate; the old server's end awaited, the area built
//       afresh, the gate opened: the successor attaches as a later process
//   then, for a channel type with a link:
//     channel server: ComErrorCode 0, data link opened and started, default
//         channels 0, 5, 1, 41 opened, result in ComErrorCode, event set
//     any other process: waits for the event (4 x OPENCHTIMEOUT + modem),
//         takes ComErrorCode, prepares its own access to the transport
//
// Invariants:
//  1. The shared build runs under the global lock: of several processes
//     starting at once exactly one builds.
//  2. A failed first build (4224) leaves HeadRamReady unset and this
//     process's semaphore table empty, so the next start-up builds afresh.
//  3. "InitBoardCriticalSection" is released and closed, and "InitBoardEvent"
//     set, on every path after the mutex was taken.
//  4. exit_board may be called any number of times; a start-up after it runs
//     the channel layer's live-timeout thread again.
//  5. One successor at most per closing channel server: its starter resets
//     "WaitingServerEvent" under the global lock before it starts it, and a
//     start-up that finds the event reset starts none.
// Never: wait for the channel server holding the global lock; leave a mutex
// of this module held on any return path.
#include "InitCom.h"

#include "Edge.h"
#include "ProcessStop.h"
#include "ChanInternal.h"
#include "DataLink.h"
#include "Iorfsh.h"
#include "Kras.h"
#include "Modem.h"
#include "PacketHolder.h"
#include "Priv.h"
#include "QrEnv.h"
#include "SrvFt.h"
#include "ServerMark.h"
#include "SrvPFlsh.h"
#include "SysErr.h"
#include "Vars.h"
#include "Win32.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

const char kChannelServerProgram[] = "ZoVarozu.exe";
// The start mark's variable (startedByLibrary, InitCom.h).
constexpr char kServerStartVariable[] = "NX_SERVER_START";
const char kLrbServerProgram[] = "RAVAVAD.EXE";
constexpr char kServerStartGateName[] = "ServerStartGate";

namespace {

constexpr u32 kMaxChannelType = 9;
constexpr u32 kDefaultCloseMs = 5000;
// The same bound in the shut-down of a program a stop signal ends: it must
// be over within a second, whatever the CN does.
constexpr u32 kStopCloseMs = 250;
constexpr u32 kStopPollMs = 50;  // how soon a stop ends the wait for the board step

u32 closeBoundMs() { return Win::processStopping() ? kStopCloseMs : kDefaultCloseMs; }
constexpr u32 kLrbSeenMs = 1000;      // the LRB refresh server's time to see its exit request
constexpr u32 kLinkStopMs = 2000;     // the data link's own bound on its stop
constexpr u32 kLinkReadyMs = 1000;    // the pause of an open that finds the link not ready
const char kSecondTryFolder[] = "C:\\Nerix\\Exe\\";
// The installation's bin folder seen from its lib folder (the build's install
// directories).
#ifndef NX_INSTALLED_BIN_FROM_LIB
#define NX_INSTALLED_BIN_FROM_LIB "../bin"
#endif
const char kInstalledBinFromLib[] = NX_INSTALLED_BIN_FROM_LIB;

// Per-process start-up state.
struct StartUp {
    bool bImApplicationServer = false;         // set by RegisterApplicationServer
    bool UnRepeatableDataLinkSection = false;  // pool, ports, channels built or opened here
    bool UnRepeatableDefcnSection = false;     // once-per-process part of the board step done
    bool channelsStopped = false;              // exit_board stopped the live thread
    bool successorStarted = false;             // this start-up started the server early
    u32 clientType = 0;                        // the type a client's start-up joined a server on
    Win::Handle hApplicationServerEvent = nullptr;
    Win::Handle hServerStartGate = nullptr;    // held while a server this process started may wait on it
};
StartUp gStart;

u32 settingU32(const char* key, i32 def) {
    const i32 v = ENVGetProfileInt("COM", key, def);
    return v < 0 ? static_cast<u32>(def) : static_cast<u32>(v);
}

bool isRemote(u32 type) { return type != 0; }

// The type the data link runs over: on NT-family systems 2 and 3 go through
// the board driver (6) and 1 through its parallel link (9).
u32 mapType(u32 type) {
    if (!CheckWinXP()) return type;
    if (type == 2 || type == 3) return 6;
    if (type == 1) return 9;
    return type;
}

Win::Handle serverEvent() {
    if (gStart.hApplicationServerEvent == nullptr)
        gStart.hApplicationServerEvent = Win::createEvent("WaitingServerEvent", true, false);
    return gStart.hApplicationServerEvent;
}

// The channel server's start gate ("ServerStartGate", manual reset): a
// server started by the library waits for it before it attaches
// (awaitServerStartGate). Every start opens it first, except the one made
// while the predecessor still closes, which opens it once the area is built
// afresh for the new server. The starter holds its handle until its
// exit_board, so the gate outlives the wait of the server it started.
void setServerStartGate(bool open) {
    if (gStart.hServerStartGate == nullptr)
        gStart.hServerStartGate = Win::createEvent(kServerStartGateName, true, false);
    if (Win::Handle g = gStart.hServerStartGate) open ? Win::setEvent(g) : Win::resetEvent(g);
}

// Undoes a first build whose channel server could not be started, so that the
// next start-up (in this or another process) builds the area again instead of
// waiting for a server that does not exist. Under the global lock; the
// caller stops the live-timeout thread after releasing it (the thread takes
// the lock itself).
void undoFirstBuild() {
    gProc.PRam->HeadRamReady = 0;
    gProc.queuesReady = false;
    CloseComHandle();
}

bool isFile(const std::string& path) { return !path.empty() && Win::fileExists(path); }

// The folder of the loaded library (or of the program it is linked into).
std::string libraryFolder() { return Win::moduleFolder(reinterpret_cast<const void*>(&init_board)); }

std::string gLibraryFolderOverride;
bool gLibraryFolderOverridden = false;

// A channel server closing: asked to exit because its last client left, in
// an area built for it (in local mode the same request is set when one
// program is left, and the area lives on with it). Under the global lock.
bool serverClosing() {
    const s_ram& r = *gProc.PRam;
    return r.HeadRamReady == 0xAA && r.bServedArea == 1 && r.bApplicationServerExitRequest == 1;
}

// The channel server's own bound on its shut-down: the remote file system
// and the four default channels closed, the pause after them and the data
// link's stop.
u32 serverStopBoundMs() {
    const i32 pause = gProc.PRam->nCloseChannelDelay;
    return 5 * kDefaultCloseMs + (pause > 0 ? static_cast<u32>(pause) : 0) + kLinkStopMs;
}

// The area after the closing server ended: as fresh as a new one (only the
// attach count, and an exit request an LRB refresh server may still have to
// see, stay). This process forgets what it had opened of the old one. Under
// the global lock.
void freshenArea() {
    s_ram& r = *gProc.PRam;
    const i32 lrbExit = r.bLRBServerExitRequest;
    // The packets' bytes stay: the pool's build makes none of them until it
    // hands it out. Every other page is written here.
    Win::prefaultView(gProc.PProc);
    u8* const base = reinterpret_cast<u8*>(&r);
    const size_t poolStart = offsetof(s_ram, packet_buf), poolEnd = poolStart + sizeof r.packet_buf;
    std::memset(base, 0, poolStart);
    std::memset(base + poolEnd, 0, sizeof r - poolEnd);
    std::memset(r.io_phis_status, 0xFF, sizeof r.io_phis_status);
    r.bLRBServerExitRequest = lrbExit;
    if (gStart.UnRepeatableDataLinkSection) {
        CloseComHandle();
        gProc.queuesReady = false;
        gStart.UnRepeatableDataLinkSection = false;
        gStart.channelsStopped = false;
    }
    gStart.UnRepeatableDefcnSection = false;
}

// A start-up that finds the channel server closing waits for its end, within
// the server's own bounds, and then builds the area afresh.
u32 awaitClosingServer() {
    u32 boundMs;
    {
        GlobalLock g;
        if (!serverClosing()) return 0;
        boundMs = serverStopBoundMs();
    }
    if (!waitApplicationServerGone(boundMs)) return kErrZoVarozuTimeout;
    GlobalLock g;
    // Only an area nobody else uses is built afresh; with other programs
    // attached (a local-mode one, another start-up) the server is started
    // for the area as it is (startMissingServer).
    if (serverClosing() && gProc.PProc->attachCount == 1) freshenArea();
    return 0;
}

// A channel server reported (its event is set) or is being started (the event
// reset by whoever started it, who holds it open while waiting).
bool serverStarting() {
    Win::Handle ev = Win::openEvent("WaitingServerEvent");
    if (ev == nullptr) return false;
    const bool unset = Win::waitOne(ev, 0) == Win::kWaitTimeout;
    Win::closeHandle(ev);
    return unset;
}

// Nothing (data link frames) the link still has to see acknowledged.
bool linkHoldsUnackedFrames() {
    GlobalLock g;
    for (const auto& i : gProc.PRam->sDataLinkInfo.DataLinkInstance)
        if (i.nBuffered != 0) return true;
    return false;
}

}  // namespace

void setServerSearchLibraryFolder(const std::string* folder) {
    gLibraryFolderOverridden = folder != nullptr;
    gLibraryFolderOverride = folder ? *folder : std::string();
}

bool isApplicationServer() { return gStart.bImApplicationServer; }

// ---- server programs -------------------------------------------------------------------------

std::string findServerProgram(const char* program) {
    const std::string lib = gLibraryFolderOverridden ? gLibraryFolderOverride : libraryFolder();
    if (!lib.empty() && isFile(lib + "/" + program)) return lib + "/" + program;
    // Installed, the library lies in PREFIX/lib and its programs in PREFIX/bin.
    if (!lib.empty() && isFile(lib + "/" + kInstalledBinFromLib + "/" + program))
        return lib + "/" + kInstalledBinFromLib + "/" + program;
    if (const char* bin = std::getenv("NX_BIN"); bin && *bin && isFile(std::string(bin) + "/" + program))
        return std::string(bin) + "/" + program;
    if (isFile(program)) return std::string("./") + program;
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            std::string dir = all.substr(start, end - start);
            if (!dir.empty()) {
                std::string candidate = dir + "/" + program;
                if (isFile(candidate)) return candidate;
            }
            start = end + 1;
        }
    }
    std::string second = Win::hostPath(std::string(kSecondTryFolder) + program);
    if (isFile(second)) return second;
    return {};
}

u32 startServerProgram(const char* program, const std::string& argument) {
    const std::string path = findServerProgram(program);
    if (path.empty()) return Win::kErrorFileNotFound;
    Win::Process p;
    // A console apart: the server's lines never land among the starting
    // program's results on its stdout.
    const std::string mark = std::string(kServerStartVariable) + "=" + Win::nsName() + ":" +
                             std::to_string(Win::currentProcessId());
    const u32 e = Win::spawnProcess(path, {program, argument}, &p, Win::SpawnStreams::kApart, {mark});
    if (e != 0) return e;
    Win::reapWhenEnded(p);
    return 0;
}

bool startedByLibrary() {
    const char* mark = std::getenv("NX_SERVER_START");  // kServerStartVariable
    if (mark == nullptr) return false;
    const std::string m = mark;
    const size_t colon = m.rfind(':');
    if (colon == std::string::npos || m.substr(0, colon) != Win::nsName()) return false;
    char* end = nullptr;
    const long pid = std::strtol(m.c_str() + colon + 1, &end, 10);
    if (end == m.c_str() + colon + 1 || *end != 0 || pid <= 1) return false;
    // A starter that ended before this check leaves no one waiting for this
    // server: the programs that wait start another one.
    return static_cast<long>(Win::parentProcessId()) == pid;
}

// Starts the channel server program; gateOpen: it may attach at once.
static u32 startChannelServer(u32 channelType, bool gateOpen) {
    setServerStartGate(gateOpen);
    char arg[16];
    std::snprintf(arg, sizeof arg, "/%u", channelType);
    return startServerProgram(kChannelServerProgram, arg) == 0 ? 0 : kErrZoVarozuNotFound;
}

u32 InstallApplicationServer(u32 channelType) {
    if (gStart.bImApplicationServer) return 0;
    return startChannelServer(channelType, true);
}

bool awaitServerStartGate() {
    // The starter's own bounds: its wait for the closing predecessor and for
    // the server's report.
    const u32 pause = settingU32("CLOSECHWAIT", 100);
    const u32 boundMs = 5 * kDefaultCloseMs + pause + kLinkStopMs + 4 * openChanTimeoutMs() + ModemConnTimeout();
    Win::Handle g = Win::createEvent(kServerStartGateName, true, false);
    if (g == nullptr) return false;
    const bool open = Win::waitOne(g, boundMs) == Win::kWaitObject0;
    Win::closeHandle(g);
    return open;
}

u32 InstallPcLrbServer() {
    {
        GlobalLock g;
        s_ram& r = *gProc.PRam;
        if (r.bLRBServerPresent || (r.bLRBId != 3 && r.bLRBId != 11)) return 0;
    }
    if (startServerProgram(kLrbServerProgram, "/noshow") != 0) return kErrRavAvadNotFound;
    GlobalLock g;
    gProc.PRam->bLRBServerPresent = 1;
    return 0;
}

// A start-up that finds the channel server closing starts its successor at
// once, behind a closed gate: the new program loads while the old one ends
// and the area is built afresh, and attaches when the gate opens
// (openGateForSuccessor). Not when a successor is already on its way (the
// server event reset by its starter). 0, or 4224.
static u32 startSuccessorEarly(u32 type) {
    {
        GlobalLock g;
        if (!serverClosing() || serverStarting()) return 0;
        // From here on the others see a server being started.
        if (Win::Handle ev = serverEvent()) Win::resetEvent(ev);
    }
    if (startChannelServer(type, false) != 0) {
        if (Win::Handle ev = serverEvent()) Win::setEvent(ev);
        return kErrZoVarozuNotFound;
    }
    gStart.successorStarted = true;
    return 0;
}

static void openGateForSuccessor() {
    if (!gStart.successorStarted) return;
    gStart.successorStarted = false;
    setServerStartGate(true);
}

// ---- exports: handshake ------------------------------------------------------------------------

NXAPI void RegisterApplicationServer(void) {
    edgeVoid([&] {
        gStart.bImApplicationServer = true;
        takeApplicationServerMark();
    });
}

NXAPI int32_t ApplicationServerExitRequest(void) {
    return edgeValue(1, [&]() -> int32_t {
        if (gProc.PRam == nullptr) return 1;
        return __atomic_load_n(&gProc.PRam->bApplicationServerExitRequest, __ATOMIC_ACQUIRE);
    });
}

// A request seen by the LRB refresh server is acknowledged to whoever set it.
NXAPI int32_t LRBServerExitRequest(void) {
    return edgeValue(1, [&]() -> int32_t {
        if (gProc.PRam == nullptr) return 1;
        const i32 v = __atomic_load_n(&gProc.PRam->bLRBServerExitRequest, __ATOMIC_ACQUIRE);
        if (v != 0) setServerExitEvent(ServerExit::kLrbSeen, true);
        return v;
    });
}

// The pause that gives the LRB server time to see the request is made with
// the global lock released; it ends when the server has seen the request and
// ended, and is not made when no LRB refresh server was started.
NXAPI void SetLRBServerExitRequest(void) {
    edgeVoid([&] {
        bool present;
        {
            GlobalLock g;
            if (gProc.PRam == nullptr) return;
            present = gProc.PRam->bLRBServerPresent != 0;
            if (present) setServerExitEvent(ServerExit::kLrbSeen, false);
            gProc.PRam->bLRBServerExitRequest = 1;
            gProc.PRam->bLRBServerPresent = 0;
        }
        setServerExitEvent(ServerExit::kLrb, true);
        if (!present) return;
        // Seen, then ended (its detach done, so the counts of the processes
        // that remain are right), within the one pause.
        GlobalLockSuspend unlocked;
        const u32 t0 = Win::tickCount();
        if (!waitServerExitEvent(ServerExit::kLrbSeen, kLrbSeenMs)) return;
        const u32 spent = Win::tickCount() - t0;
        waitLrbServerGone(spent < kLrbSeenMs ? kLrbSeenMs - spent : 0);
    });
}

bool waitServerExitRequest(bool lrb, u32 timeoutMs) {
    const auto request = [lrb] { return lrb ? LRBServerExitRequest() : ApplicationServerExitRequest(); };
    const ServerExit which = lrb ? ServerExit::kLrb : ServerExit::kApplication;
    if (request() != 0) return true;
    waitServerExitEvent(which, timeoutMs);
    if (request() != 0) return true;
    // Set without a request (the program's own wake-up): reset, then look again
    // so that a request set meanwhile is not missed.
    setServerExitEvent(which, false);
    return request() != 0;
}

bool serverOutlivedItsPrograms(bool lrb) {
    if (gProc.PRam == nullptr || gProc.PProc == nullptr) return false;
    u32 others = Win::nsOtherLiveProcesses();
    // The other server program is no program of the control.
    const bool otherServer = lrb ? applicationServerAlive() : !waitLrbServerGone(0);
    if (otherServer && others > 0) --others;
    if (others != 0) return false;
    GlobalLock g;
    if (Win::nsOtherLiveProcesses() > (otherServer ? 1u : 0u)) return false;  // one started meanwhile
    // The programs that died never detached: their attaches are given back,
    // and the request is set as their last detach would have set it, so a
    // program starting now waits for this server's end.
    gProc.PProc->attachCount = otherServer ? 2 : 1;
    if (lrb) {
        gProc.PRam->bLRBServerExitRequest = 1;
    } else {
        gProc.PRam->bApplicationServerExitRequest = 1;
        setServerExitEvent(ServerExit::kApplication, true);
    }
    return true;
}

void wakeServerExitWait(bool lrb) { setServerExitEvent(lrb ? ServerExit::kLrb : ServerExit::kApplication, true); }

Win::Handle serverExitWakeEvent(bool lrb) {
    return serverExitEvent(lrb ? ServerExit::kLrb : ServerExit::kApplication);
}

// ---- start-up ------------------------------------------------------------------------------------

// The channel server opens its default channels once the link has
// synchronised: an open that finds the link not ready pauses a whole second
// before it tries again, while the synchronisation takes a few ms. The wait
// ends at the engine's signal that the link is ready, bounded by that same
// second.
//
// The four opens (remote services 0, flash 5, file system 1, sync channel 41)
// go out together from this thread and their answers are taken in that
// order: one exchange with the CN instead of four one after another. On
// threads of their own they cost more than they save (the threads' start and
// the lock they take in turn made the first report of a loaded machine wait
// 10 to 20 ms for the scheduler). The result is the one of opening them one
// after another up to the first that fails: that one's code, and the opens
// after it that succeeded are closed again. A channel already open (its id
// kept in the shared area) is not opened again.
namespace {

struct DefaultChannel {
    u32 s_ram::*slot;
    u32 id;
    u32 requests;
    u32 installError;  // the step's code for any failure; 0: the open's own
};
constexpr DefaultChannel kDefaultChannels[] = {
    {&s_ram::hPortPrivate, 0, kKrasInstallRequests, kErrInstallKrasServerError},
    {&s_ram::hPortProgFlash, 5, 4, kErrInstallProgramFlashServerError},
    {&s_ram::hPortRemoteFileSystem, 1, 4, kErrInstallFileTransferServerError},
    {&s_ram::hPortComSync, kFirstComChannel, 4, 0},
};
constexpr u32 kNumDefaultChannels = sizeof kDefaultChannels / sizeof kDefaultChannels[0];

u32 openDefaultChannels() {
    s_ram& r = *gProc.PRam;
    ClientOpenRequest wanted[kNumDefaultChannels];
    u32 step[kNumDefaultChannels];
    u32 n = 0;
    for (u32 i = 0; i < kNumDefaultChannels; ++i) {
        if (__atomic_load_n(&(r.*kDefaultChannels[i].slot), __ATOMIC_ACQUIRE) != kNoChannel) continue;
        wanted[n] = {kDefaultChannels[i].id, 0, kDefaultChannels[i].requests};
        step[n++] = i;
    }
    u32 results[kNumDefaultChannels], handles[kNumDefaultChannels];
    openClientChannels(wanted, n, openChanTimeoutMs(), results, handles);
    u32 e = 0;
    for (u32 k = 0; k < n; ++k) {
        const DefaultChannel& c = kDefaultChannels[step[k]];
        if (e != 0) {
            // Past the first failure: as if never opened.
            if (results[k] == 0) CloseClientChannel(handles[k], openChanTimeoutMs());
            continue;
        }
        if (results[k] != 0) {
            e = c.installError != 0 ? c.installError : results[k];
            continue;
        }
        __atomic_store_n(&(r.*c.slot), handles[k], __ATOMIC_RELEASE);
    }
    return e;
}

}  // namespace

u32 InitDefaultChannel() {
    AwaitDataLinkReady(kLinkReadyMs);
    u32 e = gProc.PRam != nullptr ? openDefaultChannels() : kErrInstallKrasServerError;
    if (e != 0 && !dlReady()) e = kErrTimeoutExpired;
    return e;
}

static u32 startMissingServer(u32 type);

// A client whose channel server died while it stayed attached starts a new
// one as a later start-up would, and waits for its report as a start-up
// waits (4 x COM/OPENCHTIMEOUT): 0, 4227 without a report, or the server's
// start-up error.
static u32 replaceApplicationServer() {
    u32 e;
    {
        GlobalLock g;
        e = startMissingServer(gStart.clientType);
    }
    if (e != 0) return e;
    Win::Handle ev = serverEvent();
    const u32 w = ev ? Win::waitOne(ev, 4 * openChanTimeoutMs() + ModemConnTimeout()) : Win::kWaitFailed;
    if (w != Win::kWaitObject0) return kErrZoVarozuTimeout;
    e = __atomic_load_n(&gProc.PRam->ComErrorCode, __ATOMIC_ACQUIRE);
    if (e == 0) {
        armApplicationServerWatch(true);
        ShareDataLinkTransport();  // the old server took its socket back
    }
    return e;
}

// A later start-up over a link that finds no channel server alive and none
// being started (it died, its pid file stale) starts one. Under the global lock.
static u32 startMissingServer(u32 type) {
    if (!isRemote(type) || gStart.bImApplicationServer) return 0;
    if (applicationServerAlive() || serverStarting()) return 0;
    if (Win::Handle ev = serverEvent()) Win::resetEvent(ev);
    gProc.PRam->ComErrorCode = 0;
    // An exit request the old server left is not the new one's.
    gProc.PRam->bApplicationServerExitRequest = 0;
    setServerExitEvent(ServerExit::kApplication, false);
    return InstallApplicationServer(type);
}

// The pool, ports and channel table, once per process, under the global lock.
// *isServer tells whether this process serves the link for this start-up.
static u32 buildOrOpenLocked(u32 type, bool* isServer, bool* undone) {
    GlobalLock g;
    s_ram& r = *gProc.PRam;
    // A process detach forgets the pool and ports (and the attach after it
    // may have made a fresh area): what this process had built or opened is
    // gone with it, and this start-up builds or opens anew.
    if (gStart.UnRepeatableDataLinkSection && !gProc.queuesReady) {
        gStart.UnRepeatableDataLinkSection = false;
        gStart.channelsStopped = false;
        gStart.UnRepeatableDefcnSection = false;
    }
    if (gStart.UnRepeatableDataLinkSection) {
        if (gStart.channelsStopped) {
            const u32 e = InitChannels(0);
            if (e != 0) return e;
            gStart.channelsStopped = false;
        }
        // Not the first process of this area any more: the server is running.
        if (isRemote(type) && !gStart.bImApplicationServer) *isServer = false;
        return startMissingServer(type);
    }
    u32 e = 0;
    if (r.HeadRamReady == 0xAA) {
        e = nxOpenOrBuildQueues();
        if (e == 0) e = InitChannels(0);
        if (e != 0) return e;
        InitSyncChannelsCriticalSection();
        e = startMissingServer(type);
        if (e != 0) return e;
    } else {
        r.bApplicationServerExitRequest = 0;
        setServerExitEvent(ServerExit::kApplication, false);
        r.myself_board = 0;
        r.hComDevice = 0;
        r.hPortPrivate = r.hPortProgFlash = r.hPortRemoteFileSystem = r.hPortComSync = kNoChannel;
        r.n_packets = 0;
        r.bServedArea = isRemote(type) ? 1 : 0;
        if (isRemote(type) && !gStart.bImApplicationServer) {
            // Started first, so that its own start overlaps the build: it
            // waits for the global lock before it looks at the area (or, started
            // while its predecessor closed, it is on its way already and waits
            // for the gate). A result left by an earlier start-up must not be
            // read as this one's.
            if (Win::Handle ev = serverEvent()) Win::resetEvent(ev);
            r.ComErrorCode = 0;
            if (!gStart.successorStarted) e = InstallApplicationServer(type);
            if (e != 0) {
                *undone = true;
                return e;
            }
        } else {
            *isServer = true;
        }
        e = nxOpenOrBuildQueues();
        if (e == 0) e = InitChannels(1);
        if (e != 0) {
            r.HeadRamReady = 0;
            return e;
        }
        InitSyncChannelsCriticalSection();
        r.nCloseChannelDelay = static_cast<i32>(settingU32("CLOSECHWAIT", 100));
        if (type == 0) {
            e = OpenComunicationChannels();
            if (e != 0) {
                undoFirstBuild();
                *undone = true;
                return e;
            }
        }
        r.HeadRamReady = 0xAA;
    }
    gStart.UnRepeatableDataLinkSection = true;
    gStart.channelsStopped = false;
    return 0;
}

static u32 buildOrOpen(u32 type, bool* isServer) {
    bool undone = false;
    u32 e;
    if (type == 0) {
        // The first local build opens the client record of channel 41 while it
        // holds the global lock; that record's channel lock is taken first, so
        // the order stays channel lock, then global lock.
        InitSyncChannelsCriticalSection();
        ChannelLock syncRecord(kFirstComChannel + kNumChannels);
        e = buildOrOpenLocked(type, isServer, &undone);
    } else {
        e = buildOrOpenLocked(type, isServer, &undone);
    }
    if (undone) TerminateChannels();
    return e;
}

NXAPI uint32_t InitComunicationChannel(uint32_t type) {
    return edgeCode([&]() -> uint32_t {
        gProc.PrivateCOM_ComunicationChannel = 0;
        if (type > kMaxChannelType) return kErrInvalidRemoteChannel;
        if (gProc.PRam == nullptr) return kErrComGenError;
        bool detect = type == 2 || type == 3 || type == 6;
        if (!detect) detect = ENVGetProfileInt("COM", "LOCALLRB", 0) == 1;
        const u32 linkType = mapType(type);

        bool isServer = gStart.bImApplicationServer;
        u32 e = 0;
        if (!isServer && isRemote(type)) e = startSuccessorEarly(type);
        if (e == 0 && !isServer) e = awaitClosingServer();
        if (e == 0) e = InitPromsStruct(1, detect ? 1 : 0);
        if (e != 0) {
            // A successor started early waits at its gate for the area the
            // steps below build: left closed, it ends at its bound.
            gStart.successorStarted = false;
            return e;
        }
        InitMemoryLatch();

        e = buildOrOpen(type, &isServer);
        openGateForSuccessor();
        if (e != 0) {
            gStart.bImApplicationServer = false;
            return e;
        }

        if (isRemote(type)) {
            Win::Handle ev = serverEvent();
            if (!isServer) {
                const u32 waitMs = 4 * openChanTimeoutMs() + ModemConnTimeout();
                const u32 w = ev ? Win::waitOne(ev, waitMs) : Win::kWaitFailed;
                if (w != Win::kWaitObject0) e = kErrZoVarozuTimeout;
                else e = __atomic_load_n(&gProc.PRam->ComErrorCode, __ATOMIC_ACQUIRE);
            } else {
                GlobalLock g;
                gProc.PRam->ComErrorCode = 0;
                gProc.PRam->bServerStartUp = 1;
            }
            if (e == 0) {
                e = InitDataLink(linkType, isServer ? 1 : 0);
                if (e == 0 && __atomic_load_n(&gProc.PRam->ComErrorCode, __ATOMIC_ACQUIRE) == 0) {
                    gProc.PrivateCOM_ComunicationChannel = linkType;
                    if (isServer) {
                        e = InitDefaultChannel();
                        if (e != 0) gProc.PrivateCOM_ComunicationChannel = 0;
                    } else if (!CanCallDataLink()) {
                        // Only the server steps a threaded link: its end is this
                        // process's link error.
                        gStart.clientType = type;
                        setApplicationServerReplacement(replaceApplicationServer);
                        armApplicationServerWatch(true);
                    }
                }
            }
            if (isServer) {
                {
                    GlobalLock g;
                    s_ram& r = *gProc.PRam;
                    if (r.ComErrorCode == 0) r.ComErrorCode = e;
                    e = r.ComErrorCode;  // a refusal of the CN seen meanwhile wins
                    r.bServerStartUp = 0;
                }
                if (e != 0) gProc.PrivateCOM_ComunicationChannel = 0;
                if (ev) Win::setEvent(ev);
            }
        }
        gStart.bImApplicationServer = false;
        // No channel server runs without a link: this process gives back
        // what dead programs held.
        if (e == 0 && !isRemote(type)) watchDeadHoldersHere(true);
        return e;
    });
}

// ---- board step ----------------------------------------------------------------------------------

static void oncePerProcessBoardStep(bool first) {
    if (gStart.UnRepeatableDefcnSection) return;
    gStart.UnRepeatableDefcnSection = true;
    if (first) {
        GlobalLock g;
        gProc.PRam->bRfshLRBInputsThread = 0;
    }
    InitCNInit();
    InitVirtualShared();
    if (first) {
        GlobalLock g;
        gProc.PRam->MaxRamSharedOffSet = 0;
        gProc.PRam->MaxImageOffSet = 0;
    }
}

u32 InitBoard(const char* file, u32 mode) {
    oncePerProcessBoardStep(true);
    u32 e = InstallSharedDbase(mode, 1, file);
    if (e != 0) return e;
    if (mode == 1) {
        e = init_board_vars();
        if (e != 0) return e;
    }
    ConnectSysErrHand();
    e = InitIO();
    if (e == 0) {
        GlobalLock g;
        gProc.PRam->HeadCramReady = 0xAA;
    }
    return e;
}

u32 OpenBoard(const char* file, u32) {
    oncePerProcessBoardStep(false);
    const u32 e = InstallSharedDbase(0, 1, file);
    if (e != 0) return e;
    ConnectSysErrHand();
    return InitIO();
}

NXAPI uint32_t init_board(const char* file, uint32_t type) {
    return edgeCode([&]() -> uint32_t {
        u32 e = InitComunicationChannel(type);
        gProc.PrivateCOM_init_board_ERROR = e;
        if (e != 0) return e;
        const u32 mode = isRemote(type) ? 2 : 1;
        if (file != nullptr) {
            Win::Handle m = Win::createMutex("InitBoardCriticalSection", false);
            if (m == nullptr) {
                gProc.PrivateCOM_init_board_ERROR = kErrComGenError;
                return kErrComGenError;
            }
            // A stop of the program ends the wait for another start-up's board step.
            while (Win::waitOne(m, kStopPollMs) == Win::kWaitTimeout && !Win::stopRequested()) {
            }
            // The start-up's own bound (the one of its wait for the channel
            // server, four times COM/OPENCHTIMEOUT): a CN that does not answer
            // makes the open of the sync channel, and so the start, give up
            // with 4102.
            const u32 reserved = reserveComSyncChannelWithin(isRemote(type) ? 4 * openChanTimeoutMs() : kNoLimit);
            if (reserved == 0) gProc.hPrivateComSyncChannel = threadState().hTlsComSync;
            if (Win::stopRequested()) e = kErrTimeoutExpired;
            else if (reserved == kErrTimeoutExpired) e = kErrTimeoutExpired;
            else e = (gProc.PRam->HeadCramReady == 0xAA) ? OpenBoard(file, mode) : InitBoard(file, mode);
            if (e == 0 && isRemote(type)) {
                {
                    GlobalLock g;
                    gProc.PRam->bLRBServerExitRequest = 0;
                    setServerExitEvent(ServerExit::kLrb, false);
                }
                e = InstallPcLrbServer();
            }
            gProc.PrivateCOM_init_board_ERROR = e;
            if (Win::Handle ev = Win::createEvent("InitBoardEvent", false, false)) {
                Win::setEvent(ev);
                Win::closeHandle(ev);
            }
            Win::releaseMutex(m);
            Win::closeHandle(m);
        }
        Win::consoleWrite("\nReleaseDatalink");
        ReleaseDataLink();
        return e;
    });
}

// ---- shut-down -----------------------------------------------------------------------------------

// Every wait of the shut-down is bounded: the close of the remote file
// system by the channel close time-out (its requests may otherwise wait
// 600 s, and its resend after a link reset opens the channel again with no
// limit), each default channel by its close time-out, the private sync
// channel by the same. A client whose channel server has gone learns it at
// its first send (the watch stays armed until the closes are done), so it
// does not wait on a link nobody drives.
void closeDefaultChannels() {
    if (gProc.PRam == nullptr || !gStart.UnRepeatableDataLinkSection || gStart.channelsStopped) return;
    // A client whose channel server has gone has nobody to carry a close.
    if (applicationServerLost()) return;
    {
        // Nothing to close with a CN the link has lost.
        WaitBound bound(closeBoundMs());
        if (dlReady()) HostCloseFileSystem();
    }
    s_ram& r = *gProc.PRam;
    bool closed = false;
    for (u32* id : {&r.hPortPrivate, &r.hPortProgFlash, &r.hPortRemoteFileSystem, &r.hPortComSync}) {
        const u32 h = __atomic_load_n(id, __ATOMIC_ACQUIRE);
        if (h == kNoChannel) continue;
        WaitBound bound(closeBoundMs());
        CloseClientChannel(h, closeBoundMs());
        __atomic_store_n(id, kNoChannel, __ATOMIC_RELEASE);
        closed = true;
    }
    // The pause lets the link deliver what it still has to; with every
    // frame acknowledged there is nothing to wait for.
    if (closed && r.nCloseChannelDelay > 0 && linkHoldsUnackedFrames())
        Win::sleepMs(static_cast<u32>(r.nCloseChannelDelay));
}

NXAPI uint32_t exit_board(void) {
    // One shut-down at a time: a program's own exit_board and the detach of
    // a stop signal that ended its wait meet here; the second finds the
    // first's work done.
    // A program thread that comes here while a stop signal's detach runs
    // leaves the shut-down to it.
    waitForStopDetach();
    static std::mutex exitMutex;
    std::lock_guard<std::mutex> one(exitMutex);
    return edgeCode([&]() -> uint32_t {
        // The live-timeout thread ends while the closes below wait for the
        // CN, so that its wake-up and the closes' are not paid one after
        // the other: nothing of a channel's live time matters once the
        // program shuts down.
        askLiveThreadToEnd();
        for (Win::Handle* h : {&gStart.hApplicationServerEvent, &gStart.hServerStartGate}) {
            if (*h == nullptr) continue;
            Win::closeHandle(*h);
            *h = nullptr;
        }
        if (gProc.PRam != nullptr && gProc.PProc != nullptr && gProc.PProc->attachCount < 2) closeDefaultChannels();
        if (gProc.hPrivateComSyncChannel != kNoChannel) {
            // The close of the program's own sync channel waits for the CN at
            // most as long as the start-up waited for its open.
            const u32 closeMs = Win::processStopping() ? kStopCloseMs : openChanTimeoutMs();
            WaitBound bound(closeMs < closeBoundMs() ? closeMs : closeBoundMs());
            FreeComSyncChannel();
            gProc.hPrivateComSyncChannel = kNoChannel;
        }
        armApplicationServerWatch(false);
        TerminateChannels();
        if (gStart.UnRepeatableDataLinkSection) gStart.channelsStopped = true;
        TerminateDataLink();
        FreeDefcnInfo();
        // A stop signal's detach leaves the route as it is for the
        // register reads that run uncounted (Edge.h).
        if (!Win::processStopping()) __atomic_store_n(&gProc.PrivateCOM_ComunicationChannel, 0u, __ATOMIC_RELAXED);
        return 0;
    });
}
