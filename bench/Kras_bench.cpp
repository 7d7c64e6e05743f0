// A CN service round trip over the UDP road (library -> channel server's data
// link -> CN stand-in's service dispatcher -> back) against, in the same run,
// the raw UDP ping-pong of a datagram of the same size between two processes
// (udprelay --echo: same loopback, no data link) and an echo on a plain
// channel (the same road without the service layer).
//
//   BM_RawUdpPingPong     one 13-byte datagram out and back (the reference)
//   BM_ChannelEcho        one 2-byte request on channel 7 and its reply
//   BM_ReadPermission     KRasReadPermission: READ_PERMISSION and its reply
//   BM_WriteMemory2000    KRasWriteMemory of 2,000 bytes (three exchanges)
#include "support/BenchProcs.h"
#include "support/PeerBenchMain.h"
#include "support/RoundTimes.h"
#include "ComInternal.h"

#include <arpa/inet.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string gBin, gRoot;
Win::Process gCn, gEcho;
u16 gEchoPort = 0;
int gRawFd = -1;
std::vector<u32> gChannels;  // open echo channels: 7, then 10..

using nxbench::freePort;
using nxbench::waitFile;
using nxbench::writeText;

u32 echo(u32 h, u32 bytes) {
    u8* p = nullptr;
    if (pend_free_packet(&p, 5000, 0) != 0) return 1;
    std::memset(p, 0x5A, bytes);
    if (SendToChannel(h, p, bytes) != 0) return 2;
    u8* r = nullptr;
    u32 len = 0;
    if (PendFromChannel(h, &r, &len, 5000) != 0) return 3;
    release_packet(r);
    return len == bytes ? 0 : 4;
}

bool setUp() {
    if (!nxbench::selfBinDir(&gBin)) return false;
    char tmpl[] = "/tmp/nxkrasbenchXXXXXX";
    gRoot = mkdtemp(tmpl);
    const std::string ns = "krasb" + std::to_string(::getpid());
    const u16 lib = freePort(), cn = freePort();
    ::mkdir((gRoot + "/cn").c_str(), 0700);
    // The CN stand-in in a namespace and root of its own.
    ::setenv("NX_NS", (ns + "cn").c_str(), 1);
    ::setenv("NX_ROOT", (gRoot + "/cn").c_str(), 1);
    ::setenv("NX_INI", (gRoot + "/cn/none.ini").c_str(), 1);
    Win::spawnProcess(gBin + "/cnsim",
                      {"cnsim", "--local-port", std::to_string(cn), "--peer-port", std::to_string(lib),
                       "--ready", gRoot + "/cn/ready"},
                      &gCn);
    Win::spawnProcess(gBin + "/udprelay", {"udprelay", "--echo", "0", "--ready", gRoot + "/echo.ready"}, &gEcho);
    if (!waitFile(gRoot + "/cn/ready") || !waitFile(gRoot + "/echo.ready")) return false;
    FILE* f = std::fopen((gRoot + "/echo.ready").c_str(), "r");
    unsigned port = 0;
    if (f == nullptr || std::fscanf(f, "%u", &port) != 1) return false;
    std::fclose(f);
    gEchoPort = static_cast<u16>(port);
    ::setenv("NX_NS", ns.c_str(), 1);
    ::setenv("NX_ROOT", gRoot.c_str(), 1);
    ::setenv("NX_INI", (gRoot + "/nxcom.ini").c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (gBin + ":" + (path ? path : "")).c_str(), 1);
    writeText(gRoot + "/nxcom.ini", "[COM]\nIPAddr=127.0.0.1\nNETLOCALPORT=" + std::to_string(lib) +
                                        "\nNETREMOTEPORT=" + std::to_string(cn) + "\n");
    if (!NxProcessAttach() || init_board(nullptr, 7) != 0) return false;
    for (u32 ch : {7u}) {
        u32 h = kNoChannel;
        if (OpenClientChannel(ch, 0, 4, 5000, &h) != 0) return false;
        gChannels.push_back(h);
    }
    gRawFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(gEchoPort);
    return ::connect(gRawFd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// The library side's link counters, printed beside the CN's: a round that
// waited for a retransmission shows here.
void printLinkCounters() {
    const TS_DATALINK_INFO* i = GetDataLinkInfo();
    if (i == nullptr) return;
    const TS_DATALINK_STATS& s = i->Stats;
    std::fprintf(stderr,
                 "library link: data_sent %d retransmitted %d timeouts %d ack_timeouts %d naks_for_lost %d "
                 "good_data %d bad_data %d good_acks %d bad_acks %d\n",
                 s.DataSent, s.DataRetransmitted, s.Timeouts, s.AckTimeouts, s.DataLost, s.GoodDataRecd,
                 s.CksumDataRecd, s.GoodAcksRecd, s.CksumAcksRecd);
}

void tearDown() {
    printLinkCounters();
    for (u32 h : gChannels) CloseClientChannel(h, 5000);
    exit_board();
    NxProcessDetach();
    // The channel server closes its channels with the CN and ends.
    for (int i = 0; i < 600 && Win::fileExists(gRoot + "/ZoVarozu.pid"); ++i) Win::sleepMs(20);
    for (Win::Process* p : {&gCn, &gEcho}) {
        if (p->pid > 0) {
            ::kill(p->pid, SIGTERM);
            int code = 0;
            if (Win::waitProcess(*p, 5000, &code) != Win::kWaitObject0) Win::killProcess(*p);
        }
    }
    if (gRawFd >= 0) ::close(gRawFd);
    std::system(("rm -rf " + gRoot).c_str());
}

void BM_RawUdpPingPong(benchmark::State& state) {
    u8 buf[2048];
    std::memset(buf, 0x5A, sizeof buf);
    const size_t n = 2 + 11;  // a service request without data and its frame header
    RoundTimes rounds;
    for (auto _ : state) {
        rounds.begin();
        ::send(gRawFd, buf, n, 0);
        if (::recv(gRawFd, buf, sizeof buf, 0) != static_cast<ssize_t>(n)) state.SkipWithError("lost");
        rounds.end();
    }
    rounds.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawUdpPingPong)->UseRealTime();

void BM_ChannelEcho(benchmark::State& state) {
    RoundTimes rounds;
    for (auto _ : state) {
        rounds.begin();
        if (echo(gChannels[0], 2) != 0) state.SkipWithError("echo failed");
        rounds.end();
    }
    rounds.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelEcho)->UseRealTime();

void BM_ReadPermission(benchmark::State& state) {
    RoundTimes rounds;
    for (auto _ : state) {
        u8 code = 0;
        rounds.begin();
        if (KRasReadPermission(&code) != 0 || code != 2) state.SkipWithError("service failed");
        rounds.end();
    }
    rounds.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPermission)->UseRealTime();

void BM_WriteMemory2000(benchmark::State& state) {
    std::vector<u8> data(2000, 0x3C);
    RoundTimes rounds;
    for (auto _ : state) {
        rounds.begin();
        if (KRasWriteMemory(0x00200000, data.data(), 2000) != 0) state.SkipWithError("write failed");
        rounds.end();
    }
    rounds.report(state);
    state.SetBytesProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_WriteMemory2000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return nxbench::runWithPeers(argc, argv, "service bench", setUp, tearDown);
}
