// Remote memory: the size encoding, the synchronous clients' chunking, retry
// and reply checks, and the asynchronous register calls, against the CN
// stand-in's memory service linked in-process behind a scripted link.
#include "ChanInternal.h"
#include "DataLinkSeam.h"
#include "MemPacket.h"
#include "TestEnv.h"
#include "cnsim_mem.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace {

// The payload is a copy, so a test can inspect a request long after its packet went back to the
// pool.
struct Seen {
    u32 channel;
    std::vector<u8> payload;
};

// Answers from inside queueTx on the sender's own thread: the reply is posted to the channel
// before the send returns, so the tests need no peer thread and no waiting for one.
class MemPeer final : public DataLinkSeam {
public:
    using Override = std::function<std::optional<std::vector<u8>>(const Seen&, u32 n)>;
    Override override;
    u32 resetLeft = 0;  // reset the link under this many next data requests
    bool hold = false;   // keep replies until release()

    bool ready() override { return true; }
    bool polled() override { return false; }
    u32 step() override { return 0; }
    u32 allocTxQueue(u32, u32, u32* unacked) override {
        if (unacked) *unacked = 0;
        return 0;
    }
    u32 version() override { return 3; }
    u32 maxDataSize() override { return kMaxPacketPayload; }
    u32 queueTx(u32 channel, u8* h) override {
        const u8 cmd = packetCommand(h);
        // The payload must be copied before release_packet, after which h may be reused, even by
        // the reply delivered below.
        Seen s{channel, {h, h + payloadLength(h)}};
        release_packet(h);
        if (cmd == ch_open) return deliver(channel, ch_op_ack, {});
        if (cmd == ch_close) return deliver(channel, ch_cl_ack, {});
        if (cmd != ch_data) return 0;
        u32 n;
        {
            // The lock covers the list alone and is dropped before anything is delivered. The
            // request is counted before the reset check, so one lost to a reset still shows up in
            // seen().
            std::lock_guard<std::mutex> g(m_);
            seen_.push_back(s);
            n = static_cast<u32>(seen_.size());
        }
        if (resetLeft) {
            --resetLeft;
            SetChannelError(channel, kErrLinkReset);
            return 0;
        }
        if (override)
            if (auto r = override(s, n)) return deliver(channel, ch_data, *r);
        // The service writes its reply over the request in the same buffer, so the buffer starts
        // at full packet size and is cut to the returned length afterwards.
        std::vector<u8> buf(kMaxPacketPayload);
        std::copy(s.payload.begin(), s.payload.end(), buf.begin());
        cnsim::Request req{channel, buf.data(), static_cast<u32>(s.payload.size()), kMaxPacketPayload};
        buf.resize(cnsim::serveMem(req));
        return deliver(channel, ch_data, buf);
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        seen_.clear();
    }
    // Builds a packet as if it had come from the link and queues it to the channel's client. If
    // the pool has no free packet the reply is silently dropped and 0 is still returned.
    static u32 deliver(u32 channel, u8 cmd, const std::vector<u8>& payload) {
        GlobalLock g;
        u8* h = nullptr;
        if (accept_free_packet(&h, 0) != 0) return 0;
        // The length word counts four bytes beyond the payload: a bare acknowledge stores 4, a
        // 12-byte reply 16.
        putU16(h - 4, static_cast<u16>(payload.size() + 4));
        packetPort(h) = static_cast<u8>(channel);
        packetCommand(h) = cmd;
        if (!payload.empty()) std::memcpy(h, payload.data(), payload.size());
        SendToClientChannel(h, Win::tickCount());
        return 0;
    }

private:
    std::mutex m_;
    std::vector<Seen> seen_;
};

constexpr u32 kBase = cnsim::kMemDefaultBase;

class RemMem : public ::testing::Test {
protected:
    // The peer is installed before the channels start and the sync channel is reserved, so that
    // open requests find someone to answer them. The final clear() makes request numbers in the
    // tests start at 1.
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("remmem");
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\n");
        ASSERT_TRUE(NxProcessAttach());
        peer_ = std::make_unique<MemPeer>();
        setDataLinkSeam(peer_.get());
        gProc.PrivateCOM_ComunicationChannel = 7;
        ASSERT_EQ(0u, nxChannelsStartUp(0));
        cnsim::memSetImage(kBase, 0x10000);
        cnsim::memReset();
        ASSERT_EQ(0u, ReserveComSyncChannel());
        peer_->clear();
    }
    // The sync channel is freed while the peer can still answer its close. The seam is unhooked
    // before the peer is destroyed, so no pointer to a dead object remains.
    void TearDown() override {
        FreeComSyncChannel();
        gProc.PrivateCOM_ComunicationChannel = 0;
        setDataLinkSeam(nullptr);
        peer_.reset();
        // Replies nobody read would still hold packets, so every record is emptied before the pool
        // is counted.
        for (u32 r = 0; r < kNumChanRecords; ++r) FreeChannel(r);
        PoolReport rep = poolReport();
        EXPECT_EQ(kNumPackets, rep.nPackets) << "every packet back in the pool";
        NxProcessDetach();
        env_.reset();
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<MemPeer> peer_;
};

// A single element is encoded as its bare size. Otherwise the size sits in the top four bits and
// the count in the lower twelve: 246 elements of 4 bytes give 0x4000 + 0xF6 = 0x40F6, and 4095 is
// the largest count that fits.
TEST(RemMemCodec, DataSizeTable) {
    struct Case {
        u32 count, size;
        u16 ds;
    } cases[] = {{1, 1, 1}, {1, 2, 2}, {1, 4, 4}, {1, 8, 8}, {2, 8, 0x8002},
                 {128, 1, 0x1080}, {44, 1, 0x102C}, {246, 4, 0x40F6}, {4095, 1, 0x1FFF}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.ds, memEncodeDataSize(c.count, c.size)) << c.count << "x" << c.size;
        u32 n = 0, s = 0;
        memDecodeDataSize(c.ds, &n, &s);
        EXPECT_EQ(c.count, n);
        EXPECT_EQ(c.size, s);
    }
}

TEST(RemMemCodec, ReplyChecks) {
    // Operation, flags, DataSize in bytes 2 and 3, address in bytes 4 to 7, then data from byte 8:
    // four data bytes make a length of 12.
    u8 r[16] = {kMemOpRead, 0, 4, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(0u, memCheckReply(r, 12, kMemOpRead, 4, 4, nullptr));
    EXPECT_EQ(kErrInvalidDataLength, memCheckReply(r, 10, kMemOpRead, 4, 4, nullptr)) << "short data";
    EXPECT_EQ(kErrInvalidDataLength, memCheckReply(r, 12, kMemOpRead, 2, 2, nullptr)) << "other DataSize";
    u8 w[8] = {kMemOpWrite, 0, 0, 0};
    EXPECT_EQ(kErrInvalidDataLength, memCheckReply(w, 8, kMemOpWrite, 0x40F6, 0, nullptr)) << "DataSize 0";
    // An error reply carries its code in the four bytes at offset 8. A code of 0 must not pass for
    // success, and a reply too short to hold the code is refused as well.
    u8 e[12] = {kMemOpRead, kMemFlagError, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(kErrInvalidData, memCheckReply(e, 12, kMemOpRead, 4, 4, nullptr)) << "code 0";
    EXPECT_EQ(kErrInvalidData, memCheckReply(e, 10, kMemOpRead, 4, 4, nullptr)) << "short error";
    putU32(e + 8, 4113);
    EXPECT_EQ(4113u, memCheckReply(e, 12, kMemOpRead, 4, 4, nullptr));
}

// A chunk holds 246 dwords, or 984 bytes, so 1000 split into four full chunks and a rest of 16,
// with each address 984 beyond the one before.
TEST_F(RemMem, ReadsAThousandDwordsInFiveChunks) {
    std::vector<u32> v(1000);
    for (u32 i = 0; i < 1000; ++i) v[i] = i * 7 + 1;
    ASSERT_TRUE(cnsim::memPoke(kBase + 16, v.data(), 4000));
    std::vector<u32> out(1000);
    u16 got = 0;
    ASSERT_EQ(0u, ReadRemoteMem(kBase + 16, 1000, 4, out.data(), &got));
    EXPECT_EQ(1000, got);
    EXPECT_EQ(v, out);
    auto s = peer_->seen();
    ASSERT_EQ(5u, s.size());
    const u32 counts[] = {246, 246, 246, 246, 16};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(memEncodeDataSize(counts[i], 4), getU16(s[i].payload.data() + 2));
        EXPECT_EQ(kBase + 16 + 984 * i, getU32(s[i].payload.data() + 4));
    }
}

// 300 bytes split into 128 + 128 + 44, encoded as 0x1080, 0x1080 and 0x102C.
TEST_F(RemMem, RetainWriteGoesIn128ByteChunks) {
    std::vector<u8> d(300, 0x5A);
    u16 put = 0;
    ASSERT_EQ(0u, WriteRemoteMem(kBase, 300, 1, d.data(), &put, 0x2000));
    EXPECT_EQ(300, put);
    auto s = peer_->seen();
    ASSERT_EQ(3u, s.size());
    const u16 ds[] = {0x1080, 0x1080, 0x102C};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(0x10, s[i].payload[1]);
        EXPECT_EQ(ds[i], getU16(s[i].payload.data() + 2));
    }
    u8 back[300];
    ASSERT_TRUE(cnsim::memPeek(kBase, back, 300));
    EXPECT_EQ(0, std::memcmp(back, d.data(), 300));
}

// Two requests are lost to link resets and the third is answered, so the caller sees success and
// the peer sees three requests.
TEST_F(RemMem, ResyncTwiceThenGood) {
    ASSERT_TRUE(cnsim::memPoke(kBase, "\x11\x22\x33\x44", 4));
    peer_->resetLeft = 2;
    u32 v = 0;
    ASSERT_EQ(0u, ReadRemoteMemDword(kBase, &v));
    EXPECT_EQ(0x44332211u, v);
    EXPECT_EQ(3u, peer_->seen().size());
}

// 600 dwords would take three chunks. The second fails, so the count reports only the 246 elements
// of the first, and the third chunk is never sent.
TEST_F(RemMem, ErrorReplyInSecondChunk) {
    peer_->override = [](const Seen& s, u32 n) -> std::optional<std::vector<u8>> {
        if (n != 2) return std::nullopt;
        std::vector<u8> r(s.payload.begin(), s.payload.begin() + 12);
        memErrorReply(r.data(), 4113);
        return r;
    };
    std::vector<u32> d(600, 1);
    u16 put = 0xFFFF;
    EXPECT_EQ(4113u, WriteRemoteMem(kBase, 600, 4, d.data(), &put, 0));
    EXPECT_EQ(246, put);
    EXPECT_EQ(2u, peer_->seen().size());
}

TEST_F(RemMem, OversizeReplyLeavesCanary) {
    std::string a;
    ASSERT_TRUE(cnsim::memCommand("memfault oversize 64", &a));
    // Sixteen bytes are requested; the eight behind them keep their fill pattern only if the reply
    // is refused without copying past the request.
    std::vector<u8> buf(16 + 8, 0xCC);
    u16 got = 0;
    EXPECT_EQ(kErrInvalidDataLength, ReadRemoteMem(kBase, 16, 1, buf.data(), &got));
    for (u32 i = 16; i < buf.size(); ++i) EXPECT_EQ(0xCC, buf[i]) << "byte " << i;
}

TEST_F(RemMem, ElementSizeZeroAndNoSyncChannel) {
    u8 b[4];
    EXPECT_EQ(kErrInvalidResourceType, ReadRemoteMem(kBase, 1, 0, b, nullptr));
    FreeComSyncChannel();
    // With no sync channel the call fails before any exchange, yet it still sets the count to 0,
    // hence the start value of 9.
    threadState().hTlsComSync = 0;
    u16 got = 9;
    EXPECT_EQ(kErrInvalidPortNumber, ReadRemoteMem(kBase, 1, 1, b, &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(kErrInvalidPortNumber, SetRemoteMemWord(kBase, 1, 0));
    // The handle is per-thread state that outlives this test's locals, so it is put back before
    // TearDown.
    threadState().hTlsComSync = kDefaultSyncChannel;
}

// Setting 0x0F0F and then clearing the bits of 0x0003 leaves 0x0F0C. The set request is 10 bytes:
// the 8-byte header and a 2-byte mask.
TEST_F(RemMem, SetResetAndMulti) {
    ASSERT_EQ(0u, SetRemoteMemWord(kBase + 2, 0x0F0F, 0));
    ASSERT_EQ(0u, ResRemoteMemWord(kBase + 2, 0x0003, 0));
    u16 w = 0;
    ASSERT_EQ(0u, ReadRemoteMemWord(kBase + 2, &w));
    EXPECT_EQ(0x0F0C, w);
    EXPECT_EQ(10u, peer_->seen()[0].payload.size());
    u32 addrs[2] = {kBase + 8, kBase + 16};
    u8 sizes[2] = {4, 8};
    u16 types[2] = {0, 0};
    u32 a = 0xDEADBEEF;
    double d = 2.5;
    const u8* data[2] = {reinterpret_cast<u8*>(&a), reinterpret_cast<u8*>(&d)};
    ASSERT_EQ(0u, WriteRemoteMultiMem(2, addrs, sizes, types, data));
    u32 ra = 0;
    double rd = 0;
    u8* res[2] = {reinterpret_cast<u8*>(&ra), reinterpret_cast<u8*>(&rd)};
    ASSERT_EQ(0u, ReadRemoteMultiMem(2, addrs, sizes, res));
    EXPECT_EQ(a, ra);
    EXPECT_EQ(d, rd);
}

}  // namespace
