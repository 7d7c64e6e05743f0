// A CN variable read over UDP (one dword of the CN's area 0 by address, on
// the reader's own sync channel: library -> channel server -> CN stand-in ->
// back) against its two references in the same run, each peer a process of
// its own:
//   raw      one datagram of the read's reply frame size out to a raw UDP
//            echo (udprelay --echo) and back: the loopback's own round trip
//   modbus   a Modbus/TCP read of one holding register with libmodbus from a
//            libmodbus server process (this program started again with
//            --modbus-server); left out when libmodbus is missing
//   cn       ReadRemoteMemDword answered by cnsim
//
// Every road runs with 1 reader, with 4 readers as threads of this process
// and with 4 readers as processes (this program started again with
// --reader), each reader with a socket, connection or sync channel of its
// own against the one peer process; and each of these idle and under
// competing load (/load:1: one busy thread per processor in a process of its
// own, started here). Each run reports, over every reader's rounds:
//   p50_us, p99_us   the median and the worst reader's 99th percentile
//   cpu_us_per_read  the processor time of every process on the road (the
//                    readers, the channel server, the peer) per read
//   wakeups_per_read the voluntary context switches of the peers (and of the
//                    readers when they are threads of this process) per read
// The program's end prints each figure of the CN read beside the same figure
// of raw UDP and libmodbus of the same run, with the targets.
#include "support/CompetingLoad.h"
#include "support/PeerBenchMain.h"
#include "support/Ratios.h"
#include "support/UdpRoad.h"
#include "ChanInternal.h"
#include "MemPacket.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <string>
#include <thread>
#include <vector>

#ifdef NX_HAVE_MODBUS
#include <modbus.h>
#endif

namespace {

constexpr u32 kCnBase = 0x00200000;  // cnsim's default area-0 base
// The reply frame of a dword read: header 7, length, port and command 4,
// memory header 8, the dword 4, CRC 2.
constexpr size_t kFrameBytes = 25;
constexpr u32 kReadsPerReader = 4000;
constexpr u32 kWarmUpReads = 50;

enum Road : int { kRaw = 0, kModbus = 1, kCn = 2 };
const char* const kRoadName[] = {"raw", "modbus", "cn"};
enum Readers : int { kOne = 0, kThreads = 1, kProcesses = 2 };
const char* const kReadersName[] = {"1 reader", "4 threads", "4 processes"};

nxbench::UdpRoad gRoad;
Win::Process gModbus;
u16 gModbusPort = 0;
std::string gSelf;

// ---- one reader of each road -----------------------------------------------------------

class Reader {
public:
    virtual ~Reader() = default;
    virtual bool ok() const = 0;
    virtual bool read() = 0;
};

class RawReader final : public Reader {
public:
    RawReader() : fd_(gRoad.echoSocket()) {}
    ~RawReader() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const override { return fd_ >= 0; }
    bool read() override {
        u8 buf[256];
        std::memset(buf, 0x5A, kFrameBytes);
        return ::send(fd_, buf, kFrameBytes, 0) == static_cast<ssize_t>(kFrameBytes) &&
               ::recv(fd_, buf, sizeof buf, 0) == static_cast<ssize_t>(kFrameBytes);
    }

private:
    int fd_;
};

#ifdef NX_HAVE_MODBUS
class ModbusReader final : public Reader {
public:
    ModbusReader() : c_(modbus_new_tcp("127.0.0.1", gModbusPort)) {
        if (c_ != nullptr && modbus_connect(c_) != 0) {
            modbus_free(c_);
            c_ = nullptr;
        }
    }
    ~ModbusReader() override {
        if (c_ == nullptr) return;
        modbus_close(c_);
        modbus_free(c_);
    }
    bool ok() const override { return c_ != nullptr; }
    bool read() override {
        uint16_t v = 0;
        return modbus_read_registers(c_, 7, 1, &v) == 1 && v == 7;
    }

private:
    modbus_t* c_;
};
#endif

// A reader on a sync channel of its own, reserved by the thread that reads
// (own false: the one the thread reserved already).
class CnReader final : public Reader {
public:
    explicit CnReader(bool own) : own_(own), ok_(!own || ReserveComSyncChannel() == 0) {}
    ~CnReader() override {
        if (own_ && ok_) FreeComSyncChannel();
    }
    bool ok() const override { return ok_; }
    bool read() override {
        u32 v = 0;
        return ReadRemoteMemDword(kCnBase, &v) == 0;
    }

private:
    bool own_, ok_;
};

std::unique_ptr<Reader> makeReader(Road road, bool own) {
    switch (road) {
    case kRaw:
        return std::make_unique<RawReader>();
#ifdef NX_HAVE_MODBUS
    case kModbus:
        return std::make_unique<ModbusReader>();
#endif
    case kCn:
        return std::make_unique<CnReader>(own);
    default:
        return nullptr;
    }
}

// NX_BENCH_MARK_US=N: a round slower than N microseconds is marked in the
// kernel's trace (the trace_marker of the tracing instance NX_BENCH_TRACE
// names, else the main one), with its start on the monotonic clock, so a
// trace of the scheduler taken meanwhile shows what the round waited for.
struct SlowMarks {
    double limitUs = 0;
    int fd = -1;
    SlowMarks() {
        if (const char* v = std::getenv("NX_BENCH_MARK_US")) limitUs = std::atof(v);
        const char* instance = std::getenv("NX_BENCH_TRACE");
        const std::string marker = instance != nullptr && instance[0] != 0
                                       ? std::string("/sys/kernel/tracing/instances/") + instance + "/trace_marker"
                                       : std::string("/sys/kernel/tracing/trace_marker");
        if (limitUs > 0) fd = ::open(marker.c_str(), O_WRONLY | O_CLOEXEC);
    }
    ~SlowMarks() {
        if (fd >= 0) ::close(fd);
    }
    void round(std::chrono::steady_clock::time_point t0, double us) const {
        if (fd < 0 || us < limitUs) return;
        char line[96];
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
        const int len = std::snprintf(line, sizeof line, "slow round %.0f us from %lld.%06lld\n", us, ns / 1000000000,
                                      (ns / 1000) % 1000000);
        if (len > 0) (void)!::write(fd, line, static_cast<size_t>(len));
    }
};

// Rounds of one reader: its round times in microseconds, empty on a failure.
std::vector<double> readRounds(Reader& r, u32 n) {
    const SlowMarks marks;
    std::vector<double> us;
    us.reserve(n);
    for (u32 i = 0; i < kWarmUpReads; ++i)
        if (!r.read()) return {};
    for (u32 i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!r.read()) return {};
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        marks.round(t0, us.back());
    }
    return us;
}

struct ReaderResult {
    bool ok = false;
    double p50 = 0, p99 = 0;
    unsigned long long cpuNs = 0;  // the reader's own processor time (process readers)
};

ReaderResult summarise(std::vector<double> us) {
    ReaderResult r;
    if (us.empty()) return r;
    std::sort(us.begin(), us.end());
    r.ok = true;
    r.p50 = us[us.size() / 2];
    r.p99 = us[us.size() * 99 / 100];
    return r;
}

// ---- readers as processes ------------------------------------------------------------------

// The reader process: attaches (for the CN road), makes its reader, reports
// ready, waits for the go file, reads, and writes "ok p50 p99 cpuNs".
int readerProcess(Road road, const std::string& base) {
    const bool cn = road == kCn;
    if (cn && (!NxProcessAttach() || init_board(nullptr, 7) != 0)) return 2;
    int rc = 3;
    {
        std::unique_ptr<Reader> r = makeReader(road, true);
        if (r && r->ok()) {
            nxbench::writeText(base + ".ready", "ok\n");
            for (int i = 0; i < 20000 && !Win::fileExists(base + ".go"); ++i) Win::sleepMs(1);
            const unsigned long long c0 = nxbench::processorNs(0);
            ReaderResult res = summarise(readRounds(*r, kReadsPerReader));
            const unsigned long long c1 = nxbench::processorNs(0);
            char line[128];
            std::snprintf(line, sizeof line, "%d %.3f %.3f %llu\n", res.ok ? 1 : 0, res.p50, res.p99, c1 - c0);
            nxbench::writeText(base + ".tmp", line);
            ::rename((base + ".tmp").c_str(), (base + ".out").c_str());
            rc = res.ok ? 0 : 4;
        }
    }
    if (cn) {
        exit_board();
        NxProcessDetach();
    }
    return rc;
}

std::vector<ReaderResult> runReaderProcesses(Road road, u32 n) {
    std::vector<ReaderResult> out(n);
    std::vector<Win::Process> procs(n);
    const std::string dir = gRoad.root + "/readers";
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    for (u32 i = 0; i < n; ++i)
        Win::spawnProcess(gSelf, {"RemoteRead_bench", "--reader", std::to_string(road), dir + "/" + std::to_string(i)},
                          &procs[i]);
    bool ready = true;
    for (u32 i = 0; i < n; ++i) ready = nxbench::waitFile(dir + "/" + std::to_string(i) + ".ready") && ready;
    if (ready) nxbench::writeText(dir + "/0.go", "");
    for (u32 i = 1; i < n; ++i)
        if (ready) nxbench::writeText(dir + "/" + std::to_string(i) + ".go", "");
    for (u32 i = 0; i < n; ++i) {
        int code = -1;
        if (Win::waitProcess(procs[i], 120000, &code) != Win::kWaitObject0) Win::killProcess(procs[i]);
        if (std::FILE* f = std::fopen((dir + "/" + std::to_string(i) + ".out").c_str(), "r")) {
            int ok = 0;
            if (std::fscanf(f, "%d %lf %lf %llu", &ok, &out[i].p50, &out[i].p99, &out[i].cpuNs) == 4)
                out[i].ok = ok == 1 && code == 0;
            std::fclose(f);
        }
    }
    return out;
}

// Each reader is made, used and ended in its own thread: a sync channel
// belongs to the thread that reserved it (the others would share the one
// of the process).
std::vector<ReaderResult> runReaderThreads(Road road, u32 n) {
    std::vector<ReaderResult> out(n);
    std::atomic<u32> ready{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (u32 i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            std::unique_ptr<Reader> r = makeReader(road, true);
            if (!r || !r->ok()) failed.fetch_add(1);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            if (r && r->ok() && failed.load() == 0) out[i] = summarise(readRounds(*r, kReadsPerReader));
        });
    while (ready.load() < n) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();
    return out;
}

// ---- the runs ------------------------------------------------------------------------------

std::vector<int> roadPeers(Road road) {
    std::vector<int> v;
    if (road == kRaw) v.push_back(gRoad.echo.pid);
    if (road == kModbus) v.push_back(gModbus.pid);
    if (road == kCn) v = {gRoad.cn.pid, gRoad.channelServerPid()};
    return v;
}

void BM_Read(benchmark::State& state) {
    const Road road = static_cast<Road>(state.range(0));
    const Readers readers = static_cast<Readers>(state.range(1));
    const bool loaded = state.range(2) != 0;
    const u32 n = readers == kOne ? 1 : 4;
    for (auto _ : state) {
        nxbench::CompetingLoad load(loaded);
        std::vector<int> pids = roadPeers(road);
        if (readers != kProcesses) pids.push_back(0);
        nxbench::ProcessorTime cpu(pids);
        cpu.begin();
        const std::vector<ReaderResult> res =
            readers == kProcesses ? runReaderProcesses(road, n) : runReaderThreads(road, n);
        double cpuUs = cpu.usPerOp(static_cast<unsigned long long>(n) * kReadsPerReader);
        const double wakeups = cpu.wakeupsPerOp(static_cast<unsigned long long>(n) * kReadsPerReader);
        double p50 = 0, p99 = 0;
        std::vector<double> medians;
        for (const ReaderResult& r : res) {
            if (!r.ok) {
                state.SkipWithError("a reader failed");
                return;
            }
            medians.push_back(r.p50);
            p99 = std::max(p99, r.p99);
            cpuUs += static_cast<double>(r.cpuNs) / 1000.0 / (static_cast<double>(n) * kReadsPerReader);
        }
        std::sort(medians.begin(), medians.end());
        p50 = medians[medians.size() / 2];
        state.SetIterationTime(p50 / 1e6);
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
        state.counters["cpu_us_per_read"] = cpuUs;
        // The readers' own wake-ups are counted only when they are threads here.
        state.counters["wakeups_per_read"] = wakeups;
        const std::string run = std::string(kRoadName[road]) + "/" + kReadersName[readers] + (loaded ? "/loaded" : "/idle");
        nxbench::keep(run, "p50_us", p50);
        nxbench::keep(run, "p99_us", p99);
        nxbench::keep(run, "cpu_us_per_read", cpuUs);
    }
}

void roads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"road", "readers", "load"});
    for (int load : {0, 1})
        for (int readers : {kOne, kThreads, kProcesses})
            for (int road : {kRaw, kModbus, kCn}) {
#ifndef NX_HAVE_MODBUS
                if (road == kModbus) continue;
#endif
                b->Args({road, readers, load});
            }
}
BENCHMARK(BM_Read)->Apply(roads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void printRatios() {
    nxbench::ratioHeading("RemoteRead_bench (road 0 raw UDP, 1 libmodbus, 2 the CN read)");
    for (const char* l : {"loaded", "idle"})
        for (int readers : {kOne, kThreads, kProcesses}) {
            const std::string tail = std::string("/") + kReadersName[readers] + "/" + l;
            const std::string what = std::string(kReadersName[readers]) + ", " + l;
            nxbench::ratio(("CN read vs raw UDP, " + what).c_str(), "cn" + tail, "raw" + tail, "p50_us", 1.5);
            nxbench::ratio(("CN read vs raw UDP, " + what).c_str(), "cn" + tail, "raw" + tail, "p99_us", 2.0);
            nxbench::ratio(("CN read vs raw UDP, " + what).c_str(), "cn" + tail, "raw" + tail, "cpu_us_per_read", 2.0);
#ifdef NX_HAVE_MODBUS
            nxbench::ratio(("CN read vs libmodbus, " + what).c_str(), "cn" + tail, "modbus" + tail, "p50_us", 1.0);
            nxbench::ratio(("CN read vs libmodbus, " + what).c_str(), "cn" + tail, "modbus" + tail, "p99_us", 1.0);
#endif
        }
}

// ---- Modbus/TCP server -----------------------------------------------------------------------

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

bool startModbusServer() {
    gModbusPort = nxbench::freePort(SOCK_STREAM);
    const std::string ready = gRoad.root + "/modbus.ready";
    Win::spawnProcess(gSelf, {"RemoteRead_bench", "--modbus-server", std::to_string(gModbusPort), ready}, &gModbus);
    return nxbench::waitFile(ready);
}
#endif

bool setUp() {
    if (!gRoad.setUp("rrb")) return false;
    if (ReserveComSyncChannel() != 0) return false;
    gProc.PRam->dwRemoteDefcnSharedAddress = kCnBase;
    // The peers' ports for the reader processes.
    ::setenv("NX_BENCH_ECHO_PORT", std::to_string(gRoad.echoPort).c_str(), 1);
#ifdef NX_HAVE_MODBUS
    if (!startModbusServer()) return false;
    ::setenv("NX_BENCH_MODBUS_PORT", std::to_string(gModbusPort).c_str(), 1);
#endif
    return true;
}

void tearDown() {
    printRatios();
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
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len > 0) gSelf.assign(exe, static_cast<size_t>(len));
#ifdef NX_HAVE_MODBUS
    if (argc == 4 && std::strcmp(argv[1], "--modbus-server") == 0)
        return modbusServer(static_cast<u16>(std::atoi(argv[2])), argv[3]);
#endif
    if (argc == 4 && std::strcmp(argv[1], "--reader") == 0) {
        if (const char* p = std::getenv("NX_BENCH_MODBUS_PORT")) gModbusPort = static_cast<u16>(std::atoi(p));
        if (const char* p = std::getenv("NX_BENCH_ECHO_PORT")) gRoad.echoPort = static_cast<u16>(std::atoi(p));
        return readerProcess(static_cast<Road>(std::atoi(argv[2])), argv[3]);
    }
    return nxbench::runWithPeers(argc, argv, "remote read bench", setUp, tearDown);
}
