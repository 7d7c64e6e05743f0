// A read by name from a fresh process, whole: `nxreg --channel NETWORK get D3`
// started, its library's start-up (channel server started, link opened,
// definitions), the read on the CN stand-in, its shut-down and end, rounds
// back to back with no pause; against the reference of the same kind of
// process (udponeshot) sending one raw datagram to a UDP echo process and
// reading the answer. Both in the same run.
//
//   BM_OneShotRawDatagram   udponeshot: process start, one datagram each way
//   BM_OneShotRead          nxreg get over UDP, from start to end
//   BM_InitBoardToFirstRequest   the same start-up inside this process: the
//                           init_board call and its first request, p50
//
// nxreg runs without the bin folder on PATH and without NX_BIN: the library
// finds its channel server beside itself.
//
// Each runs idle and under competing load (/load:1, one busy thread per
// processor in a process of its own). The whole-process rounds report
// cpu_ms_per_round: the processor time of every process a round started
// (the program, and for nxreg the channel server it started), counted as
// this program's children: it takes the orphaned channel server as a child
// (a subreaper) and reaps it. The program's end prints nxreg's p50 over
// udponeshot's of the same run (target: at most 2.5).
#include "support/BenchProcs.h"
#include "support/CompetingLoad.h"
#include "support/PeerBenchMain.h"
#include "support/Ratios.h"
#include "support/RoundTimes.h"
#include "ComInternal.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string gBin, gRoot;
Win::Process gCn, gEcho;
u16 gEchoPort = 0;

using nxbench::freePort;
using nxbench::waitFile;
using nxbench::writeText;

void setEnv(const std::string& ns, const std::string& root, const std::string& ini) {
    ::setenv("NX_NS", ns.c_str(), 1);
    ::setenv("NX_ROOT", root.c_str(), 1);
    ::setenv("NX_INI", ini.c_str(), 1);
}

bool setUp() {
    if (!nxbench::selfBinDir(&gBin)) return false;
    char tmpl[] = "/tmp/nxoneshotXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    gRoot = tmpl;
    const std::string ns = "osr" + std::to_string(::getpid());
    const u16 lib = freePort(), cn = freePort();
    ::mkdir((gRoot + "/cn").c_str(), 0700);
    writeText(gRoot + "/defcn.def", "dword D[10];\n");
    setEnv(ns + "cn", gRoot + "/cn", gRoot + "/cn/none.ini");
    Win::spawnProcess(gBin + "/cnsim",
                      {"cnsim", "--local-port", std::to_string(cn), "--peer-port", std::to_string(lib), "--defcn",
                       gRoot + "/defcn.def", "--ready", gRoot + "/cn/ready"},
                      &gCn);
    Win::spawnProcess(gBin + "/udprelay", {"udprelay", "--echo", "0", "--ready", gRoot + "/echo.ready"}, &gEcho);
    if (!waitFile(gRoot + "/cn/ready") || !waitFile(gRoot + "/echo.ready")) return false;
    std::FILE* f = std::fopen((gRoot + "/echo.ready").c_str(), "r");
    unsigned port = 0;
    const bool read = f != nullptr && std::fscanf(f, "%u", &port) == 1;
    if (f) std::fclose(f);
    if (!read) return false;
    gEchoPort = static_cast<u16>(port);
    setEnv(ns, gRoot, gRoot + "/nxcom.ini");
    writeText(gRoot + "/nxcom.ini", "[COM]\nIPAddr=127.0.0.1\nNETLOCALPORT=" + std::to_string(lib) +
                                        "\nNETREMOTEPORT=" + std::to_string(cn) + "\n");
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::unsetenv("NX_BIN");
    // The channel server a round's program starts outlives it: it becomes
    // this program's child, so its processor time is counted and it is reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
}

void printRatios();

// The peers end cleanly (SIGTERM), so nothing of their namespaces is left.
void tearDown() {
    printRatios();
    for (Win::Process* p : {&gCn, &gEcho}) {
        if (p->pid <= 0) continue;
        ::kill(p->pid, SIGTERM);
        int code = 0;
        if (Win::waitProcess(*p, 5000, &code) != Win::kWaitObject0) Win::killProcess(*p);
        p->pid = -1;
    }
    if (!gRoot.empty()) std::system(("rm -rf '" + gRoot + "'").c_str());
}

// Runs a program of the bin folder to its end, its output to /dev/null; its
// exit code, or -1.
int run(const std::vector<std::string>& argv) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int saved1 = ::dup(1), saved2 = ::dup(2);
    ::dup2(null, 1);
    ::dup2(null, 2);
    Win::Process p;
    const u32 e = Win::spawnProcess(gBin + "/" + argv[0], argv, &p);
    ::dup2(saved1, 1);
    ::dup2(saved2, 2);
    for (int fd : {null, saved1, saved2}) ::close(fd);
    if (e != 0) return -1;
    int code = -1;
    if (Win::waitProcess(p, 30000, &code) != Win::kWaitObject0) {
        Win::killProcess(p);
        return -1;
    }
    return code;
}

// Processor time of every child reaped so far, in microseconds.
double childrenCpuUs() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Reaps the processes a round left (the channel server ends shortly after
// its last program), up to 5 s.
void reapRoundLeftovers() {
    for (int i = 0; i < 500; ++i) {
        const pid_t p = ::waitpid(-1, nullptr, WNOHANG);
        if (p > 0) continue;
        if (!Win::fileExists(gRoot + "/ZoVarozu.pid")) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return;
        }
        Win::sleepMs(10);
    }
}

void rounds(benchmark::State& state, const char* name, const std::vector<std::string>& argv) {
    nxbench::CompetingLoad load(state.range(0) != 0);
    RoundTimes times;
    std::vector<double> ms;
    double cpuUs = 0;
    for (auto _ : state) {
        const double c0 = childrenCpuUs();
        times.begin();
        const auto t0 = std::chrono::steady_clock::now();
        const int code = run(argv);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        times.end();
        state.PauseTiming();
        reapRoundLeftovers();
        cpuUs += childrenCpuUs() - c0;
        state.ResumeTiming();
        if (code != 0) {
            state.SkipWithError(("exit code " + std::to_string(code)).c_str());
            break;
        }
    }
    times.report(state);
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const double cpuMs = cpuUs / 1000.0 / static_cast<double>(ms.size());
    state.counters["cpu_ms_per_round"] = cpuMs;
    const std::string run = std::string(name) + (state.range(0) ? "/loaded" : "/idle");
    nxbench::keep(run, "p50_ms", ms[ms.size() / 2]);
    nxbench::keep(run, "p99_ms", ms[ms.size() * 99 / 100]);
    nxbench::keep(run, "cpu_ms_per_round", cpuMs);
}

void BM_OneShotRawDatagram(benchmark::State& state) {
    rounds(state, "udponeshot", {"udponeshot", "--port", std::to_string(gEchoPort), "--bytes", "16"});
}
BENCHMARK(BM_OneShotRawDatagram)->ArgName("load")->Arg(0)->Arg(1)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneShotRead(benchmark::State& state) {
    rounds(state, "nxreg", {"nxreg", "-d", gRoot + "/defcn.def", "--channel", "NETWORK", "get", "D3"});
}
BENCHMARK(BM_OneShotRead)->ArgName("load")->Arg(0)->Arg(1)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

void printRatios() {
    nxbench::ratioHeading("OneShotRead_bench");
    for (const char* l : {"loaded", "idle"}) {
        const std::string what = std::string("nxreg get vs a one-datagram process, ") + l;
        nxbench::ratio(what.c_str(), std::string("nxreg/") + l, std::string("udponeshot/") + l, "p50_ms", 2.5);
        nxbench::ratio(what.c_str(), std::string("nxreg/") + l, std::string("udponeshot/") + l, "p99_ms", 0);
        nxbench::ratio(what.c_str(), std::string("nxreg/") + l, std::string("udponeshot/") + l, "cpu_ms_per_round", 0);
    }
}

// The start-up inside one process, round after round: init_board over UDP
// (the channel server started, or the previous round's awaited and a new one
// started), the first request (a channel opened and one echo), exit_board
// and the detach. Counters: the init_board call and the first request, p50.
void BM_InitBoardToFirstRequest(benchmark::State& state) {
    nxbench::CompetingLoad load(state.range(0) != 0);
    std::vector<double> initMs, firstMs;
    for (auto _ : state) {
        if (!NxProcessAttach()) {
            state.SkipWithError("attach");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const u32 e = init_board(nullptr, 7);
        const auto t1 = std::chrono::steady_clock::now();
        u32 h = kNoChannel, r = e;
        const char* step = "init_board";
        if (r == 0) r = OpenClientChannel(7, 0, 4, 5000, &h), step = "open";
        u8* p = nullptr;
        if (r == 0) r = pend_free_packet(&p, 5000, 0), step = "packet";
        if (r == 0) {
            std::memset(p, 0x5A, 16);
            r = SendToChannel(h, p, 16);
            step = "send";
        }
        u8* reply = nullptr;
        u32 len = 0;
        if (r == 0) r = PendFromChannel(h, &reply, &len, 5000), step = "reply";
        const auto t2 = std::chrono::steady_clock::now();
        if (reply) release_packet(reply);
        if (h != kNoChannel) CloseClientChannel(h, 5000);
        exit_board();
        NxProcessDetach();
        if (e != 0) {
            state.SkipWithError(("init_board " + std::to_string(e)).c_str());
            break;
        }
        initMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // A round whose first request failed is counted, not timed.
        if (r == 0) firstMs.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        else std::fprintf(stderr, "round %zu: %s %u\n", initMs.size(), step, r);
    }
    state.counters["request_failures"] = static_cast<double>(initMs.size() - firstMs.size());
    if (initMs.empty() || firstMs.empty()) return;
    std::sort(initMs.begin(), initMs.end());
    std::sort(firstMs.begin(), firstMs.end());
    state.counters["init_board_ms"] = initMs[initMs.size() / 2];
    state.counters["first_request_ms"] = firstMs[firstMs.size() / 2];
}
BENCHMARK(BM_InitBoardToFirstRequest)->ArgName("load")->Arg(0)->Arg(1)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return nxbench::runWithPeers(argc, argv, "OneShotRead_bench", setUp, tearDown);
}
