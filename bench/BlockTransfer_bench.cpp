// A 1,000,000-byte block over UDP to the CN stand-in and back, against raw UDP
// moving the same bytes with the same chunk size and window, in the same run.
//
//   BM_BlockOverLink/W   SendData of the block on echo channel 7, opened with W
//                        requests, while ReceiveData on the same channel puts
//                        the echoed fragments together; checked byte for byte
//   BM_RawUdpBlock/W     a raw sender and udprelay's echo: the block cut into
//                        datagrams of one frame each (fragment data, fragment
//                        header and frame header), at most W out at a time,
//                        each echo placed by its offset and the block checked
//
// Both report bytes per second of the block (one way), and cpu_ms_per_block:
// the processor time of every process on the road (this one, the channel
// server and cnsim; this one and the echo) per block. The link's runs also
// report, per block, the frames resent, the retransmission timers that ran
// out, the acknowledgements sent on their own and the delayed ones that ran
// out (the channel server's counters), and the wake-ups (voluntary context
// switches) per fragment of each process on the road. Each runs idle and
// under competing load (/load:1, one busy thread per processor in a process
// of its own); the program's end prints the link's throughput over the raw
// one of the same run and window, with the targets (window 4: at least 0.5,
// window 30: at least 0.7). The link's figure over the raw one is the cost of
// the data link, the channel layer and the channel server's hop. Callers: run
// by hand or by CI's benchmark step.
#include "support/CompetingLoad.h"
#include "support/PeerBenchMain.h"
#include "support/Ratios.h"
#include "support/UdpRoad.h"
#include "ComInternal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr u32 kBlockBytes = 1000000;
constexpr u32 kFragmentHeader = 6;   // flags and size, offset
constexpr u32 kFrameOverhead = 11;   // frame header, length, port and command
constexpr u32 kEchoChannel = 7;

nxbench::UdpRoad gRoad;
int gRawFd = -1;
std::vector<u8> gBlock;

bool setUp() {
    gBlock.resize(kBlockBytes);
    for (u32 i = 0; i < kBlockBytes; ++i) gBlock[i] = static_cast<u8>(i * 131u + (i >> 11));
    if (!gRoad.setUp("blkb")) return false;
    gRawFd = gRoad.echoSocket();
    return gRawFd >= 0;
}

// The figures of one run: throughput (MB/s) and processor time per block.
void keepRun(benchmark::State& state, const char* road, const nxbench::ProcessorTime& cpu,
             std::chrono::steady_clock::time_point t0) {
    const double blocks = static_cast<double>(state.iterations());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpuMs = cpu.usPerOp(state.iterations()) / 1000.0;
    state.counters["cpu_ms_per_block"] = cpuMs;
    const std::string run = std::string(road) + "/" + std::to_string(state.range(0)) +
                            (state.range(1) ? "/loaded" : "/idle");
    nxbench::keep(run, "MB_per_s", s > 0 ? blocks * kBlockBytes / 1e6 / s : 0.0, state.iterations());
    nxbench::keep(run, "cpu_ms_per_block", cpuMs, state.iterations());
}

void printRatios() {
    nxbench::ratioHeading("BlockTransfer_bench");
    for (const char* l : {"loaded", "idle"})
        for (int w : {4, 30}) {
            const std::string tail = "/" + std::to_string(w) + "/" + l;
            const std::string what = "1 MB block, window " + std::to_string(w) + ", " + l;
            nxbench::ratio(what.c_str(), "link" + tail, "raw" + tail, "MB_per_s", w == 4 ? 0.5 : 0.7, true);
            nxbench::ratio(what.c_str(), "link" + tail, "raw" + tail, "cpu_ms_per_block", 0);
        }
}

void tearDown() {
    printRatios();
    if (gRawFd >= 0) ::close(gRawFd);
    gRoad.tearDown();
}

// The PC side's data-link counters (the channel server's engine keeps them
// in the shared area).
TS_DATALINK_STATS linkStats() {
    GlobalLock g;
    return gProc.PRam->sDataLinkInfo.Stats;
}

// Per block, what the link did beside the data frames: frames resent and
// retransmission timers run out (0 on this clean road), acknowledgements
// sent on their own and delayed acknowledgements that ran out.
void keepLinkCounters(benchmark::State& state, const TS_DATALINK_STATS& a, const TS_DATALINK_STATS& b) {
    const double blocks = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
    state.counters["resent_per_block"] = (b.DataRetransmitted - a.DataRetransmitted) / blocks;
    state.counters["timeouts_per_block"] = (b.Timeouts - a.Timeouts) / blocks;
    state.counters["acks_per_block"] = (b.AcksSent - a.AcksSent) / blocks;
    state.counters["ack_timeouts_per_block"] = (b.AckTimeouts - a.AckTimeouts) / blocks;
}

// The fragment's data bytes on the link in use (as SendData cuts the block).
u32 fragmentBytes() { return GetMaxChannelDataSize() - kFragmentHeader; }

// The wake-ups of each process on a road per fragment, as counters named
// wakeups_<name>.
class WakeupsPerFragment {
public:
    WakeupsPerFragment(std::vector<std::pair<const char*, int>> procs) : procs_(std::move(procs)) {
        for (const auto& p : procs_) start_.push_back(nxbench::taskFigures(p.second).wakeups);
    }
    void report(benchmark::State& state, u32 chunk) const {
        const double fragments =
            static_cast<double>(state.iterations()) * ((kBlockBytes + chunk - 1) / chunk);
        for (size_t i = 0; i < procs_.size(); ++i) {
            const double w = static_cast<double>(nxbench::taskFigures(procs_[i].second).wakeups - start_[i]);
            state.counters[std::string("wakeups_") + procs_[i].first] = fragments > 0 ? w / fragments : 0.0;
        }
    }

private:
    std::vector<std::pair<const char*, int>> procs_;
    std::vector<unsigned long long> start_;
};

void BM_BlockOverLink(benchmark::State& state) {
    const u32 window = static_cast<u32>(state.range(0));
    u32 h = kNoChannel;
    if (OpenClientChannel(kEchoChannel, 0, window, 5000, &h) != 0) {
        state.SkipWithError("the echo channel did not open");
        return;
    }
    std::vector<u8> got(kBlockBytes);
    nxbench::CompetingLoad load(state.range(1) != 0);
    nxbench::ProcessorTime cpu({0, gRoad.cn.pid, gRoad.channelServerPid()});
    const WakeupsPerFragment wakeups({{"here", 0}, {"cn", gRoad.cn.pid}, {"server", gRoad.channelServerPid()}});
    const TS_DATALINK_STATS before = linkStats();
    const auto t0 = std::chrono::steady_clock::now();
    cpu.begin();
    for (auto _ : state) {
        u32 sent = 1;
        std::thread tx([&] { sent = SendData(h, gBlock.data(), kBlockBytes, 10000); });
        u32 len = 0;
        const u32 received = ReceiveData(h, got.data(), &len, kBlockBytes, 10000);
        tx.join();
        if (sent != 0 || received != 0 || len != kBlockBytes || got != gBlock) {
            const std::string why = "the block did not come back whole: SendData " + std::to_string(sent) +
                                    ", ReceiveData " + std::to_string(received) + ", " + std::to_string(len) +
                                    " bytes";
            state.SkipWithError(why.c_str());
            break;
        }
    }
    keepRun(state, "link", cpu, t0);
    keepLinkCounters(state, before, linkStats());
    wakeups.report(state, fragmentBytes());
    CloseClientChannel(h, 5000);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
    state.counters["fragment"] = fragmentBytes();
}
BENCHMARK(BM_BlockOverLink)->ArgNames({"window", "load"})->ArgsProduct({{4, 30}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);

// One datagram per fragment: the fragment header as SendData writes it, the
// data, and room for the frame header in front.
size_t rawDatagram(u8* out, u32 offset, u32 n, bool last) {
    std::memset(out, 0, kFrameOverhead);
    u8* f = out + kFrameOverhead;
    const u16 word = static_cast<u16>((n << 4) | (last ? 1u : 0u));
    std::memcpy(f, &word, 2);
    std::memcpy(f + 2, &offset, 4);
    std::memcpy(f + kFragmentHeader, gBlock.data() + offset, n);
    return kFrameOverhead + kFragmentHeader + n;
}

// Places one echoed datagram; false when it is not one of ours.
bool placeRaw(const u8* d, ssize_t n, std::vector<u8>& got, u32* received) {
    if (n < static_cast<ssize_t>(kFrameOverhead + kFragmentHeader)) return false;
    const u8* f = d + kFrameOverhead;
    u16 word;
    u32 offset;
    std::memcpy(&word, f, 2);
    std::memcpy(&offset, f + 2, 4);
    const u32 bytes = word >> 4;
    if (bytes != n - static_cast<ssize_t>(kFrameOverhead + kFragmentHeader) || offset + bytes > kBlockBytes)
        return false;
    std::memcpy(got.data() + offset, f + kFragmentHeader, bytes);
    *received += bytes;
    return true;
}

void BM_RawUdpBlock(benchmark::State& state) {
    const u32 window = static_cast<u32>(state.range(0));
    const u32 chunk = fragmentBytes();
    std::vector<u8> got(kBlockBytes);
    u8 out[2048], in[2048];
    nxbench::CompetingLoad load(state.range(1) != 0);
    nxbench::ProcessorTime cpu({0, gRoad.echo.pid});
    const WakeupsPerFragment wakeups({{"here", 0}, {"echo", gRoad.echo.pid}});
    const auto t0 = std::chrono::steady_clock::now();
    cpu.begin();
    for (auto _ : state) {
        u32 offset = 0, received = 0, outstanding = 0;
        bool ok = true;
        while (ok && received < kBlockBytes) {
            while (offset < kBlockBytes && outstanding < window) {
                const u32 n = kBlockBytes - offset < chunk ? kBlockBytes - offset : chunk;
                const size_t len = rawDatagram(out, offset, n, offset + n == kBlockBytes);
                if (::send(gRawFd, out, len, 0) != static_cast<ssize_t>(len)) ok = false;
                offset += n;
                ++outstanding;
            }
            pollfd p{gRawFd, POLLIN, 0};
            if (!ok || ::poll(&p, 1, 2000) != 1) {
                ok = false;
                break;
            }
            const ssize_t n = ::recv(gRawFd, in, sizeof in, 0);
            if (!placeRaw(in, n, got, &received)) ok = false;
            --outstanding;
        }
        if (!ok || got != gBlock) {
            state.SkipWithError("the raw block did not come back whole");
            break;
        }
    }
    keepRun(state, "raw", cpu, t0);
    wakeups.report(state, chunk);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
    state.counters["fragment"] = chunk;
}
BENCHMARK(BM_RawUdpBlock)->ArgNames({"window", "load"})->ArgsProduct({{4, 30}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return nxbench::runWithPeers(argc, argv, "block transfer bench", setUp, tearDown);
}
