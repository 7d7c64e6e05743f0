// libFuzzer target of the driver host's device socket with the keyboard
// driver behind it: the input is the byte stream a client sends on one
// connection (request headers, write data, anything), served by the host's
// conversation over a socket pair and answered by NxKbd (linked in, loaded
// once on an FPGA board window of the run's own). A malformed header must end
// the connection, never reach the driver; every reply must carry its header
// and at most the bytes asked for; the connection's file is closed at its end.
// An input that does not start as a header is a compact list of requests
// whose headers the target writes (structuredWire), so that mutations reach
// the driver instead of dying on the magic. The client sends and reads at
// once, as a client does, so an input may hold any number of requests.
#include "DeviceWire.h"
#include "support/FuzzRoot.h"
#include "DriverHost.h"
#include "Hardware.h"
#include "KernelHost.h"
#include "MailboxModel.h"
#include "Socket.h"
#include "Win32.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::unique_ptr<Kern::LoadedDriver> gDriver;
std::string gRoot;

void cleanUp() {
    gDriver.reset();
    Hw::close();
    Win::nsDetach();
    fuzzroot::remove();
}

// Reads every reply until the host closes its end; checks each header.
void readReplies(int fd, std::vector<u32>* asked) {
    size_t next = 0;
    for (;;) {
        DevWire::DevReply rep{};
        if (Win::recvAll(fd, &rep, sizeof rep) != Win::StreamIo::kOk) return;
        check(rep.magic == DevWire::kReplyMagic);
        // The first reply answers the open; then one per request, in order.
        const u32 room = next == 0 ? 0 : (next - 1 < asked->size() ? (*asked)[next - 1] : 0);
        check(rep.dataBytes <= room);
        std::vector<u8> data(rep.dataBytes);
        if (rep.dataBytes && Win::recvAll(fd, data.data(), rep.dataBytes) != Win::StreamIo::kOk) return;
        ++next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gRoot = fuzzroot::make("devsock");
    setenv("NX_NS", ("devsock" + std::to_string(getpid())).c_str(), 1);
    setenv("NX_ROOT", gRoot.c_str(), 1);
    if (Win::nsAttach() != 0 || !Hw::create()) std::abort();
    Hw::setTraceEnabled(false);
    Hw::withMailboxModel([](Hw::MailboxModel& m) {
        std::memset(&m, 0, sizeof m);
        m.kind = Hw::kBoardFpga;
        m.latencyPolls = 1;
    });
    Hw::write8(Hw::kLrbPhys + 0x24, 0xFB);
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    gDriver = Kern::LoadedDriver::fromEntry(DriverEntry, "NxKbd", &st);
    if (!NT_SUCCESS(st)) std::abort();
    std::atexit(cleanUp);
    return 0;
}

namespace {

// The client's bytes of a structured input: a run of requests whose headers
// are written here (so mutations explore the requests, not the magic), each
// from a few input bytes: a selector, a length and, for writes, the data; the
// last selector may end the run with a malformed header.
std::vector<u8> structuredWire(const uint8_t* data, size_t size) {
    std::vector<u8> wire;
    size_t at = 1;
    auto next = [&]() -> u8 { return at < size ? data[at++] : 0; };
    while (at < size && wire.size() < 65536) {
        const u8 sel = next();
        DevWire::DevRequest r{DevWire::kRequestMagic, DevWire::kMjRead, 0, 0};
        const u32 len = static_cast<u32>(next()) | (static_cast<u32>(next()) << 8);
        switch (sel % 8) {
        case 0: case 1: case 2: case 3:
            r.length = len % 2048;
            break;
        case 4:
            r.length = len % 16 == 0 ? DevWire::kMaxRequestBytes : len % 16;
            break;
        case 5: case 6:
            r.major = DevWire::kMjWrite;
            r.length = len % 64;
            break;
        default:  // one malformed header ends the run
            if (len & 1) r.magic ^= 1u << (len >> 1) % 32;
            else if (len & 2) r.major = len >> 2;
            else r.length = DevWire::kMaxRequestBytes + 1 + (len >> 2);
            break;
        }
        const u8* h = reinterpret_cast<const u8*>(&r);
        wire.insert(wire.end(), h, h + sizeof r);
        if (r.major == DevWire::kMjWrite && r.magic == DevWire::kRequestMagic)
            for (u32 i = 0; i < r.length; ++i) wire.push_back(next());
        if (sel % 8 == 7) break;
    }
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t rawSize) {
    if (rawSize > 65536 || rawSize == 0) return 0;
    // An input that starts as a request header ('Q', the magic's first byte)
    // goes to the socket as it is; any other is structured (above).
    std::vector<u8> built;
    if (raw[0] != static_cast<u8>(DevWire::kRequestMagic & 0xFF)) built = structuredWire(raw, rawSize);
    const uint8_t* data = built.empty() && raw[0] == static_cast<u8>(DevWire::kRequestMagic & 0xFF) ? raw : built.data();
    const size_t size = data == raw ? rawSize : built.size();
    if (size == 0) return 0;
    // The read lengths the client asks for, in order, for the reply check.
    std::vector<u32> asked;
    for (size_t at = 0; at + sizeof(DevWire::DevRequest) <= size;) {
        DevWire::DevRequest r;
        std::memcpy(&r, data + at, sizeof r);
        at += sizeof r;
        if (r.magic != DevWire::kRequestMagic || r.length > DevWire::kMaxRequestBytes) break;
        if (r.major == DevWire::kMjRead) asked.push_back(r.length);
        else if (r.major == DevWire::kMjWrite) asked.push_back(0), at += r.length;
        else break;
    }
    // The client as a client runs: its own thread sends the bytes, ends its
    // sending and reads every reply while the host serves, so no count of
    // requests fills the socket. A host that ends the connection early may
    // refuse the rest of the bytes.
    int sv[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    std::thread client([&] {
        std::thread sender([&] {
            (void)Win::sendAll(sv[1], data, size);
            ::shutdown(sv[1], SHUT_WR);
        });
        readReplies(sv[1], &asked);
        sender.join();
    });
    std::atomic<bool> busy{false};
    DrvHost::serveConnection(sv[0], "NxKbd", &busy);
    ::shutdown(sv[0], SHUT_RDWR);
    client.join();
    ::close(sv[0]);
    ::close(sv[1]);
    check(!busy.load() && Kern::requestsInFlight() == 0);
    return 0;
}
