// libFuzzer target of the channel commands the CN sends: open, close, set
// time-out, acknowledgements, refusals, resets and data (with the memory
// server of the communication channels), each packet handed to the channel
// layer the way the data link hands a received frame (by the record's type).
// The input is a sequence of packets: a port byte (low values pick the
// records under test: a listening server, an open client, a communication
// channel; others any record), a command byte, a length byte (high bit: a
// second length byte) and the payload. Every packet must end queued,
// answered or released: after the records are closed the pool is whole.
#include "support/ScriptedCn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr u32 kServer = 5;
constexpr u32 kClient = 6;
constexpr u32 kCom = kFirstComChannel;

class Bytes {
public:
    Bytes(const u8* d, size_t n) : d_(d), n_(n) {}
    bool more() const { return at_ < n_; }
    u8 next() { return at_ < n_ ? d_[at_++] : 0; }
    const u8* take(u32* n) {
        const size_t left = n_ - at_;
        if (*n > left) *n = static_cast<u32>(left);
        const u8* p = d_ + at_;
        at_ += *n;
        return p;
    }

private:
    const u8* d_;
    size_t n_;
    size_t at_ = 0;
};

// A call of the set-up that must succeed: its code on stderr when it does not.
void want(u32 code, const char* what) {
    if (code == 0) return;
    std::fprintf(stderr, "%s: %u\n", what, code);
    std::abort();
}

bool init() {
    fuzzcn::start("chancmd");
    // The CN answers the library's channel commands; data it takes silently.
    fuzzcn::peer().override = [](const nxtest::PeerRequest&, bool* silent) {
        *silent = true;
        return std::optional<std::vector<u8>>();
    };
    return true;
}

// One packet from the CN, as the data link delivers it.
void deliver(u32 port, u8 cmd, const u8* payload, u32 bytes) {
    u8* h = nullptr;
    if (accept_free_packet(&h, 0) != 0) return;
    putU16(h - 4, static_cast<u16>(bytes + 4));
    packetPort(h) = static_cast<u8>(port);
    packetCommand(h) = cmd;
    if (bytes) std::memcpy(h, payload, bytes);
    const i32 type = port < kNumChannels ? chanRec(port).ChannelType : kTypeFree;
    const u32 tick = Win::tickCount();
    if (type == kTypeClient) SendToClientChannel(h, tick);
    else if (type == kTypeServer) SendToServerChannel(h, tick);
    else SendToFreeChannel(h);
}

// Every record back to closed and free (its queued packets released), every
// packet back in the pool.
void closeAll(u32 client) {
    CloseClientChannel(client, 50);
    CloseServerChannel(kServer);
    CloseServerChannel(kCom);
    GlobalLock g;
    for (u32 r = 0; r < kNumChanRecords; ++r) {
        FreeChannel(r);
        s_chan& c = chanRec(r);
        c.ChannelType = c.ChannelStatus = c.ChannelError = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool ready = init();
    (void)ready;
    if (size > 8192) return 0;
    u32 s = 0, com = 0, client = kNoChannel;
    want(OpenServerChannel(kServer, 0, &s), "server");
    OpenServerChannel(kCom, 0, &com);  // listening already after the start-up
    want(OpenClientChannel(kClient, 0, 4, 1000, &client), "client");
    Bytes in(data, size);
    for (u32 n = 0; in.more() && n < 200; ++n) {
        const u8 sel = in.next();
        const u32 port = sel < 0xC0 ? (sel % 3 == 0 ? kServer : sel % 3 == 1 ? kClient : kCom) : sel % 64;
        const u8 cmd = in.next() % 12;
        u32 bytes = in.next();
        if (bytes & 0x80) bytes = ((bytes & 0x7F) << 8 | in.next()) % (kMaxPacketPayload + 1);
        const u8* payload = in.take(&bytes);
        GlobalLock g;
        deliver(port, cmd, payload, bytes);
    }
    closeAll(client);
    fuzzcn::checkPoolWhole();
    return 0;
}
