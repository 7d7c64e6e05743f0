// Echo over the UDP road (library -> channel server's data link -> CN stand-in
// -> back) against a raw UDP ping-pong between two processes, measured in the
// same run. The reference is the raw ping-pong with udprelay --echo: same
// payload size, same loopback, no data link.
//
//   BM_RawUdpPingPong        one datagram out and back
//   BM_EchoRoundTrip         one echo request on channel 7 and its reply
//   BM_EchoManyChannels/N    one request on each of N channels, then all replies
#include "support/PeerBenchMain.h"
#include "support/RoundTimes.h"
#include "support/UdpRoad.h"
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

nxbench::UdpRoad gRoad;
int gRawFd = -1;
std::vector<u32> gChannels;  // open echo channels: 7, then 10..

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
    if (!gRoad.setUp("udpb")) return false;
    for (u32 ch : {7u, 10u, 11u, 12u, 13u, 14u, 15u, 16u}) {
        u32 h = kNoChannel;
        if (OpenClientChannel(ch, 0, 4, 5000, &h) != 0) return false;
        gChannels.push_back(h);
    }
    gRawFd = gRoad.echoSocket();
    return gRawFd >= 0;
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
    if (gRawFd >= 0) ::close(gRawFd);
    gRoad.tearDown();
}

void BM_RawUdpPingPong(benchmark::State& state) {
    u8 buf[2048];
    std::memset(buf, 0x5A, sizeof buf);
    const size_t n = 64 + 11;  // the payload and the frame header of an echo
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

void BM_EchoRoundTrip(benchmark::State& state) {
    RoundTimes rounds;
    for (auto _ : state) {
        rounds.begin();
        if (echo(gChannels[0], 64) != 0) state.SkipWithError("echo failed");
        rounds.end();
    }
    rounds.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

void BM_EchoManyChannels(benchmark::State& state) {
    const u32 k = static_cast<u32>(state.range(0));
    RoundTimes rounds;
    for (auto _ : state) {
        rounds.begin();
        for (u32 c = 0; c < k; ++c) {
            u8* p = nullptr;
            if (pend_free_packet(&p, 5000, 0) != 0 || SendToChannel(gChannels[c], p, 64) != 0)
                state.SkipWithError("send failed");
        }
        for (u32 c = 0; c < k; ++c) {
            u8* r = nullptr;
            u32 len = 0;
            if (PendFromChannel(gChannels[c], &r, &len, 5000) != 0) state.SkipWithError("reply lost");
            else release_packet(r);
        }
        rounds.end();
    }
    rounds.report(state);
    state.SetItemsProcessed(state.iterations() * k);
}
BENCHMARK(BM_EchoManyChannels)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return nxbench::runWithPeers(argc, argv, "udp bench", setUp, tearDown);
}
