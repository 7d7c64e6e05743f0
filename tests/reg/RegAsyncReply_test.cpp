// The count ReadRegResponse reports for what the CN's reply carries: the
// reply's elements, and 0 for a reply without any, never the count the
// caller's variable held before. The CN is the in-process peer, answering
// the read with a reply made by the case.
#include "CnPeer.h"
#include "MemPacket.h"
#include "RegRemote.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using nxtest::CnPeer;
using nxtest::PeerRequest;

constexpr u32 kBase = 0x20000;

class RegAsyncReply : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("regasync");
        env_->writeIni("[COM]\nOPENCHTIMEOUT=300\n");
        ASSERT_TRUE(NxProcessAttach());
        peer_ = std::make_unique<CnPeer>();
        peer_->override = [this](const PeerRequest&, bool*) { return std::optional<std::vector<u8>>(reply_); };
        setDataLinkSeam(peer_.get());
        gProc.PrivateCOM_ComunicationChannel = 7;
        ASSERT_EQ(0u, nxChannelsStartUp(0));
        bImComClient = 1;
        gProc.PRam->dwRemoteDefcnSharedAddress = kBase;
        ASSERT_EQ(0u, GetAsyncChannel(&h_, 10));
    }
    void TearDown() override {
        FreeAsyncChannel(h_);
        gProc.PrivateCOM_ComunicationChannel = 0;
        setDataLinkSeam(nullptr);
        peer_.reset();
        for (u32 r = 0; r < kNumChanRecords; ++r) FreeChannel(r);
        EXPECT_EQ(kNumPackets, poolReport().nPackets) << "every packet back in the pool";
        NxProcessDetach();
        env_.reset();
    }
    // A read reply carrying `count` dwords (0: none, the data size word 0).
    void replyWith(u32 count) {
        reply_.assign(kMemHeaderBytes + 4 * count, 0x5A);
        memPutHeader(reply_.data(), kMemOpRead, kMemFlagLast, count ? memEncodeDataSize(count, 4) : 0, kBase + 16);
    }

    std::unique_ptr<nxtest::ScopedNxEnv> env_;
    std::unique_ptr<CnPeer> peer_;
    std::vector<u8> reply_;
    u32 h_ = 0;
};

TEST_F(RegAsyncReply, TheCountIsWhatTheReplyCarries) {
    s_reg reg{};
    reg.type = 0x1000;
    reg.iMax = 99;
    reg.iSiz = 4;
    reg.iOff = 16;
    for (u32 carried : {0u, 1u, 2u}) {
        replyWith(carried);
        ASSERT_EQ(0u, ReadRegRequest(h_, &reg, 0, 2)) << carried;
        u32 count = 77;
        u8 out[64] = {};
        EXPECT_EQ(0u, ReadRegResponse(h_, sizeof out, &count, out)) << carried;
        EXPECT_EQ(carried, count) << "elements in the reply";
    }
}

// A read in two chunks whose second reply does not fit: its data are
// dropped (4184) and the count is the bytes taken in elements of that last
// reply, here of another element size than the first.
TEST_F(RegAsyncReply, TheCountIsInElementsOfTheLastReply) {
    s_reg reg{};
    reg.type = 0x1000;
    reg.iMax = 299;
    reg.iSiz = 4;
    const u32 perChunk = GetMaxRemoteMemoryAccessDataSize() / 4;
    std::vector<u8> first(kMemHeaderBytes + 4 * perChunk, 0x11), second(kMemHeaderBytes + 2 * 8, 0x22);
    memPutHeader(first.data(), kMemOpRead, 0, memEncodeDataSize(perChunk, 4), kBase);
    memPutHeader(second.data(), kMemOpRead, kMemFlagLast, memEncodeDataSize(8, 2), kBase + 4 * perChunk);
    peer_->override = [&](const PeerRequest& r, bool*) {
        return std::optional<std::vector<u8>>(r.n % 2 == 1 ? first : second);
    };
    ASSERT_EQ(0u, ReadRegRequest(h_, &reg, 0, perChunk + 4));
    std::vector<u8> out(4 * perChunk, 0);
    u32 count = 77;
    EXPECT_EQ(kErrPacketOverflow, ReadRegResponse(h_, static_cast<u32>(out.size()), &count, out.data()));
    EXPECT_EQ(4 * perChunk / 2, count) << "bytes taken over the last reply's element size";
    EXPECT_EQ(std::vector<u8>(out.size(), 0x11), out);
}

}  // namespace
