// The serial framing codec against memcpy of the same bytes, and data carried
// over a serial link on a pseudo-terminal (115,200 baud settings; the line
// itself has no rate, so this is the software's cost) against a raw byte
// ping-pong over a pseudo-terminal, in the same run.
//
//   BM_Memcpy/N            memcpy of an N-byte frame (the codec's reference)
//   BM_Encode/N            encode an N-byte frame (a third of its bytes escaped)
//   BM_Unframe/N           unframe the encoded frame
//   BM_RawPtyPingPong      265 bytes out and back through a pseudo-terminal
//   BM_EchoWrite/K         K echo requests of 240 bytes in flight on K channels
//                          over the library's COM1 to cnsim; bytes = payload
//                          written to the CN
#include "support/RoundTimes.h"
#include "ComInternal.h"
#include "SerialFrame.h"
#include "Serial.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The generator has a fixed seed, so every benchmark called with the same n works on the same
// bytes and their rates can be compared.
std::vector<u8> frameBytes(u32 n) {
    std::vector<u8> f(n);
    std::mt19937 rng(3);
    // One draw in three gives a byte from 0xF0 to 0xF2 and the others give 0x00 to 0xEF, which
    // sets the share of bytes the codec has to escape.
    for (u8& b : f) b = rng() % 3 == 0 ? static_cast<u8>(0xF0 + rng() % 3) : static_cast<u8>(rng() % 0xF0);
    // Comes after the random fill, which would otherwise overwrite what it puts in the buffer.
    frameSetWord(f.data(), n, 3, fk_data);
    return f;
}

void BM_Memcpy(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    const std::vector<u8> f = frameBytes(n);
    std::vector<u8> out(serialframe::maxEncoded(n));
    for (auto _ : state) {
        std::memcpy(out.data(), f.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts the n plain bytes, as BM_Encode and BM_Unframe do, not the longer encoded form, so
    // the three rates share one base.
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * n);
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(267)->Arg(1006);

void BM_Encode(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    const std::vector<u8> f = frameBytes(n);
    std::vector<u8> out(serialframe::maxEncoded(n));
    for (auto _ : state) {
        benchmark::DoNotOptimize(serialframe::encode(f.data(), n, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * n);
}
BENCHMARK(BM_Encode)->Arg(64)->Arg(267)->Arg(1006);

void BM_Unframe(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    const std::vector<u8> f = frameBytes(n);
    std::vector<u8> line(serialframe::maxEncoded(n));
    // Encoding happens once, outside the timed loop; k is the encoded length, which is what each
    // feed gets.
    const u32 k = serialframe::encode(f.data(), n, line.data());
    // One Unframer serves all iterations, so its state carries over from one frame to the next.
    serialframe::Unframer u;
    u32 frames = 0;
    for (auto _ : state) {
        frames += u.feed(line.data(), k, [](void*, const u8*, u32) {}, nullptr);
        benchmark::ClobberMemory();
    }
    // The callback does nothing; the check rests on the sum of what feed returned, which must come
    // to one frame per iteration.
    if (frames != state.iterations()) state.SkipWithError("frame lost");
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * n);
}
BENCHMARK(BM_Unframe)->Arg(64)->Arg(267)->Arg(1006);

// ---- over a pseudo-terminal -------------------------------------------------------------

std::string gBin, gRoot;
Win::Process gCn;
std::unique_ptr<Win::PtyLine> gRawLine;
std::unique_ptr<Win::SerialPort> gRawNear, gRawFar;
std::vector<u32> gChannels;
// Set as the last step of setUp, once every channel is open; until then BM_EchoWrite skips itself.
bool gLinkUp = false;

// Polls up to 500 times at 10 ms, about 5 s, then looks once more so that a file appearing during
// the last sleep still counts.
bool waitFile(const std::string& p) {
    for (int i = 0; i < 500 && !Win::fileExists(p); ++i) Win::sleepMs(10);
    return Win::fileExists(p);
}

// Gathers partial reads until n bytes are in. The limit of 5000 covers the whole transfer, not
// each read, and a read that returns zero or a negative value just waits and tries again until
// then.
bool readAll(Win::SerialPort& p, u8* buf, u32 n) {
    u32 got = 0;
    for (u32 t0 = Win::tickCount(); got < n && Win::tickCount() - t0 < 5000;) {
        const i32 r = p.read(buf + got, n - got);
        if (r > 0) got += static_cast<u32>(r);
        else p.waitEvent(5);
    }
    return got == n;
}

void BM_RawPtyPingPong(benchmark::State& state) {
    if (!gRawNear) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    u8 out[265], in[265];
    std::memset(out, 0x5A, sizeof out);
    for (auto _ : state) {
        u32 w = 0;
        gRawNear->write(out, sizeof out, 1000, &w);
        if (!readAll(*gRawFar, in, sizeof in)) state.SkipWithError("lost");
        gRawFar->write(in, sizeof in, 1000, &w);
        if (!readAll(*gRawNear, in, sizeof in)) state.SkipWithError("lost");
    }
    // Counts 240 of the 265 bytes sent, the payload size BM_EchoWrite uses, so the two rates
    // compare directly.
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * 240);
}
BENCHMARK(BM_RawPtyPingPong)->UseRealTime();

void BM_EchoWrite(benchmark::State& state) {
    if (!gLinkUp) {
        state.SkipWithError("link not up");
        return;
    }
    const u32 k = static_cast<u32>(state.range(0));
    RoundTimes rounds;
    for (auto _ : state) {
        rounds.begin();
        // All k requests go out before the first reply is awaited. With k = 4, channels 0 to 3
        // each have one in flight, and the replies are then collected in the same order.
        for (u32 c = 0; c < k; ++c) {
            u8* p = nullptr;
            if (pend_free_packet(&p, 5000, 0) != 0) {
                state.SkipWithError("no packet");
                // Must leave here, as the memset below needs a packet to write to.
                return;
            }
            std::memset(p, 0x5A, 240);
            if (SendToChannel(gChannels[c], p, 240) != 0) state.SkipWithError("send failed");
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
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * k * 240);
}
// The largest argument may not exceed the number of channels setUp opens, now eight, because k
// indexes gChannels directly.
BENCHMARK(BM_EchoWrite)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

void setUp() {
    char exe[4096];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = 0;
    gBin = std::string(exe).substr(0, std::string(exe).rfind('/'));
    char tmpl[] = "/tmp/nxserbenchXXXXXX";
    gRoot = mkdtemp(tmpl);
    gRawLine = Win::PtyLine::create(gRoot + "/raw", nullptr);
    if (gRawLine) {
        gRawFar = gRawLine->masterPort();
        gRawNear = Win::openSerialPath(gRoot + "/raw");
        Win::SerialSettings s;
        s.baudRate = 115200;
        if (gRawNear) gRawNear->setSettings(s);
        if (gRawNear) gRawNear->setEventMask(Win::kEvRxChar);
        if (gRawFar) gRawFar->setEventMask(Win::kEvRxChar);
    }
    // The simulator's variables are set before it is spawned, because it inherits them, and are
    // then replaced with this process's own before the library attaches. With pid 1234 the names
    // are serb1234cn and serb1234.
    const std::string ns = "serb" + std::to_string(::getpid());
    ::mkdir((gRoot + "/cn").c_str(), 0700);
    ::setenv("NX_NS", (ns + "cn").c_str(), 1);
    ::setenv("NX_ROOT", (gRoot + "/cn").c_str(), 1);
    ::setenv("NX_INI", (gRoot + "/cn/none.ini").c_str(), 1);
    Win::spawnProcess(gBin + "/cnsim",
                      {"cnsim", "--pty-link", gRoot + "/dev/COM1", "--ready", gRoot + "/cn/ready"}, &gCn);
    if (!waitFile(gRoot + "/cn/ready")) return;
    ::setenv("NX_NS", ns.c_str(), 1);
    ::setenv("NX_ROOT", gRoot.c_str(), 1);
    ::setenv("NX_INI", (gRoot + "/nxcom.ini").c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (gBin + ":" + (path ? path : "")).c_str(), 1);
    if (std::FILE* f = std::fopen((gRoot + "/nxcom.ini").c_str(), "w")) {
        std::fputs("[COM]\nBAUD=115200\n", f);
        std::fclose(f);
    }
    if (!NxProcessAttach() || init_board(nullptr, 4) != 0) return;
    for (u32 ch : {7u, 10u, 11u, 12u, 13u, 14u, 15u, 16u}) {
        u32 h = kNoChannel;
        // Handles opened before a failure stay in gChannels, so tearDown still closes them.
        if (OpenClientChannel(ch, 0, 4, 5000, &h) != 0) return;
        gChannels.push_back(h);
    }
    gLinkUp = true;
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

// Runs even when setUp stopped early, so each step has to cope with things that were never
// started.
void tearDown() {
    printLinkCounters();
    for (u32 h : gChannels) CloseClientChannel(h, 5000);
    exit_board();
    NxProcessDetach();
    // Waits up to 12 s (600 times 20 ms) for the pid file to go before the directory holding it is
    // deleted.
    for (int i = 0; i < 600 && Win::fileExists(gRoot + "/ZoVarozu.pid"); ++i) Win::sleepMs(20);
    // A pid of zero or below would make kill signal a whole group of processes instead of one.
    if (gCn.pid > 0) {
        ::kill(gCn.pid, SIGTERM);
        int code = 0;
        if (Win::waitProcess(gCn, 5000, &code) != Win::kWaitObject0) Win::killProcess(gCn);
    }
    gRawNear.reset();
    gRawFar.reset();
    gRawLine.reset();
    std::system(("rm -rf " + gRoot).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Comes before the run because the benchmarks take their ports and channels from the globals
    // it fills, and happens whichever benchmarks are selected.
    setUp();
    benchmark::RunSpecifiedBenchmarks();
    tearDown();
    benchmark::Shutdown();
    return 0;
}
