// The driver tests' in-process bed: a board window of the case's own
// namespace (boardtest::WindowRig, the test playing the board and the CN),
// NxCom.sys of the build loaded through the kernel stand-in, and file
// objects opened on "\\.\NxCom" with the real CREATE/CLEANUP/CLOSE.
#pragma once

#include "BoardTestRig.h"
#include "KernelHost.h"
#include "LptProtocol.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace drvtest {

enum class BoardSetup { kDualPort, kFpga, kNone, kFpgaNoNode };

inline Hw::BoardKind kindOf(BoardSetup b) {
    switch (b) {
        case BoardSetup::kDualPort: return Hw::kBoardDualPort;
        case BoardSetup::kNone: return Hw::kBoardNone;
        default: return Hw::kBoardFpga;
    }
}

class NxComBed {
public:
    static constexpr u8 kNode = 3;

    explicit NxComBed(BoardSetup board) : rig_(kindOf(board), kNode), board_(board) {
        if (board == BoardSetup::kFpgaNoNode)
            rig_.model([](Hw::MailboxModel& m) {
                for (auto& n : m.nodes) n.present = 0;
            });
        // The board-type nibble the driver looks at (0x1FE24): 0xB on an FPGA board.
        Hw::write8(Hw::kWindowPhys + Board::kBoardType1,
                   board == BoardSetup::kFpga || board == BoardSetup::kFpgaNoNode ? 0xFB : 0xF3);
    }
    ~NxComBed() {
        driver_.reset();
        EXPECT_EQ(0u, Kern::liveDeviceObjects()) << "a device object was left";
        EXPECT_EQ(0u, Kern::liveMappings()) << "the window was left mapped";
        EXPECT_EQ(0u, Kern::requestsInFlight());
    }
    bool ok() const { return rig_.ok(); }

    NTSTATUS load() {
        NTSTATUS st = STATUS_UNSUCCESSFUL;
        std::string error;
        driver_ = Kern::LoadedDriver::loadImage(nxtest::binDir() + "/NxCom.sys", "NxCom", &st, &error);
        EXPECT_TRUE(driver_ != nullptr) << error;
        return st;
    }
    std::unique_ptr<Kern::DeviceFile> open(NTSTATUS* st = nullptr) {
        NTSTATUS s = STATUS_UNSUCCESSFUL;
        auto f = Kern::DeviceFile::open("NxCom", &s);
        if (st) *st = s;
        return f;
    }
    void unload() {
        if (driver_) driver_->unload();
    }

    // The CN's view of the mailbox (the dual-port RAM or the node's RAM).
    u16 cnWord(u32 off) { return rig_.cnWord(off); }
    void setCnWord(u32 off, u16 v) { rig_.cn().write(off, v); }
    // Plants a frame for the PC: its bytes, and a size word of its own.
    void plantFrame(const std::vector<u8>& bytes, u16 sizeWord) {
        for (u32 i = 0; i < bytes.size(); i += 2) {
            const u16 hi = i + 1 < bytes.size() ? bytes[i + 1] : 0;
            setCnWord(Board::kRxFrame + i, static_cast<u16>(bytes[i] | (hi << 8)));
        }
        setCnWord(Board::kRxFrame + 2, sizeWord);
        setCnWord(Board::kRxReady, Board::kMailboxFull);
    }
    void model(const std::function<void(Hw::MailboxModel&)>& fn) { rig_.model(fn); }
    BoardSetup board() const { return board_; }
    nxtest::ScopedNxEnv& env() { return rig_.env(); }

private:
    boardtest::WindowRig rig_;
    BoardSetup board_;
    std::unique_ptr<Kern::LoadedDriver> driver_;
};

// A frame of `size` bytes whose size word says `size` (a seeded pattern).
inline std::vector<u8> frameOf(u32 size, u8 seed) {
    std::vector<u8> f(size);
    for (u32 i = 0; i < size; ++i) f[i] = static_cast<u8>(seed + 13 * i);
    if (size >= 4) {
        f[2] = static_cast<u8>(size);
        f[3] = static_cast<u8>((size >> 8) & 0x03);
    }
    return f;
}

// The CN's end of the parallel link in a thread of the test, over the port
// space of the namespace: it records the frames it receives and answers each
// transmit request with the next queued frame (a 7-byte header otherwise).
class LptCn {
public:
    LptCn() : peer_(Lpt::hwPorts(), link()) {
        peer_.reset();
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (!peer_.poll()) std::this_thread::yield();
            }
        });
    }
    ~LptCn() {
        stop_.store(true);
        thread_.join();
    }
    void queue(const std::vector<u8>& f) {
        std::lock_guard<std::mutex> g(m_);
        out_.push_back(f);
    }
    std::vector<std::vector<u8>> received() {
        std::lock_guard<std::mutex> g(m_);
        return in_;
    }

private:
    Lpt::CnPeer::Link link() {
        Lpt::CnPeer::Link l{};
        l.ctx = this;
        l.received = [](void* ctx, const u8* frame, u32 size) {
            auto* self = static_cast<LptCn*>(ctx);
            std::lock_guard<std::mutex> g(self->m_);
            self->in_.emplace_back(frame, frame + size);
        };
        l.nextFrame = [](void* ctx, u8* buf) -> u32 {
            auto* self = static_cast<LptCn*>(ctx);
            std::lock_guard<std::mutex> g(self->m_);
            if (self->out_.empty()) {
                const std::vector<u8> ack = frameOf(7, 0x40);
                std::memcpy(buf, ack.data(), ack.size());
                return 7;
            }
            const std::vector<u8> f = self->out_.front();
            self->out_.pop_front();
            std::memcpy(buf, f.data(), f.size());
            return static_cast<u32>(f.size());
        };
        return l;
    }

    std::mutex m_;
    std::deque<std::vector<u8>> out_;
    std::vector<std::vector<u8>> in_;
    Lpt::CnPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace drvtest
