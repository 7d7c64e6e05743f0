// Remote memory over the UDP road (library -> channel server's data link ->
// CN stand-in's memory service -> back), measured in the same run as its
// references:
//   BM_RawUdpChunks/B       the same B bytes as plain UDP datagrams of one
//                           chunk (986 bytes) each, sent and echoed back one at
//                           a time (udprelay --echo): the loopback's own cost
//                           of the same round trips, with no data link
//   BM_ModbusReadRegisters/B  a Modbus/TCP read of the same B bytes with
//                           libmodbus on loopback (125 registers per request,
//                           the protocol's limit), client and server in this
//                           process: what a user would otherwise pick
//   BM_ReadRemoteMem/B      ReadRemoteMem of B bytes (246 dwords per request)
//   BM_AsyncReads/N         one-chunk asynchronous reads (984 bytes) with N
//                           requests outstanding on one channel; items/s
//   BM_RawUdpWindow/N       the reference of the last: N chunk datagrams in
//                           flight through the echo
#include "support/PeerBenchMain.h"
#include "support/RoundTimes.h"
#include "support/UdpRoad.h"
#include "ChanInternal.h"
#include "ComInternal.h"
#include "MemPacket.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef NX_HAVE_MODBUS
#include <modbus.h>
#endif

namespace {

constexpr u32 kCnBase = 0x00200000;  // cnsim's default area-0 base, 64 KB
constexpr u32 kChunk = 986;

nxbench::UdpRoad gRoad;
int gRawFd = -1;
u32 gAsync = kNoChannel;
s_reg gReg{};

using nxbench::freePort;

bool setUp() {
    if (!gRoad.setUp("rmb")) return false;
    if (ReserveComSyncChannel() != 0) return false;
    if (GetAsyncChannel(&gAsync, 60) != 0) return false;
    // A register of area 0 on the CN: 16,384 dwords from the CN's area-0 base.
    gProc.PRam->dwRemoteDefcnSharedAddress = kCnBase;
    gReg.type = 0x1000;
    gReg.iSiz = 4;
    gReg.iMax = 16383;
    gRawFd = gRoad.echoSocket();
    return gRawFd >= 0;
}

void tearDown() {
    if (gAsync != kNoChannel) FreeAsyncChannel(gAsync);
    FreeComSyncChannel();
    if (gRawFd >= 0) ::close(gRawFd);
    gRoad.tearDown();
}

void BM_RawUdpChunks(benchmark::State& state) {
    const u32 bytes = static_cast<u32>(state.range(0));
    u8 buf[2048];
    std::memset(buf, 0x5A, sizeof buf);
    RoundTimes rounds;
    for (auto _ : state) {
        rounds.begin();
        for (u32 done = 0; done < bytes; done += kChunk) {
            const size_t n = std::min(kChunk, bytes - done);
            ::send(gRawFd, buf, n, 0);
            if (::recv(gRawFd, buf, sizeof buf, 0) != static_cast<ssize_t>(n)) state.SkipWithError("lost");
        }
        rounds.end();
    }
    rounds.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_RawUdpChunks)->Arg(4096)->Arg(65536)->UseRealTime();

void BM_ReadRemoteMem(benchmark::State& state) {
    const u32 bytes = static_cast<u32>(state.range(0));
    std::vector<u32> out(bytes / 4);
    RoundTimes rounds;
    for (auto _ : state) {
        rounds.begin();
        u16 got = 0;
        if (ReadRemoteMem(kCnBase, bytes / 4, 4, out.data(), &got) != 0 || got != bytes / 4)
            state.SkipWithError("read failed");
        rounds.end();
    }
    rounds.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_ReadRemoteMem)->Arg(4096)->Arg(65536)->UseRealTime();

// One completed asynchronous read per iteration, with n kept outstanding.
void BM_AsyncReads(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    std::vector<u32> out(246);
    u32 next = 0;
    auto issue = [&] {
        const u16 at = static_cast<u16>((next++ % 64) * 246);
        return ReadRegRequest(gAsync, &gReg, at, 246);
    };
    for (u32 i = 0; i < n; ++i)
        if (issue() != 0) {
            state.SkipWithError("request refused");
            return;
        }
    for (auto _ : state) {
        u32 count = 0, e;
        while ((e = ReadRegResponse(gAsync, 984, &count, out.data())) == kErrRequestPending || e == kErrEmptyQueue)
            sched_yield();
        if (e != 0 || count != 246 || issue() != 0) state.SkipWithError("async read failed");
    }
    // Collect what is still outstanding.
    for (u32 i = 0; i < n; ++i) {
        u32 count = 0, e;
        const u32 t0 = Win::tickCount();
        while ((e = ReadRegResponse(gAsync, 984, &count, out.data())) == kErrRequestPending || e == kErrEmptyQueue) {
            if (Win::tickCount() - t0 > 5000) break;
            sched_yield();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 984);
}
BENCHMARK(BM_AsyncReads)->Arg(1)->Arg(4)->Arg(16)->Arg(60)->UseRealTime();

void BM_RawUdpWindow(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    u8 buf[2048];
    std::memset(buf, 0x5A, sizeof buf);
    for (u32 i = 0; i < n; ++i) ::send(gRawFd, buf, kChunk, 0);
    for (auto _ : state) {
        if (::recv(gRawFd, buf, sizeof buf, 0) != static_cast<ssize_t>(kChunk)) state.SkipWithError("lost");
        ::send(gRawFd, buf, kChunk, 0);
    }
    for (u32 i = 0; i < n; ++i) ::recv(gRawFd, buf, sizeof buf, 0);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_RawUdpWindow)->Arg(1)->Arg(4)->Arg(16)->Arg(60)->UseRealTime();

#ifdef NX_HAVE_MODBUS
// A Modbus/TCP server of 32,768 holding registers (64 KB) on loopback.
struct ModbusPair {
    modbus_t* server = nullptr;
    modbus_t* client = nullptr;
    modbus_mapping_t* map = nullptr;
    int listenFd = -1;
    std::thread thread;

    bool start() {
        const u16 port = freePort(SOCK_STREAM);
        server = modbus_new_tcp("127.0.0.1", port);
        map = modbus_mapping_new(0, 0, 32768, 0);
        if (!server || !map) return false;
        listenFd = modbus_tcp_listen(server, 1);
        if (listenFd < 0) return false;
        thread = std::thread([this] {
            int fd = listenFd;
            if (modbus_tcp_accept(server, &fd) < 0) return;
            uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int rc = modbus_receive(server, q);
                if (rc > 0) modbus_reply(server, q, rc, map);
                else if (rc == -1) break;
            }
        });
        client = modbus_new_tcp("127.0.0.1", port);
        return client && modbus_connect(client) == 0;
    }
    ~ModbusPair() {
        if (client) {
            modbus_close(client);
            modbus_free(client);
        }
        if (thread.joinable()) thread.join();
        if (listenFd >= 0) ::close(listenFd);
        if (server) {
            modbus_close(server);
            modbus_free(server);
        }
        if (map) modbus_mapping_free(map);
    }
};

void BM_ModbusReadRegisters(benchmark::State& state) {
    const u32 bytes = static_cast<u32>(state.range(0));
    ModbusPair m;
    if (!m.start()) {
        state.SkipWithError("modbus set-up failed");
        return;
    }
    std::vector<uint16_t> out(bytes / 2);
    RoundTimes rounds;
    for (auto _ : state) {
        rounds.begin();
        for (u32 reg = 0; reg < bytes / 2; reg += MODBUS_MAX_READ_REGISTERS) {
            const int n = static_cast<int>(std::min<u32>(MODBUS_MAX_READ_REGISTERS, bytes / 2 - reg));
            if (modbus_read_registers(m.client, static_cast<int>(reg), n, out.data() + reg) != n)
                state.SkipWithError("modbus read failed");
        }
        rounds.end();
    }
    rounds.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_ModbusReadRegisters)->Arg(4096)->Arg(65536)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
    return nxbench::runWithPeers(argc, argv, "remmem bench", setUp, tearDown);
}
