// A read by name from a fresh process, whole: `nxreg --channel NETWORK get D3`
// started, its library's start-up (channel server started, link opened,
// definitions), the read on the CN stand-in, its shut-down and end, rounds
// back to back with no pause; against the reference of the same kind of
// process (udponeshot) sending one raw datagram to a UDP echo process and
// reading the answer. Both in the same run.
//
//   BM_OneShotRawDatagram   udponeshot: process start, one datagram each way
//   BM_OneShotRead          nxreg get over UDP, from start to end
//
// nxreg runs without the bin folder on PATH and without NX_BIN: the library
// finds its channel server beside itself.
#include "support/BenchProcs.h"
#include "support/RoundTimes.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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
    return true;
}

// The peers end cleanly (SIGTERM), so nothing of their namespaces is left.
void tearDown() {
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
    if (!std::getenv("OSR_SHOW")) ::dup2(null, 1);
    if (!std::getenv("OSR_SHOW")) ::dup2(null, 2);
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

void rounds(benchmark::State& state, const std::vector<std::string>& argv) {
    RoundTimes times;
    for (auto _ : state) {
        times.begin();
        const int code = run(argv);
        times.end();
        if (code != 0) {
            state.SkipWithError(("exit code " + std::to_string(code)).c_str());
            break;
        }
    }
    times.report(state);
}

void BM_OneShotRawDatagram(benchmark::State& state) {
    rounds(state, {"udponeshot", "--port", std::to_string(gEchoPort), "--bytes", "16"});
}
BENCHMARK(BM_OneShotRawDatagram)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneShotRead(benchmark::State& state) {
    rounds(state, {"nxreg", "-d", gRoot + "/defcn.def", "--channel", "NETWORK", "get", "D3"});
}
BENCHMARK(BM_OneShotRead)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!setUp()) {
        std::fprintf(stderr, "OneShotRead_bench: the CN stand-in or the echo did not start\n");
        tearDown();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tearDown();
    return 0;
}
