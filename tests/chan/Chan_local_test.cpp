// Channels in local mode: both ends in the shared area, across processes; the
// local memory server on the sync channels; the live time-out; an abandoned
// channel lock; the channel log; bad input. Every case ends with the whole
// pool free.
#include "AreaAddress.h"
#include "ChanInternal.h"
#include "ComFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs both ends of a channel on one machine, with the peer in a helper process, in this process,
// or in the local memory server. The server end of channel n is record n and the client end is
// record n + 60, so a client on channel 3 gets handle 63. A packet given to a send is gone for the
// caller even when the send is refused, while a received one must be released, since TearDown
// expects the whole pool back. The memory cases add a client on channel 42 and compare replies
// with the bytes of area 0.
constexpr u32 kArea0 = 65536;

class ChanLocal : public nxtest::ComFixture {
protected:
    void SetUp() override {
        startEnv("chan");
        env_->writeIni("[COM]\nDBG_INFO=4\nOPENCHTIMEOUT=2000\n");
        // A 50 ms check period lets the case with a 200 ms live time finish quickly, instead of
        // waiting on the 10 s period that TearDown puts back.
        setLiveCheckPeriodMs(50);
        area_ = attachLocal(kArea0);
        ASSERT_NE(nullptr, area_);
    }
    // The order matters: helpers are reaped first so that none still holds a packet when the pool
    // is counted, and the count needs the area, so it comes before the detach.
    void TearDown() override {
        reapProbes();
        expectPoolWhole();
        NxProcessDetach();
        setLiveCheckPeriodMs(10000);
        expectNamespaceGone();
    }
    // Starts a helper and waits for the event it signals when ready.
    Win::Process& spawnReady(std::vector<std::string> args, const char* ev) {
        Win::Handle e = Win::createEvent(ev, true, false);
        args.push_back("--signal");
        args.push_back(ev);
        Win::Process& p = spawn(args);
        // EXPECT and not ASSERT, because gtest's fatal checks only work in functions that return
        // void. A helper that never signals is recorded as a failure and the case goes on.
        EXPECT_EQ(Win::kWaitObject0, Win::waitOne(e, 20000));
        Win::closeHandle(e);
        return p;
    }
    // The caller owns the packet until it sends or releases it. A failed take is recorded, but the
    // handle is returned all the same.
    u8* packet() {
        u8* h = nullptr;
        EXPECT_EQ(0u, pend_free_packet(&h, 2000, 0));
        return h;
    }

    u8* area_ = nullptr;
};

TEST_F(ChanLocal, ServerOnChannel3AndClientOnHandle63ExchangeDataBothWays) {
    Win::Process& srv = spawnReady({"chan-echo-server", "--chan", "3"}, "echo_ready");
    u32 h = 0;
    ASSERT_EQ(0u, OpenClientChannel(3, 0, 4, 5000, &h));
    EXPECT_EQ(63u, h);
    // 995 is the largest payload accepted here; 996 is refused in the bad-input case. The empty
    // packet must make the round trip too.
    for (u32 len : {1u, 2u, 100u, 994u, 995u, 0u}) {
        u8* p = packet();
        // The length is part of the pattern, so an echo left over from another round does not
        // match: length 2 gives the bytes 2 and 9, length 100 starts with 100.
        for (u32 i = 0; i < len; ++i) p[i] = static_cast<u8>(i * 7 + len);
        ASSERT_EQ(0u, SendToChannel(h, p, len));
        u8* r = nullptr;
        u32 got = 0;
        ASSERT_EQ(0u, PendFromChannel(h, &r, &got, 5000));
        EXPECT_EQ(len, got);
        for (u32 i = 0; i < got; ++i) ASSERT_EQ(static_cast<u8>(i * 7 + len), r[i]) << len;
        release_packet(r);
    }
    u32 st = 0, err = 0, tx = 0, rx = 0, pend = 0, op = 0;
    EXPECT_EQ(0u, GetChannelStatus(63, &st, &err, &tx, &rx, &pend, &op));
    EXPECT_EQ(3u, st);
    EXPECT_EQ(0u, rx);
    EXPECT_EQ(0u, CloseClientChannel(h, 5000));
    EXPECT_EQ(kErrPortNotReady, GetChannelStatus(63, &st, &err, &tx, &rx, &pend, &op));
    EXPECT_EQ(0, exitOf(srv));
}

TEST_F(ChanLocal, CloseWhileTheServerHoldsAPacketWaitsForTheServersClose) {
    Win::Handle go = Win::createEvent("hold_go", true, false);
    Win::Process& srv = spawnReady({"chan-hold-server", "--chan", "3", "--go", "hold_go"}, "hold_ready");
    u32 h = 0;
    ASSERT_EQ(0u, OpenClientChannel(3, 0, 4, 5000, &h));
    u8* p = packet();
    p[0] = 0x5A;
    ASSERT_EQ(0u, SendToChannel(h, p, 1));
    // The signal comes from a second thread because the close below blocks this one. The 300 ms
    // let the close begin while the server still has the packet.
    std::thread later([&] {
        Win::sleepMs(300);
        Win::setEvent(go);
    });
    // The server still holds the packet: it sees 4187 and closes, which
    // answers this close.
    EXPECT_EQ(0u, CloseClientChannel(h, 10000));
    later.join();
    EXPECT_EQ(0, exitOf(srv));
    Win::closeHandle(go);
    // Type 0 is a free record: the server's own close has given record 3 back.
    EXPECT_EQ(0, chanRec(3).ChannelType);
}

TEST_F(ChanLocal, BlockOfAMillionBytesBetweenProcesses) {
    // The helper does the whole transfer, and its exit code is the only result seen here.
    Win::Process& p = spawn({"block", "--chan", "3", "--bytes", "1000000"});
    EXPECT_EQ(0, exitOf(p, 60000));
}

TEST_F(ChanLocal, SecondOpenOf41GivesPortAlreadyUsedAndSendsNothing) {
    // Record 101 is the client end of channel 41 and already in use as the shared sync channel.
    // The handle is preset to 7 so that kNoChannel below proves that a failed open writes it.
    EXPECT_EQ(101u, gProc.PRam->hPortComSync);
    u32 h = 7;
    EXPECT_EQ(kErrPortAlreadyUsed, OpenClientChannel(41, 0, 4, 1000, &h));
    EXPECT_EQ(kNoChannel, h);
    EXPECT_EQ(3, chanRec(101).ChannelStatus) << "the shared channel stays open";
}

// An open looks at the record before it waits for the record's channel lock,
// which the record's owner holds for a whole request: a record in use is
// refused at once, a closed one is opened once the lock is given back.
TEST_F(ChanLocal, AnOpenRefusesARecordInUseWithoutWaitingForItsLockAndWaitsOnlyForAClosedOne) {
    struct Case {
        u32 id;
        u32 expect;
        bool waitsForTheLock;
    };
    for (const Case& c : {Case{41, kErrPortAlreadyUsed, false}, Case{50, 0, true}}) {
        // Channel 41 gives record 101, which is in use; channel 50 gives record 110, which is
        // closed.
        const u32 record = c.id + 60;
        const u32 holdMs = 1500;
        std::atomic<bool> held{false};
        std::thread owner([&] {
            ChannelLock lock(record);
            held = true;
            Win::sleepMs(holdMs);
        });
        while (!held) Win::sleepMs(1);
        const u32 start = Win::tickCount();
        u32 h = kNoChannel;
        EXPECT_EQ(c.expect, OpenClientChannel(c.id, 0, 4, 5000, &h)) << c.id;
        const u32 took = Win::tickCount() - start;
        owner.join();
        if (c.waitsForTheLock) {
            // At least 1,400 of the 1,500 ms: the clock starts slightly after the lock was taken.
            // The refusal in the other branch must come in under 500 ms. The open's own limit of
            // 5,000 ms is longer than the hold, so it does not end the wait.
            EXPECT_GE(took, holdMs - 100) << c.id;
            EXPECT_EQ(record, h);
            EXPECT_EQ(0u, CloseClientChannel(h, 5000));
        } else {
            EXPECT_LT(took, holdMs / 3) << c.id << " waited for the lock of a record it cannot have";
            EXPECT_EQ(kNoChannel, h);
        }
    }
}

TEST_F(ChanLocal, RequestCountsOutsideOneToSixtyAreRefused) {
    // Both ends of the range are tried: 0 and 61 are refused, and 60 is accepted and becomes the
    // record's credit.
    EXPECT_EQ(kErrOutOfQueueSpace, SetChannelLimits(10, 61, 0));
    EXPECT_EQ(kErrOutOfQueueSpace, SetChannelLimits(10, 0, 0));
    EXPECT_EQ(0u, SetChannelLimits(10, 60, 0));
    EXPECT_EQ(60, chanRec(10).nAvailableRxPacket);
    u32 h = 0;
    EXPECT_EQ(kErrOutOfQueueSpace, OpenClientChannel(10, 0, 61, 1000, &h));
    // Record 70 is the client end of channel 10.
    EXPECT_EQ(0, chanRec(70).ChannelType) << "a failed open frees the record";
}

TEST_F(ChanLocal, LiveTimeOutBreaksAQuietChannel) {
    Win::Process& srv = spawnReady({"chan-echo-server", "--chan", "4"}, "echo4_ready");
    u32 h = 0;
    ASSERT_EQ(0u, OpenClientChannel(4, 0, 4, 5000, &h));
    ASSERT_EQ(0u, SetChannelTimeout(h, 200, 2000));
    EXPECT_EQ(200u, chanRec(h).ChannelLiveTime);
    const u32 start = Win::tickCount();
    // Reads a copy under the lock and gives the lock back before the loop sleeps, so the live
    // thread can get in between two reads.
    auto error = [&] {
        GlobalLock g;  // the live thread writes it
        return chanRec(h).ChannelError;
    };
    while (error() != 3 && Win::tickCount() - start < 10000) Win::sleepMs(10);
    EXPECT_EQ(3, error());
    // Less than the 200 ms live time, because that time may have begun slightly before start was
    // read; a break much earlier would still fail.
    EXPECT_GE(Win::tickCount() - start, 150u);
    u8* p = packet();
    // A broken channel refuses the send but still takes the packet, and its handle still has to be
    // closed.
    EXPECT_EQ(kErrDatalinkChannelResyncronized, SendToChannel(h, p, 1));
    EXPECT_EQ(0u, CloseClientChannel(h, 2000));
    EXPECT_EQ(0, exitOf(srv));
}

TEST_F(ChanLocal, AbandonedChannelLockEmptiesTheRecordsPort) {
    Win::Process& dead = spawn({"chan-lock-die", "--record", "70"});
    // Waits for the helper's end, so that the lock taken below has a dead owner. The exit code is
    // not checked, since the helper is meant to die.
    exitOf(dead);
    {
        GlobalLock g;
        s_chan& c = chanRec(70);
        // Builds by hand a record in mid-use: of 4 credits 2 are left, and the other 2 are packets
        // waiting on its port.
        c.MaxAvailableRequest = 4;
        c.nAvailableRxPacket = 2;
        for (int i = 0; i < 2; ++i) {
            u8* h = nullptr;
            ASSERT_EQ(0u, accept_free_packet(&h, 0));
            PostToPort(70, h);
        }
    }
    EXPECT_EQ(2u, poolReport().queuedOnPorts);
    {
        // Taking the lock from its dead owner does the cleaning: the two queued packets leave the
        // port and the credit goes back from 2 to 4. TearDown then checks that they reached the
        // pool.
        ChannelLock cl(70);
        EXPECT_EQ(0u, poolReport().queuedOnPorts);
        EXPECT_EQ(4, chanRec(70).nAvailableRxPacket);
    }
    // This record was filled in without an open, so no close will clear it. The id has to be set
    // again after the reset.
    chanRec(70) = s_chan{};
    chanRec(70).ChannelId = 70;
}

TEST_F(ChanLocal, ChannelLogHasItsHeadingAndOneLinePerChange) {
    u32 h = 0;
    ASSERT_EQ(0u, OpenClientChannel(42, 0, 4, 1000, &h));
    ASSERT_EQ(0u, CloseClientChannel(h, 1000));
    ASSERT_TRUE(std::ifstream(env_->root() + "/Chan.log").good());
    const std::string text = nxtest::slurp(env_->root() + "/Chan.log");
    // rfind with position 0 tests only the start of the text, so the heading must be the very
    // first thing in the log.
    ASSERT_EQ(0u, text.rfind(kChanLogHeading, 0)) << text.substr(0, 80);
    EXPECT_EQ("Time            Chan  Stat  Err.  Tx-Q  Rx-Q  Pend-Q Op.Time\r\n\r\n",
              std::string(kChanLogHeading));
    // 'd' a digit, 's' a digit or a blank, anything else itself.
    const std::string mask = "\r\nT=sd:dd:dd.ddd, CH=102   dd    dd    dd    dd     dd    ddddd";
    auto matchesAt = [&](size_t pos) {
        // A last line that is cut short counts as no match instead of being read past its end.
        if (pos + mask.size() > text.size()) return false;
        for (size_t i = 0; i < mask.size(); ++i) {
            const char c = text[pos + i];
            const bool digit = c >= '0' && c <= '9';
            if (mask[i] == 'd' ? !digit : mask[i] == 's' ? !(digit || c == ' ') : c != mask[i]) return false;
        }
        return true;
    };
    int n = 0;
    // Visits the start of each log line. Lines of other channels do not count, because the mask
    // contains CH=102, the record of channel 42.
    for (size_t pos = text.find("\r\nT="); pos != std::string::npos; pos = text.find("\r\nT=", pos + 1))
        n += matchesAt(pos);
    EXPECT_GE(n, 4) << "opening, opened, closing, closed";
}

// ---- local memory server -------------------------------------------------------------

struct MemReply {
    u32 code = 0;       // 0, or the error code of an error reply
    // Bit 0x80 marks an error reply, whose data is the 4-byte code that request copies into code.
    u8 flags = 0;
    u16 dataSize = 0;
    std::vector<u8> data;
};

// Client of the local memory server: each case sends requests over channel 42 and checks both the
// reply and the bytes of the area itself.
class ChanMem : public ChanLocal {
protected:
    void SetUp() override {
        ChanLocal::SetUp();
        // Neighbouring bytes differ, so a read or move that is off by a byte shows up. The pattern
        // repeats after 256 bytes.
        for (u32 i = 0; i < kArea0; ++i) area_[i] = static_cast<u8>(i * 13 + 1);
        ASSERT_EQ(0u, OpenClientChannel(42, 0, 4, 1000, &h_));
    }
    void TearDown() override {
        // The client is closed before the base class counts the pool and detaches.
        EXPECT_EQ(0u, CloseClientChannel(h_, 1000));
        ChanLocal::TearDown();
    }
    // Sends one request and unpacks the reply. Byte 0 is the opcode, byte 1 the flags, bytes 2 and
    // 3 the size word, bytes 4 to 7 the address, and data starts at 8. For a single-range request
    // the size word has the element count in its low 12 bits and the element size in its top 4: 10
    // | (2 << 12) means 10 elements of 2 bytes. With the top bits 0, the low bits are the size of
    // one element.
    MemReply request(u8 op, u8 flags, u16 ds, u32 addr, const std::vector<u8>& data) {
        u8* p = packet();
        p[0] = op;
        p[1] = flags;
        putU16(p + 2, ds);
        putU32(p + 4, addr);
        if (!data.empty()) std::memcpy(p + 8, data.data(), data.size());
        u8* r = nullptr;
        u32 len = 0;
        MemReply m;
        {
            // The lock covers the request and its reply together, so that another user of the
            // channel cannot get in between and take the answer.
            ChannelLock cl(h_);
            m.code = Send_Receive_FromSyncChannel(h_, p, 8 + static_cast<u32>(data.size()), &r, &len, 2000);
        }
        // Without a reply there is no packet to read or release. An error reply does arrive as a
        // packet and is unpacked below.
        if (m.code != 0) return m;
        m.flags = r[1];
        m.dataSize = getU16(r + 2);
        m.data.assign(r + 8, r + len);
        if (m.flags & 0x80) m.code = getU32(r + 8);
        release_packet(r);
        return m;
    }
    // Requests need the tagged form of an address; a bare offset such as 100 is refused.
    static u32 at(u32 off) { return makeAreaAddress(0, off); }
    static std::vector<u8> u32le(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }
    u32 h_ = 0;
};

TEST_F(ChanMem, ReadReturnsTheElementsOfTheArea) {
    MemReply m = request(1, 0, 4, at(100), {});
    ASSERT_EQ(0u, m.code);
    ASSERT_EQ(4u, m.data.size());
    EXPECT_EQ(0, std::memcmp(m.data.data(), area_ + 100, 4));
    m = request(1, 0, static_cast<u16>(10 | (2 << 12)), at(200), {});
    ASSERT_EQ(0u, m.code);
    ASSERT_EQ(20u, m.data.size());
    EXPECT_EQ(0, std::memcmp(m.data.data(), area_ + 200, 20));
    // The range ends exactly on the last byte of the area, and the reply is 8 + 986 = 994 bytes
    // long.
    m = request(1, 0, static_cast<u16>(986 | (1 << 12)), at(kArea0 - 986), {});
    ASSERT_EQ(0u, m.code);
    EXPECT_EQ(986u, m.data.size());
}

TEST_F(ChanMem, WriteSetResetAndMoveChangeTheArea) {
    ASSERT_EQ(0u, request(2, 0, 2, at(10), {0x34, 0x12}).code);
    EXPECT_EQ(0x34, area_[10]);
    EXPECT_EQ(0x12, area_[11]);
    area_[20] = 0x00;
    area_[21] = 0x10;
    // Opcode 3 sets bits and opcode 4 clears them. The bytes 00 10 with the mask 01 01 become 01
    // 11, and clearing the same mask gives 00 10 again.
    ASSERT_EQ(0u, request(3, 0, 2, at(20), {0x01, 0x01}).code);
    EXPECT_EQ(0x01, area_[20]);
    EXPECT_EQ(0x11, area_[21]);
    ASSERT_EQ(0u, request(4, 0, 2, at(20), {0x01, 0x01}).code);
    EXPECT_EQ(0x00, area_[20]);
    EXPECT_EQ(0x10, area_[21]);
    // The address field is the target and the data holds the source; 3 elements of 4 bytes move 12
    // bytes. The fill pattern starts with 201 at offset 1000 and 145 at 2000, so a move that did
    // nothing would be noticed.
    ASSERT_EQ(0u, request(34, 0, static_cast<u16>(3 | (4 << 12)), at(1000), u32le(at(2000))).code);
    EXPECT_EQ(0, std::memcmp(area_ + 1000, area_ + 2000, 12));
}

TEST_F(ChanMem, MultiReadWriteAndMovePackTheirEntries) {
    std::vector<u8> e;
    // Each read entry is a 4-byte address and a 1-byte size. The sizes 2, 8 and 2 come back packed
    // without gaps, at 0, 2 and 10 of 12 bytes.
    for (u32 off : {300u, 400u, 500u}) {
        auto a = u32le(at(off));
        e.insert(e.end(), a.begin(), a.end());
        e.push_back(off == 400 ? 8 : 2);
    }
    MemReply m = request(30, 0, 3, 0, e);
    ASSERT_EQ(0u, m.code);
    ASSERT_EQ(12u, m.data.size());
    EXPECT_EQ(0, std::memcmp(m.data.data(), area_ + 300, 2));
    EXPECT_EQ(0, std::memcmp(m.data.data() + 2, area_ + 400, 8));
    EXPECT_EQ(0, std::memcmp(m.data.data() + 10, area_ + 500, 2));

    std::vector<u8> w;
    auto a = u32le(at(600));
    w.insert(w.end(), a.begin(), a.end());
    // A write entry is the address, two zero bytes, the size and then the data, 11 bytes in all
    // here.
    w.insert(w.end(), {0, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF});
    ASSERT_EQ(0u, request(31, 0, 1, 0, w).code);
    EXPECT_EQ(0xDE, area_[600]);
    EXPECT_EQ(0xEF, area_[603]);

    std::vector<u8> mv;
    a = u32le(at(700));
    mv.insert(mv.end(), a.begin(), a.end());
    mv.insert(mv.end(), {0, 0, 4});
    // A move entry ends with the source address where a write entry has its data. The source is
    // the four bytes written just above, which differ from the fill pattern at 700.
    a = u32le(at(600));
    mv.insert(mv.end(), a.begin(), a.end());
    ASSERT_EQ(0u, request(33, 0, 1, 0, mv).code);
    EXPECT_EQ(0, std::memcmp(area_ + 700, area_ + 600, 4));
}

TEST_F(ChanMem, AddressesOutsideTheAreaAndUnknownOpcodesGiveErrorReplies) {
    struct Case {
        const char* what;
        u8 op;
        u16 ds;
        u32 addr;
        std::vector<u8> data;
        u32 code;
    };
    // Examples of the limits: 4 bytes from kArea0 - 2 would end two bytes past the area, and 1000
    // bytes plus the 8 of the header do not fit into a reply.
    const std::vector<Case> cases = {
        {"untagged address", 1, 4, 100, {}, kErrInvalidResourceOffset},
        {"area not mapped", 1, 4, makeAreaAddress(5, 0), {}, kErrInvalidResourceOffset},
        {"invalid tag", 1, 4, 0xF0000000u, {}, kErrInvalidResourceOffset},
        {"past the end", 1, 4, at(kArea0 - 2), {}, kErrInvalidResourceOffset},
        {"offset past the end", 1, 1, at(kArea0 + 5), {}, kErrInvalidResourceOffset},
        {"range wraps 32 bits", 2, static_cast<u16>(0xFFF | (15 << 12)), at(kArea0 - 1), {}, kErrInvalidResourceOffset},
        {"write past the end", 2, 4, at(kArea0 - 1), {1, 2, 3, 4}, kErrInvalidResourceOffset},
        {"move from outside", 34, 4, at(0), u32le(12345), kErrInvalidResourceOffset},
        {"read larger than the reply", 1, static_cast<u16>(1000 | (1 << 12)), at(0), {}, kErrPacketOverflow},
        {"write data missing", 2, static_cast<u16>(100 | (1 << 12)), at(0), {1, 2}, kErrPacketOverflow},
        {"multi entry outside", 30, 1, 0, {0x10, 0, 0, 0, 4}, kErrInvalidResourceOffset},
        {"multi entries missing", 30, 3, 0, {0, 0, 0, 0x10, 4}, kErrPacketOverflow},
        {"bad element size", 1, 3, at(0), {}, kErrInvalidResourceType},
        {"unknown opcode", 99, 4, at(0), {}, kErrFunctionNotImplemented},
    };
    for (const Case& c : cases) {
        // Copied afresh for each case, so that a change to the area is blamed on the request that
        // made it. A refused write must not leave a part of its data behind.
        const std::vector<u8> before(area_, area_ + kArea0);
        MemReply m = request(c.op, 0, c.ds, c.addr, c.data);
        EXPECT_EQ(c.code, m.code) << c.what;
        EXPECT_EQ(0x80, m.flags & 0x80) << c.what;
        EXPECT_EQ(0u, m.dataSize) << c.what;
        EXPECT_EQ(4u, m.data.size()) << c.what;
        EXPECT_EQ(0, std::memcmp(before.data(), area_, kArea0)) << c.what << ": area changed";
    }
}

TEST_F(ChanMem, MultiEntryCountIsCappedAtThirty) {
    std::vector<u8> e;
    for (u32 i = 0; i < 40; ++i) {
        auto a = u32le(at(i * 4));
        e.insert(e.end(), a.begin(), a.end());
        e.push_back(1);
    }
    MemReply m = request(30, 0, 40, 0, e);
    ASSERT_EQ(0u, m.code);
    // The ten entries beyond the limit are dropped without an error, so a caller has to look at
    // the count in the reply.
    EXPECT_EQ(30u, m.dataSize);
    EXPECT_EQ(30u, m.data.size());
}

// ---- bad input ---------------------------------------------------------------------------

TEST_F(ChanLocal, BadHandlesStatesAndLengthsGiveCodesAndLoseNoPacket) {
    u8* p = nullptr;
    u32 len = 0, idx = 0, h = 0;
    // Client channels end at 59: 60 would need record 120, which is also refused as a handle in
    // the calls that follow.
    EXPECT_EQ(kErrInvalidPortNumber, OpenClientChannel(60, 0, 4, 100, &h));
    EXPECT_EQ(kErrInvalidPortNumber, CloseClientChannel(120, 100));
    EXPECT_EQ(kErrInvalidPortNumber, CloseClientChannel(65, 100)) << "not a client";
    // The packet is not released here although the send fails; the pool check in TearDown proves
    // that the refused send gave it back.
    EXPECT_EQ(kErrInvalidPortNumber, SendToChannel(120, packet(), 1));
    EXPECT_EQ(kErrInvalidPortNumber, PendFromChannel(120, &p, &len, 10));
    EXPECT_EQ(kErrInvalidPortNumber, AcceptFromChannel(500, &p, &len));
    EXPECT_EQ(kErrInvalidPortNumber, CloseServerChannel(120));
    EXPECT_EQ(kErrInvalidPortNumber, OpenServerChannel(200, 0, &h));
    const u32 bad[2] = {121, 63};
    EXPECT_EQ(kErrInvalidPortNumber, PendFromMultiChannel(2, bad, &idx, &p, &len, 10));
    // Record 65 is a valid number, so send and pend report a port that is not ready, where the
    // close above reports an invalid number.
    EXPECT_EQ(kErrPortNotReady, SendToChannel(65, packet(), 1)) << "closed record";
    EXPECT_EQ(kErrPortNotReady, PendFromChannel(65, &p, &len, 10));

    u32 s = 0;
    ASSERT_EQ(0u, OpenServerChannel(9, 0, &s));
    u32 c = 0;
    ASSERT_EQ(0u, OpenClientChannel(9, 0, 4, 1000, &c));
    // One byte above the limit. The refusal costs no credit, as all four sends after it still
    // succeed.
    EXPECT_EQ(kErrInvalidPacketLength, SendToChannel(c, packet(), 996));
    // No credit left on the server's port: refused, not lost.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0u, SendToChannel(c, packet(), 1));
    // The client was opened with 4 requests and the server has taken none of the packets yet, so
    // the fifth send is refused.
    EXPECT_EQ(kErrTooManyPortRequest, SendToChannel(c, packet(), 1));
    // A peer's malformed commands are answered, never read past.
    {
        // Held over the whole block, so that other threads do not act on the records between the
        // hand-made packets and the checks. The lock nests, so this thread can take it again in
        // the calls.
        GlobalLock g;
        u8* q = packet();
        packetCommand(q) = ch_open;
        putU16(q - 4, 4 + 2);
        packetPort(q) = 10;  // listening record, payload too short
        u32 l = 0;
        // The record has to be listening before the short open command is delivered, or the status
        // check below would show nothing.
        OpenServerChannel(10, 0, &l);
        EXPECT_EQ(0u, SendToServerChannel(q, Win::tickCount()));
        EXPECT_EQ(4, chanRec(10).ChannelStatus) << "still listening";
        q = packet();
        packetCommand(q) = 77;
        putU16(q - 4, 4);
        packetPort(q) = 9;
        SendToServerChannel(q, Win::tickCount());
        EXPECT_EQ(kErrNullPacket, SendToServerChannel(nullptr, 0));
        CloseServerChannel(10);
    }
    // Drain the server side and close both ends.
    for (int i = 0; i < 4; ++i) {
        // The four packets sent earlier are still there after the malformed commands, and each one
        // taken must be released here.
        ASSERT_EQ(0u, AcceptFromChannel(s, &p, &len));
        release_packet(p);
    }
    EXPECT_EQ(0u, CloseClientChannel(c, 1000));
    EXPECT_EQ(0u, CloseServerChannel(s));
    EXPECT_EQ(0, chanRec(9).ChannelType);
}

TEST_F(ChanLocal, ReceiveDataMTakesTheBlockFromTheChannelThatDelivers) {
    u32 s1 = 0, s2 = 0, c2 = 0;
    ASSERT_EQ(0u, OpenServerChannel(11, 0, &s1));
    ASSERT_EQ(0u, OpenServerChannel(12, 0, &s2));
    ASSERT_EQ(0u, OpenClientChannel(12, 0, 60, 1000, &c2));
    std::vector<u8> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 31);
    // Sent from a second thread, so that the block arrives while ReceiveDataM is waiting on both
    // channels.
    std::thread tx([&] { EXPECT_EQ(0u, SendData(c2, data.data(), 5000, 2000)); });
    std::vector<u8> got(5000);
    u32 len = 0, idx = 9;
    const u32 hs[2] = {s1, s2};
    EXPECT_EQ(0u, ReceiveDataM(2, hs, &idx, got.data(), &len, 5000, 5000));
    tx.join();
    // The index is the position in hs, not a handle: channel 12 is the second entry, and channel
    // 11 has no client at all.
    EXPECT_EQ(1u, idx);
    EXPECT_EQ(5000u, len);
    EXPECT_EQ(data, got);
    // One byte above the largest block. The length must be refused before the data is touched,
    // because the buffer holds only 5,000 bytes.
    EXPECT_EQ(kErrInvalidDataLength, SendData(c2, data.data(), 1000001, 100));
    EXPECT_EQ(0u, CloseClientChannel(c2, 1000));
    u8* p = nullptr;
    EXPECT_EQ(kErrPortNotReady, PendFromChannel(s2, &p, &len, 100)) << "closed by the peer";
    EXPECT_EQ(0u, CloseServerChannel(s1));
    // The server end still has to be closed after its peer has gone, and that close succeeds.
    EXPECT_EQ(0u, CloseServerChannel(s2));
}

}  // namespace
