// Remote file system benchmarks, each against its reference in the same run.
//
//   BM_Memcpy/993                  reference for the coder: a plain copy of one request
//   BM_Encode/{0 noise,1 runs}     the run-length encoder over 993-byte requests
//   BM_Decode/{0 noise,1 runs}     the decoder over their codings
//   BM_ChunkRoundTrip/LOSS         one write request of a full chunk (916 bytes)
//                                  and its reply over UDP to cnsim: the stop-and-wait
//                                  bound is one chunk per this round trip
//   BM_FileSend8MB/LOSS            HostFileSend of an 8 MB file; its counter
//                                  of_bound is its throughput over that bound
// LOSS is the share in percent (0 or 1) of the datagrams the CN receives that
// it drops (cnsim's droprate); one chain serves both: cnsim, udprelay without
// loss, the library in this process and the channel server.
#include "ComInternal.h"
#include "Compress.h"
#include "Files.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One size for the copy, the encoder and the decoder, so that their bytes per second compare
// directly.
constexpr u32 kReq = 993;

// Test bytes that repeat from run to run, since the generator has a fixed seed. Kind 0 is noise,
// which gives a run-length coder almost nothing to shorten; any other kind is runs of 40 equal
// bytes. For n = 993 that makes 24 full runs of the values 0 to 23 and a last run of 33 bytes of
// value 24.
std::vector<u8> sample(int kind, u32 n) {
    std::vector<u8> b(n);
    std::mt19937 rng(3);
    for (u32 i = 0; i < n; ++i) b[i] = kind == 0 ? static_cast<u8>(rng()) : static_cast<u8>(i / 40);
    return b;
}

void BM_Memcpy(benchmark::State& state) {
    const auto in = sample(0, kReq);
    std::vector<u8> out(kReq);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kReq);
        // Without these two calls the compiler could drop the copy, as nothing reads out
        // afterwards.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kReq);
}
// The argument only puts the size in the benchmark's name; the body uses kReq itself.
BENCHMARK(BM_Memcpy)->Arg(kReq);

void BM_Encode(benchmark::State& state) {
    const auto in = sample(static_cast<int>(state.range(0)), kReq);
    // Sized for the worst case because noise can come out of the coder longer than it went in.
    std::vector<u8> out(kRleWorstCase(kReq));
    for (auto _ : state) benchmark::DoNotOptimize(CompressBuffer(in.data(), kReq, out.data(), kRleWorstCase(kReq)));
    state.SetBytesProcessed(state.iterations() * kReq);
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);

void BM_Decode(benchmark::State& state) {
    const auto in = sample(static_cast<int>(state.range(0)), kReq);
    std::vector<u8> coded(kRleWorstCase(kReq)), out(kReq);
    // Coded once outside the timed loop, so only decoding is measured. The rate below counts the
    // kReq plain bytes rather than the n coded ones, which keeps it comparable with BM_Encode.
    const u32 n = CompressBuffer(in.data(), kReq, coded.data(), kRleWorstCase(kReq));
    for (auto _ : state) benchmark::DoNotOptimize(DeCompressBuffer(coded.data(), n, out.data(), kReq));
    state.SetBytesProcessed(state.iterations() * kReq);
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

// ---- the chain ---------------------------------------------------------------------

std::string gBin;
// State of the one chain that the network benchmarks share. loss is -1 while no chain runs,
// otherwise the drop rate last asked for in percent; startChain and stopChain decide by it what to
// do.
struct Chain {
    int loss = -1;
    std::string root;
    Win::Process cn, relay;
    double roundTripS = 0;  // measured by BM_ChunkRoundTrip
} gChain;

// Binds to port 0, which makes the kernel pick an unused UDP port, and reads the choice back. The
// socket is closed before returning so that the process given the number can bind it.
u16 freePort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Polls for up to about 10 s (1000 waits of 10 ms). The last check makes the result right even if
// the file appears during the final wait.
bool waitFile(const std::string& p) {
    for (int i = 0; i < 1000 && !Win::fileExists(p); ++i) Win::sleepMs(10);
    return Win::fileExists(p);
}

void writeText(const std::string& path, const std::string& text) {
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

// Takes the chain down from the library outwards: the library leaves first, while its peers still
// run, and the folder goes last because the pid file and the control socket live in it. Resetting
// gChain puts loss back to -1, so a second call does nothing.
void stopChain() {
    if (gChain.loss < 0) return;
    exit_board();
    NxProcessDetach();
    // Waits up to 12 s (600 times 20 ms) for the pid file to disappear before the peers are
    // stopped.
    for (int i = 0; i < 600 && Win::fileExists(gChain.root + "/ZoVarozu.pid"); ++i) Win::sleepMs(20);
    for (Win::Process* p : {&gChain.cn, &gChain.relay})
        if (p->pid > 0) {
            ::kill(p->pid, SIGTERM);
            // SIGTERM first, then a forced kill if the process has not ended within 5 s.
            int code = 0;
            if (Win::waitProcess(*p, 5000, &code) != Win::kWaitObject0) Win::killProcess(*p);
        }
    std::system(("rm -rf " + gChain.root).c_str());
    gChain = Chain{};
}

// Sends one command line to cnsim's control socket and returns the reply up to its newline. A
// failed connect gives "error" and a connection closed without an answer gives an empty string, so
// a caller comparing with "ok" sees both as failure.
std::string control(const std::string& cmd) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (gChain.root + "/cn/ctl").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "error";
    }
    const std::string line = cmd + "\n";
    [[maybe_unused]] ssize_t w = ::write(fd, line.data(), line.size());
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
}

// Makes the chain run at the given loss. Datagrams go from the library's port lib to the relay's
// ra, out of its rb to cnsim's cn, and back the same way; each side is told the relay's port as
// its peer, never the other end's.
bool startChain(int loss) {
    if (gChain.loss == loss) return true;
    // A running chain is kept and only cnsim's drop rate changes, so going from 0 to 1 percent
    // costs one command instead of a restart.
    if (gChain.loss >= 0) {
        gChain.loss = loss;
        return control("droprate " + std::to_string(loss)) == "ok";
    }
    char tmpl[] = "/tmp/nxrfsbenchXXXXXX";
    gChain.root = mkdtemp(tmpl);
    const std::string ns = "rfsb" + std::to_string(::getpid());
    const u16 lib = freePort(), cn = freePort(), ra = freePort(), rb = freePort();
    ::mkdir((gChain.root + "/cn").c_str(), 0700);
    ::setenv("NX_NS", (ns + "cn").c_str(), 1);
    ::setenv("NX_ROOT", (gChain.root + "/cn").c_str(), 1);
    ::setenv("NX_INI", (gChain.root + "/cn/none.ini").c_str(), 1);
    // The NX_ variables above are the CN's own and must be in place before this spawn. They are
    // switched to the library's values only after both peers report ready, and before
    // NxProcessAttach.
    Win::spawnProcess(gBin + "/cnsim",
                      {"cnsim", "--local-port", std::to_string(cn), "--peer-port", std::to_string(rb), "--ready",
                       gChain.root + "/cn/ready", "--control", gChain.root + "/cn/ctl"},
                      &gChain.cn);
    Win::spawnProcess(gBin + "/udprelay",
                      {"udprelay", "--a-port", std::to_string(ra), "--a-peer", std::to_string(lib), "--b-port",
                       std::to_string(rb), "--b-peer", std::to_string(cn), "--ready", gChain.root + "/relay.ready"},
                      &gChain.relay);
    if (!waitFile(gChain.root + "/cn/ready") || !waitFile(gChain.root + "/relay.ready")) return false;
    ::setenv("NX_NS", ns.c_str(), 1);
    ::setenv("NX_ROOT", gChain.root.c_str(), 1);
    ::setenv("NX_INI", (gChain.root + "/nxcom.ini").c_str(), 1);
    // Must be written before the attach and init_board below, as NX_INI already points to it.
    writeText(gChain.root + "/nxcom.ini", "[COM]\nIPAddr=127.0.0.1\nNETLOCALPORT=" + std::to_string(lib) +
                                              "\nNETREMOTEPORT=" + std::to_string(ra) + "\n");
    if (!NxProcessAttach() || init_board(nullptr, 7) != 0) return false;
    gChain.loss = 0;
    // The fresh chain counts as loss 0, so this second call returns at once for 0 and sends the
    // droprate command for 1.
    return startChain(loss);
}

// The handle is opened and the chunk built before the timed loop, so an iteration is one
// HostWriteFile of HostGetMaxPacket() bytes. The writes go on through the same handle.
void BM_ChunkRoundTrip(benchmark::State& state) {
    if (!startChain(static_cast<int>(state.range(0)))) return state.SkipWithError("chain did not start");
    const u32 h = HostCreateFile("C:\\rt.bin", Win::kGenericWrite, 0, nullptr, Win::kCreateAlways, 0, 0);
    const auto chunk = sample(0, HostGetMaxPacket());
    for (auto _ : state) {
        u32 w = 0;
        if (!HostWriteFile(h, chunk.data(), static_cast<u32>(chunk.size()), &w, nullptr))
            state.SkipWithError("write failed");
    }
    HostCloseHandle(h);
    state.SetBytesProcessed(state.iterations() * chunk.size());
}

void BM_FileSend8MB(benchmark::State& state) {
    if (!startChain(static_cast<int>(state.range(0)))) return state.SkipWithError("chain did not start");
    const u32 size = 8u << 20;
    const std::string pc = gChain.root + "/big.bin";
    {
        const auto data = sample(0, size);
        const Win::FileHandle f = Win::createFile(pc, Win::kGenericWrite, Win::kCreateAlways, 0);
        u32 w = 0;
        Win::writeFile(f, data.data(), size, &w);
        Win::closeFile(f);
    }
    // The stop-and-wait bound, measured here: the mean round trip of full chunks.
    {
        const u32 h = HostCreateFile("C:\\rt.bin", Win::kGenericWrite, 0, nullptr, Win::kCreateAlways, 0, 0);
        const auto chunk = sample(0, HostGetMaxPacket());
        // 300 writes are averaged because the tick clock counts milliseconds, too coarse for a
        // single round trip. If they take 60 ms, the mean is 60 / 1000.0 / 300 = 0.0002 s, and
        // with 916-byte chunks the bound is 916 / 0.0002 = 4.58 MB/s. It is measured at the same
        // loss as the send it is compared with.
        const u32 n = 300, t0 = Win::tickCount();
        for (u32 i = 0; i < n; ++i) {
            u32 w = 0;
            HostWriteFile(h, chunk.data(), static_cast<u32>(chunk.size()), &w, nullptr);
        }
        gChain.roundTripS = (Win::tickCount() - t0) / 1000.0 / n;
        HostCloseHandle(h);
    }
    for (auto _ : state)
        if (!HostFileSend("C:\\big.bin", "C:\\big.bin", 0)) state.SkipWithError("send failed");
    state.SetBytesProcessed(state.iterations() * size);
    const double boundBps = HostGetMaxPacket() / gChain.roundTripS;
    state.counters["bound_MBps"] = boundBps / 1e6;
    // This flag multiplies the value by the iterations and divides by the elapsed time: two sends
    // of 8.39 MB in 4 s show as about 4.19.
    state.counters["MBps"] = benchmark::Counter(size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["round_trip_us"] = gChain.roundTripS * 1e6;
}

// Registration order is run order, so both loss 0 runs come before the loss 1 runs and the drop
// rate changes once. Real time is used because the process mostly waits for replies, which
// processor time would not show.
BENCHMARK(BM_ChunkRoundTrip)->Arg(0)->UseRealTime();
BENCHMARK(BM_FileSend8MB)->Arg(0)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkRoundTrip)->Arg(1)->UseRealTime();
BENCHMARK(BM_FileSend8MB)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char exe[4096];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 1;
    exe[n] = 0;
    gBin = std::string(exe).substr(0, std::string(exe).rfind('/'));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (gBin + ":" + (path ? path : "")).c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Called once after the last benchmark, since the chain is kept alive between them.
    stopChain();
    benchmark::Shutdown();
    return 0;
}
