// Fuzz target of the NxCom driver in the kernel stand-in: each input picks a
// board (dual-port, FPGA, none = parallel port, FPGA without a node), loads
// the driver (linked in) and runs a sequence of requests and board events
// from the bytes: opens and closes, reads and writes of any length and
// content, frames the CN plants with any size word, the transmit flag held,
// injected FPGA errors, other major functions. The answers are checked
// against the driver's contract (read sizes, the probe, refused long writes,
// counts never above the length), and the unload must leave no device and no
// mapping. On the parallel board a CN peer thread answers on the ports.
// The slow parallel board is kept to marked inputs (see the board byte).
// Waits only a stuck board reaches are kept rare: the held transmit flag
// (the driver's 50 ms wait) only in inputs whose first byte has its top four
// bits set, once per input, so that most inputs run at full speed.
#include "BoardProtocolHw.h"
#include "support/FuzzRoot.h"
#include "Hardware.h"
#include "KernelHost.h"
#include "LptProtocol.h"
#include "MailboxModel.h"
#include "Win32.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

void cleanUp() {
    Hw::close();
    Win::nsDetach();
    fuzzroot::remove();
}

class Bytes {
public:
    Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool more() const { return at_ < n_; }
    u8 u8v() { return at_ < n_ ? d_[at_++] : 0; }
    u16 u16v() { return static_cast<u16>(u8v() | (u8v() << 8)); }

private:
    const uint8_t* d_;
    size_t n_;
    size_t at_ = 0;
};

void check(bool ok) {
    if (!ok) std::abort();
}

// The CN's end of the parallel link, answering each transmit request with a
// frame of the input's choosing.
struct Peer {
    std::atomic<bool> stop{false};
    u8 answer[Lpt::kFrameRoom]{};
    u32 answerBytes = 7;
    Lpt::CnPeer peer;
    std::thread thread;
    static Lpt::CnPeer::Link link(Peer* self) {
        Lpt::CnPeer::Link l{};
        l.ctx = self;
        l.received = [](void*, const u8*, u32) {};
        l.nextFrame = [](void* ctx, u8* buf) -> u32 {
            auto* p = static_cast<Peer*>(ctx);
            std::memcpy(buf, p->answer, p->answerBytes);
            return p->answerBytes;
        };
        return l;
    }
    explicit Peer(Bytes& in) : peer(Lpt::hwPorts(), link(this)) {
        answerBytes = 7 + in.u8v() % 40;
        for (u32 i = 0; i < answerBytes; ++i) answer[i] = in.u8v();
        const u32 sizeField = in.u8v() & 1 ? answerBytes : in.u16v() & 0x3FF;
        answer[2] = static_cast<u8>(sizeField);
        answer[3] = static_cast<u8>((answer[3] & 0xFC) | ((sizeField >> 8) & 3));
        peer.reset();
        thread = std::thread([this] {
            while (!stop.load()) {
                if (!peer.poll()) std::this_thread::yield();
            }
        });
    }
    ~Peer() {
        stop.store(true);
        thread.join();
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string tag = std::to_string(getpid());
    setenv("NX_NS", ("drvfuzz" + tag).c_str(), 1);
    setenv("NX_ROOT", fuzzroot::make("drvfuzz").c_str(), 1);
    if (Win::nsAttach() != 0 || !Hw::create()) std::abort();
    Hw::setTraceEnabled(false);
    std::atexit(cleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    Bytes in(data, size);
    const u8 first = in.u8v();
    // 0 dual-port, 1 FPGA, 2 none, 3 FPGA without a node. The parallel port
    // (board 2) moves a byte per handshake with the peer thread, a hundred
    // times slower than the mailbox: only inputs whose first byte also has
    // bits 2 and 3 set take it, the others become dual-port ones.
    u8 board = first % 4;
    if (board == 2 && (first & 0x0C) != 0x0C) board = 0;
    const bool mayHold = (first & 0xF0) == 0xF0;
    const u8 node = in.u8v() % Hw::kFpgaModelNodes;
    Hw::withMailboxModel([&](Hw::MailboxModel& m) {
        std::memset(&m, 0, sizeof m);
        m.kind = board == 0 ? Hw::kBoardDualPort : board == 2 ? Hw::kBoardNone : Hw::kBoardFpga;
        m.latencyPolls = 1;
        if (board == 1) m.nodes[node].present = 1;
    });
    for (u32 off = 0; off < Board::kMailboxBytes; off += 2) Hw::write16(Hw::kWindowPhys + Board::kMailboxBase + off, 0);
    Hw::write8(Hw::kWindowPhys + Board::kBoardType1, board == 1 || board == 3 ? 0xFB : 0xFF);
    u8 zero = 0;
    Hw::portWrite(Lpt::kStatusPort, &zero, 1);
    Hw::portWrite(Lpt::kDataPort, &zero, 1);

    std::unique_ptr<Board::MailboxWords> cn;
    Hw::HwWindow window;
    const Board::WindowAccess io = window.access();
    if (board == 1) cn = std::make_unique<Hw::NodeRamWords>(node);
    else if (board == 0) cn = std::make_unique<Board::DualPortWords>(io);
    std::unique_ptr<Peer> peer;
    if (board == 2) peer = std::make_unique<Peer>(in);

    NTSTATUS st = STATUS_UNSUCCESSFUL;
    auto driver = Kern::LoadedDriver::fromEntry(DriverEntry, "NxCom", &st);
    check((board == 3) == !NT_SUCCESS(st));
    if (!NT_SUCCESS(st)) {
        driver.reset();
        check(Kern::liveDeviceObjects() == 0 && Kern::liveMappings() == 0);
        return 0;
    }
    std::vector<std::unique_ptr<Kern::DeviceFile>> files;
    bool heldOnce = false;
    u32 parallelOps = 0;
    std::vector<u8> buf;
    for (u32 ops = 0; in.more() && ops < 64; ++ops) {
        const u8 op = in.u8v() % 8;
        Kern::DeviceFile* f = files.empty() ? nullptr : files[in.u8v() % files.size()].get();
        switch (op) {
            case 0:
                if (files.size() < 3) {
                    auto nf = Kern::DeviceFile::open("NxCom", &st);
                    if (nf) files.push_back(std::move(nf));
                }
                break;
            case 1:
                if (!files.empty()) files.erase(files.begin() + in.u8v() % files.size());
                break;
            case 2: {  // read
                const u32 len = in.u16v() % 1100;
                if (!f || (board == 2 && len >= 1006 && parallelOps++ >= 2)) break;
                buf.assign(len, 0);
                const Kern::IoResult r = f->read(buf.data(), len);
                check(r.information <= len);
                if (len < 1006) check(r.status == STATUS_BUFFER_TOO_SMALL && r.information == 0);
                if (r.information) check(r.information >= 6 && r.information <= 1006);
                break;
            }
            case 3: {  // write
                u32 len = in.u16v() % 1100;
                // The simulated port moves a byte per handshake: keep port frames short.
                if (board == 2 && len >= 7 && len <= 1006) len = 7 + len % 40;
                if (!f || (board == 2 && len >= 7 && len <= 1006 && parallelOps++ >= 2)) break;
                buf.resize(len);
                for (u32 i = 0; i < len; ++i) buf[i] = in.u8v();
                if (cn) cn->write(Board::kTxReady, 0);  // the CN took the last frame
                const Kern::IoResult r = f->write(buf.data(), len);
                check(r.information <= len);
                if (len > 1006) check(r.status == STATUS_INVALID_PARAMETER && r.information == 0);
                if (len < 7) check(r.information == 0 && (r.status == STATUS_SUCCESS || r.status == STATUS_UNSUCCESSFUL));
                if (len >= 2 && len < 7 && (buf[0] != 0xA5 || buf[1] < 1 || buf[1] > 3)) check(r.status != STATUS_SUCCESS);
                if (r.information) check(r.information == len);
                break;
            }
            case 4: {  // the CN plants a frame with any size word
                if (!cn) break;
                const u16 sizeWord = in.u16v();
                const u32 words = in.u8v();
                for (u32 i = 0; i < words && i < 503; ++i) cn->write(Board::kRxFrame + 2 * i, in.u16v());
                cn->write(Board::kRxFrame + 2, sizeWord);
                cn->write(Board::kRxReady, in.u8v() & 1 ? Board::kMailboxFull : in.u16v());
                break;
            }
            case 5:  // the CN holds the transmit flag (once: each costs the 50 ms wait)
                if (cn && mayHold && !heldOnce) {
                    heldOnce = true;
                    cn->write(Board::kTxReady, Board::kMailboxFull);
                    if (f) {
                        const u8 frame[9] = {1, 2, 9, 0, 3, 4, 5, 6, 7};
                        const Kern::IoResult r = f->write(frame, 9);
                        check(r.status == STATUS_SUCCESS && r.information == 0);
                    }
                }
                break;
            case 6: {  // injected FPGA errors
                const u8 e = in.u8v();
                Hw::withMailboxModel([&](Hw::MailboxModel& m) {
                    m.againNext = e & 3;
                    m.crcNext = (e >> 2) & 1;
                    m.timeoutNext = (e >> 3) & 1;
                    m.nakNext = (e >> 4) & 1;
                    m.faultNext = (e >> 5) & 1;
                });
                break;
            }
            default: {  // other major functions
                if (!f) break;
                const u8 major = in.u8v() % (IRP_MJ_MAXIMUM_FUNCTION + 2);
                if (major == IRP_MJ_READ || major == IRP_MJ_WRITE || major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE ||
                    major == IRP_MJ_CLEANUP)
                    break;
                u8 b[16] = {};
                const Kern::IoResult r = f->request(major, b, sizeof b);
                check(r.status == STATUS_INVALID_DEVICE_REQUEST && r.information == 0);
                break;
            }
        }
    }
    files.clear();
    driver.reset();
    check(Kern::liveDeviceObjects() == 0 && Kern::liveMappings() == 0 && Kern::requestsInFlight() == 0);
    return 0;
}
