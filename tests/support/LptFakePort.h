// An in-memory pair of parallel ports with a virtual clock, for the byte
// protocol's tests and fuzz target. The PC's view counts status reads and
// advances the clock by nanosPerRead per read (1 us by default, a real
// port's pace), so a wait of 60,000 reads lasts 60 virtual ms; after each
// data write and before each status read the peer (if any) takes one look at
// the data port, so the exchange is deterministic and single-threaded.
//
// Peers: Lpt::CnPeer (the CN's real edge machine) or RawCn, a scripted CN
// that presents raw line bytes (no framing) and records the raw bytes the PC
// sends.
#pragma once

#include "LptProtocol.h"

#include <deque>
#include <functional>
#include <vector>

namespace lpttest {

struct FakePort {
    u8 dataPort = 0;
    u8 statusPort = 0;
    u64 nanos = 0;
    u64 nanosPerRead = 1000;
    u64 statusReads = 0;
    u64 dataWrites = 0;
    std::atomic<u32> stop{0};
    std::function<void()> peerStep;       // runs after every data write and before every status read of the PC
    std::function<u8(u8)> statusFilter;   // changes what the PC reads (faults)

    u32 ms() const { return static_cast<u32>(nanos / 1000000); }

    // The PC's view.
    Lpt::PortAccess pc() {
        return Lpt::PortAccess{this, &pcRead, &pcWrite, &tick, &stopped};
    }
    // The peer's view: no counting, no time.
    Lpt::PortAccess peer() {
        return Lpt::PortAccess{this, &peerRead, &peerWrite, &tick, nullptr};
    }

private:
    static FakePort& self(void* c) { return *static_cast<FakePort*>(c); }
    static u8 pcRead(void* c, u16 port) {
        FakePort& f = self(c);
        if (port != Lpt::kStatusPort) return f.dataPort;
        if (f.peerStep) f.peerStep();
        ++f.statusReads;
        f.nanos += f.nanosPerRead;
        return f.statusFilter ? f.statusFilter(f.statusPort) : f.statusPort;
    }
    static void pcWrite(void* c, u16 port, u8 v) {
        FakePort& f = self(c);
        if (port == Lpt::kDataPort) {
            f.dataPort = v;
            ++f.dataWrites;
            if (f.peerStep) f.peerStep();
        }
    }
    static u8 peerRead(void* c, u16 port) {
        FakePort& f = self(c);
        return port == Lpt::kDataPort ? f.dataPort : f.statusPort;
    }
    static void peerWrite(void* c, u16 port, u8 v) {
        if (port == Lpt::kStatusPort) self(c).statusPort = v;
    }
    static u32 tick(void* c) { return self(c).ms(); }
    static bool stopped(void* c) { return self(c).stop.load() != 0; }
};

// A scripted CN: while `out` holds bytes, strobe edges present them nibble by
// nibble; otherwise edges latch the PC's nibbles into `in`. The line follows
// the strobe (rising: low, falling: high), as the CN's handshake does.
struct RawCn {
    explicit RawCn(FakePort& f) : port(f) {
        port.statusPort = Lpt::kHandshake;
        port.peerStep = [this] { step(); };
    }
    void step() {
        const bool s = (port.dataPort & Lpt::kStrobe) != 0;
        if (s == strobe) return;
        strobe = s;
        const u8 nib = port.dataPort & Lpt::kNibbleOut;
        if (s) {
            if (!out.empty()) port.statusPort = static_cast<u8>((out.front() >> 4) << Lpt::kNibbleInShift);
            else {
                hi = nib;
                port.statusPort = 0;
            }
        } else {
            if (!out.empty()) {
                port.statusPort = static_cast<u8>(((out.front() & 0x0F) << Lpt::kNibbleInShift) | Lpt::kHandshake);
                out.pop_front();
            } else {
                in.push_back(static_cast<u8>((hi << 4) | nib));
                port.statusPort = Lpt::kHandshake;
            }
        }
    }
    FakePort& port;
    std::deque<u8> out;
    std::vector<u8> in;
    bool strobe = false;
    u8 hi = 0;
};

// A data-link-shaped frame of `size` bytes (size field at bytes 2-3) with the
// given body bytes from offset 4 (repeated to fill).
inline std::vector<u8> makeFrame(u32 size, const std::vector<u8>& body = {0x11, 0x22, 0x33}) {
    std::vector<u8> f(size, 0);
    f[0] = 0xAB;
    f[1] = 0xCD;
    f[2] = static_cast<u8>(size & 0xFF);
    f[3] = static_cast<u8>((size >> 8) & 0x03);
    for (u32 i = 4; i < size; ++i) f[i] = body.empty() ? 0 : body[(i - 4) % body.size()];
    return f;
}

}  // namespace lpttest
