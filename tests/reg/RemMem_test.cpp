// Remote memory: the size encoding, the synchronous clients' chunking, retry
// and reply checks, and the asynchronous register calls, against the CN
// stand-in's memory service linked in-process behind a scripted link.
#include "ChanInternal.h"
#include "CnPeer.h"
#include "MemPacket.h"
#include "RegTable.h"
#include "TestEnv.h"
#include "cnsim_mem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using nxtest::CnPeer;
using nxtest::PeerRequest;

// The CN stand-in's memory service on every channel; a request it drops for
// a resynchronisation resets the request's channel.
u32 serveMem(u32 channel, u8* data, u32 length, u32 capacity) {
    cnsim::Request req{channel, data, length, capacity};
    const u32 n = cnsim::serveMem(req);
    // The resync flag is taken only after a dropped reply, because && stops early otherwise. A
    // plain drop leaves the channel alone; only a resync drop sets the link-reset error on the
    // request's own channel.
    if (n == cnsim::kDropReply && cnsim::memTakeResync()) SetChannelError(channel, kErrLinkReset);
    return n;
}

constexpr u32 kBase = cnsim::kMemDefaultBase;

// Starts a fresh library environment for each test with the scripted peer in place of the data
// link. Replies come from serveMem unless a test sets an override, a refusal or a hold on the
// peer.
class RemMem : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("remmem");
        // The ini text must be on disk before NxProcessAttach runs, and the peer must be installed
        // before nxChannelsStartUp, so that channel start-up already talks to the peer.
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\n");
        ASSERT_TRUE(NxProcessAttach());
        peer_ = std::make_unique<CnPeer>();
        peer_->serve = serveMem;
        setDataLinkSeam(peer_.get());
        gProc.PrivateCOM_ComunicationChannel = 7;
        ASSERT_EQ(0u, nxChannelsStartUp(0));
        // The image covers 0x10000 bytes from kBase, which is enough for every address these tests
        // use.
        cnsim::memSetImage(kBase, 0x10000);
        cnsim::memReset();
        ASSERT_EQ(0u, ReserveComSyncChannel());
        // Forgets the requests recorded during start-up, so that requests()[0] is the first one
        // the test itself causes.
        peer_->clear();
    }
    // Undoes SetUp roughly in reverse. The seam is cleared before the peer is destroyed, so the
    // library never holds a pointer to a dead object.
    void TearDown() override {
        FreeComSyncChannel();
        gProc.PrivateCOM_ComunicationChannel = 0;
        setDataLinkSeam(nullptr);
        peer_.reset();
        // Every channel record is freed before the pool is counted, since a reply still queued on
        // a channel would otherwise show up as a missing packet.
        for (u32 r = 0; r < kNumChanRecords; ++r) FreeChannel(r);
        PoolReport rep = poolReport();
        EXPECT_EQ(kNumPackets, rep.nPackets) << "every packet back in the pool";
        NxProcessDetach();
        env_.reset();
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<CnPeer> peer_;
};

// A single element is encoded as its bare size, so 1x4 gives 4. Otherwise the element size sits in
// the top four bits and the count in the low twelve: 246 dwords give 0x4000 + 0xF6 = 0x40F6. The
// last case has the largest count that twelve bits hold, 4095. Each code is also decoded, so both
// directions must agree.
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

// A reply is an 8-byte header (operation, flags, DataSize, address) followed by data or, with the
// error flag set, a 4-byte code. The length of 12 is therefore 8 + 4, and 10 is too short for
// either a dword or an error code.
TEST(RemMemCodec, ReplyChecks) {
    u8 r[16] = {kMemOpRead, 0, 4, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(0u, memCheckReply(r, 12, kMemOpRead, 4, 4, nullptr));
    EXPECT_EQ(kErrInvalidDataLength, memCheckReply(r, 10, kMemOpRead, 4, 4, nullptr)) << "short data";
    EXPECT_EQ(kErrInvalidDataLength, memCheckReply(r, 12, kMemOpRead, 2, 2, nullptr)) << "other DataSize";
    u8 w[8] = {kMemOpWrite, 0, 0, 0};
    EXPECT_EQ(kErrInvalidDataLength, memCheckReply(w, 8, kMemOpWrite, 0x40F6, 0, nullptr)) << "DataSize 0";
    u8 e[12] = {kMemOpRead, kMemFlagError, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(kErrInvalidData, memCheckReply(e, 12, kMemOpRead, 4, 4, nullptr)) << "code 0";
    EXPECT_EQ(kErrInvalidData, memCheckReply(e, 10, kMemOpRead, 4, 4, nullptr)) << "short error";
    // With a nonzero code in place the same reply is well formed, and the CN's own code comes back
    // unchanged.
    putU32(e + 8, 4113);
    EXPECT_EQ(4113u, memCheckReply(e, 12, kMemOpRead, 4, 4, nullptr));
}

// A chunk takes 246 dwords, or 984 bytes, so 1000 dwords split as 4 x 246 + 16. The chunk
// addresses advance by 984 from kBase + 16.
TEST_F(RemMem, ReadsAThousandDwordsInFiveChunks) {
    std::vector<u32> v(1000);
    for (u32 i = 0; i < 1000; ++i) v[i] = i * 7 + 1;
    ASSERT_TRUE(cnsim::memPoke(kBase + 16, v.data(), 4000));
    std::vector<u32> out(1000);
    u16 got = 0;
    ASSERT_EQ(0u, ReadRemoteMem(kBase + 16, 1000, 4, out.data(), &got));
    EXPECT_EQ(1000, got);
    EXPECT_EQ(v, out);
    auto s = peer_->requests();
    ASSERT_EQ(5u, s.size());
    const u32 counts[] = {246, 246, 246, 246, 16};
    for (u32 i = 0; i < 5; ++i) {
        // Offset 2 of a request holds the encoded DataSize and offset 4 the target address.
        EXPECT_EQ(memEncodeDataSize(counts[i], 4), getU16(s[i].payload.data() + 2));
        EXPECT_EQ(kBase + 16 + 984 * i, getU32(s[i].payload.data() + 4));
    }
}

// The memory type 0x2000 shortens the chunks to 128 bytes and sets 0x10 in the flags byte. The 300
// bytes go as 128 + 128 + 44, encoded as 0x1080, 0x1080 and 0x102C.
TEST_F(RemMem, RetainWriteGoesIn128ByteChunks) {
    std::vector<u8> d(300, 0x5A);
    u16 put = 0;
    ASSERT_EQ(0u, WriteRemoteMem(kBase, 300, 1, d.data(), &put, 0x2000));
    EXPECT_EQ(300, put);
    auto s = peer_->requests();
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

// The first two attempts end in a channel reset and the third is answered, so one read leaves
// three recorded requests. The caller sees neither reset.
TEST_F(RemMem, ResyncTwiceThenGood) {
    ASSERT_TRUE(cnsim::memPoke(kBase, "\x11\x22\x33\x44", 4));
    peer_->resetLeft = 2;
    u32 v = 0;
    ASSERT_EQ(0u, ReadRemoteMemDword(kBase, &v));
    // The bytes 11 22 33 44 in CN memory read back as 0x44332211, as the lowest address holds the
    // low byte.
    EXPECT_EQ(0x44332211u, v);
    EXPECT_EQ(3u, peer_->requests().size());
}

// The reset hits the third of five chunks. Only that chunk is repeated, at the same address, and
// the transfer goes on from there, which makes six requests and not a restart from the first
// chunk.
TEST_F(RemMem, ResyncInTheMiddleOfAChunkedReadSendsTheChunkAgain) {
    std::vector<u32> v(1000);
    for (u32 i = 0; i < 1000; ++i) v[i] = 0x77000000u + i;
    ASSERT_TRUE(cnsim::memPoke(kBase, v.data(), 4000));
    std::string a;
    ASSERT_TRUE(cnsim::memCommand("memfault resync 3", &a));
    ASSERT_EQ("ok", a);
    std::vector<u32> out(1000);
    u16 got = 0;
    ASSERT_EQ(0u, ReadRemoteMem(kBase, 1000, 4, out.data(), &got));
    EXPECT_EQ(1000, got);
    EXPECT_EQ(v, out);
    auto s = peer_->requests();
    ASSERT_EQ(6u, s.size()) << "the third chunk went twice";
    EXPECT_EQ(getU32(s[2].payload.data() + 4), getU32(s[3].payload.data() + 4));
    // memCommand returns true here although the command is refused, so the refusal has to be read
    // from the answer text. The rfind from position 0 tests for the prefix "error".
    ASSERT_TRUE(cnsim::memCommand("memfault drop 0", &a));
    EXPECT_EQ(0u, a.rfind("error", 0));
}

TEST_F(RemMem, ErrorReplyInSecondChunk) {
    // Returning nullopt leaves the request to the normal memory service, so only the second one
    // gets a made-up answer.
    peer_->override = [](const PeerRequest& s, bool*) -> std::optional<std::vector<u8>> {
        if (s.n != 2) return std::nullopt;
        // The error reply reuses the request's 8-byte header and leaves 4 bytes behind it for the
        // code.
        std::vector<u8> r(s.payload.begin(), s.payload.begin() + 12);
        memErrorReply(r.data(), 4113);
        return r;
    };
    std::vector<u32> d(600, 1);
    u16 put = 0xFFFF;
    EXPECT_EQ(4113u, WriteRemoteMem(kBase, 600, 4, d.data(), &put, 0));
    // The count reports the elements of the chunks that succeeded, here the 246 of the first. The
    // transfer stops at the error, so the last 108 dwords are never requested.
    EXPECT_EQ(246, put);
    EXPECT_EQ(2u, peer_->requests().size());
}

// A reply longer than what was asked for must be refused without its surplus reaching the caller's
// buffer. The 8 bytes of 0xCC behind the 16 requested ones reveal any overrun.
TEST_F(RemMem, OversizeReplyLeavesCanary) {
    std::string a;
    ASSERT_TRUE(cnsim::memCommand("memfault oversize 64", &a));
    std::vector<u8> buf(16 + 8, 0xCC);
    u16 got = 0;
    EXPECT_EQ(kErrInvalidDataLength, ReadRemoteMem(kBase, 16, 1, buf.data(), &got));
    for (u32 i = 16; i < buf.size(); ++i) EXPECT_EQ(0xCC, buf[i]) << "byte " << i;
}

TEST_F(RemMem, ElementSizeZeroAndNoSyncChannel) {
    u8 b[4];
    EXPECT_EQ(kErrInvalidResourceType, ReadRemoteMem(kBase, 1, 0, b, nullptr));
    FreeComSyncChannel();
    // A zero here stands for a thread without a synchronous channel. The calls then fail before
    // sending, and the read also sets its count to 0, which is why got starts at 9.
    threadState().hTlsComSync = 0;
    u16 got = 9;
    EXPECT_EQ(kErrInvalidPortNumber, ReadRemoteMem(kBase, 1, 1, b, &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(kErrInvalidPortNumber, SetRemoteMemWord(kBase, 1, 0));
    // Puts the default channel number back for TearDown, which calls FreeComSyncChannel on this
    // same thread.
    threadState().hTlsComSync = kDefaultSyncChannel;
}

TEST_F(RemMem, SetResetAndMulti) {
    ASSERT_EQ(0u, SetRemoteMemWord(kBase + 2, 0x0F0F, 0));
    ASSERT_EQ(0u, ResRemoteMemWord(kBase + 2, 0x0003, 0));
    u16 w = 0;
    ASSERT_EQ(0u, ReadRemoteMemWord(kBase + 2, &w));
    // Setting ORs the mask in and resetting clears its bits: 0 becomes 0x0F0F, and removing 0x0003
    // leaves 0x0F0C.
    EXPECT_EQ(0x0F0C, w);
    // The first request is 8 header bytes plus the 2-byte mask, so the mask itself travels to the
    // CN and no read goes ahead of it.
    EXPECT_EQ(10u, peer_->requests()[0].payload.size());
    // The two entries differ in size, 4 and 8 bytes, so each value must be packed and unpacked by
    // its own size and not at a common stride.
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

// ---- asynchronous register calls ---------------------------------------------------------

class RemMemAsync : public RemMem {
protected:
    void SetUp() override {
        RemMem::SetUp();
        gProc.PRam->dwRemoteDefcnSharedAddress = kBase;
        reg_ = s_reg{};
        reg_.type = 0x1000;
        // iMax is the highest valid index, not the number of elements, so 999 admits offsets 0 to
        // 999.
        reg_.iMax = 999;
        reg_.iSiz = 4;
        reg_.iOff = 16;
        values_.resize(1000);
        for (u32 i = 0; i < 1000; ++i) values_[i] = 0xA0000000u + i;
        // The values are placed where the register address works out: the shared base kBase plus
        // iOff, 16.
        ASSERT_TRUE(cnsim::memPoke(kBase + 16, values_.data(), 4000));
        ASSERT_EQ(0u, GetAsyncChannel(&h_, 10));
        peer_->clear();
    }
    void TearDown() override {
        // The hold is lifted and the channel freed before the base TearDown counts the packets in
        // the pool.
        peer_->hold = false;
        FreeAsyncChannel(h_);
        RemMem::TearDown();
    }
    // Requests reserved on the channel whose replies have not been collected yet. A reply that has
    // arrived but is still queued continues to count.
    i32 pending() const { return chanRec(h_).ChannelPendingOperation; }
    // Counts the replies waiting on the channel without taking them. The global lock is held for
    // the whole walk so that the chain cannot change underneath it, and an enquiry that fails
    // counts as an empty queue.
    u32 queued() {
        GlobalLock g;
        u32 n = 0;
        u8* p = nullptr;
        u32 len = 0;
        if (EnquiryChannel(h_, &p, &len) != 0) return 0;
        while (p != nullptr) {
            ++n;
            u8* next = nullptr;
            if (get_packet_next_data(p, &next) != 0) break;
            p = next;
        }
        return n;
    }
    static void makeError(std::vector<u8>& r, u32 code) {
        // Cuts a data reply down to the header plus the 4-byte code, the full length of an error
        // reply.
        r.resize(12);
        memErrorReply(r.data(), code);
    }
    u32 h_ = 0;
    s_reg reg_{};
    std::vector<u32> values_;
};

TEST_F(RemMemAsync, SixHundredDwordsGoAsThreeChunksAndCompleteOnTheLast) {
    // The peer keeps the replies back until release, so the test decides how many have arrived at
    // each check.
    peer_->hold = true;
    ASSERT_EQ(0u, ReadRegRequest(h_, &reg_, 0, 600));
    // All three reservations are made by the request call, before any reply exists.
    EXPECT_EQ(3, pending());
    auto s = peer_->requests();
    ASSERT_EQ(3u, s.size());
    const u32 counts[] = {246, 246, 108};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(kMemOpRead, s[i].payload[0]);
        EXPECT_EQ(i == 2 ? kMemFlagLast : 0, s[i].payload[1]) << "only the last chunk is flagged";
        EXPECT_EQ(memEncodeDataSize(counts[i], 4), getU16(s[i].payload.data() + 2));
        EXPECT_EQ(kBase + 16 + 984 * i, getU32(s[i].payload.data() + 4));
        EXPECT_EQ(8u, s[i].payload.size());
    }
    std::vector<u32> out(600, 0);
    u32 count = 77;
    EXPECT_EQ(kErrRequestPending, ReadRegResponse(h_, 2400, &count, out.data())) << "nothing arrived yet";
    ASSERT_TRUE(peer_->release(2));
    EXPECT_EQ(kErrRequestPending, ReadRegResponse(h_, 2400, &count, out.data())) << "two of three arrived";
    // While the answer is incomplete the caller's count is not written; 77 is the value it had
    // going in.
    EXPECT_EQ(77u, count);
    EXPECT_EQ(2u, queued()) << "an incomplete answer is left queued";
    ASSERT_TRUE(peer_->release(1));
    ASSERT_EQ(0u, ReadRegResponse(h_, 2400, &count, out.data()));
    EXPECT_EQ(600u, count);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), values_.begin()));
    EXPECT_EQ(0, pending());
    EXPECT_EQ(kErrEmptyQueue, ReadRegResponse(h_, 2400, &count, out.data())) << "nothing queued, nothing in flight";
}

// The same incomplete answer gives two different results. It is pending while a request is still
// on the link, and an empty queue once nothing in flight could complete it.
TEST_F(RemMemAsync, IncompleteAnswerWithNothingInFlightIsAnEmptyQueue) {
    peer_->hold = true;
    ASSERT_EQ(0u, ReadRegRequest(h_, &reg_, 0, 600));
    ASSERT_TRUE(peer_->release(2));
    {
        GlobalLock g;
        ++chanRec(h_).nAvailableTxPacket;  // the third request is no longer on the link
    }
    u32 count = 0;
    std::vector<u32> out(600);
    EXPECT_EQ(kErrEmptyQueue, ReadRegResponse(h_, 2400, &count, out.data()));
    EXPECT_EQ(kErrEmptyQueue, WriteRegResponse(h_, &count));
    {
        GlobalLock g;
        // Takes the faked transmit slot back before the held reply is released, so the channel's
        // count is true again and the answer completes normally.
        --chanRec(h_).nAvailableTxPacket;
    }
    ASSERT_TRUE(peer_->release());
    EXPECT_EQ(0u, ReadRegResponse(h_, 2400, &count, out.data()));
}

// Byte elements fill a request up to 986 bytes, whereas dwords stop at 246 because a 247th would
// need 988. One request is then both first and last and carries the last flag.
TEST_F(RemMemAsync, OneFullChunkIsOneFlaggedRequest) {
    s_reg bytes = reg_;
    bytes.iSiz = 1;
    bytes.iMax = 3999;
    ASSERT_EQ(0u, ReadRegRequest(h_, &bytes, 0, 986));
    auto s = peer_->requests();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(kMemFlagLast, s[0].payload[1]);
    std::vector<u8> out(986);
    u32 count = 0;
    ASSERT_EQ(0u, ReadRegResponse(h_, 986, &count, out.data()));
    EXPECT_EQ(986u, count);
    EXPECT_EQ(0, std::memcmp(out.data(), values_.data(), 986));
}

TEST_F(RemMemAsync, SmallBufferTakesEveryReplyAndGives4184) {
    ASSERT_EQ(0u, ReadRegRequest(h_, &reg_, 0, 600));
    // The third reply holds 108 dwords, or 432 bytes. After the first 984 bytes only 432 remain,
    // which is too little for the second reply but exactly enough for the third.
    const u32 room = 984 + 432;  // the first and the third fit, the second does not
    std::vector<u8> out(room + 16, 0xCC);
    u32 count = 0;
    EXPECT_EQ(kErrPacketOverflow, ReadRegResponse(h_, room, &count, out.data()));
    // Only stored elements are counted: 246 + 108 = 354. The third reply's data follows the first
    // directly, so the caller gets no gap where the second was dropped.
    EXPECT_EQ(354u, count);
    EXPECT_EQ(0, std::memcmp(out.data(), values_.data(), 984));
    EXPECT_EQ(0, std::memcmp(out.data() + 984, values_.data() + 492, 432)) << "the second reply's data dropped";
    for (u32 i = room; i < out.size(); ++i) EXPECT_EQ(0xCC, out[i]) << "byte " << i;
    EXPECT_EQ(0, pending());
    EXPECT_EQ(0u, queued());
}

// A request that needs more replies than the channel has room for is refused as a whole: no
// reservation, no packet and nothing sent, not even the part that would have fitted.
TEST_F(RemMemAsync, ReservationsAreCheckedBeforeAnythingIsTaken) {
    u32 small = 0;
    ASSERT_EQ(0u, GetAsyncChannel(&small, 2));
    peer_->clear();
    EXPECT_EQ(kErrTooManyPortRequest, ReadRegRequest(small, &reg_, 0, 600)) << "3 requests on a channel of 2";
    EXPECT_EQ(0, chanRec(small).ChannelPendingOperation);
    std::vector<u32> vals(31);
    std::vector<s_rwmulti> m(31);
    for (u32 i = 0; i < 31; ++i) m[i] = s_rwmulti{&reg_, i, &vals[i]};
    u32 regErr = 99;
    EXPECT_EQ(kErrTooManyPortRequest, ReadMultiRegRequest(h_, 31, m.data(), &regErr));
    // The refusal concerns the channel and not a particular entry, yet the index is still written,
    // as 0 in place of 99.
    EXPECT_EQ(0u, regErr);
    EXPECT_EQ(kErrTooManyPortRequest, WriteMultiRegRequest(h_, 31, m.data(), &regErr));
    EXPECT_EQ(0, pending());
    EXPECT_TRUE(peer_->requests().empty()) << "nothing sent";
    const u32 before = poolReport().nPackets;
    EXPECT_EQ(kErrTooManyPortRequest, ReadMultiRegRequest(h_, 31, m.data(), &regErr));
    EXPECT_EQ(before, poolReport().nPackets) << "no packet taken";
    FreeAsyncChannel(small);
}

// The async fault rules: an error reply gives back its reservation and ends the
// collection, leaving later replies queued; the count uses the last good reply.
TEST_F(RemMemAsync, ErrorRepliesReturnTheirReservation) {
    struct Case {
        u32 errorChunk;
        // Of three reservations, an error in chunk 0 returns one and leaves 2. In chunk 1 the good
        // first reply is collected too, leaving 1 and a count of 246. In chunk 2 all are gone and
        // the count is 2 x 246 = 492.
        u32 firstCount;  // count-out of the first response (77 = untouched)
        i32 pendingAfter;
    } cases[] = {{0, 77, 2}, {1, 246, 1}, {2, 492, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorChunk);
        peer_->hold = true;
        ASSERT_EQ(0u, ReadRegRequest(h_, &reg_, 0, 600));
        peer_->editHeld(c.errorChunk, [](std::vector<u8>& r) { makeError(r, 4113); });
        ASSERT_TRUE(peer_->release());
        std::vector<u32> out(600);
        u32 count = 77;
        EXPECT_EQ(4113u, ReadRegResponse(h_, 2400, &count, out.data()));
        EXPECT_EQ(c.firstCount, count);
        EXPECT_EQ(c.pendingAfter, pending());
        // The leftover replies still end with the flagged last chunk, so a second call can
        // complete on them. After an error in the last chunk nothing remains to collect.
        if (c.errorChunk < 2) {
            count = 0;
            EXPECT_EQ(0u, ReadRegResponse(h_, 2400, &count, out.data())) << "the later replies stayed queued";
        }
        EXPECT_EQ(0, pending());
        EXPECT_EQ(0u, queued());
        peer_->clear();
    }
}

// The second send is refused, so the reservations of chunks two and three are given back at once.
// The first chunk is already out and its reply will come, so its reservation stays.
TEST_F(RemMemAsync, UnsentChunksReturnTheirReservation) {
    peer_->refuseAt = 2;
    EXPECT_EQ(kErrOutOfQueueSpace, ReadRegRequest(h_, &reg_, 0, 600));
    EXPECT_EQ(1, pending()) << "only the chunk that went out stays reserved";
    peer_->refuseAt = 0;
    std::vector<u32> out(600);
    u32 count = 0;
    // The only reply queued lacks the last flag, so the answer can never be complete and the reply
    // stays where it is.
    EXPECT_EQ(kErrEmptyQueue, ReadRegResponse(h_, 2400, &count, out.data())) << "a first chunk never completes";
    u8* p = nullptr;
    u32 len = 0;
    // The test removes the stranded reply by hand and owns its packet from then on, so it must
    // release it. This bypasses ReadRegResponse, which means the reservation has to be zeroed here
    // as well.
    ASSERT_EQ(0u, AcceptFromChannel(h_, &p, &len));
    release_packet(p);
    chanRec(h_).ChannelPendingOperation = 0;
    peer_->clear();
    peer_->refuseAt = 1;
    u32 regErr = 0;
    s_rwmulti m[1] = {{&reg_, 3, &count}};
    EXPECT_EQ(kErrOutOfQueueSpace, ReadMultiRegRequest(h_, 1, m, &regErr));
    EXPECT_EQ(0, pending());
}

TEST_F(RemMemAsync, WritesAndMultiCalls) {
    std::vector<u32> w(300);
    for (u32 i = 0; i < 300; ++i) w[i] = 0x5000 + i;
    ASSERT_EQ(0u, WriteRegRequest(h_, &reg_, 100, 300, w.data()));
    auto s = peer_->requests();
    ASSERT_EQ(2u, s.size());
    // The 300 dwords split as 246 + 54. A write request carries its data behind the header, so the
    // first is 8 + 984 bytes.
    EXPECT_EQ(8u + 246 * 4, s[0].payload.size());
    EXPECT_EQ(kMemFlagLast, s[1].payload[1]);
    u32 count = 0;
    ASSERT_EQ(0u, WriteRegResponse(h_, &count));
    EXPECT_EQ(300u, count);
    std::vector<u32> back(300);
    // Element 100 lies 400 bytes into the register, which itself starts 16 bytes above kBase.
    ASSERT_TRUE(cnsim::memPeek(kBase + 16 + 400, back.data(), 1200));
    EXPECT_EQ(w, back);

    u32 a = 0x11111111, b = 0x22222222;
    // The entries are the first and the last valid element of the register, so both ends of the
    // range are covered.
    s_rwmulti wm[2] = {{&reg_, 0, &a}, {&reg_, 999, &b}};
    u32 regErr = 9;
    ASSERT_EQ(0u, WriteMultiRegRequest(h_, 2, wm, &regErr));
    ASSERT_EQ(0u, WriteMultiRegResponse(h_));
    u32 ra = 0, rb = 0;
    s_rwmulti rm[2] = {{&reg_, 0, &ra}, {&reg_, 999, &rb}};
    ASSERT_EQ(0u, ReadMultiRegRequest(h_, 2, rm, &regErr));
    ASSERT_EQ(0u, ReadMultiRegResponse(h_, 2, rm, &regErr));
    EXPECT_EQ(a, ra);
    EXPECT_EQ(b, rb);
    EXPECT_EQ(0, pending());
    EXPECT_EQ(kErrEmptyQueue, WriteMultiRegResponse(h_));
    EXPECT_EQ(kErrEmptyQueue, ReadMultiRegResponse(h_, 2, rm, &regErr));
}

// The entries are checked again when the reply is collected, not only at the request. A caller
// that changes them in between loses the reply, but the channel must not keep its reservation.
TEST_F(RemMemAsync, ReplyDroppedByAFailedEntryCheckReturnsItsReservation) {
    u32 ra = 0, rb = 0;
    s_rwmulti rm[2] = {{&reg_, 0, &ra}, {&reg_, 5, &rb}};
    u32 regErr = 0;
    ASSERT_EQ(0u, ReadMultiRegRequest(h_, 2, rm, &regErr));
    // Both entries travel in one request, so a single reservation covers them.
    EXPECT_EQ(1, pending());
    rm[1].Offset = 1000;  // beyond iMax now
    EXPECT_EQ(kErrInvalidResourceOffset, ReadMultiRegResponse(h_, 2, rm, &regErr));
    // The reported index is that of the failing entry, counted from 0.
    EXPECT_EQ(1u, regErr);
    EXPECT_EQ(0u, rb) << "no value stored from a dropped reply";
    EXPECT_EQ(0, pending());
    EXPECT_EQ(0u, queued());
}

// Each case changes the valid register in one respect and must be refused before anything is
// reserved or sent. For "past iMax", offset 999 is itself valid but the second element would be
// 1000.
TEST_F(RemMemAsync, RequestChecks) {
    struct Case {
        const char* what;
        u16 type;
        u32 siz, offset, count;
        bool write;
        u32 want;
    } cases[] = {
        {"read-only write", 0x1080, 4, 0, 1, true, kErrInvalidSharedWrite},
        {"not a shared register", 0x0000, 4, 0, 1, false, kErrInvalidResourceType},
        {"past iMax", 0x1000, 4, 999, 2, false, kErrInvalidResourceOffset},
        {"element of 16", 0x1000, 16, 0, 1, false, kErrInvalidResourceType},
        {"element of 0", 0x1000, 0, 0, 1, false, kErrInvalidResourceType},
    };
    for (const Case& c : cases) {
        s_reg r = reg_;
        r.type = c.type;
        r.iSiz = c.siz;
        u32 v[2] = {};
        const u32 e = c.write ? WriteRegRequest(h_, &r, static_cast<u16>(c.offset), c.count, v)
                              : ReadRegRequest(h_, &r, static_cast<u16>(c.offset), c.count);
        EXPECT_EQ(c.want, e) << c.what;
    }
    EXPECT_EQ(kErrInvalidPortNumber, ReadRegRequest(0xFFFFFFFFu, &reg_, 0, 1));
    EXPECT_EQ(kErrInvalidPortNumber, ReadRegResponse(120, 4, nullptr, nullptr));
    EXPECT_EQ(0, pending());
    EXPECT_TRUE(peer_->requests().empty());
}

TEST(RemMemExports, AsyncCallsKeepTheirDecoratedNamesAndAreExported) {
    // The number after the @ is the size of the arguments in bytes, at 4 each, as in stdcall
    // names: five arguments give @20 and one gives @4.
    const std::pair<const char*, const char*> want[] = {
        {"ReadRegRequest", "_ReadRegRequest@16"},           {"ReadRegResponse", "_ReadRegResponse@16"},
        {"WriteRegRequest", "_WriteRegRequest@20"},         {"WriteRegResponse", "_WriteRegResponse@8"},
        {"ReadMultiRegRequest", "_ReadMultiRegRequest@16"}, {"ReadMultiRegResponse", "_ReadMultiRegResponse@16"},
        {"WriteMultiRegRequest", "_WriteMultiRegRequest@16"}, {"WriteMultiRegResponse", "_WriteMultiRegResponse@4"},
    };
    ASSERT_EQ(8u, kAsyncExportCount);
    for (const auto& [name, decorated] : want) EXPECT_STREQ(decorated, asyncDecoratedName(name)) << name;
    EXPECT_EQ(nullptr, asyncDecoratedName("read_regbyte"));
    std::set<std::string> symbols;
    const std::string cmd = std::string("nm -D --defined-only ") + NX_COM_LIBRARY;
    // pclose is the deleter, so the pipe is closed and the child process reaped even if an
    // assertion leaves the test early.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    char line[512];
    while (std::fgets(line, sizeof line, p.get())) {
        char addr[64], kind[8], sym[400];
        // Each field width is one below its buffer, leaving room for the terminating zero. A line
        // counts only with all three fields and the type T, a global symbol in the code section.
        if (std::sscanf(line, "%63s %7s %399s", addr, kind, sym) == 3 && kind[0] == 'T') symbols.insert(sym);
    }
    // The library is searched for the plain names; the decorated ones exist only in the table.
    for (u32 i = 0; i < kAsyncExportCount; ++i) EXPECT_TRUE(symbols.count(kAsyncExports[i].name)) << kAsyncExports[i].name;
}

}  // namespace
