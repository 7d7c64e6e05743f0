// The seam between the channel layer and the data link, and its "no link"
// implementation used in local mode and before the data link is installed.
//
// Callers: the channel layer and send_to_port (QueueTxPacket), many times
// per request; the test of the channel server's mark is one relaxed load
// unless a client's watch is armed.
// Never: keep a packet it was handed (the "no link" queue releases it).
#include "DataLinkSeam.h"

#include "ChanInternal.h"
#include "ComInternal.h"
#include "PacketHolder.h"
#include "ServerMark.h"

#include <atomic>

namespace {

// Local mode: both ends of every channel live in the shared area, so the link
// is always ready and nothing is ever framed.
class NoLink final : public DataLinkSeam {
public:
    bool ready() override { return true; }
    bool polled() override { return false; }
    u32 step() override { return 0; }
    u32 queueTx(u32, u8* handle) override {
        release_packet(handle);
        return kErrPortNotReady;
    }
    u32 allocTxQueue(u32, u32, u32* unacked) override {
        if (unacked) *unacked = 0;
        return 0;
    }
    u32 version() override { return 3; }
    u32 maxDataSize() override { return kMaxPacketPayload; }
};

NoLink gNoLink;
std::atomic<DataLinkSeam*> gSeam{&gNoLink};

}  // namespace

DataLinkSeam* setDataLinkSeam(DataLinkSeam* seam) {
    DataLinkSeam* old = gSeam.exchange(seam ? seam : &gNoLink);
    return old == &gNoLink ? nullptr : old;
}

DataLinkSeam& dataLinkSeam() { return *gSeam.load(std::memory_order_acquire); }

// A client whose channel server has gone learns it as a link reset: every
// channel is marked broken (their readers woken) and the packet refused.
u32 QueueTxPacket(u32 channel, u8* handle) {
    if (applicationServerLost()) {
        release_packet(handle);
        SetChannelsError(-1, kErrLinkReset);
        return kErrDatalinkChannelResyncronized;
    }
    markHandedToLink(handle);  // the link's from here (a link reset returns it)
    return dataLinkSeam().queueTx(channel, handle);
}

void WakeDataLink() { dataLinkSeam().wake(); }
