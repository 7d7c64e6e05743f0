// Asynchronous register reads in local mode on the road where the reply of a
// one-element read is kept for the channel and the response takes it without
// the global lock: what a caller and other threads see between the request
// and the response (port, credits, reservations, the pool), the order of
// replies against those queued in packets, the error codes, a channel reset
// or freed meanwhile, and responses racing a free from another thread. Every
// case ends with the whole pool free.
#include "AreaAddress.h"
#include "ChanInternal.h"
#include "ComFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr u32 kArea0 = 65536;
constexpr u32 kRegOffset = 0x100;
constexpr u32 kBad = 0xFFFFFFFFu;

class LocalAsyncRead : public nxtest::ComFixture {
protected:
    void SetUp() override {
        startEnv("lar");
        area_ = attachLocal(kArea0);
        ASSERT_NE(nullptr, area_);
        std::memset(&reg_, 0, sizeof reg_);
        reg_.type = 0x1000;
        reg_.iSharedId = 0;
        reg_.iMax = 15;
        reg_.iSiz = 4;
        reg_.iOff = kRegOffset;
        for (u32 i = 0; i <= reg_.iMax; ++i) setValue(i, 0xA0000000u + i);
    }
    void TearDown() override {
        expectPoolWhole();
        NxProcessDetach();
        expectNamespaceGone();
    }
    void setValue(u32 index, u32 v) { std::memcpy(area_ + kRegOffset + 4 * index, &v, 4); }
    static u32 freePackets() {
        GlobalLock g;
        return gProc.PRam->n_packets;
    }
    static u32 pending(u32 h) {
        u32 st = 0, err = 0, tx = 0, rx = 0, pend = 0, op = 0;
        EXPECT_EQ(0u, GetChannelStatus(h, &st, &err, &tx, &rx, &pend, &op));
        return pend;
    }
    static u32 rxQueue(u32 h) {
        u32 st = 0, err = 0, tx = 0, rx = 0, pend = 0, op = 0;
        EXPECT_EQ(0u, GetChannelStatus(h, &st, &err, &tx, &rx, &pend, &op));
        return rx;
    }

    u8* area_ = nullptr;
    s_reg reg_{};
};

// One request, something done meanwhile, the response: its code, the value
// and count it gives, and the channel's reservations and pool afterwards.
struct Between {
    const char* name;
    std::function<void(u32 h)> meanwhile;
    u32 result;          // of ReadRegResponse
    bool delivered;      // the value and count 1 given
    bool freed;          // the case freed the channel itself
    // After the free: what the system does next to such a channel (a reset
    // server record is emptied by the next open).
    std::function<void()> after = [] {};
};

TEST_F(LocalAsyncRead, WhatHappensBetweenRequestAndResponse) {
    const std::vector<Between> cases = {
        {"nothing", [](u32) {}, 0, true, false},
        {"status seen by another thread",
         [](u32 h) {
             std::thread t([h] { EXPECT_EQ(1u, rxQueue(h)) << "the kept reply counts as queued"; });
             t.join();
         },
         0, true, false},
        {"enquiry finds the reply on the port",
         [](u32 h) {
             u8* p = nullptr;
             u32 len = 0;
             ASSERT_EQ(0u, EnquiryChannel(h, &p, &len));
             EXPECT_EQ(12u, len);
             EXPECT_EQ(0x02, p[1]);
             EXPECT_EQ(kNumPackets - 1, freePackets());
             EXPECT_EQ(0u, EnquiryAsyncChannel(h));
         },
         0, true, false},
        {"peer asks to close", [](u32 h) { SetChannelError(h, 1); }, kErrRequestChannelClosure, true, false},
        {"link reset",  // both ends, as a reset of the link marks them
         [](u32 h) {
             SetChannelError(h, 3);
             SetChannelError(h - kNumChannels, 3);
         },
         kErrDatalinkChannelResyncronized, false, false,
         [] {
             u32 again = kBad;
             ASSERT_EQ(0u, GetAsyncChannel(&again, 4));
             EXPECT_EQ(0u, FreeAsyncChannel(again));
         }},
        {"freed by another thread",
         [](u32 h) {
             std::thread t([h] { EXPECT_EQ(0u, FreeAsyncChannel(h)); });
             t.join();
         },
         kErrPortNotReady, false, true},
    };
    for (const Between& c : cases) {
        SCOPED_TRACE(c.name);
        u32 h = kBad;
        ASSERT_EQ(0u, GetAsyncChannel(&h, 4));
        setValue(3, 0x13572468u);
        const u32 before = freePackets();
        ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 3, 1));
        EXPECT_EQ(1u, pending(h));
        c.meanwhile(h);
        u32 v = 0, count = 77;
        EXPECT_EQ(c.result, ReadRegResponse(h, sizeof v, &count, &v));
        if (c.delivered) {
            EXPECT_EQ(0x13572468u, v);
            EXPECT_EQ(1u, count);
            EXPECT_EQ(0u, pending(h));
        } else {
            EXPECT_EQ(77u, count);
        }
        if (!c.freed) {
            EXPECT_EQ(0u, FreeAsyncChannel(h)) << "closing gives the reply's packet back";
        }
        c.after();
        EXPECT_EQ(before, freePackets());
        expectPoolWhole();
    }
}

// Codes of the calls on the kept road and its edges, one channel each.
TEST_F(LocalAsyncRead, CodesOrderAndReservations) {
    u32 h = kBad;
    ASSERT_EQ(0u, GetAsyncChannel(&h, 3));
    u32 v = 0, count = 0;

    // Bad channels, and an empty channel.
    EXPECT_EQ(kErrInvalidPortNumber, ReadRegRequest(kBad, &reg_, 0, 1));
    EXPECT_EQ(kErrInvalidPortNumber, ReadRegResponse(kBad, 4, &count, &v));
    EXPECT_EQ(kErrEmptyQueue, ReadRegResponse(h, 4, &count, &v));

    // A kept reply first, then replies queued in packets behind it (the port
    // is no longer empty): taken in request order.
    ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 1, 1));
    ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 2, 1));
    ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 4, 1));
    EXPECT_EQ(kErrTooManyPortRequest, ReadRegRequest(h, &reg_, 5, 1)) << "three reserved of three";
    EXPECT_EQ(3u, pending(h));
    EXPECT_EQ(3u, rxQueue(h));
    for (u32 index : {1u, 2u, 4u}) {
        v = 0;
        count = 0;
        EXPECT_EQ(0u, ReadRegResponse(h, 4, &count, &v));
        EXPECT_EQ(0xA0000000u + index, v);
        EXPECT_EQ(1u, count);
    }
    EXPECT_EQ(0u, pending(h));
    EXPECT_EQ(0u, rxQueue(h));

    // A buffer too small: the reply is taken, its reservation given back, the
    // count left as it was.
    ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 6, 1));
    count = 55;
    u16 small = 0;
    EXPECT_EQ(kErrPacketOverflow, ReadRegResponse(h, sizeof small, &count, &small));
    EXPECT_EQ(55u, count);
    EXPECT_EQ(0u, small);
    EXPECT_EQ(0u, pending(h));
    EXPECT_EQ(kErrEmptyQueue, ReadRegResponse(h, 4, &count, &v));
    ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 6, 1));
    EXPECT_EQ(kErrPacketOverflow, ReadRegResponse(h, 4, &count, nullptr));

    // The write response and the multi response take a kept read reply as
    // they take one queued in a packet.
    ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 7, 1));
    count = 0;
    EXPECT_EQ(0u, WriteRegResponse(h, &count));
    EXPECT_EQ(1u, count);
    ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 7, 1));
    EXPECT_EQ(0u, WriteMultiRegResponse(h));
    EXPECT_EQ(0u, pending(h));

    // Registers the request refuses reserve nothing.
    s_reg bad = reg_;
    bad.type = 0;
    EXPECT_EQ(kErrInvalidResourceType, ReadRegRequest(h, &bad, 0, 1));
    EXPECT_EQ(kErrInvalidResourceOffset, ReadRegRequest(h, &reg_, 16, 1));
    EXPECT_EQ(0u, pending(h));
    EXPECT_EQ(0u, FreeAsyncChannel(h));
}

// Many requests leave the pool and the reservations as they found them; a
// sync channel and a read of two elements keep the packet road and agree.
TEST_F(LocalAsyncRead, ManyRequestsLeaveThePoolWhole) {
    u32 h = kBad;
    ASSERT_EQ(0u, GetAsyncChannel(&h, 4));
    for (u32 i = 0; i < 20000; ++i) {
        const u32 index = i % 16;
        setValue(index, i);
        u32 v = 0, count = 0;
        ASSERT_EQ(0u, ReadRegRequest(h, &reg_, static_cast<u16>(index), 1));
        ASSERT_EQ(0u, ReadRegResponse(h, 4, &count, &v));
        ASSERT_EQ(i, v);
        ASSERT_EQ(1u, count);
    }
    EXPECT_EQ(0u, pending(h));
    EXPECT_EQ(kNumPackets, freePackets());
    u32 two[2] = {};
    u32 count = 0;
    setValue(8, 1);
    setValue(9, 2);
    ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 8, 2));
    EXPECT_EQ(kNumPackets - 1, freePackets()) << "two elements go in a packet";
    EXPECT_EQ(0u, ReadRegResponse(h, sizeof two, &count, two));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(1u, two[0]);
    EXPECT_EQ(2u, two[1]);
    EXPECT_EQ(0u, FreeAsyncChannel(h));
}

// A reply kept when the process detached, or when its channel was given up
// without a close, is no answer to a request of the next opening.
TEST_F(LocalAsyncRead, AKeptReplyDoesNotOutliveItsOpening) {
    u32 h = kBad;
    ASSERT_EQ(0u, GetAsyncChannel(&h, 4));
    ASSERT_EQ(0u, ReadRegRequest(h, &reg_, 2, 1));
    NxProcessDetach();
    ASSERT_TRUE(NxProcessAttach());
    ASSERT_EQ(0u, nxChannelsStartUp(kArea0));
    area_ = gProc.prfsh_cram[0];
    u32 again = kBad;
    ASSERT_EQ(0u, GetAsyncChannel(&again, 4));
    u32 v = 0, count = 9;
    EXPECT_EQ(kErrEmptyQueue, ReadRegResponse(again, 4, &count, &v));
    EXPECT_EQ(9u, count);
    ASSERT_EQ(0u, ReadRegRequest(again, &reg_, 2, 1));
    {
        // The record given up without a close (as a program that ended would
        // leave it) and its server listening again, then opened again.
        GlobalLock g;
        s_chan& c = gProc.PRam->chan_array[again];
        c.ChannelType = 0;
        c.ChannelStatus = 0;
        gProc.PRam->chan_array[again - kNumChannels].ChannelStatus = 4;
    }
    u32 third = kBad;
    ASSERT_EQ(0u, GetAsyncChannel(&third, 4));
    ASSERT_EQ(again, third);
    EXPECT_EQ(kErrEmptyQueue, ReadRegResponse(third, 4, &count, &v));
    EXPECT_EQ(0u, FreeAsyncChannel(third));
}

// The owner reads on while another thread frees the channel at a moment of
// its own: every response gives the value or a code, never a value of
// another request, and nothing is lost.
TEST_F(LocalAsyncRead, ResponsesRacingAFreeFromAnotherThread) {
    for (u32 round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        u32 h = kBad;
        ASSERT_EQ(0u, GetAsyncChannel(&h, 4));
        std::atomic<bool> go{false};
        std::atomic<u32> done{0};
        std::thread freer([&] {
            while (!go.load()) std::this_thread::yield();
            while (done.load() < 50 + round * 37) std::this_thread::yield();
            EXPECT_EQ(0u, FreeAsyncChannel(h));
        });
        go = true;
        u32 failures = 0;
        // Until the free has been seen (a starved freer may take long to
        // run), within a bound.
        const u32 t0 = Win::tickCount();
        for (u32 i = 0; failures < 3 && Win::tickCount() - t0 < 20000; ++i) {
            const u32 index = i % 16;
            u32 v = 0, count = 0;
            const u32 rq = ReadRegRequest(h, &reg_, static_cast<u16>(index), 1);
            const u32 rs = ReadRegResponse(h, 4, &count, &v);
            if (rq == 0 && rs == 0) {
                ASSERT_EQ(0xA0000000u + index, v);
                ASSERT_EQ(1u, count);
            } else {
                ++failures;
            }
            done.fetch_add(1);
        }
        freer.join();
        EXPECT_GT(failures, 0u) << "the free was seen";
        expectPoolWhole();
    }
}

}  // namespace
