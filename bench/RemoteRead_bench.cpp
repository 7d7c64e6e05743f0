// A CN variable read over UDP (one dword of the CN's area 0 by address, on the
// thread's own sync channel: library -> channel server -> CN stand-in -> back)
// against its two references in the same run, each peer a process of its own:
//   BM_RawUdpPingPong        one datagram of the read's reply frame size out to
//                            a raw UDP echo (udprelay --echo) and back: the
//                            loopback's own round trip, no data link
//   BM_ModbusReadRegister    a Modbus/TCP read of one holding register with
//                            libmodbus from a libmodbus server process (this
//                            program started again with --modbus-server)
//   BM_CnReadDword           ReadRemoteMemDword answered by cnsim
// Each reports p50_us and p99_us of single rounds, wakeups_per_read: the
// voluntary context switches of every thread of every process on the road per
// round (a thread that sleeps and is woken counts one), and cpu_us_per_read:
// the processor time of those processes per round (what the spins cost).
// The /loaded variants time the same round while three more threads of this
// process do the same work back to back, each on its own channel, socket or
// connection, against the same single peer process.
#include "support/PeerBenchMain.h"
#include "support/RoundTimes.h"
#include "support/UdpRoad.h"
#include "support/Wakeups.h"
#include "ChanInternal.h"
#include "MemPacket.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <thread>
#include <vector>

#ifdef NX_HAVE_MODBUS
#include <modbus.h>
#endif

namespace {

constexpr u32 kCnBase = 0x00200000;  // cnsim's default area-0 base
constexpr u32 kLoadThreads = 3;
// The reply frame of a dword read: header 7, length, port and command 4,
// memory header 8, the dword 4, CRC 2.
constexpr size_t kFrameBytes = 25;

nxbench::UdpRoad gRoad;
Win::Process gModbus;
u16 gModbusPort = 0;

std::vector<int> roadPids(std::initializer_list<int> peers) {
    std::vector<int> v{0};
    for (int p : peers)
        if (p > 0) v.push_back(p);
    return v;
}

// Runs body in kLoadThreads threads (after start, each once) until the
// measured loop ends; null when not loaded.
class Load {
public:
    template <class Start, class Body>
    Load(bool on, Start start, Body body) {
        for (u32 i = 0; on && i < kLoadThreads; ++i)
            threads_.emplace_back([this, start, body] {
                auto ctx = start();
                ready_.fetch_add(1);
                while (!stop_.load(std::memory_order_relaxed))
                    if (!body(ctx)) failed_.store(true);
            });
        while (ready_.load() < threads_.size()) std::this_thread::yield();
    }
    ~Load() { finish(); }
    bool finish() {
        stop_.store(true);
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        return !failed_.load();
    }

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<size_t> ready_{0};
};

// ---- raw UDP ---------------------------------------------------------------------------

bool pingPong(int fd) {
    u8 buf[256];
    std::memset(buf, 0x5A, kFrameBytes);
    return ::send(fd, buf, kFrameBytes, 0) == static_cast<ssize_t>(kFrameBytes) &&
           ::recv(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(kFrameBytes);
}

void BM_RawUdpPingPong(benchmark::State& state) {
    Load load(state.range(0) != 0, [] { return gRoad.echoSocket(); }, [](int fd) { return pingPong(fd); });
    const int fd = gRoad.echoSocket();
    RoundTimes rounds;
    nxbench::Wakeups wakes(roadPids({gRoad.echo.pid}));
    wakes.begin();
    for (auto _ : state) {
        rounds.begin();
        if (!pingPong(fd)) state.SkipWithError("lost");
        rounds.end();
    }
    if (state.range(0) == 0) {
        state.counters["wakeups_per_read"] = wakes.perRound(state.iterations());
        state.counters["cpu_us_per_read"] = wakes.cpuUsPerRound(state.iterations());
    }
    if (!load.finish()) state.SkipWithError("a loading round failed");
    ::close(fd);
    rounds.report(state);
}
BENCHMARK(BM_RawUdpPingPong)->ArgName("loaded")->Arg(0)->Arg(1)->UseRealTime();

// ---- Modbus/TCP --------------------------------------------------------------------------

#ifdef NX_HAVE_MODBUS
// The server process: one libmodbus server, one select loop over every
// client connection, until killed.
int modbusServer(u16 port, const char* ready) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 1024, 0);
    if (ctx == nullptr || map == nullptr) return 2;
    for (int i = 0; i < 1024; ++i) map->tab_registers[i] = static_cast<uint16_t>(i);
    const int listenFd = modbus_tcp_listen(ctx, 8);
    if (listenFd < 0) return 2;
    nxbench::writeText(ready, "ok\n");
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listenFd, &all);
    int maxFd = listenFd;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set rd = all;
        if (::select(maxFd + 1, &rd, nullptr, nullptr, nullptr) < 0) continue;
        for (int fd = 0; fd <= maxFd; ++fd) {
            if (!FD_ISSET(fd, &rd)) continue;
            if (fd == listenFd) {
                const int c = ::accept(listenFd, nullptr, nullptr);
                if (c < 0) continue;
                const int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                FD_SET(c, &all);
                if (c > maxFd) maxFd = c;
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int rc = modbus_receive(ctx, q);
            if (rc > 0) {
                modbus_reply(ctx, q, rc, map);
            } else if (rc == -1) {
                ::close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}

modbus_t* modbusClient() {
    modbus_t* c = modbus_new_tcp("127.0.0.1", gModbusPort);
    if (c != nullptr && modbus_connect(c) == 0) return c;
    if (c) modbus_free(c);
    return nullptr;
}

void modbusEnd(modbus_t* c) {
    if (c == nullptr) return;
    modbus_close(c);
    modbus_free(c);
}

bool modbusRead(modbus_t* c) {
    uint16_t v = 0;
    return c != nullptr && modbus_read_registers(c, 7, 1, &v) == 1 && v == 7;
}

void BM_ModbusReadRegister(benchmark::State& state) {
    std::vector<modbus_t*> loaders;
    std::mutex m;
    {
        Load load(
            state.range(0) != 0,
            [&] {
                modbus_t* c = modbusClient();
                std::lock_guard<std::mutex> g(m);
                loaders.push_back(c);
                return c;
            },
            [](modbus_t* c) { return modbusRead(c); });
        modbus_t* c = modbusClient();
        if (c == nullptr) {
            state.SkipWithError("modbus connect failed");
            return;
        }
        RoundTimes rounds;
        nxbench::Wakeups wakes(roadPids({gModbus.pid}));
        wakes.begin();
        for (auto _ : state) {
            rounds.begin();
            if (!modbusRead(c)) state.SkipWithError("modbus read failed");
            rounds.end();
        }
        if (state.range(0) == 0) {
        state.counters["wakeups_per_read"] = wakes.perRound(state.iterations());
        state.counters["cpu_us_per_read"] = wakes.cpuUsPerRound(state.iterations());
    }
        if (!load.finish()) state.SkipWithError("a loading round failed");
        modbusEnd(c);
        rounds.report(state);
    }
    for (modbus_t* c : loaders) modbusEnd(c);
}
BENCHMARK(BM_ModbusReadRegister)->ArgName("loaded")->Arg(0)->Arg(1)->UseRealTime();

bool startModbusServer() {
    gModbusPort = nxbench::freePort(SOCK_STREAM);
    const std::string ready = gRoad.root + "/modbus.ready";
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    Win::spawnProcess(exe, {"RemoteRead_bench", "--modbus-server", std::to_string(gModbusPort), ready}, &gModbus);
    return nxbench::waitFile(ready);
}
#endif

// ---- the CN read -------------------------------------------------------------------------

bool cnRead(u32 index) {
    u32 v = 0;
    return ReadRemoteMemDword(kCnBase + 4 * index, &v) == 0;
}

void BM_CnReadDword(benchmark::State& state) {
    Load load(
        state.range(0) != 0, [] { return ReserveComSyncChannel() == 0; },
        [](bool own) { return own && cnRead(1); });
    RoundTimes rounds;
    nxbench::Wakeups wakes(roadPids({gRoad.cn.pid, gRoad.channelServerPid()}));
    wakes.begin();
    for (auto _ : state) {
        rounds.begin();
        if (!cnRead(0)) state.SkipWithError("read failed");
        rounds.end();
    }
    if (state.range(0) == 0) {
        state.counters["wakeups_per_read"] = wakes.perRound(state.iterations());
        state.counters["cpu_us_per_read"] = wakes.cpuUsPerRound(state.iterations());
    }
    if (!load.finish()) state.SkipWithError("a loading read failed");
    rounds.report(state);
}
BENCHMARK(BM_CnReadDword)->ArgName("loaded")->Arg(0)->Arg(1)->UseRealTime();

bool setUp() {
    if (!gRoad.setUp("rrb")) return false;
    if (ReserveComSyncChannel() != 0) return false;
    gProc.PRam->dwRemoteDefcnSharedAddress = kCnBase;
#ifdef NX_HAVE_MODBUS
    if (!startModbusServer()) return false;
#endif
    return true;
}

void tearDown() {
    FreeComSyncChannel();
    if (gModbus.pid > 0) {
        ::kill(gModbus.pid, SIGTERM);
        int code = 0;
        if (Win::waitProcess(gModbus, 5000, &code) != Win::kWaitObject0) Win::killProcess(gModbus);
    }
    gRoad.tearDown();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef NX_HAVE_MODBUS
    if (argc == 4 && std::strcmp(argv[1], "--modbus-server") == 0)
        return modbusServer(static_cast<u16>(std::atoi(argv[2])), argv[3]);
#endif
    return nxbench::runWithPeers(argc, argv, "remote read bench", setUp, tearDown);
}
