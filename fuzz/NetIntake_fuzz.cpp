// libFuzzer target of the UDP datagram intake: the network transport's
// receiver on a real socket on 127.0.0.1, fed the input as datagrams (each a
// flags byte, a u16 length and the bytes) from the configured peer or from a
// stranger. A datagram is taken only from the peer, with 4 to 1,006 bytes
// and a size word of at most 1,006; each taken one is handed to the
// engine's frame check in a copy of the receive buffer. The counters must
// account for no datagram that was not sent, no stranger's datagram is
// taken, and each taken one is delivered.
#include "DataLinkFrame.h"
#include "DevNet.h"
#include "Socket.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Rig {
    NetTransport t;
    Driver d{};
    int peer = -1, stranger = -1;
    Win::NetAddress to;
    std::atomic<u32> delivered{0};

    Rig() {
        u16 peerPort = 0, strangerPort = 0;
        Win::UdpOptions o;
        o.loopbackOnly = true;
        peer = Win::udpOpen(o, &peerPort);
        stranger = Win::udpOpen(o, &strangerPort);
        check(peer >= 0 && stranger >= 0);
        t.config.localPort = 0;
        t.config.remotePort = peerPort;
        t.config.remoteHost = "127.0.0.1";
        t.hooks.owner = this;
        t.hooks.deliver = [](void* self, const u8* frame, u32 n) {
            check(n >= 4 && n <= kFrameMaxBytes && frameSize(frame) <= kFrameMaxBytes);
            TS_FRAME copy{};
            std::memcpy(copy.Bytes, frame, n);
            checkReceivedFrame(&copy, 3);
            static_cast<Rig*>(self)->delivered.fetch_add(1);
        };
        t.hooks.frameQueued = [](void*) {};
        d = makeNetDriver(&t);
        check(t.open(&d) == 0 && t.boundPort() != 0);
        to.addrN = 0x0100007F;  // 127.0.0.1 in network order
        to.portN = Win::portToNet(t.boundPort());
    }
    ~Rig() {
        t.close(&d);
        Win::socketClose(peer);
        Win::socketClose(stranger);
    }
    u32 seen() const {
        return t.counters.accepted.load() + t.counters.droppedSource.load() + t.counters.droppedSize.load() +
               t.counters.droppedFilter.load();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig;  // kept to the end of the run: the receiver thread is its own
    const u32 before = rig->seen(), deliveredBefore = rig->delivered.load(),
              acceptedBefore = rig->t.counters.accepted.load();
    u32 sent = 0, fromPeer = 0;
    for (size_t at = 0; at + 3 <= size && sent < 64;) {
        const u8 flags = data[at];
        u32 n = (data[at + 1] | data[at + 2] << 8) % 1100;
        at += 3;
        if (n > size - at) n = static_cast<u32>(size - at);
        const int from = flags & 1 ? rig->stranger : rig->peer;
        if (Win::udpSend(from, rig->to, data + at, n, 100)) {
            ++sent;
            if (from == rig->peer) ++fromPeer;
        }
        at += n;
    }
    // The datagrams sent are seen within a bound (the kernel may still drop
    // one when the receiver is descheduled on a busy machine); none is seen
    // twice, and every one taken is delivered once.
    const u32 t0 = Win::tickCount();
    // (A datagram is counted as taken just before it is delivered.)
    const auto settled = [&] {
        return rig->seen() - before >= sent &&
               rig->delivered.load() - deliveredBefore == rig->t.counters.accepted.load() - acceptedBefore;
    };
    while (!settled() && Win::tickCount() - t0 < 2000) Win::sleepMs(0);
    check(rig->seen() - before <= sent);
    // No stranger's datagram is taken: at most the peer's are.
    check(rig->t.counters.accepted.load() - acceptedBefore <= fromPeer);
    check(rig->delivered.load() - deliveredBefore == rig->t.counters.accepted.load() - acceptedBefore);
    return 0;
}
