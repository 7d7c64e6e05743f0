// The device round trip through the driver host against a raw local-socket
// round trip of the same bytes, in the same run. The benchmark process
// creates the board window of a namespace of its own (dual-port board) and
// plays the CN's side of the mailbox in a thread; nxdrvhost (a process of
// its own) serves NxCom.sys's link; the client is the bare device wire.
//   HostEmptyPoll      one 1,006-byte read with no frame waiting: request
//                      header out, reply header back, the driver's look at
//                      RxReady in between
//   RawSocketPoll      reference: 16 bytes out, 16 bytes back over an abstract
//                      local stream socket to an echoing thread
//   HostEcho/B         a B-byte frame written to the device, taken and sent
//                      back by the CN thread, read back (reads repeated while
//                      the mailbox is still empty; the counter polls_per_echo)
//   RawSocketEcho/B    reference: 16 + B bytes out, 16 + B bytes back
// The FPGA command in the board model is Board_bench's FpgaCommand.
#include "BoardProtocolHw.h"
#include "DeviceWireClient.h"
#include "Hardware.h"
#include "Win32.h"

#include <benchmark/benchmark.h>

#include <limits.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string binDir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

struct Rig {
    bool ok = false;
    std::string root;
    DevWireClient::HostProcess host;
    DevWireClient::Connection dev;
    std::atomic<bool> stop{false};
    std::thread cn;
    Hw::HwWindow window;
    Board::WindowAccess io{};

    Rig() {
        const std::string tag = std::to_string(getpid());
        root = "/tmp/drvbench" + tag;
        setenv("NX_NS", ("drvbench" + tag).c_str(), 1);
        setenv("NX_ROOT", root.c_str(), 1);
        if (Win::nsAttach() != 0 || !Hw::create()) return;
        Hw::setTraceEnabled(false);
        ::mkdir(root.c_str(), 0700);
        if (!host.start(binDir() + "/nxdrvhost", binDir() + "/NxCom.sys", root + "/host.log") || host.status() != 0)
            return;
        if (!dev.open(Win::nsName(), "NxCom") || dev.createStatus() != 0) return;
        io = window.access();
        // The CN: every frame the PC sends comes straight back.
        cn = std::thread([this] {
            Board::DualPortWords words(io);
            u8 frame[Board::kFrameMaxBytes];
            while (!stop.load(std::memory_order_relaxed)) {
                u32 n = 0;
                if (Board::mailboxReceive(words, Board::kCnSide, frame, &n) == Board::RxResult::kFrame)
                    Board::mailboxSend(words, Board::kCnSide, frame, n, 1000);
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(20));  // leave the board lock to the PC
            }
        });
        ok = true;
    }
    ~Rig() {
        stop.store(true);
        if (cn.joinable()) cn.join();
        dev.close();
        host.stop();
        Hw::close();
        Win::nsDetach();
        ::unlink((root + "/host.log").c_str());
        ::rmdir(root.c_str());
    }
};
Rig& rig() {
    static Rig r;
    return r;
}

// A thread that answers every message of `len` bytes with the same bytes.
struct RawEcho {
    int fds[2] = {-1, -1};
    std::thread t;
    explicit RawEcho(size_t len) {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        t = std::thread([this, len] {
            std::vector<u8> b(len);
            for (;;) {
                size_t got = 0;
                while (got < len) {
                    const ssize_t r = ::recv(fds[1], b.data() + got, len - got, 0);
                    if (r <= 0) return;
                    got += static_cast<size_t>(r);
                }
                if (::send(fds[1], b.data(), len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return;
            }
        });
    }
    ~RawEcho() {
        ::shutdown(fds[0], SHUT_RDWR);
        t.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    bool roundTrip(const u8* out, u8* in, size_t len) {
        if (::send(fds[0], out, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return false;
        size_t got = 0;
        while (got < len) {
            const ssize_t r = ::recv(fds[0], in + got, len - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
};

void HostEmptyPoll(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ok) return state.SkipWithError("no driver host");
    for (auto _ : state) {
        const DevWireClient::Reply rep = r.dev.read(Board::kFrameMaxBytes);
        if (!rep.ok || rep.status != 0) return state.SkipWithError("read failed");
    }
}

void RawSocketPoll(benchmark::State& state) {
    RawEcho e(16);
    u8 out[16] = {1}, in[16];
    for (auto _ : state)
        if (!e.roundTrip(out, in, 16)) return state.SkipWithError("socket");
}

void HostEcho(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ok) return state.SkipWithError("no driver host");
    const u32 bytes = static_cast<u32>(state.range(0));
    std::vector<u8> frame(bytes);
    for (u32 i = 0; i < bytes; ++i) frame[i] = static_cast<u8>(i * 7);
    frame[2] = static_cast<u8>(bytes);
    frame[3] = static_cast<u8>(bytes >> 8);
    u64 polls = 0;
    for (auto _ : state) {
        const DevWireClient::Reply w = r.dev.write(frame.data(), bytes);
        if (!w.ok || w.information != bytes) return state.SkipWithError("write failed");
        for (;;) {
            ++polls;
            const DevWireClient::Reply rep = r.dev.read(Board::kFrameMaxBytes);
            if (!rep.ok || rep.status != 0) return state.SkipWithError("read failed");
            if (rep.information == bytes) break;
        }
    }
    state.counters["polls_per_echo"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes * 2);
}

void RawSocketEcho(benchmark::State& state) {
    const size_t len = 16 + static_cast<size_t>(state.range(0));
    RawEcho e(len);
    std::vector<u8> out(len, 0x5A), in(len);
    for (auto _ : state)
        if (!e.roundTrip(out.data(), in.data(), len)) return state.SkipWithError("socket");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

}  // namespace

BENCHMARK(HostEmptyPoll)->UseRealTime();
BENCHMARK(RawSocketPoll)->UseRealTime();
BENCHMARK(HostEcho)->Arg(7)->Arg(200)->Arg(1006)->UseRealTime();
BENCHMARK(RawSocketEcho)->Arg(7)->Arg(200)->Arg(1006)->UseRealTime();

BENCHMARK_MAIN();
