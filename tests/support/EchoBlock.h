// A client channel to the CN stand-in's echo service over UDP, and a block
// sent on it with SendData while ReceiveData puts the echo together.
//
// Callers: the block-transfer tests end to end (loss, pace).
// Never: leave the channel open or the sending thread running after a case.
#pragma once

#include "UdpLinkTest.h"
#include "cnsim.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nxtest {

// n bytes of a pattern of seed.
inline std::vector<u8> blockPattern(u32 n, u32 seed) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 131u + seed + (i >> 10));
    return v;
}

class EchoBlockTest : public UdpLinkTest {
protected:
    // The link started (startCn) and the echo channel opened with `requests`.
    void openEcho(u32 requests) {
        ASSERT_EQ(0u, init_board(nullptr, 7));
        ASSERT_EQ(0u, OpenClientChannel(cnsim::kEchoChannel, 0, requests, 20000, &h_));
    }
    void TearDown() override {
        if (h_ != kNoChannel) CloseClientChannel(h_, 20000);
        UdpLinkTest::TearDown();
    }

    struct Echoed {
        u32 sent = 1, received = 1, length = 0;
        std::vector<u8> got;
    };
    // The block sent and echoed, each call bounded by timeoutMs.
    Echoed echoBlock(const std::vector<u8>& block, u32 timeoutMs) {
        Echoed r;
        r.got.assign(block.size(), 0);
        const u32 n = static_cast<u32>(block.size());
        std::thread tx([&] { r.sent = SendData(h_, block.data(), n, timeoutMs); });
        r.received = ReceiveData(h_, r.got.data(), &r.length, n, timeoutMs);
        tx.join();
        return r;
    }

    u32 h_ = kNoChannel;
};

}  // namespace nxtest
