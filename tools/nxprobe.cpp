// nxprobe: drives the library's shared area, global lock, semaphores, packet
// pool and ports from the command line, for tests and demonstrations. Every
// subcommand attaches to the namespace NX_NS like any program of the control,
// prints "name value" lines on stdout (the library's console lines go to
// stderr) and ends with exit code 0 on success.
//
//   layout                          sizes and offsets of the shared area
//   pool                            pool counters and a walk of the free queue
//   transfer --bytes N [--port P]   send N bytes to a receiver process and check
//   receive  --bytes N [--port P]   (the receiver side of transfer)
//   abandon  [--signal E] [--hold MS] [--self-kill] [--half MODE [--port P]]   take the global
//            lock (and leave one change of the pool's queues half made) and die
//            holding it (alone: a helper dies holding it, this process takes it over)
//   hold-lock --levels N [--signal E] [--until E2 | --hold MS]   hold the lock nested N deep
//   try-lock --timeout MS           exit 0 when the global lock could be taken
//   lock-checker --go G --taken T --busy B --quit Q   probe the lock on each pulse of G
//   pend --priority P --timeout MS  wait for a free packet and keep it (exit 0)
//   sem-post --name S --slot N      open a named semaphore into a slot and post it
//   port-send --port P [--count N] [--delay MS]   send N one-byte packets to a port
//   post-die (--port P | --pool) [--signal E] [--until E2]   take a packet (then signal
//            E and wait for E2), queue it on a port (or give it back to the pool) and die
//            holding the global lock: its waiter's wake-up (posted once the lock is
//            left) is never posted
//   stress --procs N --iters N      N processes move packets between their ports
//   pingpong --in P --out Q --count N   answer every packet on P with one on Q
//   local-echo --chan C --count N   N requests echoed by a server process on channel C
//   block --chan C --bytes N        SendData of N bytes to a receiver process, checked
//   mem-read --chan 42 --count N --bytes B   memory reads through a sync channel
//   init --type T [--file F] [--board B] [--start-lrb] [--hold MS]   init_board, report, exit_board
//   echo --count N [--bytes B] [--chan C] [--rounds R] [--linger FILE]   echo requests through the CN stand-in
//                                                     (--linger: attached after the echoes until FILE exists)
//   cn-rw --slot S --count N [--threads K]   a dword of the CN written and read back, N times
//            (by K threads, each on slot S + k)
//   claim-die [--slot S] [--signal E]   over the link, one read, then take the receive
//            claim and die holding it
//   cn-turns --slot S --parity P --count N   a dword of the CN counted up in turns with a peer
//   hold-die [--count N] [--replies R] [--hold MS]   over the link, N packets taken from the
//            pool and R requests sent on its own sync channel (their replies left on its
//            port, the first taken off it), then killed by itself; with --hold, the
//            packets kept MS ms, checked still its own, given back, and a clean end
//   (chan-echo-server, block-receiver, chan-hold-server, chan-lock-die: helper sides)
//                                   (a one-byte packet 0xFF is answered and ends it)
//
// Never: fork after attach (helpers are spawned); leave a spawned helper
// running when it exits.
#include "ChanInternal.h"
#include "ComInternal.h"
#include "InitCom.h"
#include "MemPacket.h"
#include "PacketHolder.h"
#include "NxCli.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Args = std::map<std::string, std::string>;

Args parseArgs(int argc, char** argv, int first) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string k = argv[i];
        if (k.rfind("--", 0) != 0) continue;
        k = k.substr(2);
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) a[k] = argv[++i];
        else a[k] = "1";
    }
    return a;
}

u64 num(const Args& a, const char* key, u64 def) {
    auto it = a.find(key);
    if (it == a.end()) return def;
    char* end = nullptr;
    unsigned long long v = std::strtoull(it->second.c_str(), &end, 0);
    if (end == it->second.c_str() || *end != 0) {
        std::fprintf(stderr, "nxprobe: --%s needs a number\n", key);
        std::exit(nxcli::kExitUsage);
    }
    return v;
}

std::string str(const Args& a, const char* key, const std::string& def = "") {
    auto it = a.find(key);
    return it == a.end() ? def : it->second;
}

std::string selfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "nxprobe";
    buf[n] = 0;
    return buf;
}

// Attached for the life of a subcommand.
struct Attach {
    bool ok;
    Attach() : ok(NxProcessAttach()) {
        if (!ok) std::fprintf(stderr, "nxprobe: cannot attach to the shared area\n");
    }
    ~Attach() { NxProcessDetach(); }
};

bool openQueues() {
    u32 e = nxOpenOrBuildQueues();
    if (e != 0) std::fprintf(stderr, "nxprobe: queues: %u\n", e);
    return e == 0;
}

void signalEvent(const std::string& name) {
    if (name.empty()) return;
    Win::Handle ev = Win::openEvent(name.c_str());
    if (ev == nullptr) ev = Win::createEvent(name.c_str(), true, false);
    Win::setEvent(ev);
    Win::closeHandle(ev);
}

// The pattern of a transfer: the same bytes for the same seed in both processes.
void fillPattern(u8* p, u32 n, u32 seed) {
    std::mt19937 g(seed);
    for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(g() >> 24);
}

int cmdLayout() {
    Attach at;
    std::printf("HeadRam %u\n", kHeadRamBytes);
    std::printf("s_ram %zu\n", sizeof(s_ram));
    std::printf("s_packet %zu\n", sizeof(s_packet));
    std::printf("s_packet_queue %zu\n", sizeof(s_packet_queue));
    std::printf("s_port %zu\n", sizeof(s_port));
    std::printf("s_chan %zu\n", sizeof(s_chan));
    std::printf("s_datalink_instance %zu\n", sizeof(s_datalink_instance));
    std::printf("TS_DATALINK_INFO %zu\n", sizeof(TS_DATALINK_INFO));
#define NX_OFF(f) std::printf("offset.%s %zu\n", #f, offsetof(s_ram, f))
    NX_OFF(hComDevice);
    NX_OFF(bApplicationServerExitRequest);
    NX_OFF(hPortPrivate);
    NX_OFF(hPortComSync);
    NX_OFF(total_packets);
    NX_OFF(n_packets);
    NX_OFF(free_packets_queue);
    NX_OFF(chan_array);
    NX_OFF(port_array);
    NX_OFF(packet_buf);
    NX_OFF(myself_board);
    NX_OFF(bLRBId);
    NX_OFF(LRBAddress);
    NX_OFF(InitCNMBox);
    NX_OFF(io_phis_status);
    NX_OFF(bRfshLRBInputsThread);
    NX_OFF(ComErrorCode);
    NX_OFF(MaxRamSharedOffSet);
    NX_OFF(sDataLinkInfo);
    NX_OFF(defcn);
#undef NX_OFF
    if (!at.ok) return 1;
    std::printf("attach_count %u\n", gProc.PProc->attachCount);
    return 0;
}

int printPool() {
    PoolReport r = poolReport();
    std::printf("total_packets %u\n", r.totalPackets);
    std::printf("n_packets %u\n", r.nPackets);
    std::printf("free_walk %u\n", r.freeWalk);
    std::printf("distinct %u\n", r.distinct);
    std::printf("states %s\n", r.statesOk ? "ok" : "bad");
    std::printf("queued_on_ports %u\n", r.queuedOnPorts);
    std::printf("waiters %u\n", r.waiters);
    bool ok = r.totalPackets == kNumPackets && r.nPackets == kNumPackets && r.distinct == kNumPackets &&
              r.freeWalk == kNumPackets && r.statesOk && r.queuedOnPorts == 0;
    return ok ? 0 : 1;
}

int cmdPool() {
    Attach at;
    if (!at.ok || !openQueues()) return 1;
    return printPool();
}

int cmdReceive(const Args& a) {
    u32 bytes = static_cast<u32>(num(a, "bytes", 1000));
    u32 port = static_cast<u32>(num(a, "port", 7));
    u32 seed = static_cast<u32>(num(a, "seed", 1));
    u32 timeout = static_cast<u32>(num(a, "timeout", 20000));
    Attach at;
    if (!at.ok || !openQueues()) return 1;
    std::vector<u8> got(bytes ? bytes : 1), want(bytes ? bytes : 1);
    fillPattern(want.data(), bytes, seed);
    u32 len = 0;
    u32 e = receive_data(port, got.data(), &len, bytes, timeout);
    std::printf("received %u\n", len);
    if (e != 0) {
        std::printf("error %u\n", e);
        return 1;
    }
    bool match = len == bytes && std::memcmp(got.data(), want.data(), bytes) == 0;
    std::printf("%s\n", match ? "match" : "mismatch");
    std::fflush(stdout);
    return match ? 0 : 1;
}

int cmdTransfer(const Args& a) {
    u32 bytes = static_cast<u32>(num(a, "bytes", 1000));
    u32 port = static_cast<u32>(num(a, "port", 7));
    u32 seed = static_cast<u32>(num(a, "seed", 1));
    Attach at;
    if (!at.ok || !openQueues()) return 1;
    std::vector<u8> data(bytes ? bytes : 1);
    fillPattern(data.data(), bytes, seed);
    Win::Process rx;
    std::vector<std::string> argv = {"nxprobe", "receive", "--bytes", std::to_string(bytes),
                                     "--port", std::to_string(port), "--seed", std::to_string(seed)};
    if (Win::spawnProcess(selfPath(), argv, &rx) != 0) {
        std::fprintf(stderr, "nxprobe: cannot start the receiver\n");
        return 1;
    }
    u32 e = bytes > kMaxBlockBytes ? kErrInvalidDataLength : 0;
    if (e == 0) e = send_data(0, 0, port, data.data(), bytes);
    std::printf("sent %u\n", e == 0 ? bytes : 0);
    if (e != 0) std::printf("error %u\n", e);
    std::fflush(stdout);
    int code = 1;
    if (Win::waitProcess(rx, e == 0 ? 60000 : 2000, &code) != Win::kWaitObject0) {
        Win::killProcess(rx);
        Win::waitProcess(rx, 5000, &code);
        code = 1;
    }
    return (e == 0 && code == 0) ? 0 : 1;
}

// abandon alone: a helper process takes the lock and is killed holding it;
// this process then takes the lock over (reported "abandoned") and leaves
// the namespace empty. With --signal, --hold or --self-kill this process is
// the holder (the tests kill it, or it kills itself).
int cmdAbandonShown() {
    Attach at;
    if (!at.ok) return 1;
    const std::string locked = "nxprobe_abandon_locked";
    Win::Handle ev = Win::createEvent(locked.c_str(), true, false);
    Win::Process p;
    if (Win::spawnProcess(selfPath(), {"nxprobe", "abandon", "--signal", locked, "--self-kill"}, &p) != 0) return 1;
    int code = 0;
    const bool died = Win::waitOne(ev, 10000) == Win::kWaitObject0 && Win::waitProcess(p, 10000, &code) == Win::kWaitObject0;
    if (!died) Win::killProcess(p);
    Win::closeHandle(ev);
    const i32 level = iodintr();
    std::printf("%s\n", level == -1 ? "abandoned" : "not abandoned");
    iorintr(0);
    return died && level == -1 ? 0 : 1;
}

// Under the lock: one queue change of the pool left half made, as a holder
// killed in its middle leaves it (abandon --half MODE [--port P]):
//   take     a packet off the free queue and counted out, not yet owned
//   release  an owned packet on the free queue, not yet counted back
//   tail     an owned packet linked after the free queue's tail, the tail not moved
//   unlink   a packet of port P taken off its queue, not yet owned
//   make     a packet never used before made and counted out, not yet owned
//            (its state byte still what the fresh area holds)
// False when the pool gave no packet.
bool leaveHalfMade(const std::string& mode, u32 port) {
    s_ram& r = *gProc.PRam;
    u8* h = nullptr;
    if (accept_free_packet(&h, 0) != 0) return false;
    s_packet* p = packetFromHandle(h);
    if (mode == "take") {
        release_packet(h);  // the first in line is a made packet now, or one behind it
        s_packet* q = queueTake(r.free_packets_queue);
        if (q == nullptr) return false;
        --r.n_packets;
        return true;
    }
    if (mode == "release" || mode == "tail") {
        markHandedOver(p);
        if (mode == "release") {
            queueAppend(r.free_packets_queue, p);
        } else {
            p->next = 0;
            if (s_packet* tail = packetAt(r.free_packets_queue.tail)) tail->next = offsetOf(p);
            else r.free_packets_queue.head = r.free_packets_queue.tail = offsetOf(p);
            ++r.n_packets;
        }
        packetState(p) = kPacketFree;
        return true;
    }
    if (mode == "make") {
        release_packet(h);
        const u16 made = madePackets(r);
        if (made >= kNumPackets) return false;
        r.packet_buf[made].next = 0;
        setMadePackets(r, static_cast<u16>(made + 1));
        --r.n_packets;
        return true;
    }
    if (mode == "unlink") {
        if (postToPortHeld(port % kNumPorts, h) != 0) return false;
        return queueTake(gProc.PRam->port_array[port % kNumPorts].packet_queue) == p;
    }
    return false;
}

int cmdAbandon(const Args& a) {
    if (!a.count("signal") && !a.count("hold") && !a.count("self-kill")) return cmdAbandonShown();
    Attach at;
    if (!at.ok) return 1;
    i32 level = iodintr();
    if (a.count("half") && !leaveHalfMade(str(a, "half"), static_cast<u32>(num(a, "port", 0)))) return 2;
    std::printf("locked %d\n", level);
    std::fflush(stdout);
    signalEvent(str(a, "signal"));
    if (a.count("self-kill")) raise(SIGKILL);
    Win::sleepMs(static_cast<u32>(num(a, "hold", 60000)));
    iorintr(0);
    return 0;
}

int cmdHoldLock(const Args& a) {
    u32 levels = static_cast<u32>(num(a, "levels", 1));
    Attach at;
    if (!at.ok) return 1;
    // Without --until the lock is held --hold ms (default none) and given back.
    const bool waitUntil = a.count("until") != 0;
    Win::Handle until = waitUntil ? Win::createEvent(str(a, "until").c_str(), true, false) : nullptr;
    for (u32 i = 0; i < levels; ++i) iodintr();
    std::printf("held %u\n", lockState().hTlsINTLev);
    std::fflush(stdout);
    signalEvent(str(a, "signal"));
    if (until) Win::waitOne(until, static_cast<u32>(num(a, "timeout", 30000)));
    else Win::sleepMs(static_cast<u32>(num(a, "hold", 0)));
    for (u32 i = 0; i < levels; ++i) iorintr(0);
    std::printf("released %u\n", lockState().hTlsINTLev);
    if (until) Win::closeHandle(until);
    return 0;
}

int cmdTryLock(const Args& a) {
    Attach at;
    if (!at.ok) return 2;
    bool got = probeGlobalLock(static_cast<u32>(num(a, "timeout", 200)));
    std::printf("%s\n", got ? "taken" : "busy");
    return got ? 0 : 1;
}

// Attaches first (attach itself takes the global lock), then answers each pulse
// of --go with a pulse of --taken or --busy until --quit is set.
int cmdLockChecker(const Args& a) {
    Attach at;
    if (!at.ok) return 2;
    Win::Handle go = Win::createEvent(str(a, "go", "lc_go").c_str(), false, false);
    Win::Handle quit = Win::createEvent(str(a, "quit", "lc_quit").c_str(), true, false);
    Win::Handle taken = Win::createEvent(str(a, "taken", "lc_taken").c_str(), false, false);
    Win::Handle busy = Win::createEvent(str(a, "busy", "lc_busy").c_str(), false, false);
    u32 timeout = static_cast<u32>(num(a, "timeout", 150));
    signalEvent(str(a, "ready"));
    const Win::Handle waits[2] = {go, quit};
    while (Win::waitAny(2, waits, 60000) == Win::kWaitObject0)
        Win::setEvent(probeGlobalLock(timeout) ? taken : busy);
    for (Win::Handle h : {go, quit, taken, busy}) Win::closeHandle(h);
    return 0;
}

int cmdPend(const Args& a) {
    Attach at;
    if (!at.ok || !openQueues()) return 2;
    u8* h = nullptr;
    u32 e = pend_free_packet(&h, static_cast<u32>(num(a, "timeout", 10000)),
                             static_cast<u32>(num(a, "priority", 0)));
    std::printf("pend %u\n", e);
    std::fflush(stdout);
    if (e == 0 && a.count("release")) release_packet(h);
    return e == 0 ? 0 : 3;  // a packet kept by a process that ends stays out of the pool
}

int cmdSemPost(const Args& a) {
    Attach at;
    if (!at.ok) return 2;
    i32 slot = static_cast<i32>(num(a, "slot", 0));
    Win::sleepMs(static_cast<u32>(num(a, "delay", 0)));
    u32 e = WinOpenSemaphore(str(a, "name").c_str(), slot);
    if (e == 0) PostSemaphore(slot, &e);
    std::printf("post %u\n", e);
    return e == 0 ? 0 : 1;
}

int cmdPortSend(const Args& a) {
    u32 port = static_cast<u32>(num(a, "port", 7));
    u32 count = static_cast<u32>(num(a, "count", 1));
    Attach at;
    if (!at.ok || !openQueues()) return 2;
    Win::sleepMs(static_cast<u32>(num(a, "delay", 0)));
    for (u32 i = 0; i < count; ++i) {
        u8* h = nullptr;
        u32 e = pend_free_packet(&h, 10000, 0);
        if (e == 0) {
            h[0] = static_cast<u8>(i);
            e = send_to_port(0, 0, port, h, 1, 0);
        }
        if (e != 0) {
            std::printf("error %u\n", e);
            return 1;
        }
    }
    return 0;
}

// The packet is taken first, then the lock: the lock is held from the queue
// change to the death, as in a poster killed before its deferred post.
int cmdPostDie(const Args& a) {
    Attach at;
    if (!at.ok || !openQueues()) return 2;
    u8* h = nullptr;
    if (pend_free_packet(&h, 10000, 0) != 0) return 3;
    signalEvent(str(a, "signal"));
    if (a.count("until")) {
        Win::Handle go = Win::openEvent(str(a, "until").c_str());
        if (go == nullptr) return 4;
        Win::waitOne(go, 20000);
        Win::closeHandle(go);
    }
    iodintr();
    const u32 e = a.count("pool") ? release_packet(h) : send_to_port(0, 0, static_cast<u32>(num(a, "port", 7)), h, 1, 0);
    std::printf("queued %u\n", e);
    std::fflush(stdout);
    raise(SIGKILL);
    return 0;
}

// One worker of the stress: each round takes a burst of packets and sends them
// to the next worker's port, then takes as many from its own port. When the
// pool runs dry it drains its own port meanwhile, so the ring never blocks.
int cmdStressWorker(const Args& a) {
    u32 index = static_cast<u32>(num(a, "index", 0));
    u32 procs = static_cast<u32>(num(a, "procs", 4));
    u32 iters = static_cast<u32>(num(a, "iters", 200));
    u32 seed = static_cast<u32>(num(a, "seed", 1));
    Attach at;
    if (!at.ok || !openQueues()) return 2;
    const u32 myPort = 10 + index;
    const u32 nextPort = 10 + (index + 1) % procs;
    std::mt19937 burstGen(seed);  // the same bursts in every worker
    std::mt19937 choice(seed * 31 + index);
    u64 target = 0, received = 0;
    auto takeOwn = [&](u8* h) {
        if (h[0] != static_cast<u8>((index + procs - 1) % procs)) {
            std::fprintf(stderr, "worker %u: packet from the wrong sender\n", index);
            std::exit(4);
        }
        release_packet(h);
        ++received;
    };
    for (u32 it = 0; it < iters; ++it) {
        u32 burst = 1 + burstGen() % 400;
        target += burst;
        for (u32 i = 0; i < burst; ++i) {
            u8* h = nullptr;
            for (;;) {
                u32 prio = (choice() & 3) == 0 ? kHighPriority : 0;
                u32 e = pend_free_packet(&h, 20, prio);
                if (e == 0) break;
                if (e != kErrTimeoutExpired) return 5;
                u8* in = nullptr;
                while (accept_from_port(myPort, &in) == 0) takeOwn(in);
            }
            h[0] = static_cast<u8>(index);
            if (send_to_port(0, 0, nextPort, h, 1, 0) != 0) return 6;
        }
        while (received < target) {
            u8* in = nullptr;
            u32 e;
            if (choice() & 1) {
                const u8 ports[2] = {static_cast<u8>(myPort), static_cast<u8>(100 + index)};
                u32 idx = 0;
                e = pend_from_multiport(2, ports, &idx, &in, 10000);
                if (e == 0 && idx != 0) return 7;
            } else {
                e = pend_from_port(myPort, &in, 10000);
            }
            if (e != 0) {
                std::fprintf(stderr, "worker %u: port wait %u\n", index, e);
                return 8;
            }
            takeOwn(in);
        }
    }
    return 0;
}

int cmdStress(const Args& a) {
    u32 procs = static_cast<u32>(num(a, "procs", 4));
    u32 iters = static_cast<u32>(num(a, "iters", 200));
    u32 seed = static_cast<u32>(num(a, "seed", 1));
    if (procs < 2 || procs > 20) {
        std::fprintf(stderr, "nxprobe: --procs 2..20\n");
        return nxcli::kExitUsage;
    }
    Attach at;
    if (!at.ok || !openQueues()) return 2;
    std::vector<Win::Process> ps(procs);
    for (u32 i = 0; i < procs; ++i) {
        std::vector<std::string> argv = {"nxprobe", "stress-worker", "--index", std::to_string(i),
                                         "--procs", std::to_string(procs), "--iters",
                                         std::to_string(iters), "--seed", std::to_string(seed)};
        if (Win::spawnProcess(selfPath(), argv, &ps[i]) != 0) return 2;
    }
    bool ok = true;
    for (u32 i = 0; i < procs; ++i) {
        int code = -1;
        if (Win::waitProcess(ps[i], 110000, &code) != Win::kWaitObject0) {
            Win::killProcess(ps[i]);
            Win::waitProcess(ps[i], 5000, &code);
            std::printf("worker %u hung\n", i);
            ok = false;
        } else if (code != 0) {
            std::printf("worker %u exit %d\n", i, code);
            ok = false;
        }
    }
    int pool = printPool();
    return ok && pool == 0 ? 0 : 1;
}

int cmdPingPong(const Args& a) {
    u32 in = static_cast<u32>(num(a, "in", 20));
    u32 out = static_cast<u32>(num(a, "out", 21));
    u64 count = num(a, "count", 1000);
    Attach at;
    if (!at.ok || !openQueues()) return 2;
    signalEvent(str(a, "signal"));
    for (u64 i = 0; i < count; ++i) {
        u8* h = nullptr;
        if (pend_from_port(in, &h, 30000) != 0) return 1;
        const bool quit = packetLenField(h) == 5 && h[0] == 0xFF;  // one byte 0xFF ends the game
        if (send_to_port(0, 0, out, h, 1, 0) != 0) return 1;
        if (quit) break;
    }
    return 0;
}


// ---- channels ---------------------------------------------------------------------

constexpr u32 kChanArea0Bytes = 65536;

bool chanStartUp(u32 area0Bytes = 0) {
    u32 e = nxChannelsStartUp(area0Bytes);
    if (e != 0) std::fprintf(stderr, "nxprobe: channel start-up: %u\n", e);
    return e == 0;
}

Win::Handle makeEvent(const std::string& name) { return Win::createEvent(name.c_str(), true, false); }

// Starts a helper of this program and waits for its ready event.
bool spawnReady(std::vector<std::string> argv, const std::string& readyEvent, Win::Process* p) {
    Win::Handle ev = makeEvent(readyEvent);
    argv.insert(argv.begin(), "nxprobe");
    bool ok = Win::spawnProcess(selfPath(), argv, p) == 0 && Win::waitOne(ev, 20000) == Win::kWaitObject0;
    Win::closeHandle(ev);
    return ok;
}

int reap(Win::Process& p, u32 timeoutMs) {
    int code = -1;
    if (Win::waitProcess(p, timeoutMs, &code) != Win::kWaitObject0) {
        Win::killProcess(p);
        Win::waitProcess(p, 5000, &code);
        return -1;
    }
    return code;
}

// Serves one channel: every data packet is sent back as it came, until the
// client closes. Exit 0 after a clean close.
int cmdChanEchoServer(const Args& a) {
    u32 chan = static_cast<u32>(num(a, "chan", 3));
    Attach at;
    if (!at.ok || !chanStartUp()) return 2;
    u32 h = 0;
    if (u32 e = OpenServerChannel(chan, 0, &h)) {
        std::printf("server open %u\n", e);
        return 3;
    }
    signalEvent(str(a, "signal"));
    for (;;) {
        u8* p = nullptr;
        u32 len = 0;
        u32 e = PendFromChannel(h, &p, &len, 30000);
        if (e == 0) {
            e = SendToChannel(h, p, len);
            if (e != 0 && e != kErrRequestChannelClosure) std::printf("echo %u\n", e);
            continue;
        }
        if (e == kErrRequestChannelClosure) release_packet(p);
        CloseServerChannel(h);
        // Closed by the client, or broken (link reset or live time-out).
        return (e == kErrPortNotReady || e == kErrRequestChannelClosure ||
                e == kErrDatalinkChannelResyncronized) ? 0 : 4;
    }
}

int cmdLocalEcho(const Args& a) {
    u32 chan = static_cast<u32>(num(a, "chan", 3));
    u32 count = static_cast<u32>(num(a, "count", 1000));
    u32 bytes = static_cast<u32>(num(a, "bytes", 64));
    if (bytes == 0 || bytes > kMaxPacketPayload) bytes = 64;
    Attach at;
    if (!at.ok || !chanStartUp()) return 2;
    Win::Process srv;
    if (!spawnReady({"chan-echo-server", "--chan", std::to_string(chan), "--signal", "echo_ready"},
                    "echo_ready", &srv)) {
        std::fprintf(stderr, "nxprobe: echo server did not start\n");
        return 2;
    }
    u32 h = 0;
    u32 e = OpenClientChannel(chan, 0, 4, 5000, &h);
    if (e != 0) {
        std::printf("open %u\n", e);
        reap(srv, 2000);
        return 1;
    }
    u32 replies = 0, errors = 0;
    for (u32 i = 0; i < count; ++i) {
        u8* p = nullptr;
        if (pend_free_packet(&p, 5000, 0) != 0) {
            ++errors;
            continue;
        }
        fillPattern(p, bytes, i + 1);
        if (SendToChannel(h, p, bytes) != 0) {
            ++errors;
            continue;
        }
        u8* r = nullptr;
        u32 len = 0;
        if (PendFromChannel(h, &r, &len, 5000) != 0) {
            ++errors;
            continue;
        }
        u8 want[kMaxPacketPayload];
        fillPattern(want, bytes, i + 1);
        if (len == bytes && std::memcmp(r, want, bytes) == 0) ++replies;
        else ++errors;
        release_packet(r);
    }
    e = CloseClientChannel(h, 5000);
    int code = reap(srv, 10000);
    std::printf("replies %u\n", replies);
    std::printf("errors %u\n", errors);
    std::printf("close %u\n", e);
    std::printf("server_exit %d\n", code);
    int pool = printPool();
    return (replies == count && errors == 0 && e == 0 && code == 0 && pool == 0) ? 0 : 1;
}

// The receiving side of a block: a server record that takes one block and
// checks it against the pattern, then waits for the client's close.
int cmdBlockReceiver(const Args& a) {
    u32 chan = static_cast<u32>(num(a, "chan", 3));
    u32 bytes = static_cast<u32>(num(a, "bytes", 1000));
    u32 seed = static_cast<u32>(num(a, "seed", 1));
    Attach at;
    if (!at.ok || !chanStartUp()) return 2;
    u32 h = 0;
    if (OpenServerChannel(chan, 0, &h) != 0) return 3;
    signalEvent(str(a, "signal"));
    std::vector<u8> got(bytes ? bytes : 1), want(bytes ? bytes : 1);
    fillPattern(want.data(), bytes, seed);
    u32 len = 0;
    u32 e = ReceiveData(h, got.data(), &len, bytes, 30000);
    bool equal = len == bytes && std::memcmp(got.data(), want.data(), bytes) == 0;
    std::printf("received %u\n", len);
    std::printf("data %s\n", equal ? "equal" : "different");
    std::printf("receive %u\n", e);
    std::fflush(stdout);
    if (e == 0) {  // the client's close is still to come
        u8* p = nullptr;
        u32 l = 0;
        u32 e2 = PendFromChannel(h, &p, &l, 30000);
        if (e2 == 0 || e2 == kErrRequestChannelClosure) release_packet(p);
    }
    CloseServerChannel(h);
    return ((e == 0 || e == kErrRequestChannelClosure) && equal) ? 0 : 1;
}

int cmdBlock(const Args& a) {
    u32 chan = static_cast<u32>(num(a, "chan", 3));
    u32 bytes = static_cast<u32>(num(a, "bytes", 1000000));
    u32 seed = static_cast<u32>(num(a, "seed", 7));
    Attach at;
    if (!at.ok || !chanStartUp()) return 2;
    Win::Process rx;
    if (!spawnReady({"block-receiver", "--chan", std::to_string(chan), "--bytes", std::to_string(bytes),
                     "--seed", std::to_string(seed), "--signal", "block_ready"},
                    "block_ready", &rx)) {
        std::fprintf(stderr, "nxprobe: receiver did not start\n");
        return 2;
    }
    std::vector<u8> data(bytes ? bytes : 1);
    fillPattern(data.data(), bytes, seed);
    u32 h = 0;
    u32 e = OpenClientChannel(chan, 0, 60, 5000, &h);
    const u32 start = Win::tickCount();
    if (e == 0) e = SendData(h, data.data(), bytes, 10000);
    const u32 ms = Win::tickCount() - start;
    u32 ce = h != kNoChannel ? CloseClientChannel(h, 10000) : 0;
    std::fflush(stdout);
    int code = reap(rx, 60000);
    std::printf("sent %u\n", e == 0 ? bytes : 0);
    std::printf("send %u\n", e);
    std::printf("close %u\n", ce);
    std::printf("send_ms %u\n", ms);
    std::printf("receiver_exit %d\n", code);
    int pool = printPool();
    return (e == 0 && ce == 0 && code == 0 && pool == 0) ? 0 : 1;
}

// Memory reads through a sync channel served in this process: the pattern
// written into shared area 0 read back in chunks of --bytes.
int cmdMemRead(const Args& a) {
    u32 chan = static_cast<u32>(num(a, "chan", 42));
    u32 count = static_cast<u32>(num(a, "count", 100));
    u32 bytes = static_cast<u32>(num(a, "bytes", 4));
    if (bytes == 0 || bytes > 986) bytes = 4;
    Attach at;
    if (!at.ok || !chanStartUp(kChanArea0Bytes)) return 2;
    u8* area = gProc.prfsh_cram[0];
    fillPattern(area, kChanArea0Bytes, 3);
    u32 h = 0;
    u32 e = OpenClientChannel(chan, 0, 4, 5000, &h);
    if (e != 0) {
        std::printf("open %u\n", e);
        return 1;
    }
    u32 reads = 0, errors = 0;
    for (u32 i = 0; i < count; ++i) {
        u32 offset = (i * 61u) % (kChanArea0Bytes - bytes);
        u8* p = nullptr;
        pend_free_packet(&p, 5000, 0);
        p[0] = 1;  // MEM_READ of bytes one-byte elements
        p[1] = 0;
        putU16(p + 2, static_cast<u16>(bytes < 9 && bytes != 3 && bytes != 5 && bytes != 6 && bytes != 7
                                           ? bytes : (bytes | (1u << 12))));
        putU32(p + 4, (1u << 28) | offset);
        u8* r = nullptr;
        u32 len = 0;
        {
            ChannelLock cl(h);
            e = Send_Receive_FromSyncChannel(h, p, 8, &r, &len, 5000);
        }
        if (e == 0 && (r[1] & 0x80) == 0 && len == 8 + bytes && std::memcmp(r + 8, area + offset, bytes) == 0)
            ++reads;
        else
            ++errors;
        if (r) release_packet(r);
    }
    CloseClientChannel(h, 5000);
    std::printf("reads %u\n", reads);
    std::printf("errors %u\n", errors);
    return errors == 0 ? 0 : 1;
}

// Takes a record's channel lock and dies holding it.
int cmdChanLockDie(const Args& a) {
    u32 record = static_cast<u32>(num(a, "record", 5));
    Attach at;
    if (!at.ok || !chanStartUp()) return 2;
    EnterChannelCriticalSection(record);
    signalEvent(str(a, "signal"));
    raise(SIGKILL);
    return 0;
}

// A server that leaves its first packet on the port until told to go on.
int cmdChanHoldServer(const Args& a) {
    u32 chan = static_cast<u32>(num(a, "chan", 3));
    Attach at;
    if (!at.ok || !chanStartUp()) return 2;
    u32 h = 0;
    if (OpenServerChannel(chan, 0, &h) != 0) return 3;
    Win::Handle go = makeEvent(str(a, "go", "hold_go"));
    signalEvent(str(a, "signal"));
    Win::waitOne(go, 20000);
    Win::closeHandle(go);
    u8* p = nullptr;
    u32 len = 0;
    u32 e = PendFromChannel(h, &p, &len, 10000);
    std::printf("pend %u\n", e);
    std::fflush(stdout);
    if (p) release_packet(p);
    CloseServerChannel(h);
    return e == kErrRequestChannelClosure ? 0 : 1;
}

// ---- start-up over a link (init, echo) ------------------------------------------------

void printLinkStats() {
    const TS_DATALINK_INFO* i = GetDataLinkInfo();
    if (i == nullptr) return;
    const TS_DATALINK_STATS& st = i->Stats;
    std::printf("link_version %u\n", i->DataLinkVersion);
    std::printf("link_max_data %u\n", i->MaxDataSize);
    std::printf("link_bytes_sent %u\n", st.TotalBytesSent);
    std::printf("link_bytes_received %u\n", st.TotalBytesReceived);
    std::printf("link_data_sent %d\n", st.DataSent);
    std::printf("link_data_retransmitted %d\n", st.DataRetransmitted);
    std::printf("link_good_data_received %d\n", st.GoodDataRecd);
    std::printf("link_bad_data_received %d\n", st.CksumDataRecd);
    std::printf("link_acks_sent %d\n", st.AcksSent);
    std::printf("link_timeouts %d\n", st.Timeouts);
    std::printf("link_ack_timeouts %d\n", st.AckTimeouts);
}

// init --type T [--file F] [--board B] [--start-lrb] [--hold MS]: init_board, report,
// exit_board.
int cmdInit(const Args& a) {
    const u32 type = static_cast<u32>(num(a, "type", 0));
    const std::string file = str(a, "file");
    Attach at;
    if (!at.ok) return 2;
    if (a.count("board")) {
        GlobalLock g;
        gProc.PRam->bLRBId = static_cast<u8>(num(a, "board", 15));
    }
    const u32 e = init_board(file.empty() ? nullptr : file.c_str(), type);
    u8 board = 0;
    const u32 inUse = GetComunicationChannel(&board);
    Win::consoleEndLine();
    std::printf("init_board %u\n", e);
    std::printf("channel_type %u\n", inUse);
    std::printf("board %u\n", board);
    std::printf("sync_channel %u\n", threadState().hTlsComSync);
    if (e == 0 && a.count("start-lrb")) {
        // Stands for a board step that found an FPGA board: the LRB refresh
        // server is started as after a successful InitBoard.
        {
            GlobalLock g;
            gProc.PRam->bLRBId = 11;
            gProc.PRam->bLRBServerExitRequest = 0;
        }
        std::printf("lrb_server %u\n", InstallPcLrbServer());
    }
    if (u64 hold = num(a, "hold", 0)) {
        std::fflush(stdout);  // the result is there while the library is held
        Win::sleepMs(static_cast<u32>(hold));
    }
    exit_board();
    std::fflush(stdout);
    return e == 0 ? 0 : 1;
}

// echo --count N [--bytes B] [--chan C] [--type T] [--timeout MS] [--rounds R]:
// echo requests through the CN stand-in's echo service, each checked for its
// sequence number and pattern; a link reset (4208) reopens the channel and
// repeats the request. With --rounds the whole of it (init_board, the echoes,
// exit_board) runs R times in this one process. A size the link cannot carry
// is a usage error (*tooLarge), found once the link's version is known.
bool echoRound(u32 type, u32 count, u32 chan, u32 timeoutMs, u32 bytes, const std::string& linger, bool* tooLarge) {
    u32 e = init_board(nullptr, type);
    Win::consoleEndLine();
    std::printf("init_board %u\n", e);
    if (e != 0) {
        exit_board();
        return false;
    }
    if (const u32 most = GetMaxChannelDataSize(); bytes > most) {
        std::fprintf(stderr, "nxprobe: echo --bytes %u is above the link's largest payload %u\n", bytes, most);
        *tooLarge = true;
        exit_board();
        return false;
    }
    u32 h = kNoChannel;
    e = OpenClientChannel(chan, 0, 4, timeoutMs, &h);
    std::printf("open %u\n", e);
    std::fflush(stdout);  // who watches the output knows the echoes are under way
    u32 echoes = 0, errors = 0, resyncs = 0, outOfOrder = 0;
    const u32 t0 = Win::tickCount();
    for (u32 i = 0; e == 0 && i < count; ++i) {
        u32 attempts = 0;
        for (;;) {
            if (++attempts > 20) {
                ++errors;
                break;
            }
            u8* p = nullptr;
            if (pend_free_packet(&p, 5000, 0) != 0) {
                ++errors;
                break;
            }
            putU32(p, i);
            fillPattern(p + 4, bytes - 4, i + 1);
            u32 r = SendToChannel(h, p, bytes);
            u8* q = nullptr;
            u32 len = 0;
            if (r == 0) {
                // A reply of an earlier request (sent again after a reset) is skipped.
                while ((r = PendFromChannel(h, &q, &len, timeoutMs)) == 0 && len >= 4 && getU32(q) < i) {
                    ++outOfOrder;
                    release_packet(q);
                }
            }
            if (r == kErrDatalinkChannelResyncronized) {
                ++resyncs;
                CloseClientChannel(h, 5000);
                h = kNoChannel;
                r = OpenClientChannel(chan, 0, 4, timeoutMs, &h);
                if (r != 0) {
                    std::printf("reopen %u\n", r);
                    e = r;
                    break;
                }
                continue;
            }
            if (r != 0) {
                std::printf("echo %u: %u\n", i, r);
                ++errors;
                break;
            }
            u8 want[kMaxPacketPayload];
            fillPattern(want, bytes - 4, i + 1);
            if (len == bytes && getU32(q) == i && std::memcmp(q + 4, want, bytes - 4) == 0) ++echoes;
            else if (len >= 4 && getU32(q) != i) ++outOfOrder, ++errors;
            else ++errors;
            release_packet(q);
            break;
        }
    }
    const u32 elapsed = Win::tickCount() - t0;
    std::printf("echoes %u\n", echoes);
    std::printf("errors %u\n", errors);
    std::printf("resyncs %u\n", resyncs);
    std::printf("out_of_order %u\n", outOfOrder);
    std::printf("elapsed_ms %u\n", elapsed);
    if (echoes) std::printf("round_trip_us %u\n", static_cast<u32>(1000ull * elapsed / echoes));
    printLinkStats();
    const u32 c = h != kNoChannel ? CloseClientChannel(h, 5000) : 0;
    std::printf("close %u\n", c);
    std::fflush(stdout);
    // Attached until the file is there (at most 30 s).
    for (u32 t0 = Win::tickCount(); !linger.empty() && !Win::fileExists(linger) && Win::tickCount() - t0 < 30000;)
        Win::sleepMs(5);
    exit_board();
    std::fflush(stdout);
    return e == 0 && echoes == count && errors == 0 && c == 0;
}

int cmdEcho(const Args& a) {
    const u32 type = static_cast<u32>(num(a, "type", 7));
    const u32 count = static_cast<u32>(num(a, "count", 1000));
    const u32 chan = static_cast<u32>(num(a, "chan", 7));
    const u32 timeoutMs = static_cast<u32>(num(a, "timeout", 10000));
    const u32 rounds = static_cast<u32>(num(a, "rounds", 1));
    const u64 bytes = num(a, "bytes", 64);
    if (bytes < 4 || bytes > kMaxPacketPayload) {
        std::fprintf(stderr, "nxprobe: echo --bytes must lie in 4 to %u (the sequence number and the pattern)\n",
                     kMaxPacketPayload);
        return nxcli::kExitUsage;
    }
    Attach at;
    if (!at.ok) return 2;
    u32 good = 0;
    bool tooLarge = false;
    for (u32 r = 0; r < rounds && !tooLarge; ++r)
        if (echoRound(type, count, chan, timeoutMs, static_cast<u32>(bytes), str(a, "linger"), &tooLarge)) ++good;
    if (tooLarge) return nxcli::kExitUsage;
    std::printf("rounds_ok %u\n", good);
    std::fflush(stdout);
    return good == rounds ? 0 : 1;
}

// The CN's dword slot S of shared area 0 (the CN stand-in's default base).
u32 cnSlotAddress(const Args& a) {
    return static_cast<u32>(num(a, "base", 0x00200000)) + 4 * static_cast<u32>(num(a, "slot", 0));
}

// init_board over the network and a sync channel of this thread's own; false
// (reported) when either fails.
bool cnStart(u32 type) {
    const u32 e = init_board(nullptr, type);
    Win::consoleEndLine();
    std::printf("init_board %u\n", e);
    const u32 r = e == 0 ? ReserveComSyncChannel() : e;
    std::printf("sync_channel %u\n", e == 0 ? threadState().hTlsComSync : kNoChannel);
    std::fflush(stdout);
    return r == 0;
}

// Attaches, starts over the link (--type, default 7) with a sync channel of
// this thread's own, runs body (its exit code) and ends again.
template <class Body>
int cnSession(const Args& a, Body body) {
    Attach at;
    if (!at.ok) return 2;
    int rc = 1;
    if (cnStart(static_cast<u32>(num(a, "type", 7)))) {
        rc = body();
        FreeComSyncChannel();
    }
    exit_board();
    std::fflush(stdout);
    return rc;
}

// One remote request, repeated after a link re-synchronisation (4208).
template <class Call>
u32 cnRequest(Call call) {
    u32 r = 0;
    for (int k = 0; k < 20 && (r = call()) == kErrDatalinkChannelResyncronized; ++k) {
    }
    return r;
}

// cn-rw --slot S --count N [--threads K] [--type T] [--base B]: the dword of
// slot S written with a value of this slot's own, then read back, N times (0:
// until ended); every value read must be the one just written. With K
// threads, thread k (each on a sync channel of its own) does the same on
// slot S + k, and the counts are the sums; "threads_ready K" says that all
// of them have their channel.
int cmdCnRw(const Args& a) {
    const u32 count = static_cast<u32>(num(a, "count", 1000));
    const u32 slot = static_cast<u32>(num(a, "slot", 0));
    const u32 threads = static_cast<u32>(std::clamp<long>(num(a, "threads", 1), 1, 16));
    const u32 addr = cnSlotAddress(a);
    std::atomic<u32> good{0}, wrong{0}, errors{0}, ready{0};
    // "threads_ready K" once every thread has its sync channel.
    auto readyNow = [&] {
        if (ready.fetch_add(1) + 1 != threads) return;
        std::printf("threads_ready %u\n", threads);
        std::fflush(stdout);
    };
    auto rounds = [&](u32 k) {
        const u32 mine = addr + 4 * k;
        const u32 tag = (slot + k) << 24;
        for (u32 i = 0; (count == 0 || i < count) && errors.load() == 0 && !Win::stopRequested(); ++i) {
            const u32 v = tag | (i & 0xFFFFFFu);
            u32 got = 0;
            u32 r = cnRequest([&] { return WriteRemoteMemDword(mine, v, 0); });
            if (r == 0) r = cnRequest([&] { return ReadRemoteMemDword(mine, &got); });
            if (r != 0) {
                std::printf("request %u: %u\n", i, r);
                errors.fetch_add(1);
            } else if (got != v) {
                wrong.fetch_add(1);
            } else if (const u32 n = good.fetch_add(1) + 1; n % 100 == 0) {
                std::printf("rounds_ok %u\n", n);
                std::fflush(stdout);
            }
        }
    };
    return cnSession(a, [&] {
        std::vector<std::thread> others;
        for (u32 k = 1; k < threads; ++k)
            others.emplace_back([&, k] {
                if (ReserveComSyncChannel() != 0) {
                    errors.fetch_add(1);
                    return;
                }
                readyNow();
                rounds(k);
                FreeComSyncChannel();
            });
        readyNow();
        rounds(0);
        for (std::thread& t : others) t.join();
        std::printf("rounds_ok %u\nwrong %u\nerrors %u\n", good.load(), wrong.load(), errors.load());
        return wrong.load() == 0 && errors.load() == 0 ? 0 : 1;
    });
}

// claim-die [--slot S] [--signal E]: one read over the link (the socket's copy
// is fetched), then the receive claim taken as a thread waiting for its reply
// takes it, and the process killed by itself holding it ("claimed 1"; exit 3
// when the claim was not had). The claim is tried again for 5 s: the channel
// server's receiver holds it, or looks at it, between reads.
int cmdClaimDie(const Args& a) {
    constexpr u32 kClaimTriesMs = 5000;
    const u32 addr = cnSlotAddress(a);
    return cnSession(a, [&] {
        u32 v = 0;
        const u32 r = cnRequest([&] { return ReadRemoteMemDword(addr, &v); });
        bool claimed = false;
        for (u32 t0 = Win::tickCount(); r == 0 && !claimed && Win::tickCount() - t0 < kClaimTriesMs;) {
            claimed = dataLinkSeam().claimReceive();
            if (!claimed) Win::sleepMs(1);
        }
        std::printf("claimed %d\n", claimed ? 1 : 0);
        std::fflush(stdout);
        if (!claimed) return 3;
        signalEvent(str(a, "signal"));
        raise(SIGKILL);
        return 0;
    });
}

// hold-die [--count N] [--replies R] [--hold MS] [--type T]: over the link with
// a sync channel of its own, N packets taken from the pool (each awaited up to
// 20 s; "held N"), R memory reads sent on the channel whose replies are left
// on its port once all arrived, the first of them taken off ("replies R",
// "sync_channel C"), then the process killed by itself. With --hold it keeps
// them MS ms instead, then checks each is still marked its own and given back
// without refusal ("kept K") and ends cleanly (exit 0 when K = N).
int cmdHoldDie(const Args& a) {
    const u32 count = static_cast<u32>(num(a, "count", 25));
    const u32 replies = static_cast<u32>(num(a, "replies", 0));
    const bool hold = a.count("hold") != 0;
    const u32 addr = cnSlotAddress(a);
    return cnSession(a, [&] {
        std::vector<u8*> held;
        for (u32 i = 0; i < count; ++i) {
            u8* h = nullptr;
            if (pend_free_packet(&h, 20000, 0) != 0) break;
            held.push_back(h);
        }
        std::printf("held %zu\n", held.size());
        std::fflush(stdout);
        if (held.size() != count) return 3;
        const u32 chan = threadState().hTlsComSync;
        u32 sent = 0;
        for (u32 i = 0; i < replies; ++i) {
            u8* h = nullptr;
            if (pend_free_packet(&h, 20000, 0) != 0) break;
            memPutHeader(h, kMemOpRead, 0, 4, addr);
            if (SendToChannel(chan, h, kMemHeaderBytes) != 0) break;
            ++sent;
        }
        if (sent != replies) return 4;
        u32 waiting = 0;
        for (u32 t0 = Win::tickCount(); Win::tickCount() - t0 < 20000; Win::sleepMs(5)) {
            GlobalLock g;
            waiting = 0;
            for (u32 o = gProc.PRam->port_array[chan].packet_queue.head; o != 0 && waiting <= kNumPackets; ++waiting) {
                s_packet* p = packetAt(o);
                if (p == nullptr) break;
                o = p->next;
            }
            if (waiting >= replies) break;
        }
        if (waiting < replies) return 5;
        u8* reply = nullptr;
        if (replies > 0) {
            u32 len = 0;
            if (AcceptFromChannel(chan, &reply, &len) != 0) return 6;
        }
        std::printf("replies %u\nsync_channel %u\n", waiting, chan);
        std::fflush(stdout);
        if (!hold) raise(SIGKILL);
        Win::sleepMs(static_cast<u32>(num(a, "hold", 0)));
        u32 kept = 0;
        for (u8* h : held) {
            s_packet* p = packetFromHandle(h);
            bool mine;
            {
                GlobalLock g;
                mine = p != nullptr && packetState(p) == kPacketOwned && loadMark(packetIndex(p)) == gHolderMarks.self;
            }
            if (release_packet(h) == 0 && mine) ++kept;
        }
        if (reply != nullptr) release_packet(reply);
        std::printf("kept %u\n", kept);
        std::fflush(stdout);
        return kept == count ? 0 : 1;
    });
}

// cn-turns --slot S --parity P --count N [--type T] [--timeout MS]: the dword of
// slot S counted up in turns with a peer of the other parity: whenever it
// holds a value of this parity this side adds one. Each value seen must be
// this side's last (the peer has not answered yet) or exactly one more (the
// peer's turn came in between); anything else is a request applied out of
// order or lost.
int cmdCnTurns(const Args& a) {
    const u32 count = static_cast<u32>(num(a, "count", 200));
    const u32 parity = static_cast<u32>(num(a, "parity", 0)) & 1u;
    const u32 timeoutMs = static_cast<u32>(num(a, "timeout", 60000));
    const u32 addr = cnSlotAddress(a);
    return cnSession(a, [&] {
        u32 turns = 0, wrong = 0, errors = 0;
        bool mine = false;  // a value of this side's was written and not yet seen answered
        u32 last = 0;
        const u32 t0 = Win::tickCount();
        while (turns < count && errors == 0 && wrong == 0 && Win::tickCount() - t0 < timeoutMs) {
            u32 v = 0;
            if (cnRequest([&] { return ReadRemoteMemDword(addr, &v); }) != 0) {
                ++errors;
                break;
            }
            if ((v & 1u) != parity) {
                if (mine && v != last) ++wrong;  // the peer's turn is still to come
                continue;
            }
            if (mine && v != last + 1) {
                ++wrong;
                break;
            }
            last = v + 1;
            if (cnRequest([&] { return WriteRemoteMemDword(addr, last, 0); }) != 0) ++errors;
            mine = true;
            ++turns;
        }
        std::printf("turns %u\nwrong %u\nerrors %u\nlast %u\n", turns, wrong, errors, last);
        return turns == count && wrong == 0 && errors == 0 ? 0 : 1;
    });
}

const nxcli::Program kProgram{
    "nxprobe",
    "usage: nxprobe layout | pool | transfer --bytes N [--port P] | abandon [--self-kill]\n"
    "       | hold-lock --levels N | try-lock --timeout MS | pend --priority P --timeout MS\n"
    "       | sem-post --name S --slot N | port-send --port P --count N\n"
    "       | stress --procs N --iters N | pingpong --in P --out Q --count N\n"
    "       | local-echo --chan C --count N | block --chan C --bytes N\n"
    "       | mem-read --chan 42 --count N --bytes B\n"
    "       | init --type T [--file F] [--board B] [--start-lrb] [--hold MS]\n"
    "       | echo --count N [--bytes B] [--chan C] [--type T] [--timeout MS] [--rounds R] [--linger FILE]\n"
    "       | cn-rw --slot S --count N [--threads K] | cn-turns --slot S --parity P --count N\n"
    "       | hold-die [--count N] [--replies R] [--hold MS]\n",
    "Drives the library's shared area, global lock, packet pool, ports and channels\n"
    "for tests and demonstrations. Every command attaches to the namespace NX_NS as\n"
    "any program of the control does and prints \"name value\" lines on stdout:\n"
    "  layout       the shared area's sizes and offsets\n"
    "  pool         the pool's counters and a walk of its free queue\n"
    "  transfer     N bytes through the pool to a second process, checked\n"
    "  local-echo   N requests on a local channel, echoed by a server process\n"
    "  block        block transfer of N bytes over a local channel\n"
    "  mem-read     shared memory read through the local memory server\n"
    "  init         init_board of channel type T (and a definition file), reported\n"
    "  echo         N echoes through the CN on channel 7 (default type 7, network)\n"
    "  cn-rw        a dword of the CN written and read back N times (0: until ended)\n"
    "  cn-turns     a dword of the CN counted up in turns with a peer of the other parity\n"
    "  hold-die     packets and replies held over the link, then killed (or kept MS ms)\n"
    "  abandon, hold-lock, try-lock, pend, sem-post, port-send, stress, pingpong:\n"
    "               lock and pool exercises of the tests\n"
    "Exit status: 0, 2 for a usage error, another number for a failed exercise.\n",
    nxcli::Library::kNxCom, com_vers};

int usage(const char* why = nullptr) { return nxcli::usageMessage(kProgram, why); }

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    if (argc < 2) return usage("a command is needed");
    std::string cmd = argv[1];
    Args a = parseArgs(argc, argv, 2);
    // stdout carries the "name value" lines; the library's console lines go to stderr.
    if (Win::consoleTarget() == Win::ConsoleTarget::kStdout) Win::setConsoleTarget(Win::ConsoleTarget::kStderr);
    if (cmd == "layout") return cmdLayout();
    if (cmd == "pool") return cmdPool();
    if (cmd == "transfer") return cmdTransfer(a);
    if (cmd == "receive") return cmdReceive(a);
    if (cmd == "abandon") return cmdAbandon(a);
    if (cmd == "hold-lock") return cmdHoldLock(a);
    if (cmd == "try-lock") return cmdTryLock(a);
    if (cmd == "pend") return cmdPend(a);
    if (cmd == "lock-checker") return cmdLockChecker(a);
    if (cmd == "sem-post") return cmdSemPost(a);
    if (cmd == "port-send") return cmdPortSend(a);
    if (cmd == "stress") return cmdStress(a);
    if (cmd == "stress-worker") return cmdStressWorker(a);
    if (cmd == "pingpong") return cmdPingPong(a);
    if (cmd == "local-echo") return cmdLocalEcho(a);
    if (cmd == "chan-echo-server") return cmdChanEchoServer(a);
    if (cmd == "block") return cmdBlock(a);
    if (cmd == "block-receiver") return cmdBlockReceiver(a);
    if (cmd == "mem-read") return cmdMemRead(a);
    if (cmd == "chan-lock-die") return cmdChanLockDie(a);
    if (cmd == "chan-hold-server") return cmdChanHoldServer(a);
    if (cmd == "init") return cmdInit(a);
    if (cmd == "echo") return cmdEcho(a);
    if (cmd == "cn-rw") return cmdCnRw(a);
    if (cmd == "cn-turns") return cmdCnTurns(a);
    if (cmd == "claim-die") return cmdClaimDie(a);
    if (cmd == "post-die") return cmdPostDie(a);
    if (cmd == "hold-die") return cmdHoldDie(a);
    return usage(("unknown command " + cmd).c_str());
}
